/*
 * Reads and edits the station's board configuration, an INI text at board.ini in the station state
 * directory, and keeps one parsed copy per process in a cache guarded by its mutex. Every lookup
 * first calls Refresh, which compares the file's inode, size and modification time with those last
 * read and reparses only when the text itself differs, counting each reparse in a generation
 * number. A missing file is recreated from the default text under an flock on board.ini.lock. Set
 * takes that same lock while it rewrites the file line by line, so creating and editing the file
 * take turns between processes.
 */
#include "platform/board/boardconfig.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/files/boardpath.h"
#include "platform/files/internal/atomicfile.h"
#include "platform/files/root.h"
#include "platform/text/strings.h"
#include "platform/kernel/internal/lifetime.h"
#include "platform/kernel/handles.h"

namespace {

// Written to board.ini when the file is missing, parsed in memory when it cannot be written, and
// handed out by DefaultText.
const char kDefault[] =
    "; The simulated board of this station. Read again whenever it changes.\n"
    "[Board]\n"
    "; Board type: 0 Norvo, 1 Pexo, 3 Zavo, 5 Velk.\n"
    "Type = 3\n"
    "Serial = ZS000001\n"
    "; Fail reads of the board record (1) to see the fallbacks.\n"
    "RecordFails = 0\n"
    "OSMajor = 5\n"
    "OSMinor = 0\n"
    "Kernel = 6.31.3\n"
    "; CPLD version 0..15, or -1 for a board without a CPLD.\n"
    "CPLD = 2\n"
    "; Boot flash layout: VERSION (64-character texts), SHORT (24-character texts) or ERASED.\n"
    "BootFlash = VERSION\n"
    "Monitor = Monitor 2.4.1\n"
    "Loader = Loader 2.4.1\n"
    "MemoryBytes = 67108864\n"
    "; The watchdog clock counter changes every this many ms.\n"
    "WatchdogClockMs = 500\n"
    "TickStart = 0\n"
    "CableConnected = 1\n"
    "\n"
    "[Network]\n"
    "; Pin the host name and address the station reports (empty: the host's own; Address = none:\n"
    "; the station has no network address).\n"
    "HostName =\n"
    "Address =\n"
    "\n"
    "[Modules]\n"
    "; The I/O modules on the I2C bus. Each may have a section of its own, such as [Analog 1]:\n"
    ";   Serial, ModuleNumber, Type, ReplyDelay, Channel1 .. Channel16 (\"1.25\",\n"
    ";   \"ramp 0 5 60000\", \"sine 2.5 1 10000\"), Counter, Calibration, CalibrationHi.\n"
    "Analog = 1\n"
    "Digital = 1\n"
    "Display = 1\n"
    "\n"
    "[Faults]\n"
    "; Device power results per device code, e.g. 4 = 0 makes switching Ethernet fail.\n"
    "\n"
    "; Volume limits, one section per board folder ([Volume Flash Disk], [Volume SD Card]):\n"
    ";   Size = bytes, Free = bytes, WriteFaultAfter = bytes written before writes fail.\n";

// One bracketed header and the key/value pairs under it, in file order with duplicates kept; the
// first entry of a parse has an empty name and holds keys found before any header.
struct Section {
    std::wstring name;
    std::vector<std::pair<std::wstring, std::wstring>> values;
};

// ino, size and mtime identify the file version last read, text holds its bytes so an unchanged
// rewrite can be told apart, and generation grows with each new parse; mu guards every field.
struct Cache {
    std::mutex mu;
    bool loaded = false;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};
    std::string text;
    std::vector<Section> sections;
    uint64_t generation = 0;
};

Cache& TheCache() { return platform::Lasting<Cache>(); }

std::string ConfigPath() { return StationStateDir() + "/board.ini"; }

// Also strips carriage returns, so files with CRLF line ends parse the same.
std::wstring Trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == L' ' || s[b] == L'\t' || s[b] == L'\r')) ++b;
    while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t' || s[e - 1] == L'\r')) --e;
    return s.substr(b, e - b);
}

// A header repeated later in the file becomes a second Section with the same name; lookups scan
// all of them.
std::vector<Section> Parse(const std::string& text) {
    std::vector<Section> out;
    out.push_back(Section{});  // keys before the first section
    const std::wstring all = HostNameToBoard(text);
    size_t pos = 0;
    // The loop runs to pos == size so a last line without a newline is still read; after a
    // trailing newline that pass sees an empty line and skips it.
    while (pos <= all.size()) {
        size_t nl = all.find(L'\n', pos);
        if (nl == std::wstring::npos) nl = all.size();
        const std::wstring line = Trim(all.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == L';' || line[0] == L'#') continue;
        if (line[0] == L'[') {
            const size_t close = line.find(L']');
            // The name runs to the first ']', or to the line's end when there is none, so "[
            // Analog 1 ]" gives "Analog 1"; "[]" gives an empty name, which lookups with a null
            // section treat like keys before any header.
            out.push_back(Section{Trim(line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1)), {}});
            continue;
        }
        const size_t eq = line.find(L'=');
        if (eq == std::wstring::npos) continue;
        out.back().values.emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    }
    return out;
}

// Brings the cache up to date with the file; the caller holds the cache's lock (and, when
// fileLocked, the file lock too).
void Refresh(Cache& c, bool fileLocked = false) {
    const std::string path = ConfigPath();
    struct stat st{};
    // The second stat under the lock sees a file another process created meanwhile, so the
    // defaults never overwrite it. When fileLocked, the caller already holds the flock, and a
    // second open and flock in this process would block on its own lock.
    if (::stat(path.c_str(), &st) != 0) {
        // A new root (or a removed file) gets the defaults; another process may race us to it.
        const std::string lock = path + ".lock";
        {
            const platform::UniqueFd lfd(fileLocked ? -1 : ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            if (lfd) ::flock(lfd.get(), LOCK_EX);
            if (::stat(path.c_str(), &st) != 0) platform::ReplaceHostFile(path, kDefault);
        }
        // The file could not be created: the defaults serve only for a first load, and an earlier
        // parse is kept. The file identity stays unset, so the next call tries again.
        if (::stat(path.c_str(), &st) != 0) {
            if (!c.loaded) {
                c.sections = Parse(kDefault);
                c.text = kDefault;
                c.loaded = true;
                ++c.generation;
            }
            return;
        }
    }
    // Same inode, size and timestamp: the cached parse stands and nothing is read.
    if (c.loaded && st.st_ino == c.ino && st.st_size == c.size && st.st_mtim.tv_sec == c.mtime.tv_sec &&
        st.st_mtim.tv_nsec == c.mtime.tv_nsec)
        return;
    std::string text;
    // If the file cannot be opened, text stays empty and is parsed as an empty configuration.
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    c.ino = st.st_ino;
    c.size = st.st_size;
    c.mtime = st.st_mtim;
    // A rewrite with identical bytes updates the identity but keeps the parse and the generation.
    if (!c.loaded || text != c.text) {
        c.text = text;
        c.sections = Parse(text);
        ++c.generation;
    }
    c.loaded = true;
}

// A null section matches the keys before the first header; names and keys compare without case.
// The pointer is into the cache and stays valid only while the caller holds the lock.
const std::wstring* Find(const Cache& c, const wchar_t* section, const wchar_t* key) {
    const std::wstring* found = nullptr;
    for (const auto& s : c.sections) {
        if (!EqualNoCase(s.name, section ? section : L"")) continue;
        for (const auto& kv : s.values)
            if (EqualNoCase(kv.first, key)) found = &kv.second;  // the last one wins
    }
    return found;
}

// Decimal within the 64-bit range (-9223372036854775808 included), or up to 16 hexadecimal
// digits taken as the 64-bit pattern; anything longer is not a number.
bool ParseInt(const std::wstring& v, int64_t& out) {
    // A space, tab or ';' ends the digits, so "500 ; ms" reads 500. "0xFFFFFFFFFFFFFFFF" gives -1,
    // and "-9223372036854775808" passes the range check with r equal to 2^63. "0x" alone has too
    // few characters for the prefix and fails on the 'x'.
    if (v.empty()) return false;
    size_t i = 0;
    bool neg = false;
    if (v[0] == L'-' || v[0] == L'+') {
        neg = v[0] == L'-';
        i = 1;
    }
    int base = 10;
    if (v.size() > i + 2 && v[i] == L'0' && (v[i + 1] == L'x' || v[i + 1] == L'X')) {
        base = 16;
        i += 2;
    }
    if (i >= v.size()) return false;
    uint64_t r = 0;
    for (; i < v.size(); ++i) {
        const wchar_t ch = v[i];
        int d;
        if (ch >= L'0' && ch <= L'9') d = ch - L'0';
        else if (base == 16 && ch >= L'a' && ch <= L'f') d = ch - L'a' + 10;
        else if (base == 16 && ch >= L'A' && ch <= L'F') d = ch - L'A' + 10;
        else if (ch == L' ' || ch == L'\t' || ch == L';') break;
        else return false;
        // Rejects any digit that would make r * base + d exceed 2^64 - 1, before it can wrap.
        if (r > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        r = r * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    constexpr uint64_t kLowest = uint64_t(1) << 63;  // the size of the smallest value
    if (base == 10 && r > (neg ? kLowest : kLowest - 1)) return false;
    // Unsigned negation: the smallest value has no positive counterpart to negate.
    out = static_cast<int64_t>(neg ? 0 - r : r);
    return true;
}

}  // namespace

namespace BoardConfig {

std::wstring GetString(const wchar_t* section, const wchar_t* key, const wchar_t* def) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    Refresh(c);
    const std::wstring* v = Find(c, section, key);
    // A missing key yields def, or an empty string when def is null.
    return v ? *v : std::wstring(def ? def : L"");
}

int64_t GetInt(const wchar_t* section, const wchar_t* key, int64_t def) {
    int64_t r = def;
    const std::wstring v = GetString(section, key, L"");
    // A missing key becomes "" here, which ParseInt rejects, so absent and malformed values both
    // return def.
    if (!ParseInt(v, r)) return def;
    return r;
}

bool Has(const wchar_t* section, const wchar_t* key) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    Refresh(c);
    // True for a key with an empty value too: "HostName =" in the defaults counts as present.
    return Find(c, section, key) != nullptr;
}

// Keys from every section of that name, in file order, duplicates included.
std::vector<std::wstring> Keys(const wchar_t* section) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    Refresh(c);
    std::vector<std::wstring> out;
    for (const auto& s : c.sections)
        if (EqualNoCase(s.name, section ? section : L""))
            for (const auto& kv : s.values) out.push_back(kv.first);
    return out;
}

// Named sections in file order; a repeated header is listed again, and unnamed ones are left out.
std::vector<std::wstring> Sections() {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    Refresh(c);
    std::vector<std::wstring> out;
    for (const auto& s : c.sections)
        if (!s.name.empty()) out.push_back(s.name);
    return out;
}

// Callers compare this number with an earlier one to notice a changed configuration.
uint64_t Generation() {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    Refresh(c);
    return c.generation;
}

bool Set(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
    if (!section || !key) return false;
    const std::string path = ConfigPath();
    Cache& c = TheCache();
    std::lock_guard<std::mutex> guard(c.mu);
    const platform::UniqueFd lfd(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lfd) ::flock(lfd.get(), LOCK_EX);
    // Clearing loaded forces a full reread under the file lock, so the edit starts from the text
    // on disk now. Passing true keeps Refresh from taking the flock a second time.
    c.loaded = false;
    Refresh(c, true);
    // Edit the text line by line, so comments and order stay as they are.
    std::vector<std::wstring> lines;
    {
        const std::wstring all = HostNameToBoard(c.text);
        size_t pos = 0;
        // Stops at size, so a trailing newline adds no empty line; the join below puts one after
        // each line again.
        while (pos < all.size()) {
            size_t nl = all.find(L'\n', pos);
            if (nl == std::wstring::npos) nl = all.size();
            lines.push_back(all.substr(pos, nl - pos));
            pos = nl + 1;
        }
    }
    std::wstring current;
    size_t sectionEnd = std::wstring::npos;  // index after the last line of the wanted section
    bool inSection = false, done = false;
    std::vector<std::wstring> out;
    for (const auto& raw : lines) {
        const std::wstring line = Trim(raw);
        if (!line.empty() && line[0] == L'[') {
            const size_t close = line.find(L']');
            current = Trim(line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
            inSection = EqualNoCase(current, section);
            out.push_back(raw);
            // Right after a matching header, so a key added to an empty section goes directly
            // under it.
            if (inSection) sectionEnd = out.size();
            continue;
        }
        if (inSection && !line.empty() && line[0] != L';' && line[0] != L'#') {
            const size_t eq = line.find(L'=');
            if (eq != std::wstring::npos && EqualNoCase(Trim(line.substr(0, eq)), key)) {
                // The first matching line is replaced by "key = value" with the key spelled as
                // passed; later duplicates, and every match when value is null, are dropped.
                if (value && !done) out.push_back(std::wstring(key) + L" = " + value);
                done = true;
                sectionEnd = out.size();
                continue;
            }
        }
        out.push_back(raw);
        // Comment lines count too, so with the defaults Set(L"Faults", L"4", L"0") puts "4 = 0"
        // after the volume-limits comments at the end of the file.
        if (inSection && !line.empty()) sectionEnd = out.size();
    }
    if (value && !done) {
        // No such section: a blank line, if needed, then a new header and the key go at the end of
        // the file.
        if (sectionEnd == std::wstring::npos) {
            if (!out.empty() && !Trim(out.back()).empty()) out.push_back(L"");
            out.push_back(L"[" + std::wstring(section) + L"]");
            out.push_back(std::wstring(key) + L" = " + value);
        } else {
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(sectionEnd), std::wstring(key) + L" = " + value);
        }
    }
    std::wstring joined;
    for (const auto& l : out) joined += l + L"\n";
    const bool ok = platform::ReplaceHostFile(path, BoardNameToHost(joined));
    // Reloading makes the cache match what was written. Together with the reload above, this
    // raises the generation on every Set, even one that changes nothing.
    c.loaded = false;
    Refresh(c, true);
    return ok;
}

bool SetInt(const wchar_t* section, const wchar_t* key, int64_t value) {
    // Decimal text, which ParseInt reads back for any int64_t, including the smallest.
    return Set(section, key, std::to_wstring(value).c_str());
}

const char* DefaultText() { return kDefault; }

}  // namespace BoardConfig
