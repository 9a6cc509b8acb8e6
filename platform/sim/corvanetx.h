// A simulated GOES satellite transmitter (a Corvane) at the far end of a simulated serial line
// ("sim:<line>"), speaking the station's binary link at 9600 baud 8N1, with CTS and DSR on
// while it is attached.
//
// Requests: AA, sequence, opcode (2), length (2), data, CRC (2), numbers big-endian. The CRC is
// CRC-16/XMODEM of the bytes before it, computed here bit by bit (never with the station's own
// table), so that a fault in either shows against the other. A request with a bad CRC is
// recorded and not answered; a frame that stalls for 500 ms is dropped. Every good request is
// answered with 55, the request's sequence number, the reply's opcode (the request's), length,
// data and CRC. A request repeated with the same sequence number and bytes after a reply that a
// fault spoiled (the station's retry) is answered again without being carried out twice.
//
// What the opcodes set is kept (Config): IDs, channels, types, intervals, offsets, windows,
// enable flags, the local time offset, output power; the self-timed buffer (216 inserts, 217
// appends) and the random buffer (312, 313). Replies: 4 the status text; 31 the present time and
// 219 the time until which data is accepted for the coming self-timed window (7 bytes each:
// year high, year low, month, day, hour, minute, second, universal time); 35 the clock as Unix
// seconds (4 bytes), a validity byte and a quality byte; 847 the model; 200, 338 and 862 one
// byte 1 (accepted); 247 the settings rejection text (empty by default); an unknown opcode
// "Unknown command". Opcode 1 is the station's probe: answered with a frame of opcode 1, or
// with "Bye.\r\n" when so set.
//
// Text: "!REBOOT" and CR are answered "Resetting.\r\n"; the transmitter then hears nothing for
// the reboot time and sends ">" once it is back. Any other line ended by CR is answered ">".
//
// With self-timed transmission enabled, master start given and an interval set, the self-timed
// buffer is sent (recorded as a transmission, then emptied) at each point of the grid offset +
// k x interval of its clock; enabling random transmission sends the random buffer at once.
//
// The clock runs on the platform clock from the station's UTC at attachment (or from what the
// test set). Faults are injected per request: silence, a header of 0xAA, a wrong sequence
// number, a data block one byte short (the frame ends there), a bad CRC, another opcode, or
// other reply data (a refusal text, "Unknown command", a model of 7...).
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_api.h"
#include "platform/serial/simline.h"

namespace sim {

// What the station's requests have set.
struct CorvaneConfig {
    uint32_t goesId = 0;
    uint32_t insatSecondId = 0xFFFFFFFF;
    int16_t localTimeOffset = 0;
    uint8_t debugPort = 0;
    bool masterStarted = false;
    // self-timed
    bool selfTimedEnabled = false;
    uint16_t selfTimedChannel = 0;
    uint16_t selfTimedSecondChannel = 0;
    uint32_t selfTimedInterval = 0;  // seconds
    uint32_t selfTimedOffset = 0;    // seconds
    uint32_t selfTimedWindow = 0;    // seconds
    uint16_t selfTimedType = 0;
    bool windowCentering = false;
    uint8_t selfTimedAppendQuality = 0;
    uint8_t selfTimedAppendLatLon = 0;
    uint8_t dataFormatMode = 0;
    bool skipNextGpsSync = false;
    // random
    bool randomEnabled = false;
    bool randomLogger = false;
    uint16_t randomChannel = 0;
    uint32_t randomInterval = 0;  // seconds
    uint16_t randomType = 0;
    uint8_t randomCount = 0;
    uint8_t randomAppendLatLon = 0;
    // output power (opcode 862): the selector byte and the watts
    uint8_t powerSelector = 0;
    float outputPower = 0;
    // test transmission settings
    uint16_t testType = 0;
    uint16_t testChannel = 0;
    uint32_t testSatId = 0;
};

struct CorvaneRequest {
    Nanos time = 0;  // when its last byte arrived
    uint8_t sequence = 0;
    uint16_t opcode = 0;
    std::string data;
    bool crcGood = true;
    bool repeat = false;  // the same sequence number and bytes as the request before
    std::string raw;      // the frame as it came
};

struct CorvaneTransmission {
    enum Kind { SelfTimed, Random, SelfTimedTest, RandomTest, StsTest };
    Kind kind = SelfTimed;
    Nanos time = 0;
    uint16_t channel = 0;
    std::string data;
};

enum class CorvaneFault {
    Silence,        // no reply at all
    BadHeader,      // the reply starts with 0xAA
    WrongSequence,  // the reply carries the request's number plus one
    ShortData,      // the length says n, n - 1 data bytes follow, and nothing more
    BadCrc,         // the reply's CRC is spoiled
    ReplyData,      // the reply's data is the fault's bytes
    OtherOpcode,    // the reply carries the request's opcode plus one
};

class DEVICESIM_API CorvaneTransmitter : public Device {
public:
    CorvaneTransmitter() = default;
    CorvaneTransmitter(const CorvaneTransmitter&) = delete;
    CorvaneTransmitter& operator=(const CorvaneTransmitter&) = delete;

    // CRC-16/XMODEM, bit by bit.
    static uint16_t Crc(const void* data, size_t n);
    // A whole frame (start byte, sequence, opcode, length, data, CRC).
    static std::string Frame(uint8_t start, uint8_t sequence, uint16_t opcode, const std::string& data);

    // A fault for each of the next `count` requests of the opcode (-1: of any opcode); faults
    // are used in the order they were injected.
    void InjectFault(CorvaneFault fault, int opcode = -1, int count = 1, const std::string& data = {});
    // The reply data of the next `count` requests of the opcode.
    void ReplyWith(int opcode, const std::string& data, int count = 1) {
        InjectFault(CorvaneFault::ReplyData, opcode, count, data);
    }
    void ClearFaults();

    void SetModel(uint8_t model);
    void SetStatusText(const std::string& text);
    // The text opcode 247 answers (empty: the settings were accepted).
    void SetSettingsRejection(const std::string& text);
    // The transmitter's clock: milliseconds since 1970 (universal time) now, and its validity.
    void SetClock(int64_t unixMs, bool valid = true);
    void SetClockValid(bool valid);
    int64_t ClockMs();
    // What 219 reports from now on: data accepted for ms more (from each request's time);
    // ClearTimeTillClose goes back to the self-timed grid.
    void SetTimeTillClose(int64_t ms);
    void ClearTimeTillClose();
    // The probe (opcode 1) answered with "Bye.\r\n" instead of a frame.
    void SetProbeBye(bool bye);
    void SetRebootTime(Nanos t);
    // Time between the request's last byte and the reply's first.
    void SetResponseDelay(Nanos t);

    // Records.
    std::vector<CorvaneRequest> Requests();
    std::vector<uint16_t> Opcodes();  // of the good requests, repeats left out
    std::vector<CorvaneTransmission> Transmissions();
    CorvaneConfig Config();
    std::string SelfTimedBuffer();
    std::string RandomBuffer();
    std::string StatusText();
    std::vector<std::string> TextLines();  // text lines received (without CR)
    unsigned GarbledBytes();               // bytes received with another line setting
    unsigned Reboots();
    bool Rebooting();
    void ClearRecords();

    // Device.
    void OnAttach(FarEnd& f, Nanos t) override;
    void OnDetach(Nanos t) override;
    void OnByte(FarEnd& f, BYTE b, const LineSettings& sent, Nanos t) override;
    void OnTimer(FarEnd& f, Nanos t) override;

private:
    struct Fault {
        CorvaneFault kind;
        int opcode;
        int count;
        std::string data;
    };
    struct Reply {
        uint16_t opcode = 0;
        std::string data;
    };
    struct Pending {
        Nanos at;
        std::string bytes;
    };

    int64_t ClockAt(Nanos t) const;
    Nanos LineTimeOf(int64_t unixMs) const;
    std::string TimeBytes(int64_t unixMs) const;
    // The next point of the self-timed grid after the clock's time, or -1 without a grid.
    int64_t NextWindow(int64_t unixMs) const;
    void OnFrame(FarEnd& f, const std::string& frame, Nanos t);
    Reply Execute(uint16_t opcode, const std::string& data, Nanos t);
    void Answer(FarEnd& f, uint8_t sequence, uint16_t requestOpcode, const Reply& reply, Nanos t);
    void TextLine(FarEnd& f, const std::string& line, Nanos t);
    void SendAt(FarEnd& f, const std::string& bytes, Nanos at);
    void Transmit(CorvaneTransmission::Kind kind, uint16_t channel, std::string& buffer, Nanos t);
    void Reschedule(FarEnd& f);

    std::recursive_mutex m_mu;  // after the line's lock
    FarEnd* m_far = nullptr;

    // Scripted behaviour.
    std::deque<Fault> m_faults;
    uint8_t m_model = 3;
    std::string m_status = "OK";
    std::string m_rejection;
    bool m_clockSet = false;
    int64_t m_clockBaseMs = 0;
    Nanos m_clockSetAt = 0;
    bool m_clockValid = true;
    bool m_fixedClose = false;
    int64_t m_closeMs = 0;
    bool m_probeBye = false;
    Nanos m_rebootTime = 3000 * kMs;
    Nanos m_responseDelay = 0;

    // State.
    CorvaneConfig m_config;
    std::string m_selfTimed, m_random;
    std::string m_frame;
    std::string m_text;
    Nanos m_lastByte = 0;
    bool m_haveLast = false;
    std::string m_lastFrame;
    bool m_lastFaulted = false;
    Reply m_lastReply;
    Nanos m_rebootEnd = kNever;
    int64_t m_nextWindowMs = -1;
    std::deque<Pending> m_pending;

    // Records.
    std::vector<CorvaneRequest> m_requests;
    std::vector<CorvaneTransmission> m_transmissions;
    std::vector<std::string> m_textLines;
    unsigned m_garbled = 0;
    unsigned m_reboots = 0;
};

}  // namespace sim
