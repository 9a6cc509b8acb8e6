/*
 * Front-panel tools for the SDI-12 bus. The tools menu builds three children: the find item fills
 * the shared m_Found list by scanning, and the show menu lists it. Both hold m_Found by reference.
 * Every bus exchange goes through Exchange, which wraps SendCmd in a fixed wide-character buffer.
 * The send item edits one command, offered from g_siSDICmds, sends it once and shows the reply.
 */
#include "mainprogram/menus/sditools.h"

#include "buses/sdi/sdi.h"
#include "frontpanel/displaylist.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/menus/login.h"
#include "platform/text/format.h"
#include "setup/property.h"
#include "setup/selection.h"

namespace {

// Reply buffer size in wide characters; Exchange keeps at most 511 of them, one less than this.
constexpr unsigned long REPLY_CHARS = 512;

// One command; true with the reply when the bus answered.
bool Exchange(const CString& command, CString& reply) {
    wchar_t buffer[REPLY_CHARS] = {};
    unsigned long count = 0;
    // On a nonzero SendCmd result reply is left unchanged, so callers must test the returned bool
    // rather than the reply.
    if (SendCmd(command, buffer, REPLY_CHARS, &count) != 0) return false;
    // A reported count at or above the buffer size is cut, e.g. 600 becomes 511, so the CString
    // never reads past the buffer.
    if (count >= REPLY_CHARS) count = REPLY_CHARS - 1;
    reply = CString(buffer, static_cast<int>(count));
    return true;
}

}  // namespace

const wchar_t* const g_SDIScanAddresses =
    L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\"#$%&'()+,-./{|}~";

// ---- TSDIToolsMenu ----

TSDIToolsMenu::TSDIToolsMenu() { SetTitle(L"SDI Tools"); }

void TSDIToolsMenu::BuildMenu() {
    AddItem(*new TFindSDIDevicesItem(m_Found));
    AddItem(*new TFoundSDIDevicesMenu(m_Found));
    AddItem(*new TSendSDICommandItem());
}

// ---- TFindSDIDevicesItem ----

TFindSDIDevicesItem::TFindSDIDevicesItem(TStringArray& found) : m_Found(found) {
    m_bValueShown = false;
    TFindSDIDevicesItem::UpdateText();
}

void TFindSDIDevicesItem::UpdateText() {
    m_strName = L"Find SDI devices";
    m_strValue = L"Press SET to find";
}

EDisplayEvents TFindSDIDevicesItem::OnSet() {
    m_Found.clear();
    dorsel.Write(L"Finding devices...", L"Please wait.");
    for (const wchar_t* a = g_SDIScanAddresses; *a; ++a) {
        // Any key ends the scan before the next address.
        if (dorsel.Read(0) != TIMEOUT) break;
        // Each address is one character, e.g. '3': "3!" is the SDI-12 acknowledge command, and
        // "3I!" below asks that sensor for its identification.
        const CString address(*a, 1);
        CString reply;
        if (!Exchange(address + L"!", reply)) {
            dorsel.Write(CString(WFormat(L"No reply address %s", address.GetString())).GetString(),
                         CString(WFormat(L"Found %d, CNCL stops", static_cast<int>(m_Found.size()))).GetString());
            continue;
        }
        // A sensor that acknowledged is listed even when its identification fails, then as the
        // bare address; otherwise as "3: " followed by the identification reply.
        if (Exchange(address + L"I!", reply))
            m_Found.push_back(address + L": " + reply.Left(REPLY_CHARS - 1));
        else
            m_Found.push_back(address);
        dorsel.Write(CString(WFormat(L"Found address %s", address.GetString())).GetString(),
                     CString(WFormat(L"Found %d, CNCL stops", static_cast<int>(m_Found.size()))).GetString());
    }
    // On to "Show found" when there is something to show.
    if (!m_Found.empty()) dorsel.Write(DOWN);
    return EDisplayEvents(0);
}

// ---- TFoundSDIDevicesMenu ----

TFoundSDIDevicesMenu::TFoundSDIDevicesMenu(TStringArray& found) : m_Found(found) {
    TFoundSDIDevicesMenu::UpdateText();
}

void TFoundSDIDevicesMenu::UpdateText() {
    m_strName.Format(L"Show found (%d) SDI", static_cast<int>(m_Found.size()));
    m_strValue = L"RIGHT to show found";
}

EDisplayEvents TFoundSDIDevicesMenu::Run() {
    if (m_Found.empty()) return MenuAnswer(dorsel.Message(L"No SDI devices found", L""));
    TDisplayList list(L"Found SDI devices", m_Found);
    return MenuAnswer(list.Run());
}

// ---- TSendSDICommandItem ----

TSendSDICommandItem::TSendSDICommandItem() {
    m_bValueShown = false;
    TSendSDICommandItem::UpdateText();
}

void TSendSDICommandItem::UpdateText() {
    m_strName = L"Send SDI-12 command";
    m_strValue = L"Press SET to send";
}

EDisplayEvents TSendSDICommandItem::OnSet() {
    TProperty command;
    // The edit starts from the first stored command, or from an empty string when there is none;
    // the stored commands are offered as the selection.
    command.Init(g_siSDICmds.GetCount() > 0 ? g_siSDICmds.GetAt(0).GetString() : L"", L"SDI command");
    command.SetSelectionInfo(&g_siSDICmds);
    const EDisplayEvents edited = dorsel.EditProperty(command);
    if (edited != SET) return MenuAnswer(edited);
    CString reply;
    const EDisplayEvents shown = Exchange(command.AsCString(), reply) ? dorsel.Message(L"Command response:", reply)
                                                                      : dorsel.Message(L"No response", L"");
    return MenuAnswer(shown);
}
