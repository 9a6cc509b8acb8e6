// Simulated SDI-12 sensors: the bus device and its sensors' command handling.
#include "platform/sim/sdisensor.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// The SDI-12 frame, and the same bits as 8N1 with the parity in bit 7: the bus sends its answers
// that way so that a garbled answer can carry a wrong parity bit.
const LineSettings k7E1{1200, 7, EVENPARITY, ONESTOPBIT};
// The far end is set to 8N1, and OnByte reframes each byte both ways: kWire for the echo and k7E1
// for reading the command.
const LineSettings kWire{1200, 8, NOPARITY, ONESTOPBIT};

constexpr Nanos kWakeBreak = 12 * kMs;       // a break at least this long wakes the sensors
constexpr Nanos kMinMarking = 8333333;       // marking after the break before a command
constexpr Nanos kMaxCharGap = 1666667;       // marking allowed between a command's characters
constexpr Nanos kSleepAfter = 100 * kMs;     // marking that sends the sensors back to sleep
// A command still unfinished after more than this many characters is recorded as given up.
constexpr size_t kMaxCommand = 40;

// OnWire keeps the 7 data bits and puts their even parity into bit 7, so sending 8N1 puts the 7E1
// frame on the line.
BYTE OnWire(char c) {
    const BYTE b = static_cast<BYTE>(c) & 0x7F;
    return static_cast<BYTE>(b | (ParityBit(b, 7, EVENPARITY) ? 0x80 : 0));
}

std::string ToWire(const std::string& text) {
    std::string w;
    for (char c : text) w.push_back(static_cast<char>(OnWire(c)));
    return w;
}

// FromWire drops bit 7, so recorded replies show the text without parity.
std::string FromWire(const std::string& wire) {
    std::string t;
    for (char c : wire) t.push_back(static_cast<char>(c & 0x7F));
    return t;
}

bool ValidAddress(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Values in pieces of at most `limit` characters, for aD0!, aD1!, ...
std::vector<std::string> Pieces(const std::vector<std::string>& values, size_t limit) {
    std::vector<std::string> out;
    std::string cur;
    for (const std::string& v : values) {
        if (!cur.empty() && cur.size() + v.size() > limit) {
            out.push_back(cur);
            cur.clear();
        }
        cur += v;
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

// This is the reflected CRC-16 with polynomial 0xA001, starting from 0 and shifting each byte in
// low bit first.
uint16_t SdiCrc16(const std::string& text) {
    uint16_t crc = 0;
    for (unsigned char c : text) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// The three characters carry 4, 6 and 6 bits ORed with 0x40, so they stay within 0x40..0x7F. For
// example, 0x1234 gives 0x41, 0x48, 0x74, which is "AHt".
std::string SdiCrcText(uint16_t crc) {
    std::string s;
    s.push_back(static_cast<char>(0x40 | (crc >> 12)));
    s.push_back(static_cast<char>(0x40 | ((crc >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x40 | (crc & 0x3F)));
    return s;
}

// ---- settings and records ----

void SdiBus::Add(const SdiSensor& sensor) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    Unit u;
    u.cfg = sensor;
    m_units.push_back(u);
}

// change runs under the lock and may even change the address, because Find looks at cfg.address.
bool SdiBus::Update(char address, const std::function<void(SdiSensor&)>& change) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    Unit* u = Find(address);
    if (!u) return false;
    change(u->cfg);
    return true;
}

void SdiBus::SetEcho(bool on) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_echo = on;
}

std::vector<SdiCommand> SdiBus::Commands() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    std::vector<SdiCommand> all = m_commands;
    // A command still arriving goes into the copy only; it joins m_commands once it ends.
    if (m_inCommand) all.push_back(m_cmd);
    return all;
}

std::vector<SdiReply> SdiBus::Replies() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_replies;
}

std::vector<Nanos> SdiBus::Breaks() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_breaks;
}

std::vector<std::pair<int, Nanos>> SdiBus::UartModes() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_modes;
}

SdiSensorState SdiBus::State(char address) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    SdiSensorState s;
    Unit* u = Find(address);
    // An unknown address gives a default state whose address is 0.
    if (!u) return s;
    s.address = u->cfg.address;
    s.awake = u->awake;
    s.measuring = u->measuring;
    s.started = u->started;
    s.completed = u->completed;
    s.aborted = u->aborted;
    return s;
}

void SdiBus::ClearRecords() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_commands.clear();
    m_replies.clear();
    m_breaks.clear();
    m_modes.clear();
}

// Find returns the first unit with the address. The caller must already hold m_mu.
SdiBus::Unit* SdiBus::Find(char address) {
    for (Unit& u : m_units)
        if (u.cfg.address == address) return &u;
    return nullptr;
}

// ---- the line ----

void SdiBus::OnAttach(FarEnd& f, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = &f;
    f.SetSettings(kWire);
    // The first command's marking is measured from the attach time when no break or character has
    // come yet.
    m_lastActivity = t;
    Rearm(f);
}

void SdiBus::OnDetach(Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = nullptr;
}

void SdiBus::OnUartMode(FarEnd&, int mode, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_modes.emplace_back(mode, t);
}

void SdiBus::OnBreak(FarEnd& f, bool on, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // A break that arrives while a command is under way ends that command as incomplete.
    if (m_inCommand) {
        m_inCommand = false;
        m_commands.push_back(m_cmd);  // cut off by the break
    }
    if (on) {
        m_breakStart = t;
        return;
    }
    // A break end with no recorded start, for example after attaching during a break, is ignored.
    if (m_breakStart < 0) return;
    const Nanos length = t - m_breakStart;
    m_breakStart = -1;
    m_breaks.push_back(length);
    // Every break is passed to the next command, even one too short to wake the sensors.
    m_pendingBreak = length;
    m_lastActivity = t;
    // Breaks under 12 ms are recorded but neither wake sensors nor abort measurements.
    if (length < kWakeBreak) return;
    for (Unit& u : m_units) {
        // A break ends a measurement started with aM!, not one started with aC!.
        if (u.measuring && u.kind != Kind::C && u.cfg.breakAborts) Abort(u);
        u.awake = true;
    }
    // Abort does not remove queued Ready actions; OnTimer skips the stale ones.
    Rearm(f);
}

void SdiBus::OnByte(FarEnd& f, BYTE b, const LineSettings& sent, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    unsigned errors = 0;
    if (m_echo) {
        // The echo is the byte as sent, reframed as 8N1, so the station hears exactly what it put
        // on the line.
        const BYTE raw = Reframe(b, sent, kWire, errors);
        f.Send(&raw, 1);
    }
    // errors is reset so that the echo's reframing does not count against the command character.
    errors = 0;
    const BYTE c = Reframe(b, sent, k7E1, errors);
    // t is the end of the character, so its start bit lies one character time earlier.
    const Nanos start = t - sent.CharTime();
    // The gap runs from the previous character's end to this start bit. When it is too long, the
    // old command is closed incomplete and this character opens a new one.
    if (m_inCommand && start - m_lastChar > kMaxCharGap) {
        m_inCommand = false;
        m_commands.push_back(m_cmd);  // given up: too long a pause inside it
    }
    if (!m_inCommand) {
        m_cmd = SdiCommand();
        m_cmd.start = start;
        // The pending break is handed to this command and cleared, so a later command without a
        // new break shows 0.
        m_cmd.breakLength = m_pendingBreak;
        m_pendingBreak = 0;
        // m_lastActivity includes the end of a sensor's answer, so marking counts from the last
        // thing on the line.
        m_cmd.marking = start - m_lastActivity;
        m_inCommand = true;
    }
    m_cmd.text.push_back(errors ? '~' : static_cast<char>(c));
    if (errors) m_cmd.garbled = true;
    m_cmd.uartModes.push_back(f.UartMode());
    m_cmd.end = t;
    m_lastChar = t;
    m_lastActivity = std::max(m_lastActivity, t);
    // Only a correctly framed '!' completes a command; a garbled '!' just becomes '~'.
    if (!errors && c == '!') {
        m_inCommand = false;
        m_cmd.complete = true;
        // Dispatch runs before the push, so the recorded copy includes answeredBy.
        Dispatch(f, m_cmd, t);
        m_commands.push_back(m_cmd);
    } else if (m_cmd.text.size() > kMaxCommand) {
        m_inCommand = false;
        m_commands.push_back(m_cmd);
    }
    Rearm(f);
}

void SdiBus::OnTimer(FarEnd& f, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // Every action due by t runs in time order. Actions with equal times run in insertion order,
    // because multimap keeps equal keys in that order.
    while (!m_actions.empty() && m_actions.begin()->first <= t) {
        Action a = m_actions.begin()->second;
        m_actions.erase(m_actions.begin());
        switch (a.type) {
        case Action::Reply:
        case Action::Char:
            f.Send(a.text.data(), a.text.size());
            break;
        case Action::Ready: {
            if (a.unit >= m_units.size()) break;
            Unit& u = m_units[a.unit];
            // a.text holds the started count from when the action was queued. An abort clears
            // measuring, and a newer measurement changes started, so either makes this Ready
            // stale.
            if (!u.measuring || a.text != std::to_string(u.started)) break;  // aborted meanwhile
            u.measuring = false;
            // Data move from pending to pieces only now, so an aD0! sent earlier answers the
            // address alone.
            u.pieces = u.pending;
            u.completed++;
            // A measurement started with aC! never sends a service request.
            if (u.kind != Kind::C && u.cfg.serviceRequests && !u.cfg.silent) {
                SdiReply rec;
                rec.sensor = u.cfg.address;
                rec.serviceRequest = true;
                const char a0 = u.cfg.answerAs ? u.cfg.answerAs : u.cfg.address;
                Transmit(f, ToWire(std::string(1, a0) + "\r\n"), t, a.unit, rec);
            }
            break;
        }
        default:
            break;
        }
    }
    Rearm(f);
}

void SdiBus::Queue(Nanos t, Action a) { m_actions.emplace(t, std::move(a)); }

// With no actions queued, the far end is told never to wake the bus.
void SdiBus::Rearm(FarEnd& f) { f.WakeAt(m_actions.empty() ? kNever : m_actions.begin()->first); }

// The reply is recorded at its future start time t. It is then queued either as one Reply or, when
// charGap is positive, as one Char per byte spaced CharTime plus the gap.
void SdiBus::Transmit(FarEnd&, const std::string& wire, Nanos t, size_t unit, SdiReply rec) {
    const Nanos gap = unit < m_units.size() ? m_units[unit].cfg.charGap : 0;
    rec.start = t;
    rec.text = FromWire(wire);
    m_replies.push_back(rec);
    if (gap <= 0) {
        Action a{Action::Reply, unit, wire, {}};
        Queue(t, a);
    } else {
        for (size_t i = 0; i < wire.size(); ++i) {
            Action a{Action::Char, unit, wire.substr(i, 1), {}};
            Queue(t + static_cast<Nanos>(i) * (k7E1.CharTime() + gap), a);
        }
    }
    const Nanos end = t + static_cast<Nanos>(wire.size()) * (k7E1.CharTime() + std::max<Nanos>(gap, 0));
    // talkingUntil makes the sensor deaf to commands that start before its answer ends.
    // m_lastActivity makes the next marking count from that end.
    m_lastActivity = std::max(m_lastActivity, end);
    if (unit < m_units.size()) m_units[unit].talkingUntil = std::max(m_units[unit].talkingUntil, end);
}

// ---- the sensors ----

void SdiBus::Dispatch(FarEnd& f, SdiCommand& cmd, Nanos t) {
    // Garbled commands and ones shorter than two characters, such as "!", get no answer, but they
    // are still recorded.
    if (cmd.garbled || cmd.text.size() < 2) return;
    const bool afterBreak = cmd.breakLength >= kWakeBreak;
    // Too long a silence and the sensors have gone back to sleep; too short a marking after the
    // break and they miss the first character.
    if (cmd.marking > kSleepAfter)
        for (Unit& u : m_units) u.awake = false;
    if (afterBreak && cmd.marking < kMinMarking) return;

    // Every awake sensor answers "?!", so two or more sensors collide.
    const bool query = cmd.text == "?!";
    struct Out {
        size_t unit;
        std::string text;
        bool crc;
        Kind kind;
        bool measureCrc;
    };
    std::vector<Out> outs;
    for (size_t i = 0; i < m_units.size(); ++i) {
        Unit& u = m_units[i];
        if (!query && u.cfg.address != cmd.text[0]) continue;
        if (!u.awake || u.cfg.silent || cmd.start < u.talkingUntil) continue;
        // The abort comes before the sensor checks whether it knows the command, so even an
        // unknown command ends a measurement.
        if (u.measuring) Abort(u);  // any command to a measuring sensor ends the measurement
        Out o{i, std::string(), false, Kind::None, false};
        // The body strips the address and the '!': "0M!" gives "M", and "0!" gives "", which is
        // answered with the address alone.
        std::string body = cmd.text.substr(1, cmd.text.size() - 2);
        const char a = u.cfg.answerAs ? u.cfg.answerAs : u.cfg.address;
        std::string text(1, a);
        if (query || body.empty()) {
        } else if (body == "I") {
            if (u.cfg.noIdentification) continue;
            text += u.cfg.identification;
        } else if (body.size() == 2 && body[0] == 'A') {
            // An invalid new address gets no answer and leaves the address unchanged.
            if (!ValidAddress(body[1])) continue;
            u.cfg.address = body[1];
            text = std::string(1, u.cfg.answerAs ? u.cfg.answerAs : body[1]);
        } else if (body == "M" || body == "MC" || body == "C" || body == "CC" || body == "V") {
            o.kind = body[0] == 'M' ? Kind::M : body[0] == 'C' ? Kind::C : Kind::V;
            o.measureCrc = body.size() == 2;
            const auto& vals = o.kind == Kind::V ? u.cfg.verification : u.cfg.values;
            const size_t n = std::min<size_t>(vals.size(), o.kind == Kind::C ? 99 : 9);
            const int ttt = o.kind == Kind::V ? 0 : std::clamp(u.cfg.seconds, 0, 999);
            char buf[16];
            // With seconds=1 and two values, aM! answers "0" + "0012" and aC! answers "0" +
            // "00102".
            std::snprintf(buf, sizeof buf, o.kind == Kind::C ? "%03d%02zu" : "%03d%zu", ttt, n);
            text += buf;
        } else if (body.size() == 2 && body[0] == 'D' && body[1] >= '0' && body[1] <= '9') {
            const size_t k = static_cast<size_t>(body[1] - '0');
            // A piece number past the end adds nothing. The CRC covers the address and values, and
            // it is added only when the last measurement used a CRC form.
            if (k < u.pieces.size()) text += u.pieces[k];
            if (u.crc) {
                text += SdiCrcText(SdiCrc16(text));
                o.crc = true;
            }
        } else if ((body.size() == 2 || (body.size() == 3 && body[1] == 'C')) && body[0] == 'R' &&
                   body.back() >= '0' && body.back() <= '9') {
            const auto& vals = u.cfg.continuous[body.back() - '0'];
            // A continuous slot with no values answers the address alone, without a CRC even for
            // aRCn!.
            if (!vals.empty()) {
                for (const std::string& v : vals) text += v;
                if (body.size() == 3) {
                    text += SdiCrcText(SdiCrc16(text));
                    o.crc = true;
                }
            }
        } else {
            continue;  // not a command this sensor knows: no answer
        }
        o.text = text + "\r\n";
        outs.push_back(o);
    }
    if (outs.empty()) return;

    Unit& first = m_units[outs.front().unit];
    // The answer's delay, record, charGap and talkingUntil all come from the first sensor that
    // answers.
    const Nanos start = t + first.cfg.responseDelay;
    SdiReply rec;
    rec.sensor = first.cfg.address;
    std::string wire;
    if (outs.size() == 1) {
        bool garbled = false;
        wire = Garble(first, outs.front().text, outs.front().crc, garbled);
        rec.garbled = garbled;
    } else {
        // Several sensors talk at once: the line carries a mix of their characters.
        rec.collided = true;
        for (const Out& o : outs) {
            const std::string w = ToWire(o.text);
            // Answers are ANDed byte by byte. A shorter answer is padded with 0xFF, which leaves
            // the longer answers' tail unchanged.
            if (wire.size() < w.size()) wire.resize(w.size(), static_cast<char>(0xFF));
            for (size_t i = 0; i < w.size(); ++i) wire[i] = static_cast<char>(wire[i] & w[i]);
        }
    }
    for (const Out& o : outs) cmd.answeredBy.push_back(m_units[o.unit].cfg.address);
    Transmit(f, wire, start, outs.front().unit, rec);
    // This repeats Transmit's end computation, so the measurement time counts from the end of the
    // answer.
    const Nanos answerEnd = start + static_cast<Nanos>(wire.size()) *
                                        (k7E1.CharTime() + std::max<Nanos>(first.cfg.charGap, 0));
    for (const Out& o : outs)
        if (o.kind != Kind::None) StartMeasurement(m_units[o.unit], o.kind, o.measureCrc, answerEnd);
}

void SdiBus::StartMeasurement(Unit& u, Kind kind, bool crc, Nanos answerEnd) {
    const auto& vals = kind == Kind::V ? u.cfg.verification : u.cfg.values;
    const size_t n = std::min<size_t>(vals.size(), kind == Kind::C ? 99 : 9);
    // Only the first n values are used, the same count the answer announced.
    std::vector<std::string> taken(vals.begin(), vals.begin() + static_cast<long>(n));
    u.kind = kind;
    u.crc = crc;
    u.started++;
    u.pieces.clear();
    const std::vector<std::string> pieces = Pieces(taken, kind == Kind::C ? 75 : 35);
    const int ttt = kind == Kind::V ? 0 : std::clamp(u.cfg.seconds, 0, 999);
    // aV! always has ttt 0, so with readyAfter -1 its data are ready at once and no service
    // request is sent.
    if (ttt == 0 && u.cfg.readyAfter <= 0) {
        u.pieces = pieces;
        u.completed++;
        return;
    }
    u.measuring = true;
    // A negative readyAfter uses the announced time: seconds=2 makes the data ready 2000 ms after
    // the answer ends.
    u.readyAt = answerEnd + (u.cfg.readyAfter >= 0 ? u.cfg.readyAfter : ttt * 1000 * kMs);
    u.pending = pieces;
    // The unit is named by its index, since Unit addresses could move when m_units grows. The
    // started count in text lets OnTimer detect a stale action.
    Action a{Action::Ready, static_cast<size_t>(&u - m_units.data()), std::to_string(u.started), {}};
    Queue(u.readyAt, a);
}

void SdiBus::Abort(Unit& u) {
    u.measuring = false;
    u.pieces.clear();
    u.aborted++;
}

// garbleCount -1 is never decremented, so every answer is garbled; 0 turns garbling off. In Crc
// mode, answers without a CRC pass unchanged and do not use up the count.
std::string SdiBus::Garble(Unit& u, const std::string& text, bool crcUsed, bool& garbled) {
    garbled = false;
    if (u.cfg.garble == SdiGarble::None || u.cfg.garbleCount == 0) return ToWire(text);
    if (u.cfg.garble == SdiGarble::Crc && !crcUsed) return ToWire(text);
    if (u.cfg.garbleCount > 0) u.cfg.garbleCount--;
    garbled = true;
    std::string wire = ToWire(text);
    const size_t body = text.size() - 2;  // before CR LF
    switch (u.cfg.garble) {
    case SdiGarble::Truncate:
        // Half the body is kept, at least one character, and without CR LF: "0+1.23\r\n" has a
        // body of 6, so 3 characters are sent.
        return wire.substr(0, std::max<size_t>(1, body / 2));
    case SdiGarble::Crc:
        // Another valid CRC character: the answer reads well and fails its check.
        wire[body - 1] = static_cast<char>(OnWire(static_cast<char>((text[body - 1] ^ 0x01))));
        return wire;
    default:
        // Parity mode flips bit 7 of the middle body character, index 3 for a 6-character body, so
        // that character's parity no longer matches.
        wire[body / 2] = static_cast<char>(wire[body / 2] ^ 0x80);
        return wire;
    }
}

}  // namespace sim
