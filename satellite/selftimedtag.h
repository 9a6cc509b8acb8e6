// TSelfTimedTag: one output's part in a transmitter's self-timed message. It decides whether and
// how the output's readings go into the message (Content), keeps the readings the message needs
// and gives them back line by line to the formatters, newest first.
//
// The tag joins its transmitter's self-timed messenger when made and leaves it when deleted. The
// buffer lock guards the readings; the engine's threads add, the formatters read, each without a
// time limit.
#pragma once
#include <deque>

#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "corvane_api.h"
#include "satellite/corvanelists.h"
#include "engine/outputs/linereading.h"
#include "engine/outputs/outputtag.h"
#include "platform/text/strings.h"
#include "setup/property.h"
#include "setup/selection.h"
#include "setup/sensordata.h"

class TCorvane;

// A text in no entry of g_siCorvaneDataContent.
constexpr int kContentCount = 3;

// The data-log look-ups a tag falls back to when a value has left its buffer: the log library's
// by default; tests put fakes in their place while no tag looks.
using TSelfTimedLogLookups = TLineLogLookups;
extern CORVANE_API TSelfTimedLogLookups g_SelfTimedLogLookups;

class CORVANE_API TSelfTimedTag : public TOutputTag {
public:
    TSelfTimedTag(TOutput& output, TCorvane& transmitter, int numVals);
    ~TSelfTimedTag() override;

    CString GetSetupTag() override { return L"SelfTimedTag"; }
    void OnRecordingStart() override {}
    void ProcessData(CSensorData& data, bool live) override;
    // The tag's menu (front panel).
    void* CreateMenu() override;
    void SetDefaultProperties() override;
    void OnScheduleChange() override;

    // The output's name.
    CString GetLabel() const;
    bool IsEnabled() const { return GetDataContent() != eExclude; }
    EDataContents GetDataContent() const;
    static EDataContents GetDataContent(const CString& text);
    // The messenger's NumVals when its format shares one count.
    int GetNumVals();
    int GetSequence() const { return Sequence.AsInteger(); }
    void SetSequence(int sequence) { Sequence = sequence; }
    CString GetSchedOffset() const { return DataTime.AsCString(); }
    CString GetSchedInterval() const { return DataInterval.AsCString(); }

    bool Lock(DWORD ms = INFINITE) { return m_Lock.Lock(ms); }
    void Unlock() { m_Lock.Unlock(); }
    static void ResetSequenceCounter() { m_iNextSeqNo = 0; }

    // The line-th value back for a message made at tRef (line 0 the newest); false when there is
    // none or it is not good.
    bool GetSelfTimedData(int line, CSensorData& reading, int& rightDigits, const TTime& tRef);
    // Without the lock: the caller holds it.
    bool GetDataAtTimestampFromBuffer(const TTime& t, CSensorData& reading);
    bool GetDataAtIndexFromBuffer(int index, CSensorData& reading, const TTime& tRef);
    // Minutes from the value to the transmission.
    int GetOffset(int index, const TTime& tRef);
    bool GetMostRecent(CSensorData& reading);

    void SetDefaultFilterProperties();
    void SetDefaultNumValues();

    TCorvane& GetTransmitter() const { return m_Corvane; }
    // The readings held (a copy), oldest first.
    std::deque<CSensorData> GetBuffer();

    TProperty Content;
    TProperty DataInterval;
    TProperty DataTime;
    TProperty NumVals;
    TProperty Sequence;

private:
    bool OnGrid(const CSensorData& data) const;
    // DataInterval in ms; 0 (no grid) for zero or less.
    int64_t GridInterval() const;

    static int m_iNextSeqNo;
    std::deque<CSensorData> m_Buffer;
    TSemaphore m_Lock;
    TCorvane& m_Corvane;
};
