// The alarm sub-menu of an output: its entries with and without alarms, adding (and cancelling)
// an alarm, changing one, deleting the only one, the setup's lock, and alarm changes while the
// engine evaluates the output's alarms on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/outputs/alarm.h"
#include "platform/kernel/sync.h"
#include "setup/selection.h"
#include "setup/setup.h"
#include "setupmenus/alarmmenu.h"
#include "setupmenus/tests/outputmenutest.h"
#include "testsupport/threads.h"

using menuwalk::Wait;
using menuwalk::Walk;

namespace {

using Names = std::vector<std::wstring>;

// Builds on OutputMenus, which supplies Add, Open, Close and panel() for driving a simulated front
// panel.
class AlarmMenu : public outputmenutest::OutputMenus {
protected:
    // An output whose logging grid of its own shows AlarmLogging among the alarm settings.
    TOutput& Level() {
        TMeasurement& m = Add(L"Instantaneous");
        m.m_Interval = L"00:15:00";
        TOutput& o = *m.m_Outputs.front();
        o.SetName(L"Level");
        // One hour against the measurement's 15-minute interval gives the output a logging
        // interval of its own.
        o.m_LoggingInterval = L"01:00:00";
        o.m_Log = L"";  // the evaluations below log nothing
        return o;
    }
    // Puts the alarm straight into the output's list, without the menu or any lock; the tests call
    // it only before the menu opens or the engine thread starts.
    static TAlarm& AddAlarm(TOutput& o, const wchar_t* type, double threshold) {
        auto* a = new TAlarm(o);
        a->m_Type = type;
        a->m_Threshold = threshold;
        o.m_Alarms.push_back(a);
        return *a;
    }
    // The entries from "Add Alarm" or the first alarm on, to the output's next own setting.
    Names AlarmEntries(TOutputMenu& menu) {
        // Starts at the RecordID entry and steps DOWN once to reach the first alarm entry.
        Open(menu, L"M1.O1: RecordID");
        panel().Press(DOWN);
        Names out;
        // Each row's two lines are joined with "|"; the loop stops at IsBXPCurData or after 12
        // rows, so a missing stop entry cannot loop forever.
        for (int i = 0; i < 12 && menuwalk::Row(panel(), 0) != L"M1.O1: IsBXPCurData"; ++i) {
            out.push_back(menuwalk::Row(panel(), 0) + L"|" + menuwalk::Row(panel(), 1));
            panel().Press(DOWN);
        }
        Close();
        return out;
    }
};

TEST_F(AlarmMenu, EntriesFollowTheAlarms) {
    TOutput& o = Level();
    TOutputMenu menu(o);
    EXPECT_EQ((Names{L"M1.O1: Add Alarm|SET to add alarm"}), AlarmEntries(menu));

    AddAlarm(o, L"HiLimit", 5.5);
    // One alarm brings Delete Alarm, AlarmDeadband and AlarmLogging after Add Alarm, with the
    // alarm itself listed first.
    EXPECT_EQ((Names{L"M1.O1: HiLimit Alarm|Threshold = 5.5", L"M1.O1: Add Alarm|SET to add alarm",
                     L"M1.O1: Delete Alarm|SET to delete alarm", L"M1.O1: AlarmDeadband|0",
                     L"M1.O1: AlarmLogging|InAndOut"}),
              AlarmEntries(menu));

    AddAlarm(o, L"HiROC", 2);
    // Alarms are listed in their order in m_Alarms, and a HiROC alarm adds HIROCInterval ahead of
    // AlarmDeadband.
    EXPECT_EQ((Names{L"M1.O1: HiLimit Alarm|Threshold = 5.5", L"M1.O1: HiROC Alarm|Threshold = 2",
                     L"M1.O1: Add Alarm|SET to add alarm", L"M1.O1: Delete Alarm|SET to delete alarm",
                     L"M1.O1: HIROCInterval|SinceLastTx", L"M1.O1: AlarmDeadband|0", L"M1.O1: AlarmLogging|InAndOut"}),
              AlarmEntries(menu));
}

TEST_F(AlarmMenu, ANewAlarmJoinsOnlyOnceConfirmed) {
    TOutput& o = Level();
    TOutputMenu menu(o);
    Open(menu, L"M1.O1: Add Alarm");
    // Each Walk step gives the keys to press, then the expected first and second rows; nullptr
    // leaves that row unchecked.
    Walk(panel(), {{{SET}, L"Type", L"HiLimit"},
                   {{SET}, L"Threshold", nullptr},
                   {{CANCEL}, L"M1.O1: Add Alarm", nullptr}});
    EXPECT_TRUE(o.m_Alarms.empty()) << "CANCEL on the threshold";
    // SET opens the type and CANCEL there returns straight to Add Alarm without an alarm.
    Walk(panel(), {{{SET, CANCEL}, L"M1.O1: Add Alarm", nullptr}});
    EXPECT_TRUE(o.m_Alarms.empty()) << "CANCEL on the type";

    // A LowLimit alarm: the cursor stands on it where "Add Alarm" stood.
    Walk(panel(), {{{SET}, L"Type", L"HiLimit"}, {Pick(g_siAlarmTypes, L"LowLimit"), L"Threshold", nullptr}});
    // SET keeps the threshold at 0 and adds the alarm; the cursor stands on it with Add Alarm just
    // below.
    Walk(panel(), {{{SET}, L"M1.O1: LowLimit Alarm", L"Threshold = 0"}, {{DOWN}, L"M1.O1: Add Alarm", nullptr}});
    ASSERT_EQ(1u, o.m_Alarms.size());
    EXPECT_EQ(TAlarm::eLowLimit, o.m_Alarms[0]->GetType());
    Close();
}

TEST_F(AlarmMenu, AChangedTypeShowsWhatItNeeds) {
    TOutput& o = Level();
    TAlarm& a = AddAlarm(o, L"HiLimit", 5);
    TOutputMenu menu(o);
    Open(menu, L"M1.O1: HiLimit Alarm");
    Walk(panel(), {{{SET}, L"Type", L"HiLimit"}, {Pick(g_siAlarmTypes, L"HiROC"), L"Threshold", nullptr}});
    // Only the type changes; the threshold keeps its 5.
    Walk(panel(), {{{SET}, L"M1.O1: HiROC Alarm", L"Threshold = 5"}});
    EXPECT_EQ(TAlarm::eHiROC, a.GetType());
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.O1: HIROCInterval", 4));
    // Type confirmed, threshold cancelled: the type alone changes.
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.O1: HiROC Alarm"));
    Walk(panel(), {{{SET}, L"Type", L"HiROC"},
                   {Pick(g_siAlarmTypes, L"LowLimit"), L"Threshold", nullptr},
                   {{CANCEL}, L"M1.O1: LowLimit Alarm", L"Threshold = 5"}});
    Close();
}

TEST_F(AlarmMenu, DeletingTheOnlyAlarmClearsTheAlarmStatus) {
    TOutput& o = Level();
    AddAlarm(o, L"HiLimit", 5);
    // Alarm bit 1 is set on the output's data so that deleting the alarm can be seen clearing it.
    CSensorData reading = o.GetData();
    reading.m_AlarmBits = 1;
    o.SetData(reading);
    TOutputMenu menu(o);
    Open(menu, L"M1.O1: Delete Alarm");
    Walk(panel(), {{{SET}, L"Select alarm:", L"HiLimit = 5"}, {{CANCEL}, L"M1.O1: Delete Alarm", nullptr}});
    EXPECT_EQ(1u, o.m_Alarms.size()) << "cancelled: nothing deleted";
    // The first SET opens the selection and the second picks the only alarm, "HiLimit = 5".
    panel().Press(SET);
    panel().Press(SET);
    EXPECT_TRUE(o.m_Alarms.empty());
    EXPECT_EQ(0u, o.GetData().m_AlarmBits);
    // "Delete Alarm", AlarmDeadband and AlarmLogging went with it.
    Walk(panel(), {{{}, L"M1.O1: Add Alarm", nullptr}, {{DOWN}, L"M1.O1: IsBXPCurData", nullptr}});
    Close();
}

TEST_F(AlarmMenu, ALockedSetupRefusesAlarmChanges) {
    TOutput& o = Level();
    TAlarm& a = AddAlarm(o, L"HiLimit", 5);
    TOutputMenu menu(o);
    Open(menu, L"M1.O1: HiLimit Alarm");
    // The write lock is taken here with a timeout of 0, so every change made through the menu
    // below must be refused.
    ASSERT_TRUE(::Setup.LockWrite(0));
    std::vector<menuwalk::Key> change{SET};
    for (const menuwalk::Key& k : Pick(g_siAlarmTypes, L"HiROC")) change.push_back(k);
    change.push_back(SET);
    change.push_back(Wait(1000));
    // Changing the type, adding, deleting and editing the deadband each show "Setup is locked",
    // and CANCEL returns to the entry that was left.
    Walk(panel(), {{change, L"Failed to update:", L"Setup is locked"},
                   {{CANCEL}, L"M1.O1: HiLimit Alarm", nullptr},
                   {{DOWN, SET, SET, SET, Wait(1000)}, L"Failed to update:", L"Setup is locked"},
                   {{CANCEL}, L"M1.O1: Add Alarm", nullptr},
                   {{DOWN, SET, SET, Wait(1000)}, L"Failed to update:", L"Setup is locked"},
                   {{CANCEL}, L"M1.O1: Delete Alarm", nullptr},
                   {{DOWN, SET, UP, SET, Wait(1000)}, L"Failed to update:", L"Setup is locked"},
                   {{CANCEL}, L"M1.O1: AlarmDeadband", L"0"}});
    ::Setup.UnlockWrite();
    // The same alarm object stays, still HiLimit and still the only one.
    EXPECT_EQ(TAlarm::eHiLimit, a.GetType());
    ASSERT_EQ(1u, o.m_Alarms.size());
    EXPECT_EQ(&a, o.m_Alarms[0]);
    Close();
}

// The engine evaluates the output's alarms as ProcessData does, over and over, while the menu adds,
// changes and deletes them; under the sanitizer a freed alarm in use would show.
TEST_F(AlarmMenu, ChangesWhileTheEngineEvaluatesTheAlarms) {
    TOutput& o = Level();
    AddAlarm(o, L"HiLimit", 5);
    std::atomic<bool> stop{false};
    std::atomic<int> evaluations{0};
    // Each pass sets a good reading of 10.0 and evaluates the alarms only while holding the
    // output's execute lock.
    HANDLE engine = testsupport::Spawn([&] {
        while (!stop) {
            CSensorData reading = o.GetData();
            reading.m_Value = 10.0;
            reading.m_Quality = qualityGood;
            if (o.LockExecute(INFINITE)) {
                EvaluateAlarms(o.m_Alarms, reading, false);
                o.UnlockExecute();
            }
            ++evaluations;
            // Yielding gives the menu thread its turns between evaluations.
            Sleep(0);
        }
    });
    TOutputMenu menu(o);
    Open(menu, L"M1.O1: Add Alarm");
    // Three rounds, each adding three alarms, turning the first into a LowLimit and then deleting
    // them all.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) {
            // SET on Add Alarm, SET to keep HiLimit, SET to keep the threshold at 0.
            panel().Press({SET, SET, SET});  // a HiLimit alarm at 0
            panel().Advance(3);
            ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.O1: Add Alarm"));
        }
        // The first alarm becomes a LowLimit, then every alarm goes again.
        panel().Press(DOWN);
        while (menuwalk::Row(panel(), 0) != L"M1.O1: HiLimit Alarm") panel().Press(UP);
        panel().Press(SET);
        for (menuwalk::Key k : Pick(g_siAlarmTypes, L"LowLimit")) menuwalk::Press(panel(), k);
        panel().Press(SET);
        panel().Advance(3);
        // SET, SET deletes the first alarm in the selection; the loop ends once the list is empty.
        while (!o.m_Alarms.empty()) {
            ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.O1: Delete Alarm"));
            panel().Press({SET, SET});
            panel().Advance(3);
        }
        ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.O1: Add Alarm"));
    }
    Close();
    // The thread stops only after the menu is closed, so it keeps running through every change
    // above.
    stop = true;
    testsupport::RunUntil([&] { return testsupport::Ended(engine); });
    CloseHandle(engine);
    // More than ten evaluations show that the engine thread really ran while the alarms changed.
    EXPECT_GT(evaluations.load(), 10);
    // The last round leaves no alarm behind.
    EXPECT_TRUE(o.m_Alarms.empty());
}

}  // namespace
