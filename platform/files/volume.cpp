/*
 * Simulates per-volume capacity, write faults and power cuts for files below the station root.
 * Limits come from "Volume <name>" sections of the board configuration, re-read whenever its
 * generation changes, or from test calls, and test limits take precedence. Each write is bracketed
 * by VolumeBeginWrite, which may trim the byte count and reserves growth, and VolumeEndWrite,
 * which returns what went unwritten or ends the process on a power cut. All shared state lives in
 * one lasting Volumes object guarded by its mutex.
 */
#include "platform/files/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "platform/board/boardconfig.h"
#include "platform/files/boardpath.h"
#include "platform/files/root.h"
#include "platform/text/strings.h"
#include "platform/kernel/internal/lifetime.h"

namespace {

// A value of -1 in size, free or faultAfter means that limit is not set.
struct Limits {
    int64_t size = -1;
    int64_t free = -1;
    int64_t faultAfter = -1;
    int64_t used = 0;     // growth since the limits were set, less what was released
    int64_t written = 0;  // bytes written since the limits were set
};

// A power cut set by a test: the files it watches and the write it cuts.
struct PowerCut {
    // Host path prefix; only writes to files whose path starts with it are recorded.
    std::string prefix;
    // The 1-based number of the recorded write to cut; 0 cuts none.
    uint64_t writeNumber = 0;
    // Bytes of the cut write that still get through.
    uint64_t keep = 0;
    std::vector<size_t> writes;
    PowerCutProbe probe = nullptr;
    void* context = nullptr;
    // Set by TestCutThisWrite, typically from a probe, to cut the write being checked.
    bool cutNow = false;
};

struct Volumes {
    std::mutex mu;
    // Lets writes skip the lock and the path lookup entirely while no cut is set.
    std::atomic<bool> cutSet{false};
    PowerCut cut;
    // Starts at all ones so the first RefreshConfig reads the configuration.
    uint64_t configGeneration = ~uint64_t(0);
    std::map<std::wstring, Limits> config;  // by upper-case volume name
    std::map<std::wstring, Limits> test;
    // True while any limits exist, so unlimited writes return before resolving their path.
    std::atomic<bool> any{false};
};

Volumes& V() { return platform::Lasting<Volumes>(); }

std::wstring Key(const std::wstring& volume) {
    std::wstring k = volume;
    for (auto& c : k) c = FoldUpper(c);
    return k;
}

// Re-reads the configured limits when the board configuration changed; the caller holds the
// lock. A volume whose values did not change keeps its counts.
void RefreshConfig(Volumes& v) {
    const uint64_t gen = BoardConfig::Generation();
    if (gen == v.configGeneration) return;
    v.configGeneration = gen;
    std::map<std::wstring, Limits> next;
    for (const auto& section : BoardConfig::Sections()) {
        // "Volume \Flash Disk" yields "Flash Disk" once leading spaces and backslashes are
        // dropped; the prefix matches without regard to case.
        if (section.size() < 7 || !EqualNoCase(section.substr(0, 7), L"Volume ")) continue;
        std::wstring name = section.substr(7);
        while (!name.empty() && (name[0] == L' ' || name[0] == L'\\')) name.erase(0, 1);
        Limits l;
        l.size = BoardConfig::GetInt(section.c_str(), L"Size", -1);
        l.free = BoardConfig::GetInt(section.c_str(), L"Free", -1);
        l.faultAfter = BoardConfig::GetInt(section.c_str(), L"WriteFaultAfter", -1);
        // A section setting none of the three values is dropped.
        if (l.size < 0 && l.free < 0 && l.faultAfter < 0) continue;
        const auto old = v.config.find(Key(name));
        // Counts carry over only when all three values are unchanged; otherwise they restart at
        // zero.
        if (old != v.config.end() && old->second.size == l.size && old->second.free == l.free &&
            old->second.faultAfter == l.faultAfter) {
            l.used = old->second.used;
            l.written = old->second.written;
        }
        next[Key(name)] = l;
    }
    v.config.swap(next);
    v.any = !v.config.empty() || !v.test.empty();
}

// The limits of a volume, or null; the caller holds the lock.
Limits* Find(Volumes& v, const std::wstring& volume) {
    const std::wstring k = Key(volume);
    // A test limit shadows a configured one of the same name.
    auto t = v.test.find(k);
    if (t != v.test.end()) return &t->second;
    auto c = v.config.find(k);
    if (c != v.config.end()) return &c->second;
    return nullptr;
}

// Resolves the descriptor's host path through its /proc/self/fd link; false when the link cannot
// be read.
bool FdPath(int fd, std::string& path) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return false;
    path.assign(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace

// Takes the first component below the root as the volume, in board form. With root /s, "/s/Flash
// Disk/a.txt" gives "Flash Disk"; the root itself, paths outside it and a plain file such as
// "/s/x.txt" give an empty name.
std::wstring VolumeOfHostPath(const std::string& hostPath) {
    const std::string& root = StationRoot();
    if (hostPath.size() <= root.size() + 1 || hostPath.compare(0, root.size(), root) != 0 || hostPath[root.size()] != '/')
        return L"";
    const std::string rest = hostPath.substr(root.size() + 1);
    const size_t slash = rest.find('/');
    // A file directly in "\" belongs to the root volume.
    if (slash == std::string::npos) {
        struct stat st{};
        if (::stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return HostNameToBoard(rest);
        return L"";
    }
    return HostNameToBoard(rest.substr(0, slash));
}

bool QueryVolumeSpace(const std::string& hostPath, VolumeSpace& space) {
    struct statvfs vfs{};
    if (::statvfs(hostPath.c_str(), &vfs) != 0) return false;
    // statvfs counts blocks in f_frsize units; f_bsize is used when that is zero.
    const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    space.total = static_cast<uint64_t>(vfs.f_blocks) * unit;
    space.free = static_cast<uint64_t>(vfs.f_bavail) * unit;
    space.totalFree = static_cast<uint64_t>(vfs.f_bfree) * unit;
    Volumes& v = V();
    std::lock_guard<std::mutex> lock(v.mu);
    RefreshConfig(v);
    const Limits* l = Find(v, VolumeOfHostPath(hostPath));
    if (!l) return true;
    if (l->size >= 0) space.total = static_cast<uint64_t>(l->size);
    if (l->free >= 0) {
        // Free 1000 with 300 used reports 700 for both free figures.
        const int64_t f = std::max<int64_t>(0, l->free - l->used);
        space.free = space.totalFree = static_cast<uint64_t>(f);
    }
    // Free space is clamped so it never exceeds a configured size.
    if (l->size >= 0) {
        space.free = std::min(space.free, space.total);
        space.totalFree = std::min(space.totalFree, space.total);
    }
    return true;
}

// Cuts the write when it is the one a power cut is set for.
namespace {
// Thread-local, so only writes made on the probe's own thread are excluded.
thread_local bool inProbe = false;  // writes made by a probe are neither counted nor cut
}

static void CheckPowerCut(Volumes& v, int fd, size_t count, VolumeWrite& w) {
    if (inProbe) return;
    std::string path;
    if (!FdPath(fd, path)) return;
    PowerCutProbe probe = nullptr;
    void* context = nullptr;
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(v.mu);
        PowerCut& c = v.cut;
        // An empty prefix matches every resolved path.
        if (path.compare(0, c.prefix.size(), c.prefix) != 0) return;
        c.writes.push_back(count);
        number = c.writes.size();
        probe = c.probe;
        context = c.context;
    }
    // The probe runs outside the lock, so it may write files or call TestCutThisWrite without
    // deadlocking.
    if (probe) {
        inProbe = true;
        probe(context, number, count);
        inProbe = false;
    }
    std::lock_guard<std::mutex> lock(v.mu);
    PowerCut& c = v.cut;
    if (!c.cutNow && (c.writeNumber == 0 || number != c.writeNumber)) return;
    // A 100-byte write with keep 10 lets 10 bytes through, after which VolumeEndWrite ends the
    // process.
    w.allowed = static_cast<size_t>(std::min<uint64_t>(w.allowed, c.keep));
    w.powerCut = true;
}

size_t VolumeBeginWrite(int fd, size_t count, VolumeWrite& w, int64_t offset) {
    w = VolumeWrite();
    w.allowed = count;
    Volumes& v = V();
    // The cut is checked first, so volume limits apply to the already trimmed count.
    if (v.cutSet.load()) {
        CheckPowerCut(v, fd, count, w);
        count = w.allowed;
    }
    {
        std::lock_guard<std::mutex> lock(v.mu);
        RefreshConfig(v);
        if (!v.any) return count;
    }
    std::string path;
    if (!FdPath(fd, path)) return count;
    const std::wstring volume = VolumeOfHostPath(path);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return count;
    // An explicit offset is used as given; otherwise the current offset, with the file size for
    // appending descriptors or a failed lseek.
    off_t pos = offset >= 0 ? static_cast<off_t>(offset) : ::lseek(fd, 0, SEEK_CUR);
    const int flags = ::fcntl(fd, F_GETFL);
    if (pos < 0 || (offset < 0 && flags >= 0 && (flags & O_APPEND))) pos = st.st_size;

    std::lock_guard<std::mutex> lock(v.mu);
    Limits* l = Find(v, volume);
    if (!l) return count;
    size_t allowed = count;
    // WriteFaultAfter 4096 with 4000 bytes written lets 96 bytes of a 200-byte write through.
    if (l->faultAfter >= 0) allowed = std::min<size_t>(allowed, static_cast<size_t>(std::max<int64_t>(0, l->faultAfter - l->written)));
    const int64_t end = static_cast<int64_t>(pos) + static_cast<int64_t>(allowed);
    // Only bytes past the current end consume space: writing 100 bytes at 50 into a 120-byte file
    // grows it by 30.
    int64_t growth = std::max<int64_t>(0, end - static_cast<int64_t>(st.st_size));
    if (l->free >= 0) {
        const int64_t room = std::max<int64_t>(0, l->free - l->used);
        if (growth > room) {
            allowed -= static_cast<size_t>(growth - room);
            growth = room;
        }
    }
    // Growth is reserved before the write happens; VolumeEndWrite returns whatever goes unwritten.
    l->used += growth;
    l->written += static_cast<int64_t>(allowed);
    // When the volume trims below the cut's count, the write ends short as a full volume or fault
    // would, and no cut happens.
    if (allowed < w.allowed) w.powerCut = false;  // the volume refused first: no cut yet
    w.volume = volume;
    w.limited = true;
    w.growth = static_cast<uint64_t>(growth);
    w.allowed = allowed;
    return allowed;
}

void VolumeEndWrite(const VolumeWrite& w, size_t written) {
    // The power goes: what was written stays, nothing else runs.
    if (w.powerCut) _exit(POWER_CUT_EXIT_STATUS);
    // Nothing to return when the write was unlimited or fully written.
    if (!w.limited || written >= w.allowed) return;
    Volumes& v = V();
    std::lock_guard<std::mutex> lock(v.mu);
    Limits* l = Find(v, w.volume);
    if (!l) return;
    const size_t unused = w.allowed - written;
    l->written -= static_cast<int64_t>(unused);
    // The growth returned is at most the unwritten byte count.
    l->used -= static_cast<int64_t>(std::min<uint64_t>(w.growth, unused));
}

void VolumeReleased(const std::string& hostPath, uint64_t bytes) {
    Volumes& v = V();
    std::lock_guard<std::mutex> lock(v.mu);
    RefreshConfig(v);
    // Lowers used, giving space back to the volume's free figure.
    if (Limits* l = Find(v, VolumeOfHostPath(hostPath))) l->used -= static_cast<int64_t>(bytes);
}

void VolumeConsumed(const std::string& hostPath, uint64_t bytes) {
    Volumes& v = V();
    std::lock_guard<std::mutex> lock(v.mu);
    RefreshConfig(v);
    if (Limits* l = Find(v, VolumeOfHostPath(hostPath))) l->used += static_cast<int64_t>(bytes);
}

// Leading and trailing slashes are trimmed, so "\Flash Disk\" sets "Flash Disk"; its counts start
// at zero, replacing any earlier test limits.
void TestSetVolumeLimits(const wchar_t* volume, int64_t size, int64_t freeBytes, int64_t writeFaultAfter) {
    std::wstring name = volume ? volume : L"";
    while (!name.empty() && (name[0] == L'\\' || name[0] == L'/')) name.erase(0, 1);
    while (!name.empty() && (name.back() == L'\\' || name.back() == L'/')) name.pop_back();
    Volumes& v = V();
    std::lock_guard<std::mutex> lock(v.mu);
    Limits l;
    l.size = size;
    l.free = freeBytes;
    l.faultAfter = writeFaultAfter;
    v.test[Key(name)] = l;
    v.any = true;
}

void TestClearVolumeLimits() {
    Volumes& v = V();
    std::lock_guard<std::mutex> lock(v.mu);
    v.test.clear();
    // Writes stay limited while configured limits remain.
    v.any = !v.config.empty();
}

static void SetPowerCut(const PowerCut& cut) {
    Volumes& v = V();
    std::lock_guard<std::mutex> lock(v.mu);
    // The cut is replaced whole, so the recorded writes and their numbering restart.
    v.cut = cut;
    v.cutSet = true;
}

void TestSetPowerCut(const std::string& hostPath, uint64_t writeNumber, uint64_t keep) {
    PowerCut c;
    c.prefix = hostPath;
    c.writeNumber = writeNumber;
    c.keep = keep;
    SetPowerCut(c);
}

std::vector<size_t> TestPowerCutWrites() {
    Volumes& v = V();
    std::lock_guard<std::mutex> lock(v.mu);
    return v.cut.writes;
}

void TestClearPowerCut() {
    Volumes& v = V();
    std::lock_guard<std::mutex> lock(v.mu);
    v.cutSet = false;
    v.cut = PowerCut();
}

namespace {
std::atomic<bool> skipFlushes{false};
}
void TestSkipDiskFlushes(bool skip) { skipFlushes = skip; }
// A plain flag that orders no other data, so a relaxed load suffices.
bool DiskFlushesSkipped() { return skipFlushes.load(std::memory_order_relaxed); }

void TestSetPowerCutProbe(const std::string& hostPath, PowerCutProbe probe, void* context) {
    // writeNumber stays 0, so only a TestCutThisWrite call from the probe cuts a write.
    PowerCut c;
    c.prefix = hostPath;
    c.probe = probe;
    c.context = context;
    SetPowerCut(c);
}

void TestCutThisWrite(uint64_t keep) {
    Volumes& v = V();
    std::lock_guard<std::mutex> lock(v.mu);
    // From a probe this cuts the very write being checked, letting keep bytes of it through.
    v.cut.cutNow = true;
    v.cut.keep = keep;
}
