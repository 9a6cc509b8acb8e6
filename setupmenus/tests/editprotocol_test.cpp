// The edit protocol: PromptRecordingOff in every recording state, LockExecute of an input, the
// result rule and the messages of the three edit forms.
#include <gtest/gtest.h>

#include "frontpanel/displaymenu.h"
#include "setupmenus/editprotocol.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menustation::TRecordingPin;
using menuwalk::Walk;

namespace {

class EditProtocol : public menustation::MenuStation {
protected:
    void SetUp() override {
        MenuStation::SetUp();
        m = &Add(L"Instantaneous");
    }
    // What was on the display before the call.
    void Before() { dorsel.Write(L"Before", L"call"); }
    TMeasurement* m = nullptr;
};

// With recording stopped, PromptRecordingOff returns at once. The panel is Done before any key,
// Finish(0) gets 0, and the screen still holds the Before|call text written before the call.
TEST_F(EditProtocol, RecordingStoppedGivesZeroAndShowsNothing) {
    Before();
    panel().Start([] { return PromptRecordingOff(); });
    EXPECT_TRUE(panel().Done());
    EXPECT_EQ(0u, panel().Finish(0));
    EXPECT_EQ(CString(L"Before|call"), panel().Screen());
}

// CANCEL answers the question, comes back as the result and leaves the engine in eRunning. SET
// starts the stop, and the pin on m holds the engine in eStopping so the wait screen can be seen
// to stay up until Release; after that the call gives 0 and the engine reports eStopped.
TEST_F(EditProtocol, StopRecordingAsked) {
    StartRecording();
    panel().Start([] { return PromptRecordingOff(); });
    Walk(panel(), {{{}, L"Stop recording?", L"SET=YES, CANCEL=NO"}});
    panel().Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel().Finish(0));
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState()) << "recording runs on";

    // SET: "Recording stopping" for as long as the stop takes, then 0.
    TRecordingPin pin(*m);
    panel().Start([] { return PromptRecordingOff(); });
    Walk(panel(), {
                      {{SET}, L"Recording stopping", L"Please wait..."},
                      {{menuwalk::Wait(1000)}, L"Recording stopping", L"Please wait..."},
                  });
    // Still waiting after a further 1000 ms shows that the prompt does not give up while the stop
    // is in progress.
    EXPECT_FALSE(panel().Done());
    EXPECT_EQ(CEngine::eStopping, Engine.GetRecState());
    pin.Release();
    EXPECT_EQ(0u, panel().Finish(60000));
    EXPECT_EQ(CEngine::eStopped, Engine.GetRecState());
}

// The pin keeps Engine.Start in eStarting, so the prompt shows the starting screen. Any key, here
// DOWN, ends that wait with "Edit cancelled" and is passed back as the result. The engine stays in
// eStarting until the pin is released.
TEST_F(EditProtocol, AKeyWhileRecordingStartsCancelsTheEdit) {
    TRecordingPin pin(*m);
    Engine.Start(true);
    panel().Start([] { return PromptRecordingOff(); });
    // The poll's own time-outs keep it waiting.
    Walk(panel(), {
                      {{}, L"Recording starting", L"Please wait..."},
                      {{menuwalk::Wait(2000)}, L"Recording starting", L"Please wait..."},
                      {{DOWN}, L"Edit cancelled", L""},
                  });
    EXPECT_EQ(unsigned(DOWN), panel().Finish());
    EXPECT_EQ(CEngine::eStarting, Engine.GetRecState());
    pin.Release();
    // Lets the held start finish after Release, so the engine is in eRunning when the test ends.
    WaitForState(CEngine::eRunning);
}

// The prompt's wait is bounded by the display time-out. The ASSERT checks that the default is in
// force; after 299000 ms the wait screen is still up, and 1000 ms more ends it with TIMEOUT, so
// the bound here is 300000 ms.
TEST_F(EditProtocol, RecordingThatNeverStopsEndsAtTheDisplayTimeOut) {
    ASSERT_EQ(Dorsel::DEFAULT_TIMEOUT, dorsel.GetTimeout());
    StartRecording();
    TRecordingPin pin(*m);
    // Stop is called before the prompt runs, so PromptRecordingOff finds the engine already in
    // eStopping and goes straight to its wait screen without asking.
    Engine.Stop(true);
    WaitForState(CEngine::eStopping);
    panel().Start([] { return PromptRecordingOff(); });
    panel().Advance(299000);
    EXPECT_FALSE(panel().Done());
    EXPECT_EQ(CString(L"Recording stopping|Please wait..."), panel().Screen());
    panel().Advance(1000);
    EXPECT_TRUE(panel().Done());
    EXPECT_EQ(unsigned(TIMEOUT), panel().Finish(0));
    pin.Release();
    WaitForState(CEngine::eStopped);
}

TEST_F(EditProtocol, ShutDownAndTheTakenDisplayEndTheWaitAtOnce) {
    StartRecording();
    TRecordingPin pin(*m);
    Engine.Stop(true);
    WaitForState(CEngine::eStopping);
    // Both events are tried against the same stop that the pin holds. Each ends the wait as soon
    // as it is pressed and is passed back as the result, without the cancel message that a plain
    // key gets.
    for (EDisplayEvents e : {APPSHUTDOWN, EVENT_DISPLAYTAKEN}) {
        panel().Start([] { return PromptRecordingOff(); });
        panel().Advance(500);
        EXPECT_FALSE(panel().Done());
        panel().Press(e);
        EXPECT_TRUE(panel().Done()) << e;
        EXPECT_EQ(unsigned(e), panel().Finish(0));
        EXPECT_EQ(CString(L"Recording stopping|Please wait..."), panel().Screen()) << "no \"Edit cancelled\"";
        dorsel.Logout();  // reads after 2048 give CANCEL until then
    }
    pin.Release();
    WaitForState(CEngine::eStopped);
}

// An idle input is locked at once. LockExecute gives 0 and writes nothing to the display. The
// Unlock inside the same menu thread returns true, which shows that this thread took the lock.
TEST_F(EditProtocol, LockExecuteOfAnIdleInputTakesTheLockWithoutADialogue) {
    TInput& input = *m->m_Inputs.front();
    Before();
    bool held = false;
    panel().Start([&] {
        const EDisplayEvents result = LockExecute(input, 1000);
        held = input.m_semExecute.Unlock();  // only the holder can let go
        return result;
    });
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_TRUE(held);
    EXPECT_EQ(CString(L"Before|call"), panel().Screen());
}

TEST_F(EditProtocol, LockExecuteOfABusyInput) {
    TInput& input = *m->m_Inputs.front();
    // The test thread takes the input's execute lock first, so every LockExecute below runs
    // against a lock that another thread holds.
    ASSERT_TRUE(input.LockExecute(0));

    // Recording stopped and the input still busy: refused, never 0.
    for (EDisplayEvents key : {SET, CANCEL, DOWN}) {
        bool held = true;
        panel().Start([&] {
            const EDisplayEvents result = LockExecute(input, 1000);
            held = input.m_semExecute.Unlock();
            return result;
        });
        // Advancing 2000 ms lets the 1000 ms wait passed to LockExecute run out before the message
        // is checked.
        panel().Advance(2000);
        Walk(panel(), {{{}, L"Failed to update:", L"Input in use"}});
        panel().Press(key);
        EXPECT_EQ(unsigned(CANCEL), panel().Finish(0)) << key;
        EXPECT_FALSE(held) << "the lock stays with its holder";
    }
    // A refusal with recording off also leaves a debug report that names the input by its moniker,
    // M1.I1, since m is the first measurement.
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1.I1: failed execute lock with recording off!"));

    // Busy while recording runs: "Stop recording?", and declining it gives CANCEL.
    StartRecording();
    // While recording runs, the same busy lock makes LockExecute offer to stop recording once its
    // 1000 ms have passed, and declining passes CANCEL back.
    panel().Start([&] { return LockExecute(input, 1000); });
    panel().Advance(1000);
    Walk(panel(), {{{}, L"Stop recording?", nullptr}});
    panel().Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel().Finish(0));
    // Releases the lock the test thread took at the start of the test.
    input.UnlockExecute();
}

// MenuResult maps every key, including a typed character, and EVENT_REFRESH to 0. Only TIMEOUT,
// APPSHUTDOWN and EVENT_DISPLAYTAKEN pass through, as 256, 512 and 2048.
TEST(ResultRule, OnlyTheSystemEventsPass) {
    const struct {
        EDisplayEvents in;
        unsigned out;
    } cases[] = {{SET, 0},      {CANCEL, 0},         {DOWN, 0},   {KeyEvent(L'a'), 0}, {EVENT_REFRESH, 0},
                 {TIMEOUT, 256}, {APPSHUTDOWN, 512}, {EVENT_DISPLAYTAKEN, 2048}};
    for (const auto& c : cases) EXPECT_EQ(c.out, unsigned(vessa::MenuResult(c.in))) << c.in;
}

// With the setup's write lock held by the test thread, form A shows "Updating..." and then, after
// 1000 ms, "Setup is locked". Form B goes straight to "Please try later". Both return false and
// pass back the key that closed the message.
TEST_F(EditProtocol, TheFormsMessages) {
    // The setup's write lock busy for 1000 ms: form A and form B each say so.
    ASSERT_TRUE(::Setup.LockWrite(0));
    bool held = true;
    panel().Start([&] {
        vessa::TSetupWriteLock lock;
        // EVENT_REFRESH is a starting value that none of the pressed keys produce, so Finish
        // seeing SET or CANCEL shows that the form wrote answer.
        EDisplayEvents answer = EVENT_REFRESH;
        held = vessa::BeginPropertyUpdate(lock, answer);
        return answer;
    });
    Walk(panel(), {{{}, L"Updating...", L""}, {{menuwalk::Wait(1000)}, L"Failed to update:", L"Setup is locked"}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_FALSE(held);

    panel().Start([&] {
        vessa::TSetupWriteLock lock;
        EDisplayEvents answer = EVENT_REFRESH;
        held = vessa::BeginStructuralEdit(lock, answer);
        return answer;
    });
    // Lets form B's wait for the write lock run out before its message is checked.
    panel().Advance(1000);
    Walk(panel(), {{{}, L"Setup is locked", L"Please try later"}});
    panel().Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel().Finish(0));
    EXPECT_FALSE(held);
    ::Setup.UnlockWrite();

    // Free: form B holds the lock once recording is stopped, and lets it go with its scope.
    StartRecording();
    // Recording runs, so form B first asks to stop it. SET agrees, the call gives 0 once the
    // engine has stopped, and Held shows that the lock was taken.
    panel().Start([&] {
        vessa::TSetupWriteLock lock;
        EDisplayEvents answer = EVENT_REFRESH;
        held = vessa::BeginStructuralEdit(lock, answer) && lock.Held();
        return answer;
    });
    panel().Press(SET);  // "Stop recording?"
    EXPECT_EQ(0u, panel().Finish(60000));
    EXPECT_TRUE(held);
    EXPECT_EQ(CEngine::eStopped, Engine.GetRecState());
    // LockWrite(0) succeeding from the test thread shows that the lock was let go when lock left
    // scope in the menu thread's lambda.
    EXPECT_TRUE(::Setup.LockWrite(0));
    ::Setup.UnlockWrite();

    // Form C's refusal flashes.
    panel().Start([] { return vessa::ShowValueLocked(); });
    // Form C's message goes away by itself and gives 0 without any key being pressed.
    Walk(panel(), {{{}, L"Value is locked", L"Please try again"}});
    EXPECT_EQ(0u, panel().Finish());
}

}  // namespace
