/*
 * Drives the panel's display module. A worker thread started by Initialize waits on the stop event
 * and the driver's key queue, then maps each key byte to a panel event for dorsel. A key that
 * arrives while the display is off first reports the display as taken (when logged in) and then
 * reports display on. The output methods write through the driver the thread published in
 * m_pDisplayIO, skipping the call while there is no driver or the display is off, and log nonzero
 * I2C codes. Shutdown signals the stop event and waits for the thread.
 */
#include "frontpanel/displaymod.h"

#include "base/services/report.h"
#include "buses/i2c/displayio.h"
#include "buses/i2c/iomodlist.h"
#include "frontpanel/dorsel.h"
#include "platform/kernel/sync.h"

namespace {
// The pause between the two switch-offs of DisplayOff.
constexpr DWORD kOffPause = 500;
}  // namespace

// The manual-reset stop event starts signalled; Initialize resets it before starting a thread.
TDisplayMod::TDisplayMod() : m_hStopEvent(CreateEvent(nullptr, TRUE, TRUE, nullptr)) { m_bOn = true; }

// Only closes the handles; stopping the thread is Shutdown's job.
TDisplayMod::~TDisplayMod() {
    if (m_hThread) CloseHandle(m_hThread);
    CloseHandle(m_hStopEvent);
}

// A thread counts as running while its handle exists and is not yet signalled, that is, while it
// has not ended.
bool TDisplayMod::IsRunning() { return m_hThread && WaitForSingleObject(m_hThread, 0) == WAIT_TIMEOUT; }

// A second thread is refused while one runs, and an ended thread's handle is closed first.
// Resetting the event keeps the new thread from leaving at once.
bool TDisplayMod::Initialize() {
    if (IsRunning()) return false;
    if (m_hThread) {
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    ResetEvent(m_hStopEvent);
    m_hThread = StartWorkerThread(&TDisplayMod::ThreadMain, this, THREAD_PRIORITY_NORMAL);
    return m_hThread != nullptr;
}

bool TDisplayMod::Shutdown(unsigned long ms) {
    Report.Debug(L"Shutting down display thread.");
    if (!m_hThread) return true;
    SetEvent(m_hStopEvent);
    // On a timeout the handle is kept, so a later call can wait again.
    if (WaitForSingleObject(m_hThread, ms) != WAIT_OBJECT_0) {
        Report.Debug(L"Display thread failed to shutdown.");
        return false;
    }
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    return true;
}

// always skips the off check; the on and off switches use it to reach a switched-off display.
DisplayIO* TDisplayMod::Driver(bool always) {
    DisplayIO* io = m_pDisplayIO.load();
    if (!io || (!always && !m_bOn)) return nullptr;
    return io;
}

void TDisplayMod::ClearDisplay() {
    if (DisplayIO* io = Driver())
        if (const I2CCODE code = io->ClearDisplay()) Report.Debug(L"ClearDisplay returned i2c code %u", unsigned(code));
}

void TDisplayMod::DisplayOff() {
    DisplayIO* io = Driver(true);
    if (!io) return;
    io->DisplayOff();
    Sleep(kOffPause);
    // Switched off twice, half a second apart; the second answer counts.
    const I2CCODE code = io->DisplayOff();
    // Only a zero second answer marks the display off; the first answer is ignored.
    if (code)
        Report.Debug(L"DisplayOff returned i2c code %u", unsigned(code));
    else
        m_bOn = false;
}

void TDisplayMod::DisplayOn(bool on) {
    DisplayIO* io = Driver(true);
    // Does nothing when on is false, when there is no driver, or when the display is already on.
    if (!io || !on || m_bOn) return;
    if (const I2CCODE code = io->DisplayOn())
        Report.Debug(L"DisplayOn returned i2c code %u", unsigned(code));
    else
        m_bOn = true;
}

void TDisplayMod::ShowCursor(int row, int column, bool blink) {
    DisplayIO* io = Driver();
    if (!io) return;
    const auto r = static_cast<unsigned char>(row), c = static_cast<unsigned char>(column);
    if (blink) {
        if (const I2CCODE code = io->StartBlinkingCursor(r, c))
            Report.Debug(L"StartBlinkingCursor returned i2c code %u", unsigned(code));
    } else if (const I2CCODE code = io->ShowCursor(r, c)) {
        Report.Debug(L"ShowCursor returned i2c code %u", unsigned(code));
    }
}

void TDisplayMod::HideCursor(bool blink) {
    DisplayIO* io = Driver();
    if (!io) return;
    if (blink) {
        if (const I2CCODE code = io->StopBlinkingCursor())
            Report.Debug(L"StopBlinkingCursor returned i2c code %u", unsigned(code));
    } else if (const I2CCODE code = io->HideCursor()) {
        Report.Debug(L"HideCursor returned i2c code %u", unsigned(code));
    }
}

void TDisplayMod::Write(const wchar_t* text, int row, int column, bool centre) {
    DisplayIO* io = Driver();
    if (!io) return;
    // A null text is written as an empty string.
    const I2CCODE code = io->Write(text ? text : L"", static_cast<unsigned char>(row),
                                   static_cast<unsigned char>(column), centre, true);
    if (code) Report.Debug(L"Write string returned i2c code %u", unsigned(code));
}

void TDisplayMod::Write(wchar_t character, int row, int column) {
    DisplayIO* io = Driver();
    if (!io) return;
    const I2CCODE code =
        io->Write(character, static_cast<unsigned char>(row), static_cast<unsigned char>(column));
    if (code) Report.Debug(L"Write char returned i2c code %u", unsigned(code));
}

// Escape (27) cancels. Every unmapped byte gives 0, which ManageDisplay ignores.
unsigned short TDisplayMod::MapKey(unsigned char key) {
    switch (key) {
        case 27: return CANCEL;
        case '*': return SET;
        case '<': return LEFT;
        case '>': return RIGHT;
        case 'D': return DOWN;
        case 'U': return UP;
        default: return 0;
    }
}

DWORD TDisplayMod::ThreadMain(LPVOID self) {
    static_cast<TDisplayMod*>(self)->ManageDisplay();
    return 0;
}

void TDisplayMod::ManageDisplay() {
    Report.Debug(L"Entering TDisplayMod::ManageDisplay()");
    // On failure the thread ends without publishing a driver, so every output method does nothing.
    DisplayIO* io = IOModList.GetDisplayIO(1);
    if (!io) {
        Report.Error(L"Failed disp IO load");
        Report.Debug(L"Exiting TDisplayMod::ManageDisplay()");
        return;
    }
    m_pDisplayIO = io;
    // The stop event comes first, so any wait result other than the key queue's, a failure
    // included, ends the loop.
    const HANDLE waits[2] = {m_hStopEvent, io->m_KeyQueue.hEvent};
    for (;;) {
        const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0 + 1) break;
        I2CMSG* msg = io->m_KeyQueue.Pop();
        if (!msg) continue;
        // An empty message gives 0 and no event. The popped message is deleted here.
        const unsigned char key = msg->len > 0 && msg->data ? msg->data[0] : 0;
        delete msg;
        // The key is still mapped after the two reports.
        if (!m_bOn) {
            if (dorsel.IsLoggedIn()) dorsel.Write(EVENT_DISPLAYTAKEN);
            dorsel.Write(EVENT_DISPLAYON);
        }
        if (const unsigned short event = MapKey(key)) dorsel.Event(EDisplayEvents(event), 0);
    }
    // Unpublishing the driver makes the output methods stop once the thread leaves.
    m_pDisplayIO = nullptr;
    Report.Debug(L"Exiting TDisplayMod::ManageDisplay()");
}
