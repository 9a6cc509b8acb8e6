/*
 * Lists the entries of one output's data log through a TLogWindow whose reader is ReadData:
 * ReadData accepts or rejects each entry the window's cursor reads. The virtual list asks
 * GetBaseCount, GetBaseItem and GetValidRange for its lines by index. Run opens the window on the
 * output's log file before the list runs and closes it afterwards. UP, DOWN and the terminal keys
 * only set m_nIndex and redraw through UpdateText. A record line is matched to this output by
 * GetSensor, which parses the line field by field under the record list's read lock.
 */
#include "setupmenus/loggedoutputs.h"

#include "engine/core/measurement.h"
#include "engine/outputs/logrec.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "logs/logfile/logcursor.h"
#include "setupmenus/editprotocol.h"

namespace {
// Space and backspace are passed on to the base list's paging in OnEvent instead of being taken as
// jump keys.
constexpr EDisplayEvents kTypedSpace = KeyEvent(L' ');
constexpr EDisplayEvents kTypedBackspace = EDisplayEvents(0xFF08);
}  // namespace

// The window calls back into this item's ReadData for each entry it reads, so the lambda captures
// this.
TViewLoggedOutputsItem::TViewLoggedOutputsItem(TOutput& output)
    : m_Output(output), m_Window([this](LOGCURSOR& cursor, TLogWindowEntry& entry) { return ReadData(cursor, entry); }) {
    SetTitle(L"Logged Outputs - ? for Help");
    m_bShowEnd = false;
    m_bHeadShown = false;
    // A terminal draws the entry on show like the others: date and time, a blank, the value.
    m_bTermValueLine = false;
    m_bTermBothLines = true;
}

TViewLoggedOutputsItem::~TViewLoggedOutputsItem() = default;

EDisplayEvents TViewLoggedOutputsItem::Run() {
    // When the log cannot be opened, the list never runs and the caller only redraws.
    if (!m_Window.Open(m_Output.GetLogFile())) {
        dorsel.MessageFlash(L"Failed loading log!", L"Log not found!", -1);
        return EVENT_REFRESH;
    }
    SetRestoreIndex(m_Window.StartIndex());
    const EDisplayEvents result = TVirtualDisplayList::Run();
    // Closed after the run whatever event ended it.
    m_Window.Close();
    return result;
}

int TViewLoggedOutputsItem::GetBaseCount() { return m_Window.GetBaseCount(); }

CString TViewLoggedOutputsItem::GetBaseItem(int index) {
    TLogWindowLines lines = m_Window.Lines(index);
    m_strLine1 = lines.line1;
    m_strLine2 = lines.line2;
    m_strItemHint = lines.hint;
    return lines.terminal;
}

bool TViewLoggedOutputsItem::GetValidRange(int& first, int& last) {
    const bool valid = m_Window.ValidRange(first, last);
    // An empty log puts the index back to 0, so no stale position is kept for entries that arrive
    // later.
    if (m_Window.IsEmpty()) m_nIndex = 0;
    return valid;
}

void TViewLoggedOutputsItem::UpdateText() {
    // Outside a run the item shows its title and the hint to open it.
    if (!m_bRunning) {
        m_strName = m_strTitle;
        m_strValue = L"RIGHT shows details";
        return;
    }
    // The index goes through ShownIndex before GetItem, which fills the line strings through
    // GetBaseItem, so m_nIndex may hold TLogWindow::kEndIndex as set by OnUp or the e key.
    m_nIndex = m_Window.ShownIndex(m_nIndex);
    GetItem(m_nIndex);
    m_strName = m_strLine1;
    m_strValue = m_strLine2;
    m_strHint = m_strItemHint;
}

EDisplayEvents TViewLoggedOutputsItem::OnUp() {
    if (!m_bRunning) return UP;
    dorsel.WriteHint(L"Searching...", 0);
    const int index = m_nIndex;
    // Wraps rather than stops: at the beginning UP goes to kEndIndex, otherwise one index back;
    // "Searching..." shows while UpdateText reads the log.
    m_nIndex = m_Window.IsBeginning(index) ? TLogWindow::kEndIndex : index - 1;
    UpdateText();
    dorsel.ClearHint();
    return EVENT_REFRESH;
}

EDisplayEvents TViewLoggedOutputsItem::OnDown() {
    if (!m_bRunning) return DOWN;
    dorsel.WriteHint(L"Searching...", 0);
    const int index = m_nIndex;
    // Wraps the other way: at the end DOWN goes to index 0, otherwise one forward.
    m_nIndex = m_Window.IsEnd(index) ? 0 : index + 1;
    UpdateText();
    dorsel.ClearHint();
    return EVENT_REFRESH;
}

EDisplayEvents TViewLoggedOutputsItem::OnEvent(EDisplayEvents event) {
    // While idle, for non-key events, and for space and backspace, the base list handles the
    // event.
    if (!m_bRunning || !Dorsel::IsKeyEvent(event) || event == kTypedSpace || event == kTypedBackspace)
        return TVirtualDisplayList::OnEvent(event);
    const wchar_t key = KeyChar(event);
    if (key == L'?') return ShowHelp();
    dorsel.WriteHint(L"Searching...", 0);
    int index = m_nIndex;
    if (key == L'b' || key == L'B') {
        index = 0;
    } else if (key == L'e' || key == L'E') {
        index = TLogWindow::kEndIndex;
    } else {
        // Every other key goes to JumpByTime, which moves index in place by the span the key
        // stands for.
        m_Window.JumpByTime(key, index);
    }
    m_nIndex = index;
    UpdateText();
    dorsel.ClearHint();
    return EVENT_REFRESH;
}

EDisplayEvents TViewLoggedOutputsItem::ShowHelp() {
    // Clears the terminal, writes the help text, waits for one event and redraws the screen; a
    // system event is handed on to the caller, any other event only redraws.
    TFPIServer& server = dorsel.GetFpiServer();
    server.ClrScr();
    server.GotoXY(1, 6);
    server.AddBuffer(HELP_TEXT);
    server.WriteBuffer();
    const EDisplayEvents event = dorsel.Read();
    server.UpdateText(true);
    if (vessa::IsSystemEvent(event)) {
        dorsel.ClearHint();
        return event;
    }
    return EVENT_REFRESH;
}

// ---- this output's entries ----

bool TViewLoggedOutputsItem::ReadData(LOGCURSOR& cursor, TLogWindowEntry& entry) {
    // Notes never count; sensor entries need the output's exact Name; record lines need a valid
    // record ID equal to the output's, case not counting.
    LOGENTRY e;
    if (!cursor.ReadEntry(e)) return false;
    switch (e.kind) {
        case LOGENTRY::NOTE:
            return false;
        case LOGENTRY::RECORD: {
            const CString id = m_Output.m_RecordID.AsCString();
            if (!TLogRecList::IsValidRecordID(id) || id.CompareNoCase(e.name) != 0) return false;
            CString name, field;
            if (!GetSensor(e.text, name, field)) return false;
            const CString own = m_Output.GetName();
            // The field is shown with the output's name in front unless it already contains it:
            // name "Stage", field "12.3" gives "Stage 12.3"; field "Stage=12.3" gives "
            // Stage=12.3".
            entry.text = TLogWindow::Cut(field.Find(own) >= 0 ? L" " + field : own + L" " + field);
            break;
        }
        case LOGENTRY::SENSOR:
            if (m_Output.GetName() != e.name) return false;
            entry.text = TLogWindow::SensorText(e);
            break;
    }
    entry.time = TLogWindow::TimeText(e.time);
    // Kind 1 marks a record line, 0 a sensor entry.
    entry.kind = e.kind == LOGENTRY::RECORD ? 1 : 0;
    return true;
}

bool TViewLoggedOutputsItem::GetSensor(const CString& text, CString& name, CString& field) {
    bool found = false;
    // Fields are added, sorted and re-parsed under the list's write lock.
    LogRecs.LockRead(INFINITE);
    const int index = LogRecs.Find(m_Output.m_RecordID.AsCString());
    if (TLogRec* record = index >= 0 ? LogRecs.GetAt(index) : nullptr) {
        const CString separator = record->m_Separator.AsCString();
        CString rest = text;
        // Fields are parsed in record order, each taking its text from rest. Example: fields A, B
        // (disabled measurement), C (this output): A is parsed, B skipped without parsing, C's
        // text ends in field.
        for (int i = 0; i < record->NumFields(); ++i) {
            TLogField* f = record->GetField(i);
            // A disabled measurement's fields are not in the lines.
            if (!f || !f->GetOutput().GetMeasurement().IsEnabled()) continue;
            // A line that cannot be parsed up to this output yields no field.
            if (!f->Parse(rest, field, separator)) break;
            if (&f->GetOutput() == &m_Output) {
                name = m_Output.GetName();
                found = true;
                break;
            }
        }
    }
    // Released also when the record is not found; found then stays false.
    LogRecs.UnlockRead();
    return found;
}
