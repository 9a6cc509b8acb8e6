// The LAN task scheduler: the Power modes as the board and LanMgr see them, the plan of the
// scheduled windows, the events, the tasks' work, the pauses of a transmission, and the
// transmission to loopback servers on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cellular/tests/servers.h"
#include "engine/core/engine.h"
#include "lantest.h"
#include "platform/kernel/clock.h"
#include "setup/station.h"

using namespace lantest;
using Lines = testsupport::ReportLines;

namespace {

using LANScheduler = LANTest;

const TLAN::ETasks Nothing = TLAN::taskNothing, DailyMaint = TLAN::taskDailyMaint, PwrOff = TLAN::taskPwrOff,
                   PwrOn = TLAN::taskPwrOn, SelfTimed = TLAN::taskSelfTimed, Alarm = TLAN::taskAlarm,
                   Reschedule = TLAN::taskReschedule;

void Plan(TestLAN& d) {
    testsupport::OnThread([&] {
        d.ComputeNextTask();
        return 0;
    });
}

void Do(TestLAN& d) {
    testsupport::OnThread([&] {
        d.DoNextTask();
        return 0;
    });
}

TLAN::ETasks WaitOnce(TestLAN& d) {
    testsupport::OnThread([&] {
        d.WaitForNextTask();
        return 0;
    });
    return d.GetTask();
}

bool IsSet(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

std::wstring Port(int p) { return std::to_wstring(p); }

}  // namespace

// Each Power mode applied by the plan: the board's Ethernet state and LanMgr's users.
TEST_F(LANScheduler, PowerModes) {
    const struct Case {
        const wchar_t* power;
        DWORD state;
        const wchar_t* users;
        TLAN::ETasks task;
    } cases[] = {
        {L"On", 0, L"User", Nothing},
        {L"Auto", 1, L"User", Nothing},
        {L"Off", 4, L"", Nothing},
        // The default window is open all the time: opened at once.
        {L"Scheduled", 4, L"", PwrOn},
        {L"On", 0, L"User", Nothing},
    };
    TestLAN d;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.power)));
        d.Power = c.power;
        Plan(d);
        EXPECT_EQ(EthernetState(), c.state);
        EXPECT_EQ(LanMgr.GetUserList(), c.users);
        EXPECT_EQ(d.GetTask(), c.task);
        if (c.task == PwrOn) {
            Do(d);
            EXPECT_EQ(EthernetState(), 0u);
            EXPECT_EQ(LanMgr.GetUserList(), L"LAN");
            EXPECT_TRUE(d.IsSettingHold());
            EXPECT_EQ(d.GetPowerState(), L"On");
        }
    }
    // From "Scheduled" to "On": the window's request is given back, the start-up mode holds.
    EXPECT_FALSE(d.IsPowered());
    EXPECT_FALSE(d.IsSettingHold());
}

TEST_F(LANScheduler, DefaultScheduledWindow) {
    TestLAN d;
    d.Power = L"Scheduled";
    Plan(d);
    EXPECT_EQ(d.GetTask(), PwrOn);
    EXPECT_EQ(d.GetNextTaskTime(), At(12, 0, 0));
    Do(d);
    EXPECT_EQ(d.GetLastPwrOn(), At(12, 0, 0));
    Plan(d);
    EXPECT_EQ(d.GetTask(), PwrOff);
    EXPECT_EQ(d.GetNextTaskTime(), NextDay(0, 0, 0));
    SetNow(NextDay(0, 0, 0));
    Do(d);
    EXPECT_FALSE(d.IsPowered());
    EXPECT_EQ(d.GetLastPwrOff(), NextDay(0, 0, 0));
    EXPECT_EQ(EthernetState(), 4u);
    // The next window opens at once (planned here: the clock stands still meanwhile).
    SetNow(NextDay(0, 0, 0));
    d.ComputeNextTask();
    EXPECT_EQ(d.GetTask(), PwrOn);
    EXPECT_EQ(d.GetNextTaskTime(), NextDay(0, 0, 0));
}

TEST_F(LANScheduler, ScheduledWindowsOfAQuarterHourEachHour) {
    const struct Case {
        TTime now;
        TTime on, off;
    } cases[] = {
        {At(10, 20, 0), At(11, 0, 0), At(11, 15, 0)},
        {At(10, 5, 0), At(10, 5, 0), At(10, 15, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now.FormatDateTime().ToAnsi());
        SetNow(c.now);
        TestLAN d;
        d.Power = L"Scheduled";
        d.PwrOnInterval = L"01:00:00";
        d.PwrOnDuration = L"00:15:00";
        d.PwrOnTime = L"00:00:00";
        Plan(d);
        EXPECT_EQ(d.GetTask(), PwrOn);
        EXPECT_EQ(d.GetNextTaskTime(), c.on);
        SetNow(c.on);
        Do(d);
        EXPECT_TRUE(d.IsSettingHold());
        Plan(d);
        EXPECT_EQ(d.GetTask(), PwrOff);
        EXPECT_EQ(d.GetNextTaskTime(), c.off);
        SetNow(c.off);
        Do(d);
        EXPECT_FALSE(d.IsPowered());
        LanMgr.TurnLanOffAtBoot();
    }
}

TEST_F(LANScheduler, SelfTimedBeforeAPowerTaskAtTheSameInstantAndMaintenanceOnlyWhenScheduled) {
    Engine.Start(false);
    SetNow(At(23, 30, 0));
    {
        TestLAN d;
        d.Enabled = true;
        d.Power = L"Scheduled";
        Plan(d);
        ASSERT_EQ(d.GetTask(), PwrOn);
        Do(d);
        // The window's end and the self-timed slot are both at midnight.
        Plan(d);
        EXPECT_EQ(d.GetTask(), SelfTimed);
        EXPECT_EQ(d.GetNextTaskTime(), NextDay(0, 0, 0));
        EXPECT_EQ(d.NextPwrOff(), NextDay(0, 0, 0));
        // Maintenance a day after the last one, when earlier than the plan.
        d.SetLastDailyMaint(At(10, 0, 0) - 86400000);
        // Planned and done here: the clock stands still meanwhile.
        const TTime now = enginetest::Now();
        d.ComputeNextTask();
        EXPECT_EQ(d.GetTask(), DailyMaint);
        EXPECT_EQ(d.GetNextTaskTime(), now);
        d.SetCounts(3);
        d.DoNextTask();
        EXPECT_EQ(d.GetFailureCount(), 0u);
        EXPECT_EQ(d.GetLastDailyMaint(), now);
    }
    {
        TestLAN d;
        d.Enabled = true;
        d.Power = L"Off";
        d.SetLastDailyMaint(At(10, 0, 0) - 86400000);
        Plan(d);
        EXPECT_EQ(d.GetTask(), SelfTimed);
        EXPECT_EQ(d.NextDailyMaint(), TTime());
    }
    enginetest::StopRecording();
}

TEST_F(LANScheduler, ScheduledToOffWhileHoldingClosesTheWindowFirst) {
    TestLAN d;
    d.Power = L"Scheduled";
    Plan(d);
    Do(d);
    ASSERT_TRUE(d.IsSettingHold());
    SetNow(At(12, 30, 0));
    d.Power = L"Off";
    Lines lines(REPORT_DEBUG);
    Plan(d);
    EXPECT_FALSE(d.IsSettingHold());
    EXPECT_FALSE(d.IsPowered());
    EXPECT_EQ(d.GetLastPwrOff(), At(12, 30, 0));
    EXPECT_EQ(EthernetState(), 4u);
    EXPECT_EQ(d.GetTask(), Nothing);
    EXPECT_TRUE(lines.Has(L"LAN nothing to do")) << lines.All();
}

TEST_F(LANScheduler, Events) {
    TestLAN d;
    d.Enabled = true;
    struct Case {
        const char* what;
        std::function<void()> raise;
        TLAN::ETasks task;
        const wchar_t* line;
        HANDLE resetEvent;
    } cases[] = {
        {"property", [&] { d.SignalPropertyChange(); }, Reschedule,
         L"LAN task change to reschedule (prop change)", d.GetPropertyChangeEvent()},
        {"power", [&] { d.SignalPowerSettingChange(); }, Reschedule, L"LAN updating LAN power setting (prop change)",
         d.GetPowerSettingChangeEvent()},
        {"clock", [&] { d.TriggerClock(); }, Reschedule, L"LAN task change to reschedule (clock change)", nullptr},
        {"recording", [&] { Engine.Start(false); }, Reschedule, L"LAN task change to reschedule (recording change)",
         nullptr},
        {"alarm", [&] { d.SetRecording(true), SetEvent(d.GetAlarmEvent()); }, Alarm, L"LAN task change to alarm",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d.SetTask(Nothing, TTime());
        c.raise();
        Lines lines(REPORT_DEBUG);
        EXPECT_EQ(WaitOnce(d), c.task);
        EXPECT_TRUE(lines.Has(c.line)) << lines.All();
        if (c.resetEvent) {
            EXPECT_FALSE(IsSet(c.resetEvent));
        }
    }
    ResetEvent(d.GetAlarmEvent());
    enginetest::StopRecording();
    d.SetRecording(false);

    // An alarm while disabled: the event is reset, the plan stays.
    d.Enabled = false;
    d.SetRecording(true);
    Engine.Start(false);
    SetEvent(d.GetAlarmEvent());
    d.SetTask(PwrOff, At(13, 0, 0));
    EXPECT_EQ(WaitOnce(d), PwrOff);
    EXPECT_FALSE(IsSet(d.GetAlarmEvent()));
    enginetest::StopRecording();

    // Stop wins over everything.
    d.SetRecording(false);
    d.SignalPropertyChange();
    d.SignalStop();
    EXPECT_EQ(WaitOnce(d), TLAN::taskAppStop);
    EXPECT_EQ(d.GetState(), L"App Stop");
}

// An alarm raised while recording is stopped waits for recording, without a report line per
// pass, and goes once recording runs.
TEST_F(LANScheduler, AlarmWaitsForRecording) {
    servertest::TcpSink sink;
    TestLAN d;
    d.Enabled = true;
    d.TxIPAddresses = L"127.0.0.1";
    d.TxIPPorts = Port(sink.port).c_str();
    d.TxProtocols = L"None";
    d.TxInterval = L"00:00:00";
    d.SignalAlarm(true);
    ASSERT_TRUE(IsSet(d.GetAlarmEvent()));
    Lines lines;
    d.SignalStart();
    // An hour passes without recording: no task and no line about the alarm.
    testsupport::RunUntil([&] { return d.GetState() == L"Disabled-Off" || d.GetState() == L"Standby-Off"; }, 60000);
    VirtualClock::RunFor(3600000);
    EXPECT_EQ(lines.Count(L"alarm"), 0) << lines.All();
    EXPECT_EQ(d.GetFailureCount(), 0u);
    EXPECT_TRUE(IsSet(d.GetAlarmEvent()));
    testsupport::OnThread([] {
        Engine.Start(false);
        return 0;
    });
    testsupport::RunUntil([&] { return d.GetAlarmCount() == 1; }, 600000);
    // The sink's thread takes the connection on its own time.
    testsupport::RunUntil([&] { return sink.Connections() >= 1; }, 600000);
    EXPECT_EQ(sink.Connections(), 1);
    EXPECT_EQ(d.GetFailureCount(), 0u);
    EXPECT_GT(d.GetAlarmBytes(), 0u);
    testsupport::OnThread([&] {
        d.SignalStop();
        return d.WaitForStop(INFINITE);
    });
    enginetest::StopRecording();
}

// A device stopped while recording runs (disabled, say) holds up no later stop of recording.
TEST_F(LANScheduler, StoppedDeviceHoldsUpNoStopOfRecording) {
    TestLAN d;
    d.Enabled = true;
    Lines lines;
    testsupport::OnThread([] {
        Engine.Start(false);
        return 0;
    });
    d.SignalStart();
    testsupport::RunUntil([&] { return d.GetState().Left(7) == L"Standby" || d.GetState().Left(8) == L"Disabled"; },
                          60000);
    testsupport::OnThread([&] {
        d.SignalStop();
        return d.WaitForStop(INFINITE);
    });
    const TTime before = TTime::GetCurrentTime();
    enginetest::StopRecording();
    EXPECT_LT((TTime::GetCurrentTime() - before).GetTicks(), 5000);
    EXPECT_FALSE(lines.Contains(L"Aborting WaitForRecStop()"));
}

TEST_F(LANScheduler, FallbackWithTheFirstServerDown) {
    servertest::TcpSink down, up;
    down.Stop();
    Engine.Start(false);
    Station.SetStationName(L"ZAVO1");
    TestLAN d;
    d.Enabled = true;
    d.SetRecording(true);
    d.TxIPAddresses = L"127.0.0.1,127.0.0.1";
    d.TxIPPorts = (Port(down.port) + L"," + Port(up.port)).c_str();
    d.TxProtocols = L"None,None";
    d.SignalAlarm(true);
    d.SetTask(Alarm, At(12, 0, 0));
    Lines lines;
    std::vector<DWORD> attempts;
    const DWORD t0 = GetTickCount();
    EXPECT_TRUE(testsupport::OnThread([&] { return d.DoTransmit(); }, 5));
    const DWORD took = GetTickCount() - t0;
    const auto failed = lines.Texts(REPORT_STATUS);
    int downLines = 0;
    for (const auto& l : failed) downLines += l.find(L"failed Alarm tx to 127.0.0.1:" + Port(down.port)) != std::wstring::npos;
    EXPECT_EQ(downLines, 2) << lines.All();
    testsupport::RunUntil([&] { return up.Connections() >= 1; }, 600000);
    EXPECT_EQ(up.Connections(), 1);
    // 15 s for the interface to come up and ten seconds between the attempts (with the alarm's
    // pause and the second before the power goes: a little more).
    EXPECT_GE(took, 25000u);
    EXPECT_LT(took, 35000u);
    EXPECT_FALSE(d.IsPowered());
    EXPECT_EQ(EthernetState(), 4u);
    enginetest::StopRecording();
}

TEST_F(LANScheduler, RecordingStoppedAbandonsTheTransmission) {
    servertest::TcpSink down;
    down.Stop();
    Engine.Start(false);
    TestLAN d;
    d.Enabled = true;
    d.TxIPAddresses = L"127.0.0.1,127.0.0.1";
    d.TxIPPorts = (Port(down.port) + L"," + Port(down.port)).c_str();
    d.TxProtocols = L"None,None";
    d.TxMode = L"All Servers";
    d.SetTask(SelfTimed, At(12, 0, 0));
    d.SetNextSelfTimed(At(12, 0, 0));
    Lines lines(REPORT_DEBUG);
    HANDLE t = testsupport::Spawn([&] { d.DoTransmit(); });
    // Stopped during the pause before the second attempt.
    VirtualClock::RunFor(3000);
    enginetest::StopRecording();
    testsupport::RunUntil([&] { return testsupport::Ended(t); }, 60000);
    CloseHandle(t);
    EXPECT_TRUE(lines.Has(L"LAN aborting SelfTimed tx, recording stopped")) << lines.All();
    // Given up: the second server is not tried, and the missed time is kept for the first.
    EXPECT_EQ(d.GetMissedTxTime(0), At(12, 0, 0));
    EXPECT_EQ(d.GetMissedTxTime(1), TTime());
    EXPECT_FALSE(d.IsPowered());
}

TEST_F(LANScheduler, EmptyServerListFailsAndGivesThePowerBack) {
    Engine.Start(false);
    TestLAN d;
    d.Enabled = true;
    d.SetTask(SelfTimed, At(12, 0, 0));
    Lines lines;
    EXPECT_FALSE(testsupport::OnThread([&] { return d.DoTransmit(); }));
    EXPECT_FALSE(d.IsPowered());
    EXPECT_EQ(d.GetPowerCount(), 0);
    EXPECT_EQ(lines.Texts(REPORT_ERROR).size(), 0u);
    Do(d);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"LAN self-timed tx failed"));
    EXPECT_EQ(d.GetFailureCount(), 1u);
    enginetest::StopRecording();
}

TEST_F(LANScheduler, RefusedPowerFailsTheTransmissionAndKeepsTheCountAtZero) {
    Engine.Start(false);
    servertest::TcpSink sink;
    TestLAN d;
    d.Enabled = true;
    d.TxIPAddresses = L"127.0.0.1";
    d.TxIPPorts = Port(sink.port).c_str();
    d.TxProtocols = L"None";
    d.SetTask(SelfTimed, At(12, 0, 0));
    d.SetNextSelfTimed(At(12, 0, 0));
    // The device's handle is gone: LanMgr refuses it.
    LanMgr.CloseHandle(d.LanHandle());
    Lines lines;
    EXPECT_FALSE(testsupport::OnThread([&] { return d.DoTransmit(); }));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"LAN failed SelfTimed to 127.0.0.1:" + Port(sink.port) +
                                              L" due to could not init modem"))
        << lines.All();
    EXPECT_EQ(d.GetPowerCount(), 0);
    EXPECT_EQ(sink.Connections(), 0);
    enginetest::StopRecording();
}

TEST_F(LANScheduler, RandomRanges) {
    TestLAN d;
    for (int i = 0; i < 2000; ++i) {
        const int r = d.Random(500, false);
        EXPECT_GE(r, 0);
        EXPECT_LE(r, 499);
        const int h = d.Random(501, true);
        EXPECT_GE(h, -250);
        EXPECT_LE(h, 250);
    }
}

TEST_F(LANScheduler, PowerHeldAcrossUsesAndSettleWait) {
    TestLAN d;
    d.Enabled = true;
    // The interface was off: the first use waits up to 15 s for it.
    DWORD t0 = GetTickCount();
    EXPECT_TRUE(testsupport::OnThread([&] { return d.SwitchPower(true, true); }));
    EXPECT_GE(GetTickCount() - t0, 15000u);
    EXPECT_TRUE(testsupport::OnThread([&] { return d.SwitchPower(true, false); }));
    EXPECT_EQ(d.GetPowerCount(), 2);
    // The transmission's use gives back without switching: the window holds it.
    testsupport::OnThread([&] { return d.SwitchPower(false, false); });
    EXPECT_TRUE(d.IsPowered());
    EXPECT_EQ(d.GetPowerState(), L"On");
    // The window's end switches off at once.
    t0 = GetTickCount();
    testsupport::OnThread([&] { return d.SwitchPower(false, true); });
    EXPECT_LT(GetTickCount() - t0, 1000u);
    EXPECT_FALSE(d.IsPowered());
    EXPECT_EQ(d.GetState(), L"Standby-Off");
}

// A self-timed slot that passed while a power task ran is sent right after it.
TEST_F(LANScheduler, SelfTimedDueDuringAPowerTaskGoesRightAfterIt) {
    Engine.Start(false);
    servertest::TcpSink sink;
    TestLAN d;
    d.Enabled = true;
    d.Power = L"Scheduled";
    d.TxIPAddresses = L"127.0.0.1";
    d.TxIPPorts = Port(sink.port).c_str();
    d.TxProtocols = L"None";
    d.SetNextSelfTimed(At(12, 0, 5));
    d.SetTask(PwrOn, At(12, 0, 0));
    Lines lines;
    // The window's power takes 15 s to come up: the slot of 12:00:05 passes meanwhile.
    Do(d);
    EXPECT_TRUE(d.IsSettingHold());
    EXPECT_EQ(d.GetSelfTimedCount(), 1u);
    EXPECT_EQ(d.GetLastSelfTimed(), At(12, 0, 5));
    EXPECT_EQ(d.GetTask(), SelfTimed);
    testsupport::RunUntil([&] { return sink.Connections() >= 1; }, 600000);
    // The window still holds the power.
    EXPECT_TRUE(d.IsPowered());
    enginetest::StopRecording();
}

// The pause between attempts: each reason to give the transmission up, with its line.
TEST_F(LANScheduler, PauseBetweenAttempts) {
    Engine.Start(false);
    const struct Case {
        const char* what;
        TLAN::ETasks task;
        bool enabled, stop;
        const wchar_t* interval;
        TTime nextSelfTimed;
        const wchar_t* line;  // null: the pause ends normally
    } cases[] = {
        {"normal", SelfTimed, true, false, L"01:00:00", At(12, 0, 0), nullptr},
        {"alarm", Alarm, true, false, L"01:00:00", At(12, 0, 0), nullptr},
        {"stop", SelfTimed, true, true, L"01:00:00", At(12, 0, 0), L"LAN aborting SelfTimed tx, app stop"},
        {"disabled", Alarm, false, false, L"01:00:00", At(12, 0, 0), L"LAN aborting Alarm tx, LAN disabled"},
        {"no interval", SelfTimed, true, false, L"00:00:00", At(12, 0, 0), L"LAN aborting SelfTimed tx, interval <= 0"},
        {"next slot near", SelfTimed, true, false, L"00:01:00", At(11, 59, 0, 500),
         L"LAN aborting SelfTimed tx, out of time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetNow(At(12, 0, 0));
        TestLAN d;
        d.Enabled = c.enabled;
        d.TxInterval = c.interval;
        d.SetRecording(true);
        d.SetTask(c.task, At(12, 0, 0));
        d.SetNextSelfTimed(c.nextSelfTimed);
        if (c.stop) d.SignalStop();
        Lines lines(REPORT_DEBUG);
        const DWORD t0 = GetTickCount();
        const bool go = testsupport::OnThread([&] { return d.Wait(1000); });
        EXPECT_EQ(go, c.line == nullptr);
        if (c.line) {
            EXPECT_TRUE(lines.Has(c.line)) << lines.All();
        } else {
            EXPECT_GE(GetTickCount() - t0, 1000u);
        }
    }
    enginetest::StopRecording();
}

// A window whose power is refused retries each second until its deadline comes near.
TEST_F(LANScheduler, RefusedWindowRetriesUntilItsDeadline) {
    TestLAN d;
    d.Enabled = true;
    d.Power = L"Scheduled";
    d.PwrOnInterval = L"01:00:00";
    d.PwrOnDuration = L"00:00:30";
    Plan(d);
    ASSERT_EQ(d.GetTask(), PwrOn);
    ASSERT_EQ(d.NextPwrOff(), At(12, 0, 30));
    LanMgr.CloseHandle(d.LanHandle());
    Lines lines;
    const DWORD t0 = GetTickCount();
    Do(d);
    // Retried until less than five seconds were left of the window.
    EXPECT_GE(GetTickCount() - t0, 25000u);
    EXPECT_LT(GetTickCount() - t0, 27000u);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"LAN aborting PwrOn(true), out of time")) << lines.All();
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"LAN pwr-on tx failed"));
    EXPECT_EQ(d.GetFailureCount(), 1u);
    EXPECT_FALSE(d.IsSettingHold());
    EXPECT_EQ(d.GetPowerCount(), 0);

    // An event that the next plan takes ends the retries at once: it stays set, so waiting on
    // it would not pause.
    d.SignalPropertyChange();
    d.SetTask(PwrOn, enginetest::Now());
    Lines again;
    const DWORD t1 = GetTickCount();
    Do(d);
    EXPECT_LT(GetTickCount() - t1, 1000u);
    EXPECT_TRUE(again.Has(REPORT_DEBUG, L"LAN aborting PwrOn(true) due to event")) << again.All();
    EXPECT_TRUE(IsSet(d.GetPropertyChangeEvent()));
}
