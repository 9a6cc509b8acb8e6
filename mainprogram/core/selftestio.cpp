// The I/O module step of the self-test: analog module 1 and digital module 1 against the test
// header, and the serial link between COM4 and COM5 through the modules' switched 12 V outputs.
#include "mainprogram/core/selftest.h"

#include "base/ports/serialcomm.h"
#include "base/services/boardapi.h"
#include "buses/i2c/analogio.h"
#include "buses/i2c/digitalio.h"
#include "buses/i2c/iomodlist.h"
#include "platform/kernel/sync.h"

namespace {

// kSettleMs is the pause after each change of lines or SW5 before a read, and each half of a
// counter pulse; kAuxMs follows each switch-off of a 12 V output.
constexpr DWORD kSettleMs = 30;
constexpr DWORD kAuxMs = 50;
// The count read after the pulses must exceed the count read before them by exactly this many.
constexpr int kPulses = 16;
constexpr double kSamplingSpeed = 0.5;
// Given only to COM4, through SetUartMode.
constexpr int kSerialUartMode = 3;

enum class EReading { voltage, current420 };

// One analog sub-test; it passes when the reading lies within nominal ± tolerance, bounds
// included, e.g. test 1 accepts 1.225 to 1.275.
struct TAnalogCase {
    int test;
    EReading reading;
    int channel;
    int gain;
    bool differential;
    double nominal;
    double tolerance;
};

// Tests 4, 11 and 12 get extra setup keyed on their test number inside TestIOModules, so
// renumbering a case here must change those checks too.
constexpr TAnalogCase kAnalogCases[] = {
    {1, EReading::voltage, 1, 1, false, 1.25, 0.025},     {2, EReading::voltage, 1, 16, true, 0, 0.01},
    {3, EReading::voltage, 3, 16, true, 0, 0.00005},      {4, EReading::voltage, 4, 1, false, 2.5, 0.0001},
    {5, EReading::voltage, 5, 16, true, 0, 0.00005},      {6, EReading::voltage, 6, 1, false, 0, 0.0001},
    {7, EReading::voltage, 6, 16, false, 0, 0.00005},     {8, EReading::voltage, 7, 16, true, 0, 0.00001},
    {9, EReading::voltage, 8, 1, false, 0, 0.0001},       {10, EReading::voltage, 8, 16, false, 0, 0.00001},
    {11, EReading::voltage, 9, 1, false, 1.15, 1.0},      {12, EReading::voltage, 10, 1, false, 0, 0.0001},
    {13, EReading::current420, 2, 1, false, 0.0015, 0.0015}, {14, EReading::current420, 1, 1, false, 0.2404, 0.005},
};

// A level sub-test: SW5, lines 5 and 6 (-1 an input, else the level), the bits expected.
struct TLevelCase {
    int test;
    bool sw5;
    int line5, line6;
    // Compared only with the low four input bits; whole only decides what the failure message
    // shows.
    int expected;
    const wchar_t* mismatch;
    bool whole;  // the message shows the whole value read, not the four bits
};

constexpr TLevelCase kLevelCases[] = {
    {1, true, -1, -1, 0x0F, L"DIO test 1 failed: expected 0x0F, found: 0x%02x.", false},
    {2, false, 0, 0, 0x00, L"DIO test 2 failed: expected 0x00, found: 0x%02x.", false},
    {3, false, 1, 0, 0x05, L"DIO test 3 failed: expected binary dddd 0101, found: 0x%02x.", true},
    {4, false, 0, 1, 0x08, L"DIO test 4 failed: expected binary dddd 1000, found: 0x%02x.", true},
    {5, true, 0, 1, 0x0A, L"DIO test 5 failed: expected binary dddd 1010, found: 0x%02x.", true},
};

// A counter sub-test: the output line (0: SW5) pulsed into the counted input.
struct TCounterCase {
    int test;
    int output;
    int input;
    // Passed to ConfigureFilters for the counted input as 1 or 0.
    bool filter;
};

constexpr TCounterCase kCounterCases[] = {{6, 5, 1, false}, {7, 5, 3, false}, {8, 6, 4, false}, {9, 0, 2, true}};

void SetSW5(DigitalIO* dio, bool on) {
    if (on) dio->CmdSW5On();
    else dio->CmdSW5Off();
}

// The line's level: an output driven to it (high or low), or an input.
void SetLine(DigitalIO* dio, int line, int level) {
    // A negative level makes the line an input; any other level drives it, nonzero as high.
    if (level < 0) {
        dio->SetLineAsInput(line);
        return;
    }
    dio->SetLineAsOutput(line);
    dio->SetOutputData(line, level != 0);
}

}  // namespace

// Runs the analog cases, then the digital level and counter cases, then (not on Velk) the serial
// link cases, writing one fail entry per failure and going on. A missing analog module ends the
// step before anything runs; a missing digital module ends it after the analog cases.
void TSelfTest::TestIOModules() {
    m_pAnalog = IOModList.GetAnalogIO(1);
    m_pDigital = IOModList.GetDigitalIO(1);
    if (!m_pAnalog) {
        WriteFailEntry(L"I/O test failed: Failed to get analog device.");
        return;
    }
    // Between sub-tests a CANCEL on the front panel, or the program's end, ends the step at once.
    auto cancelled = [this] {
        // Wait(0) only polls the front panel, so a check costs no time when nothing was pressed.
        const EDisplayEvents event = Wait(0);
        return event == CANCEL || event == APPSHUTDOWN;
    };
    CString text;

    for (const TAnalogCase& c : kAnalogCases) {
        if (cancelled()) return;
        const CAnalogChannel channel(c.channel);
        // Test 4 turns polynomial adjustment off (0) for its reading and back on (1) right after,
        // whether or not the reading worked.
        if (c.test == 4) m_pAnalog->SetPolyAdjust(channel, 0);
        // Tests 11 and 12 set the excitation voltage of their channel (5 and 4) before reading;
        // the step does not set it back.
        if (c.test == 11) m_pAnalog->SetExcitationVoltage(channel, 5);
        if (c.test == 12) m_pAnalog->SetExcitationVoltage(channel, 4);
        double value = 0;
        // Gain and input mode are set between LockConfig and FreeConfig, and FreeConfig is reached
        // on every path, a failed reading included.
        m_pAnalog->LockConfig();
        m_pAnalog->SetConfigurationGain(channel, c.gain);
        if (c.differential) m_pAnalog->SetConfigurationDifferential(channel);
        else m_pAnalog->SetConfigurationSingleEnded(channel);
        I2CCODE code;
        if (c.reading == EReading::voltage) {
            code = m_pAnalog->SingleVoltageReading(channel, value);
        } else {
            // A current reading also makes the channel its own excitation channel, with hold-off,
            // before reading.
            m_pAnalog->SetConfigurationExcitationHoldOff(channel);
            m_pAnalog->SetExcitationChannel(channel, channel);
            code = m_pAnalog->SingleCurrent420maReading(channel, value);
            // The raw current is scaled by 1000 * 0.2 before comparing; e.g. a raw 0.0012 becomes
            // 0.24, inside test 14's 0.2354 to 0.2454.
            value = value * 1000 * 0.2;
        }
        m_pAnalog->FreeConfig();
        if (c.test == 4) m_pAnalog->SetPolyAdjust(channel, 1);
        // A failed call is reported without judging the value, and the loop moves to the next
        // case.
        if (code != 0) {
            text.Format(c.reading == EReading::voltage ? L"AIO test %d failed calling SingleVoltageReading."
                                                       : L"AIO test %d failed calling SingleCurrent420maReading.",
                        c.test);
            WriteFailEntry(text);
            continue;
        }
        const wchar_t* diff = c.differential ? L"true" : L"false";
        // Only a value strictly beyond a bound fails; test 13 accepts 0.0 to 0.003.
        if (value > c.nominal + c.tolerance) {
            text.Format(L"AIO test %d failed: channel=%d, gain=%d, diff=%s, %f > %f", c.test, c.channel, c.gain, diff, value,
                        c.nominal + c.tolerance);
            WriteFailEntry(text);
        } else if (value < c.nominal - c.tolerance) {
            text.Format(L"AIO test %d failed: channel=%d, gain=%d, diff=%s, %f < %f", c.test, c.channel, c.gain, diff, value,
                        c.nominal - c.tolerance);
            WriteFailEntry(text);
        }
    }

    DigitalIO* dio = m_pDigital;
    if (!dio) {
        WriteFailEntry(L"DIO test failed: Failed to get handle to module.");
        return;
    }
    // SW5's state before the step is taken from its on-time and restored after each level case and
    // each SW5 counter case.
    const bool sw5Before = dio->GetSW5OnTime() != 0;
    // All eight lines start as inputs, so no output left by earlier code drives the header.
    for (int line = 1; line <= 8; ++line) dio->SetLineAsInput(line);
    dio->SetSamplingSpeed(kSamplingSpeed);

    for (const TLevelCase& c : kLevelCases) {
        if (cancelled()) return;
        SetSW5(dio, c.sw5);
        SetLine(dio, 5, c.line5);
        SetLine(dio, 6, c.line6);
        dio->Configure(false);
        dio->StartRequest();
        Sleep(kSettleMs);
        int bits = 0;
        const I2CCODE code = dio->ReadAllFilteredInputDataBits(bits);
        // SW5 is restored and the request stopped before the result is judged, so a failed read
        // still leaves the module as it was.
        SetSW5(dio, sw5Before);
        dio->StopRequest();
        if (code != 0) {
            text.Format(L"DIO test %d failed calling ReadAllFilteredInputData.", c.test);
            WriteFailEntry(text);
        } else if ((bits & 0x0F) != c.expected) {
            // E.g. 0x35 read fails case 1 as 0x05 (low four bits only) but case 3 as 0x35 (whole
            // value).
            text.Format(c.mismatch, c.whole ? bits : bits & 0x0F);
            WriteFailEntry(text);
        }
    }

    // Each counter case makes the input a counter, sets the output high, reads the count, pulses
    // kPulses times, reads again and expects a rise of exactly kPulses.
    for (const TCounterCase& c : kCounterCases) {
        if (cancelled()) return;
        // An SW5 case switches SW5 off and waits first, so every pulse starts from off.
        if (c.output == 0) {
            dio->CmdSW5Off();
            Sleep(kSettleMs);
        }
        dio->SetLineAsInput(c.input);
        dio->SetAsCounter(c.input);
        // The output starts high, so each pulse is low then high and ends high again.
        if (c.output) SetLine(dio, c.output, 1);
        dio->ConfigureFilters(c.input, c.filter ? 1 : 0);
        dio->SetSamplingSpeed(kSamplingSpeed);
        dio->Configure(false);
        dio->StartRequest();
        Sleep(kSettleMs);
        unsigned before = 0, after = 0, time = 0;
        if (dio->ReadCountAndTime(c.input, before, time) != 0) {
            text.Format(L"DIO test %d failed calling ReadCountAndTime.", c.test);
            WriteFailEntry(text);
        } else {
            for (int pulse = 0; pulse < kPulses; ++pulse) {
                if (c.output) {
                    dio->SetOutputData(c.output, false);
                    dio->Configure(false);
                    Sleep(kSettleMs);
                    dio->SetOutputData(c.output, true);
                    dio->Configure(false);
                } else {
                    dio->CmdSW5On();
                    Sleep(kSettleMs);
                    dio->CmdSW5Off();
                }
                Sleep(kSettleMs);
            }
            if (dio->ReadCountAndTime(c.input, after, time) != 0) {
                text.Format(L"DIO test %d failed calling second ReadCountAndTime.", c.test);
                WriteFailEntry(text);
            } else if (after - before != static_cast<unsigned>(kPulses)) {
                if (c.output)
                    text.Format(L"DIO test %d failed: out=%d, in=%d, %u <> %d", c.test, c.output, c.input, after - before, kPulses);
                else
                    text.Format(L"DIO test %d failed: out=sw5, in=%d, %u <> %d", c.test, c.input, after - before, kPulses);
                WriteFailEntry(text);
            }
        }
        if (c.output == 0) SetSW5(dio, sw5Before);
        dio->StopRequest();
    }

    // All lines go back to inputs and are applied, which is also the final state on a Velk board,
    // where the link cases are skipped.
    for (int line = 1; line <= 8; ++line) dio->SetLineAsInput(line);
    dio->Configure(false);
    if (API_IsVelk()) return;

    // The COM4/COM5 link passes data only while a switched 12 V output is on.
    dio->CmdAuxOff();
    // Both switched 12 V outputs start off, so test 14 expects no data to pass.
    Sleep(kAuxMs);
    CSerialComm com4, com5;
    com4.SetCommPort(L"COM4:");
    com5.SetCommPort(L"COM5:");
    com4.SetUartMode(kSerialUartMode);
    // Both ports run at 1200 baud, 8 data bits, no parity and one stop bit.
    com4.SetConfiguration(1200, 8, NOPARITY, ONESTOPBIT, 0);
    com5.SetConfiguration(1200, 8, NOPARITY, ONESTOPBIT, 0);
    struct TLinkCase {
        int test;
        bool com4First;    // opened in this order
        bool fromCom5;     // the sender
        bool expectData;
        const wchar_t* failure;
    };
    // The order matters: 15 turns the digital module's aux output on, 16 turns it off and the
    // analog Aux1 on, and 17 runs with Aux1 still on.
    const TLinkCase links[] = {
        {14, true, true, false, L"DIO test 14 failed: COM4 received COM5 data."},
        {15, false, true, true, L"DIO test 15 failed: COM5 to COM4 tx/rx, digital SW-12."},
        {16, false, true, true, L"DIO test 16 failed: COM5 to COM4 tx/rx, analog SW-12."},
        {17, true, false, true, L"DIO test 17 failed: COM5 failed to receive COM4 data."},
    };
    // Records that Aux1 was turned on, so it is turned off after the loop even when a cancel
    // breaks out early.
    bool analogAux = false;
    for (const TLinkCase& l : links) {
        // break, not return, so Aux1 is still switched off and both ports closed.
        if (cancelled()) break;
        if (l.test == 15) dio->CmdAuxOn();
        if (l.test == 16) {
            dio->CmdAuxOff();
            Sleep(kAuxMs);
            m_pAnalog->CmdSetAux1On();
            analogAux = true;
        }
        CSerialComm& first = l.com4First ? com4 : com5;
        CSerialComm& second = l.com4First ? com5 : com4;
        const wchar_t* firstName = l.com4First ? L"COM4" : L"COM5";
        const wchar_t* secondName = l.com4First ? L"COM5" : L"COM4";
        // Opening a port that is still open closes it first.
        if (!first.OpenComm()) {
            text.Format(L"DIO test %d failed opening %s.", l.test, firstName);
            WriteFailEntry(text);
            continue;
        }
        if (!second.OpenComm()) {
            text.Format(L"DIO test %d failed opening %s.", l.test, secondName);
            WriteFailEntry(text);
            continue;
        }
        CSerialComm& sender = l.fromCom5 ? com5 : com4;
        CSerialComm& receiver = l.fromCom5 ? com4 : com5;
        // RTS is set on the sender and DTR on the receiver, and the receiver's input is flushed so
        // an old byte cannot pass for the new one.
        EscapeCommFunction(sender.GetHandle(), SETRTS);
        EscapeCommFunction(receiver.GetHandle(), SETDTR);
        receiver.FlushInput();
        sender.PutAndWait("z", 1);
        char c = 0;
        // Passes when the arrival of 'z' matches expectData; for test 14 any 'z' is a failure, for
        // the others a missing or different byte is.
        const bool arrived = receiver.GetChar(&c) && c == 'z';
        if (arrived != l.expectData) WriteFailEntry(l.failure);
    }
    if (analogAux) {
        m_pAnalog->CmdSetAux1Off();
        Sleep(kAuxMs);
    }
    com4.CloseComm();
    com5.CloseComm();
}
