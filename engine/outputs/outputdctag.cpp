/*
 * Links one output to the station's list of current-data tags. Every answer and every write works
 * on a copy of the output's current reading, taken with GetData and written back with SetData. A
 * written value also goes to the measurement's KickBack, and index 2 starts a live run of the
 * measurement in the caller's thread through EvalTag. Names flow from the tag to the output, so
 * the output's Name follows whatever name the tag list settles on.
 */
#include "engine/outputs/outputdctag.h"

#include <algorithm>

#include "base/values/value.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"

// Calls this class's own SetName, so the output's Name is overwritten with the name the tag list
// actually gave.
TOutputDCTag::TOutputDCTag(TOutput& output) : m_Output(output) { SetName(output.m_Name.AsCString()); }

// Out of the list before the output it answers from goes.
TOutputDCTag::~TOutputDCTag() { Unlist(); }

void TOutputDCTag::SetName(CString name) {
    TDCTag::SetName(name);
    // Read back through GetName, because the base may have changed the name (a number appended) to
    // keep it unique.
    m_Output.m_Name = GetName();
}

int TOutputDCTag::GetAlarm() { return static_cast<int>(m_Output.GetData().m_AlarmBits); }

void TOutputDCTag::SetAlarm(int alarm) {
    // Only the alarm bits change; the rest of the copied reading is written back as it was.
    CSensorData data = m_Output.GetData();
    data.m_AlarmBits = static_cast<DWORD>(alarm);
    m_Output.SetData(data);
}

namespace {

int TypeOf(const TValue& value) {
    if (value.IsInteger()) return TOutputDCTag::eTypeLong;
    if (value.IsDouble()) return TOutputDCTag::eTypeReal;
    if (value.IsString()) return TOutputDCTag::eTypeString;
    // Any value that is neither integer, real nor text answers as eTypeNil (12).
    return TOutputDCTag::eTypeNil;
}

}  // namespace

bool TOutputDCTag::GetTag(int index, int& type, TValue& value, int& quality) {
    // One copy serves the whole answer and is taken before EvalTag, so index 2 reports the reading
    // from before the run it starts.
    const CSensorData data = m_Output.GetData();
    switch (index) {
        case 0:
        case 2:
            // Index 2 answers with the reading from before the run it starts.
            if (index == 2) EvalTag();
            value = data.m_Value;
            quality = data.m_Quality;
            type = TypeOf(data.m_Value);
            return true;
        case 1:
            value = static_cast<int>(data.m_AlarmBits);
            quality = 0;
            type = eTypeAlarm;
            return true;
        default: return false;
    }
}

bool TOutputDCTag::SetTag(int index, int /*type*/, TValue value, int /*quality*/) {
    TMeasurement& m = m_Output.GetMeasurement();
    // Refused when the measurement cannot write back; the output's reading is then left untouched.
    if (!m.SupportsKickBack()) return false;
    CSensorData data = m_Output.GetData();
    switch (index) {
        case 0:
        case 2:
            data.m_Value = value;
            m_Output.SetData(data);
            // The value goes into the current reading first and the whole reading then goes to
            // KickBack; for index 2 the live run starts only after both.
            m.KickBack(data);
            if (index == 2) EvalTag();
            return true;
        case 1:
            // Alarm bits are stored without any kick-back.
            data.m_AlarmBits = static_cast<DWORD>(value.AsInteger());
            m_Output.SetData(data);
            return true;
        default: return false;
    }
}

bool TOutputDCTag::EvalTag() {
    TMeasurement& m = m_Output.GetMeasurement();
    // Returns false without running when the measurement is disabled or has no live runs.
    if (!m.IsEnabled() || !m.SupportsLiveExecute()) return false;
    m.Execute(TTime::GetCurrentTime(), true, false);
    return true;
}

bool TOutputDCTag::IsCurDataTag() { return m_Output.m_IsBXPCurData.AsInteger() != 0; }

bool TOutputDCTag::IsViewableTag() { return m_Output.m_Display.AsInteger() != 0; }

bool TOutputDCTag::GetSource(int& measurement, int& output) {
    TMeasurement* owner = &m_Output.GetMeasurement();
    const auto it = std::find(Measurements.begin(), Measurements.end(), owner);
    // The measurement's position in the global Measurements list, or -1 when it is not listed;
    // true is returned either way, even while m_nIndex is still -1.
    measurement = it == Measurements.end() ? -1 : static_cast<int>(it - Measurements.begin());
    output = m_Output.m_nIndex;
    return true;
}
