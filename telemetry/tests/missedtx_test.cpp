/*
 * Tests the list of missed transmission times a device keeps, indexed by slot and mirrored as
 * binary registry values under one key per device, and the C functions that act on every telemetry
 * device. The helpers read and write that key directly, so a test can check what a device stored
 * or plant what it will load. The fixture runs on a virtual clock at 12:00; the last two tests use
 * real threads to show that clearing the lists waits for recording devices without locking out the
 * C functions or a device being deleted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "base/services/regaccess.h"
#include "bxpsupport/bxp.h"
#include "platform/files/registry.h"
#include "platform/text/errors.h"
#include "telemetrytest.h"
#include "testsupport/process.h"
#include "testsupport/threads.h"

using namespace telemetrytest;

namespace {

// A day in milliseconds, the unit of TTime ticks used throughout.
constexpr int64_t kDay = 86400000;
// The key the tests' XDevice stores under; its last element matches the device name X.
const wchar_t kKey[] = L"System\\Brenik\\Retransmit\\X";

bool KeyExists(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The stored bytes of one value; empty when there is none.
std::string Value(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    BYTE data[64];
    DWORD size = sizeof data, type = 0;
    const LONG r = RegQueryValueEx(key, name, nullptr, &type, data, &size);
    RegCloseKey(key);
    // A missing value, a non-binary one or a failed read all give an empty string, which no stored
    // time equals since each holds eight bytes.
    return r == ERROR_SUCCESS && type == REG_BINARY ? std::string(reinterpret_cast<char*>(data), size) : std::string();
}

void Put(const wchar_t* name, DWORD type, const std::string& bytes) {
    HKEY key = Registry::CreateKey(HKEY_LOCAL_MACHINE, kKey);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(RegSetValueEx(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    Registry::CloseKey(key);
}

// The eight bytes of the ticks in machine order, the form a device writes for each missed time.
std::string Bytes(int64_t ms) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &ms, 8);
    return s;
}

class MissedTx : public ::testing::Test {
protected:
    void SetUp() override { enginetest::UseVirtualClockAt(At(12, 0, 0)); }
    TTime Now() { return TTime::GetCurrentTime(); }
};

}  // namespace

TEST_F(MissedTx, NothingStoredWithoutRetransmit) {
    XDevice d;
    d.TxRetransmit = false;
    // With retransmit off the time is dropped and not even the key is created.
    d.SetMissedTxTime(At(11, 0, 0), 0);
    EXPECT_TRUE(d.GetMissedTxTimes().empty());
    EXPECT_FALSE(KeyExists(kKey));
    d.TxRetransmit = true;
    d.SetMissedTxTime(At(11, 0, 0), 0);
    EXPECT_EQ(Value(L"TimeOfFirstMissedTx-0"), Bytes(At(11, 0, 0).GetTicks()));
}

TEST_F(MissedTx, IndexBeyondTheEnd) {
    testsupport::ReportLines lines(testsupport::kAllLevels);
    XDevice d;
    EXPECT_EQ(d.GetMissedTxTime(0), TTime());
    // Setting slot 3 on an empty list grows it with empty times up to the slot; reads past the end
    // or below zero give an empty time.
    d.SetMissedTxTime(At(11, 0, 0), 3);
    EXPECT_EQ(d.GetMissedTxTimes(), (std::vector<TTime>{TTime(), TTime(), TTime(), At(11, 0, 0)}));
    // Empty slots never count as the oldest.
    EXPECT_EQ(d.GetOldestMissedTxTime(), At(11, 0, 0));
    EXPECT_EQ(d.GetMissedTxTime(3), At(11, 0, 0));
    EXPECT_EQ(d.GetMissedTxTime(4), TTime());
    EXPECT_EQ(d.GetMissedTxTime(-1), TTime());
    EXPECT_TRUE(lines.Contains(L"X COM3:: Saved missed tx time, idx=3, t="));
    // A negative index is refused, not grown into.
    d.SetMissedTxTime(At(11, 0, 0), -2);
    EXPECT_EQ(d.GetMissedTxTimes().size(), 4u);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"X COM3:: Failed saving missed tx time, idx=-2"));
}

TEST_F(MissedTx, OldestAndTheSevenDayRule) {
    XDevice d;
    // Slots 2, 0 and 1: the empty time in slot 1 is skipped, so the oldest is five days back.
    d.SetMissedTxTime(Now() - 5 * kDay, 2);
    d.SetMissedTxTime(Now() - 2 * kDay, 0);
    d.SetMissedTxTime(TTime(), 1);
    EXPECT_EQ(d.GetOldestMissedTxTime(), Now() - 5 * kDay);

    // Ten days old: moved by whole hours to just inside the last seven days.
    const TTime old = Now() - 10 * kDay - 20 * 60000;  // 11:40, ten days ago
    d.SetMissedTxTime(old, 1);
    // The read steps the stored time forward by whole hours to the first step at or after the
    // seven-day mark: from 11:40 ten days ago, 73 hours later is 12:40 seven days ago, since 11:40
    // would still be outside.
    const TTime moved = d.GetMissedTxTime(1);
    EXPECT_EQ(moved, Now() - 7 * kDay + 40 * 60000);
    EXPECT_EQ((moved - old).GetTicks() % 3600000, 0);
    EXPECT_EQ(d.GetOldestMissedTxTime(), moved);
    EXPECT_EQ(d.GetMissedTxTimes()[1], old);  // the stored entry stays

    // No interval to move it by: it is given as it is.
    for (const wchar_t* interval : {L"00:00:00", L"junk"}) {
        d.TxInterval = interval;
        EXPECT_EQ(d.GetMissedTxTime(1), old);
    }
    // A damaged time far in the past ends too.
    d.TxInterval = L"00:00:01";
    // INT64_MIN + 5 with a one-second interval still comes back no earlier than seven days ago.
    d.SetMissedTxTime(TTime(INT64_MIN + 5), 4);
    EXPECT_GE(d.GetMissedTxTime(4), Now() - 7 * kDay);
}

TEST_F(MissedTx, LoadFromTheRegistry) {
    // Only names with a number after a dash and binary values of eight bytes, or sixteen, load;
    // the seventeen-byte value, the DWORD, the name without a number and the one whose number is
    // too large are skipped, and A-4x still loads into slot 4.
    Put(L"TimeOfFirstMissedTx-12", REG_BINARY, Bytes(At(9, 0, 0).GetTicks()));
    Put(L"TimeOfFirstMissedTx", REG_BINARY, Bytes(At(8, 0, 0).GetTicks()));
    Put(L"TimeOfFirstMissedTx-1", REG_BINARY, Bytes(At(7, 0, 0).GetTicks()) + std::string(9, 'x'));  // 17 bytes
    Put(L"TimeOfFirstMissedTx-2", REG_BINARY, Bytes(At(6, 0, 0).GetTicks()) + std::string(8, 'x'));  // 16 bytes
    Put(L"TimeOfFirstMissedTx-3", REG_DWORD, std::string(4, '\1'));
    Put(L"TimeOfFirstMissedTx-99999999999", REG_BINARY, Bytes(At(5, 0, 0).GetTicks()));
    Put(L"A-4x", REG_BINARY, Bytes(At(4, 0, 0).GetTicks()));
    testsupport::ReportLines lines(testsupport::kAllLevels);
    XDevice d;
    d.LoadMissedTxTimes();
    // The highest index loaded sets the size: thirteen slots, the unplanted ones empty.
    std::vector<TTime> expected(13);
    expected[12] = At(9, 0, 0);
    expected[2] = At(6, 0, 0);
    expected[4] = At(4, 0, 0);
    EXPECT_EQ(d.GetMissedTxTimes(), expected);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"X COM3:: LoadMissedTxTimes()"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"X COM3:: Malformed value name, missed tx time: TimeOfFirstMissedTx"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG,
                          L"X COM3:: Malformed value name, missed tx time: TimeOfFirstMissedTx-99999999999"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"X COM3:: Loaded missed tx time, idx=12, t=" + At(9, 0, 0).FormatDateTime()));
    EXPECT_EQ(lines.Count(L"X COM3:: Loaded missed tx time"), 0);
    // No key: nothing loaded, nothing lost.
    d.ClearMissedTxTimes();
    EXPECT_FALSE(KeyExists(kKey));
    d.LoadMissedTxTimes();
    EXPECT_TRUE(d.GetMissedTxTimes().empty());
}

TEST_F(MissedTx, SurvivesARestart) {
    // Another process of the station stores two missed times and ends.
    const pid_t pid = testsupport::Fork([] {
        XDevice d;
        d.SetMissedTxTime(At(10, 0, 0), 0);
        d.SetMissedTxTime(At(11, 0, 0), 2);
        return 0;
    });
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    testsupport::ReportLines lines(testsupport::kAllLevels);
    XDevice d;
    d.LoadMissedTxTimes();
    EXPECT_EQ(d.GetMissedTxTimes(), (std::vector<TTime>{At(10, 0, 0), TTime(), At(11, 0, 0)}));
    // Each loaded slot is logged exactly once.
    EXPECT_EQ(lines.Count(REPORT_DEBUG, L"X COM3:: Loaded missed tx time, idx=0, t=" + At(10, 0, 0).FormatDateTime()),
              1);
    EXPECT_EQ(lines.Count(REPORT_DEBUG, L"X COM3:: Loaded missed tx time, idx=2, t=" + At(11, 0, 0).FormatDateTime()),
              1);
}

TEST_F(MissedTx, CheckClearWhileRecording) {
    // The times are cleared only while recording runs and the device is disabled or not
    // retransmitting; without recording they are kept.
    const struct {
        bool recording, enabled, retransmit, cleared;
    } cases[] = {
        {false, false, false, false},
        {true, true, true, false},
        {true, false, true, true},
        {true, true, false, true},
    };
    for (const auto& c : cases) {
        XDevice d;
        d.SetMissedTxTime(At(11, 0, 0), 0);
        d.Enabled = c.enabled;
        d.TxRetransmit = c.retransmit;
        if (c.recording) Engine.Start(false);
        d.CheckClearMissedTxTimes();
        EXPECT_EQ(d.GetMissedTxTimes().empty(), c.cleared) << c.recording << c.enabled << c.retransmit;
        // The registry key goes with the list.
        EXPECT_EQ(KeyExists(kKey), !c.cleared);
        if (c.recording) enginetest::StopRecording();
        // Cleared so the next case, which uses the same key, starts empty.
        d.ClearMissedTxTimes();
    }
}

TEST_F(MissedTx, CFunctions) {
    // No device at all.
    EXPECT_FALSE(SignalTelemetryAlarm(0, true));
    EXPECT_FALSE(ResetTelemetryAlarm(0));
    EXPECT_FALSE(IsTelemetrySupported(0));
    EXPECT_FALSE(IsTelemetryInAlarm(0));

    // a and b share port 2: a call for port 2 reaches only a, the first, while port 0 reaches all
    // three.
    XDevice a(2), b(2), c(5);
    for (XDevice* d : {&a, &b, &c}) d->Enabled = true;
    const struct {
        const char* call;
        std::function<bool()> op;
        bool result;
        bool a, b, c;  // in alarm afterwards
    } steps[] = {
        {"signal port 2", [] { return SignalTelemetryAlarm(2, true); }, true, true, false, false},
        {"signal port 7", [] { return SignalTelemetryAlarm(7, true); }, false, true, false, false},
        {"in alarm port 5", [] { return IsTelemetryInAlarm(5); }, false, true, false, false},
        {"in alarm any", [] { return IsTelemetryInAlarm(0); }, true, true, false, false},
        {"signal all", [] { return SignalTelemetryAlarm(0, false); }, true, true, true, true},
        {"reset port 2", [] { return ResetTelemetryAlarm(2); }, true, false, true, true},
        {"reset port 9", [] { return ResetTelemetryAlarm(9); }, false, false, true, true},
        {"reset all", [] { return ResetTelemetryAlarm(0); }, true, false, false, false},
        {"supported 5", [] { return IsTelemetrySupported(5); }, true, false, false, false},
        {"supported 0", [] { return IsTelemetrySupported(0); }, false, false, false, false},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.op(), s.result) << s.call;
        EXPECT_EQ(a.InAlarm(), s.a) << s.call;
        EXPECT_EQ(b.InAlarm(), s.b) << s.call;
        EXPECT_EQ(c.InAlarm(), s.c) << s.call;
    }
    // Supported on port 0 was false for the three COM devices and turns true once a device on port
    // 0 exists.
    XDevice lan(0);
    EXPECT_TRUE(IsTelemetrySupported(0));
}

TEST_F(MissedTx, EnableAndDisableOnChangeOnly) {
    XDevice a, b(4);
    EXPECT_TRUE(IsTelemetryAlarmEnabled());
    EXPECT_TRUE(a.IsAlarmEnabled());
    // Enabling what is already enabled calls no device; of two disables and two enables, only the
    // first of each reaches the devices, once per device.
    EnableTelemetryAlarm();
    EXPECT_EQ(a.enableCalls, 0);
    DisableTelemetryAlarm();
    DisableTelemetryAlarm();
    EXPECT_FALSE(a.IsAlarmEnabled());
    EnableTelemetryAlarm();
    EnableTelemetryAlarm();
    for (XDevice* d : {&a, &b}) {
        EXPECT_EQ(d->disableCalls, 1);
        EXPECT_EQ(d->enableCalls, 1);
    }
    EXPECT_TRUE(IsTelemetryAlarmEnabled());
}

TEST_F(MissedTx, StoppingRecordingForgetsEverything) {
    XDevice a, b(4);
    a.SetMissedTxTime(At(11, 0, 0), 0);
    b.SetMissedTxTime(At(10, 0, 0), 1);
    // A key of a device that is gone goes as well.
    Registry::CloseKey(Registry::CreateKey(HKEY_LOCAL_MACHINE, L"System\\Brenik\\Retransmit\\Old"));
    ASSERT_TRUE(KeyExists(L"System\\Brenik\\Retransmit"));
    testsupport::ReportLines lines(testsupport::kAllLevels);
    // Starting recording keeps the keys; stopping it runs the engine stop hook, which clears every
    // device's list and deletes the whole Retransmit key while the key above stays.
    Engine.Start(false);
    EXPECT_TRUE(KeyExists(L"System\\Brenik\\Retransmit"));
    enginetest::StopRecording();
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"TEngineStopHook::OnEngineStop()"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"ClearMissedTxTimes()"));
    EXPECT_FALSE(KeyExists(L"System\\Brenik\\Retransmit"));
    EXPECT_TRUE(KeyExists(L"System\\Brenik"));
    EXPECT_TRUE(a.GetMissedTxTimes().empty());
    EXPECT_TRUE(b.GetMissedTxTimes().empty());
}

// Real time: the clear polls the device's recording flag while the test goes on.
TEST(MissedTxWalk, ClearDoesNotBlockTheDevices) {
    XDevice d;
    d.m_bRecordingActive = true;  // the device still records: the clear waits for it
    d.SetMissedTxTime(At(11, 0, 0), 0);
    testsupport::ReportLines lines(testsupport::kAllLevels);
    // On its own thread because the clear does not return while d records; the log line shows it
    // has started its walk.
    HANDLE clear = testsupport::Spawn([] { ClearMissedTxTimes(); });
    ASSERT_TRUE(lines.WaitFor(L"ClearMissedTxTimes()"));
    // While it waits, the device's thread reads the switch and the C functions take the list.
    bool enabled = false, signalled = false;
    // Reading the alarm switch and resetting the alarm on port 3, the default device's, must
    // finish while the clear is still waiting.
    HANDLE device = testsupport::Spawn([&] {
        enabled = d.IsAlarmEnabled();
        signalled = ResetTelemetryAlarm(3);
    });
    EXPECT_EQ(WaitForSingleObject(device, 30000), WAIT_OBJECT_0);
    CloseHandle(device);
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(signalled);
    // The clear is still blocked and d keeps its time until recording ends.
    EXPECT_FALSE(testsupport::Ended(clear));
    EXPECT_EQ(d.GetMissedTxTimes().size(), 1u);
    d.m_bRecordingActive = false;
    EXPECT_EQ(WaitForSingleObject(clear, 30000), WAIT_OBJECT_0);
    CloseHandle(clear);
    EXPECT_TRUE(d.GetMissedTxTimes().empty());
}

TEST(MissedTxWalk, DeviceGoesOnlyAfterTheWalkPassedIt) {
    auto* d = new XDevice;
    d->m_bRecordingActive = true;
    testsupport::ReportLines lines(testsupport::kAllLevels);
    HANDLE clear = testsupport::Spawn([] { ClearMissedTxTimes(); });
    ASSERT_TRUE(lines.WaitFor(L"ClearMissedTxTimes()"));
    // d is deleted from another thread while the walk waits on it.
    HANDLE deleter = testsupport::Spawn([d] { delete d; });
    // Out of the list at once, but still there for the walk.
    for (int i = 0; i < 30000 && IsTelemetrySupported(3); ++i) Sleep(1);
    EXPECT_FALSE(IsTelemetrySupported(3));
    EXPECT_FALSE(testsupport::Ended(deleter));
    // Only once d stops recording do the walk and then the delete finish.
    d->m_bRecordingActive = false;
    EXPECT_EQ(WaitForSingleObject(clear, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(deleter, 30000), WAIT_OBJECT_0);
    CloseHandle(clear);
    CloseHandle(deleter);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"X COM3:: ClearMissedTxTimes()"));
}
