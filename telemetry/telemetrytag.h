// TTelemetryTag: one output's part in one telemetry device's messages. The engine hands it every
// reading of the output (ProcessData); it keeps those on its data schedule for as long as the
// device may still send them (retransmissions included) and raises the device's alarm when a
// reading enters or leaves an alarm, by its TxAlarmMode. The format writers ask it for its values
// line by line (GetData), their time stamps and ages.
//
// TTelemetryTags: a device's list of its tags (not owned).
//
// Locks: the tag lock (recursive) guards the value buffer; it is taken after the device's list
// lock where both are needed. The alarm state bits are changed only by atomic read-modify-write,
// from the measurement threads (bit 1), the writers (mark bits) and the device (clearing).
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "engine/outputs/outputtag.h"
#include "platform/text/strings.h"
#include "setup/property.h"
#include "setup/selection.h"
#include "setup/sensordata.h"
#include "telemetry/countedproperty.h"
#include "telemetry_api.h"

class TOutput;
class TTelemetryDevice;

// A tag's alarm state bits.
enum ETagStates : uint32_t {
    tsTriggered = 1,  // selected for the next alarm message
    tsSentInAlarm = 2,  // sent in an alarm message
};

// Positions in g_siDataContent; TxContentNone for a text in no entry.
enum ETxContent : int {
    TxContentAll = 0,
    TxContentIndividual = 1,
    TxContentLast = 2,
    TxContentExclude = 3,
    TxContentNone = 4,
};

// Positions in g_siTxAlarmMode; TxAlarmNone for a text in no entry.
enum ETxAlarmMode : int {
    TxAlarmOff = 0,
    TxAlarmIn = 1,
    TxAlarmInAndOut = 2,
    TxAlarmNone = 3,
};

extern TELEMETRY_API TSelectionInfo g_siDataContent;
extern TELEMETRY_API TSelectionInfo g_siTxAlarmMode;

class TELEMETRY_API TTelemetryTag : public TOutputTag {
public:
    // Joins the device's list (AddTag) and takes its defaults from the output's measurement and
    // the device; the stored setup, read afterwards, overrides them.
    TTelemetryTag(TOutput& output, TTelemetryDevice& device, int numValues);
    // Leaves the device's list first.
    ~TTelemetryTag() override;

    CString GetSetupTag() override = 0;
    void ProcessData(CSensorData& data, bool live) override;
    // A TTelemetryTagMenu (a TDisplayItem), which the caller owns.
    void* CreateMenu() override;
    void SetDefaultProperties() override;
    void OnScheduleChange() override;
    virtual void OnDevicePropertyChange(TProperty& property);

    // The line-th value for a message made at tRef; false when there is none or it is not good
    // (a bad reading found is still copied out).
    bool GetData(int line, CSensorData& reading, int& rightDigits, const TTime& tRef);
    bool GetData(int line, CSensorData& reading, const TTime& tRef);
    TTime GetTimeStamp(int line, const TTime& tRef);
    int GetAgeInMinutes(int line, const TTime& tRef);
    // Without the tag lock: the caller holds it.
    bool GetDataAtTimestampFromBuffer(const TTime& t, CSensorData& reading);
    bool GetDataAtIndexFromBuffer(int index, CSensorData& reading, const TTime& tRef);

    CString GetLabel() const;
    int GetNumVals() const { return NumVals.AsInteger(); }
    int GetSequence() const { return Sequence.AsInteger(); }
    bool IsEnabled() const { return GetDataContent() != TxContentExclude; }
    ETxContent GetDataContent() const;
    static ETxContent GetDataContent(const CString& text);
    ETxAlarmMode GetTxAlarmMode() const;
    static ETxAlarmMode GetTxAlarmMode(const CString& text);

    bool Lock(DWORD ms = INFINITE);
    void Unlock() { m_mxTag.unlock(); }

    // The alarm state bits: each change is one atomic operation.
    uint32_t GetState() const { return m_nState.load(); }
    void SetStateBits(uint32_t bits) { m_nState.fetch_or(bits); }
    void ClearStateBits(uint32_t bits) { m_nState.fetch_and(~bits); }
    // Clears the bits when all of them are set; true when it did.
    bool ClearStateBitsIfAll(uint32_t bits);

    TTelemetryDevice& GetDevice() const { return m_Device; }
    // The readings held (a copy), oldest first.
    std::vector<CSensorData> GetBuffer();

    TCountedProperty TxContent;
    TCountedProperty DataTime;
    TCountedProperty DataInterval;
    TProperty NumVals;
    TProperty Sequence;
    TCountedProperty TxAlarmMode;

protected:
    friend class TTelemetryTagMenu;
    void SetDefaultFilterProperties();
    void SetDefaultNumValues();

    std::atomic<uint32_t> m_nState{0};
    std::deque<CSensorData> m_Buffer;
    // The tag lock: held only for a look at the buffer, never across a wait of the platform.
    std::recursive_timed_mutex m_mxTag;
    TTelemetryDevice& m_Device;

private:
    // Under the tag lock.
    bool StoresReading(const CSensorData& data);
    // The device's buffer start at the current time now, worked out again only when the time
    // has left the span it holds for or what it is made of has changed. Under the tag lock.
    TTime BufferStart(const TTime& now);

    // What TxContent and TxAlarmMode were last found to be: the property's change count
    // (shifted up by 3) with the list position below it.
    static constexpr uint64_t kNotRead = ~uint64_t(0);
    mutable std::atomic<uint64_t> m_nContentRead{kNotRead};
    mutable std::atomic<uint64_t> m_nAlarmModeRead{kNotRead};
    // The device's buffer start and the current times [from, to) it holds for, at the device's
    // window change count `changes`. Under the tag lock.
    struct TWindow {
        uint64_t changes = kNotRead;
        int64_t from = 0;
        int64_t to = 0;
        TTime start;
    } m_Window;
    // DataTime and DataInterval in ms as last read, with the property's change count then. Under
    // the tag lock.
    struct TSpanRead {
        uint64_t changes = kNotRead;
        int64_t ms = 0;
    };
    int64_t Span(const TCountedProperty& p, TSpanRead& read);
    TSpanRead m_DataTimeRead;
    TSpanRead m_DataIntervalRead;
};

class TELEMETRY_API TTelemetryTags {
public:
    int GetSize() const { return static_cast<int>(m_Tags.size()); }
    int GetCount() const { return GetSize(); }
    bool IsEmpty() const { return m_Tags.empty(); }
    TTelemetryTag* GetAt(int i) const { return m_Tags[static_cast<size_t>(i)]; }
    TTelemetryTag* operator[](int i) const { return GetAt(i); }
    void Add(TTelemetryTag* tag) { m_Tags.push_back(tag); }
    void RemoveAt(int i) { m_Tags.erase(m_Tags.begin() + i); }
    void RemoveAll() { m_Tags.clear(); }
    std::vector<TTelemetryTag*>::const_iterator begin() const { return m_Tags.begin(); }
    std::vector<TTelemetryTag*>::const_iterator end() const { return m_Tags.end(); }

    // The first tag whose label equals the text without regard to case; -1 when none.
    int FindTag(const CString& label) const;
    // By Sequence, ascending; tags of equal sequence keep their order.
    void SortTags();

private:
    std::vector<TTelemetryTag*> m_Tags;
};
