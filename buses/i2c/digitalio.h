// The digital I/O module driver: eight lines, each an input (plain, counter, half of a
// quadrature shaft encoder; inverted, filtered, of high or low sensitivity, raising alarm events
// on one or both edges) or an output driven low for "on" that can be pulsed. The module counts
// pulses per line and stamps them with its own 32,768 Hz clock.
//
// The driver keeps a pending configuration with dirty marks and sends only what changed
// (Configure), counts the users of each output, and reads counts, module times and input
// states. Setters change only the pending configuration; nothing reaches the module before the
// next Configure, which every reading makes first.
#pragma once
#include <cstdint>

#include "i2c_api.h"
#include "base/services/locks.h"
#include "buses/i2c/iodevice.h"

// A line by its 1-based number: 1 to 8 are valid (index 0 to 7), anything else is not.
class CDigitalChannel {
public:
    CDigitalChannel() = default;
    CDigitalChannel(int number) { Set(number); }
    CDigitalChannel(const CDigitalChannel&) = default;
    CDigitalChannel& operator=(const CDigitalChannel&) = default;
    CDigitalChannel& operator=(int number) {
        Set(number);
        return *this;
    }

    operator unsigned char() const { return m_Index; }
    bool IsValid() const { return m_bValid; }
    // 1 shifted left by the index.
    unsigned char Mask() const { return static_cast<unsigned char>(1u << m_Index); }

private:
    void Set(int number) {
        m_bValid = number >= 1 && number <= 8;
        m_Index = m_bValid ? static_cast<unsigned char>(number - 1) : 0;
    }

    unsigned char m_Index = 0;
    bool m_bValid = false;
};

// The configuration block of the module.
struct IOCONFIGURATION {
    unsigned char changed;       // lines whose configuration is to be sent
    unsigned char shaftEncoder;  // shaft-encoder lines (0: plain input or counter)
    unsigned char inverted;
    unsigned char bothEdges;     // alarm on both edges (0: one edge)
    unsigned char alarmEnabled;
    unsigned char inputs;        // input lines (0: output)
    unsigned char outputData;    // an output line is on while its bit is 0
    unsigned char alarmMode[8];
    unsigned char filter[8];
    unsigned char sensitivity;   // high-sensitivity lines
};
static_assert(sizeof(IOCONFIGURATION) == 24, "the module's block is 24 bytes");

// Digital module opcodes.
enum EDigitalOpcodes : unsigned char {
    DIO_OP_CONFIGURE = 9,
    DIO_OP_READDATALO = 10,
    DIO_OP_LOADCOUNTER = 11,
    DIO_OP_CONFIGUREFILTERS = 12,
    DIO_OP_SETSENSITIVITY = 15,
    DIO_OP_SETSPEED = 18,
    DIO_OP_PULSEOUT = 19,
    DIO_OP_READDATAHI = 20,
    DIO_OP_ALARM = 144,
};

class I2C_API DigitalIO_API : public IODevice {
public:
    static constexpr int LINES = 8;
    static constexpr unsigned short NO_SPEED = 65535;

    DigitalIO_API(unsigned char moduleAddress, unsigned char sourceAddress);
    ~DigitalIO_API() override;
    DigitalIO_API(const DigitalIO_API&) = delete;
    DigitalIO_API& operator=(const DigitalIO_API&) = delete;

    LPCTSTR GetCmdStr(unsigned char opcode) override;
    // The last run request ended: the next sampling speed asked for is sent again.
    void OnStop() override;

    // ---- the pending configuration; a line is marked changed only when a value changes ----
    void SetLineAsInput(const CDigitalChannel& line);
    void SetLineAsOutput(const CDigitalChannel& line);
    // Makes the line an output; value true is off (high), false on (low).
    void SetOutputData(const CDigitalChannel& line, bool value);
    bool InvertIO(const CDigitalChannel& line);
    bool UnInvertIO(const CDigitalChannel& line);
    // The line and its pair partner (1-2, 3-4, 5-6, 7-8) become shaft-encoder inputs.
    void SetAsShaftEncoder(const CDigitalChannel& line);
    void SetAsCounter(const CDigitalChannel& line);
    bool ActivateAlarm(const CDigitalChannel& line);
    bool DeactivateAlarm(const CDigitalChannel& line);
    bool AlarmOnSingleEdge(const CDigitalChannel& line);
    bool AlarmOnBothEdges(const CDigitalChannel& line);
    bool SetAlarm(const CDigitalChannel& line, int mode);
    bool ConfigureFilters(const CDigitalChannel& line, int value);
    bool SetSensitivityHigh(const CDigitalChannel& line);
    bool SetSensitivityLow(const CDigitalChannel& line);

    // Sends what is pending (all: everything); 0 when all that was sent succeeded.
    I2CCODE Configure(bool all);

    // ---- raw commands ----
    I2CCODE CmdConfigure(IOCONFIGURATION& config);
    I2CCODE CmdConfigureFilters(IOCONFIGURATION& config);
    I2CCODE CmdSetSensitivity(unsigned char sensitivity);
    I2CCODE CmdSetSpeed(unsigned short speed);
    I2CCODE CmdPulseOut(unsigned char lines, unsigned char levels, unsigned short length);
    I2CCODE CmdLoadCounter(const CDigitalChannel& line, unsigned value);
    // The pending configuration first, then the read request (10: lines 1-4, 20: lines 5-8).
    I2CCODE CmdReadData(I2CMSG& reply, unsigned char opcode);

    // ---- readings ----
    I2CCODE ReadCount(const CDigitalChannel& line, unsigned& count);
    I2CCODE ReadCountAndTime(const CDigitalChannel& line, unsigned& count, unsigned& time);
    // An output line answers its output data bit without asking the module.
    I2CCODE ReadFilteredInputDataBits(const CDigitalChannel& line, int& state);
    // Input lines from the module, output lines from their output data.
    I2CCODE ReadAllFilteredInputDataBits(int& bits);
    I2CCODE ReadTime(unsigned& time);

    // The fastest speed asked for since the last run ended wins: seconds x 33, held to 10 to
    // 65535.
    I2CCODE SetSamplingSpeed(double seconds);

    // ---- outputs ----
    // Counted: the output stays on until its last user switches it off.
    bool DigOutOnRequest(const CDigitalChannel& line);
    bool DigOutOffRequest(const CDigitalChannel& line, bool keep);
    // Milliseconds since the output went on; 0 while it is an input or off.
    int64_t GetDigOutOnTime(const CDigitalChannel& line);
    // A pulse of length seconds, high or low.
    I2CCODE PulseOut(const CDigitalChannel& line, double length, bool high);

    // A copy of the pending configuration, and the sampling speed.
    IOCONFIGURATION GetConfiguration();
    unsigned short GetSamplingSpeed();

protected:
    // Reads one half of the module (the half that holds the line) after the pending
    // configuration; starts the module when it does not run.
    I2CCODE ReadLine(const CDigitalChannel& line, const wchar_t* starting, unsigned& count, unsigned& time,
                     I2CMSG& reply);
    void StartIfStopped(const wchar_t* warning);

    unsigned short m_SamplingSpeed;
    int64_t m_OnSince[LINES];
    int32_t m_nOutRequests[LINES];
    int32_t m_bConfigDirty;
    int32_t m_bFiltersDirty;
    unsigned char m_FilterChanged;
    int32_t m_bSensitivityDirty;
    IOCONFIGURATION m_Config;

private:
    bool LowLevelSetLineIO(unsigned char index, bool input);
    bool LowLevelInvert(const CDigitalChannel& line, bool on);
    bool LowLevelShaft(const CDigitalChannel& line, bool on);
    bool LowLevelActivateAlarm(const CDigitalChannel& line, bool on);
    bool LowLevelAlarmOnEdge(const CDigitalChannel& line, bool both);
    bool LowLevelSetSensitivity(const CDigitalChannel& line, bool high);
    // Sets or clears the line's bit in the mask; marks the line when it changed.
    bool Mark(unsigned char& mask, unsigned char bit, bool on);
};

class I2C_API DigitalIO : public DigitalIO_API {
public:
    DigitalIO(unsigned char moduleAddress, unsigned char sourceAddress);

    // The line's state, inverted when asked.
    I2CCODE ReadInput(const CDigitalChannel& line, bool invert, bool& state);
    // Pulses a second over intervalMs; a reading about an interval after the last one starts
    // from it.
    I2CCODE ReadFrequency(const CDigitalChannel& line, int intervalMs, double& hertz);

protected:
    TCriticalSection m_FreqLock;
    unsigned m_nCount[LINES];
    unsigned m_nTime[LINES];
    uint32_t m_LastTick[LINES];
};
