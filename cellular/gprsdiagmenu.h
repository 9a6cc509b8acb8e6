// TGPRSDiagnosticMenu: the test menu of one cellular device: the modem's state and next task,
// the five status pages, the signal (as bars or dBm, for all cellular devices at once) with its
// monitor, the last SMS messages and BXP mails, forced power, and three manual transmissions
// (a test message or a BXP mail to a chosen server, an SMS).
//
// Threads: the menu runs on the front-panel thread. Each manual transmission runs on a worker
// of its own, which takes one use of the modem's power around its send and leaves its result
// for the menu's next refresh; the signal monitor's poll worker holds one use of the power from
// its start to the stop worker. The menu keeps the workers' handles and waits for them when it
// is deleted, so a worker never outlives the menu (nor the device, which outlives the menu).
#pragma once
#include <atomic>
#include <mutex>
#include <vector>

#include "gprs_api.h"
#include "platform/kernel/sync.h"
#include "telemetry/telemetrymenus.h"

class TGPRS;
class TDisplayList;

// How every cellular diagnostic menu shows the signal: bars (true) or dBm with quality.
extern GPRS_API std::atomic<bool> g_signalBars;

class GPRS_API TGPRSDiagnosticMenu : public TTelemetryDiagnosticMenu {
public:
    explicit TGPRSDiagnosticMenu(TGPRS& device);
    // After every worker of the menu has ended.
    ~TGPRSDiagnosticMenu() override;

    void BuildMenu() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

    // "5 bars: |||||" down to "0 bars:", "No signal" for 99, "N/A" outside -113..-51.
    static CString SignalBarsText(int dbm);
    // The monitor's tone: 500 Hz at -113 dBm up to 3000 Hz at -51 dBm; 130 Hz for 0 or more.
    static DWORD ToneFrequency(int dbm);
    // A mailbox line "MM/DD/YYYY HH:MM:SS ..." shortened to "HH:MM ..." (and "Mail from: " dropped).
    static CString ShortenMailLine(const CString& line);

    // ---- for the tests ----
    bool IsBusy() const { return m_bBusy.load(); }
    int GetReadingCount() const { return m_nReadings.load(); }

protected:
    // One poll cycle's reading into the device's signal strength and quality; false when the SMS
    // service did not lend its port within 1000 ms or the modem gave no answer.
    virtual bool ReadSignal();

private:
    struct TJob;
    EDisplayEvents MonitorSignal();
    // One 200 ms beep (silent before the first reading); the event read.
    EDisplayEvents Beep(DWORD hz);
    bool ChooseServer(int& server);
    // "Already performing a test. Please wait." while a manual transmission is running.
    bool RefuseWhileBusy();
    void StartManual(TJob* job);
    void StartWorker(LPTHREAD_START_ROUTINE start, void* param);
    void FillList(TDisplayList* list, const TStringArray& lines);
    CString SignalText(int dbm, int quality) const;
    CString SignalTitle() const;

    static DWORD ManualThread(LPVOID job);
    static DWORD SignalPollThread(LPVOID menu);
    static DWORD SignalPollStopThread(LPVOID menu);

    std::atomic<bool> m_bResultPending{false};
    std::atomic<bool> m_bBusy{false};
    std::atomic<bool> m_bMonitoring{false};
    std::atomic<int> m_nReadings{0};
    bool m_bOfferPowerOn = true;
    std::mutex m_csResult;  // the two result lines
    CString m_strResult1;
    CString m_strResult2;
    TGPRS& m_GPRS;

    TDisplayList* m_pSMSList = nullptr;
    TDisplayList* m_pMailList = nullptr;
    std::mutex m_csWorkers;
    std::vector<HANDLE> m_Workers;
};
