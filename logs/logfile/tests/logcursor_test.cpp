// The log cursor: its ends, moves, searches and reads, and a reader that keeps up with a writer
// on a wrapping log.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "logs/logfile/logcursor.h"
#include "logtest.h"
#include "testsupport/threads.h"

namespace {

const wchar_t* const kLog = L"\\Flash Disk\\cursor.log";

std::wstring NoteText(LOGCURSOR& c) {
    wchar_t text[LOG_TEXT_CHARS];
    LONGLONG t = 0;
    if (!c.IsNote() || !c.ReadNote(t, text)) return L"<none>";
    return text;
}

TEST(LogCursor, EmptyLogHasBothEndsAndNoEntry) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
    LOGCURSOR c(log);
    EXPECT_FALSE(c.GotoTop());
    EXPECT_TRUE(c.AtTop());
    EXPECT_TRUE(c.AtBottom());
    EXPECT_FALSE(c.GotoBottom());
    EXPECT_TRUE(c.AtTop());
    EXPECT_TRUE(c.AtBottom());
    LONGLONG t = 1;
    const BYTE* p = reinterpret_cast<const BYTE*>(1);
    int n = 1;
    EXPECT_FALSE(c.Read(t, p, n));
    EXPECT_EQ(t, 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(c.MoveNext());
    EXPECT_FALSE(c.MovePrev());
    EXPECT_FALSE(c.Search(5));
    EXPECT_FALSE(c.IsNote());
    wchar_t text[LOG_TEXT_CHARS] = L"x";
    EXPECT_FALSE(c.ReadNote(t, text));
    EXPECT_EQ(text[0], 0);

    // The first entry appended is reached by the next move.
    ASSERT_TRUE(log.AppendNote(1000, L"first"));
    EXPECT_TRUE(c.MoveNext());
    EXPECT_EQ(NoteText(c), L"first");
    EXPECT_EQ(c.GetCurrentLine(), 0);
    log.Close();
}

// A cursor that stood on an empty log (made there, or moved there by any positioning) stands on
// the first entries once they come: following the log puts it on the oldest, a step back stays
// there, a step forward reaches it, and a move by lines counts from before it.
TEST(LogCursor, ACursorFromAnEmptyLogStandsOnTheFirstEntries) {
    enum Place { Made, Top, Bottom, Searched };
    enum Op { Follow, Back, Next, ByTwo };
    struct Case {
        Op op;
        bool result;
        int line;
    } cases[] = {{Follow, true, 0}, {Back, false, 0}, {Next, true, 0}, {ByTwo, true, 1}};
    for (Place place : {Made, Top, Bottom, Searched}) {
        for (const Case& k : cases) {
            LOG log;
            ASSERT_TRUE(log.Create(kLog, L"", 24 * 1024, LOG_FLAG_WRAP));
            LOGCURSOR c(log);
            switch (place) {
                case Made: break;
                case Top: EXPECT_FALSE(c.GotoTop()); break;
                case Bottom: EXPECT_FALSE(c.GotoBottom()); break;
                case Searched: EXPECT_FALSE(c.Search(500)); break;
            }
            EXPECT_TRUE(c.AtTop());
            EXPECT_TRUE(c.AtBottom());
            ASSERT_TRUE(log.AppendNote(1000, L"n0"));
            ASSERT_TRUE(log.AppendNote(2000, L"n1"));
            bool ok = true;
            switch (k.op) {
                case Follow: c.Sync(); break;
                case Back: ok = c.MovePrev(); break;
                case Next: ok = c.MoveNext(); break;
                case ByTwo: ok = c.MoveBy(2); break;
            }
            const std::string at = "place " + std::to_string(place) + " op " + std::to_string(k.op);
            EXPECT_EQ(ok, k.result) << at;
            EXPECT_EQ(c.GetCurrentLine(), k.line) << at;
            EXPECT_EQ(NoteText(c), L"n" + std::to_wstring(k.line)) << at;
            log.Close();
        }
    }
}

TEST(LogCursor, MoveNextOnTheNewestStaysThenReachesWhatIsAppended) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 1 << 20, 0));
    // Enough entries for several chunks.
    for (int k = 0; k < 500; ++k) ASSERT_TRUE(log.AppendNote(1000 * k, (L"n" + std::to_wstring(k)).c_str()));
    LOGCURSOR c(log);
    ASSERT_TRUE(c.GotoBottom());
    EXPECT_EQ(c.GetCurrentLine(), 499);
    EXPECT_TRUE(c.AtBottom());
    EXPECT_FALSE(c.MoveNext());
    EXPECT_EQ(c.GetCurrentLine(), 499);
    EXPECT_EQ(NoteText(c), L"n499");
    ASSERT_TRUE(log.AppendNote(600000, L"late"));
    EXPECT_TRUE(c.MoveNext());
    EXPECT_EQ(c.GetCurrentLine(), 500);
    EXPECT_EQ(NoteText(c), L"late");

    // Whole walks both ways, and moves by line across chunks.
    ASSERT_TRUE(c.GotoTop());
    int seen = 1;
    while (c.MoveNext()) ++seen;
    EXPECT_EQ(seen, 501);
    while (c.MovePrev()) --seen;
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(c.MoveTo(321));
    EXPECT_EQ(NoteText(c), L"n321");
    EXPECT_TRUE(c.MoveBy(-300));
    EXPECT_EQ(NoteText(c), L"n21");
    EXPECT_FALSE(c.MoveBy(1000));
    EXPECT_EQ(c.GetCurrentLine(), 500);
    EXPECT_FALSE(c.MoveTo(-1));
    EXPECT_EQ(c.GetCurrentLine(), 0);
    log.Close();
}

TEST(LogCursor, SearchFindsTheFirstEntryAtOrAfterTheTime) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 1 << 20, 0));
    // Times 10, 20, 20, 30, ... : every even entry shares its time with the next.
    std::vector<LONGLONG> times;
    for (int k = 0; k < 400; ++k) times.push_back(10000 + 10 * ((k + 1) / 2));
    for (int k = 0; k < 400; ++k) ASSERT_TRUE(log.AppendNote(times[k], (L"n" + std::to_wstring(k)).c_str()));
    LOGCURSOR c(log);
    struct Case {
        LONGLONG t;
        bool result;
        int line;
    } cases[] = {
        {0, false, 0},             // before the oldest
        {10000, true, 0},          // equal to the oldest
        {10005, true, 1},          // between: the next entry
        {10010, true, 1},          // equal: the first of two with that time
        {11000, true, 199},        // deep inside
        {times[399], true, 399},   // the newest
        {times[399] + 1, false, 399},  // after the newest
    };
    for (const Case& k : cases) {
        EXPECT_EQ(c.Search(k.t), k.result) << k.t;
        EXPECT_EQ(c.GetCurrentLine(), k.line) << k.t;
        EXPECT_EQ(NoteText(c), L"n" + std::to_wstring(k.line)) << k.t;
    }
    log.Close();
}

TEST(LogCursor, ReclaimedChunksShiftLinesAndResetCursorsOnThem) {
    // How many entries the ring takes before its first reclaim, laid out one by one.
    int k = 0;
    {
        LOG probe;
        ASSERT_TRUE(probe.Create(kLog, L"", 16 * 1024, LOG_FLAG_WRAP));
        for (; probe.GetState()->droppedEntries == 0; ++k) {
            ASSERT_TRUE(probe.AppendNote(k, (L"entry " + std::to_wstring(k)).c_str()));
            probe.Flush(true);
        }
        probe.Close();
    }
    const int before = k - 60;
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 16 * 1024, LOG_FLAG_WRAP));
    for (int i = 0; i < before; ++i) {
        ASSERT_TRUE(log.AppendNote(i, (L"entry " + std::to_wstring(i)).c_str()));
        log.Flush(true);
    }
    ASSERT_EQ(log.GetState()->droppedEntries, 0u);
    LOGCURSOR late(log), early(log);
    ASSERT_TRUE(late.MoveTo(before - 5));
    const std::wstring lateText = NoteText(late);
    EXPECT_EQ(lateText, L"entry " + std::to_wstring(before - 5));
    ASSERT_TRUE(early.GotoTop());
    EXPECT_EQ(NoteText(early), L"entry 0");
    ASSERT_TRUE(early.MoveNext());

    // Append until the oldest chunk goes.
    int next = before;
    while (log.GetState()->droppedEntries == 0) {
        ASSERT_TRUE(log.AppendNote(next, (L"entry " + std::to_wstring(next)).c_str()));
        ++next;
        log.Flush(true);
    }
    const int dropped = static_cast<int>(log.GetState()->droppedEntries);
    ASSERT_GT(dropped, 1);
    late.Sync();
    EXPECT_EQ(late.GetCurrentLine(), before - 5 - dropped);
    EXPECT_EQ(NoteText(late), lateText);
    // The early cursor stood on the reclaimed chunk: its next move puts it on the top.
    early.MoveNext();
    EXPECT_EQ(early.GetCurrentLine(), 0);
    EXPECT_EQ(NoteText(early), L"entry " + std::to_wstring(dropped));
    log.Close();
}

TEST(LogCursor, SecondsAreCutTowardsZero) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
    ASSERT_TRUE(log.AppendNote(1500, L"a"));
    ASSERT_TRUE(log.AppendNote(-1500, L"b"));
    LOGCURSOR c(log);
    ASSERT_TRUE(c.GotoTop());
    EXPECT_EQ(c.ReadTime(), 1500);
    EXPECT_EQ(c.ReadTimeSec(), 1000);
    ASSERT_TRUE(c.MoveNext());
    EXPECT_EQ(c.ReadTimeSec(), -1000);
    ASSERT_TRUE(c.IsNote());
    LONGLONG t = 0;
    wchar_t text[LOG_TEXT_CHARS];
    ASSERT_TRUE(c.ReadNoteSec(t, text));
    EXPECT_EQ(t, -1000);
    log.Close();
}

TEST(LogCursor, KindsOfEntries) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
    ASSERT_TRUE(log.AppendSensor(1000, L"Stage", L"ft", 2, L"12.5"));
    ASSERT_TRUE(log.AppendNote(2000, L"a note"));
    ASSERT_TRUE(log.AppendRecord(3000, L"R1", L"1,2,3"));
    LOGCURSOR c(log);
    ASSERT_TRUE(c.GotoTop());
    EXPECT_FALSE(c.IsNote());
    EXPECT_FALSE(c.IsRecord());
    LONGLONG t = 0;
    wchar_t name[LOG_NAME_CHARS], units[LOG_NAME_CHARS], value[LOG_TEXT_CHARS];
    BYTE q = 0;
    ASSERT_TRUE(c.ReadSensor(t, name, units, q, value));
    EXPECT_EQ(t, 1000);
    EXPECT_STREQ(name, L"Stage");
    EXPECT_STREQ(units, L"ft");
    EXPECT_EQ(q, 2);
    EXPECT_STREQ(value, L"12.5");
    ASSERT_TRUE(c.MoveNext());
    EXPECT_TRUE(c.IsNote());
    ASSERT_TRUE(c.ReadNote(t, value));
    EXPECT_STREQ(value, L"a note");
    ASSERT_TRUE(c.MoveNext());
    EXPECT_FALSE(c.IsNote());
    EXPECT_TRUE(c.IsRecord());
    ASSERT_TRUE(c.ReadRecord(t, name, value));
    EXPECT_STREQ(name, L"R1");
    EXPECT_STREQ(value, L"1,2,3");
    EXPECT_EQ(t, 3000);
    log.Close();
}

// An entry read whole, into the same entry each time: its kind, its time (in milliseconds, or
// cut to whole seconds), a note under the name "NOTE", and nothing left over from the entry read
// before it.
TEST(LogCursor, EntriesReadWhole) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
    LOGCURSOR c(log);
    LOGENTRY e;
    EXPECT_FALSE(c.ReadEntry(e));  // an empty log has no entry
    EXPECT_FALSE(c.ReadEntrySec(e));

    ASSERT_TRUE(log.AppendSensor(1500, L"Stage", L"ft", 2, L"12.5"));
    ASSERT_TRUE(log.AppendRecord(2999, L"R1", L"1,2,3"));
    ASSERT_TRUE(log.AppendNote(-3500, L"a note"));
    ASSERT_TRUE(log.AppendSensor(4000, L"Air", L"", 0, L"7"));
    struct Case {
        LOGENTRY::EKind kind;
        LONGLONG time, timeSec;
        const wchar_t *name, *units, *text;
        BYTE quality;
    };
    const Case cases[] = {
        {LOGENTRY::SENSOR, 1500, 1000, L"Stage", L"ft", L"12.5", 2},
        {LOGENTRY::RECORD, 2999, 2000, L"R1", L"", L"1,2,3", 0},
        {LOGENTRY::NOTE, -3500, -3000, L"NOTE", L"", L"a note", 0},
        {LOGENTRY::SENSOR, 4000, 4000, L"Air", L"", L"7", 0},
    };
    ASSERT_TRUE(c.GotoTop());
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "line " << c.GetCurrentLine());
        ASSERT_TRUE(c.ReadEntry(e));
        EXPECT_EQ(e.time, k.time);
        ASSERT_TRUE(c.ReadEntrySec(e));
        EXPECT_EQ(e.kind, k.kind);
        EXPECT_EQ(e.time, k.timeSec);
        EXPECT_STREQ(e.name, k.name);
        EXPECT_STREQ(e.units, k.units);
        EXPECT_STREQ(e.text, k.text);
        EXPECT_EQ(e.quality, k.quality);
        c.MoveNext();
    }
    log.Close();
}

// A writer appends to a small wrapping log while a reader makes random moves and searches; every
// entry the reader reads is the one the writer wrote at that line (lines count from the entries
// dropped so far).
TEST(LogCursor, ModelReaderFollowsAWrappingWriter) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 24 * 1024, LOG_FLAG_WRAP));
    LOGSTATE* s = log.GetState();
    constexpr int kEntries = 6000;
    std::vector<LogEntry> ref;
    for (int k = 0; k < kEntries; ++k) ref.push_back(StreamEntry(k));
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    HANDLE writer = testsupport::Spawn([&] {
        for (int k = 0; k < kEntries && !done.load(); ++k) {
            AppendStreamEntry(log, k);
            written.store(k + 1);
            if (k % 97 == 0) log.SaveState();
        }
        done.store(true);
    });
    ASSERT_NE(writer, nullptr);

    LOGCURSOR c(log);
    TestRandom r(21);
    int reads = 0, ops = 0;
    LONGLONG lastDropped = 0;  // what the cursor's lines counted from after its last operation
    std::string fail;
    auto check = [&](bool cond, const std::string& what) {
        if (!cond && fail.empty()) fail = what;
        return cond;
    };
    // Reads, not moves, bound the loop once the writer is through: on a busy machine the writer
    // may start late and then write everything between two of the reader's moves.
    while ((!done.load() || reads < 3000) && fail.empty()) {
        ++ops;
        // The lock keeps the writer out between the move and the check.
        std::lock_guard<std::recursive_mutex> g(s->lock);
        const int before = c.GetCurrentLine();
        const LONGLONG beforeDropped = lastDropped;
        bool ok = false;
        LONGLONG searched = 0;
        const int op = r.Below(8);
        switch (op) {
            case 0: ok = c.GotoTop(); break;
            case 1: ok = c.GotoBottom(); break;
            case 2: ok = c.MoveNext(); break;
            case 3: ok = c.MovePrev(); break;
            case 4: ok = c.MoveBy(r.Below(200) - 100); break;
            case 5: ok = c.MoveTo(r.Below(s->entryCount + 20) - 10); break;
            case 6: {
                const int w = written.load();
                searched = StreamTime(w > 0 ? r.Below(w + 5) : 0) - r.Below(3);
                ok = c.Search(searched);
                break;
            }
            default: c.Sync(); ok = true; break;
        }
        const LONGLONG dropped = s->droppedEntries;
        lastDropped = dropped;
        const int line = c.GetCurrentLine();
        const std::string at = "op " + std::to_string(op) + " line " + std::to_string(line) + " ops " + std::to_string(ops);
        LONGLONG t = 0;
        const BYTE* p = nullptr;
        int n = 0;
        if (!c.Read(t, p, n)) {
            // Only an empty log has nothing to read: every chunk of this log decodes.
            check(s->entryCount == 0, "unreadable: " + at + " entries " + std::to_string(s->entryCount) +
                                          " newest " + std::to_string(s->newestChunk) + " top " +
                                          std::to_string(c.AtTop()) + " bottom " + std::to_string(c.AtBottom()) +
                                          " ok " + std::to_string(ok) + " before " + std::to_string(before) +
                                          " dropped " + std::to_string(dropped - beforeDropped));
            continue;
        }
        ++reads;
        const LONGLONG seq = dropped + line;
        if (!check(line >= 0 && line < s->entryCount && seq < static_cast<LONGLONG>(ref.size()), "line: " + at)) break;
        const LogEntry& e = ref[static_cast<size_t>(seq)];
        check(t == e.time && std::vector<BYTE>(p, p + n) == e.payload, "entry: " + at);
        if (op == 2 && ok) {
            // The next entry, unless the entry the cursor stood on was reclaimed.
            const LONGLONG prev = beforeDropped + before;
            check(seq == prev + 1 || (prev < dropped && line == 0), "next: " + at);
        }
        if (op == 6) {
            const LONGLONG oldest = dropped, newest = dropped + s->entryCount - 1;
            if (ok)
                check(t >= searched && (seq == oldest || ref[static_cast<size_t>(seq - 1)].time < searched), "found: " + at);
            else
                check((seq == oldest && searched < t) || (seq == newest && searched > t), "not found: " + at);
        }
    }
    done.store(true);
    ASSERT_EQ(WaitForSingleObject(writer, 60000), WAIT_OBJECT_0);
    CloseHandle(writer);
    EXPECT_EQ(fail, "");
    EXPECT_GT(reads, 1000);
    EXPECT_GT(s->droppedEntries, 1000u);  // the ring went round many times
    log.Close();
}

}  // namespace

namespace {

// The search that passes over whole block groups by their summaries answers as the walk over
// every block does: on rings that wrapped, with times that step back (the clock was set back),
// with the open chunk laid out or not.
TEST(LogCursor, GroupSearchAnswersAsTheBlockWalk) {
    struct Case {
        int size;
        DWORD flags;
        int groupBlocks;
    } cases[] = {{48 * 1024, LOG_FLAG_WRAP, 4}, {48 * 1024, LOG_FLAG_WRAP, 7}, {256 * 1024, 0, 16}};
    for (const Case& k : cases) {
        LOG log;
        ASSERT_TRUE(log.Create(kLog, L"", k.size, k.flags));
        LOGSTATE* s = log.GetState();
        s->groupBlocks = k.groupBlocks;
        LOGCURSOR groups(log), walk(log);
        TestRandom r(static_cast<uint64_t>(k.groupBlocks));
        LONGLONG t = 1'000'000;
        LONGLONG lo = t, hi = t;
        int compared = 0;
        for (int i = 0; i < 6000; ++i) {
            // Mostly forward, now and then set back.
            t += r.Below(10) == 0 ? -static_cast<LONGLONG>(r.Below(40000)) : r.Below(3000);
            lo = std::min(lo, t);
            hi = std::max(hi, t);
            if (!log.AppendNote(t, (L"n" + std::to_wstring(i)).c_str())) break;
            if (r.Below(50) == 0) log.Flush(true);
            if (i % 20 != 0) continue;
            for (int q = 0; q < 4; ++q) {
                const LONGLONG at = lo - 10 + r.Below(static_cast<int>(hi - lo + 20));
                std::lock_guard<std::recursive_mutex> g(s->lock);
                s->searchGroups = true;
                const bool a = groups.Search(at);
                s->searchGroups = false;
                const bool b = walk.Search(at);
                ASSERT_EQ(a, b) << at;
                ASSERT_EQ(groups.GetCurrentLine(), walk.GetCurrentLine()) << at;
                ASSERT_EQ(groups.ReadTime(), walk.ReadTime()) << at;
                ++compared;
            }
        }
        EXPECT_GT(compared, 500);
        if (k.flags & LOG_FLAG_WRAP) {
            EXPECT_GT(s->droppedEntries, 1000u);
        }
        log.Close();
    }
}

}  // namespace
