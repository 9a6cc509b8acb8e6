// TLogWindow: what the log viewers keep of a data log while it is shown. A log may hold millions
// of entries and be written while it is viewed; the viewers map it onto a virtual list of
// 1,000,000,000 lines (raised as the log grows) and keep only a window of decoded entries around
// the lines shown:
//
//   index < first                  "Beginning of log"
//   first <= index < first + size  the cached entry index - first (oldest at the lowest index)
//   index >= first + size          "End of log"
//
// The newest entry opens at line base count - 2. A request is served from memory when it lies in
// the window and the log was compared less than 900 ms ago; otherwise the window grows by what is
// missing plus 25 entries, and whenever it holds more than 500 entries it loses 100 on the side
// away from the request. Line 0 reloads from the oldest entry, a request more than 50 lines past
// the window (2,000,000,000 for the end) reloads from the newest. A change of the log (its change
// counter) forgets the known beginning and end, so that new entries come in.
//
// Which entries belong to the view and how they read is the reader's: it decodes the entry under
// the cursor, or answers false to pass it by (another output's, a damaged one). Texts are read
// through LOGCURSOR::ReadEntry, whose buffers hold the longest entry the log format allows, and
// are cut to kMaxText characters for the display.
//
// The window owns its cursor, made under the log list's lock; it drops the cursor as soon as the
// log is being closed (deleted from the Logs menu), and then shows an empty log.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/values/ttime.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"
#include "vessa_api.h"

class CLogDesc;
class LOGCURSOR;
struct LOGENTRY;

struct VESSA_API TLogWindowEntry {
    CString time;   // "MM/DD/YYYY HH:MM:SS"
    CString text;   // what line 1 shows
    int line = -1;  // the entry's log line
    int kind = 0;   // 1 for a record entry
};

// What a viewer shows of one line of the window: the two display lines, the key hint, the
// terminal's line, and the entry's kind (0 for the lines that are no entry).
struct VESSA_API TLogWindowLines {
    CString line1, line2, hint, terminal;
    int kind = 0;
};

class VESSA_API TLogWindow {
public:
    static constexpr int kBaseCount = 1000000000;
    static constexpr int kEndIndex = 2000000000;  // a jump to the end of the log
    static constexpr int kMargin = 25;
    static constexpr int kFarJump = 50;
    static constexpr int kMaxEntries = 500;
    static constexpr int kDrop = 100;
    static constexpr DWORD kRefreshMs = 900;
    static constexpr int kMaxText = 1000;

    // Decodes the entry under the cursor into the texts (time, text, kind); false passes it by.
    using TReader = std::function<bool(LOGCURSOR& cursor, TLogWindowEntry& entry)>;

    explicit TLogWindow(TReader reader);
    ~TLogWindow();
    TLogWindow(const TLogWindow&) = delete;
    TLogWindow& operator=(const TLogWindow&) = delete;

    // A cursor on the log of that name; false when the log list has none.
    bool Open(const CString& logName);
    // Drops the cursor and empties the window.
    void Close();
    // A cursor stands ready (a log being closed loses it here).
    bool IsOpen();
    LOGCURSOR* GetCursor() { return IsOpen() ? m_pCursor.get() : nullptr; }
    CLogDesc* GetLog() { return IsOpen() ? m_pLog : nullptr; }

    // Empty window, base count 1,000,000,000, beginning, end and change counter forgotten.
    void Reset();
    void ForgetEnds() { m_nTop = m_nBottom = -1; }
    // The line the list opens on: the newest entry when the log holds any, else "End of log".
    int StartIndex();

    int GetBaseCount() const { return m_nBaseCount; }
    int GetFirst() const { return m_nFirst; }
    int GetSize() const { return static_cast<int>(m_Entries.size()); }
    int GetTop() const { return m_nTop; }
    int GetBottom() const { return m_nBottom; }
    bool IsEmpty() const { return m_Entries.empty(); }
    bool IsBeginning(int index) const { return IsEmpty() || index < m_nFirst; }
    bool IsEnd(int index) const { return index >= m_nFirst + GetSize(); }
    // The cached entry at a line, or null.
    const TLogWindowEntry* GetEntry(int index) const;
    // The line at an index: an entry, "Beginning of log", "End of log" or "No data in log".
    TLogWindowLines Lines(int index) const;

    // Makes the window cover lo..hi as far as the log reaches (the rules above).
    void Load(int lo, int hi);
    // Load, then the range the list may show: lo no lower than "Beginning of log", hi no higher
    // than "End of log" (false then); lo = hi = 0 for an empty window (false). True when lo was a
    // cached entry.
    bool ValidRange(int& lo, int& hi);
    // The line a list shows for an index: the index kept within ValidRange (0 for an empty
    // window; lines before "Beginning of log" and after "End of log" are those lines).
    int ShownIndex(int index);
    // From the cursor's entry on towards newer (older) entries, the first the reader takes; the
    // cursor stays on it. False (texts empty) when the log ends first.
    bool ReadNext(TLogWindowEntry& entry);
    bool ReadPrev(TLogWindowEntry& entry);
    // After a search: the window holds the entry at the cursor (or the next one the reader
    // takes) alone; the line to show, "End of log" when there is none.
    int AnchorAtCursor();
    // The jump of a time key (h H d D w W m M y Y) from the cached entry at index: the first entry
    // at or after the new time. False for a key without a step or an index that is no entry; the
    // line to show is then left as it is.
    bool JumpByTime(wchar_t key, int& index);
    // The time a key steps to: "start of" the hour, day, month or year, the step added with snap;
    // without snap the "minus" keys go one step further back. False for any other key.
    static bool StepTime(TTime& t, wchar_t key, bool snap);

    // "MM/DD/YYYY HH:MM:SS"; a negative time shows as time 0.
    static CString TimeText(LONGLONG time);
    // A text for the display: at most kMaxText characters.
    static CString Cut(const CString& text);
    // "<name> <value> <quality> <units>" of a sensor entry.
    static CString SensorText(const LOGENTRY& entry);

    // Entries given to the reader so far (what the window decoded).
    uint64_t GetDecoded() const { return m_nDecoded; }

private:
    bool Read(TLogWindowEntry& entry);
    void Clear();

    TReader m_Reader;
    CLogDesc* m_pLog = nullptr;
    std::unique_ptr<LOGCURSOR> m_pCursor;
    int m_nBaseCount = kBaseCount;
    int m_nFirst = -1;
    int m_nTop = -1;
    int m_nBottom = -1;
    ULONGLONG m_nLastRefresh = 0;
    DWORD m_dwChange = static_cast<DWORD>(-1);
    std::vector<TLogWindowEntry> m_Entries;
    uint64_t m_nDecoded = 0;
};
