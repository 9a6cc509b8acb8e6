/*
 * Tests TProcStep, the step that transforms an output's reading. It covers lookup tables read from
 * a file and interpolated by a named method, the Poly, Slope-Offset, Steinhart-Hart and Invert
 * conversions, Basic procedures reached through the engine's hook pointers, type and method names,
 * and the lock handling of SetProperty. Each case builds a step, runs Execute on a reading named
 * kName through Apply, and checks the resulting value, the quality, and the report lines caught by
 * a ReportLines made for that case. Lookup tables are written to a file with WriteBytes before the
 * step first executes and loads them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <sys/stat.h>

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/outputs/procstep.h"
#include "setup/setup.h"
#include "setup/tests/helpers.h"
#include "testsupport/threads.h"

namespace {

constexpr const wchar_t* kName = L"M1.O1: Stage";
constexpr const wchar_t* kTable = L"\\Flash Disk\\t.tbl";

// The ID is set because the step's report lines name the reading, as the quality-skip and Basic
// messages show.
CSensorData Reading(double value, int quality = qualityGood) {
    CSensorData r;
    r.m_ID = kName;
    r.m_Value = value;
    r.m_Quality = quality;
    return r;
}

// Writes the rows to kTable and points the step at that file. The table is loaded on the first
// Execute, and Linear is the default method.
struct Lookup : TProcStep {
    Lookup(const std::string& rows, const wchar_t* method = L"Linear") : TProcStep(L"Lookup") {
        WriteBytes(kTable, rows);
        m_DataFile = kTable;
        m_Method = method;
    }
};

// Executes the step on the value; the reading after it.
CSensorData Apply(TProcStep& step, double value, int quality = qualityGood) {
    // Execute changes r in place, so the reading returned is the one after the step.
    CSensorData r = Reading(value, quality);
    step.Execute(r);
    return r;
}

// No case expects 1e99 as a real output, so this value can mark "unchanged" without an extra
// field.
constexpr double kUnchanged = 1e99;  // the case expects the reading as it was

}  // namespace

TEST(ProcStep, LinearLookupOverItsRange) {
    Lookup step("0,0\r\n100,25.4\r\n");
    const struct {
        double in;
        int quality;
        double out;  // kUnchanged: the reading stays as it was
        const wchar_t* line;
    } cases[] = {
        {50, qualityGood, 12.7, nullptr},
        {0, qualityGood, 0, nullptr},
        {100, qualityGood, 25.4, nullptr},
        {100.1, qualityGood, kUnchanged, L"Lookup input out of range"},
        {-1, qualityGood, kUnchanged, L"Lookup input out of range"},
        {50, qualityBad, kUnchanged, L"Skipping lookup M1.O1: Stage due to input quality"},
    };
    for (const auto& c : cases) {
        // Made inside the loop, so each case sees only the lines its own execution reported.
        ReportLines lines;
        const CSensorData r = Apply(step, c.in, c.quality);
        EXPECT_DOUBLE_EQ(c.out == kUnchanged ? c.in : c.out, r.m_Value.AsDouble()) << c.in;
        EXPECT_EQ(c.quality, r.m_Quality) << c.in;
        if (c.line) {
            EXPECT_TRUE(lines.Has(c.line)) << c.in;
        }
        if (c.line && c.quality == qualityGood) {
            EXPECT_TRUE(lines.Contains(L"Lookup failed on input")) << c.in;
        }
    }
}

TEST(ProcStep, TableFiles) {
    using namespace std::string_literals;
    const struct {
        std::string bytes;
        bool ok;
        std::vector<double> in, out;
    } cases[] = {
        {"0,0\r\n100,25.4\r\n"s, true, {0, 100}, {0, 25.4}},
        {"\r\n\r\n1,2\n\n3,4\r5,6"s, true, {1, 3, 5}, {2, 4, 6}},  // CR, LF or both; blank lines
        {"  1,  2 mm\r\n,3,,4,\r\n"s, true, {1, 3}, {2, 4}},      // blanks, trailing text, empty fields
        {"1,2\r\n \t \r\n3,4\r\n"s, true, {1, 3}, {2, 4}},        // a line of blanks is blank
        {"1,2\r\n3,4\0" "5,6,7\r\n"s, true, {1, 3}, {2, 4}},      // the text ends at a NUL
        {""s, true, {}, {}},
        {"1,2\r\n1,2,3\r\n"s, false, {}, {}},
        {"1,2\r\n5\r\n"s, false, {}, {}},
        {"1,2\r\n,,5,,\r\n"s, false, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<double> in{9}, out{9};
        EXPECT_EQ(c.ok, TProcStep::ParseTable(c.bytes, in, out)) << c.bytes;
        EXPECT_EQ(c.in, in) << c.bytes;
        EXPECT_EQ(c.out, out) << c.bytes;
    }
}

TEST(ProcStep, TableLoadFailures) {
    // A table that fails to parse is reported as an error and leaves the reading as it was, with
    // good quality. The single-row table loads, but even its own input of 7 is out of range,
    // reported as a warning.
    const char* const tables[] = {"1,2,3\r\n5,6\r\n", "5\r\n", "7,8\r\n"};  // the last has a single row
    for (const char* rows : tables) {
        Lookup step(rows);
        for (double x : {7.0, 5.0, 0.0}) {
            ReportLines lines;
            const CSensorData r = Apply(step, x);
            EXPECT_DOUBLE_EQ(x, r.m_Value.AsDouble()) << rows;
            EXPECT_EQ(qualityGood, r.m_Quality);
            const bool singleRow = std::string(rows) == "7,8\r\n";
            EXPECT_TRUE(singleRow ? lines.Has(REPORT_WARNING, L"Lookup input out of range")
                                  : lines.Has(REPORT_ERROR, L"Lookup table load failed"))
                << rows << " " << x;
        }
    }
}

TEST(ProcStep, InterpolationMethods) {
    const struct {
        const char* rows;
        const wchar_t* method;
        double in;
        double out;  // kUnchanged: the lookup fails
    } cases[] = {
        {"1,1\r\n10,100\r\n", L"SemiLogY", 5.5, 10.0},
        {"1,0\r\n10,100\r\n", L"SemiLogY", 5.5, 50.0},   // an output of 0: linear
        {"1,0\r\n100,2\r\n", L"SemiLogX", 10.0, 1.0},
        {"0,0\r\n100,2\r\n", L"SemiLogX", 50.0, 1.0},    // an input of 0: linear
        {"1,1\r\n100,10000\r\n", L"LogLog", 10.0, 100.0},
        {"0,1\r\n100,10000\r\n", L"LogLog", 50.0, 5000.5},
        {"1,1\r\n10,100\r\n", L"SemiLogY", 10.0, 100.0},  // on a row
        {"1,1\r\n10,100\r\n", L"linear", 5.0, kUnchanged},  // methods are case-sensitive
    };
    for (const auto& c : cases) {
        Lookup step(c.rows, c.method);
        ReportLines lines;
        const CSensorData r = Apply(step, c.in);
        if (c.out == kUnchanged) {
            EXPECT_DOUBLE_EQ(c.in, r.m_Value.AsDouble());
            EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Lookup method unknown"));
        } else {
            EXPECT_NEAR(c.out, r.m_Value.AsDouble(), 1e-9) << c.rows << " " << c.in;
        }
    }
}

TEST(ProcStep, DataFileOnTheFlashDiskUnlessAPathIsGiven) {
    TProcStep step(L"Lookup");
    // A name without a path gets "\Flash Disk\" put in front of it on the first execution. That
    // load fails while the file does not exist, and it is tried again on every execution until it
    // succeeds: with 0..10 mapped to 0..20, an input of 5 gives 10.
    EXPECT_EQ(CString(L"Lookup.tbl"), CString(step.m_DataFile.AsCString()));
    // A failed load is tried again at the next execution.
    EXPECT_DOUBLE_EQ(5.0, Apply(step, 5).m_Value.AsDouble());
    EXPECT_EQ(CString(L"\\Flash Disk\\Lookup.tbl"), CString(step.m_DataFile.AsCString()));
    EXPECT_FALSE(step.IsTableLoaded());
    WriteBytes(L"\\Flash Disk\\Lookup.tbl", "0,0\r\n10,20\r\n");
    EXPECT_DOUBLE_EQ(10.0, Apply(step, 5).m_Value.AsDouble());
    EXPECT_TRUE(step.IsTableLoaded());

    // The table is kept until a copy marks it as not loaded.
    WriteBytes(L"\\Flash Disk\\Lookup.tbl", "0,0\r\n10,40\r\n");
    // Rewriting the file has no effect while the loaded table is kept. Copying back and forth
    // marks it as not loaded, so the next execution reads the new table and 5 gives 20.
    EXPECT_DOUBLE_EQ(10.0, Apply(step, 5).m_Value.AsDouble());
    TProcStep copy(L"Lookup");
    copy.Copy(step);
    step.Copy(copy);
    EXPECT_FALSE(step.IsTableLoaded());
    EXPECT_DOUBLE_EQ(20.0, Apply(step, 5).m_Value.AsDouble());

    // The host directory must exist before the table is written. A name that already has a path is
    // kept as given, and 0..10 mapped to 0..1 at 5 gives 0.5.
    ASSERT_EQ(0, ::mkdir(HostPath(L"\\SD Card").c_str(), 0755));
    WriteBytes(L"\\SD Card\\t.tbl", "0,0\r\n10,1\r\n");
    TProcStep card(L"Lookup");
    card.m_DataFile = L"\\SD Card\\t.tbl";
    EXPECT_DOUBLE_EQ(0.5, Apply(card, 5).m_Value.AsDouble());
    EXPECT_EQ(CString(L"\\SD Card\\t.tbl"), CString(card.m_DataFile.AsCString()));

    // At recording start the table is loaded from the name as it stands.
    TProcStep start(L"Lookup");
    start.m_DataFile = L"t.tbl";
    // A bare "t.tbl" fails to load here with a warning. Once the name is kTable and that file
    // holds a table, the same call loads it.
    ReportLines lines;
    start.OnRecordingStart();
    EXPECT_FALSE(start.IsTableLoaded());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Lookup table load failed"));
    start.m_DataFile = kTable;
    WriteBytes(kTable, "0,0\r\n1,1\r\n");
    start.OnRecordingStart();
    EXPECT_TRUE(start.IsTableLoaded());
}

TEST(ProcStep, NumericSteps) {
    // Used as a marker: the case expects bad quality and the input value left in place.
    const double kBad = -1e99;  // the reading is marked bad and keeps its value
    const struct {
        const wchar_t* type;
        std::vector<std::pair<const wchar_t*, double>> settings;
        double in;
        int quality;
        double out;
        double tolerance;
    } cases[] = {
        {L"None", {}, 3, qualityGood, 3, 0},
        {L"Poly", {}, 123, qualityGood, 1.0, 0},
        {L"Poly", {}, 0, qualityGood, 1.0, 0},
        {L"Poly", {{L"k1", 2}}, 3, qualityGood, 7, 0},
        {L"Poly", {{L"k0", 0}, {L"k2", 1}, {L"k5", 1}}, 2, qualityGood, 36, 0},
        {L"Poly", {{L"k1", 2}}, 3, qualityBad, 7, 0},  // the quality is not looked at
        {L"Slope-Offset", {}, 3, qualityGood, 3, 0},
        {L"Slope-Offset", {{L"Slope", 2}, {L"Offset", 1}}, 3, qualityUndefined, 7, 0},
        {L"Steinhart-Hart", {}, 10000, qualityGood, 25.0, 0.05},
        {L"Invert", {}, 4, qualityGood, 0.25, 0},
        // No finite result, or an input outside the step's domain: bad.
        {L"Invert", {}, 0, qualityGood, kBad, 0},
        {L"Steinhart-Hart", {}, 0, qualityGood, kBad, 0},
        {L"Steinhart-Hart", {}, -10, qualityGood, kBad, 0},
        {L"Steinhart-Hart", {{L"A", 0}, {L"B", 0}, {L"C", 0}}, 10000, qualityGood, kBad, 0},
        {L"Poly", {{L"k5", 1e300}}, 1e100, qualityGood, kBad, 0},
        {L"Slope-Offset", {}, NAN, qualityGood, kBad, 0},
    };
    for (const auto& c : cases) {
        TProcStep step(c.type);
        for (const auto& [name, value] : c.settings) {
            TProperty* p = nullptr;
            // Settings are found by their setup names. The assignment writes through the pointer
            // into the step itself.
            ASSERT_TRUE(step.GetProperty(name, p));
            *p = value;
        }
        ReportLines lines;
        const CSensorData r = Apply(step, c.in, c.quality);
        if (c.out == kBad) {
            EXPECT_EQ(qualityBad, r.m_Quality) << c.type << " " << c.in;
            // NaN never compares equal to itself, so a NaN input is checked with isnan.
            EXPECT_TRUE(std::isnan(c.in) ? std::isnan(r.m_Value.AsDouble()) : r.m_Value.AsDouble() == c.in);
            EXPECT_TRUE(lines.Contains(L"M1.O1: Stage: ")) << c.type;
        } else {
            EXPECT_NEAR(c.out, r.m_Value.AsDouble(), c.tolerance) << c.type << " " << c.in;
            EXPECT_EQ(c.quality, r.m_Quality) << c.type;
        }
    }
}

namespace {

// Records the name CallProc was last called with. CallProc multiplies by 10 and sets error 42 for
// a negative input, which ErrorText turns into "negative".
CString g_CalledName;

void ProcList(TStringArray& names) { names = {L"Other", L"MyProc"}; }

void CallProc(unsigned long& error, CString name, CSensorData& in, CSensorData& out) {
    g_CalledName = name;
    out.m_Value = in.m_Value.AsDouble() * 10;
    if (in.m_Value.AsDouble() < 0) error = 42;
}

CString ErrorText(unsigned long error) { return error == 42 ? L"negative" : L"?"; }

}  // namespace

TEST(ProcStep, BasicFunctionThroughTheHooks) {
    const wchar_t* missing = L"M1.O1: Stage: Basic processing step does not exist: MyProc";
    // The hooks start cleared, so any name that is not a built-in type is reported as a missing
    // Basic step, with bad quality.
    Engine.ClearHooks();
    {
        // Basic not running: no function exists.
        TProcStep step(L"MyProc");
        ReportLines lines;
        EXPECT_EQ(qualityBad, Apply(step, 2).m_Quality);
        EXPECT_TRUE(lines.Has(REPORT_ERROR, missing));
    }
    Engine.m_lpfnGetProcList = ProcList;
    Engine.m_lpfnCallProc = CallProc;
    Engine.m_lpfnGetErrorString = ErrorText;
    {
        TProcStep step(L"NoSuchProc");
        ReportLines lines;
        EXPECT_EQ(qualityBad, Apply(step, 2).m_Quality);
        EXPECT_TRUE(lines.Has(REPORT_ERROR, L"M1.O1: Stage: Basic processing step does not exist: NoSuchProc"));
    }
    {
        // The name matches ProcList's "MyProc" regardless of case, but CallProc receives the
        // step's own spelling.
        TProcStep step(L"myproc");  // names without regard to case
        EXPECT_EQ(TProcStep::eBasic, step.GetType());
        const CSensorData r = Apply(step, 2);
        EXPECT_DOUBLE_EQ(20.0, r.m_Value.AsDouble());
        EXPECT_EQ(qualityGood, r.m_Quality);
        EXPECT_EQ(CString(L"myproc"), g_CalledName);

        ReportLines lines;
        // A nonzero error from CallProc makes the reading bad, and the report text comes from the
        // error-string hook.
        EXPECT_EQ(qualityBad, Apply(step, -1).m_Quality);
        EXPECT_TRUE(lines.Has(REPORT_ERROR, L"M1.O1: Stage: Basic processing step myproc returned error: negative"));
    }
    // Cleared again so that later tests never call into these functions.
    Engine.ClearHooks();
}

TEST(ProcStep, TypesMethodsAndDefaults) {
    TProcStep step;
    EXPECT_EQ(CString(L"ProcStep"), step.GetSetupTag());
    EXPECT_EQ(TProcStep::eSlopeOffset, step.GetType());
    // A default step is Slope-Offset with 14 properties.
    EXPECT_EQ(14, step.GetPropertyCount());
    const struct {
        const wchar_t* text;
        TProcStep::EProcTypes type;
    } types[] = {{L"None", TProcStep::eNone},        {L"Lookup", TProcStep::eLookup},
                 {L"Poly", TProcStep::ePoly},        {L"Slope-Offset", TProcStep::eSlopeOffset},
                 {L"Steinhart-Hart", TProcStep::eSteinhartHart}, {L"Invert", TProcStep::eInvert},
                 {L"poly", TProcStep::eBasic},       {L"", TProcStep::eBasic}};
    // Built-in names match only in their exact case: "poly" and the empty string both fall through
    // to eBasic.
    for (const auto& t : types) EXPECT_EQ(t.type, TProcStep::GetType(t.text)) << t.text;
    // The loop relies on eNone..eInvert being contiguous enum values.
    for (int i = TProcStep::eNone; i <= TProcStep::eInvert; ++i) {
        step.SetType(static_cast<TProcStep::EProcTypes>(i));
        EXPECT_EQ(i, step.GetType());
    }
    EXPECT_EQ(TProcStep::eLinear, step.GetLookupMethod());
    EXPECT_EQ(TProcStep::eUnknownMethod, TProcStep::GetLookupMethod(L"Cubic"));
    step.SetLookupMethod(TProcStep::eLogLog);
    EXPECT_EQ(CString(L"LogLog"), CString(step.m_Method.AsCString()));
}

TEST(ProcStep, SetPropertyWaitsForItsLocks) {
    TProcStep step(L"Poly");
    // Accepted while no lock is held: k1=2 makes 3 into 1+2*3 = 7.
    EXPECT_EQ(SPE_OK, step.SetProperty(step.m_k1, TValue(2.0)));
    EXPECT_DOUBLE_EQ(7.0, Apply(step, 3).m_Value.AsDouble());

    // Another thread holds the execute lock, then the setup lock.
    for (bool setupLock : {false, true}) {
        std::atomic<bool> held{false}, release{false};
        HANDLE holder = testsupport::Spawn([&] {
            if (setupLock)
                ::Setup.LockWrite(INFINITE);
            else
                step.LockExecute(INFINITE);
            held = true;
            while (!release) std::this_thread::yield();
            if (setupLock)
                ::Setup.UnlockWrite();
            else
                step.UnlockExecute();
        });
        while (!held) std::this_thread::yield();
        // The holder releases only after this call returns, so SetProperty must give up while the
        // lock is still held. The error tells which lock it was, and k1 keeps its value of 2.
        EXPECT_EQ(setupLock ? SPE_SetupLocked : SPE_CannotLockExecution, step.SetProperty(step.m_k1, TValue(5.0)));
        release = true;
        // Waits up to 60 s for the holder thread to finish before its handle is closed.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(holder, 60000));
        CloseHandle(holder);
        EXPECT_DOUBLE_EQ(2.0, step.m_k1.AsDouble());
    }
}
