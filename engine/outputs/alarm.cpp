/*
 * Evaluates an input's alarms on each good reading. EvaluateAlarms runs every alarm under that
 * alarm's own lock and ORs the state bits into the reading. Each alarm keeps a level bit and a
 * change bit. The change bit is set on the reading that enters or leaves the alarm, and cleared on
 * the next reading that does neither. Leaving needs the value past the threshold by the owner's
 * deadband, so a value hovering near the threshold does not toggle.
 */
#include "engine/outputs/alarm.h"

#include <cmath>

#include "base/services/report.h"
#include "engine/core/selections.h"

namespace {
constexpr DWORD kEvalWaitMs = 30000;
constexpr LPCTSTR kSinceLastTx = L"SinceLastTx";
constexpr LPCTSTR kSinceLastMeasurement = L"SinceLastMeasurement";
}  // namespace

TAlarmOwner::~TAlarmOwner() = default;

TAlarm::TAlarm(TAlarmOwner& owner) : m_Owner(owner) {
    m_Type.Init(L"HiLimit", L"Type");
    m_Threshold.Init(0.0, L"Threshold");
    AddProperty(m_Type, TProperty::metaDefault, &g_siAlarmTypes);
    AddProperty(m_Threshold);
}

TAlarm::~TAlarm() = default;

TAlarm::EAlarmTypes TAlarm::GetType() const {
    const CString type(m_Type.AsCString());
    for (int i = 0; i < g_siAlarmTypes.GetCount(); ++i)
        if (g_siAlarmTypes.GetAt(i) == type) return i <= eHiROC ? static_cast<EAlarmTypes>(i) : eHiLimit;
    return eHiLimit;
}

void TAlarm::ProcessData(CSensorData& data) {
    // An alarm that cannot get its lock within 30 s is skipped for this reading, and its state
    // bits stay as they were.
    if (!m_semLock.Lock(kEvalWaitMs)) {
        Report.Warning(L"Failed %s alarm eval due to lock failure", m_Owner.GetFullName());
        return;
    }
    switch (GetType()) {
        case eHiLimit: HandleHiLimit(data); break;
        case eLowLimit: HandleLowLimit(data); break;
        case eHiROC: HandleROC(data); break;
    }
    m_semLock.Unlock();
}

void TAlarm::HandleHiLimit(CSensorData& data) {
    const double v = data.m_Value.AsDouble();
    const double t = m_Threshold.AsDouble();
    const double d = m_Owner.GetAlarmDeadband();
    // With threshold 10 and deadband 2, a reading of 10.5 enters. A reading of 9 lies in the band,
    // so the alarm stays in and only the change bit clears. A reading of 7.9 exits.
    if (v > t) {
        if (!(m_dwState & alarmHi)) {
            m_dwState |= alarmHi | alarmHiChange;
            Report.Debug(L"%s: Entering hi alarm.", m_Owner.GetFullName());
        } else if (m_dwState & alarmHiChange) {
            Report.Debug(L"%s: Stale hi alarm entrance, clearing change bit.", m_Owner.GetFullName());
            m_dwState &= ~alarmHiChange;
        }
    } else if (v < t - d) {
        if (m_dwState & alarmHi) {
            // Only the level bit is dropped and the change bit raised; any other bits in the state
            // word are kept.
            m_dwState = (m_dwState & ~alarmHi) | alarmHiChange;
            Report.Debug(L"%s: Exiting hi alarm.", m_Owner.GetFullName());
        } else if (m_dwState & alarmHiChange) {
            Report.Debug(L"%s: Stale hi alarm exit, clearing change bit.", m_Owner.GetFullName());
            m_dwState &= ~alarmHiChange;
        }
    } else if (m_dwState & alarmHiChange) {
        Report.Debug(L"%s: Deadband hi alarm, clearing change bit, hi alarm = %d", m_Owner.GetFullName(),
                     (m_dwState & alarmHi) ? 1 : 0);
        m_dwState &= ~alarmHiChange;
    }
}

void TAlarm::HandleLowLimit(CSensorData& data) {
    const double v = data.m_Value.AsDouble();
    const double t = m_Threshold.AsDouble();
    const double d = m_Owner.GetAlarmDeadband();
    if (v < t) {
        if (!(m_dwState & alarmLow)) {
            m_dwState |= alarmLow | alarmLowChange;
            Report.Debug(L"%s: Entering low alarm.", m_Owner.GetFullName());
        } else if (m_dwState & alarmLowChange) {
            Report.Debug(L"%s: Stale low alarm entrance, clearing change bit.", m_Owner.GetFullName());
            m_dwState &= ~alarmLowChange;
        }
    } else if (v > t + d) {
        if (m_dwState & alarmLow) {
            m_dwState = (m_dwState & ~alarmLow) | alarmLowChange;
            Report.Debug(L"%s: Exiting low alarm.", m_Owner.GetFullName());
        } else if (m_dwState & alarmLowChange) {
            Report.Debug(L"%s: Stale low alarm exit, clearing change bit.", m_Owner.GetFullName());
            m_dwState &= ~alarmLowChange;
        }
    } else if (m_dwState & alarmLowChange) {
        Report.Debug(L"%s: Deadband low alarm, clearing change bit, low alarm = %d", m_Owner.GetFullName(),
                     (m_dwState & alarmLow) ? 1 : 0);
        m_dwState &= ~alarmLowChange;
    }
}

void TAlarm::HandleROC(CSensorData& data) {
    // The first reading becomes the reference, so its own change is zero.
    if (m_bFirst) {
        m_Reference = data;
        m_bFirst = false;
    }
    const double v = data.m_Value.AsDouble();
    const double t = m_Threshold.AsDouble();
    const double d = m_Owner.GetAlarmDeadband();
    const CString interval = m_Owner.GetHIROCInterval();
    // Change is taken in both directions: with reference 20 and threshold 5, both 26 and 14 enter.
    const double r = std::fabs(v - m_Reference.m_Value.AsDouble());
    if (r > t) {
        if (!(m_dwState & alarmHiROC)) {
            m_dwState |= alarmHiROC | alarmHiROCChange;
            Report.Debug(L"%s: Entering HiROC alarm.", m_Owner.GetFullName());
            // With SinceLastTx the reference moves only on entry, so any further change is
            // measured from the reading that raised the alarm.
            if (interval == kSinceLastTx) m_Reference = data;
        } else if (m_dwState & alarmHiROCChange) {
            Report.Debug(L"%s: Stale hi ROC alarm entrance, clearing change bit.", m_Owner.GetFullName());
            m_dwState &= ~alarmHiROCChange;
        }
    } else if (r < t - d) {
        if (m_dwState & alarmHiROC) {
            m_dwState = (m_dwState & ~alarmHiROC) | alarmHiROCChange;
            Report.Debug(L"%s: Exiting HiROC alarm.", m_Owner.GetFullName());
        } else if (m_dwState & alarmHiROCChange) {
            Report.Debug(L"%s: Stale hi ROC alarm exit, clearing change bit.", m_Owner.GetFullName());
            m_dwState &= ~alarmHiROCChange;
        }
    } else if (m_dwState & alarmHiROCChange) {
        Report.Debug(L"%s: Deadband HiROC alarm, clearing change bit, HiROC alarm = %d", m_Owner.GetFullName(),
                     (m_dwState & alarmHiROC) ? 1 : 0);
        m_dwState &= ~alarmHiROCChange;
    }
    // With SinceLastMeasurement every reading becomes the reference for the next, so the change is
    // per reading. Any other interval text never moves the reference after the first reading.
    if (interval == kSinceLastMeasurement) m_Reference = data;
}

void TAlarm::Test() {}

void EvaluateAlarms(const std::vector<TAlarm*>& alarms, CSensorData& reading, bool live) {
    // Live readings and readings that are not good are left untouched, alarm bits included.
    // Otherwise the bits are rebuilt from zero.
    if (live || !reading.IsGood()) return;
    reading.m_AlarmBits = 0;
    for (TAlarm* alarm : alarms) {
        alarm->ProcessData(reading);
        // The bits of every alarm are ORed together, so an input with two alarms reports both.
        reading.m_AlarmBits |= alarm->GetState();
    }
}
