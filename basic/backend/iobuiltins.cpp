// The built-ins that measure and switch beside the engine: single readings of the analog
// modules' channels and their set-up, the digital modules' lines, counters and frequencies, raw
// SDI-12 commands and measurements, and the power of the board's devices, the LAN and the
// modules' auxiliary outputs.
#include "basic/backend/internal/iobuiltins.h"

#include <cctype>
#include <string>

#include "base/net/lanmgr.h"
#include "base/services/boardapi.h"
#include "basic/backend/errors.h"
#include "basic/backend/runtime.h"
#include "buses/i2c/iomodlist.h"
#include "buses/sdi/sdi.h"

namespace basicio {

namespace {

// A built-in that waits for a module or the sensor bus shows I/O in the run state.
struct IoWait : TBasicWaitState {
    explicit IoWait(TBasicBuiltinFrame& f) : TBasicWaitState(f.GetRunState(), TBasicRunState::PerformingIO) {}
};

// An argument that may be missing: 0 then.
int OptionalInteger(TBasicBuiltinFrame& f, int i) { return i < f.GetCount() ? f.ArgInteger(i) : 0; }

// The analog module of argument 0; none: 27. The error word starts at 0.
AnalogIO* AnalogModule(TBasicBuiltinFrame& f) {
    f.SetError(BASIC_ERR_OK);
    AnalogIO* module = IOModList.GetAnalogIO(f.ArgInteger(0));
    if (!module) f.SetError(BASIC_ERR_INVALID_I_O_HANDLE);
    return module;
}

DigitalIO* DigitalModule(int number, int& error) {
    error = BASIC_ERR_OK;
    DigitalIO* module = IOModList.GetDigitalIO(number);
    if (!module) error = BASIC_ERR_INVALID_I_O_HANDLE;
    return module;
}

enum class Excitation {
    Optional,  // off unless an excitation channel above 0 is given
    Always,    // the excitation channel and volts given, on
    Self,      // the channel excites itself; volts and on/off as they are
};

using Reading = I2CCODE (AnalogIO_API::*)(const CAnalogChannel&, double&);

// One reading of the channel (argument 1) with the excitation (arguments 2 and 3) and gain
// asked for; the result is the reading times scale.
void Measure(TBasicBuiltinFrame& f, Excitation excitation, int gain, Reading read, double scale) {
    f.SetResult(TBasicValue(0.0));
    AnalogIO* module = AnalogModule(f);
    if (!module) return;
    const CAnalogChannel channel(f.ArgInteger(1));
    const int source = OptionalInteger(f, 2);
    const int volts = OptionalInteger(f, 3);

    IoWait wait(f);
    // No other thread mixes its channel settings into this reading's.
    IOConfigLock lock(*module);
    module->SetConfigurationExcitationHoldOff(channel);
    if (excitation == Excitation::Self) {
        module->SetExcitationChannel(channel, channel);
    } else if (excitation == Excitation::Optional && source <= 0) {
        module->SetExcitationVoltageOff(channel);
    } else {
        module->SetExcitationChannel(channel, CAnalogChannel(source));
        module->SetExcitationVoltage(channel, volts);
        module->SetExcitationVoltageOn(channel);
    }
    module->SetConfigurationGain(channel, gain);
    double value = 0.0;
    const I2CCODE code = (module->*read)(channel, value);
    // The channel goes back to gain 1 whatever the reading gave.
    if (gain != 1) module->SetConfigurationGain(channel, 1);
    if (code != I2C_OK) f.SetError(BASIC_ERR_I_O_FAILED);
    f.SetResult(TBasicValue(value * scale));
}

// The line made a counter and sent, and Basic's start request held; false (28 set) when
// either failed.
bool CounterReady(TBasicBuiltinFrame& f, DigitalIO& module, const CDigitalChannel& line) {
    module.SetAsCounter(line);
    if (module.Configure(false) != I2C_OK || !module.StartRequestBasic()) {
        f.SetError(BASIC_ERR_I_O_FAILED);
        return false;
    }
    return true;
}

std::string Upper(const TData& bytes) {
    std::string s(bytes(), static_cast<size_t>(bytes.GetLength()));
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The power mode of a mode text, by its second character: "ON" 0, "OFF" 4, "AUTO" -1, "D0" to
// "D4" 0 to 4.
int TurnMode(const TData& text) {
    if (text.GetLength() < 2) return 0;
    switch (std::toupper(static_cast<unsigned char>(text()[1]))) {
    case '1':
    case 'O': return 1;
    case '2':
    case 'D':
    case 'T': return 2;
    case '3':
    case 'A':
    case 'L': return 3;
    case '4':
    case 'F': return 4;
    case 'U': return -1;
    default: return 0;
    }
}

// The board's device bit of a device name (upper case); 0 for none.
DWORD DeviceBit(const std::string& name) {
    if (name == "LCD") return 1;
    if (name == "USB") return 2;
    if (name == "ETH") return 4;
    if (name == "USRLEDS") return 8;
    if (name == "SDCARD") return 16;
    if (name.size() == 4 && name.compare(0, 3, "COM") == 0 && name[3] >= '1' && name[3] <= '9')
        return DWORD(32) << (name[3] - '1');
    return 0;
}

// Basic's programs together are one user of the LAN manager; the count says how often they
// asked for it.
void TurnLan(TBasicBuiltinFrame& f, int mode) {
    TBasicRuntime& runtime = f.GetRuntime();
    TCriticalLock lock(runtime.m_CallLock);
    if (mode == 4) {
        if (runtime.m_nLanRequests > 0 && --runtime.m_nLanRequests == 0 && !LanMgr.TurnLanOff(runtime.GetLanHandle()))
            f.SetError(BASIC_ERR_I_O_FAILED);
        return;
    }
    // The manager keeps the request also when the switch failed; so does the count.
    if (runtime.m_nLanRequests == 0 && !LanMgr.TurnLanOn(runtime.GetLanHandle())) f.SetError(BASIC_ERR_I_O_FAILED);
    ++runtime.m_nLanRequests;
}

// A module's auxiliary output: a counted request on, or one given back.
void Auxiliary(TBasicBuiltinFrame& f, IODevice* module) {
    if (!module) {
        f.SetError(BASIC_ERR_INVALID_I_O_HANDLE);
        return;
    }
    IoWait wait(f);
    const bool ok = f.ArgInteger(1) != 0 ? module->AuxOnRequest() : module->AuxOffRequest(false);
    if (!ok) f.SetError(BASIC_ERR_I_O_FAILED);
}

}  // namespace

// ---- analog ----

void Ad(TBasicBuiltinFrame& f) {
    Measure(f, Excitation::Optional, 1, &AnalogIO_API::SingleVoltageReading, 1.0);
}
void AdGain(TBasicBuiltinFrame& f) {
    Measure(f, Excitation::Optional, 16, &AnalogIO_API::SingleVoltageReading, 1.0);
}
void Ad420(TBasicBuiltinFrame& f) {
    Measure(f, Excitation::Self, 1, &AnalogIO_API::SingleCurrent420maReading, 1000.0);
}
void AdDc(TBasicBuiltinFrame& f) {
    Measure(f, Excitation::Always, 1, &AnalogIO_API::SingleResistanceDCReading, 1.0);
}
void Adac(TBasicBuiltinFrame& f) {
    Measure(f, Excitation::Always, 1, &AnalogIO_API::SingleResistanceACReading, 1.0);
}
void AdTherm(TBasicBuiltinFrame& f) {
    Measure(f, Excitation::Always, 1, &AnalogIO_API::SingleThermistorReading, 1.0);
}

void AdRatio(TBasicBuiltinFrame& f) {
    f.SetResult(TBasicValue(0.0));
    AnalogIO* module = AnalogModule(f);
    if (!module) return;
    const CAnalogChannel channel(f.ArgInteger(1));
    IoWait wait(f);
    IOConfigLock lock(*module);
    module->SetConfigurationExcitationHoldOff(channel);
    module->SetExcitationChannel(channel, CAnalogChannel(f.ArgInteger(2)));
    module->SetExcitationVoltage(channel, f.ArgInteger(3));
    module->SetExcitationVoltageOn(channel);
    module->SetConfigurationGain(channel, 1);
    double first = 0.0, second = 0.0;
    if (module->DoubleVoltageReading(channel, first, second) != I2C_OK || second == 0.0) {
        f.SetError(BASIC_ERR_I_O_FAILED);
        return;
    }
    f.SetResult(TBasicValue(first / second));
}

void ConfigAd(TBasicBuiltinFrame& f) {
    AnalogIO* module = AnalogModule(f);
    if (!module) return;
    const CAnalogChannel channel(f.ArgInteger(1));
    const int notch = f.GetCount() > 2 ? f.ArgInteger(2) : 60;
    const int warmUp = f.GetCount() > 3 ? f.ArgInteger(3) : 50;
    const bool differential = OptionalInteger(f, 4) != 0;
    IOConfigLock lock(*module);
    module->SetFilterNotch(channel, static_cast<unsigned short>(notch));
    module->SetWarmUpDelay(channel, static_cast<unsigned short>(warmUp));
    if (differential) {
        module->SetConfigurationDifferential(channel);
    } else {
        module->SetConfigurationSingleEnded(channel);
    }
}

// ---- digital ----

void Counter(TBasicBuiltinFrame& f) {
    f.SetResult(TBasicValue(0));
    DigitalIO* module = DigitalModule(f.ArgInteger(0), f.Error());
    if (!module) return;
    const CDigitalChannel line(f.ArgInteger(1));
    IoWait wait(f);
    if (!CounterReady(f, *module, line)) return;
    unsigned count = 0;
    if (module->ReadCount(line, count) != I2C_OK) {
        f.SetError(BASIC_ERR_I_O_FAILED);
        return;
    }
    f.SetResult(TBasicValue(static_cast<int>(count)));
}

void SetCounter(TBasicBuiltinFrame& f) {
    DigitalIO* module = DigitalModule(f.ArgInteger(0), f.Error());
    if (!module) return;
    const CDigitalChannel line(f.ArgInteger(1));
    IoWait wait(f);
    if (!CounterReady(f, *module, line)) return;
    if (module->CmdLoadCounter(line, static_cast<unsigned>(f.Arg(2).ArgInt64())) != I2C_OK)
        f.SetError(BASIC_ERR_I_O_FAILED);
}

void SetDigital(TBasicBuiltinFrame& f) {
    DigitalIO* module = DigitalModule(f.ArgInteger(0), f.Error());
    if (!module) return;
    const CDigitalChannel line(f.ArgInteger(1));
    IoWait wait(f);
    // A true state drives the line on, which is its output bit cleared.
    if (f.GetCount() > 2) {
        module->SetOutputData(line, !f.IsTrue(2));
    } else {
        module->SetLineAsInput(line);
    }
    if (module->Configure(false) != I2C_OK || !module->StartRequestBasic()) f.SetError(BASIC_ERR_I_O_FAILED);
}

bool ReadDigital(int number, int line, int& error) {
    DigitalIO* module = DigitalModule(number, error);
    if (!module) return false;
    int state = 0;
    if (!module->StartRequestBasic() || module->ReadFilteredInputDataBits(CDigitalChannel(line), state) != I2C_OK) {
        error = BASIC_ERR_I_O_FAILED;
        return false;
    }
    return state == 0;
}

void Frequency(TBasicBuiltinFrame& f) {
    f.SetResult(TBasicValue(0.0));
    DigitalIO* module = DigitalModule(f.ArgInteger(0), f.Error());
    if (!module) return;
    IoWait wait(f);
    if (!module->StartRequestBasic()) {
        f.SetError(BASIC_ERR_I_O_FAILED);
        return;
    }
    double hertz = 0.0;
    if (module->ReadFrequency(CDigitalChannel(f.ArgInteger(1)), f.ArgInteger(2), hertz) != I2C_OK)
        f.SetError(BASIC_ERR_I_O_FAILED);
    f.SetResult(TBasicValue(hertz));
}

// ---- SDI-12 ----

void Sdi(TBasicBuiltinFrame& f) {
    f.SetError(BASIC_ERR_OK);
    IoWait wait(f);
    constexpr unsigned long kReplyChars = 101;
    wchar_t reply[kReplyChars] = {};
    unsigned long length = 0;
    const SDIerror code = SendCmd(f.ArgText(0), reply, kReplyChars, &length);
    if (code != SDI_NONE) {
        f.SetError(BASIC_ERR_I_O_FAILED);
        length = 0;
    }
    if (length >= kReplyChars) length = kReplyChars - 1;
    TBasicValue text;
    text.SetString(CString(reply, static_cast<int>(length)));
    f.SetResult(std::move(text));
}

void SdiCollect(TBasicBuiltinFrame& f) {
    f.SetError(BASIC_ERR_OK);
    IoWait wait(f);
    constexpr unsigned long kValues = 99;
    double values[kValues] = {};
    unsigned long count = 0;
    if (CollectData(f.ArgText(0), values, sizeof values, &count, 1000000, 0) != SDI_NONE)
        f.SetError(BASIC_ERR_I_O_FAILED);
    if (count > kValues) count = kValues;
    TBasicValue result;
    if (count > 0) {
        result.SetArray();
        result.Element(0)->SetInteger(0);
        for (unsigned long i = 0; i < count; ++i) result.Element(static_cast<int>(i) + 1)->SetDouble(values[i]);
    }
    f.SetResult(std::move(result));
}

// ---- power ----

void Turn(TBasicBuiltinFrame& f) {
    f.SetError(BASIC_ERR_OK);
    const std::string device = Upper(f.Arg(0).ToBytes());
    const int mode = TurnMode(f.Arg(1).ToBytes());
    if (device == "LAN") {
        TurnLan(f, mode);
        return;
    }
    const DWORD bit = DeviceBit(device);
    if (bit == 0) {
        f.SetError(BASIC_ERR_INVALID_ARGUMENT);
        return;
    }
    if (!API_SetDevicePwr(bit, static_cast<DWORD>(mode))) f.SetError(BASIC_ERR_I_O_FAILED);
}

void Power(TBasicBuiltinFrame& f) {
    f.SetError(BASIC_ERR_OK);
    if (!f.Arg(0).IsString()) {
        Auxiliary(f, IOModList.GetDigitalIO(f.ArgInteger(0)));
        return;
    }
    const std::string device = Upper(f.Arg(0).GetString());
    const std::string state = f.Arg(1).IsString() ? Upper(f.Arg(1).GetString()) : std::string();
    const int mode = state == "ON" ? 1 : state == "OFF" ? 0 : state == "AUTO" ? 2 : -1;
    if (mode < 0 || (device != "USB" && device != "LAN")) {
        f.SetError(BASIC_ERR_INVALID_ARGUMENT);
        return;
    }
    const bool ok = device == "USB" ? API_SetUSBPower(mode) : API_SetEthernetPower(mode);
    if (!ok) f.SetError(BASIC_ERR_I_O_FAILED);
}

void PowerAd(TBasicBuiltinFrame& f) {
    f.SetError(BASIC_ERR_OK);
    Auxiliary(f, IOModList.GetAnalogIO(f.ArgInteger(0)));
}

}  // namespace basicio
