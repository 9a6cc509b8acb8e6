// Station notification registrations, the host-step watcher and firing.
#include "platform/kernel/notify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/internal/atomicfile.h"
#include "platform/kernel/handles.h"
#include "platform/text/errors.h"
#include "platform/files/root.h"
#include "platform/text/strings.h"
#include "platform/kernel/sync.h"
#include "platform/files/volume.h"
#include "platform/kernel/internal/waitable.h"

namespace platform {
// Defined in named.cpp; a pid and start time name one process even across pid reuse.
bool ProcessAlive(int pid, uint64_t start);  // named.cpp
uint64_t ProcessStart();
}  // namespace platform

using namespace platform;

namespace {

// CeRunAppAtEvent accepts only app strings that start with this prefix and go on past it; the rest
// is the event's name.
const std::wstring kPrefix = L"\\\\.\\Notifications\\NamedEvents\\";

struct Registration {
    LONG event;
    int pid;
    uint64_t start;
    std::wstring name;
};

// Writes each wide character as six hex digits of its low 24 bits, so L"Ab" becomes
// "000041000062". A name with spaces stays one token on a line.
std::string Hex(const std::wstring& s) {
    std::string out;
    char buf[12];
    for (wchar_t c : s) {
        std::snprintf(buf, sizeof buf, "%06X", static_cast<unsigned>(c) & 0xFFFFFF);
        out += buf;
    }
    return out;
}

// Rejects a length that is not a multiple of 6, any non-hex digit in a group, and an empty result.
bool Unhex(const std::string& h, std::wstring* out) {
    if (h.size() % 6 != 0) return false;
    out->clear();
    for (size_t i = 0; i < h.size(); i += 6) {
        char* end = nullptr;
        std::string part = h.substr(i, 6);
        unsigned long v = std::strtoul(part.c_str(), &end, 16);
        if (!end || *end) return false;
        out->push_back(static_cast<wchar_t>(v));
    }
    return !out->empty();
}

// The station's table, under an exclusive lock on its own lock file.
class Table {
public:
    // The exclusive flock lasts as long as this object, since closing lockFd_ releases it. Rows
    // are read even when the lock file could not be opened, so callers check Ok first.
    Table() : lockFd_(::open(StatePath("notify.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (lockFd_) ::flock(lockFd_.get(), LOCK_EX);
        std::ifstream f(StatePath("notify"));
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream in(line);
            Registration r{};
            std::string hex;
            // A line needs all four fields; anything unreadable is left out and is dropped at the
            // next Save.
            if (!(in >> r.event >> r.pid >> r.start >> hex)) continue;  // a damaged line counts for nothing
            if (!Unhex(hex, &r.name)) continue;
            rows.push_back(r);
        }
    }
    bool Ok() const { return static_cast<bool>(lockFd_); }

    // Drops the rows of processes that have ended; true when any went.
    bool Prune() {
        size_t before = rows.size();
        std::vector<Registration> keep;
        for (auto& r : rows)
            if (ProcessAlive(r.pid, r.start)) keep.push_back(r);
        rows.swap(keep);
        return rows.size() != before;
    }

    bool Save() {
        std::ostringstream f;
        for (auto& r : rows) f << r.event << ' ' << r.pid << ' ' << r.start << ' ' << Hex(r.name) << '\n';
        // The whole table is written back at once through ReplaceHostFile.
        return platform::ReplaceHostFile(StatePath("notify"), f.str());
    }

    std::vector<Registration> rows;

private:
    platform::UniqueFd lockFd_;
};

// Events are set by name, so an event is found only while some process still holds it.
void SetNamed(const std::vector<std::wstring>& names) {
    for (const auto& n : names) {
        // Only an event that some process still holds exists to be set.
        HANDLE h = OpenEvent(EVENT_MODIFY_STATE, FALSE, n.c_str());
        if (!h) continue;
        SetEvent(h);
        CloseHandle(h);
    }
}

// Only this process's rows fire. The table lock is released before any event is set.
void FireOwn(LONG event) {
    std::vector<std::wstring> names;
    {
        Table t;
        if (!t.Ok()) return;
        const int pid = ::getpid();
        for (auto& r : t.rows)
            if (r.event == event && r.pid == pid && r.start == ProcessStart()) names.push_back(r.name);
    }
    SetNamed(names);
}

// Watches host clock steps for this process's time-change registrations.
class StepWatcher {
public:
    // Created on the heap and never freed, since its detached thread runs for the life of the
    // process.
    static StepWatcher& Get() {
        static StepWatcher* w = new StepWatcher;  // runs for the life of the process
        return *w;
    }
    void Ensure() {
        std::lock_guard<std::mutex> l(m_);
        // started_ holds the pid that started the thread, so a forked child, whose pid differs,
        // starts its own.
        if (started_ == ::getpid()) return;
        started_ = ::getpid();
        test_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        timer_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        Arm();
        std::thread([this] { Run(); }).detach();
    }
    // Used by TestHostClockStep: a write to the test eventfd makes Run act as though the clock had
    // stepped.
    void Poke() {
        Ensure();
        uint64_t one = 1;
        (void)!::write(test_, &one, sizeof one);
    }

private:
    void Arm() {
        itimerspec its{};
        // An absolute realtime timer with TFD_TIMER_CANCEL_ON_SET fails its read with ECANCELED
        // when the clock is set, and must be armed again afterwards.
        its.it_value.tv_sec = LONG_MAX / 2;  // never expires; only a step of the clock ends it
        ::timerfd_settime(timer_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &its, nullptr);
    }
    void Run() {
        for (;;) {
            pollfd fds[2] = {{timer_, POLLIN, 0}, {test_, POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0) continue;
            bool stepped = false;
            uint64_t v;
            if (fds[0].revents) {
                if (::read(timer_, &v, sizeof v) < 0 && errno == ECANCELED) stepped = true;
                Arm();
            }
            if (fds[1].revents && ::read(test_, &v, sizeof v) > 0) stepped = true;
            if (stepped) FireOwn(NOTIFICATION_EVENT_TIME_CHANGE);
        }
    }

    std::mutex m_;
    int started_ = 0;
    int timer_ = -1;
    int test_ = -1;
};

}  // namespace

BOOL CeRunAppAtEvent(LPCTSTR app, LONG whichEvent) {
    std::wstring a = app ? app : L"";
    // Matching is case-insensitive, and a bare prefix with no name is refused.
    if (a.size() <= kPrefix.size() || !EqualNoCase(std::wstring_view(a).substr(0, kPrefix.size()), kPrefix)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (whichEvent != NOTIFICATION_EVENT_NONE && whichEvent != NOTIFICATION_EVENT_TIME_CHANGE &&
        whichEvent != NOTIFICATION_EVENT_DEVICE_CHANGE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const std::wstring name = a.substr(kPrefix.size());
    const int pid = ::getpid();
    const uint64_t start = ProcessStart();
    {
        Table t;
        if (!t.Ok()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        t.Prune();
        std::vector<Registration> keep;
        bool present = false;
        for (auto& r : t.rows) {
            bool mine = r.pid == pid && r.start == start && r.name == name;
            // NOTIFICATION_EVENT_NONE removes every row of this process for the name. Any other
            // event adds one row unless an identical one is already present.
            if (mine && whichEvent == NOTIFICATION_EVENT_NONE) continue;
            if (mine && r.event == whichEvent) present = true;
            keep.push_back(r);
        }
        if (whichEvent != NOTIFICATION_EVENT_NONE && !present) keep.push_back({whichEvent, pid, start, name});
        t.rows.swap(keep);
        if (!t.Save()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // Watchers start only after the row is saved, so the first step they see finds it.
    if (whichEvent == NOTIFICATION_EVENT_TIME_CHANGE) StepWatcher::Get().Ensure();
    if (whichEvent == NOTIFICATION_EVENT_DEVICE_CHANGE) platform::EnsureCardWatcher();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

void FireStationNotification(LONG whichEvent) {
    std::vector<std::wstring> names;
    {
        Table t;
        if (!t.Ok()) return;
        // All processes' rows fire. The file is rewritten only when rows of ended processes were
        // dropped.
        if (t.Prune()) t.Save();
        for (auto& r : t.rows)
            if (r.event == whichEvent) names.push_back(r.name);
    }
    SetNamed(names);
}

void TestHostClockStep() { StepWatcher::Get().Poke(); }

namespace platform {
void FireTimeChange() { FireStationNotification(NOTIFICATION_EVENT_TIME_CHANGE); }
}  // namespace platform
