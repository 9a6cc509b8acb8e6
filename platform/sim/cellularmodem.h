// A simulated cellular modem with its multiplexer's three channels, each at the far end of a
// simulated serial line: the command channel ("COMn:"), the packet-data channel ("GPRn:") and
// the SMS channel ("SMSn:"), around one modem state. Written from ITU-T V.250 and 3GPP TS
// 27.007 and 27.005.
//
// Power: the modem is powered while a power requirement is held on "COMn:" (the board's power
// manager) and, when a relay is configured, while the relay says so. It looks at its power when
// the station opens a channel's port, changes DTR or sends a byte. Unpowered it answers nothing
// and drops CTS and DSR on every channel; powered it raises both. A power-up starts the
// registration script again and restores the channels' defaults.
//
// Every channel has the V.250 handling of sim::HayesModem (echo, verbose, &D, S-registers,
// "+++" with guard times, ATH, ATZ, &F) and the cellular commands:
//   &P, &W (counted), I3/I4 (the model), #REBOOT (a power-up), #SELINT #BND #AUTOBND #PLMNMODE
//   #ENS +WS46 +CMGF +IPR +ICF #FRWL #GPRS +CSCS +CSDH +CNMI +CGDCONT: "=v" stores, "?" answers
//   "<name>: <v>"; +COPS=0 / +COPS=1,0,"op", +COPS? ("+COPS: 0" or "+COPS: 1,0,"op"");
//   +CPIN? / +CPIN="pin" (a SIM that wants its PIN answers "+CMS ERROR: 311" to +CMGF? and
//   "+CPIN: SIM PIN"); +CREG? / +CGREG? ("+CREG: 0,<state>") by the script on the clock since
//   the power-up; #SERVINFO; +CSQ ("+CSQ: <rssi>,<ber>"); +CGMR.
// Packet data: on the packet-data channel a dial answers as sim::HayesModem does; by default
// "*99***1#" connects.
// SMS store (text mode): a received message is stored and announced on the SMS channel with
// "+CMTI: "SM",<i>" while +CNMI is "2,1"; a call rings "RING" and RI; +CMGR=<i> answers
// "+CMGR: "REC UNREAD","<from>",,"<time>"" (with +CSDH=1 also ",145,4,0,0,"<sca>",145,<length>"),
// the text and OK; +CMGD=? lists the stored indexes "+CMGD: (1,2),(0-4)"; +CMGD=<i> deletes one,
// +CMGD=1,4 all; +CMGS="<number>" prompts "> ", takes the text to Ctrl-Z (echoed), answers
// "+CMGS: <mr>" and OK (Esc cancels).
// Faults per command (its text up to "=" or "?", e.g. "AT+CSQ"): silence, ERROR, a reply
// delay, the echo split in two with a pause, or the "> " prompt late.
// Every command and reply goes into a transcript ("C> ", "C< ", "G> ", "S< " ...), with the DTR
// changes as "C: DTR 0" and "C: DTR 1".
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_api.h"
#include "platform/serial/simline.h"
#include "platform/sim/hayesmodem.h"

namespace sim {

class DEVICESIM_API CellularModem {
public:
    enum class Channel { Command, Data, Sms };
    enum class Fault { None, Silent, Error, Delay, SplitEcho, SlowPrompt };
    struct Sms {
        std::string from, time, text;
        bool read = false;
    };

    // The modem behind port number n: its power requirement is on "COM<n>:".
    explicit CellularModem(int port);
    ~CellularModem();
    CellularModem(const CellularModem&) = delete;
    CellularModem& operator=(const CellularModem&) = delete;

    // The channel's simulator, to attach to its line.
    Device& Of(Channel c);
    // Attaches the three channels to the ports "COMn:", "GPRn:" and "SMSn:" of the port map;
    // false when one is not a simulated line.
    bool AttachToPorts();
    void Detach();

    // ---- power ----
    // With a relay configured the modem is powered only while `on` answers true as well.
    void SetRelay(std::function<bool()> on);
    bool Powered();

    // ---- script ----
    // The SIM wants this PIN (empty: no PIN); a SIM state text other than READY locks it for good.
    void SetPin(const std::string& pin);
    void SetSimState(const std::string& state);
    // Registration states from a time after the power-up on: {{0, 2}, {20 s, 1}} searches for 20 s.
    void SetRegistration(std::vector<std::pair<Nanos, int>> creg, std::vector<std::pair<Nanos, int>> cgreg);
    void SetSignal(int rssi, int ber);
    void SetServInfo(const std::string& reply);
    void SetFirmware(const std::string& version);
    void SetModel(const std::string& model);
    // A stored setting ("#BND", "+WS46", "+COPS" as "0" or "1,0,\"op\"").
    void SetSetting(const std::string& name, const std::string& value);
    std::string Setting(const std::string& name);
    // A fault for the next `count` occurrences of a command (-1: all).
    void SetFault(const std::string& command, Fault fault, Nanos delay = 0, int count = -1);
    // What a dial on the packet-data channel gives.
    void SetDialResult(const std::string& number, DialOutcome outcome, Nanos delay);

    // ---- SMS ----
    // A message arrives; its index in the store (from 1).
    int ReceiveSms(const std::string& from, const std::string& text);
    // A call: "RING" on the SMS channel and an RI pulse.
    void Ring();
    std::map<int, Sms> Store();
    // The messages sent with +CMGS: number and text.
    std::vector<std::pair<std::string, std::string>> Sent();

    // ---- records ----
    std::vector<std::string> Transcript();
    std::vector<std::string> Commands(Channel c);
    int Saves();    // &W
    int Reboots();  // #REBOOT
    HayesModem& Modem(Channel c);

private:
    class Port;
    friend class Port;
    struct Faults {
        Fault fault = Fault::None;
        Nanos delay = 0;
        int count = 0;
    };

    std::string RegState(const std::vector<std::pair<Nanos, int>>& script, Nanos now);
    // The fault of a command, counted down; None when there is none.
    Faults TakeFault(const std::string& command);
    Faults PeekFault(const std::string& command);
    // Whether an echo is to be split: the channels then hold what they send to the line's end.
    bool SplitArmed();
    void Record(const std::string& line);

    const int m_port;
    std::recursive_mutex m_mu;  // after every line's lock
    Port* m_ports[3];
    std::function<bool()> m_relay;
    Nanos m_poweredAt = -1;  // -1: unpowered

    std::string m_pin, m_simState;
    bool m_unlocked = false;
    std::vector<std::pair<Nanos, int>> m_creg{{0, 1}}, m_cgreg{{0, 1}};
    int m_rssi = 20, m_ber = 0;
    std::string m_servinfo = "#SERVINFO: 512,-73,\"Simulated\",\"00101\",37,6C0B,03,1,,\"II\",01,6";
    std::string m_firmware = "10.00.146", m_model = "HE910";
    std::map<std::string, std::string> m_settings;
    std::map<std::string, Faults> m_faults;

    std::map<int, Sms> m_store;
    std::vector<std::pair<std::string, std::string>> m_sent;
    int m_mr = 0;

    std::vector<std::string> m_transcript;
    int m_saves = 0, m_reboots = 0;
};

}  // namespace sim
