/*
 * Holds one board watchdog handle and a started flag, so Start, Stop and Kick call the board only
 * when a handle exists and the flag fits. Close stops before closing the handle, while Detach
 * closes it unstopped and leaves the board watchdog running.
 */
#include "base/services/watchdog.h"

#include "base/services/norvoapi.h"
#include "platform/kernel/sync.h"

THardwareWatchdog::THardwareWatchdog(LPCTSTR name, DWORD periodMs)
    : m_hWatchdog(NORVOAPI::CreateWatchdog(name, periodMs, 0, 2, 0, 0)) {}

THardwareWatchdog::~THardwareWatchdog() { Close(); }

bool THardwareWatchdog::Start() {
    if (m_hWatchdog && !m_bStarted) m_bStarted = NORVOAPI::StartWatchdog(m_hWatchdog, 0) != FALSE;
    return m_bStarted;
}

bool THardwareWatchdog::Stop() {
    // A failed stop keeps the flag set, so Stop then answers false.
    if (m_hWatchdog && m_bStarted && NORVOAPI::StopWatchdog(m_hWatchdog, 0)) m_bStarted = false;
    return !m_bStarted;
}

bool THardwareWatchdog::Kick() { return m_hWatchdog && m_bStarted && NORVOAPI::KickWatchdog(m_hWatchdog, 0); }

void THardwareWatchdog::Detach() {
    if (m_hWatchdog) CloseHandle(m_hWatchdog);
    m_hWatchdog = nullptr;
    m_bStarted = false;
}

void THardwareWatchdog::Close() {
    Stop();
    if (m_hWatchdog) CloseHandle(m_hWatchdog);
    m_hWatchdog = nullptr;
}
