/*
 * Implements the alarm-word tests, the copying and reset of a reading, and its text forms. Each
 * member test passes m_AlarmBits to the free function of the same name, so both answer alike for
 * the same word. The static helpers map quality codes and alarm words to short letters and back.
 */
#include "setup/sensordata.h"

bool InHiAlarm(DWORD alarm) { return (alarm & alarmHi) != 0; }
bool InLowAlarm(DWORD alarm) { return (alarm & alarmLow) != 0; }
bool InHiROCAlarm(DWORD alarm) { return (alarm & alarmHiROC) != 0; }
// Any of the low 16 bits counts, not only the three named ones, so a word of 0x4 also reads as in
// alarm.
bool InAlarm(DWORD alarm) { return (alarm & 0xFFFF) != 0; }
bool HiAlarmChange(DWORD alarm) { return (alarm & alarmHiChange) != 0; }
bool LowAlarmChange(DWORD alarm) { return (alarm & alarmLowChange) != 0; }
bool HiROCAlarmChange(DWORD alarm) { return (alarm & alarmHiROCChange) != 0; }
// Any bit above the low 16 counts as a change.
bool AlarmChange(DWORD alarm) { return alarm > 0xFFFF; }
// A change with the state set means the alarm began at the last evaluation, and with the state
// clear that it ended: 0x10001 is entering high alarm, while 0x10000 alone is leaving it.
bool EnteringHiAlarm(DWORD alarm) { return HiAlarmChange(alarm) && InHiAlarm(alarm); }
bool ExitingHiAlarm(DWORD alarm) { return HiAlarmChange(alarm) && !InHiAlarm(alarm); }
bool EnteringLowAlarm(DWORD alarm) { return LowAlarmChange(alarm) && InLowAlarm(alarm); }
bool ExitingLowAlarm(DWORD alarm) { return LowAlarmChange(alarm) && !InLowAlarm(alarm); }
bool EnteringHiROCAlarm(DWORD alarm) { return HiROCAlarmChange(alarm) && InHiROCAlarm(alarm); }
bool ExitingHiROCAlarm(DWORD alarm) { return HiROCAlarmChange(alarm) && !InHiROCAlarm(alarm); }
// True when any of the three alarms began, even if another ended in the same word.
bool EnteringAlarm(DWORD alarm) {
    return EnteringHiAlarm(alarm) || EnteringLowAlarm(alarm) || EnteringHiROCAlarm(alarm);
}
bool ExitingAlarm(DWORD alarm) { return ExitingHiAlarm(alarm) || ExitingLowAlarm(alarm) || ExitingHiROCAlarm(alarm); }

// The initializers give the fields defined values before Reset assigns each one its start value.
CSensorData::CSensorData() : m_Quality(qualityUndefined), m_AlarmBits(0) { Reset(); }

CSensorData::CSensorData(const CSensorData& other)
    : m_TimeStamp(other.m_TimeStamp),
      m_TimeTaken(other.m_TimeTaken),
      m_ID(other.m_ID),
      m_Value(other.m_Value),
      m_Units(other.m_Units),
      m_Quality(other.m_Quality),
      m_AlarmBits(other.m_AlarmBits) {}

CSensorData& CSensorData::operator=(const CSensorData& other) {
    // Self-assignment returns at once.
    if (&other == this) return *this;
    m_TimeStamp = other.m_TimeStamp;
    m_TimeTaken = other.m_TimeTaken;
    m_ID = other.m_ID;
    m_Value = other.m_Value;  // type, forms and right digits
    m_Units = other.m_Units;
    m_Quality = other.m_Quality;
    m_AlarmBits = other.m_AlarmBits;
    return *this;
}

CSensorData::~CSensorData() = default;

void CSensorData::Reset() {
    m_TimeStamp = 0;
    m_TimeTaken = 0;
    m_ID.Empty();
    m_Value = TValue(0.0);
    m_Units.Empty();
    m_Quality = qualityUndefined;
    m_AlarmBits = 0;
}

bool CSensorData::IsGood() const { return IsGood(m_Quality); }
bool CSensorData::InHiAlarm() const { return ::InHiAlarm(m_AlarmBits); }
bool CSensorData::InLowAlarm() const { return ::InLowAlarm(m_AlarmBits); }
bool CSensorData::InHiROCAlarm() const { return ::InHiROCAlarm(m_AlarmBits); }
bool CSensorData::InAlarm() const { return ::InAlarm(m_AlarmBits); }
bool CSensorData::HiAlarmChange() const { return ::HiAlarmChange(m_AlarmBits); }
bool CSensorData::LowAlarmChange() const { return ::LowAlarmChange(m_AlarmBits); }
bool CSensorData::HiROCAlarmChange() const { return ::HiROCAlarmChange(m_AlarmBits); }
bool CSensorData::AlarmChange() const { return ::AlarmChange(m_AlarmBits); }
bool CSensorData::EnteringHiAlarm() const { return ::EnteringHiAlarm(m_AlarmBits); }
bool CSensorData::ExitingHiAlarm() const { return ::ExitingHiAlarm(m_AlarmBits); }
bool CSensorData::EnteringLowAlarm() const { return ::EnteringLowAlarm(m_AlarmBits); }
bool CSensorData::ExitingLowAlarm() const { return ::ExitingLowAlarm(m_AlarmBits); }
bool CSensorData::EnteringHiROCAlarm() const { return ::EnteringHiROCAlarm(m_AlarmBits); }
bool CSensorData::ExitingHiROCAlarm() const { return ::ExitingHiROCAlarm(m_AlarmBits); }
bool CSensorData::EnteringAlarm() const { return ::EnteringAlarm(m_AlarmBits); }
bool CSensorData::ExitingAlarm() const { return ::ExitingAlarm(m_AlarmBits); }

CString CSensorData::GetQualStr() const { return QualityToStr(m_Quality); }

void CSensorData::SetQualStr(const CString& text) { m_Quality = StrToQuality(text); }

CString CSensorData::FormatData() const {
    CString text = m_Value.AsCString();
    if (!m_Units.IsEmpty()) text += L" " + m_Units;
    return text;
}

CString CSensorData::FormatData(int rightDigits) const {
    TValue copy(m_Value);
    copy.SetRightDigits(rightDigits);
    CString text = copy.AsCString();
    if (!m_Units.IsEmpty()) text += L" " + m_Units;
    return text;
}

// Examples: 0 gives "G", 1 "B" and 65 "A". 0x10041 also gives "A", since only the low 16 bits
// count. Both 2 and 10 give "U", and 71 gives "G" just as good does.
CString CSensorData::QualityToStr(int quality) {
    if (quality == qualityGood) return L"G";
    if (quality == qualityBad) return L"B";
    // Letter qualities from sources are plain ASCII: a letter, digit, punctuation or blank.
    const wchar_t ch = static_cast<wchar_t>(static_cast<unsigned int>(quality) & 0xFFFF);
    if (quality != qualityUndefined && ch >= 0x20 && ch <= 0x7E) return CString(ch, 1);
    return L"U";
}

// Other text keeps only its first character, so StrToQuality(QualityToStr(65)) is 65 again. "g"
// maps to 0 because the comparison ignores case.
int CSensorData::StrToQuality(const CString& text) {
    if (text.IsEmpty()) return qualityUndefined;
    if (text.CompareNoCase(L"G") == 0) return qualityGood;
    if (text.CompareNoCase(L"B") == 0) return qualityBad;
    if (text.CompareNoCase(L"U") == 0) return qualityUndefined;
    return static_cast<int>(text[0]);
}

// Each of high, low and rate of change adds its letter, with + or - after it when its change bit
// is set: 0x10001 gives "H+", 0x20000 gives "L-" and 0x10103 gives "H+LR".
CString CSensorData::AlarmToStr(DWORD alarm) {
    if (alarm == 0) return L"OK";
    CString text;
    const auto part = [&](DWORD change, DWORD state, const wchar_t* letter) {
        if (alarm & change) {
            text += letter;
            text += (alarm & state) ? L"+" : L"-";
        } else if (alarm & state) {
            text += letter;
        }
    };
    part(alarmHiChange, alarmHi, L"H");
    part(alarmLowChange, alarmLow, L"L");
    part(alarmHiROCChange, alarmHiROC, L"R");
    // A nonzero word with none of the six named bits returns the empty text.
    return text;
}

// Undefined counts as not good, so a reading fresh from the constructor is not good.
bool CSensorData::IsGood(int quality) { return quality != qualityBad && quality != qualityUndefined; }
