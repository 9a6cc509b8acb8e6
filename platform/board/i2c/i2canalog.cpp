/*
 * Simulates the analog input module on the I2C bus: it turns measurement commands into 24-bit
 * converter readings, and also answers the counter, calibration-data, pulse and aux-output
 * commands. Values come, in order of precedence, from test overrides set through SetChannel, the
 * test header, per-channel signal keys in the module's configuration, or built-in defaults for the
 * internal channels. Conversion runs each value backwards through the calibration polynomial that
 * Effective assembles, so a driver that applies the same coefficients reads back the original
 * value. The counter is integrated lazily in CountTo whenever it is read or its source changes.
 * The public accessors take the recursive bus lock, which lets Effective call Calibration with the
 * lock already held.
 */
#include "platform/board/i2c/i2canalog.h"
#include "platform/board/i2c/testheader.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace i2csim {

namespace {

enum AnalogOpcode : BYTE {
    OP_CALIBRATE = 9,
    OP_VOLTAGE = 10,
    OP_CURRENT = 11,
    OP_CURRENT420 = 12,
    OP_PULSEOUT = 19,
    OP_SETAUX = 20,
    OP_VOLTAGEDOUBLE = 24,
    OP_COUNTER = 25,
    OP_RESISTANCEDC = 26,
    OP_RESISTANCEAC = 27,
    OP_THERMISTOR = 28,
    OP_CALDATA = 29,
    OP_CALDATAHI = 32,
};

// A measurement command carries at least this many data bytes: mode, excitation, notch, warm-up
// and sample count at offset 8.
constexpr size_t kBlock = 9;
constexpr int32_t kMax24 = 0x7FFFFF;

bool IsMeasurement(BYTE op) {
    return op == OP_VOLTAGE || op == OP_CURRENT || op == OP_CURRENT420 || op == OP_RESISTANCEDC ||
           op == OP_RESISTANCEAC || op == OP_THERMISTOR;
}

// Channels 9, 10 and 12 are wired inside the module: board temperature (25 degrees), solar
// panel (13.5 V) and supply (12.6 V) through the logger's dividers.
double InternalDefault(int index) {
    switch (index) {
    case 8: return 1.4107;
    case 9: return 13.5 / 5.99;
    case 11: return 12.6 / 5.99;
    default: return 0.0;
    }
}

// Coefficients travel as signed 24-bit millionths; the resistor trims as signed bytes.
double WireCoefficient(double c) {
    // For example 0.1234567 becomes 123457 millionths, giving 0.123457; values beyond plus or
    // minus 8.388608 are clamped to the 24-bit range.
    const double m = std::clamp(std::round(c * 1e6), -double(kMax24) - 1, double(kMax24));
    return m * 1e-6;
}
double WireByte(double c) { return std::clamp(std::round(c), -128.0, 127.0); }

void Put24(std::vector<BYTE>& out, uint32_t v) {
    out.push_back(BYTE(v & 0xFF));
    out.push_back(BYTE((v >> 8) & 0xFF));
    out.push_back(BYTE((v >> 16) & 0xFF));
}
void PutSigned24(std::vector<BYTE>& out, double c) {
    // Two's complement is cut to 24 bits, so -1e-6 goes out as FF FF FF.
    Put24(out, static_cast<uint32_t>(static_cast<int32_t>(std::llround(c * 1e6))) & 0xFFFFFF);
}
void Put32(std::vector<BYTE>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(BYTE(v >> (8 * i)));
}

// Fewer words than count leave the rest at 0, but a single unparsable or infinite word turns the
// whole set into zeros, the same result as an absent key.
std::vector<double> Numbers(const std::wstring& text, size_t count) {
    std::vector<double> v(count, 0.0);
    std::wistringstream in(text);
    std::wstring w;
    for (size_t i = 0; i < count && in >> w; ++i) {
        wchar_t* end = nullptr;
        const double d = WcsToD(w.c_str(), &end);
        if (!end || *end != 0 || !std::isfinite(d)) return std::vector<double>(count, 0.0);
        v[i] = d;
    }
    return v;
}

bool IsIdentity(const AnalogModule::Coefficients& c) {
    return c.x1_pos == 0 && c.x2_pos == 0 && c.x1_neg == 0 && c.x2_neg == 0;
}

// The u (uncorrected volts) with (x2 u + x1) u + x0 = v on the side the sign of u selects.
bool Solve(double x2, double x1, double x0, double v, bool positive, double& u) {
    const double c0 = x0 - v;
    // When x2 is nearly 0 the relation is linear; otherwise the quadratic root closest to the
    // linear estimate -c0/x1 is taken, so a small x2 does not pick the far root.
    if (std::fabs(x2) < 1e-15) {
        if (x1 == 0) return false;
        u = -c0 / x1;
    } else {
        const double disc = x1 * x1 - 4 * x2 * c0;
        if (disc < 0) return false;
        const double sq = std::sqrt(disc);
        const double r1 = (-x1 + sq) / (2 * x2), r2 = (-x1 - sq) / (2 * x2);
        const double guess = x1 != 0 ? -c0 / x1 : 0.0;
        u = std::fabs(r1 - guess) <= std::fabs(r2 - guess) ? r1 : r2;
    }
    // The root only counts if its sign matches the side, so RawFor tries the positive coefficients
    // first and the negative ones second.
    return positive ? u >= 0 : u < 0;
}

// Registers the Analog kind during static initialisation, before any bus lookup can ask for it.
const bool g_registered = [] {
    RegisterKind(L"Analog", 0, [](int index) { return std::make_unique<AnalogModule>(index); });
    return true;
}();

}  // namespace

AnalogModule::AnalogModule(int index) : Module(L"Analog", index) {}

std::string AnalogModule::DefaultType() const { return "ANALOG IO  5906 00V1.05"; }

void AnalogModule::SetChannel(int channel, double value) {
    if (channel < 1 || channel > kChannels) return;
    std::lock_guard<std::recursive_mutex> g(BusLock());
    set_[channel - 1] = true;
    setValue_[channel - 1] = value;
}

void AnalogModule::ClearChannel(int channel) {
    if (channel < 1 || channel > kChannels) return;
    std::lock_guard<std::recursive_mutex> g(BusLock());
    set_[channel - 1] = false;
}

double AnalogModule::ChannelValue(int channel) const {
    if (channel < 1 || channel > kChannels) return 0.0;
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return ValueAt(channel - 1, Now());
}

void AnalogModule::SetCounterFrequency(double hz) {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    // The counter is brought up to now at the old rate before the source changes, so counts
    // already elapsed are not recomputed at the new frequency.
    CountTo(Now());
    counterSet_ = true;
    counterHz_ = hz;
}

void AnalogModule::ClearCounterFrequency() {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    CountTo(Now());
    counterSet_ = false;
}

void AnalogModule::FailConversions(int count) {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    // Negative counts are treated as 0.
    failures_ = std::max(0, count);
}

unsigned AnalogModule::Calibrations() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return calibrations_;
}

std::vector<BYTE> AnalogModule::LastBlock(BYTE opcode) const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return blocks_[opcode];
}

bool AnalogModule::Aux1() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return aux1_;
}

std::vector<AnalogModule::Pulse> AnalogModule::Pulses() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return pulses_;
}

AnalogModule::Coefficients AnalogModule::Calibration(bool highGain) const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    // The normal set holds eight numbers, the six coefficients and then the two resistor trims;
    // the high-gain set holds only six coefficients. The words are negative x0, x1, x2, then
    // positive x0, x1, x2.
    const std::vector<double> v = Numbers(Config(highGain ? L"CalibrationHi" : L"Calibration"), highGain ? 6 : 8);
    Coefficients c;
    c.x0_neg = WireCoefficient(v[0]);
    c.x1_neg = WireCoefficient(v[1]);
    c.x2_neg = WireCoefficient(v[2]);
    c.x0_pos = WireCoefficient(v[3]);
    c.x1_pos = WireCoefficient(v[4]);
    c.x2_pos = WireCoefficient(v[5]);
    if (!highGain) {
        c.r20 = WireByte(v[6]);
        c.r10k = WireByte(v[7]);
    }
    return c;
}

// What the logger's driver works with: a set whose x1 and x2 are all 0 means no correction.
AnalogModule::Coefficients AnalogModule::Effective(int gainCode) const {
    const Coefficients normal = Calibration(false);
    // Gain code 4 selects the high-gain coefficients, but the resistor trims always come from the
    // normal set and are zero when the normal set is uncorrected.
    Coefficients c = gainCode == 4 ? Calibration(true) : normal;
    if (IsIdentity(c)) {
        c.x0_neg = c.x0_pos = c.x2_neg = c.x2_pos = 0;
        c.x1_neg = c.x1_pos = 1;
    }
    c.r20 = IsIdentity(normal) ? 0 : normal.r20;
    c.r10k = IsIdentity(normal) ? 0 : normal.r10k;
    return c;
}

uint32_t AnalogModule::RawFor(double volts, int gainCode, const Coefficients& c) {
    double u = volts;
    if (!Solve(c.x2_pos, c.x1_pos, c.x0_pos, volts, true, u) && !Solve(c.x2_neg, c.x1_neg, c.x0_neg, volts, false, u))
        u = volts;  // beyond what the coefficients can give: shown uncorrected
    // The gain code doubles the voltage per step, and the converter's plus or minus 5 V span maps
    // to 0..0xFFFFFF. For example, 1 V at gain 0 with unit coefficients gives round(6 x 8388608 /
    // 5) = 10066330, and 0 V gives 0x800000.
    const double atConverter = u * std::ldexp(1.0, gainCode & 7);
    const double raw = std::round((atConverter + 5.0) * 8388608.0 / 5.0);
    return static_cast<uint32_t>(std::clamp(raw, 0.0, 16777215.0));
}

SimSignal AnalogModule::ChannelSignal(int index) const {
    SimSignal s;
    s.a = InternalDefault(index);
    const std::wstring key = L"Channel" + std::to_wstring(index + 1);
    // A configured Channel<n> signal replaces the internal default for that channel.
    if (Has(key.c_str())) s.Parse(Config(key.c_str()));
    return s;
}

double AnalogModule::ValueAt(int index, uint64_t tick) const {
    if (index < 0 || index >= kChannels) return 0.0;
    return set_[index] ? setValue_[index] : ChannelSignal(index).At(tick);
}

double AnalogModule::MeasuredAt(BYTE opcode, int index, bool differential, uint64_t tick) const {
    // A value set by SetChannel wins over every other source, for every opcode.
    if (index < 0 || index >= kChannels || set_[index]) return ValueAt(index, tick);
    const std::wstring channel = L"Channel" + std::to_wstring(index + 1);
    const bool current = opcode == OP_CURRENT || opcode == OP_CURRENT420;
    // Current measurements read Channel<n>Current and differential ones read
    // Channel<n>Differential. The plain key goes straight to ValueAt, and a missing specific key
    // falls back to it as well.
    const std::wstring key = channel + (current ? L"Current" : differential ? L"Differential" : L"");
    double wired = 0;
    if (testheader::AnalogValue(Index(), key, wired)) return wired;
    if (key == channel || !Has(key.c_str())) return ValueAt(index, tick);
    SimSignal s;
    s.Parse(Config(key.c_str()));
    return s.At(tick);
}

void AnalogModule::CountTo(uint64_t tick) {
    if (tick <= countTick_) return;
    double hz = counterHz_;
    if (!counterSet_) {
        SimSignal s;
        if (Has(L"Counter")) s.Parse(Config(L"Counter"));
        hz = s.At(tick);
    }
    // The count adds the frequency times the elapsed ticks divided by 1000: 10 Hz over 500 ticks
    // adds 5. Negative frequencies add nothing, and the fractional part is kept in count_.
    count_ += std::max(0.0, hz) * static_cast<double>(tick - countTick_) / 1000.0;
    countTick_ = tick;
}

// The reply data of one conversion at tick.
std::vector<BYTE> AnalogModule::Conversion(BYTE opcode, int index, int gainCode, BYTE excitation, bool differential,
                                           uint64_t tick) const {
    const Coefficients c = Effective(gainCode);
    // The current shunt is 20 ohm trimmed in steps of 0.002 ohm; a trim of 10 gives 20.02 ohm.
    const double shunt = 20.0 + 0.002 * c.r20;
    // Odd channel indexes are sent with the opposite sign, as if wired the other way round.
    const bool odd = (index & 1) != 0;
    const double full = 4.0 / std::ldexp(1.0, gainCode);  // well inside the range at this gain
    std::vector<BYTE> out;
    auto put = [&](double volts) { Put24(out, RawFor(volts, gainCode, c)); };
    const double value = MeasuredAt(opcode, index, differential, tick);
    switch (opcode) {
    case OP_VOLTAGE: put(odd ? -value : value); break;
    case OP_CURRENT: put(-value * shunt); break;
    case OP_CURRENT420: put(std::fabs(value) * shunt); break;
    case OP_VOLTAGEDOUBLE: {
        put(odd ? -value : value);
        // Bits 4 to 6 of the excitation byte select the second channel, which is read as a plain
        // channel value.
        const int e = (excitation >> 4) & 7;
        const double second = ValueAt(e, tick);
        put((e & 1) ? -second : second);
        break;
    }
    case OP_RESISTANCEDC:
    case OP_RESISTANCEAC: {
        // Reference then channel: R = shunt x V2 / V1.
        const double ratio = std::fabs(value) / shunt;
        // The larger voltage is held at full and the other is scaled so that their ratio gives R:
        // for 100 ohm through 20 ohm the ratio is 5, so at gain 0 the values are 0.8 V and 4 V.
        const double v1 = ratio >= 1 ? full / ratio : full;
        const double v2 = ratio >= 1 ? full : full * ratio;
        put(v1);
        put(odd ? -v2 : v2);
        break;
    }
    case OP_THERMISTOR: {
        // A divider with 10 kohm from the 5 V reference: R = (10000 + trim) x V2 / (5 x1 - V1).
        const double r = std::fabs(value);
        // With x1 at 1 and no trim, 10 kohm gives 2.5 V on both readings.
        const double v = 5.0 * c.x1_pos * r / (10000.0 + c.r10k + r);
        put(v);
        put(odd ? -v : v);
        break;
    }
    default: break;
    }
    return out;
}

void AnalogModule::Restart() {
    // Only the counter and the aux output go back to power-on state; pulses, recorded blocks and
    // the calibration count are kept.
    count_ = 0;
    countTick_ = Now();
    aux1_ = false;
}

void AnalogModule::Command(const Message& m) {
    const BYTE op = m.opcode;
    const auto& d = m.data;
    switch (op) {
    case OP_COUNTER: {
        const uint64_t now = Now();
        CountTo(now);
        std::vector<BYTE> r;
        // The fractional count is truncated, and the reported value wraps at 32 bits.
        Put32(r, static_cast<uint32_t>(static_cast<uint64_t>(count_)));
        Put32(r, ModuleTime());
        Reply(op, r);
        return;
    }
    case OP_CALDATA: {
        const Coefficients c = Calibration(false);
        std::vector<BYTE> r;
        for (double x : {c.x0_neg, c.x1_neg, c.x2_neg, c.x0_pos, c.x1_pos, c.x2_pos}) PutSigned24(r, x);
        r.push_back(static_cast<BYTE>(static_cast<int8_t>(c.r20)));
        r.push_back(static_cast<BYTE>(static_cast<int8_t>(c.r10k)));
        Reply(op, r);
        return;
    }
    case OP_CALDATAHI: {
        const Coefficients c = Calibration(true);
        std::vector<BYTE> r;
        for (double x : {c.x0_neg, c.x1_neg, c.x2_neg, c.x0_pos, c.x1_pos, c.x2_pos}) PutSigned24(r, x);
        Reply(op, r);
        return;
    }
    case OP_PULSEOUT:
        // Byte 1 is the level and bytes 2 and 3 a little-endian word; shorter commands are
        // ignored.
        if (d.size() >= 4) pulses_.push_back({d[1] != 0, WORD(d[2] | (d[3] << 8))});
        return;
    case OP_SETAUX:
        if (d.size() >= 2) aux1_ = d[1] != 0;
        return;
    default: break;
    }
    // Every other opcode gets no reply at all.
    if (op != OP_CALIBRATE && op != OP_VOLTAGEDOUBLE && !IsMeasurement(op)) return;
    if (d.size() < kBlock) return;  // no configuration block: nothing to convert
    // The block is recorded before the calibrate branch, so LastBlock also shows the last
    // calibration's settings.
    blocks_[op] = d;
    const BYTE mode = d[0];
    // Bits 4 to 6 and bit 3 of the mode form the channel index: mode 0x3A gives index 11 (channel
    // 12) at gain 2, and differential because bit 7 is clear.
    const int index = ((mode >> 4) & 7) | (mode & 8);
    const int gain = mode & 7;
    const bool differential = (mode & 0x80) == 0;
    const unsigned notch = d[2] | (d[3] << 8);
    const unsigned warmUp = d[4] | (d[5] << 8);
    const unsigned samples = d[8];
    if (op == OP_CALIBRATE) {
        ++calibrations_;
        Reply(op, {});
        return;
    }
    if (failures_ > 0) {
        --failures_;
        // An injected failure consumes one of the remaining count and answers after the configured
        // ReplyDelay, limited to 0..600000.
        Send(OP_CONVERSIONFAILURE, {}, static_cast<uint32_t>(std::clamp<int64_t>(ConfigInt(L"ReplyDelay", 0), 0, 600000)));
        return;
    }
    const uint64_t now = Now();
    if (samples >= 2 && IsMeasurement(op)) {
        // One message per conversion, each after the warm-up and the filter's settling.
        const uint32_t each = std::max(1u, warmUp + (notch ? (1000 + notch - 1) / notch : 17));
        for (unsigned k = 1; k <= samples; ++k)
            Send(static_cast<BYTE>(op | kReplyBit), Conversion(op, index, gain, d[1], differential, now + k * each), k * each);
        return;
    }
    Reply(op, Conversion(op, index, gain, d[1], differential, now));
}

AnalogModule* FindAnalog(int index) { return dynamic_cast<AnalogModule*>(FindModule(L"Analog", index)); }

}  // namespace i2csim
