// The analog I/O module driver: 16 channels behind a 24-bit converter with programmable gain,
// single-ended or differential wiring, an excitation source, a notch filter and a warm-up delay
// per measurement, a frequency counter input and an auxiliary output.
//
// The driver keeps a configuration per channel and sends it with every measurement command,
// recalibrates the module's converter when the notch or the gain changes or ten minutes have
// passed, reads the module's calibration coefficients once, and turns raw counts into volts,
// amperes or ohms. Callers hold the module lock (LockConfig) around a configuration and the
// reading that depends on it.
#pragma once
#include <cstdint>

#include "i2c_api.h"
#include "base/values/ttime.h"
#include "buses/i2c/iodevice.h"

class TValue;
class TProperty;

// A channel by its 1-based number: 1 to 16 are valid (index 0 to 15), anything else is not.
class I2C_API CAnalogChannel {
public:
    CAnalogChannel() = default;
    CAnalogChannel(int number) { Set(number); }
    CAnalogChannel(const TValue& value);
    CAnalogChannel(const TProperty& property);
    CAnalogChannel(const CAnalogChannel&) = default;
    CAnalogChannel& operator=(const CAnalogChannel&) = default;
    CAnalogChannel& operator=(int number) {
        Set(number);
        return *this;
    }
    CAnalogChannel& operator=(const TValue& value);
    CAnalogChannel& operator=(const TProperty& property);

    operator unsigned char() const { return m_Index; }
    bool IsValid() const { return m_bValid; }

private:
    void Set(int number);

    unsigned char m_Index = 0;
    bool m_bValid = false;
};

// The cached configuration of one channel.
struct CONFIG_BY_CHANNEL_STRUCT {
    // bits 0-2 gain code (gain 2^code); bit 3 excitation hold, or the bank of channels 9 to 16
    // while reading; bits 4-6 channel index & 7; bit 7 single-ended (1) or differential (0)
    unsigned char mode;
    // bits 0-3 excitation volts + 5; bits 4-6 excitation channel index & 7; bit 7 excitation on
    unsigned char excitation;
    uint16_t notch;   // Hz
    uint16_t warmUp;  // ms before converting
    uint16_t period;  // passed to the module as it is
    unsigned char samples;
    int32_t polyAdjust;  // nonzero: correct each voltage with the calibration polynomial
};

class I2C_API AnalogIO_API : public IODevice {
public:
    static constexpr int CHANNELS = 16;

    AnalogIO_API(unsigned char moduleAddress, unsigned char sourceAddress);
    ~AnalogIO_API() override;
    AnalogIO_API(const AnalogIO_API&) = delete;
    AnalogIO_API& operator=(const AnalogIO_API&) = delete;

    LPCTSTR GetCmdStr(unsigned char opcode) override;
    // Collects the readings of a multiple-reading command (receive thread).
    void Notify(const I2CMSG& msg) override;

    // One reading in volts, amperes or ohms.
    I2CCODE SingleVoltageReading(const CAnalogChannel& channel, double& value);
    I2CCODE SingleCurrentReading(const CAnalogChannel& channel, double& value);
    I2CCODE SingleCurrent420maReading(const CAnalogChannel& channel, double& value);
    I2CCODE SingleResistanceDCReading(const CAnalogChannel& channel, double& value);
    I2CCODE SingleResistanceACReading(const CAnalogChannel& channel, double& value);
    I2CCODE SingleThermistorReading(const CAnalogChannel& channel, double& value);

    // count readings (2 or more) into buffer, never more than bufferBytes hold; collected tells
    // how many arrived within timeout ms.
    I2CCODE MultipleVoltageReadings(const CAnalogChannel& channel, double* buffer, unsigned long bufferBytes, int count,
                                    int& collected, unsigned long timeout);
    I2CCODE MultipleCurrentReadings(const CAnalogChannel& channel, double* buffer, unsigned long bufferBytes, int count,
                                    int& collected, unsigned long timeout);
    I2CCODE MultipleCurrent420maReadings(const CAnalogChannel& channel, double* buffer, unsigned long bufferBytes,
                                         int count, int& collected, unsigned long timeout);
    I2CCODE MultipleResistanceDCReadings(const CAnalogChannel& channel, double* buffer, unsigned long bufferBytes,
                                         int count, int& collected, unsigned long timeout);
    I2CCODE MultipleResistanceACReadings(const CAnalogChannel& channel, double* buffer, unsigned long bufferBytes,
                                         int count, int& collected, unsigned long timeout);
    I2CCODE MultipleThermistorReadings(const CAnalogChannel& channel, double* buffer, unsigned long bufferBytes,
                                       int count, int& collected, unsigned long timeout);

    // The channel (1 to 10) and its excitation channel at once.
    I2CCODE DoubleVoltageReading(const CAnalogChannel& channel, double& first, double& second);

    // Recalibrates the converter for the channel's configuration (channels 1 to 10) when needed.
    I2CCODE Calibrate(const CAnalogChannel& channel);
    I2CCODE ReadCalibrationData();
    // Forgets the coefficients, so the next measurement reads them again.
    void InitCalInfo();

    // The counter input: count and module time (32768 ticks a second).
    I2CCODE RMYoungReading(unsigned& count, unsigned& time);
    I2CCODE CmdPulseOut(bool on, unsigned short width);
    I2CCODE CmdSetAux1(bool on);
    I2CCODE CmdSetAux1On();
    I2CCODE CmdSetAux1Off();

    // Configuration of a channel; an invalid channel changes nothing.
    void SetConfigurationGain(const CAnalogChannel& channel, int gain);
    void SetConfigurationSingleEnded(const CAnalogChannel& channel);
    void SetConfigurationDifferential(const CAnalogChannel& channel);
    void SetConfigurationExcitationHoldOn(const CAnalogChannel& channel);
    void SetConfigurationExcitationHoldOff(const CAnalogChannel& channel);
    void SetExcitationChannel(const CAnalogChannel& channel, const CAnalogChannel& source);
    void SetExcitationVoltage(const CAnalogChannel& channel, int volts);
    void SetExcitationVoltageOn(const CAnalogChannel& channel);
    void SetExcitationVoltageOff(const CAnalogChannel& channel);
    void SetFilterNotch(const CAnalogChannel& channel, unsigned short hz);
    void SetWarmUpDelay(const CAnalogChannel& channel, unsigned short ms);
    void SetPeriod(const CAnalogChannel& channel, int period);
    void SetSamples(const CAnalogChannel& channel, int samples);
    void SetPolyAdjust(const CAnalogChannel& channel, int on);

    // The notch of the last calibration, 60 when there was none.
    unsigned short GetLastFilterNotch();

    // The cached configuration of a channel (a copy).
    CONFIG_BY_CHANNEL_STRUCT GetConfiguration(const CAnalogChannel& channel);

protected:
    I2CCODE SingleReading(unsigned char opcode, const CAnalogChannel& channel, double& value);
    I2CCODE MultipleReadings(unsigned char opcode, const CAnalogChannel& channel, double* buffer,
                             unsigned long bufferBytes, int count, int& collected, unsigned long timeout);
    // Sends the channel's configuration with the opcode; the reply (when one is awaited) lands
    // in reply.
    I2CCODE SendConfigCmd(unsigned char opcode, const CAnalogChannel& channel, I2CMSG& reply);
    // Recalibrates when the configuration asks for it; always succeeds.
    I2CCODE CmdCalibrate(const CONFIG_BY_CHANNEL_STRUCT& config);

    CONFIG_BY_CHANNEL_STRUCT m_Config[CHANNELS];
    CONFIG_BY_CHANNEL_STRUCT m_LastCal;
    HANDLE m_hCollectDone;
    int m_nCollectLimit;
    int m_nCollected;
    double* m_pCollectBuffer;
    CAnalogChannel m_CollectChannel;
    double m_x1_pos, m_x2_pos, m_x0_pos, m_x1_neg, m_x2_neg, m_x0_neg;
    double m_x1_pos16, m_x2_pos16, m_x0_pos16, m_x1_neg16, m_x2_neg16, m_x0_neg16;
    double m_20ohm, m_10kohm;
    bool m_bCalRead;
    TTime m_LastCalTime;

private:
    static void Block(const CONFIG_BY_CHANNEL_STRUCT& config, unsigned char (&block)[9]);
    void ReadingMode(CONFIG_BY_CHANNEL_STRUCT& config, const CAnalogChannel& channel, int samples);
    double Volts(const unsigned char* bytes, const CONFIG_BY_CHANNEL_STRUCT& config) const;
    bool Decode(const I2CMSG& reply, const CAnalogChannel& channel, const CONFIG_BY_CHANNEL_STRUCT& config,
                double& value) const;
    void DefaultCoefficients(bool highGain);
    CONFIG_BY_CHANNEL_STRUCT m_CollectConfig;
};

class I2C_API AnalogIO : public AnalogIO_API {
public:
    AnalogIO(unsigned char moduleAddress, unsigned char sourceAddress);

    // A resistance with excitation from the channel itself at the voltage given by the index of
    // the second channel; always positive.
    I2CCODE ReadResistance(const CAnalogChannel& channel, const CAnalogChannel& voltage, double& ohms);
    // The counter's frequency over intervalMs; without twoReadings a reading an interval after
    // the last one starts from it.
    I2CCODE ReadFrequency(int intervalMs, bool twoReadings, double& hertz);

protected:
    unsigned m_nCount;
    unsigned m_nTime;
    uint32_t m_LastFrequencyTick;
};
