// The built crash-dump watcher on the test's root, with a short grace time through its test hook:
// which folders it acts on, what it does then (the watchdog "Sentiq", "ShutdownSignal" seen by
// this process, the forced board reset in the reset log), and its start-up signal. Real time: the
// program pauses a second after each folder change; waits poll with generous bounds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "mainprogram/core/tests/dumpmaker.h"
#include "platform/board/board.h"
#include "platform/board/boardtest.h"
#include "platform/board/power.h"
#include "platform/files/fileapi.h"
#include "platform/files/root.h"
#include "platform/kernel/sync.h"
#include "crashdumps/sentiq.h"
#include "testsupport/station.h"

namespace {

using Clock = testsupport::StationClock;
using testsupport::PollUntil;

// Time for the watcher to see a change and look (its pause is one second).
constexpr DWORD kQuietMs = 3500;
constexpr int kBoundSeconds = 30;
const char kGraceMs[] = "1000";

Clock::time_point Bound() { return Clock::now() + std::chrono::seconds(kBoundSeconds); }

bool WatchdogArmed() {
    for (const boardtest::WatchdogState& w : boardtest::Watchdogs())
        if (w.name == L"Sentiq" && w.periodMs == 60000 && w.started) return true;
    return false;
}

bool ResetLogged() {
    for (const std::wstring& line : board::ResetLog())
        if (line.find(L"Forced reset by \\Windows\\Sentiq.exe") != std::wstring::npos) return true;
    return false;
}

class SentiqTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
        ::setenv("ZAVO_TEST_SENTIQ_GRACE_MS", kGraceMs, 1);
        m_hShutdown = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
        ASSERT_NE(nullptr, m_hShutdown);
    }
    void TearDown() override { CloseHandle(m_hShutdown); }

    void Start(const std::string& arg) {
        m_pSentiq = std::make_unique<testsupport::StationProgram>(SENTIQ_PROGRAM, std::vector<std::string>{arg});
        ASSERT_GT(m_pSentiq->Pid(), 0);
        ASSERT_TRUE(PollUntil(Bound(), [] { return !board::StartedSignals().empty(); })) << "no start-up signal";
    }
    // The event stays clear and nothing is armed while the watcher looks at a change.
    void ExpectQuiet(const char* what) {
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m_hShutdown, kQuietMs)) << what;
        EXPECT_FALSE(WatchdogArmed()) << what;
    }
    // The reboot: the watchdog armed, the event set, and after the grace time the forced reset,
    // which ends the watcher as a board reset ends a station program.
    void ExpectReboot() {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_hShutdown, kBoundSeconds * 1000)) << "ShutdownSignal not set";
        EXPECT_TRUE(WatchdogArmed());
        EXPECT_EQ(PLATFORM_RESET_EXIT, m_pSentiq->Wait(Bound()));
        EXPECT_TRUE(ResetLogged()) << "no forced reset in the reset log";
    }

    HANDLE m_hShutdown = nullptr;
    std::unique_ptr<testsupport::StationProgram> m_pSentiq;
};

TEST(SentiqSequence, LeadingNumberOrZero) {
    const struct {
        const wchar_t* text;
        DWORD n;
    } rows[] = {{L"50", 50}, {L" 7 ", 7}, {L"12abc", 12}, {L"abc", 0}, {L"", 0}};
    for (const auto& r : rows) EXPECT_EQ(r.n, TSentiq::SequenceNumber(r.text)) << CString(r.text).ToAnsi();
}

// Old folders, renamed ones, folders without a dump, loose files and a dump written after its
// folder's change do nothing; the next folder change then finds that dump.
TEST_F(SentiqTest, ActsOnlyOnNewFoldersThatHoldADump) {
    dumps::Write(L"Zavo 1", dumps::Make());
    Start("50");
    ASSERT_EQ(1u, board::StartedSignals().size());
    EXPECT_EQ(50u, board::StartedSignals()[0].sequence);

    ASSERT_TRUE(MoveFile(L"\\Windows\\DumpFiles\\Zavo 1", L"\\Windows\\DumpFiles\\Zavo 1 Reported 001"));
    ASSERT_TRUE(CreateDirectory(L"\\Windows\\DumpFiles\\Empty", nullptr));
    {
        CFile loose;
        ASSERT_TRUE(loose.Open(L"\\Windows\\DumpFiles\\Loose.kdmp", CFile::modeCreate | CFile::modeWrite));
    }
    ASSERT_TRUE(CreateDirectory(L"\\Windows\\DumpFiles\\Late 1", nullptr));
    ExpectQuiet("old, renamed and empty folders, a loose file");

    dumps::Write(L"Late 1", dumps::Make(), L"Late.kdmp");
    ExpectQuiet("a dump written after its folder's change");

    ASSERT_TRUE(CreateDirectory(L"\\Windows\\DumpFiles\\Other", nullptr));
    ExpectReboot();
}

// A folder of the start that one look misses (here: it is away, as a listing made during a rename
// can leave it out) is still the old folder when it is seen again.
TEST_F(SentiqTest, AnOldFolderMissedByOneLookStaysOld) {
    dumps::Write(L"Zavo 2", dumps::Make());
    Start("50");
    ASSERT_TRUE(MoveFile(L"\\Windows\\DumpFiles\\Zavo 2", L"\\Windows\\Zavo 2 Aside"));
    ExpectQuiet("an old folder gone");
    ASSERT_TRUE(MoveFile(L"\\Windows\\Zavo 2 Aside", L"\\Windows\\DumpFiles\\Zavo 2 Back"));
    ExpectQuiet("the old folder back under another name");
}

// "\Windows\DumpFiles\" made after the start is watched from then on; the dump's extension is
// matched without regard to case; a command line that is no number signals 0.
TEST_F(SentiqTest, WatchesAFolderMadeLaterAndSignalsZeroForText) {
    Start("abc");
    ASSERT_EQ(1u, board::StartedSignals().size());
    EXPECT_EQ(0u, board::StartedSignals()[0].sequence);
    ExpectQuiet("no dump folder yet");
    dumps::Write(L"Zavo 7", dumps::Make(), L"ZAVO.KDMP");
    ExpectReboot();
}

}  // namespace
