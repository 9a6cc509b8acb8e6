// The edit protocol of the setup menus: every change that a person makes from the front panel to
// what the engine uses while it records (measurements, inputs, outputs, processing steps, alarms,
// log records) goes the same way: ask for the new value, stop recording only where the edit needs
// it, take the setup's write lock and then the object's execute lock, apply, release both,
// refresh the menu, and hand only the system events back to the menu loop.
//
// Three forms:
//   A  a property edit: "Updating...", the setup's write lock (else "Failed to update:" /
//      "Setup is locked"), the object's execute lock where it needs one, apply;
//   B  a structural edit (add, copy, move, delete, type change): the setup's write lock (else
//      "Setup is locked" / "Please try later"), then PromptRecordingOff with the lock held, and
//      on only once recording is stopped;
//   C  a value reset while recording: the output's execute lock alone (else "Value is locked" /
//      "Please try again").
//
// Locks are held by the scope guards below, so that every path releases them; the setup's write
// lock is always taken first and released last. Everything here runs on the front-panel thread.
// These menus never start recording and never save the setup: the Station Setup menu does both
// when the user leaves it.
#pragma once
#include "base/services/displayevents.h"
#include "platform/kernel/types.h"
#include "vessa_api.h"

class TDisplayMenu;
class TInput;
class TMeasurement;
class TOutput;

namespace vessa {

constexpr DWORD kSetupLockWait = 1000;        // the setup's write lock
constexpr DWORD kObjectLockWait = 1000;       // an input's, output's or processing step's execute lock
constexpr DWORD kMeasurementLockWait = 2000;  // a measurement's execute lock
constexpr DWORD kRecordingPoll = 100;         // one read while recording starts or stops

// 256, 512 and 2048: the events that end every menu up to the main loop.
VESSA_API bool IsSystemEvent(EDisplayEvents event);
// The result rule of every handler of the setup menus: 256, 512 and 2048 pass unchanged, so that
// the menu loop ends; anything else (SET, CANCEL, a refusal, a message acknowledged) gives 0,
// which keeps the user in the menu.
VESSA_API EDisplayEvents MenuResult(EDisplayEvents event);

// The setup's write lock, held until Release or the end of the scope.
class VESSA_API TSetupWriteLock {
public:
    TSetupWriteLock() = default;
    ~TSetupWriteLock() { Release(); }
    TSetupWriteLock(const TSetupWriteLock&) = delete;
    TSetupWriteLock& operator=(const TSetupWriteLock&) = delete;

    bool Take(DWORD ms = kSetupLockWait);
    void Release();
    bool Held() const { return m_bHeld; }

private:
    bool m_bHeld = false;
};

// An engine object's execute lock (measurement, input, output, processing step), held until
// Release or the end of the scope. Declared after the setup's lock guard, it is released first.
template <class T>
class TExecuteLock {
public:
    TExecuteLock() = default;
    ~TExecuteLock() { Release(); }
    TExecuteLock(const TExecuteLock&) = delete;
    TExecuteLock& operator=(const TExecuteLock&) = delete;

    bool Take(T& object, DWORD ms) {
        Release();
        if (!object.LockExecute(ms)) return false;
        m_pObject = &object;
        return true;
    }
    // A lock the caller took already (through LockExecute of this file).
    void Adopt(T& object) {
        Release();
        m_pObject = &object;
    }
    void Release() {
        if (m_pObject) m_pObject->UnlockExecute();
        m_pObject = nullptr;
    }
    bool Held() const { return m_pObject != nullptr; }

private:
    T* m_pObject = nullptr;
};

// Form A, steps 2 and 3: "Updating..." and the setup's write lock. False when the lock was busy:
// answer is then the event that ended "Failed to update:" / "Setup is locked".
VESSA_API bool BeginPropertyUpdate(TSetupWriteLock& lock, EDisplayEvents& answer);
// Form A, step 4 for a measurement: its execute lock (2000 ms); when it is busy while recording
// runs, PromptRecordingOff and, once recording is stopped, one more try. False when the lock was
// not had (the change is dropped without a message); answer is then the event that ended the
// dialogue, or 0.
VESSA_API bool LockMeasurementForEdit(TExecuteLock<TMeasurement>& lock, TMeasurement& measurement,
                                      EDisplayEvents& answer);
// Form A for an output (its settings, steps and alarms): "Updating...", the setup's write lock
// (else "Failed to update:" / "Setup is locked"), then the output's execute lock (1000 ms),
// without stopping recording. False when either was not had: answer is then the event that ended
// the message, or 0 for a busy output, whose change is dropped without a message.
VESSA_API bool BeginOutputUpdate(TSetupWriteLock& setupLock, TExecuteLock<TOutput>& executeLock, TOutput& output,
                                 EDisplayEvents& answer);
// Form A for an input (its type, settings, mux and switched power): "Updating...", the setup's
// write lock (else "Failed to update:" / "Setup is locked"), then the input's execute lock
// through LockExecute (a busy input asks to stop recording). False when either was not had:
// nothing is held then and answer is the event that ended the dialogue.
VESSA_API bool BeginInputUpdate(TSetupWriteLock& setupLock, TExecuteLock<TInput>& executeLock, TInput& input,
                                EDisplayEvents& answer);
// Form B, steps 2 and 3: the setup's write lock ("Setup is locked" / "Please try later"), then
// PromptRecordingOff with the lock held. True with recording stopped and the lock held; otherwise
// the lock is released and answer is the event that ended the edit.
VESSA_API bool BeginStructuralEdit(TSetupWriteLock& lock, EDisplayEvents& answer);
// Form C's refusal: "Value is locked" / "Please try again" flashed; the flash's event.
VESSA_API EDisplayEvents ShowValueLocked();
// After an edit: with keepCursor the menu starts again where it is; then the terminals' text is
// prepared while a terminal is active, else the menu is rebuilt.
VESSA_API void RefreshMenu(TDisplayMenu& menu, bool keepCursor);

}  // namespace vessa

// Makes sure that recording is stopped before an edit. 0 when it is and the caller may go on;
// otherwise the event that ended the dialogue: CANCEL or another key when the user declined
// "Stop recording?" or pressed a key while recording started or stopped ("Edit cancelled"), 256
// when recording did not stop within the display time-out, 512 or 2048 as soon as they arrive.
// Recording that runs is stopped on a thread of the engine's own, so that this keeps showing
// "Recording stopping" / "Please wait...". Recording is never started again here.
VESSA_API EDisplayEvents PromptRecordingOff();

// Takes the input's execute lock for an edit (ms, 1000 in the menus), stopping recording when it
// is busy. 0 when the lock is held (the caller applies its change and then calls
// TInput::UnlockExecute); otherwise the lock is not held and the event is that of
// PromptRecordingOff, or, when the lock is still busy with recording stopped, the answer to
// "Failed to update:" / "Input in use" (a key as CANCEL), never 0: the caller drops its change.
VESSA_API EDisplayEvents LockExecute(TInput& input, DWORD ms);
