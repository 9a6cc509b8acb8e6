// The simulated digital I/O module: eight lines, each an input (plain, counter, half of a
// quadrature shaft encoder) or an output driven low for "on", a 32,768 Hz module clock that
// stamps the counts, alarm events, the switched 5 V and aux outputs. Kind "Digital" on the
// simulated bus (platform/board/i2c/i2csim.h).
//
// The module keeps the configuration the logger sends (CONFIGURE 9: only the lines marked in
// the block's changed mask take their bits; CONFIGUREFILTERS 12; SETSENSITIVITY 15), counts
// rising edges of its inputs while it runs, answers READDATA (10: lines 1-4, 20: lines 5-8)
// with four (count, module time of the last count) pairs, the filtered input bits of all eight
// lines and the module time, loads counters (11), takes the sampling speed (18) and pulses
// outputs (19). An input whose line is alarm-enabled sends an alarm message (144: alarm bits,
// overspeed bits, module time) on its rising edge, or on both edges when the line's both-edge bit
// is set.
//
// Levels. A pin's level comes, in this order of precedence, from: a level a test set
// (SetLine); the output the line is wired to (AuxLine, Sw5Line below: high while the output is
// on); the configuration's Line1..Line8 (platform/board/i2c/simsignal.h: high while the value is above
// 0.5); low. An output line shows what the module drives: its output data bit (1: off, high),
// or the pulse level while a pulse runs. The filtered input bit of a line is its level,
// inverted when the line is inverted. Edges of levels that follow time (signals, outputs) are
// seen when the module next handles a message or a test call.
//
// Counting, while the module runs: a counter line counts rising edges of its filtered input
// bit plus pulses at its frequency (SetFrequency, or the configuration's Frequency1..8, in
// Hz); the module time of a count is when that pulse came, so two readings give the frequency
// exactly. A shaft-encoder pair (lines 1-2, 3-4, 5-6, 7-8) reports its signed position as the
// count of both lines; it moves with Turn, or at the frequency of the pair's first line in
// steps a second (negative: backwards). A power-up or RESET clears counts and configuration.
//
// Configuration, in the module's section ("[Digital 1]"), besides the common keys:
//   Line1 .. Line8             the pin level as a signal (above 0.5: high)
//   Frequency1 .. Frequency8   pulses a second at a counter input, steps a second at an encoder
//   AuxLine, Sw5Line           the input line (1 to 8) the aux or 5 V output is wired to
#pragma once
#include <cstdint>
#include <vector>

#include "platform_api.h"
#include "platform/board/i2c/i2csim.h"
#include "platform/board/i2c/simsignal.h"

namespace i2csim {

class PLATFORM_API DigitalModule : public Module {
public:
    static constexpr int kLines = 8;

    explicit DigitalModule(int index);

    // ---- what a test sets; lines are 1 to 8, others are ignored ----
    // The level at the pin, held until cleared; a rising edge counts and may raise an alarm.
    void SetLine(int line, bool high);
    void ClearLine(int line);
    // Pulses a second at a counter input (steps a second for an encoder pair's first line).
    void SetFrequency(int line, double hz);
    void ClearFrequency(int line);
    // Moves the encoder pair of the line by steps (negative: backwards), while the module runs.
    void Turn(int line, int steps);
    // Sends an event message now with these alarm and overspeed bits; false without power.
    bool RaiseEvent(BYTE alarmBits, BYTE overspeedBits);

    // ---- what the module holds ----
    struct Configuration {
        BYTE shaft = 0;          // shaft-encoder lines
        BYTE inverted = 0;
        BYTE bothEdges = 0;      // alarm on both edges
        BYTE alarmEnabled = 0;
        BYTE inputs = 0xFF;      // input lines (0: output)
        BYTE outputData = 0xFF;  // an output is on while its bit is 0
        BYTE alarmMode[kLines] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        BYTE filter[kLines] = {};
        BYTE sensitivity = 0xFF;  // high-sensitivity lines
    };
    Configuration Config() const;
    // The level at the pin now, and the filtered input bit the module reports.
    bool Level(int line) const;
    bool InputBit(int line) const;
    // An output line driven on (low).
    bool OutputOn(int line) const;
    uint32_t Count(int line) const;
    // The sampling speed last set; 65535 until one is.
    WORD Speed() const;
    struct Pulse {
        BYTE lines;
        BYTE levels;   // the lines' resting levels; the pulse goes the other way
        WORD periods;  // in sampling periods
        uint64_t at;   // tick (ms) it began
    };
    std::vector<Pulse> Pulses() const;
    // Event messages sent (their data), oldest first.
    std::vector<std::vector<BYTE>> Events() const;

protected:
    using Module::Config;
    std::string DefaultType() const override;
    void Command(const Message& m) override;
    void Restart() override;

private:
    struct Counter {
        double count = 0;      // pulses (encoder: signed steps)
        double edgeTick = 0;   // tick (ms) of the last whole count
    };
    void Advance(uint64_t tick);
    void Sample();
    bool LevelAt(int index, uint64_t tick) const;
    bool BitAt(int index, uint64_t tick) const;
    double FrequencyAt(int index, uint64_t tick) const;
    uint32_t TimeOf(double tick) const;
    uint32_t CountOf(int index) const;
    void SendEvent(BYTE alarm, BYTE overspeed);
    void ReadData(BYTE opcode);

    Configuration config_;
    WORD speed_ = 0xFFFF;
    bool counting_ = false;
    uint64_t countTick_ = 0;
    uint64_t powerTick_ = 0;
    Counter counters_[kLines];
    BYTE lastBits_ = 0;
    bool set_[kLines] = {};
    bool setLevel_[kLines] = {};
    bool freqSet_[kLines] = {};
    double freq_[kLines] = {};
    uint64_t pulseEnd_[kLines] = {};
    bool pulseLevel_[kLines] = {};
    std::vector<Pulse> pulses_;
    std::vector<std::vector<BYTE>> events_;
};

// The digital module of that index (1-based) in the configuration, or null.
PLATFORM_API DigitalModule* FindDigital(int index);

}  // namespace i2csim
