/*
 * Simulates the digital I/O module on the bus. Command first samples the pins, so edges from time
 * already passed are seen under the old configuration; it then applies the opcode and samples
 * again, so an output wired to an input switches that input at once. Advance adds each counter's
 * pulses at its line's frequency since countTick_, keeping the fraction and the time the last
 * whole count came; Sample compares the filtered bits with lastBits_ to count rising edges and
 * send alarm events. The test-facing calls take the bus lock, and those that change a level sample
 * before and after the change.
 */
#include "platform/board/i2c/i2cdigital.h"
#include "platform/board/i2c/testheader.h"

#include <algorithm>
#include <cmath>

namespace i2csim {

namespace {

enum DigitalOpcode : BYTE {
    OP_CONFIGURE = 9,
    OP_READDATALO = 10,
    OP_LOADCOUNTER = 11,
    OP_CONFIGUREFILTERS = 12,
    OP_SETSENSITIVITY = 15,
    OP_SETSPEED = 18,
    OP_PULSEOUT = 19,
    OP_READDATAHI = 20,
    OP_EVENT = 144,
};

// CONFIGURE's block is the changed mask, six bit masks and the eight lines' alarm modes: 1 + 6 + 8
// = 15 bytes; a shorter block changes nothing.
constexpr size_t kConfigBlock = 15;
// TimeOf turns elapsed milliseconds into ticks of this clock.
constexpr double kModuleHz = 32768.0;
// PULSEOUT's length in seconds is periods times the sampling speed over this, with speed 0xFFFF
// taken as 1.
constexpr double kSpeedTicksPerSecond = 33.0;

// Little-endian, the byte order of every 32-bit field in READDATA and event messages.
void Put32(std::vector<BYTE>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(BYTE(v >> (8 * i)));
}

bool ValidLine(int line) { return line >= 1 && line <= DigitalModule::kLines; }

// Each kind's key for a line: "Line3", "Frequency3".
std::wstring LineKey(const wchar_t* name, int index) { return name + std::to_wstring(index + 1); }

// Registers the kind with the bus during static initialisation; the flag exists only so the lambda
// runs.
const bool g_registered = [] {
    RegisterKind(L"Digital", 1, [](int index) { return std::make_unique<DigitalModule>(index); });
    return true;
}();

}  // namespace

DigitalModule::DigitalModule(int index) : Module(L"Digital", index) {}

std::string DigitalModule::DefaultType() const { return "DIGITAL IO 5906 00V1.05"; }

void DigitalModule::Restart() {
    config_ = Configuration();
    speed_ = 0xFFFF;
    counting_ = false;
    // Module time counts from here, and Advance never adds pulses for time before power-up.
    powerTick_ = countTick_ = Now();
    for (Counter& c : counters_) c = Counter();
    std::fill(std::begin(pulseEnd_), std::end(pulseEnd_), 0);
    lastBits_ = 0;
    // Seeds the last bits with the levels at power-up, so a line already high is not taken as a
    // rising edge at the first Sample.
    for (int i = 0; i < kLines; ++i)
        if (BitAt(i, powerTick_)) lastBits_ |= BYTE(1 << i);
}

// ---- levels ----

bool DigitalModule::LevelAt(int index, uint64_t tick) const {
    const BYTE mask = BYTE(1 << index);
    // An output line ignores every input source: it shows the pulse level until pulseEnd_, then
    // its output data bit.
    if (!(config_.inputs & mask)) {
        if (tick < pulseEnd_[index]) return pulseLevel_[index];
        return (config_.outputData & mask) != 0;
    }
    if (set_[index]) return setLevel_[index];
    // AuxLine and Sw5Line are 1-based, so they are compared with index + 1; 0 wires nothing.
    const int64_t aux = ConfigInt(L"AuxLine", 0), sw5 = ConfigInt(L"Sw5Line", 0);
    if (aux == index + 1) return AuxOn();
    if (sw5 == index + 1) return Sw5On();
    // The test header's wires: an input follows another line or SW5; lines pulled up read high
    // while nothing drives them.
    switch (const int source = testheader::DigitalSource(Index(), index + 1)) {
        case 0: break;
        case -1: return Sw5On();
        case -2: return false;
        default: return LevelAt(source - 1, tick);
    }
    if (testheader::PulledUp(Index(), index + 1)) return true;
    const std::wstring key = LineKey(L"Line", index);
    if (Has(key.c_str())) {
        SimSignal s;
        // The signal is parsed on every call; a value that does not parse leaves the line low.
        if (s.Parse(Config(key.c_str()))) return s.At(tick) > 0.5;
    }
    return false;
}

bool DigitalModule::BitAt(int index, uint64_t tick) const {
    const bool level = LevelAt(index, tick);
    // Inversion applies only to input lines; an output line's bit is its level as driven.
    return (config_.inputs & config_.inverted & (1 << index)) ? !level : level;
}

double DigitalModule::FrequencyAt(int index, uint64_t tick) const {
    // A frequency set by a test wins; a missing or unparseable FrequencyN gives 0, which counts
    // nothing.
    if (freqSet_[index]) return freq_[index];
    const std::wstring key = LineKey(L"Frequency", index);
    if (!Has(key.c_str())) return 0.0;
    SimSignal s;
    return s.Parse(Config(key.c_str())) ? s.At(tick) : 0.0;
}

uint32_t DigitalModule::TimeOf(double tick) const {
    // Milliseconds since power-up in 32,768 Hz ticks, e.g. 1500 ms gives 1500 * 32768 / 1000 =
    // 49152; a tick before power-up gives 0, and the result wraps at 32 bits.
    const double t = std::max(0.0, tick - static_cast<double>(powerTick_)) * kModuleHz / 1000.0;
    return static_cast<uint32_t>(static_cast<uint64_t>(t));
}

uint32_t DigitalModule::CountOf(int index) const {
    // Rounds down, then goes through int64 so a negative encoder position reads as two's
    // complement: -2.5 gives -3, reported as 0xFFFFFFFD.
    const double c = std::floor(counters_[index].count);
    return static_cast<uint32_t>(static_cast<int64_t>(c));
}

// Pulses at the lines' frequencies up to tick, while the module runs.
void DigitalModule::Advance(uint64_t tick) {
    // countTick_ moves on even while stopped, so the time the module was stopped is never counted
    // later.
    if (tick <= countTick_) return;
    if (counting_) {
        const double from = static_cast<double>(countTick_);
        const double span = static_cast<double>(tick - countTick_);
        for (int i = 0; i < kLines; ++i) {
            const BYTE mask = BYTE(1 << i);
            if (!(config_.inputs & mask)) continue;
            const bool encoder = (config_.shaft & mask) != 0;
            if (encoder && (i & 1)) continue;  // the pair's first line moves it
            const double hz = FrequencyAt(i, tick);
            // The frequency at the end tick stands for the whole span; a negative one moves only
            // an encoder pair, never a plain counter.
            if (hz == 0 || (!encoder && hz < 0)) continue;
            Counter& c = counters_[i];
            const double before = c.count;
            const double after = before + hz * span / 1000.0;
            // The last whole count crossed, and when it came.
            const double whole = hz > 0 ? std::floor(after) : std::ceil(after);
            if ((hz > 0 && whole > std::floor(before)) || (hz < 0 && whole < std::ceil(before)))
                c.edgeTick = from + (whole - before) / hz * 1000.0;
            c.count = after;
            // The pair's second line mirrors the first, so both lines report the same position and
            // time.
            if (encoder) counters_[i + 1] = c;
        }
    }
    countTick_ = tick;
}

// Edges of the filtered input bits since the last look: counts and alarms.
void DigitalModule::Sample() {
    // Without power nothing is sampled and lastBits_ stays as it was.
    if (!Powered()) return;
    const uint64_t now = Now();
    Advance(now);
    BYTE bits = 0;
    for (int i = 0; i < kLines; ++i)
        if (BitAt(i, now)) bits |= BYTE(1 << i);
    const BYTE changed = bits ^ lastBits_;
    lastBits_ = bits;
    BYTE alarm = 0;
    for (int i = 0; i < kLines; ++i) {
        const BYTE mask = BYTE(1 << i);
        if (!(changed & mask) || !(config_.inputs & mask)) continue;
        const bool rising = (bits & mask) != 0;
        if (rising && counting_ && !(config_.shaft & mask)) {
            // A plain input's rising filtered bit drops the fraction frequency pulses left and
            // adds one, stamped now; an inverted line therefore counts the pin's falling edges.
            // Encoder lines move only by frequency or Turn.
            counters_[i].count = std::floor(counters_[i].count) + 1;
            counters_[i].edgeTick = static_cast<double>(now);
        }
        // All lines that change in one sample go into a single alarm event.
        if ((config_.alarmEnabled & mask) && (rising || (config_.bothEdges & mask))) alarm |= mask;
    }
    if (alarm) SendEvent(alarm, 0);
}

void DigitalModule::SendEvent(BYTE alarm, BYTE overspeed) {
    // Event data is alarm bits, overspeed bits, then the 4-byte module time; a copy is kept for
    // Events.
    std::vector<BYTE> d = {alarm, overspeed};
    Put32(d, TimeOf(static_cast<double>(Now())));
    events_.push_back(d);
    Send(OP_EVENT, d);
}

// ---- commands ----

void DigitalModule::ReadData(BYTE opcode) {
    const uint64_t now = Now();
    Advance(now);
    const int first = opcode == OP_READDATAHI ? 4 : 0;
    std::vector<BYTE> r;
    for (int i = first; i < first + 4; ++i) {
        Put32(r, CountOf(i));
        Put32(r, TimeOf(counters_[i].edgeTick));
    }
    BYTE bits = 0;
    for (int i = 0; i < kLines; ++i)
        if (BitAt(i, now)) bits |= BYTE(1 << i);
    r.push_back(bits);
    Put32(r, TimeOf(static_cast<double>(now)));
    Reply(opcode, r);
}

void DigitalModule::Command(const Message& m) {
    const auto& d = m.data;
    const uint64_t now = Now();
    // What happened at the pins before this message is seen first.
    Sample();
    // Kept so the lines whose input or inversion bit this command changes can be found afterwards.
    const BYTE inputsBefore = config_.inputs, invertedBefore = config_.inverted;
    switch (m.opcode) {
    case OP_RUN:
        // A fresh start begins counting from now; RUN while running keeps the time already being
        // counted.
        if (!counting_) countTick_ = now;
        counting_ = true;
        break;
    case OP_STOP:
        // The time run up to now is counted before counting stops.
        Advance(now);
        counting_ = false;
        break;
    case OP_CONFIGURE:
        if (d.size() < kConfigBlock) break;
        for (int i = 0; i < kLines; ++i) {
            const BYTE mask = BYTE(1 << i);
            if (!(d[0] & mask)) continue;
            // Copies only this line's bit from the block into the field, leaving the others.
            auto take = [&](BYTE& field, BYTE from) { field = BYTE((field & ~mask) | (from & mask)); };
            take(config_.shaft, d[1]);
            take(config_.inverted, d[2]);
            take(config_.bothEdges, d[3]);
            take(config_.alarmEnabled, d[4]);
            take(config_.inputs, d[5]);
            take(config_.outputData, d[6]);
            config_.alarmMode[i] = d[7 + i];
        }
        break;
    case OP_CONFIGUREFILTERS:
        if (d.size() < 9) break;
        for (int i = 0; i < kLines; ++i)
            if (d[0] & (1 << i)) config_.filter[i] = d[1 + i];
        break;
    case OP_SETSENSITIVITY:
        if (!d.empty()) config_.sensitivity = d[0];
        break;
    case OP_LOADCOUNTER:
        // The line here is a 0-based index; an encoder line's value is read as signed, so
        // 0xFFFFFFFF loads -1.
        if (d.size() >= 5 && d[0] < kLines) {
            Advance(now);
            const uint32_t v = d[1] | (d[2] << 8) | (d[3] << 16) | (uint32_t(d[4]) << 24);
            counters_[d[0]].count = (config_.shaft & (1 << d[0])) ? double(int32_t(v)) : double(v);
        }
        break;
    case OP_SETSPEED:
        if (d.size() >= 2) speed_ = WORD(d[0] | (d[1] << 8));
        break;
    case OP_PULSEOUT:
        if (d.size() >= 4) {
            const WORD periods = WORD(d[2] | (d[3] << 8));
            pulses_.push_back({d[0], d[1], periods, now});
            // 66 periods at speed 0xFFFF last 66 / 33 = 2 s, so the lines hold the pulse level
            // until now + 2000 ms; at speed 10 they hold it for 20 s.
            const double seconds = double(periods) * (speed_ == 0xFFFF ? 1.0 : speed_) / kSpeedTicksPerSecond;
            for (int i = 0; i < kLines; ++i) {
                if (!(d[0] & (1 << i))) continue;
                // The pulse drives each marked line opposite its resting level in the second byte.
                pulseLevel_[i] = !(d[1] & (1 << i));
                pulseEnd_[i] = now + static_cast<uint64_t>(std::ceil(seconds * 1000.0));
            }
        }
        break;
    case OP_READDATALO:
    case OP_READDATAHI:
        ReadData(m.opcode);
        break;
    default: break;
    }
    if (m.opcode == OP_CONFIGURE) {
        // A line made an input, or inverted, is no edge: its new bit is taken as it is. The
        // other lines see what the new outputs drive (an output wired to an input).
        const BYTE remade = BYTE((inputsBefore ^ config_.inputs) | (invertedBefore ^ config_.inverted));
        for (int i = 0; i < kLines; ++i) {
            const BYTE mask = BYTE(1 << i);
            if (remade & mask) lastBits_ = BYTE((lastBits_ & ~mask) | (BitAt(i, now) ? mask : 0));
        }
    }
    Sample();  // an output wired to an input (aux, 5 V, the test header) switches it
}

// ---- control ----

void DigitalModule::SetLine(int line, bool high) {
    if (!ValidLine(line)) return;
    std::lock_guard<std::recursive_mutex> g(BusLock());
    // The first Sample takes edges due before this call, so the second sees only the edge the new
    // level makes.
    Sample();
    set_[line - 1] = true;
    setLevel_[line - 1] = high;
    Sample();
}

void DigitalModule::ClearLine(int line) {
    if (!ValidLine(line)) return;
    std::lock_guard<std::recursive_mutex> g(BusLock());
    Sample();
    set_[line - 1] = false;
    Sample();
}

void DigitalModule::SetFrequency(int line, double hz) {
    if (!ValidLine(line) || !std::isfinite(hz)) return;
    std::lock_guard<std::recursive_mutex> g(BusLock());
    // Pulses up to now are counted at the old frequency before the new one applies.
    Advance(Now());
    freqSet_[line - 1] = true;
    freq_[line - 1] = hz;
}

void DigitalModule::ClearFrequency(int line) {
    if (!ValidLine(line)) return;
    std::lock_guard<std::recursive_mutex> g(BusLock());
    Advance(Now());
    freqSet_[line - 1] = false;
}

void DigitalModule::Turn(int line, int steps) {
    if (!ValidLine(line) || steps == 0) return;
    std::lock_guard<std::recursive_mutex> g(BusLock());
    const int first = (line - 1) & ~1;
    if (!counting_ || !(config_.shaft & (1 << first))) return;
    Advance(Now());
    Counter& c = counters_[first];
    c.count = std::floor(c.count) + steps;
    c.edgeTick = static_cast<double>(Now());
    counters_[first + 1] = c;
}

bool DigitalModule::RaiseEvent(BYTE alarmBits, BYTE overspeedBits) {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    if (!Powered()) return false;
    SendEvent(alarmBits, overspeedBits);
    return true;
}

DigitalModule::Configuration DigitalModule::Config() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return config_;
}

bool DigitalModule::Level(int line) const {
    if (!ValidLine(line)) return false;
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return LevelAt(line - 1, Now());
}

bool DigitalModule::InputBit(int line) const {
    if (!ValidLine(line)) return false;
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return BitAt(line - 1, Now());
}

bool DigitalModule::OutputOn(int line) const {
    if (!ValidLine(line)) return false;
    std::lock_guard<std::recursive_mutex> g(BusLock());
    const BYTE mask = BYTE(1 << (line - 1));
    // On means driven low; an input line is never on.
    return !(config_.inputs & mask) && !LevelAt(line - 1, Now());
}

uint32_t DigitalModule::Count(int line) const {
    if (!ValidLine(line)) return 0;
    std::lock_guard<std::recursive_mutex> g(BusLock());
    // Reading a count first adds the pulses due up to now, which changes the counters.
    const_cast<DigitalModule*>(this)->Advance(Now());
    return CountOf(line - 1);
}

WORD DigitalModule::Speed() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return speed_;
}

std::vector<DigitalModule::Pulse> DigitalModule::Pulses() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return pulses_;
}

std::vector<std::vector<BYTE>> DigitalModule::Events() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return events_;
}

DigitalModule* FindDigital(int index) { return dynamic_cast<DigitalModule*>(FindModule(L"Digital", index)); }

}  // namespace i2csim
