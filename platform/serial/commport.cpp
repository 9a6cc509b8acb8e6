// The open serial port: queues, events, errors, line state and the time-out record.
#include "platform/serial/internal/commport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/kernel/handles.h"
#include "platform/text/errors.h"

namespace comm {

namespace {

// All-ones DWORD, the special read interval value that selects the immediate and first-byte read
// modes below.
constexpr DWORD kMaxDword = 0xFFFFFFFFu;

// Callers pass a 32-bit multiplier times a 32-bit count plus a constant, so the argument can come
// close to 2^64 and must be checked before it is scaled to nanoseconds.
Nanos Ms(uint64_t ms) {
    // Time-outs of several days would overflow nothing here, but a product of two 32-bit
    // values can: cap at "never".
    if (ms > static_cast<uint64_t>(INT64_MAX / sim::kMs)) return sim::kNever;
    return static_cast<Nanos>(ms) * sim::kMs;
}

// Saturating deadline sum: sim::kNever on either side, or a sum past INT64_MAX, yields
// sim::kNever, so "no time-out" survives every addition.
Nanos AddSat(Nanos a, Nanos b) {
    if (a == sim::kNever || b == sim::kNever) return sim::kNever;
    if (b > 0 && a > INT64_MAX - b) return sim::kNever;
    return a + b;
}

// One eventfd per thread, on which the port wakes the thread while it waits. A thread that
// waits on a port after its own thread-local objects went (the main thread, in a library's exit
// work) gets a new one.
struct ThreadWake {
    platform::UniqueFd fd;
    // The eventfd is made on first use and is non-blocking, which lets Drain stop as soon as the
    // counter is empty.
    int Get() {
        if (!fd) fd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        return fd.get();
    }
    // Clears wake-ups left over from earlier waits, so the next wait does not return at once for
    // an old Notify.
    void Drain() {
        uint64_t v;
        while (read(Get(), &v, sizeof v) > 0) {
        }
    }
};

// Each thread has its own wake descriptor, so a Notify wakes every waiting thread, not just one.
ThreadWake& Wake() {
    thread_local ThreadWake w;
    return w;
}

}  // namespace

// Settings for a port with none recorded: 9600 baud, 8 data bits, no parity, one stop bit, binary,
// with DTR and RTS raised.
DCB CommPort::DefaultDcb() {
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = 9600;
    d.fBinary = 1;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

CommPort::CommPort(const CString& name, platform::UniqueFd lockFd)
    : m_name(name), m_lockFd(std::move(lockFd)), m_dcb(DefaultDcb()) {}

// The backend is closed under its own lock before it is destroyed, so no call holding that lock
// sees a half-torn backend.
CommPort::~CommPort() {
    if (m_backend) {
        std::lock_guard<std::recursive_mutex> g(m_backend->Lock());
        m_backend->Close();
    }
    m_backend.reset();
}

Nanos CommPort::Now() const { return ClockNow(); }

// Fails with ERROR_INVALID_HANDLE once Close has run or when there is no backend.
bool CommPort::Check() {
    if (m_closed.load() || !m_backend) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// An empty unique_lock means failure, with the last error already set, and callers test it with
// `if (!lk)`. Check runs again under the lock because Close may have won the race for it.
std::unique_lock<std::recursive_mutex> CommPort::LockOpen() {
    if (!m_backend) {
        SetLastError(ERROR_INVALID_HANDLE);
        return {};
    }
    std::unique_lock<std::recursive_mutex> lk(m_backend->Lock());
    if (!Check()) return {};
    return lk;
}

// A null record pointer fails with ERROR_INVALID_PARAMETER before the lock is taken.
std::unique_lock<std::recursive_mutex> CommPort::LockOpen(const void* record) {
    if (!record) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    return LockOpen();
}

// The caller must hold the backend lock. Advance may call back into Deliver, Events, Errors and
// BreakArrived, so the queue size, history and errors are taken before it to tell whether anything
// changed.
void CommPort::AdvanceLocked() {
    const size_t rx = m_rx.size();
    const DWORD history = m_history, errors = m_errors;
    m_backend->Advance(Now());
    // A thread waiting on the port polls the device itself; bytes this call took from the
    // device first leave it nothing to see there, so it is woken here.
    if (m_rx.size() != rx || m_history != history || m_errors != errors) Notify();
}

// Adds one to every registered waiter's eventfd. A failed write is ignored, because a counter that
// is already non-zero wakes its waiter anyway.
void CommPort::Notify() {
    std::lock_guard<std::mutex> g(m_waitersMu);
    for (int fd : m_waiters) {
        uint64_t one = 1;
        ssize_t r = write(fd, &one, sizeof one);
        (void)r;
    }
}

// The wake fd is drained and registered while the lock is still held. A Notify between the unlock
// and the poll therefore leaves the fd readable, and the wake-up is not lost.
void CommPort::WaitLocked(std::unique_lock<std::recursive_mutex>& lk, Nanos deadline) {
    ThreadWake& w = Wake();
    w.Drain();
    const int wakeFd = w.Get();
    {
        std::lock_guard<std::mutex> g(m_waitersMu);
        m_waiters.push_back(wakeFd);
    }
    // The wait ends at the earlier of the caller's deadline and the backend's own next poll. For
    // example, with a 10 ms line poll pending and a 500 ms deadline, the thread wakes after 10 ms.
    Nanos next = std::min(deadline, m_backend->NextEvent());
    int fd = m_backend->PollFd();
    if (next <= Now()) {
        std::lock_guard<std::mutex> g(m_waitersMu);
        m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), wakeFd));
        return;  // due already: the caller looks again
    }
    // The lock is released during the wait so that Write, Purge, Close and other threads can run.
    lk.unlock();
    ClockWait(wakeFd, fd, next);
    lk.lock();
    // Only this thread added wakeFd, and it is in one wait at a time, so find always locates it.
    std::lock_guard<std::mutex> g(m_waitersMu);
    m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), wakeFd));
}

// Needs m_backend set. The escape lines start raised unless the DCB disables them.
void CommPort::Start() {
    std::lock_guard<std::recursive_mutex> g(m_backend->Lock());
    m_escLines = 0;
    if (m_dcb.fDtrControl != DTR_CONTROL_DISABLE) m_escLines |= sim::kDtr;
    if (m_dcb.fRtsControl != RTS_CONTROL_DISABLE) m_escLines |= sim::kRts;
    m_uartMode = m_backend->GetUartMode();
    // No value built from the DTR and RTS bits equals all ones, so ApplyOutputs always sends this
    // first setting.
    m_outputs = ~0u;  // force the first setting through
    ApplyOutputs();
}

// ---- outputs and handshake ----

bool CommPort::ApplyOutputs() {
    // A closed port computes no lines at all, so both DTR and RTS drop. In handshake mode a line
    // follows m_rtsHeld; otherwise it follows the escape bits. An unchanged value makes no backend
    // call, and a failed call restores m_outputs so the next call tries again.
    if (!m_backend) return true;
    unsigned out = 0;
    if (!m_closed.load()) {
        switch (m_dcb.fDtrControl) {
            case DTR_CONTROL_HANDSHAKE: out |= m_rtsHeld ? 0u : unsigned(sim::kDtr); break;
            default: out |= m_escLines & sim::kDtr; break;
        }
        switch (m_dcb.fRtsControl) {
            case RTS_CONTROL_HANDSHAKE: out |= m_rtsHeld ? 0u : unsigned(sim::kRts); break;
            default: out |= m_escLines & sim::kRts; break;
        }
    }
    if (out == m_outputs) return true;
    DWORD err = 0;
    unsigned prev = m_outputs;
    m_outputs = out;
    if (!m_backend->SetOutputs(out, err)) {
        m_outputs = prev;
        SetLastError(err);
        return false;
    }
    return true;
}

// Hysteresis on the receive queue. With m_rxLimit 4096, the hold starts above 3072 bytes and ends
// below 2048; between the two the state is kept. Outputs are only reapplied when some line is in
// handshake mode.
void CommPort::UpdateHandshake() {
    bool held = m_rtsHeld;
    if (!held && m_rx.size() > m_rxLimit * 3 / 4) held = true;
    if (held && m_rx.size() < m_rxLimit / 2) held = false;
    if (held != m_rtsHeld) {
        m_rtsHeld = held;
        if (m_dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || m_dcb.fDtrControl == DTR_CONTROL_HANDSHAKE)
            ApplyOutputs();
    }
}

// ---- from the backend ----

void CommPort::Deliver(BYTE b, unsigned errors, Nanos t) {
    // Bytes are dropped after Close and, with DSR sensitivity, while DSR is low. Parity errors
    // count only when parity checking is on.
    if (m_closed.load()) return;
    if (m_dcb.fDsrSensitivity && m_backend && !(m_backend->Inputs() & sim::kDsr)) return;
    if (!m_dcb.fParity) errors &= ~sim::kParityError;
    DWORD ce = 0;
    if (errors & sim::kParityError) ce |= CE_RXPARITY;
    if (errors & sim::kFramingError) ce |= CE_FRAME;
    if (errors & sim::kOverrunError) ce |= CE_OVERRUN;
    // The ErrorChar replacement comes before the null test, so with fNull set an ErrorChar of 0
    // makes a parity-error byte vanish.
    if ((errors & sim::kParityError) && m_dcb.fErrorChar) b = static_cast<BYTE>(m_dcb.ErrorChar);
    DWORD ev = 0;
    if (m_dcb.fNull && b == 0) {
        // Null bytes are dropped.
    } else if (m_rx.size() >= m_rxLimit) {
        ce |= CE_RXOVER;
    } else {
        m_rx.push_back({b, t});
        ev |= EV_RXCHAR;
        if (b == static_cast<BYTE>(m_dcb.EvtChar)) ev |= EV_RXFLAG;
    }
    if (ce) {
        m_errors |= ce;
        ev |= EV_ERR;
    }
    // Events keeps only bits in the current mask, so unmasked events such as EV_RXCHAR are not
    // remembered.
    Events(ev);
    UpdateHandshake();
}

// The arrival time is not used.
void CommPort::BreakArrived(Nanos) {
    m_errors |= CE_BREAK;
    Events(EV_BREAK);
}

void CommPort::Errors(DWORD ce) {
    if (!ce) return;
    m_errors |= ce;
    Events(EV_ERR);
}

// History holds only masked events, and SetMask clears it.
void CommPort::Events(DWORD ev) { m_history |= ev & m_mask; }

// ---- reads and writes ----

bool CommPort::Read(void* buf, DWORD n, DWORD* got) {
    // *got is zeroed first, so a call that fails early still reports 0.
    if (got) *got = 0;
    auto lk = LockOpen();
    if (!lk) return false;
    // A zero-length read succeeds without looking at buf or the queue.
    if (n == 0) return true;
    if (!buf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto out = static_cast<BYTE*>(buf);
    const COMMTIMEOUTS to = m_timeouts;
    const Nanos start = Now();
    // Bytes already waiting in the device are moved into the queue before anything is decided.
    AdvanceLocked();

    // Interval of all ones with zero totals: what is there, at once. Interval and multiplier
    // of all ones with a constant: the first byte at once, or nothing after the constant.
    const bool immediate =
        to.ReadIntervalTimeout == kMaxDword && to.ReadTotalTimeoutMultiplier == 0 && to.ReadTotalTimeoutConstant == 0;
    const bool firstByte = to.ReadIntervalTimeout == kMaxDword && to.ReadTotalTimeoutMultiplier == kMaxDword &&
                           to.ReadTotalTimeoutConstant != 0 && to.ReadTotalTimeoutConstant != kMaxDword;
    Nanos total = sim::kNever;
    Nanos interval = sim::kNever;  // none
    if (firstByte) {
        total = AddSat(start, Ms(to.ReadTotalTimeoutConstant));
    } else if (!immediate) {
        // Zero multiplier and constant leave the total at never. Otherwise, for example,
        // multiplier 2, constant 100 and n 50 give a deadline 200 ms after start.
        if (to.ReadTotalTimeoutMultiplier || to.ReadTotalTimeoutConstant)
            total = AddSat(start, Ms(uint64_t(to.ReadTotalTimeoutMultiplier) * n + to.ReadTotalTimeoutConstant));
        // The interval is only applied once a first byte has been taken.
        if (to.ReadIntervalTimeout) interval = Ms(to.ReadIntervalTimeout);
    }

    // Purge with PURGE_RXABORT bumps m_rxAbortGen, which ends this read successfully with whatever
    // it holds.
    const uint64_t abortGen = m_rxAbortGen;
    DWORD count = 0;
    Nanos last = 0;  // when the last byte taken arrived (not before the read began)
    bool ok = true;
    for (;;) {
        bool gap = false;
        while (count < n && !m_rx.empty()) {
            // Bytes queued before the read began all count as arriving at start. With interval 50,
            // bytes that came at start-200 and start-10 therefore show no gap between them.
            Nanos t = std::max(m_rx.front().t, start);
            if (count > 0 && interval != sim::kNever && t - last > interval) {
                gap = true;  // more than the interval passed: the read ended before this byte
                break;
            }
            out[count++] = m_rx.front().b;
            m_rx.pop_front();
            last = t;
        }
        // Taking bytes may bring the queue below half of m_rxLimit and release the RTS hold.
        if (count) UpdateHandshake();
        if (count == n || gap || immediate || (firstByte && count > 0)) break;
        if (m_closed.load()) {
            SetLastError(ERROR_INVALID_HANDLE);
            ok = false;
            break;
        }
        if (m_rxAbortGen != abortGen) break;
        Nanos now = Now();
        Nanos deadline = total;
        // With bytes taken, the read also ends one interval after the last one. For example, a
        // last byte at 1000 ms with interval 20 gives a wake at 1020 ms.
        if (count > 0 && interval != sim::kNever) deadline = std::min(deadline, AddSat(last, interval));
        // A time-out is not an error: the call succeeds with a short count.
        if (now >= deadline) break;
        WaitLocked(lk, deadline);
        // After a wake the device is advanced again, unless the port was closed meanwhile.
        if (!m_closed.load()) AdvanceLocked();
    }
    if (got) *got = count;
    return ok;
}

bool CommPort::Write(const void* buf, DWORD n, DWORD* written) {
    if (written) *written = 0;
    auto lk = LockOpen();
    if (!lk) return false;
    if (n == 0) return true;
    if (!buf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto in = static_cast<const BYTE*>(buf);
    const COMMTIMEOUTS to = m_timeouts;
    const Nanos start = Now();
    AdvanceLocked();
    Nanos total = sim::kNever;
    // Zero multiplier and constant mean Write waits until the backend has taken every byte.
    if (to.WriteTotalTimeoutMultiplier || to.WriteTotalTimeoutConstant)
        total = AddSat(start, Ms(uint64_t(to.WriteTotalTimeoutMultiplier) * n + to.WriteTotalTimeoutConstant));
    const uint64_t abortGen = m_txAbortGen;
    DWORD sent = 0;
    bool ok = true;
    for (;;) {
        // Transmit returns how many bytes it accepted; 0 means the device would block for now.
        sent += static_cast<DWORD>(m_backend->Transmit(in + sent, n - sent));
        if (sent == n) break;
        if (m_closed.load()) {
            SetLastError(ERROR_INVALID_HANDLE);
            ok = false;
            break;
        }
        if (m_txAbortGen != abortGen) break;
        // Running out of time ends the write successfully with *written short.
        if (Now() >= total) break;
        WaitLocked(lk, total);
        if (!m_closed.load()) AdvanceLocked();
    }
    if (written) *written = sent;
    return ok;
}

bool CommPort::Flush() {
    auto lk = LockOpen();
    if (!lk) return false;
    const Nanos start = Now();
    AdvanceLocked();
    // The deadline scales with the bytes still queued at the start, not with any earlier write's
    // size.
    size_t left = m_backend->OutQueue();
    Nanos total = sim::kNever;
    if (m_timeouts.WriteTotalTimeoutMultiplier || m_timeouts.WriteTotalTimeoutConstant)
        total = AddSat(start, Ms(uint64_t(m_timeouts.WriteTotalTimeoutMultiplier) * left +
                                 m_timeouts.WriteTotalTimeoutConstant));
    const uint64_t abortGen = m_txAbortGen;
    for (;;) {
        if (m_backend->OutQueue() == 0) return true;
        if (m_closed.load()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        // A PURGE_TXABORT during the flush ends it successfully.
        if (m_txAbortGen != abortGen) return true;
        // Unlike Write, running out of time here is an error.
        if (Now() >= total) {
            SetLastError(ERROR_TIMEOUT);
            return false;
        }
        WaitLocked(lk, total);
        if (!m_closed.load()) AdvanceLocked();
    }
}

bool CommPort::Close() {
    if (!m_backend) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_backend->Lock());
        // exchange makes only the first Close succeed; any later one fails with
        // ERROR_INVALID_HANDLE.
        if (m_closed.exchange(true)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        // What was written goes out: closing drains, only a purge discards.
        m_backend->Close();
        m_rx.clear();
        // A closed port's ApplyOutputs computes 0 as well, so it makes no further backend call.
        m_outputs = 0;
    }
    // Another process may open the port now; the device itself is let go when the last call
    // that may use it has returned.
    m_lockFd.reset();
    // Waiters are woken outside the lock; they find m_closed set and fail with
    // ERROR_INVALID_HANDLE.
    Notify();
    return true;
}

// ---- settings ----

bool CommPort::Setup(DWORD inQueue, DWORD) {
    auto lk = LockOpen();
    if (!lk) return false;
    // The output size is not used. The input size must be non-zero and is raised to at least 16,
    // so 4 becomes 16. A smaller limit can start the RTS hold at once.
    if (inQueue == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    m_rxLimit = std::max<size_t>(inQueue, 16);
    UpdateHandshake();
    return true;
}

bool CommPort::GetState(DCB* dcb) {
    auto lk = LockOpen(dcb);
    if (!lk) return false;
    *dcb = m_dcb;
    return true;
}

bool CommPort::SetState(const DCB* dcb) {
    auto lk = LockOpen(dcb);
    if (!lk) return false;
    AdvanceLocked();
    const DCB& d = *dcb;
    // The data bits must be 5 to 8 and the baud rate non-zero, and parity and stop bits must lie
    // within their defined values.
    if (d.BaudRate == 0 || d.ByteSize < 5 || d.ByteSize > 8 || d.Parity > SPACEPARITY || d.StopBits > TWOSTOPBITS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Not available on these lines: refused rather than ignored.
    if (d.fRtsControl == RTS_CONTROL_TOGGLE || d.fAbortOnError) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    DWORD err = 0;
    // m_dcb holds the new settings during Apply and is restored if the backend refuses them.
    DCB prev = m_dcb;
    m_dcb = d;
    if (!m_backend->Apply(d, err)) {
        m_dcb = prev;
        SetLastError(err);
        return false;
    }
    // Enable and disable set the line each time the settings are written.
    if (d.fDtrControl == DTR_CONTROL_ENABLE) m_escLines |= sim::kDtr;
    if (d.fDtrControl == DTR_CONTROL_DISABLE) m_escLines &= ~sim::kDtr;
    if (d.fRtsControl == RTS_CONTROL_ENABLE) m_escLines |= sim::kRts;
    if (d.fRtsControl == RTS_CONTROL_DISABLE) m_escLines &= ~sim::kRts;
    // Handshake modes leave the escape bits as they were; they take effect again if a later state
    // leaves handshake.
    ApplyOutputs();
    return true;
}

bool CommPort::GetTimeouts(COMMTIMEOUTS* t) {
    auto lk = LockOpen(t);
    if (!lk) return false;
    *t = m_timeouts;
    return true;
}

bool CommPort::SetTimeouts(const COMMTIMEOUTS* t) {
    auto lk = LockOpen(t);
    if (!lk) return false;
    // The values are not checked. Each Read and Write copies them at its start, so a change
    // reaches only later calls.
    m_timeouts = *t;
    return true;
}

// ---- events ----

bool CommPort::SetMask(DWORD mask) {
    {
        auto lk = LockOpen();
        if (!lk) return false;
        // Pending device events are recorded under the old mask first, then cleared together with
        // the history.
        AdvanceLocked();
        m_mask = mask;
        m_history = 0;
        // Bumping the generation ends any WaitEvent in progress with a mask of 0; the Notify after
        // the lock is released wakes it.
        ++m_maskGen;
    }
    Notify();
    return true;
}

bool CommPort::GetMask(DWORD* mask) {
    auto lk = LockOpen(mask);
    if (!lk) return false;
    *mask = m_mask;
    return true;
}

bool CommPort::WaitEvent(DWORD* mask) {
    if (mask) *mask = 0;
    auto lk = LockOpen();
    if (!lk) return false;
    // With no mask set the wait could never end, so it is refused.
    if (m_mask == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const uint64_t gen = m_maskGen;
    AdvanceLocked();
    for (;;) {
        if (m_closed.load()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (m_maskGen != gen) return true;  // the mask was changed: the wait ends with 0
        DWORD ev = m_history & m_mask;
        if (ev) {
            // Only the reported bits are cleared from the history; bits masked in later stay
            // pending.
            m_history &= ~ev;
            if (mask) *mask = ev;
            return true;
        }
        WaitLocked(lk, sim::kNever);
        if (!m_closed.load()) AdvanceLocked();
    }
}

// ---- lines ----

bool CommPort::Escape(DWORD func) {
    auto lk = LockOpen();
    if (!lk) return false;
    AdvanceLocked();
    DWORD err = 0;
    // In handshake mode the RTS and DTR escapes change only the stored bits, because ApplyOutputs
    // follows m_rtsHeld there.
    switch (func) {
        case SETRTS: m_escLines |= sim::kRts; return ApplyOutputs();
        case CLRRTS: m_escLines &= ~sim::kRts; return ApplyOutputs();
        case SETDTR: m_escLines |= sim::kDtr; return ApplyOutputs();
        case CLRDTR: m_escLines &= ~sim::kDtr; return ApplyOutputs();
        case SETBREAK:
        case CLRBREAK:
            // m_break is recorded only after the backend has accepted the change.
            if (!m_backend->SetBreak(func == SETBREAK, err)) {
                SetLastError(err);
                return false;
            }
            m_break = func == SETBREAK;
            return true;
        case SETXOFF:
        case SETXON: SetLastError(ERROR_NOT_SUPPORTED); return false;
        default: SetLastError(ERROR_INVALID_PARAMETER); return false;
    }
}

bool CommPort::ModemStatus(DWORD* status) {
    auto lk = LockOpen(status);
    if (!lk) return false;
    AdvanceLocked();
    // Backend line bits are mapped to the MS_ flags; lines not shown stay 0.
    unsigned in = m_backend->Inputs();
    DWORD s = 0;
    if (in & sim::kCts) s |= MS_CTS_ON;
    if (in & sim::kDsr) s |= MS_DSR_ON;
    if (in & sim::kRi) s |= MS_RING_ON;
    if (in & sim::kDcd) s |= MS_RLSD_ON;
    *status = s;
    return true;
}

bool CommPort::ClearError(DWORD* errors, COMSTAT* stat) {
    auto lk = LockOpen();
    if (!lk) return false;
    AdvanceLocked();
    // The collected errors are reported once and then reset.
    if (errors) *errors = m_errors;
    m_errors = 0;
    if (stat) {
        *stat = COMSTAT{};
        unsigned in = m_backend->Inputs();
        // A hold is reported only when the DCB uses that flow control and the input line is low.
        stat->fCtsHold = m_dcb.fOutxCtsFlow && !(in & sim::kCts);
        stat->fDsrHold = m_dcb.fOutxDsrFlow && !(in & sim::kDsr);
        stat->cbInQue = static_cast<DWORD>(m_rx.size());
        stat->cbOutQue = static_cast<DWORD>(m_backend->OutQueue());
    }
    return true;
}

bool CommPort::Purge(DWORD flags) {
    // Unknown flag bits are refused before the port is locked, so such a call fails even on a
    // closed port.
    if (flags & ~DWORD(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    {
        auto lk = LockOpen();
        if (!lk) return false;
        AdvanceLocked();
        if (flags & (PURGE_TXABORT | PURGE_TXCLEAR)) m_backend->DropOutput();
        if (flags & PURGE_TXABORT) ++m_txAbortGen;
        if (flags & PURGE_RXCLEAR) {
            m_rx.clear();
            UpdateHandshake();
        }
        if (flags & PURGE_RXABORT) ++m_rxAbortGen;
    }
    // Waiting Read, Write and Flush calls wake and see the bumped generation or the empty queue.
    Notify();
    return true;
}

bool CommPort::SetUartMode(int mode) {
    auto lk = LockOpen();
    if (!lk) return false;
    AdvanceLocked();
    m_uartMode = mode;
    m_backend->SetUartMode(mode);
    return true;
}

// The mode is read from the backend, not from m_uartMode.
int CommPort::UartMode() {
    std::lock_guard<std::recursive_mutex> g(m_backend->Lock());
    return m_backend->GetUartMode();
}

}  // namespace comm
