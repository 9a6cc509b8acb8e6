// The edits of a measurement's settings from its menu: the checking editors of the schedule
// times, the property edit with the locks and follow-ups each setting needs, the type change and
// the repair of references after it, and the device ports of a SendTime measurement.
#include <cwctype>
#include <initializer_list>
#include <vector>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "engine/outputs/outputtag.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "setup/selection.h"
#include "setupmenus/internal/deviceports.h"
#include "setupmenus/editprotocol.h"
#include "setupmenus/measurementmenu.h"

namespace {

TTimeSpan Span(const TProperty& p) { return StrToTimeSpan(p.AsCString()); }
bool IsZero(const TProperty& p) { return Span(p).GetTotalMilliseconds() == 0; }

// The properties whose value decides which entries show.
bool DecidesWhatShows(const TMeasurement& m, const TProperty& p) {
    // The properties are compared by address, not by value. A write to one of these nine rebuilds
    // the menu in OnTEditProperty.
    const std::initializer_list<const TProperty*> deciding = {
        &m.m_UseThreshold,     &m.m_DevicePort, &m.m_TempCompensation, &m.m_BPCompensation, &m.m_CalibrationUnits,
        &m.m_HasTOFF,          &m.m_ValueType,  &m.m_ExtendedWrite,    &m.m_MBDeviceType};
    for (const TProperty* q : deciding)
        if (q == &p) return true;
    return false;
}

// A write to one of these reschedules the measurement and tells the outputs' tags.
bool IsScheduleProperty(const TMeasurement& m, const TProperty& p) {
    return &p == &m.m_Time || &p == &m.m_Interval || &p == &m.m_SampleInterval || &p == &m.m_SampleDuration;
}

bool IsAveraging(EMeasTypes type) { return type == eAverage || type == eVectorAverage; }

}  // namespace

// Only a system event replaces the caller's event. A flash ended with an ordinary key leaves SET,
// so the edit loops go on.
void TMeasurementMenu::Flash(const wchar_t* line1, const wchar_t* line2, EDisplayEvents& event) {
    const EDisplayEvents flash = dorsel.MessageFlash(line1, line2, -1);
    if (vessa::IsSystemEvent(flash)) event = flash;
}

// ---- the checking editors ----

EDisplayEvents TMeasurementMenu::EditInterval(TProperty& interval, bool checkDuration) {
    const EMeasTypes type = m_Measurement.GetType();
    // An Accumulate measurement may run on events alone: any interval, 00:00:00 too.
    if (type == eAccumulate) return dorsel.EditProperty(interval);
    // A value is checked once the user has confirmed it; leaving keeps any correction made.
    for (;;) {
        EDisplayEvents event = dorsel.EditProperty(interval);
        if (event != SET) return event;
        // 0 first: offered 00:00:01, a short interval then meets the duration's check.
        if (IsZero(interval)) {
            Flash(L"Interval must", L"not be 0!", event);
            interval = L"00:00:01";
        } else if (checkDuration && IsAveraging(type) && Span(interval) < Span(m_Measurement.m_SampleDuration)) {
            Flash(L"Interval must be", L">= sample duration!", event);
            interval = m_Measurement.m_SampleDuration.AsCString();
        } else {
            return SET;
        }
        // A system event from a flash ends the edit, and the corrected value stays in the
        // property.
        if (event != SET) return event;
    }
}

EDisplayEvents TMeasurementMenu::EditSampleInterval(TProperty& sampleInterval) {
    TMeasurement& m = m_Measurement;
    EDisplayEvents event;
    // For Accumulate the only rule is a non-zero sample interval. The loop repeats until a SET
    // leaves one.
    if (m.GetType() == eAccumulate) {
        do {
            event = dorsel.EditProperty(sampleInterval);
            if (event != SET) return event;
            if (IsZero(sampleInterval)) Flash(L"Sample interval must", L"not be 0!", event);
        } while (event == SET && IsZero(sampleInterval));
        return event;
    }
    auto invalid = [&] { return Span(sampleInterval) > Span(m.m_SampleDuration) || IsZero(sampleInterval); };
    do {
        // The editor always opens on a valid value. For example, a sample interval of 00:01:00
        // with a duration of 00:00:30 opens on 00:00:30.
        if (invalid()) sampleInterval = m.m_SampleDuration.AsCString();
        event = dorsel.EditProperty(sampleInterval);
        if (event != SET) return event;
        if (Span(sampleInterval) > Span(m.m_SampleDuration))
            Flash(L"Sample interval must", L"be <= duration!", event);
        else if (IsZero(sampleInterval))
            Flash(L"Sample interval must", L"not be 0!", event);
    } while (event == SET && invalid());
    return event;
}

EDisplayEvents TMeasurementMenu::EditSampleDuration(TProperty& sampleDuration) {
    TMeasurement& m = m_Measurement;
    // The duration must lie between the sample interval and the interval and be non-zero.
    auto tooLong = [&] { return Span(sampleDuration) > Span(m.m_Interval); };
    auto tooShort = [&] { return Span(sampleDuration) < Span(m.m_SampleInterval); };
    EDisplayEvents event;
    do {
        // For example, with interval 00:10:00, sample interval 00:00:05 and duration 00:20:00, the
        // editor opens on 00:00:05.
        if (tooLong() || tooShort() || IsZero(sampleDuration)) sampleDuration = m.m_SampleInterval.AsCString();
        event = dorsel.EditProperty(sampleDuration);
        if (event != SET) return event;
        if (tooLong())
            Flash(L"Sample duration must", L"be <= interval!", event);
        else if (tooShort())
            Flash(L"Sample duration must", L"be >= smpl interval!", event);
        else if (IsZero(sampleDuration))
            Flash(L"Sample duration must", L"not be 0!", event);
    } while (event == SET && (tooLong() || tooShort() || IsZero(sampleDuration)));
    return event;
}

// ---- one setting ----

EDisplayEvents TMeasurementMenu::OnTEditProperty(TEditProperty& item) {
    TMeasurement& m = m_Measurement;
    TProperty& property = item.GetProperty();
    const bool sendTimePort = m.GetType() == eSendTime && &property == &m.m_DevicePort;
    // The ports offered are those registered now.
    if (sendTimePort) PopulateDevicePort();

    // The edit works on a copy. The property stays as it was until the locks are held, and a
    // cancel discards the copy.
    TProperty copy(property);
    EDisplayEvents event;
    if (&property == &m.m_Interval)
        event = EditInterval(copy, true);
    else if (&property == &m.m_SampleInterval)
        event = EditSampleInterval(copy);
    else if (&property == &m.m_SampleDuration)
        event = EditSampleDuration(copy);
    else
        event = dorsel.EditProperty(copy, item.IsMasked());
    // Nothing is written; only the visibility is brought up to date.
    if (event != SET) {
        ShowHideProperties();
        return vessa::MenuResult(event);
    }

    bool rebuild = false;
    // Notices shown once the locks are let go, one per output whose logging interval was reset.
    int loggingReset = 0;
    {
        vessa::TSetupWriteLock setupLock;
        vessa::TExecuteLock<TMeasurement> executeLock;
        if (!vessa::BeginPropertyUpdate(setupLock, event)) {
            // The copy is dropped.
        } else if (!m.ExecuteLockNeeded(property)) {
            // The question is asked only for an ET measurement while the engine runs and the value
            // changed. The write happens whatever the answer.
            if (m.GetType() == eEvapotranspiration && Engine.IsRunning() && !(property == copy)) {
                const EDisplayEvents answer = dorsel.YesNo(L"Reset ET data?");
                if (answer == SET) m.ResetETData();
                if (vessa::IsSystemEvent(answer)) event = answer;
            }
            if (sendTimePort) PopulateDevicePort();
            property.Update(copy);
            rebuild = DecidesWhatShows(m, property);
        } else if (vessa::LockMeasurementForEdit(executeLock, m, event)) {
            // Once the measurement is locked, the edit counts as SET, whatever event the lock call
            // left.
            event = SET;
            if (&property == &m.m_Enable) {
                const bool wasOn = property.AsInteger() != 0;
                const bool on = copy.AsInteger() != 0;
                // The I/O of the inputs runs only while the measurement is enabled.
                if (on && !wasOn) {
                    property.Update(copy);
                    for (TInput* input : m.m_Inputs) input->StartIO();
                } else if (!on && wasOn) {
                    for (TInput* input : m.m_Inputs) input->StopIO();
                }
            }
            property.Update(copy);
            if (&property == &m.m_MeasName) {
                // With YES, the outputs get default names and the menu is rebuilt to show them.
                const EDisplayEvents answer = dorsel.YesNo(L"Update output names?");
                if (answer == SET) {
                    m.SetDefaultOutputNames();
                    rebuild = true;
                }
                if (vessa::IsSystemEvent(answer)) event = answer;
            }
            if (IsScheduleProperty(m, property)) {
                // The last sample time is cleared under the measurement's time semaphore. Each
                // output's tags are told about the schedule change, and an interval change counts
                // each output whose logging interval fails its check.
                m.Reschedule();
                m.m_semTimes.Lock();
                m.m_tmLastSample = TTime();  // the current period starts afresh
                m.m_semTimes.Unlock();
                for (TOutput* output : m.m_Outputs) {
                    for (TOutputTag* tag : output->m_OutputTags) tag->OnScheduleChange();
                    if (&property == &m.m_Interval && !output->ValidateLoggingInterval()) ++loggingReset;
                }
            }
        }
        // The execute lock goes first, then the setup's write lock.
    }
    // The notices come after the locks are released, so no dialog waits while they are held. The
    // first system event stops them.
    for (int i = 0; i < loggingReset && !vessa::IsSystemEvent(event); ++i) {
        const EDisplayEvents answer = dorsel.Message(L"LoggingInterval ", L"reset to 00:00:00");
        if (vessa::IsSystemEvent(answer)) event = answer;
    }

    ShowHideProperties();
    if (rebuild) vessa::RefreshMenu(*this, true);
    return vessa::MenuResult(event);
}

// ---- the type ----

EDisplayEvents TMeasurementMenu::OnEditType() {
    TMeasurement& m = m_Measurement;
    // The setup's write lock is held for the whole type change, including its dialogs.
    vessa::TSetupWriteLock setupLock;
    EDisplayEvents event = EVENT_REFRESH;
    if (!vessa::BeginStructuralEdit(setupLock, event)) return vessa::MenuResult(event);

    TStringArray types;
    TMeasurement::BuildTypeList(types);
    const CString current = m.m_MeasType.AsCString();
    // The current type's position is found by a case-insensitive compare; an unlisted type starts
    // the selection at 0.
    int index = 0;
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i].CompareNoCase(current) == 0) {
            index = static_cast<int>(i);
            break;
        }
    }
    event = dorsel.EditSelection(types, index, L"MeasType", false);
    if (event == SET && index >= 0 && index < static_cast<int>(types.size()) &&
        types[static_cast<size_t>(index)] != current) {
        m.SetType(types[static_cast<size_t>(index)]);
        // References are corrected first, as the new type may have fewer outputs than inputs
        // elsewhere point to.
        event = CorrectOutputReferences();
        const EMeasTypes type = m.GetType();
        // An interval of 0 is accepted only by Accumulate. The duration check is left out because
        // the sample duration is fixed just below.
        if (!vessa::IsSystemEvent(event) && IsZero(m.m_Interval) && type != eAccumulate) {
            event = EditInterval(m.m_Interval, false);
        }
        if (IsAveraging(type)) {
            // For example, with an interval of 00:05:00 and a sample duration of 0, the duration
            // is edited; any end other than SET sets it to 00:05:00.
            if (IsZero(m.m_SampleDuration) || Span(m.m_SampleDuration) > Span(m.m_Interval)) {
                if (!vessa::IsSystemEvent(event)) event = EditSampleDuration(m.m_SampleDuration);
                if (event != SET) m.m_SampleDuration = m.m_Interval.AsCString();
            }
            if (Span(m.m_SampleInterval) > Span(m.m_SampleDuration)) {
                // After a system event no editor opens: the sample interval silently takes the
                // duration.
                if (vessa::IsSystemEvent(event)) {
                    m.m_SampleInterval = m.m_SampleDuration.AsCString();
                } else {
                    event = EditSampleInterval(m.m_SampleInterval);
                    if (event != SET) m.m_SampleInterval = m.m_SampleDuration.AsCString();
                }
            }
        }
        UpdateDisplays();
    }
    return vessa::MenuResult(event);
}

EDisplayEvents TMeasurementMenu::CorrectOutputReferences() {
    // Inputs name measurements and outputs by 1-based numbers.
    const int number = m_Measurement.m_nIndex + 1;
    const int outputs = m_Measurement.GetOutputCount();
    EDisplayEvents last = EVENT_REFRESH;
    bool quiet = false;  // a notice was left with CANCEL or a system event: no more notices
    for (TMeasurement* other : Measurements) {
        if (!other) continue;
        for (TInput* input : other->m_Inputs) {
            // For example, measurement index 2 is number 3. If it now has 2 outputs, an input
            // pointing at M3.O4 is set to M3.O1; with no outputs, it is set to 0 ("None").
            if (input->m_Measurement.AsInteger() != number || input->m_Output.AsInteger() <= outputs) continue;
            const CString path = input->GetQualifiedMoniker();
            CString now;
            if (outputs == 0) {
                Report.Warning(L"Setting %s reference to None", path);
                input->m_Output = 0;
                now = L"set to \"None\"";
            } else {
                Report.Warning(L"Setting %s reference to M%d.O1", path, number);
                input->m_Output = 1;
                now.Format(L"set to M%d.O1", number);
            }
            // Once quiet, references are still corrected and reported, but no more notices are
            // shown.
            if (quiet) continue;
            last = dorsel.Message(path + L" reference now", now);
            quiet = last == CANCEL || vessa::IsSystemEvent(last);
        }
    }
    // The result is the answer to the last notice shown, or EVENT_REFRESH when none was shown.
    return vessa::MenuResult(last);
}

void TMeasurementMenu::PopulateDevicePort() {
    TSelectionInfo* list = m_Measurement.m_DevicePort.GetSelectionInfo();
    if (!list) return;
    // The list is rebuilt from scratch, with TCP/IP always first and the station protocol ports
    // after it. A property without a selection list is left untouched.
    list->RemoveAll();
    list->AddSelection(L"TCP/IP");
    vessa::AddStationProtocolPorts(*list);
}
