/*
 * Runs one telemetry device simulator. RunTelemetrySimulator picks a Simulator subclass by kind
 * and attaches each of its devices, through a RemoteLine, to the simulated line mapped from its
 * port name. It then polls about every 200 ms until an ending signal comes. Each poll logs line
 * attach and detach and rereads the script file when its time or size changes. It applies the
 * script's settings on every successful read and each of its actions once, when the last line is
 * attached and the device is Ready. It then calls Report, whose per-simulator counters print only
 * the records added since the previous call.
 */
#include "telemetry.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/files/root.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/simline.h"
#include "platform/sim/alertreceiver.h"
#include "platform/sim/cellularmodem.h"
#include "platform/sim/corvanetx.h"
#include "platform/sim/iridiumsbd.h"
#include "platform/sim/remoteline.h"
#include "platform/sim/telemetryscript.h"
#include "platform/text/strings.h"

namespace devsim {
namespace {

// What a device received, as one printable line: backslash, CR, LF and bytes outside printable
// ASCII escaped (\\, \r, \n, \xNN).
std::string Printable(const std::string& bytes) {
    // Example: the bytes A, CR, 0x01 become A\r\x01, so each report stays on one output line
    // whatever the device received.
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\\') out += "\\\\";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            char hex[8];
            // %02X of an unsigned char always gives two hex digits, so 0x7F comes out as \x7F.
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

void Print(const std::string& line) {
    // Flushing at each line lets a reader on a pipe see each report as it happens, not when the
    // stdio buffer fills.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The script (platform/sim/telemetryscript.h): settings apply at every reading, actions once.
using Command = sim::TelemetryCommand;

// Tracks one script file by modification time and size, so the run loop rereads it only after it
// changes; an empty path stands for no script.
class ScriptFile {
public:
    explicit ScriptFile(std::string path) : m_path(std::move(path)) {}
    bool Empty() const { return m_path.empty(); }
    // False when the file cannot be stat'ed, so a script deleted during a run leaves the device
    // with what was last applied.
    bool Changed() const {
        if (m_path.empty()) return false;
        struct stat st;
        if (::stat(m_path.c_str(), &st) != 0) return false;
        return st.st_mtim.tv_sec != m_mtime.tv_sec || st.st_mtim.tv_nsec != m_mtime.tv_nsec || st.st_size != m_size;
    }
    // commands is cleared first, so it is empty after any failure; an empty path succeeds with no
    // commands.
    bool Read(const std::string& kind, std::vector<Command>& commands, std::string& error) {
        commands.clear();
        if (m_path.empty()) return true;
        struct stat st;
        if (::stat(m_path.c_str(), &st) != 0) {
            error = "cannot read " + m_path;
            return false;
        }
        // Time and size are recorded before the size and parse checks, so a broken file is
        // reported once per change rather than on every poll.
        m_mtime = st.st_mtim;
        m_size = st.st_size;
        // Scripts over 1 MiB (1 << 20 bytes) are refused before their text is read into memory.
        if (st.st_size > (1 << 20)) {
            error = m_path + " is too large for a script";
            return false;
        }
        std::ifstream in(m_path, std::ios::binary);
        if (!in) {
            error = "cannot read " + m_path;
            return false;
        }
        std::ostringstream text;
        text << in.rdbuf();
        if (!sim::ParseTelemetryScript(kind, text.str(), commands, error)) {
            error = m_path + ", " + error;
            return false;
        }
        return true;
    }

private:
    std::string m_path;
    struct timespec m_mtime {};
    // -1 differs from any real size, so Changed is true for an existing file until the first
    // successful stat in Read.
    off_t m_size = -1;
};

// One simulator kind: its lines, its script commands and what it prints.
class Simulator {
public:
    virtual ~Simulator() = default;
    // The ports and devices to attach (port name, device).
    virtual std::vector<std::pair<std::string, sim::Device*>> Lines() = 0;
    // A setting (at every reading) or an action not carried out before; the script's reader has
    // checked it.
    virtual void Apply(const Command& c) = 0;
    // Prints what came in since the last call.
    virtual void Report() = 0;
    virtual std::string Title() = 0;
    // Whether the actions can be carried out now.
    virtual bool Ready() { return true; }
};

// The transmitter hands back whole record lists; m_requests and m_sent count the entries already
// handled, so each Report prints only the new tail.
class Transmitter : public Simulator {
public:
    explicit Transmitter(std::string port) : m_port(std::move(port)) {}
    std::vector<std::pair<std::string, sim::Device*>> Lines() override { return {{m_port, &m_tx}}; }
    std::string Title() override { return "satellite transmitter"; }
    void Apply(const Command& c) override {
        if (c.word == "status") m_tx.SetStatusText(c.text);
        else if (c.word == "delay") m_tx.SetResponseDelay(c.number * sim::kMs);
    }
    void Report() override {
        const std::vector<sim::CorvaneRequest> requests = m_tx.Requests();
        for (; m_requests < requests.size(); ++m_requests) {
            const sim::CorvaneRequest& r = requests[m_requests];
            // Requests with a bad CRC or marked as repeats are skipped; opcodes other than the
            // four named print nothing, though the counter still moves past them.
            if (!r.crcGood || r.repeat) continue;
            const char* what = r.opcode == 216   ? "self-timed insert"
                               : r.opcode == 217 ? "self-timed append"
                               : r.opcode == 312 ? "random insert"
                               : r.opcode == 313 ? "random append"
                                                 : nullptr;
            if (what) Print(std::string(what) + ": " + Printable(r.data));
        }
        const std::vector<sim::CorvaneTransmission> sent = m_tx.Transmissions();
        for (; m_sent < sent.size(); ++m_sent) {
            const sim::CorvaneTransmission& t = sent[m_sent];
            const char* kind = t.kind == sim::CorvaneTransmission::SelfTimed ? "self-timed"
                               : t.kind == sim::CorvaneTransmission::Random  ? "random"
                                                                              : "test";
            // The transmitter's clock (universal time) at the transmission, to the nearest second.
            const int64_t ms = m_tx.ClockMs() - (platform::MonotonicNs() - t.time) / sim::kMs;
            // Example: a clock of 1,000,000,700 ms now and a transmission 1.2 s ago give ms =
            // 999,999,500; adding 500 before dividing rounds it to 1,000,000 s.
            const time_t seconds = static_cast<time_t>((ms + 500) / 1000);
            struct tm utc {};
            gmtime_r(&seconds, &utc);
            char when[32];
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
            Print(std::string("sent ") + kind + " on channel " + std::to_string(t.channel) + " at " + when + ": " +
                  Printable(t.data));
        }
    }

private:
    std::string m_port;
    sim::CorvaneTransmitter m_tx;
    size_t m_requests = 0, m_sent = 0;
};

// Exposes the three channels of one modem as COM<n>:, GPR<n>: and SMS<n>: with the same n; the
// order matters because the run loop waits for the last line, SMS, before carrying out actions.
class Cellular : public Simulator {
public:
    Cellular(int number, std::string port) : m_number(number), m_port(std::move(port)), m_modem(number) {}
    std::vector<std::pair<std::string, sim::Device*>> Lines() override {
        const std::string n = std::to_string(m_number);
        return {{"COM" + n + ":", &m_modem.Of(sim::CellularModem::Channel::Command)},
                {"GPR" + n + ":", &m_modem.Of(sim::CellularModem::Channel::Data)},
                {"SMS" + n + ":", &m_modem.Of(sim::CellularModem::Channel::Sms)}};
    }
    std::string Title() override { return "cellular modem"; }
    // An SMS waits until the station listens for new ones: its first session leaves the messages
    // stored before it unread.
    bool Ready() override { return m_modem.Setting("+CNMI") == "2,1"; }
    void Apply(const Command& c) override {
        if (c.word == "signal") {
            m_modem.SetSignal(static_cast<int>(c.number), 0);
        } else if (c.word == "sms") {
            const int index = m_modem.ReceiveSms(c.from, c.text);
            // The storage index returned by ReceiveSms is printed so the output can be matched
            // against the station reading that index.
            Print("sms from " + Printable(c.from) + " stored as " + std::to_string(index) + ": " + Printable(c.text));
        } else if (c.word == "ring") {
            m_modem.Ring();
        }
    }
    void Report() override {
        // Only the data channel's modem is asked for dialled numbers.
        const auto dialled = m_modem.Modem(sim::CellularModem::Channel::Data).Dialled();
        for (; m_dialled < dialled.size(); ++m_dialled) Print("dial " + Printable(dialled[m_dialled]));
        const auto sent = m_modem.Sent();
        for (; m_sent < sent.size(); ++m_sent)
            Print("sms to " + Printable(sent[m_sent].first) + ": " + Printable(sent[m_sent].second));
    }

private:
    int m_number;
    std::string m_port;
    sim::CellularModem m_modem;
    size_t m_dialled = 0, m_sent = 0;
};

class Sbd : public Simulator {
public:
    explicit Sbd(std::string port) : m_port(std::move(port)) {}
    std::vector<std::pair<std::string, sim::Device*>> Lines() override { return {{m_port, &m_modem}}; }
    std::string Title() override { return "Iridium SBD modem"; }
    void Apply(const Command& c) override {
        if (c.word == "signal") {
            m_modem.SetSignal(static_cast<int>(c.number));
        } else if (c.word == "session") {
            m_modem.SetSessionTime(c.number * sim::kMs);
        } else if (c.word == "mt") {
            m_modem.QueueMT(c.text);
            Print("gateway queued: " + Printable(c.text));
        } else if (c.word == "ring") {
            m_modem.RingAlert();
        }
    }
    void Report() override {
        const std::vector<std::string> delivered = m_modem.Delivered();
        // Deliveries are numbered from 1 in the output, in the order the gateway's list holds
        // them.
        for (; m_delivered < delivered.size(); ++m_delivered)
            Print("gateway received " + std::to_string(m_delivered + 1) + ": " + Printable(delivered[m_delivered]));
    }

private:
    std::string m_port;
    sim::IridiumSBD m_modem;
    size_t m_delivered = 0;
};

class Alert : public Simulator {
public:
    explicit Alert(std::string port) : m_port(std::move(port)) {}
    std::vector<std::pair<std::string, sim::Device*>> Lines() override { return {{m_port, &m_receiver}}; }
    std::string Title() override { return "ALERT receiver"; }
    void Apply(const Command& c) override {
        // The number is cast to DWORD as it stands; the usage text lists 300, 1200 and 2400.
        if (c.word == "baud") m_receiver.SetBaud(static_cast<DWORD>(c.number));
    }
    void Report() override {
        const std::vector<sim::AlertReceiver::Report> reports = m_receiver.Reports();
        for (; m_reports < reports.size(); ++m_reports)
            Print("report id " + std::to_string(reports[m_reports].id) + " value " +
                  std::to_string(reports[m_reports].value));
        // Fragments is a running total rather than a list, so it is printed only when it differs
        // from the last value printed, starting from 0.
        const size_t fragments = m_receiver.Fragments();
        if (fragments != m_fragments) {
            Print("fragments " + std::to_string(fragments));
            m_fragments = fragments;
        }
    }

private:
    std::string m_port;
    sim::AlertReceiver m_receiver;
    size_t m_reports = 0, m_fragments = 0;
};

// The port's number (COM<n>:), 0 when it is none.
int PortNumber(const std::string& port) {
    // Only the exact five-character form COM1: to COM9: is accepted; COM10: and com1: give 0,
    // which the caller reports as a bad port.
    if (port.size() < 5 || port.compare(0, 3, "COM") != 0 || port.back() != ':') return 0;
    const char digit = port[3];
    return port.size() == 5 && digit >= '1' && digit <= '9' ? digit - '0' : 0;
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "zavo-devsim: %s\n", why.c_str());
    // 2 is the exit status RunTelemetrySimulator returns for every fault it reports.
    return 2;
}

}  // namespace

bool IsTelemetrySimulator(const std::string& kind) {
    return sim::IsTelemetryKind(kind);
}

const char* TelemetryUsage() {
    return "       zavo-devsim transmitter <port> [<script>] [--root <folder>]\n"
           "       zavo-devsim cellular COM<n>: [<script>] [--root <folder>]\n"
           "       zavo-devsim sbd <port> [<script>] [--root <folder>]\n"
           "       zavo-devsim alert <port> [<script>] [--root <folder>]\n"
           "  transmitter: the satellite transmitter; prints the messages inserted and sent.\n"
           "    Script: status <text>, delay <ms>.\n"
           "  cellular: the cellular modem on COM<n>:, GPR<n>: and SMS<n>:; prints dials and the SMS sent.\n"
           "    Script: signal <rssi>, sms <from> <text> (a message arrives), ring.\n"
           "  sbd: the Iridium SBD modem; prints what its gateway received.\n"
           "    Script: signal <0-5>, session <ms>, mt <text> (queued at the gateway), ring.\n"
           "  alert: the ALERT receiver; prints each report decoded. Script: baud 300|1200|2400.\n"
           "  A script is read again when it changes: its settings apply again, and the actions\n"
           "  added to it (sms, mt, ring) are carried out. Output escapes \\r, \\n, \\\\ and \\xNN.\n";
}

int RunTelemetrySimulator(const std::string& kind, const std::string& port, const std::string& scriptPath,
                          const sigset_t& ends) {
    std::unique_ptr<Simulator> device;
    if (kind == "transmitter") device = std::make_unique<Transmitter>(port);
    else if (kind == "sbd") device = std::make_unique<Sbd>(port);
    else if (kind == "alert") device = std::make_unique<Alert>(port);
    else if (kind == "cellular") {
        const int n = PortNumber(port);
        if (n == 0) return Fail("the cellular modem's port is COM<n>: (1 to 9), not " + port);
        device = std::make_unique<Cellular>(n, port);
    } else {
        return Fail("unknown simulator \"" + kind + "\"");
    }

    std::vector<std::unique_ptr<sim::RemoteLine>> lines;
    std::vector<std::string> names;
    for (const auto& [name, d] : device->Lines()) {
        // Each port name is mapped to its simulated line; a port with none ends the run before any
        // line is started.
        const std::string line = sim::LineOfPort(AnsiToWide(name).c_str());
        if (line.empty()) return Fail(name + " is not on a simulated line in " + StationStateDir() + "/ports");
        lines.push_back(std::make_unique<sim::RemoteLine>(line, d));
        names.push_back(name + " (line " + line + ")");
    }

    ScriptFile script(scriptPath);
    std::vector<Command> commands;
    std::string error;
    if (!script.Read(kind, commands, error)) return Fail(error);
    // The actions of the script carried out so far (the first ones of the file).
    size_t actionsDone = 0;
    auto settings = [&] {
        for (const Command& c : commands)
            if (!c.action) device->Apply(c);
    };
    auto actions = [&] {
        size_t n = 0;
        for (const Command& c : commands)
            if (c.action && n++ >= actionsDone) device->Apply(c);
        actionsDone = std::max(actionsDone, n);
    };
    // Settings are applied before any line starts, so the device already has them when the station
    // first attaches.
    settings();

    for (size_t i = 0; i < lines.size(); ++i)
        if (!lines[i]->Start()) return Fail("the line of " + names[i] + " cannot be reached");
    std::string all;
    for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
    std::fprintf(stderr, "zavo-devsim: %s on %s of %s\n", device->Title().c_str(), all.c_str(),
                 StationRoot().c_str());

    // The actions go to the last line (the cellular modem's SMS channel), once the station has it.
    std::vector<bool> connected(lines.size(), false);
    // pending starts true so that actions in the first script run once the station first attaches.
    bool pending = true;
    for (;;) {
        const struct timespec tick {0, 200000000};
        // sigtimedwait waits up to 200 ms for a signal in ends; on timeout it returns -1 and the
        // poll goes on. A signal in ends other than SIGTERM, SIGINT or SIGHUP is taken and
        // ignored.
        const int sig = sigtimedwait(&ends, nullptr, &tick);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) break;
        for (size_t i = 0; i < lines.size(); ++i) {
            const bool now = lines[i]->Connected();
            // Only changes are logged, so each attach and each detach prints one line.
            if (now == connected[i]) continue;
            connected[i] = now;
            std::fprintf(stderr, "zavo-devsim: %s %s\n", now ? "attached to" : "waiting for the station on",
                         names[i].c_str());
            // A station that took the line again gets the actions not yet carried out.
            if (now && i + 1 == lines.size()) pending = true;
        }
        if (script.Changed()) {
            if (script.Read(kind, commands, error)) {
                // A successful read reapplies settings at once; actions are only marked pending,
                // so they wait for the same attach and Ready conditions as below.
                settings();
                pending = true;
                std::fprintf(stderr, "zavo-devsim: %s read again\n", scriptPath.c_str());
            } else {
                // After a failed read commands is empty, so the device keeps the settings last
                // applied and no new actions run until a read succeeds.
                std::fprintf(stderr, "zavo-devsim: %s (the script is not applied)\n", error.c_str());
            }
        }
        // Actions wait for the station: an SMS or a ring on a line with no port open is lost.
        if (pending && connected.back() && device->Ready()) {
            pending = false;
            actions();
        }
        // Report runs on every poll, about five times a second, whether or not anything arrived.
        device->Report();
    }
    for (auto& l : lines) l->Stop();
    // A final Report after the lines stop prints whatever was recorded after the last poll's
    // Report.
    device->Report();
    std::fprintf(stderr, "zavo-devsim: detached from %s\n", port.c_str());
    return 0;
}

}  // namespace devsim
