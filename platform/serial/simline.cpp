// The simulated-line backend: a line with two ends, each a port of this process or a device
// simulator, moved forward as a discrete-event simulation on the platform clock.
#include "platform/serial/simline.h"
#include "platform/board/i2c/testheader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/kernel/handles.h"
#include "platform/serial/internal/commport.h"
#include "platform/serial/internal/simserve.h"
#include "platform/text/errors.h"
#include "platform/text/strings.h"
#include "platform/kernel/sync.h"

namespace sim {

double LineSettings::BitsPerChar() const {
    double stop = stopBits == 1 ? 1.5 : stopBits == 2 ? 2.0 : 1.0;
    return 1.0 + dataBits + (parity != 0 ? 1.0 : 0.0) + stop;
}

Nanos LineSettings::CharTime() const {
    if (baud == 0) return kMs;
    return static_cast<Nanos>(std::llround(BitsPerChar() * 1e9 / baud));
}

int ParityBit(BYTE b, BYTE dataBits, BYTE parity) {
    unsigned mask = dataBits >= 8 ? 0xFFu : ((1u << dataBits) - 1);
    int ones = __builtin_popcount(b & mask);
    switch (parity) {
        case ODDPARITY: return (ones & 1) ? 0 : 1;
        case EVENPARITY: return (ones & 1) ? 1 : 0;
        case MARKPARITY: return 1;
        case SPACEPARITY: return 0;
        default: return 0;
    }
}

BYTE Reframe(BYTE b, const LineSettings& from, const LineSettings& to, unsigned& errors) {
    errors = 0;
    if (from.baud != to.baud) {
        errors = kFramingError;
        return b;
    }
    // The bits after the start bit, least significant first; the idle line after the frame is
    // mark (1).
    int bits[16];
    int n = 0;
    for (int i = 0; i < from.dataBits; ++i) bits[n++] = (b >> i) & 1;
    if (from.parity != NOPARITY) bits[n++] = ParityBit(b, from.dataBits, from.parity);
    int stops = from.stopBits == ONESTOPBIT ? 1 : 2;
    for (int i = 0; i < stops; ++i) bits[n++] = 1;
    auto bit = [&](int i) { return i < n ? bits[i] : 1; };
    int pos = 0;
    BYTE out = 0;
    for (int i = 0; i < to.dataBits; ++i) out |= static_cast<BYTE>(bit(pos++) << i);
    if (to.parity != NOPARITY) {
        if (bit(pos++) != ParityBit(out, to.dataBits, to.parity)) errors |= kParityError;
    }
    if (bit(pos) != 1) errors |= kFramingError;
    return out;
}

namespace {

using comm::CommPort;

LineSettings SettingsOf(const DCB& d) {
    LineSettings s;
    s.baud = d.BaudRate;
    s.dataBits = d.ByteSize;
    s.parity = d.Parity;
    s.stopBits = d.StopBits;
    return s;
}

struct TxItem {
    BYTE b = 0;
    unsigned errors = 0;
    bool isBreak = false;
    Nanos length = 0;
};

class Line;

class FarEndImpl final : public FarEnd {
public:
    FarEndImpl(Line* line, int end) : m_line(line), m_end(end) {}
    std::recursive_mutex& Lock() override;
    Nanos Now() override;
    void Send(const void* data, size_t n, unsigned errors) override;
    void SendBreak(Nanos length) override;
    size_t Pending() override;
    void DropPending() override;
    void SetLines(unsigned set, unsigned clear) override;
    unsigned Lines() override;
    bool StationBreak() override;
    LineSettings StationSettings() override;
    void SetSettings(const LineSettings& s) override;
    void FollowStation() override;
    int UartMode() override;
    bool PortOpen() override;
    void WakeAt(Nanos t) override;

private:
    Line* m_line;
    int m_end;
};

struct End {
    bool portEnd = false;             // the end belongs to a port of the map
    CommPort* port = nullptr;         // open port at this end
    unsigned options = 0;             // loop / echo (port end of a one-port line)
    Device* device = nullptr;
    std::unique_ptr<FarEndImpl> far;

    // Transmitter.
    std::deque<TxItem> pending;
    bool busy = false;
    TxItem current;
    Nanos currentEnd = 0;
    bool breakOn = false;             // the port holds a break
    bool txWasBusy = false;

    // Settings: a port end keeps its record across openings; a device end may fix its own.
    DCB dcb = CommPort::DefaultDcb();
    bool fixed = false;
    LineSettings own;

    unsigned outputs = 0;             // port: kDtr|kRts while open; device: kDeviceLines
    unsigned seen = 0;                // inputs last reported (port) / station lines (device)
    int uartMode = 1;
    Nanos wakeAt = kNever;
};

class Line {
public:
    explicit Line(std::string name) : m_name(std::move(name)) {
        for (int i = 0; i < 2; ++i) m_end[i].far = std::make_unique<FarEndImpl>(this, i);
    }

    std::recursive_mutex mu;

    const std::string& Name() const { return m_name; }
    End& end(int i) { return m_end[i]; }
    Nanos time() const { return m_time; }
    bool dispatching() const { return m_dispatching; }

    // The test header's COM4/COM5 link: a byte a port of this line sent also reaches the other
    // port of the link, while the link carries (platform/board/i2c/testheader.h).
    void LinkOut(int i, BYTE b, const LineSettings& sent);
    // A byte that came over the link: to the open port of this line.
    void LinkIn(BYTE b, const LineSettings& sent, Nanos t) {
        for (End& e : m_end) {
            if (!e.portEnd || !e.port) continue;
            unsigned errs = 0;
            e.port->Deliver(Reframe(b, sent, SettingsOf(e.port->Dcb()), errs), errs, t);
            return;
        }
    }
    void DrainLink();

    // Moves the line forward to `now`, dispatching due events in time order.
    void RunTo(Nanos now) {
        if (m_dispatching) return;
        DrainLink();
        m_dispatching = true;
        for (;;) {
            Nanos t = kNever;
            int which = -1;
            bool timer = false;
            for (int i = 0; i < 2; ++i) {
                if (m_end[i].busy && m_end[i].currentEnd < t) {
                    t = m_end[i].currentEnd;
                    which = i;
                    timer = false;
                }
            }
            for (int i = 0; i < 2; ++i) {
                if (m_end[i].device && m_end[i].wakeAt < t) {
                    t = m_end[i].wakeAt;
                    which = i;
                    timer = true;
                }
            }
            if (which < 0 || t > now) break;
            if (t > m_time) m_time = t;
            if (timer) {
                End& e = m_end[which];
                e.wakeAt = kNever;
                e.device->OnTimer(*e.far, m_time);
            } else {
                Finish(which);
            }
        }
        if (now > m_time) m_time = now;
        m_dispatching = false;
    }

    // Moves forward to the clock's now unless a handler of this line is running.
    void Sync() {
        if (!m_dispatching) RunTo(comm::ClockNow());
    }

    Nanos NextEvent() {
        Nanos t = kNever;
        for (int i = 0; i < 2; ++i) {
            if (m_end[i].busy) t = std::min(t, m_end[i].currentEnd);
            if (m_end[i].device) t = std::min(t, m_end[i].wakeAt);
        }
        return t;
    }

    // Wakes every thread waiting on a port of the line, and the line's driver.
    void Touch() {
        for (int i = 0; i < 2; ++i)
            if (m_end[i].port) m_end[i].port->Notify();
        if (m_driverFd) {
            uint64_t one = 1;
            (void)!write(m_driverFd.get(), &one, sizeof one);
        }
    }

    // While a device is attached, a thread of the line moves it forward at each event, so that
    // the device acts on time even when no port call is under way. Call with the lock held.
    void StartDriver() {
        if (m_driver) return;
        m_driverFd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        m_stop = false;
        m_driver = CreateThread(nullptr, 0, &Line::DriverMain, this, 0, nullptr);
    }

    // Call without the lock, never from a handler of this line.
    void StopDriver(std::unique_lock<std::recursive_mutex>& lk) {
        HANDLE t = m_driver;
        if (!t) return;
        m_stop = true;
        Touch();
        lk.unlock();
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        lk.lock();
        m_driver = nullptr;
        m_driverFd.reset();
    }

    // Where the output of end i goes: its own input (loops), the other end, or nowhere (-1).
    int Destination(int i) {
        End& e = m_end[i];
        if (e.portEnd && (e.options & (comm::kOptLoop | comm::kOptEcho) || InternalLoop(i))) return i;
        int o = 1 - i;
        End& other = m_end[o];
        if (other.portEnd) return other.port && !InternalLoop(o) ? o : -1;
        return other.device ? o : -1;
    }

    bool InternalLoop(int i);

    // The lines a port end sees (kCts, kDsr, kDcd, kRi).
    unsigned PortInputs(int i) {
        End& e = m_end[i];
        if (!e.portEnd) return 0;
        auto fromOwn = [](unsigned out) {
            return ((out & kRts) ? kCts : 0u) | ((out & kDtr) ? kDsr : 0u);
        };
        // A cut wire of a plug: the port's line does not reach the plug.
        auto wired = [](const End& end) {
            unsigned out = end.outputs;
            if (end.options & comm::kOptCutDtr) out &= ~kDtr;
            if (end.options & comm::kOptCutRts) out &= ~kRts;
            return out;
        };
        if (InternalLoop(i)) return fromOwn(e.outputs);
        if (e.options & comm::kOptLoop) return fromOwn(wired(e));
        if (e.options & comm::kOptEcho) return 0;
        End& other = m_end[1 - i];
        if (other.portEnd) return other.port && !InternalLoop(1 - i) ? fromOwn(wired(other)) : 0;
        return other.device ? (other.outputs & kDeviceLines) : 0;
    }

    // The lines a device end sees: the station's DTR and RTS and its own.
    unsigned DeviceLines(int i) {
        End& e = m_end[i];
        End& st = m_end[1 - i];
        unsigned station = (st.port && !InternalLoop(1 - i)) ? (st.outputs & (kDtr | kRts)) : 0;
        return station | (e.outputs & kDeviceLines);
    }

    bool StationBreak(int i) {
        End& st = m_end[1 - i];
        return st.port && !InternalLoop(1 - i) && st.breakOn;
    }

    // Reports line changes to the ports (events) and devices (OnLines), and restarts
    // transmitters that the lines now allow.
    void LinesChanged() {
        for (int i = 0; i < 2; ++i) {
            End& e = m_end[i];
            if (e.port) {
                unsigned in = PortInputs(i);
                unsigned ch = in ^ e.seen;
                e.seen = in;
                DWORD ev = 0;
                if (ch & kCts) ev |= EV_CTS;
                if (ch & kDsr) ev |= EV_DSR;
                if (ch & kDcd) ev |= EV_RLSD;
                if (ch & kRi) ev |= EV_RING;
                if (ev) e.port->Events(ev);
            } else if (e.device) {
                unsigned lines = DeviceLines(i);
                unsigned ch = (lines ^ e.seen) & (kDtr | kRts);
                e.seen = lines;
                if (ch) e.device->OnLines(*e.far, lines, ch, m_time);
            }
        }
        for (int i = 0; i < 2; ++i) TryStart(i);
    }

    bool Allowed(int i) {
        End& e = m_end[i];
        if (e.portEnd) {
            if (!e.port || e.breakOn) return false;
            unsigned in = PortInputs(i);
            const DCB& d = e.port->Dcb();
            if (d.fOutxCtsFlow && !(in & kCts)) return false;
            if (d.fOutxDsrFlow && !(in & kDsr)) return false;
            return true;
        }
        return e.device != nullptr;
    }

    LineSettings SendSettings(int i) {
        End& e = m_end[i];
        if (e.portEnd) return SettingsOf(e.port ? e.port->Dcb() : e.dcb);
        if (e.fixed) return e.own;
        return SettingsOf(m_end[1 - i].port ? m_end[1 - i].port->Dcb() : m_end[1 - i].dcb);
    }

    LineSettings ReceiveSettings(int i) { return SendSettings(i); }

    // Starts the next queued item of end i at the present time when the line lets it.
    void TryStart(int i) {
        End& e = m_end[i];
        if (e.busy || e.pending.empty() || !Allowed(i)) return;
        e.current = e.pending.front();
        e.pending.pop_front();
        e.busy = true;
        e.txWasBusy = true;
        if (e.current.isBreak) {
            e.currentEnd = m_time + std::max<Nanos>(e.current.length, 0);
            BreakTo(i, true);
        } else {
            e.currentEnd = m_time + SendSettings(i).CharTime();
        }
    }

    // The item of end i has left the line: it arrives at the destination.
    void Finish(int i) {
        End& e = m_end[i];
        e.busy = false;
        TxItem item = e.current;
        if (item.isBreak) {
            BreakTo(i, false);
        } else {
            int d = Destination(i);
            if (d >= 0) {
                End& dst = m_end[d];
                LineSettings sent = SendSettings(i);
                if (dst.port) {
                    unsigned errs = 0;
                    BYTE b = Reframe(item.b, sent, SettingsOf(dst.port->Dcb()), errs);
                    dst.port->Deliver(b, errs | item.errors, m_time);
                } else if (dst.device) {
                    dst.device->OnByte(*dst.far, item.b, sent, m_time);
                }
            }
            if (e.portEnd) LinkOut(i, item.b, SendSettings(i));
        }
        TryStart(i);
        if (!e.busy && e.pending.empty() && e.txWasBusy) {
            e.txWasBusy = false;
            if (e.port) e.port->Events(EV_TXEMPTY);
        }
    }

    // A break from end i begins or ends at its destination.
    void BreakTo(int i, bool on) {
        int d = Destination(i);
        if (d < 0) return;
        End& dst = m_end[d];
        if (dst.port) {
            if (on) dst.port->BreakArrived(m_time);
        } else if (dst.device) {
            dst.device->OnBreak(*dst.far, on, m_time);
        }
    }

private:
    static DWORD DriverMain(LPVOID arg) {
        auto* line = static_cast<Line*>(arg);
        for (;;) {
            Nanos next;
            int fd;
            {
                std::lock_guard<std::recursive_mutex> g(line->mu);
                if (line->m_stop) return 0;
                line->RunTo(comm::ClockNow());
                next = line->NextEvent();
                fd = line->m_driverFd.get();
            }
            if (next <= comm::ClockNow()) continue;
            pollfd p{fd, POLLIN, 0};
            platform::PollUntil(&p, 1, next == kNever ? platform::kNoDeadline : next);
            uint64_t v;
            while (read(fd, &v, sizeof v) > 0) {
            }
        }
    }

    std::string m_name;
    End m_end[2];
    Nanos m_time = 0;
    bool m_dispatching = false;
    HANDLE m_driver = nullptr;
    platform::UniqueFd m_driverFd;
    bool m_stop = false;
};

// ---- the registry of lines and the internal loopbacks, per process ----

struct Registry {
    std::mutex mu;
    std::map<std::string, std::unique_ptr<Line>> lines;
    std::map<std::wstring, bool> loopback;  // port name (upper case) -> internal loopback
    std::map<Line*, std::wstring> portName[2];
};

Registry& Reg() {
    static Registry* r = new Registry;  // lives for the process: lines outlive static objects
    return *r;
}

std::wstring Upper(const wchar_t* s) {
    std::wstring u(s ? s : L"");
    for (auto& c : u) c = FoldUpper(c);
    return u;
}

Line& GetLine(const std::string& name) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto& p = r.lines[name];
    if (!p) p = std::make_unique<Line>(name);
    return *p;
}

// Bytes over the link whose receiving line was busy when they came: delivered at its next move.
struct LinkInbox {
    std::mutex mu;
    struct Item {
        BYTE b;
        LineSettings sent;
        Nanos t;
    };
    std::map<Line*, std::vector<Item>> items;
};
LinkInbox& Inbox() {
    static LinkInbox* inbox = new LinkInbox;
    return *inbox;
}

void Line::LinkOut(int i, BYTE b, const LineSettings& sent) {
    std::wstring name;
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.mu);
        auto n = r.portName[i].find(this);
        if (n == r.portName[i].end()) return;
        name = n->second;
    }
    const wchar_t* other = name == L"COM4:" ? L"COM5:" : name == L"COM5:" ? L"COM4:" : nullptr;
    if (!other || !testheader::LinkCarries()) return;
    const std::string otherLine = LineOfPort(other);
    if (otherLine.empty() || otherLine == m_name) return;
    Line& o = GetLine(otherLine);
    // Never wait for the other line's lock while holding this one's: a busy line takes the
    // byte at its next move.
    std::unique_lock<std::recursive_mutex> lk(o.mu, std::try_to_lock);
    if (lk.owns_lock()) {
        o.LinkIn(b, sent, m_time);
        return;
    }
    LinkInbox& inbox = Inbox();
    std::lock_guard<std::mutex> g(inbox.mu);
    inbox.items[&o].push_back({b, sent, m_time});
}

void Line::DrainLink() {
    std::vector<LinkInbox::Item> items;
    {
        LinkInbox& inbox = Inbox();
        std::lock_guard<std::mutex> g(inbox.mu);
        auto it = inbox.items.find(this);
        if (it == inbox.items.end()) return;
        items.swap(it->second);
        inbox.items.erase(it);
    }
    for (const LinkInbox::Item& item : items) LinkIn(item.b, item.sent, item.t);
}

bool Line::InternalLoop(int i) {
    if (!m_end[i].portEnd) return false;
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto n = r.portName[i].find(this);
    if (n == r.portName[i].end()) return false;
    auto it = r.loopback.find(n->second);
    return it != r.loopback.end() && it->second;
}

// ---- FarEnd ----

std::recursive_mutex& FarEndImpl::Lock() { return m_line->mu; }

Nanos FarEndImpl::Now() {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    return m_line->time();
}

void FarEndImpl::Send(const void* data, size_t n, unsigned errors) {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    End& e = m_line->end(m_end);
    auto p = static_cast<const BYTE*>(data);
    for (size_t i = 0; i < n; ++i) {
        TxItem it;
        it.b = p[i];
        it.errors = errors;
        e.pending.push_back(it);
    }
    m_line->TryStart(m_end);
    m_line->Touch();
}

void FarEndImpl::SendBreak(Nanos length) {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    TxItem it;
    it.isBreak = true;
    it.length = length;
    m_line->end(m_end).pending.push_back(it);
    m_line->TryStart(m_end);
    m_line->Touch();
}

size_t FarEndImpl::Pending() {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    End& e = m_line->end(m_end);
    return e.pending.size() + (e.busy ? 1 : 0);
}

void FarEndImpl::DropPending() {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    m_line->end(m_end).pending.clear();
    m_line->Touch();
}

void FarEndImpl::SetLines(unsigned set, unsigned clear) {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    End& e = m_line->end(m_end);
    e.outputs = ((e.outputs | set) & ~clear) & kDeviceLines;
    m_line->LinesChanged();
    m_line->Touch();
}

unsigned FarEndImpl::Lines() {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    return m_line->DeviceLines(m_end);
}

bool FarEndImpl::StationBreak() {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    return m_line->StationBreak(m_end);
}

LineSettings FarEndImpl::StationSettings() {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    End& st = m_line->end(1 - m_end);
    return SettingsOf(st.port ? st.port->Dcb() : st.dcb);
}

void FarEndImpl::SetSettings(const LineSettings& s) {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    End& e = m_line->end(m_end);
    e.fixed = true;
    e.own = s;
}

void FarEndImpl::FollowStation() {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    m_line->end(m_end).fixed = false;
}

int FarEndImpl::UartMode() {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    return m_line->end(1 - m_end).uartMode;
}

bool FarEndImpl::PortOpen() {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    return m_line->end(1 - m_end).port != nullptr;
}

void FarEndImpl::WakeAt(Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_line->mu);
    m_line->Sync();
    m_line->end(m_end).wakeAt = t;
    m_line->Touch();
}

// ---- the backend of a port on a simulated line ----

class SimBackend final : public comm::Backend {
public:
    SimBackend(Line& line, int end, std::wstring upperName) : m_line(line), m_end(end), m_upper(upperName) {}

    ~SimBackend() override { Close(); }

    bool Bind(CommPort* port, DWORD& error) {
        std::lock_guard<std::recursive_mutex> g(m_line.mu);
        m_line.Sync();
        End& e = m_line.end(m_end);
        if (!e.portEnd && e.device) {
            error = ERROR_ACCESS_DENIED;  // a device holds this end of the line
            return false;
        }
        e.portEnd = true;
        e.port = port;
        e.pending.clear();
        e.busy = false;
        e.breakOn = false;
        e.seen = 0;
        port->SetInitialDcb(e.dcb);
        {
            Registry& r = Reg();
            std::lock_guard<std::mutex> rg(r.mu);
            r.portName[m_end][&m_line] = m_upper;
        }
        m_bound = true;
        End& o = m_line.end(1 - m_end);
        if (o.device) o.device->OnPortOpen(*o.far, true, m_line.time());
        return true;
    }

    void SetOptions(unsigned options) { m_line.end(m_end).options = options; }
    // The port is the line's only one: this process serves the line's socket while it is open.
    // With `wait`, the opening waits (real time: the device is in another process, beyond a
    // virtual clock) until a far end has attached, or the bound has passed.
    void SetServed(bool wait) {
        m_served = true;
        ServeLine(m_line.Name());
        if (!wait) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(comm::kFarEndWaitMs);
        for (;;) {
            {
                std::lock_guard<std::recursive_mutex> g(m_line.mu);
                if (m_line.end(1 - m_end).device) return;
            }
            if (std::chrono::steady_clock::now() >= until) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::recursive_mutex& Lock() override { return m_line.mu; }
    void Advance(Nanos now) override { m_line.RunTo(now); }
    Nanos NextEvent() override { return m_line.NextEvent(); }
    int PollFd() override { return -1; }

    size_t Transmit(const BYTE* data, size_t n) override {
        End& e = m_line.end(m_end);
        // The UART's transmit FIFO: a write waits while it is full.
        constexpr size_t kFifo = 16;
        size_t taken = 0;
        while (taken < n && e.pending.size() < kFifo) {
            TxItem it;
            it.b = data[taken++];
            e.pending.push_back(it);
            m_line.TryStart(m_end);
        }
        if (taken) m_line.Touch();
        return taken;
    }

    size_t OutQueue() override {
        End& e = m_line.end(m_end);
        return e.pending.size() + (e.busy ? 1 : 0);
    }

    void DropOutput() override { m_line.end(m_end).pending.clear(); }

    bool Apply(const DCB& dcb, DWORD& error) override {
        if (dcb.fOutX || dcb.fInX) {
            error = ERROR_NOT_SUPPORTED;
            return false;
        }
        End& e = m_line.end(m_end);
        bool changed = SettingsOf(e.dcb) != SettingsOf(dcb);
        e.dcb = dcb;
        End& o = m_line.end(1 - m_end);
        if (changed && o.device) o.device->OnSettings(*o.far, SettingsOf(dcb), m_line.time());
        m_line.LinesChanged();  // flow control may now hold or release the transmitter
        m_line.Touch();
        return true;
    }

    bool SetOutputs(unsigned lines, DWORD&) override {
        End& e = m_line.end(m_end);
        e.outputs = lines & (kDtr | kRts);
        m_line.LinesChanged();
        m_line.Touch();
        return true;
    }

    bool SetBreak(bool on, DWORD&) override {
        End& e = m_line.end(m_end);
        if (e.breakOn == on) return true;
        if (on && e.busy && !e.current.isBreak) {
            // The character on the line is cut off by the break.
            e.busy = false;
        }
        e.breakOn = on;
        m_line.BreakTo(m_end, on);
        if (!on) m_line.TryStart(m_end);
        m_line.Touch();
        return true;
    }

    unsigned Inputs() override { return m_line.PortInputs(m_end); }

    void SetUartMode(int mode) override {
        End& e = m_line.end(m_end);
        e.uartMode = mode;
        End& o = m_line.end(1 - m_end);
        if (o.device) o.device->OnUartMode(*o.far, mode, m_line.time());
        m_line.Touch();
    }
    int GetUartMode() override { return m_line.end(m_end).uartMode; }

    void Close() override {
        if (!m_bound) return;
        std::lock_guard<std::recursive_mutex> g(m_line.mu);
        m_line.Sync();
        End& e = m_line.end(m_end);
        m_bound = false;
        e.pending.clear();
        e.busy = false;
        bool wasBreak = e.breakOn;
        e.breakOn = false;
        if (e.port) e.dcb = e.port->Dcb();
        e.port = nullptr;
        e.outputs = 0;
        if (wasBreak) m_line.BreakTo(m_end, false);
        m_line.LinesChanged();
        End& o = m_line.end(1 - m_end);
        if (o.device) o.device->OnPortOpen(*o.far, false, m_line.time());
        m_line.Touch();
        if (m_served) StopServingLine(m_line.Name());
        m_served = false;
    }

    void LoopbackChanged() {
        m_line.LinesChanged();
        m_line.Touch();
    }

    Line& line() { return m_line; }

private:
    Line& m_line;
    int m_end;
    std::wstring m_upper;
    bool m_bound = false;
    bool m_served = false;
};

}  // namespace

// ---- public functions ----

namespace {

// The ports of the map on one line, in the map's order.
std::vector<CString> PortsOnLine(const std::string& line) {
    std::vector<CString> out;
    for (const CString& n : CommPortNames()) {
        if (LineOfPort(n.GetString()) == line) out.push_back(n);
    }
    return out;
}

}  // namespace

std::string LineOfPort(const wchar_t* portName) {
    std::string spec = CommPortMapping(portName);
    if (spec.rfind("sim:", 0) != 0) return std::string();
    std::string rest = spec.substr(4);
    size_t sp = rest.find_first_of(" \t");
    return sp == std::string::npos ? rest : rest.substr(0, sp);
}

bool Attach(const std::string& name, Device* device) {
    if (!device || name.empty()) return false;
    if (PortsOnLine(name).size() > 1) return false;  // a cross-wired plug has no far end
    Line& line = GetLine(name);
    std::lock_guard<std::recursive_mutex> g(line.mu);
    line.Sync();
    End& e = line.end(1);
    if (e.device || e.portEnd) return false;
    e.device = device;
    e.outputs = 0;
    e.fixed = false;
    e.wakeAt = kNever;
    e.pending.clear();
    e.busy = false;
    e.seen = line.DeviceLines(1);
    device->OnAttach(*e.far, line.time());
    line.LinesChanged();
    line.StartDriver();
    line.Touch();
    return true;
}

bool AttachToPort(const wchar_t* portName, Device* device) {
    std::string line = LineOfPort(portName);
    if (line.empty()) return false;
    return Attach(line, device);
}

void Detach(Device* device) {
    if (!device) return;
    std::vector<Line*> lines;
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.mu);
        for (auto& kv : r.lines) lines.push_back(kv.second.get());
    }
    for (Line* line : lines) {
        std::unique_lock<std::recursive_mutex> g(line->mu);
        End& e = line->end(1);
        if (e.device != device) continue;
        line->StopDriver(g);
        if (e.device != device) continue;
        line->Sync();
        e.device = nullptr;
        e.outputs = 0;
        e.pending.clear();
        e.busy = false;
        e.wakeAt = kNever;
        device->OnDetach(line->time());
        line->LinesChanged();
        line->Touch();
    }
}

}  // namespace sim

namespace comm {

std::unique_ptr<Backend> MakeSimBackend(const CString& name, const std::string& lineName, unsigned options,
                                        CommPort* port, DWORD& error) {
    using namespace sim;
    std::vector<CString> ports = PortsOnLine(lineName);
    if (ports.size() > 2) {
        error = ERROR_INVALID_PARAMETER;  // a line joins two ports at most
        return nullptr;
    }
    int end = 0;
    for (size_t i = 0; i < ports.size(); ++i)
        if (EqualNoCase(ports[i].GetString(), name.GetString())) end = static_cast<int>(i);
    Line& line = GetLine(lineName);
    std::wstring upper = Upper(name.GetString());
    auto b = std::make_unique<SimBackend>(line, end, upper);
    {
        std::lock_guard<std::recursive_mutex> g(line.mu);
        // A plug joining two ports takes only its cut wires; loop and echo are one-port plugs.
        b->SetOptions(ports.size() < 2 ? options : options & (kOptCutDtr | kOptCutRts));
        if (!b->Bind(port, error)) return nullptr;
    }
    if (ports.size() < 2) b->SetServed((options & kOptWait) != 0);
    return b;
}

}  // namespace comm

void CommSetInternalLoopback(LPCWSTR name, bool on) {
    using namespace sim;
    std::wstring upper = Upper(name);
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.mu);
        r.loopback[upper] = on;
    }
    std::string lineName = LineOfPort(name);
    if (lineName.empty()) return;
    Line& line = GetLine(lineName);
    std::lock_guard<std::recursive_mutex> g(line.mu);
    line.Sync();
    line.LinesChanged();
    line.Touch();
}
