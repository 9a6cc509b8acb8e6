// TALERTTag: one output's ALERT settings on one transmitter, and its run state. It decides from
// each good reading whether an event report is due (HiLimit, LowLimit, HiROC or Always, with a
// threshold and an override level), keeps the output's next and last report, holds reports back
// for the hold-off unless the override level was reached, and puts the output back on its timed
// grid (TxTime of the transmitter + k × TxInterval) after each report.
//
// The run state is read and written under the transmitter's state lock (TALERT::StateLock).
// ProcessData neither allocates nor logs unless a rule fires.
#pragma once
#include <mutex>

#include "alert_api.h"
#include "base/values/ttime.h"
#include "engine/outputs/outputtag.h"
#include "setup/selection.h"

class TALERT;

// "Off", "HiLimit", "LowLimit", "HiROC", "Always".
extern ALERT_API TSelectionInfo g_siALERTTxEvents;

class ALERT_API TALERTTag : public TOutputTag {
public:
    enum ETxEvent : int {
        txOff = 0,
        txHiLimit = 1,
        txLowLimit = 2,
        txHiROC = 3,
        txAlways = 4,
        txNone = 5,  // a text in no entry
    };

    // Joins the transmitter's list with the next free ALERT ID.
    TALERTTag(TOutput& output, TALERT& transmitter);
    ~TALERTTag() override;

    // "ALERT" and the transmitter's port: "ALERT2".
    CString GetSetupTag() override;
    void OnRecordingStart() override;
    void ProcessData(CSensorData& data, bool live) override;
    // A new TALERTTagMenu, owned by the caller.
    void* CreateMenu() override;

    ETxEvent GetTxEvent() const;
    static ETxEvent GetTxEvent(const CString& text);
    bool EventTxEnabled() const { return GetTxEvent() != txOff; }
    bool TimedTxEnabled() const;

    // An event report now (or at the end of the hold-off); override sets the override flag.
    void SignalEventTx(bool override);
    // The next report on the timed grid (0: none), after the hold-off.
    TTime UpdateNextTimedTx();
    void OnClockChange();
    void OnOffsetChange();
    // The run state cleared, next and last report forgotten.
    void Init();

    TALERT& GetTransmitter() const { return m_Transmitter; }

    // ---- the run state, each read under the state lock ----
    TTime GetNextTx() const;
    TTime GetLastTx() const;
    bool IsEventPending() const;
    bool IsOverride() const;
    double GetReference() const;

    // The defaults of new tags: the last values edited in a tag's menu in this run.
    static CString strDefaultTxInterval;
    static bool bDefaultTxLimit;
    static double dDefaultHoldOffSec;
    // Guards the three defaults.
    static std::mutex& DefaultsLock();

    TProperty ALERT_ID;
    TProperty TxInterval;
    TProperty TxEvent;
    TProperty HIROCInterval;
    TProperty Threshold;
    TProperty Override;
    TProperty Min;
    TProperty Max;
    TProperty TxLimit;
    TProperty HoldOffSec;

protected:
    // Under the state lock.
    void AdjustForHoldOff();

private:
    friend class TALERT;
    // Under the state lock.
    void ResetRunState();
    TTime UpdateNextTimedTxLocked();

    TALERT& m_Transmitter;
    double m_dReference = 0.0;
    bool m_bFirstReading = true;
    bool m_bEventPending = false;
    bool m_bOverride = false;
    TTime m_tNextTx;
    TTime m_tLastTx;
};
