/*
 * Runs a messenger body on one worker thread at a time: Start refuses while a handle is held, even
 * that of a finished thread, until Stop releases it. One lock covers Start, Stop and IsRunning, so
 * a Stop waiting for the thread holds the other two back.
 */
#include "satellite/messengerthread.h"

TMessengerThread::TMessengerThread() : m_hStopEvent(CreateEvent(nullptr, TRUE, TRUE, nullptr)) {}

TMessengerThread::~TMessengerThread() { Stop(); }

bool TMessengerThread::Start(std::function<void()> body) {
    TSingleLock g(m_ThreadLock, true);
    g.Lock();
    if (m_hThread) return false;
    // Reset before the thread starts, so the body sees no leftover stop.
    ResetEvent(m_hStopEvent.get());
    m_Body = std::move(body);
    m_hThread.reset(StartWorkerThread(&TMessengerThread::ThreadProc, this, THREAD_PRIORITY_NORMAL));
    if (!m_hThread) {
        SetEvent(m_hStopEvent.get());
        return false;
    }
    return true;
}

bool TMessengerThread::Stop() {
    TSingleLock g(m_ThreadLock, true);
    g.Lock();
    if (!m_hThread) return false;
    SetEvent(m_hStopEvent.get());
    WaitForSingleObject(m_hThread.get(), INFINITE);
    m_hThread.reset();
    return true;
}

bool TMessengerThread::IsRunning() {
    TSingleLock g(m_ThreadLock, true);
    g.Lock();
    return m_hThread && WaitForSingleObject(m_hThread.get(), 0) != WAIT_OBJECT_0;
}

DWORD TMessengerThread::ThreadProc(LPVOID param) {
    auto* self = static_cast<TMessengerThread*>(param);
    if (self && self->m_Body) self->m_Body();
    return 0;
}
