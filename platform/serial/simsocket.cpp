// The station's side of the simulated line's socket: one service thread per process accepts far
// ends on the lines whose ports are open here, attaches each to its line as a device that passes
// the line's events on, and acts on the line for it. A far end that breaks the protocol, floods
// the line or stops reading is cut off; one that goes away leaves the line as if it had never
// been attached.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files/debug.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/internal/lifetime.h"
#include "platform/serial/internal/simserve.h"
#include "platform/serial/simline.h"
#include "platform/serial/simwire.h"

namespace sim {

namespace {

constexpr size_t kMaxOut = 1 << 20;           // output a far end has not read yet
constexpr size_t kMaxQueued = 65536;          // characters a far end has queued on the line
constexpr size_t kMaxConnections = 8;         // per line, attached or not yet
constexpr auto kHelloWithin = std::chrono::seconds(5);

void Debug(const std::string& text) { OutputDebugStringA((text + "\r\n").c_str()); }

class Session;

// The device that stands for the far end on the line: it passes every event on.
class Proxy final : public Device {
public:
    explicit Proxy(Session& s) : m_session(s) {}
    FarEnd* far = nullptr;

    void OnAttach(FarEnd& f, Nanos t) override;
    void OnDetach(Nanos) override { far = nullptr; }
    void OnByte(FarEnd&, BYTE b, const LineSettings& sent, Nanos t) override {
        wire::Message m;
        m.type = wire::kByte;
        m.t = t;
        m.byte = b;
        m.settings = sent;
        Send(m);
    }
    void OnLines(FarEnd&, unsigned lines, unsigned changed, Nanos t) override {
        wire::Message m;
        m.type = wire::kLines;
        m.t = t;
        m.lines = lines;
        m.changed = changed;
        Send(m);
    }
    void OnBreak(FarEnd&, bool on, Nanos t) override { Flag(wire::kBreak, on, t); }
    void OnSettings(FarEnd&, const LineSettings& s, Nanos t) override {
        wire::Message m;
        m.type = wire::kSettings;
        m.t = t;
        m.settings = s;
        Send(m);
    }
    void OnUartMode(FarEnd&, int mode, Nanos t) override {
        wire::Message m;
        m.type = wire::kUartMode;
        m.t = t;
        m.mode = mode;
        Send(m);
    }
    void OnPortOpen(FarEnd&, bool open, Nanos t) override { Flag(wire::kPortOpen, open, t); }

private:
    void Flag(wire::Type type, bool on, Nanos t) {
        wire::Message m;
        m.type = type;
        m.t = t;
        m.on = on;
        Send(m);
    }
    void Send(const wire::Message& m);
    Session& m_session;
};

// One connection of a far end.
class Session {
public:
    // fd invalid: a session without a peer (the test hook); its output is dropped.
    Session(std::string line, platform::UniqueFd fd, int wakeFd)
        : m_line(std::move(line)), m_fd(std::move(fd)), m_wakeFd(wakeFd),
          m_since(std::chrono::steady_clock::now()) {}
    ~Session() {
        if (m_attached) Detach(&m_proxy);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int Fd() const { return m_fd.get(); }
    bool Attached() const { return m_attached; }
    bool TooLateForHello() const {
        return !m_attached && std::chrono::steady_clock::now() - m_since > kHelloWithin;
    }

    // Takes bytes from the peer; false when it is to be cut off.
    bool OnBytes(const BYTE* p, size_t n) {
        m_reader.Feed(p, n);
        wire::Message m;
        for (;;) {
            const wire::Reader::Result r = m_reader.Next(m);
            if (r == wire::Reader::kNone) return !Overflowed();
            if (r == wire::Reader::kBad) return Refuse("a frame out of the protocol");
            if (!Act(m)) return false;
        }
    }

    // Reads what the peer sent; false at its end or when it is to be cut off.
    bool Read() {
        BYTE buf[4096];
        for (int i = 0; i < 16; ++i) {
            const ssize_t n = ::recv(m_fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            if (!OnBytes(buf, static_cast<size_t>(n))) return false;
        }
        return true;
    }

    // Queues a message for the peer and sends what the socket takes now.
    void Queue(const wire::Message& m) {
        std::lock_guard<std::mutex> g(m_outMu);
        if (!m_fd) return;
        wire::Encode(m_out, m);
        if (m_out.size() > kMaxOut) m_overflow = true;
        FlushLocked();
        if (!m_out.empty()) {
            const uint64_t one = 1;
            (void)!::write(m_wakeFd, &one, sizeof one);  // the service thread waits to write
        }
    }
    bool WantsWrite() {
        std::lock_guard<std::mutex> g(m_outMu);
        return !m_out.empty();
    }
    // Sends what is queued; false when the peer is gone.
    bool Flush() {
        std::lock_guard<std::mutex> g(m_outMu);
        return FlushLocked() && !m_overflow;
    }
    bool Overflowed() {
        std::lock_guard<std::mutex> g(m_outMu);
        return m_overflow;
    }

private:
    bool FlushLocked() { return wire::SendQueued(m_fd.get(), m_out); }

    bool Refuse(const std::string& why) {
        Debug("Simulated line " + m_line + ": far end cut off (" + why + ")");
        return false;
    }

    bool Act(const wire::Message& m) {
        if (!m_attached) {
            if (m.type != wire::kHello) return Refuse("no Hello");
            wire::Message answer;
            answer.type = wire::kRefused;
            if (m.version != wire::kVersion) {
                answer.reason = wire::kRefusedVersion;
                Queue(answer);
                return Refuse("version " + std::to_string(m.version));
            }
            if (!Attach(m_line, &m_proxy)) {
                answer.reason = wire::kRefusedBusy;
                Queue(answer);
                return false;
            }
            m_attached = true;
            return true;
        }
        FarEnd* f = m_proxy.far;
        if (!f) return false;
        switch (m.type) {
            case wire::kSend:
                f->Send(m.data, m.size, m.errors);
                break;
            case wire::kSendBreak:
                f->SendBreak(m.length);
                break;
            case wire::kDropPending:
                f->DropPending();
                break;
            case wire::kSetLines:
                f->SetLines(m.set, m.clear);
                break;
            case wire::kSetSettings:
                f->SetSettings(m.settings);
                break;
            case wire::kFollow:
                f->FollowStation();
                break;
            default:
                return Refuse("a second Hello");
        }
        if (f->Pending() > kMaxQueued) return Refuse("more queued than the line can send");
        return true;
    }

    std::string m_line;
    platform::UniqueFd m_fd;
    int m_wakeFd;
    std::chrono::steady_clock::time_point m_since;
    wire::Reader m_reader{false};
    Proxy m_proxy{*this};
    bool m_attached = false;
    std::mutex m_outMu;  // after the line's lock
    std::vector<BYTE> m_out;
    bool m_overflow = false;
};

void Proxy::OnAttach(FarEnd& f, Nanos t) {
    far = &f;
    wire::Message m;
    m.type = wire::kWelcome;
    m.t = t;
    m.lines = f.Lines();
    m.on = f.StationBreak();
    m.settings = f.StationSettings();
    m.mode = f.UartMode();
    m.portOpen = f.PortOpen();
    Send(m);
}

void Proxy::Send(const wire::Message& m) { m_session.Queue(m); }

// The lines served by this process and the thread that serves them.
class Service {
public:
    void Serve(const std::string& line) {
        std::lock_guard<std::mutex> g(m_mu);
        StartLocked();
        Served& s = m_lines[line];
        s.wanted = true;
        if (!s.listen) {
            s.listen = wire::Listen(line, &s.inode);
            if (!s.listen) Debug("Simulated line " + line + ": its socket cannot be made (errno " + std::to_string(errno) + ")");
        }
        Wake();
    }

    void Stop(const std::string& line) {
        std::lock_guard<std::mutex> g(m_mu);
        auto it = m_lines.find(line);
        if (it == m_lines.end() || m_pid != ::getpid()) return;
        Served& s = it->second;
        s.wanted = false;
        if (s.listen) {
            wire::Unlink(line, s.inode);
            m_retired.push_back(std::move(s.listen));  // the thread may be polling it
        }
        Wake();
    }

private:
    struct Served {
        bool wanted = false;
        platform::UniqueFd listen;
        uint64_t inode = 0;
    };

    void Wake() {
        const uint64_t one = 1;
        if (m_wake) (void)!::write(m_wake.get(), &one, sizeof one);
    }

    void StartLocked() {
        if (m_pid == ::getpid()) return;
        // First use, or a child forked from a process that served: the thread is not here.
        m_lines.clear();
        m_retired.clear();
        m_wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        m_pid = ::getpid();
        std::thread([this] { Run(); }).detach();
    }

    void Run() {
        std::map<std::string, std::vector<std::unique_ptr<Session>>> sessions;
        for (;;) {
            std::vector<platform::UniqueFd> retired;
            std::vector<std::pair<std::string, int>> listening;
            std::vector<std::string> closed;
            int wake;
            {
                std::lock_guard<std::mutex> g(m_mu);
                retired.swap(m_retired);
                for (auto& kv : m_lines) {
                    if (kv.second.wanted && kv.second.listen) listening.emplace_back(kv.first, kv.second.listen.get());
                    if (!kv.second.wanted) closed.push_back(kv.first);
                }
                wake = m_wake.get();
            }
            retired.clear();
            // The far ends of lines whose ports have closed go (they take the line's lock), then
            // the lines themselves unless their ports opened again meanwhile.
            for (const auto& line : closed) sessions.erase(line);
            if (!closed.empty()) {
                std::lock_guard<std::mutex> g(m_mu);
                for (const auto& line : closed) {
                    auto it = m_lines.find(line);
                    if (it != m_lines.end() && !it->second.wanted && !it->second.listen) m_lines.erase(it);
                }
            }

            std::vector<pollfd> fds{{wake, POLLIN, 0}};
            for (auto& l : listening) fds.push_back({l.second, POLLIN, 0});
            std::vector<std::pair<std::string, Session*>> open;
            bool waitingForHello = false;
            for (auto& kv : sessions) {
                for (auto& s : kv.second) {
                    open.emplace_back(kv.first, s.get());
                    fds.push_back({s->Fd(), static_cast<short>(POLLIN | (s->WantsWrite() ? POLLOUT : 0)), 0});
                    waitingForHello = waitingForHello || !s->Attached();
                }
            }
            if (::poll(fds.data(), fds.size(), waitingForHello ? 1000 : -1) < 0 && errno != EINTR) continue;
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                while (::read(wake, &v, sizeof v) > 0) {
                }
            }
            for (size_t i = 0; i < listening.size(); ++i)
                if (fds[1 + i].revents & POLLIN) Accept(listening[i].first, listening[i].second, sessions[listening[i].first]);
            std::vector<Session*> gone;
            for (size_t i = 0; i < open.size(); ++i) {
                Session* s = open[i].second;
                const short ev = fds[1 + listening.size() + i].revents;
                bool keep = true;
                if (ev & (POLLIN | POLLHUP | POLLERR)) keep = s->Read();
                if (keep && (ev & POLLOUT)) keep = s->Flush();
                if (keep && (s->Overflowed() || s->TooLateForHello())) keep = false;
                if (!keep) gone.push_back(s);
            }
            for (Session* s : gone) {
                for (auto& kv : sessions) {
                    auto& v = kv.second;
                    for (auto it = v.begin(); it != v.end(); ++it) {
                        if (it->get() == s) {
                            v.erase(it);  // detaches it from the line
                            break;
                        }
                    }
                }
            }
        }
    }

    void Accept(const std::string& line, int listenFd, std::vector<std::unique_ptr<Session>>& list) {
        for (;;) {
            platform::UniqueFd c(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!c) return;
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
                Debug("Simulated line " + line + ": a far end of another user refused");
                continue;
            }
            if (list.size() >= kMaxConnections) continue;
            list.push_back(std::make_unique<Session>(line, std::move(c), m_wake.get()));
        }
    }

    std::mutex m_mu;  // after the lines' locks
    std::map<std::string, Served> m_lines;
    std::vector<platform::UniqueFd> m_retired;
    platform::UniqueFd m_wake;
    pid_t m_pid = 0;
};

Service& TheService() { return platform::Lasting<Service>(); }

}  // namespace

void ServeLine(const std::string& line) {
    if (wire::SocketName(line).empty()) return;
    TheService().Serve(line);
}

void StopServingLine(const std::string& line) { TheService().Stop(line); }

bool PlayFarEndBytes(const std::string& line, const void* data, size_t n) {
    Session s(line, platform::UniqueFd(), -1);
    return s.OnBytes(static_cast<const BYTE*>(data), n);
}

}  // namespace sim
