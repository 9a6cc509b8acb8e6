// The simulated analog I/O module: 16 channels behind a 24-bit converter, a counter input and
// an auxiliary output. Kind "Analog" on the simulated bus (platform/board/i2c/i2csim.h).
//
// Each measurement command carries the channel's configuration block (mode, excitation, notch,
// warm-up, period, samples). The module answers with raw converter counts that the logger's
// driver turns back into exactly the value the channel shows, within the converter's
// resolution: a channel's value is in the unit of the measurement made on it (volts for
// voltage, amperes for current and 4-20 mA, ohms for resistance and thermistor). The module's
// own error is what its calibration coefficients correct, so a reading corrected with them gives
// the value; an uncorrected one shows the error.
//
// Configuration, in the module's section ("[Analog 1]"), besides the common keys:
//   Channel1 .. Channel16   the channel's value (platform/board/i2c/simsignal.h: constant, ramp, sine);
//                           channels 9 (board temperature, 25 degrees), 10 (solar panel,
//                           13.5 V) and 12 (supply, 12.6 V) have values of their own by default,
//                           the others 0
//   Channel1Differential .. the value a differential reading of the channel sees (default: the
//                           channel's value)
//   Channel1Current ..      the value (amperes) a current or 4-20 mA reading sees (default: the
//                           channel's value)
//   Counter                 the frequency at the counter input, Hz (default 0)
//   Calibration             x0_neg x1_neg x2_neg x0_pos x1_pos x2_pos 20ohm 10kohm, as the
//                           module reports them (default all 0: no correction)
//   CalibrationHi           x0_neg x1_neg x2_neg x0_pos x1_pos x2_pos of the gain-16 set
//
// Several readings in one command (samples 2 or more) come as separate messages, one per
// conversion, each after the warm-up and the conversion time of the notch filter (1000 / notch
// ms). A conversion failure (injected) answers 147 instead.
#pragma once
#include <vector>

#include "platform_api.h"
#include "platform/board/i2c/i2csim.h"
#include "platform/board/i2c/simsignal.h"

namespace i2csim {

class PLATFORM_API AnalogModule : public Module {
public:
    static constexpr int kChannels = 16;

    explicit AnalogModule(int index);

    // A value a test sets for a channel (1 to 16), held until cleared; it wins over the
    // configuration.
    void SetChannel(int channel, double value);
    void ClearChannel(int channel);
    // The value the channel shows now.
    double ChannelValue(int channel) const;
    void SetCounterFrequency(double hz);
    void ClearCounterFrequency();

    // The next count measurement commands report a conversion failure instead of results.
    void FailConversions(int count);

    // Calibration commands taken since the process started.
    unsigned Calibrations() const;
    // The configuration block last sent with the opcode; empty when none was.
    std::vector<BYTE> LastBlock(BYTE opcode) const;
    // The auxiliary output 1 (SETAUX) and the pulses asked for (PULSEOUT: on, width).
    bool Aux1() const;
    struct Pulse {
        bool on;
        WORD width;
    };
    std::vector<Pulse> Pulses() const;

    // The calibration coefficients as the logger's driver reads them from the module.
    struct Coefficients {
        double x0_neg = 0, x1_neg = 0, x2_neg = 0, x0_pos = 0, x1_pos = 0, x2_pos = 0;
        double r20 = 0, r10k = 0;
    };
    Coefficients Calibration(bool highGain) const;

    // The raw counts (24 bits) that read back as volts at the gain code with the coefficients
    // (the driver's conversion, inverted).
    static uint32_t RawFor(double volts, int gainCode, const Coefficients& c);

protected:
    std::string DefaultType() const override;
    void Command(const Message& m) override;
    void Restart() override;

private:
    SimSignal ChannelSignal(int index) const;
    double ValueAt(int index, uint64_t tick) const;
    // The value a measurement sees: a channel may show another value to a differential reading
    // or to a current reading (the test header wires channels so).
    double MeasuredAt(BYTE opcode, int index, bool differential, uint64_t tick) const;
    std::vector<BYTE> Conversion(BYTE opcode, int index, int gainCode, BYTE excitation, bool differential,
                                 uint64_t tick) const;
    Coefficients Effective(int gainCode) const;
    void CountTo(uint64_t tick);

    bool set_[kChannels] = {};
    double setValue_[kChannels] = {};
    bool counterSet_ = false;
    double counterHz_ = 0;
    double count_ = 0;
    uint64_t countTick_ = 0;
    int failures_ = 0;
    unsigned calibrations_ = 0;
    std::vector<BYTE> blocks_[256];
    bool aux1_ = false;
    std::vector<Pulse> pulses_;
};

// The analog module of that index (1-based) in the configuration, or null.
PLATFORM_API AnalogModule* FindAnalog(int index);

}  // namespace i2csim
