/*
 * Implements one output of a measurement: its settings as properties, its current and raw readings
 * guarded by m_csData, its processing steps, its alarms, its output tags, and an optional field in
 * a log record. ProcessData is the main path. Under m_semExecute it copies the reading, runs the
 * steps and the alarms, stores the result, and logs it either through LogRecs or straight into a
 * named log, then passes it to the tags. Changes to the steps, the log field and the properties
 * take the same m_semExecute, so they never overlap a reading in progress. ReadSetup fills the
 * output from XML, and AfterReadSetup must follow it to attach the log field and import the BXP
 * settings.
 */
#include "engine/outputs/output.h"

#include <algorithm>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/outputs/logrec.h"
#include "engine/core/measurement.h"
#include "engine/outputs/outputdctag.h"
#include "engine/outputs/outputtag.h"
#include "engine/outputs/procstep.h"
#include "engine/core/selections.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "setup/selection.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

// How long ProcessData waits for the execute lock before it drops a reading.
constexpr DWORD kExecuteWaitMs = 30000;
// How long SetProperty waits for each of the Setup lock and the execute lock.
constexpr DWORD kPropertyWaitMs = 2000;
constexpr LPCTSTR kNone = L"<None>";
constexpr int kSecondsPerDay = 86400;

// Name and value of every attribute of the element whose start tag was just read.
void ReadAttributes(CXMLSetup& xml, std::vector<std::pair<CString, CString>>& attributes) {
    // Reads name and text pairs until a token is not an attribute name. A name without text ends
    // the loop and is not kept.
    CXMLToken token;
    xml.ReadNextToken(token);
    while (token.GetKind() == CXMLToken::tokAttrName) {
        const CString name = token.m_strText;
        xml.ReadNextToken(token);
        if (token.GetKind() != CXMLToken::tokAttrText) break;
        attributes.emplace_back(name, token.m_strText);
        xml.ReadNextToken(token);
    }
    // An element with children holds no settings of ours.
    if (token.GetKind() == CXMLToken::tokStartTag) xml.SkipToNextStart();
}

// A missing property counts as false.
bool IsTrue(const TPropertyContainer& c, const wchar_t* name) {
    TProperty* p = nullptr;
    return c.GetProperty(name, p) && p && p->AsInteger() != 0;
}

}  // namespace

// ======================= construction =======================

TOutput::TOutput(TMeasurement& owner, const CString& name) : m_Measurement(owner) {
    using P = TProperty;
    m_Name.Init(name, L"Name");
    AddProperty(m_Name);
    m_RightDigits.Init(2, L"RightDigits");
    AddProperty(m_RightDigits);
    m_Units.Init(L"", L"Units");
    AddProperty(m_Units, P::metaDefault, &g_siUnits);
    m_Display.Init(true, L"Display");
    AddProperty(m_Display, P::metaYesNo);
    m_Log.Init(Pentar.GetDefaultName(), L"Log", P::metaLogName);
    AddProperty(m_Log, P::metaLogName);
    m_LogScheduledTime.Init(true, L"LogScheduledTime");
    AddProperty(m_LogScheduledTime, P::metaYesNo);
    m_LoggingInterval.Init(L"00:00:00", L"LoggingInterval");
    AddProperty(m_LoggingInterval, P::metaDefault, &g_siLoggingIntervals);
    m_RecordID.Init(kNone, L"RecordID");
    AddProperty(m_RecordID, P::metaDefault, LogRecs.GetSelectionInfo());
    m_Sequence.Init(1, L"Sequence");
    AddProperty(m_Sequence);
    m_Format.Init(g_siFieldFormats.GetAt(5), L"Format");
    AddProperty(m_Format, P::metaDefault, &g_siFieldFormats);
    m_HIROCInterval.Init(g_siROCSpans.GetAt(0), L"HIROCInterval");
    AddProperty(m_HIROCInterval, P::metaDefault, &g_siROCSpans);
    m_AlarmDeadband.Init(0.0, L"AlarmDeadband");
    AddProperty(m_AlarmDeadband);
    m_AlarmLogging.Init(g_siAlarmLogging.GetAt(0), L"AlarmLogging");
    AddProperty(m_AlarmLogging, P::metaDefault, &g_siAlarmLogging);
    m_IsBXPCurData.Init(true, L"IsBXPCurData");
    AddProperty(m_IsBXPCurData, P::metaYesNo);
    m_WebDisplay.Init(true, L"WebDisplay");
    AddProperty(m_WebDisplay, P::metaYesNo);

    // A new output starts with value 0, undefined quality, no alarm bits and both times at now.
    // The raw reading starts as the same copy.
    const TTime now = TTime::GetCurrentTime();
    m_CurrentData.m_Value = 0.0;
    m_CurrentData.m_TimeStamp = now;
    m_CurrentData.m_TimeTaken = now;
    m_CurrentData.SetID(name);
    m_CurrentData.SetRightDigits(m_RightDigits.AsInteger());
    m_CurrentData.m_Units = m_Units.AsCString();
    m_CurrentData.m_Quality = qualityUndefined;
    m_CurrentData.m_AlarmBits = 0;
    m_RawData = m_CurrentData;

    // The name becomes unique among the station's current-data tags.
    m_pDCTag = new TOutputDCTag(*this);
    // m_Name is read again here, not name, so both readings carry whatever name m_Name holds once
    // the tag exists.
    m_CurrentData.SetID(m_Name.AsCString());
    m_RawData.SetID(m_Name.AsCString());
    g_outputTagProviders.CreateTags(*this);
}

// The log field leaves its record before it is deleted, because records hold their fields without
// owning them.
TOutput::~TOutput() {
    for (TProcStep* step : m_ProcSteps) delete step;
    m_ProcSteps.clear();
    for (TAlarm* alarm : m_Alarms) delete alarm;
    m_Alarms.clear();
    // Each tag leaves its provider's list as it goes.
    for (TOutputTag* tag : m_OutputTags) delete tag;
    m_OutputTags.clear();
    if (m_pLogField) {
        LogRecs.RemoveField(m_pLogField);
        delete m_pLogField;
        m_pLogField = nullptr;
    }
    delete m_pDCTag;
}

// ======================= names =======================

CString TOutput::GetMoniker() const {
    // The moniker is one-based: index 0 gives "O1".
    CString s;
    s.Format(L"O%d", m_nIndex + 1);
    return s;
}

CString TOutput::GetQualifiedMoniker() const { return m_Measurement.GetMoniker() + L"." + GetMoniker(); }

CString TOutput::GetFullName() const { return GetQualifiedMoniker() + L": " + m_Name.AsCString(); }

CString TOutput::GetTitle() const {
    CString s;
    // An asterisk after the moniker marks a measurement that is executing.
    s.Format(L"%s%s: %s", GetQualifiedMoniker(), m_Measurement.IsExecuting() ? L"*" : L"", m_Name.AsCString());
    return s;
}

CString TOutput::GetStatusLine() {
    TCriticalLock g(m_csData);
    // Units are copied into the reading before formatting, so a changed Units setting shows
    // without waiting for a new reading. A trailing "!" marks an alarm.
    m_CurrentData.m_Units = m_Units.AsCString();
    CString s;
    s.Format(L"%s %s", m_CurrentData.FormatData(m_RightDigits.AsInteger()), m_CurrentData.GetQualStr());
    if (m_CurrentData.InAlarm()) s += L"!";
    return s;
}

void TOutput::SetName(const CString& name) {
    // The current-data tag makes the name unique among all tags; the output takes its result.
    if (m_pDCTag) {
        m_pDCTag->SetName(name);
        m_Name = m_pDCTag->GetName();
    } else {
        m_Name = name;
    }
}

// ======================= readings =======================

CSensorData TOutput::GetData() {
    TCriticalLock g(m_csData);
    return m_CurrentData;
}

double TOutput::GetValue() {
    TCriticalLock g(m_csData);
    return m_CurrentData.m_Value.AsDouble();
}

CSensorData TOutput::GetRawData() {
    TCriticalLock g(m_csData);
    return m_RawData;
}

void TOutput::SetData(const CSensorData& data) {
    TCriticalLock g(m_csData);
    m_CurrentData = data;
}

void TOutput::SetRawData(const CSensorData& data) {
    TCriticalLock g(m_csData);
    m_RawData = data;
}

void TOutput::ClearAlarmStatus() {
    TCriticalLock g(m_csData);
    m_CurrentData.m_AlarmBits = 0;
}

void TOutput::ProcessData(CSensorData& data, bool live) {
    // After a 30 s wait the reading is dropped with a warning; nothing is stored, logged or passed
    // to the tags.
    if (!m_semExecute.Lock(kExecuteWaitMs)) {
        Report.Warning(L"Failed %s execution due to lock failure", GetFullName());
        return;
    }
    if (Report.GetFilter() & REPORT_DEBUG) Report.Debug(L"Executing %s, %s", GetFullName(), live ? L"live" : L"scheduled");

    // Readers see the old reading or the new one, never one half made: the work is done on a
    // copy that is stored whole.
    CSensorData reading;
    {
        TCriticalLock g(m_csData);
        // Unless the alarms look at it below, the reading carries the previous alarm state on.
        data.m_AlarmBits = m_CurrentData.m_AlarmBits;
        reading = data;
        reading.SetID(m_Name.AsCString());
        reading.SetRightDigits(m_RightDigits.AsInteger());
        reading.m_Units = m_Units.AsCString();
        // The raw reading is the reading before the processing steps, with this output's name,
        // digits and units applied.
        m_RawData = reading;
    }
    // The steps run on the copy outside m_csData, so readers are not held up while they work.
    for (TProcStep* step : m_ProcSteps) step->Execute(reading);

    // Live readings are only stored: the alarms are not evaluated and nothing is logged. The tags
    // still receive them, with the live flag.
    if (!live) {
        EvaluateAlarms(m_Alarms, reading, live);
        // A record posts the stored reading, so it is stored before it is logged.
        SetData(reading);
        // A reading on the logging interval is always logged. Off the interval, alarm rule entry 1
        // logs every reading in alarm and entry 0 logs each alarm change; any other rule logs only
        // on the interval.
        bool due = OnLoggingInterval(reading.m_TimeStamp);
        if (!due) {
            const CString rule = m_AlarmLogging.AsCString();
            due = (rule == g_siAlarmLogging.GetAt(1) && reading.InAlarm()) ||
                  (rule == g_siAlarmLogging.GetAt(0) && reading.AlarmChange());
        }
        if (due) {
            if (m_pLogField)
                LogRecs.Log(m_pLogField);
            else
                LogReading(reading);
        }
    } else {
        SetData(reading);
    }

    for (TOutputTag* tag : m_OutputTags) tag->ProcessData(reading, live);
    m_semExecute.Unlock();
}

void TOutput::LogReading(CSensorData& reading) {
    // With LogScheduledTime off, the stamp becomes the time taken and the reading is stored again,
    // so the current data shows the same time as the log entry.
    if (m_LogScheduledTime.AsInteger() == 0) {
        reading.m_TimeStamp = reading.m_TimeTaken;
        SetData(reading);
    }
    const CString name = m_Log.AsCString();
    // The list stays locked while the entry is appended, so the log cannot be freed under it.
    Pentar.LockRead();
    CLogDesc* log = Pentar.GetByName(name);
    if (log) log->AppendSensor(m_Name.AsCString(), reading);
    Pentar.UnlockRead();
    // The warning is given after the unlock. An empty name or "<None>" means the output is not
    // logged, so no warning is given.
    if (!log && !name.IsEmpty() && name != kNone) Report.Warning(L"Log not found: %s", name);
}

bool TOutput::OnLoggingInterval() { return OnLoggingInterval(GetData().m_TimeStamp); }

bool TOutput::OnLoggingInterval(const TTime& stamp) const {
    // The interval is in whole seconds, and "00:00:00" makes every reading due. With "00:15:00",
    // 900 s, a stamp of 10:30:00 is 37800 s into the day and is due, while 10:31:00 is not.
    const int seconds = static_cast<int>(StrToMS(m_LoggingInterval.AsCString()) / 1000);
    if (seconds <= 0) return true;
    return stamp.GetSecondsIntoDay() % seconds == 0;
}

// ======================= processing steps =======================

void TOutput::AddProcStep(TProcStep* step) {
    // The execute lock keeps the list from changing while ProcessData walks it.
    if (!step) return;
    m_semExecute.Lock();
    m_ProcSteps.push_back(step);
    m_semExecute.Unlock();
}

bool TOutput::DeleteProcStep(int index) {
    // An index out of range returns false before any lock is taken.
    if (index < 0 || index >= static_cast<int>(m_ProcSteps.size())) return false;
    m_semExecute.Lock();
    delete m_ProcSteps[static_cast<size_t>(index)];
    m_ProcSteps.erase(m_ProcSteps.begin() + index);
    m_semExecute.Unlock();
    return true;
}

// ======================= log records and logs =======================

void TOutput::DeleteLogField() {
    if (!m_pLogField) return;
    // Out of the record first (its lock), then gone under the execute lock: never while a
    // reading of this output is logged through it.
    LogRecs.RemoveField(m_pLogField);
    m_semExecute.Lock();
    delete m_pLogField;
    m_pLogField = nullptr;
    m_semExecute.Unlock();
}

// The old field is always dropped. A new one is made only when the record exists, and it is
// deleted again if the record refuses it.
void TOutput::OnChangeRecordID() {
    DeleteLogField();
    if (LogRecs.Find(m_RecordID.AsCString()) == -1) return;
    m_semExecute.Lock();
    m_pLogField = new TLogField(*this);
    if (!LogRecs.AddField(m_pLogField)) {
        delete m_pLogField;
        m_pLogField = nullptr;
    }
    m_semExecute.Unlock();
}

void TOutput::RemoveFromLogRecord() {
    if (!m_pLogField) return;
    DeleteLogField();
    m_semExecute.Lock();
    m_RecordID = kNone;
    m_semExecute.Unlock();
}

// The output joins the record with the given format and the next free sequence number. The result
// says whether the field was accepted.
bool TOutput::AddToLogRecord(const CString& record, const CString& format) {
    if (LogRecs.Find(record) == -1) return false;
    // An output is in one record at most: a field left in the old one would outlive the output.
    DeleteLogField();
    m_semExecute.Lock();
    m_RecordID = record;
    m_Format = format;
    m_Sequence = LogRecs.ComputeNextSequence(record);
    m_pLogField = new TLogField(*this);
    if (!LogRecs.AddField(m_pLogField)) {
        delete m_pLogField;
        m_pLogField = nullptr;
    }
    const bool added = m_pLogField != nullptr;
    m_semExecute.Unlock();
    return added;
}

// The read lock keeps the record from being removed while its file name is read. A record that is
// not found gives an empty name, and "<None>" also becomes empty.
CString TOutput::GetLogFile() {
    CString file;
    LogRecs.LockRead(INFINITE);
    if (m_pLogField) {
        if (TLogRec* record = LogRecs.Get(m_pLogField->GetRecordID())) file = record->m_LogFile.AsCString();
    } else {
        file = m_Log.AsCString();
    }
    LogRecs.UnlockRead();
    return file == kNone ? CString() : file;
}

bool TOutput::IsLogged() { return !GetLogFile().IsEmpty(); }

// The list holds "00:00:00", then each multiple of the measurement interval, up to a day, that
// divides a day evenly. For 600 s, 2400 is kept (36 per day) but 3000 is not, and the last entry
// is "24:00:00". A non-positive interval leaves only "00:00:00".
void TOutput::PopulateLoggingIntervalList() {
    TSelectionInfo* list = m_LoggingInterval.GetSelectionInfo();
    if (!list) return;
    list->RemoveAll();
    list->push_back(L"00:00:00");
    const int64_t s = StrToMS(m_Measurement.m_Interval.AsCString()) / 1000;
    if (s <= 0) return;
    for (int64_t t = s; t <= kSecondsPerDay; t += s) {
        if (kSecondsPerDay % t != 0) continue;
        CString entry;
        entry.Format(L"%02d:%02d:%02d", static_cast<int>(t / 3600), static_cast<int>(t / 60 % 60),
                     static_cast<int>(t % 60));
        list->push_back(entry);
    }
}

// A value missing from the rebuilt list is reset to "00:00:00" and false is returned. Without a
// list, the value stands and true is returned.
bool TOutput::ValidateLoggingInterval() {
    PopulateLoggingIntervalList();
    TSelectionInfo* list = m_LoggingInterval.GetSelectionInfo();
    if (list && list->FindIndex(m_LoggingInterval.AsCString()) == -1) {
        m_LoggingInterval = L"00:00:00";
        return false;
    }
    return true;
}

// ======================= recording =======================

void TOutput::OnRecordingStart() {
    const CString name = GetFullName();
    // The steps take the output's full name, and the alarm bits are cleared before recording
    // begins.
    for (TProcStep* step : m_ProcSteps) step->SetName(name);
    ClearAlarmStatus();
    for (TOutputTag* tag : m_OutputTags) tag->OnRecordingStart();
}

void TOutput::OnRecordingStop() {
    for (TOutputTag* tag : m_OutputTags) tag->OnRecordingStop();
}

// ======================= setup =======================

bool TOutput::ReadSetup(CXMLSetup& xml) {
    CXMLToken token;
    xml.ReadNextToken(token);
    // Each branch consumes its whole element, so the next token read is the following sibling or
    // the end tag.
    while (token.GetKind() == CXMLToken::tokStartTag) {
        const CString tag = token.m_strText;
        if (tag == GetSetupTag()) {
            TPropertyContainer::ReadSetup(xml);
            SetName(m_Name.AsCString());
        } else if (tag == L"ProcSteps") {
            for (xml.ReadNextToken(token); token.GetKind() == CXMLToken::tokStartTag; xml.ReadNextToken(token)) {
                // Every step is created as "Slope-Offset", then takes whatever its own setup says.
                auto* step = new TProcStep(L"Slope-Offset");
                step->ReadSetup(xml);
                m_ProcSteps.push_back(step);
            }
        } else if (tag == L"OutputTags" || tag == L"TelemetryTags") {
            for (xml.ReadNextToken(token); token.GetKind() == CXMLToken::tokStartTag; xml.ReadNextToken(token)) {
                const CString child = token.m_strText;
                auto it = std::find_if(m_OutputTags.begin(), m_OutputTags.end(),
                                       [&](TOutputTag* t) { return t->GetSetupTag() == child; });
                // Child elements are matched to the existing tags by setup tag; an unmatched child
                // other than "BXP" is skipped.
                if (it != m_OutputTags.end()) {
                    (*it)->ReadSetup(xml);
                } else if (child == L"BXP") {
                    std::vector<std::pair<CString, CString>> attributes;
                    ReadAttributes(xml, attributes);
                    for (const auto& [name, text] : attributes) {
                        // A name met again (in any case) takes the new value: the list forgets
                        // a property it replaces.
                        TProperty* p = nullptr;
                        const bool known = GetProperty(L"BXP_" + name, p) && p;
                        if (!known) p = new TProperty(L"BXP_" + name);
                        // The text after the last '#' is the value's type flags and the text
                        // before it is the value. Text without '#' is stored as plain text, and
                        // non-numeric flags read as 0, which stores the value as text.
                        const int hash = text.ReverseFind(L'#');
                        if (hash < 0) {
                            *p = text;
                        } else {
                            const unsigned int type = static_cast<unsigned int>(_wtoi(text.Mid(hash + 1).c_str()));
                            const CString value = text.Left(hash);
                            p->SetType(type);
                            if (type & TValue::TypeInt)
                                *p = _wtoi(value.c_str());
                            else if (type & TValue::TypeDouble)
                                *p = WcsToD(value.c_str(), nullptr);
                            else
                                *p = value;
                        }
                        // Lives with the output, never written back.
                        if (!known) m_Properties.Add(*p, TProperty::attrNotWritten | TProperty::attrOwned);
                    }
                } else {
                    Report.Debug(L"Discarding settings for tag: %s", child);
                    xml.SkipToNextStart();
                }
            }
        } else if (tag == L"Alarms") {
            for (xml.ReadNextToken(token); token.GetKind() == CXMLToken::tokStartTag; xml.ReadNextToken(token)) {
                auto* alarm = new TAlarm(*this);
                alarm->ReadSetup(xml);
                m_Alarms.push_back(alarm);
            }
        } else {
            Report.Debug(L"Unexpected output tag \"%s\". Skipping.", tag);
            xml.SkipToNextStart();
        }
        xml.ReadNextToken(token);
    }
    return true;
}

void TOutput::AfterReadSetup() {
    // If the record refuses the field, the ID is cleared to an empty string. The tags run before
    // the BXP import, which writes into their properties.
    if (TLogRecList::IsValidRecordID(m_RecordID.AsCString())) {
        DeleteLogField();
        m_pLogField = new TLogField(*this);
        if (!LogRecs.AddField(m_pLogField)) {
            m_RecordID = L"";
            delete m_pLogField;
            m_pLogField = nullptr;
        }
    }
    for (TOutputTag* tag : m_OutputTags) tag->AfterReadSetup();
    ImportBXPSettings();
}

void TOutput::ImportBXPSettings() {
    auto get = [this](const wchar_t* name) {
        TProperty* p = nullptr;
        return GetProperty(name, p) ? p : nullptr;
    };
    // Alarms are imported only when both BXP flags are true. Each imported alarm is added to any
    // alarms already present; none are replaced.
    if (IsTrue(*this, L"BXP_BXPEnabled") && IsTrue(*this, L"BXP_AlarmsEnabled")) {
        if (TProperty* deadband = get(L"BXP_Deadband")) {
            const double d = deadband->AsDouble();
            // The deadband is taken when there are no alarms yet, or when it is smaller than the
            // current one.
            if (m_Alarms.empty() || d < m_AlarmDeadband.AsDouble()) m_AlarmDeadband = d;
        }
        auto addAlarm = [this](int type, double threshold) {
            auto* alarm = new TAlarm(*this);
            alarm->m_Type = g_siAlarmTypes.GetAt(type);
            alarm->m_Threshold = threshold;
            m_Alarms.push_back(alarm);
        };
        TProperty* hiMode = get(L"BXP_HiMode");
        TProperty* hiLimit = get(L"BXP_HiLimit");
        if (hiMode && hiLimit && (hiMode->AsCString() == L"Above" || hiMode->AsCString() == L"Both"))
            addAlarm(TAlarm::eHiLimit, hiLimit->AsDouble());
        TProperty* lowMode = get(L"BXP_LowMode");
        TProperty* lowLimit = get(L"BXP_LowLimit");
        if (lowMode && lowLimit && (lowMode->AsCString() == L"Below" || lowMode->AsCString() == L"Both"))
            addAlarm(TAlarm::eLowLimit, lowLimit->AsDouble());
        TProperty* rocMode = get(L"BXP_ROCMode");
        TProperty* rocMagnitude = get(L"BXP_ROCMagnitude");
        TProperty* rocFixed = get(L"BXP_ROCFixedInterval");
        // A rate-of-change alarm needs all three properties and the mode "Above". A nonzero fixed
        // interval selects span entry 1, otherwise entry 0.
        if (rocMode && rocMagnitude && rocFixed && rocMode->AsCString() == L"Above") {
            addAlarm(TAlarm::eHiROC, rocMagnitude->AsDouble());
            m_HIROCInterval = g_siROCSpans.GetAt(rocFixed->AsInteger() != 0 ? 1 : 0);
        }
    }
    TProperty* prefix = get(L"BXP_PrefixPhrase");
    TProperty* suffix = get(L"BXP_SuffixPhrase");
    // Both phrases must be present. They then go to every tag that has these properties.
    if (prefix && suffix) {
        for (TOutputTag* tag : m_OutputTags) {
            TProperty* p = nullptr;
            if (tag->GetProperty(L"PrefixPhrase", p) && p) *p = CString(prefix->AsCString());
            if (tag->GetProperty(L"SuffixPhrase", p) && p) *p = CString(suffix->AsCString());
        }
    }
}

bool TOutput::WriteSetup(CXMLSetup& xml) {
    xml.WriteStartTag(L"<Output>");
    // The result reflects only the properties. The three lists are always written, even when
    // empty.
    const bool ok = TPropertyContainer::WriteSetup(xml);
    xml.WriteStartTag(L"<ProcSteps>");
    for (TProcStep* step : m_ProcSteps) step->WriteSetup(xml);
    xml.WriteEndTag(L"</ProcSteps>");
    xml.WriteStartTag(L"<OutputTags>");
    for (TOutputTag* tag : m_OutputTags) tag->WriteSetup(xml);
    xml.WriteEndTag(L"</OutputTags>");
    xml.WriteStartTag(L"<Alarms>");
    for (TAlarm* alarm : m_Alarms) alarm->WriteSetup(xml);
    xml.WriteEndTag(L"</Alarms>");
    xml.WriteEndTag(L"</Output>");
    return ok;
}

void TOutput::Copy(TOutput& other) {
    for (TProcStep* step : m_ProcSteps) delete step;
    m_ProcSteps.clear();
    for (TAlarm* alarm : m_Alarms) delete alarm;
    m_Alarms.clear();
    // The old field is removed here because the copied RecordID is attached afresh by
    // OnChangeRecordID at the end.
    if (m_pLogField) {
        LogRecs.RemoveField(m_pLogField);
        delete m_pLogField;
        m_pLogField = nullptr;
    }
    TPropertyContainer::Copy(other);
    for (TProcStep* theirs : other.m_ProcSteps) {
        auto* step = new TProcStep(L"Slope-Offset");
        step->Copy(*theirs);
        m_ProcSteps.push_back(step);
    }
    for (TAlarm* theirs : other.m_Alarms) {
        // Copied alarms belong to this output, not the other.
        auto* alarm = new TAlarm(*this);
        alarm->Copy(*theirs);
        m_Alarms.push_back(alarm);
    }
    // Tags are paired by position; tags beyond the shorter list are left as they are.
    for (size_t i = 0; i < m_OutputTags.size() && i < other.m_OutputTags.size(); ++i)
        m_OutputTags[i]->Copy(*other.m_OutputTags[i]);
    OnChangeRecordID();
}

ESetupPropertyError TOutput::SetProperty(TProperty& property, const TValue& value) {
    // The Setup lock is taken before the execute lock and released after it. A timeout on either
    // returns its error without changing the property.
    if (!Setup.LockWrite(kPropertyWaitMs)) return SPE_SetupLocked;
    if (!m_semExecute.Lock(kPropertyWaitMs)) {
        Setup.UnlockWrite();
        return SPE_CannotLockExecution;
    }
    property.Update(value);
    if (&property == &m_Name) {
        SetName(m_Name.AsCString());
    } else if (&property == &m_RecordID) {
        const CString id = m_RecordID.AsCString();
        // A valid ID that has no record yet creates a new record from this output's settings
        // before the field is attached.
        if (TLogRecList::IsValidRecordID(id) && LogRecs.Find(id) == -1) LogRecs.Add(new TLogRec(*this));
        OnChangeRecordID();
    } else if (&property == &m_Sequence) {
        LogRecs.Sort(m_RecordID.AsCString());
    } else if (&property == &m_Format) {
        if (m_pLogField) {
            // The field reparses its tokens so the next line uses the new format.
            m_pLogField->Deinitialize();
            m_pLogField->Initialize();
        }
    }
    m_semExecute.Unlock();
    Setup.UnlockWrite();
    return SPE_OK;
}

ESetupPropertyError TOutput::SetProperty(const CString& name, const TValue& value) {
    TProperty* property = nullptr;
    if (!GetProperty(name, property) || !property) return SPE_PropertyNotFound;
    return SetProperty(*property, value);
}

bool IsOutput(const CString& name) {
    // Names are compared without regard to case across every measurement; null entries are
    // skipped.
    for (TMeasurement* m : Measurements) {
        if (!m) continue;
        for (TOutput* output : m->m_Outputs)
            if (output && name.CompareNoCase(output->m_Name.AsCString()) == 0) return true;
    }
    return false;
}
