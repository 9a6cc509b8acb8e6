/*
 * Implements the lock and recording-stop steps that setup-menu edits go through, plus the result
 * filter that every handler applies. The Begin functions take the setup's write lock, then an
 * object's execute lock, and release the setup lock themselves when the second step fails, so a
 * caller holds either both or nothing. PromptRecordingOff loops on the engine's recording state
 * until it is stopped, the user declines, or the display time-out passes. LockExecute and
 * LockMeasurementForEdit fall back to it when an execute lock is busy and then try once more.
 */
#include "setupmenus/editprotocol.h"

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "frontpanel/displaymenu.h"
#include "frontpanel/dorsel.h"
#include "platform/kernel/clock.h"
#include "setup/setup.h"

namespace vessa {

bool IsSystemEvent(EDisplayEvents event) { return Dorsel::IsSystemEvent(event); }

EDisplayEvents MenuResult(EDisplayEvents event) { return IsSystemEvent(event) ? event : EVENT_REFRESH; }

// Releasing first means that taking a guard again never holds the lock twice; m_bHeld comes only
// from the result, so a failed Take leaves nothing to release.
bool TSetupWriteLock::Take(DWORD ms) {
    Release();
    m_bHeld = Setup.LockWrite(ms);
    return m_bHeld;
}

void TSetupWriteLock::Release() {
    if (m_bHeld) Setup.UnlockWrite();
    m_bHeld = false;
}

bool BeginPropertyUpdate(TSetupWriteLock& lock, EDisplayEvents& answer) {
    dorsel.Write(L"Updating...", L"");
    if (lock.Take(kSetupLockWait)) return true;
    answer = dorsel.Message(L"Failed to update:", L"Setup is locked");
    return false;
}

// With the engine not running, a busy lock gives false at once with answer 0. The one retry
// happens only when the prompt gave no system event and recording has reached the stopped state.
bool LockMeasurementForEdit(TExecuteLock<TMeasurement>& lock, TMeasurement& measurement, EDisplayEvents& answer) {
    answer = EVENT_REFRESH;
    if (lock.Take(measurement, kMeasurementLockWait)) return true;
    if (!Engine.IsRunning()) return false;
    answer = PromptRecordingOff();
    if (IsSystemEvent(answer) || Engine.GetRecState() != CEngine::eStopped) return false;
    return lock.Take(measurement, kMeasurementLockWait);
}

bool BeginOutputUpdate(TSetupWriteLock& setupLock, TExecuteLock<TOutput>& executeLock, TOutput& output,
                       EDisplayEvents& answer) {
    answer = EVENT_REFRESH;
    if (!BeginPropertyUpdate(setupLock, answer)) return false;
    // A busy output does not prompt to stop recording; the setup lock is dropped here so that a
    // failure leaves nothing held.
    if (executeLock.Take(output, kObjectLockWait)) return true;
    setupLock.Release();
    return false;
}

bool BeginInputUpdate(TSetupWriteLock& setupLock, TExecuteLock<TInput>& executeLock, TInput& input,
                      EDisplayEvents& answer) {
    answer = EVENT_REFRESH;
    if (!BeginPropertyUpdate(setupLock, answer)) return false;
    // LockExecute returns 0 only when the lock is taken. Adopt hands that lock to the guard
    // without taking it again, so UnlockExecute runs exactly once, when the guard ends.
    answer = ::LockExecute(input, kObjectLockWait);
    if (answer == EVENT_REFRESH) {
        executeLock.Adopt(input);
        return true;
    }
    setupLock.Release();
    return false;
}

bool BeginStructuralEdit(TSetupWriteLock& lock, EDisplayEvents& answer) {
    if (!lock.Take(kSetupLockWait)) {
        answer = dorsel.Message(L"Setup is locked", L"Please try later");
        return false;
    }
    answer = PromptRecordingOff();
    // The recording prompt runs with the setup lock held; declining, a system event, or recording
    // that has not stopped releases it.
    if (!IsSystemEvent(answer) && Engine.GetRecState() == CEngine::eStopped) return true;
    lock.Release();
    return false;
}

EDisplayEvents ShowValueLocked() { return dorsel.MessageFlash(L"Value is locked", L"Please try again", -1); }

void RefreshMenu(TDisplayMenu& menu, bool keepCursor) {
    // Storing the current index as the restore index lets the rebuilt menu put the cursor back on
    // the same entry.
    if (keepCursor) menu.SetRestoreIndex(menu.GetIndex());
    if (dorsel.IsTerminalActive())
        menu.PrepareTerminalText();
    else
        menu.RebuildMenu();
}

}  // namespace vessa

EDisplayEvents PromptRecordingOff() {
    const ULONGLONG entry = GetTickCount64();
    for (;;) {
        const CEngine::ERecordingState state = Engine.GetRecState();
        if (state == CEngine::eStopped) return EVENT_REFRESH;
        if (state == CEngine::eRunning) {
            const EDisplayEvents answer = dorsel.YesNo(L"Stop recording?");
            if (answer != SET) return answer;
            // Once stopping has been asked for, the next pass sees the starting or stopping state
            // and polls instead of asking again.
            Engine.Stop(true);
        } else {
            const wchar_t* line1 = state == CEngine::eStarting ? L"Recording starting" : L"Recording stopping";
            dorsel.Write(line1, L"Please wait...");
            const EDisplayEvents event = dorsel.Read(vessa::kRecordingPoll);
            // 512 and 2048 end every menu at once: waiting on would hold the shut-down for the
            // whole display time-out, and after 2048 every later read gives CANCEL.
            if (event == APPSHUTDOWN || event == EVENT_DISPLAYTAKEN) return event;
            // 256 is the poll's own time-out; a refresh or a card change is no answer.
            if (event != TIMEOUT && event != EVENT_REFRESH && event != EVENT_CARDCHANGE) {
                dorsel.MessageFlash(L"Edit cancelled", L"", -1);
                return event;
            }
        }
        // The time-out counts from entry across all passes. If the display time-out were 30000 ms,
        // a stop that never finished would end with TIMEOUT after about 300 polls of 100 ms.
        if (GetTickCount64() - entry >= dorsel.GetTimeout()) return TIMEOUT;
    }
}

EDisplayEvents LockExecute(TInput& input, DWORD ms) {
    // The first try needs no prompt. Only a busy input leads to PromptRecordingOff, and any
    // non-zero answer from it is passed back unchanged.
    if (input.LockExecute(ms)) return EVENT_REFRESH;
    const EDisplayEvents answer = PromptRecordingOff();
    if (answer != EVENT_REFRESH) return answer;
    if (input.LockExecute(ms)) return EVENT_REFRESH;
    // Busy with recording stopped (a live reading, Basic): the change must not go in beside the
    // reading, so it is refused.
    Report.Debug(L"%s: failed execute lock with recording off!", input.GetFullName());
    const EDisplayEvents message = dorsel.Message(L"Failed to update:", L"Input in use");
    // A key that acknowledges the message becomes CANCEL, so the result is never 0 without the
    // lock.
    return vessa::IsSystemEvent(message) ? message : CANCEL;
}
