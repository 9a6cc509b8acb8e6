/*
 * Simulates a cellular modem with three channels: command, data and SMS. Each channel is a Port
 * that runs the Hayes command set of HayesModem and adds the cellular and SMS commands through
 * Extension. A Port also acts as the modem logic's FarEnd: it forwards calls to the line it is
 * attached to and records each command line and reply line in the shared transcript. The shared
 * state (settings, SIM and registration scripts, the SMS store, faults and counters) lives in
 * CellularModem behind m_mu, which ports take while already holding their own lock; ReceiveSms and
 * Ring take the line's lock before it. Power comes from the board's power requirement and an
 * optional relay, and each port resets itself when it sees the power change.
 */
#include "platform/sim/cellularmodem.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/board/board.h"

namespace sim {
namespace {

// Ctrl-Z ends an SMS text in Compose and Esc abandons it.
constexpr BYTE kCtrlZ = 26;
constexpr BYTE kEsc = 27;

// The settings that "=v" stores and "?" answers, with their values after a factory reset.
const std::map<std::string, std::string>& Defaults() {
    // Keys are upper-case command names, matching Extension's upper-casing before lookup; a + or #
    // name that is not here and not handled earlier answers ERROR.
    static const std::map<std::string, std::string> d = {
        {"#SELINT", "2"}, {"#BND", "0,0"}, {"#AUTOBND", "2"}, {"#PLMNMODE", "0"}, {"#ENS", "0"},
        {"+WS46", "25"},  {"+CMGF", "0"},  {"+IPR", "0"},     {"+ICF", "3"},      {"#FRWL", "0"},
        {"#GPRS", "0"},   {"+CSCS", "\"IRA\""}, {"+CSDH", "0"}, {"+CNMI", "0"},   {"+COPS", "0"},
        {"+CGDCONT", ""}};
    return d;
}

// compare clamps the length at the end of s, so an s shorter than at plus the prefix gives false.
bool Starts(const std::string& s, size_t at, const char* prefix) { return s.compare(at, std::strlen(prefix), prefix) == 0; }

char Prefix(CellularModem::Channel c) {
    using C = CellularModem::Channel;
    // C, G and S start the transcript lines of the command, data and SMS channels.
    return c == C::Command ? 'C' : c == C::Data ? 'G' : 'S';
}

// The key of a command's faults: its line up to "=" or "?", without spaces.
std::string Key(const std::string& line) {
    std::string key;
    // If there is neither '=' nor '?', the whole line is the key; for example "AT +CSQ?" gives
    // "AT+CSQ".
    for (char c : line.substr(0, line.find_first_of("=?")))
        if (c != ' ') key += c;
    return key;
}

}  // namespace

// One channel: the V.250 modem of sim::HayesModem with the cellular commands, behind a far end
// that records what it sends.
class CellularModem::Port : public HayesModem, private FarEnd {
public:
    Port(CellularModem& modem, Channel kind) : m_modem(modem), m_kind(kind) {
        // Only the data channel has a default dial result: CONNECT after 100 * kMs.
        if (kind == Channel::Data) SetDefaultDialResult(DialOutcome::Connect, 100 * kMs);
    }
    Channel Kind() const { return m_kind; }
    // The line this port is attached to, or null while it is detached.
    FarEnd* Far() { return m_inner; }

    // Device.
    void OnAttach(FarEnd& f, Nanos t) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        // m_inner is set before HayesModem::OnAttach, so any call the modem makes back through
        // this FarEnd already reaches the line.
        m_inner = &f;
        HayesModem::OnAttach(*this, t);
        // m_on is forced off and all four device lines are dropped, so Refresh starts from an
        // unpowered state; if power is present, it then resets the settings and raises CTS and
        // DSR.
        m_on = false;
        f.SetLines(0, kCts | kDsr | kDcd | kRi);
        Refresh(t);
    }
    void OnDetach(Nanos t) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        HayesModem::OnDetach(t);
        // m_inner is cleared only after the modem's detach, so its last calls still reach the
        // line; after that, Send and Refresh do nothing.
        m_inner = nullptr;
    }
    void OnPortOpen(FarEnd&, bool, Nanos t) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        Refresh(t);
    }
    void OnLines(FarEnd&, unsigned lines, unsigned changed, Nanos t) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        // DTR changes are recorded even while the modem is unpowered, but the Hayes logic only
        // sees line changes while it is powered.
        if (changed & kDtr) m_modem.Record(std::string(1, Prefix(m_kind)) + ": DTR " + ((lines & kDtr) ? "1" : "0"));
        Refresh(t);
        if (m_on) HayesModem::OnLines(*this, lines, changed, t);
    }
    void OnByte(FarEnd&, BYTE b, const LineSettings& s, Nanos t) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        Refresh(t);
        if (!m_on) return;
        // While an SMS text is being composed, every byte goes to Compose rather than the command
        // parser.
        if (m_composing) return Compose(b);
        Faults split;
        const bool command = State() == ModemState::Command || State() == ModemState::OnlineCommand;
        // In command states, characters are gathered up to the carriage return. At that point the
        // line is recorded and its fault is only peeked, because Extension takes it when the line
        // runs.
        if (command) {
            if (b == '\r') {
                m_modem.Record(std::string(1, Prefix(m_kind)) + "> " + m_line);
                split = m_modem.PeekFault(Key(m_line));
                m_line.clear();
            } else if (b != '\n') {
                m_line += static_cast<char>(b);
            }
        }
        // While an echo is to be split, what the channel sends waits for the line's end.
        m_hold = command && m_modem.SplitArmed();
        // Marks which byte is the echo, so Send can count it instead of recording it as a reply.
        m_echoByte = Echo() ? b : -1;
        HayesModem::OnByte(*this, b, s, t);
        m_echoByte = -1;
        m_hold = false;
        // Only a carriage return flushes held output, and only if something was held.
        if (b != '\r') return;
        const size_t echoed = m_echoLength;
        m_echoLength = 0;
        if (m_held.empty()) return;
        std::string out;
        out.swap(m_held);
        if (split.fault == Fault::SplitEcho) {
            // The first part is half the output, but at most half the echo plus one. With a
            // 7-character echo and 12 bytes held, half = min(6, 4) = 4, and the other 8 bytes go
            // out after split.delay.
            const size_t half = std::min(out.size() / 2, echoed / 2 + 1);
            m_inner->Send(out.data(), half);
            m_splitRest = out.substr(half);
            WakeAt(t + split.delay);
        } else {
            m_inner->Send(out.data(), out.size());
        }
    }
    void OnTimer(FarEnd&, Nanos t) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        if (!m_on) return;
        // Each wake-up does the first pending item in this order: a slowed SMS prompt, the rest of
        // a split echo, a delayed command, and then the modem's own timers.
        if (m_promptDue) {
            m_promptDue = false;
            Send("> ");
            return;
        }
        if (!m_splitRest.empty()) {
            m_inner->Send(m_splitRest.data(), m_splitRest.size());
            m_splitRest.clear();
            return;
        }
        if (!m_delayed.empty()) {
            std::string line;
            line.swap(m_delayed);
            // m_bypass makes Extension skip the fault lookup, so the delayed line is not faulted
            // again when it runs.
            m_bypass = true;
            Execute(*this, line, t);
            m_bypass = false;
            return;
        }
        HayesModem::OnTimer(*this, t);
    }

    // Unsolicited lines (SMS channel).
    void Unsolicited(const std::string& text) {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        if (m_on && m_inner) Send("\r\n" + text + "\r\n");
    }
    void PulseRing() {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        if (!m_on || !m_inner) return;
        // RI is raised and dropped within one call, making a single pulse.
        m_inner->SetLines(kRi, 0);
        m_inner->SetLines(0, kRi);
    }

protected:
    Ext Extension(FarEnd& f, const std::string& line, size_t& i, Nanos t) override;

private:
    // ---- FarEnd: everything goes to the line; what is sent is recorded line by line ----
    std::recursive_mutex& Lock() override { return m_inner->Lock(); }
    Nanos Now() override { return m_inner->Now(); }
    void Send(const void* data, size_t n, unsigned errors = 0) override {
        if (!m_inner) return;
        const char* p = static_cast<const char*>(data);
        // While holding, output collects in m_held, and OnByte sends it at the carriage return.
        if (m_hold)
            m_held.append(p, n);
        else
            m_inner->Send(data, n, errors);
        // Only a single-byte send equal to the marked byte counts as the echo, and only once per
        // input byte; it is not recorded.
        if (m_echoByte >= 0 && n == 1 && static_cast<BYTE>(p[0]) == m_echoByte) {
            m_echoByte = -1;  // the echo is not a reply
            ++m_echoLength;
            return;
        }
        // Output in data mode is not recorded.
        if (State() == ModemState::Online) return;
        // Output is recorded line by line: CR or LF ends a line, and empty lines are skipped.
        for (size_t k = 0; k < n; ++k) {
            if (p[k] == '\r' || p[k] == '\n') {
                if (!m_out.empty()) m_modem.Record(std::string(1, Prefix(m_kind)) + "< " + m_out);
                m_out.clear();
            } else {
                m_out += p[k];
            }
        }
        // The SMS prompt has no line end, so it is recorded as soon as it is complete.
        if (m_out == "> ") {
            m_modem.Record(std::string(1, Prefix(m_kind)) + "< > ");
            m_out.clear();
        }
    }
    using FarEnd::Send;
    void SendBreak(Nanos length) override { m_inner->SendBreak(length); }
    size_t Pending() override { return m_inner->Pending(); }
    void DropPending() override { m_inner->DropPending(); }
    void SetLines(unsigned set, unsigned clear) override { m_inner->SetLines(set, clear); }
    unsigned Lines() override { return m_inner->Lines(); }
    bool StationBreak() override { return m_inner->StationBreak(); }
    LineSettings StationSettings() override { return m_inner->StationSettings(); }
    void SetSettings(const LineSettings& s) override { m_inner->SetSettings(s); }
    void FollowStation() override { m_inner->FollowStation(); }
    int UartMode() override { return m_inner->UartMode(); }
    bool PortOpen() override { return m_inner->PortOpen(); }
    void WakeAt(Nanos t) override { m_inner->WakeAt(t); }

    // Looks at the power and sets CTS and DSR after it.
    void Refresh(Nanos t) {
        if (!m_inner) return;
        const bool on = m_modem.Powered();
        {
            // The power-on time is kept in the modem and shared by all three ports. The first port
            // to see power sets it, and any port that sees power off sets it back to -1, which
            // +CREG reads as 0 elapsed.
            std::lock_guard<std::recursive_mutex> g(m_modem.m_mu);
            if (on && m_modem.m_poweredAt < 0) m_modem.m_poweredAt = t;
            if (!on) m_modem.m_poweredAt = -1;
        }
        // Everything below runs only when the power changes, clearing all of the port's partial
        // input and pending output.
        if (on == m_on) return;
        m_on = on;
        m_line.clear();
        m_composing = false;
        m_promptDue = false;
        m_delayed.clear();
        m_held.clear();
        m_splitRest.clear();
        m_echoLength = 0;
        if (on) {
            // Power-up resets the settings and raises CTS and DSR; power-down drops all four
            // device lines.
            ResetSettings();
            m_inner->SetLines(kCts | kDsr, 0);
        } else {
            m_inner->SetLines(0, kCts | kDsr | kDcd | kRi);
        }
    }

    // The text of a message being sent, to Ctrl-Z (Esc cancels).
    void Compose(BYTE b) {
        // With echo on, text bytes are echoed, but Ctrl-Z and Esc are not.
        if (Echo() && b != kCtrlZ && b != kEsc) m_inner->Send(&b, 1);
        if (b == kEsc) {
            m_composing = false;
            m_text.clear();
            m_modem.Record(std::string(1, Prefix(m_kind)) + "> <Esc>");
            ReplyOk(*this);
            return;
        }
        if (b != kCtrlZ) {
            m_text += static_cast<char>(b);
            return;
        }
        m_composing = false;
        m_modem.Record(std::string(1, Prefix(m_kind)) + "> " + m_text + "<Ctrl-Z>");
        int mr;
        {
            std::lock_guard<std::recursive_mutex> g(m_modem.m_mu);
            m_modem.m_sent.emplace_back(m_number, m_text);
            // The text is stored with its number, and the next reference from m_mr is reported as
            // +CMGS.
            mr = ++m_modem.m_mr;
        }
        m_text.clear();
        Info(*this, "+CMGS: " + std::to_string(mr));
        ReplyOk(*this);
    }

    CellularModem& m_modem;
    const Channel m_kind;
    FarEnd* m_inner = nullptr;
    bool m_on = false;
    std::string m_line, m_out;
    // The byte expected as the echo of the current input, or -1 when none is expected.
    int m_echoByte = -1;
    bool m_hold = false;
    std::string m_held, m_splitRest;
    size_t m_echoLength = 0;
    // Set by a SlowPrompt fault and used once, by the next +CMGS.
    Nanos m_promptDelay = 0;
    bool m_composing = false, m_promptDue = false, m_bypass = false;
    std::string m_number, m_text, m_delayed;
};

HayesModem::Ext CellularModem::Port::Extension(FarEnd& f, const std::string& line, size_t& i, Nanos t) {
    CellularModem& m = m_modem;
    // The fault is taken only when i is 2, and never for a line that OnTimer is replaying after a
    // Delay fault.
    if (i == 2 && !m_bypass) {
        // Faults belong to the whole line: its text up to "=" or "?".
        const Faults fault = m.TakeFault(Key(line));
        switch (fault.fault) {
        // Silent gives no reply, Error gives ERROR, and Delay keeps the line to run it from
        // OnTimer after the delay.
        case Fault::Silent: return Ext::Done;
        case Fault::Error: return Ext::Error;
        case Fault::Delay:
            m_delayed = line;
            WakeAt(t + fault.delay);
            return Ext::Done;
        // SlowPrompt does not stop the command; it only delays the next SMS prompt.
        case Fault::SlowPrompt:
            m_promptDelay = fault.delay;
            break;
        default: break;
        }
    }
    const char c = line[i];
    // &F resets the settings, &P is accepted and ignored, and &W counts a save; each skips its
    // trailing digits.
    if (c == '&' && i + 1 < line.size() && (line[i + 1] == 'F' || line[i + 1] == 'f')) {
        // A factory profile (&F0, &F1).
        i += 2;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        ResetSettings();
        return Ext::Ok;
    }
    if (c == '&' && i + 1 < line.size() && (line[i + 1] == 'P' || line[i + 1] == 'p')) {
        i += 2;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        return Ext::Ok;
    }
    if (c == '&' && i + 1 < line.size() && (line[i + 1] == 'W' || line[i + 1] == 'w')) {
        i += 2;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        std::lock_guard<std::recursive_mutex> g(m.m_mu);
        ++m.m_saves;
        return Ext::Ok;
    }
    // Several digits may follow one I; only 3 and 4 answer anything, and the other digits are
    // accepted without output.
    if (c == 'I' || c == 'i') {
        ++i;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
            const char n = line[i++];
            std::lock_guard<std::recursive_mutex> g(m.m_mu);
            if (n == '3') Info(f, "Telit");
            if (n == '4') Info(f, m.m_model);
        }
        return Ext::Ok;
    }
    // Anything that does not start with + or # is left to HayesModem.
    if (c != '+' && c != '#') return Ext::NotMine;

    // An extended command runs to the next ';'.
    size_t end = line.find(';', i);
    if (end == std::string::npos) end = line.size();
    const std::string cmd = line.substr(i, end - i);
    // i moves past the ';': "+CSQ;+CREG?" gives cmd "+CSQ" and leaves i at "+CREG?".
    i = end < line.size() ? end + 1 : end;
    const size_t op = cmd.find_first_of("=?");
    std::string name = cmd.substr(0, op);
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // "+CMGF=1" gives set with arg "1", and "+CMGF?" gives query; a bare name is neither. Names
    // are upper-cased, but arguments are kept as typed.
    const bool query = op != std::string::npos && cmd[op] == '?';
    const std::string arg = op != std::string::npos && cmd[op] == '=' ? cmd.substr(op + 1) : std::string();
    const bool set = op != std::string::npos && cmd[op] == '=';

    std::unique_lock<std::recursive_mutex> g(m.m_mu);
    // The SIM is ready when no SIM state is scripted and either no PIN is set or the PIN has been
    // entered.
    const bool simReady = m.m_simState.empty() && (m.m_pin.empty() || m.m_unlocked);
    // #REBOOT restarts the power-on clock, so registration scripts run again from zero, and it
    // locks the SIM again.
    if (name == "#REBOOT") {
        ++m.m_reboots;
        m.m_poweredAt = t;
        m.m_unlocked = false;
        g.unlock();
        ReplyOk(f);
        ResetSettings();
        return Ext::Done;
    }
    if (name == "+CPIN") {
        if (query) {
            // A scripted SIM state is answered as it is; otherwise the answer is READY or SIM PIN.
            Info(f, !m.m_simState.empty() ? m.m_simState : simReady ? "+CPIN: READY" : "+CPIN: SIM PIN");
            return Ext::Ok;
        }
        std::string pin = arg;
        if (pin.size() >= 2 && pin.front() == '"' && pin.back() == '"') pin = pin.substr(1, pin.size() - 2);
        // Quotes around the PIN are removed first. The PIN is refused when a SIM state is
        // scripted, when no PIN is set, or when it differs.
        if (!m.m_simState.empty() || m.m_pin.empty() || pin != m.m_pin) return Ext::Error;
        m.m_unlocked = true;
        return Ext::Ok;
    }
    if (name == "+CREG" || name == "+CGREG") {
        // Set forms are accepted but not stored; a bare +CREG or +CGREG is an error.
        if (!query) return set ? Ext::Ok : Ext::Error;
        const Nanos since = m.m_poweredAt < 0 ? 0 : t - m.m_poweredAt;
        // RegState picks the scripted state for the time since power-up; without a ready SIM the
        // state is 0.
        const std::string state = simReady ? m.RegState(name == "+CREG" ? m.m_creg : m.m_cgreg, since) : "0";
        Info(f, name + ": 0," + state);
        return Ext::Ok;
    }
    if (name == "+CSQ") {
        Info(f, "+CSQ: " + std::to_string(m.m_rssi) + "," + std::to_string(m.m_ber));
        return Ext::Ok;
    }
    if (name == "#SERVINFO") {
        Info(f, m.m_servinfo);
        return Ext::Ok;
    }
    if (name == "+CGMR") {
        Info(f, m.m_firmware);
        return Ext::Ok;
    }
    if (name == "+COPS") {
        std::string& v = m.m_settings["+COPS"];
        if (v.empty()) v = "0";
        if (query) {
            Info(f, "+COPS: " + v);
            return Ext::Ok;
        }
        // Only "0", or an argument that starts with 1,0 and a quote, is accepted and stored.
        if (arg != "0" && !Starts(arg, 0, "1,0,\"")) return Ext::Error;
        v = arg;
        return Ext::Ok;
    }
    if (name == "+CMGF" && query && !simReady) {
        // The SIM is not usable yet.
        Info(f, "+CMS ERROR: 311");
        return Ext::Done;
    }
    if (name == "+CMGR" || name == "+CMGD" || name == "+CMGS" || name == "+CMGL") {
        if (!simReady) {
            Info(f, "+CMS ERROR: 311");
            return Ext::Done;
        }
        if (name == "+CMGR") {
            // atoi gives 0 for a non-number, and 0 is never an index, because ReceiveSms numbers
            // from 1.
            auto it = m.m_store.find(std::atoi(arg.c_str()));
            if (it == m.m_store.end()) {
                Info(f, "+CMS ERROR: 321");
                return Ext::Done;
            }
            std::string header = std::string("+CMGR: \"") + (it->second.read ? "REC READ" : "REC UNREAD") +
                                 "\",\"" + it->second.from + "\",,\"" + it->second.time + "\"";
            // +CSDH=1 shows the rest of the header, down to the text's length.
            auto csdh = m.m_settings.find("+CSDH");
            if (csdh != m.m_settings.end() && csdh->second == "1")
                header += ",145,4,0,0,\"+15550000\",145," + std::to_string(it->second.text.size());
            Info(f, header);
            f.Send(it->second.text + "\r\n");
            // Reading marks the message, so a second +CMGR shows REC READ.
            it->second.read = true;
            return Ext::Ok;
        }
        if (name == "+CMGD" && arg == "?") {
            // The test form lists the stored indexes and the delete flags.
            std::string list;
            // The store is a map, so indexes are listed in ascending order, for example
            // (1,3),(0-4).
            for (const auto& [index, sms] : m.m_store) list += (list.empty() ? "" : ",") + std::to_string(index);
            Info(f, "+CMGD: (" + list + "),(0-4)");
            return Ext::Ok;
        }
        if (name == "+CMGD") {
            const int index = std::atoi(arg.c_str());
            // An argument containing ",4" clears the whole store; otherwise the one index is
            // erased, and a missing index changes nothing.
            if (arg.find(",4") != std::string::npos)
                m.m_store.clear();
            else
                m.m_store.erase(index);
            return Ext::Ok;
        }
        if (name == "+CMGS") {
            std::string number = arg;
            if (number.size() >= 2 && number.front() == '"' && number.back() == '"')
                number = number.substr(1, number.size() - 2);
            if (number.empty()) return Ext::Error;
            m_number = number;
            m_text.clear();
            m_composing = true;
            // With SlowPrompt armed, the prompt waits for OnTimer, and the delay is used only
            // once.
            if (m_promptDelay > 0) {
                m_promptDue = true;
                WakeAt(t + m_promptDelay);
                m_promptDelay = 0;
            } else {
                Send("> ");
            }
            return Ext::Done;
        }
        return Ext::Error;
    }
    // Other names are plain settings from Defaults. A query answers the stored value or the
    // default, and a set stores the argument unchecked.
    auto d = Defaults().find(name);
    if (d == Defaults().end()) return Ext::Error;
    if (query) {
        auto it = m.m_settings.find(name);
        Info(f, name + ": " + (it != m.m_settings.end() ? it->second : d->second));
        return Ext::Ok;
    }
    if (!set) return Ext::Error;
    m.m_settings[name] = arg;
    return Ext::Ok;
}

// ---- the modem ----

CellularModem::CellularModem(int port) : m_port(port) {
    // Of, Modem and Commands index m_ports by the Channel's value, so these slots follow that
    // order.
    m_ports[0] = new Port(*this, Channel::Command);
    m_ports[1] = new Port(*this, Channel::Data);
    m_ports[2] = new Port(*this, Channel::Sms);
}

CellularModem::~CellularModem() {
    // Detaching first keeps any line from calling a port while it is being deleted.
    Detach();
    for (Port* p : m_ports) delete p;
}

Device& CellularModem::Of(Channel c) { return *m_ports[static_cast<int>(c)]; }
HayesModem& CellularModem::Modem(Channel c) { return *m_ports[static_cast<int>(c)]; }

bool CellularModem::AttachToPorts() {
    // Channel k is attached to its prefix plus the modem's number; for port 3 the data channel is
    // GPR3:. Any failure detaches all three channels.
    const wchar_t* kinds[] = {L"COM", L"GPR", L"SMS"};
    for (int k = 0; k < 3; ++k) {
        wchar_t name[16];
        std::swprintf(name, 16, L"%ls%d:", kinds[k], m_port);
        if (!AttachToPort(name, m_ports[k])) {
            Detach();
            return false;
        }
    }
    return true;
}

void CellularModem::Detach() {
    for (Port* p : m_ports) sim::Detach(p);
}

void CellularModem::SetRelay(std::function<bool()> on) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_relay = std::move(on);
}

bool CellularModem::Powered() {
    wchar_t name[16];
    std::swprintf(name, 16, L"COM%d:", m_port);
    // Power needs a power requirement on the command port's name. The relay is copied under the
    // lock and called outside it, and having no relay means powered.
    if (board::PowerRequirementCount(name) <= 0) return false;
    std::function<bool()> relay;
    {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        relay = m_relay;
    }
    return !relay || relay();
}

void CellularModem::SetPin(const std::string& pin) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_pin = pin;
    // A new PIN locks the SIM again.
    m_unlocked = false;
}

void CellularModem::SetSimState(const std::string& state) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_simState = state;
}

void CellularModem::SetRegistration(std::vector<std::pair<Nanos, int>> creg, std::vector<std::pair<Nanos, int>> cgreg) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_creg = std::move(creg);
    m_cgreg = std::move(cgreg);
}

void CellularModem::SetSignal(int rssi, int ber) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_rssi = rssi;
    m_ber = ber;
}

void CellularModem::SetServInfo(const std::string& reply) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_servinfo = reply;
}

void CellularModem::SetFirmware(const std::string& version) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_firmware = version;
}

void CellularModem::SetModel(const std::string& model) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_model = model;
}

void CellularModem::SetSetting(const std::string& name, const std::string& value) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_settings[name] = value;
}

std::string CellularModem::Setting(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    auto it = m_settings.find(name);
    if (it != m_settings.end()) return it->second;
    auto d = Defaults().find(name);
    return d != Defaults().end() ? d->second : std::string();
}

void CellularModem::SetFault(const std::string& command, Fault fault, Nanos delay, int count) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_faults[command] = Faults{fault, delay, count};
}

CellularModem::Faults CellularModem::TakeFault(const std::string& command) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    auto it = m_faults.find(command);
    // A count of 0 means the fault is used up; a negative count is never decremented, so that
    // fault applies every time.
    if (it == m_faults.end() || it->second.count == 0) return Faults{};
    Faults f = it->second;
    if (it->second.count > 0) --it->second.count;
    return f;
}

CellularModem::Faults CellularModem::PeekFault(const std::string& command) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    auto it = m_faults.find(command);
    // Same lookup as TakeFault, but the count is left unchanged.
    return it == m_faults.end() || it->second.count == 0 ? Faults{} : it->second;
}

bool CellularModem::SplitArmed() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // Any live SplitEcho fault makes a port hold its command-state output until the carriage
    // return, whatever the command is.
    for (const auto& [command, f] : m_faults)
        if (f.fault == Fault::SplitEcho && f.count != 0) return true;
    return false;
}

void CellularModem::SetDialResult(const std::string& number, DialOutcome outcome, Nanos delay) {
    m_ports[1]->SetDialResult(number, outcome, delay);
}

std::string CellularModem::RegState(const std::vector<std::pair<Nanos, int>>& script, Nanos since) {
    int state = 0;
    // The last entry in vector order with at <= since wins. With {(0, 2), (5 s, 1)} and since = 3
    // s the state is 2; with no matching entry it is 0.
    for (const auto& [at, s] : script)
        if (at <= since) state = s;
    return std::to_string(state);
}

int CellularModem::ReceiveSms(const std::string& from, const std::string& text) {
    Port* sms = m_ports[2];
    FarEnd* far = sms->Far();
    std::unique_lock<std::recursive_mutex> line;
    // The line's lock is taken before m_mu, the same order the ports use, so the announcement can
    // be sent on the line.
    if (far) line = std::unique_lock<std::recursive_mutex>(far->Lock());
    int index = 1;
    bool announce;
    {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        while (m_store.count(index)) ++index;
        m_store[index] = Sms{from, "26/03/03,12:00:00+00", text, false};
        auto it = m_settings.find("+CNMI");
        // Only a +CNMI setting of exactly "2,1" announces a new message.
        announce = it != m_settings.end() && it->second == "2,1";
    }
    if (announce && far) sms->Unsolicited("+CMTI: \"SM\"," + std::to_string(index));
    return index;
}

void CellularModem::Ring() {
    Port* sms = m_ports[2];
    FarEnd* far = sms->Far();
    if (!far) return;
    // The ring pulse and the RING text are sent under one hold of the line's lock.
    std::lock_guard<std::recursive_mutex> line(far->Lock());
    sms->PulseRing();
    sms->Unsolicited("RING");
}

std::map<int, CellularModem::Sms> CellularModem::Store() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_store;
}

std::vector<std::pair<std::string, std::string>> CellularModem::Sent() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_sent;
}

void CellularModem::Record(const std::string& line) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_transcript.push_back(line);
}

std::vector<std::string> CellularModem::Transcript() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_transcript;
}

std::vector<std::string> CellularModem::Commands(Channel c) { return m_ports[static_cast<int>(c)]->Commands(); }

int CellularModem::Saves() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_saves;
}

int CellularModem::Reboots() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_reboots;
}

}  // namespace sim
