// TSMS: the SMS service of one cellular device. On the modem's SMS channel ("SMSn:") it keeps a
// text-mode session open with new-message indications on, reads every stored message, checks
// its sender (setup or data level, by password and number lists), runs its lines (the library's
// own words through TGPRS::SMSCommand, the rest on the station's command line under an internal
// login) and answers by SMS. It sends the library's SMS texts and lends its port to other users
// of the modem (BeginShare/EndShare).
//
// Threads: the SMS thread owns the port lock for its life and hands it to sharers at one point
// of its loop; senders and sharers take it through BeginShare. A wake flag, set by SignalStop and
// BeginShare before they change the port's event mask, closes the gap between the thread's last
// check and its wait for a port event.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/services/locks.h"
#include "base/values/atomictime.h"
#include "base/values/ttime.h"
#include "cellular/modem.h"
#include "gprs_api.h"
#include "platform/kernel/handles.h"

class TGPRS;

class GPRS_API TSMS : public TModem {
public:
    // The level a message's sender reached.
    enum class ELevel { None, Data, Setup };
    // The longest a notification may hold a stop off.
    static constexpr DWORD StopHoldLimitMs = 120000;

    explicit TSMS(int port);
    ~TSMS() override;
    TSMS(const TSMS&) = delete;
    TSMS& operator=(const TSMS&) = delete;

    CString GetMoniker() override;
    CString GetFullName() override;
    bool Abort(DWORD ms) override;
    virtual CString GetAbbrev() { return L"SMS"; }
    virtual CString GetName() { return L"SMS"; }
    virtual void SetState(const CString& state);
    virtual CString GetState();
    virtual CString GetShortStatus();
    virtual CString GetLongStatus();
    virtual bool IsRunning();

    void SetDevice(TGPRS* device, HANDLE reconnect) {
        m_pDevice = device;
        m_hReconnect = reconnect;
    }
    void SignalStart();
    void SignalStop();
    bool WaitForStop(DWORD ms);
    bool IsStopped();
    // 0 when a stop was asked (and no hold keeps it off), 258 on time-out.
    DWORD Wait(DWORD ms);
    bool WaitForConnect(DWORD ms);
    bool BeginShare(DWORD ms);
    void EndShare();
    bool SendSMS(const CString& recipients, const CString& text, DWORD ms);
    void SetStopHold(bool hold);
    bool GetStopHold() const { return m_bStopHold.load(); }
    void GetLastRx(std::vector<CString>& lines);
    // Workers of received messages that have not yet ended.
    int ActiveWorkers() const { return m_nWorkers.load(); }
    void ClearCounts();
    // The worker's step: the batch on the command line, then one answer to the sender.
    void DoCommand(const CString& batch, const CString& user, const CString& password, const CString& sender,
                   const CString& replies);

    // ---- texts (also for the fuzz target) ----
    static bool IsPseudobinaryBC(const CString& text);
    static CString MapPseudobinaryForGSM(const CString& text);
    // Digits only; in a list each "," separates entries; leading 0 and 1 of a number dropped.
    static CString NormalizeNumbers(const CString& numbers, bool list);
    static bool NumberInList(const CString& number, const CString& list);
    // A number that may go into AT+CMGS: "+"? and digits, after "(", ")", "-" and blanks are
    // removed; empty when it may not.
    static CString DialableNumber(const CString& number);
    // The text with LF removed, trailing CR removed, and every other control character but CR
    // (and 0x1A/0x1B above all) replaced by a blank.
    static CString SafeBody(const CString& text);
    // A "+CMGR: " reply's sender, time (hh:mm:ss) and text length; false when it is not one.
    static bool ReadHeader(const CString& reply, CString& sender, CString& time, int& length);
    // The lines of a received body: split at CR and LF, only 32..126 kept, empty lines dropped.
    static std::vector<CString> SplitBody(const std::string& body);
    // Authorises the first line (the password cut and the line trimmed on success).
    static ELevel Authorize(CString& firstLine, const CString& sender, const CString& setupPassword,
                            const CString& setupList, const CString& dataPassword, const CString& dataList);

    // ---- counters (plain values read by the menus) ----
    TAtomicTime LastRxTime;  // the last authorised command
    std::atomic<uint32_t> RxCount{0};
    std::atomic<uint32_t> TxBytes{0};
    std::atomic<uint32_t> RxBytes{0};
    std::atomic<uint32_t> ErrorCount{0};
    std::atomic<int> SignalStrength{0};
    std::atomic<int> SignalQuality{0};

protected:
    void Run();
    bool StartSession();
    void EndSession();
    void ProcessIncomingSMS();
    bool ParseCommand(const CString& line);
    // The session's loop; false on a session error.
    bool RunSession();
    // The device's settings (empty without a device).
    CString Setting(int which);
    bool IgnoreDSR();

    DWORD m_dwLastRing = 0;  // tick count of the last handled RING

private:
    static DWORD ThreadMain(LPVOID self);
    void AddLastRx(const CString& line);
    bool Woken() const { return m_bStopAsked.load() || m_nShareRequests.load() > 0; }
    // A stop hold in force: set, and not older than its limit.
    bool HoldActive() const;
    void Wake();

    CString m_strState;
    CString m_strSIMStatus;
    std::vector<CString> m_LastRx;
    TCriticalSection m_csState;
    platform::UniqueHandle m_hPortLock;  // a mutex: the port belongs to its holder
    platform::UniqueHandle m_hStop;
    platform::UniqueHandle m_hSession;
    platform::UniqueHandle m_hNoSharers;  // set while no sharer waits or holds the port
    platform::UniqueHandle m_hThread;
    HANDLE m_hReconnect = nullptr;
    const int m_nPort;
    std::atomic<bool> m_bSessionOpen{false};
    bool m_bIndicationsOn = false;
    bool m_bFirstSession = true;
    TGPRS* m_pDevice = nullptr;
    std::atomic<int> m_nShareRequests{0};
    std::atomic<int> m_nWorkers{0};
    std::atomic<bool> m_bStopAsked{false};
    std::atomic<bool> m_bStopHold{false};
    std::atomic<DWORD> m_dwStopHoldSince{0};

    CString m_strRxTime;  // hh:mm:ss of the message being read
};
