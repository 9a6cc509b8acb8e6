// A simulated voice modem (ITU-T V.253 voice mode) at the far end of a simulated serial line: the
// Hayes data modem of hayesmodem.h plus
//   - power by DTR: DSR follows DTR after configurable delays (a delay of kNever: DSR never follows);
//     a ring while the modem is off wakes it (DSR on after the same delay). Power-up loads the
//     profile stored with &W (echo, verbose, quiet, &D, the S-registers); power-down drops a call;
//   - ATI3 (and I4) answer "CX8180"; ATA answers a ringing call (data class: CONNECT and online;
//     voice class: OK) and takes a voice call over to data in data class; AT+FCLASS=0/8 (and "?"), AT+VLS=n (0 hangs up a voice call), AT+VTX;
//   - in voice class (+FCLASS=8): rings come as DLE R, a call answered on the S0-th ring or dialled
//     (ATD, the outcome after the number's delay) gives OK and stays in command mode; AT+VTX answers
//     CONNECT and takes voice data: DLE DLE is one 0x10 data byte, DLE SUB two, DLE p is noted,
//     DLE r is answered with DLE u once the data queued so far has played, DLE ETX ends the
//     transmission with OK once it has played. Voice data plays at 3,600 bytes per second and is
//     recorded (DLE doubling undone);
//   - events injected by the test: touch-tone keys (DLE / DLE key DLE ~) and any DLE code.
#pragma once
#include <string>
#include <vector>

#include "platform/sim/hayesmodem.h"

namespace sim {

class DEVICESIM_API VoiceModem : public HayesModem {
public:
    static constexpr int kBytesPerSecond = 3600;

    // How long DSR takes to follow DTR up and down (kNever: never).
    void SetDsrDelays(Nanos on, Nanos off);
    // A ring of an incoming call (DLE R in voice class, RING otherwise).
    void InjectRing();
    // A touch-tone key heard on the line: DLE / DLE key DLE ~.
    void InjectKey(char key);
    // A DLE-shielded event: DLE code.
    void InjectEvent(char code);

    // Records.
    std::string Played();               // voice data received, DLE doubling undone
    void ClearPlayed();
    std::string TxCodes();              // the shielded codes the station sent during voice data
    int FClass();
    bool Powered();
    bool InVoiceCall();
    bool Transmitting();

    void OnAttach(FarEnd& f, Nanos t) override;
    void OnByte(FarEnd& f, BYTE b, const LineSettings& sent, Nanos t) override;
    void OnLines(FarEnd& f, unsigned lines, unsigned changed, Nanos t) override;
    void OnTimer(FarEnd& f, Nanos t) override;

protected:
    Ext Extension(FarEnd& f, const std::string& line, size_t& i, Nanos t) override;

private:
    struct Profile {
        bool echo = true, verbose = true, quiet = false;
        int dtrMode = 2;
        int s[64] = {};
    };
    void SaveProfile();
    void LoadProfile();
    void PowerDown(FarEnd& f);
    void SendDle(FarEnd& f, char code);
    void ReplyNow(FarEnd& f, int code);
    void Rearm(FarEnd& f);
    void VoiceData(BYTE b, Nanos t);

    Nanos m_dsrOnDelay = 100 * kMs;
    Nanos m_dsrOffDelay = 100 * kMs;
    Nanos m_dsrAt = kNever;
    bool m_dsrTarget = true;
    bool m_powered = true;
    bool m_haveProfile = false;
    Profile m_stored;

    int m_fclass = 0;
    bool m_voiceCall = false;
    bool m_tx = false;
    bool m_dle = false;      // a DLE from the station opens a pair
    Nanos m_playEnd = 0;     // when the data queued so far has played
    Nanos m_underrunAt = kNever;  // DLE u due
    Nanos m_txEndAt = kNever;     // OK after DLE ETX due
    Nanos m_voiceDialAt = kNever;

    std::string m_played;
    std::string m_txCodes;
};

}  // namespace sim
