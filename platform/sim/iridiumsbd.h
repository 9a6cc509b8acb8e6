// A simulated Iridium short-burst-data (SBD) transceiver at the far end of a simulated serial line
// ("sim:<line>"), written from the published SBD AT command set.
//
// Line: 19200 baud 8N1 with RTS/CTS; CTS and DSR are on while attached. Bytes sent with other
// settings reach the modem garbled, as on a real line.
// Commands end with CR and are echoed while echo is on (E1, the default; AT&F restores it).
// Replies are framed "\r\n<text>\r\n" and end with "\r\n" "OK" "\r\n" or "ERROR":
//   AT, AT&F, ATE0/1, ATI4 / AT+CGMM ("IRIDIUM"), ATI3 / AT+CGMR ("TA10003"), AT+CGMI ("Iridium");
//   ATI3I4 (and such runs of I3 and I4) the texts in turn;
//   AT+SBDD0/1/2: clears the MO, MT or both buffers, "0" and OK;
//   AT+SBDWB=<n> (1..340): "READY", then n bytes and a 2-byte checksum (sum of the bytes, high
//     byte first); "0" stored, "2" checksum wrong, "1" when the bytes stop coming for 60 s;
//     a length out of range answers "3";
//   AT+SBDIX / AT+SBDIXA: after the session time, "+SBDIX: <MO status>, <MOMSN>, <MT status>,
//     <MTMSN>, <MT length>, <MT queued>"; MO statuses come from a script (0 when it is empty);
//     a session with MO status 0..4 delivers the MO buffer, counts the MOMSN up and takes the
//     next message of the gateway's MT queue into the MT buffer (MT status 1, MTMSN counted up),
//     or reports MT status 0; it also ends a ring alert;
//   AT+SBDRB: the MT buffer as 2-byte length, bytes and 2-byte checksum, then OK;
//   AT-MSSTM: "-MSSTM: <8 hex digits of 90 ms ticks>" or "-MSSTM: no network service";
//   AT+CSQ / AT+CSQF: "+CSQ:<n>" / "+CSQF:<n>";
//   AT+SBDMTA=0/1: ring alerts off or on; anything else gives ERROR.
// A ring alert (RingAlert) sends "SBDRING" and raises the ring-alert line: DCD, or RI when so
// configured; the line drops when a session succeeds.
// Faults per command: a scripted reply text in place of the real one, silence, ERROR, or a
// reply delay. Every exchange goes into the transcript.
#pragma once
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_api.h"
#include "platform/serial/simline.h"

namespace sim {

class DEVICESIM_API IridiumSBD : public Device {
public:
    static constexpr size_t kMaxMO = 340;
    static constexpr size_t kMaxMT = 270;

    enum class Fault { None, Silent, Error };

    IridiumSBD() = default;
    IridiumSBD(const IridiumSBD&) = delete;
    IridiumSBD& operator=(const IridiumSBD&) = delete;

    // ---- script ----
    // The MO statuses of the next sessions, in order (each used once).
    void QueueMOStatus(std::vector<int> statuses);
    // A message waiting at the gateway for the modem.
    void QueueMT(const std::string& message);
    // The time a session (SBDIX) takes before its answer.
    void SetSessionTime(Nanos t);
    // The delay before every reply of a command (the echo comes at once).
    void SetReplyDelay(const std::string& command, Nanos delay);
    // A fault for the next `count` occurrences of a command (-1: all).
    void SetFault(const std::string& command, Fault fault, int count = -1);
    // The reply text (between the framing and OK) of a command, in place of its own.
    void SetReply(const std::string& command, const std::string& text);
    void SetSignal(int quality);
    // System time in 90 ms ticks; negative: "no network service".
    void SetSystemTime(long long ticks);
    // The ring-alert line: RI in place of DCD.
    void UseRI(bool ri);
    // The network rings the modem: "SBDRING" and the ring-alert line up.
    void RingAlert();

    // ---- records ----
    std::vector<std::string> Commands();      // each command line as received, without CR
    std::vector<std::string> Delivered();     // the MO messages sent to the gateway
    std::string MOBuffer();
    std::string MTBuffer();
    int MOMSN();
    int MTMSN();
    bool RingLine();
    bool RingAlertsEnabled();
    // "> " lines of what the station sent, "< " lines of what the modem answered, in order.
    std::vector<std::string> Transcript();
    // Every byte the station sent, in order.
    std::string Received();

    // ---- Device ----
    void OnAttach(FarEnd& f, Nanos t) override;
    void OnDetach(Nanos t) override;
    void OnByte(FarEnd& f, BYTE b, const LineSettings& sent, Nanos t) override;
    void OnTimer(FarEnd& f, Nanos t) override;

    // The SBD checksum: the sum of the bytes, kept to 16 bits.
    static unsigned Checksum(const std::string& bytes);

private:
    struct Pending {
        Nanos at;
        std::string bytes;
    };
    struct FaultEntry {
        Fault fault = Fault::None;
        int count = 0;
    };

    void Execute(FarEnd& f, const std::string& line, Nanos t);
    void EndData(FarEnd& f, Nanos t, char result);
    void Answer(FarEnd& f, Nanos t, const std::string& bytes, Nanos delay = 0);
    void Framed(FarEnd& f, Nanos t, const std::string& text, Nanos delay = 0);
    void Ok(FarEnd& f, Nanos t, Nanos delay = 0);
    void Error(FarEnd& f, Nanos t, Nanos delay = 0);
    void Session(FarEnd& f, Nanos t, bool answering);
    void Schedule(FarEnd& f);
    void SetRingLine(FarEnd& f, bool on);

    std::recursive_mutex m_mu;  // after the line's lock
    FarEnd* m_far = nullptr;

    // Script.
    std::deque<int> m_moStatuses;
    std::deque<std::string> m_gateway;
    Nanos m_sessionTime = 0;
    std::map<std::string, Nanos> m_delays;
    std::map<std::string, FaultEntry> m_faults;
    std::map<std::string, std::string> m_replies;
    int m_signal = 5;
    long long m_ticks = 0x12345678;
    bool m_useRI = false;

    // State.
    bool m_echo = true;
    bool m_ringAlerts = false;
    bool m_ringLine = false;
    std::string m_line;
    bool m_inData = false;
    size_t m_dataLength = 0;
    std::string m_data;
    Nanos m_dataDeadline = kNever;
    std::string m_mo, m_mt;
    int m_momsn = 0, m_mtmsn = 0;
    std::deque<Pending> m_pending;

    // Records.
    std::vector<std::string> m_commands;
    std::vector<std::string> m_delivered;
    std::vector<std::string> m_transcript;
    std::string m_received;
};

}  // namespace sim
