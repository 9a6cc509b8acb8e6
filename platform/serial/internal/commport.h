// The open serial port behind a port handle: the driver's queues, events, errors, line state
// and the time-out record, over a backend (a simulated line or a host tty).
// Internal to the platform; the system calls the functions of platform/serial/serial.h.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/handleio.h"
#include "platform/files/internal/ioobject.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "platform/kernel/handles.h"

namespace comm {

using sim::Nanos;

class CommPort;

// What differs between a simulated line and a host tty. Called with the backend's lock held.
class Backend {
public:
    virtual ~Backend() = default;
    // The lock that guards the port and its backend (a line's lock is shared by both its ends).
    virtual std::recursive_mutex& Lock() = 0;
    // Moves the backend forward to `now`: input that has arrived goes to the port's receive
    // queue (CommPort::Deliver), line changes to its events.
    virtual void Advance(Nanos now) = 0;
    // The earliest time at which Advance will have something new, or kNever.
    virtual Nanos NextEvent() = 0;
    // A host descriptor to poll for input (-1 for none).
    virtual int PollFd() = 0;
    // Takes up to n bytes for transmission now; answers how many were taken.
    virtual size_t Transmit(const BYTE* data, size_t n) = 0;
    // Bytes written and not yet on the line.
    virtual size_t OutQueue() = 0;
    // Drops what is queued for transmission and not yet begun.
    virtual void DropOutput() = 0;
    // Line settings; false with an error code when the backend cannot take them.
    virtual bool Apply(const DCB& dcb, DWORD& error) = 0;
    // DTR and RTS as the port drives them (sim::kDtr, sim::kRts).
    virtual bool SetOutputs(unsigned lines, DWORD& error) = 0;
    virtual bool SetBreak(bool on, DWORD& error) = 0;
    // CTS, DSR, DCD and RI as sim::kCts... bits.
    virtual unsigned Inputs() = 0;
    virtual void SetUartMode(int mode) = 0;
    virtual int GetUartMode() = 0;
    // The port is closing: release the line.
    virtual void Close() = 0;
};

// The receive queue's fill that drops RTS or DTR under handshake control.
constexpr size_t kDefaultQueue = 4096;

class CommPort final : public platform::IoObject {
public:
    CommPort(const CString& name, platform::UniqueFd lockFd);
    // The backend is made for the port (it delivers to it) and set once, before first use.
    void SetBackend(std::unique_ptr<Backend> backend) { m_backend = std::move(backend); }
    // Raises the lines the settings in force ask for.
    void Start();
    ~CommPort() override;
    CommPort(const CommPort&) = delete;
    CommPort& operator=(const CommPort&) = delete;

    const CString& Name() const { return m_name; }

    // The handle's I/O calls and its end.
    bool IoRead(void* buf, DWORD n, DWORD* got) override { return Read(buf, n, got); }
    bool IoWrite(const void* buf, DWORD n, DWORD* written) override { return Write(buf, n, written); }
    bool IoFlush() override { return Flush(); }
    void OnLastHandleClosed() override { Close(); }

    // The calls of platform/serial/serial.h; each sets the last error on failure.
    bool Read(void* buf, DWORD n, DWORD* got);
    bool Write(const void* buf, DWORD n, DWORD* written);
    bool Flush();
    bool Close();
    bool Setup(DWORD inQueue, DWORD outQueue);
    bool GetState(DCB* dcb);
    bool SetState(const DCB* dcb);
    bool GetTimeouts(COMMTIMEOUTS* t);
    bool SetTimeouts(const COMMTIMEOUTS* t);
    bool SetMask(DWORD mask);
    bool GetMask(DWORD* mask);
    bool WaitEvent(DWORD* mask);
    bool Escape(DWORD func);
    bool ModemStatus(DWORD* status);
    bool ClearError(DWORD* errors, COMSTAT* stat);
    bool Purge(DWORD flags);
    bool SetUartMode(int mode);
    int UartMode();

    // ---- for the backends (lock held) ----
    // A character has arrived at line time t with receive errors (sim::kParityError...).
    void Deliver(BYTE b, unsigned errors, Nanos t);
    // A break began on the input.
    void BreakArrived(Nanos t);
    // Receive errors the backend found without a character to put them on (CE_ bits).
    void Errors(DWORD ce);
    // Room left in the receive queue.
    size_t RxRoom() const { return m_rx.size() < m_rxLimit ? m_rxLimit - m_rx.size() : 0; }
    // Line events (EV_CTS, EV_DSR, EV_RLSD, EV_RING, EV_TXEMPTY) occurred.
    void Events(DWORD ev);
    // Wakes the threads waiting on this port, from any thread (lock held or not).
    void Notify();
    // The port's settings in force.
    const DCB& Dcb() const { return m_dcb; }
    // DTR and RTS as driven now (handshake control included).
    unsigned Outputs() const { return m_outputs; }
    bool IsClosed() const { return m_closed.load(); }

    // A port open in the default state (for a backend that keeps settings across openings).
    static DCB DefaultDcb();
    void SetInitialDcb(const DCB& dcb) { m_dcb = dcb; }

private:
    struct RxByte {
        BYTE b;
        Nanos t;  // when it arrived
    };
    struct Waiter;

    bool Check();                   // open, else sets 6
    // The port's lock for an operation on an open port; not held (error 6 set) when closed.
    std::unique_lock<std::recursive_mutex> LockOpen();
    // As LockOpen, for an operation that reads or fills a record: a null one is refused
    // first (error 87).
    std::unique_lock<std::recursive_mutex> LockOpen(const void* record);
    Nanos Now() const;
    void AdvanceLocked();           // backend->Advance(now)
    // Waits (lock released) until Notify or the deadline (or the backend's next event).
    void WaitLocked(std::unique_lock<std::recursive_mutex>& lk, Nanos deadline);
    void UpdateHandshake();         // RTS/DTR under handshake control follow the queue
    bool ApplyOutputs();

    CString m_name;
    std::unique_ptr<Backend> m_backend;
    platform::UniqueFd m_lockFd;
    std::atomic<bool> m_closed{false};

    DCB m_dcb;
    COMMTIMEOUTS m_timeouts{};
    std::deque<RxByte> m_rx;
    size_t m_rxLimit = kDefaultQueue;
    DWORD m_mask = 0;
    DWORD m_history = 0;            // events since the last wait or mask change
    DWORD m_errors = 0;             // CE_ bits since the last ClearCommError
    uint64_t m_maskGen = 0;         // bumped by SetCommMask: ends a pending wait
    uint64_t m_rxAbortGen = 0;      // bumped by PURGE_RXABORT
    uint64_t m_txAbortGen = 0;      // bumped by PURGE_TXABORT
    unsigned m_escLines = sim::kDtr | sim::kRts;  // DTR/RTS as set by EscapeCommFunction
    unsigned m_outputs = 0;         // DTR/RTS as driven
    bool m_break = false;
    bool m_rtsHeld = false;         // handshake: RTS dropped for a full queue
    int m_uartMode = 1;

    std::mutex m_waitersMu;
    std::vector<int> m_waiters;     // eventfds of the threads waiting now
};

// The clock the ports run on (the platform clock; the virtual clock in tests).
Nanos ClockNow();
// Waits on the platform clock until `wakeFd` or `extraFd` (when not -1) is readable, or the
// deadline.
void ClockWait(int wakeFd, int extraFd, Nanos deadline);

// The port behind a handle (null, with 6 set, for anything else).
std::shared_ptr<CommPort> PortOf(HANDLE h);

// Backends.
std::unique_ptr<Backend> MakeSimBackend(const CString& name, const std::string& line, unsigned options,
                                        CommPort* port, DWORD& error);
std::unique_ptr<Backend> MakeTtyBackend(const CString& name, const std::string& device, unsigned assume,
                                        bool newPty, CommPort* port, DWORD& error);

// Opens a mapped port (the work of CommOpen); null with the error code on failure.
std::shared_ptr<CommPort> OpenPort(LPCWSTR name, DWORD& error);

// Map entry options.
// loop, echo; cut=DTR and cut=RTS: that line of the port does not reach the plug (a cut wire);
// wait: a simulated line's port, as it opens, waits for a device simulator of another process to
// attach (kFarEndWaitMs at most), for a program that opens the port, writes and closes at once.
enum : unsigned { kOptLoop = 1, kOptEcho = 2, kOptCutDtr = 4, kOptCutRts = 8, kOptWait = 16 };
constexpr int kFarEndWaitMs = 5000;  // generous: the simulator may be slow to come back on a loaded machine

}  // namespace comm
