// The port map (<root>/.station/ports) and the opening of a mapped port.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/serial/internal/commport.h"
#include "platform/files/debug.h"
#include "platform/files/internal/atomicfile.h"
#include "platform/kernel/handles.h"
#include "platform/text/errors.h"
#include "platform/files/root.h"
#include "platform/kernel/internal/lifetime.h"

namespace comm {

namespace {

// One map line: the port's name and the backend text after '=', both trimmed.
struct Entry {
    CString name;
    std::string spec;
};

// Written as the map of a root that has none, and used as the starting text when Set cannot read
// the map file.
const char kDefaultMap[] =
    "# Port map: one port per line, NAME = BACKEND [options].\n"
    "#   tty:<device>   a host tty (a relative path is taken from the station root)\n"
    "#   pty            a new pseudo-terminal, its far end linked as .station/pty/<NAME>\n"
    "#   sim:<line>     a simulated line; two ports on one line are a cross-wired plug\n"
    "# Options: assume=CTS,DSR,DCD,RI (lines a tty without modem lines reports),\n"
    "#          loop (TX to RX, RTS to CTS, DTR to DSR), echo (TX to RX),\n"
    "#          wait (a sim: port's opening waits up to 5 s for a device simulator to attach).\n"
    "COM1: = pty assume=CTS,DSR\n";

// Strips spaces, tabs, CR and LF from both ends; a string of only those gives an empty string.
std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// A port name is 1 to 16 characters of letters, digits, ':', '_', '-' or '$'; map lines with any
// other name are skipped when loading.
bool ValidName(const std::string& n) {
    if (n.empty() || n.size() > 16) return false;
    for (char c : n)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '-' || c == '$')) return false;
    return true;
}

// Cache of the map file for the whole process: the mutex guards entries and stamp within the
// process, and a flock on a separate lock file orders writers and first creation across processes.
class PortMap {
public:
    // Returns a copy, reloaded first when the file has changed, so callers can use it after the
    // mutex is released.
    std::vector<Entry> Entries() {
        std::lock_guard<std::mutex> g(m_mu);
        Load();
        return m_entries;
    }

    bool Set(const CString& name, const std::string& spec) {
        std::lock_guard<std::mutex> g(m_mu);
        std::string path = StatePath("ports");
        const platform::UniqueFd lock = LockFile();
        std::vector<std::string> lines;
        {
            std::ifstream in(path);
            std::string line;
            if (in) {
                while (std::getline(in, line)) lines.push_back(line);
            } else {
                // With no readable file the default map is the base, so the first Set on a new
                // root keeps COM1:.
                std::istringstream d(kDefaultMap);
                while (std::getline(d, line)) lines.push_back(line);
            }
        }
        std::string key = WideToAnsi(name.GetString());
        // The first line naming the port in any case is replaced by name = spec and later ones are
        // dropped; an empty spec removes the port, and a port not found is appended. Comments and
        // other lines are kept, and the lock file is held from the read through the write so
        // concurrent writers do not lose each other's change.
        bool done = false;
        std::vector<std::string> out;
        for (auto& l : lines) {
            std::string t = Trim(l);
            size_t eq = t.find('=');
            if (!t.empty() && t[0] != '#' && eq != std::string::npos) {
                std::string n = Trim(t.substr(0, eq));
                if (EqualNoCase(AnsiToWide(n), name.GetString())) {
                    if (!done && !spec.empty()) out.push_back(key + " = " + spec);
                    done = true;
                    continue;
                }
            }
            out.push_back(l);
        }
        if (!done && !spec.empty()) out.push_back(key + " = " + spec);
        std::string text;
        for (auto& l : out) text += l + "\n";
        const bool ok = platform::ReplaceHostFile(path, text);
        // Clearing the stamp makes the next Load reread the file even if its time, size and inode
        // match the old ones.
        m_stamp = {};
        return ok;
    }

private:
    // A version of the file is its modification time to the nanosecond, size and inode, so a
    // different file at the path counts as a change even with equal time and size.
    struct Stamp {
        time_t sec = 0;
        long nsec = 0;
        off_t size = -1;
        ino_t ino = 0;
        bool operator==(const Stamp& o) const {
            return sec == o.sec && nsec == o.nsec && size == o.size && ino == o.ino;
        }
    };

    // Opens or creates the shared lock file and blocks for an exclusive flock, held as long as the
    // returned descriptor stays open.
    platform::UniqueFd LockFile() {
        std::string p = StatePath("locks/") + "/.ports";
        platform::UniqueFd fd(open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (fd) flock(fd.get(), LOCK_EX);
        return fd;
    }

    void Load() {
        std::string path = StatePath("ports");
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            // A new root maps COM1: only.
            {
                const platform::UniqueFd lock = LockFile();
                // Checked again under the lock so only one process writes the default when several
                // find the file missing.
                if (stat(path.c_str(), &st) != 0) platform::ReplaceHostFile(path, kDefaultMap);
            }
            // A file that still cannot be found leaves the map empty, so every port name is
            // unknown.
            if (stat(path.c_str(), &st) != 0) {
                m_entries.clear();
                return;
            }
        }
        Stamp s{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino};
        if (s == m_stamp) return;
        m_stamp = s;
        m_entries.clear();
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            std::string t = Trim(line);
            if (t.empty() || t[0] == '#') continue;
            size_t eq = t.find('=');
            if (eq == std::string::npos) continue;
            std::string n = Trim(t.substr(0, eq));
            std::string spec = Trim(t.substr(eq + 1));
            // Lines without '=', with an invalid name or with an empty spec are skipped; for a
            // name repeated in any case only the first line counts.
            if (!ValidName(n) || spec.empty()) continue;
            CString name(AnsiToWide(n).c_str());
            bool dup = false;
            for (auto& e : m_entries) dup = dup || EqualNoCase(e.name.GetString(), name.GetString());
            if (!dup) m_entries.push_back({name, spec});
        }
    }

    std::mutex m_mu;
    Stamp m_stamp;
    std::vector<Entry> m_entries;
};

// The one PortMap of the process, kept by the platform's lifetime helper.
PortMap& Map() { return platform::Lasting<PortMap>(); }

struct Spec {
    std::string kind;    // "tty", "pty", "sim"
    std::string target;  // device path or line name
    unsigned assume = 0;
    unsigned options = 0;
    bool ok = false;
};

// Turns a comma list of line names into line bits without regard to case, RLSD standing for DCD
// and RING for RI. An unknown name clears ok but the other names are still added; empty items are
// ignored.
unsigned ParseLines(const std::string& list, bool& ok) {
    unsigned bits = 0;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        std::string u = Trim(item);
        for (auto& c : u) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (u == "CTS") bits |= sim::kCts;
        else if (u == "DSR") bits |= sim::kDsr;
        else if (u == "DCD" || u == "RLSD") bits |= sim::kDcd;
        else if (u == "RI" || u == "RING") bits |= sim::kRi;
        else if (!u.empty()) ok = false;
    }
    return bits;
}

// "tty:/dev/x assume=CTS", "sim:line loop", "pty assume=CTS,DSR". Options are taken from the
// end, so a device path may hold blanks.
Spec ParseSpec(const std::string& text) {
    Spec s;
    std::string rest = Trim(text);
    bool ok = true;
    // Peels option words off the end until one is not an option; it and everything before it form
    // the backend. Example: "tty:dev/my port loop" drops loop, stops at port and leaves tty:dev/my
    // port, whose relative path is then put under the station root. An unknown line in assume=
    // makes the spec invalid.
    for (;;) {
        size_t sp = rest.find_last_of(" \t");
        if (sp == std::string::npos) break;
        std::string word = rest.substr(sp + 1);
        if (word == "loop") s.options |= kOptLoop;
        else if (word == "echo") s.options |= kOptEcho;
        else if (word == "wait") s.options |= kOptWait;
        else if (word == "cut=DTR") s.options |= kOptCutDtr;
        else if (word == "cut=RTS") s.options |= kOptCutRts;
        else if (word == "cut=DTR,RTS" || word == "cut=RTS,DTR") s.options |= kOptCutDtr | kOptCutRts;
        else if (word.rfind("assume=", 0) == 0) s.assume |= ParseLines(word.substr(7), ok);
        else break;
        rest = Trim(rest.substr(0, sp));
    }
    // The backend must be exactly pty, or tty: or sim: followed by at least one character;
    // anything else marks the spec invalid.
    if (rest == "pty") {
        s.kind = "pty";
    } else if (rest.rfind("tty:", 0) == 0 && rest.size() > 4) {
        s.kind = "tty";
        s.target = rest.substr(4);
        if (s.target[0] != '/') s.target = StationRoot() + "/" + s.target;
    } else if (rest.rfind("sim:", 0) == 0 && rest.size() > 4) {
        s.kind = "sim";
        s.target = rest.substr(4);
    } else {
        ok = false;
    }
    s.ok = ok;
    return s;
}

void DebugLine(const std::string& text) { OutputDebugStringA((text + "\r\n").c_str()); }

}  // namespace

std::shared_ptr<CommPort> OpenPort(LPCWSTR name, DWORD& error) {
    error = 0;
    if (!name || !*name) {
        error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // Entries holds no two names that differ only in case, so at most one entry matches.
    const Entry* found = nullptr;
    std::vector<Entry> entries = Map().Entries();
    for (auto& e : entries)
        if (EqualNoCase(e.name.GetString(), name)) found = &e;
    if (!found) {
        error = ERROR_FILE_NOT_FOUND;
        DebugLine("Port " + WideToAnsi(name) + " is not in the port map (" + StatePath("ports") + ")");
        return nullptr;
    }
    // The spec is parsed only at opening, so a bad entry shows up here as ERROR_FILE_NOT_FOUND
    // with a debug line.
    Spec spec = ParseSpec(found->spec);
    if (!spec.ok) {
        error = ERROR_FILE_NOT_FOUND;
        DebugLine("The port map entry of " + WideToAnsi(name) + " is not valid: " + found->spec);
        return nullptr;
    }

    // One opening at a time per port across the station's processes; the lock goes with the
    // process.
    std::string upper = WideToAnsi(found->name.GetString());
    // The lock file is named by the map's spelling of the name, upper-cased.
    for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string lockPath = StatePath("locks/") + "/" + upper;
    platform::UniqueFd lockFd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lockFd) {
        error = ErrnoToError(errno);
        return nullptr;
    }
    // Non-blocking: a port already open elsewhere fails at once with ERROR_ACCESS_DENIED instead
    // of waiting.
    if (flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }

    // The port takes the lock descriptor, so the lock is held as long as the port object lives.
    auto port = std::make_shared<CommPort>(found->name, std::move(lockFd));
    std::unique_ptr<Backend> backend;
    // Every kind but sim goes to the host-terminal backend, pty told apart by a flag and given the
    // assumed lines; the sim backend gets the options instead.
    if (spec.kind == "sim")
        backend = MakeSimBackend(found->name, spec.target, spec.options, port.get(), error);
    else
        backend = MakeTtyBackend(found->name, spec.target, spec.assume, spec.kind == "pty", port.get(), error);
    if (!backend) {
        // A backend that fails without setting an error still reports ERROR_FILE_NOT_FOUND.
        if (error == 0) error = ERROR_FILE_NOT_FOUND;
        return nullptr;  // the port's destructor lets the lock go
    }
    port->SetBackend(std::move(backend));
    port->Start();
    return port;
}

}  // namespace comm

// Names as spelled in the map, in file order.
std::vector<CString> CommPortNames() {
    std::vector<CString> out;
    for (auto& e : comm::Map().Entries()) out.push_back(e.name);
    return out;
}

// Returns the spec of a mapped name, or an empty string for a null or unknown name; CreateFile
// takes the empty result to mean the name is not a port.
std::string CommPortMapping(LPCWSTR name) {
    if (!name) return std::string();
    for (auto& e : comm::Map().Entries())
        if (EqualNoCase(e.name.GetString(), name)) return e.spec;
    return std::string();
}

bool SetCommPortMapping(LPCWSTR name, const std::string& spec) {
    // A newline in the spec would split it into two map lines, so it is refused along with an
    // invalid name; an empty spec removes the port.
    if (!name || !comm::ValidName(WideToAnsi(name)) || spec.find('\n') != std::string::npos) return false;
    return comm::Map().Set(CString(name), spec);
}
