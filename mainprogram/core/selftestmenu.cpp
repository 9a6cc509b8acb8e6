/*
 * Keeps the self-test's six switches in the setup section through one table of member pointers and
 * attribute names. The init, read and write handlers and the menu all walk that table in the same
 * order. Ethernet is the one switch tied to the board: it is forced off on a Velk board both at
 * init and on read, and it has no menu item there. The run item runs a forced self-test under a
 * board watchdog of 3600000 ms (one hour) and may offer to start recording again afterwards.
 */
#include "mainprogram/core/selftestmenu.h"

#include "base/services/boardapi.h"
#include "base/services/report.h"
#include "base/services/watchdog.h"
#include "engine/core/engine.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "mainprogram/core/selftest.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"
#include "setupmenus/editprotocol.h"

namespace {

// A member pointer lets one table serve init, read, write and the menu; adding a switch takes a
// TProperty member and one row here.
struct TSwitch {
    TProperty TSelfTest::*property;
    const wchar_t* attribute;
};

// The switches in the order of the section and the menu.
const TSwitch kSwitches[] = {
    {&TSelfTest::ExternalLoopback, L"ExternalLoopback"}, {&TSelfTest::SDCard, L"SDCard"},
    {&TSelfTest::PowerConsumption, L"PowerConsumption"}, {&TSelfTest::LumsaButton, L"LumsaButton"},
    {&TSelfTest::LumsaIOHeader, L"LumsaIOHeader"},       {&TSelfTest::Ethernet, L"Ethernet"},
};

}  // namespace

// ---- the setup section ----

bool TSelfTest::InitSetup() {
    // Every switch is turned on first; only then is Ethernet overridden by the board check.
    for (const TSwitch& s : kSwitches) this->*s.property = true;
    Ethernet = !API_IsVelk();
    return true;
}

bool TSelfTest::ReadSetup(CXMLSetup& xml) {
    CXMLToken token;
    xml.ReadNextToken(token);
    // Reads name and value pairs until a token that is not an attribute name; a name whose next
    // token has no attribute-text bit also ends the loop.
    while (token.GetKind() == CXMLToken::tokAttrName) {
        const CString name = token.m_strText;
        xml.ReadNextToken(token);
        if (!(token.GetKind() & CXMLToken::tokAttrText)) break;
        // _wtoi makes "1" or any nonzero number on, and "0" or text that is not a number off.
        const bool on = _wtoi(token.m_strText.c_str()) != 0;
        const TSwitch* found = nullptr;
        // Linear search by attribute name; an unknown name is warned about and its value dropped.
        for (const TSwitch& s : kSwitches)
            if (name == s.attribute) found = &s;
        if (!found)
            Report.Warning(L"SelfTest: eating unknown token: %s.", name.GetString());
        else if (found->property == &TSelfTest::Ethernet)
            Ethernet = on && !API_IsVelk();  // the Velk board has no Ethernet to test
        else
            this->*found->property = on;
        xml.ReadNextToken(token);
    }
    return true;
}

bool TSelfTest::WriteSetup(CXMLSetup& xml) {
    xml.WriteStartTag(L"<SelfTest");
    for (const TSwitch& s : kSwitches) {
        CString line;
        // Each switch is written as name = "1" or name = "0".
        line.Format(L"%s = \"%d\"", s.attribute, static_cast<bool>(this->*s.property) ? 1 : 0);
        xml.WriteText(line);
    }
    xml.WriteEndTag(L"/>");
    return true;
}

bool SelfTestInitSetup() { return theSelfTest.InitSetup(); }
bool SelfTestReadSetup(CXMLSetup& xml) { return theSelfTest.ReadSetup(xml); }
bool SelfTestWriteSetup(CXMLSetup& xml) { return theSelfTest.WriteSetup(xml); }

// ---- the menus ----

EDisplayEvents TSetupSavingMenu::Run() {
    const EDisplayEvents result = TDisplayMenu::Run();
    // The save is requested whatever event ended the menu.
    Setup.SaveAsync();
    return result;
}

TSelfTestMenu::TSelfTestMenu() { SetTitle(L"Selftest"); }

void TSelfTestMenu::BuildMenu() {
    for (const TSwitch& s : kSwitches) {
        if (s.property == &TSelfTest::Ethernet && API_IsVelk()) continue;
        AddItem(*new TEditProperty(theSelfTest.*s.property));
    }
    AddItem(*new TSelfTestRunItem());
}

TSelfTestRunItem::TSelfTestRunItem() : TDisplayItem(L"Run Selftest", L"", L"Press SET to Run") {}

TSelfTestRunItem::~TSelfTestRunItem() = default;

EDisplayEvents TSelfTestRunItem::OnSet() {
    // Remembered so that recording is offered again only if this run found it on.
    const bool wasRecording = Engine.IsRunning();
    if (wasRecording) {
        // A nonzero answer ends the item at once with that answer, before the run.
        const EDisplayEvents answer = PromptRecordingOff();
        if (answer != 0) return answer;
    }
    THardwareWatchdog watchdog(L"Selftest", WATCHDOG_MS);
    watchdog.Start();
    const EDisplayEvents event = theSelfTest.Run(watchdog, true);
    // No restart offer after a timeout, a shutdown, a taken display, or when recording is already
    // running again.
    if (event != TIMEOUT && event != APPSHUTDOWN && event != EVENT_DISPLAYTAKEN && wasRecording &&
        !Engine.IsRunning()) {
        if (dorsel.YesNo(L"Start recording?", INFINITE) == SET) Engine.Start(true);
    }
    watchdog.Stop();
    watchdog.Close();
    // A cancelled run is reported to the menu as no event (0).
    return event == CANCEL ? EDisplayEvents(0) : event;
}
