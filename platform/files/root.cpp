/*
 * Resolves the station root once per process from the environment and, on first use, makes its
 * folder, a 0700 state folder and two board folders. State() builds one lasting RootState; when
 * the root was made from a template and ZAVO_KEEP_ROOT is unset, it registers removal at platform
 * exit, which only the creating process carries out. StationRootInPlace answers without building
 * that state, and StatePath makes folders named with a trailing slash on demand.
 */
#include "platform/files/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/kernel/internal/lifetime.h"

namespace {

// The root as $ZAVO_ROOT names it (default ./station), absolute, without a trailing slash.
std::string NamedRoot() {
    const char* env = std::getenv("ZAVO_ROOT");
    // An unset variable and an empty one both fall back to ./station.
    std::string r = (env && *env) ? env : "./station";
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(r, ec);
    r = p.lexically_normal().string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

bool IsTemplate(const std::string& r) { return r.size() >= 6 && r.compare(r.size() - 6, 6, "XXXXXX") == 0; }

std::atomic<bool> g_resolved{false};

struct RootState {
    std::string root;
    std::string state;
    bool temporary = false;
    pid_t owner = 0;

    RootState() {
        std::string r = NamedRoot();
        std::error_code ec;
        if (IsTemplate(r)) {
            std::filesystem::create_directories(std::filesystem::path(r).parent_path(), ec);
            std::string tmpl = r;
            // mkdtemp replaces the Xs in place; if it fails, r stays the template and is created
            // below as a folder with that literal name.
            if (char* made = mkdtemp(tmpl.data())) {
                r = made;
                temporary = std::getenv("ZAVO_KEEP_ROOT") == nullptr;
                // A forked copy of this process inherits temporary, but the pid check in
                // RemoveTemporaryRoot keeps it from removing the folder.
                owner = getpid();
                // Processes the station starts see the folder, not the template.
                setenv("ZAVO_ROOT", r.c_str(), 1);
            }
        }
        std::filesystem::create_directories(r, ec);
        root = r;
        state = r + "/.station";
        ::mkdir(state.c_str(), 0700);
        ::chmod(state.c_str(), 0700);
        // A new root gets its board folders.
        ::mkdir((r + "/Flash Disk").c_str(), 0755);
        ::mkdir((r + "/Windows").c_str(), 0755);
        // Once set, StationRootInPlace answers true without touching the disk.
        g_resolved = true;
    }

};

// A test root goes when its process ends, after every library's exit work.
void RemoveTemporaryRoot();

RootState& State() {
    static RootState& s = []() -> RootState& {
        RootState& made = platform::Lasting<RootState>();
        // Registration happens once, inside the static initializer.
        if (made.temporary) platform::AtPlatformExit(RemoveTemporaryRoot);
        return made;
    }();
    return s;
}

void RemoveTemporaryRoot() {
    const RootState& s = State();
    if (s.temporary && s.owner == getpid()) {
        std::error_code ec;
        std::filesystem::remove_all(s.root, ec);
    }
}

}  // namespace

const std::string& StationRoot() { return State().root; }

bool StationRootInPlace() {
    if (g_resolved) return true;
    const std::string r = NamedRoot();
    struct stat st{};
    return IsTemplate(r) || (::stat(r.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}
const std::string& StationStateDir() { return State().state; }

std::string StatePath(const std::string& name) {
    std::string p = StationStateDir() + "/" + name;
    // For example "locks/" makes <state>/locks and returns it without the slash.
    if (!name.empty() && name.back() == '/') {
        std::error_code ec;
        std::filesystem::create_directories(p, ec);
        ::chmod(p.c_str(), 0700);
        p.pop_back();
    }
    return p;
}
