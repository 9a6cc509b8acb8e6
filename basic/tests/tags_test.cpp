// Tags, alarms and alerts from Basic: current-data tags by name (values counted from 1), settings
// by property path when the name is no tag, the alarm and alert bits of tags, the station's alarm
// and alerts in BXP and the alarm state of the telemetry devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/services/dctag.h"
#include "base/values/value.h"
#include "basic/tests/basicrunner.h"
#include "bxpsupport/bxp.h"
#include "setup/propertypaths.h"
#include "telemetry/telemetryapi.h"
#include "telemetry/telemetrydevice.h"

namespace {

using basictest::BasicStation;

// A tag of the test's own: its values with their type codes, a quality for all, the alarm word,
// and what it was asked.
class TestTag : public TDCTag {
public:
    // One value of the tag: the type code SetTag and GetTag pass, together with the value itself.
    struct Slot {
        int type;
        TValue value;
    };
    // A single quality applies to every value. Bad is built with quality 1, which makes Basic
    // report error 24 while still giving the value.
    TestTag(const wchar_t* name, std::vector<Slot> values, int quality = 0)
        : m_Values(std::move(values)), m_nQuality(quality) {
        SetName(name);
    }
    ~TestTag() override { Unlist(); }

    int GetNumValues() override { return static_cast<int>(m_Values.size()); }
    int GetAlarm() override { return alarm; }
    void SetAlarm(int a) override { alarm = a; }
    // Indices are zero-based and range-checked. Basic's TAG("Level", 1) and TAG("Level", 0) both
    // arrive as index 0, while TAG("Level", 3) gives index 2, which fails with 23.
    bool GetTag(int index, int& type, TValue& value, int& quality) override {
        if (index < 0 || index >= static_cast<int>(m_Values.size())) return false;
        type = m_Values[static_cast<size_t>(index)].type;
        value = m_Values[static_cast<size_t>(index)].value;
        quality = m_nQuality;
        return true;
    }
    // Each accepted write is recorded with its index, type code and second before the slot is
    // replaced, so tests can check the type codes passed.
    bool SetTag(int index, int type, TValue value, int second) override {
        if (index < 0 || index >= static_cast<int>(m_Values.size())) return false;
        sets.push_back({index, type, second});
        m_Values[static_cast<size_t>(index)] = {type, value};
        return true;
    }
    // The comma operator counts the call and then returns answer. Setting answer false makes
    // MEASURE, STARTTAG and STOPTAG raise 23.
    bool StartTag() override { return ++starts, answer; }
    bool StopTag() override { return ++stops, answer; }
    bool EvalTag() override { return ++evals, answer; }
    bool IsCurDataTag() override { return true; }
    bool IsViewableTag() override { return true; }

    struct Set {
        int index, type, second;
    };
    std::vector<Set> sets;
    int alarm = 0;
    int starts = 0, stops = 0, evals = 0;
    bool answer = true;

private:
    std::vector<Slot> m_Values;
    int m_nQuality;
};

// Settings under "ZT": ZT1.Prop holds an integer.
class TestProperties : public TSetupPropertyProvider {
public:
    // The provider answers only under "ZT", and Get and Set accept only index "1" with rest
    // "Prop". Any other path returns property not found, which Basic reports as 23.
    TestProperties() : TSetupPropertyProvider(L"ZT") {}
    ESetupPropertyError Get(CString index, CString rest, TValue& value) override {
        if (index != L"1" || rest != L"Prop") return SPE_PropertyNotFound;
        value = prop;
        return SPE_OK;
    }
    ESetupPropertyError Set(CString index, CString rest, TValue& value) override {
        if (index != L"1" || rest != L"Prop") return SPE_PropertyNotFound;
        prop = value.AsInteger();
        return SPE_OK;
    }
    int prop = 42;
};

// A telemetry device on a com port.
class TestDevice : public TTelemetryDevice {
public:
    // The device is created and enabled on the given com port. The destructor destroys it, so it
    // exists only within its scope.
    explicit TestDevice(int port) : TTelemetryDevice(port) {
        Create();
        Enabled = true;
    }
    ~TestDevice() override { Destroy(); }
    CString GetAbbrev() override { return L"TD"; }
    CString GetName() override { return L"TestDevice"; }
    void AddCustomProperties() override {}
    TOutputTag* CreateTag(TOutput&) override { return nullptr; }
    // The enable and disable calls are counted and then passed on to the base class, so the
    // device's alarm state still changes as usual.
    void EnableAlarm() override {
        ++enables;
        TTelemetryDevice::EnableAlarm();
    }
    void DisableAlarm() override {
        ++disables;
        TTelemetryDevice::DisableAlarm();
    }
    int enables = 0, disables = 0;
};

class BasicTags : public ::testing::Test {
protected:
    // The BXP alert is cleared and BXP and telemetry alarms are re-enabled. Each test therefore
    // starts with alerts off and alarms enabled, even after DISABLEALERT.
    void SetUp() override {
        if (!VirtualClock::IsSelected()) VirtualClock::Select();
        BXP.ClearAlert(0);
        BXP.EnableAlarm();
        EnableTelemetryAlarm();
    }
    void TearDown() override { BXP.ClearAlert(0); }

    // Runs the body as the function Test under ON ERROR RESUME NEXT; its result as text.
    std::string Run(const std::string& body) {
        BasicStation station;
        const std::string source =
            "PUBLIC FUNCTION Test\r\n  ON ERROR RESUME NEXT\r\n  Test = \"\"\r\n" + body + "\r\nEND FUNCTION\r\n";
        if (!station.Load({{"TEST.BAS", source}})) return station.CompileResult();
        station.Run();
        TBasicValue result;
        const int error = station.Call(L"Test", {}, &result);
        return basictest::BytesOf(result) + (error ? " error " + std::to_string(error) : "");
    }

    // Level holds a type-8 value 1.5 and a type-3 value 2. Name holds type-9 text. Bad has quality
    // 1.
    TestTag level{L"Level", {{8, TValue(1.5)}, {3, TValue(2)}}};
    TestTag text{L"Name", {{9, TValue(L"abc")}}};
    TestTag bad{L"Bad", {{8, TValue(7.25)}}, 1};
    TestProperties props;
};

TEST_F(BasicTags, TagReadsValuesAndSettings) {
    const struct {
        const char* body;
        const char* result;
    } cases[] = {
        {"  Test = TAG(\"Level\", 1) & \",\" & TAG(\"Level\", 0) & \",\" & TAG(\"Level\", 2) & \",\" & ERR", "1.5,1.5,2,0"},
        {"  Test = TAG(\"level\") & \",\" & TAG(\"Name\") & \",\" & ERR", "1.5,abc,0"},
        {"  X = TAG(\"Bad\")\r\n  Test = X & \",\" & ERR", "7.25,24 error 24"},
        {"  X = TAG(\"ZT1.Prop\")\r\n  Test = X & \",\" & ERR", "42,0"},
        {"  X = TAG(\"Nothing.Here\")\r\n  Test = X & \",\" & ERR", "0,23 error 23"},
        {"  X = TAG(\"Level\", 3)\r\n  Test = X & \",\" & ERR", "0,23 error 23"},
        {"  TAG(\"Level\", 2) = 70000\r\n  Test = TAG(\"Level\", 2) & \",\" & ERR", "70000,0"},
        {"  TAG(\"ZT1.Prop\") = 5\r\n  Test = ERR & \",\" & TAG(\"ZT1.Prop\")", "0,5"},
        {"  TAG(\"Nothing.Here\") = 5\r\n  Test = ERR", "23 error 23"},
    };
    // The cases show that names match regardless of case ("level"), and that a property path is
    // tried when no tag has the name. An unknown name or an out-of-range index gives 0 with error
    // 23. A write of 70000 is read back whole.
    for (const auto& c : cases) EXPECT_EQ(Run(c.body), c.result) << c.body;
}

TEST_F(BasicTags, SetTagPassesTheTypeCodes) {
    // A Double passes type 8 and a String type 9, replacing the Double in slot 0. NOW and an
    // integer both pass type 3. Second is always 0.
    EXPECT_EQ(Run("  TAG(\"Level\", 1) = 1.5\r\n  TAG(\"Level\", 1) = \"t\"\r\n  TAG(\"Level\", 2) = NOW\r\n"
                  "  TAG(\"Level\", 2) = 70000\r\n  Test = TAG(\"Level\", 1) & \",\" & TAG(\"Level\", 2)"),
              "t,70000");
    ASSERT_EQ(level.sets.size(), 4u);
    const int want[][2] = {{0, 8}, {0, 9}, {1, 3}, {1, 3}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(level.sets[i].index, want[i][0]) << i;
        EXPECT_EQ(level.sets[i].type, want[i][1]) << i;
        EXPECT_EQ(level.sets[i].second, 0) << i;
    }
    // A Time is passed as its ArgInteger (0).
    EXPECT_EQ(Run("  TAG(\"Level\", 2) = NOW\r\n  Test = TAG(\"Level\", 2)"), "0");
}

TEST_F(BasicTags, AlarmAndAlertBitsOfATag) {
    // With every alarm bit set, CLEARALARM without a number clears 259, which is 1 | 2 | 256.
    // CLEARALERT clears the same bits shifted up by 16.
    level.alarm = -1;
    EXPECT_EQ(Run("  CLEARALARM \"Level\"\r\n  Test = ERR"), "0");
    EXPECT_EQ(static_cast<uint32_t>(level.alarm), 0xFFFFFFFFu & ~259u);
    level.alarm = -1;
    EXPECT_EQ(Run("  CLEARALERT \"Level\"\r\n  Test = ERR"), "0");
    EXPECT_EQ(static_cast<uint32_t>(level.alarm), 0xFFFFFFFFu & ~(259u << 16));
    level.alarm = 0;
    // RAISEALERT without a number sets alert 1, so alerts 2 and 1 give 3 << 16. INALARM and
    // INALERT answer -1 or 0, which makes "-10-100". A tag alarm also puts BXP in alarm.
    EXPECT_EQ(Run("  RAISEALARM \"Level\", 4\r\n  RAISEALERT \"Level\", 2\r\n  RAISEALERT \"Level\"\r\n"
                  "  Test = INALARM(\"Level\", 4) & INALARM(\"Level\", 8) & INALERT(\"Level\", 2) & INALERT(\"Level\", 4) & ERR"),
              "-10-100");
    EXPECT_EQ(level.alarm, 4 | (3 << 16));
    EXPECT_TRUE(BXP.InAlarm());
    EXPECT_EQ(Run("  CLEARALARM \"Level\", 4\r\n  CLEARALERT \"Level\", 3\r\n  Test = INALARM(\"Level\") & ERR"), "00");
    EXPECT_EQ(level.alarm, 0);
    // For an unknown tag, every statement sets ERR to 23 and INALARM gives 0.
    EXPECT_EQ(Run("  RAISEALARM \"Nobody\", 1\r\n  A = ERR\r\n  CLEARALARM \"Nobody\"\r\n  B = ERR\r\n"
                  "  X = INALARM(\"Nobody\", 1)\r\n  Test = A & B & ERR & X"),
              "2323230 error 23");
}

TEST_F(BasicTags, AlertsReachTheTelemetryDeviceOfTheirPortOrBXP) {
    {
        // With a device on com 3, alert 3 goes to that device, not to BXP alert 3. RAISEALERT 0
        // and RAISEALERT without a number reach both the device and BXP.
        TestDevice com3(3);
        EXPECT_EQ(Run("  RAISEALERT 3\r\n  Test = ERR"), "0");
        EXPECT_TRUE(com3.InAlarm());
        EXPECT_FALSE(BXP.InAlert(3));
        EXPECT_EQ(Run("  CLEARALERT 3"), "");
        EXPECT_FALSE(com3.InAlarm());

        EXPECT_EQ(Run("  RAISEALERT 0"), "");
        EXPECT_TRUE(com3.InAlarm());
        EXPECT_TRUE(BXP.InAlert(5));
        EXPECT_EQ(Run("  CLEARALERT"), "");
        EXPECT_FALSE(com3.InAlarm());
        EXPECT_FALSE(BXP.InAlert(0));

        EXPECT_EQ(Run("  RAISEALERT"), "");
        EXPECT_TRUE(com3.InAlarm());
        EXPECT_TRUE(BXP.InAlert(1));
        EXPECT_EQ(Run("  Test = INALERT & INALERT(0)"), "-1-1");
        EXPECT_EQ(Run("  CLEARALERT 0"), "");
        EXPECT_FALSE(com3.InAlarm());

        // DISABLEALERT turns off BXP alarms and disables the device once. ENABLEALERT restores
        // both.
        EXPECT_EQ(Run("  DISABLEALERT"), "");
        EXPECT_FALSE(BXP.AlarmsEnabled());
        EXPECT_EQ(com3.disables, 1);
        EXPECT_EQ(Run("  ENABLEALERT"), "");
        EXPECT_TRUE(BXP.AlarmsEnabled());
        EXPECT_EQ(com3.enables, 1);
    }
    // No device on the port: the BXP alert of that number.
    // One argument: alert 1 when it is not 0, any alert when it is.
    EXPECT_EQ(Run("  RAISEALERT 3\r\n  Test = INALERT(1) & INALERT(0)"), "0-1");
    EXPECT_TRUE(BXP.InAlert(3));
    EXPECT_FALSE(BXP.InAlert(1));
    EXPECT_EQ(Run("  CLEARALERT 3\r\n  Test = INALERT(0)"), "0");
    EXPECT_FALSE(BXP.InAlert(3));
    // A Double is a tag's name.
    EXPECT_EQ(Run("  RAISEALERT 2.0\r\n  Test = ERR"), "23 error 23");
}

// Each statement reaches the tag once: MEASURE calls EvalTag, STARTTAG calls StartTag and STOPTAG
// calls StopTag. A false answer, or an unknown name, makes each of them set ERR to 23.
TEST_F(BasicTags, MeasureStartAndStopReachTheTag) {
    EXPECT_EQ(Run("  MEASURE \"Level\"\r\n  A = ERR\r\n  STARTTAG \"Level\"\r\n  B = ERR\r\n  STOPTAG \"Level\"\r\n"
                  "  Test = A & B & ERR"),
              "000");
    EXPECT_EQ(level.evals, 1);
    EXPECT_EQ(level.starts, 1);
    EXPECT_EQ(level.stops, 1);
    level.answer = false;
    EXPECT_EQ(Run("  MEASURE \"Level\"\r\n  A = ERR\r\n  STARTTAG \"Level\"\r\n  B = ERR\r\n  STOPTAG \"Level\"\r\n"
                  "  Test = A & B & ERR"),
              "232323 error 23");
    EXPECT_EQ(Run("  MEASURE \"Nobody\"\r\n  A = ERR\r\n  STARTTAG \"Nobody\"\r\n  B = ERR\r\n  STOPTAG \"Nobody\"\r\n"
                  "  Test = A & B & ERR"),
              "232323 error 23");
}

}  // namespace
