/*
 * Implements HayesModem. Station bytes arrive in OnByte: online they are recorded and watched for
 * the escape; in command mode they are echoed and gathered into a line that Execute runs one
 * command letter at a time. At each position Execute first offers the line to a derived modem's
 * Extension. Dial outcomes, the end of a ring pulse and a completed +++ escape are settled later
 * in OnTimer, at times set through WakeAt. DTR drops come through OnLines. The peer calls take the
 * line's lock and then m_mu, and the record accessors return copies taken under m_mu.
 */
#include "platform/sim/hayesmodem.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

// Command-line characters past 256 are dropped without notice; the line still runs on its first
// 256.
constexpr size_t kMaxLine = 256;
// With the default S12 of 50, the guard time is 50 × 20 ms = 1 s.
constexpr Nanos kGuardUnit = 20 * kMs;  // S12 counts fiftieths of a second

// Codes without a text of their own fall back to ERROR.
const char* ResultText(int code) {
    switch (code) {
    case 0: return "OK";
    case 1: return "CONNECT";
    case 2: return "RING";
    case 3: return "NO CARRIER";
    case 4: return "ERROR";
    case 6: return "NO DIALTONE";
    case 7: return "BUSY";
    case 8: return "NO ANSWER";
    default: return "ERROR";
    }
}

// The digit after position i, or the default when there is none (i is moved past it).
int Digit(const std::string& s, size_t& i, int def = 0) {
    // Reads the digit at i itself: for "ATE0" with i on the 0 it returns 0 and moves i past it;
    // for "ATE" it returns def, so E alone turns echo off.
    if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) return s[i++] - '0';
    return def;
}

}  // namespace

void HayesModem::SetDialResult(const std::string& number, DialOutcome outcome, Nanos delay) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // A later call for the same number replaces the earlier one; the number must match exactly as
    // dialled, after T, P and ';' are dropped.
    m_dials[number] = Dial{outcome, delay};
}

void HayesModem::SetDefaultDialResult(DialOutcome outcome, Nanos delay) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_defaultDial = Dial{outcome, delay};
}

void HayesModem::SetConnectSuffix(const std::string& suffix) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_connectSuffix = suffix;
}

void HayesModem::PeerSend(const std::string& data) {
    if (!m_far) return;
    std::lock_guard<std::recursive_mutex> line(m_far->Lock());
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // m_far is checked again under the locks, since a detach can clear it after the first check;
    // peer data is dropped unless the modem is online.
    if (m_far && m_state == ModemState::Online) m_far->Send(data);
}

void HayesModem::PeerHangup() {
    if (!m_far) return;
    std::lock_guard<std::recursive_mutex> line(m_far->Lock());
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // With no call up there is nothing to hang up, and no NO CARRIER is sent.
    if (!m_far || !m_callUp) return;
    HangUp(*m_far);
    Reply(*m_far, kNoCarrier);
}

void HayesModem::InjectRing() {
    if (!m_far) return;
    std::lock_guard<std::recursive_mutex> line(m_far->Lock());
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // No ring is given while a call is up or a number is being dialled.
    if (!m_far || m_callUp || m_state == ModemState::Dialling) return;
    // Rings more than 8 s apart belong to different calls.
    if (m_lastRingAt == kNever || m_far->Now() - m_lastRingAt > 8000 * kMs) m_rings = 0;
    m_lastRingAt = m_far->Now();
    // Example with S0=2: rings at 0 s and 5 s count 1 and 2, and the second is answered when its
    // RI pulse ends at 6 s; a ring 10 s after the last starts again from 1.
    ++m_rings;
    m_far->SetLines(kRi, 0);
    Reply(*m_far, kRing);
    // RI drops one second later in OnTimer, which is also where the answer decision is made.
    m_ringOffAt = m_far->Now() + 1000 * kMs;
    m_far->WakeAt(m_ringOffAt);
}

int HayesModem::Register(int n) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // Register numbers outside 0 to 63 give -1 instead of reading outside m_s.
    return n >= 0 && n < 64 ? m_s[n] : -1;
}

unsigned HayesModem::Answered() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_answered;
}

std::vector<std::string> HayesModem::Commands() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_commands;
}

std::vector<std::string> HayesModem::Dialled() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_dialled;
}

std::string HayesModem::PeerReceived() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_peerReceived;
}

ModemState HayesModem::State() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_state;
}

bool HayesModem::Dcd() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_callUp;
}

unsigned HayesModem::DtrHangups() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_dtrHangups;
}

// Resets settings only; the call, the state and the records stay as they are, so ATZ hangs up
// separately first.
void HayesModem::Reset() {
    m_echo = true;
    m_verbose = true;
    m_quiet = false;
    m_dtrMode = 2;
    for (int& s : m_s) s = 0;
    // S2 is the escape character, S3 ends a line, S4 is ignored on input, S5 is backspace and S12
    // the guard time; S0 stays 0, so rings are not answered until it is set.
    m_s[2] = '+';
    m_s[3] = '\r';
    m_s[4] = '\n';
    m_s[5] = 8;
    m_s[7] = 50;
    m_s[12] = 50;
}

void HayesModem::OnAttach(FarEnd& f, Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = &f;
    Reset();
    f.SetLines(kCts | kDsr, 0);
}

void HayesModem::OnDetach(Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = nullptr;
}

void HayesModem::Reply(FarEnd& f, Result r) {
    if (m_quiet) return;
    std::string text = ResultText(r);
    if (r == kConnect && !m_connectSuffix.empty()) text += " " + m_connectSuffix;
    // Verbose with suffix 9600 gives "\r\nCONNECT 9600\r\n"; numeric gives "1\r", with no suffix
    // and no leading CR LF.
    f.Send(m_verbose ? "\r\n" + text + "\r\n" : std::to_string(static_cast<int>(r)) + "\r");
}

void HayesModem::Info(FarEnd& f, const std::string& text) {
    if (!m_quiet) f.Send("\r\n" + text + "\r\n");
}

// Clears any escape in progress and cancels the wake-up; the caller decides whether NO CARRIER
// follows.
void HayesModem::HangUp(FarEnd& f) {
    m_rings = 0;
    m_callUp = false;
    f.SetLines(0, kDcd);
    m_state = ModemState::Command;
    m_plus = 0;
    m_escapeAt = kNever;
    f.WakeAt(kNever);
}

void HayesModem::GoOnline(FarEnd& f) {
    m_state = ModemState::Online;
    // Setting m_lastByte to now means a '+' right after CONNECT has had no full guard time before
    // it and cannot start an escape.
    m_lastByte = f.Now();
    m_plus = 0;
}

void HayesModem::OnByte(FarEnd& f, BYTE b, const LineSettings&, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    switch (m_state) {
    case ModemState::Online: {
        // Every online byte, escape characters included, is recorded as sent to the peer and never
        // echoed.
        m_peerReceived += static_cast<char>(b);
        const Nanos guard = m_s[12] * kGuardUnit;
        // The first '+' needs at least a guard time of silence before it; the second and third
        // must each come less than a guard time after the previous byte. Example with a 1 s guard:
        // 1.2 s quiet, then +++ 100 ms apart, sets m_escapeAt 1 s after the third. Any byte before
        // then, a fourth '+' included, cancels it.
        const bool quietBefore = m_plus == 0 ? t - m_lastByte >= guard : t - m_lastByte < guard;
        if (b == m_s[2] && m_plus < 3 && quietBefore) {
            if (++m_plus == 3) {
                m_escapeAt = t + guard;
                f.WakeAt(m_escapeAt);
            }
        } else {
            m_plus = 0;
            m_escapeAt = kNever;
            f.WakeAt(kNever);
        }
        m_lastByte = t;
        return;
    }
    case ModemState::Dialling:
        // Any character ends a call attempt.
        m_state = ModemState::Command;
        f.WakeAt(kNever);
        // The character is consumed: it is neither echoed nor added to a line.
        Reply(f, kNoCarrier);
        return;
    case ModemState::Command:
    case ModemState::OnlineCommand:
        break;
    }
    // Echo comes before the byte is interpreted, so the CR that ends a line is echoed too.
    if (m_echo) f.Send(&b, 1);
    if (b == m_s[3]) {
        const std::string line = m_line;
        m_line.clear();
        Execute(f, line, t);
    } else if (b == m_s[5]) {
        if (!m_line.empty()) m_line.pop_back();
    } else if (b != m_s[4] && m_line.size() < kMaxLine) {
        m_line += static_cast<char>(b);
    }
}

void HayesModem::Execute(FarEnd& f, const std::string& raw, Nanos t) {
    std::string line;
    bool quoted = false;
    // Spaces are removed except inside double quotes; the quote characters themselves are kept.
    for (char c : raw) {
        if (c == '"') quoted = !quoted;
        if (c != ' ' || quoted) line += c;
    }
    // Characters before the "AT" prefix are not part of the command line.
    size_t start = 0;
    while (start + 1 < line.size() && !(std::toupper(static_cast<unsigned char>(line[start])) == 'A' &&
                                        std::toupper(static_cast<unsigned char>(line[start + 1])) == 'T'))
        ++start;
    // With no AT anywhere the line is ignored: there is no reply and nothing is added to
    // m_commands.
    if (start + 1 >= line.size()) return;  // not addressed to the modem
    line.erase(0, start);
    m_commands.push_back(raw);
    // i starts after AT. For "ATE0V0", echo and verbose go off, and the final OK is sent as
    // numeric "0\r" because settings take effect before the reply.
    size_t i = 2;
    while (i < line.size()) {
        size_t at = i;
        const Ext ext = Extension(f, line, at, t);
        // An error stops the line at that command; the commands before it have already taken
        // effect.
        if (ext == Ext::Error) return Reply(f, kError);
        if (ext == Ext::Done) return;
        if (ext == Ext::Ok) {
            i = at;
            continue;
        }
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i++])));
        switch (c) {
        case 'E': m_echo = Digit(line, i) != 0; break;
        case 'V': m_verbose = Digit(line, i) != 0; break;
        case 'Q': m_quiet = Digit(line, i) != 0; break;
        case 'X':
        case 'M':
        case 'L': Digit(line, i); break;
        case 'Z':
            Digit(line, i);
            if (m_callUp) HangUp(f);
            Reset();
            break;
        case 'H':
            Digit(line, i);
            if (m_callUp) HangUp(f);
            m_state = ModemState::Command;
            break;
        case 'I': {
            Digit(line, i);
            if (!m_quiet) f.Send("\r\nSIMULATED HAYES DATA MODEM\r\n");
            break;
        }
        case 'O':
            Digit(line, i);
            if (!m_callUp) return Reply(f, kError);
            GoOnline(f);
            // ATO returns at once, so anything after it on the line is ignored.
            return Reply(f, kConnect);
        case 'S': {
            // Example: ATS0=2 sets S0 to 2, and ATS12? sends "\r\n050\r\n" by default; stored
            // values keep their low 8 bits, so S7=300 stores 44.
            const int reg = std::atoi(line.c_str() + i);
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
            if (reg < 0 || reg >= 64 || i >= line.size()) return Reply(f, kError);
            if (line[i] == '?') {
                ++i;
                char buf[8];
                std::snprintf(buf, sizeof buf, "%03d", m_s[reg]);
                if (!m_quiet) f.Send(std::string("\r\n") + buf + "\r\n");
            } else if (line[i] == '=') {
                m_s[reg] = std::atoi(line.c_str() + ++i) & 0xFF;
                while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
            } else {
                return Reply(f, kError);
            }
            break;
        }
        case '&': {
            // &F resets settings, &D takes only 0 to 2, and the other accepted letters just
            // consume their digit.
            const char k = i < line.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(line[i++]))) : 0;
            if (k == 'F') {
                Reset();
            } else if (k == 'D') {
                const int d = Digit(line, i);
                if (d > 2) return Reply(f, kError);
                m_dtrMode = d;
            } else if (k == 'C' || k == 'K' || k == 'W' || k == 'S' || k == 'R') {
                Digit(line, i);
            } else {
                return Reply(f, kError);
            }
            break;
        }
        case '+':
            // An extended command runs to the next ';'.
            while (i < line.size() && line[i] != ';') ++i;
            if (i < line.size()) ++i;
            break;
        case 'D': {
            if (m_callUp) return Reply(f, kError);
            std::string number;
            for (; i < line.size(); ++i) {
                const char d = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
                // Everything after D is the number, with T, P and ';' removed, so ATDT555; records
                // 555 and no later command on the line runs.
                if (d == 'T' || d == 'P' || d == ';') continue;
                number += line[i];
            }
            m_dialled.push_back(number);
            auto it = m_dials.find(number);
            // Numbers without their own result use the default, which starts as Connect after 2000
            // ms.
            m_pending = it == m_dials.end() ? m_defaultDial : it->second;
            m_state = ModemState::Dialling;
            // Dialling returns with no result code; OnTimer reports the outcome at m_dialAt. A
            // Silent outcome sets no wake-up, so the modem stays dialling until a character or a
            // DTR drop ends the attempt.
            m_dialAt = m_pending.outcome == DialOutcome::Silent ? kNever : t + m_pending.delay;
            f.WakeAt(m_dialAt);
            return;
        }
        default:
            return Reply(f, kError);
        }
    }
    Reply(f, kOk);
}

void HayesModem::OnLines(FarEnd& f, unsigned lines, unsigned changed, Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // Only a falling DTR edge matters; raising DTR does nothing.
    if (!(changed & kDtr) || (lines & kDtr)) return;
    const bool offHook = m_callUp || m_state == ModemState::Dialling;
    // &D2 ends a call or a dial attempt with no result code. &D1 only leaves online mode with OK,
    // and ignores drops while dialling or in command mode. &D0 ignores every drop.
    if (m_dtrMode == 2 && offHook) {
        HangUp(f);
        ++m_dtrHangups;
    } else if (m_dtrMode == 1 && m_state == ModemState::Online) {
        m_state = ModemState::OnlineCommand;
        Reply(f, kOk);
    }
}

void HayesModem::OnTimer(FarEnd& f, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // The ring-off check comes first and returns, so the answer decision is taken only at the end
    // of an RI pulse.
    if (m_ringOffAt != kNever && t >= m_ringOffAt) {
        m_ringOffAt = kNever;
        f.SetLines(0, kRi);
        // Answering needs S0 above 0, at least S0 rings in a row, DTR up and no call already up.
        if (m_s[0] > 0 && m_rings >= m_s[0] && (f.Lines() & kDtr) && !m_callUp) {
            m_rings = 0;
            m_callUp = true;
            ++m_answered;
            f.SetLines(kDcd, 0);
            GoOnline(f);
            m_lastByte = t;
            return Reply(f, kConnect);
        }
        return;
    }
    // The state returns to Command before the switch, so only a Connect outcome leaves the modem
    // online.
    if (m_state == ModemState::Dialling) {
        m_state = ModemState::Command;
        m_dialAt = kNever;
        switch (m_pending.outcome) {
        case DialOutcome::Connect:
            m_callUp = true;
            f.SetLines(kDcd, 0);
            GoOnline(f);
            m_lastByte = t;
            return Reply(f, kConnect);
        case DialOutcome::Busy: return Reply(f, kBusy);
        case DialOutcome::NoCarrier: return Reply(f, kNoCarrier);
        case DialOutcome::NoDialtone: return Reply(f, kNoDialtone);
        case DialOutcome::NoAnswer: return Reply(f, kNoAnswer);
        case DialOutcome::Silent: return;
        }
    }
    // The escape completes only if the guard time after the third '+' passed quietly; OnByte
    // resets m_plus on any later byte.
    if (m_state == ModemState::Online && m_plus == 3 && t >= m_escapeAt) {
        m_state = ModemState::OnlineCommand;
        m_plus = 0;
        m_escapeAt = kNever;
        Reply(f, kOk);
    }
}

}  // namespace sim
