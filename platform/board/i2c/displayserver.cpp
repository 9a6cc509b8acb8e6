/*
 * Serves the simulated front panel of display module 1 over a Unix stream socket in the station's
 * state directory, and is also the client that talks to it. ServeDisplay binds the socket once and
 * hands it to a detached thread running Serve, which takes one connection at a time: it checks the
 * peer's user, reads one line, answers it through AnswerDisplayRequest and moves on to the next
 * connection. DisplayRequest connects to the same path, sends a line, half-closes, and collects
 * everything up to the server's close. Both sides use the same five-second socket time-out and the
 * same path from Address.
 */
#include "platform/board/i2c/displayserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/board/i2c/i2cdisplay.h"
#include "platform/files/root.h"
#include "platform/kernel/handles.h"

namespace i2csim {

namespace {

// A request line longer than this without a newline is refused by ReadLine.
constexpr size_t kMaxRequest = 4096;
constexpr int kPeerSeconds = 5;

std::string SocketPath() { return StationStateDir() + "/display"; }

// The zeroed sun_path keeps its terminating zero, which is why a path that fills the whole field
// is rejected rather than truncated.
bool Address(sockaddr_un& address) {
    const std::string path = SocketPath();
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// Encodes one character as one to three UTF-8 bytes; for example 0xE9 becomes C3 A9.
void AppendUtf8(std::string& out, wchar_t c) {
    const uint32_t u = static_cast<uint32_t>(c);
    if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | ((u >> 12) & 0x0F));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
}

// A socket time-out, so that a peer that says nothing cannot hold the server.
void Limit(int fd) {
    timeval tv{kPeerSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The request line of a peer, up to its newline (or its end of input).
bool ReadLine(int fd, std::string& line) {
    // Bytes after the first newline are dropped, and input that ends without one still counts as a
    // line if anything arrived.
    line.clear();
    char buffer[512];
    // The size is checked before each read, so a silent or endless stream ends here or at the
    // time-out set by Limit.
    while (line.size() < kMaxRequest) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line.empty();
        line.append(buffer, static_cast<size_t>(n));
        const size_t end = line.find('\n');
        if (end != std::string::npos) {
            line.resize(end);
            return true;
        }
    }
    return false;
}

void SendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE; on any other failure
        // the rest is dropped without notice.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Connections are handled one after another on this thread, so a slow peer delays the next until
// its time-out. Each peer is closed when its UniqueFd leaves the loop body, whether or not it was
// answered.
void Serve(int listener) {
    for (;;) {
        platform::UniqueFd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) {
            // Only these errors are retried; any other accept failure ends the thread and the
            // display stops being served.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            return;
        }
        ucred cred{};
        socklen_t length = sizeof cred;
        // A peer of another user is closed without an answer.
        if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != ::getuid()) continue;
        Limit(peer.get());
        std::string line;
        if (!ReadLine(peer.get(), line)) continue;
        SendAll(peer.get(), AnswerDisplayRequest(line));
    }
}

}  // namespace

// Names are compared upper-cased, so "set" gives '*', while a single printable character keeps its
// own code and case: "7" gives '7', "u" gives 'u', "F1" gives -1. Space and control characters are
// no keys.
int DisplayKeyCode(const std::string& name) {
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const struct {
        const char* name;
        int code;
    } keys[] = {{"UP", 'U'}, {"DOWN", 'D'}, {"LEFT", '<'}, {"RIGHT", '>'}, {"SET", '*'}, {"CANCEL", 27}};
    for (const auto& k : keys)
        if (upper == k.name) return k.code;
    if (name.size() == 1 && name[0] > ' ' && name[0] < 127) return static_cast<unsigned char>(name[0]);
    return -1;
}

std::string AnswerDisplayRequest(const std::string& request) {
    std::istringstream words(request);
    std::string verb;
    words >> verb;
    if (!verb.empty() && verb.back() == '\r') verb.pop_back();
    // Every request works on display module 1 only.
    DisplayModule* module = FindDisplay(1);
    if (!module) return "ERROR the station has no display module\n";
    if (verb == "screen") {
        std::string answer = module->On() ? "ON\n" : "OFF\n";
        for (int row = 0; row < DisplayModule::kRows; ++row) {
            for (wchar_t c : module->Text(row)) AppendUtf8(answer, c);
            answer += '\n';
        }
        return answer;
    }
    if (verb == "keys") {
        std::vector<BYTE> codes;
        std::string key;
        // All names are checked before any key is pressed, so an unknown name leaves the module
        // untouched.
        while (words >> key) {
            const int code = DisplayKeyCode(key);
            if (code < 0) return "ERROR \"" + key + "\" is no key of the keypad\n";
            codes.push_back(static_cast<BYTE>(code));
        }
        if (codes.empty()) return "ERROR no keys given\n";
        // If a press fails part-way, the keys before it have already been pressed.
        for (BYTE code : codes)
            if (!module->PressKey(code)) return "ERROR the display module has no power or no address yet\n";
        return "OK\n";
    }
    return "ERROR unknown request (keys, screen)\n";
}

void ServeDisplay() {
    // call_once lets every opening of the port call this while only the first binds the socket; if
    // binding fails, later calls do not try again.
    static std::once_flag once;
    std::call_once(once, [] {
        sockaddr_un address;
        if (!Address(address)) return;
        platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener) return;
        ::unlink(address.sun_path);
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), 8) != 0)
            return;
        // Served for the life of the process, as the bus is.
        std::thread([fd = listener.release()] { Serve(fd); }).detach();
    });
}

bool DisplayRequest(const std::string& request, std::string& answer) {
    answer.clear();
    sockaddr_un address;
    if (!Address(address)) {
        answer = "the path of the display socket is too long";
        return false;
    }
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A missing file and a socket with no listener both end up here.
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        answer = "no station serves its display on " + SocketPath();
        return false;
    }
    Limit(fd.get());
    SendAll(fd.get(), request + "\n");
    ::shutdown(fd.get(), SHUT_WR);
    char buffer[512];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    if (answer.empty()) {
        answer = "the station gave no answer";
        return false;
    }
    return true;
}

}  // namespace i2csim
