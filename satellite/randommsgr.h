// TRandomMsgr: a transmitter's settings for random transmissions, sent on the random channel at
// times the station chooses, their upload when the transmitter starts, and the messenger's
// thread. The thread sends at NormalRate while no trigger tag is in alarm; an alarm brings a
// transmission within a random delay of at most 32.767 s, then NumAttempts at BurstRate, then
// AlarmRate while it lasts; each time with a random spread of up to 59 s either way.
// The twin of TSelfTimedMsgr; its container is "RandomMsgr", read and written after
// the self-timed one. Older type texts are rewritten as the self-timed ones are, except "GMS".
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/values/data.h"
#include "corvane_api.h"
#include "base/values/ttime.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"
#include "satellite/messengerthread.h"
#include "setup/property.h"

class TCorvane;
class TRandomTag;

class CORVANE_API TRandomMsgr : public TPropertyContainer {
public:
    // Rewrites a message after formatting: (message, 2, the transmitter's port).
    using TFormatHook = bool (*)(TData& message, int, int);

    explicit TRandomMsgr(TCorvane* transmitter);
    ~TRandomMsgr() override;

    CString GetSetupTag() override { return L"RandomMsgr"; }
    void AfterReadSetup() override;

    bool Start();
    bool Stop();
    bool IsRunning();

    // 0 or 1 (0 for a text outside the list).
    int GetFormat();
    void SetFormat(int index);
    // The position of Type in its list (1 for a text outside it).
    int GetSatType();
    uint16_t GetTypeCode();

    // What the random tags do when their output enters an alarm, and when it is out of all:
    // the first alarm wakes the thread; a second one while the burst flag is set changes nothing.
    void SignalAlarm();
    void ResetAlarm();
    bool IsBurst() const { return m_bBurst.load(); }
    int GetBurstCount() const { return m_nBurstCount.load(); }

    // The tags join (at the end, keeping their Sequence) and leave the list themselves; it does
    // not own them.
    void AddTag(TRandomTag* tag);
    void RemoveTag(TRandomTag* tag);
    int GetTagCount();
    TRandomTag* GetTag(int index);
    // By Sequence, ascending; equal sequences keep their order.
    void SortTags();

    // GroupLabel and the values in the chosen format, then the format hook.
    bool FormatMessage(CString& text);
    bool FormatBinInt(CString& text);
    bool FormatBinNonInt(CString& text);
    // Formats, inserts and asks the transmitter to send it on the random channel.
    bool Send();
    // The message as the front panel shows it.
    bool BuildMessageText(CString& text);
    // A test transmission of text on the random channel.
    bool TransmitNow(const CString& text);

    // Uploads the settings; the transmitter's own random interval is set to 0 and its count of
    // random transmissions to 1, so that each random transmission is one request of ours.
    bool SendSettings();

    TProperty Enabled;
    TProperty NormalRate;
    TProperty AlarmRate;
    TProperty BurstRate;
    TProperty NumAttempts;
    TProperty Channel;
    TProperty Type;
    TProperty Format;
    TProperty NumVals;
    TProperty GroupLabel;
    TProperty AppendLatLon;

    // Set by the Basic manager while the messenger thread may be formatting.
    std::atomic<TFormatHook> m_pFormatHook{nullptr};

    // The draws from the thread's generator (0 to 32767): the spread of a transmission, -59 to 59
    // seconds; the catch-up of one already due, 0 to 59 seconds; the delay after an alarm, 0 to
    // 32,767 ms.
    static int DrawSpread();
    static int DrawCatchUp();
    static DWORD DrawAlarmDelay();

    // The last and the next transmission chosen by the thread.
    TTime GetLastTx();
    TTime GetNextTx();

protected:
    virtual void Run();
    // Waits until the next transmission is due: true to send; false on a stop.
    bool WaitForNext();
    HANDLE GetStopEvent() const { return m_Thread.GetStopEvent(); }

    TCorvane* m_pCorvane;

private:
    bool FormatBin(CString& text, bool interleaved);

    TMessengerThread m_Thread;
    platform::UniqueHandle m_hAlarmEvent;
    std::atomic<bool> m_bBurst{false};
    std::atomic<int> m_nBurstCount{0};
    std::mutex m_TimesLock;
    TTime m_LastTx;
    TTime m_NextTx;
    std::vector<TRandomTag*> m_Tags;
    std::recursive_mutex m_TagsLock;
};
