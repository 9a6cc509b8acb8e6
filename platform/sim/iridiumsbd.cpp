/*
 * Simulates an Iridium SBD modem on a simulated serial line, driven by the line's byte and timer
 * callbacks. OnByte collects CR-terminated command lines for Execute, or, after +SBDWB, collects a
 * counted binary block until its checksum arrives. Every reply goes through Answer, which sends it
 * at once or queues it in m_pending when a delay applies. OnTimer flushes due replies and ends a
 * stalled data block, and Schedule re-arms the wake-up for both. Public calls take the line's lock
 * before m_mu, and all callbacks run under m_mu.
 */
#include "platform/sim/iridiumsbd.h"

#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

// Characters past this length are dropped, but the shortened line still runs when its CR arrives.
constexpr size_t kMaxLine = 512;
constexpr Nanos kDataTimeout = 60000 * kMs;  // +SBDWB gives up on missing bytes after 60 s

// The modem's fixed settings; OnByte also uses them to reframe each incoming byte.
LineSettings ModemSettings() {
    LineSettings s;
    s.baud = 19200;
    s.dataBits = 8;
    s.parity = 0;
    s.stopBits = 0;
    return s;
}

// Renders bytes for the transcript: CR and LF as \r and \n, and other bytes outside 32..126 as
// \xHH, so "AT\r" becomes "AT\\r".
std::string Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 32 || c > 126) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Uppercases ASCII letters only, so that script keys and received lines compare without regard to
// case.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

// Keeping 16 bits matters for long blocks: 340 bytes of 0xFF sum to 86700, which does not fit in
// 16 bits. For "AB" the sum is 65+66=131, sent as 0x00 0x83.
unsigned IridiumSBD::Checksum(const std::string& bytes) {
    unsigned sum = 0;
    for (unsigned char c : bytes) sum += c;
    return sum & 0xFFFFu;
}

// ---- script ----

void IridiumSBD::QueueMOStatus(std::vector<int> statuses) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    for (int s : statuses) m_moStatuses.push_back(s);
}

// Messages longer than kMaxMT are cut to kMaxMT bytes.
void IridiumSBD::QueueMT(const std::string& message) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_gateway.push_back(message.substr(0, kMaxMT));
}

void IridiumSBD::SetSessionTime(Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_sessionTime = t;
}

void IridiumSBD::SetReplyDelay(const std::string& command, Nanos delay) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // The key is the whole command line including "AT", uppercased as Execute does, so "at+csq"
    // and "AT+CSQ" match the same entry.
    m_delays[Upper(command)] = delay;
}

void IridiumSBD::SetFault(const std::string& command, Fault fault, int count) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_faults[Upper(command)] = FaultEntry{fault, count};
}

void IridiumSBD::SetReply(const std::string& command, const std::string& text) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_replies[Upper(command)] = text;
}

void IridiumSBD::SetSignal(int quality) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_signal = quality;
}

void IridiumSBD::SetSystemTime(long long ticks) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_ticks = ticks;
}

void IridiumSBD::UseRI(bool ri) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_useRI = ri;
}

// m_far is read under m_mu alone, and then the line's lock is taken before m_mu to keep the lock
// order. m_far is checked again because the device may have been detached in between. The alert
// does not look at m_ringAlerts and has no OK after it.
void IridiumSBD::RingAlert() {
    FarEnd* far = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        far = m_far;
    }
    if (!far) return;
    std::lock_guard<std::recursive_mutex> line(far->Lock());
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (!m_far) return;
    SetRingLine(*m_far, true);
    Answer(*m_far, m_far->Now(), "\r\nSBDRING\r\n");
}

// ---- records ----

std::vector<std::string> IridiumSBD::Commands() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_commands;
}

std::vector<std::string> IridiumSBD::Delivered() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_delivered;
}

std::string IridiumSBD::MOBuffer() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_mo;
}

std::string IridiumSBD::MTBuffer() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_mt;
}

int IridiumSBD::MOMSN() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_momsn;
}

int IridiumSBD::MTMSN() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_mtmsn;
}

bool IridiumSBD::RingLine() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_ringLine;
}

bool IridiumSBD::RingAlertsEnabled() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_ringAlerts;
}

std::vector<std::string> IridiumSBD::Transcript() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_transcript;
}

std::string IridiumSBD::Received() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_received;
}

// ---- the line ----

void IridiumSBD::OnAttach(FarEnd& f, Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = &f;
    f.SetSettings(ModemSettings());
    f.SetLines(kCts | kDsr, 0);
}

// Drops queued replies, any half-typed line and data mode. The MO and MT buffers, the counters,
// echo and the records survive a detach.
void IridiumSBD::OnDetach(Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = nullptr;
    m_pending.clear();
    m_line.clear();
    m_inData = false;
}

// Turning the line on raises only the chosen bit, DCD or RI. Turning it off drops both, so
// switching UseRI while the line is up still clears it.
void IridiumSBD::SetRingLine(FarEnd& f, bool on) {
    m_ringLine = on;
    const unsigned bit = m_useRI ? kRi : kDcd;
    if (on)
        f.SetLines(bit, 0);
    else
        f.SetLines(0, kDcd | kRi);
}

// The transcript gets the reply when it is queued, not when it goes out. A reply goes out directly
// only when it has no delay and nothing is waiting. Otherwise it is queued no earlier than the
// last pending entry, so order holds. For example, a reply delayed 500 ms at t=0 is due at 500. An
// undelayed reply at t=100 would be due at 100 but waits until 500.
void IridiumSBD::Answer(FarEnd& f, Nanos t, const std::string& bytes, Nanos delay) {
    if (bytes.empty()) return;
    m_transcript.push_back("< " + Printable(bytes));
    if (delay <= 0 && m_pending.empty()) {
        f.Send(bytes.data(), bytes.size());
        return;
    }
    // Keeps the order of replies behind a delayed one.
    Nanos at = t + (delay > 0 ? delay : 0);
    if (!m_pending.empty() && m_pending.back().at > at) at = m_pending.back().at;
    m_pending.push_back(Pending{at, bytes});
    Schedule(f);
}

void IridiumSBD::Framed(FarEnd& f, Nanos t, const std::string& text, Nanos delay) {
    Answer(f, t, "\r\n" + text + "\r\n\r\nOK\r\n", delay);
}

void IridiumSBD::Ok(FarEnd& f, Nanos t, Nanos delay) { Answer(f, t, "\r\nOK\r\n", delay); }

void IridiumSBD::Error(FarEnd& f, Nanos t, Nanos delay) { Answer(f, t, "\r\nERROR\r\n", delay); }

// Wakes at the earlier of the data-block deadline and the first pending reply. The queue is kept
// in due order, so its front is the earliest.
void IridiumSBD::Schedule(FarEnd& f) {
    Nanos next = m_dataDeadline;
    if (!m_pending.empty() && m_pending.front().at < next) next = m_pending.front().at;
    f.WakeAt(next);
}

// Sends every reply due by t. A block still unfinished at its deadline ends with result '1'.
void IridiumSBD::OnTimer(FarEnd& f, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    while (!m_pending.empty() && m_pending.front().at <= t) {
        f.Send(m_pending.front().bytes.data(), m_pending.front().bytes.size());
        m_pending.pop_front();
    }
    if (m_inData && t >= m_dataDeadline) EndData(f, t, '1');
    Schedule(f);
}

// In data mode bytes are neither echoed nor filtered for garbling and may include CR. After n body
// bytes plus two checksum bytes, high byte first, the block is judged. A garbled byte outside data
// mode is dropped before echo. LF is ignored and CR ends the line.
void IridiumSBD::OnByte(FarEnd& f, BYTE raw, const LineSettings& sent, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    unsigned errors = 0;
    const BYTE b = Reframe(raw, sent, ModemSettings(), errors);
    m_received.push_back(static_cast<char>(b));
    if (m_inData) {
        m_data.push_back(static_cast<char>(b));
        if (m_data.size() == m_dataLength + 2) {
            const std::string body = m_data.substr(0, m_dataLength);
            const unsigned sum = (static_cast<unsigned char>(m_data[m_dataLength]) << 8) |
                                 static_cast<unsigned char>(m_data[m_dataLength + 1]);
            if (sum == Checksum(body)) {
                m_mo = body;
                EndData(f, t, '0');
            } else {
                EndData(f, t, '2');
            }
        }
        return;
    }
    if (errors) return;  // a garbled character is lost
    if (m_echo) f.Send(&b, 1);
    if (b == '\n') return;
    if (b != '\r') {
        if (m_line.size() < kMaxLine) m_line.push_back(static_cast<char>(b));
        return;
    }
    std::string line;
    line.swap(m_line);
    m_transcript.push_back("> " + Printable(line));
    m_commands.push_back(line);
    Execute(f, line, t);
}

// The whole block goes into the transcript as one "> " entry. The result digit is framed with OK,
// for example "\r\n0\r\n\r\nOK\r\n".
void IridiumSBD::EndData(FarEnd& f, Nanos t, char result) {
    m_transcript.push_back("> " + Printable(m_data));
    m_inData = false;
    m_data.clear();
    m_dataDeadline = kNever;
    Framed(f, t, std::string(1, result));
    Schedule(f);
}

// The lookup order is the reply delay, then a fault, then a scripted reply, and only then the
// built-in commands. A fault with count -1 never runs out, and a count of 0 is spent. Fault::None
// still uses up a count and falls through. Scripted replies skip the "AT" prefix check.
void IridiumSBD::Execute(FarEnd& f, const std::string& line, Nanos t) {
    const std::string cmd = Upper(line);
    if (cmd.empty()) return;
    Nanos delay = 0;
    if (auto d = m_delays.find(cmd); d != m_delays.end()) delay = d->second;
    if (auto it = m_faults.find(cmd); it != m_faults.end() && it->second.count != 0) {
        if (it->second.count > 0) --it->second.count;
        if (it->second.fault == Fault::Silent) return;
        if (it->second.fault == Fault::Error) return Error(f, t, delay);
    }
    if (auto r = m_replies.find(cmd); r != m_replies.end()) return Framed(f, t, r->second, delay);

    if (cmd.compare(0, 2, "AT") != 0) return Error(f, t, delay);
    const std::string rest = cmd.substr(2);
    if (rest.empty()) return Ok(f, t, delay);
    if (rest == "&F" || rest == "&F0") {
        m_echo = true;
        m_ringAlerts = false;
        return Ok(f, t, delay);
    }
    // A bare "ATE" turns echo off, the same as E0.
    if (rest == "E0" || rest == "E1" || rest == "E") {
        m_echo = rest == "E1";
        return Ok(f, t, delay);
    }
    if (rest == "I4" || rest == "+CGMM") return Framed(f, t, "IRIDIUM", delay);
    if (rest == "I3") return Framed(f, t, "TA10003", delay);
    // Information queries in one line ("I3I4"): each one's text in turn.
    if (rest.size() > 2 && rest.size() % 2 == 0 && rest.find_first_not_of("I34") == std::string::npos) {
        std::string texts;
        for (size_t i = 0; i < rest.size(); i += 2) {
            if (rest[i] != 'I' || (rest[i + 1] != '3' && rest[i + 1] != '4')) return Error(f, t, delay);
            if (!texts.empty()) texts += "\r\n\r\n";
            texts += rest[i + 1] == '3' ? "TA10003" : "IRIDIUM";
        }
        return Framed(f, t, texts, delay);
    }
    if (rest == "+CGMR") return Framed(f, t, "TA10003", delay);
    if (rest == "+CGMI") return Framed(f, t, "Iridium", delay);
    // D0 clears MO, D1 clears MT, and D2 clears both.
    if (rest == "+SBDD0" || rest == "+SBDD1" || rest == "+SBDD2") {
        if (rest != "+SBDD1") m_mo.clear();
        if (rest != "+SBDD0") m_mt.clear();
        return Framed(f, t, "0", delay);
    }
    // An empty count, trailing characters, or a count outside 1..kMaxMO answers "3" and stays in
    // command mode. The 60 s deadline counts from the command, even when READY itself is delayed.
    if (rest.compare(0, 7, "+SBDWB=") == 0) {
        const std::string digits = rest.substr(7);
        char* end = nullptr;
        const long n = std::strtol(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || n < 1 || n > static_cast<long>(kMaxMO)) return Framed(f, t, "3", delay);
        m_inData = true;
        m_dataLength = static_cast<size_t>(n);
        m_data.clear();
        m_dataDeadline = t + kDataTimeout;
        Answer(f, t, "\r\nREADY\r\n", delay);
        Schedule(f);
        return;
    }
    if (rest == "+SBDIX" || rest == "+SBDIXA") return Session(f, t, rest == "+SBDIXA");
    // The frame is raw, with no leading CR LF. An empty MT buffer gives four zero bytes and then
    // OK.
    if (rest == "+SBDRB") {
        std::string frame;
        frame += static_cast<char>((m_mt.size() >> 8) & 0xFF);
        frame += static_cast<char>(m_mt.size() & 0xFF);
        frame += m_mt;
        const unsigned sum = Checksum(m_mt);
        frame += static_cast<char>((sum >> 8) & 0xFF);
        frame += static_cast<char>(sum & 0xFF);
        return Answer(f, t, frame + "\r\nOK\r\n", delay);
    }
    // Only the low 32 bits are shown, as 8 lowercase hex digits.
    if (rest == "-MSSTM") {
        if (m_ticks < 0) return Framed(f, t, "-MSSTM: no network service", delay);
        char text[40];
        std::snprintf(text, sizeof text, "-MSSTM: %08llx", static_cast<unsigned long long>(m_ticks) & 0xFFFFFFFFull);
        return Framed(f, t, text, delay);
    }
    // The text echoes the command name, for example "+CSQ:5".
    if (rest == "+CSQ" || rest == "+CSQF") {
        char text[24];
        std::snprintf(text, sizeof text, "%s:%d", rest.c_str(), m_signal);
        return Framed(f, t, text, delay);
    }
    if (rest == "+SBDMTA=0" || rest == "+SBDMTA=1") {
        m_ringAlerts = rest.back() == '1';
        return Ok(f, t, delay);
    }
    Error(f, t, delay);
}

// The MO status comes from the script and is 0 when the script is empty. Statuses 0..4 count MOMSN
// up even with an empty MO buffer, which is neither delivered nor cleared. Other statuses give MT
// status 2 and leave the counters and the gateway queue alone. The whole reply waits
// m_sessionTime, for example "+SBDIX: 0, 1, 1, 1, 5, 0".
void IridiumSBD::Session(FarEnd& f, Nanos t, bool) {
    int mo = 0;
    if (!m_moStatuses.empty()) {
        mo = m_moStatuses.front();
        m_moStatuses.pop_front();
    }
    int mt = 0;
    size_t mtLength = 0;
    if (mo >= 0 && mo <= 4) {
        if (!m_mo.empty()) m_delivered.push_back(m_mo);
        ++m_momsn;
        if (!m_gateway.empty()) {
            m_mt = m_gateway.front();
            m_gateway.pop_front();
            mt = 1;
            ++m_mtmsn;
            mtLength = m_mt.size();
        }
        if (m_ringLine) SetRingLine(f, false);
    } else {
        mt = 2;
    }
    char text[96];
    std::snprintf(text, sizeof text, "+SBDIX: %d, %d, %d, %d, %zu, %zu", mo, m_momsn, mt, m_mtmsn, mtLength,
                  m_gateway.size());
    Framed(f, t, text, m_sessionTime);
}

}  // namespace sim
