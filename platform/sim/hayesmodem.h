// A simulated Hayes data modem at the far end of a simulated serial line ("sim:<line>").
//
// Command mode: "AT" command lines ended by CR, echoed while echo is on (E1, the default),
// answered with verbose (V1) or numeric (V0) result codes, none with Q1. Commands: E, V, Q, Z,
// &F, &D0..&D2, H, D<number>, O, I, Sn=v, Sn?, the no-ops X, M, L, &C, &K, &W, &S, &R and any
// extended "+..." command (answered OK and recorded); anything else gives ERROR.
// Dialling: after the number's delay the outcome is reported: CONNECT (DCD on, the modem goes
// online), BUSY, NO CARRIER, NO DIALTONE or NO ANSWER; a silent outcome reports nothing. A
// character from the station while dialling ends the call attempt with NO CARRIER.
// Online: the station's bytes go to the peer (recorded); the peer's bytes come with Send. "+++"
// between two guard times of one second returns to command mode with OK while the call stays
// up; ATO goes back online, ATH hangs up. A peer hang-up drops DCD and reports NO CARRIER.
// DTR: with &D2 (the default) a DTR drop hangs up and returns to command mode silently; with
// &D1 it returns to command mode with OK, the call kept; with &D0 it is ignored.
// CTS and DSR are on while the modem is attached.
// Answering: InjectRing pulses RI for a second and reports RING; with S0 = n (n > 0) the n-th ring
// in a row (rings at most 8 s apart) is answered when the RI pulse ends, while DTR is up:
// CONNECT, DCD on, online.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_api.h"
#include "platform/serial/simline.h"

namespace sim {

enum class DialOutcome { Connect, Busy, NoCarrier, NoDialtone, NoAnswer, Silent };

enum class ModemState { Command, Dialling, Online, OnlineCommand };

class DEVICESIM_API HayesModem : public Device {
public:
    HayesModem() = default;
    HayesModem(const HayesModem&) = delete;
    HayesModem& operator=(const HayesModem&) = delete;

    // What dialling a number gives, after how long (the default for numbers not set).
    void SetDialResult(const std::string& number, DialOutcome outcome, Nanos delay);
    void SetDefaultDialResult(DialOutcome outcome, Nanos delay);
    // The text after CONNECT ("CONNECT 9600"); empty by default.
    void SetConnectSuffix(const std::string& suffix);

    // The peer: its bytes to the station while online, and its hang-up.
    void PeerSend(const std::string& data);
    void PeerHangup();
    // A ring of an incoming call.
    void InjectRing();

    // Records.
    std::vector<std::string> Commands();  // each command line as received, without CR
    std::vector<std::string> Dialled();   // each number dialled
    std::string PeerReceived();           // what the station sent while online
    ModemState State();
    bool Dcd();
    unsigned DtrHangups();                // calls ended by a DTR drop
    int Register(int n);                  // the S register n
    unsigned Answered();                  // calls answered

    // Device.
    void OnAttach(FarEnd& f, Nanos t) override;
    void OnDetach(Nanos t) override;
    void OnByte(FarEnd& f, BYTE b, const LineSettings& sent, Nanos t) override;
    void OnLines(FarEnd& f, unsigned lines, unsigned changed, Nanos t) override;
    void OnTimer(FarEnd& f, Nanos t) override;

protected:
    // A command that a derived modem handles itself, at line[i] (spaces outside double quotes
    // removed): Ok moves i past it and goes on with the line; Done means the derived modem
    // answered the whole line itself; NotMine leaves it to this modem.
    enum class Ext { NotMine, Ok, Error, Done };
    virtual Ext Extension(FarEnd&, const std::string& /*line*/, size_t& /*i*/, Nanos) { return Ext::NotMine; }
    // An information line before the result ("\r\n<text>\r\n"), unless quiet.
    void Info(FarEnd& f, const std::string& text);
    // The verbose or numeric ERROR.
    void ReplyError(FarEnd& f) { Reply(f, kError); }
    void ReplyOk(FarEnd& f) { Reply(f, kOk); }
    // A command line as it came, without its CR.
    void Execute(FarEnd& f, const std::string& line, Nanos t);
    bool Echo() const { return m_echo; }
    // Back to the defaults (echo, verbose, &D2, the S-registers).
    void ResetSettings() { Reset(); }

    std::recursive_mutex m_mu;  // after the line's lock

    // The modem's state, for a derived modem.
    struct Dial {
        DialOutcome outcome = DialOutcome::Connect;
        Nanos delay = 2000 * kMs;
    };
    enum Result { kOk = 0, kConnect = 1, kRing = 2, kNoCarrier = 3, kError = 4, kNoDialtone = 6, kBusy = 7,
                  kNoAnswer = 8 };

    void Reset();
    void Reply(FarEnd& f, Result r);
    void HangUp(FarEnd& f);
    void GoOnline(FarEnd& f);

    FarEnd* m_far = nullptr;

    // Settings.
    bool m_echo = true, m_verbose = true, m_quiet = false;
    int m_dtrMode = 2;
    int m_s[64] = {};
    std::map<std::string, Dial> m_dials;
    Dial m_defaultDial;
    std::string m_connectSuffix;

    // State.
    ModemState m_state = ModemState::Command;
    std::string m_line;
    bool m_callUp = false;
    Dial m_pending;
    Nanos m_lastByte = 0;
    int m_plus = 0;            // escape characters after a guard time
    Nanos m_escapeAt = kNever;
    int m_rings = 0;           // rings in a row of the call ringing now
    Nanos m_lastRingAt = kNever;  // none yet
    Nanos m_ringOffAt = kNever;
    Nanos m_dialAt = kNever;   // when the number being dialled gives its outcome

    // Records.
    std::vector<std::string> m_commands;
    std::vector<std::string> m_dialled;
    std::string m_peerReceived;
    unsigned m_dtrHangups = 0;
    unsigned m_answered = 0;
};

}  // namespace sim
