// The front panel's menus on a terminal of a running station, in wall time: a driver, not a set of
// benchmark cases (as station_bench). It boots stations made from demo/ with the launcher (a root of
// its own under $TMPDIR, a free port offset) with n Instantaneous measurements of constants, each
// output shown on the main menu, opens 1 and then 5 VT100 sessions on the terminal server (the
// two-line panel picture) and times, from the key sent by the first session to the complete redraw
// of the display's two lines on every session:
// 1. DOWN through the main menu's live values, with 200 outputs;
// 2. the main menu entered again (CANCEL out of Station Setup, the menu and its 200 live values
//    rebuilt), and Station Setup entered (SET);
// 3. DOWN through the Measurements list, with 100 measurements, and the list entered (SET, the
//    list built on every entry) and left (CANCEL).
// It prints the median, 90th percentile and largest of each, beside the single-item figures of
// terminal_bench. Goal: under 100 ms with 5 sessions. CANCEL goes as ESC and a byte that is no
// sequence, so that the server takes it at once (ESC alone waits 100 ms for a sequence).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socketserver.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

using Clock = testsupport::StationClock;

constexpr int kBxpPort = 52734;  // the main program's local BXP server, open once the start-up is through
const std::string kDown = "\x1b[B";
const std::string kSet = "\r";
const std::string kCancel = std::string("\x1b\x01", 2);

// n Instantaneous measurements of constants, one output each, shown on the main menu and logged.
std::string Setup(int n) {
    std::ostringstream s;
    s << "<SetupFile>\r\n\t<Setup\r\n\t\tVersion = \"6.31.3\"\r\n\t/>\r\n\t<Engine>\r\n\t\t<Measurements>\r\n";
    for (int i = 0; i < n; ++i)
        s << "\t\t\t<Measurement>\r\n\t\t\t\t<Inputs>\r\n\t\t\t\t\t<Input>\r\n\t\t\t\t\t\t<Input\r\n"
             "\t\t\t\t\t\t\tInputType = \"Constant#36\"\r\n\t\t\t\t\t\t\tConstValue = \""
          << i << "#18\"\r\n\t\t\t\t\t\t/>\r\n\t\t\t\t\t</Input>\r\n\t\t\t\t</Inputs>\r\n\t\t\t\t<Outputs>\r\n"
             "\t\t\t\t\t<Output>\r\n\t\t\t\t\t\t<Output\r\n\t\t\t\t\t\t\tName = \"C"
          << i << "#36\"\r\n\t\t\t\t\t\t\tDisplay = \"1#9\"\r\n\t\t\t\t\t\t/>\r\n\t\t\t\t\t</Output>\r\n"
             "\t\t\t\t</Outputs>\r\n\t\t\t\t<Measurement\r\n\t\t\t\t\tMeasType = \"Instantaneous#36\"\r\n"
             "\t\t\t\t\tMeasName = \"C"
          << i << "#36\"\r\n\t\t\t\t\tInterval = \"00:00:10#36\"\r\n\t\t\t\t/>\r\n\t\t\t</Measurement>\r\n";
    s << "\t\t</Measurements>\r\n\t</Engine>\r\n</SetupFile>\r\n";
    return s.str();
}

// The terminal sessions, read by a thread of their own into one text each.
class Sessions {
public:
    Sessions(int port, int n) {
        for (int i = 0; i < n; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                if (fd >= 0) ::close(fd);
                continue;
            }
            fds_.push_back(fd);
            texts_.emplace_back();
        }
        reader_ = std::thread([this] { Read(); });
        for (int fd : fds_) (void)::send(fd, "\x16\x0b", 2, MSG_NOSIGNAL);
    }
    ~Sessions() {
        stop_ = true;
        reader_.join();
        for (int fd : fds_) ::close(fd);
    }
    int Count() const { return static_cast<int>(fds_.size()); }

    // Sends the keys on the first session and waits until every session has the two lines
    // redrawn with line 1 beginning with the text; the wall time in ms, or -1 after 30 s.
    double Key(const std::string& keys, const std::string& line1, int seconds = 30) {
        std::unique_lock<std::mutex> lock(mu_);
        std::vector<size_t> from;
        for (const std::string& t : texts_) from.push_back(t.size());
        const auto start = Clock::now();
        (void)::send(fds_[0], keys.data(), keys.size(), MSG_NOSIGNAL);
        const bool done = changed_.wait_until(lock, start + std::chrono::seconds(seconds), [&] {
            for (size_t i = 0; i < texts_.size(); ++i)
                if (!Redrawn(texts_[i], from[i], line1)) return false;
            return true;
        });
        return done ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
    }
    // Presses the key until line 1 begins with the text (at most limit times).
    bool KeyUntil(const std::string& keys, const std::string& line1, int limit) {
        for (int i = 0; i < limit; ++i)
            if (Key(keys, line1, 2) >= 0) return true;
        return false;
    }
    // Waits for the first picture.
    bool Shows(const std::string& line1) {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const std::string& t : texts_)
                if (!Redrawn(t, 0, line1)) return false;
            return true;
        });
    }

private:
    // Line 1 written at its place (row 9, column 30) beginning with the text, then line 2 at its
    // place, 20 characters.
    static bool Redrawn(const std::string& text, size_t from, const std::string& line1) {
        for (size_t at = text.find("\x1b[9;30H" + line1, from); at != std::string::npos;
             at = text.find("\x1b[9;30H" + line1, at + 1)) {
            const size_t second = text.find("\x1b[10;30H", at);
            if (second != std::string::npos && text.size() >= second + 8 + 20) return true;
        }
        return false;
    }
    void Read() {
        std::vector<pollfd> polls;
        for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
        char buf[65536];
        while (!stop_) {
            if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
            for (size_t i = 0; i < polls.size(); ++i) {
                if (!(polls[i].revents & POLLIN)) continue;
                const ssize_t n = ::recv(polls[i].fd, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard<std::mutex> g(mu_);
                texts_[i].append(buf, static_cast<size_t>(n));
            }
            changed_.notify_all();
        }
    }
    std::vector<int> fds_;
    std::vector<std::string> texts_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
};

struct Figures {
    std::vector<double> ms;
    int failed = 0;
    void Add(double v) {
        if (v < 0) ++failed;
        else ms.push_back(v);
    }
};

void Print(const char* what, int sessions, Figures f) {
    if (f.ms.empty()) {
        std::printf("%-52s %d session%s: no redraw (%d failed)\n", what, sessions, sessions == 1 ? " " : "s", f.failed);
        return;
    }
    std::sort(f.ms.begin(), f.ms.end());
    auto at = [&](double p) { return f.ms[std::min(f.ms.size() - 1, static_cast<size_t>(p * static_cast<double>(f.ms.size() - 1) + 0.5))]; };
    std::printf("%-52s %d session%s: median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (%zu keys%s)\n", what, sessions,
                sessions == 1 ? " " : "s", at(0.5), at(0.9), f.ms.back(), f.ms.size(),
                f.failed ? ", some without a redraw" : "");
}

// A station booted on the root with the setup; powered off when it goes.
class BenchStation {
public:
    BenchStation(const std::string& root, const std::string& setup, int offset) : offset_(offset) {
        std::string error;
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        if (!testsupport::MakeDemoStation(root, error)) {
            std::fprintf(stderr, "cannot make the station: %s\n", error.c_str());
            return;
        }
        std::ofstream(root + "/Flash Disk/Zavo.ett", std::ios::binary | std::ios::trunc) << setup;
        simulator_ = std::make_unique<testsupport::StationProgram>(
            testsupport::BuiltProgram(testsupport::kDeviceSimProgram), testsupport::DeviceSimArgs(root));
        launcher_ = std::make_unique<testsupport::StationProgram>(
            testsupport::BuiltProgram(testsupport::kLauncherProgram), std::vector<std::string>{}, 120,
            root + "/.station/bench-launcher");
    }
    ~BenchStation() {
        launcher_.reset();
        simulator_.reset();
    }
    bool Up() {
        return launcher_ && testsupport::PollUntil(Clock::now() + std::chrono::seconds(180), [&] {
                   return testsupport::CanConnect(kBxpPort + offset_);
               });
    }

private:
    testsupport::StationLeftovers leftovers_;
    int offset_;
    std::unique_ptr<testsupport::StationProgram> simulator_, launcher_;
};

}  // namespace

int main(int, char** argv) {
    // The platform fixes its root when the libraries load: the driver runs itself again with the
    // root in its environment.
    const char* chosen = std::getenv("ZAVO_MENUREDRAW_BENCH_DIR");
    if (!chosen) {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zavo-menuredraw-bench-XXXXXX";
        if (!::mkdtemp(dir.data())) return 1;
        ::setenv("ZAVO_MENUREDRAW_BENCH_DIR", dir.c_str(), 1);
        ::setenv("ZAVO_ROOT", (dir + "/station").c_str(), 1);
        ::execv("/proc/self/exe", argv);
        return 1;
    }
    const std::string root = std::string(chosen) + "/station";
    const int offset = testsupport::ChoosePortOffset(FPI_PORT);
    int status = 0;

    // 1 and 2: 200 outputs on the main menu.
    {
        BenchStation station(root, Setup(200), offset);
        if (!station.Up()) return 1;
        for (int n : {1, 5}) {
            Sessions sessions(FPI_PORT + offset, n);
            if (sessions.Count() != n || !sessions.Shows("Station ")) {
                std::printf("the terminal server did not draw the panel for %d sessions\n", n);
                return 1;
            }
            if (!sessions.KeyUntil(kDown, "M1.O1: C0", 10)) return 1;
            Figures down, enter, setup;
            for (int k = 2; k <= 200; ++k) {
                char line1[32];
                std::snprintf(line1, sizeof line1, "M%d.O1: C%d ", k, k - 1);
                down.Add(sessions.Key(kDown, line1));
            }
            if (!sessions.KeyUntil(kDown, "Station Setup", 10)) return 1;
            for (int i = 0; i < 10; ++i) {
                setup.Add(sessions.Key(kSet, "Measurements (200)"));
                enter.Add(sessions.Key(kCancel, "Station Setup"));
            }
            Print("main menu, 200 live values: DOWN", n, down);
            Print("main menu, 200 live values: entered again (CANCEL)", n, enter);
            Print("Station Setup entered (SET)", n, setup);
            if (n == 5 && (down.ms.empty() || enter.ms.empty())) status = 1;
        }
    }

    // 3: 100 measurements in the Measurements list.
    {
        BenchStation station(root, Setup(100), offset);
        if (!station.Up()) return 1;
        for (int n : {1, 5}) {
            Sessions sessions(FPI_PORT + offset, n);
            if (sessions.Count() != n || !sessions.Shows("")) return 1;
            if (!sessions.KeyUntil(kDown, "Station Setup", 120) || !sessions.KeyUntil(kSet, "Measurements (100)", 1))
                return 1;
            Figures down, enter, leave;
            for (int i = 0; i < 10; ++i) {
                enter.Add(sessions.Key(kSet, "M1: C0"));
                leave.Add(sessions.Key(kCancel, "Measurements (100)"));
            }
            if (!sessions.KeyUntil(kSet, "M1: C0", 1)) return 1;
            for (int k = 2; k <= 100; ++k) {
                char line1[32];
                std::snprintf(line1, sizeof line1, "M%d: C%d ", k, k - 1);
                down.Add(sessions.Key(kDown, line1));
            }
            Print("Measurements list, 100 measurements: DOWN", n, down);
            Print("Measurements list, 100 measurements: entered (SET)", n, enter);
            Print("Measurements list, 100 measurements: left (CANCEL)", n, leave);
            if (n == 5 && (down.ms.empty() || enter.ms.empty())) status = 1;
            sessions.KeyUntil(kCancel, "Measurements (100)", 1);
            sessions.KeyUntil(kCancel, "Station Setup", 1);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(chosen, ec);
    return status;
}
