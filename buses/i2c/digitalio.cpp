/*
 * Implements the digital I/O module driver. Setters edit a pending configuration under m_Lock and
 * mark what changed, using per-line changed bits and dirty flags. Configure sends the
 * configuration block, the filter bytes and the sensitivity byte as three separate commands,
 * clearing only the marks it actually sent. Every data read goes through CmdReadData, which first
 * runs Configure, then takes count/time pairs, input bits and module time from fixed reply
 * offsets. Outputs keep a count of requests and are time-stamped when switched on. DigitalIO adds
 * input reads and a frequency measurement that remembers each line's last count and time under
 * m_FreqLock, to use as the start of the next interval.
 */
#include "buses/i2c/digitalio.h"

#include <algorithm>
#include <cstring>

#include "base/services/report.h"
#include "base/values/ttime.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"

namespace {

// Seconds are converted to module speed units by multiplying by this value; for example, 2 s gives
// 66 and 0.5 s gives 16.5, which is truncated to 16.
constexpr double kSpeedTicksPerSecond = 33.0;
// This is the constructor's value and the value OnStop resets to. Since SetSamplingSpeed only
// sends values below the current one, any request under 65535 is sent after a reset.
constexpr unsigned short kSlowestSpeed = 65535;
constexpr unsigned short kFastestSpeed = 10;
// The reply layout is four count/time pairs of 8 bytes each (bytes 0-31), then the input-bits byte
// at 32, then a 4-byte module time at 33-36. That is 37 bytes, so shorter replies are refused.
constexpr size_t kReadDataBytes = 37;
constexpr size_t kInputBitsAt = 32;
constexpr size_t kTimeAt = 33;

// Every line starts marked as changed and as an input, so the first Configure sends the whole
// block. outputData only matters once a line becomes an output.
IOCONFIGURATION DefaultConfiguration() {
    IOCONFIGURATION c;
    c.changed = 255;
    c.shaftEncoder = 0;
    c.inverted = 0;
    c.bothEdges = 0;
    c.alarmEnabled = 0;
    c.inputs = 255;
    c.outputData = 126;
    std::fill(std::begin(c.alarmMode), std::end(c.alarmMode), 255);
    std::fill(std::begin(c.filter), std::end(c.filter), 0);
    // Sensitivity 255 makes every line high sensitivity until a setter clears its bit.
    c.sensitivity = 255;
    return c;
}

}  // namespace

// All three dirty flags start true and the filter mask starts at 255, so the first Configure sends
// the configuration, the filters and the sensitivity.
DigitalIO_API::DigitalIO_API(unsigned char moduleAddress, unsigned char sourceAddress)
    : IODevice(moduleAddress, sourceAddress),
      m_SamplingSpeed(kSlowestSpeed),
      m_bConfigDirty(true),
      m_bFiltersDirty(true),
      m_FilterChanged(255),
      m_bSensitivityDirty(true),
      m_Config(DefaultConfiguration()) {
    // A zero on-time makes GetDigOutOnTime answer 0 until a successful Configure stamps the line.
    std::fill(std::begin(m_OnSince), std::end(m_OnSince), 0);
    std::fill(std::begin(m_nOutRequests), std::end(m_nOutRequests), 0);
}

DigitalIO_API::~DigitalIO_API() = default;

LPCTSTR DigitalIO_API::GetCmdStr(unsigned char opcode) {
    if (opcode == DIO_OP_ALARM) return L"Alarm";
    // Masking with 0xBF clears bit 6, so an opcode with that bit set gets the same name; for
    // example, 74 (64 + 10) gives "Read Data Lo". Unknown opcodes fall back to IODevice.
    switch (opcode & 0xBF) {
    case 9: return L"Configure";
    case 10: return L"Read Data Lo";
    case 11: return L"Load Counter";
    case 12: return L"Configure Filters";
    case 15: return L"Set Sensitivity";
    case 16: return L"Aux On";
    case 17: return L"Aux Off";
    case 18: return L"Set Speed";
    case 19: return L"Pulse Out";
    case 20: return L"Read Data Hi";
    default: return IODevice::GetCmdStr(opcode);
    }
}

void DigitalIO_API::OnStop() {
    TCriticalLock lock(m_Lock);
    // After a reset, the next SetSamplingSpeed call with any value below 65535 is sent to the
    // module.
    m_SamplingSpeed = kSlowestSpeed;
}

IOCONFIGURATION DigitalIO_API::GetConfiguration() {
    TCriticalLock lock(m_Lock);
    return m_Config;
}

unsigned short DigitalIO_API::GetSamplingSpeed() {
    TCriticalLock lock(m_Lock);
    return m_SamplingSpeed;
}

// ---- the pending configuration ----

bool DigitalIO_API::Mark(unsigned char& mask, unsigned char bit, bool on) {
    // Callers hold m_Lock. An unchanged mask returns false without marking, so repeating a setter
    // does not cause a resend.
    const unsigned char now = on ? static_cast<unsigned char>(mask | bit) : static_cast<unsigned char>(mask & ~bit);
    if (now == mask) return false;
    mask = now;
    m_Config.changed |= bit;
    m_bConfigDirty = true;
    return true;
}

bool DigitalIO_API::LowLevelSetLineIO(unsigned char index, bool input) {
    // Invalid channels arrive here as index 8 and are rejected here.
    if (index > 7) {
        Report.Debug(L"Invalid channel in LowLevelSetLineIO()");
        return false;
    }
    TCriticalLock lock(m_Lock);
    Mark(m_Config.inputs, static_cast<unsigned char>(1u << index), input);
    return true;
}

// An invalid line (number outside 1 to 8) reaches no line: its index 0 would be line 1.
void DigitalIO_API::SetLineAsInput(const CDigitalChannel& line) {
    LowLevelSetLineIO(line.IsValid() ? static_cast<unsigned char>(line) : 8, true);
}

void DigitalIO_API::SetLineAsOutput(const CDigitalChannel& line) {
    LowLevelSetLineIO(line.IsValid() ? static_cast<unsigned char>(line) : 8, false);
}

void DigitalIO_API::SetOutputData(const CDigitalChannel& line, bool value) {
    if (!line.IsValid()) {
        Report.Debug(L"Invalid channel in SetOutputData()");
        return;
    }
    TCriticalLock lock(m_Lock);
    // The line is made an output first, so the data bit that follows drives it. Both calls mark
    // the line only when their bit really changes.
    Mark(m_Config.inputs, line.Mask(), false);
    Mark(m_Config.outputData, line.Mask(), value);
}

bool DigitalIO_API::LowLevelInvert(const CDigitalChannel& line, bool on) {
    if (!line.IsValid()) return false;
    TCriticalLock lock(m_Lock);
    Mark(m_Config.inverted, line.Mask(), on);
    return true;
}

bool DigitalIO_API::InvertIO(const CDigitalChannel& line) { return LowLevelInvert(line, true); }
bool DigitalIO_API::UnInvertIO(const CDigitalChannel& line) { return LowLevelInvert(line, false); }

bool DigitalIO_API::LowLevelShaft(const CDigitalChannel& line, bool on) {
    if (!line.IsValid()) {
        Report.Debug(L"Invalid channel in LowLevelShaft()");
        return false;
    }
    TCriticalLock lock(m_Lock);
    // The input bit is set for counters too (on false), since both shaft encoders and counters are
    // inputs.
    Mark(m_Config.inputs, line.Mask(), true);
    Mark(m_Config.shaftEncoder, line.Mask(), on);
    return true;
}

void DigitalIO_API::SetAsShaftEncoder(const CDigitalChannel& line) {
    if (!LowLevelShaft(line, true)) return;
    // The pair partner: lines 1-2, 3-4, 5-6, 7-8.
    LowLevelShaft(CDigitalChannel((static_cast<unsigned char>(line) ^ 1) + 1), true);
}

void DigitalIO_API::SetAsCounter(const CDigitalChannel& line) { LowLevelShaft(line, false); }

bool DigitalIO_API::LowLevelActivateAlarm(const CDigitalChannel& line, bool on) {
    if (!line.IsValid()) return false;
    TCriticalLock lock(m_Lock);
    Mark(m_Config.alarmEnabled, line.Mask(), on);
    return true;
}

bool DigitalIO_API::ActivateAlarm(const CDigitalChannel& line) { return LowLevelActivateAlarm(line, true); }
bool DigitalIO_API::DeactivateAlarm(const CDigitalChannel& line) { return LowLevelActivateAlarm(line, false); }

bool DigitalIO_API::LowLevelAlarmOnEdge(const CDigitalChannel& line, bool both) {
    if (!line.IsValid()) return false;
    TCriticalLock lock(m_Lock);
    Mark(m_Config.bothEdges, line.Mask(), both);
    return true;
}

bool DigitalIO_API::AlarmOnSingleEdge(const CDigitalChannel& line) { return LowLevelAlarmOnEdge(line, false); }
bool DigitalIO_API::AlarmOnBothEdges(const CDigitalChannel& line) { return LowLevelAlarmOnEdge(line, true); }

bool DigitalIO_API::SetAlarm(const CDigitalChannel& line, int mode) {
    if (!line.IsValid()) return false;
    TCriticalLock lock(m_Lock);
    // The mode is truncated to a byte, so 256 is stored as 0. alarmMode holds one byte per line,
    // so the line is marked by hand instead of through Mark.
    const unsigned char value = static_cast<unsigned char>(mode);
    unsigned char& slot = m_Config.alarmMode[static_cast<unsigned char>(line)];
    if (slot != value) {
        slot = value;
        m_Config.changed |= line.Mask();
        m_bConfigDirty = true;
    }
    return true;
}

bool DigitalIO_API::ConfigureFilters(const CDigitalChannel& line, int value) {
    if (!line.IsValid()) return false;
    TCriticalLock lock(m_Lock);
    const unsigned char v = static_cast<unsigned char>(value);
    unsigned char& slot = m_Config.filter[static_cast<unsigned char>(line)];
    if (slot != v) {
        slot = v;
        // Filters use their own mask and flag, so a filter change does not resend the
        // configuration block, and the configuration block does not resend filters.
        m_FilterChanged |= line.Mask();
        m_bFiltersDirty = true;
    }
    return true;
}

bool DigitalIO_API::LowLevelSetSensitivity(const CDigitalChannel& line, bool high) {
    if (!line.IsValid()) return false;
    TCriticalLock lock(m_Lock);
    const unsigned char before = m_Config.sensitivity;
    m_Config.sensitivity = high ? static_cast<unsigned char>(before | line.Mask())
                                : static_cast<unsigned char>(before & ~line.Mask());
    // Sensitivity has no per-line mark; the whole byte is sent whenever any bit changes.
    if (m_Config.sensitivity != before) m_bSensitivityDirty = true;
    return true;
}

bool DigitalIO_API::SetSensitivityHigh(const CDigitalChannel& line) { return LowLevelSetSensitivity(line, true); }
bool DigitalIO_API::SetSensitivityLow(const CDigitalChannel& line) { return LowLevelSetSensitivity(line, false); }

// ---- sending ----

// The lock is let go while a command is on the bus, so setters called meanwhile mark their
// lines again and are sent next time.
I2CCODE DigitalIO_API::Configure(bool all) {
    TCriticalLock lock(m_Lock);
    if (m_bConfigDirty || all) {
        // With all set, every line is marked, so the module receives the whole block.
        if (all) m_Config.changed = 255;
        // The command is sent from a snapshot; setters that run during the send edit m_Config, not
        // the bytes in flight.
        IOCONFIGURATION sent = m_Config;
        lock.Unlock();
        const I2CCODE code = CmdConfigure(sent);
        TCriticalLock again(m_Lock);
        // On failure the marks are kept for the next attempt, and filters and sensitivity are not
        // tried.
        if (code != I2C_OK) return code;
        const int64_t now = OnSinceNow();
        for (int i = 0; i < LINES; ++i) {
            const unsigned char bit = static_cast<unsigned char>(1u << i);
            // Each sent line whose output data bit is 0 (on) gets the current on-time stamp.
            if ((sent.changed & bit) && !(m_Config.outputData & bit)) m_OnSince[i] = now;
        }
        // Only the bits that were sent are cleared. For example, if sent.changed is 0011 and a
        // setter adds bit 2 meanwhile, 0111 & ~0011 leaves 0100 and the flag stays dirty.
        m_Config.changed &= static_cast<unsigned char>(~sent.changed);
        m_bConfigDirty = m_Config.changed != 0;
    } else {
        lock.Unlock();
    }
    {
        TCriticalLock l(m_Lock);
        if (m_bFiltersDirty || all) {
            if (all) m_FilterChanged = 255;
            IOCONFIGURATION sent = m_Config;
            const unsigned char mask = m_FilterChanged;
            // The copy's changed field carries the filter mask, because CmdConfigureFilters sends
            // config.changed as its first byte.
            sent.changed = mask;
            l.Unlock();
            const I2CCODE code = CmdConfigureFilters(sent);
            TCriticalLock again(m_Lock);
            if (code != I2C_OK) return code;
            m_FilterChanged &= static_cast<unsigned char>(~mask);
            m_bFiltersDirty = m_FilterChanged != 0;
        }
    }
    TCriticalLock l(m_Lock);
    if (m_bSensitivityDirty || all) {
        // The flag is cleared before sending, so a change made during the send raises it again. A
        // failure sets it back.
        m_bSensitivityDirty = false;
        const unsigned char sensitivity = m_Config.sensitivity;
        l.Unlock();
        const I2CCODE code = CmdSetSensitivity(sensitivity);
        if (code != I2C_OK) {
            TCriticalLock again(m_Lock);
            m_bSensitivityDirty = true;
            return code;
        }
    }
    return I2C_OK;
}

I2CCODE DigitalIO_API::CmdConfigure(IOCONFIGURATION& config) {
    // The 15 bytes are changed, shaftEncoder, inverted, bothEdges, alarmEnabled, inputs and
    // outputData (7 bytes) plus alarmMode (8). Filters and sensitivity go by their own commands.
    return Tx(DIO_OP_CONFIGURE, &config, 15, COMMAND_TIMEOUT);
}

// The changed mask of the filters, then the eight filter bytes.
I2CCODE DigitalIO_API::CmdConfigureFilters(IOCONFIGURATION& config) {
    unsigned char data[9];
    data[0] = config.changed;
    std::memcpy(data + 1, config.filter, 8);
    return Tx(DIO_OP_CONFIGUREFILTERS, data, sizeof data, COMMAND_TIMEOUT);
}

I2CCODE DigitalIO_API::CmdSetSensitivity(unsigned char sensitivity) {
    return Tx(DIO_OP_SETSENSITIVITY, &sensitivity, 1, COMMAND_TIMEOUT);
}

I2CCODE DigitalIO_API::CmdSetSpeed(unsigned short speed) {
    // The low byte comes first; for example, speed 300 is sent as 0x2C, 0x01.
    unsigned char data[2] = {static_cast<unsigned char>(speed & 0xFF), static_cast<unsigned char>(speed >> 8)};
    return Tx(DIO_OP_SETSPEED, data, sizeof data, COMMAND_TIMEOUT);
}

I2CCODE DigitalIO_API::CmdPulseOut(unsigned char lines, unsigned char levels, unsigned short length) {
    // lines is the mask of lines to pulse, levels their level bits, then the length, low byte
    // first.
    unsigned char data[4] = {lines, levels, static_cast<unsigned char>(length & 0xFF),
                             static_cast<unsigned char>(length >> 8)};
    return Tx(DIO_OP_PULSEOUT, data, sizeof data, COMMAND_TIMEOUT);
}

I2CCODE DigitalIO_API::CmdLoadCounter(const CDigitalChannel& line, unsigned value) {
    if (!line.IsValid()) return I2C_BADCHAN;
    // The line's 0-based index comes first, then the 32-bit value, low byte first.
    unsigned char data[5] = {static_cast<unsigned char>(line), static_cast<unsigned char>(value & 0xFF),
                             static_cast<unsigned char>((value >> 8) & 0xFF),
                             static_cast<unsigned char>((value >> 16) & 0xFF),
                             static_cast<unsigned char>((value >> 24) & 0xFF)};
    return Tx(DIO_OP_LOADCOUNTER, data, sizeof data, COMMAND_TIMEOUT);
}

I2CCODE DigitalIO_API::CmdReadData(I2CMSG& reply, unsigned char opcode) {
    TCriticalLock lock(m_Lock);
    // The pending configuration goes out first, so the reading reflects the current settings. If
    // it fails, no read is made.
    const I2CCODE code = Configure(false);
    if (code != I2C_OK) return code;
    const I2CCODE read = TxRx(reply, opcode, nullptr, 0, COMMAND_TIMEOUT);
    // A reply too short to hold what is read from it is a receive error.
    if (read == I2C_OK && reply.len < kReadDataBytes) return I2C_RXERROR;
    return read;
}

// ---- readings ----

void DigitalIO_API::StartIfStopped(const wchar_t* warning) {
    TCriticalLock lock(m_Lock);
    // The warning is logged and CmdRun is issued only when the module is not running. CmdRun's
    // result is not checked.
    if (m_bRunning) return;
    Report.Warning(L"%s", warning);
    CmdRun();
}

I2CCODE DigitalIO_API::ReadLine(const CDigitalChannel& line, const wchar_t* starting, unsigned& count, unsigned& time,
                                I2CMSG& reply) {
    if (!line.IsValid()) return I2C_BADCHAN;
    TCriticalLock lock(m_Lock);
    StartIfStopped(starting);
    const unsigned char index = line;
    const I2CCODE code = CmdReadData(reply, index < 4 ? DIO_OP_READDATALO : DIO_OP_READDATAHI);
    if (code != I2C_OK) return code;
    const unsigned char* pair = reply.data + 8 * (index & 3);
    count = U32(pair);
    time = U32(pair + 4);
    return I2C_OK;
}

I2CCODE DigitalIO_API::ReadCount(const CDigitalChannel& line, unsigned& count) {
    I2CMSG reply;
    // Temporaries are used so that count is left untouched when the read fails.
    unsigned c = 0, t = 0;
    const I2CCODE code = ReadLine(line, L"Starting DIO during ReadCount()", c, t, reply);
    if (code != I2C_OK) return code;
    count = c;
    Report.Debug(L"DIO addr=%d, chan=%d, count=%d", int(m_ModuleAddress), int(line) + 1, int(count));
    return I2C_OK;
}

I2CCODE DigitalIO_API::ReadCountAndTime(const CDigitalChannel& line, unsigned& count, unsigned& time) {
    I2CMSG reply;
    unsigned c = 0, t = 0;
    const I2CCODE code = ReadLine(line, L"Starting DIO during ReadCountAndTime()", c, t, reply);
    if (code != I2C_OK) return code;
    count = c;
    time = t;
    Report.Debug(L"DIO addr=%d, chan=%d, count=%d, time=%d", int(m_ModuleAddress), int(line) + 1, int(count),
                 int(time));
    return I2C_OK;
}

I2CCODE DigitalIO_API::ReadFilteredInputDataBits(const CDigitalChannel& line, int& state) {
    if (!line.IsValid()) return I2C_BADCHAN;
    TCriticalLock lock(m_Lock);
    if (!(m_Config.inputs & line.Mask())) {
        // This answers the pending data bit, even if it has not yet been sent.
        state = (m_Config.outputData & line.Mask()) ? 1 : 0;
        return I2C_OK;
    }
    StartIfStopped(L"Starting DIO during ReadFilteredInputDataBits()");
    I2CMSG reply;
    const I2CCODE code = CmdReadData(reply, DIO_OP_READDATALO);
    if (code != I2C_OK) return code;
    // The input-bits byte holds all eight lines, so the low half is read whatever the line.
    state = (reply.data[kInputBitsAt] & line.Mask()) ? 1 : 0;
    return I2C_OK;
}

I2CCODE DigitalIO_API::ReadAllFilteredInputDataBits(int& bits) {
    TCriticalLock lock(m_Lock);
    StartIfStopped(L"Starting DIO during ReadAllFilteredInputDataBits()");
    I2CMSG reply;
    const I2CCODE code = CmdReadData(reply, DIO_OP_READDATALO);
    if (code != I2C_OK) return code;
    const unsigned char inputs = m_Config.inputs;
    // For example, inputs 0x0F, module byte 0x05 and outputData 0xF0 give 0x05 | 0xF0 = 0xF5.
    bits = (reply.data[kInputBitsAt] & inputs) | (m_Config.outputData & static_cast<unsigned char>(~inputs));
    return I2C_OK;
}

I2CCODE DigitalIO_API::ReadTime(unsigned& time) {
    I2CMSG reply;
    // Unlike the other reads, this takes no lock here and does not start the module first.
    const I2CCODE code = CmdReadData(reply, DIO_OP_READDATALO);
    if (code != I2C_OK) return code;
    time = U32(reply.data + kTimeAt);
    Report.Debug(L"DIO time = %d", int(time));
    return I2C_OK;
}

I2CCODE DigitalIO_API::SetSamplingSpeed(double seconds) {
    double ticks = seconds * kSpeedTicksPerSecond;
    // For example, 0.1 s gives 3.3 and is raised to 10, while 2500 s gives 82500 and is held at
    // 65535.
    if (!(ticks >= kFastestSpeed)) ticks = kFastestSpeed;  // NaN too
    const unsigned short value =
        ticks >= kSlowestSpeed ? kSlowestSpeed : static_cast<unsigned short>(static_cast<unsigned>(ticks));
    TCriticalLock lock(m_Lock);
    // Only a faster (smaller) speed than the current one is sent.
    if (value >= m_SamplingSpeed) return I2C_OK;
    const I2CCODE code = CmdSetSpeed(value);
    m_SamplingSpeed = value;
    return code;
}

// ---- outputs ----

bool DigitalIO_API::DigOutOnRequest(const CDigitalChannel& line) {
    if (!line.IsValid()) return false;
    TCriticalLock lock(m_Lock);
    int32_t& count = m_nOutRequests[static_cast<unsigned char>(line)];
    // Every request whose prior count is not negative drives the line on (data false). Mark leaves
    // Configure nothing to send when it is already on. A failed send undoes the increment.
    if (count++ >= 0) {
        SetOutputData(line, false);
        if (Configure(false) != I2C_OK) {
            --count;
            return false;
        }
    }
    return true;
}

bool DigitalIO_API::DigOutOffRequest(const CDigitalChannel& line, bool keep) {
    if (!line.IsValid()) return false;
    TCriticalLock lock(m_Lock);
    int32_t& count = m_nOutRequests[static_cast<unsigned char>(line)];
    const int32_t before = GiveBack(count);
    // The line is switched off (data true) only when the count before giving back was at most 1
    // and keep is false. keep only lowers the count. A failed send restores the count.
    if (before <= 1 && !keep) {
        SetOutputData(line, true);
        if (Configure(false) != I2C_OK) {
            count = before;
            return false;
        }
    }
    return true;
}

int64_t DigitalIO_API::GetDigOutOnTime(const CDigitalChannel& line) {
    if (!line.IsValid()) return 0;
    TCriticalLock lock(m_Lock);
    const unsigned char index = line;
    const bool output = !(m_Config.inputs & line.Mask());
    const bool value = (m_Config.outputData & line.Mask()) != 0;
    const int64_t since = m_OnSince[index];
    Report.Debug(L"GetDigOutOnTime(): chan=%d, bOutput=%d, bValue=%d, iTimeOn=%d", int(index), int(output), int(value),
                 static_cast<int>(static_cast<uint32_t>(since)));
    // The answer is 0 for an input, for an output that is off (bit 1), or for a line never
    // stamped.
    if (!output || value || since <= 0) return 0;
    return TTime::GetTicksSinceBoot() - since;
}

I2CCODE DigitalIO_API::PulseOut(const CDigitalChannel& line, double length, bool high) {
    if (!line.IsValid()) return I2C_BADCHAN;
    TCriticalLock lock(m_Lock);
    const double ticks = length * kSpeedTicksPerSecond;
    const double speed = m_SamplingSpeed;
    // The pulse is never shorter than one sampling period. For example, at speed 33, 3 s gives 99
    // / 33 = 3 and 0.5 s gives max(16.5, 33) / 33 = 1. Fractions are truncated, so 2.9 becomes 2.
    const double periods = std::max(ticks, speed) / speed;
    const unsigned short n = static_cast<unsigned short>(static_cast<uint32_t>(std::min(periods, 4294967295.0)));
    // A high pulse sends level bits of 0, and a low pulse sends the line's mask.
    return CmdPulseOut(line.Mask(), high ? 0 : line.Mask(), n);
}

// ---- DigitalIO ----

DigitalIO::DigitalIO(unsigned char moduleAddress, unsigned char sourceAddress)
    : DigitalIO_API(moduleAddress, sourceAddress) {
    // The frequency history starts at zero, so the first ReadFrequency measures from m_LastTick 0,
    // against the whole tick count.
    std::fill(std::begin(m_nCount), std::end(m_nCount), 0);
    std::fill(std::begin(m_nTime), std::end(m_nTime), 0);
    std::fill(std::begin(m_LastTick), std::end(m_LastTick), 0);
}

I2CCODE DigitalIO::ReadInput(const CDigitalChannel& line, bool invert, bool& state) {
    StartIfStopped(L"Starting DIO during measurement");
    int bit = 0;
    const I2CCODE code = ReadFilteredInputDataBits(line, bit);
    if (code != I2C_OK) {
        Report.Error(L"DIO ReadInput failure");
        return code;
    }
    // invert flips the answer, so bit 0 reads as true.
    state = invert ? bit == 0 : bit != 0;
    return code;
}

I2CCODE DigitalIO::ReadFrequency(const CDigitalChannel& line, int intervalMs, double& hertz) {
    if (!line.IsValid()) return I2C_BADCHAN;
    const unsigned char index = line;
    const int number = index + 1;
    {
        TCriticalLock lock(m_Lock);
        if (!m_bRunning) {
            Report.Debug(L"DIO addr=%d, chan=%d, starting during freq measurement", int(m_ModuleAddress), number);
            CmdRun();
        }
    }
    unsigned startCount = 0, startTime = 0;
    int64_t elapsed = 0;
    {
        TCriticalLock lock(m_FreqLock);
        startCount = m_nCount[index];
        startTime = m_nTime[index];
        // Milliseconds since the line's last reading. The 32-bit subtraction survives wraparound
        // of GetTickCount.
        elapsed = static_cast<int64_t>(static_cast<uint32_t>(GetTickCount() - m_LastTick[index]));
    }
    const int64_t quarter = intervalMs / 4;
    bool onTime = false;
    // If the last reading is less than three quarters of an interval old, this sleeps until it is.
    // For example, interval 1000 and elapsed 200 give 800 > 250, so the pause is 750 − 200 = 550
    // ms.
    if (intervalMs - elapsed > quarter) {
        const int64_t pause = (intervalMs - quarter) - elapsed;
        Report.Debug(L"DIO addr=%d, chan=%d, sleeping %d ms to avoid second freq reading", int(m_ModuleAddress), number,
                     static_cast<int>(pause));
        Sleep(static_cast<DWORD>(pause));
        onTime = true;
    }
    unsigned count = 0, time = 0;
    I2CCODE code = ReadCountAndTime(line, count, time);
    if (code != I2C_OK) return code;
    unsigned endCount = count, endTime = time;
    const int64_t late = elapsed - intervalMs;
    // If the last reading is more than a quarter interval and over 1000 ms overdue, this reading
    // becomes the start and a second one follows. For example, interval 2000 and elapsed 5000 give
    // a late of 3000, so the pause is 1500 ms. With interval 1000 and elapsed 1900, the late of
    // 900 is not over 1000, so the stored start spanning 1.9 s is used.
    if (!onTime && late > quarter && late > 1000) {
        startCount = count;
        startTime = time;
        const int64_t pause = intervalMs - quarter;
        Report.Debug(L"DIO addr=%d, chan=%d, sleeping %d ms for second freq reading", int(m_ModuleAddress), number,
                     static_cast<int>(pause));
        Sleep(static_cast<DWORD>(std::max<int64_t>(0, pause)));
        code = ReadCountAndTime(line, endCount, endTime);
        if (code != I2C_OK) return code;
    }
    {
        // The history is read and written under m_FreqLock rather than m_Lock, and the lock is not
        // held while sleeping.
        TCriticalLock lock(m_FreqLock);
        m_nCount[index] = endCount;
        m_nTime[index] = endTime;
        m_LastTick[index] = GetTickCount();
    }
    // Unsigned differences survive wraparound of the counter and the clock.
    const uint32_t dt = endTime - startTime;
    const uint32_t dc = endCount - startCount;
    if (dt != 0) {
        // The module clock runs at 32768 ticks a second; for example, 100 counts over dt 32768 is
        // 100 Hz.
        hertz = dc * 32768.0 / dt;
    } else {
        hertz = 0;
        if (dc != 0)
            Report.Warning(L"DIO addr=%d, chan=%d, nonzero delta count with zeroed delta time", int(m_ModuleAddress),
                           int(index));
    }
    return I2C_OK;
}
