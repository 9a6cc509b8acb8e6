/*
 * Keeps the SNTP settings in step with the time service's registry values. The global settings
 * object is first filled from the registry. It is then overwritten by the setup section's defaults
 * or by the attributes it reads, and each of those paths ends in Apply, as every menu edit does.
 * Apply holds or releases the Ethernet request and rewrites all six registry values from the
 * settings. Only when every write succeeded does it ask the time device to refresh. WriteSetup
 * emits the same attribute names that ReadSettingsElement accepts, and the menu checks the
 * interval's range before storing it.
 */
#include "mainprogram/core/sntp.h"

#include <algorithm>
#include <cwchar>

#include "base/net/lanmgr.h"
#include "base/services/module.h"
#include "base/services/regaccess.h"
#include "base/services/report.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "platform/files/handleio.h"
#include "platform/kernel/sync.h"
#include "platform/net/timesvc.h"
#include "setup/xmlsetup.h"

// The one instance that the setup handlers and the menu below work on; as a global, it reads the
// registry when it is constructed.
TSNTPSettings theSNTPSettings;

namespace {

// The registry's refresh values are in milliseconds, while the settings hold the interval in
// minutes.
constexpr DWORD kMsPerMinute = 60000;
// A missing `refresh` counts as a day.
constexpr DWORD kMissingRefreshMs = 1440 * kMsPerMinute;

// A server text as an attribute value: escaped as a line is, its double quotes as entities, so
// that no server name can end its value early.
CString AttributeText(const CString& text) {
    CString value = CXMLSetup::Escape(text);
    value.Replace(L"\"", L"&quot;");
    return value;
}

}  // namespace

// The defaults are set first, so they stay when the key cannot be opened; inside an opened key, a
// missing AutoUpdate reads as off and a missing refresh as a day.
TSNTPSettings::TSNTPSettings() {
    Enable.Init(false, L"Enable");
    Enable.SetMetaType(TProperty::metaYesNo);
    TurnLANOn.Init(true, L"TurnLANOn");
    TurnLANOn.SetMetaType(TProperty::metaYesNo);
    RefreshIntervalMinutes.Init(DEFAULT_INTERVAL_MINUTES, L"RefreshIntervalMinutes");
    Server1.Init(DEFAULT_SERVER1, L"Server1");
    Server2.Init(DEFAULT_SERVER2, L"Server2");
    Server3.Init(L"", L"Server3");

    HKEY key = Registry::OpenKey(HKEY_LOCAL_MACHINE, REGISTRY_KEY);
    if (!key) {
        Report.Warning(L"Failed retrieving SNTP registry settings. Is kernel version at least 6.31.3?");
        return;
    }
    Enable = Registry::GetDWORD(key, L"AutoUpdate", 0) != 0;
    // The division truncates and is not clamped: a refresh of 1209600000 ms gives 20160 minutes,
    // and 90000 ms gives 1.
    RefreshIntervalMinutes = static_cast<int>(Registry::GetDWORD(key, L"refresh", kMissingRefreshMs) / kMsPerMinute);
    TStringArray servers;
    // The servers are replaced only when the multi-string is read; the first three entries fill
    // the slots in order, slots past the list's end become empty (a one-entry list clears Server2
    // and Server3), and entries past the third are dropped.
    if (Registry::GetMultiString(key, L"server", servers)) {
        TProperty* targets[] = {&Server1, &Server2, &Server3};
        for (size_t i = 0; i < 3; ++i) *targets[i] = i < servers.size() ? servers[i] : CString();
    }
    Registry::CloseKey(key);
}

TSNTPSettings::~TSNTPSettings() = default;

bool TSNTPSettings::Apply() {
    Report.Debug(L"SNTP: Updating service state");
    // The Ethernet handle is created once and kept across calls, and TurnLanOn is repeated on
    // every Apply while both switches are on; turning either switch off turns the LAN off and
    // closes the handle, which HoldsLan then reports.
    if (static_cast<bool>(Enable) && static_cast<bool>(TurnLANOn)) {
        if (m_hLan == INVALID_HANDLE_VALUE) m_hLan = LanMgr.CreateHandle(L"SNTP");
        LanMgr.TurnLanOn(m_hLan);
    } else if (m_hLan != INVALID_HANDLE_VALUE) {
        LanMgr.TurnLanOff(m_hLan);
        LanMgr.CloseHandle(m_hLan);
        m_hLan = INVALID_HANDLE_VALUE;
    }

    bool result = false;
    if (HKEY key = Registry::OpenKey(HKEY_LOCAL_MACHINE, REGISTRY_KEY)) {
        TStringArray servers;
        // Empty slots are skipped, so the list holds only the filled servers in slot order; with
        // only Server3 set, a one-entry list is written.
        for (const TProperty* server : {&Server1, &Server2, &Server3}) {
            const CString text = server->AsCString();
            if (!text.IsEmpty()) servers.push_back(text);
        }
        // The interval is held to the menu's range, whose milliseconds fit 32 bits.
        const int minutes =
            std::clamp(static_cast<int>(RefreshIntervalMinutes), MIN_INTERVAL_MINUTES, MAX_INTERVAL_MINUTES);
        // At the top of the range, 71582 * 60000 = 4294920000, just below 2^32; at the default of
        // 20160 minutes it is 1209600000.
        const DWORD refresh = static_cast<DWORD>(minutes) * kMsPerMinute;
        // Every write is tried, whatever became of the one before.
        bool written = Registry::SetMultiString(key, L"server", servers);
        written = Registry::SetDWORD(key, L"refresh", refresh) && written;
        // The recovery interval is the refresh interval capped at an hour: 5 minutes gives 300000
        // ms, and the default gives 3600000.
        written = Registry::SetDWORD(key, L"recoveryrefresh", std::min(refresh, MAX_RECOVERY_MS)) && written;
        written = Registry::SetDWORD(key, L"trustlocalclock", 0) && written;
        written = Registry::SetDWORD(key, L"ServerRole", 0) && written;
        written = Registry::SetDWORD(key, L"AutoUpdate", static_cast<bool>(Enable) ? 1 : 0) && written;
        Registry::CloseKey(key);
        RegFlushKey(HKEY_LOCAL_MACHINE);
        // A write that failed is no success.
        result = written;
        if (written) {
            // A device that cannot be opened leaves the result true, because the registry already
            // holds the settings; a refresh call that fails makes Apply return false.
            HANDLE device = CreateFile(DEVICE, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (device == INVALID_HANDLE_VALUE) {
                Report.Warning(L"Failed opening SNTP device. Is kernel version at least 6.31.3?");
            } else {
                DWORD returned = 0;
                if (!DeviceIoControl(device, REFRESH_CONTROL, nullptr, 0, nullptr, 0, &returned, nullptr)) {
                    Report.Warning(L"SNTP refresh failed: %s", GetLastErrorMsg().GetString());
                    result = false;
                }
                CloseHandle(device);
            }
        }
    }
    // This one warning covers a key that would not open, a failed write and a failed refresh.
    if (!result) Report.Warning(L"Failed configuring SNTP registry settings. Is kernel version at least 6.31.3?");
    return result;
}

// ---- the setup section ----

bool TSNTPSettings::InitSetup() {
    // Unlike the constructor, whose TurnLANOn default is true, the setup's defaults turn it off.
    Enable = false;
    TurnLANOn = false;
    RefreshIntervalMinutes = DEFAULT_INTERVAL_MINUTES;
    Server1 = CString(DEFAULT_SERVER1);
    Server2 = CString(DEFAULT_SERVER2);
    Server3 = CString();
    Apply();
    return true;
}

// Called with the Settings start tag as the current token, this consumes name and value pairs
// while attribute names follow and leaves the first other token current for ReadSetup; a name
// without a value token returns at once. Unknown names are ignored, and _wtoi turns text into 0,
// so a non-numeric Enable reads as off.
void TSNTPSettings::ReadSettingsElement(CXMLSetup& xml, CXMLToken& token) {
    xml.ReadNextToken(token);
    while (token.GetKind() == CXMLToken::tokAttrName) {
        const CString name = token.m_strText;
        xml.ReadNextToken(token);
        if (!(token.GetKind() & CXMLToken::tokAttrText)) return;
        const CString& value = token.m_strText;
        const int number = _wtoi(value.c_str());
        if (name == L"Enable") {
            Enable = number != 0;
        } else if (name == L"TurnLANOn") {
            TurnLANOn = number != 0;
        } else if (name == L"RefreshIntervalMinutes") {
            // Beyond the menu's range the interval's milliseconds would not fit 32 bits.
            const int kept = std::clamp(number, MIN_INTERVAL_MINUTES, MAX_INTERVAL_MINUTES);
            if (kept != number)
                Report.Warning(L"SNTP: RefreshIntervalMinutes %d is outside 5 to 71582, %d is used.", number, kept);
            RefreshIntervalMinutes = kept;
        } else if (name == L"Server1") {
            Server1 = value;
        } else if (name == L"Server2") {
            Server2 = value;
        } else if (name == L"Server3") {
            Server3 = value;
        }
        xml.ReadNextToken(token);
    }
}

// Walks the tokens until the section's own end tag or the end of input, counting open elements so
// that a nested end tag is not taken for the section's. Settings elements are read at any depth,
// and Apply then runs on whatever was read, so the result is true whatever the input.
bool TSNTPSettings::ReadSetup(CXMLSetup& xml) {
    CXMLToken token;
    xml.ReadNextToken(token);
    int depth = 0;  // elements of the section open around the current token
    for (;;) {
        const int kind = token.GetKind();
        if (kind == CXMLToken::tokStartTag) {
            if (token.m_strText == L"Settings") {
                ReadSettingsElement(xml, token);
            } else {
                // Any other element's attributes are passed over.
                xml.ReadNextToken(token);
                while (token.GetKind() == CXMLToken::tokAttrName) {
                    xml.ReadNextToken(token);
                    if (!(token.GetKind() & CXMLToken::tokAttrText)) break;
                    xml.ReadNextToken(token);
                }
            }
            // After an element's attributes, the current token tells whether the element closed at
            // once or holds content.
            if (xml.IsExhausted()) break;
            const int after = token.GetKind();
            if (after & CXMLToken::tokEndTag) {
                // "/>", or the end tag of an element without content.
                xml.ReadNextToken(token);
            } else {
                ++depth;  // the element holds content, now the current token
            }
            continue;
        }
        if (xml.IsExhausted()) break;
        if (kind & CXMLToken::tokEndTag) {
            if (depth == 0) break;  // the section's own end tag
            --depth;
        }
        xml.ReadNextToken(token);
    }
    Apply();
    return true;
}

bool TSNTPSettings::WriteSetup(CXMLSetup& xml) {
    // The switches and the interval are written as plain numbers, and the servers pass through
    // AttributeText; the names match those ReadSettingsElement accepts, and the result is always
    // true.
    xml.WriteStartTag(L"<SNTP>");
    xml.WriteStartTag(L"<Settings");
    CString line;
    line.Format(L"Enable = \"%d\"", static_cast<bool>(Enable) ? 1 : 0);
    xml.WriteText(line);
    line.Format(L"TurnLANOn = \"%d\"", static_cast<bool>(TurnLANOn) ? 1 : 0);
    xml.WriteText(line);
    line.Format(L"RefreshIntervalMinutes = \"%d\"", static_cast<int>(RefreshIntervalMinutes));
    xml.WriteText(line);
    const struct {
        const wchar_t* name;
        const TProperty& property;
    } servers[] = {{L"Server1", Server1}, {L"Server2", Server2}, {L"Server3", Server3}};
    for (const auto& s : servers) {
        line.Format(L"%s = \"%s\"", s.name, AttributeText(s.property.AsCString()).GetString());
        xml.WriteTag(line);
    }
    xml.WriteEndTag(L"/>");
    xml.WriteEndTag(L"</SNTP>");
    return true;
}

// Free functions over the global instance, in the shape that setup handlers take.
bool SNTPInitSetup() { return theSNTPSettings.InitSetup(); }
bool SNTPReadSetup(CXMLSetup& xml) { return theSNTPSettings.ReadSetup(xml); }
bool SNTPWriteSetup(CXMLSetup& xml) { return theSNTPSettings.WriteSetup(xml); }

// ---- the menu ----

TSNTPMenu::TSNTPMenu() { SetTitle(L"SNTP (time-sync)"); }

// The interval is a display item rather than an edit property so that OnSetSubItem can check its
// range before storing it; m_pInterval is how that handler recognises the item.
void TSNTPMenu::BuildMenu() {
    AddItem(*new TEditProperty(theSNTPSettings.Enable));
    AddItem(*new TEditProperty(theSNTPSettings.TurnLANOn));
    CString value;
    value.Format(L"%d", static_cast<int>(theSNTPSettings.RefreshIntervalMinutes));
    m_pInterval = new TDisplayItem(L"RefreshIntervalMinutes", value, L"Press SET to change");
    m_pInterval->m_nNormalTime = 4000;
    AddItem(*m_pInterval);
    AddItem(*new TEditProperty(theSNTPSettings.Server1));
    AddItem(*new TEditProperty(theSNTPSettings.Server2));
    AddItem(*new TEditProperty(theSNTPSettings.Server3));
}

EDisplayEvents TSNTPMenu::OnSetSubItem() {
    EDisplayEvents event;
    if (m_pInterval && GetItem(GetIndex()) == m_pInterval) {
        int minutes = static_cast<int>(theSNTPSettings.RefreshIntervalMinutes);
        event = dorsel.EditInt(minutes, L"RefreshIntervalMinutes", 5);
        if (event == SET) {
            // Out-of-range input only shows the message, and both the setting and the shown value
            // keep their old numbers.
            if (minutes < TSNTPSettings::MIN_INTERVAL_MINUTES || minutes > TSNTPSettings::MAX_INTERVAL_MINUTES) {
                dorsel.Message(L"Num must be between", L"5 and 71582, inclusive");
            } else {
                theSNTPSettings.RefreshIntervalMinutes = minutes;
                m_pInterval->m_strValue.Format(L"%d", minutes);
            }
        }
    } else {
        event = TDisplayMenu::OnSetSubItem();
    }
    // Apply runs after every edit, whatever came of it, including a rejected or unchanged entry.
    theSNTPSettings.Apply();
    // Only TIMEOUT, APPSHUTDOWN and EVENT_DISPLAYTAKEN are passed on, and every other event, SET
    // included, is returned as 0.
    return event == TIMEOUT || event == APPSHUTDOWN || event == EVENT_DISPLAYTAKEN ? event : EDisplayEvents(0);
}
