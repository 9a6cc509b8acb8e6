// The readers of the analog I/O module: the channel types 4-20ma, Bridge, Resistance and
// Voltage, the range-checked current loop PR, the bridge with sense channel PT, and the
// logger's own signals on module 1 (supply, solar panel, board temperature). Each holds the
// module's configuration lock from its configuration to its reading, so that no other user of
// the module changes the channel in between.
#include <cmath>

#include "base/services/report.h"
#include "buses/i2c/analogio.h"
#include "buses/i2c/iomodlist.h"
#include "engine/inputs/input.h"

namespace {

constexpr double kExcitation = 2.5;     // V
constexpr double kAmpsToMilliamps = 1000.0;
constexpr double kShuntOhms = 20.0;     // the module's own shunt
constexpr double kSupplyDivider = 5.99;
constexpr double kPRLow = 3.8, kPRHigh = 21.0;  // mA
constexpr int kTemperatureChannel = 9, kSolarChannel = 10, kSupplyChannel = 12;

// "0-5V/+-2.5V" is gain 1, "78mV" gain 16; any other text leaves the module's gain.
void SetGainFor(AnalogIO& aio, const CAnalogChannel& ch, const CString& fullScale) {
    if (fullScale == L"0-5V/+-2.5V")
        aio.SetConfigurationGain(ch, 1);
    else if (fullScale == L"78mV")
        aio.SetConfigurationGain(ch, 16);
}

double MilliampsFrom(double amps, int resistor) {
    double mA = amps * kAmpsToMilliamps;
    if (resistor > 0) mA = mA * kShuntOhms / resistor;
    return mA;
}

// The analog module numbered module; null, with the error, when there is none.
AnalogIO* InputAnalogModule(const TInput& input, int module) {
    AnalogIO* aio = IOModList.GetAnalogIO(module);
    if (!aio) Report.Error(L"%s: AIO:%d not found", input.GetFullName(), module);
    return aio;
}

// How long the channel settles before it is read, and the converter's notch.
void SetTiming(AnalogIO& aio, const CAnalogChannel& ch, int settlingMs, int notch) {
    aio.SetWarmUpDelay(ch, static_cast<unsigned short>(settlingMs));
    aio.SetFilterNotch(ch, static_cast<unsigned short>(notch));
}

// The debug line of a reading, with the channel's address ("AIO1:3").
void ReportReading(const TInput& input, const wchar_t* kind, int module, int channel, double value,
                   const CString& units) {
    if (!(Report.GetFilter() & REPORT_DEBUG)) return;
    CString where;
    CIOModList::GetIOAddrAsString(IODEVICE_ANALOG, module, channel, where);
    Report.Debug(L"%s: %s reading (%s) %f %s", input.GetFullName(), kind, where, value, units);
}

// The sense voltage of a bridge's excitation: single-ended, gain 1, no poly adjust, 1 ms warm-up.
I2CCODE ReadSense(AnalogIO& aio, int senseChannel, int notch, double& volts) {
    const CAnalogChannel sense(senseChannel);
    aio.SetConfigurationSingleEnded(sense);
    aio.SetPolyAdjust(sense, 0);
    SetTiming(aio, sense, 1, notch);
    aio.SetConfigurationGain(sense, 1);
    return aio.SingleVoltageReading(sense, volts);
}

}  // namespace

void TInput::ExecuteAnalog(CSensorData& sample) {
    const int module = m_Module.AsInteger();
    const int channel = m_Channel.AsInteger();
    AnalogIO* aio = InputAnalogModule(*this, module);
    if (!aio) return;
    const EInputTypes type = GetType();
    const CAnalogChannel ch(channel);
    I2CCODE code = I2C_OK;
    double value = 0.0;
    double raw = 0.0;
    {
        IOConfigLock lock(*aio);
        if (m_Differential.AsInteger() != 0)
            aio->SetConfigurationDifferential(ch);
        else
            aio->SetConfigurationSingleEnded(ch);
        SetGainFor(*aio, ch, m_FullScale.AsCString());
        aio->SetPolyAdjust(ch, type == eInput420ma || type == eInputVoltage ? 1 : 0);
        SetTiming(*aio, ch, m_SettlingTime.AsInteger(), m_FilterNotch.AsInteger());
        switch (type) {
            case eInput420ma:
                code = aio->SingleCurrent420maReading(ch, raw);
                value = MilliampsFrom(raw, m_Resistor.AsInteger());
                sample.m_Units = L"mA";
                break;
            case eInputVoltage:
                code = aio->SingleVoltageReading(ch, raw);
                value = raw;
                sample.m_Units = L"V";
                break;
            case eInputResistance:
                code = aio->SingleVoltageReading(ch, raw);
                value = raw / (kExcitation - raw) * m_Resistor.AsDouble();
                sample.m_Units = L"ohms";
                break;
            case eInputBridge: {
                code = aio->SingleVoltageReading(ch, raw);
                double sense = kExcitation;
                bool sensed = false;
                if (code == I2C_OK && m_HasVexciteSense.AsInteger() != 0) {
                    code = ReadSense(*aio, m_SenseChannel.AsInteger(), m_FilterNotch.AsInteger(), sense);
                    sensed = true;
                    Report.Debug(L"%s: bridge, dVw=%f, dVs=%f", GetFullName(), raw, sense);
                }
                value = sensed ? (raw - kExcitation + sense) / (2 * sense - kExcitation) : raw / kExcitation;
                break;
            }
            default: return;
        }
    }
    if (code != I2C_OK) {
        Report.Warning(L"%s: failed AIO reading on mod:chan %d:%d.", GetFullName(), module, channel);
        return;
    }
    if (type == eInputResistance) Report.Debug(L"%s: resistance measurement raw voltage = %f", GetFullName(), raw);
    sample.m_Value = value;
    sample.m_Quality = qualityGood;
    ReportReading(*this, L"analog", module, channel, value, sample.m_Units);
}

void TInput::ExecutePR(CSensorData& sample) {
    const int module = m_Module.AsInteger();
    const int channel = m_Channel.AsInteger();
    AnalogIO* aio = InputAnalogModule(*this, module);
    if (!aio) return;
    const CAnalogChannel ch(channel);
    I2CCODE code = I2C_OK;
    double amps = 0.0;
    {
        IOConfigLock lock(*aio);
        aio->SetConfigurationSingleEnded(ch);
        aio->SetConfigurationGain(ch, 1);
        aio->SetPolyAdjust(ch, 1);
        SetTiming(*aio, ch, m_SettlingTime.AsInteger(), m_FilterNotch.AsInteger());
        code = aio->SingleCurrent420maReading(ch, amps);
        sample.m_Units = L"mA";
    }
    if (code != I2C_OK) {
        Report.Warning(L"%s: failed AIO reading on mod:chan %d:%d.", GetFullName(), module, channel);
        return;
    }
    const double mA = MilliampsFrom(amps, m_Resistor.AsInteger());
    sample.m_Value = mA;
    // A loop current outside its range is a broken loop or a failed sensor: kept, but bad.
    sample.m_Quality = (mA < kPRLow || mA > kPRHigh) ? qualityBad : qualityGood;
    ReportReading(*this, L"PR", module, channel, mA, sample.m_Units);
}

void TInput::ExecutePT(CSensorData& sample) {
    const int module = m_Module.AsInteger();
    const int channel = m_Channel.AsInteger();
    AnalogIO* aio = InputAnalogModule(*this, module);
    if (!aio) return;
    const CAnalogChannel ch(channel);
    I2CCODE code = I2C_OK;
    double bridge = 0.0, sense = kExcitation;
    {
        IOConfigLock lock(*aio);
        aio->SetConfigurationSingleEnded(ch);
        aio->SetConfigurationGain(ch, 1);
        aio->SetPolyAdjust(ch, 0);
        SetTiming(*aio, ch, m_SettlingTime.AsInteger(), m_FilterNotch.AsInteger());
        code = aio->SingleVoltageReading(ch, bridge);
        if (code == I2C_OK) {
            code = ReadSense(*aio, m_SenseChannel.AsInteger(), m_FilterNotch.AsInteger(), sense);
            Report.Debug(L"%s: PT bridge, dVw=%f, dVs=%f", GetFullName(), bridge, sense);
        }
    }
    if (code != I2C_OK) {
        Report.Warning(L"%s: failed PT AIO reading on mod:chan %d:%d.", GetFullName(), module, channel);
        return;
    }
    const double value = (bridge - kExcitation + sense) / (2 * sense - kExcitation);
    sample.m_Value = value;
    sample.m_Quality = qualityGood;
    ReportReading(*this, L"PT", module, channel, value, sample.m_Units);
}

namespace {

// One voltage of an internal signal of analog module 1: warm-up 0, for the supply and the solar
// panel the notch of the module's last calibration.
bool ReadInternal(int channel, bool lastNotch, double& volts, bool& moduleFound) {
    AnalogIO* aio = IOModList.GetAnalogIO(1);
    moduleFound = aio != nullptr;
    if (!aio) return false;
    const CAnalogChannel ch(channel);
    IOConfigLock lock(*aio);
    aio->SetWarmUpDelay(ch, 0);
    if (lastNotch) aio->SetFilterNotch(ch, aio->GetLastFilterNotch());
    return aio->SingleVoltageReading(ch, volts) == 0;
}

// The logger's own signals on module 1 as an input reads them: the raw voltage, with a missing
// module or a module error reported against the input. The board temperature names its module
// "AIO" in the not-found error; the supply and the solar panel name it "AIO1".
struct InternalSignal {
    int channel;
    bool lastNotch;
    const wchar_t* moduleName;
    const wchar_t* rawLine;    // the debug line of the raw voltage
    const wchar_t* finalLine;  // and of the reading made of it
};

constexpr InternalSignal kSupplySignal{kSupplyChannel, true, L"AIO1", L"%s: battery raw %f",
                                       L"%s: battery final %f %s"};
constexpr InternalSignal kSolarSignal{kSolarChannel, true, L"AIO1", L"%s: solar raw %f", L"%s: solar final %f %s"};
constexpr InternalSignal kTemperatureSignal{kTemperatureChannel, false, L"AIO", L"%s: int temp raw %f",
                                            L"%s: int temp final %f %s"};

bool ReadInternalSignal(const InternalSignal& signal, const CString& inputName, double& raw) {
    bool found = false;
    const bool ok = ReadInternal(signal.channel, signal.lastNotch, raw, found);
    if (!found) {
        Report.Error(L"%s: %s:%d not found", inputName, signal.moduleName, signal.channel);
        return false;
    }
    if (!ok) {
        Report.Error(L"%s: failed reading AIO1:%d.", inputName, signal.channel);
        return false;
    }
    Report.Debug(signal.rawLine, inputName, raw);
    return true;
}

// The supply and the solar panel: the module's voltage through the divider, in volts.
void ReadDividedSignal(const InternalSignal& signal, const CString& inputName, CSensorData& sample) {
    double raw = 0.0;
    if (!ReadInternalSignal(signal, inputName, raw)) return;
    sample.m_Value = std::fabs(raw * kSupplyDivider);
    sample.m_Units = L"V";
    sample.m_Quality = qualityGood;
    Report.Debug(signal.finalLine, inputName, sample.m_Value.AsDouble(), sample.m_Units);
}

}  // namespace

void TInput::ExecuteBattery(CSensorData& sample) { ReadDividedSignal(kSupplySignal, GetFullName(), sample); }

void TInput::ExecuteSolar(CSensorData& sample) { ReadDividedSignal(kSolarSignal, GetFullName(), sample); }

void TInput::ExecuteIntTemp(CSensorData& sample) {
    double raw = 0.0;
    if (!ReadInternalSignal(kTemperatureSignal, GetFullName(), raw)) return;
    const double v = std::fabs(raw);
    double t = -58.208;
    if (v != 0.0)
        t = -58.208 + 149.3 * v - 180.7 * v * v + 148.99 * std::pow(v, 3) - 61.952 * std::pow(v, 4) +
            10.61 * std::pow(v, 5);
    const CString units = m_TempUnits.AsCString();
    if (units.CompareNoCase(L"Fahrenheit") == 0) t = t * 1.8 + 32;
    sample.m_Value = t;
    sample.m_Units = units;
    sample.m_Quality = qualityGood;
    Report.Debug(kTemperatureSignal.finalLine, GetFullName(), t, units);
}

double IntBatt(bool* ok) {
    double raw = 0.0;
    bool found = false;
    const bool read = ReadInternal(kSupplyChannel, true, raw, found);
    if (ok) *ok = read;
    return read ? std::fabs(raw * kSupplyDivider) : 0.0;
}
