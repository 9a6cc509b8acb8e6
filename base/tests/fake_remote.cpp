#include "fake_remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/kernel/clock.h"
#include "platform/net/net.h"
#include "platform/kernel/sync.h"

namespace {

constexpr int kRemotePort = 52733;
// Ports above the host's ephemeral range, so that no outgoing connection holds ours.
constexpr int kOffsetLow = 8268, kOffsetHigh = 12800;

int BindLoopback(int port, int rcvBuf) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rcvBuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sets a free port offset for this process unless one is set already.
void ChoosePortOffset() {
    if (StationPortOffset() != 0) return;
    std::random_device rd;
    std::mt19937 gen(rd() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(kOffsetLow, kOffsetHigh);
    for (int tries = 0; tries < 200; ++tries) {
        const int offset = pick(gen);
        const int fd = BindLoopback(kRemotePort + offset, 0);
        if (fd < 0) continue;
        ::close(fd);
        ::setenv("ZAVO_PORT_OFFSET", std::to_string(offset).c_str(), 1);
        return;
    }
}

bool ReadFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

struct FakeRemoteService::Conn {
    int fd = -1;
    int wake[2] = {-1, -1};  // wakes the connection's loop on Stop and on a change of silence
    int id = 0;
    std::mutex writeMu;
    std::thread thread;
    std::atomic<bool> stop{false};

    void Wake() const {
        const char b = 1;
        [[maybe_unused]] ssize_t r = ::write(wake[1], &b, 1);
    }
};

FakeRemoteService::FakeRemoteService() : m_changed(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}

FakeRemoteService::~FakeRemoteService() {
    Stop();
    if (m_changed) CloseHandle(m_changed);
}

bool FakeRemoteService::Start() {
    if (m_running) return true;
    if (m_port == 0) {
        ChoosePortOffset();
        m_port = StationPort(kRemotePort);
    }
    m_listenFd = BindLoopback(m_port, m_rcvBuf);
    if (m_listenFd < 0) return false;
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_running = true;
    m_listener = std::thread([this] { ListenLoop(); });
    return true;
}

void FakeRemoteService::Stop() {
    if (!m_running) return;
    m_running = false;
    const char b = 1;
    [[maybe_unused]] ssize_t r = ::write(m_wake[1], &b, 1);
    m_listener.join();
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        conns.swap(m_conns);
    }
    for (auto& c : conns) {
        c->stop = true;
        c->Wake();
        c->thread.join();
        ::close(c->fd);
        ::close(c->wake[0]);
        ::close(c->wake[1]);
    }
    ::close(m_listenFd);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    m_listenFd = m_wake[0] = m_wake[1] = -1;
}

bool FakeRemoteService::IsRunning() const { return m_running; }

void FakeRemoteService::SetSilent(bool silent) {
    m_silent = silent;
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& c : m_conns) c->Wake();
}

void FakeRemoteService::SetVersion(const std::string& fileVersion, const std::string& model) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_version = fileVersion;
    m_model = model;
}

void FakeRemoteService::SetHandler(uint8_t opcode, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_handlers[opcode] = std::move(handler);
}

std::vector<FakeRemoteService::Field> FakeRemoteService::Fields() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_fields;
}

std::vector<FakeRemoteService::Field> FakeRemoteService::Fields(uint8_t opcode) const {
    std::lock_guard<std::mutex> lock(m_mu);
    std::vector<Field> out;
    for (const auto& f : m_fields)
        if (f.opcode == opcode) out.push_back(f);
    return out;
}

void FakeRemoteService::ClearFields() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_fields.clear();
}

int FakeRemoteService::Connections() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_accepted;
}

bool FakeRemoteService::WaitForFields(size_t count, DWORD ms) {
    return WaitFor([&] { return Fields().size() >= count; }, ms);
}

bool FakeRemoteService::WaitForOpcode(uint8_t opcode, size_t count, DWORD ms) {
    return WaitFor([&] { return Fields(opcode).size() >= count; }, ms);
}

bool FakeRemoteService::WaitForText(const std::string& part, DWORD ms) {
    return WaitFor(
        [&] {
            for (const auto& f : Fields(108))
                if (DebugText(f).find(part) != std::string::npos) return true;
            return false;
        },
        ms);
}

bool FakeRemoteService::WaitForConnections(int count, DWORD ms) {
    return WaitFor([&] { return Connections() >= count; }, ms);
}

bool FakeRemoteService::WaitFor(const std::function<bool()>& done, DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        ResetEvent(m_changed);
        if (done()) return true;
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms) return false;
        WaitForSingleObject(m_changed, ms - elapsed);
    }
}

void FakeRemoteService::Notify() { SetEvent(m_changed); }

bool FakeRemoteService::SendToAll(const std::vector<uint8_t>& bytes) {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        conns = m_conns;
    }
    bool any = false;
    for (auto& c : conns) {
        std::lock_guard<std::mutex> lock(c->writeMu);
        any |= SendAll(c->fd, bytes);
    }
    return any;
}

bool FakeRemoteService::SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

std::vector<uint8_t> FakeRemoteService::MakeField(uint8_t opcode, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(3 + data.size());
    out[0] = opcode;
    out[1] = static_cast<uint8_t>(data.size() & 0xFF);
    out[2] = static_cast<uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), out.begin() + 3);
    return out;
}

int FakeRemoteService::DebugLevel(const Field& f) {
    if (f.data.size() < 4) return 0;
    return static_cast<int>(static_cast<uint32_t>(f.data[0]) | static_cast<uint32_t>(f.data[1]) << 8 |
                            static_cast<uint32_t>(f.data[2]) << 16 | static_cast<uint32_t>(f.data[3]) << 24);
}

std::string FakeRemoteService::DebugText(const Field& f) {
    if (f.data.size() < 4) return {};
    std::string text(f.data.begin() + 4, f.data.end());
    if (const size_t z = text.find('\0'); z != std::string::npos) text.resize(z);
    return text;
}

void FakeRemoteService::ListenLoop() {
    for (;;) {
        pollfd p[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents || !m_running) return;
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        if (::pipe2(c->wake, O_CLOEXEC) != 0) {
            ::close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mu);
            c->id = ++m_accepted;
            m_conns.push_back(c);
        }
        c->thread = std::thread([this, c] { ConnLoop(c); });
        Notify();
    }
}

void FakeRemoteService::ConnLoop(std::shared_ptr<Conn> c) {
    while (!c->stop) {
        const bool silent = m_silent;
        pollfd p[2] = {{c->wake[0], POLLIN, 0}, {c->fd, POLLIN, 0}};
        if (::poll(p, silent ? 1 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents) {
            char buf[64];
            [[maybe_unused]] ssize_t r = ::read(c->wake[0], buf, sizeof buf);
            continue;
        }
        if (silent || !p[1].revents) continue;
        uint8_t head[3];
        Field f;
        f.connection = c->id;
        if (!ReadFull(c->fd, head, 3)) break;
        f.opcode = head[0];
        f.data.resize(static_cast<size_t>(head[1]) | static_cast<size_t>(head[2]) << 8);
        if (!f.data.empty() && !ReadFull(c->fd, f.data.data(), f.data.size())) break;
        Serve(*c, f);  // answered before it is seen as received
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_fields.push_back(f);
        }
        Notify();
    }
    // The peer closed: the connection stays listed (and is closed) until Stop.
    ::shutdown(c->fd, SHUT_RDWR);
}

void FakeRemoteService::Serve(Conn& c, const Field& f) {
    std::vector<uint8_t> answer;
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        if (auto it = m_handlers.find(f.opcode); it != m_handlers.end()) handler = it->second;
    }
    if (handler) {
        answer = handler(f);
    } else {
        switch (f.opcode) {
        case 108:  // DebugMessage
            if (m_nakDebug) answer = MakeField(1, {108});
            break;
        case 113: {  // GetVersionInfo
            std::vector<uint8_t> data;
            std::lock_guard<std::mutex> lock(m_mu);
            data.insert(data.end(), m_version.begin(), m_version.end());
            data.push_back(0);
            data.insert(data.end(), m_model.begin(), m_model.end());
            data.push_back(0);
            answer = MakeField(114, data);
            break;
        }
        case 115:  // StartWatchDog
            m_watchDog = true;
            break;
        case 116:  // StopWatchDog
            m_watchDog = false;
            break;
        default:
            answer = MakeField(1, {f.opcode});
            break;
        }
    }
    if (!answer.empty()) {
        std::lock_guard<std::mutex> lock(c.writeMu);
        SendAll(c.fd, answer);
    }
}
