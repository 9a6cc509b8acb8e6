// zavo-devsim: attaches a device simulator to a station's simulated line, from outside the
// station, through the line's socket.
//
//     zavo-devsim sdi12 <port> <script> [--root <folder>]
//
// sdi12: SDI-12 sensors (platform/sim/sdisensor.h) with the values of the script
// (platform/sim/sdiscript.h), read again when the file changes. The port ("COM5:") must be
// mapped to a simulated line ("sim:<line>") in the root's port map. The root is --root, else
// $ZAVO_ROOT, else ./station; it must exist. The simulator may start before the station: it
// attaches whenever the station has the port open, and again after the station closed the port
// or went away. SIGTERM or SIGINT detach it and end it with 0; 2 is a usage, script or port map
// error.
//
//     zavo-devsim transmitter|cellular|sbd|alert <port> [<script>] [--root <folder>]
//
// The telemetry simulators (devsim/telemetry.h), attached the same way; each prints on standard
// output what its device received.
//
//     zavo-devsim display keys <key> [<key> ...] [--root <folder>]
//     zavo-devsim display screen [--root <folder>]
//
// display: the keypad and the 2x20 screen of the station's simulated display module, which the
// running main program serves on .station/display (platform/board/i2c/displayserver.h). keys
// presses UP, DOWN, LEFT, RIGHT, SET, CANCEL or single characters in order; screen prints "ON"
// or "OFF" and the screen's two rows. 1 when the station does not serve its display or refuses
// the request.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/board/i2c/displayserver.h"
#include "platform/files/root.h"
#include "platform/serial/simline.h"
#include "platform/sim/remoteline.h"
#include "platform/sim/sdiscript.h"
#include "platform/sim/sdisensor.h"
#include "platform/text/strings.h"
#include "telemetry.h"

namespace {

constexpr const char* kUsage =
    "usage: zavo-devsim sdi12 <port> <script> [--root <folder>]\n"
    "       zavo-devsim display keys <key> [<key> ...] [--root <folder>]\n"
    "       zavo-devsim display screen [--root <folder>]\n"
    "  Attaches simulated SDI-12 sensors to the station's simulated line behind <port> (e.g. COM5:).\n"
    "  <script>: one sensor a line, \"<address> <value> [<value> ...] [seconds=<n>] [ready=<ms>]\",\n"
    "  '#' comments; read again when it changes.\n"
    "  display: the station's display module; keys UP, DOWN, LEFT, RIGHT, SET, CANCEL or one\n"
    "  character each; screen prints ON or OFF and the two rows.\n"
    "  The root is --root, else $ZAVO_ROOT, else ./station. SIGTERM or SIGINT end it.\n";

int Usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "zavo-devsim: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    std::fputs(devsim::TelemetryUsage(), stderr);
    return 2;
}

struct Script {
    std::string path;
    struct timespec mtime {};
    off_t size = -1;

    bool Changed() const {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return false;
        return st.st_mtim.tv_sec != mtime.tv_sec || st.st_mtim.tv_nsec != mtime.tv_nsec || st.st_size != size;
    }
    bool Read(std::vector<sim::SdiSensor>& sensors, std::string& error) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            error = "cannot read " + path;
            return false;
        }
        mtime = st.st_mtim;
        size = st.st_size;
        if (st.st_size > (1 << 20)) {
            error = path + " is too large for a script";
            return false;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = "cannot read " + path;
            return false;
        }
        std::ostringstream text;
        text << in.rdbuf();
        if (!sim::ParseSdiScript(text.str(), sensors, error)) {
            error = path + ", " + error;
            return false;
        }
        return true;
    }
};

// The display module of the running station: one request, its answer on stdout.
int DisplayCommand(const std::vector<std::string>& args, std::string root) {
    if (args.size() < 2 || (args[1] != "keys" && args[1] != "screen") || (args[1] == "screen" && args.size() != 2) ||
        (args[1] == "keys" && args.size() < 3))
        return Usage("display takes \"keys <key> ...\" or \"screen\"");
    if (root.empty()) {
        const char* env = std::getenv("ZAVO_ROOT");
        root = env && *env ? env : "./station";
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    if (ec || !std::filesystem::is_directory(absolute / ".station", ec))
        return Usage("no station root at " + root + " (its .station folder is missing)");
    ::setenv("ZAVO_ROOT", absolute.c_str(), 1);
    std::string request = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        if (i2csim::DisplayKeyCode(args[i]) < 0) return Usage("\"" + args[i] + "\" is no key of the keypad");
        request += " " + args[i];
    }
    std::string answer;
    if (!i2csim::DisplayRequest(request, answer)) {
        std::fprintf(stderr, "zavo-devsim: %s\n", answer.c_str());
        return 1;
    }
    if (answer.rfind("ERROR ", 0) == 0) {
        std::fprintf(stderr, "zavo-devsim: %s", answer.c_str() + 6);
        return 1;
    }
    if (args[1] == "screen") std::fputs(answer.c_str(), stdout);
    return 0;
}

std::string Addresses(const std::vector<sim::SdiSensor>& sensors) {
    std::string a;
    for (const auto& s : sensors) a += (a.empty() ? "" : " ") + std::string(1, s.address);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::string root;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--root") {
            if (++i >= argc) return Usage("--root needs a folder");
            root = argv[i];
        } else if (a == "-h" || a == "--help") {
            return Usage("");
        } else {
            args.push_back(a);
        }
    }
    if (!args.empty() && args[0] == "display") return DisplayCommand(args, root);
    const bool telemetry = !args.empty() && devsim::IsTelemetrySimulator(args[0]);
    if (telemetry ? args.size() < 2 || args.size() > 3 : args.size() != 3) return Usage("");
    if (!telemetry && args[0] != "sdi12")
        return Usage("unknown simulator \"" + args[0] + "\" (known: sdi12, transmitter, cellular, sbd, alert, display)");
    const std::string port = args[1];

    // The station's root, before the platform first looks at it: it must be there already.
    if (root.empty()) {
        const char* env = std::getenv("ZAVO_ROOT");
        root = env && *env ? env : "./station";
    }
    if (root.size() >= 6 && root.compare(root.size() - 6, 6, "XXXXXX") == 0)
        return Usage("the root " + root + " is a template, not a station's root");
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    if (ec || !std::filesystem::is_directory(absolute / ".station", ec))
        return Usage("no station root at " + root + " (its .station folder is missing)");
    if (!std::filesystem::exists(absolute / ".station" / "ports", ec))
        return Usage("the station at " + root + " has no port map");
    ::setenv("ZAVO_ROOT", absolute.c_str(), 1);

    if (telemetry) {
        // The signals come to the simulator's wait only (the line threads inherit the mask).
        sigset_t ends;
        sigemptyset(&ends);
        sigaddset(&ends, SIGTERM);
        sigaddset(&ends, SIGINT);
        sigaddset(&ends, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &ends, nullptr);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        return devsim::RunTelemetrySimulator(args[0], port, args.size() > 2 ? args[2] : std::string(), ends);
    }

    const std::string line = sim::LineOfPort(AnsiToWide(port).c_str());
    if (line.empty()) return Usage(port + " is not on a simulated line in " + StationStateDir() + "/ports");

    Script script;
    script.path = args[2];
    std::vector<sim::SdiSensor> sensors;
    std::string error;
    if (!script.Read(sensors, error)) return Usage(error);

    // SIGTERM, SIGINT and SIGHUP come to the main thread's wait only (the threads inherit the mask).
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    sigaddset(&ends, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);

    sim::SdiBus bus;
    for (const auto& s : sensors) bus.Add(s);
    sim::RemoteLine remote(line, &bus);
    if (!remote.Start()) return Usage("the line \"" + line + "\" of " + port + " cannot be reached");
    std::fprintf(stderr, "zavo-devsim: SDI-12 sensors %s on %s (line %s of %s)\n", Addresses(sensors).c_str(),
                 port.c_str(), line.c_str(), StationRoot().c_str());

    bool connected = false;
    for (;;) {
        const struct timespec second {1, 0};
        const int sig = sigtimedwait(&ends, nullptr, &second);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) break;
        if (remote.Connected() != connected) {
            connected = !connected;
            std::fprintf(stderr, "zavo-devsim: %s %s\n", connected ? "attached to" : "waiting for the station on",
                         port.c_str());
        }
        if (script.Changed()) {
            std::vector<sim::SdiSensor> again;
            if (!script.Read(again, error)) {
                std::fprintf(stderr, "zavo-devsim: %s (the sensors keep their values)\n", error.c_str());
                continue;
            }
            for (const auto& s : again) {
                const bool known = bus.Update(s.address, [&](sim::SdiSensor& u) {
                    u.values = s.values;
                    u.seconds = s.seconds;
                    u.readyAfter = s.readyAfter;
                });
                if (!known) bus.Add(s);
            }
            std::fprintf(stderr, "zavo-devsim: %s read again\n", script.path.c_str());
        }
    }
    remote.Stop();
    std::fprintf(stderr, "zavo-devsim: detached from %s\n", port.c_str());
    return 0;
}
