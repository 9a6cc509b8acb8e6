// Telemetry formatters: a public FUNCTION SELFTIMED_, ALARM_ or RANDOM_ that the "BasicMgr" setup
// names for a medium rewrites the medium's message while the programs run. The hook's two
// integers reach the formatter in reverse order.
#include <gtest/gtest.h>

#include <string>

#include "basic/host/basic.h"
#include "basic/host/internal/manager.h"
#include "platform/files/atomicfile.h"
#include "platform/kernel/vclock.h"
#include "ports/coms.h"
#include "satellite/corvane.h"
#include "satellite/corvanemgr.h"
#include "telemetry/telemetrydevice.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace {

// The board source that Start writes to FMT.BAS. SELFTIMED_DAILY starts from its own name, which
// holds the incoming message, and appends " A,B". RANDOM_Burst replaces the message. ALARM_FAILS
// raises a divide-by-zero. ALARM_MANY (three arguments) and OTHER (no prefix) stay out of the
// lists.
const char* const kFormatters =
    "PUBLIC FUNCTION SELFTIMED_DAILY(A, B)\r\n"
    "  SELFTIMED_DAILY = SELFTIMED_DAILY & \" \" & A & \",\" & B\r\n"
    "END FUNCTION\r\n"
    "PUBLIC FUNCTION RANDOM_Burst(A, B)\r\n"
    "  RANDOM_Burst = \"burst \" & A & \",\" & B\r\n"
    "END FUNCTION\r\n"
    "PUBLIC FUNCTION ALARM_FAILS\r\n"
    "  ALARM_FAILS = 1 / 0\r\n"
    "END FUNCTION\r\n"
    "PUBLIC FUNCTION ALARM_MANY(A, B, C)\r\n"
    "END FUNCTION\r\n"
    "PUBLIC FUNCTION OTHER(A)\r\n"
    "END FUNCTION\r\n";

// A telemetry device of the framework named "GPRS" on COM3, formatting nothing of its own.
class GprsDevice : public TTelemetryDevice {
public:
    // The 3 is the COM port. The hook passes it on, so DAILY turns this device's self-timed text
    // into that text plus " 0,3" in the GPRS device test.
    GprsDevice() : TTelemetryDevice(3) {
        Create();
        Enabled = true;
    }
    // Undoes the constructor's Create.
    ~GprsDevice() override { Destroy(); }
    CString GetAbbrev() override { return L"G"; }
    CString GetName() override { return L"GPRS"; }
    void AddCustomProperties() override {}
    TOutputTag* CreateTag(TOutput&) override { return nullptr; }
};

class BasicFormatters : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is selected at most once, so later tests in the process find it already
        // chosen.
        if (!VirtualClock::IsSelected()) VirtualClock::Select();
    }
    void TearDown() override {
        // Stopping the programs and then restoring the setup defaults keeps formatter names and
        // hooks from reaching the next test. The GOES test shows that InitSetup also clears the
        // transmitter hooks.
        Basic.OnAppExit();
        Basic.InitSetup();
    }
    static void Start() {
        // The file must be replaced before OnAppInit, which loads and runs it.
        ASSERT_TRUE(ReplaceBoardFile(L"\\Flash Disk\\FMT.BAS", kFormatters, std::strlen(kFormatters)));
        Basic.OnAppInit();
        ASSERT_TRUE(Basic.IsRunning());
    }
    // The telemetry devices' hook: (result, device, kind, message, port, 0).
    static bool Device(bool& result, const wchar_t* device, const wchar_t* kind, std::string& text, int port) {
        // The hook is published only while Basic runs: it is null before Start and null again
        // after StopBasic.
        const TPerformBasicFormat hook = g_PerformBasicFormat.load();
        EXPECT_NE(hook, nullptr);
        if (!hook) return false;
        // The hook rewrites a TData in place, so the text is copied in and then copied back by the
        // returned length.
        TData message(text.c_str());
        // Returns whether the device's kind names a formatter, while result says whether that
        // formatter succeeded. With "<None>" it returns false and leaves result and text as they
        // were.
        const bool named = hook(&result, device, kind, message, port, 0);
        text.assign(message(), static_cast<size_t>(message.GetLength()));
        return named;
    }
    testsupport::ReportLines lines;
};

TEST_F(BasicFormatters, TheListsStartWithNoneAndNameFormattersOfAtMostTwoArguments) {
    // Before Start each list holds only "<None>". After it, entry 1 is the name without its prefix
    // and in upper case, so RANDOM_Burst lists as BURST.
    TStringArray names;
    TBasic::GetRandomFunctionList(names);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], L"<None>");
    Start();
    names.clear();
    TBasic::GetRandomFunctionList(names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], L"BURST");
    names.clear();
    TBasic::GetAlarmFunctionList(names);
    ASSERT_EQ(names.size(), 2u);  // not ALARM_MANY
    EXPECT_EQ(names[1], L"FAILS");
    names.clear();
    TBasic::GetSelfTimedFunctionList(names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], L"DAILY");
}

TEST_F(BasicFormatters, AFormatterRewritesTheMessageAndSeesTheIntegersReversed) {
    // Basic is not running yet, so no hook is published.
    EXPECT_EQ(g_PerformBasicFormat.load(), nullptr);
    Start();
    bool result = true;
    std::string text = "msg";
    // "<None>": nothing happens.
    EXPECT_FALSE(Device(result, L"GPRS", L"SELFTIMED", text, 3));
    EXPECT_EQ(text, "msg");
    EXPECT_TRUE(result);

    Basic.SetGPRSSelfTimedFunction(L"DAILY");
    // The device name matches regardless of case ("gprs"). The hook passes (port, 0) = (3, 0), so
    // DAILY sees A = 0 and B = 3, and "msg" becomes "msg 0,3".
    EXPECT_TRUE(Device(result, L"gprs", L"SELFTIMED", text, 3));
    EXPECT_TRUE(result);
    EXPECT_EQ(text, "msg 0,3");

    // The random messenger passes (2, port): the formatter sees (port, 2). "CORVANE" is "GOES".
    Basic.SetGoesRandomFunction(L"Burst");
    TData message("r");
    result = false;
    // This calls the manager directly: the integers (2, 5) reach Burst as A = 5 and B = 2, giving
    // "burst 5,2".
    EXPECT_TRUE(TBasicMgr::Get().FormatMessage(result, L"CORVANE", L"RANDOM", message, 2, 5));
    EXPECT_TRUE(result);
    EXPECT_EQ(std::string(message(), static_cast<size_t>(message.GetLength())), "burst 5,2");

    // A formatter that fails, or that the source does not define: the message stays, false.
    Basic.SetIridiumAlarmFunction(L"FAILS");
    text = "alarm";
    result = true;
    // A formatter is named, so the call returns true. The division fails, so result turns false
    // and the text is kept.
    EXPECT_TRUE(Device(result, L"Iridium", L"ALARM", text, 4));
    EXPECT_FALSE(result);
    EXPECT_EQ(text, "alarm");
    // GONE is named but FMT.BAS does not define it, which gives the same outcome as a failing
    // formatter.
    Basic.SetIridiumAlarmFunction(L"GONE");
    result = true;
    EXPECT_TRUE(Device(result, L"Iridium", L"ALARM", text, 4));
    EXPECT_FALSE(result);
    EXPECT_EQ(text, "alarm");

    // With no transmitter the GOES hooks change nothing.
    TBasicMgr::Get().SetGoesHooks(true);

    Basic.StopBasic();
    EXPECT_EQ(g_PerformBasicFormat.load(), nullptr);
}

TEST_F(BasicFormatters, ATelemetryDeviceNamedGPRSSendsWhatTheFormatterMade) {
    Start();
    GprsDevice device;
    TData message;
    // The device's own text and return value without a formatter are the baseline that the later
    // calls are compared against.
    const bool unformatted = device.FormatSelfTimed(message, TTime::GetCurrentTime(), 1);
    const std::string plain(message(), static_cast<size_t>(message.GetLength()));

    Basic.SetGPRSSelfTimedFunction(L"DAILY");
    message = TData();
    EXPECT_TRUE(device.FormatSelfTimed(message, TTime::GetCurrentTime(), 1));
    EXPECT_EQ(std::string(message(), static_cast<size_t>(message.GetLength())), plain + " 0,3");

    Basic.SetGPRSSelfTimedFunction(L"<None>");
    message = TData();
    EXPECT_EQ(device.FormatSelfTimed(message, TTime::GetCurrentTime(), 1), unformatted);
    EXPECT_EQ(std::string(message(), static_cast<size_t>(message.GetLength())), plain);
}

TEST_F(BasicFormatters, TheFirstTransmittersHooksFollowTheGoesFormatters) {
    if (!Coms.IsPort(4)) {
        ASSERT_TRUE(Coms.AddPort(4, L"", nullptr, nullptr));
    }
    TComs::FixedInternalPorts(false);
    CorvaneMgr.OnAppInit();
    ASSERT_EQ(SET, Coms.RegisterDevice(4, L"CORVANE"));
    CorvaneMgr.LockRead();
    TCorvane* c = CorvaneMgr.GetCount() > 0 ? CorvaneMgr.GetAt(0) : nullptr;
    CorvaneMgr.UnlockRead();
    ASSERT_NE(c, nullptr);

    Start();
    // Start alone sets no transmitter hook. A hook is installed only when its GOES setting names a
    // formatter, and only for that setting.
    EXPECT_EQ(c->m_SelfTimed.m_pFormatHook.load(), nullptr);
    EXPECT_EQ(c->m_Random.m_pFormatHook.load(), nullptr);
    Basic.SetGoesRandomFunction(L"Burst");
    EXPECT_EQ(c->m_SelfTimed.m_pFormatHook.load(), nullptr);
    ASSERT_NE(c->m_Random.m_pFormatHook.load(), nullptr);
    // The random messenger passes (2, port).
    TData message("r");
    // The random hook takes (message, 2, port), so Burst sees A = 4 and B = 2.
    EXPECT_TRUE(c->m_Random.m_pFormatHook.load()(message, 2, 4));
    EXPECT_EQ(std::string(message(), static_cast<size_t>(message.GetLength())), "burst 4,2");
    // The self-timed messenger passes (port, 0).
    Basic.SetGoesSelfTimedFunction(L"DAILY");
    ASSERT_NE(c->m_SelfTimed.m_pFormatHook.load(), nullptr);
    message = TData("st");
    // The self-timed hook takes (message, port, 0), so "st" becomes "st 0,4".
    EXPECT_TRUE(c->m_SelfTimed.m_pFormatHook.load()(message, 4, 0));
    EXPECT_EQ(std::string(message(), static_cast<size_t>(message.GetLength())), "st 0,4");

    // "<None>" removes only the random hook, and naming Burst again restores it.
    Basic.SetGoesRandomFunction(L"<None>");
    EXPECT_EQ(c->m_Random.m_pFormatHook.load(), nullptr);
    EXPECT_NE(c->m_SelfTimed.m_pFormatHook.load(), nullptr);
    Basic.SetGoesRandomFunction(L"Burst");
    EXPECT_NE(c->m_Random.m_pFormatHook.load(), nullptr);
    // The setup's defaults remove them; a stop too.
    Basic.InitSetup();
    EXPECT_EQ(c->m_Random.m_pFormatHook.load(), nullptr);
    EXPECT_EQ(c->m_SelfTimed.m_pFormatHook.load(), nullptr);
    Basic.SetGoesRandomFunction(L"Burst");
    // Stopping Basic removes even a hook that was named just before.
    Basic.StopBasic();
    EXPECT_EQ(c->m_Random.m_pFormatHook.load(), nullptr);

    testsupport::OnThread([] { return Coms.UnRegisterDevice(4, false); });
    testsupport::OnThread([] {
        CorvaneMgr.OnAppExit();
        return 0;
    });
}

}  // namespace
