#include "base/services/report.h"

#include <thread>

#include "base/services/boardapi.h"
#include "base/values/bxpdata.h"
#include "base/net/socketserver.h"
#include "base/net/socket.h"
#include "platform/kernel/clock.h"
#include "platform/files/debug.h"
#include "platform/files/root.h"

namespace {

constexpr DWORD kLinkTimeout = 1000;   // each write and reply read on the link
constexpr DWORD kStaleTimeout = 100;   // each stale reply drained before a line
constexpr int kMaxStaleFields = 64;    // a peer that keeps sending cannot hold a line forever

// Nak DebugMessage: the remote communications program does not take debug lines.
bool IsDebugRefusal(const TBXPData& reply) {
    return reply.GetFirstOpcode() == TProtoOpcode::Nak && reply.GetFirstLen() >= 1 &&
           static_cast<unsigned char>(reply.GetFirstData()[0]) == static_cast<unsigned char>(TProtoOpcode::DebugMessage);
}

}  // namespace

// Constructed before the library's other globals, so that their constructors may log.
TReport Report __attribute__((init_priority(1300)));

// A board not made yet has its LED off already, and loading the library does not make it.
TReport::TReport() {
    if (StationRootInPlace()) SwitchErrorLED(false);
}

TReport::~TReport() {
    m_lock.Lock();
    CloseLink();
    delete m_pLink;
    m_pLink = nullptr;
    while (m_pHooks) {
        HookEntry* e = m_pHooks;
        m_pHooks = e->next;
        delete e;
    }
    m_lock.Unlock();
}

void TReport::DefaultHandler(int level, LPCTSTR text) { Handle(level, text ? text : L"", true); }

void TReport::RawHandler(int level, LPCTSTR text) { Handle(level, text ? text : L"", false); }

void TReport::Handle(int level, LPCTSTR text, bool stamp) {
    m_lock.Lock();
    if (m_nSerialFilter & level) {
        CString line;
        if (stamp) {
            SYSTEMTIME st;
            GetSystemTime(&st);
            line.Format(L"%02d/%02d/%04d %02d:%02d:%02d ", st.wMonth, st.wDay, st.wYear, st.wHour, st.wMinute,
                        st.wSecond);
            line += text;
            line += L"\r\n";
        } else {
            line = text;
        }
        SendOut(level, line);
    }
    CallHooks(level, text);
    m_lock.Unlock();
}

// Called with the lock held.
void TReport::SendOut(int level, const CString& line) {
    if (m_bBypass) {
        DebugOutput(line);
        return;
    }
    if (!GetConnected()) {
        // A refusal found among stale replies has switched to the debug output; otherwise the
        // remote communications program is away and the line reaches the hooks only.
        if (m_bBypass) DebugOutput(line);
        return;
    }
    TBXPData msg;
    msg.Write(TProtoOpcode::DebugMessage);
    msg.Write(static_cast<int>(level));
    msg.Write(static_cast<LPCTSTR>(line));
    if (!m_pLink->Write(msg, kLinkTimeout)) {
        // Part of a field may have left: the stream is out of step, start afresh next time.
        CloseLink();
        return;
    }
    if (m_pLink->GetInputCount(0) > 0) {
        TBXPData reply;
        if (m_pLink->Read(reply, kLinkTimeout) && IsDebugRefusal(reply)) {
            m_bBypass = true;
            CloseLink();
            DebugOutput(line);
        }
    }
}

void TReport::CallHooks(int level, LPCTSTR text) {
    for (HookEntry* e = m_pHooks; e; e = e->next)
        if (e->mask & level) e->handler(e->context, level, text);
}

// Called with the lock held. Makes the link when it is down; true when it is up.
bool TReport::GetConnected() {
    if (m_pLink && !m_pLink->Closed()) {
        // Drop stale replies so they never pile up. A refusal of DebugMessage that came in
        // after its line left is still a refusal.
        for (int i = 0; i < kMaxStaleFields && m_pLink->GetInputCount(0) > 0; ++i) {
            TBXPData stale;
            if (!m_pLink->Read(stale, kStaleTimeout)) break;
            if (IsDebugRefusal(stale)) {
                m_bBypass = true;
                CloseLink();
                return false;
            }
        }
        if (!m_pLink->Closed()) return true;
    }
    if (!m_pLink) m_pLink = new TSocketClient();
    if (m_pLink->Connect(L"localhost", REMOTE_PORT, TCPSocket) != 0) return false;
    if (m_bWatchDog) WriteOpcode(TProtoOpcode::StartWatchDog);
    return true;
}

bool TReport::WriteOpcode(TProtoOpcode opcode) {
    TBXPData msg;
    msg.Write(opcode);
    if (m_pLink->Write(msg, kLinkTimeout)) return true;
    CloseLink();
    return false;
}

void TReport::CloseLink() {
    if (m_pLink && m_pLink->GetSocket() != INVALID_SOCKET) m_pLink->Close(false);
}

void TReport::Hook(TReportHandler handler, void* context) {
    m_lock.Lock();
    m_pHooks = new HookEntry{handler, context, REPORT_STATUS | REPORT_WARNING | REPORT_ERROR, m_pHooks};
    m_nFilter.fetch_or(REPORT_STATUS | REPORT_WARNING | REPORT_ERROR, std::memory_order_relaxed);
    m_lock.Unlock();
}

void TReport::UnHook(TReportHandler handler) {
    m_lock.Lock();
    SetFilter(handler, 0);
    for (HookEntry** p = &m_pHooks; *p; p = &(*p)->next) {
        if ((*p)->handler == handler) {
            HookEntry* e = *p;
            *p = e->next;
            delete e;
            break;
        }
    }
    m_lock.Unlock();
}

void TReport::SetFilter(TReportHandler handler, int mask) {
    m_lock.Lock();
    for (HookEntry* e = m_pHooks; e; e = e->next)
        if (e->handler == handler) e->mask = mask;
    RecomputeFilter();
    m_lock.Unlock();
}

int TReport::GetFilter(TReportHandler handler) {
    TCriticalLock lock(m_lock);
    for (HookEntry* e = m_pHooks; e; e = e->next)
        if (e->handler == handler) return e->mask;
    return 0;
}

void TReport::SetSerialDebugFilter(int mask) {
    m_lock.Lock();
    m_nSerialFilter = mask;
    RecomputeFilter();
    m_lock.Unlock();
}

int TReport::GetSerialDebugFilter() {
    TCriticalLock lock(m_lock);
    return m_nSerialFilter;
}

void TReport::RecomputeFilter() {
    int f = m_nSerialFilter;
    for (HookEntry* e = m_pHooks; e; e = e->next) f |= e->mask;
    m_nFilter.store(f, std::memory_order_relaxed);
}

void TReport::SetBypass(bool bypass) {
    m_lock.Lock();
    m_bBypass = bypass;
    m_lock.Unlock();
}

void TReport::StartWatchDog() {
    m_lock.Lock();
    // Cleared first, so that a reconnection inside this call does not send the request twice.
    m_bWatchDog = false;
    if (GetConnected()) WriteOpcode(TProtoOpcode::StartWatchDog);
    m_bWatchDog = true;
    m_lock.Unlock();
}

void TReport::StopWatchDog() {
    m_lock.Lock();
    m_bWatchDog = false;
    if (GetConnected()) WriteOpcode(TProtoOpcode::StopWatchDog);
    m_lock.Unlock();
}

bool TReport::GetRemoteFileVersion(CString& version) {
    TCriticalLock lock(m_lock);
    if (!GetConnected() || !WriteOpcode(TProtoOpcode::GetVersionInfo)) return false;
    TBXPData reply;
    if (!m_pLink->Read(reply, kLinkTimeout)) return false;
    TProtoOpcode op;
    int len = 0;
    if (!reply.Read(op, len) || op != TProtoOpcode::VersionInfo) return false;
    CString text;
    if (!reply.Read(text)) return false;
    version = text;
    return true;
}

void TReport::SwitchErrorLED(bool on) { API_SetErrorLED(on); }

void TReport::DebugOutput(const CString& line) { OutputDebugString(line); }

void TReport::LockLED() {
    LONG expected = 0;
    while (!m_ledGuard.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        std::this_thread::yield();
    }
}

void TReport::SetErrorLED(bool on) {
    LockLED();
    if (on != m_bErrorLED) {
        m_bErrorLED = on;
        SwitchErrorLED(on);
    }
    UnlockLED();
}

void TReport::FlashErrorLED(bool invert) {
    LockLED();
    SwitchErrorLED(m_bErrorLED != invert);
    UnlockLED();
}
