// The self-test's run, iterations and results file on the virtual clock with scripted
// front-panel keys, and its summary of any results file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/core/engine.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "mainprogram/core/apprunner.h"
#include "mainprogram/core/selftest.h"
#include "mainprogram/core/tests/selftestfile.h"
#include "platform/board/boardtest.h"
#include "platform/files/fileapi.h"
#include "platform/files/root.h"
#include "testsupport/reportlines.h"

namespace {

std::string Results() { return selftestfile::Read(); }
void WriteResults(const std::string& bytes) { selftestfile::Write(bytes); }

int Count(const std::string& text, const std::string& word) {
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

// The tests that need no fixture: the switches off.
void QuietSwitches() {
    theSelfTest.ExternalLoopback = false;
    theSelfTest.SDCard = false;
    theSelfTest.PowerConsumption = false;
    theSelfTest.LumsaButton = false;
    theSelfTest.LumsaIOHeader = false;
    theSelfTest.Ethernet = false;
}

class SelfTestRun : public ::testing::Test {
protected:
    void SetUp() override { QuietSwitches(); }

    // Lets virtual time run until the first display line begins with the text (at most an
    // hour); a long question scrolls, so its beginning is looked for as soon as it shows.
    bool Until(const wchar_t* text, const wchar_t* other = nullptr) {
        for (int i = 0; i < 360000; ++i) {
            const CString line = panel.Line(0);
            if (line.Find(text) == 0 || (other && line.Find(other) == 0)) return true;
            if (panel.Done()) return false;
            panel.Advance(10);
        }
        return false;
    }
    // Leaves the results list and answers the question that follows.
    void ListThen(const wchar_t* question, EDisplayEvents answer) {
        ASSERT_TRUE(Until(L"Stauts: ", L"Status: ")) << panel.Screen().ToAnsi();
        panel.Press(CANCEL);
        ASSERT_TRUE(Until(question)) << panel.Screen().ToAnsi();
        panel.Press(answer);
    }
    void Answer(const wchar_t* question, EDisplayEvents answer) {
        ASSERT_TRUE(Until(question)) << panel.Screen().ToAnsi();
        panel.Press(answer);
    }
    // A long question scrolls and its text is not on the display at once: the call waits in it
    // (the harness runs the call until it waits), so the answer goes to it.
    void AnswerWaiting(EDisplayEvents answer) {
        ASSERT_FALSE(panel.Done());
        panel.Press(answer);
    }

    TFrontPanelHarness panel;
    THardwareWatchdog watchdog{L"Selftest", 3600000};
};

TEST_F(SelfTestRun, NoResultsFileRunsNothingAndShowsNothing) {
    const CString before = panel.Screen();
    panel.Start([&] { return theSelfTest.Run(watchdog, false); });
    EXPECT_EQ(0u, panel.Finish(1000));
    EXPECT_EQ(before, panel.Screen());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributes(TSelfTest::RESULTS_FILE));
}

TEST_F(SelfTestRun, CleanEndStartsANewRunAndContinuingAddsIterations) {
    const std::string old = "TEST START 01/01/2024 00:00:00 +EXTLPBCK\r\nITR #1, 01/01/2024 00:00:01\r\nEND\r\n";
    WriteResults(old);
    panel.Start([&] { return theSelfTest.Run(watchdog, false); });
    for (int i = 0; i < 3; ++i) ListThen(L"Continue testing?", SET);
    ListThen(L"Continue testing?", CANCEL);
    AnswerWaiting(CANCEL);
    EXPECT_EQ(CANCEL, panel.Finish());

    const std::string all = Results();
    ASSERT_EQ(0u, all.find(old));
    const std::string run = all.substr(old.size());
    EXPECT_EQ(0u, run.find("TEST START ")) << run;
    EXPECT_NE(std::string::npos, run.find(" -EXTLPBCK -SDCard -PWR -LUDBTN -LUIOHDR -ETHERNET\r\n")) << run;
    EXPECT_EQ(1, Count(run, "TEST START"));
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(1, Count(run, "ITR #" + std::to_string(n) + ", ")) << n;
    EXPECT_EQ(0, Count(run, "ITR #5"));
    EXPECT_EQ(4, Count(run, "END\r\n"));
    // Each iteration but the last is followed by "END", and the run ends with one.
    EXPECT_LT(run.find("END\r\n", run.find("ITR #1")), run.find("ITR #2"));
    EXPECT_EQ(run.size() - 5, run.rfind("END\r\n"));
}

TEST_F(SelfTestRun, CutRunAsksAboutRecoveryAndWithoutAnswersCountsAReset) {
    WriteResults("TEST START 01/01/2024 00:00:00 +EXTLPBCK\r\nITR #1, 01/01/2024 00:00:01\r\nFAIL\r\nx\r\n");
    testsupport::ReportLines lines;
    panel.Start([&] { return theSelfTest.Run(watchdog, false); });
    // No answer: the reset is counted and an iteration runs.
    ASSERT_TRUE(Until(L"Status: "));
    std::string all = Results();
    const size_t reset = all.find("\r\nRESET\r\n");
    ASSERT_NE(std::string::npos, reset) << all;
    EXPECT_NE(std::string::npos, all.find("ITR #1, ", reset)) << all;
    EXPECT_TRUE(lines.Has(L"Self-test: Initiating recovery."));
    panel.Press(CANCEL);
    Answer(L"Continue testing?", CANCEL);
    AnswerWaiting(SET);
    EXPECT_EQ(CANCEL, panel.Finish());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributes(TSelfTest::RESULTS_FILE));
}

TEST_F(SelfTestRun, RecoveryNoThenShowResultsRunsNoIteration) {
    WriteResults("TEST START 01/01/2024 00:00:00\r\nITR #1, 01/01/2024 00:00:01\r\n");
    panel.Start([&] { return theSelfTest.Run(watchdog, false); });
    AnswerWaiting(CANCEL);  // not counted as a reset
    AnswerWaiting(SET);     // the results, without an iteration
    ListThen(L"Continue testing?", CANCEL);
    AnswerWaiting(CANCEL);
    EXPECT_EQ(CANCEL, panel.Finish());
    EXPECT_EQ("TEST START 01/01/2024 00:00:00\r\nITR #1, 01/01/2024 00:00:01\r\nEND\r\n", Results());
}

// CANCEL in a step's window ends the iteration before that step's test: the bus test (which
// fails without modules) leaves no record, and no later step runs.
TEST_F(SelfTestRun, CancelInAStepWindowEndsTheIterationBeforeItsTest) {
    WriteResults("");
    panel.Start([&] {
        theSelfTest.RunIteration();
        return EDisplayEvents(0);
    });
    ASSERT_TRUE(Until(L"Verifying I2C devices..."));
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
    const std::string all = Results();
    EXPECT_EQ(0u, all.find("ITR #1, ")) << all;
    EXPECT_EQ(std::string::npos, all.find("I2C modules")) << all;
    EXPECT_EQ(std::string::npos, all.find("Temperature")) << all;
    EXPECT_EQ(2, theSelfTest.Iteration());
}

TEST_F(SelfTestRun, EngineExitEventEndsTheIterationBetweenSteps) {
    WriteResults("");
    SetEvent(Engine.m_hExitEvent);
    panel.Start([&] {
        theSelfTest.RunIteration();
        return EDisplayEvents(0);
    });
    EXPECT_EQ(0u, panel.Finish());
    ResetEvent(Engine.m_hExitEvent);
    const std::string all = Results();
    EXPECT_EQ(0u, all.find("ITR #1, "));
    EXPECT_EQ(std::string::npos, all.find("FAIL")) << all;
}

// A power-off in the middle of a run: the front panel's shutdown (512), or in a wait that reads no
// keys the main window's close request alone. The run stops where it is and no later wait of it
// waits: no further step, no results list, no question, no new iteration; it ends with its end
// record and gives 512 without any time passing.
TEST_F(SelfTestRun, APowerOffEndsTheRunAtOnceWithoutANewIteration) {
    const struct {
        const char* what;
        TProperty* on;              // the switch of the step it comes in (null: none)
        const wchar_t* shown;       // the first display line at that moment
        EDisplayEvents leave;       // pressed there first (0: nothing)
        const wchar_t* then;        // the first display line after it
        uint64_t later;             // virtual ms on, into the step's wait
        bool closeOnly;             // the close request without 512
        const char* recorded;       // a failure record the moment leaves
        const char* notReached;     // a failure record of a later step
    } moments[] = {
        {"a step's cancel window", nullptr, L"Verifying I2C devices...", EDisplayEvents(0), nullptr, 0, false, nullptr,
         "I2C modules"},
        {"the power consumption's waits", &theSelfTest.PowerConsumption, L"Please wait for", EDisplayEvents(0), nullptr,
         0, false, nullptr, "I2C modules"},
        {"the key test", &theSelfTest.LumsaButton, L"Press left button.", EDisplayEvents(0), nullptr, 0, false,
         "Left button press test failed.", "Battery"},
        {"the Ethernet step's wait", &theSelfTest.Ethernet, L"Verifying ethernet", EDisplayEvents(0), nullptr, 1000,
         true, nullptr, "Temperature"},
        {"the results list", nullptr, L"Status: ", EDisplayEvents(0), nullptr, 0, false, nullptr, nullptr},
        {"the continue question", nullptr, L"Status: ", CANCEL, L"Continue testing?", 0, false, nullptr, nullptr},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.what);
        QuietSwitches();
        if (m.on) *m.on = true;
        WriteResults("");
        panel.Start([&] { return theSelfTest.Run(watchdog, true); });
        ASSERT_TRUE(Until(m.shown)) << panel.Screen().ToAnsi();
        if (m.leave) {
            panel.Press(m.leave);
            ASSERT_TRUE(Until(m.then)) << panel.Screen().ToAnsi();
        }
        if (m.later) panel.Advance(m.later);
        if (m.closeOnly) {
            TAppRunner::RequestClose();
            panel.Settle();
        } else {
            panel.Press(APPSHUTDOWN);
        }
        EXPECT_TRUE(panel.Done()) << panel.Screen().ToAnsi();
        EXPECT_EQ(unsigned(APPSHUTDOWN), panel.Finish());
        const std::string all = Results();
        EXPECT_EQ(1, Count(all, "ITR #")) << all;
        EXPECT_EQ(all.size() - 5, all.rfind("END\r\n")) << all;
        if (m.recorded) {
            EXPECT_NE(std::string::npos, all.find(m.recorded)) << all;
        }
        if (m.notReached) {
            EXPECT_EQ(std::string::npos, all.find(m.notReached)) << all;
        }
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributes(TSelfTest::RESULTS_FILE));
        ResetEvent(TAppRunner::CloseRequestEvent());
    }
}

// The file cannot be opened (a folder has its name): each writer warns, the tests still run.
TEST_F(SelfTestRun, UnopenableResultsFileWarnsAndTheTestsStillRun) {
    ASSERT_TRUE(CreateDirectory(TSelfTest::RESULTS_FILE, nullptr));
    testsupport::ReportLines lines;
    panel.Start([&] { return theSelfTest.Run(watchdog, true); });
    ListThen(L"Continue testing?", CANCEL);
    AnswerWaiting(CANCEL);
    EXPECT_EQ(CANCEL, panel.Finish());
    // Start, iteration, the failures of the bus, battery and temperature tests, end.
    EXPECT_GE(lines.Count(L"Self-test: Failed opening results file."), 6);
    EXPECT_TRUE(lines.Has(L"Self-test: Initiating."));
}

// The watchdog given to the run is kicked before every further iteration: one whose period is
// longer than an iteration but shorter than the run never expires.
TEST_F(SelfTestRun, WatchdogIsKickedBeforeEveryFurtherIteration) {
    std::vector<std::wstring> resets;
    boardtest::SetResetHook([&](const std::wstring& reason) { resets.push_back(reason); });
    THardwareWatchdog short_(L"Selftest", 60000);
    ASSERT_TRUE(short_.Start());
    WriteResults("");
    panel.Start([&] { return theSelfTest.Run(short_, false); });
    for (int i = 0; i < 5; ++i) {
        ListThen(L"Continue testing?", SET);
        panel.Advance(30000);  // the question waits half a period before its answer
    }
    ListThen(L"Continue testing?", CANCEL);
    AnswerWaiting(CANCEL);
    EXPECT_EQ(CANCEL, panel.Finish());
    EXPECT_TRUE(resets.empty()) << CString(resets.front().c_str()).ToAnsi();
    // Once before each of the five further iterations, and at no other time.
    unsigned kicks = 0;
    for (const boardtest::WatchdogState& w : boardtest::Watchdogs())
        if (w.name == L"Selftest") kicks = w.kicks;
    EXPECT_EQ(5u, kicks);
    short_.Stop();
    boardtest::ClearResetHook();
}

TEST(SelfTestResults, EndedCleanlyAndSummary) {
    EXPECT_TRUE(TSelfTest::EndedCleanly(""));
    EXPECT_TRUE(TSelfTest::EndedCleanly("x\r\nEND\r\n"));
    EXPECT_TRUE(TSelfTest::EndedCleanly("END \t\r\n\r\n"));
    EXPECT_FALSE(TSelfTest::EndedCleanly("x\r\nFAIL\r\n"));
    EXPECT_FALSE(TSelfTest::EndedCleanly("x\r\nend\r\n"));
    EXPECT_FALSE(TSelfTest::EndedCleanly("END\r\n         "));  // beyond the last ten bytes

    const struct {
        const char* file;
        const wchar_t* status;
    } rows[] = {
        {"TEST START 1\r\n", L"Stauts: ABORT\r"},
        {"TEST START 1\r\nITR #1, x\r\nEND\r\n", L"Status: PASS\r"},
        {"TEST START 1\r\nITR #1, x\r\n\r\nRESET\r\n", L"Status: FAIL\r"},
        {"TEST START 1\r\nITR #1, x\r\nFAIL\r\ny\r\nEND\r\n", L"Status: FAIL\r"},
        {"TEST START 1\r\nITR #1\r\nFAIL\r\ny\r\nTEST START 2\r\nITR #1, x\r\nEND\r\n", L"Status: PASS\r"},
        {"ITR #1, x\r\nEND\r\n", L"Stauts: ABORT\r"},
    };
    for (const auto& r : rows) {
        const std::string file = r.file;
        const CString summary = TSelfTest::Summary(&file);
        EXPECT_EQ(0, summary.Find(r.status)) << r.file;
        EXPECT_EQ(CString(r.status) + CString(AnsiToWide(file).c_str()), summary) << r.file;
    }
    EXPECT_EQ(CString(L"Stauts: ABORT\rResults file not found.\r"), TSelfTest::Summary(nullptr));
    const std::string empty;
    EXPECT_EQ(CString(L"Stauts: ABORT\rResults file empty.\r"), TSelfTest::Summary(&empty));
}

}  // namespace
