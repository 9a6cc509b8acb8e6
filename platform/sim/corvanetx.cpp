/*
 * Simulates a transmitter at the far end of a simulated 9600-baud serial line that takes binary
 * request frames and plain text lines on the same byte stream. OnByte sorts incoming bytes into a
 * frame or a text line; OnFrame checks the CRC, runs Execute (or replays the last reply for a
 * repeat) and hands the result to Answer, which may spoil it with an injected fault before SendAt
 * queues it after the response delay. A simulated clock, kept as a base in Unix milliseconds plus
 * the line time it was set at, drives the close-time and clock replies and the self-timed windows.
 * Reschedule folds queued output, the end of a reboot and the next window into one wake-up, which
 * OnTimer serves. All state is guarded by m_mu; the scripting and record methods are for the test
 * side.
 */
#include "platform/sim/corvanetx.h"

#include <cstring>

#include "platform/kernel/clock.h"
#include "platform/kernel/types.h"
#include "platform/kernel/vclock.h"

namespace sim {
namespace {

constexpr uint8_t kRequestStart = 0xAA;
constexpr uint8_t kReplyStart = 0x55;
// A silence longer than this between two bytes discards a half-received frame, so a truncated
// request cannot swallow the next one.
constexpr Nanos kFrameGap = 500 * kMs;
// Longer text lines keep only their first 256 characters; the rest is dropped up to the carriage
// return.
constexpr size_t kMaxText = 256;
// Difference between the station's UTC milliseconds, as StationUtcMs returns them, and Unix
// milliseconds; subtracting it gives the clock's Unix time.
constexpr int64_t kUnixEpochIn1601Ms = 11644473600000LL;
constexpr int64_t kDayMs = 86400000;
const std::string kUnknown = "Unknown command";
const std::string kBadLength = "Bad parameter length";

// Big-endian 16-bit read at `at`; the caller must make sure two bytes are there.
uint16_t U16(const std::string& d, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) << 8 | static_cast<uint8_t>(d[at + 1]));
}

// Big-endian 32-bit read; needs four bytes from `at`.
uint32_t U32(const std::string& d, size_t at) {
    return uint32_t{static_cast<uint8_t>(d[at])} << 24 | uint32_t{static_cast<uint8_t>(d[at + 1])} << 16 |
           uint32_t{static_cast<uint8_t>(d[at + 2])} << 8 | uint32_t{static_cast<uint8_t>(d[at + 3])};
}

// Days, hours, minutes, seconds.
uint32_t Span(const std::string& d) {
    // Four bytes to seconds, e.g. {0, 1, 30, 0} gives 3600 + 1800 = 5400.
    return static_cast<uint8_t>(d[0]) * 86400u + static_cast<uint8_t>(d[1]) * 3600u + static_cast<uint8_t>(d[2]) * 60u +
           static_cast<uint8_t>(d[3]);
}

std::string Byte(uint8_t b) { return std::string(1, static_cast<char>(b)); }

// Rounds toward minus infinity, unlike `/`: FloorDiv(-1, 1000) is -1, not 0, so clock times before
// the set point still land in the right millisecond.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

// CRC-16 with polynomial 0x1021, zero start value, most significant bit first, over every byte
// given.
uint16_t CorvaneTransmitter::Crc(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Lays out start, sequence, opcode (big-endian), data length (big-endian, 16 bits), data, then the
// CRC over all of those bytes; a frame with 3 data bytes is 6 + 3 + 2 = 11 bytes.
std::string CorvaneTransmitter::Frame(uint8_t start, uint8_t sequence, uint16_t opcode, const std::string& data) {
    std::string f;
    f += static_cast<char>(start);
    f += static_cast<char>(sequence);
    f += static_cast<char>(opcode >> 8);
    f += static_cast<char>(opcode & 0xFF);
    f += static_cast<char>((data.size() >> 8) & 0xFF);
    f += static_cast<char>(data.size() & 0xFF);
    f += data;
    const uint16_t crc = Crc(f.data(), f.size());
    f += static_cast<char>(crc >> 8);
    f += static_cast<char>(crc & 0xFF);
    return f;
}

// ---- scripting ----

void CorvaneTransmitter::InjectFault(CorvaneFault fault, int opcode, int count, const std::string& data) {
    // A count below one adds nothing. Faults are kept in the order added and Answer uses the first
    // one matching the opcode; an opcode below zero matches every request.
    if (count < 1) return;
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_faults.push_back(Fault{fault, opcode, count, data});
}

void CorvaneTransmitter::ClearFaults() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_faults.clear();
}

void CorvaneTransmitter::SetModel(uint8_t model) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_model = model;
}

void CorvaneTransmitter::SetStatusText(const std::string& text) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_status = text;
}

void CorvaneTransmitter::SetSettingsRejection(const std::string& text) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_rejection = text;
}

void CorvaneTransmitter::SetClock(int64_t unixMs, bool valid) {
    FarEnd* far = m_far;
    std::unique_lock<std::recursive_mutex> line;
    // The line's lock is taken before m_mu, so that m_clockSetAt is read from the line's own Now()
    // and the wake-up is recomputed under both locks.
    if (far) line = std::unique_lock<std::recursive_mutex>(far->Lock());
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_clockSet = true;
    m_clockBaseMs = unixMs;
    m_clockSetAt = m_far ? m_far->Now() : platform::MonotonicNs();
    m_clockValid = valid;
    // A new clock moves the next self-timed window, so the line's wake-up is recomputed.
    if (m_far) Reschedule(*m_far);
}

void CorvaneTransmitter::SetClockValid(bool valid) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_clockValid = valid;
}

int64_t CorvaneTransmitter::ClockMs() {
    FarEnd* far = m_far;
    std::unique_lock<std::recursive_mutex> line;
    if (far) line = std::unique_lock<std::recursive_mutex>(far->Lock());
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // Before any SetClock or attach the clock follows the station's UTC.
    if (!m_clockSet) return StationUtcMs() - kUnixEpochIn1601Ms;
    return ClockAt(m_far ? m_far->Now() : platform::MonotonicNs());
}

void CorvaneTransmitter::SetTimeTillClose(int64_t ms) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // Makes the close-time reply now plus `ms` instead of the next self-timed window.
    m_fixedClose = true;
    m_closeMs = ms;
}

void CorvaneTransmitter::ClearTimeTillClose() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_fixedClose = false;
}

void CorvaneTransmitter::SetProbeBye(bool bye) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_probeBye = bye;
}

void CorvaneTransmitter::SetRebootTime(Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_rebootTime = t;
}

void CorvaneTransmitter::SetResponseDelay(Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_responseDelay = t;
}

// ---- records ----

std::vector<CorvaneRequest> CorvaneTransmitter::Requests() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_requests;
}

std::vector<uint16_t> CorvaneTransmitter::Opcodes() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    std::vector<uint16_t> out;
    // Requests with a bad CRC and replayed repeats are left out, so each opcode appears once for
    // each time Execute ran it.
    for (const CorvaneRequest& r : m_requests)
        if (r.crcGood && !r.repeat) out.push_back(r.opcode);
    return out;
}

std::vector<CorvaneTransmission> CorvaneTransmitter::Transmissions() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_transmissions;
}

CorvaneConfig CorvaneTransmitter::Config() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_config;
}

std::string CorvaneTransmitter::SelfTimedBuffer() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_selfTimed;
}

std::string CorvaneTransmitter::RandomBuffer() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_random;
}

std::string CorvaneTransmitter::StatusText() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_status;
}

std::vector<std::string> CorvaneTransmitter::TextLines() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_textLines;
}

unsigned CorvaneTransmitter::GarbledBytes() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_garbled;
}

unsigned CorvaneTransmitter::Reboots() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_reboots;
}

bool CorvaneTransmitter::Rebooting() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_rebootEnd != kNever;
}

void CorvaneTransmitter::ClearRecords() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // Only the records are cleared; the configuration, message buffers, status and reboot count
    // stay.
    m_requests.clear();
    m_transmissions.clear();
    m_textLines.clear();
    m_garbled = 0;
}

// ---- the clock ----

int64_t CorvaneTransmitter::ClockAt(Nanos t) const { return m_clockBaseMs + FloorDiv(t - m_clockSetAt, kMs); }

// The inverse of ClockAt: with base 1000 ms set at line time 0, Unix time 1002 ms maps to line
// time 2 ms.
Nanos CorvaneTransmitter::LineTimeOf(int64_t unixMs) const { return m_clockSetAt + (unixMs - m_clockBaseMs) * kMs; }

std::string CorvaneTransmitter::TimeBytes(int64_t unixMs) const {
    SYSTEMTIME st{};
    // A time MsToSystemTime cannot convert gives seven zero bytes.
    if (!MsToSystemTime(unixMs + kUnixEpochIn1601Ms, &st)) return std::string(7, '\0');
    // Seven bytes: year (big-endian), month, day, hour, minute and second.
    std::string b;
    b += static_cast<char>(st.wYear >> 8);
    b += static_cast<char>(st.wYear & 0xFF);
    b += static_cast<char>(st.wMonth);
    b += static_cast<char>(st.wDay);
    b += static_cast<char>(st.wHour);
    b += static_cast<char>(st.wMinute);
    b += static_cast<char>(st.wSecond);
    return b;
}

int64_t CorvaneTransmitter::NextWindow(int64_t unixMs) const {
    // An interval of zero means no windows, reported as -1.
    if (m_config.selfTimedInterval == 0) return -1;
    const int64_t interval = int64_t{m_config.selfTimedInterval} * 1000;
    // The offset is taken modulo one day. E.g. interval 3600 s, offset 600 s, at 4,000,000 ms:
    // floor(3,400,000 / 3,600,000) + 1 = 1, giving 4,200,000. At exactly 4,200,000 the result is
    // 7,800,000, so the window returned is always strictly later than the time given.
    const int64_t offset = int64_t{m_config.selfTimedOffset} * 1000 % kDayMs;
    return (FloorDiv(unixMs - offset, interval) + 1) * interval + offset;
}

// ---- the line ----

void CorvaneTransmitter::OnAttach(FarEnd& f, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = &f;
    // Only the first attach without a set clock starts it from station time; later attaches keep
    // the running clock.
    if (!m_clockSet) {
        m_clockSet = true;
        m_clockBaseMs = StationUtcMs() - kUnixEpochIn1601Ms;
        m_clockSetAt = t;
    }
    LineSettings s;
    s.baud = 9600;
    f.SetSettings(s);
    // CTS and DSR are set as soon as the line is attached.
    f.SetLines(kCts | kDsr, 0);
    Reschedule(f);
}

void CorvaneTransmitter::OnDetach(Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = nullptr;
    // Queued output and partial input go with the line; configuration and records stay for the
    // next attach.
    m_pending.clear();
    m_frame.clear();
    m_text.clear();
}

void CorvaneTransmitter::OnByte(FarEnd& f, BYTE raw, const LineSettings& sent, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    unsigned errors = 0;
    LineSettings own;
    own.baud = 9600;
    // The byte as received at this end's own 9600-baud settings; a mismatch with the sender's
    // settings shows up in `errors`.
    const BYTE b = Reframe(raw, sent, own, errors);
    // The gap is measured before the reboot check, so bytes arriving during a reboot still count
    // as line activity.
    const bool stalled = m_haveLast && t - m_lastByte > kFrameGap;
    m_lastByte = t;
    m_haveLast = true;
    if (m_rebootEnd != kNever) return;  // deaf while it restarts
    // A garbled byte drops a frame in progress, but a text line in progress keeps its characters.
    if (errors) {
        ++m_garbled;
        m_frame.clear();
        return;
    }
    if (stalled) m_frame.clear();

    // A start byte opens a frame only when no text is pending; once a frame is open every byte
    // belongs to it until its declared length plus the CRC has arrived.
    if (!m_frame.empty() || (m_text.empty() && b == kRequestStart)) {
        m_frame += static_cast<char>(b);
        if (m_frame.size() >= 6) {
            // The declared length is read from header bytes 4 and 5 as soon as they are in; a
            // frame with length 3 completes at 6 + 3 + 2 = 11 bytes.
            const size_t length = static_cast<size_t>(U16(m_frame, 4));
            if (m_frame.size() == 6 + length + 2) {
                // The frame is copied and cleared before OnFrame, which may send and reschedule,
                // so it starts from an empty buffer.
                const std::string frame = m_frame;
                m_frame.clear();
                OnFrame(f, frame, t);
            }
        }
        return;
    }
    // A carriage return ends a text line and a line feed is ignored, so "\r\n" and "\r" end lines
    // the same way.
    if (b == '\r') {
        const std::string line = m_text;
        m_text.clear();
        TextLine(f, line, t);
    } else if (b != '\n' && m_text.size() < kMaxText) {
        m_text += static_cast<char>(b);
    }
}

void CorvaneTransmitter::TextLine(FarEnd& f, const std::string& line, Nanos t) {
    m_textLines.push_back(line);
    if (line == "!REBOOT") {
        SendAt(f, "Resetting.\r\n", t + m_responseDelay);
        ++m_reboots;
        // Until then OnByte ignores input and Reschedule plans no window; OnTimer ends the reboot
        // with a ">" prompt.
        m_rebootEnd = t + m_responseDelay + m_rebootTime;
        m_config.masterStarted = false;
        m_selfTimed.clear();
        m_random.clear();
        // Forgetting the last frame stops a request sent again after the reboot from being taken
        // as a repeat.
        m_lastFrame.clear();
        Reschedule(f);
        return;
    }
    // Any other line, empty ones included, is recorded and just gets the prompt.
    SendAt(f, ">", t + m_responseDelay);
}

void CorvaneTransmitter::OnFrame(FarEnd& f, const std::string& frame, Nanos t) {
    CorvaneRequest r;
    r.time = t;
    r.sequence = static_cast<uint8_t>(frame[1]);
    r.opcode = U16(frame, 2);
    r.data = frame.substr(6, frame.size() - 8);
    r.crcGood = Crc(frame.data(), frame.size() - 2) == U16(frame, frame.size() - 2);
    // The station repeats a request only when it did not get the answer: after a fault here.
    r.repeat = r.crcGood && m_lastFaulted && frame == m_lastFrame;
    r.raw = frame;
    m_requests.push_back(r);
    // A request with a bad CRC is recorded but gets no answer at all.
    if (!r.crcGood) return;

    Reply reply;
    if (r.repeat) {
        // A repeat is not executed again, so buffer appends and settings are not applied twice.
        reply = m_lastReply;
    } else {
        reply = Execute(r.opcode, r.data, t);
        m_lastFrame = frame;
        m_lastReply = reply;
    }
    // The probe still runs through Execute, but with the bye option it answers with text and skips
    // Answer and its faults, leaving m_lastFaulted as it was.
    if (r.opcode == 1 && m_probeBye) {
        SendAt(f, "Bye.\r\n", t + m_responseDelay);
        return;
    }
    Answer(f, r.sequence, r.opcode, reply, t);
}

void CorvaneTransmitter::Answer(FarEnd& f, uint8_t sequence, uint16_t requestOpcode, const Reply& reply, Nanos t) {
    // The kind here is only a placeholder; nothing is applied unless a matching fault sets
    // `faulty`.
    Fault fault{CorvaneFault::ReplyData, -1, 0, {}};
    bool faulty = false;
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->opcode >= 0 && it->opcode != requestOpcode) continue;
        fault = *it;
        faulty = true;
        // The fault is spent on this answer; at a count of zero it is removed.
        if (--it->count <= 0) m_faults.erase(it);
        break;
    }
    // A whole frame reaches the station, whatever its data: only a spoiled one brings a retry.
    m_lastFaulted = faulty && fault.kind != CorvaneFault::ReplyData && fault.kind != CorvaneFault::OtherOpcode;
    std::string data = reply.data;
    uint8_t start = kReplyStart;
    uint8_t seq = sequence;
    uint16_t opcode = reply.opcode;
    if (faulty) {
        switch (fault.kind) {
        case CorvaneFault::Silence: return;
        // The request's start byte in place of the reply's.
        case CorvaneFault::BadHeader: start = kRequestStart; break;
        case CorvaneFault::WrongSequence: seq = static_cast<uint8_t>(sequence + 1); break;
        case CorvaneFault::ReplyData: data = fault.data; break;
        case CorvaneFault::OtherOpcode: opcode = static_cast<uint16_t>(opcode + 1); break;
        case CorvaneFault::ShortData:
        case CorvaneFault::BadCrc: break;
        }
    }
    std::string bytes = Frame(start, seq, opcode, data);
    // Flipping bits in the final CRC byte leaves the rest of the frame intact.
    if (faulty && fault.kind == CorvaneFault::BadCrc) bytes.back() = static_cast<char>(bytes.back() ^ 0x5A);
    if (faulty && fault.kind == CorvaneFault::ShortData) {
        // The header promises n bytes (at least one), n - 1 follow, and the frame ends there.
        const std::string full = Frame(start, seq, opcode, data.empty() ? std::string(1, '\0') : data);
        bytes = full.substr(0, full.size() - 3);
    }
    SendAt(f, bytes, t + m_responseDelay);
}

void CorvaneTransmitter::SendAt(FarEnd& f, const std::string& bytes, Nanos at) {
    // Sent at once only when due and nothing is queued, so a later answer can never overtake
    // earlier queued bytes.
    if (at <= f.Now() && m_pending.empty()) {
        f.Send(bytes);
        return;
    }
    m_pending.push_back(Pending{at, bytes});
    Reschedule(f);
}

void CorvaneTransmitter::Transmit(CorvaneTransmission::Kind kind, uint16_t channel, std::string& buffer, Nanos t) {
    CorvaneTransmission tx;
    tx.kind = kind;
    tx.time = t;
    tx.channel = channel;
    tx.data = buffer;
    m_transmissions.push_back(tx);
    // Test transmissions leave their buffer for another test; real self-timed and random ones
    // empty it.
    if (kind == CorvaneTransmission::SelfTimed || kind == CorvaneTransmission::Random) buffer.clear();
}

CorvaneTransmitter::Reply CorvaneTransmitter::Execute(uint16_t opcode, const std::string& d, Nanos t) {
    Reply r;
    r.opcode = opcode;
    // A parameter shorter than `n` bytes makes the reply the bad-length text and leaves the
    // setting unchanged; longer data is accepted, extra bytes ignored.
    auto need = [&](size_t n) {
        if (d.size() >= n) return true;
        r.data = kBadLength;
        return false;
    };
    CorvaneConfig& c = m_config;
    switch (opcode) {
    case 1: break;  // the probe
    case 4: r.data = m_status; break;
    case 5: m_status = "OK"; break;
    case 6:
    case 7: c.masterStarted = false; break;
    case 31: r.data = TimeBytes(ClockAt(t)); break;
    case 35: {
        const int64_t now = ClockAt(t);
        // Whole seconds since the Unix epoch, sent big-endian, followed by two bytes that are 1
        // and 3 while the clock is valid and both zero otherwise.
        const uint32_t seconds = static_cast<uint32_t>(FloorDiv(now, 1000));
        r.data = Byte(static_cast<uint8_t>(seconds >> 24)) + Byte(static_cast<uint8_t>(seconds >> 16)) +
                 Byte(static_cast<uint8_t>(seconds >> 8)) + Byte(static_cast<uint8_t>(seconds)) +
                 Byte(m_clockValid ? 1 : 0) + Byte(m_clockValid ? 3 : 0);
        break;
    }
    case 37:
        if (need(2)) c.localTimeOffset = static_cast<int16_t>(U16(d, 0));
        break;
    case 40:
        if (need(4)) c.goesId = U32(d, 0);
        break;
    case 42:
        if (need(4)) c.insatSecondId = U32(d, 0);
        break;
    case 200:
        if (need(1)) {
            c.selfTimedEnabled = d[0] != 0;
            r.data = Byte(1);
        }
        break;
    case 202:
        if (need(2)) c.selfTimedChannel = U16(d, 0);
        break;
    case 204:
        if (need(4)) c.selfTimedInterval = Span(d);
        break;
    case 206:
        if (need(4)) c.selfTimedOffset = Span(d);
        break;
    case 208:
        if (need(2)) c.selfTimedType = U16(d, 0);
        break;
    case 212:
        if (need(4)) c.selfTimedWindow = Span(d);
        break;
    case 214:
        if (need(1)) c.windowCentering = d[0] != 0;
        break;
    case 216: m_selfTimed = d; break;
    // Appends to the buffer 216 set, so a long message can arrive in several requests.
    case 217: m_selfTimed += d; break;
    case 218: Transmit(CorvaneTransmission::SelfTimedTest, c.selfTimedChannel, m_selfTimed, t); break;
    case 219: {
        const int64_t now = ClockAt(t);
        int64_t close = now + m_closeMs;
        if (!m_fixedClose) {
            const int64_t next = NextWindow(now);
            // Without a fixed close time the reply is the next self-timed window, or the present
            // time when no interval is set.
            close = next >= 0 ? next : now;
        }
        r.data = TimeBytes(close);
        break;
    }
    case 223:
        if (need(1)) c.selfTimedAppendQuality = static_cast<uint8_t>(d[0]);
        break;
    case 225:
        if (need(1)) c.selfTimedAppendLatLon = static_cast<uint8_t>(d[0]);
        break;
    case 232:
        if (need(1)) c.dataFormatMode = static_cast<uint8_t>(d[0]);
        break;
    case 236: c.skipNextGpsSync = true; break;
    case 247: r.data = m_rejection; break;
    case 251:
        if (need(2)) c.selfTimedSecondChannel = U16(d, 0);
        break;
    case 300:
        if (need(1)) {
            c.randomEnabled = d[0] != 0;
            // Enabling with a message already waiting sends it at once and empties the buffer.
            if (c.randomEnabled && !m_random.empty())
                Transmit(CorvaneTransmission::Random, c.randomChannel, m_random, t);
        }
        break;
    case 302:
        if (need(2)) c.randomChannel = U16(d, 0);
        break;
    case 304:
        if (need(4)) c.randomInterval = Span(d);
        break;
    case 306:
        if (need(2)) c.randomType = U16(d, 0);
        break;
    case 310:
        if (need(1)) c.randomCount = static_cast<uint8_t>(d[0]);
        break;
    case 312: m_random = d; break;
    case 313: m_random += d; break;
    case 314: Transmit(CorvaneTransmission::RandomTest, c.randomChannel, m_random, t); break;
    case 320:
        if (need(1)) c.randomAppendLatLon = static_cast<uint8_t>(d[0]);
        break;
    case 338:
        if (need(1)) {
            c.randomLogger = d[0] != 0;
            r.data = Byte(1);
        }
        break;
    case 506:
        if (need(1)) c.debugPort = static_cast<uint8_t>(d[0]);
        break;
    case 600:
        if (need(2)) c.testType = U16(d, 0);
        break;
    case 602:
        if (need(2)) c.testChannel = U16(d, 0);
        break;
    case 604:
        if (need(4)) c.testSatId = U32(d, 0);
        break;
    case 606: {
        std::string none;
        Transmit(CorvaneTransmission::StsTest, c.testChannel, none, t);
        break;
    }
    case 770: c.masterStarted = true; break;
    case 771: c.masterStarted = false; break;
    case 821: {
        const bool started = c.masterStarted;
        // Resets every setting to its default except the master start state.
        c = CorvaneConfig();
        c.masterStarted = started;
        break;
    }
    case 847: r.data = Byte(m_model); break;
    case 862:
        if (need(5)) {
            c.powerSelector = static_cast<uint8_t>(d[0]);
            const uint32_t bits = U32(d, 1);
            // The four bytes, read big-endian, are copied bit for bit into outputPower.
            std::memcpy(&c.outputPower, &bits, sizeof bits);
            r.data = Byte(1);
        }
        break;
    default: r.data = kUnknown; break;
    }
    // Many opcodes change the interval, offset or start state, so the wake-up is recomputed after
    // each executed request.
    if (m_far) Reschedule(*m_far);
    return r;
}

// ---- timer ----

void CorvaneTransmitter::Reschedule(FarEnd& f) {
    // The wake-up is the earliest of the first queued output, the end of a reboot and the next
    // self-timed window; with none of them it is kNever.
    Nanos next = kNever;
    if (!m_pending.empty()) next = m_pending.front().at;
    if (m_rebootEnd < next) next = m_rebootEnd;
    // Cleared on every call so OnTimer acts only on a window computed for the present settings.
    m_nextWindowMs = -1;
    if (m_config.selfTimedEnabled && m_config.masterStarted && m_rebootEnd == kNever) {
        m_nextWindowMs = NextWindow(ClockAt(f.Now()));
        if (m_nextWindowMs >= 0) {
            const Nanos at = LineTimeOf(m_nextWindowMs);
            if (at < next) next = at;
        }
    }
    f.WakeAt(next);
}

void CorvaneTransmitter::OnTimer(FarEnd& f, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    while (!m_pending.empty() && m_pending.front().at <= t) {
        f.Send(m_pending.front().bytes);
        m_pending.pop_front();
    }
    if (m_rebootEnd != kNever && m_rebootEnd <= t) {
        m_rebootEnd = kNever;
        m_frame.clear();
        m_text.clear();
        f.Send(">");
    }
    // A window with an empty buffer passes without a transmission; Reschedule then moves to the
    // next window, which lies strictly after now, so each window sends at most once.
    if (m_nextWindowMs >= 0 && ClockAt(t) >= m_nextWindowMs && m_config.selfTimedEnabled && m_config.masterStarted &&
        !m_selfTimed.empty())
        Transmit(CorvaneTransmission::SelfTimed, m_config.selfTimedChannel, m_selfTimed, t);
    Reschedule(f);
}

}  // namespace sim
