// Inputs on a line of a digital I/O module: the level (BinIn), the pulse count (Counter), the
// pulse rate (Frequency) and a quadrature shaft encoder on a pair of lines (QuadSE). Their lines
// are set up on the module when the input starts, again before every reading, and given back
// when it stops; a BinIn or Counter with UpdateOnChange lets an edge on its line run the
// measurement.
#include "base/services/report.h"
#include "buses/i2c/digitalio.h"
#include "buses/i2c/iomodlist.h"
#include "engine/inputs/input.h"
#include "engine/inputs/internal/digitalmodule.h"
#include "engine/core/measurement.h"

namespace {

// Sampling speed set on the module for Frequency and QuadSE lines.
constexpr double kSamplingSpeed = 0.5;
constexpr double kFeetPerMetre = 3.28084;
constexpr double kHalfMetre = 0.5;
// Kept in single precision, as the encoder's readings always were.
const double kMetresPerFoot = static_cast<double>(0.3048f);

// A line that runs its measurement on an edge is armed again before each reading.
void RearmLineAlarm(DigitalIO& dio, const CDigitalChannel& line) {
    // Deactivating before activating arms the alarm again, and Configure(false) applies it to the
    // module.
    dio.DeactivateAlarm(line);
    dio.ActivateAlarm(line);
    dio.Configure(false);
}

}  // namespace

// Logs a missing module under the input's name, so every reader can simply return on null.
DigitalIO* InputDigitalModule(const TInput& input, int module) {
    DigitalIO* dio = IOModList.GetDigitalIO(module);
    if (!dio) Report.Error(L"%s: DIO:%d not found", input.GetFullName(), module);
    return dio;
}

// The shared frame for BinIn and Counter: steps runs for every op; a stop issues StopRequest
// first, and a start registers the edge handler and issues StartRequest after configuring; any
// other op only reconfigures the line. Results are and-ed after each call, so one failure never
// skips a later step.
bool TInput::ConfigEventLine(EIOConfigOp op, const wchar_t* failure, const TLineSteps& steps) {
    const int module = m_Module.AsInteger();
    DigitalIO* dio = IOModList.GetDigitalIO(module);
    CIOMod* mod = IOModList.GetIOMod(IODEVICE_DIGITAL, module);
    if (!dio || !mod) {
        Report.Error(L"%s: DIO:%d not found", GetFullName(), module);
        // On a stop the handler is dropped even when the module is gone, so no handler is left
        // behind.
        if (op == eIOStop) DropEventHandler();
        return false;
    }
    const CDigitalChannel line(m_Channel.AsInteger());
    const bool onChange = m_UpdateOnChange.AsInteger() != 0;
    bool ok = true;
    if (op == eIOStop) ok = dio->StopRequest();
    // The order `steps(...) && ok` makes the steps run even after an earlier failure.
    ok = steps(*dio, line, onChange) && ok;
    ok = dio->Configure(false) == I2C_OK && ok;
    if (op == eIOStop) {
        DropEventHandler();
    } else if (op == eIOStart) {
        // Any earlier handler is dropped first, so an input holds at most one.
        DropEventHandler();
        if (onChange) {
            // The input keeps the handler and the module it was set on, which DropEventHandler
            // later uses.
            m_pEventHandler = new I2CEVENTHANDLER(line, this, &TInput::EventHandler);
            m_pEventModule = mod;
            mod->SetEventHandler(*m_pEventHandler);
        }
        ok = dio->StartRequest() && ok;
    }
    if (!ok) Report.Warning(failure, GetFullName());
    return ok;
}

// On a stop, the alarm is deactivated, set back to a single edge and the line is uninverted.
// Otherwise the line becomes an input with its filter and low sensitivity; with UpdateOnChange,
// Edge picks the alarm: "Both", "Rising", or any other text, which is handled as falling.
bool TInput::ConfigBinIn(EIOConfigOp op) {
    return ConfigEventLine(op, L"%s: bin in i/o config failure",
                           [this, op](DigitalIO& dio, const CDigitalChannel& line, bool onChange) {
        bool ok = true;
        if (op == eIOStop) {
            ok = dio.DeactivateAlarm(line);
            ok = dio.AlarmOnSingleEdge(line) && ok;
            return dio.UnInvertIO(line) && ok;
        }
        // Its result is not counted in ok.
        dio.SetLineAsInput(line);
        ok = dio.ConfigureFilters(line, m_FilterValue.AsInteger());
        ok = dio.SetSensitivityLow(line) && ok;
        if (onChange) {
            ok = dio.SetAlarm(line, 1) && ok;
            const CString edge = m_Edge.AsCString();
            if (edge == L"Both") {
                ok = dio.AlarmOnBothEdges(line) && ok;
                ok = dio.UnInvertIO(line) && ok;
            } else if (edge == L"Rising") {
                ok = dio.AlarmOnSingleEdge(line) && ok;
                ok = dio.UnInvertIO(line) && ok;
            } else {
                // A falling edge is a rising one of the inverted line.
                ok = dio.AlarmOnSingleEdge(line) && ok;
                ok = dio.InvertIO(line) && ok;
            }
            ok = dio.ActivateAlarm(line) && ok;
        }
        return ok;
    });
}

// A counter line is inverted and filtered; with UpdateOnChange, an alarm on a single edge is
// armed. On a stop the line is uninverted and its alarm deactivated.
bool TInput::ConfigCounter(EIOConfigOp op) {
    return ConfigEventLine(op, L"%s: i/o counter config failure",
                           [this, op](DigitalIO& dio, const CDigitalChannel& line, bool onChange) {
        bool ok = true;
        if (op == eIOStop) {
            ok = dio.UnInvertIO(line);
            return dio.DeactivateAlarm(line) && ok;
        }
        dio.SetAsCounter(line);
        ok = dio.ConfigureFilters(line, m_FilterValue.AsInteger());
        ok = dio.SetSensitivityLow(line) && ok;
        ok = dio.InvertIO(line) && ok;
        if (onChange) {
            ok = dio.SetAlarm(line, 1) && ok;
            ok = dio.AlarmOnSingleEdge(line) && ok;
            ok = dio.ActivateAlarm(line) && ok;
        }
        return ok;
    });
}

// A frequency line has no event handler: no filter and high sensitivity. A stop only issues
// StopRequest, which leaves the line set as a counter.
bool TInput::ConfigFrequency(EIOConfigOp op) {
    DigitalIO* dio = InputDigitalModule(*this, m_Module.AsInteger());
    if (!dio) return false;
    const CDigitalChannel line(m_Channel.AsInteger());
    bool ok = true;
    if (op == eIOStop) {
        ok = dio->StopRequest();
    } else {
        dio->SetAsCounter(line);
        ok = dio->ConfigureFilters(line, 0);
        ok = dio->SetSensitivityHigh(line) && ok;
        ok = dio->SetSamplingSpeed(kSamplingSpeed) == I2C_OK && ok;
        ok = dio->Configure(false) == I2C_OK && ok;
        if (op == eIOStart) ok = dio->StartRequest() && ok;
    }
    if (!ok) Report.Warning(L"%s: freq i/o config failure", GetFullName());
    return ok;
}

// An encoder uses a pair of lines; on a stop both go back to counting, with the partner being
// channel+1 for an odd channel and channel-1 for an even one (3 with 4, 4 with 3). On other ops
// only the named line is set as a shaft encoder.
bool TInput::ConfigQuadSE(EIOConfigOp op) {
    DigitalIO* dio = InputDigitalModule(*this, m_Module.AsInteger());
    if (!dio) return false;
    const int channel = m_Channel.AsInteger();
    const CDigitalChannel line(channel);
    bool ok = true;
    if (op == eIOStop) {
        dio->SetAsCounter(line);
        dio->SetAsCounter(CDigitalChannel(channel % 2 != 0 ? channel + 1 : channel - 1));
        ok = dio->Configure(false) == I2C_OK;
        ok = dio->StopRequest() && ok;
    } else {
        ok = dio->ConfigureFilters(line, 0);
        dio->SetAsShaftEncoder(line);
        ok = dio->SetSamplingSpeed(kSamplingSpeed) == I2C_OK && ok;
        ok = dio->Configure(false) == I2C_OK && ok;
        if (op == eIOStart) ok = dio->StartRequest() && ok;
    }
    if (!ok) Report.Warning(L"%s: quad se i/o config failure", GetFullName());
    return ok;
}

// ReadInput applies Invert. On any failure the sample is returned untouched, with the quality it
// came with.
void TInput::ExecuteBinIn(CSensorData& sample) {
    const int module = m_Module.AsInteger();
    const int channel = m_Channel.AsInteger();
    DigitalIO* dio = InputDigitalModule(*this, module);
    if (!dio) return;
    const CDigitalChannel line(channel);
    const bool onChange = m_UpdateOnChange.AsInteger() != 0;
    // The alarm is armed again before each reading, so the next edge can run the measurement.
    if (onChange) RearmLineAlarm(*dio, line);
    bool level = false;
    if (dio->ReadInput(line, m_Invert.AsInteger() != 0, level) != I2C_OK) {
        Report.Warning(L"%s: failed DIO reading on mod:chan %d:%d.", GetFullName(), module, channel);
        return;
    }
    // The module inverts a line that alarms on its falling edge: the reading says how it is.
    if (onChange && m_Edge.AsCString() == L"Falling") level = !level;
    sample.m_Value = level;
    sample.m_Quality = qualityGood;
    // The address text is built only when debug reports pass the filter.
    if (Report.GetFilter() & REPORT_DEBUG) {
        CString where;
        CIOModList::GetIOAddrAsString(IODEVICE_DIGITAL, module, channel, where);
        Report.Debug(L"%s: digital reading (%s) %s", GetFullName(), where, level ? L"HIGH" : L"LOW");
    }
}

// With live set, the counter is read but never reset.
void TInput::ExecuteCounter(CSensorData& sample, bool live) {
    const int module = m_Module.AsInteger();
    const int channel = m_Channel.AsInteger();
    DigitalIO* dio = InputDigitalModule(*this, module);
    if (!dio) return;
    const CDigitalChannel line(channel);
    if (m_UpdateOnChange.AsInteger() != 0) RearmLineAlarm(*dio, line);
    unsigned count = 0, time = 0;
    if (dio->ReadCountAndTime(line, count, time) != I2C_OK) {
        Report.Warning(L"%s: failed DIO reading on mod:chan %d:%d.", GetFullName(), module, channel);
        return;
    }
    // The count is stored as a real number.
    sample.m_Value = static_cast<double>(count);
    sample.m_Quality = qualityGood;
    if (Report.GetFilter() & REPORT_DEBUG) {
        CString where;
        CIOModList::GetIOAddrAsString(IODEVICE_DIGITAL, module, channel, where);
        Report.Debug(L"%s: counter reading (%s) %d", GetFullName(), where, static_cast<int>(count));
    }
    // A live look at the counter leaves the count of the running period alone.
    if (m_ResetCount.AsInteger() != 0 && !live) dio->CmdLoadCounter(line, 0);
}

void TInput::ExecuteFrequency(CSensorData& sample) {
    const int module = m_Module.AsInteger();
    const int channel = m_Channel.AsInteger();
    // On a missing module or a failed read, the sample keeps its value and quality.
    DigitalIO* dio = InputDigitalModule(*this, module);
    if (!dio) return;
    double hertz = 0.0;
    // The module measures the rate over PeriodMS milliseconds.
    if (dio->ReadFrequency(CDigitalChannel(channel), m_PeriodMS.AsInteger(), hertz) != I2C_OK) {
        Report.Warning(L"%s: ReadFrequency() failed due to I/O error.", GetFullName());
        return;
    }
    sample.m_Value = hertz;
    sample.m_Quality = qualityGood;
    Report.Debug(L"%s: DIO:%d, chan %d, freq %f", GetFullName(), module, channel, hertz);
}

void TInput::ExecuteQuadSE(CSensorData& sample) {
    const int module = m_Module.AsInteger();
    DigitalIO* dio = InputDigitalModule(*this, module);
    if (!dio) return;
    // Quality is set to bad first, so every early return leaves a bad reading; the units follow
    // QuadSEUnits even then.
    sample.m_Quality = qualityBad;
    const bool feet = m_QuadSEUnits.AsCString() == L"Feet";
    sample.m_Units = feet ? L"ft" : L"m";
    unsigned raw = 0;
    if (dio->ReadCount(CDigitalChannel(m_Channel.AsInteger()), raw) != I2C_OK) {
        Report.Error(L"%s: Failed to get count from IO module %d", GetFullName(), module);
        return;
    }
    // The raw count is taken as signed, so a count above INT_MAX reads as negative.
    const int count = static_cast<int>(raw);
    Report.Debug(L"%s: raw quad count %d", GetFullName(), count);
    const double perTurn = m_CountsPerTurn.AsDouble();
    // Zero counts per turn would mean a division by zero.
    if (!(perTurn != 0.0)) {
        // No turns can be counted without it: never a number to log as good.
        Report.Warning(L"%s: counts per turn \"%s\" is not usable", GetFullName(), m_CountsPerTurn.AsCString());
        sample.m_Value = 0.0;
        return;
    }
    // Example: 250 counts at 100 per turn are 2.5 turns; a Foot circumference in metres gives
    // 2.5*0.3048 = 0.762 m, a Half-Meter in feet gives 2.5*0.5*3.28084 = 4.101 ft, and "Other"
    // scales by OtherCircumference in the chosen units. Any other circumference text leaves the
    // distance in turns.
    const double turns = count / perTurn;
    const CString circumference = m_Circumference.AsCString();
    double d = turns;
    if (circumference == L"Foot")
        d = feet ? turns : turns * kMetresPerFoot;
    else if (circumference == L"Half-Meter")
        d = feet ? turns * kHalfMetre * kFeetPerMetre : turns * kHalfMetre;
    else if (circumference == L"Other")
        d = turns * m_OtherCircumference.AsDouble();
    // Counter-clockwise rotation is reported as a negative distance.
    if (m_ClockwiseRotation.AsInteger() == 0) d = -d;
    sample.m_Value = d;
    sample.m_Quality = qualityGood;
    Report.Debug(L"%s: final quad out %f%s", GetFullName(), d, sample.m_Units);
}
