/*
 * Runs the "Logged Data" viewer, a virtual list over a log window that reads its entries through
 * ReadLogEntry. UP and DOWN wrap between the start and the end, typed letters jump, SET opens an
 * action menu (find by time, export to the SD card, or a YModem export from a terminal), and the
 * details handler breaks a record into its fields. Run asks for a log, opens the window, runs the
 * base list, and restores the idle title, hints and window on every way out. GetBaseItem copies an
 * entry's lines into members that UpdateText then shows. Both exports share a 500 ms progress
 * throttle.
 */
#include "mainprogram/menus/loggeddata.h"

#include <algorithm>

#include "engine/core/measurement.h"
#include "engine/outputs/logrec.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/logdesc.h"
#include "setupmenus/editprotocol.h"

#include <cstring>

#include "base/services/paths.h"
#include "base/transfer/xmodem.h"
#include "base/users/remoteops.h"
#include "base/values/bxpdata.h"
#include "frontpanel/fpiserver.h"
#include "mainprogram/menus/logdownload.h"
#include "platform/kernel/clock.h"

namespace {
constexpr const wchar_t* kTitle = L"Logged Data";
constexpr const wchar_t* kDetailsHint = L"RIGHT shows details";
constexpr EDisplayEvents kTypedSpace = KeyEvent(L' ');
constexpr EDisplayEvents kTypedBackspace = EDisplayEvents(0xFF08);
constexpr unsigned long kNoConnection = CLogDesc::NO_CONNECTION;
DWORD g_dwLastExportProgress = 0;

// The file announced to a remote-operations client: its name, -1, the UTC time three times, 0.
unsigned long AnnounceToRemoteClient(const CString& file) {
    // Without a remote-operations service the export runs with no connection; otherwise
    // LockClient's answer becomes the connection handed to ExportLog.
    if (!RemoteOps) return kNoConnection;
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    TBXPData request;
    request.Write(TProtoOpcode::FileStart);
    request.Write(Path::GetFileName(file).GetString());
    request.Write(-1);
    for (int i = 0; i < 3; ++i) {
        // Each copy of the time is written as the FILETIME's low half, then its high half.
        request.Write(ft.dwLowDateTime);
        request.Write(ft.dwHighDateTime);
    }
    request.Write(0);
    return RemoteOps->LockClient(request);
}
}  // namespace

// ReadLogEntry is the window's reader, so every entry the window loads passes through it.
TLoggedDataList::TLoggedDataList() : m_Window(&TLoggedDataList::ReadLogEntry) {
    SetTitle(kTitle);
    m_bShowEnd = false;
    m_bHeadShown = false;
    m_bTermBothLines = true;
    Reset();
}

TLoggedDataList::~TLoggedDataList() = default;

void TLoggedDataList::Reset() {
    m_Window.Close();
    m_nKind = 0;
    // Before any log is open, the restore index is the last base item.
    SetRestoreIndex(m_Window.GetBaseCount() - 1);
}

EDisplayEvents TLoggedDataList::Run() {
    Reset();
    CString name = L"\\Flash Disk\\data.log";
    EDisplayEvents result = dorsel.SelectLog(name, false);
    // The viewer runs only when a log was chosen with SET and the window opened it; otherwise the
    // same cleanup runs and the selection's event is returned.
    if (result == SET && !name.IsEmpty() && m_Window.Open(name)) {
        SetTitle(CString(kTitle) + L": " + m_Window.GetLog()->GetName() + L" - ? for Help");
        m_AltHints = {L"UP|DOWN scrolls log", L"SET to find/export", kDetailsHint};
        // The list starts at the window's start index rather than the restore index set by Reset.
        SetRestoreIndex(m_Window.StartIndex());
        result = TVirtualDisplayList::Run();
    }
    // The title, hints and window are reset on every exit, so the next entry shows the idle line.
    SetTitle(kTitle);
    m_AltHints.clear();
    Reset();
    return vessa::MenuResult(result);
}

int TLoggedDataList::GetBaseCount() { return m_Window.GetBaseCount(); }

// Keeps kDetailsHint in the hints only while the current entry is a record (kind 1); does nothing
// before Run has set the hints.
void TLoggedDataList::AdjustHints(bool record) {
    if (m_AltHints.empty()) return;
    auto it = std::find(m_AltHints.begin(), m_AltHints.end(), CString(kDetailsHint));
    if (record && it == m_AltHints.end()) m_AltHints.emplace_back(kDetailsHint);
    if (!record && it != m_AltHints.end()) m_AltHints.erase(it);
}

CString TLoggedDataList::GetBaseItem(int index) {
    TLogWindowLines lines = m_Window.Lines(index);
    m_strLine1 = lines.line1;
    m_strLine2 = lines.line2;
    m_strItemHint = lines.hint;
    m_nKind = lines.kind;
    // The hints follow only the current index, not every item the list asks for.
    if (index == m_nIndex) AdjustHints(m_nKind == 1);
    return lines.terminal;
}

bool TLoggedDataList::GetValidRange(int& first, int& last) {
    const bool valid = m_Window.ValidRange(first, last);
    // An empty log pins the index to 0.
    if (m_Window.IsEmpty()) m_nIndex = 0;
    return valid;
}

void TLoggedDataList::UpdateText() {
    // Outside Run, the entry is this menu's own line in its parent.
    if (!m_bRunning) {
        m_strName = m_strTitle;
        m_strValue = L"RIGHT to view log";
        return;
    }
    // The window may move the index, for example from kEndIndex to the real last entry; GetItem
    // then fills the lines and the hint shown below.
    m_nIndex = m_Window.ShownIndex(m_nIndex);
    GetItem(m_nIndex);
    m_strName = m_strLine1;
    m_strValue = m_strLine2;
    m_strHint = m_strItemHint;
}

EDisplayEvents TLoggedDataList::OnUp() {
    if (!m_bRunning) return UP;
    dorsel.GetFpiServer().UpdateText(true);
    const int index = m_nIndex;
    // UP on the first entry wraps to the end.
    m_nIndex = m_Window.IsBeginning(index) ? TLogWindow::kEndIndex : index - 1;
    return EVENT_REFRESH;
}

EDisplayEvents TLoggedDataList::OnDown() {
    if (!m_bRunning) return DOWN;
    dorsel.GetFpiServer().UpdateText(true);
    const int index = m_nIndex;
    // DOWN on the last entry wraps to index 0.
    m_nIndex = m_Window.IsEnd(index) ? 0 : index + 1;
    return EVENT_REFRESH;
}

EDisplayEvents TLoggedDataList::HandleManualScroll() {
    // While the viewer runs, this handler opens the record details.
    if (m_bRunning) return LogRecordDetails();
    return TVirtualDisplayList::HandleManualScroll();
}

// ---- keys, find and export ----

EDisplayEvents TLoggedDataList::OnEvent(EDisplayEvents event) {
    if (!m_bRunning) return TVirtualDisplayList::OnEvent(event);
    if (event == SET) return vessa::MenuResult(Actions());
    // Non-key events, space and backspace go to the base list; any other typed key is a jump
    // command.
    if (!Dorsel::IsKeyEvent(event) || event == kTypedSpace || event == kTypedBackspace)
        return TVirtualDisplayList::OnEvent(event);
    const wchar_t key = KeyChar(event);
    if (key == L'?') return ShowHelp();
    int index = m_nIndex;
    if (key == L'b' || key == L'B') {
        index = 0;
    } else if (key == L'e' || key == L'E') {
        index = TLogWindow::kEndIndex;
    } else {
        // Any other key is handed to the window's time jump, which may change the index.
        m_Window.JumpByTime(key, index);
    }
    m_nIndex = index;
    dorsel.ClearHint();
    return EVENT_REFRESH;
}

EDisplayEvents TLoggedDataList::ShowHelp() {
    TFPIServer& server = dorsel.GetFpiServer();
    server.ClrScr();
    server.GotoXY(1, 6);
    server.AddBuffer(HELP_TEXT);
    server.WriteBuffer();
    const EDisplayEvents event = dorsel.Read();
    // The help text overwrites the screen, so after any key the whole display is redrawn.
    server.UpdateText(true);
    dorsel.ClearHint();
    return vessa::MenuResult(event);
}

EDisplayEvents TLoggedDataList::Actions() {
    const bool terminal = dorsel.IsTerminalActive();
    TSelectList list(L"Select action:", terminal ? L"Find\rExport SD Card\rExport Ymodem\rReturn to View\r"
                                                 : L"Find\rExport SD Card\rReturn to View\r");
    int choice = -1;
    EDisplayEvents event = list.Select(choice);
    if (event != SET) return event;
    // While an action runs, prompts go to the hint area; the flag is cleared again after the
    // switch on every path.
    dorsel.SetPromptInHintArea(true);
    switch (choice) {
        case 0: event = Find(); break;
        case 1: event = ExportSDCard(); break;
        case 2: event = terminal ? ExportYmodem() : EDisplayEvents(0); break;
        default: event = EDisplayEvents(0); break;
    }
    dorsel.SetPromptInHintArea(false);
    return event;
}

EDisplayEvents TLoggedDataList::Find() {
    TTime when = TTime::GetCurrentTime();
    const EDisplayEvents event = dorsel.EditDateTime(when, L"Enter date-time");
    if (event != SET) return event;
    LOGCURSOR* cursor = m_Window.GetCursor();
    if (!cursor) return event;
    dorsel.WriteHint(L"Searching...", 0);
    m_Window.ForgetEnds();
    // A failed search stands on the newest entry when nothing comes at or after the time.
    if (!cursor->Search(when.GetTicks()) && cursor->ReadTime() < when.GetTicks())
        m_nIndex = TLogWindow::kEndIndex;
    else
        m_nIndex = m_Window.AnchorAtCursor();
    dorsel.ClearHint();
    return event;
}

bool TLoggedDataList::ShowExportProgress(const TTime& time) {
    const DWORD now = GetTickCount();
    // The same 500 ms throttle as the card download, but with no key check: it always returns
    // true, so these exports cannot be stopped by a key.
    if (now - g_dwLastExportProgress < 500) return true;
    dorsel.Write(L"Exporting Log...", TLogWindow::TimeText(time.GetTicks()));
    g_dwLastExportProgress = now;
    return true;
}

EDisplayEvents TLoggedDataList::ExportSDCard() {
    CLogDesc* log = m_Window.GetLog();
    if (!log) return EDisplayEvents(0);
    TStorageCards cards;
    // Loops until a card is present: CANCEL or a system event returns, and any other answer checks
    // again.
    for (cards.RefreshList(); !cards.IsSDPresent(); cards.RefreshList()) {
        TDisplayItem item(L"Insert SD card", L"", L"SET to continue");
        item.m_strHint = L"CANCEL to abort";
        item.m_nNormalTime = 4000;
        const EDisplayEvents event = item.Show(EDisplayEvents(0));
        if (event == CANCEL || vessa::IsSystemEvent(event)) return event;
    }
    TTime start, end;
    EDisplayEvents event = SelectDownloadType(*log, start, end);
    if (event != SET) return event;
    dorsel.Write(L"Downloading...", L"");
    // Written to the card's root folder, not the model folder.
    const CString file = FreeCsvName(L"\\SD Card\\" + DownloadBaseName(*log));
    dorsel.Write(L"Downloading...", file);
    // The log goes to a remote-operations client only while a terminal owns the display: the
    // person is at a terminal with the PC client beside it. At the keypad the card gets the file.
    const unsigned long connection = dorsel.IsTerminalActive() ? AnnounceToRemoteClient(file) : kNoConnection;
    const bool exported = log->ExportLog(file, 0, connection, start, end, &ShowExportProgress, nullptr);
    return dorsel.Message(file, exported ? L"Download complete" : L"Download failed!");
}

EDisplayEvents TLoggedDataList::ExportYmodem() {
    CLogDesc* log = m_Window.GetLog();
    if (!log) return EDisplayEvents(0);
    TTime start, end;
    const EDisplayEvents event = SelectDownloadType(*log, start, end);
    if (event != SET) return event;
    const CString name = DownloadBaseName(*log) + L".csv";
    dorsel.Write(L"Downloading...", name);
    TFPIServer& server = dorsel.GetFpiServer();
    TFPISession* session = server.OpenActiveSession();
    // A YModem transfer needs a terminal session to carry it.
    if (!session) return dorsel.MessageFlash(L"A terminal must", L"start the transfer", -1);
    bool done = false;
    {
        XMODEM_SOCKET transfer(session->m_Socket);
        session->Write(L"\r\n\r\nReady to send YModem file(s) (press ESC to abort)\r\n");
        char header[XMODEM::NameSize] = {};
        // The name is cut to NameSize - 1 characters so the header stays zero-terminated.
        std::strncpy(header, name.ToAnsi().c_str(), sizeof header - 1);
        DWORD size = 0;
        if (transfer.OpenXmodem(true, true, true, true, false, false, header, size)) {
            // ExportLog writes into the transfer, with name as the announced file name.
            const bool exported = log->ExportLog(name, 0, kNoConnection, start, end, &ShowExportProgress, &transfer);
            const bool ended = transfer.WriteXmodemEnd();
            transfer.CloseXmodem(true);
            // Done only when the export and the end both succeeded and the receiver did not
            // cancel; anything else cancels the transfer.
            done = exported && ended && !transfer.GetCancel();
        }
        if (!done) transfer.CancelXmodem();
    }
    // The transfer's scope has ended before the session is closed.
    server.CloseActiveSession(session);
    return dorsel.Message(name, done ? L"Download complete" : L"Download failed!");
}

// ---- entries ----

bool TLoggedDataList::ReadLogEntry(LOGCURSOR& cursor, TLogWindowEntry& entry) {
    LOGENTRY e;
    if (!cursor.ReadEntry(e)) return false;
    // A note keeps its text; a record gets its name in front and kind 1, which enables the details
    // view; a sensor entry goes through SensorText.
    switch (e.kind) {
        case LOGENTRY::NOTE: entry.text = TLogWindow::Cut(e.text); break;
        case LOGENTRY::RECORD:
            entry.text = TLogWindow::Cut(CString(e.name) + L" " + e.text);
            entry.kind = 1;
            break;
        case LOGENTRY::SENSOR: entry.text = TLogWindow::SensorText(e); break;
    }
    entry.time = TLogWindow::TimeText(e.time);
    return true;
}

void TLoggedDataList::RecordLines(const CString& record, const CString& text, TStringArray& lines) {
    // The record's fields are changed under the list's write lock.
    LogRecs.LockRead(INFINITE);
    // The lock is held from the lookup through the parsing and released once, before either branch
    // returns.
    const int index = LogRecs.Find(record);
    if (index >= 0) {
        TLogRec& r = *LogRecs.GetAt(index);
        const CString separator = r.m_Separator.AsCString();
        CString rest = text;
        // Fields are numbered by position from 1, so with field 2 skipped the lines read 1, 3 and
        // so on. Parsing stops at the first field that Parse cannot take from rest.
        for (int i = 0; i < r.NumFields(); ++i) {
            TLogField* f = r.GetField(i);
            // A disabled measurement's field is not in the lines, but keeps its number.
            if (!f || !f->GetOutput().GetMeasurement().IsEnabled()) continue;
            CString field;
            if (!f->Parse(rest, field, separator)) break;
            CString line;
            // The field's name is added only when its format does not already include it.
            if (f->FormatIncludesName())
                line.Format(L"%d: %s", i + 1, field);
            else
                line.Format(L"%d (%s): %s", i + 1, f->GetName(), field);
            lines.push_back(line);
        }
    }
    LogRecs.UnlockRead();
    // An unknown record is split on commas instead: record R with text "a,b" gives "R.1 a" and
    // "R.2 b", and an empty text still gives one line.
    if (index >= 0) return;
    int part = 0;
    for (int start = 0;;) {
        const int comma = text.Find(L',', start);
        const CString piece = comma < 0 ? text.Mid(start) : text.Mid(start, comma - start);
        CString line;
        line.Format(L"%s.%d %s", record, ++part, piece);
        lines.push_back(line);
        if (comma < 0) break;
        start = comma + 1;
    }
}

EDisplayEvents TLoggedDataList::LogRecordDetails() {
    LOGCURSOR* cursor = m_Window.GetCursor();
    GetItem(m_nIndex);
    const TLogWindowEntry* entry = m_Window.GetEntry(m_nIndex);
    // Entries other than records keep the base behaviour.
    if (!cursor || !entry || entry->kind != 1) return TVirtualDisplayList::HandleManualScroll();

    // The entry's time is the first line.
    TStringArray lines{entry->time};
    // The record read again whole: the window keeps its text cut for the display.
    CString record, text;
    LOGENTRY e;
    if (cursor->MoveTo(entry->line) && cursor->ReadEntry(e) && e.kind == LOGENTRY::RECORD) {
        record = e.name;
        text = e.text;
    } else {
        // If the cursor cannot read the entry again, the cut text is split at its first blank into
        // the record's name and its text.
        const int blank = entry->text.Find(L' ');
        record = blank < 0 ? entry->text : entry->text.Left(blank);
        text = blank < 0 ? CString() : entry->text.Mid(blank + 1);
    }
    RecordLines(record, text, lines);
    TDisplayList list(L"Log Record", lines);
    return vessa::MenuResult(list.ShowNow());
}
