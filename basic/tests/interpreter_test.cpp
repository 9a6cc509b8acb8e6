// The interpreter, the built-in executor's frame, the run-time context and native calls: what
// the corpus programs cannot show by their result alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "basic/backend/builtins.h"
#include "basic/backend/errors.h"
#include "basic/backend/functions.h"
#include "basic/backend/nativecall.h"
#include "basic/backend/stack.h"
#include "basic/tests/basicrunner.h"
#include "basic/tests/probehold.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/module.h"

namespace {

using basictest::BasicStation;
using basictest::WaitForHold;
using Op = EBasicOpcodes;

std::vector<basictest::ModuleSource> One(const std::string& source) { return {{"TEST.BAS", source}}; }

// ---- the executor's frame ----

// What the compiler pushes for a built-in with n arguments: the arguments, and the count when
// the form's count varies.
int PushArguments(TBasicStack& stack, int top, const TBasicBuiltinInfo& info, int n) {
    int room = top + n + 1;
    stack.Settle(room);
    for (int i = 0; i < n; ++i) stack[++top].SetInteger(i + 1);
    if (info.CountPushed()) stack[++top].SetInteger(n);
    return top;
}

TEST(BasicExecutor, EveryBuiltinLeavesTheStackBalanced) {
    BasicStation station;
    ASSERT_TRUE(station.Load(One("X = 1\r\n")));
    TBasicProgram* program = station.Runtime().FindModule(L"TEST.BAS");
    ASSERT_NE(program, nullptr);
    TBasicRunState state(program, L"Main");
    const TTime now = TTime::GetCurrentTime();
    // The built-ins that sleep or wait for their time-out need virtual time to move.
    std::atomic<bool> done{false};
    std::thread mover([&] {
        while (!done) {
            VirtualClock::Advance(10);
            std::this_thread::yield();
        }
    });
    for (int op = BASIC_FIRST_EXECUTOR_OPCODE; op < BASIC_OPCODE_COUNT; ++op) {
        const TBasicBuiltinInfo* info = BasicBuiltinInfo(op);
        ASSERT_NE(info, nullptr) << op;
        ASSERT_EQ(static_cast<int>(info->op), op) << "the table is in opcode order";
        // REBOOT has no arguments and would arm the board's watchdog; its own test shows it.
        if (op == static_cast<int>(Op::Reboot)) continue;
        // The fewest arguments, the most (or a few more than the fewest when any number goes),
        // and one between.
        const int most = info->maxArgs < 0 ? info->minArgs + 3 : info->maxArgs;
        for (int n : {info->minArgs, (info->minArgs + most) / 2, most}) {
            TBasicStack stack;
            // Something below the arguments that must stay as it is.
            stack[1].SetString("below");
            const int before = 1;
            int top = PushArguments(stack, before, *info, n);
            int error = 0;
            EXPECT_TRUE(program->ExecuteBuiltin(error, state, op, stack, top, now)) << BasicOpcodeName(op);
            const int expected = op == static_cast<int>(Op::Ptab) ? 2 : info->form == EBasicBuiltinForm::Function ? 1 : 0;
            EXPECT_EQ(top - before, expected) << BasicOpcodeName(op) << " with " << n << " arguments";
            EXPECT_EQ(basictest::BytesOf(stack[1]), "below") << BasicOpcodeName(op);
            // The families that are not built yet say so.
            if (!BasicBuiltinIsBuilt(op)) {
                EXPECT_EQ(error, BASIC_ERR_UNSUPPORTED_OPERATION) << BasicOpcodeName(op);
            }
            if (op == static_cast<int>(Op::SetSpeed)) {
                EXPECT_EQ(error, 0);
            }
            EXPECT_EQ(state.m_nWaitState, TBasicRunState::Running);
        }
    }
    done = true;
    mover.join();
    // A function without arguments pushes its result in a new slot.
    TBasicStack stack;
    int top = 0, error = 0;
    EXPECT_TRUE(program->ExecuteBuiltin(error, state, static_cast<int>(Op::IsNorvo), stack, top, now));
    EXPECT_EQ(top, 1);
}

TEST(BasicExecutor, OpcodesOutsideItsRange) {
    BasicStation station;
    ASSERT_TRUE(station.Load(One("X = 1\r\n")));
    TBasicProgram* program = station.Runtime().FindModule(L"TEST.BAS");
    TBasicRunState state(program, L"Main");
    TBasicStack stack;
    stack[1].SetInteger(5);
    for (int op : {108, 205, 0, 255}) {
        int top = 1, error = 0;
        EXPECT_FALSE(program->ExecuteBuiltin(error, state, op, stack, top, TTime())) << op;
        EXPECT_EQ(top, 1) << op;
        EXPECT_EQ(error, 0) << op;
    }
    // SETSPEED's value goes; nothing else happens, and the error word is left alone.
    int top = 1, error = 0;
    EXPECT_TRUE(program->ExecuteBuiltin(error, state, static_cast<int>(Op::SetSpeed), stack, top, TTime()));
    EXPECT_EQ(top, 0);
    EXPECT_EQ(error, 0);
}

TEST(BasicExecutor, SecondsToMilliseconds) {
    struct Case {
        TBasicValue seconds;
        int32_t ms;
    };
    const Case cases[] = {
        {TBasicValue(0.5), 500},   {TBasicValue(0.0004), 0},     {TBasicValue(2), 2000},
        {TBasicValue(1.9999), 1999}, {TBasicValue(-0.5), -500},  {TBasicValue("3"), 0},
        {TBasicValue(TTimeSpan(2500)), 2000},  // a span in whole seconds
        {TBasicValue(1e12), INT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(BasicSecondsToMs(c.seconds), c.ms) << c.seconds.ToText().ToAnsi();
}

TEST(BasicExecutor, FormsAgreeWithTheCompiler) {
    const std::vector<TBasicCompilerForm> forms = TBasicCompiler::BuiltinForms();
    for (int op = BASIC_FIRST_EXECUTOR_OPCODE; op < BASIC_OPCODE_COUNT; ++op) {
        const TBasicBuiltinInfo& info = *BasicBuiltinInfo(op);
        int found = 0;
        for (const TBasicCompilerForm& f : forms) {
            if (static_cast<int>(f.op) != op) continue;
            ++found;
            EXPECT_EQ(f.function, info.form == EBasicBuiltinForm::Function) << BasicOpcodeName(op);
            // TAB's text is below its column: the compiler pushes the column only.
            const int below = op == static_cast<int>(Op::Ptab) ? 1 : 0;
            EXPECT_EQ(f.minArgs + below, info.minArgs) << BasicOpcodeName(op);
            EXPECT_EQ(f.maxArgs < 0 ? -1 : f.maxArgs + below, info.maxArgs) << BasicOpcodeName(op);
        }
        EXPECT_EQ(found, 1) << BasicOpcodeName(op) << ": the compiler has it once";
    }
    EXPECT_EQ(forms.size(), static_cast<size_t>(BASIC_BUILTIN_COUNT)) << "the compiler emits no other";
}

// ---- the stack ----

TEST(BasicStack, GrowsAndSettles) {
    TBasicStack stack;
    int top = TBasicStack::InitialSlots;
    EXPECT_FALSE(stack.Fits(top));
    EXPECT_TRUE(stack.Settle(top));
    EXPECT_TRUE(stack.Fits(top));
    stack[top].SetString("kept");
    top = TBasicStack::InitialSlots * 8;
    EXPECT_TRUE(stack.Settle(top));
    EXPECT_EQ(basictest::BytesOf(stack[TBasicStack::InitialSlots]), "kept");
    // Below 0: back to 0, the guard slots emptied.
    stack[-3].SetString("lost");
    top = -3;
    EXPECT_TRUE(stack.Settle(top));
    EXPECT_EQ(top, 0);
    EXPECT_TRUE(stack[-3].IsInteger());
    // Past the largest stack.
    top = TBasicStack::MaxSlots + 5;
    EXPECT_FALSE(stack.Settle(top));
    EXPECT_EQ(top, TBasicStack::MaxSlots);
    EXPECT_GE(stack.GetCapacity(), TBasicStack::MaxSlots + TBasicStack::Headroom);
}

// ---- bad programs ----

TEST(BasicBadPrograms, DeepRecursionWithinAModule) {
    BasicStation station;
    ASSERT_TRUE(station.Load(One("DECLARE FUNCTION B(N)\r\n"
                                 "FUNCTION A(N)\r\n  A = B(N + 1)\r\nEND FUNCTION\r\n"
                                 "FUNCTION B(N)\r\n  B = A(N + 1)\r\nEND FUNCTION\r\n"
                                 "PUBLIC FUNCTION Test\r\n  Test = A(1)\r\nEND FUNCTION\r\n")))
        << station.CompileResult();
    EXPECT_EQ(station.Call(L"Test"), BASIC_ERR_OVERFLOW);
    const auto lines = station.ReportLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(L"BASIC RUN-TIME ERROR 35 (OVERFLOW) IN TEST.BAS LINE ", 0), 0u) << lines[0];
}

TEST(BasicBadPrograms, GosubWithoutReturn) {
    BasicStation station;
    ASSERT_TRUE(station.Load(One("PUBLIC FUNCTION Test\r\n  N = 0\r\n  GOSUB Deeper\r\n  Test = N\r\n  EXIT FUNCTION\r\n"
                                 "Deeper:\r\n  N = N + 1\r\n  GOSUB Deeper\r\n  RETURN\r\nEND FUNCTION\r\n")));
    EXPECT_EQ(station.Call(L"Test"), BASIC_ERR_OVERFLOW);
    EXPECT_EQ(station.ReportLines(), std::vector<std::wstring>{L"BASIC RUN-TIME ERROR 35 (OVERFLOW) IN TEST.BAS LINE 8"});
}

TEST(BasicBadPrograms, LongLinesGarbageAndRunawayStrings) {
    {
        // A line of a megabyte: one long sum in the module code.
        std::string source = "STATIC T = 0\r\nPUBLIC FUNCTION Test\r\n  Test = T\r\nEND FUNCTION\r\nT = 0";
        const size_t start = source.size();
        while (source.size() < (1u << 20)) source += " + 1";
        const int terms = static_cast<int>((source.size() - start) / 4);
        source += "\r\n";
        BasicStation station;
        ASSERT_TRUE(station.Load(One(source))) << station.CompileResult();
        EXPECT_TRUE(station.Run());
        TBasicValue result;
        EXPECT_EQ(station.Call(L"Test", {}, &result), 0);
        EXPECT_EQ(result.ArgInteger(), terms);
    }
    {
        // Bytes that are no program.
        std::string garbage;
        uint32_t x = 12345;
        for (int i = 0; i < 4096; ++i) {
            x = x * 1103515245u + 12345u;
            garbage += static_cast<char>(x >> 24);
        }
        BasicStation station;
        EXPECT_FALSE(station.Load(One(garbage)));
        EXPECT_EQ(station.CompileResult().rfind("Error in Basic program found ", 0), 0u) << station.CompileResult();
    }
    {
        // A string that doubles without end stops at the longest string.
        BasicStation station;
        ASSERT_TRUE(station.Load(One("PUBLIC FUNCTION Test\r\n  S = \"x\"\r\n  DO\r\n    S = S & S\r\n  LOOP WHILE 1\r\n"
                                     "END FUNCTION\r\n")));
        EXPECT_EQ(station.Call(L"Test"), BASIC_ERR_OVERFLOW);
        EXPECT_EQ(station.ReportLines(), std::vector<std::wstring>{L"BASIC RUN-TIME ERROR 35 (OVERFLOW) IN TEST.BAS LINE 4"});
    }
}

// Files a program opens and never closes: what it wrote is on the disk once Basic stops, and the
// next run finds the numbers free again.
TEST(BasicBadPrograms, HandlesLeftOpenCloseWhenBasicStops) {
    BasicStation station;
    ASSERT_TRUE(station.Load(One("PUBLIC FUNCTION Test\r\n"
                                 "  OPEN \"\\Flash Disk\\left.txt\" FOR OUTPUT AS #1\r\n"
                                 "  PRINT #1, \"left open\"\r\n"
                                 "  OPEN \"\\Flash Disk\\left.txt\" FOR INPUT AS #2\r\n"
                                 "  Test = ERR\r\n"
                                 "END FUNCTION\r\n")))
        << station.CompileResult();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(station.Run());
        TBasicValue result;
        EXPECT_EQ(station.Call(L"Test", {}, &result), 0);
        EXPECT_EQ(result.ArgInteger(), 0);
        EXPECT_EQ(station.Call(L"Test"), BASIC_ERR_FILENUM_IN_USE);  // still open within the run
        ASSERT_TRUE(station.Runtime().StopAll());
        std::string host;
        ASSERT_TRUE(MapBoardPath(L"\\Flash Disk\\left.txt", host));
        EXPECT_EQ(basictest::ReadFile(host), "left open\r\n");
    }
}

// ---- the run-time context ----

TEST(BasicRuntime, CallsByName) {
    BasicStation station;
    ASSERT_TRUE(station.Load(One("PUBLIC FUNCTION Twice(N)\r\n  Twice = N * 2\r\nEND FUNCTION\r\n"
                                 "PUBLIC FUNCTION Halt\r\n  Halt = 5\r\n  STOP\r\nEND FUNCTION\r\n"
                                 "PUBLIC SUB Store(A, B)\r\n  A = B\r\nEND SUB\r\n"
                                 "SUB Local\r\nEND SUB\r\n")));
    ASSERT_TRUE(station.Run());
    TBasicValue result;
    EXPECT_EQ(station.Call(L"twice", {TBasicValue(21)}, &result), 0);
    EXPECT_EQ(result.ArgInteger(), 42);
    EXPECT_EQ(station.Call(L"Halt", {}, &result), 0) << "STOP is no error of a call by name";
    EXPECT_EQ(result.ArgInteger(), 5);
    EXPECT_EQ(station.Call(L"Missing"), BASIC_ERR_FUNCTION_NOT_FOUND);
    EXPECT_EQ(station.Call(L"Store"), BASIC_ERR_FUNCTION_NOT_FOUND) << "a SUB is no FUNCTION";
    EXPECT_EQ(station.CallSub(L"Missing"), BASIC_ERR_SUBROUTINE_NOT_FOUND);
    EXPECT_EQ(station.CallSub(L"Local"), BASIC_ERR_SUBROUTINE_NOT_FOUND) << "a module SUB is not public";
    // A SUB's arguments from slot 0; a reference argument reaches the caller's value.
    TBasicValue target(1);
    TBasicValue locals;
    locals.Element(0)->SetReference(&target);
    locals.Element(1)->SetString("set");
    int error = -1;
    station.Runtime().CallSub(error, L"STORE", locals, TTime());
    EXPECT_EQ(error, 0);
    EXPECT_EQ(basictest::BytesOf(target), "set");
}

TEST(BasicRuntime, RunAllAndTheEventSubs) {
    BasicStation station;
    ASSERT_TRUE(station.Load({{"A.BAS", "STATIC N = 0\r\nN = N + 1\r\nSTOP\r\n"},
                              {"B.BAS", "N = N + 10\r\nSUB Start_Program\r\n  N = N + 100\r\nEND SUB\r\n"
                                        "SUB Start_Recording\r\n  N = N + 1000\r\nEND SUB\r\n"
                                        "SUB Stop_Recording\r\n  STOP\r\nEND SUB\r\n"}}));
    TBasicRuntime& runtime = station.Runtime();
    EXPECT_TRUE(station.Run()) << "A ends with STOP and has no Start_Program";
    auto n = [&] { return runtime.m_VariableArray.ElementRef(0).ArgInteger(); };
    EXPECT_EQ(n(), 111);
    EXPECT_TRUE(runtime.StartRecording());
    EXPECT_EQ(n(), 1111);
    EXPECT_FALSE(runtime.StopRecording()) << "a STOP in an event sub counts as a failure";
    EXPECT_TRUE(runtime.StopProgram()) << "no module has one";
    EXPECT_TRUE(runtime.IsRunning());
    EXPECT_TRUE(runtime.StopAll());
    EXPECT_FALSE(runtime.IsRunning());
    EXPECT_TRUE(runtime.IsAbortFlagSet());
    int error = -1;
    TBasicValue locals;
    runtime.CallSub(error, L"Start_Program", locals, TTime());
    EXPECT_EQ(error, BASIC_ERR_ABORT);
    // A new run clears the abort.
    runtime.PrepareRun();
    EXPECT_FALSE(runtime.IsStopping());
    EXPECT_FALSE(runtime.IsAbortFlagSet());
}

TEST(BasicRuntime, RunAllStopsAtTheFirstFailure) {
    BasicStation station;
    ASSERT_TRUE(station.Load({{"A.BAS", "X = 1 / 0\r\n"},
                              {"B.BAS", "STATIC RAN = 1\r\nSUB Start_Program\r\n  RAN = 2\r\nEND SUB\r\n"}}));
    EXPECT_FALSE(station.Run());
    EXPECT_EQ(station.Runtime().m_VariableArray.ElementRef(0).ArgInteger(), 0) << "B's module code did not run";
    EXPECT_EQ(station.ReportLines(), std::vector<std::wstring>{L"BASIC RUN-TIME ERROR 25 (DIVIDE BY ZERO) IN A.BAS LINE 1"});
}

class FakeTask : public TBasicTask {
public:
    FakeTask(const wchar_t* name, int64_t intervalMs, const TTime& next, bool running, bool triggered)
        : m_strName(name), m_Interval(intervalMs), m_NextRun(next), m_bRunning(running), m_bTriggered(triggered) {}
    bool Stop(DWORD) override {
        stopped = true;
        return true;
    }
    bool IsRunning() const override { return !ended; }
    CString GetName() const override { return m_strName; }
    TTimeSpan GetInterval() const override { return m_Interval; }
    TTime GetNextRun() const override { return m_NextRun; }
    bool IsCalling() const override { return m_bRunning; }
    bool IsTriggered() const override { return m_bTriggered; }
    CString m_strName;
    TTimeSpan m_Interval;
    TTime m_NextRun;
    bool m_bRunning;
    bool m_bTriggered;
    bool stopped = false;
    bool ended = false;
};

// Blocks in a native routine until released: a call that does not end by itself.
// (A statement after it: the line table ends with the last line that has one.)
const char* const kHoldSource = "DECLARE FUNCTION hold LIB \"libprobe.so\"\r\n"
                                "PUBLIC FUNCTION Test\r\n"
                                "  X = 1\r\n"
                                "  Test = hold\r\n"
                                "END FUNCTION\r\n"
                                "Y = 2\r\n";

std::string PlaceProbe() {
    CreateDirectory(L"\\Windows", nullptr);
    std::string host;
    EXPECT_TRUE(MapBoardPath(L"\\Windows\\libprobe.so", host));
    std::error_code ec;
    std::filesystem::copy_file(BASIC_NATIVE_PROBE, host, std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    return host;
}

void ReleaseHold(TBasicRuntime& runtime) {
    TBasicLibrary* probe = runtime.m_Libraries.Lookup(L"LIBPROBE.SO");
    ASSERT_NE(probe, nullptr);
    reinterpret_cast<void (*)()>(probe->Find(L"release_hold"))();
}

void WaitForCalls(TBasicRuntime& runtime, int n) {
    const testsupport::Stopwatch watch;
    while (runtime.GetActiveCalls() < n && watch.Seconds() < 30) std::this_thread::yield();
    ASSERT_GE(runtime.GetActiveCalls(), n);
}

TEST(BasicRuntime, StatusReport) {
    PlaceProbe();
    BasicStation station;
    ASSERT_TRUE(station.Load({{"TEST.BAS", kHoldSource}, {"OTHER.BAS", "X = 1\r\n"}})) << station.CompileResult();
    TBasicRuntime& runtime = station.Runtime();
    EXPECT_EQ(runtime.GetStatus().ToAnsi(), "   No Tasks Are Scheduled\r\n");

    // A call in the native routine (at line 4), and one about to start in the other module.
    std::thread call([&] { station.Call(L"Test"); });
    WaitForCalls(runtime, 1);
    const testsupport::Stopwatch watch;
    while (runtime.GetStatus().Find(L"at line 4") < 0 && watch.Seconds() < 30) std::this_thread::yield();
    TBasicRunState starting(runtime.FindModule(L"OTHER.BAS"), L"Waiting_Sub");
    runtime.AddRunState(&starting);
    EXPECT_EQ(runtime.GetStatus().ToAnsi(),
              "  Program TEST.BAS:\r\n"
              "    Test is running at line 4\r\n"
              "  Program OTHER.BAS:\r\n"
              "    Waiting_Sub is ready to run\r\n"
              "   No Tasks Are Scheduled\r\n");
    // Sleeping, at a pc past the line table, and tasks.
    starting.m_nCurrentPC = 100000;
    const TTime next(2024, 3, 5, 13, 5, 7, 0);
    runtime.m_Tasks.Add(L"T1", std::make_unique<FakeTask>(L"T1", 3723000, next, false, true));
    runtime.m_Tasks.Add(L"T2", std::make_unique<FakeTask>(L"T2", 90061000, next, true, false));
    runtime.m_Tasks.Add(L"T3", std::make_unique<FakeTask>(L"T3", 59000, next, false, false));
    EXPECT_EQ(runtime.GetStatus().ToAnsi(),
              "  Program TEST.BAS:\r\n"
              "    Test is running at line 4\r\n"
              "  Program OTHER.BAS:\r\n"
              "    Waiting_Sub status is unknown\r\n"
              "   Task Status:\r\n"
              "      T1 runs every 01:02:03, runs next at 13:05:07, Triggered\r\n"
              "      T2 runs every 25:01:01, runs next at 13:05:07, Running\r\n"
              "      T3 runs every 00:00:59, runs next at 13:05:07, Waiting\r\n");
    starting.m_nCurrentPC = 0;
    starting.SetWaitState(TBasicRunState::Sleeping);
    EXPECT_NE(runtime.GetStatus().ToAnsi().find("    Waiting_Sub is sleeping at line 0\r\n"), std::string::npos);
    runtime.RemoveRunState(&starting);

    // Ended tasks go once one says it ended.
    static_cast<FakeTask*>(runtime.m_Tasks.Lookup(L"T1"))->ended = true;
    runtime.ReapTasks();
    EXPECT_EQ(runtime.m_Tasks.GetCount(), 3) << "no task said it ended";
    SetEvent(runtime.GetTaskEndedEvent());
    runtime.ReapTasks();
    EXPECT_EQ(runtime.m_Tasks.GetCount(), 2);
    EXPECT_EQ(runtime.m_Tasks.Lookup(L"T1"), nullptr);
    EXPECT_NE(WaitForSingleObject(runtime.GetTasksEmptyEvent(), 0), WAIT_OBJECT_0);
    for (const wchar_t* name : {L"T2", L"T3"}) static_cast<FakeTask*>(runtime.m_Tasks.Lookup(name))->ended = true;
    SetEvent(runtime.GetTaskEndedEvent());
    EXPECT_EQ(runtime.GetStatus().ToAnsi(), "  Program TEST.BAS:\r\n    Test is running at line 4\r\n   No Tasks Are Scheduled\r\n");
    EXPECT_EQ(WaitForSingleObject(runtime.GetTasksEmptyEvent(), 0), WAIT_OBJECT_0);

    ReleaseHold(runtime);
    call.join();
    EXPECT_EQ(runtime.GetStatus().ToAnsi(), "   No Tasks Are Scheduled\r\n");
}

// The status report of a call in a loop names the loop's own lines, in the decoded entries as
// in the byte code (with a watch on, which nothing in the loop changes): sampled until one of
// them shows. The line of a loop's first instruction looks up as the line before it, so a
// report that showed only where the jumps land would name line 4.
TEST(BasicRuntime, StatusShowsTheLinesOfARunningLoop) {
    PlaceProbe();
    for (const bool watched : {false, true}) {
        BasicStation station;
        ASSERT_TRUE(station.Load(One("DECLARE FUNCTION released LIB \"libprobe.so\"\r\n"
                                     "DIM W\r\n"
                                     "PUBLIC FUNCTION Spin(Watched)\r\n"
                                     "  IF Watched THEN TRON W\r\n"
                                     "  DO\r\n"
                                     "    A = A + 1\r\n"
                                     "    B = A * 2\r\n"
                                     "  LOOP UNTIL released\r\n"
                                     "END FUNCTION\r\n")))
            << station.CompileResult();
        TBasicRuntime& runtime = station.Runtime();
        int error = -1;
        std::thread call([&] { error = station.Call(L"Spin", {TBasicValue(watched ? -1 : 0)}); });
        WaitForCalls(runtime, 1);
        const testsupport::Stopwatch watch;
        std::string status;
        while (watch.Seconds() < 30) {
            status = runtime.GetStatus().ToAnsi();
            if (status.find("Spin is running at line 6\r\n") != std::string::npos ||
                status.find("Spin is running at line 7\r\n") != std::string::npos)
                break;
        }
        EXPECT_TRUE(status.find("Spin is running at line 6\r\n") != std::string::npos ||
                    status.find("Spin is running at line 7\r\n") != std::string::npos)
            << (watched ? "byte code: " : "decoded: ") << status;
        ReleaseHold(runtime);
        call.join();
        EXPECT_EQ(error, 0);
    }
}

TEST(BasicRuntime, StopAllWithACallThatDoesNotEnd) {
    PlaceProbe();
    BasicStation station;
    ASSERT_TRUE(station.Load(One(kHoldSource))) << station.CompileResult();
    TBasicRuntime& runtime = station.Runtime();
    station.Run();
    auto* task = new FakeTask(L"T", 1000, TTime(), false, false);
    runtime.m_Tasks.Add(L"T", std::unique_ptr<TBasicTask>(task));
    runtime.m_nLanRequests = 1;

    int error = -1;
    TBasicValue result;
    std::thread call([&] { error = station.Call(L"Test", {}, &result); });
    WaitForHold(runtime);
    const uint64_t start = GetTickCount64();
    std::atomic<bool> stopping{false};
    HANDLE stopper = testsupport::Spawn([&] {
        stopping = true;
        return runtime.StopAll() ? 1 : 0;
    });
    // While it waits: a call by name gives ABORT without running.
    testsupport::RunUntil([&] { return runtime.IsStopping(); });
    EXPECT_EQ(station.Call(L"Test"), BASIC_ERR_ABORT);
    EXPECT_EQ(runtime.GetActiveCalls(), 1);
    testsupport::RunUntil([&] { return testsupport::Ended(stopper); }, 120000, 1000);
    DWORD stopped = 2;
    GetExitCodeThread(stopper, &stopped);
    CloseHandle(stopper);
    EXPECT_EQ(stopped, 0u) << "StopAll gave up";
    const uint64_t waited = GetTickCount64() - start;
    EXPECT_GE(waited, 65000u) << "the two waits";
    EXPECT_LT(waited, 66000u) << "the two waits";
    EXPECT_TRUE(task->stopped) << "the task was told to stop";
    EXPECT_EQ(runtime.m_Tasks.GetCount(), 1) << "and left in place";
    EXPECT_EQ(runtime.m_nLanRequests, 1) << "the LAN as well";
    EXPECT_FALSE(runtime.IsRunning());

    // Once the routine comes back, the call ends with ABORT at its next instruction.
    ReleaseHold(runtime);
    call.join();
    EXPECT_EQ(error, BASIC_ERR_ABORT);
    EXPECT_EQ(runtime.GetActiveCalls(), 0);
    EXPECT_EQ(station.ReportLines(), std::vector<std::wstring>{});
    EXPECT_TRUE(testsupport::OnThread([&] { return runtime.StopAll(); }));
    EXPECT_EQ(runtime.m_Tasks.GetCount(), 0);
    EXPECT_EQ(runtime.m_nLanRequests, 0);
}

TEST(BasicRuntime, CallsFromEightThreadsWhileStopAllRuns) {
    BasicStation station;
    ASSERT_TRUE(station.Load(One("PUBLIC FUNCTION Work(N)\r\n  S = 0\r\n  FOR I = 1 TO N\r\n    S = S + I\r\n  NEXT I\r\n"
                                 "  Work = S\r\nEND FUNCTION\r\n")));
    TBasicRuntime& runtime = station.Runtime();
    station.Run();
    std::atomic<int> wrong{0}, done{0}, calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                TBasicValue result;
                const int error = station.Call(L"Work", {TBasicValue(200)}, &result);
                ++calls;
                if (error == BASIC_ERR_ABORT) break;
                if (error != 0 || result.ArgInteger() != 20100) ++wrong;
            }
            ++done;
        });
    }
    const testsupport::Stopwatch watch;
    while (calls < 80 && watch.Seconds() < 30) std::this_thread::yield();
    HANDLE stopper = testsupport::Spawn([&] { return runtime.StopAll() ? 1 : 0; });
    // Virtual time to the abort; then the callers see it in their own (real) time.
    testsupport::RunUntil([&] { return runtime.IsStopping() || testsupport::Ended(stopper); });
    for (auto& t : threads) t.join();
    testsupport::RunUntil([&] { return testsupport::Ended(stopper); }, 120000, 1000);
    DWORD stopped = 0;
    GetExitCodeThread(stopper, &stopped);
    CloseHandle(stopper);
    EXPECT_EQ(stopped, 1u);
    EXPECT_EQ(done, 8);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(runtime.GetActiveCalls(), 0);
    EXPECT_EQ(WaitForSingleObject(runtime.GetIdleEvent(), 0), WAIT_OBJECT_0);
}

TEST(BasicRuntime, StatusWhileModulesAreReplaced) {
    // RunAll holds the modules lock for reading while its call takes the run lock; Clear waits
    // to write the modules; the status report reads both. None may wait for another for ever.
    BasicStation station(false);
    ASSERT_TRUE(station.Load(One("WHILE ABORT = 0\r\nWEND\r\nX = 1\r\n")));
    TBasicRuntime& runtime = station.Runtime();
    runtime.PrepareRun();
    std::atomic<bool> ran{false};
    std::thread runner([&] { ran = runtime.RunAll(); });
    WaitForCalls(runtime, 1);
    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
        runtime.Clear();
        cleared = true;
    });
    std::atomic<int> reports{0};
    std::thread reporter([&] {
        while (!cleared) {
            runtime.GetStatus();
            ++reports;
        }
    });
    const testsupport::Stopwatch watch;
    while (reports < 20 && watch.Seconds() < 30) std::this_thread::yield();
    while (runtime.GetStatus().Find(L"running") < 0 && watch.Seconds() < 30) std::this_thread::yield();
    const std::string status = runtime.GetStatus().ToAnsi();
    EXPECT_NE(status.find("    Main is running at line "), std::string::npos) << status;
    // StopAll's start ends the loop (ABORT), and so RunAll.
    std::thread stopper([&] { runtime.StopAll(); });
    runner.join();
    stopper.join();
    clearer.join();
    reporter.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(runtime.FindModule(L"TEST.BAS"), nullptr);
}

// ---- native calls ----

TEST(BasicNativeCalls, IntegersDoublesAndTexts) {
    PlaceProbe();
    BasicStation station;
    ASSERT_TRUE(station.Load(One("DECLARE FUNCTION add LIB \"libprobe.so\" (A, B)\r\n"
                                 "DECLARE FUNCTION scale LIB \"libprobe.so\" (X, F) AS DOUBLE\r\n"
                                 "DECLARE FUNCTION greet LIB \"libprobe.so\" (N) AS STRING\r\n"
                                 "DECLARE FUNCTION mix LIB \"libprobe.so\" (A, B) AS DOUBLE\r\n"
                                 "DECLARE SUB release_hold LIB \"libprobe.so\"\r\n"
                                 "PUBLIC FUNCTION Test\r\n"
                                 "  N = \"Basic\"\r\n"
                                 "  CALL release_hold\r\n"
                                 "  Test = add(2, 3) & \"|\" & scale(1.25, 4) & \"|\" & greet(N) & \"|\" & mix(7, 0.5)\r\n"
                                 "END FUNCTION\r\n")))
        << station.CompileResult();
    TBasicValue result;
    EXPECT_EQ(station.Call(L"Test", {}, &result), 0);
    EXPECT_EQ(basictest::BytesOf(result), "5|5.|Hello Basic|7000.5");
}

TEST(BasicNativeCalls, ArgumentsByKind) {
    PlaceProbe();
    HMODULE probe = LoadLibrary(L"libprobe.so");
    ASSERT_NE(probe, nullptr);
    void* bump = GetProcAddress(probe, "bump");
    void* add = GetProcAddress(probe, "add");
    void* greet = GetProcAddress(probe, "greet");
    ASSERT_TRUE(bump && add && greet);

    // A reference passes the address of the value: the library sees its Integer at offset 8.
    TBasicValue counter(41);
    TBasicValue args;
    args.Element(0)->SetReference(&counter);
    EXPECT_EQ(CallNativeFunction(bump, args, 0).ArgInteger(), 42);
    EXPECT_EQ(counter.ArgInteger(), 42);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&counter)[0], static_cast<int>(EBasicValueTypes::Integer));

    // Arrays and times pass nothing: add sees 2 and 3.
    TBasicValue mixed;
    mixed.Element(0)->SetInteger(2);
    mixed.Element(1)->SetArray();
    mixed.Element(2)->SetTime(TTime(5));
    mixed.Element(3)->SetInteger(3);
    EXPECT_EQ(CallNativeFunction(add, mixed, 0).ArgInteger(), 5);

    // Bytes above 127 travel as Basic's widened characters and come back as the same bytes.
    TBasicValue text;
    text.Element(0)->SetString("\xE9t\xE9");
    EXPECT_EQ(basictest::BytesOf(CallNativeFunction(greet, text, 2)), "Hello \xE9t\xE9");
    // A SUB's result is 0; no function, nothing called.
    EXPECT_EQ(CallNativeFunction(add, mixed, 4).ArgInteger(), 0);
    EXPECT_EQ(CallNativeFunction(nullptr, mixed, 0).ArgInteger(), 0);
    FreeLibrary(probe);
}

// A native routine reads the kind byte of a value behind a reference by the numbers the
// library writers are given, and its payload by that kind.
TEST(BasicNativeCalls, KindByteAndPayloadOfEachKind) {
    struct Thing : TBasicObject {
        TBasicObject* Clone() const override { return new Thing; }
        CString GetClassName() const override { return L"Thing"; }
    };
    PlaceProbe();
    HMODULE probe = LoadLibrary(L"libprobe.so");
    ASSERT_NE(probe, nullptr);
    void* describe = GetProcAddress(probe, "describe");
    ASSERT_NE(describe, nullptr);
    TBasicValue nowhere;
    nowhere.SetReference(nullptr);
    struct Case {
        const char* seen;
        std::function<void(TBasicValue&)> make;
    };
    const Case cases[] = {
        {"0:42", [](TBasicValue& v) { v.SetInteger(42); }},
        {"1:2.5", [](TBasicValue& v) { v.SetDouble(2.5); }},
        {"2:set", [](TBasicValue& v) { v.SetString("abc"); }},
        {"3:set", [](TBasicValue& v) { v.Element(2)->SetInteger(1); }},
        // A reference passes the end of its chain: only one to nothing is seen as a Reference.
        {"4:null", [&](TBasicValue& v) { v = nowhere; }},
        {"5:set", [](TBasicValue& v) { v.SetObject(new Thing); }},
        {"6:13000000000000", [](TBasicValue& v) { v.SetTime(TTime(13000000000000LL)); }},
        {"7:90061000", [](TBasicValue& v) { v.SetTimeSpan(TTimeSpan(90061000)); }},
    };
    for (const Case& c : cases) {
        TBasicValue value;
        c.make(value);
        TBasicValue args;
        args.Element(0)->SetReference(&value);
        EXPECT_EQ(basictest::BytesOf(CallNativeFunction(describe, args, 2)), c.seen);
    }
    FreeLibrary(probe);
}

}  // namespace

// ---- the decoded entries ----

namespace {

// A body run twice: as it is (through the interpreter's decoded entries) and after TRON
// (through the byte code alone, as while TRACE is on); both give the same error and result.
struct DecodedCase {
    const char* what;
    const char* body;  // sets Result
};

std::string TwoWays(const std::string& body) {
    return "SUB Inc(X)\r\n  X = X + 1\r\nEND SUB\r\n"
           "FUNCTION Twice(N)\r\n  Twice = N + N\r\nEND FUNCTION\r\n"
           "FUNCTION Half(N)\r\n  Half = N / 2\r\nEND FUNCTION\r\n"
           "FUNCTION Mix(A, B, C)\r\n  Mix = A & \",\" & B & \",\" & C & \";\"\r\nEND FUNCTION\r\n"
           "FUNCTION Seven\r\n  Seven = 7\r\nEND FUNCTION\r\n"
           "SUB Nothing\r\nEND SUB\r\n"
           "FUNCTION Named(N)\r\n  Named = \"n\" & N\r\nEND FUNCTION\r\n"
           "FUNCTION Depth(N)\r\n  A = N: B = A - 1\r\n  IF B < 1 THEN Depth = A ELSE Depth = Depth(B) + A\r\nEND FUNCTION\r\n"
           "FUNCTION Fresh(N)\r\n  IF N > 100 THEN T = N\r\n  Fresh = T * 10 + N: T = N\r\nEND FUNCTION\r\n"
           "FUNCTION Keep(N)\r\n  T = \"t\" & N\r\n  Keep = LEN(T) + N\r\nEND FUNCTION\r\n"
           "PUBLIC FUNCTION Plain\r\n" + body + "\r\n  Plain = Result\r\nEND FUNCTION\r\n"
           "PUBLIC FUNCTION Traced\r\n  TRON\r\n" + body + "\r\n  Traced = Result\r\nEND FUNCTION\r\n";
}

}  // namespace

TEST(BasicDecoded, SameErrorAndResultAsTheByteCode) {
    const DecodedCase cases[] = {
        {"integers wrap", "  A = 2147483647: B = A + 1: C = B - 1: D = C * 3: Result = D"},
        {"an integer meets a double", "  A = 1: B = A + 0.5: C = B * A: D = C - A: Result = D"},
        {"doubles", "  A = 1.5: B = A * A: C = B / A: D = C - 0.25: Result = D"},
        {"strings in the joined shapes", "  A = \"x\": B = A + \"y\": C = B & A: D = C + 1: Result = D"},
        {"a string compared and jumped on", "  A = \"b\"\r\n  IF A > \"a\" THEN Result = 1 ELSE Result = 2"},
        {"a double compared and jumped on", "  A = 0.1: B = 0.2\r\n  IF A + B = 0.3 THEN Result = 1 ELSE Result = 2"},
        {"MOD and \\ by -1 and by 0",
         "  ON ERROR RESUME NEXT\r\n  A = -2147483647 - 1: B = -1: C = A MOD B: D = A \\ B\r\n"
         "  E = 0: F = A MOD E: G = ERR: Result = C & \",\" & D & \",\" & G"},
        {"a double divided by zero", "  ON ERROR RESUME NEXT\r\n  D = 1.5: E = 0.0: F = D / E: Result = ERR"},
        {"nested operators", "  A = 3: B = 4: C = 5: A = B + C * A: D = A - B MOD C: E = D * (A - B): Result = E"},
        {"every comparison jumped on, below, at and above",
         "  R = \"\": B = 2\r\n  FOR A = 1 TO 3\r\n"
         "    IF A < 2 THEN R = R & \"a\"\r\n    IF A <= 2 THEN R = R & \"b\"\r\n    IF A = 2 THEN R = R & \"c\"\r\n"
         "    IF A <> 2 THEN R = R & \"d\"\r\n    IF A > 2 THEN R = R & \"e\"\r\n    IF A >= 2 THEN R = R & \"f\"\r\n"
         "    IF A < B THEN R = R & \"g\"\r\n    IF A <= B THEN R = R & \"h\"\r\n    IF A = B THEN R = R & \"i\"\r\n"
         "    IF A <> B THEN R = R & \"j\"\r\n    IF A > B THEN R = R & \"k\"\r\n    IF A >= B THEN R = R & \"l\"\r\n"
         "    N = 0\r\n    DO\r\n      N = N + 1\r\n    LOOP UNTIL N >= A\r\n    R = R & N\r\n"
         "    N = 0\r\n    DO\r\n      N = N + 1\r\n    LOOP WHILE N < B\r\n    R = R & N & \";\"\r\n"
         "  NEXT A\r\n  Result = R"},
        {"AND, OR and comparisons as values", "  A = 6: B = 3: C = A AND B: D = A OR B: E = A > B: F = A <= B\r\n"
                                              "  Result = C * 1000 + D * 10 + E + F"},
        {"a FOR with a double step", "  S = 0\r\n  FOR I = 1 TO 2 STEP 0.25: S = S + I: NEXT I\r\n  Result = S"},
        {"a FOR stepping down", "  S = 0\r\n  FOR I = 10 TO 1 STEP -3: S = S * 10 + I: NEXT I\r\n  Result = S"},
        {"a FOR whose limit changes", "  N = 5: S = 0\r\n  FOR I = 1 TO N: N = 2: S = S + 1: NEXT I\r\n  Result = S * 10 + I"},
        {"a FOR on a double", "  S = 0\r\n  FOR I = 0.5 TO 3: S = S + I: NEXT I\r\n  Result = S"},
        {"arguments by reference", "  A = 1: CALL Inc(A): CALL Inc(A)\r\n  V = ARRAY(0, 5, 0): CALL Inc(V(1))\r\n  Result = A * 100 + V(1)"},
        {"a result that is a string", "  A = Named(4): B = Named(A)\r\n  Result = B"},
        {"calls in expressions", "  A = 2: B = Twice(A) + Twice(Twice(A)): Result = B"},
        {"recursion past the first cells", "  Result = Depth(300)"},
        {"arguments and results of every kind",
         "  A = 2: B = 0.5: C = \"s\"\r\n  Result = Mix(A, B, C) & Mix(B, A, 1) & Mix(C, C, A) & Half(3) & Half(Half(A))"},
        {"routines without arguments", "  A = Seven + Seven\r\n  CALL Nothing\r\n  Result = A + Seven"},
        {"a routine's other locals start empty at every call",
         "  S = 0\r\n  FOR I = 1 TO 3: S = S * 100 + Fresh(I): NEXT I\r\n  Result = S"},
        {"a routine called again over a local it left a string in",
         "  S = 0\r\n  FOR I = 1 TO 3: S = S * 100 + Keep(I) + Keep(Fresh(I)): NEXT I\r\n  Result = S"},
        {"a call's frame record over slots that strings were left in",
         "  A = \"ab\": B = A & (A & (A & (A & (A & (A & A)))))\r\n  Result = Twice(1) & B & Mix(1, Twice(2), 3.5)"},
        {"a local that holds an array", "  V = ARRAY(1, 2): V = 3: Result = V"},
        {"a loop left by EXIT FOR", "  S = 0\r\n  FOR I = 1 TO 100\r\n    S = S + I\r\n    IF S > 50 THEN EXIT FOR\r\n  NEXT I\r\n  Result = S * 1000 + I"},
        {"an error handled in a joined statement",
         "  ON ERROR GOTO Handler\r\n  A = 5: B = 0: C = A \\ B: Result = C\r\n  EXIT FUNCTION\r\n"
         "Handler:\r\n  Result = ERR * 100 + ERL\r\n  RESUME NEXT"},
    };
    for (const DecodedCase& c : cases) {
        BasicStation station;
        ASSERT_TRUE(station.Load(One(TwoWays(c.body)))) << c.what << ": " << station.CompileResult();
        TBasicValue plain, traced;
        const int plainError = station.Call(L"Plain", {}, &plain);
        const int tracedError = station.Call(L"Traced", {}, &traced);
        EXPECT_EQ(plainError, tracedError) << c.what;
        EXPECT_EQ(plain.GetType(), traced.GetType()) << c.what;
        EXPECT_EQ(plain.ToText().ToAnsi(), traced.ToText().ToAnsi()) << c.what;
    }
}

TEST(BasicDecoded, ErrorsInJoinedStatementsKeepTheirLines) {
    BasicStation station;
    // The failing statement is the loop's joined one, run many times before it fails.
    ASSERT_TRUE(station.Load(One("PUBLIC FUNCTION Test\r\n  B = 10\r\n  FOR I = 1 TO 20\r\n    B = B - 1\r\n"
                                 "    C = I MOD B\r\n  NEXT I\r\n  Test = C\r\nEND FUNCTION\r\n")));
    EXPECT_EQ(station.Call(L"Test"), BASIC_ERR_DIVIDE_BY_ZERO);
    EXPECT_EQ(station.ReportLines(), std::vector<std::wstring>{L"BASIC RUN-TIME ERROR 25 (DIVIDE BY ZERO) IN TEST.BAS LINE 5"});
}

namespace {

// The error lines of a run (TRACE's lines left out).
std::vector<std::wstring> ErrorLines(const BasicStation& station) {
    std::vector<std::wstring> errors;
    for (const std::wstring& line : station.ReportLines())
        if (line.rfind(L"BASIC RUN-TIME ERROR", 0) == 0) errors.push_back(line);
    return errors;
}

}  // namespace

// An error in a routine of the same module, met after thousands of calls the decoded entries
// made (a chain of three deep at the time): reported with the routine's own line, and a handler
// of the caller's runs with the same ERR, ERL and locals, as when the byte code made the calls.
TEST(BasicDecoded, ErrorsInLocalCallsKeepTheRoutinesLine) {
    const char* const routines = "FUNCTION Advance(N)\r\n  IF N = 5000 THEN\r\n    Advance = N \\ (N - N)\r\n  ELSE\r\n"
                                 "    Advance = N + 1\r\n  END IF\r\nEND FUNCTION\r\n"
                                 "FUNCTION Via(N)\r\n  Via = Advance(N)\r\nEND FUNCTION\r\n"
                                 "SUB Bump(X)\r\n  X = Via(X)\r\nEND SUB\r\n";
    const char* const bodies[] = {
        "  X = 0\r\n  DO\r\n    CALL Bump(X)\r\n  LOOP WHILE 1\r\n",
        "  ON ERROR GOTO Handler\r\n  X = 0\r\n  DO\r\n    CALL Bump(X)\r\n  LOOP WHILE X < 10000\r\n"
        "  EXIT FUNCTION\r\nHandler:\r\n  Test = ERR & \",\" & ERL & \",\" & X\r\n",
    };
    for (const char* body : bodies) {
        BasicStation plainStation, tracedStation;
        ASSERT_TRUE(plainStation.Load(One(std::string(routines) + "PUBLIC FUNCTION Test\r\n" + body + "END FUNCTION\r\n")))
            << plainStation.CompileResult();
        // TRON on the body's first line, so that the lines stay the same.
        ASSERT_TRUE(tracedStation.Load(One(std::string(routines) + "PUBLIC FUNCTION Test\r\n  TRON: " + (body + 2) +
                                           "END FUNCTION\r\n")))
            << tracedStation.CompileResult();
        TBasicValue plain, byteCode;
        const int error = plainStation.Call(L"Test", {}, &plain);
        EXPECT_EQ(error, tracedStation.Call(L"Test", {}, &byteCode)) << body;
        EXPECT_EQ(plain.ToText().ToAnsi(), byteCode.ToText().ToAnsi()) << body;
        EXPECT_EQ(ErrorLines(plainStation), ErrorLines(tracedStation)) << body;
        EXPECT_EQ(error, BASIC_ERR_DIVIDE_BY_ZERO) << body;
        const auto lines = ErrorLines(plainStation);
        EXPECT_EQ(lines.empty(), body != bodies[0]) << body;  // the handler's error is not reported
        for (const std::wstring& line : lines)
            EXPECT_EQ(line, L"BASIC RUN-TIME ERROR 25 (DIVIDE BY ZERO) IN TEST.BAS LINE 3") << body;
        EXPECT_EQ(plainStation.Runtime().GetActiveCalls(), 0);
    }
}

// Calls of another module's public routines made by the decoded entries against the same calls
// made by the byte code (the caller after TRON); the callee itself runs decoded either way.
TEST(BasicDecoded, CallsAcrossModulesAsTheByteCode) {
    struct CrossCase {
        const char* what;
        const char* lib;   // LIB.BAS
        const char* body;  // sets Result in TEST.BAS
        const char* more = "";  // LIB2.BAS, loaded after LIB.BAS
    };
    const char* const divide = "PUBLIC FUNCTION Div(A, B)\r\n  Div = A \\ B\r\nEND FUNCTION\r\n";
    const CrossCase cases[] = {
        {"a function's result", "PUBLIC FUNCTION Inc(N)\r\n  Inc = N + 1\r\nEND FUNCTION\r\n",
         "  X = 0\r\n  FOR I = 1 TO 50: X = Inc(X): NEXT I\r\n  Result = X"},
        {"a sub's arguments by reference", "PUBLIC SUB Bump(A, B)\r\n  A = A + B\r\nEND SUB\r\n",
         "  X = 1\r\n  FOR I = 1 TO 5: CALL Bump(X, I): NEXT I\r\n  Result = X"},
        {"strings in and out", "PUBLIC FUNCTION Wrap(S)\r\n  Wrap = \"<\" & S & \">\"\r\nEND FUNCTION\r\n",
         "  S = \"a\"\r\n  FOR I = 1 TO 3: S = Wrap(S): NEXT I\r\n  Result = S"},
        {"an error in the callee", divide, "  FOR I = 3 TO 0 STEP -1: Result = Result + Div(12, I): NEXT I"},
        {"an error in the callee under the caller's handler", divide,
         "  ON ERROR GOTO Handler\r\n  FOR I = 3 TO 0 STEP -1: Result = Result + Div(12, I): NEXT I\r\n"
         "  EXIT FUNCTION\r\nHandler:\r\n  Result = ERR * 1000 + ERL\r\n  RESUME NEXT"},
        {"an error the callee handles",
         "PUBLIC FUNCTION Div(A, B)\r\n  ON ERROR RESUME NEXT\r\n  Div = A \\ B\r\nEND FUNCTION\r\n",
         "  FOR I = 3 TO 0 STEP -1: Result = Result + Div(12, I): NEXT I"},
        {"STOP in the callee", "PUBLIC FUNCTION Halt(N)\r\n  IF N = 2 THEN STOP\r\n  Halt = N\r\nEND FUNCTION\r\n",
         "  FOR I = 1 TO 3: Result = Result + Halt(I): NEXT I"},
        {"recursion through public routines past the limit",
         "PUBLIC DECLARE FUNCTION Up(N)\r\nPUBLIC FUNCTION Down(N)\r\n  Down = Up(N + 1)\r\nEND FUNCTION\r\n"
         "PUBLIC FUNCTION Up(N)\r\n  Up = Down(N + 1)\r\nEND FUNCTION\r\n",
         "  Result = Down(1)"},
        {"a routine that is not there", "PUBLIC DECLARE FUNCTION Gone(N)\r\n",
         "  ON ERROR RESUME NEXT\r\n  X = Gone(1)\r\n  Result = ERR"},
        {"each call's locals and result start empty",
         "PUBLIC FUNCTION Acc(N)\r\n  T = T + N\r\n  IF N > 2 THEN Acc = T\r\nEND FUNCTION\r\n",
         "  FOR I = 4 TO 1 STEP -1: Result = Result * 10 + Acc(I): NEXT I"},
        {"the locals of the callee's own calls start empty",
         "FUNCTION Inner(N)\r\n  Z = Z + N\r\n  Inner = Z\r\nEND FUNCTION\r\n"
         "PUBLIC FUNCTION Outer(N)\r\n  Y = Y + 1\r\n  Outer = Inner(N) * 10 + Y\r\nEND FUNCTION\r\n",
         "  FOR I = 1 TO 3: Result = Result * 100 + Outer(I): NEXT I"},
        {"a string left in a local, then numbers",
         "PUBLIC FUNCTION Mix(N)\r\n  IF N > 0 THEN T = \"abc\"\r\n  Mix = LEN(T) * 10 + N\r\nEND FUNCTION\r\n",
         "  FOR I = 0 TO 5: Result = Result * 100 + Mix(I MOD 2): NEXT I"},
        {"a string argument, then numbers",
         "PUBLIC FUNCTION Size(S)\r\n  K = S\r\n  Size = LEN(K)\r\nEND FUNCTION\r\n",
         "  FOR I = 1 TO 4\r\n    IF I MOD 2 THEN Result = Result * 100 + Size(\"xyz\") ELSE Result = Result * 100 + Size(I)\r\n  NEXT I"},
        {"two routines called by turns",
         "PUBLIC FUNCTION Inc(N)\r\n  Inc = N + 1\r\nEND FUNCTION\r\nPUBLIC FUNCTION Dbl(N)\r\n  Dbl = N * 2\r\nEND FUNCTION\r\n",
         "  X = 1\r\n  FOR I = 1 TO 20: X = Inc(X): Y = Dbl(I) + Y: NEXT I\r\n  Result = X * 1000 + Y"},
        {"three modules deep, the middle one left to the byte code on the way",
         "PUBLIC DECLARE FUNCTION Leaf(N)\r\nPUBLIC FUNCTION Middle(N)\r\n  S = STR(N) & \"!\"\r\n"
         "  Middle = Leaf(N) * 10 + LEN(S)\r\nEND FUNCTION\r\n",
         "  FOR I = 1 TO 12: Result = Result + Middle(I): NEXT I",
         "PUBLIC FUNCTION Leaf(N)\r\n  IF N > 10 THEN Leaf = N & \"\" ELSE Leaf = N * 2\r\nEND FUNCTION\r\n"},
        {"an error three modules deep, handled in the middle",
         "PUBLIC DECLARE FUNCTION Leaf(N)\r\nPUBLIC FUNCTION Middle(N)\r\n  ON ERROR RESUME NEXT\r\n  Middle = 7\r\n"
         "  Middle = Leaf(N)\r\nEND FUNCTION\r\n",
         "  FOR I = 3 TO 0 STEP -1: Result = Result * 100 + Middle(I): NEXT I",
         "PUBLIC FUNCTION Leaf(N)\r\n  Leaf = 12 \\ N\r\nEND FUNCTION\r\n"},
        {"a callee whose own call across modules is made from a routine of its module, called again",
         "PUBLIC DECLARE FUNCTION Leaf(N)\r\nFUNCTION Helper(N)\r\n  H = N + 1\r\n  Helper = Leaf(H) + H\r\nEND FUNCTION\r\n"
         "PUBLIC FUNCTION Middle(N)\r\n  K = N * 3\r\n  Middle = Helper(N) * 100 + K\r\nEND FUNCTION\r\n",
         "  FOR I = 1 TO 5: Result = Result * 10 + Middle(I): NEXT I",
         "PUBLIC FUNCTION Leaf(N)\r\n  Leaf = N * 2\r\nEND FUNCTION\r\n"},
        {"a sub without arguments that keeps a count in its module",
         "DIM Count\r\nPUBLIC SUB Tick\r\n  Count = Count + 1\r\nEND SUB\r\nPUBLIC FUNCTION Total\r\n  Total = Count\r\nEND FUNCTION\r\n",
         "  FOR I = 1 TO 5: CALL Tick: NEXT I\r\n  Result = Total"},
    };
    for (const CrossCase& c : cases) {
        BasicStation plainStation, tracedStation;
        const std::string test = "PUBLIC FUNCTION Test\r\n" + std::string(c.body) + "\r\n  Test = Result\r\nEND FUNCTION\r\n";
        const std::string traced = "PUBLIC FUNCTION Test\r\n  TRON\r\n" + std::string(c.body) +
                                   "\r\n  Test = Result\r\nEND FUNCTION\r\n";
        std::vector<basictest::ModuleSource> modules{{"LIB.BAS", c.lib}};
        if (*c.more) modules.push_back({"LIB2.BAS", c.more});
        std::vector<basictest::ModuleSource> tracedModules = modules;
        modules.push_back({"TEST.BAS", test});
        tracedModules.push_back({"TEST.BAS", traced});
        ASSERT_TRUE(plainStation.Load(modules)) << c.what << ": " << plainStation.CompileResult();
        ASSERT_TRUE(tracedStation.Load(tracedModules)) << c.what << ": " << tracedStation.CompileResult();
        TBasicValue plain, byteCode;
        EXPECT_EQ(plainStation.Call(L"Test", {}, &plain), tracedStation.Call(L"Test", {}, &byteCode)) << c.what;
        EXPECT_EQ(plain.ToText().ToAnsi(), byteCode.ToText().ToAnsi()) << c.what;
        EXPECT_EQ(ErrorLines(plainStation), ErrorLines(tracedStation)) << c.what;
    }
}

// The errors of a called routine keep the callee's module and line, and the caller ends with it,
// whether the call is one of a loop's thousands or the first.
TEST(BasicDecoded, AnErrorDeepInCallsAcrossModulesIsReportedOnce) {
    BasicStation station;
    ASSERT_TRUE(station.Load({{"LIB.BAS", "PUBLIC FUNCTION Advance(N)\r\n  IF N = 5000 THEN\r\n    Advance = 1 / 0\r\n"
                                          "  ELSE\r\n    Advance = N + 1\r\n  END IF\r\nEND FUNCTION\r\n"},
                              {"TEST.BAS", "PUBLIC FUNCTION Test\r\n  X = 0\r\n  DO\r\n    X = Advance(X)\r\n  LOOP WHILE 1\r\n"
                                           "END FUNCTION\r\n"}}))
        << station.CompileResult();
    TBasicValue result;
    EXPECT_EQ(station.Call(L"Test", {}, &result), BASIC_ERR_DIVIDE_BY_ZERO);
    EXPECT_EQ(station.ReportLines(), std::vector<std::wstring>{L"BASIC RUN-TIME ERROR 25 (DIVIDE BY ZERO) IN LIB.BAS LINE 3"});
    EXPECT_EQ(station.Runtime().GetActiveCalls(), 0);
}

// A call keeps what it found of its routine only while the public routines stay as they were:
// the same call, its routine's clone in the table changed, reaches the new routine, and one that
// leads nowhere gives the byte code's error.
TEST(BasicDecoded, ACallFollowsItsRoutineWhenTheTableChanges) {
    BasicStation station;
    ASSERT_TRUE(station.Load({{"LIB.BAS", "PUBLIC FUNCTION Inc(N)\r\n  Inc = N + 1\r\nEND FUNCTION\r\n"},
                              {"LIB2.BAS", "PUBLIC FUNCTION Twice(N)\r\n  Twice = N * 2\r\nEND FUNCTION\r\n"},
                              {"TEST.BAS", "PUBLIC FUNCTION Test\r\n  X = 1\r\n  FOR I = 1 TO 3: X = Inc(X): NEXT I\r\n"
                                           "  Test = X\r\nEND FUNCTION\r\n"}}))
        << station.CompileResult();
    TBasicRuntime& runtime = station.Runtime();
    TBasicValue result;
    ASSERT_EQ(station.Call(L"Test", {}, &result), BASIC_ERR_OK);
    EXPECT_EQ(result.ToText().ToAnsi(), "4");
    const int inc = runtime.m_Functions.Lookup(L"Inc")->m_nIndex;
    TSymbol* twice = runtime.m_Functions.Lookup(L"Twice")->Clone();
    twice->m_nIndex = inc;
    runtime.m_FunctionArray.Element(inc)->SetObject(twice);
    ASSERT_EQ(station.Call(L"Test", {}, &result), BASIC_ERR_OK);
    EXPECT_EQ(result.ToText().ToAnsi(), "8");
    TSymbol* gone = runtime.m_Functions.Lookup(L"Inc")->Clone();
    gone->m_pProgram = nullptr;
    gone->m_nEntry = -1;
    runtime.m_FunctionArray.Element(inc)->SetObject(gone);
    EXPECT_EQ(station.Call(L"Test", {}, &result), BASIC_ERR_FUNCTION_NOT_FOUND);
}

namespace {

// StopAll while the module code has run and Test runs: Test ends with ABORT, nothing reports an
// error and no call is left.
void ExpectStopAllEndsTest(BasicStation& station) {
    station.Run();
    bool stopped = false;
    EXPECT_EQ(station.CallUntilStopped(L"Test", stopped), BASIC_ERR_ABORT);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(ErrorLines(station), std::vector<std::wstring>{});
    EXPECT_EQ(station.Runtime().GetActiveCalls(), 0);
}

}  // namespace

// StopAll while a chain of calls across modules runs (the innermost in a loop of such calls):
// every level ends with ABORT, none reports, and the runtime stops.
TEST(BasicDecoded, AbortEndsALongChainOfCallsAcrossModules) {
    BasicStation station;
    ASSERT_TRUE(station.Load({{"LIB.BAS", "PUBLIC DECLARE FUNCTION Down(N)\r\n"
                                          "PUBLIC FUNCTION Inc(N)\r\n  Inc = N + 1\r\nEND FUNCTION\r\n"
                                          "FUNCTION Spin(N)\r\n  X = 0\r\n  DO\r\n    X = Inc(X)\r\n  LOOP WHILE 1\r\n"
                                          "END FUNCTION\r\n"
                                          "PUBLIC FUNCTION Up(N)\r\n  IF N < 100 THEN Up = Down(N + 1) ELSE Up = Spin(N)\r\n"
                                          "END FUNCTION\r\n"},
                              {"TEST.BAS", "PUBLIC FUNCTION Down(N)\r\n  Down = Up(N + 1)\r\nEND FUNCTION\r\n"
                                           "PUBLIC FUNCTION Test\r\n  Test = Down(1)\r\nEND FUNCTION\r\n"}}))
        << station.CompileResult();
    ExpectStopAllEndsTest(station);
}

// StopAll while a chain of calls of the module's own routines runs (the innermost in a loop of
// such calls): the call ends with ABORT and no report, as across modules.
TEST(BasicDecoded, AbortEndsALongChainOfLocalCalls) {
    BasicStation station;
    ASSERT_TRUE(station.Load(One("DECLARE FUNCTION Down(N)\r\n"
                                 "FUNCTION Inc(N)\r\n  Inc = N + 1\r\nEND FUNCTION\r\n"
                                 "FUNCTION Spin(N)\r\n  X = 0.5\r\n  DO\r\n    X = Inc(X)\r\n  LOOP WHILE 1\r\nEND FUNCTION\r\n"
                                 "FUNCTION Up(N)\r\n  IF N < 100 THEN Up = Down(N + 1) ELSE Up = Spin(N)\r\nEND FUNCTION\r\n"
                                 "FUNCTION Down(N)\r\n  Down = Up(N + 1)\r\nEND FUNCTION\r\n"
                                 "PUBLIC FUNCTION Test\r\n  Test = Down(1)\r\nEND FUNCTION\r\n")))
        << station.CompileResult();
    ExpectStopAllEndsTest(station);
}

// Frames of many locals, recursing until the locals run out, after a first descent that made
// the cells (to limit levels): the decoded entries start a frame that would cross from one block
// of cells into the next at the next block, and the limit still comes at the same depth and with
// the same error as in the byte code (the watch of a variable that never changes keeps the
// second call on the byte code).
TEST(BasicDecoded, RecursionLimitTheSameWhateverTheFramesCross) {
    std::string locals;
    for (int i = 1; i <= 40; ++i) locals += (i > 1 ? ": A" : "  A") + std::to_string(i) + " = N";
    BasicStation station;
    ASSERT_TRUE(station.Load(One("Depth = 0\r\nStill = 0\r\nDECLARE FUNCTION Deeper(N, L)\r\n"
                                 "FUNCTION Deep(N, L)\r\n" + locals + "\r\n  Depth = N\r\n"
                                 "  IF L > 0 AND N >= L THEN Deep = 0 ELSE Deep = Deeper(N + 1, L + 0) + A40\r\n"
                                 "END FUNCTION\r\n"
                                 "FUNCTION Deeper(N, L)\r\n  Deeper = Deep(N, L)\r\nEND FUNCTION\r\n"
                                 "PUBLIC FUNCTION Plain(L)\r\n  X = Deep(1, L)\r\n  Plain = Deep(1, 0)\r\nEND FUNCTION\r\n"
                                 "PUBLIC FUNCTION Watched(L)\r\n  TRON Still\r\n  X = Deep(1, L)\r\n"
                                 "  Watched = Deep(1, 0)\r\nEND FUNCTION\r\n"
                                 "PUBLIC FUNCTION Reached\r\n  Reached = Depth\r\nEND FUNCTION\r\n")))
        << station.CompileResult();
    station.Run();
    // About a million cells in frames of 43 and 3: the first descent to just below the limit,
    // or well below it. (L + 0: a reference to a reference at every level would make each
    // read of L walk the whole chain.)
    for (const int limit : {22790, 20000}) {
        TBasicValue decoded, byteCode;
        EXPECT_EQ(station.Call(L"Plain", {TBasicValue(limit)}), BASIC_ERR_OVERFLOW) << limit;
        EXPECT_EQ(station.Call(L"Reached", {}, &decoded), BASIC_ERR_OK);
        EXPECT_EQ(station.Call(L"Watched", {TBasicValue(limit)}), BASIC_ERR_OVERFLOW) << limit;
        EXPECT_EQ(station.Call(L"Reached", {}, &byteCode), BASIC_ERR_OK);
        EXPECT_GT(decoded.ArgInteger(), limit);
        EXPECT_EQ(decoded.ArgInteger(), byteCode.ArgInteger()) << limit;
    }
    const auto lines = ErrorLines(station);
    ASSERT_EQ(lines.size(), 4u);
    for (const std::wstring& line : lines) EXPECT_EQ(line, lines[0]);
    EXPECT_EQ(lines[0].rfind(L"BASIC RUN-TIME ERROR 35 (OVERFLOW) IN TEST.BAS LINE ", 0), 0u) << lines[0];
}

// ---- the watch ----

// TRON on a module variable of a module of n variables, either side of 256 (the module's
// FrameSize gives n as a word): the watch takes it and shows its change once, and the local of
// a SUB the module code calls, whose frame lies above the n cells, is still refused with 18.
TEST(BasicTrace, WatchOnAModuleVariableEitherSideOf256) {
    const struct {
        int variables;
        std::vector<int> watched;
    } cases[] = {
        {255, {1, 255}},
        {256, {1, 255, 256}},
        {257, {1, 2, 255, 256, 257}},
        {300, {1, 44, 45, 255, 256, 257, 290, 300}},
    };
    for (const auto& c : cases) {
        // V1 = 1 .. Vn = n, ten a line (lines 1 .. k).
        std::string source;
        int k = 0;
        for (int i = 1; i <= c.variables; ++i) {
            source += "V" + std::to_string(i) + " = " + std::to_string(i) + (i % 10 && i < c.variables ? ": " : "\r\n");
            if (i % 10 == 0 || i == c.variables) ++k;
        }
        for (const int w : c.watched) {
            SCOPED_TRACE(std::to_string(c.variables) + " variables, V" + std::to_string(w));
            const std::string v = "V" + std::to_string(w);
            BasicStation station;
            ASSERT_TRUE(station.Load(One(source + "TRON " + v + "\r\n" + v + " = -1\r\nTROFF " + v +
                                         "\r\nSUB T\r\n  L = 1\r\n  TRON L\r\n  L = 2\r\nEND SUB\r\nCALL T\r\n")))
                << station.CompileResult();
            station.Run();
            std::vector<std::string> report;
            for (const std::wstring& line : station.ReportLines()) report.push_back(basictest::Narrow(line));
            const std::vector<std::string> expected = {
                "TRACE TEST.BAS [" + std::to_string(k + 2) + "] \"" + std::to_string(w) + "\" => \"-1\"",
                "BASIC RUN-TIME ERROR 18 (UNSUPPORTED OPERATION) IN TEST.BAS LINE " + std::to_string(k + 6),
            };
            EXPECT_EQ(report, expected);
        }
    }
}
