// Named events and mutexes shared by the station's processes.
//
// Each name has a record file in <state>/objects/ (folder 0700, files 0600), mapped shared by
// every process that holds a handle to it. The record holds the object's state, the mutex owner
// (process, its start time, thread, count) and the processes holding handles. A robust
// process-shared lock guards it for short moments only. A state change bumps the generation and
// touches the file; each process's monitor thread watches its records with inotify and wakes its
// local waiters, and watches the process that holds a mutex they wait for, so that the death of
// the holder is seen at once.
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/text/errors.h"
#include "platform/files/root.h"
#include "platform/text/strings.h"
#include "platform/kernel/sync.h"
#include "platform/text/internal/utf8.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/internal/waitable.h"

namespace platform {
namespace {

// Each record file is exactly this long: it is truncated to this size when made, mapped at this
// size, and an opener looks again at any shorter file.
constexpr size_t kRecordSize = 4096;
// InitRecord copies this in last, and an opener refuses a mapped file whose first eight bytes
// differ from it.
constexpr char kMagic[8] = {'Z', 'A', 'V', 'O', 'N', 'O', 'B', '1'};
constexpr uint32_t kTypeEvent = 1, kTypeMutex = 2;
// The limit counts wide characters. EncodeName writes at most 4 UTF-8 bytes for each one, so 260
// characters need at most 1040 bytes, which is exactly the size of the record's name field.
constexpr size_t kMaxNameChars = 260;
constexpr int kMaxHolders = 128;

// One process that has the name open. The pid and start time pick out the process, and count is
// the number of its opens that registered on the record.
struct Holder {
    int32_t pid;
    uint32_t count;
    uint64_t start;
};

// The layout shared through the mapping by every process. All fields are read and written only
// while lock is held.
struct NamedRecord {
    char magic[8];
    pthread_mutex_t lock;
    uint32_t type;
    uint32_t manualReset;
    uint32_t signalled;
    uint32_t deleted;  // set, under the lock, just before the file is unlinked
    uint64_t generation;
    // Advanced by Pulse, and by Set on an unsignalled manual-reset event. Each waiter compares it
    // with the value it saw when it began to wait.
    uint64_t pulseGen;
    // How many more waiters of an auto-reset event the last pulse may release: 1 after a pulse, 0
    // once it is taken.
    uint32_t pulseTokens;
    int32_t ownerPid;
    uint64_t ownerStart;
    uint32_t ownerTid;
    uint32_t ownerCount;
    // Set when the owner's process or thread went away while holding the mutex. The next thread to
    // take the mutex gets Acquire::Abandoned and clears it.
    uint32_t abandoned;
    uint32_t nHolders;
    Holder holders[kMaxHolders];
    uint32_t nameLen;
    char name[4 * kMaxNameChars];
};
// 128 holders of 16 bytes take 2048 bytes and the name 1040; with the mutex and counters the
// record must still fit in one 4096-byte page.
static_assert(sizeof(NamedRecord) <= kRecordSize);

// ---- processes: a pid plus its start time names one process for good ----

struct ProcState {
    bool alive = false;
    uint64_t start = 0;
};

// Returns alive false and start 0 when the process has no /proc entry or its stat line cannot be
// parsed.
ProcState ReadProc(int pid) {
    ProcState ps;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return ps;
    // The command name sits in parentheses and may itself contain spaces or ')', so parsing starts
    // after the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return ps;
    // Fields after the name: state is field 3, start time field 22.
    const char* p = line.c_str() + close + 2;
    char state = *p;
    int field = 3;
    // Each space passed moves one field on. When field reaches 22, p points at the start time,
    // counted in clock ticks since boot.
    while (*p && field < 22) {
        if (*p == ' ') ++field;
        ++p;
    }
    ps.start = std::strtoull(p, nullptr, 10);
    // Zombie and dead states count as ended, even though /proc still lists the pid.
    ps.alive = state != 'Z' && state != 'X' && state != 'x';
    return ps;
}

// A pid can be reused, so a live process counts only if its start time also matches the recorded
// one.
bool Alive(int pid, uint64_t start) {
    if (pid <= 0) return false;
    ProcState ps = ReadProc(pid);
    return ps.alive && ps.start == start;
}

// Cached per thread but keyed by pid. A forked child, whose pid differs, therefore reads its own
// start time instead of keeping the parent's.
uint64_t SelfStart() {
    static thread_local uint64_t start = 0;
    static thread_local int forPid = 0;
    int pid = ::getpid();
    if (forPid != pid) {
        start = ReadProc(pid).start;
        forPid = pid;
    }
    return start;
}

// ---- names ----

std::string EncodeName(const std::wstring& name) {
    std::string utf8;
    for (wchar_t wc : name) {
        uint32_t c = static_cast<uint32_t>(wc);
        // Values beyond U+10FFFF and lone surrogate code units become U+FFFD, so every character
        // has a valid UTF-8 form of at most 4 bytes.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        AppendUtf8(utf8, c);
    }
    return utf8;
}

// Turns the UTF-8 name into one safe file name. Letters, digits, '_' and '-' are kept; every other
// byte becomes %XX. For example "a b.c" gives "a%20b.c".
std::string FileNameFor(const std::string& utf8) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : utf8) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            (c == '.' && !out.empty())) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // Very long keys are cut to 150 characters plus '~' and 16 hex digits of a 64-bit hash of the
    // whole UTF-8 name, 167 characters in all. Names sharing the first 150 characters still differ
    // by the hash.
    if (out.size() > 200) {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ull;
        char tail[20];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        out = out.substr(0, 150) + tail;
    }
    return out;
}

// ---- the record lock ----

bool LockRecord(NamedRecord* r) {
    // The lock is robust. If its holder died, the next locker gets EOWNERDEAD and marks it
    // consistent, because every field is a plain word that a half-done update cannot leave
    // unusable.
    int rc = pthread_mutex_lock(&r->lock);
    if (rc == EOWNERDEAD) {
        // A process died inside its few instructions here; the fields are plain words.
        pthread_mutex_consistent(&r->lock);
        rc = 0;
    }
    if (rc != 0) return false;
    // The holder loops elsewhere read holders[i] up to nHolders, so the count is clamped before
    // any caller uses it.
    if (r->nHolders > kMaxHolders) r->nHolders = kMaxHolders;  // a damaged record stays in bounds
    return true;
}

void UnlockRecord(NamedRecord* r) { pthread_mutex_unlock(&r->lock); }

// Zeroes the record and sets up a process-shared, robust lock. It is used only on a temporary file
// that no other process can yet open.
void InitRecord(NamedRecord* r, uint32_t type, bool manual, bool signalled, const std::string& utf8) {
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&r->lock, &a);
    pthread_mutexattr_destroy(&a);
    r->type = type;
    r->manualReset = manual;
    r->signalled = signalled;
    r->nameLen = static_cast<uint32_t>(utf8.size());
    std::memcpy(r->name, utf8.data(), utf8.size());
    std::memcpy(r->magic, kMagic, sizeof kMagic);
}

// Under the lock: a fresh state for an object that no live process holds any more.
void ResetRecordLocked(NamedRecord* r, uint32_t type, bool manual, bool signalled) {
    // Keeps the mapped lock, the name and pulseGen. The generation bump marks the reset as a
    // change of state.
    r->type = type;
    r->manualReset = manual;
    r->signalled = signalled;
    r->pulseTokens = 0;
    r->ownerPid = 0;
    r->ownerStart = 0;
    r->ownerTid = 0;
    r->ownerCount = 0;
    r->abandoned = 0;
    r->nHolders = 0;
    r->generation++;
}

// Compacts holders in place, keeping the order of the live processes and dropping every process
// that has ended or whose pid was reused.
void PruneHoldersLocked(NamedRecord* r) {
    uint32_t keep = 0;
    for (uint32_t i = 0; i < r->nHolders && i < kMaxHolders; ++i)
        if (Alive(r->holders[i].pid, r->holders[i].start)) r->holders[keep++] = r->holders[i];
    r->nHolders = keep;
}

// A second open by the same process only raises its count. A new process gets a slot, and dead
// ones are pruned only when the table is full. False means all 128 slots belong to live processes.
bool AddHolderLocked(NamedRecord* r) {
    int pid = ::getpid();
    for (uint32_t i = 0; i < r->nHolders; ++i)
        if (r->holders[i].pid == pid && r->holders[i].start == SelfStart()) {
            r->holders[i].count++;
            return true;
        }
    if (r->nHolders >= kMaxHolders) PruneHoldersLocked(r);
    if (r->nHolders >= kMaxHolders) return false;
    r->holders[r->nHolders++] = Holder{pid, 1, SelfStart()};
    return true;
}

// ---- the monitor: one thread per process ----

class NamedBase;

// One per process. It maps inotify watch descriptors and watched pids to the local objects to
// wake, and its detached thread polls them. All of its state is guarded by m_.
class Monitor {
public:
    static Monitor& Get();
    int Watch(const std::string& path, const std::weak_ptr<NamedBase>& obj);
    void Unwatch(int wd, const NamedBase* obj);
    void WatchProcess(int pid, uint64_t start, const std::weak_ptr<NamedBase>& obj);

private:
    void Start();
    void Run();

    std::mutex m_;
    platform::UniqueFd inotify_;
    platform::UniqueFd control_;
    // Differs from g_monitorForkGen at first, so the first Get starts the thread.
    uint64_t forkGen_ = ~0ull;
    // inotify gives the same watch descriptor for the same file within one instance, so several
    // local objects for one record can share one entry.
    std::unordered_map<int, std::vector<std::weak_ptr<NamedBase>>> watches_;
    struct Proc {
        platform::UniqueFd pidfd;
        std::vector<std::weak_ptr<NamedBase>> waiters;
    };
    // Keyed by pid and start time, so a reused pid never matches an old entry.
    std::map<std::pair<int, uint64_t>, Proc> procs_;
};

uint64_t g_monitorForkGen = 0;
// The child-side fork handler bumps the generation. Monitor and Registry compare it to notice that
// they are now running in a forked child.
[[maybe_unused]] const bool g_monitorAtFork = [] {
    pthread_atfork(nullptr, nullptr, [] { ++g_monitorForkGen; });
    return true;
}();

// ---- the per-process side of a named object ----

class NamedBase {
public:
    // Only the mapping is released here; fd_ closes itself.
    virtual ~NamedBase() {
        if (rec_) ::munmap(rec_, kRecordSize);
    }
    virtual void WakeLocal() = 0;

    std::string key;
    std::string path;

    // After a change of state: wake waiters here and in the other processes.
    void Announce() {
        ::futimens(fd_.get(), nullptr);
        // The futimens call above sets the file's times to now, which inotify reports as IN_ATTRIB
        // to every process watching the record, this one included. The direct call wakes local
        // waiters without waiting for the monitor thread.
        WakeLocal();
    }
    void ReleaseHolding();

    // The open record file; Announce touches it through this descriptor.
    platform::UniqueFd fd_;  // set once when made
    NamedRecord* rec_ = nullptr;
    // The inotify watch descriptor from Monitor::Watch, or -1 once ReleaseHolding has dropped it.
    int wd_ = -1;
};

class NamedEvent : public EventObject, public NamedBase {
public:
    NamedEvent() : EventObject(false, false) {}

    // A signalled auto-reset event is consumed by the first taker. Otherwise a pulse is caught by
    // pulseGen. Example: two waiters saw 5, then Pulse makes it 6 with one token; the first to
    // look takes the token and the second only records 6.
    Acquire TryAcquire(WaitSlot& slot) override {
        if (IsClosed() || !LockRecord(rec_)) return Acquire::Failed;
        Acquire result = Acquire::NotReady;
        if (rec_->signalled) {
            if (!rec_->manualReset) {
                rec_->signalled = 0;
                rec_->generation++;
            }
            result = Acquire::Signalled;
        } else if (slot.registered && rec_->pulseGen != slot.pulseSeen) {
            slot.pulseSeen = rec_->pulseGen;
            if (rec_->manualReset) {
                result = Acquire::Signalled;
            } else if (rec_->pulseTokens > 0) {
                rec_->pulseTokens--;
                result = Acquire::Signalled;
            }
        }
        UnlockRecord(rec_);
        return result;
    }

    bool Set() override {
        return Change([](NamedRecord* r) {
            // As for an event of one process: every wait blocked now is released, here and in
            // the other processes, even when the event is reset before the waiter looks.
            if (!r->signalled && r->manualReset) r->pulseGen++;
            r->signalled = 1;
        });
    }
    // Only clears the state, so there is no one to wake and nothing is announced.
    bool Reset() override {
        if (IsClosed() || !LockRecord(rec_)) return false;
        rec_->signalled = 0;
        UnlockRecord(rec_);
        return true;
    }
    // Leaves the event unsignalled. A manual-reset pulse releases every waiter whose seen value is
    // older; an auto-reset pulse releases one.
    bool Pulse() override {
        return Change([](NamedRecord* r) {
            r->signalled = 0;
            r->pulseGen++;
            r->pulseTokens = r->manualReset ? 0 : 1;
        });
    }

    void WakeLocal() override {
        std::lock_guard<std::mutex> l(lock_);
        WakeWaitersLocked();
    }
    void OnLastHandleClosed() override {
        Waitable::OnLastHandleClosed();
        ReleaseHolding();
    }

protected:
    // Records the pulse count at the moment the wait begins, so only later pulses release this
    // waiter.
    void OnWaiterAdded(WaitSlot& slot) override {
        if (LockRecord(rec_)) {
            slot.pulseSeen = rec_->pulseGen;
            UnlockRecord(rec_);
        }
    }

private:
    template <class F>
    bool Change(F f) {
        if (IsClosed() || !LockRecord(rec_)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        f(rec_);
        rec_->generation++;
        UnlockRecord(rec_);
        Announce();
        return true;
    }
};

class NamedMutex : public MutexObject, public NamedBase {
public:
    // The owner is matched by pid, start time and thread id. The same thread takes it again
    // recursively; a dead owner's hold becomes abandoned; a live owner's hold means not ready.
    Acquire TryAcquire(WaitSlot& slot) override {
        if (IsClosed() || !LockRecord(rec_)) return Acquire::Failed;
        const int pid = ::getpid();
        const uint64_t start = SelfStart();
        const DWORD tid = GetCurrentThreadId();
        NamedRecord* r = rec_;
        if (r->ownerPid == pid && r->ownerStart == start && r->ownerTid == tid && r->ownerCount > 0) {
            r->ownerCount++;
            UnlockRecord(r);
            return Acquire::Signalled;
        }
        // The check is skipped when this process is the owner, because this process is plainly
        // alive.
        if (r->ownerPid != 0 && r->ownerPid != pid && !Alive(r->ownerPid, r->ownerStart)) {
            // The holder's process is gone: the mutex is abandoned.
            r->ownerPid = 0;
            r->ownerCount = 0;
            r->abandoned = 1;
        }
        if (r->ownerPid != 0) {
            const int ownerPid = r->ownerPid;
            const uint64_t ownerStart = r->ownerStart;
            UnlockRecord(r);
            // Only a registered waiter asks the monitor to watch the owner's process, so that
            // owner's exit wakes it even if nothing touches the record.
            if (slot.registered && ownerPid != pid)
                Monitor::Get().WatchProcess(ownerPid, ownerStart, SelfWeak());
            return Acquire::NotReady;
        }
        r->ownerPid = pid;
        r->ownerStart = start;
        r->ownerTid = tid;
        r->ownerCount = 1;
        const bool wasAbandoned = r->abandoned != 0;
        r->abandoned = 0;
        r->generation++;
        UnlockRecord(r);
        // The thread's ownership is recorded through an aliasing pointer that shares ownership
        // with this object.
        NoteOwned(std::shared_ptr<OwnedMutex>(shared_from_this(), static_cast<OwnedMutex*>(this)));
        return wasAbandoned ? Acquire::Abandoned : Acquire::Signalled;
    }

    // Only the owning thread of this process may release. Each recursive acquire needs its own
    // release, and only the last one frees the mutex and wakes waiters.
    bool Release() override {
        if (IsClosed() || !LockRecord(rec_)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        NamedRecord* r = rec_;
        if (r->ownerPid != ::getpid() || r->ownerStart != SelfStart() || r->ownerTid != GetCurrentThreadId() ||
            r->ownerCount == 0) {
            UnlockRecord(r);
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        if (--r->ownerCount > 0) {
            UnlockRecord(r);
            return true;
        }
        r->ownerPid = 0;
        r->ownerTid = 0;
        r->generation++;
        UnlockRecord(r);
        NoteReleased(this);
        Announce();
        return true;
    }

    // Frees the mutex as abandoned if the given thread of this process holds it, whatever its
    // recursion count. A mutex held by any other thread is left as it is.
    void AbandonByThread(DWORD tid) override {
        if (!LockRecord(rec_)) return;
        NamedRecord* r = rec_;
        bool mine = r->ownerPid == ::getpid() && r->ownerStart == SelfStart() && r->ownerTid == tid;
        if (mine) {
            r->ownerPid = 0;
            r->ownerTid = 0;
            r->ownerCount = 0;
            r->abandoned = 1;
            r->generation++;
        }
        UnlockRecord(r);
        if (mine) Announce();
    }

    void WakeLocal() override {
        std::lock_guard<std::mutex> l(lock_);
        WakeWaitersLocked();
    }
    void OnLastHandleClosed() override {
        Waitable::OnLastHandleClosed();
        ReleaseHolding();
    }

private:
    // A weak pointer to the NamedBase part that shares ownership with the whole object, which is
    // the form the monitor stores.
    std::weak_ptr<NamedBase> SelfWeak() {
        return std::shared_ptr<NamedBase>(shared_from_this(), static_cast<NamedBase*>(this));
    }
};

// ---- this process's named objects, one per name ----

struct Registry {
    // Guards live and forkGen, and OpenOrCreate holds it for the whole of an open.
    std::mutex m;
    // At most one local object per key; expired or closed entries are replaced on the next open.
    std::unordered_map<std::string, std::weak_ptr<KernelObject>> live;
    uint64_t forkGen = 0;

    static Registry& Get() {
        // Created on the heap and never freed, so handles closed during static destruction still
        // find it.
        static Registry* r = new Registry;
        return *r;
    }
};

// Undoes one open. It drops the registry entry and the watch, removes this open from the holders
// and prunes dead processes. When no holder is left it marks the record deleted and unlinks the
// file.
void NamedBase::ReleaseHolding() {
    Registry& reg = Registry::Get();
    std::lock_guard<std::mutex> l(reg.m);
    auto it = reg.live.find(key);
    if (it != reg.live.end()) {
        auto p = it->second.lock();
        // The entry is erased only if it is this object or has expired, since a newer object for
        // the same name may already have replaced it.
        if (!p || dynamic_cast<NamedBase*>(p.get()) == this) reg.live.erase(it);
    }
    if (wd_ >= 0) Monitor::Get().Unwatch(wd_, this);
    wd_ = -1;
    if (!rec_ || !LockRecord(rec_)) return;
    const int pid = ::getpid();
    uint32_t keep = 0;
    for (uint32_t i = 0; i < rec_->nHolders; ++i) {
        Holder h = rec_->holders[i];
        // This process's count drops by one, and its slot goes only at zero.
        if (h.pid == pid && h.start == SelfStart()) {
            // Another object of this process may have opened the name again meanwhile.
            if (--h.count == 0) continue;
        } else if (!Alive(h.pid, h.start)) {
            continue;
        }
        rec_->holders[keep++] = h;
    }
    rec_->nHolders = keep;
    // deleted is set under the lock, so an opener that already has the file open sees it and
    // starts again rather than joining an object that is going away.
    if (keep == 0) {
        // No live process holds the name: the object ceases to exist.
        rec_->deleted = 1;
        ::unlink(path.c_str());
    }
    UnlockRecord(rec_);
}

std::string ObjectsDir() { return StatePath("objects/"); }

// Opens the named record, or makes it when create is set. Returns a handle with last error
// ERROR_SUCCESS if the object was made now, ERROR_ALREADY_EXISTS if it existed, or nullptr with
// the error set.
template <class T>
HANDLE OpenOrCreate(uint32_t type, LPCTSTR wname, bool create, bool manual, bool initial, bool initialOwner) {
    std::wstring name(wname);
    // The limit counts wide characters before encoding.
    if (name.size() > kMaxNameChars) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string utf8 = EncodeName(name);
    const std::string key = FileNameFor(utf8);
    const std::string dir = ObjectsDir();
    const std::string path = dir + "/" + key;

    Registry& reg = Registry::Get();
    std::unique_lock<std::mutex> l(reg.m);
    if (reg.forkGen != g_monitorForkGen) {  // a forked child holds none of its parent's names
        reg.live.clear();
        reg.forkGen = g_monitorForkGen;
    }
    // A live local object for the same key gets a new handle to it. One of the other type fails
    // with ERROR_INVALID_HANDLE, and a closed one falls through to a fresh open.
    if (auto it = reg.live.find(key); it != reg.live.end()) {
        if (auto existing = it->second.lock()) {
            auto typed = std::dynamic_pointer_cast<T>(existing);
            if (!typed) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            if (!typed->IsClosed()) {
                HANDLE h = InsertHandle(typed);
                SetLastError(ERROR_ALREADY_EXISTS);
                return h;
            }
        }
    }

    // Each pass either opens the current file or makes one. Races with other openers, makers and
    // deleters end in continue and a fresh look, and after 100 failed passes the call gives up.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // O_NOFOLLOW makes the open fail on a symbolic link planted under the key.
        platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        bool created = false;
        NamedRecord* rec = nullptr;
        if (!fd) {
            if (errno != ENOENT) {
                SetLastErrorFromErrno(errno);
                return nullptr;
            }
            if (!create) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return nullptr;
            }
            // Made whole under a temporary name, then linked in.
            std::string tmp = dir + "/.new-XXXXXX";
            // mkostemp replaces the XXXXXX in tmp in place, so tmp then names the new file.
            platform::UniqueFd t(::mkostemp(tmp.data(), O_CLOEXEC));
            if (!t) {
                SetLastErrorFromErrno(errno);
                return nullptr;
            }
            ::fchmod(t.get(), 0600);
            void* p = MAP_FAILED;
            if (::ftruncate(t.get(), kRecordSize) == 0)
                p = ::mmap(nullptr, kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, t.get(), 0);
            if (p == MAP_FAILED) {
                SetLastErrorFromErrno(errno);
                ::unlink(tmp.c_str());
                return nullptr;
            }
            rec = static_cast<NamedRecord*>(p);
            InitRecord(rec, type, manual, initial, utf8);
            // The maker is the first holder here, so AddHolderLocked is not called on this path.
            rec->nHolders = 1;
            rec->holders[0] = Holder{::getpid(), 1, SelfStart()};
            if (initialOwner) {
                rec->ownerPid = ::getpid();
                rec->ownerStart = SelfStart();
                rec->ownerTid = GetCurrentThreadId();
                rec->ownerCount = 1;
            }
            // link fails with EEXIST if the name already exists, so only one maker wins. Others
            // see only a complete record; the temporary name is removed either way.
            int rc = ::link(tmp.c_str(), path.c_str());
            int err = errno;
            ::unlink(tmp.c_str());
            if (rc != 0) {
                ::munmap(p, kRecordSize);
                if (err == EEXIST) continue;  // another process was quicker: open that one
                SetLastErrorFromErrno(err);
                return nullptr;
            }
            fd = std::move(t);
            created = true;
        } else {
            struct stat st{};
            // Files are linked in at full size, so a short file is not a record; the loop looks
            // again.
            if (::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(kRecordSize))
                continue;  // still being made, or not ours: look again
            void* p = ::mmap(nullptr, kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
            if (p == MAP_FAILED) {
                SetLastErrorFromErrno(errno);
                return nullptr;
            }
            rec = static_cast<NamedRecord*>(p);
            if (std::memcmp(rec->magic, kMagic, sizeof kMagic) != 0 || !LockRecord(rec)) {
                ::munmap(p, kRecordSize);
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            if (rec->deleted) {  // its last holder is removing it: start again
                UnlockRecord(rec);
                ::munmap(p, kRecordSize);
                continue;
            }
            // Holders whose processes ended are dropped first, so a record left behind by crashed
            // processes counts as absent.
            PruneHoldersLocked(rec);
            if (rec->nHolders == 0) {
                // Left behind by processes that are all gone: the object does not exist.
                if (!create) {
                    rec->deleted = 1;
                    ::unlink(path.c_str());
                    UnlockRecord(rec);
                    ::munmap(p, kRecordSize);
                    SetLastError(ERROR_FILE_NOT_FOUND);
                    return nullptr;
                }
                // Create on a stale record reuses it in place with the caller's settings and
                // reports it as newly made.
                ResetRecordLocked(rec, type, manual, initial);
                if (initialOwner) {
                    rec->ownerPid = ::getpid();
                    rec->ownerStart = SelfStart();
                    rec->ownerTid = GetCurrentThreadId();
                    rec->ownerCount = 1;
                }
                created = true;
            } else if (rec->type != type) {
                UnlockRecord(rec);
                ::munmap(p, kRecordSize);
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            // Fails only when 128 live processes already hold the name.
            if (!AddHolderLocked(rec)) {
                UnlockRecord(rec);
                ::munmap(p, kRecordSize);
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            UnlockRecord(rec);
        }

        auto obj = std::make_shared<T>();
        obj->key = key;
        obj->path = path;
        obj->fd_ = std::move(fd);
        obj->rec_ = rec;
        // Registered before the watch is added; the registry lock is still held, so no other
        // thread of this process can open the same key in between.
        reg.live[key] = obj;
        obj->wd_ = Monitor::Get().Watch(path, std::shared_ptr<NamedBase>(obj, static_cast<NamedBase*>(obj.get())));
        if constexpr (std::is_base_of_v<OwnedMutex, T>) {
            // initialOwner takes effect only for a mutex made now; opening an existing mutex never
            // takes ownership.
            if (created && initialOwner) NoteOwned(std::shared_ptr<OwnedMutex>(obj, static_cast<OwnedMutex*>(obj.get())));
        }
        HANDLE h = InsertHandle(obj);
        SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
        return h;
    }
    // Reached only when all 100 passes ended in a retry.
    SetLastError(ERROR_SHARING_VIOLATION);
    return nullptr;
}

// ---- the monitor ----

Monitor& Monitor::Get() {
    // Never freed, as its detached thread may run until the process exits. Each Get restarts the
    // monitor if a fork happened since it last started.
    static Monitor* m = new Monitor;  // runs for the life of the process
    std::lock_guard<std::mutex> l(m->m_);
    if (m->forkGen_ != g_monitorForkGen) m->Start();
    return *m;
}

// Called with m_ held. Resetting the descriptors closes those inherited from the parent before
// fresh ones are made.
void Monitor::Start() {
    // First use, or first use in a forked child: the parent's thread does not exist here.
    watches_.clear();
    procs_.clear();
    forkGen_ = g_monitorForkGen;
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    control_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    std::thread([this, gen = forkGen_] {
        (void)gen;
        Run();
    }).detach();
}

// Returns the watch descriptor, or a negative value if inotify refused, in which case no entry is
// added. Attribute and content changes both count.
int Monitor::Watch(const std::string& path, const std::weak_ptr<NamedBase>& obj) {
    std::lock_guard<std::mutex> l(m_);
    int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), IN_ATTRIB | IN_MODIFY);
    if (wd >= 0) watches_[wd].push_back(obj);
    return wd;
}

// Removes only this object and any expired entries. The inotify watch goes only when no object of
// this process still uses it, since all of them share one descriptor.
void Monitor::Unwatch(int wd, const NamedBase* obj) {
    std::lock_guard<std::mutex> l(m_);
    auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    auto& v = it->second;
    for (auto i = v.begin(); i != v.end();) {
        auto p = i->lock();
        if (!p || p.get() == obj)
            i = v.erase(i);
        else
            ++i;
    }
    if (v.empty()) {
        ::inotify_rm_watch(inotify_.get(), wd);
        watches_.erase(it);
    }
}

// Adds obj to the objects woken when the given process exits. If the process is already gone or no
// pidfd can be had, obj is woken at once, so its waiter retries and finds the mutex abandoned.
void Monitor::WatchProcess(int pid, uint64_t start, const std::weak_ptr<NamedBase>& obj) {
    std::vector<std::shared_ptr<NamedBase>> wakeNow;
    {
        std::lock_guard<std::mutex> l(m_);
        auto key = std::make_pair(pid, start);
        auto it = procs_.find(key);
        if (it == procs_.end()) {
            platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            if (!pidfd || !Alive(pid, start)) {
                if (auto p = obj.lock()) wakeNow.push_back(p);
            } else {
                // The write on control breaks the monitor out of poll so that it rebuilds its poll
                // set with the new pidfd.
                procs_[key] = Proc{std::move(pidfd), {obj}};
                uint64_t one = 1;
                (void)!::write(control_.get(), &one, sizeof one);
            }
        } else {
            for (auto& w : it->second.waiters)
                if (!w.owner_before(obj) && !obj.owner_before(w)) return;
            it->second.waiters.push_back(obj);
        }
    }
    for (auto& p : wakeNow) p->WakeLocal();
}

// The poll set is rebuilt on every pass: index 0 is control, index 1 is inotify, and from index 2
// the pidfds in the order of keys.
void Monitor::Run() {
    std::vector<pollfd> fds;
    std::vector<std::pair<int, uint64_t>> keys;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        int inotifyFd, controlFd;
        {
            std::lock_guard<std::mutex> l(m_);
            inotifyFd = inotify_.get();
            controlFd = control_.get();
            fds.assign({pollfd{controlFd, POLLIN, 0}, pollfd{inotifyFd, POLLIN, 0}});
            keys.clear();
            for (auto& [k, p] : procs_) {
                fds.push_back({p.pidfd.get(), POLLIN, 0});
                keys.push_back(k);
            }
        }
        // poll waits without m_ held, so other threads can add watches meanwhile and wake it
        // through control.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        std::vector<std::shared_ptr<NamedBase>> wake;
        {
            std::lock_guard<std::mutex> l(m_);
            if (fds[0].revents) {
                uint64_t v;
                (void)!::read(controlFd, &v, sizeof v);
            }
            if (fds[1].revents) {
                ssize_t n;
                // The descriptor is non-blocking, so reading stops when the queue is empty. Each
                // event is a header followed by len bytes of name.
                while ((n = ::read(inotifyFd, buf, sizeof buf)) > 0) {
                    for (char* p = buf; p < buf + n;) {
                        auto* ev = reinterpret_cast<inotify_event*>(p);
                        auto it = watches_.find(ev->wd);
                        if (it != watches_.end())
                            for (auto& w : it->second)
                                if (auto o = w.lock()) wake.push_back(o);
                        p += sizeof(inotify_event) + ev->len;
                    }
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                auto it = procs_.find(keys[i - 2]);
                if (it == procs_.end()) continue;
                for (auto& w : it->second.waiters)
                    if (auto o = w.lock()) wake.push_back(o);
                // A pidfd is readable once its process has exited. The entry is dropped after
                // waking, so each watch fires once and a waiter that is still blocked calls
                // WatchProcess again.
                procs_.erase(it);
            }
        }
        // Woken outside m_, because WakeLocal takes each object's own lock and waiters may call
        // back into the monitor.
        for (auto& o : wake) o->WakeLocal();
    }
}

}  // namespace

// Exported for notify.cpp, which records processes by the same pid and start-time pair.
bool ProcessAlive(int pid, uint64_t start) { return Alive(pid, start); }
uint64_t ProcessStart() { return SelfStart(); }

HANDLE CreateNamedEvent(bool manualReset, bool initialState, LPCTSTR name) {
    return OpenOrCreate<NamedEvent>(kTypeEvent, name, true, manualReset, initialState, false);
}

// create false: only an existing record held by a live process opens. The type flags passed here
// are not used.
HANDLE OpenNamedEvent(LPCTSTR name) { return OpenOrCreate<NamedEvent>(kTypeEvent, name, false, false, false, false); }

HANDLE CreateNamedMutex(bool initialOwner, LPCTSTR name) {
    return OpenOrCreate<NamedMutex>(kTypeMutex, name, true, false, false, initialOwner);
}

HANDLE OpenNamedMutex(LPCTSTR name) { return OpenOrCreate<NamedMutex>(kTypeMutex, name, false, false, false, false); }

}  // namespace platform
