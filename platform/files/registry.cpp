/*
 * Keeps the station's registry as a tree of keys and typed values, held in memory and stored as a
 * text file in the station's state folder that several processes share. Reads reload the tree
 * whenever the file, or a change count kept in a separate lock file, differs from what was last
 * read. Changes take an exclusive flock on the lock file, reload, apply, write the whole tree
 * through an atomic replace and raise the count. A store with no file yet is filled from built-in
 * seed text. Handles hold a root index and a path, not a key, so every call looks its key up
 * again.
 */
#include "platform/files/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/handles.h"
#include "platform/files/boardpath.h"
#include "platform/files/internal/atomicfile.h"
#include "platform/kernel/internal/lifetime.h"
#include "platform/text/errors.h"
#include "platform/files/root.h"
#include "platform/text/strings.h"
#include "platform/text/internal/utf8.h"

namespace {

// The built-in text that Seed parses, leniently, when no store file exists.
const char kSeed[] =
#include "platform/registry_seed.inc"
    ;

// The order matches RootIndex: the root handles, taken in order, index this array.
const wchar_t* const kRootNames[] = {L"HKEY_CLASSES_ROOT", L"HKEY_CURRENT_USER", L"HKEY_LOCAL_MACHINE", L"HKEY_USERS"};
constexpr int kRoots = 4;

// An empty name is the key's default value, written "@"; data holds the raw bytes, with text kept
// as wchar_t units.
struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Names are looked up without regard to case by a linear scan; creation order is kept for
// enumeration and for the text form.
struct Key {
    std::wstring name;
    std::vector<std::unique_ptr<Key>> subkeys;  // creation order
    std::vector<Value> values;                  // creation order

    Key* Sub(const std::wstring& n) const {
        for (const auto& k : subkeys)
            if (EqualNoCase(k->name, n)) return k.get();
        return nullptr;
    }
    Value* Val(const std::wstring& n) {
        for (auto& v : values)
            if (EqualNoCase(v.name, n)) return &v;
        return nullptr;
    }
};

// The four roots in kRootNames order; a root's own name is unused.
struct Tree {
    Key roots[kRoots];
};

using Path = std::vector<std::wstring>;

// A handle keeps this rather than a key pointer, so a handle whose key was deleted meets
// ERROR_FILE_NOT_FOUND instead of freed memory.
struct OpenKey {
    int root = 0;
    Path path;
};

// ---- text form ----

void HexByte(std::string& out, unsigned v) {
    static const char* d = "0123456789abcdef";
    out += d[(v >> 4) & 15];
    out += d[v & 15];
}

// A key name component in a section header: '%' and the characters that would break the line
// are written as % and six hex digits.
std::string EncodeComponent(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) {
        // Characters that UTF-8 cannot carry, surrogates and values above 0x10FFFF, are escaped as
        // well. '%' (0x25) becomes "%000025".
        if (c < 0x20 || c == 0x7F || c == L'%' || c == L']' || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += '%';
            const auto u = static_cast<uint32_t>(c);
            HexByte(out, (u >> 16) & 0xFF);
            HexByte(out, (u >> 8) & 0xFF);
            HexByte(out, u & 0xFF);
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Every '%' must be followed by six hex digits, or the whole component fails: "a%00005db" gives
// "a]b".
bool DecodeComponent(const std::wstring& s, std::wstring& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != L'%') {
            out += s[i];
            continue;
        }
        uint32_t v = 0;
        for (size_t k = 1; k <= 6; ++k) {
            const int d = i + k < s.size() ? HexDigit(s[i + k]) : -1;
            if (d < 0) return false;
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        out += static_cast<wchar_t>(v);
        // Together with the loop's ++i this steps over the '%' and its six digits.
        i += 6;
    }
    return true;
}

// A quoted text: \\ \" \r \n \t \0 and \u{hex} for other control characters.
std::string Quote(const std::wstring& s) {
    std::string out = "\"";
    for (wchar_t c : s) {
        switch (c) {
            case L'\\': out += "\\\\"; break;
            case L'"': out += "\\\""; break;
            case L'\r': out += "\\r"; break;
            case L'\n': out += "\\n"; break;
            case L'\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
                    char buf[24];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<uint32_t>(c)));
                    out += buf;
                } else {
                    AppendUtf8(out, c);
                }
        }
    }
    return out + "\"";
}

// Reads a quoted text at pos; pos ends after the closing quote.
bool Unquote(const std::wstring& line, size_t& pos, std::wstring& out) {
    out.clear();
    if (pos >= line.size() || line[pos] != L'"') return false;
    for (++pos; pos < line.size(); ++pos) {
        const wchar_t c = line[pos];
        if (c == L'"') {
            ++pos;
            return true;
        }
        if (c != L'\\') {
            out += c;
            continue;
        }
        if (++pos >= line.size()) return false;
        switch (line[pos]) {
            case L'\\': out += L'\\'; break;
            case L'"': out += L'"'; break;
            case L'r': out += L'\r'; break;
            case L'n': out += L'\n'; break;
            case L't': out += L'\t'; break;
            case L'0': out += L'\0'; break;
            case L'u': {
                if (pos + 1 >= line.size() || line[pos + 1] != L'{') return false;
                pos += 2;
                uint32_t v = 0;
                int digits = 0;
                while (pos < line.size() && line[pos] != L'}') {
                    const int d = HexDigit(line[pos++]);
                    if (d < 0 || ++digits > 8) return false;
                    v = (v << 4) | static_cast<uint32_t>(d);
                }
                if (pos >= line.size() || digits == 0) return false;
                out += static_cast<wchar_t>(v);
                break;
            }
            default: return false;
        }
    }
    // Reaching the end of the line without a closing quote fails.
    return false;
}

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Writes name=kind:payload. REG_DWORD 0x1234 gives "=dword:00001234". A dword that is not exactly
// 4 bytes, or text whose byte count is not a whole number of wchar_t units, falls through to the
// hex forms.
std::string ValueLine(const Value& v) {
    std::string line = v.name.empty() ? "@" : Quote(v.name);
    line += '=';
    if (v.type == REG_DWORD && v.data.size() == 4) {
        DWORD d;
        std::memcpy(&d, v.data.data(), 4);
        char buf[24];
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        return line + buf;
    }
    if (IsText(v.type) && v.data.size() % sizeof(wchar_t) == 0) {
        std::wstring units(v.data.size() / sizeof(wchar_t), L'\0');
        if (!units.empty()) std::memcpy(units.data(), v.data.data(), v.data.size());
        // The payload is every unit stored, terminators included, which Quote writes as \0.
        line += v.type == REG_SZ ? "sz:" : v.type == REG_EXPAND_SZ ? "expand_sz:" : "multi_sz:";
        return line + Quote(units);
    }
    if (v.type == REG_BINARY) {
        line += "hex:";
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        line += buf;
    }
    for (size_t i = 0; i < v.data.size(); ++i) {
        if (i) line += ',';
        HexByte(line, v.data[i]);
    }
    return line;
}

// Depth-first in creation order, so a parent's section comes before its children's. A key without
// values still gets a section, so empty keys survive a reload.
void WriteKey(std::string& out, const std::string& header, const Key& k) {
    out += "[" + header + "]\n";
    for (const auto& v : k.values) out += ValueLine(v) + "\n";
    out += "\n";
    for (const auto& s : k.subkeys) WriteKey(out, header + "\\" + EncodeComponent(s->name), *s);
}

std::string Serialize(const Tree& t) {
    std::string out = "; The station's registry. One section per key, values typed.\n\n";
    for (int r = 0; r < kRoots; ++r) {
        const Key& k = t.roots[r];
        // Empty roots are left out.
        if (k.values.empty() && k.subkeys.empty()) continue;
        WriteKey(out, BoardNameToHost(kRootNames[r]), k);
    }
    return out;
}

// Each step matches without regard to case. With create, missing steps are appended and *created
// set; without it, null when a step is missing. An empty path answers k itself.
Key* Walk(Key* k, const Path& p, bool create, bool* created = nullptr) {
    for (const auto& n : p) {
        Key* s = k->Sub(n);
        if (!s) {
            if (!create) return nullptr;
            auto nk = std::make_unique<Key>();
            nk->name = n;
            s = nk.get();
            k->subkeys.push_back(std::move(nk));
            if (created) *created = true;
        }
        k = s;
    }
    return k;
}

// Empty components are dropped: "\A\\B\" gives {A, B}, and an empty string gives the empty path,
// naming the handle's own key.
Path SplitKeyPath(const std::wstring& s) {
    Path p;
    std::wstring cur;
    for (wchar_t c : s) {
        if (c == L'\\') {
            if (!cur.empty()) p.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) p.push_back(cur);
    return p;
}

// Parses the text form; lines that do not parse are skipped (strict: refused).
bool Parse(const std::string& text, Tree& t, bool strict) {
    const std::wstring all = HostNameToBoard(text);
    Key* cur = nullptr;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find(L'\n', pos);
        if (nl == std::wstring::npos) nl = all.size();
        std::wstring line = all.substr(pos, nl - pos);
        pos = nl + 1;
        while (!line.empty() && (line.back() == L'\r' || line.back() == L' ' || line.back() == L'\t')) line.pop_back();
        size_t b = 0;
        while (b < line.size() && (line[b] == L' ' || line[b] == L'\t')) ++b;
        line.erase(0, b);
        // Blank lines and lines starting with ';' or '#' are skipped.
        if (line.empty() || line[0] == L';' || line[0] == L'#') continue;
        if (line[0] == L'[') {
            // cur is cleared before the header is checked, so after a bad header the value lines
            // that follow are dropped instead of landing in the previous key.
            cur = nullptr;
            if (line.back() != L']') {
                if (strict) return false;
                continue;
            }
            // "[HKEY_LOCAL_MACHINE\Ident\My%00005dKey]" gives root 2 and the path {Ident, My]Key};
            // the root name matches in any case.
            Path raw = SplitKeyPath(line.substr(1, line.size() - 2));
            if (raw.empty()) {
                if (strict) return false;
                continue;
            }
            int root = -1;
            for (int r = 0; r < kRoots; ++r)
                if (EqualNoCase(raw[0], kRootNames[r])) root = r;
            Path path;
            bool ok = root >= 0;
            for (size_t i = 1; ok && i < raw.size(); ++i) {
                std::wstring n;
                ok = DecodeComponent(raw[i], n);
                path.push_back(n);
            }
            if (!ok) {
                if (strict) return false;
                continue;
            }
            // Headers create the key and all its parents, so a section without values still yields
            // its key.
            cur = Walk(&t.roots[root], path, true);
            continue;
        }
        // A value line.
        Value v;
        size_t p = 0;
        bool ok = cur != nullptr;
        // The name is "@" for the default value or a quoted text, followed by '='.
        if (ok && line[0] == L'@') {
            p = 1;
        } else if (ok) {
            ok = Unquote(line, p, v.name);
        }
        ok = ok && p < line.size() && line[p] == L'=';
        ++p;
        // The type tag runs from after '=' to the first colon.
        const size_t colon = ok ? line.find(L':', p) : std::wstring::npos;
        ok = ok && colon != std::wstring::npos;
        if (ok) {
            const std::wstring kind = line.substr(p, colon - p);
            const std::wstring payload = line.substr(colon + 1);
            if (kind == L"dword") {
                DWORD d = 0;
                // Exactly eight hex digits are needed: "dword:0000002a" gives 42.
                ok = payload.size() == 8;
                for (size_t i = 0; ok && i < 8; ++i) {
                    const int x = HexDigit(payload[i]);
                    ok = x >= 0;
                    d = (d << 4) | static_cast<DWORD>(x);
                }
                v.type = REG_DWORD;
                v.data.resize(4);
                std::memcpy(v.data.data(), &d, 4);
            } else if (kind == L"sz" || kind == L"expand_sz" || kind == L"multi_sz") {
                v.type = kind == L"sz" ? REG_SZ : kind == L"expand_sz" ? REG_EXPAND_SZ : REG_MULTI_SZ;
                std::wstring units;
                size_t q = 0;
                // The payload must be one quoted text with nothing after it.
                ok = Unquote(payload, q, units) && q == payload.size();
                v.data.resize(units.size() * sizeof(wchar_t));
                if (!units.empty()) std::memcpy(v.data.data(), units.data(), v.data.size());
            } else if (kind == L"hex" || (kind.size() > 5 && kind.compare(0, 4, L"hex(") == 0 && kind.back() == L')')) {
                v.type = REG_BINARY;
                if (kind != L"hex") {
                    DWORD ty = 0;
                    // The hex digits between the parentheses are the type number: "hex(b):" gives
                    // 11.
                    for (size_t i = 4; ok && i + 1 < kind.size(); ++i) {
                        const int x = HexDigit(kind[i]);
                        ok = x >= 0;
                        ty = (ty << 4) | static_cast<DWORD>(x);
                    }
                    v.type = ty;
                }
                // Pairs of hex digits separated by commas; an empty payload gives empty data.
                for (size_t i = 0; ok && i < payload.size();) {
                    const int hi = HexDigit(payload[i]);
                    const int lo = i + 1 < payload.size() ? HexDigit(payload[i + 1]) : -1;
                    ok = hi >= 0 && lo >= 0;
                    if (ok) v.data.push_back(static_cast<BYTE>(hi * 16 + lo));
                    i += 2;
                    if (ok && i < payload.size()) {
                        ok = payload[i] == L',';
                        ++i;
                    }
                }
            } else {
                ok = false;
            }
        }
        if (!ok) {
            if (strict) return false;
            continue;
        }
        // A name repeated within one key replaces the earlier value and keeps its place.
        if (Value* old = cur->Val(v.name)) *old = std::move(v);
        else cur->values.push_back(std::move(v));
    }
    return true;
}

// ---- the store ----

struct Store {
    std::mutex mu;
    // True when the tree matches the file described by ino, size, mtime and generation.
    bool loaded = false;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};
    uint64_t generation = 0;  // the writers' count, kept in the lock file
    // Opened by the process whose pid is in lockOwner.
    platform::UniqueFd lockFd;
    pid_t lockOwner = 0;
    Tree tree;
    // Handle value to the root and path it names.
    std::map<uintptr_t, OpenKey> open;
    // Each new handle takes the next value above this one.
    uintptr_t counter = 0x4B000000;
    // Set by TestRegistryCrashBeforeRename; it ends the process with status 77 once the temporary
    // file is complete, before the rename.
    std::atomic<bool> crashBeforeRename{false};
};

Store& S() { return platform::Lasting<Store>(); }

std::string StorePath() { return StationStateDir() + "/registry"; }

// The lock file: flock'ed around every change, and its first 8 bytes count the changes, so a
// reader sees another process's change even when the file's inode, size and time look alike.
// A forked child opens its own (a shared open file would share the lock).
int LockFd(Store& s) {
    if (s.lockFd && s.lockOwner == ::getpid()) return s.lockFd.get();
    // A failed open leaves no descriptor; callers take a negative result as no lock file, so
    // FileLock locks nothing and ReadGeneration answers 0.
    s.lockFd.reset(::open((StorePath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    s.lockOwner = ::getpid();
    return s.lockFd.get();
}

uint64_t ReadGeneration(Store& s) {
    uint64_t g = 0;
    const int fd = LockFd(s);
    // A new lock file shorter than 8 bytes reads as 0, so the first write stores 1.
    if (fd < 0 || ::pread(fd, &g, sizeof g, 0) != static_cast<ssize_t>(sizeof g)) return 0;
    return g;
}

bool SameFile(const Store& s, const struct stat& st, uint64_t generation) {
    // All of them must match; the generation catches a change that left the inode, size and time
    // looking alike.
    return s.loaded && generation == s.generation && st.st_ino == s.ino && st.st_size == s.size &&
           st.st_mtim.tv_sec == s.mtime.tv_sec && st.st_mtim.tv_nsec == s.mtime.tv_nsec;
}

void Remember(Store& s, const struct stat& st, uint64_t generation) {
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.generation = generation;
    s.loaded = true;
}

// Reloads the tree when the file changed (or was never read). The caller holds s.mu. False
// when there is no store file yet.
bool Reload(Store& s) {
    const uint64_t generation = ReadGeneration(s);
    platform::UniqueFd fd(::open(StorePath().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return false;
    // An unchanged file keeps the tree and skips reading.
    if (SameFile(s, st, generation)) return true;
    std::string text;
    char buf[65536];
    // Retries on EINTR and stops at end of file or on another error; whatever text was read is
    // parsed.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    fd.reset();
    Tree t;
    // A lenient parse drops damaged lines rather than refusing the store.
    Parse(text, t, false);
    // All four roots are replaced, so keys another process removed vanish here too.
    for (int r = 0; r < kRoots; ++r) s.tree.roots[r] = std::move(t.roots[r]);
    // The generation was read before the file was opened, so a write landing in between leaves a
    // newer count in the lock file and the next Reload reads again.
    Remember(s, st, generation);
    return true;
}

// Holds the store's file lock for a change; the caller holds s.mu, so the threads of one
// process never nest it.
class FileLock {
public:
    explicit FileLock(Store& s) : fd_(LockFd(s)) {
        // flock is retried on EINTR; without a lock file the change goes ahead unlocked.
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FileLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// Writes the tree through the one atomic replace, then counts it. The caller holds s.mu and the
// lock.
LONG WriteStore(Store& s) {
    const std::string path = StorePath();
    const std::string text = Serialize(s.tree);
    // The hook runs once the temporary file is complete, just before the rename.
    const bool written = platform::ReplaceHostFile(path, text, 0600, nullptr, [&s] {
        if (s.crashBeforeRename) ::_exit(77);
    });
    if (!written) return static_cast<LONG>(ErrnoToError(errno));
    // The count is read again and raised while the file lock is held, so concurrent writers never
    // store the same number.
    const uint64_t generation = ReadGeneration(s) + 1;
    const int lfd = LockFd(s);
    if (lfd >= 0) (void)!::pwrite(lfd, &generation, sizeof generation, 0);
    struct stat st{};
    // Remembering the new file and count keeps this process from reading back what it just wrote.
    if (::stat(path.c_str(), &st) == 0) Remember(s, st, generation);
    return ERROR_SUCCESS;
}

// A new root gets its seed. The caller holds s.mu and the file lock.
void Seed(Store& s) {
    Tree t;
    Parse(kSeed, t, false);
    for (int r = 0; r < kRoots; ++r) s.tree.roots[r] = std::move(t.roots[r]);
    // A failed write clears loaded, so the seeded tree is not taken to match any file.
    if (WriteStore(s) != ERROR_SUCCESS) s.loaded = false;
}

// Brings the tree up to date for reading.
void EnsureLoaded(Store& s) {
    // The first try takes no file lock. Only when no store file exists is the lock taken and the
    // file checked again, so two processes starting together seed once: the second finds the first
    // one's file.
    if (Reload(s)) return;
    FileLock lock(s);
    if (!Reload(s)) Seed(s);
}

// Runs a change under the file lock: reload, apply, write through. When the write fails the
// tree is read again from the file, so memory never holds what the disk lacks.
template <class F>
LONG Change(Store& s, F&& apply) {
    FileLock lock(s);
    // Under the lock the tree is brought up to date before apply, so a change lands on top of
    // other processes' writes.
    if (!Reload(s)) Seed(s);
    bool changed = false;
    const LONG r = apply(changed);
    // Nothing is written when apply fails or changes nothing, such as setting a value to what it
    // already holds.
    if (r != ERROR_SUCCESS || !changed) return r;
    const LONG w = WriteStore(s);
    if (w != ERROR_SUCCESS) {
        // Forgetting the match forces Reload to read the whole file again.
        s.loaded = false;
        Reload(s);
    }
    return w;
}

int RootIndex(HKEY k) {
    const auto v = reinterpret_cast<uintptr_t>(k);
    // Only the four root handles map to an index; any other handle answers -1.
    if (v >= 0x80000000u && v <= 0x80000003u) return static_cast<int>(v - 0x80000000u);
    return -1;
}

// The key a handle names; false for an unknown handle. The caller holds s.mu.
bool HandlePath(Store& s, HKEY k, OpenKey& out) {
    const int r = RootIndex(k);
    // A root handle names its root with an empty path; any other handle must be in s.open.
    if (r >= 0) {
        out.root = r;
        out.path.clear();
        return true;
    }
    auto it = s.open.find(reinterpret_cast<uintptr_t>(k));
    if (it == s.open.end()) return false;
    out = it->second;
    return true;
}

// Creates nothing; null when any key on the path is gone.
Key* Find(Store& s, const OpenKey& ok) { return Walk(&s.tree.roots[ok.root], ok.path, false); }

HKEY NewHandle(Store& s, const OpenKey& ok) {
    // Every open gets a new handle, even for the same key, so closing one leaves the others
    // usable.
    const uintptr_t h = ++s.counter;
    s.open[h] = ok;
    return reinterpret_cast<HKEY>(h);
}

bool CopyName(const std::wstring& name, LPWSTR buf, LPDWORD len) {
    // On entry *len counts room for the terminator: a 5-character name needs 6. On success *len is
    // 5; on failure it is left alone.
    if (!buf || !len || *len <= name.size()) return false;
    std::wmemcpy(buf, name.c_str(), name.size() + 1);
    *len = static_cast<DWORD>(name.size());
    return true;
}

// The type and data of a value into the caller's buffers; ERROR_MORE_DATA (with the size
// needed) when the data buffer is too small.
LONG CopyValue(const Value& v, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (type) *type = v.type;
    // A null data pointer asks only for the size. A 4-byte dword with *size 2 answers
    // ERROR_MORE_DATA and sets *size to 4; the type is set in either case.
    const auto needed = static_cast<DWORD>(v.data.size());
    if (data) {
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (needed) std::memcpy(data, v.data.data(), needed);
    }
    if (size) *size = needed;
    return ERROR_SUCCESS;
}

// read(key) on the key a handle names, with the store loaded and locked. An unknown handle:
// ERROR_INVALID_HANDLE; a key that is gone: ERROR_FILE_NOT_FOUND.
template <class F>
LONG ReadKey(HKEY key, F&& read) {
    Store& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    OpenKey ok;
    // The handle is checked before loading, so an unknown handle costs no disk read.
    if (!HandlePath(s, key, ok)) return ERROR_INVALID_HANDLE;
    EnsureLoaded(s);
    Key* k = Find(s, ok);
    if (!k) return ERROR_FILE_NOT_FOUND;
    return read(*k);
}

// change(key, changed) on the key a handle names, as one change of the store. Errors as
// ReadKey.
template <class F>
LONG ChangeKey(HKEY key, F&& change) {
    Store& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    OpenKey ok;
    if (!HandlePath(s, key, ok)) return ERROR_INVALID_HANDLE;
    return Change(s, [&](bool& changed) {
        // The key is looked up inside Change, after the reload under the lock, so a key deleted by
        // another process is seen as gone.
        Key* k = Find(s, ok);
        if (!k) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        return change(*k, changed);
    });
}

}  // namespace

LONG RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, void*, PHKEY result,
                    LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    Store& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    OpenKey base;
    if (!HandlePath(s, key, base)) return ERROR_INVALID_HANDLE;
    // The subkey's components are added to the handle's path; a null or empty subkey names the
    // handle's key itself.
    for (auto& n : SplitKeyPath(subKey ? subKey : L"")) base.path.push_back(n);
    bool created = false;
    const LONG r = Change(s, [&](bool& changed) {
        if (!Walk(&s.tree.roots[base.root], base.path, true, &created)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
        // The store is written only when this walk, made after reloading under the lock, created a
        // key; the same flag gives the disposition.
        changed = created;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
    if (r != ERROR_SUCCESS) return r;
    *result = NewHandle(s, base);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LONG RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    Store& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    OpenKey base;
    if (!HandlePath(s, key, base)) return ERROR_INVALID_HANDLE;
    for (auto& n : SplitKeyPath(subKey ? subKey : L"")) base.path.push_back(n);
    // Opening changes nothing, so it needs only the mutex and no file lock.
    EnsureLoaded(s);
    if (!Find(s, base)) return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(s, base);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    // Root handles are not in the map, so closing them always succeeds; an unknown or closed
    // handle answers ERROR_INVALID_HANDLE.
    if (RootIndex(key) >= 0) return ERROR_SUCCESS;
    Store& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    return s.open.erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueEx(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (data && !size) return ERROR_INVALID_PARAMETER;
    return ReadKey(key, [&](Key& k) -> LONG {
        // A null name reads the default value.
        const Value* v = k.Val(valueName ? valueName : L"");
        if (!v) return ERROR_FILE_NOT_FOUND;
        return CopyValue(*v, type, data, size);
    });
}

LONG RegSetValueEx(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
    if (!data && size) return ERROR_INVALID_PARAMETER;
    return ChangeKey(key, [&](Key& k, bool& changed) -> LONG {
        Value v;
        v.name = valueName ? valueName : L"";
        v.type = type;
        if (size) v.data.assign(data, data + size);
        if (Value* old = k.Val(v.name)) {
            // The same type and bytes mean no change and no write. An existing value keeps its
            // place and its name's case; a new one is appended.
            if (old->type == v.type && old->data == v.data) return ERROR_SUCCESS;
            old->type = v.type;
            old->data = std::move(v.data);
        } else {
            k.values.push_back(std::move(v));
        }
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValue(HKEY key, LPCWSTR valueName) {
    return ChangeKey(key, [&](Key& k, bool& changed) -> LONG {
        // A null name deletes the default value; the name matches without regard to case.
        const std::wstring name = valueName ? valueName : L"";
        for (auto it = k.values.begin(); it != k.values.end(); ++it) {
            if (EqualNoCase(it->name, name)) {
                k.values.erase(it);
                changed = true;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

LONG RegDeleteKey(HKEY key, LPCWSTR subKey) {
    Store& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    OpenKey ok;
    if (!HandlePath(s, key, ok)) return ERROR_INVALID_HANDLE;
    for (auto& n : SplitKeyPath(subKey ? subKey : L"")) ok.path.push_back(n);
    // A root, or a handle's own key with no subkey given, cannot be deleted.
    if (ok.path.empty()) return ERROR_ACCESS_DENIED;
    return Change(s, [&](bool& changed) {
        Path parentPath(ok.path.begin(), ok.path.end() - 1);
        Key* parent = Walk(&s.tree.roots[ok.root], parentPath, false);
        Key* k = parent ? parent->Sub(ok.path.back()) : nullptr;
        if (!k) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        // Only a key without subkeys can be deleted; its values go with it, and handles open on it
        // then meet ERROR_FILE_NOT_FOUND.
        if (!k->subkeys.empty()) return static_cast<LONG>(ERROR_ACCESS_DENIED);
        for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
            if (it->get() == k) {
                parent->subkeys.erase(it);
                break;
            }
        }
        changed = true;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD, LPWSTR keyClass,
                  LPDWORD classLength, FILETIME* lastWriteTime) {
    return ReadKey(key, [&](Key& k) -> LONG {
        // The index is checked before the buffers, so the end of the list reads as
        // ERROR_NO_MORE_ITEMS whatever was passed.
        if (index >= k.subkeys.size()) return ERROR_NO_MORE_ITEMS;
        if (!name || !nameLength) return ERROR_INVALID_PARAMETER;
        if (!CopyName(k.subkeys[index]->name, name, nameLength)) return ERROR_MORE_DATA;
        if (keyClass && classLength && *classLength) keyClass[0] = 0;
        if (classLength) *classLength = 0;
        // Keys carry no class and no times, so the class is empty and the time zero.
        if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
        return ERROR_SUCCESS;
    });
}

LONG RegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD, LPDWORD type, LPBYTE data,
                  LPDWORD dataLength) {
    if (data && !dataLength) return ERROR_INVALID_PARAMETER;
    return ReadKey(key, [&](Key& k) -> LONG {
        if (index >= k.values.size()) return ERROR_NO_MORE_ITEMS;
        if (!name || !nameLength) return ERROR_INVALID_PARAMETER;
        const Value& v = k.values[index];
        // A name that does not fit answers ERROR_MORE_DATA before any data is copied.
        if (!CopyName(v.name, name, nameLength)) return ERROR_MORE_DATA;
        return CopyValue(v, type, data, dataLength);
    });
}

LONG RegFlushKey(HKEY key) {
    Store& s = S();
    {
        std::lock_guard<std::mutex> guard(s.mu);
        OpenKey ok;
        if (!HandlePath(s, key, ok)) return ERROR_INVALID_HANDLE;
        EnsureLoaded(s);
    }
    // The handle is checked and the store loaded under the mutex; the fsync of the state folder
    // then runs outside it. Syncing a folder makes its entries, including the store file's last
    // rename, durable.
    const platform::UniqueFd dfd(::open(StationStateDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return static_cast<LONG>(ErrnoToError(errno));
    const int r = ::fsync(dfd.get());
    // errno is saved before anything else can change it.
    const int e = errno;
    return r == 0 ? ERROR_SUCCESS : static_cast<LONG>(ErrnoToError(e));
}

// Answers the whole tree in its stored text form, seeding the store first when there is no file
// yet.
std::string RegistryExportText() {
    Store& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    EnsureLoaded(s);
    return Serialize(s.tree);
}

bool RegistryImportText(const std::string& text) {
    Tree t;
    // The text is parsed strictly before any lock is taken, so a single bad line refuses the
    // import and leaves the store untouched.
    if (!Parse(text, t, true)) return false;
    Store& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    return Change(s, [&](bool& changed) {
               // All four roots are replaced, so a root missing from the text becomes empty; the
               // store is always written, even when nothing differs.
               for (int r = 0; r < kRoots; ++r) s.tree.roots[r] = std::move(t.roots[r]);
               changed = true;
               return static_cast<LONG>(ERROR_SUCCESS);
           }) == ERROR_SUCCESS;
}

// Turns on or off the exit before the rename that WriteStore makes.
void TestRegistryCrashBeforeRename(bool on) { S().crashBeforeRename = on; }
