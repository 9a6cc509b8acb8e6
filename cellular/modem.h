// TModem: the AT-command dialogue with the cellular modem on one of its ports ("COMn:", "GPRn:" or
// "SMSn:"). It sends a command, skips the modem's echo, reads the reply line within a time-out and
// retries; it also resets the modem, unlocks the SIM and waits for it, reads the signal, checks
// the line and hangs up. Every wait goes through Abort, so that a stopping owner leaves the
// dialogue at once. One thread uses a TModem at a time.
#pragma once
#include <string>

#include "base/ports/serialport.h"
#include "gprs_api.h"

class GPRS_API TModem : public CSerialPort {
public:
    // Answers true when the dialogue must stop; ms is the wait the caller wants.
    using TAbortCheck = bool (*)(void* context, DWORD ms);
    // The line limit every caller passes: no limit.
    static constexpr ULONG NoLimit = 0xFFFFFFFF;

    TModem();
    explicit TModem(const CString& name);
    TModem(const TModem& other);
    TModem& operator=(const TModem& other);
    ~TModem() override = default;

    virtual CString GetMoniker() { return m_strName; }
    virtual CString GetFullName() { return m_strName; }
    // With a check set, what it answers for ms; else sleeps ms and answers false.
    virtual bool Abort(DWORD ms);

    void SetAbortCheck(TAbortCheck check, void* context) {
        m_pAbortCheck = check;
        m_pAbortContext = context;
    }
    void SetTimeout(DWORD ms);
    DWORD GetTimeout() const { return m_dwTimeout; }
    const CString& GetName() const { return m_strName; }

    // The reply line (empty when none came within ms). An empty command only reads.
    CString HayesCommand(const CString& command, DWORD ms, ULONG limit = NoLimit);
    // Retries empty and "ERROR" replies; the last reply.
    CString HayesRetry(const CString& command, int count, DWORD ms, ULONG limit = NoLimit);
    // Clears ok unless the reply is "OK"; never sets it.
    void HayesRetryOK(const CString& command, bool& ok);
    bool WaitFor(const char* text, DWORD first, DWORD next);
    int FlushEcho(int count, DWORD first, DWORD next);
    bool IsConnected(bool useAT);
    bool InitModem(bool save, const CString& pin, CString& simStatus, bool factory);
    bool WaitForModemReady(const CString& pin, CString& simStatus, DWORD ms);
    bool GetSignalStrengthAndQuality(int& strength, int& quality);
    void Hangup();

    static CString Trim(const CString& text);
    static CString ExtractCsv(const CString& text, int n);
    // The command as report lines show it: the argument of a command that carries a PIN or a
    // password is hidden.
    static CString Redacted(const CString& command);
    // The +CSQ numbers: strength in dBm (99 unknown) and quality in tenths of a percent (990
    // unknown).
    static int CsqStrength(int rssi);
    // A "+CSQ: " reply; false (outputs left) when it is not one.
    static bool ParseCsq(const CString& reply, int& strength, int& quality);
    static int CsqQuality(int ber);

private:
    // Empties the input: flush, wait 100 ms, again while bytes keep coming.
    void EmptyInput();
    // WaitFor the echo (500 ms, then 200 ms between bytes), keeping what was read when the echo
    // did not come, so that the reply of a modem without echo is not lost.
    bool SkipEcho(const std::string& echo, std::string& unmatched);

    CString m_strName;
    DWORD m_dwTimeout = 0;
    TAbortCheck m_pAbortCheck = nullptr;
    void* m_pAbortContext = nullptr;
};
