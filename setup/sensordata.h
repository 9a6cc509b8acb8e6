// CSensorData: one reading of the station. An input makes it, an output processes it, a log
// stores it and telemetry sends it; it is copied by value between them and into the sample
// cache. Besides the value it carries an identifier, units, a one-character quality, two times
// and the alarm word set by the output's alarm checks.
//
// The alarm word: the low 16 bits are alarm states, the high 16 bits mark a change of the same
// state at the last evaluation (the state bit shifted left by 16).
//     0x1        in high alarm            0x10000    high alarm state changed
//     0x2        in low alarm             0x20000    low alarm state changed
//     0x100      in high ROC alarm        0x1000000  rate-of-change alarm state changed
// The tests exist as members of a reading and as plain functions on a raw word, for code that
// keeps only the word (current-data tags, logs).
//
// A reading has no lock beyond its value's: one thread owns it at a time, others get copies.
#pragma once
#include "station_api.h"
#include "base/values/ttime.h"
#include "base/values/value.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// Quality codes; any other code is a letter given by the source and counts as good.
enum ESensorQualities : int {
    qualityGood = 0,
    qualityBad = 1,
    qualityUndefined = 2,
};

// Bits of the alarm word.
enum ESensorAlarmBits : DWORD {
    alarmHi = 0x1,
    alarmLow = 0x2,
    alarmHiROC = 0x100,
    alarmHiChange = 0x10000,
    alarmLowChange = 0x20000,
    alarmHiROCChange = 0x1000000,
};

STATION_API bool InHiAlarm(DWORD alarm);
STATION_API bool InLowAlarm(DWORD alarm);
STATION_API bool InHiROCAlarm(DWORD alarm);
STATION_API bool InAlarm(DWORD alarm);
STATION_API bool HiAlarmChange(DWORD alarm);
STATION_API bool LowAlarmChange(DWORD alarm);
STATION_API bool HiROCAlarmChange(DWORD alarm);
STATION_API bool AlarmChange(DWORD alarm);
STATION_API bool EnteringHiAlarm(DWORD alarm);
STATION_API bool ExitingHiAlarm(DWORD alarm);
STATION_API bool EnteringLowAlarm(DWORD alarm);
STATION_API bool ExitingLowAlarm(DWORD alarm);
STATION_API bool EnteringHiROCAlarm(DWORD alarm);
STATION_API bool ExitingHiROCAlarm(DWORD alarm);
STATION_API bool EnteringAlarm(DWORD alarm);
STATION_API bool ExitingAlarm(DWORD alarm);

class STATION_API CSensorData {
public:
    // Both times 0, no ID, the double 0.0, no units, quality undefined, alarm word 0.
    CSensorData();
    CSensorData(const CSensorData& other);
    CSensorData& operator=(const CSensorData& other);
    virtual ~CSensorData();

    // ---- virtual operations, in their fixed order ----
    virtual bool IsGood() const;
    virtual bool InHiAlarm() const;
    virtual bool InLowAlarm() const;
    virtual bool InHiROCAlarm() const;
    virtual bool InAlarm() const;
    virtual bool HiAlarmChange() const;
    virtual bool LowAlarmChange() const;
    virtual bool HiROCAlarmChange() const;
    virtual bool AlarmChange() const;
    virtual bool EnteringHiAlarm() const;
    virtual bool ExitingHiAlarm() const;
    virtual bool EnteringLowAlarm() const;
    virtual bool ExitingLowAlarm() const;
    virtual bool EnteringHiROCAlarm() const;
    virtual bool ExitingHiROCAlarm() const;
    virtual bool EnteringAlarm() const;
    virtual bool ExitingAlarm() const;
    virtual CString GetQualStr() const;
    virtual void SetQualStr(const CString& text);

    // Every field as a new reading has it.
    void Reset();

    void SetID(const CString& id) { m_ID = id; }
    CString& GetID() { return m_ID; }
    const CString& GetID() const { return m_ID; }

    void SetRightDigits(int digits) { m_Value.SetRightDigits(digits); }
    int GetRightDigits() const { return m_Value.GetRightDigits(); }

    // The value's text, then a blank and the units when there are units. With right digits,
    // the text of a copy of the value given those digits (the reading keeps its own).
    CString FormatData() const;
    CString FormatData(int rightDigits) const;

    // 0 "G", 1 "B", a code whose low 16 bits are a printable character that character, else "U".
    static CString QualityToStr(int quality);
    // Without regard to case "G" 0, "B" 1, "U" 2, the empty text 2; any other text the code of
    // its first character ("Good" is 71, not 0).
    static int StrToQuality(const CString& text);
    // High, low and rate-of-change parts: "H+" entering, "H-" leaving, "H" staying in alarm
    // (likewise "L" and "R"); "OK" for the word 0.
    static CString AlarmToStr(DWORD alarm);
    // Every code but bad and undefined is good.
    static bool IsGood(int quality);

    TTime m_TimeStamp;  // the time the reading belongs to: logged, compared by the sample cache
    TTime m_TimeTaken;  // when the reading was actually made
    CString m_ID;       // as a rule the full name of the input or output
    TValue m_Value;     // the reading, with its right digits
    CString m_Units;
    int m_Quality;
    DWORD m_AlarmBits;
};
