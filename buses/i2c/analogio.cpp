#include "buses/i2c/analogio.h"

#include <algorithm>
#include <cmath>

#include "base/services/report.h"
#include "base/values/value.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "setup/property.h"

namespace {

enum EAnalogOpcodes : unsigned char {
    AIO_CALIBRATE = 9,
    AIO_VOLTAGE = 10,
    AIO_CURRENT = 11,
    AIO_CURRENT420 = 12,
    AIO_PULSEOUT = 19,
    AIO_SETAUX = 20,
    AIO_VOLTAGEDOUBLE = 24,
    AIO_COUNTER = 25,
    AIO_RESISTANCEDC = 26,
    AIO_RESISTANCEAC = 27,
    AIO_THERMISTOR = 28,
    AIO_CALDATA = 29,
    AIO_CALDATAHI = 32,
};

constexpr int64_t kRecalIntervalMs = 600000;
constexpr unsigned long kReplyMargin = 5200;

bool IsMeasurement(unsigned char op) {
    return op == AIO_VOLTAGE || op == AIO_CURRENT || op == AIO_CURRENT420 || op == AIO_RESISTANCEDC ||
           op == AIO_RESISTANCEAC || op == AIO_THERMISTOR;
}

double Signed24(const unsigned char* b) {
    int32_t v = int32_t(b[0]) | (int32_t(b[1]) << 8) | (int32_t(b[2]) << 16);
    if (v & 0x800000) v -= 0x1000000;
    return v * 0.000001;
}

CONFIG_BY_CHANNEL_STRUCT DefaultConfig(int index) {
    CONFIG_BY_CHANNEL_STRUCT c;
    c.mode = static_cast<unsigned char>(0x80 | ((index & 7) << 4) | (index >= 8 ? 0x08 : 0));
    c.excitation = 5;
    c.notch = 60;
    c.warmUp = 50;
    c.period = 10;
    c.samples = 1;
    c.polyAdjust = 1;
    return c;
}

}  // namespace

// ---- channels ----

void CAnalogChannel::Set(int number) {
    m_bValid = number >= 1 && number <= AnalogIO_API::CHANNELS;
    m_Index = m_bValid ? static_cast<unsigned char>(number - 1) : 0;
}

CAnalogChannel::CAnalogChannel(const TValue& value) { Set(value.AsInteger()); }
CAnalogChannel::CAnalogChannel(const TProperty& property) { Set(property.AsInteger()); }

CAnalogChannel& CAnalogChannel::operator=(const TValue& value) {
    Set(value.AsInteger());
    return *this;
}

CAnalogChannel& CAnalogChannel::operator=(const TProperty& property) {
    Set(property.AsInteger());
    return *this;
}

// ---- the driver ----

AnalogIO_API::AnalogIO_API(unsigned char moduleAddress, unsigned char sourceAddress)
    : IODevice(moduleAddress, sourceAddress),
      m_LastCal(DefaultConfig(0)),
      m_hCollectDone(CreateEvent(nullptr, FALSE, FALSE, nullptr)),
      m_nCollectLimit(0),
      m_nCollected(0),
      m_pCollectBuffer(nullptr),
      m_bCalRead(false),
      m_LastCalTime(0),
      m_CollectConfig(DefaultConfig(0)) {
    TCriticalLock lock(m_Lock);
    for (int i = 0; i < CHANNELS; ++i) m_Config[i] = DefaultConfig(i);
    m_LastCal.notch = 0;
    DefaultCoefficients(false);
    DefaultCoefficients(true);
    m_20ohm = m_10kohm = 0;
}

AnalogIO_API::~AnalogIO_API() {
    i2cMgr.Unlisten(*this, GetDeviceAddr());
    CloseHandle(m_hCollectDone);
}

LPCTSTR AnalogIO_API::GetCmdStr(unsigned char opcode) {
    switch (opcode & 0xBF) {
    case 9: return L"Calibrate";
    case 10: return L"Measure Voltage";
    case 11: return L"Measure Current";
    case 12: return L"Measure 4-20 ma";
    case 19: return L"Pulse Out";
    case 20: return L"Set Aux1";
    case 24: return L"Measure Voltage Double";
    case 25: return L"Read RMYoung Counter";
    case 26: return L"Measure Resistance DC";
    case 27: return L"Measure Resistance AC";
    case 28: return L"Measure Thermistor";
    case 29: return L"Read Calibration Data";
    case 32: return L"Read HiGain Calibration Data";
    default: return IODevice::GetCmdStr(opcode);
    }
}

void AnalogIO_API::DefaultCoefficients(bool highGain) {
    if (highGain) {
        m_x0_pos16 = m_x2_pos16 = m_x0_neg16 = m_x2_neg16 = 0;
        m_x1_pos16 = m_x1_neg16 = 1;
    } else {
        m_x0_pos = m_x2_pos = m_x0_neg = m_x2_neg = 0;
        m_x1_pos = m_x1_neg = 1;
    }
}

void AnalogIO_API::Block(const CONFIG_BY_CHANNEL_STRUCT& c, unsigned char (&block)[9]) {
    block[0] = c.mode;
    block[1] = c.excitation;
    block[2] = static_cast<unsigned char>(c.notch & 0xFF);
    block[3] = static_cast<unsigned char>(c.notch >> 8);
    block[4] = static_cast<unsigned char>(c.warmUp & 0xFF);
    block[5] = static_cast<unsigned char>(c.warmUp >> 8);
    block[6] = static_cast<unsigned char>(c.period & 0xFF);
    block[7] = static_cast<unsigned char>(c.period >> 8);
    block[8] = c.samples;
}

// Every reading command puts the channel and its bank into the mode (over an excitation hold).
void AnalogIO_API::ReadingMode(CONFIG_BY_CHANNEL_STRUCT& c, const CAnalogChannel& channel, int samples) {
    const int index = channel;
    c.samples = static_cast<unsigned char>(samples);
    c.mode = static_cast<unsigned char>((c.mode & ~0x78) | ((index & 7) << 4) | (index >= 8 ? 0x08 : 0));
}

double AnalogIO_API::Volts(const unsigned char* b, const CONFIG_BY_CHANNEL_STRUCT& c) const {
    const int gain = c.mode & 7;
    const double raw = double(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16));
    double v = (raw * 5.0 / 8388608.0 - 5.0) / std::ldexp(1.0, gain);
    if (c.polyAdjust) {
        const bool high = gain == 4;
        if (v >= 0)
            v = ((high ? m_x2_pos16 : m_x2_pos) * v + (high ? m_x1_pos16 : m_x1_pos)) * v + (high ? m_x0_pos16 : m_x0_pos);
        else
            v = ((high ? m_x2_neg16 : m_x2_neg) * v + (high ? m_x1_neg16 : m_x1_neg)) * v + (high ? m_x0_neg16 : m_x0_neg);
    }
    return v;
}

// False when the reply is not a measurement or too short for one.
bool AnalogIO_API::Decode(const I2CMSG& reply, const CAnalogChannel& channel, const CONFIG_BY_CHANNEL_STRUCT& c,
                          double& value) const {
    const unsigned char op = reply.OpCode & 0xBF;
    const bool odd = (static_cast<unsigned char>(channel) & 1) != 0;
    const double shunt = 20.0 + 0.002 * m_20ohm;
    const size_t need = (op == AIO_RESISTANCEDC || op == AIO_RESISTANCEAC || op == AIO_THERMISTOR) ? 6 : 3;
    if (!IsMeasurement(op) || reply.len < need || !reply.data) return false;
    const double v1 = Volts(reply.data, c);
    switch (op) {
    case AIO_VOLTAGE: value = odd ? -v1 : v1; break;
    case AIO_CURRENT: value = -v1 / shunt; break;
    case AIO_CURRENT420: value = std::fabs(v1 / shunt); break;
    case AIO_RESISTANCEDC:
    case AIO_RESISTANCEAC: {
        const double v2 = odd ? -Volts(reply.data + 3, c) : Volts(reply.data + 3, c);
        value = std::fabs(shunt * v2 / v1);
        break;
    }
    case AIO_THERMISTOR: {
        const double v2 = odd ? -Volts(reply.data + 3, c) : Volts(reply.data + 3, c);
        value = std::fabs((10000.0 + m_10kohm) * v2 / (5.0 * m_x1_pos - v1));
        break;
    }
    default: return false;
    }
    return true;
}

// ---- sending a configuration ----

I2CCODE AnalogIO_API::CmdCalibrate(const CONFIG_BY_CHANNEL_STRUCT& config) {
    TCriticalLock lock(m_Lock);
    const TTime now = TTime::GetCurrentTime();
    bool recal = true;
    if (config.notch == 0 || m_LastCal.notch == 0)
        Report.Debug(L"AnalogIO_API::CmdCalibrate Recal, last notch %d, new notch %d.", int(m_LastCal.notch),
                     int(config.notch));
    else if (config.notch != m_LastCal.notch)
        Report.Debug(L"AnalogIO_API::CmdCalibrate Recal, notch change to %d.", int(config.notch));
    else if ((config.mode & 7) != (m_LastCal.mode & 7))
        Report.Debug(L"AnalogIO_API::CmdCalibrate Recal, gain change to 2^%d.", int(config.mode & 7));
    else if ((now - m_LastCalTime).GetTicks() >= kRecalIntervalMs)
        Report.Debug(L"AnalogIO_API::CmdCalibrate RecalInterval exceeded.");
    else
        recal = false;
    if (recal) {
        unsigned char block[9];
        Block(config, block);
        I2CMSG reply;
        TxRx(reply, AIO_CALIBRATE, block, sizeof block, config.warmUp * 5ul + kReplyMargin);
        m_LastCal = config;
        m_LastCalTime = now;
    }
    return I2C_OK;
}

I2CCODE AnalogIO_API::SendConfigCmd(unsigned char opcode, const CAnalogChannel& channel, I2CMSG& reply) {
    TCriticalLock lock(m_Lock);
    const CONFIG_BY_CHANNEL_STRUCT config = m_Config[static_cast<unsigned char>(channel)];
    if (!m_bCalRead) ReadCalibrationData();
    CmdCalibrate(config);
    unsigned char block[9];
    Block(config, block);
    if (opcode == AIO_CALIBRATE) {
        Report.Debug(L"AnalogIO_API::SendConfigCmd: CALIBRATE_OPCODE.");
        const I2CCODE code = TxRx(reply, opcode, block, sizeof block, config.warmUp * 5ul + kReplyMargin);
        m_LastCal = config;
        return code;
    }
    if (config.samples == 1) return TxRx(reply, opcode, block, sizeof block, config.warmUp + kReplyMargin);
    // Several readings come as messages of their own.
    return Tx(opcode, block, sizeof block, COMMAND_TIMEOUT);
}

// ---- readings ----

I2CCODE AnalogIO_API::SingleReading(unsigned char opcode, const CAnalogChannel& channel, double& value) {
    if (!channel.IsValid()) {
        Report.Debug(L"Invalid channel in SingleReading()");
        return I2C_BADCHAN;
    }
    TCriticalLock lock(m_Lock);
    CONFIG_BY_CHANNEL_STRUCT& c = m_Config[static_cast<unsigned char>(channel)];
    ReadingMode(c, channel, 1);
    I2CMSG reply;
    const I2CCODE code = SendConfigCmd(opcode, channel, reply);
    if (code != I2C_OK) return code;
    // A reply too short for its measurement is not a reading.
    return Decode(reply, channel, c, value) ? I2C_OK : I2C_RXERROR;
}

I2CCODE AnalogIO_API::SingleVoltageReading(const CAnalogChannel& ch, double& v) { return SingleReading(AIO_VOLTAGE, ch, v); }
I2CCODE AnalogIO_API::SingleCurrentReading(const CAnalogChannel& ch, double& v) { return SingleReading(AIO_CURRENT, ch, v); }
I2CCODE AnalogIO_API::SingleCurrent420maReading(const CAnalogChannel& ch, double& v) {
    return SingleReading(AIO_CURRENT420, ch, v);
}
I2CCODE AnalogIO_API::SingleResistanceDCReading(const CAnalogChannel& ch, double& v) {
    return SingleReading(AIO_RESISTANCEDC, ch, v);
}
I2CCODE AnalogIO_API::SingleResistanceACReading(const CAnalogChannel& ch, double& v) {
    return SingleReading(AIO_RESISTANCEAC, ch, v);
}
I2CCODE AnalogIO_API::SingleThermistorReading(const CAnalogChannel& ch, double& v) {
    return SingleReading(AIO_THERMISTOR, ch, v);
}

I2CCODE AnalogIO_API::MultipleReadings(unsigned char opcode, const CAnalogChannel& channel, double* buffer,
                                       unsigned long bufferBytes, int count, int& collected, unsigned long timeout) {
    collected = 0;
    if (!channel.IsValid()) return I2C_BADCHAN;
    if (count <= 0) return I2C_OK;
    count = std::min(count, 255);  // the module counts its conversions in a byte
    TCriticalLock lock(m_Lock);
    CONFIG_BY_CHANNEL_STRUCT& c = m_Config[static_cast<unsigned char>(channel)];
    ReadingMode(c, channel, count);
    // Listening starts before the command goes out, so no early reading is missed; storing stops
    // at what the caller's buffer holds.
    m_nCollectLimit = buffer ? static_cast<int>(std::min<unsigned long>(bufferBytes / sizeof(double), count)) : 0;
    m_nCollected = 0;
    m_pCollectBuffer = buffer;
    m_CollectChannel = channel;
    m_CollectConfig = c;
    ResetEvent(m_hCollectDone);
    const unsigned char address = GetDeviceAddr();
    i2cMgr.Listen(*this, address);
    I2CMSG reply;
    I2CCODE code = SendConfigCmd(opcode, channel, reply);
    if (code == I2C_OK && m_nCollectLimit > 0 && WaitForSingleObject(m_hCollectDone, timeout) != WAIT_OBJECT_0)
        code = I2C_TIMEOUT;
    i2cMgr.Unlisten(*this, address);
    collected = m_nCollected;
    m_pCollectBuffer = nullptr;
    m_nCollectLimit = 0;
    return code;
}

void AnalogIO_API::Notify(const I2CMSG& msg) {
    if (!m_pCollectBuffer || m_nCollected >= m_nCollectLimit) return;
    double value = 0;
    if (!Decode(msg, m_CollectChannel, m_CollectConfig, value)) return;
    m_pCollectBuffer[m_nCollected++] = value;
    if (m_nCollected >= m_nCollectLimit) SetEvent(m_hCollectDone);
}

I2CCODE AnalogIO_API::MultipleVoltageReadings(const CAnalogChannel& ch, double* b, unsigned long n, int count, int& got,
                                              unsigned long timeout) {
    return MultipleReadings(AIO_VOLTAGE, ch, b, n, count, got, timeout);
}
I2CCODE AnalogIO_API::MultipleCurrentReadings(const CAnalogChannel& ch, double* b, unsigned long n, int count, int& got,
                                              unsigned long timeout) {
    return MultipleReadings(AIO_CURRENT, ch, b, n, count, got, timeout);
}
I2CCODE AnalogIO_API::MultipleCurrent420maReadings(const CAnalogChannel& ch, double* b, unsigned long n, int count,
                                                   int& got, unsigned long timeout) {
    return MultipleReadings(AIO_CURRENT420, ch, b, n, count, got, timeout);
}
I2CCODE AnalogIO_API::MultipleResistanceDCReadings(const CAnalogChannel& ch, double* b, unsigned long n, int count,
                                                   int& got, unsigned long timeout) {
    return MultipleReadings(AIO_RESISTANCEDC, ch, b, n, count, got, timeout);
}
I2CCODE AnalogIO_API::MultipleResistanceACReadings(const CAnalogChannel& ch, double* b, unsigned long n, int count,
                                                   int& got, unsigned long timeout) {
    return MultipleReadings(AIO_RESISTANCEAC, ch, b, n, count, got, timeout);
}
I2CCODE AnalogIO_API::MultipleThermistorReadings(const CAnalogChannel& ch, double* b, unsigned long n, int count,
                                                 int& got, unsigned long timeout) {
    return MultipleReadings(AIO_THERMISTOR, ch, b, n, count, got, timeout);
}

I2CCODE AnalogIO_API::DoubleVoltageReading(const CAnalogChannel& channel, double& first, double& second) {
    if (!channel.IsValid() || static_cast<unsigned char>(channel) > 9) return I2C_BADCHAN;
    TCriticalLock lock(m_Lock);
    CONFIG_BY_CHANNEL_STRUCT& c = m_Config[static_cast<unsigned char>(channel)];
    ReadingMode(c, channel, 1);
    I2CMSG reply;
    const I2CCODE code = SendConfigCmd(AIO_VOLTAGEDOUBLE, channel, reply);
    if (code != I2C_OK) return code;
    if ((reply.OpCode & 0xBF) != AIO_VOLTAGEDOUBLE || reply.len < 6 || !reply.data) return I2C_RXERROR;
    const bool odd = (static_cast<unsigned char>(channel) & 1) != 0;
    const bool excitationOdd = ((c.excitation >> 4) & 1) != 0;
    first = odd ? -Volts(reply.data, c) : Volts(reply.data, c);
    second = excitationOdd ? -Volts(reply.data + 3, c) : Volts(reply.data + 3, c);
    return code;
}

// ---- calibration ----

I2CCODE AnalogIO_API::Calibrate(const CAnalogChannel& channel) {
    Report.Debug(L"AnalogIO_API::Calibrate: channel = %i.", int(static_cast<unsigned char>(channel)));
    if (!channel.IsValid() || static_cast<unsigned char>(channel) > 9) return I2C_BADCHAN;
    TCriticalLock lock(m_Lock);
    return CmdCalibrate(m_Config[static_cast<unsigned char>(channel)]);
}

I2CCODE AnalogIO_API::ReadCalibrationData() {
    TCriticalLock lock(m_Lock);
    if (m_bCalRead) return I2C_OK;
    I2CMSG reply;
    I2CCODE code = TxRx(reply, AIO_CALDATA, nullptr, 0, COMMAND_TIMEOUT);
    if (code == I2C_OK && reply.len >= 20) {
        const unsigned char* d = reply.data;
        m_x0_neg = Signed24(d);
        m_x1_neg = Signed24(d + 3);
        m_x2_neg = Signed24(d + 6);
        m_x0_pos = Signed24(d + 9);
        m_x1_pos = Signed24(d + 12);
        m_x2_pos = Signed24(d + 15);
        m_20ohm = static_cast<signed char>(d[18]);
        m_10kohm = static_cast<signed char>(d[19]);
        if (m_x1_pos == 0 && m_x2_pos == 0 && m_x1_neg == 0 && m_x2_neg == 0) {
            DefaultCoefficients(false);
            m_20ohm = m_10kohm = 0;
        }
        m_bCalRead = true;
    }
    Report.Debug(L"AnalogIO_API::ReadCalibrationData x0_pos=%f, x1_pos=%f, x2_pos=%f, x0_neg=%f, x1_neg=%f, x2_neg=%f, "
                 L"20ohm=%f, 10kohm=%f",
                 m_x0_pos, m_x1_pos, m_x2_pos, m_x0_neg, m_x1_neg, m_x2_neg, m_20ohm, m_10kohm);
    code = TxRx(reply, AIO_CALDATAHI, nullptr, 0, COMMAND_TIMEOUT);
    if (code == I2C_OK && reply.len >= 18) {
        const unsigned char* d = reply.data;
        m_x0_neg16 = Signed24(d);
        m_x1_neg16 = Signed24(d + 3);
        m_x2_neg16 = Signed24(d + 6);
        m_x0_pos16 = Signed24(d + 9);
        m_x1_pos16 = Signed24(d + 12);
        m_x2_pos16 = Signed24(d + 15);
        if (m_x1_pos16 == 0 && m_x2_pos16 == 0 && m_x1_neg16 == 0 && m_x2_neg16 == 0) DefaultCoefficients(true);
        m_bCalRead = true;
    }
    Report.Debug(L"AnalogIO_API::ReadCalibrationDataHI x0_pos=%f, x1_pos=%f, x2_pos=%f, x0_neg=%f, x1_neg=%f, x2_neg=%f",
                 m_x0_pos16, m_x1_pos16, m_x2_pos16, m_x0_neg16, m_x1_neg16, m_x2_neg16);
    return code;
}

void AnalogIO_API::InitCalInfo() {
    TCriticalLock lock(m_Lock);
    DefaultCoefficients(false);
    DefaultCoefficients(true);
    m_20ohm = m_10kohm = 0;
    m_bCalRead = false;
    Report.Debug(L"AnalogIO_API::InitCalInfo, cleared out old cal info.");
}

unsigned short AnalogIO_API::GetLastFilterNotch() {
    TCriticalLock lock(m_Lock);
    return m_LastCal.notch ? m_LastCal.notch : 60;
}

CONFIG_BY_CHANNEL_STRUCT AnalogIO_API::GetConfiguration(const CAnalogChannel& channel) {
    TCriticalLock lock(m_Lock);
    return m_Config[static_cast<unsigned char>(channel)];
}

// ---- counter and outputs ----

I2CCODE AnalogIO_API::RMYoungReading(unsigned& count, unsigned& time) {
    I2CMSG reply;
    const I2CCODE code = TxRx(reply, AIO_COUNTER, nullptr, 0, COMMAND_TIMEOUT);
    if (code != I2C_OK) return code;
    if (reply.len < 8 || !reply.data) return I2C_RXERROR;
    count = U32(reply.data);
    time = U32(reply.data + 4);
    Report.Debug(L"AnalogIO_API::RMYoungReading count %ld, time %ld.", count, time);
    return code;
}

I2CCODE AnalogIO_API::CmdPulseOut(bool on, unsigned short width) {
    unsigned char data[4] = {1, static_cast<unsigned char>(on ? 1 : 0), static_cast<unsigned char>(width & 0xFF),
                             static_cast<unsigned char>(width >> 8)};
    return Tx(AIO_PULSEOUT, data, sizeof data, COMMAND_TIMEOUT);
}

I2CCODE AnalogIO_API::CmdSetAux1(bool on) {
    unsigned char data[2] = {1, static_cast<unsigned char>(on ? 1 : 0)};
    return Tx(AIO_SETAUX, data, sizeof data, COMMAND_TIMEOUT);
}

I2CCODE AnalogIO_API::CmdSetAux1On() { return CmdSetAux1(true); }
I2CCODE AnalogIO_API::CmdSetAux1Off() { return CmdSetAux1(false); }

// ---- configuration ----

#define AIO_VALID_OR_REPORT(channel, name)                          \
    if (!(channel).IsValid()) {                                     \
        Report.Debug(L"Invalid channel in " name L"()");             \
        return;                                                     \
    }                                                               \
    TCriticalLock lock(m_Lock);                                     \
    CONFIG_BY_CHANNEL_STRUCT& c = m_Config[static_cast<unsigned char>(channel)]

void AnalogIO_API::SetConfigurationGain(const CAnalogChannel& channel, int gain) {
    AIO_VALID_OR_REPORT(channel, L"SetConfigurationGain");
    int code = 0;
    switch (gain) {
    case 1: code = 0; break;
    case 2: code = 1; break;
    case 4: code = 2; break;
    case 16: code = 4; break;
    case 128: code = 7; break;
    default: Report.Debug(L"Unexpected gain in SetConfigurationGain(): %d", gain); break;
    }
    c.mode = static_cast<unsigned char>((c.mode & ~0x07) | code);
}

void AnalogIO_API::SetConfigurationSingleEnded(const CAnalogChannel& channel) {
    AIO_VALID_OR_REPORT(channel, L"SetConfigurationSingleEnded");
    c.mode |= 0x80;
}

void AnalogIO_API::SetConfigurationDifferential(const CAnalogChannel& channel) {
    AIO_VALID_OR_REPORT(channel, L"SetConfigurationDifferential");
    c.mode &= static_cast<unsigned char>(~0x80);
}

void AnalogIO_API::SetConfigurationExcitationHoldOn(const CAnalogChannel& channel) {
    AIO_VALID_OR_REPORT(channel, L"SetConfigurationExcitationHoldOn");
    c.mode |= 0x08;
}

void AnalogIO_API::SetConfigurationExcitationHoldOff(const CAnalogChannel& channel) {
    AIO_VALID_OR_REPORT(channel, L"SetConfigurationExcitationHoldOff");
    c.mode &= static_cast<unsigned char>(~0x08);
}

void AnalogIO_API::SetExcitationChannel(const CAnalogChannel& channel, const CAnalogChannel& source) {
    AIO_VALID_OR_REPORT(channel, L"SetExcitationChannel");
    if (!source.IsValid()) {
        Report.Debug(L"Invalid excitation channel in SetExcitationChannel()");
        return;
    }
    c.excitation = static_cast<unsigned char>((c.excitation & ~0x70) | ((static_cast<unsigned char>(source) & 7) << 4));
}

void AnalogIO_API::SetExcitationVoltage(const CAnalogChannel& channel, int volts) {
    AIO_VALID_OR_REPORT(channel, L"SetExcitationVoltage");
    if (volts < -5 || volts > 5) {
        Report.Debug(L"Invalid voltage in SetExcitationVoltage().");
        return;
    }
    if ((c.excitation & 0x0F) != volts + 5)
        c.excitation = static_cast<unsigned char>((c.excitation & ~0x0F) | (volts + 5) | 0x80);
}

void AnalogIO_API::SetExcitationVoltageOn(const CAnalogChannel& channel) {
    AIO_VALID_OR_REPORT(channel, L"SetExcitationVoltageOn");
    c.excitation |= 0x80;
}

void AnalogIO_API::SetExcitationVoltageOff(const CAnalogChannel& channel) {
    AIO_VALID_OR_REPORT(channel, L"SetExcitationVoltageOff");
    c.excitation &= static_cast<unsigned char>(~0x80);
}

void AnalogIO_API::SetFilterNotch(const CAnalogChannel& channel, unsigned short hz) {
    AIO_VALID_OR_REPORT(channel, L"SetFilterNotch");
    c.notch = hz;
}

void AnalogIO_API::SetWarmUpDelay(const CAnalogChannel& channel, unsigned short ms) {
    AIO_VALID_OR_REPORT(channel, L"SetWarmUpDelay");
    c.warmUp = ms ? ms : 1;
}

void AnalogIO_API::SetPeriod(const CAnalogChannel& channel, int period) {
    AIO_VALID_OR_REPORT(channel, L"SetPeriod");
    c.period = static_cast<uint16_t>(period);
}

void AnalogIO_API::SetSamples(const CAnalogChannel& channel, int samples) {
    AIO_VALID_OR_REPORT(channel, L"SetSamples");
    c.samples = static_cast<unsigned char>(samples);
}

void AnalogIO_API::SetPolyAdjust(const CAnalogChannel& channel, int on) {
    AIO_VALID_OR_REPORT(channel, L"SetPolyAdjust");
    c.polyAdjust = on;
}

#undef AIO_VALID_OR_REPORT

// ---- AnalogIO ----

AnalogIO::AnalogIO(unsigned char moduleAddress, unsigned char sourceAddress)
    : AnalogIO_API(moduleAddress, sourceAddress), m_nCount(0), m_nTime(0), m_LastFrequencyTick(0) {}

I2CCODE AnalogIO::ReadResistance(const CAnalogChannel& channel, const CAnalogChannel& voltage, double& ohms) {
    TCriticalLock lock(m_Lock);
    SetExcitationChannel(channel, channel);
    SetExcitationVoltage(channel, static_cast<unsigned char>(voltage));
    SetExcitationVoltageOn(channel);
    const I2CCODE code = SingleThermistorReading(channel, ohms);
    ohms = std::fabs(ohms);
    return code;
}

I2CCODE AnalogIO::ReadFrequency(int intervalMs, bool twoReadings, double& hertz) {
    unsigned c1 = 0, t1 = 0;
    I2CCODE code = RMYoungReading(c1, t1);
    if (code != I2C_OK) {
        Report.Error(L"AnalogIO::ReadFrequency Failed first reading due to I2C error.");
        return code;
    }
    unsigned startCount = 0, startTime = 0, endCount = 0, endTime = 0;
    const int64_t sinceLast = static_cast<int64_t>(static_cast<uint32_t>(GetTickCount() - m_LastFrequencyTick));
    if (!twoReadings && std::llabs(sinceLast - intervalMs) <= intervalMs / 4) {
        startCount = m_nCount;
        startTime = m_nTime;
        endCount = c1;
        endTime = t1;
    } else {
        Sleep(static_cast<DWORD>(std::max(0, intervalMs)));
        unsigned c2 = 0, t2 = 0;
        code = RMYoungReading(c2, t2);
        if (code != I2C_OK) {
            Report.Error(L"AnalogIO::ReadFrequency Execute failed second reading due to I2C error.");
            return code;
        }
        startCount = c1;
        startTime = t1;
        endCount = c2;
        endTime = t2;
        m_nCount = c2;
        m_nTime = t2;
    }
    m_LastFrequencyTick = GetTickCount();
    const uint32_t dt = endTime - startTime;
    const uint32_t dc = endCount - startCount;
    if (dt != 0) {
        hertz = dc * 32768.0 / dt;
    } else {
        hertz = 0;
        if (dc != 0) Report.Warning(L"AnalogIO::ReadFrequency: nonzero delta Count with zeroed delta Time.");
    }
    return I2C_OK;
}
