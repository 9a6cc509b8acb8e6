/*
 * Builds the Logs menu of Station Setup. TLogsMenu lists one TLogMenu per descriptor in Pentar,
 * followed by Add and Delete items, and rebuilds that list on every build. Each TLogMenu edits one
 * CLogDesc through setting items, whose values UpdateItem refreshes from the descriptor. The free
 * functions ResizeLog, EditBadDataValue and AddLogNote carry out the edits that need prompts.
 * Adding and deleting change Pentar: a log is created on disk before it joins the list, and
 * deletion takes the Setup write lock and requires recording to be stopped.
 */
#include "mainprogram/menus/logsmenu.h"

#include "base/services/paths.h"
#include "base/services/report.h"
#include "engine/core/engine.h"
#include "frontpanel/dorsel.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/menus/login.h"
#include "platform/files/fileapi.h"
#include "setup/setup.h"
#include "setupmenus/editprotocol.h"

namespace {

// Size offered for a new log; the user may change it at the prompt.
constexpr int DEFAULT_LOG_SIZE = 262144;
const wchar_t* const kFlashDisk = L"\\Flash Disk\\";
const wchar_t* const kSDCard = L"\\SD Card\\";

const wchar_t* YesNoText(bool on) { return on ? L"Yes" : L"No"; }

// An item with a hint shows its value for 4000 ms between hints; with an empty hint the normal
// time is 0.
TDisplayItem* SettingItem(const wchar_t* name, const wchar_t* hint) {
    auto* item = new TDisplayItem(name, L"", hint);
    item->m_nNormalTime = hint[0] ? 4000 : 0;
    return item;
}

}  // namespace

// Examples: "abc." is trimmed to "abc" and becomes "abc.log"; "data.LOG" is left unchanged; ".log"
// alone is only four characters long, so it becomes ".log.log".
CString LogFileNameFor(CString name) {
    name.TrimRight(L'.');
    CString tail = name.GetLength() >= 5 ? name.Right(4) : CString();
    if (tail.CompareNoCase(L".log") != 0) name += L".log";
    return name;
}

// ---- TLogMenu ----

TLogMenu::TLogMenu(CLogDesc& log) : m_Log(log) {
    // The title shows the file's name and the value shows its folder, so logs with the same name
    // in different folders can be told apart.
    const CString full = log.GetName();
    SetTitle(Path::GetFileName(full));
    m_strValue = Path::GetDirectory(full);
    m_strHint = L"RIGHT shows details";
    m_AltHints = {L"RIGHT shows details", L"UP|DOWN scrolls list"};
    m_nNormalTime = 4000;
}

void TLogMenu::BuildMenu() {
    m_pSize = SettingItem(L"Log Size:", L"Press SET to resize");
    m_pWrap = SettingItem(L"Wrap log when full:", L"");
    m_pIgnoreBad = SettingItem(L"Ignore bad data:", L"");
    m_pHeader = SettingItem(L"Header on export?", L"Press SET to change");
    m_pBadSwitch = SettingItem(L"Bad data value?", L"Press SET to change");
    m_pBadText = SettingItem(L"Value for bad data:", L"Press SET to change");
    m_pNote = new TDisplayItem(L"Add note to log", L"Press SET to add", L"");
    m_pNote->m_bValueShown = false;
    // Wrap and ignore-bad are filled in once here, since they cannot change after creation; the
    // other values come from UpdateItem below.
    m_pWrap->m_strValue = YesNoText(m_Log.IsWrap());
    m_pIgnoreBad->m_strValue = YesNoText(m_Log.IsIgnoreBadData());
    for (TDisplayItem* item : {m_pSize, m_pWrap, m_pIgnoreBad, m_pHeader, m_pBadSwitch, m_pBadText, m_pNote})
        AddItem(*item);
    for (int i = 0; i < GetItemCount(); ++i) UpdateItem(i);
}

void TLogMenu::UpdateItem(int index) {
    TDisplayItem* item = GetItem(index);
    if (!item) return;
    if (item == m_pSize) item->m_strValue.Format(L"%d bytes", m_Log.GetSize());
    if (item == m_pHeader) item->m_strValue = YesNoText(m_Log.AddHeaderOnExport());
    if (item == m_pBadSwitch) item->m_strValue = YesNoText(m_Log.ReplaceBadVaOnExport());
    if (item == m_pBadText) {
        item->m_strValue = m_Log.BadValOnExport();
        // The bad-data text is shown only while replacement on export is switched on.
        item->m_bVisible = m_Log.ReplaceBadVaOnExport();
    }
}

EDisplayEvents TLogMenu::OnSetSubItem() {
    TDisplayItem* item = GetItem(m_nIndex);
    if (item == m_pSize) return ResizeLog(m_Log);
    if (item == m_pHeader) {
        m_Log.AddHeaderOnExport(!m_Log.AddHeaderOnExport());
        return EDisplayEvents(0);
    }
    if (item == m_pBadSwitch) {
        m_Log.ReplaceBadVaOnExport(!m_Log.ReplaceBadVaOnExport());
        // The item's visibility changes, so the menu is rebuilt and redrawn to show or hide the
        // bad-data text row.
        m_pBadText->m_bVisible = m_Log.ReplaceBadVaOnExport();
        SetBuildNeeded(true);
        vessa::RefreshMenu(*this, true);
        return EDisplayEvents(0);
    }
    if (item == m_pBadText) return EditBadDataValue(m_Log);
    if (item == m_pNote) return AddLogNote(m_Log);
    // These two settings are fixed when the log is created; SET only explains that.
    if (item == m_pWrap || item == m_pIgnoreBad) {
        dorsel.MessageFlash(L"This can only be set", L"when creating a log", -1);
        return EDisplayEvents(0);
    }
    return TDisplayMenu::OnSetSubItem();
}

// ---- the log actions ----

EDisplayEvents ResizeLog(CLogDesc& log) {
    int size = log.GetSize();
    EDisplayEvents answer = dorsel.EditInt(size, L"Log size:", 10);
    // A non-SET answer or an unchanged size ends without touching the log.
    if (answer != SET || size == log.GetSize()) return MenuAnswer(answer);
    if (size < log.GetSize()) {
        // Shrinking asks twice: a warning that the user can dismiss, then a yes/no. A closing
        // event at either step ends the resize.
        answer = dorsel.MessageFlash(L"Resizing smaller may", L"cause data loss...", -1);
        if (MenuAnswer(answer) != 0) return answer;
        answer = dorsel.YesNo(L"Continue with resize?");
        if (answer != SET) return MenuAnswer(answer);
    }
    dorsel.Write(L"Resizing log", L"Please wait...");
    // Sizes below MIN_LOG_SIZE are raised to it, so typing 1000 resizes the log to 2048 bytes.
    log.Resize(size < MIN_LOG_SIZE ? MIN_LOG_SIZE : size);
    return EDisplayEvents(0);
}

EDisplayEvents EditBadDataValue(CLogDesc& log) {
    CString text = log.BadValOnExport();
    const EDisplayEvents answer = dorsel.EditString(text, L"Value for bad data:", nullptr);
    // The descriptor is written only when the text actually changed.
    if (answer == SET && text != log.BadValOnExport()) log.BadValOnExport(text);
    return MenuAnswer(answer);
}

EDisplayEvents AddLogNote(CLogDesc& log) {
    CString text;
    const EDisplayEvents answer = dorsel.EditString(text, L"Enter note:", nullptr);
    if (answer == SET) log.AppendNote(text);
    return MenuAnswer(answer);
}

// ---- TLogsMenu ----

TLogsMenu::TLogsMenu() {
    SetTitle(L"Logs");
    SetAlwaysBuild(true);
    TLogsMenu::UpdateText();
}

void TLogsMenu::UpdateText() { m_strName.Format(L"Logs (%d)", Pentar.GetCount()); }

void TLogsMenu::BuildMenu() {
    // The descriptors are walked under Pentar's read lock; null entries get no submenu.
    Pentar.LockRead();
    for (POSITION pos = Pentar.GetHeadPosition(); pos;) {
        CLogDesc* log = Pentar.GetNext(pos);
        if (log) AddItem(*new TLogMenu(*log));
    }
    Pentar.UnlockRead();
    m_pAdd = new TDisplayItem(L"Add Log", L"", L"Press SET to add");
    m_pDelete = new TDisplayItem(L"Delete Log", L"", L"Press SET to delete");
    AddItem(*m_pAdd);
    AddItem(*m_pDelete);
    UpdateText();
}

EDisplayEvents TLogsMenu::OnSetSubItem() {
    TDisplayItem* item = GetItem(m_nIndex);
    if (item && item == m_pAdd) return AddLog();
    if (item && item == m_pDelete) return DeleteLog();
    return TDisplayMenu::OnSetSubItem();
}

EDisplayEvents TLogsMenu::AddLog() {
    CString folder = kFlashDisk;
    // The location prompt appears only when an SD card is present; otherwise the log goes to the
    // flash disk.
    if (TStorageCards().IsSDPresent()) {
        const TStringArray places{kFlashDisk, kSDCard};
        int choice = 0;
        const EDisplayEvents answer = dorsel.EditSelection(places, choice, L"Select location:", false);
        if (answer != SET) return MenuAnswer(answer);
        folder = places[static_cast<size_t>(choice)];
    }
    CString name = L"NewLog";
    EDisplayEvents answer = dorsel.EditString(name, L"Edit name:", nullptr);
    // Trailing full stops are cut before the emptiness check, so a name such as "..." counts as
    // blank and nothing is created.
    name.TrimRight(L'.');
    if (answer != SET || name.IsEmpty()) return MenuAnswer(answer);
    const CString full = folder + LogFileNameFor(name);
    // An existing file is never reused or overwritten; the add stops with a message.
    if (Path::FileExists(full)) return MenuAnswer(dorsel.Message(L"Can't create log", L"File exists"));

    int size = DEFAULT_LOG_SIZE;
    dorsel.EditInt(size, L"Enter size:", 10);
    bool wrap = true, ignoreBad = false;
    // ToggleBools(false) returns the previous mode, which is restored after the two yes/no edits
    // whatever they answered.
    const bool toggled = dorsel.ToggleBools(false);
    answer = dorsel.EditBool(wrap, L"Wrap data when full?");
    if (answer == SET) answer = dorsel.EditBool(ignoreBad, L"Ignore bad data?");
    dorsel.ToggleBools(toggled);
    if (answer != SET) return MenuAnswer(answer);

    auto* log = new CLogDesc(full, size, wrap, ignoreBad);
    // A descriptor whose file could not be created is freed and never joins Pentar.
    if (!log->Create()) {
        delete log;
        return MenuAnswer(dorsel.Message(L"Insufficient space", L"to create log!"));
    }
    Pentar.Add(log);
    Report.Status(L"New log created: %s", full.GetString());
    // The new log's entry comes under the cursor.
    SetBuildNeeded(true);
    RebuildMenu();
    // Entries are matched by descriptor address, not by name, so the cursor lands on the new log
    // even when another folder holds a log with the same file name.
    for (int i = 0; i < GetItemCount(); ++i) {
        auto* entry = dynamic_cast<TLogMenu*>(GetItem(i));
        if (entry && &entry->GetLog() == log) m_nIndex = i;
    }
    UpdateText();
    return EDisplayEvents(0);
}

EDisplayEvents TLogsMenu::DeleteLog() {
    CString name = PENTAR_DATA_LOG;
    // The selection starts at PENTAR_DATA_LOG; the chosen name is then looked up again in Pentar.
    EDisplayEvents answer = dorsel.SelectLog(name, false);
    if (answer != SET) return MenuAnswer(answer);
    CLogDesc* log = Pentar.GetByName(name);
    if (!log) return EDisplayEvents(0);
    answer = dorsel.YesNo(L"Delete log?");
    if (answer != SET) return MenuAnswer(answer);
    // The Setup write lock is waited for at most 1000 ms; after that the user is told to try
    // later.
    if (!Setup.LockWrite(1000)) return MenuAnswer(dorsel.Message(L"Setup is locked", L"Please try later"));
    answer = PromptRecordingOff();
    // Deletion goes ahead only when recording is actually stopped; every early exit releases the
    // Setup lock first.
    if (MenuAnswer(answer) != 0 || Engine.GetRecState() != CEngine::eStopped) {
        Setup.UnlockWrite();
        return MenuAnswer(answer);
    }
    // The entry of this descriptor: another log of the same file name may sit in another folder.
    for (int i = 0; i < GetItemCount(); ++i) {
        auto* entry = dynamic_cast<TLogMenu*>(GetItem(i));
        if (entry && &entry->GetLog() == log) {
            RemoveItem(i);
            // The cursor steps back with the removed entry unless it is already at the top.
            if (m_nIndex > 0) m_nIndex = m_nIndex - 1;
            break;
        }
    }
    const CString full = log->GetName();
    Report.Status(L"Deleting log %s", full.GetString());
    // Report lines append to the logs under the list's read lock: the descriptor leaves the list
    // first and is freed only once nobody can reach it.
    Pentar.LockWrite();
    const POSITION pos = Pentar.Find(log);
    if (pos) Pentar.RemoveAt(pos);
    Pentar.UnlockWrite();
    // The descriptor and its file are removed only when this call took the descriptor out of the
    // list.
    if (pos) {
        delete log;
        DeleteFile(full);
    }
    Pentar.SetDefault(L"");
    CLogDesc::DeleteOldTimesOfLastDownload(L"");
    Setup.UnlockWrite();
    UpdateText();
    return EDisplayEvents(0);
}
