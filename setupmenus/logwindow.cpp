/*
 * Keeps a window of decoded log entries around the lines a viewer shows, placed on a virtual index
 * range, and reads it through a cursor this object owns. Open takes the cursor under the log
 * list's read lock. GetCursor and GetLog both pass through IsOpen, which drops the cursor as soon
 * as the log is being closed. Load grows, trims or restarts the entry vector from the cursor
 * through the reader callback (ReadNext/ReadPrev). ValidRange and ShownIndex clamp a list's
 * requests onto the window, and Lines turns an index into display texts. JumpByTime moves the
 * cursor by a calendar step (StepTime) and Search, then AnchorAtCursor rebuilds the window around
 * the entry found.
 */
#include "setupmenus/logwindow.h"

#include "logs/logfile/logcursor.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "platform/kernel/clock.h"
#include "setup/sensordata.h"

TLogWindow::TLogWindow(TReader reader) : m_Reader(std::move(reader)) {}

TLogWindow::~TLogWindow() { Close(); }

bool TLogWindow::Open(const CString& logName) {
    // Closing first means a failed open leaves no earlier cursor or log behind, so the result
    // speaks only for this name.
    Close();
    // The list's lock keeps the log from going between the look-up and the cursor; from then on
    // the cursor's access keeps it.
    Pentar.LockRead();
    if (CLogDesc* log = Pentar.GetByName(logName)) {
        m_pCursor.reset(log->CreateCursor());
        // The log is kept only together with a cursor, so GetLog never returns a log whose cursor
        // could not be made.
        if (m_pCursor) m_pLog = log;
    }
    Pentar.UnlockRead();
    Reset();
    return m_pCursor != nullptr;
}

void TLogWindow::Close() {
    m_pCursor.reset();
    m_pLog = nullptr;
    Reset();
}

// GetCursor and GetLog both come through here, so any use of the cursor notices a log that is
// being closed.
bool TLogWindow::IsOpen() {
    if (m_pCursor && m_pCursor->BeingClosed()) {
        m_pCursor.reset();
        m_pLog = nullptr;
        // Only the entries and the known ends are dropped. With no cursor, Load returns at once
        // and Lines shows "No data in log".
        Clear();
        ForgetEnds();
    }
    return m_pCursor != nullptr;
}

void TLogWindow::Clear() {
    m_Entries.clear();
    // -1 means no window. Load's beginning branch treats m_nFirst == 1 as "already anchored at the
    // oldest entry".
    m_nFirst = -1;
}

void TLogWindow::Reset() {
    Clear();
    m_Entries.reserve(30);
    m_nBaseCount = kBaseCount;
    ForgetEnds();
    m_dwChange = static_cast<DWORD>(-1);
    m_nLastRefresh = 0;
}

int TLogWindow::StartIndex() {
    CLogDesc* log = GetLog();
    // With the base count at 1,000,000,000, a log with lines opens on 999,999,998, the index Load
    // gives its newest entry; an empty log gives 999,999,999.
    return log && log->GetLineCount() > 0 ? m_nBaseCount - 2 : m_nBaseCount - 1;
}

const TLogWindowEntry* TLogWindow::GetEntry(int index) const {
    if (IsEmpty() || index < m_nFirst || index >= m_nFirst + GetSize()) return nullptr;
    return &m_Entries[static_cast<size_t>(index - m_nFirst)];
}

// ValidRange loads around the index and clamps it. With first 10 and size 5, index 3 becomes 9
// (the beginning line) and index 40 becomes 15 (the end line).
int TLogWindow::ShownIndex(int index) {
    int lo = index, hi = index;
    ValidRange(lo, hi);
    if (index < lo) index = lo;
    if (index > hi) index = hi;
    return index;
}

TLogWindowLines TLogWindow::Lines(int index) const {
    TLogWindowLines out;
    // An empty window is tested first, so it never shows the beginning or end lines.
    if (IsEmpty()) {
        out.line1 = L"No data in log";
    } else if (const TLogWindowEntry* entry = GetEntry(index)) {
        out.line1 = entry->text;
        out.line2 = entry->time;
        out.hint = L"UP|DOWN scrolls list";
        out.kind = entry->kind;
        out.terminal = entry->time + L" " + entry->text;
        return out;
    } else if (IsBeginning(index)) {
        out.line1 = L"Beginning of log";
        out.hint = L"DOWN: most recent";
    } else {
        out.line1 = L"End of log";
        out.hint = L"UP: oldest data";
    }
    out.terminal = out.line1;
    return out;
}

// ---- reading ----

bool TLogWindow::Read(TLogWindowEntry& entry) {
    // Clearing first keeps a rejected or partly filled entry from carrying old texts. The decode
    // counter counts rejected entries too.
    entry = TLogWindowEntry();
    ++m_nDecoded;
    if (!m_Reader(*m_pCursor, entry)) return false;
    // The line is stored only for accepted entries; Load moves the cursor back to these lines to
    // extend the window.
    entry.line = m_pCursor->GetCurrentLine();
    return true;
}

bool TLogWindow::ReadNext(TLogWindowEntry& entry) {
    if (!GetCursor()) return false;
    // A rejected entry moves the cursor one step newer and tries again, so the cursor ends on the
    // accepted entry. At the log's end, the entry is left empty with line -1.
    for (;;) {
        if (Read(entry)) return true;
        if (!m_pCursor->MoveNext()) break;
    }
    entry = TLogWindowEntry();
    return false;
}

bool TLogWindow::ReadPrev(TLogWindowEntry& entry) {
    if (!GetCursor()) return false;
    for (;;) {
        if (Read(entry)) return true;
        if (!m_pCursor->MovePrev()) break;
    }
    entry = TLogWindowEntry();
    return false;
}

CString TLogWindow::TimeText(LONGLONG time) {
    // Negative times are shown as time 0.
    const TTime t(time < 0 ? 0 : time);
    CString text;
    text.Format(L"%02d/%02d/%4d %02d:%02d:%02d", t.GetMonth(), t.GetDay(), t.GetYear(), t.GetHour(), t.GetMinute(),
                t.GetSecond());
    return text;
}

CString TLogWindow::Cut(const CString& text) { return text.GetLength() > kMaxText ? text.Left(kMaxText) : text; }

CString TLogWindow::SensorText(const LOGENTRY& entry) {
    return Cut(CString(entry.name) + L" " + entry.text + L" " + CSensorData::QualityToStr(entry.quality) + L" " +
               entry.units);
}

// ---- the window ----

void TLogWindow::Load(int lo, int hi) {
    CLogDesc* log = GetLog();
    if (!log) return;
    LOGCURSOR& cursor = *m_pCursor;
    TLogWindowEntry entry;

    // The beginning: from the oldest entry on.
    if (lo < 1) {
        if (m_nFirst != 1) {
            Clear();
            ForgetEnds();
            if (log->GetLineCount() == 0) return;
            cursor.GotoTop();
            if (!ReadNext(entry)) return;
            m_nFirst = 1;
            m_Entries.push_back(entry);
        }
        // From here on the request starts at the first entry, so the older-entries branch has
        // nothing to do.
        lo = 1;
    }
    // Far from the window: start again at the newest entry.
    if (hi > m_nFirst + GetSize() + kFarJump) Clear();
    if (IsEmpty()) {
        ForgetEnds();
        if (log->GetLineCount() == 0) return;
        cursor.GotoBottom();
        if (!ReadPrev(entry)) return;
        m_nFirst = m_nBaseCount - 2;
        m_Entries.push_back(entry);
    }

    // The request is clamped to the known beginning and end, so asking past them neither forces a
    // refresh nor a read.
    const int lo2 = m_nTop >= 0 && lo < m_nTop ? m_nTop : lo;
    const int hi2 = m_nBottom >= 0 && hi > m_nBottom ? m_nBottom : hi;
    const ULONGLONG now = GetTickCount64();
    // Memory serves the request only when the log was compared at most 900 ms ago and the clamped
    // range lies inside the window.
    if (now - m_nLastRefresh <= kRefreshMs && lo2 >= m_nFirst && hi2 < m_nFirst + GetSize()) return;
    m_nLastRefresh = now;
    // When the log reports a change, the known ends are forgotten and the unclamped range is used,
    // so entries written past the former end are read.
    if (log->GetLog().Changed(m_dwChange)) {
        ForgetEnds();
    } else {
        lo = lo2;
        hi = hi2;
    }

    // Older entries.
    if (lo < m_nFirst) {
        const int line = m_Entries.front().line;
        // Reading starts one entry older than the oldest cached line; a line of 0 or below has
        // nothing older.
        if (line > 0 && cursor.MoveTo(line) && cursor.MovePrev()) {
            // Fills until the window starts 25 below lo. With lo 100 and first 110, it stops at
            // first 75, after 35 entries.
            while (lo < m_nFirst + kMargin) {
                if (!ReadPrev(entry)) break;
                m_Entries.insert(m_Entries.begin(), entry);
                m_nFirst = m_nFirst - 1;
                // ReadPrev leaves the cursor on the entry it took, so the cursor steps past it
                // before the next read.
                if (!cursor.MovePrev()) break;
            }
        }
        // The log ran out before lo, so this index is now the known beginning.
        if (lo < m_nFirst) m_nTop = m_nFirst;
        // The 100 newest entries are dropped here, away from the older side that was requested;
        // the indices keep their place.
        if (GetSize() > kMaxEntries) m_Entries.resize(m_Entries.size() - kDrop);
    }

    // Newer entries.
    if (hi >= m_nFirst + GetSize()) {
        if (cursor.MoveTo(m_Entries.back().line) && cursor.MoveNext()) {
            // Fills until the window ends 26 past hi, that is, until first + size = hi + 26.
            while (hi + kMargin >= m_nFirst + GetSize()) {
                if (!ReadNext(entry)) break;
                m_Entries.push_back(entry);
                if (!cursor.MoveNext()) break;
            }
        }
        if (GetSize() > kMaxEntries) {
            // Dropping the oldest entries moves first by the same amount, so the remaining entries
            // keep their indices.
            m_Entries.erase(m_Entries.begin(), m_Entries.begin() + kDrop);
            m_nFirst += kDrop;
        }
        // The log ended before hi, so its last index becomes the known end.
        if (m_nFirst + GetSize() - 1 < hi) m_nBottom = m_nFirst + GetSize() - 1;
        // Once the window passes the base count, the count is raised 1000 beyond the end. For
        // example, an end at 1,000,000,005 gives 1,000,001,005.
        if (m_nBaseCount < m_nFirst + GetSize()) m_nBaseCount = m_nFirst + GetSize() + 1000;
    }
}

bool TLogWindow::ValidRange(int& lo, int& hi) {
    Load(lo, hi);
    if (IsEmpty()) {
        lo = hi = 0;
        return false;
    }
    // Computed after Load and before clamping: the request's low end fell within the cached
    // entries.
    const bool cached = lo >= m_nFirst;
    // The lowest index a list may show is first - 1, the "Beginning of log" line.
    if (lo < m_nFirst - 1) lo = m_nFirst - 1;
    if (hi >= m_nFirst + GetSize()) {
        hi = m_nFirst + GetSize();
        return false;
    }
    return cached;
}

int TLogWindow::AnchorAtCursor() {
    Clear();
    m_nBaseCount = kBaseCount;
    TLogWindowEntry entry;
    // With nothing readable at or after the cursor, the window stays empty and the index is base -
    // 1, the same index StartIndex gives for an empty log.
    if (!ReadNext(entry)) return m_nBaseCount - 1;
    m_nFirst = m_nBaseCount - 2;
    m_Entries.push_back(entry);
    return m_nFirst;
}

// ---- jumps by time ----

bool TLogWindow::StepTime(TTime& t, wchar_t key, bool snap) {
    // TTime steps are in milliseconds here: one hour is 3,600,000.
    constexpr int64_t kHour = 3600000;
    constexpr int64_t kDay = 24 * kHour;
    const TTime hour(t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(), 0, 0, 0);
    const TTime day(t.GetYear(), t.GetMonth(), t.GetDay(), 0, 0, 0, 0);
    int year = t.GetYear();
    int month = t.GetMonth();
    switch (key) {
        // For 14:37, 'h' gives 15:00; 'H' gives 14:00 with snap and 13:00 without. The 'w' keys
        // step seven days from the start of the day.
        case L'h': t = hour + kHour; return true;
        case L'H': t = snap ? hour : hour - kHour; return true;
        case L'd': t = day + kDay; return true;
        case L'D': t = snap ? day : day - kDay; return true;
        case L'w': t = day + 7 * kDay; return true;
        case L'W': t = snap ? day : day - 7 * kDay; return true;
        case L'm':
            // December wraps to January of the next year. The month and year keys ignore snap and
            // always go to the first day at 00:00.
            if (++month > 12) {
                month = 1;
                ++year;
            }
            t = TTime(year, month, 1, 0, 0, 0, 0);
            return true;
        case L'M':
            if (--month < 1) {
                month = 12;
                --year;
            }
            t = TTime(year, month, 1, 0, 0, 0, 0);
            return true;
        case L'y': t = TTime(year + 1, 1, 1, 0, 0, 0, 0); return true;
        case L'Y': t = TTime(year - 1, 1, 1, 0, 0, 0, 0); return true;
        default: return false;
    }
}

bool TLogWindow::JumpByTime(wchar_t key, int& index) {
    const TLogWindowEntry* current = GetEntry(index);
    LOGCURSOR* cursor = GetCursor();
    if (!current || !cursor) return false;
    // The jump is measured from the time of the entry at the cached index, read again through the
    // cursor.
    const int line = current->line;
    if (!cursor->MoveTo(line)) return false;
    const LONGLONG t = cursor->ReadTime();
    if (t < 0) return false;
    TTime t1(t);
    if (!StepTime(t1, key, true)) return false;

    TLogWindowEntry entry;
    // The window will be rebuilt somewhere else, so the known ends no longer hold.
    ForgetEnds();
    cursor->Search(t1.GetTicks());
    ReadNext(entry);
    // The search landed back on the starting entry, for example 'H' on an entry at exactly 14:00.
    // The unsnapped step goes one period further.
    if (cursor->GetCurrentLine() == line) {
        TTime t2 = t1;
        StepTime(t2, key, false);
        cursor->Search(t2.GetTicks());
        ReadNext(entry);
    }
    // Still on the starting entry, so the code steps back one entry older, snaps to the start of
    // its period and searches there. An unreadable time gives index 0, which reloads from the
    // oldest entry.
    if (cursor->GetCurrentLine() == line) {
        cursor->MovePrev();
        ReadPrev(entry);
        const LONGLONG t3 = cursor->ReadTime();
        if (t3 < 0) {
            index = 0;
            return true;
        }
        TTime back(t3);
        StepTime(back, key, true);
        cursor->Search(back.GetTicks());
        ReadPrev(entry);
    }
    index = AnchorAtCursor();
    return true;
}
