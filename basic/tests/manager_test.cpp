// The Basic manager on a fresh station root: the programs of "\Flash Disk\*.bas" loaded, run,
// reloaded when a source changes and stopped; the "BasicMgr" section; the engine's Basic blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "basic/backend/runtime.h"
#include "basic/frontend/symbols.h"
#include "basic/host/basic.h"
#include "basic/tests/probehold.h"
#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "platform/files/atomicfile.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/vclock.h"
#include "setup/sensordata.h"
#include "setup/station.h"
#include "setup/xmlsetup.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace {

using testsupport::ReportLine;
using testsupport::ReportLines;

// Writes the text as a board file under "\Flash Disk\" through ReplaceBoardFile. ASSERT_TRUE in a
// void helper returns only from this helper, so after a failed write the calling test goes on.
void WriteSource(const wchar_t* name, const std::string& text) {
    const CString path = CString(L"\\Flash Disk\\") + name;
    ASSERT_TRUE(ReplaceBoardFile(path, text.data(), text.size()));
}

// Moves the file's last write to a fixed time, so a rewrite is seen however fast it comes.
void SetWritten(const wchar_t* name, DWORD low) {
    const CString path = CString(L"\\Flash Disk\\") + name;
    // The high word is the same in every call, so only low orders the times: 100 comes before 200,
    // and a file set twice to the same low reads as unchanged.
    FILETIME t{low, 0x01D00000};
    ASSERT_TRUE(SetFileTimes(path, nullptr, nullptr, &t));
}

// Reads a Basic STATIC variable's current integer by looking its name up in the runtime's variable
// table and dereferencing its slot. It gives -1 when there is no such symbol, so a missing
// variable can be told from one whose module code has not run and still reads 0.
int StaticValue(const wchar_t* name) {
    TBasicRuntime& runtime = TBasic::GetRuntime();
    const TSymbol* s = runtime.m_Variables.Lookup(name);
    return s ? runtime.m_VariableArray.ElementRef(s->m_nIndex).Deref().ArgInteger() : -1;
}

// Gives failure messages the text of a wide CString as an ANSI std::string, which gtest can print.
std::string Narrow(const CString& s) { return WideToAnsi(s.GetString(), static_cast<size_t>(s.GetLength())); }

// Counts the report lines that pred accepts, for checks that need a text prefix or a level plus a
// substring rather than one whole line.
template <class P>
int CountIf(const ReportLines& lines, P pred) {
    int n = 0;
    for (const ReportLine& l : lines.Lines()) n += pred(l) ? 1 : 0;
    return n;
}

// The number of modules the runtime holds, so a test can tell whether programs are loaded apart
// from whether they are running.
int Modules() { return TBasic::GetRuntime().m_Modules.GetCount(); }

bool Has(const TStringArray& names, const wchar_t* name) {
    for (const CString& n : names)
        if (n == name) return true;
    return false;
}

// Selects the virtual clock before each test, and shuts Basic down after every test whether or not
// it passed. m_Lines is where each test counts its report lines.
class BasicManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (!VirtualClock::IsSelected()) VirtualClock::Select();
    }
    void TearDown() override { Basic.OnAppExit(); }
    ReportLines m_Lines;
};

// With no .bas source the manager still starts, once, in Run Always mode, but it is not ready.
// Each engine call then fails with 46, which the error-string hook maps to BASIC NOT READY.
TEST_F(BasicManager, NoProgramsNothingRunsAndEveryCallIsNotReady) {
    Basic.OnAppInit();
    EXPECT_TRUE(Basic.NoPrograms());
    EXPECT_FALSE(Basic.IsReadyToRun());
    EXPECT_FALSE(Basic.IsRunning());
    EXPECT_EQ(Basic.GetStatus().Left(24), L"Basic Status: [Stopped]\r");
    EXPECT_EQ(m_Lines.Count(L"Starting Basic in Run Always mode"), 1);

    CSensorData reading;
    unsigned long error = 0;
    Engine.m_lpfnCallInput(error, L"A", reading, reading);
    EXPECT_EQ(error, 46u);
    error = 0;
    Engine.m_lpfnCallProc(error, L"A", reading, reading);
    EXPECT_EQ(error, 46u);
    error = 0;
    Engine.m_lpfnCallOutput(error, L"A", reading);
    EXPECT_EQ(error, 46u);
    EXPECT_EQ(Engine.m_lpfnGetErrorString(46), L"BASIC NOT READY");
    EXPECT_EQ(Engine.m_lpfnGetErrorString(16), L"FUNCTION NOT FOUND");
    EXPECT_EQ(Engine.m_lpfnGetErrorString(0), L"OK");

    // OnAppExit has to clear every engine hook, and each one is checked below.
    Basic.OnAppExit();
    EXPECT_EQ(m_Lines.Count(L"Stopping a Run Always mode Basic Program"), 1);
    EXPECT_EQ(Engine.m_lpfnOnEngineStart, nullptr);
    EXPECT_EQ(Engine.m_lpfnOnEngineStop, nullptr);
    EXPECT_EQ(Engine.m_lpfnGetInputList, nullptr);
    EXPECT_EQ(Engine.m_lpfnGetMeasList, nullptr);
    EXPECT_EQ(Engine.m_lpfnGetProcList, nullptr);
    EXPECT_EQ(Engine.m_lpfnGetOutputList, nullptr);
    EXPECT_EQ(Engine.m_lpfnCallInput, nullptr);
    EXPECT_EQ(Engine.m_lpfnCallMeas, nullptr);
    EXPECT_EQ(Engine.m_lpfnCallProc, nullptr);
    EXPECT_EQ(Engine.m_lpfnCallOutput, nullptr);
    EXPECT_EQ(Engine.m_lpfnGetIOLists, nullptr);
    EXPECT_EQ(Engine.m_lpfnCheckPrograms, nullptr);
    EXPECT_EQ(Engine.m_lpfnGetErrorString, nullptr);
}

TEST_F(BasicManager, ACompileFailureLeavesTheEarlierModulesLoadedButNotRun) {
    // STATIC RAN = 1 is module code and Start_Program sets RAN to 2. RAN then reads 0 when nothing
    // ran, 1 after the module code alone and 2 after Start_Program as well.
    WriteSource(L"A.BAS", "STATIC RAN = 1\r\nSUB Start_Program\r\n  RAN = 2\r\nEND SUB\r\n");
    WriteSource(L"b.bas",
                "PUBLIC FUNCTION INPUT_HALF(R)\r\n  INPUT_HALF = R\r\nEND FUNCTION\r\nX = (\r\n");
    Basic.OnAppInit();
    EXPECT_FALSE(Basic.IsReadyToRun());
    EXPECT_FALSE(Basic.IsRunning());
    EXPECT_EQ(Basic.GetStatus().Left(24), L"Basic Status: [Stopped]\r");
    // A.BAS compiled and stays loaded as the one module, but because b.bas failed ("X = (")
    // nothing runs.
    EXPECT_EQ(Modules(), 1);
    EXPECT_EQ(StaticValue(L"RAN"), 0) << "A's module code did not run";
    // The compiler error names the failing file as it is written, in lowercase.
    EXPECT_NE(Basic.GetLastCompilerError().Find(L"b.bas"), -1) << Narrow(Basic.GetLastCompilerError());

    // The failed module's routine stays listed but leads nowhere.
    const TSymbol* half = TBasic::GetRuntime().m_Functions.Lookup(L"INPUT_HALF");
    // ASSERT rather than EXPECT, since the next lines dereference half.
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half->m_pProgram, nullptr);
    EXPECT_EQ(half->m_nEntry, -1);

    // Every check compiles both again, until the source is mended.
    EXPECT_TRUE(Basic.HasSourceChanged());
    // The number of compile-error lines so far. One more check must exactly double it, which shows
    // that each check compiles both files again and reports the same errors.
    const int errors = CountIf(m_Lines, [](const ReportLine& l) { return l.text.find(L"Error in Basic program") == 0; });
    EXPECT_GE(errors, 1);
    TBasic::CheckPrograms();
    EXPECT_EQ(CountIf(m_Lines, [](const ReportLine& l) { return l.text.find(L"Error in Basic program") == 0; }),
              errors * 2);
    EXPECT_FALSE(Basic.IsRunning());

    // Once b.bas is mended, the next check loads both modules, runs the module code and then
    // Start_Program (RAN reaches 2), and reports its compile time.
    WriteSource(L"b.bas", "PUBLIC FUNCTION INPUT_HALF(R)\r\n  INPUT_HALF = R\r\nEND FUNCTION\r\n");
    TBasic::CheckPrograms();
    EXPECT_TRUE(Basic.IsReadyToRun());
    EXPECT_TRUE(Basic.IsRunning());
    EXPECT_EQ(Modules(), 2);
    EXPECT_EQ(StaticValue(L"RAN"), 2);
    EXPECT_EQ(Basic.GetStatus().Left(24), L"Basic Status: [Running]\r");
    EXPECT_GE(CountIf(m_Lines, [](const ReportLine& l) { return l.text.find(L"Basic Compile time (ms) ") == 0; }), 1);
}

TEST_F(BasicManager, AnUnreadableSourceIsSkippedAndTriedAgain) {
    WriteSource(L"GOOD.BAS", "STATIC RAN = 1\r\nSUB Start_Program\r\n  RAN = RAN + 1\r\nEND SUB\r\n");
    // A directory named BAD.BAS matches the *.bas sources but cannot be read as one. GOOD.BAS
    // still loads and runs (RAN goes 1 then 2), with a single warning that names BAD.BAS.
    ASSERT_TRUE(CreateDirectory(L"\\Flash Disk\\BAD.BAS", nullptr));
    Basic.OnAppInit();
    EXPECT_TRUE(Basic.IsRunning());
    EXPECT_EQ(StaticValue(L"RAN"), 2);
    EXPECT_EQ(CountIf(m_Lines, [](const ReportLine& l) {
                  return l.level == REPORT_WARNING && l.text.find(L"BAD.BAS") != std::wstring::npos;
              }),
              1);
    // HasSourceChanged stays true while the unreadable entry is there. Each check therefore warns
    // again (two warnings after one CheckPrograms) and keeps the program running.
    EXPECT_TRUE(Basic.HasSourceChanged()) << "the unreadable file still counts";
    TBasic::CheckPrograms();
    EXPECT_EQ(CountIf(m_Lines, [](const ReportLine& l) {
                  return l.level == REPORT_WARNING && l.text.find(L"BAD.BAS") != std::wstring::npos;
              }),
              2);
    EXPECT_TRUE(Basic.IsRunning());
}

TEST_F(BasicManager, AnAddedSourceReloadsAllAndAnUnchangedTimeDoesNot) {
    WriteSource(L"ONE.BAS", "STATIC N1 = 0\r\nSUB Start_Program\r\n  N1 = N1 + 1\r\nEND SUB\r\n");
    WriteSource(L"TWO.BAS", "STATIC N2 = 0\r\nSUB Start_Program\r\n  N2 = N2 + 1\r\nEND SUB\r\n");
    // The two files get fixed, distinct last-write times, so the check that follows compares
    // against known values.
    SetWritten(L"ONE.BAS", 100);
    SetWritten(L"TWO.BAS", 200);
    Basic.OnAppInit();
    ASSERT_TRUE(Basic.IsRunning());
    EXPECT_FALSE(Basic.HasSourceChanged());

    // Saved again with its old last-write time: not reloaded.
    WriteSource(L"TWO.BAS", "STATIC N2 = 0\r\nSUB Start_Program\r\n  N2 = N2 + 5\r\nEND SUB\r\n");
    SetWritten(L"TWO.BAS", 200);
    EXPECT_FALSE(Basic.HasSourceChanged());
    TBasic::CheckPrograms();
    EXPECT_EQ(m_Lines.Count(L"Reloading Basic Programs"), 1) << "only the first load";
    EXPECT_EQ(StaticValue(L"N2"), 1);

    // A new file changes the set of sources. The reload through the engine hook compiles all three
    // modules: STATIC values start again from 0, so N1 and N3 reach 1, and N2 runs the +5 text
    // saved earlier and reaches 5.
    WriteSource(L"THREE.BAS", "STATIC N3 = 0\r\nSUB Start_Program\r\n  N3 = N3 + 1\r\nEND SUB\r\n");
    EXPECT_TRUE(Basic.HasSourceChanged());
    Engine.m_lpfnCheckPrograms();
    EXPECT_EQ(m_Lines.Count(L"Reloading Basic Programs"), 2);
    EXPECT_TRUE(Basic.IsRunning());
    EXPECT_EQ(Modules(), 3);
    EXPECT_EQ(StaticValue(L"N1"), 1);
    EXPECT_EQ(StaticValue(L"N2"), 5);
    EXPECT_EQ(StaticValue(L"N3"), 1);
}

TEST_F(BasicManager, TheDebugFlagWritesTheListingBesideTheSource) {
    // The listing is written during the load, so DebugMode is set only around OnAppInit and is off
    // again for later tests.
    Station.DebugMode = true;
    WriteSource(L"A.B.BAS", "X = 1\r\n");
    Basic.OnAppInit();
    Station.DebugMode = false;
    EXPECT_TRUE(Basic.IsRunning());
    // Only the last extension is replaced: A.B.BAS gives A.B.lst, not A.lst.
    EXPECT_NE(GetFileAttributes(L"\\Flash Disk\\A.B.lst"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributes(L"\\Flash Disk\\A.lst"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(BasicManager, TheSetupSectionRoundTrips) {
    EXPECT_EQ(TBasic::GetSetupTag(), L"BasicMgr");
    EXPECT_EQ(Basic.GetGoesSelfTimedFunction(), L"<None>");
    Basic.SetGoesSelfTimedFunction(L"DAILY");
    Basic.SetGoesRandomFunction(L"RND");
    Basic.SetGPRSSelfTimedFunction(L"G1");
    Basic.SetGPRSAlarmFunction(L"G2");
    Basic.SetLANSelfTimedFunction(L"L1");
    Basic.SetLANAlarmFunction(L"L2");
    Basic.SetIridiumSelfTimedFunction(L"I1");
    Basic.SetIridiumAlarmFunction(L"I2");
    CXMLSetup out;
    // WriteSetup must put the eight names inside <Settings> within <BasicMgr>, in the order of the
    // list below, and write no RunAlways.
    ASSERT_TRUE(Basic.WriteSetup(out));
    const CString text = out.GetOutput();
    const int start = text.Find(L"<BasicMgr>"), settings = text.Find(L"<Settings"),
              end = text.Find(L"</BasicMgr>");
    EXPECT_TRUE(start >= 0 && settings > start && end > settings) << Narrow(text);
    int last = settings;
    for (const wchar_t* name : {L"GoesSelfTimedFunction", L"GoesRandomFunction", L"GPRSSelfTimedFunction",
                                L"GPRSAlarmFunction", L"LANSelfTimedFunction", L"LANAlarmFunction",
                                L"IridiumSelfTimedFunction", L"IridiumAlarmFunction"}) {
        const int at = text.Find(name);
        // Each name must come after the one before it, so this checks their order as well as their
        // presence.
        EXPECT_GT(at, last);
        last = at;
    }
    EXPECT_EQ(text.Find(L"RunAlways"), -1);

    // InitSetup puts every name back to <None>, so the values read afterwards come only from the
    // text.
    ASSERT_TRUE(Basic.InitSetup());
    EXPECT_EQ(Basic.GetIridiumAlarmFunction(), L"<None>");
    CXMLSetup in;
    in.OpenText(text);
    CXMLToken token;
    // ReadSetup takes the reader after the section's opening tag, so the caller reads <BasicMgr>
    // first.
    in.ReadNextToken(token);  // <BasicMgr>
    ASSERT_TRUE(Basic.ReadSetup(in));
    EXPECT_EQ(Basic.GetGoesSelfTimedFunction(), L"DAILY");
    EXPECT_EQ(Basic.GetGoesRandomFunction(), L"RND");
    EXPECT_EQ(Basic.GetGPRSSelfTimedFunction(), L"G1");
    EXPECT_EQ(Basic.GetGPRSAlarmFunction(), L"G2");
    EXPECT_EQ(Basic.GetLANSelfTimedFunction(), L"L1");
    EXPECT_EQ(Basic.GetLANAlarmFunction(), L"L2");
    EXPECT_EQ(Basic.GetIridiumSelfTimedFunction(), L"I1");
    EXPECT_EQ(Basic.GetIridiumAlarmFunction(), L"I2");
}

TEST_F(BasicManager, TheMenuExports) {
    EXPECT_FALSE(IsMainMenu());
    EXPECT_EQ(CString(GetMenuEntry()), L"Edit Basic (*)");
    EXPECT_EQ(CString(GetSetupTag()), L"BasicMgr");
    // A null display pointer still gives true but reports a warning, whose text keeps its own
    // spelling.
    EXPECT_TRUE(DisplayProc(nullptr));
    EXPECT_EQ(m_Lines.Count(REPORT_WARNING, L"Basic display procedure recieved NULL display pointer."), 1);
}

// The name prefix (INPUT_, MEAS_, PROC_, OUTPUT_) sorts each routine into an engine list. INPUT_C
// takes two parameters and INPUT_GONE is only declared. Start_Recording and Stop_Recording run
// when the engine starts and stops.
const char kBlocks[] =
    "STATIC RECORDING = 0\r\n"
    "STATIC MEASURED = 0\r\n"
    "PUBLIC DECLARE FUNCTION INPUT_GONE(R)\r\n"
    "PUBLIC FUNCTION INPUT_A(R)\r\n  INPUT_A = R\r\nEND FUNCTION\r\n"
    "PUBLIC FUNCTION INPUT_C(R, S)\r\n  INPUT_C = R\r\nEND FUNCTION\r\n"
    "PUBLIC FUNCTION INPUT_WIND_SPEED(R)\r\n  R.Data = 12.5\r\n  INPUT_WIND_SPEED = R\r\nEND FUNCTION\r\n"
    "PUBLIC FUNCTION INPUT_NOTIME(R)\r\n  R.Time = 5\r\n  INPUT_NOTIME = R\r\nEND FUNCTION\r\n"
    "PUBLIC FUNCTION INPUT_FAIL(R)\r\n  INPUT_FAIL = 1 / 0\r\nEND FUNCTION\r\n"
    "PUBLIC FUNCTION PROC_SCALE(R)\r\n  R.Data = R.Data * 2\r\n  PROC_SCALE = R\r\nEND FUNCTION\r\n"
    "PUBLIC SUB MEAS_B\r\n  MEASURED = MEASURED + 1\r\nEND SUB\r\n"
    "PUBLIC SUB OUTPUT_O(R)\r\nEND SUB\r\n"
    "SUB Start_Recording\r\n  RECORDING = 1\r\nEND SUB\r\n"
    "SUB Stop_Recording\r\n  RECORDING = 2\r\nEND SUB\r\n";

TEST_F(BasicManager, TheEngineFindsAndCallsTheBlocks) {
    WriteSource(L"BLOCKS.BAS", kBlocks);
    Basic.OnAppInit();
    ASSERT_TRUE(Basic.IsRunning()) << Narrow(Basic.GetLastCompilerError());

    TStringArray inputs, meas, procs, outputs;
    Engine.m_lpfnGetInputList(inputs);
    Engine.m_lpfnGetMeasList(meas);
    Engine.m_lpfnGetProcList(procs);
    Engine.m_lpfnGetOutputList(outputs);
    // The lists give the name after the prefix, first letter upper and the rest lower:
    // INPUT_WIND_SPEED is listed as Wind_speed.
    EXPECT_TRUE(Has(inputs, L"A"));
    EXPECT_TRUE(Has(inputs, L"Wind_speed"));
    EXPECT_FALSE(Has(inputs, L"C")) << "two parameters";
    EXPECT_TRUE(Has(meas, L"B"));
    EXPECT_TRUE(Has(procs, L"Scale"));
    EXPECT_TRUE(Has(outputs, L"O"));
    TStringArray none;
    // The name is matched whatever its case ("b" finds MEAS_B), an unknown name gives false, and
    // neither call puts anything into the arrays passed here.
    EXPECT_TRUE(Engine.m_lpfnGetIOLists(L"b", none, none));
    EXPECT_FALSE(Engine.m_lpfnGetIOLists(L"Z", none, none));
    EXPECT_TRUE(none.empty());

    CSensorData in;
    in.m_TimeStamp = TTime(13000000000000LL);
    // m_TimeTaken starts at 1, apart from the time stamp, so the check below can show the call
    // replacing it.
    in.m_TimeTaken = TTime(1);
    in.m_ID = L"Wind";
    in.m_Value = 3.25;
    in.m_Value.SetRightDigits(2);
    in.m_Units = L"m/s";
    in.m_Quality = 1;
    in.m_AlarmBits = 5;
    CSensorData out = in;
    unsigned long error = 99;
    Engine.m_lpfnCallInput(error, L"A", in, out);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(out.m_ID, L"Wind");
    EXPECT_DOUBLE_EQ(out.m_Value.AsDouble(), 3.25);
    EXPECT_EQ(out.GetRightDigits(), 2);
    EXPECT_EQ(out.m_Units, L"m/s");
    EXPECT_EQ(out.m_Quality, 1);
    EXPECT_EQ(out.m_AlarmBits, 5u);
    EXPECT_EQ(out.m_TimeTaken.GetTicks(), in.m_TimeStamp.GetTicks()) << "the sample time is the scheduled time";

    // INPUT_NOTIME assigns R.Time, and m_TimeTaken comes back 0 rather than the time stamp that
    // A's untouched reading got.
    out = in;
    Engine.m_lpfnCallInput(error, L"NOTIME", in, out);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(out.m_TimeTaken.GetTicks(), 0);

    out = in;
    // One reading serves as both input and output: INPUT_WIND_SPEED sets 12.5 and PROC_SCALE
    // doubles it to 25.0. The mixed case "Wind_Speed" is still found.
    Engine.m_lpfnCallInput(error, L"Wind_Speed", out, out);
    EXPECT_EQ(error, 0u);
    EXPECT_DOUBLE_EQ(out.m_Value.AsDouble(), 12.5);
    Engine.m_lpfnCallProc(error, L"Scale", out, out);
    EXPECT_EQ(error, 0u);
    EXPECT_DOUBLE_EQ(out.m_Value.AsDouble(), 25.0);

    // A failing function leaves the reading as it was.
    out = in;
    Engine.m_lpfnCallInput(error, L"FAIL", out, out);
    // FAIL divides by zero and gives error 25, while the output keeps 3.25. An unknown name gives
    // 46, and a routine that is only declared gives 16.
    EXPECT_EQ(error, 25u);
    EXPECT_DOUBLE_EQ(out.m_Value.AsDouble(), 3.25);
    Engine.m_lpfnCallInput(error, L"NOWHERE", out, out);
    EXPECT_EQ(error, 46u) << "in no module's table";
    Engine.m_lpfnCallInput(error, L"GONE", out, out);
    EXPECT_EQ(error, 16u) << "only declared";

    TMeasurement measurement;
    // MEAS_B is found through "b" and raises MEASURED from 0 to 1. An unknown measurement gives
    // 46.
    Engine.m_lpfnCallMeas(error, L"b", measurement);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(StaticValue(L"MEASURED"), 1);
    Engine.m_lpfnCallMeas(error, L"Nothing", measurement);
    EXPECT_EQ(error, 46u);

    // The start and stop hooks run Start_Recording (RECORDING 1) and Stop_Recording (2), and Basic
    // keeps running.
    Engine.m_lpfnOnEngineStart();
    EXPECT_EQ(StaticValue(L"RECORDING"), 1);
    Engine.m_lpfnOnEngineStop();
    EXPECT_EQ(StaticValue(L"RECORDING"), 2);
    EXPECT_TRUE(Basic.IsRunning());
}

// A call that stays in a native routine past both waits of the stop: the programs stay loaded
// (the call still runs their code), nothing is reloaded or started, and once the call has left
// the next check stops, reloads and starts them.
TEST_F(BasicManager, AStopThatDoesNotFinishKeepsTheProgramsLoaded) {
    CreateDirectory(L"\\Windows", nullptr);
    std::string host;
    // The built probe library is copied into the board's "\Windows" so that DECLARE ... LIB
    // "libprobe.so" finds it. A "\Windows" that already exists makes CreateDirectory fail, and
    // that result is not checked.
    ASSERT_TRUE(MapBoardPath(L"\\Windows\\libprobe.so", host));
    std::error_code ec;
    std::filesystem::copy_file(BASIC_NATIVE_PROBE, host, std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    // INPUT_HOLD calls the probe's hold, which blocks until release_hold is called.
    WriteSource(L"HOLD.BAS",
                "DECLARE FUNCTION hold LIB \"libprobe.so\"\r\n"
                "PUBLIC FUNCTION INPUT_HOLD(R)\r\n  X = hold\r\n  INPUT_HOLD = R\r\nEND FUNCTION\r\nY = 2\r\n");
    Basic.OnAppInit();
    ASSERT_TRUE(Basic.IsRunning()) << Narrow(Basic.GetLastCompilerError());
    TBasicRuntime& runtime = TBasic::GetRuntime();

    std::atomic<bool> returned{false};
    unsigned long error = 99;
    // The call runs on its own thread so that this thread can stop Basic while the call sits in
    // hold. error and returned are read here only after join.
    std::thread call([&] {
        CSensorData reading;
        Engine.m_lpfnCallInput(error, L"HOLD", reading, reading);
        returned = true;
    });
    // Stopped only once the call is in the native routine.
    basictest::WaitForHold(runtime);

    // Runs f on a spawned platform thread, while RunUntil drives the wait until that thread has
    // ended.
    auto onPlatformThread = [](const std::function<void()>& f) {
        HANDLE t = testsupport::Spawn([&] { f(); });
        testsupport::RunUntil([&] { return testsupport::Ended(t); }, 600000, 1000);
        CloseHandle(t);
    };
    // The stop gives up with the call still in hold. Basic reports that it is not running, but the
    // module stays loaded and one "did not stop" warning is written.
    onPlatformThread([] { Basic.StopBasic(); });
    EXPECT_FALSE(Basic.IsRunning());
    EXPECT_EQ(Modules(), 1) << "nothing unloaded under the running call";
    EXPECT_EQ(CountIf(m_Lines, [](const ReportLine& l) {
                  return l.level == REPORT_WARNING && l.text.find(L"did not stop") != std::wstring::npos;
              }),
              1);

    // The next check tries the stop again, which still does not finish.
    onPlatformThread([] { TBasic::CheckPrograms(); });
    EXPECT_EQ(Modules(), 1);
    EXPECT_FALSE(Basic.IsRunning());
    // The count rises to 2, one warning for each stop that did not finish.
    EXPECT_EQ(CountIf(m_Lines, [](const ReportLine& l) {
                  return l.level == REPORT_WARNING && l.text.find(L"did not stop") != std::wstring::npos;
              }),
              2);

    // The library is listed under its uppercased name. release_hold is found in it and called
    // directly to wake hold, and join then waits for the Basic call to return.
    TBasicLibrary* probe = runtime.m_Libraries.Lookup(L"LIBPROBE.SO");
    ASSERT_NE(probe, nullptr);
    reinterpret_cast<void (*)()>(probe->Find(L"release_hold"))();
    call.join();
    EXPECT_TRUE(returned);
    // Once the call has left, the next check stops, reloads and starts them, though no source
    // changed.
    onPlatformThread([] { TBasic::CheckPrograms(); });
    EXPECT_TRUE(Basic.IsRunning());
    EXPECT_EQ(Modules(), 1);
    EXPECT_EQ(m_Lines.Count(L"Reloading Basic Programs"), 3) << "the first load, the retry and this one";
}

}  // namespace
