/*
 * Simulates a voice modem on top of the Hayes data modem. Bytes, line changes and timer wakes from
 * the far end arrive through OnByte, OnLines and OnTimer, and test hooks inject rings, keys and
 * events. The public methods take m_mu, and the injectors first take the line lock. Power follows
 * DTR through one pending deadline, m_dsrAt. While a voice transmission is on, OnByte consumes
 * bytes as DLE-shielded voice data instead of passing them to the command parser. Extension
 * handles the voice-related AT commands before the base parser, and most paths end in Rearm so the
 * far end wakes at the earliest pending deadline.
 */
#include "platform/sim/voicemodem.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace sim {
namespace {

constexpr BYTE DLE = 0x10;
constexpr BYTE ETX = 0x03;
constexpr BYTE SUB = 0x1A;

// Case-insensitive prefix match of line at i against word, which must be upper case; false when
// the line ends first.
bool Starts(const std::string& line, size_t i, const char* word) {
    for (size_t k = 0; word[k]; ++k)
        if (i + k >= line.size() || std::toupper(static_cast<unsigned char>(line[i + k])) != word[k]) return false;
    return true;
}

}  // namespace

void VoiceModem::SetDsrDelays(Nanos on, Nanos off) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_dsrOnDelay = on;
    m_dsrOffDelay = off;
}

// The line's lock is taken before the modem's own, and m_far is checked again once both are held.
void VoiceModem::InjectRing() {
    if (!m_far) return;
    std::lock_guard<std::recursive_mutex> line(m_far->Lock());
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (!m_far) return;
    FarEnd& f = *m_far;
    if (!m_powered) {
        // The ring wakes a modem that is off.
        if (m_dsrAt == kNever || !m_dsrTarget) {
            m_dsrTarget = true;
            m_dsrAt = m_dsrOnDelay == kNever ? kNever : f.Now() + m_dsrOnDelay;
        }
        Rearm(f);
        return;
    }
    // Outside voice class the base modem rings, and Rearm then picks up any deadline that set.
    if (m_fclass != 8) {
        HayesModem::InjectRing();
        Rearm(f);
        return;
    }
    // No ring is reported while a call is up.
    if (m_callUp || m_voiceCall) return;
    // Rings more than 8 s apart start a new count, so S0 counts the rings of one call only: rings
    // at 0 s and 6 s count 2, and a third at 15 s counts 1.
    if (m_lastRingAt == kNever || f.Now() - m_lastRingAt > 8000 * kMs) m_rings = 0;
    m_lastRingAt = f.Now();
    ++m_rings;
    f.SetLines(kRi, 0);
    SendDle(f, 'R');
    // RI drops, and auto-answer is decided, in OnTimer 1 s later.
    m_ringOffAt = f.Now() + 1000 * kMs;
    Rearm(f);
}

void VoiceModem::InjectKey(char key) {
    if (!m_far) return;
    std::lock_guard<std::recursive_mutex> line(m_far->Lock());
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (!m_far || !m_powered) return;
    SendDle(*m_far, '/');
    SendDle(*m_far, key);
    SendDle(*m_far, '~');
}

void VoiceModem::InjectEvent(char code) {
    if (!m_far) return;
    std::lock_guard<std::recursive_mutex> line(m_far->Lock());
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (m_far && m_powered) SendDle(*m_far, code);
}

std::string VoiceModem::Played() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_played;
}

void VoiceModem::ClearPlayed() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_played.clear();
    m_txCodes.clear();
}

std::string VoiceModem::TxCodes() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_txCodes;
}

int VoiceModem::FClass() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_fclass;
}

bool VoiceModem::Powered() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_powered;
}

bool VoiceModem::InVoiceCall() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_voiceCall;
}

bool VoiceModem::Transmitting() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_tx;
}

// Every field the station sets except the class goes to the profile; LoadProfile brings it back on
// power-up and power-down.
void VoiceModem::SaveProfile() {
    m_stored.echo = m_echo;
    m_stored.verbose = m_verbose;
    m_stored.quiet = m_quiet;
    m_stored.dtrMode = m_dtrMode;
    std::copy(std::begin(m_s), std::end(m_s), std::begin(m_stored.s));
    m_haveProfile = true;
}

// Reset runs first, so without a stored profile the base defaults stand; the class always returns
// to 0.
void VoiceModem::LoadProfile() {
    Reset();
    if (m_haveProfile) {
        m_echo = m_stored.echo;
        m_verbose = m_stored.verbose;
        m_quiet = m_stored.quiet;
        m_dtrMode = m_stored.dtrMode;
        std::copy(std::begin(m_stored.s), std::end(m_stored.s), std::begin(m_s));
    }
    m_fclass = 0;
}

void VoiceModem::OnAttach(FarEnd& f, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    HayesModem::OnAttach(f, t);
    // Powered while the station holds DTR up.
    m_powered = (f.Lines() & kDtr) != 0;
    // SetLines takes the lines to raise, then the lines to lower: DSR goes up when powered and
    // down otherwise.
    f.SetLines(m_powered ? unsigned(kDsr) : 0u, m_powered ? 0u : unsigned(kDsr));
}

void VoiceModem::SendDle(FarEnd& f, char code) {
    const BYTE b[2] = {DLE, static_cast<BYTE>(code)};
    f.Send(b, 2);
}

void VoiceModem::ReplyNow(FarEnd& f, int code) { Reply(f, static_cast<Result>(code)); }

// Clears every voice deadline so that OnTimer fires nothing for the lost call, drops DSR, DCD and
// RI, and calls DropPending; m_powered is lowered last, after LoadProfile.
void VoiceModem::PowerDown(FarEnd& f) {
    if (m_callUp) HangUp(f);
    m_voiceCall = false;
    m_tx = false;
    m_dle = false;
    m_underrunAt = m_txEndAt = m_voiceDialAt = kNever;
    m_ringOffAt = kNever;
    m_rings = 0;
    m_state = ModemState::Command;
    m_line.clear();
    f.SetLines(0, kDsr | kDcd | kRi);
    f.DropPending();
    LoadProfile();
    m_powered = false;
}

// The dial time counts only while dialling, and the escape time only once three '+' have come
// while online.
void VoiceModem::Rearm(FarEnd& f) {
    Nanos next = std::min({m_dsrAt, m_underrunAt, m_txEndAt, m_voiceDialAt, m_ringOffAt});
    if (m_state == ModemState::Dialling) next = std::min(next, m_dialAt);
    if (m_state == ModemState::Online && m_plus == 3) next = std::min(next, m_escapeAt);
    f.WakeAt(next);
}

void VoiceModem::VoiceData(BYTE b, Nanos t) {
    m_played += static_cast<char>(b);
    // Each byte plays in 1/3600 s after those before it.
    m_playEnd = std::max(m_playEnd, t) + 1000000000LL / kBytesPerSecond;
}

void VoiceModem::OnByte(FarEnd& f, BYTE b, const LineSettings& sent, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (!m_powered) return;
    // While transmitting, every byte is either voice data or half of a DLE pair, and none reaches
    // the command parser.
    if (m_tx) {
        if (!m_dle) {
            if (b == DLE)
                m_dle = true;
            else
                VoiceData(b, t);
            // A plain data byte sets no deadline, so there is no Rearm.
            return;
        }
        m_dle = false;
        switch (b) {
        case DLE: VoiceData(DLE, t); break;
        // DLE SUB stands for two 0x10 data bytes.
        case SUB:
            VoiceData(DLE, t);
            VoiceData(DLE, t);
            break;
        case ETX:
            m_txCodes += "<ETX>";
            m_tx = false;
            // OK is due once the queued data has played, or at once if it already has.
            m_txEndAt = std::max(m_playEnd, t);
            break;
        case 'r':
            m_txCodes += 'r';
            // DLE u is due when the data queued so far has played; the transmission goes on.
            m_underrunAt = std::max(m_playEnd, t);
            break;
        // Other codes, such as p, are only recorded.
        default: m_txCodes += static_cast<char>(b); break;
        }
        Rearm(f);
        return;
    }
    HayesModem::OnByte(f, b, sent, t);
    Rearm(f);
}

void VoiceModem::OnLines(FarEnd& f, unsigned lines, unsigned changed, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // The base modem sees line changes only while powered, so &D2 acts only then.
    if (m_powered) HayesModem::OnLines(f, lines, changed, t);
    if (changed & kDtr) {
        const bool up = (lines & kDtr) != 0;
        const Nanos delay = up ? m_dsrOnDelay : m_dsrOffDelay;
        // A DTR change that returns to the current power state before the delay runs out cancels
        // the pending change: with a 2000 ms off-delay, DTR going down and then up 500 ms later
        // leaves the modem on.
        if (up != m_powered) {
            m_dsrTarget = up;
            m_dsrAt = delay == kNever ? kNever : t + delay;
        } else {
            m_dsrAt = kNever;  // back to where it is
        }
    }
    Rearm(f);
}

void VoiceModem::OnTimer(FarEnd& f, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // Power is settled first, so a power-down clears the voice deadlines checked below before they
    // can fire.
    if (m_dsrAt != kNever && t >= m_dsrAt) {
        m_dsrAt = kNever;
        if (m_dsrTarget && !m_powered) {
            m_powered = true;
            LoadProfile();
            f.SetLines(kCts | kDsr, 0);
        } else if (!m_dsrTarget && m_powered) {
            PowerDown(f);
        }
    }
    if (m_underrunAt != kNever && t >= m_underrunAt) {
        m_underrunAt = kNever;
        if (m_powered) SendDle(f, 'u');
    }
    if (m_txEndAt != kNever && t >= m_txEndAt) {
        m_txEndAt = kNever;
        if (m_powered) ReplyNow(f, kOk);
    }
    if (m_voiceDialAt != kNever && t >= m_voiceDialAt) {
        m_voiceDialAt = kNever;
        // Silent never gets here, since no deadline is set for it.
        switch (m_pending.outcome) {
        case DialOutcome::Connect:
            m_voiceCall = true;
            ReplyNow(f, kOk);
            break;
        case DialOutcome::Busy: ReplyNow(f, kBusy); break;
        case DialOutcome::NoCarrier: ReplyNow(f, kNoCarrier); break;
        case DialOutcome::NoDialtone: ReplyNow(f, kNoDialtone); break;
        case DialOutcome::NoAnswer: ReplyNow(f, kNoAnswer); break;
        case DialOutcome::Silent: break;
        }
    }
    // In voice class the ring period ends here: RI drops, and the S0-th ring answers with OK
    // instead of CONNECT if DTR is up and no voice call is on.
    if (m_fclass == 8 && m_ringOffAt != kNever && t >= m_ringOffAt) {
        m_ringOffAt = kNever;
        f.SetLines(0, kRi);
        if (m_s[0] > 0 && m_rings >= m_s[0] && (f.Lines() & kDtr) && !m_voiceCall) {
            m_rings = 0;
            m_voiceCall = true;
            ++m_answered;
            ReplyNow(f, kOk);
        }
    }
    // The base timer runs only for a deadline of its own that is due; in voice class m_ringOffAt
    // was already cleared above, so the ring does not count there.
    const bool baseDue = (m_ringOffAt != kNever && t >= m_ringOffAt) ||
                         (m_state == ModemState::Dialling && t >= m_dialAt) ||
                         (m_state == ModemState::Online && m_plus == 3 && t >= m_escapeAt);
    if (m_powered && baseDue) HayesModem::OnTimer(f, t);
    Rearm(f);
}

// Reads one command at line[i] and moves i past it; NotMine leaves the command to the base parser,
// and Done follows a reply already sent here.
HayesModem::Ext VoiceModem::Extension(FarEnd& f, const std::string& line, size_t& i, Nanos t) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
    if (c == 'I') {
        ++i;
        // ATI without a digit counts as I0.
        const int n = i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) ? line[i++] - '0' : 0;
        Info(f, n == 3 || n == 4 ? "CX8180" : "SIMULATED VOICE MODEM");
        return Ext::Ok;
    }
    if (c == '&' && i + 1 < line.size() && std::toupper(static_cast<unsigned char>(line[i + 1])) == 'W') {
        i += 2;
        // An optional profile number after &W is skipped; there is only one stored profile.
        if (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        // Stored as the line has set it so far (later commands of the line are not).
        SaveProfile();
        return Ext::Ok;
    }
    if (c == 'A') {
        ++i;
        // ATA in data class while a voice call is on takes that call over as a data call.
        if (m_voiceCall && m_fclass != 8) {
            // A voice call goes over to data.
            m_voiceCall = false;
            m_callUp = true;
            f.SetLines(kDcd, 0);
            GoOnline(f);
            ReplyNow(f, kConnect);
            return Ext::Done;
        }
        // Nothing ringing, or a call already up, gives NO CARRIER.
        if (m_rings == 0 || m_callUp || m_voiceCall) {
            ReplyNow(f, kNoCarrier);
            return Ext::Done;
        }
        m_rings = 0;
        m_ringOffAt = kNever;
        f.SetLines(0, kRi);
        ++m_answered;
        if (m_fclass == 8) {
            m_voiceCall = true;
            ReplyNow(f, kOk);
        } else {
            m_callUp = true;
            f.SetLines(kDcd, 0);
            GoOnline(f);
            ReplyNow(f, kConnect);
        }
        return Ext::Done;
    }
    if (c == 'H' && m_voiceCall) {
        m_voiceCall = false;
        // The voice call ends here, and the base modem still runs its own ATH.
        return Ext::NotMine;
    }
    if (c == 'D' && m_fclass == 8) {
        if (m_voiceCall) return Ext::Error;
        std::string number;
        // The rest of the line is the number, without T, P and ';': "ATDT555;" records "555".
        for (++i; i < line.size(); ++i) {
            const char d = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
            if (d == 'T' || d == 'P' || d == ';') continue;
            number += line[i];
        }
        m_dialled.push_back(number);
        auto it = m_dials.find(number);
        // Numbers without a SetDialResult entry get the default result.
        m_pending = it == m_dials.end() ? m_defaultDial : it->second;
        m_voiceDialAt = m_pending.outcome == DialOutcome::Silent ? kNever : t + m_pending.delay;
        return Ext::Done;
    }
    if (c != '+') return Ext::NotMine;
    if (Starts(line, i, "+FCLASS=")) {
        i += 8;
        // atoi of an empty argument gives 0, so "AT+FCLASS=" selects class 0.
        const int n = std::atoi(line.c_str() + i);
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        if (n != 0 && n != 1 && n != 8) return Ext::Error;
        m_fclass = n;
        return Ext::Ok;
    }
    if (Starts(line, i, "+FCLASS?")) {
        i += 8;
        Info(f, std::to_string(m_fclass));
        return Ext::Ok;
    }
    if (Starts(line, i, "+VLS=")) {
        i += 5;
        if (m_fclass != 8) return Ext::Error;
        const int n = std::atoi(line.c_str() + i);
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        // Other values are accepted with no effect.
        if (n == 0) m_voiceCall = false;
        return Ext::Ok;
    }
    if (Starts(line, i, "+VTX")) {
        if (m_fclass != 8) return Ext::Error;
        m_tx = true;
        m_dle = false;
        // The play queue starts empty at the time of +VTX.
        m_playEnd = t;
        ReplyNow(f, kConnect);
        return Ext::Done;
    }
    return Ext::NotMine;
}

}  // namespace sim
