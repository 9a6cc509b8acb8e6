// Simulated SDI-12 sensors on a simulated serial line, for tests and the demonstration station.
//
// One SdiBus is the far end of a line ("sim:<line>" in the port map): the SDI-12 data line with
// any number of sensors on it. It follows the public SDI-12 rules:
//   - 1200 baud, 7 data bits, even parity, one stop bit. A character that does not read as 7E1
//     at 1200 baud (wrong rate, bad parity) spoils the command it belongs to.
//   - Every character the recorder sends comes back to it (one wire: it hears itself).
//   - A break of 12 ms or more wakes the sensors; 100 ms of marking puts them back to sleep,
//     and a sleeping sensor ignores commands. A command must follow its break after at least
//     8.33 ms of marking, and its characters may be at most 1.66 ms apart. A sensor does not
//     hear a command that begins while it is still talking.
//   - Commands: a!, aI!, aAb!, ?!, aM!, aMC!, aC!, aCC!, aV!, aD0!..aD9!, aR0!..aR9!, aRC0!..
//     aRC9!. The sensor answers after responseDelay (8.33 to 15 ms in the standard); unknown
//     commands get no answer.
//   - aM! and aV! answer atttn and send a service request (a CR LF) when the data are ready; a
//     break (unless breakAborts is off) or a command to the sensor before then aborts the
//     measurement. aC! answers atttnn and sends no service request; only a command to the
//     sensor aborts it. The data of the last measurement stay until the next one; aDn! answers
//     them in pieces of at most 35 (M, V) or 75 (C) characters of values, the address alone
//     when there are none (or the measurement was aborted).
//   - The CRC forms append the standard's CRC-16 (0xA001 reflected, from 0) in three characters
//     0x40 | bits 15-12, 0x40 | bits 11-6, 0x40 | bits 5-0.
// Misbehaviour is set per sensor: silent, answering as another address, garbled answers
// (bad parity, cut short, wrong CRC), slow answers and late data.
//
// The bus records what it saw with line times: breaks, commands with the break and marking
// before them and the UART modes seen while their characters came, answers, service requests.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_api.h"
#include "platform/serial/simline.h"

namespace sim {

// The SDI-12 CRC of the text, and its three-character form.
DEVICESIM_API uint16_t SdiCrc16(const std::string& text);
DEVICESIM_API std::string SdiCrcText(uint16_t crc);

enum class SdiGarble {
    None,
    Parity,    // one character of the answer with bad parity
    Truncate,  // the answer stops halfway, without CR LF
    Crc,       // a wrong CRC (only answers that carry one are garbled)
};

// One sensor's settings. Values are texts as they go on the wire, each with its sign: "+1.23".
struct SdiSensor {
    char address = '0';
    // After the address in the answer to aI!: SDI-12 version, vendor (8), model (6), model
    // version (3) and up to 13 more characters.
    std::string identification = "14SIMULATRSDI12S100SN000001";

    // The measurement of aM!, aMC!, aC!, aCC!: its values, the seconds it announces (ttt) and the
    // time it really takes (negative: the announced time).
    std::vector<std::string> values = {"+1.23", "+4.5"};
    int seconds = 1;
    Nanos readyAfter = -1;
    // aV!: answered at once (ttt 000), its values.
    std::vector<std::string> verification = {"+0"};
    // aR0! .. aR9!: the values of each continuous measurement, all in one answer (the standard
    // allows 75 characters); none: the address alone.
    std::vector<std::string> continuous[10];

    // From the end of the command to the answer's first start bit, and between its characters.
    Nanos responseDelay = 9 * kMs;
    Nanos charGap = 0;
    // Misbehaviour.
    bool silent = false;          // never answers
    bool noIdentification = false;  // acknowledges, but never answers aI!
    char answerAs = 0;            // answers with this address instead of its own
    SdiGarble garble = SdiGarble::None;
    int garbleCount = -1;         // answers to garble (-1: all)
    bool serviceRequests = true;  // after aM! and aV!
    bool breakAborts = true;      // a break ends an aM! measurement under way
};

// A command as the bus heard it.
struct SdiCommand {
    std::string text;       // as read; a character that did not read as 7E1 shows as '~'
    Nanos start = 0;        // the first character's start bit
    Nanos end = 0;          // the last character's stop bit
    Nanos breakLength = 0;  // the break before it, 0 when none came since the last command
    Nanos marking = 0;      // idle line before its first start bit (since the break or the last
                            // character on the line)
    std::vector<int> uartModes;  // the station's UART mode as each character arrived
    bool garbled = false;   // a character with bad parity or framing
    bool complete = false;  // ended with '!'
    std::string answeredBy; // addresses of the sensors that answered
};

// An answer or a service request as a sensor put it on the line.
struct SdiReply {
    char sensor = 0;        // the address of the sensor that sent it
    std::string text;       // as sent, CR LF included
    Nanos start = 0;
    bool serviceRequest = false;
    bool garbled = false;
    bool collided = false;  // several sensors answered at once
};

// What happened to a sensor's measurements.
struct SdiSensorState {
    char address = 0;       // now (aAb! changes it)
    bool awake = false;
    bool measuring = false;
    unsigned started = 0;
    unsigned completed = 0;
    unsigned aborted = 0;
};

class DEVICESIM_API SdiBus : public Device {
public:
    SdiBus() = default;
    SdiBus(const SdiBus&) = delete;
    SdiBus& operator=(const SdiBus&) = delete;

    // Adds a sensor (before or while attached).
    void Add(const SdiSensor& sensor);
    // Changes the settings of the sensor now at this address; false when there is none.
    bool Update(char address, const std::function<void(SdiSensor&)>& change);
    // Whether the bus hears its own characters back (on by default).
    void SetEcho(bool on);

    // Copies of the records; the last command may be one still coming.
    std::vector<SdiCommand> Commands();
    std::vector<SdiReply> Replies();
    std::vector<Nanos> Breaks();                     // lengths of the station's breaks
    std::vector<std::pair<int, Nanos>> UartModes();  // each mode the station set, and when
    SdiSensorState State(char address);
    void ClearRecords();

    // Device.
    void OnAttach(FarEnd& f, Nanos t) override;
    void OnDetach(Nanos t) override;
    void OnByte(FarEnd& f, BYTE b, const LineSettings& sent, Nanos t) override;
    void OnBreak(FarEnd& f, bool on, Nanos t) override;
    void OnUartMode(FarEnd& f, int mode, Nanos t) override;
    void OnTimer(FarEnd& f, Nanos t) override;

private:
    enum class Kind { None, M, C, V };
    struct Unit {
        SdiSensor cfg;
        bool awake = false;
        Kind kind = Kind::None;  // the last measurement
        bool crc = false;
        bool measuring = false;
        Nanos readyAt = 0;
        Nanos talkingUntil = 0;  // the end of its last transmission
        std::vector<std::string> pieces;   // aD0! .. of the last measurement
        std::vector<std::string> pending;  // those of the measurement under way
        unsigned started = 0, completed = 0, aborted = 0;
    };
    struct Action {
        enum Type { Reply, ServiceRequest, Ready, Char } type;
        size_t unit = 0;
        std::string text;  // Reply / Char: the bytes as they go on the line (parity in bit 7)
        SdiReply record;
    };

    Unit* Find(char address);
    void Dispatch(FarEnd& f, SdiCommand& cmd, Nanos t);
    void StartMeasurement(Unit& u, Kind kind, bool crc, Nanos answerEnd);
    void Abort(Unit& u);
    void Queue(Nanos t, Action a);
    void Transmit(FarEnd& f, const std::string& wire, Nanos t, size_t unit, SdiReply rec);
    void Rearm(FarEnd& f);
    std::string Garble(Unit& u, const std::string& text, bool crcUsed, bool& garbled);

    std::recursive_mutex m_mu;  // after the line's lock
    FarEnd* m_far = nullptr;
    bool m_echo = true;
    std::vector<Unit> m_units;

    // The line.
    Nanos m_breakStart = -1;
    Nanos m_pendingBreak = 0;     // the last break, until a command takes it
    Nanos m_lastActivity = 0;     // the end of the last break or character on the line
    bool m_inCommand = false;
    Nanos m_lastChar = 0;
    SdiCommand m_cmd;

    std::multimap<Nanos, Action> m_actions;

    std::vector<SdiCommand> m_commands;
    std::vector<SdiReply> m_replies;
    std::vector<Nanos> m_breaks;
    std::vector<std::pair<int, Nanos>> m_modes;
};

}  // namespace sim
