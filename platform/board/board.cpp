/*
 * Simulates the board through one record file that every station process maps shared: watchdogs,
 * device power, register contents, the display buffer and a table of station processes. Single
 * fields are atomics, and changes of several fields take RecordLock, a process mutex plus a flock
 * on the file. Each process that creates or opens a watchdog runs a monitor thread that fires
 * DoReset on expiry. DoReset logs the reason and signals every live registered process to exit
 * with PLATFORM_RESET_EXIT. Register accesses are routed by address, and the I2C port queues what
 * a factory-made bus delivers.
 */
#include "platform/board/board.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>

#include "platform/kernel/handles.h"
#include "platform/board/boardconfig.h"
#include "platform/files/boardpath.h"
#include "platform/board/boardtest.h"
#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/files/root.h"
#include "platform/serial/serial.h"
#include "platform/text/strings.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/internal/waitable.h"
#include "platform/kernel/internal/lifetime.h"

namespace {

// ---- the shared board record ----

constexpr char kMagic[8] = "ZBOARD3";
// When all entries are named, CreateWatchdog reuses one that is not started.
constexpr int kWatchdogs = 32;
// A slot whose process is no longer alive is reused by ProcSlot.
constexpr int kProcs = 64;
// strayCount keeps counting past this and entries wrap at n % kStray, so StrayWrites can return at
// most the last 64 writes.
constexpr int kStray = 64;
// DeviceIndex maps a one-bit code 1 << i to i; COM9 is 32 << 8 = 1 << 13, the last index.
constexpr int kDevices = 14;  // device code bits 0..13

// Lives in the shared record, so processes find a watchdog by its name, a NameKey of at most 63
// bytes.
struct WatchdogEntry {
    char name[64];  // UTF-8; empty when the entry is free
    std::atomic<uint32_t> period;
    // expired is set once by CheckAndFire, which also clears started, so one expiry fires one
    // reset until a start or a create clears it again.
    std::atomic<uint32_t> started;
    std::atomic<uint32_t> expired;
    // The deadline is lastKick + period.
    std::atomic<int64_t> lastKick;  // ticks since boot
    std::atomic<uint32_t> kicks;    // since the watchdog was made
};

// A process is known by pid and kernel start time together, so a later process that gets the same
// pid is not taken for a dead one.
struct ProcEntry {
    std::atomic<int32_t> pid;
    std::atomic<uint64_t> startTime;
    char program[128];      // board path (UTF-8), cut to fit; empty when not known
    char commandLine[256];  // UTF-8, cut to fit
};

struct StrayWrite {
    std::atomic<uint32_t> address, value, width;
};

// A new board, or a record whose magic differs, is all zeros. Arrays of ten are indexed by COM
// number 1 to 9 directly, and index 0 stays unused.
struct Record {
    char magic[8];
    WatchdogEntry watchdogs[kWatchdogs];
    std::atomic<uint32_t> power[kDevices];  // 0 (on) for a new board
    std::atomic<uint32_t> errorLed, ledWrites, i2cPower;
    std::atomic<uint32_t> uartMode[10], wakeResets[10], scratch[10], mcr[10];
    std::atomic<uint32_t> bracketsOpen, bracketPairs;
    // Ports A to D, each with one word per register offset / 4; the largest offset, 0x40, gives
    // word 16.
    std::atomic<uint32_t> gpio[4][17];
    std::atomic<uint32_t> tone, toneCalls, outputs, serialDebug;
    // Total stray writes ever made; the ring slot is this count modulo kStray.
    std::atomic<uint32_t> strayCount;
    StrayWrite stray[kStray];
    ProcEntry procs[kProcs];
    // 640 x 240 pixels at one bit each is 19200 bytes.
    uint8_t display[board::kDisplayBufferSize];
    // Power requirements held, by device index (appended: an older record grows with zeros).
    std::atomic<uint32_t> requirements[kDevices];
};
// Atomics in a MAP_SHARED file synchronise across processes only when they are lock-free, so the
// build refuses otherwise.
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

std::string RecordPath() { return StationStateDir() + "/board"; }

struct Shared {
    int fd = -1;
    Record* rec = nullptr;
    std::mutex mu;  // with the file lock for changes of several fields

    Shared() {
        const std::string path = RecordPath();
        // On failure fd stays -1 and rec stays null, so Rec falls back to a private record and
        // RecordLock skips the flock.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        ::flock(fd, LOCK_EX);
        // The size check, growth and initialisation all run under the exclusive flock, so two
        // processes starting together do not both initialise. ftruncate fills the new bytes with
        // zeros, which is how a shorter record gains zeroed requirements.
        struct stat st{};
        if (::fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(sizeof(Record)))
            (void)!::ftruncate(fd, sizeof(Record));
        // A record that could not be made whole is not mapped (reading past its end would fault).
        void* p = MAP_FAILED;
        // The second fstat confirms the growth actually happened before the full Record is mapped.
        if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(Record)))
            p = ::mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            rec = static_cast<Record*>(p);
            // A record whose magic does not match is zeroed completely and then stamped, while the
            // flock keeps other processes from seeing it half made.
            if (std::memcmp(rec->magic, kMagic, sizeof kMagic) != 0) {
                std::memset(static_cast<void*>(rec), 0, sizeof(Record));
                std::memcpy(rec->magic, kMagic, sizeof kMagic);
            }
        }
        ::flock(fd, LOCK_UN);
    }
};

// One Shared per process, from platform::Lasting.
Shared& Board() { return platform::Lasting<Shared>(); }

// A stand-in record when the shared one cannot be made, so callers never see null.
Record& Rec() {
    // Without a mapped record, each process gets its own zeroed record, allocated once. Watchdogs,
    // power states and the process table are then not shared with other processes.
    Shared& s = Board();
    if (s.rec) return *s.rec;
    static Record* local = [] {
        auto* r = static_cast<Record*>(::operator new(sizeof(Record)));
        std::memset(static_cast<void*>(r), 0, sizeof(Record));
        return r;
    }();
    return *local;
}

// The flock holds the record against other processes, but flock locks belong to the open file, so
// threads sharing fd would pass each other. The mutex, taken first and released last, keeps this
// process's threads out.
class RecordLock {
public:
    RecordLock() : lock_(Board().mu) {
        if (Board().fd >= 0) ::flock(Board().fd, LOCK_EX);
    }
    ~RecordLock() {
        if (Board().fd >= 0) ::flock(Board().fd, LOCK_UN);
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
};

// ---- station processes that use the board ----

uint64_t ProcessStartTime(pid_t pid) {
    // Parses /proc/<pid>/stat and answers 0 when the file cannot be read. The search starts after
    // the last ')' because the command name in parentheses may itself contain spaces or ')'.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    // Field 22 (starttime); fields after the command start at field 3.
    size_t pos = close + 2;
    // From pos at field 3, nineteen skipped spaces (fields 3 to 21) leave pos at field 22.
    for (int field = 3; field < 22 && pos < s.size(); ++field) {
        pos = s.find(' ', pos);
        if (pos == std::string::npos) return 0;
        ++pos;
    }
    return std::strtoull(s.c_str() + pos, nullptr, 10);
}

// EPERM from kill means the pid exists but belongs to someone else, so it is still checked by
// start time. A start time that differs means the pid was reused.
bool Alive(const ProcEntry& e) {
    const pid_t pid = e.pid.load();
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    return ProcessStartTime(pid) == e.startTime.load();
}

// _exit can be called from a signal handler and skips exit handlers and destructors.
void OnResetSignal(int) { ::_exit(PLATFORM_RESET_EXIT); }

// Copies at most size - 1 bytes and zero-fills the rest, so the field always ends in a zero. A
// 300-byte command line in the 256-byte field keeps 255 bytes.
void CopyCut(char* to, size_t size, const std::string& from) {
    const size_t n = std::min(from.size(), size - 1);
    std::memcpy(to, from.data(), n);
    std::memset(to + n, 0, size - n);
}

// The slot of a live process in the table (the caller holds the record lock): its own slot,
// else a free one; -1 when the table is full.
int ProcSlot(Record& r, pid_t pid, uint64_t start, bool& same) {
    // A match for this process returns at once, even after a free slot was seen. The first free
    // slot is only used once the whole table has been scanned without a match. Each Alive call
    // reads /proc.
    int slot = -1;
    same = false;
    for (int i = 0; i < kProcs; ++i) {
        if (r.procs[i].pid.load() == pid && r.procs[i].startTime.load() == start) {
            same = true;
            return i;
        }
        if (slot < 0 && !Alive(r.procs[i])) slot = i;
    }
    return slot;
}

// A station program's command line: its second argument (the launcher passes it whole), as the
// launcher records it.
std::string OwnCommandLine() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string program, line;
    if (!std::getline(f, program, '\0') || !std::getline(f, line, '\0')) return "";
    return BoardNameToHost(AnsiToWide(line));
}

// Registers this process as a station process of the board, so that a reset ends it too.
void RegisterSelf() {
    static std::mutex mu;
    static pid_t registered = 0;
    std::lock_guard<std::mutex> guard(mu);
    const pid_t self = ::getpid();
    if (registered == self) return;
    struct sigaction sa{};
    sa.sa_handler = OnResetSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR2, &sa, nullptr);
    const uint64_t start = ProcessStartTime(self);
    RecordLock lock;
    Record& r = Rec();
    bool same = false;
    const int slot = ProcSlot(r, self, start, same);
    // When same is true, the launcher's entry is kept unchanged. With a full table (slot -1) the
    // process is not registered, and a reset will not end it.
    if (slot >= 0 && !same) {
        // What the launcher writes (it may not have yet: it registers the program once it has
        // started it), or what it would have written, for a program started by hand.
        const char* program = std::getenv("ZAVO_PROGRAM");
        CopyCut(r.procs[slot].program, sizeof r.procs[slot].program, program ? program : "");
        CopyCut(r.procs[slot].commandLine, sizeof r.procs[slot].commandLine,
                program && *program ? OwnCommandLine() : std::string());
        r.procs[slot].startTime.store(start);
        r.procs[slot].pid.store(self);
    }
    registered = self;
}

// A program started as a station program (by the launcher, with ZAVO_PROGRAM) is a station
// process from its start: a reset ends it with PLATFORM_RESET_EXIT.
[[maybe_unused]] const bool registeredAtLoad = [] {
    const char* program = std::getenv("ZAVO_PROGRAM");
    if (program && *program) RegisterSelf();
    return true;
}();

// ---- resets ----

std::mutex& HookMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::wstring&)>& Hook() {
    static std::function<void(const std::wstring&)> h;
    return h;
}

std::string ResetLogPath() { return StationStateDir() + "/resets"; }

// Each line is month/day/year hour:minute:second then the reason. fsync makes it durable before
// the process exits right after in DoReset.
void AppendResetLog(const std::wstring& reason) {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    const std::wstring line = WFormat(L"%02d/%02d/%04d %02d:%02d:%02d %s\n", int(st.wMonth), int(st.wDay), int(st.wYear),
                                      int(st.wHour), int(st.wMinute), int(st.wSecond), reason.c_str());
    const std::string text = BoardNameToHost(line);
    const platform::UniqueFd fd(::open(ResetLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return;
    (void)!::write(fd.get(), text.data(), text.size());
    ::fsync(fd.get());
}

// The reset itself; the reason is logged first.
void DoReset(const std::wstring& logLine, const std::wstring& reason, bool powerOff = false) {
    AppendResetLog(logLine);
    std::function<void(const std::wstring&)> hook;
    {
        std::lock_guard<std::mutex> guard(HookMutex());
        hook = Hook();
    }
    if (hook) {
        hook(reason);
        return;
    }
    // A power off ends the station's processes as a reset does; the note tells the launcher not
    // to boot again.
    if (powerOff) {
        const std::string note = StatePath("poweroff");
        if (FILE* f = std::fopen(note.c_str(), "w")) {
            std::fputs(WideToAnsi(reason).c_str(), f);
            std::fclose(f);
        }
    }
    // Ensures this process has its SIGUSR2 handler and table entry, so a reset started meanwhile
    // by another process ends it with PLATFORM_RESET_EXIT.
    RegisterSelf();
    {
        RecordLock lock;
        Record& r = Rec();
        const pid_t self = ::getpid();
        for (int i = 0; i < kProcs; ++i) {
            const pid_t pid = r.procs[i].pid.load();
            // Alive guards against signalling an unrelated process that reused a recorded pid.
            // This process is skipped and ends last, through _exit below.
            if (pid > 0 && pid != self && Alive(r.procs[i])) ::kill(pid, SIGUSR2);
        }
    }
    ::_exit(PLATFORM_RESET_EXIT);
}

// ---- watchdogs ----

std::string NameKey(LPCWSTR name) {
    std::string s = BoardNameToHost(name ? name : L"");
    if (s.size() > 63) s.resize(63);
    return s;
}

// Holds only the table index; closing the handle leaves the shared entry as it is.
class WatchdogObject : public platform::KernelObject {
public:
    explicit WatchdogObject(int i) : index(i) {}
    const int index;
};

// The watchdogs this process knows, watched by one platform thread of the process.
struct Monitor {
    std::mutex mu;
    std::set<int> known;
    HANDLE wake = nullptr;
    HANDLE thread = nullptr;
    pid_t pid = 0;
    std::atomic<bool> stop{false};

    // When the process ends, after every library's exit work.
    static void Stop() {
        Monitor& m = platform::Lasting<Monitor>();
        if (m.thread && m.pid == ::getpid()) {
            m.stop = true;
            SetEvent(m.wake);
            WaitForSingleObject(m.thread, 5000);
            CloseHandle(m.thread);
            m.thread = nullptr;
        }
    }
};

// Registers Stop with AtPlatformExit on first use only.
Monitor& TheMonitor() {
    static Monitor& m = []() -> Monitor& {
        platform::AtPlatformExit(Monitor::Stop);
        return platform::Lasting<Monitor>();
    }();
    return m;
}

// Re-checks under RecordLock because monitors in several processes may watch the same entry. The
// first to set expired fires, and the rest see expired and return. DoReset runs after the lock is
// released since it takes RecordLock itself.
void CheckAndFire(int index, int64_t now) {
    Record& r = Rec();
    WatchdogEntry& e = r.watchdogs[index];
    std::wstring name;
    {
        RecordLock lock;
        if (!e.started.load() || e.expired.load()) return;
        if (now < e.lastKick.load() + static_cast<int64_t>(e.period.load())) return;
        e.expired.store(1);
        e.started.store(0);
        name = HostNameToBoard(e.name);
    }
    DoReset(L"Watchdog " + name + L" expired", name);
}

// A lock-free pass over the atomics finds due watchdogs, and CheckAndFire confirms each one. The
// thread sleeps until the earliest deadline, for example 500 ms for a deadline at 10500 ticks when
// now is 10000. Kicks do not wake it; it re-reads the moved deadline when it wakes. With no
// started watchdog it waits until Watch signals.
DWORD MonitorMain(LPVOID) {
    Monitor& m = TheMonitor();
    while (!m.stop) {
        std::vector<int> indices;
        {
            std::lock_guard<std::mutex> guard(m.mu);
            indices.assign(m.known.begin(), m.known.end());
        }
        const int64_t now = board::TicksSinceBoot();
        int64_t earliest = INT64_MAX;
        Record& r = Rec();
        for (int i : indices) {
            WatchdogEntry& e = r.watchdogs[i];
            if (!e.started.load() || e.expired.load()) continue;
            const int64_t deadline = e.lastKick.load() + static_cast<int64_t>(e.period.load());
            if (now >= deadline) CheckAndFire(i, now);
            else earliest = std::min(earliest, deadline);
        }
        if (m.stop) break;
        DWORD wait = INFINITE;
        if (earliest != INT64_MAX) {
            // Uses a fresh clock reading because CheckAndFire may have taken time. The cap keeps
            // the wait below INFINITE.
            const int64_t left = earliest - board::TicksSinceBoot();
            wait = left <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(left, 0x7FFFFFFF));
        }
        WaitForSingleObject(m.wake, wait);
    }
    return 0;
}

// Adds a watchdog to those this process watches and wakes the watcher to plan again.
void Watch(int index) {
    Monitor& m = TheMonitor();
    std::lock_guard<std::mutex> guard(m.mu);
    m.known.insert(index);
    const pid_t self = ::getpid();
    // fork copies only the calling thread, so a pid change means this process has no watcher
    // running yet.
    if (m.pid != self) {
        // A new process (or a fork, which has no watcher thread) starts its own.
        m.wake = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        m.thread = StartWorkerThread(MonitorMain, nullptr, THREAD_PRIORITY_HIGHEST);
        m.pid = self;
    }
    SetEvent(m.wake);
}

std::shared_ptr<WatchdogObject> WatchdogOf(HANDLE h) { return platform::LookupHandleAs<WatchdogObject>(h); }

// ---- boot flash ----

constexpr DWORD kBootFlashBase = 0x80100000;
constexpr DWORD kBootFlashSize = 0x100;

// Rebuilt from the configuration on every read. ERASED leaves all 0xFF. Any other layout writes
// the two 24-byte texts at 0x20 and 0x38. VERSION also adds the marker at 0x54 and 64-byte copies
// at 0x60 and 0xA0.
std::vector<BYTE> BootFlashImage() {
    std::vector<BYTE> img(kBootFlashSize, 0xFF);
    const std::wstring layout = BoardConfig::GetString(L"Board", L"BootFlash", L"VERSION");
    if (EqualNoCase(layout, L"ERASED")) return img;
    const std::string monitor = WideToAnsi(BoardConfig::GetString(L"Board", L"Monitor", L"Monitor 2.4.1"));
    const std::string loader = WideToAnsi(BoardConfig::GetString(L"Board", L"Loader", L"Loader 2.4.1"));
    // Zeroes the whole field, then copies at most size - 1 bytes, so the text ends in a zero. A
    // 30-character monitor text keeps 23 bytes at 0x20.
    auto put = [&](DWORD offset, size_t size, const std::string& text) {
        std::fill(img.begin() + offset, img.begin() + offset + size, 0);
        std::memcpy(img.data() + offset, text.data(), std::min(text.size(), size - 1));
    };
    put(0x20, 24, monitor);
    put(0x38, 24, loader);
    if (EqualNoCase(layout, L"VERSION")) {
        // Eight bytes: the seven letters and their terminating zero.
        std::memcpy(img.data() + 0x54, "VERSION", 8);
        put(0x60, 64, monitor);
        put(0xA0, 64, loader);
    }
    return img;
}

// ---- registers ----

int Cpld() { return static_cast<int>(BoardConfig::GetInt(L"Board", L"CPLD", 2)); }

DWORD BusLines();

// Bit 0 is set while the I2C bus is unpowered. Bits 6 and 7 come from the configured faults or
// from lines held low on this process's buses, so a powered, fault-free bus reads 0.
DWORD ExtraRegister() {
    Record& r = Rec();
    DWORD v = r.i2cPower.load() ? 0 : 0x01;
    if (BoardConfig::GetInt(L"Faults", L"I2CClockLow", 0)) v |= 0x40;
    if (BoardConfig::GetInt(L"Faults", L"I2CDataLow", 0)) v |= 0x80;
    return v | (BusLines() & 0xC0);
}

// Accepts only single-bit codes up to 1 << 13: 4 (Ethernet) gives 2, while 6 or 0 gives -1.
int DeviceIndex(DWORD device) {
    if (device == 0 || (device & (device - 1)) != 0) return -1;
    for (int i = 0; i < kDevices; ++i)
        if (device == (DWORD(1) << i)) return i;
    return -1;
}

// State 0 counts as powered, and state 1 only while [Board] CableConnected is non-zero (default
// 1); other states do not.
bool EthernetPowered() {
    const DWORD s = Rec().power[DeviceIndex(4)].load();
    return s == 0 || (s == 1 && BoardConfig::GetInt(L"Board", L"CableConnected", 1) != 0);
}

void SetI2CBusPowerState(bool on);

// The dual UART chips fitted ([Board] UartChips, 1 to 4 from COM2 on; default all four).
bool UartFitted(int port) {
    const int64_t chips = BoardConfig::GetInt(L"Board", L"UartChips", 4);
    return port >= 2 && (port - 2) / 2 < chips;
}

// A scratch register that does not keep the values listed in [Faults] ScratchDropsCOMn (hex,
// blank or comma separated): a UART that answers some values and not others.
bool ScratchDrops(int port, DWORD value) {
    const std::wstring list = BoardConfig::GetString(L"Faults", (L"ScratchDropsCOM" + std::to_wstring(port)).c_str());
    for (size_t at = 0; at < list.size();) {
        const size_t end = list.find_first_of(L" ,", at);
        const std::wstring item = list.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
        if (!item.empty() && std::wcstoul(item.c_str(), nullptr, 16) == value) return true;
        if (end == std::wstring::npos) break;
        at = end + 1;
    }
    return false;
}

// Eight windows of 0x100000 from kUartBase: 0x1520001C gives port 4 and offset 0x1C.
bool UartPort(DWORD address, int& port, DWORD& offset) {
    if (address < board::kUartBase || address >= board::kUartBase + 8 * 0x100000) return false;
    port = 2 + static_cast<int>((address - board::kUartBase) / 0x100000);
    offset = (address - board::kUartBase) % 0x100000;
    return true;
}

// Only offsets 0x00, 0x1C, 0x20, 0x24, 0x38 and 0x40 are kept. 0x21C324 gives port 3 (D), offset
// 0x24 and word 9, which is kEthernetPowerRegister.
bool GpioWord(DWORD address, int& port, int& word) {
    if (address < board::kGpioBase || address >= board::kGpioBase + 0x400) return false;
    port = static_cast<int>((address - board::kGpioBase) / 0x100);
    const DWORD off = (address - board::kGpioBase) % 0x100;
    if (off != 0x00 && off != 0x1C && off != 0x20 && off != 0x24 && off != 0x38 && off != 0x40) return false;
    word = static_cast<int>(off / 4);
    return true;
}

// The whole access must fit, so a 32-bit access at the last display byte is not a display access.
bool InDisplay(DWORD address, size_t width) {
    return address >= board::kDisplayBufferAddress &&
           address + width <= board::kDisplayBufferAddress + board::kDisplayBufferSize;
}

// Display bytes combine low byte first: bytes 0x12, 0x34 read as 16 bits give 0x3412. Unknown
// addresses, and fitted UART offsets other than scratch and MCR, read 0.
DWORD ReadRegister(DWORD address, int width) {
    Record& r = Rec();
    const size_t bytes = static_cast<size_t>(width / 8);
    if (InDisplay(address, bytes)) {
        DWORD v = 0;
        for (size_t i = 0; i < bytes; ++i) v |= DWORD(r.display[address - board::kDisplayBufferAddress + i]) << (8 * i);
        return v;
    }
    DWORD v = 0;
    int port = 0, word = 0;
    DWORD offset = 0;
    if (address == board::kCpldVersionRegister) {
        const int cpld = Cpld();
        // With CPLD 2 and an extra register of 0, this gives 0x20 | 0xF = 0x2F. With the bus
        // unpowered (extra 1) it gives 0x2E.
        v = cpld < 0 ? 0xFFFFFFFFu : ((DWORD(cpld) & 0xF) << 4) | (~ExtraRegister() & 0xF);
    } else if (address == board::kCpldExtraRegister) {
        v = Cpld() < 0 ? 0xFFFFFFFFu : ExtraRegister();
    } else if (address == board::kWatchdogClockRegister) {
        // The step is kept at least 1 so a zero or negative setting cannot divide by zero. The
        // default 500 counts one per half second.
        const int64_t step = std::max<int64_t>(1, BoardConfig::GetInt(L"Board", L"WatchdogClockMs", 500));
        v = static_cast<DWORD>(board::TicksSinceBoot() / step);
    } else if (UartPort(address, port, offset)) {
        if (!UartFitted(port)) v = 0xFF;  // no chip answers there
        else if (offset == 0x1C) v = r.scratch[port].load();
        else if (offset == 0x10) v = r.mcr[port].load();
    } else if (GpioWord(address, port, word)) {
        v = r.gpio[port][word].load();
        // The Ethernet bit follows the device power state, not the stored GPIO word.
        if (address == board::kEthernetPowerRegister) {
            v &= ~board::kEthernetPowerBit;
            if (EthernetPowered()) v |= board::kEthernetPowerBit;
        }
    }
    return width == 32 ? v : width == 16 ? (v & 0xFFFF) : (v & 0xFF);
}

// Writing 1 to either CPLD register switches I2C bus power. Other values there, and UART offsets
// other than 0x1C and 0x10, fall through to the stray-write record.
void WriteRegister(DWORD address, DWORD value, int width) {
    Record& r = Rec();
    const size_t bytes = static_cast<size_t>(width / 8);
    if (InDisplay(address, bytes)) {
        for (size_t i = 0; i < bytes; ++i)
            r.display[address - board::kDisplayBufferAddress + i] = static_cast<uint8_t>(value >> (8 * i));
        return;
    }
    int port = 0, word = 0;
    DWORD offset = 0;
    if (address == board::kCpldVersionRegister && value == 1) {
        SetI2CBusPowerState(true);
    } else if (address == board::kCpldExtraRegister && value == 1) {
        SetI2CBusPowerState(false);
    } else if (address == board::kErrorLedOnRegister || address == board::kErrorLedOffRegister) {
        // Every write is counted, but only the value 0x20 changes the LED.
        r.ledWrites.fetch_add(1);
        if (value == 0x20) r.errorLed.store(address == board::kErrorLedOnRegister ? 1 : 0);
    } else if (UartPort(address, port, offset) && (offset == 0x1C || offset == 0x10)) {
        if (!UartFitted(port)) {
            // Nothing there to take the write.
        } else if (offset == 0x1C) {
            if (!ScratchDrops(port, value & 0xFF)) r.scratch[port].store(value & 0xFF);
        } else {
            // exchange yields the old MCR, so only a change of bit 4 reaches the serial layer: old
            // 0x00 and new 0x10 turn internal loopback on for that COM port.
            const DWORD old = r.mcr[port].exchange(value & 0xFF);
            if ((old ^ value) & 0x10) CommSetInternalLoopback(WFormat(L"COM%d:", port).c_str(), (value & 0x10) != 0);
        }
    } else if (GpioWord(address, port, word)) {
        r.gpio[port][word].store(value);
    } else {
        // The lock keeps one entry's three fields consistent for StrayWrites, which reads under
        // the same lock.
        RecordLock lock;
        const uint32_t n = r.strayCount.fetch_add(1);
        StrayWrite& w = r.stray[n % kStray];
        w.address.store(address);
        w.value.store(value);
        w.width.store(static_cast<uint32_t>(width));
    }
}

// ---- the I2C port ----

std::mutex& BusFactoryMutex() {
    static std::mutex m;
    return m;
}
std::function<std::shared_ptr<board::I2CBus>()>& BusFactory() {
    static std::function<std::shared_ptr<board::I2CBus>()> f;
    return f;
}

// A one-shot result per direction: the next read or write in this process returns the code without
// touching the port, and clears the flag.
struct Injected {
    std::mutex mu;
    bool write = false, read = false;
    DWORD writeCode = 0, readCode = 0;
};
Injected& Injection() { return platform::Lasting<Injected>(); }

// The bus calls Deliver, possibly from its own thread. Messages wait in queue_, and the
// manual-reset available_ event stays set while the queue is not empty.
class I2CPort : public platform::KernelObject, public board::I2CSink {
public:
    I2CPort() : available_(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}
    ~I2CPort() override { CloseHandle(available_); }

    void Deliver(const BYTE* message, size_t length) override {
        std::lock_guard<std::mutex> guard(mu_);
        if (closed_) return;
        queue_.emplace_back(message, message + length);
        SetEvent(available_);
    }

    // Readers are woken so a blocked Read returns I2C_RESULT_BUSERROR. The bus is detached outside
    // mu_, so a bus that delivers while detaching cannot deadlock against Deliver.
    void OnLastHandleClosed() override {
        std::shared_ptr<board::I2CBus> bus;
        {
            std::lock_guard<std::mutex> guard(mu_);
            closed_ = true;
            bus.swap(bus_);
            SetEvent(available_);
        }
        if (bus) bus->Attach(nullptr);
    }

    // Runs in OpenI2C before the handle exists, so no other thread can reach bus_ yet.
    void Open(std::shared_ptr<board::I2CBus> bus) {
        bus_ = std::move(bus);
        if (bus_) bus_->Attach(this);
    }

    std::shared_ptr<board::I2CBus> Bus() {
        std::lock_guard<std::mutex> guard(mu_);
        return bus_;
    }

    // The timeout is read once at entry, and the remaining time is recomputed from start after
    // each wake. With 1000 ms, a reader woken at 400 ms whose message was taken by another reader
    // waits 600 ms more. A longer message is cut to size, and the rest is lost.
    DWORD Read(BYTE* buffer, DWORD size) {
        const DWORD timeout = readTimeout_.load();
        const int64_t start = board::TicksSinceBoot();
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mu_);
                if (closed_) return board::I2C_RESULT_BUSERROR;
                if (!queue_.empty()) {
                    const std::vector<BYTE> m = std::move(queue_.front());
                    queue_.pop_front();
                    if (queue_.empty()) ResetEvent(available_);
                    if (buffer && size) std::memcpy(buffer, m.data(), std::min<size_t>(m.size(), size));
                    return board::I2C_RESULT_OK;
                }
            }
            DWORD wait = INFINITE;
            if (timeout != INFINITE) {
                const int64_t left = start + static_cast<int64_t>(timeout) - board::TicksSinceBoot();
                if (left <= 0) return board::I2C_RESULT_TIMEOUT;
                wait = static_cast<DWORD>(left);
            }
            const DWORD r = WaitForSingleObject(available_, wait);
            // A message may have arrived right at the limit, so the queue is checked once more
            // before reporting a time-out.
            if (r == WAIT_TIMEOUT) {
                std::lock_guard<std::mutex> guard(mu_);
                if (closed_) return board::I2C_RESULT_BUSERROR;
                if (queue_.empty()) return board::I2C_RESULT_TIMEOUT;
            } else if (r != WAIT_OBJECT_0) {
                return board::I2C_RESULT_BUSERROR;
            }
        }
    }

    // Read loads it at entry, so a change takes effect at the next Read.
    std::atomic<DWORD> readTimeout_{INFINITE};
    std::atomic<DWORD> writeTimeout_{INFINITE};

private:
    std::mutex mu_;
    HANDLE available_;
    bool closed_ = false;
    std::deque<std::vector<BYTE>> queue_;
    std::shared_ptr<board::I2CBus> bus_;
};

// The ports open in this process, so the CPLD's bus power reaches their buses.
std::mutex& PortsMutex() {
    static std::mutex m;
    return m;
}
// Weak pointers, so this list does not keep closed ports alive; SetI2CBusPowerState prunes expired
// ones.
std::vector<std::weak_ptr<I2CPort>>& Ports() { return platform::Lasting<std::vector<std::weak_ptr<I2CPort>>>(); }

// The power flag is shared by all processes, but Power reaches only the buses of ports open in
// this process. Ports in other processes get the state when they are opened. Buses are gathered
// under PortsMutex and powered outside it.
void SetI2CBusPowerState(bool on) {
    Rec().i2cPower.store(on ? 1 : 0);
    std::vector<std::shared_ptr<board::I2CBus>> buses;
    {
        std::lock_guard<std::mutex> guard(PortsMutex());
        auto& ports = Ports();
        ports.erase(std::remove_if(ports.begin(), ports.end(), [](const auto& w) { return w.expired(); }), ports.end());
        for (auto& w : ports)
            if (auto p = w.lock())
                if (auto b = p->Bus()) buses.push_back(b);
    }
    for (auto& b : buses) b->Power(on);
}

// The lines held low on the buses open in this process.
DWORD BusLines() {
    std::vector<std::shared_ptr<board::I2CBus>> buses;
    {
        std::lock_guard<std::mutex> guard(PortsMutex());
        for (auto& w : Ports())
            if (auto p = w.lock())
                if (auto b = p->Bus()) buses.push_back(b);
    }
    DWORD v = 0;
    for (auto& b : buses) v |= b->Lines();
    return v;
}

// _wtoi stops at the first non-digit, so "COM3:" gives 3. Non-COM names and numbers outside 1 to
// 9, such as "COM10", give 0.
int ComNumber(HANDLE port) {
    const CString name = CommPortName(port);
    if (name.GetLength() < 4 || !EqualNoCase(name.Left(3).str(), L"COM")) return 0;
    const int n = _wtoi(name.Mid(3).c_str());
    return n >= 1 && n <= 9 ? n : 0;
}

}  // namespace

namespace board {

// ---- clocks ----

int64_t TicksSinceBoot() { return static_cast<int64_t>(GetTickCount64()); }
int64_t CurrentTime() { return StationLocalMs(); }
int64_t CalibrationClock() { return StationLocalMs(); }

bool ReadRtc(SYSTEMTIME* st) {
    if (!st) return false;
    GetLocalTime(st);
    return true;
}

// ---- record and versions ----

bool ReadBoardRecord(BYTE record[kBoardRecordSize]) {
    // Bytes 0 to 3 and 21 to 23 stay zero. The serial keeps at most 16 bytes, and a shorter one is
    // zero-padded.
    if (!record) return false;
    if (BoardConfig::GetInt(L"Board", L"RecordFails", 0) != 0) return false;
    std::memset(record, 0, kBoardRecordSize);
    record[4] = static_cast<BYTE>(BoardConfig::GetInt(L"Board", L"Type", 3));
    const std::string serial = WideToAnsi(BoardConfig::GetString(L"Board", L"Serial", L"ZS000001"));
    std::memcpy(record + 5, serial.data(), std::min<size_t>(serial.size(), 16));
    return true;
}

std::wstring KernelVersion() { return BoardConfig::GetString(L"Board", L"Kernel", L"6.31.3"); }

void OsVersion(DWORD& major, DWORD& minor) {
    major = static_cast<DWORD>(BoardConfig::GetInt(L"Board", L"OSMajor", 5));
    minor = static_cast<DWORD>(BoardConfig::GetInt(L"Board", L"OSMinor", 0));
}

// Used memory is the resident page count (second field of /proc/self/statm) times the page size,
// capped at the total. With 64 MiB total and 16 MiB used, the load is 25 and 48 MiB are available.
// Page file fields stay 0.
void GlobalMemoryStatus(MEMORYSTATUS* status) {
    if (!status) return;
    const uint64_t total = static_cast<uint64_t>(std::max<int64_t>(0, BoardConfig::GetInt(L"Board", L"MemoryBytes", 67108864)));
    uint64_t used = 0;
    {
        std::ifstream f("/proc/self/statm");
        uint64_t size = 0, resident = 0;
        if (f >> size >> resident) used = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    }
    used = std::min(used, total);
    const uint64_t clamp = 0xFFFFFFFFu;
    std::memset(status, 0, sizeof *status);
    status->dwLength = sizeof *status;
    status->dwTotalPhys = static_cast<DWORD>(std::min(total, clamp));
    status->dwAvailPhys = static_cast<DWORD>(std::min(total - used, clamp));
    status->dwMemoryLoad = total ? static_cast<DWORD>(used * 100 / total) : 0;
    // Each process of the board had a 32 MB address space.
    status->dwTotalVirtual = 32u << 20;
    status->dwAvailVirtual = static_cast<DWORD>((32u << 20) - std::min<uint64_t>(used, 32u << 20));
}

// ---- watchdogs ----

HANDLE CreateWatchdog(LPCWSTR name, DWORD periodMs) {
    const std::string key = NameKey(name);
    if (key.empty() || periodMs == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Registers the process so that this watchdog's reset also ends it.
    RegisterSelf();
    int index = -1;
    {
        RecordLock lock;
        Record& r = Rec();
        int free = -1;
        for (int i = 0; i < kWatchdogs; ++i) {
            if (r.watchdogs[i].name[0] == 0) {
                if (free < 0) free = i;
            } else if (key == r.watchdogs[i].name) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            // A full table takes the place of a stopped watchdog.
            if (free < 0)
                for (int i = 0; i < kWatchdogs && free < 0; ++i)
                    if (!r.watchdogs[i].started.load()) free = i;
            if (free < 0) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            index = free;
            WatchdogEntry& e = r.watchdogs[index];
            std::memset(e.name, 0, sizeof e.name);
            std::memcpy(e.name, key.data(), key.size());
            e.started.store(0);
            e.lastKick.store(0);
            e.kicks.store(0);
        }
        r.watchdogs[index].period.store(periodMs);
        r.watchdogs[index].expired.store(0);
    }
    Watch(index);
    return platform::InsertHandle(std::make_shared<WatchdogObject>(index));
}

// Fails with ERROR_FILE_NOT_FOUND (2) for an unknown name. Otherwise it adds the entry to this
// process's monitor, so any process holding a handle can fire it.
HANDLE OpenWatchdog(LPCWSTR name) {
    const std::string key = NameKey(name);
    int index = -1;
    {
        RecordLock lock;
        Record& r = Rec();
        for (int i = 0; i < kWatchdogs; ++i)
            if (r.watchdogs[i].name[0] != 0 && key == r.watchdogs[i].name) index = i;
    }
    if (index < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    RegisterSelf();
    Watch(index);
    return platform::InsertHandle(std::make_shared<WatchdogObject>(index));
}

// lastKick is stored before started, and these sequentially consistent stores mean a monitor that
// sees started also sees the new kick time. Watch wakes the monitor to plan for the new deadline.
BOOL StartWatchdog(HANDLE watchdog) {
    auto w = WatchdogOf(watchdog);
    if (!w) return FALSE;
    WatchdogEntry& e = Rec().watchdogs[w->index];
    e.lastKick.store(TicksSinceBoot());
    e.expired.store(0);
    e.started.store(1);
    Watch(w->index);
    return TRUE;
}

// A kick after expiry does not revive the watchdog: started stays cleared until StartWatchdog.
BOOL KickWatchdog(HANDLE watchdog) {
    auto w = WatchdogOf(watchdog);
    if (!w) return FALSE;
    Rec().watchdogs[w->index].lastKick.store(TicksSinceBoot());
    Rec().watchdogs[w->index].kicks.fetch_add(1);
    return TRUE;
}

// Only clears started; monitors skip the entry on their next pass and nothing is woken.
BOOL StopWatchdog(HANDLE watchdog) {
    auto w = WatchdogOf(watchdog);
    if (!w) return FALSE;
    Rec().watchdogs[w->index].started.store(0);
    return TRUE;
}

// ---- resets ----

void Reset(const std::wstring& reason) { DoReset(reason, reason); }

// The note written in DoReset tells the launcher not to boot again.
void PowerOff(const std::wstring& reason) { DoReset(L"Power off: " + reason, L"Power off: " + reason, true); }

// Blank lines are skipped, and a missing log gives an empty list.
std::vector<std::wstring> ResetLog() {
    std::vector<std::wstring> out;
    std::ifstream f(ResetLogPath());
    std::string line;
    while (std::getline(f, line))
        if (!line.empty()) out.push_back(HostNameToBoard(line));
    return out;
}

// ---- station processes ----

bool RegisterProcess(int pid, const std::wstring& program, const std::wstring& commandLine) {
    if (pid <= 0) return false;
    const uint64_t start = ProcessStartTime(pid);
    if (start == 0) return false;
    RecordLock lock;
    Record& r = Rec();
    bool same = false;
    const int slot = ProcSlot(r, pid, start, same);
    if (slot < 0) return false;
    ProcEntry& e = r.procs[slot];
    CopyCut(e.program, sizeof e.program, BoardNameToHost(program));
    CopyCut(e.commandLine, sizeof e.commandLine, BoardNameToHost(commandLine));
    e.startTime.store(start);
    e.pid.store(pid);
    return true;
}

// Only entries whose process is still alive are listed. strnlen bounds each text by its field
// size.
std::vector<StationProcess> StationProcesses() {
    std::vector<StationProcess> out;
    RecordLock lock;
    Record& r = Rec();
    for (const ProcEntry& e : r.procs) {
        if (!Alive(e)) continue;
        StationProcess p;
        p.pid = e.pid.load();
        p.startTime = e.startTime.load();
        p.program = HostNameToBoard(std::string(e.program, strnlen(e.program, sizeof e.program)));
        p.commandLine = HostNameToBoard(std::string(e.commandLine, strnlen(e.commandLine, sizeof e.commandLine)));
        out.push_back(std::move(p));
    }
    return out;
}

// ---- device power ----

BOOL SetDevicePower(DWORD device, DWORD state) {
    const int i = DeviceIndex(device);
    if (i < 0 || (state > 4 && state != 255)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (BoardConfig::GetInt(L"Faults", std::to_wstring(device).c_str(), 1) == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Rec().power[i].store(state);
    return TRUE;
}

bool GetDevicePower(DWORD device, DWORD& state) {
    const int i = DeviceIndex(device);
    if (i < 0) return false;
    state = Rec().power[i].load();
    return true;
}

// "com3:" maps to 32 << 2 = 128; other names answer false.
bool GetDevicePowerByName(LPCWSTR name, DWORD& state) {
    const std::wstring n = name ? name : L"";
    if (EqualNoCase(n, L"led1:")) return GetDevicePower(8, state);
    if (n.size() == 5 && EqualNoCase(n.substr(0, 3), L"com") && n[4] == L':' && n[3] >= L'1' && n[3] <= L'9')
        return GetDevicePower(DWORD(32) << (n[3] - L'1'), state);
    return false;
}

// ---- power manager ----

namespace {

// The device code of a power manager name ("com3:", "led1:"), 0 when there is none.
DWORD DeviceCodeByName(LPCWSTR name) {
    const std::wstring n = name ? name : L"";
    if (EqualNoCase(n, L"led1:")) return 8;
    if (n.size() == 5 && EqualNoCase(n.substr(0, 3), L"com") && n[4] == L':' && n[3] >= L'1' && n[3] <= L'9')
        return DWORD(32) << (n[3] - L'1');
    return 0;
}

// What a requirement's handle points at.
struct PowerRequirement {
    uint32_t magic;
    int index;
};
constexpr uint32_t kRequirementMagic = 0x50575251;  // "PWRQ"

}  // namespace

// Needs the POWER_NAME flag and a state from 0 to 4 (255 is refused here). It only counts the
// requirement in the shared record; the device power state is not changed.
HANDLE SetPowerRequirement(LPCWSTR device, int state, ULONG flags, void*, ULONG) {
    const int i = DeviceIndex(DeviceCodeByName(device));
    if (i < 0 || (flags & POWER_NAME) == 0 || state < 0 || state > 4) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Rec().requirements[i].fetch_add(1);
    return reinterpret_cast<HANDLE>(new PowerRequirement{kRequirementMagic, i});
}

// Decrements with a compare-exchange loop that stops at 0, so a count zeroed by ResetBoardState
// stays 0.
DWORD ReleasePowerRequirement(HANDLE handle) {
    auto* r = reinterpret_cast<PowerRequirement*>(handle);
    if (!r || r->magic != kRequirementMagic) return ERROR_INVALID_PARAMETER;
    std::atomic<uint32_t>& count = Rec().requirements[r->index];
    uint32_t held = count.load();
    while (held > 0 && !count.compare_exchange_weak(held, held - 1)) {}
    r->magic = 0;
    delete r;
    return ERROR_SUCCESS;
}

int PowerRequirementCount(LPCWSTR device) {
    const int i = DeviceIndex(DeviceCodeByName(device));
    return i < 0 ? 0 : static_cast<int>(Rec().requirements[i].load());
}

// ---- registers ----

DWORD ReadRegister32(DWORD address) { return ReadRegister(address, 32); }
void WriteRegister32(DWORD address, DWORD value) { WriteRegister(address, value, 32); }
WORD ReadRegister16(DWORD address) { return static_cast<WORD>(ReadRegister(address, 16)); }
void WriteRegister16(DWORD address, WORD value) { WriteRegister(address, value, 16); }
BYTE ReadRegister8(DWORD address) { return static_cast<BYTE>(ReadRegister(address, 8)); }
void WriteRegister8(DWORD address, BYTE value) { WriteRegister(address, value, 8); }

// Points into the shared record, so pixels written by one process are seen by the others.
BYTE* DisplayBuffer() { return Rec().display; }

// ---- serial ports ----

BOOL BeginUartChange(HANDLE) {
    Rec().bracketsOpen.fetch_add(1);
    return TRUE;
}

BOOL EndUartChange(HANDLE) {
    Record& r = Rec();
    uint32_t open = r.bracketsOpen.load();
    while (open > 0 && !r.bracketsOpen.compare_exchange_weak(open, open - 1)) {
    }
    if (open > 0) r.bracketPairs.fetch_add(1);
    return TRUE;
}

// Answers 1 even when the handle is not a COM port, in which case nothing is counted.
int ResetWake(HANDLE port) {
    const int n = ComNumber(port);
    if (n) Rec().wakeResets[n].fetch_add(1);
    return 1;
}

// The mode is recorded even when the serial layer rejects it.
int SetUartMode(HANDLE port, int mode) {
    const int n = ComNumber(port);
    if (n) Rec().uartMode[n].store(static_cast<uint32_t>(mode));
    return CommSetUartMode(port, mode) ? 1 : 0;
}

// ---- boot flash ----

BOOL ReadBootFlash(DWORD address, void* buffer, DWORD length) {
    // A null buffer is allowed only with length 0, which succeeds.
    if (!buffer && length) return FALSE;
    const std::vector<BYTE> img = BootFlashImage();
    auto* out = static_cast<BYTE*>(buffer);
    for (DWORD i = 0; i < length; ++i) {
        // Summed in 64 bits so an address near 0xFFFFFFFF cannot wrap into the flash window.
        // Address 0x801000F8 with length 16 gives 8 image bytes, then 8 bytes of 0xFF.
        const uint64_t a = uint64_t(address) + i;
        out[i] = (a >= kBootFlashBase && a < kBootFlashBase + kBootFlashSize) ? img[a - kBootFlashBase] : 0xFF;
    }
    return TRUE;
}

// ---- tone, outputs, serial debug ----

void Tone(DWORD hz) {
    Record& r = Rec();
    r.tone.store(hz);
    r.toneCalls.fetch_add(1);
}

// The clear mask applies after the set mask, so a bit in both ends clear: 0x1 with set 0x6 and
// clear 0x2 gives 0x5. The compare-exchange loop keeps concurrent callers from losing each other's
// bits.
void SetOutputs(DWORD setMask, DWORD clearMask) {
    Record& r = Rec();
    uint32_t v = r.outputs.load();
    while (!r.outputs.compare_exchange_weak(v, (v | setMask) & ~clearMask)) {
    }
}

void SetSerialDebug(bool on) { Rec().serialDebug.store(on ? 1 : 0); }
bool SerialDebug() { return Rec().serialDebug.load() != 0; }

// ---- the I2C port ----

void SetI2CBusFactory(std::function<std::shared_ptr<I2CBus>()> factory) {
    std::lock_guard<std::mutex> guard(BusFactoryMutex());
    BusFactory() = std::move(factory);
}

// Both arguments are ignored. Without a factory the port has no bus: writes answer I2C_RESULT_NAK
// and reads wait out their time-out.
HANDLE OpenI2C(DWORD, DWORD) {
    auto port = std::make_shared<I2CPort>();
    std::shared_ptr<I2CBus> bus;
    {
        std::lock_guard<std::mutex> guard(BusFactoryMutex());
        if (BusFactory()) bus = BusFactory()();
    }
    port->Open(bus);
    // A new bus starts in the current shared power state.
    if (bus) bus->Power(Rec().i2cPower.load() != 0);
    {
        std::lock_guard<std::mutex> guard(PortsMutex());
        Ports().push_back(port);
    }
    return platform::InsertHandle(port);
}

// The same as the CPLD register writes: it switches the shared flag and every bus open in this
// process, not only this port's.
BOOL SetI2CPower(HANDLE port, BOOL on) {
    if (!platform::LookupHandleAs<I2CPort>(port)) return FALSE;
    SetI2CBusPowerState(on != FALSE);
    return TRUE;
}

BOOL SetI2CReadTimeout(HANDLE port, DWORD ms) {
    auto p = platform::LookupHandleAs<I2CPort>(port);
    if (!p) return FALSE;
    p->readTimeout_ = ms;
    return TRUE;
}

BOOL SetI2CWriteTimeout(HANDLE port, DWORD ms) {
    auto p = platform::LookupHandleAs<I2CPort>(port);
    if (!p) return FALSE;
    p->writeTimeout_ = ms;
    return TRUE;
}

DWORD ReadI2CMessage(HANDLE port, BYTE* buffer, DWORD size) {
    auto p = platform::LookupHandleAs<I2CPort>(port);
    if (!p) return I2C_RESULT_BUSERROR;
    {
        // The injected code is taken by whichever port in this process reads next.
        Injected& inj = Injection();
        std::lock_guard<std::mutex> guard(inj.mu);
        if (inj.read) {
            inj.read = false;
            return inj.readCode;
        }
    }
    return p->Read(buffer, size);
}

DWORD WriteI2CMessage(HANDLE port, const BYTE* frame) {
    auto p = platform::LookupHandleAs<I2CPort>(port);
    if (!p || !frame) return I2C_RESULT_BUSERROR;
    {
        Injected& inj = Injection();
        std::lock_guard<std::mutex> guard(inj.mu);
        if (inj.write) {
            inj.write = false;
            return inj.writeCode;
        }
    }
    // The length is little-endian in bytes 2 and 3. The frame handed on is 6 header bytes, n data
    // bytes and 4 trailing bytes: bytes 0x10, 0x00 give 26 bytes.
    const size_t n = size_t(frame[2]) | (size_t(frame[3]) << 8);
    // A frame claiming more than a message can hold is refused unread.
    if (n > 250) return I2C_RESULT_BUSERROR;
    auto bus = p->Bus();
    // Checked after the length, so an oversized frame is a bus error even when the bus is
    // unpowered.
    if (!bus || !Rec().i2cPower.load()) return I2C_RESULT_NAK;
    return bus->Write(frame, 6 + n + 4);
}

DWORD GetI2CBusState(HANDLE port) {
    auto p = platform::LookupHandleAs<I2CPort>(port);
    if (!p) return I2C_RESULT_BUSERROR;
    auto bus = p->Bus();
    // A port without a bus reports 0.
    return bus ? bus->BusState() : 0;
}

}  // namespace board

// ---- test control ----

namespace boardtest {

// While a hook is set, a reset appends to the log and calls the hook; no process is signalled or
// ended.
void SetResetHook(std::function<void(const std::wstring& reason)> hook) {
    std::lock_guard<std::mutex> guard(HookMutex());
    Hook() = std::move(hook);
}

void ClearResetHook() { SetResetHook(nullptr); }

// A snapshot under RecordLock of the named entries.
std::vector<WatchdogState> Watchdogs() {
    std::vector<WatchdogState> out;
    RecordLock lock;
    Record& r = Rec();
    for (const auto& e : r.watchdogs) {
        if (e.name[0] == 0) continue;
        out.push_back({HostNameToBoard(e.name), e.period.load(), e.started.load() != 0, e.expired.load() != 0, e.kicks.load()});
    }
    return out;
}

int UartMode(int comPort) { return comPort >= 1 && comPort <= 9 ? static_cast<int>(Rec().uartMode[comPort].load()) : 0; }
unsigned WakeResets(int comPort) { return comPort >= 1 && comPort <= 9 ? Rec().wakeResets[comPort].load() : 0; }
unsigned UartChangeBrackets() { return Rec().bracketPairs.load(); }
// The MCR is only kept for the UART ports COM2 to COM9.
bool InternalLoopback(int comPort) { return comPort >= 2 && comPort <= 9 && (Rec().mcr[comPort].load() & 0x10) != 0; }
bool ErrorLed() { return Rec().errorLed.load() != 0; }
unsigned ErrorLedWrites() { return Rec().ledWrites.load(); }
bool I2CBusPowered() { return Rec().i2cPower.load() != 0; }
DWORD LastTone() { return Rec().tone.load(); }
unsigned ToneCalls() { return Rec().toneCalls.load(); }
DWORD Outputs() { return Rec().outputs.load(); }

std::vector<RegisterWrite> StrayWrites() {
    std::vector<RegisterWrite> out;
    RecordLock lock;
    Record& r = Rec();
    const uint32_t n = r.strayCount.load();
    // With n = 70, first is 6, and entries 6 to 69 are read from slots 6 to 63, then 0 to 5,
    // oldest first.
    const uint32_t first = n > kStray ? n - kStray : 0;
    for (uint32_t i = first; i < n; ++i) {
        const StrayWrite& w = r.stray[i % kStray];
        out.push_back({w.address.load(), w.value.load(), static_cast<int>(w.width.load())});
    }
    return out;
}

void InjectI2CResult(bool onWrite, DWORD code) {
    Injected& inj = Injection();
    std::lock_guard<std::mutex> guard(inj.mu);
    if (onWrite) {
        inj.write = true;
        inj.writeCode = code;
    } else {
        inj.read = true;
        inj.readCode = code;
    }
}

// Zeroes the whole shared record, including watchdogs and the process table, so a later reset
// signals no one, and deletes the reset log. This process's monitor set and open ports are left as
// they are.
void ResetBoardState() {
    {
        RecordLock lock;
        Record& r = Rec();
        std::memset(static_cast<void*>(&r), 0, sizeof(Record));
        std::memcpy(r.magic, kMagic, sizeof kMagic);
    }
    ::unlink(ResetLogPath().c_str());
}

}  // namespace boardtest
