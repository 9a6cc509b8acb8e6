// TSelfTimedMsgr: a transmitter's settings for scheduled ("self-timed") transmissions, the
// upload of those settings when the transmitter starts, and the messenger's thread, which runs
// between the transmitter's start and stop while the messenger is enabled.
//
// Its settings are the container "SelfTimedMsgr" inside the transmitter's element of the setup.
// Type texts of older versions are rewritten after reading: "300 G11/12", "300 G13+" and
// "300 bps" become "GOES 300"; "1200 G11/12", "1200 G13+" and "1200 bps" "GOES 1200"; "CGMS 100",
// "100 bps", "GOES 100" and "CGMS 100 INTL" "GOES 100"; "GMS" "Japan MTSAT 100"; "MSG"
// "EUMET SRDCP 100".
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/services/locks.h"
#include "base/values/data.h"
#include "base/values/ttime.h"
#include "corvane_api.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"
#include "satellite/messengerthread.h"
#include "setup/property.h"

class TCorvane;
class TSelfTimedTag;

class CORVANE_API TSelfTimedMsgr : public TPropertyContainer {
public:
    // Rewrites a message after formatting: (message, the transmitter's port, 0); its result
    // replaces the formatter's.
    using TFormatHook = bool (*)(TData& message, int, int);

    explicit TSelfTimedMsgr(TCorvane* transmitter);
    ~TSelfTimedMsgr() override;

    CString GetSetupTag() override { return L"SelfTimedMsgr"; }
    void AfterReadSetup() override;

    // A thread on Run, unless one is held already.
    bool Start();
    // Sets the stop event and waits for the thread without a time limit; false when none runs.
    bool Stop();
    bool IsRunning();

    // The position of Format in its list (0 for a text outside it).
    int GetFormat();
    void SetFormat(int index);
    // The position of Type in its list (1 for a text outside it).
    int GetSatType();
    // The transmitter's rate code of Type (second-generation codes on models 2 and 3).
    uint16_t GetTypeCode();
    // The same for a type's text.
    uint16_t GetTypeCode(const CString& type);
    // "Bin Int" and "ASCII Column" share one NumVals among the tags.
    bool IsNumValsShared();
    // Position 4 ("INSAT") or 11 ("INSAT TDMA").
    bool IsInsat();

    // The tags join and leave the list themselves; it does not own them. AddTag gives the tag
    // one more than the highest Sequence listed.
    void AddTag(TSelfTimedTag* tag);
    void RemoveTag(TSelfTimedTag* tag);
    // The first tag whose label is the text (any case); -1 when none.
    int FindTag(const CString& label);
    int GetTagCount();
    TSelfTimedTag* GetTag(int index);
    // By Sequence, ascending; equal sequences keep their order.
    void SortTags();
    // False, with "SelfTimed sequences overlap" added to messages, when two included tags share
    // a Sequence; NIFC and NFDRS place values by label and are not checked.
    bool ValidateSequences(std::vector<CString>& messages);

    // The message of the chosen format from the tags, then the format hook; false when
    // formatting failed or the hook said so.
    bool FormatMessage(TData& message);
    bool FormatSHEF(CString& text, bool fixed);
    bool FormatBinInt(CString& text);
    bool FormatBinNonInt(CString& text);
    // NIFC and NFDRS: false, and no text, when a required label has no tag.
    bool FormatFireWX(CString& text, bool nfdrs);
    bool FormatNIFC(CString& text);
    bool FormatNFDRS(CString& text);
    bool FormatHandar(CString& text);
    bool FormatASCIIColumn(CString& text);
    // The bit-packed INSAT message: one 25-byte frame, or two when the data tags hold more
    // than ten values.
    bool FormatINSAT(TData& message);
    // Formats and inserts the message for the coming window.
    bool FormatAndSend();
    // The message as the front panel shows it: "0x" and hexadecimal pairs for INSAT.
    bool BuildMessageText(CString& text);

    // Uploads the settings, request by request; false at the first that fails.
    bool SendSettings();

    // The next time after ref on the grid Time + k x Interval; the current time while the message
    // is formatted for the front panel.
    TTime GetScheduledTime(const TTime& ref);

    // A test transmission of text: the settings (when InitCorvane is on), no GPS sync before the
    // next window, the text inserted, the test transmission asked for.
    bool TransmitNow(const CString& text);

    TProperty Enabled;
    TProperty Time;
    TProperty Interval;
    TProperty Channel;
    TProperty CenterWindow;
    TProperty WindowLength;
    TProperty Type;
    TProperty Format;
    TProperty NumVals;
    TProperty AppendLatLon;
    TProperty AppendBattery;
    TProperty EnableSatID2;
    TProperty SatID2;
    TProperty SCDChannel;

    // Set by the Basic manager while the messenger thread may be formatting.
    std::atomic<TFormatHook> m_pFormatHook{nullptr};

protected:
    // The thread's work, until the stop event is set.
    virtual void Run();
    HANDLE GetStopEvent() const { return m_Thread.GetStopEvent(); }

    // Waits until 20 s before the coming window stops taking data: true to insert now; false on a
    // stop, a change of the station clock, a failed request or a clock synchronisation (the
    // caller measures again).
    bool WaitForNext();
    // After an insertion: waits for the transmission to end (80 s, or 620 s for INSAT), then
    // keeps the clocks in step unless the stop event ended the wait.
    void WaitForTransmission();

    bool m_bDisplay = false;  // set only while the front panel formats the message

    TCorvane* m_pCorvane;

private:
    // Included and not labelled "C1" to "C6" (exactly): packed into the value slots.
    static bool IsInsatDataTag(TSelfTimedTag* tag);
    bool FormatBin(CString& text, bool interleaved);

    TMessengerThread m_Thread;
    std::vector<TSelfTimedTag*> m_Tags;
    std::recursive_mutex m_TagsLock;
};
