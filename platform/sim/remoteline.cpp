// The far end of a simulated line in another process than the station's: a mirror of the line's
// state fed by the station's messages, and the device's calls turned into messages.
#include "platform/sim/remoteline.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/handles.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/simwire.h"

namespace sim {

namespace {
// Past this, Put marks the connection lost and Run hangs up.
constexpr size_t kMaxOut = 4u << 20;        // unsent output before the station counts as gone
constexpr int kRetryMs = 20;                // between attempts to connect
// Run uses this when a connection ends before a Welcome, whether or not a Refused arrived.
constexpr int kRefusedRetryMs = 500;        // after the station refused the device
}  // namespace

// Implements FarEnd for the device over the line's socket. Device calls and the Run thread share
// m_mu. m_stateMu guards only the connection counters, so the test's queries never wait on the
// line's lock.
class RemoteLine::Impl final : public FarEnd {
public:
    Impl(std::string line, Device* device) : m_line(std::move(line)), m_device(device) {}
    ~Impl() override { Stop(); }

    // A second call while the thread runs returns true with no second OnAttach. The eventfd exists
    // before the thread so Wake can interrupt its poll.
    bool Start() {
        if (!m_device || wire::SocketName(m_line).empty()) return false;
        std::lock_guard<std::recursive_mutex> g(m_mu);
        if (m_thread.joinable()) return true;
        m_wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!m_wake) return false;
        m_stop = false;
        Dispatch(platform::MonotonicNs(), [&](Nanos t) { m_device->OnAttach(*this, t); });
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    // The join happens outside m_mu because Run needs m_mu to see m_stop. Hangup(false) drops the
    // connection without reporting a port closing, and OnDetach comes last.
    void Stop() {
        {
            std::lock_guard<std::recursive_mutex> g(m_mu);
            if (!m_thread.joinable()) return;
            m_stop = true;
            Wake();
        }
        m_thread.join();
        std::lock_guard<std::recursive_mutex> g(m_mu);
        Hangup(false);
        Dispatch(platform::MonotonicNs(), [&](Nanos t) { m_device->OnDetach(t); });
    }

    bool Connected() {
        std::lock_guard<std::mutex> g(m_stateMu);
        return m_connected;
    }
    unsigned Attachments() {
        std::lock_guard<std::mutex> g(m_stateMu);
        return m_attachments;
    }
    bool WaitAttachments(unsigned count, int timeoutMs) {
        std::unique_lock<std::mutex> g(m_stateMu);
        return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_attachments >= count; });
    }
    std::string LastRefusal() {
        std::lock_guard<std::mutex> g(m_stateMu);
        return m_refusal;
    }

    // ---- FarEnd ----
    std::recursive_mutex& Lock() override { return m_mu; }
    // Inside a dispatched callback the device sees the event's time, so a reply is timed from the
    // event.
    Nanos Now() override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_dispatching ? m_now : platform::MonotonicNs();
    }
    // Output goes out in chunks of at most wire::kMaxSendBytes. Each chunk adds its line time to
    // the busy estimate: 10 bytes at 1 ms per character add 10 ms. Only the three error flags are
    // passed on.
    void Send(const void* data, size_t n, unsigned errors) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        if (!m_welcomed) return;  // no line: dropped
        const BYTE* p = static_cast<const BYTE*>(data);
        const Nanos charTime = SendSettings().CharTime();
        while (n > 0) {
            const size_t k = std::min(n, wire::kMaxSendBytes);
            wire::Message m;
            m.type = wire::kSend;
            m.errors = errors & (kParityError | kFramingError | kOverrunError);
            m.data = p;
            m.size = k;
            Put(m);
            Busy(static_cast<Nanos>(k) * charTime);
            p += k;
            n -= k;
        }
    }
    // Longer breaks are capped at wire::kMaxBreak, which also caps the busy time added.
    void SendBreak(Nanos length) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        if (!m_welcomed || length <= 0) return;
        wire::Message m;
        m.type = wire::kSendBreak;
        m.length = std::min(length, wire::kMaxBreak);
        Put(m);
        Busy(m.length);
    }
    // The remaining busy time is rounded up to whole characters, with a character time of 0 taken
    // as 1 ns. For example, 2.5 ms left at 1 ms per character gives 3.
    size_t Pending() override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        const Nanos left = m_busyUntil - Now();
        if (!m_welcomed || left <= 0) return 0;
        const Nanos c = std::max<Nanos>(SendSettings().CharTime(), 1);
        return static_cast<size_t>((left + c - 1) / c);
    }
    // The estimate is cleared even with no connection; only the message needs one.
    void DropPending() override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_busyUntil = 0;
        if (!m_welcomed) return;
        wire::Message m;
        m.type = wire::kDropPending;
        Put(m);
    }
    // The full output state is kept so PutLines can resend it after a reconnect.
    void SetLines(unsigned set, unsigned clear) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_outputs = ((m_outputs | set) & ~clear) & kDeviceLines;
        if (m_welcomed) PutLines();
    }
    unsigned Lines() override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return (m_station & (kDtr | kRts)) | m_outputs;
    }
    bool StationBreak() override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_break;
    }
    LineSettings StationSettings() override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_settings;
    }
    // Invalid settings are ignored. Valid ones are stored even while unconnected, so Take can
    // resend them after a Welcome.
    void SetSettings(const LineSettings& s) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        if (!wire::ValidSettings(s)) return;
        m_fixed = true;
        m_own = s;
        if (m_welcomed) PutSettings();
    }
    void FollowStation() override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_fixed = false;
        if (m_welcomed) PutSettings();
    }
    int UartMode() override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_mode;
    }
    bool PortOpen() override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_portOpen;
    }
    // Only one time is kept, and a later call replaces it. During a dispatch, Run reads m_wakeAt
    // again before its next poll, so no wake is needed.
    void WakeAt(Nanos t) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_wakeAt = t;
        if (!m_dispatching) Wake();
    }

private:
    // Pins Now() to t for the callback, then restores the earlier values so an outer dispatch
    // keeps its own time.
    template <class F>
    void Dispatch(Nanos t, F f) {
        const bool was = m_dispatching;
        const Nanos before = m_now;
        m_dispatching = true;
        m_now = t;
        f(t);
        m_now = before;
        m_dispatching = was;
    }

    // Wakes Run's poll through the eventfd; the write's result is discarded.
    void Wake() {
        const uint64_t one = 1;
        if (m_wake) (void)!::write(m_wake.get(), &one, sizeof one);
    }

    LineSettings SendSettings() const { return m_fixed ? m_own : m_settings; }

    // Busy time runs from the later of now and the previous end. Back-to-back sends queue behind
    // each other, while a send after an idle gap starts from now.
    void Busy(Nanos d) { m_busyUntil = std::max(m_busyUntil, Now()) + d; }

    // Queues a message and sends what the socket takes now.
    void Put(const wire::Message& m) {
        // Without a socket the message is dropped. A failed send or an oversized queue only sets
        // m_lost, leaving the teardown to Run, which is woken to flush or hang up.
        if (!m_fd) return;
        wire::Encode(m_out, m);
        if (!FlushOut() || m_out.size() > kMaxOut) m_lost = true;
        if (!m_out.empty() || m_lost) Wake();
    }
    bool FlushOut() { return wire::SendQueued(m_fd.get(), m_out); }
    void PutLines() {
        wire::Message m;
        m.type = wire::kSetLines;
        m.set = m_outputs;
        // Every device line not set is cleared explicitly, so the station's copy cannot keep a
        // stale line.
        m.clear = kDeviceLines & ~m_outputs;
        Put(m);
    }
    void PutSettings() {
        wire::Message m;
        m.type = m_fixed ? wire::kSetSettings : wire::kFollow;
        m.settings = m_own;
        Put(m);
    }

    // The station's state as the device sees it changes; the device is told of each change.
    void Mirror(Nanos t, unsigned station, bool brk, const LineSettings& s, int mode, bool open) {
        // Each changed part gets its own callback, in the order port, settings, mode, DTR/RTS,
        // break. Unchanged parts get none.
        if (open != m_portOpen) {
            m_portOpen = open;
            Dispatch(t, [&](Nanos at) { m_device->OnPortOpen(*this, open, at); });
        }
        if (s != m_settings) {
            m_settings = s;
            Dispatch(t, [&](Nanos at) { m_device->OnSettings(*this, s, at); });
        }
        if (mode != m_mode) {
            m_mode = mode;
            Dispatch(t, [&](Nanos at) { m_device->OnUartMode(*this, mode, at); });
        }
        const unsigned changed = (station ^ m_station) & (kDtr | kRts);
        // OnLines is then given the combined Lines() with the new station bits.
        m_station = station & (kDtr | kRts);
        if (changed) Dispatch(t, [&](Nanos at) { m_device->OnLines(*this, Lines(), changed, at); });
        if (brk != m_break) {
            m_break = brk;
            Dispatch(t, [&](Nanos at) { m_device->OnBreak(*this, brk, at); });
        }
    }

    // The connection is gone: the line is as with no port open (the device is told unless it
    // is leaving).
    void Hangup(bool tell = true) {
        m_fd.reset();
        m_out.clear();
        m_lost = false;
        m_busyUntil = 0;
        // A fresh reader keeps a partial message from the old connection from joining the next
        // one.
        m_reader = wire::Reader(true);
        // Only a welcomed connection clears m_connected, so a hangup during the handshake leaves
        // the counters alone.
        if (m_welcomed) {
            m_welcomed = false;
            std::lock_guard<std::mutex> g(m_stateMu);
            m_connected = false;
        }
        // The device sees a station with no lines, no break and the port closed, with the last
        // settings and mode kept.
        if (tell) Mirror(platform::MonotonicNs(), 0, false, m_settings, m_mode, false);
    }

    // A message from the station; false for one out of turn.
    bool Take(const wire::Message& m) {
        // Before the Welcome only Refused and Welcome are accepted. A false return makes Run hang
        // up.
        if (!m_welcomed) {
            if (m.type == wire::kRefused) {
                std::lock_guard<std::mutex> g(m_stateMu);
                m_refusal = m.reason == wire::kRefusedVersion ? "version" : "busy";
                return false;
            }
            if (m.type != wire::kWelcome) return false;
            m_welcomed = true;
            m_busyUntil = 0;
            // The device's lines, and its settings if fixed, are resent on every Welcome so they
            // survive reconnects.
            PutLines();
            if (m_fixed) PutSettings();
            Mirror(m.t, m.lines, m.on, m.settings, m.mode, m.portOpen);
            {
                std::lock_guard<std::mutex> g(m_stateMu);
                m_connected = true;
                m_attachments++;
                m_refusal.clear();
            }
            // WaitAttachments rechecks the count under m_stateMu, so notifying after the unlock is
            // enough.
            m_cv.notify_all();
            return true;
        }
        // Each message replaces one part of the mirror and keeps the rest. An unknown type,
        // including a second Welcome, ends the connection.
        switch (m.type) {
            case wire::kByte:
                Dispatch(m.t, [&](Nanos at) { m_device->OnByte(*this, m.byte, m.settings, at); });
                return true;
            case wire::kLines:
                Mirror(m.t, m.lines, m_break, m_settings, m_mode, m_portOpen);
                return true;
            case wire::kBreak:
                Mirror(m.t, m_station, m.on, m_settings, m_mode, m_portOpen);
                return true;
            case wire::kSettings:
                Mirror(m.t, m_station, m_break, m.settings, m_mode, m_portOpen);
                return true;
            case wire::kUartMode:
                Mirror(m.t, m_station, m_break, m_settings, m.mode, m_portOpen);
                return true;
            case wire::kPortOpen:
                Mirror(m.t, m_station, m_break, m_settings, m_mode, m.on);
                return true;
            default:
                return false;
        }
    }

    // Each pass fires a due timer, hangs up a lost connection, connects when due, then polls with
    // m_mu released so other users of the line's lock are not held up.
    void Run() {
        Nanos retryAt = 0;
        for (;;) {
            std::unique_lock<std::recursive_mutex> g(m_mu);
            if (m_stop) return;
            const Nanos now = platform::MonotonicNs();
            if (m_wakeAt <= now) {
                const Nanos t = m_wakeAt;
                // The timer is cleared before the callback so a WakeAt made inside it is kept; the
                // continue lets an already-due one fire without polling.
                m_wakeAt = kNever;
                Dispatch(t, [&](Nanos at) { m_device->OnTimer(*this, at); });
                continue;
            }
            if (m_lost) Hangup();
            // A new connection starts the handshake with Hello; the answer arrives through
            // ReadSome.
            if (!m_fd && now >= retryAt) {
                m_fd = wire::Connect(m_line);
                if (m_fd) {
                    wire::Message hello;
                    hello.type = wire::kHello;
                    Put(hello);
                } else {
                    retryAt = now + kRetryMs * kMs;
                }
            }
            Nanos until = m_wakeAt;
            if (!m_fd) until = std::min(until, retryAt);
            // POLLOUT is requested only while output is queued, or poll would return at once.
            pollfd fds[2] = {{m_wake.get(), POLLIN, 0}, {m_fd.get(), static_cast<short>(POLLIN | (m_out.empty() ? 0 : POLLOUT)), 0}};
            const nfds_t n = m_fd ? 2 : 1;
            g.unlock();
            int timeout = -1;
            // The wait rounds up to whole milliseconds and is capped at 60 s; 1.2 ms left waits 2
            // ms. With no timer and a socket open, the wait is unbounded.
            if (until != kNever) timeout = static_cast<int>(std::clamp<Nanos>((until - now + kMs - 1) / kMs, 0, 60000));
            ::poll(fds, n, timeout);
            g.lock();
            // The eventfd is drained so it does not keep waking poll.
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                while (::read(m_wake.get(), &v, sizeof v) > 0) {
                }
            }
            // Poll results count only for the socket that was polled.
            if (n < 2 || !m_fd || fds[1].fd != m_fd.get()) continue;
            bool keep = true;
            if (fds[1].revents & POLLOUT) keep = FlushOut();
            if (keep && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) keep = ReadSome();
            if (!keep) {
                const bool refused = !m_welcomed;
                Hangup();
                retryAt = platform::MonotonicNs() + (refused ? kRefusedRetryMs : kRetryMs) * kMs;
            }
        }
    }

    bool ReadSome() {
        BYTE buf[4096];
        // At most 16 reads per wakeup bounds how long the lock is held. Poll reports any data
        // left.
        for (int i = 0; i < 16; ++i) {
            const ssize_t n = ::recv(m_fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return false;
            // No data now, or an interrupted read, keeps the connection; any other error ends it.
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            m_reader.Feed(buf, static_cast<size_t>(n));
            wire::Message m;
            for (;;) {
                const wire::Reader::Result r = m_reader.Next(m);
                if (r == wire::Reader::kNone) break;
                if (r == wire::Reader::kBad || !Take(m)) return false;
                // Once m_fd is gone, the rest of the buffered data is abandoned.
                if (!m_fd) return false;
            }
        }
        return true;
    }

    const std::string m_line;
    Device* const m_device;
    std::recursive_mutex m_mu;  // the line's lock, as the device knows it
    std::thread m_thread;
    platform::UniqueFd m_wake;
    bool m_stop = false;

    platform::UniqueFd m_fd;
    wire::Reader m_reader{true};
    std::vector<BYTE> m_out;
    bool m_lost = false;
    bool m_welcomed = false;

    bool m_dispatching = false;
    Nanos m_now = 0;
    Nanos m_wakeAt = kNever;
    Nanos m_busyUntil = 0;

    // The station's side as last heard, and the device's own.
    unsigned m_station = 0;
    bool m_break = false;
    LineSettings m_settings;
    // Starting at 1 means a Welcome reporting mode 1 produces no OnUartMode.
    int m_mode = 1;
    bool m_portOpen = false;
    unsigned m_outputs = 0;
    bool m_fixed = false;
    LineSettings m_own;

    std::mutex m_stateMu;
    std::condition_variable m_cv;
    bool m_connected = false;
    unsigned m_attachments = 0;
    std::string m_refusal;
};

RemoteLine::RemoteLine(std::string line, Device* device) : m_impl(std::make_unique<Impl>(std::move(line), device)) {}
RemoteLine::~RemoteLine() = default;
bool RemoteLine::Start() { return m_impl->Start(); }
void RemoteLine::Stop() { m_impl->Stop(); }
bool RemoteLine::Connected() { return m_impl->Connected(); }
unsigned RemoteLine::Attachments() { return m_impl->Attachments(); }
bool RemoteLine::WaitAttachments(unsigned count, int timeoutMs) { return m_impl->WaitAttachments(count, timeoutMs); }
std::string RemoteLine::LastRefusal() { return m_impl->LastRefusal(); }

}  // namespace sim
