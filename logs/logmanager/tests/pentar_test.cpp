// The log manager: the built-in logs, look-ups, volume scans, storage cards coming and going,
// the system log fed by the report log, and the look-ups of readings in a log.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/services/report.h"
#include "logs/logmanager/pentar.h"
#include "pentartest.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "setup/sensordata.h"
#include "setup/xmlsetup.h"
#include "testsupport/threads.h"

namespace {

// Copies the descriptor names in list order while holding the list's read lock, so the comparison
// works on a snapshot.
std::vector<std::wstring> ListedNames() {
    std::vector<std::wstring> names;
    Pentar.LockRead();
    for (POSITION pos = Pentar.GetHeadPosition(); pos;) names.push_back(Pentar.GetNext(pos)->GetName());
    Pentar.UnlockRead();
    return names;
}

// Creates a wrapping log file through the file-level LOG class and closes it, so the manager
// learns of it only through a scan.
bool MakeLog(const wchar_t* name, int size = 65536) {
    LOG log;
    if (!log.Create(name, L"", size, LOG_FLAG_WRAP)) return false;
    log.Close();
    return true;
}

TEST(Pentar, EmptyFlashDiskGetsTheSystemAndDataLogs) {
    // On an empty flash disk, OnAppInit creates data.log and system.log and lists data.log first.
    ASSERT_TRUE(Pentar.OnAppInit());
    EXPECT_EQ(ListedNames(), (std::vector<std::wstring>{L"\\Flash Disk\\data.log", L"\\Flash Disk\\system.log"}));
    for (const wchar_t* name : {PENTAR_DATA_LOG, PENTAR_SYSTEM_LOG}) {
        CLogDesc* log = Pentar.GetByName(name);
        ASSERT_NE(log, nullptr);
        EXPECT_TRUE(log->IsWrap());
        EXPECT_FALSE(log->IsIgnoreBadData());
        // Each built-in log file takes 1048576 bytes on the host.
        EXPECT_EQ(HostFileSize(name), 1048576u);
    }
    EXPECT_EQ(Pentar.GetDefault(), Pentar.GetByName(PENTAR_DATA_LOG));
    EXPECT_EQ(Pentar.GetDefaultName(), L"\\Flash Disk\\data.log");

    // Warning lines (and the other levels of the mask, not Debug) become notes of the system log.
    Report.Warning(L"Pump %d stalled", 3);
    Report.Debug(L"not for the system log");
    CLogDesc* system = Pentar.GetByName(PENTAR_SYSTEM_LOG);
    EXPECT_TRUE(HasNote(*system, L"Pump 3 stalled"));
    EXPECT_FALSE(HasNote(*system, L"not for the system log"));
    // OnAppExit leaves the list empty.
    EXPECT_TRUE(Pentar.OnAppExit());
    EXPECT_EQ(Pentar.GetCount(), 0);

    // Without a default the first log that is no system log is chosen; with only system logs,
    // the last of them.
    Pentar.SetDefault(static_cast<CLogDesc*>(nullptr));
    EXPECT_EQ(Pentar.GetDefaultName(), L"\\Flash Disk\\data.log");
    EXPECT_EQ(Pentar.GetDefault(), nullptr);
}

TEST(Pentar, PartialNamesFindTheirLogs) {
    MakeCard();
    ASSERT_TRUE(MakeLog(L"\\Flash Disk\\data.log"));
    ASSERT_TRUE(MakeLog(L"\\SD Card\\river.log"));
    ASSERT_TRUE(MakeLog(L"\\SD Card\\data.log"));
    // The scan lists the three .log files on the flash disk and the card.
    Pentar.FindLogs();
    // Adds a descriptor that no scan would find, because its name does not end in .log.
    auto add = [](const wchar_t* name) {
        auto* log = new CLogDesc(CString(name), 4096, true, false);
        ASSERT_TRUE(Pentar.CreateLog(log));
    };
    add(L"\\SD Card\\notes.dat");
    struct {
        const wchar_t* asked;
        const wchar_t* found;
    } cases[] = {
        {L"data", L"\\Flash Disk\\data.log"},
        {L"DATA.LOG", L"\\Flash Disk\\data.log"},
        {L"\\SD Card\\data.log", L"\\SD Card\\data.log"},
        {L"river", L"\\SD Card\\river.log"},
        {L"notes.dat", L"\\SD Card\\notes.dat"},
        {L"notes", nullptr},
        {L"\\SD Card\\missing.log", nullptr},
        {L"ver.log", nullptr},
    };
    // The cases show the rules. A bare name gains .log, and the flash disk's data.log wins over
    // the card's. Letters match without regard to case. A name that has its own extension must
    // match in full. A tail of a file name, such as ver.log, finds nothing.
    for (const auto& c : cases) {
        CLogDesc* log = Pentar.GetByPartialMatch(c.asked);
        if (!c.found) {
            EXPECT_EQ(log, nullptr) << c.asked;
        } else {
            ASSERT_NE(log, nullptr) << c.asked;
            EXPECT_STREQ(log->GetName(), c.found) << c.asked;
        }
    }
    Pentar.Empty();
}

TEST(Pentar, ScansListOnlyLogFilesAndDropOneVanishedLogAtATime) {
    MakeCard();
    ASSERT_TRUE(MakeLog(L"\\SD Card\\BOOTEX.LOG"));
    ASSERT_TRUE(MakeLog(L"\\SD Card\\a.log"));
    ASSERT_TRUE(MakeLog(L"\\SD Card\\b.log"));
    ASSERT_TRUE(MakeLog(L"\\Flash Disk\\keep.log"));
    {
        CFile junk;
        ASSERT_TRUE(junk.Open(L"\\Flash Disk\\junk.log", CFile::modeCreate | CFile::modeWrite));
        // The text is long enough for a 128-byte header but holds no valid one, so the scan has to
        // reject it by its content and not by its name.
        const char text[] = "this is no log file, although it is long enough to hold a header of 128 bytes......"
                            "...............................................................................";
        junk.Write(text, sizeof text);
        junk.Close();
    }
    Pentar.FindLogs();
    // b.log comes before a.log, with keep.log last. BOOTEX.LOG is left out although it is a valid
    // log, and junk.log is left out as well.
    EXPECT_EQ(ListedNames(), (std::vector<std::wstring>{L"\\SD Card\\b.log", L"\\SD Card\\a.log",
                                                        L"\\Flash Disk\\keep.log"}));
    Pentar.FindLogs();
    // A second scan with nothing changed adds no duplicates.
    EXPECT_EQ(Pentar.GetCount(), 3);

    RemoveCard();
    Pentar.FindLogs();
    // After the card goes, one scan drops only one of its two logs.
    EXPECT_EQ(Pentar.GetCount(), 2);
    Pentar.FindLogs();
    EXPECT_EQ(ListedNames(), (std::vector<std::wstring>{L"\\Flash Disk\\keep.log"}));
    Pentar.Empty();
}

// The watcher rescans every 15 seconds after its start: a card that goes takes one log per scan.
TEST(Pentar, WatcherLetsGoOfACardsLogsOnePerRescan) {
    // Under the virtual clock, RunFor drives the watcher's timers without real waiting.
    ASSERT_TRUE(VirtualClock::Select());
    MakeCard();
    ASSERT_TRUE(MakeLog(L"\\SD Card\\a.log"));
    ASSERT_TRUE(MakeLog(L"\\SD Card\\b.log"));
    ASSERT_TRUE(Pentar.OnAppInit());
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    // Four logs: the two built-in ones and the two on the card.
    EXPECT_EQ(Pentar.GetCount(), 4);
    RemoveCard();
    ASSERT_TRUE(VirtualClock::RunFor(15000));
    // Each 15-second step runs one rescan, which drops one card log.
    EXPECT_EQ(Pentar.GetCount(), 3);
    ASSERT_TRUE(VirtualClock::RunFor(15000));
    EXPECT_EQ(Pentar.GetCount(), 2);
    EXPECT_EQ(Pentar.GetByName(L"\\SD Card\\a.log"), nullptr);
    EXPECT_TRUE(Pentar.OnAppExit());
}

TEST(Pentar, DefaultLookupsFromManyThreads) {
    for (const wchar_t* name : {L"\\Flash Disk\\system.log", L"\\Flash Disk\\a.log", L"\\Flash Disk\\b.log"})
        ASSERT_TRUE(Pentar.CreateLog(new CLogDesc(CString(name), 4096, true, false)));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<HANDLE> threads;
    // Four readers count as wrong a null default, a system log chosen as default, or an empty
    // default name, while the main thread keeps switching the default.
    for (int i = 0; i < 4; ++i)
        threads.push_back(testsupport::Spawn([&] {
            while (!stop.load()) {
                CLogDesc* d = Pentar.GetDefault();
                if (!d || CString(d->GetName()).Find(L"system.log") >= 0) ++wrong;
                if (Pentar.GetDefaultName().IsEmpty()) ++wrong;
            }
        }));
    // 2000 switches: an even n sets the empty name, which asks for an automatic choice, and an odd
    // n sets a.log.
    for (int n = 0; n < 2000; ++n) Pentar.SetDefault(n % 2 ? L"\\Flash Disk\\a.log" : L"");
    stop.store(true);
    for (HANDLE h : threads) {
        EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    EXPECT_EQ(wrong.load(), 0);
    // The first log that is no system log: the newest listed.
    Pentar.SetDefault(L"");
    // b.log, created last, is chosen over a.log.
    EXPECT_STREQ(Pentar.GetDefault()->GetName(), L"\\Flash Disk\\b.log");
    EXPECT_EQ(Pentar.GetDefaultName(), L"\\Flash Disk\\b.log");
    Pentar.Empty();
}

TEST(Pentar, RemovedCardLogStaysUntilItsCursorGoes) {
    MakeCard();
    ASSERT_TRUE(MakeLog(L"\\SD Card\\card.log"));
    Pentar.FindLogs();
    CLogDesc* log = Pentar.GetByName(L"\\SD Card\\card.log");
    ASSERT_NE(log, nullptr);
    // This AppendNote takes no time argument.
    ASSERT_TRUE(log->AppendNote(L"before"));
    LOGCURSOR* cursor = log->CreateCursor();
    ASSERT_NE(cursor, nullptr);
    EXPECT_FALSE(cursor->BeingClosed());
    RemoveCard();
    Pentar.FindLogs();
    // The removal takes the log out of the list at once.
    EXPECT_EQ(Pentar.GetByName(L"\\SD Card\\card.log"), nullptr);
    // The cursor still refers to the log, so the log is marked as closing rather than freed.
    EXPECT_TRUE(cursor->BeingClosed());
    EXPECT_TRUE(Pentar.SweepClosing());  // still held by the cursor
    delete cursor;
    // SweepClosing returns false once no closing log is left.
    EXPECT_FALSE(Pentar.SweepClosing());  // freed
    Pentar.Empty();
}

TEST(Pentar, DebugToSystemLogSurvivesARestart) {
    ASSERT_TRUE(Pentar.OnAppInit());
    EXPECT_FALSE(Pentar.DebugToSystemLog());
    // Debug lines now pass the filter and become notes of the system log.
    Pentar.DebugToSystemLog(true);
    Report.Debug(L"debug line one");
    EXPECT_TRUE(HasNote(*Pentar.GetByName(PENTAR_SYSTEM_LOG), L"debug line one"));
    EXPECT_TRUE(Pentar.OnAppExit());

    ASSERT_TRUE(Pentar.OnAppInit());
    // The setting outlives OnAppExit and the next OnAppInit.
    EXPECT_TRUE(Pentar.DebugToSystemLog());
    // At init the filter is rebuilt as the mask plus REPORT_DEBUG.
    EXPECT_EQ(Report.GetFilter(LogMessage), PENTAR_SYSTEM_LOG_MASK | REPORT_DEBUG);
    Report.Debug(L"debug line two");
    EXPECT_TRUE(HasNote(*Pentar.GetByName(PENTAR_SYSTEM_LOG), L"debug line two"));
    Pentar.DebugToSystemLog(false);
    // Turning it off restores the plain mask.
    EXPECT_EQ(Report.GetFilter(LogMessage), PENTAR_SYSTEM_LOG_MASK);
    EXPECT_TRUE(Pentar.OnAppExit());
}

TEST(Pentar, ReadingsAreFoundAtTheirTimeOnly) {
    auto* log = new CLogDesc(CString(L"\\Flash Disk\\data.log"), 65536, true, false);
    ASSERT_TRUE(Pentar.CreateLog(log));
    const LONGLONG t0 = 13'000'000'000'000LL;
    // Stage and Rain share t0, a note lies between the readings, and Stage at t0+2000 carries
    // quality 1.
    ASSERT_TRUE(log->AppendSensor(t0, L"Stage", L"ft", 0, L"1.5"));
    ASSERT_TRUE(log->AppendSensor(t0, L"Rain", L"in", 0, L"0.1"));
    ASSERT_TRUE(log->AppendNote(t0 + 500, L"note"));
    ASSERT_TRUE(log->AppendSensor(t0 + 1000, L"Rain", L"in", 0, L"0.2"));
    ASSERT_TRUE(log->AppendSensor(t0 + 2000, L"Stage", L"ft", 1, L"1.7"));

    CSensorData r;
    // "data" finds data.log as a partial name, and "stage" shows that the sensor name matches
    // without regard to case.
    ASSERT_TRUE(GetDataAtTimestampFromLog(TTime(t0), r, L"data", L"stage", L"Test"));
    EXPECT_EQ(r.m_Value.AsCString(), L"1.5");
    EXPECT_EQ(r.m_TimeStamp.GetTicks(), t0);
    ASSERT_TRUE(GetDataAtTimestampFromLog(TTime(t0 + 2000), r, L"data", L"Stage", L"Test"));
    EXPECT_EQ(r.m_Value.AsCString(), L"1.7");
    EXPECT_EQ(r.m_Quality, 1);
    EXPECT_EQ(r.m_Units, L"ft");
    // Not logged at that time, though later readings of it exist.
    EXPECT_FALSE(GetDataAtTimestampFromLog(TTime(t0 + 1000), r, L"data", L"Stage", L"Test"));
    // Nothing at all was logged at t0+1.
    EXPECT_FALSE(GetDataAtTimestampFromLog(TTime(t0 + 1), r, L"data", L"Rain", L"Test"));
    // A log name that matches no log fails.
    EXPECT_FALSE(GetDataAtTimestampFromLog(TTime(t0), r, L"nolog", L"Stage", L"Test"));

    // Counting back from the last entry at or before the time.
    ASSERT_TRUE(GetDataAtIndexFromLog(0, r, L"data", L"Rain", L"Test", TTime(t0 + 1500)));
    EXPECT_EQ(r.m_Value.AsCString(), L"0.2");
    Pentar.Empty();
}

// A card with an open log goes while four threads log Debug lines into the system log: the
// watcher's lines about the closing log are written after it lets go of the list.
TEST(Pentar, CardRemovalWhileThreadsLogDebugLinesFinishes) {
    ASSERT_TRUE(Pentar.OnAppInit());
    Pentar.DebugToSystemLog(true);
    MakeCard();
    ASSERT_TRUE(MakeLog(L"\\SD Card\\card.log"));
    Pentar.FindLogs();
    CLogDesc* card = Pentar.GetByName(L"\\SD Card\\card.log");
    ASSERT_NE(card, nullptr);
    // The cursor keeps the card log alive after the card is removed.
    LOGCURSOR* cursor = card->CreateCursor();
    RemoveCard();
    Pentar.FindLogs();
    ASSERT_TRUE(cursor->BeingClosed());

    std::atomic<bool> stop{false};
    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; ++i)
        threads.push_back(testsupport::Spawn([&stop, i] {
            // Each thread logs Debug lines without pause, and each line goes into the system log
            // while the card log waits to close.
            for (int n = 0; !stop.load(); ++n) Report.Debug(L"thread %d line %d", i, n);
        }));
    testsupport::Stopwatch watch;
    // A second of logging while the cursor holds the log, then until the log is freed.
    while (watch.Seconds() < 1) {
        EXPECT_TRUE(Pentar.SweepClosing());
        Pentar.FlushAll();
    }
    delete cursor;
    bool freed = false;
    while (!freed && watch.Seconds() < 30) freed = !Pentar.SweepClosing();
    stop.store(true);
    for (HANDLE h : threads) {
        EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    EXPECT_TRUE(freed);
    // The watcher's line about the closing log reached the system log while four threads were
    // writing to it.
    EXPECT_TRUE(HasNote(*Pentar.GetByName(PENTAR_SYSTEM_LOG), L"Log \\SD Card\\card.log was removed earlier and is being closed"));
    Pentar.DebugToSystemLog(false);
    EXPECT_TRUE(Pentar.OnAppExit());
}

TEST(Pentar, SetupSectionOpensCreatesAndKeepsLogs) {
    // old.log exists on disk at 8192 bytes before the setup names it.
    ASSERT_TRUE(MakeLog(L"\\Flash Disk\\old.log", 8192));
    auto* listed = new CLogDesc(CString(L"\\Flash Disk\\data.log"), 65536, true, false);
    ASSERT_TRUE(Pentar.CreateLog(listed));
    CXMLSetup xml;
    xml.OpenText(L"<Pentar>\r\n"
                 L"<Log\r\nName = \"\\Flash Disk\\data.log\"\r\nSize = \"999999\"\r\nBadValOnExport = \"M\"\r\n"
                 L"ReplaceBadValOnExport = \"true\"\r\n/>\r\n"
                 L"<Log\r\nName = \"\\Flash Disk\\old.log\"\r\nSize = \"500000\"\r\nWrap = \"false\"\r\n/>\r\n"
                 L"<Log\r\nName = \"\\Flash Disk\\new.log\"\r\nSize = \"10000\"\r\nWrap = \"true\"\r\n/>\r\n"
                 L"<Log\r\nName = \"\\USB Card\\usb.log\"\r\nSize = \"10000\"\r\n/>\r\n"
                 L"</Pentar>\r\n<Next>");
    CXMLToken token;
    xml.ReadNextToken(token);
    ASSERT_TRUE(Pentar.ReadSetup(xml));
    xml.ReadNextToken(token);
    EXPECT_EQ(token.m_strText, L"Next");  // the section was read to its end
    // new.log is created and listed first. usb.log, on a volume that was never made, is neither
    // created nor listed.
    EXPECT_EQ(ListedNames(), (std::vector<std::wstring>{L"\\Flash Disk\\new.log", L"\\Flash Disk\\old.log",
                                                        L"\\Flash Disk\\data.log"}));
    // The listed log takes only the export settings; an existing file keeps its own size and flags.
    EXPECT_EQ(listed->GetSize(), 65536);
    EXPECT_EQ(listed->BadValOnExport(), L"M");
    EXPECT_TRUE(listed->ReplaceBadVaOnExport());
    // old.log keeps its 8192 bytes although the setup asks for 500000.
    EXPECT_EQ(HostFileSize(L"\\Flash Disk\\old.log"), 8192u);
    // The existing file keeps its wrap flag although the setup says Wrap is false.
    EXPECT_TRUE(Pentar.GetByName(L"\\Flash Disk\\old.log")->IsWrap());
    // new.log with Size 10000 takes 10112 bytes on disk, 112 more than asked.
    EXPECT_EQ(HostFileSize(L"\\Flash Disk\\new.log"), 10112u);

    // Written back: one element per listed log inside the section.
    CXMLSetup out;
    ASSERT_TRUE(Pentar.WriteSetup(out));
    const CString text = out.GetOutput();
    EXPECT_EQ(text.Left(10), L"<Pentar>\r\n");
    EXPECT_GE(text.Find(L"Name = \"\\Flash Disk\\old.log\""), 0);
    // The setup written back gives the file's real size, 8192, and not the 500000 that was read.
    EXPECT_GE(text.Find(L"Size = \"8192\""), 0);
    Pentar.Empty();
}

}  // namespace
