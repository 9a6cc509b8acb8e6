/*
 * Builds the data-log records that put several outputs' readings on one line. A TLogField splits
 * its output's Format into constant texts and NAME, QUAL, VAL or UNITS places; it copies the
 * output's reading on Post, and formats or splits a line by that layout. A TLogRec keeps its
 * fields in sequence order. On each Log call it posts the calling field, and once no enabled
 * measurement still owes a reading for the period, it appends the line stamped with the period's
 * scheduled time and clears every post. TLogRecList keeps the records and their selectable IDs
 * under a read-write lock.
 */
#include "engine/outputs/logrec.h"

#include <algorithm>
#include <mutex>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"

namespace {
// Menus change the default while outputs read it.
std::mutex g_DefaultFormatLock;
constexpr LPCTSTR kNone = L"<None>";
}  // namespace

// ======================= TLogField =======================

const LPCTSTR TLogField::m_szFieldTypes[5] = {L"NONE", L"NAME", L"QUAL", L"VAL", L"UNITS"};

TLogField::TLogField(TOutput& output) : m_Output(output) { Initialize(); }

TLogField::~TLogField() = default;

// Splits on both '<' and '>' and drops the brackets themselves. A non-empty piece matching a field
// name (case-insensitive) becomes that field; anything else is a constant. "<NAME>=<VAL>" gives
// NAME, the constant "=", and VAL.
void TLogField::Initialize() {
    // Clearing first means a second Initialize replaces the layout rather than appending to it.
    Deinitialize();
    const CString format = GetFormat();
    const int n = format.GetLength();
    for (int start = 0; start < n;) {
        int end = start;
        while (end < n && format[end] != L'<' && format[end] != L'>') ++end;
        if (end > start) {
            const CString piece = format.Mid(start, end - start);
            int type = eConst;
            for (int t = eName; t <= eUnits; ++t)
                if (piece.CompareNoCase(m_szFieldTypes[t]) == 0) type = t;
            m_Types.push_back(type);
            m_Texts.push_back(type == eConst ? piece : CString());
        }
        start = end + 1;
    }
}

void TLogField::Deinitialize() {
    m_Types.clear();
    m_Texts.clear();
}

CString TLogField::GetName() const { return m_Output.m_Name.AsCString(); }
CString TLogField::GetRecordID() const { return m_Output.m_RecordID.AsCString(); }
CString TLogField::GetFormat() const { return m_Output.m_Format.AsCString(); }
CString TLogField::GetInterval() const { return m_Output.GetMeasurement().m_Interval.AsCString(); }
CString TLogField::GetTime() const { return m_Output.GetMeasurement().m_Time.AsCString(); }
int TLogField::GetSequence() const { return m_Output.m_Sequence.AsInteger(); }

bool TLogField::FormatIncludesName() const {
    CString format = GetFormat();
    format.MakeUpper();
    // Matches NAME anywhere in the format, even inside constant text.
    return format.Find(L"NAME") >= 0;
}

void TLogField::Post() {
    // A copy taken at post time; Format uses it until the post is cleared.
    m_Data = m_Output.GetData();
    m_bPosted = true;
}

CString TLogField::Format() const {
    CString s;
    for (size_t i = 0; i < m_Types.size(); ++i) {
        switch (m_Types[i]) {
            case eName: s += GetName(); break;
            case eQual: s += m_bPosted ? m_Data.GetQualStr() : CString(L"U"); break;
            case eVal: s += m_bPosted ? CString(m_Data.m_Value.AsCString()) : CString(L"???"); break;
            case eUnits: s += m_Data.m_Units; break;
            default: s += m_Texts[i]; break;
        }
    }
    return s;
}

// For each constant in the layout, removes it and everything before it from line and appends that
// to field; then takes the rest up to the separator. For NAME "=" VAL, the line "T1=5,T2=6" and
// separator ",", field becomes "T1=5" and line becomes "T2=6".
bool TLogField::Parse(CString& line, CString& field, const CString& separator) const {
    field.Empty();
    for (size_t i = 0; i < m_Types.size(); ++i) {
        if (m_Types[i] != eConst) continue;
        const int at = line.Find(m_Texts[i]);
        if (at < 0) {
            Report.Debug(L"Failed field parse: const data not found");
            return false;
        }
        const int cut = at + m_Texts[i].GetLength();
        field += line.Left(cut);
        line = line.Mid(cut);
    }
    if (line.IsEmpty()) return true;
    const int at = separator.IsEmpty() ? -1 : line.Find(separator);
    if (at >= 0) {
        field += line.Left(at);
        line = line.Mid(at + separator.GetLength());
    } else {
        field += line;
        line.Empty();
    }
    return true;
}

// ======================= TLogRec =======================

TLogRec::TLogRec() {
    AddProperties(Pentar.GetDefaultName(), L"Record01", L"00:15:00", L"00:00:00", true);
}

TLogRec::TLogRec(TOutput& output) {
    TMeasurement& m = output.GetMeasurement();
    AddProperties(output.m_Log.AsCString(), output.m_RecordID.AsCString(), m.m_Interval.AsCString(),
                  m.m_Time.AsCString(), false);
}

void TLogRec::AddProperties(const CString& logFile, const CString& id, const CString& interval, const CString& time,
                            bool withOptions) {
    m_LogFile.Init(logFile, L"LogFile", TProperty::metaLogName);
    AddProperty(m_LogFile, TProperty::metaLogName);
    m_RecordID.Init(id, L"RecordID");
    AddProperty(m_RecordID);
    m_Interval.Init(interval, L"Interval", TProperty::metaTimeSpan);
    // Only the default-constructed record offers option lists for Interval and Time.
    AddProperty(m_Interval, TProperty::metaTimeSpan, withOptions ? &g_siIntervals : nullptr);
    m_Time.Init(time, L"Time", TProperty::metaTimeSpan);
    AddProperty(m_Time, TProperty::metaTimeSpan, withOptions ? &g_siTimes : nullptr);
    m_Separator.Init(L",", L"Separator");
    AddProperty(m_Separator);
    m_HangingSeparator.Init(false, L"HangingSeparator");
    AddProperty(m_HangingSeparator, TProperty::metaYesNo);
}

TLogRec::~TLogRec() = default;

TLogField* TLogRec::GetField(int index) const {
    if (index < 0 || index >= NumFields()) return nullptr;
    return m_Fields[static_cast<size_t>(index)];
}

void TLogRec::AddField(TLogField* field) {
    if (!field) return;
    InsertItemSorted(field);
    // The format of the last field added becomes the default.
    SetDefaultFormat(field->GetFormat());
}

void TLogRec::InsertItemSorted(TLogField* field) {
    const int sequence = field->GetSequence();
    size_t at = m_Fields.size();
    while (at > 0 && m_Fields[at - 1]->GetSequence() >= sequence) --at;
    m_Fields.insert(m_Fields.begin() + static_cast<long>(at), field);
}

bool TLogRec::HasField(TLogField* field) const {
    return std::find(m_Fields.begin(), m_Fields.end(), field) != m_Fields.end();
}

void TLogRec::RemoveField(TLogField* field) {
    auto it = std::find(m_Fields.begin(), m_Fields.end(), field);
    if (it != m_Fields.end()) m_Fields.erase(it);
}

void TLogRec::RemoveField(int index) {
    if (index < 0 || index >= NumFields()) return;
    m_Fields.erase(m_Fields.begin() + index);
}

void TLogRec::Sort() {
    // Neighbour swaps: fields of equal sequence keep their order.
    for (size_t end = m_Fields.size(); end > 1; --end) {
        bool swapped = false;
        for (size_t i = 0; i + 1 < end; ++i) {
            if (m_Fields[i]->GetSequence() > m_Fields[i + 1]->GetSequence()) {
                std::swap(m_Fields[i], m_Fields[i + 1]);
                swapped = true;
            }
        }
        if (!swapped) break;
    }
}

int TLogRec::ComputeNextSequence() const {
    // Returns the smallest positive sequence not in use: with 1, 2 and 4 taken it returns 3.
    for (int n = 1;; ++n) {
        bool used = false;
        for (TLogField* f : m_Fields)
            if (f->GetSequence() == n) used = true;
        if (!used) return n;
    }
}

TTime TLogRec::NextScheduledTime(const TTime& t) const {
    return ::NextScheduledTime(t, StrToTimeSpan(m_Interval.AsCString()), StrToTimeSpan(m_Time.AsCString()),
                               TTimeSpan(0), TTimeSpan(0));
}

TTime TLogRec::CurrentScheduledTime(const TTime& t) const {
    const TTimeSpan interval = StrToTimeSpan(m_Interval.AsCString());
    // With no interval, the current scheduled time is t itself.
    if (interval.GetTotalMilliseconds() <= 0) return t;
    return NextScheduledTime(t) - interval;
}

void TLogRec::Log(TLogField* field) {
    // Serialises Log calls on this record, so posting, the completeness check and clearing happen
    // as one step.
    TCriticalLock guard(m_csLog);
    const TTime now = TTime::GetCurrentTime();
    const TTime current = CurrentScheduledTime(now);
    const TTime next = NextScheduledTime(now);

    // Post: the reading belongs to this period, or the output has no later one before the next.
    TOutput& output = field->GetOutput();
    TMeasurement& measurement = output.GetMeasurement();
    // Posts when the output's current sample belongs to this period, or when its next sample falls
    // after the next log time. A field already posted keeps its first post.
    if (measurement.GetTimeOfCurrentSample(output.m_nIndex) == current ||
        measurement.GetTimeOfNextSample(output.m_nIndex) > next) {
        if (field->IsPosted())
            Report.Debug(L"%s: collision with previous post", output.GetFullName());
        else
            field->Post();
    }

    // Complete once no enabled measurement still owes a reading of this period.
    for (TLogField* f : m_Fields) {
        if (f->IsPosted()) continue;
        TOutput& o = f->GetOutput();
        TMeasurement& m = o.GetMeasurement();
        // Returns with the posts kept, so a later Log call completes the line; disabled
        // measurements never hold a line back.
        if (m.IsEnabled() && m.GetTimeOfCurrentSample(o.m_nIndex) < next) return;
    }

    const CString separator = m_Separator.AsCString();
    CString line;
    for (TLogField* f : m_Fields) {
        // Fields of disabled measurements are left out entirely, which shifts the later columns.
        if (!f->GetOutput().GetMeasurement().IsEnabled()) continue;
        line += f->Format();
        line += separator;
    }
    // Drops the trailing separator unless HangingSeparator is set; max keeps the length from going
    // negative.
    if (!line.IsEmpty() && m_HangingSeparator.AsInteger() == 0)
        line = line.Left(std::max(0, line.GetLength() - separator.GetLength()));

    // The list stays locked while the line is appended, so the log cannot be freed under it.
    Pentar.LockRead();
    if (CLogDesc* log = Pentar.GetByName(m_LogFile.AsCString()))
        log->AppendRecord(current.GetTicks(), m_RecordID.AsCString(), line);
    Pentar.UnlockRead();

    for (TLogField* f : m_Fields) f->ClearPosted();
}

CString TLogRec::GetDefaultFormat() {
    // A single default format shared by all records, read and written only under this mutex.
    std::lock_guard<std::mutex> g(g_DefaultFormatLock);
    return m_strDefaultFormat;
}

void TLogRec::SetDefaultFormat(const CString& format) {
    std::lock_guard<std::mutex> g(g_DefaultFormatLock);
    m_strDefaultFormat = format;
}

// ======================= TLogRecList =======================

TLogRecList::TLogRecList() : m_IDs(L"", true, true, false, false) { m_IDs.AddSelection(kNone); }

TLogRecList::~TLogRecList() {
    for (TLogRec* r : m_Records) delete r;
}

// Empty text and the <None> entry are not record IDs.
bool TLogRecList::IsValidRecordID(const CString& id) { return !id.IsEmpty() && id != kNone; }

void TLogRecList::Add(TLogRec* record) {
    if (!record) return;
    m_Lock.LockWrite();
    m_Records.push_back(record);
    m_IDs.AddSelection(record->GetRecordID());
    m_Lock.UnlockWrite();
}

void TLogRecList::Remove(TLogRec* record) {
    m_Lock.LockWrite();
    auto it = std::find(m_Records.begin(), m_Records.end(), record);
    if (it != m_Records.end()) {
        m_Records.erase(it);
        m_IDs.RemoveSelection(record->GetRecordID());
    }
    m_Lock.UnlockWrite();
}

void TLogRecList::RemoveAt(int index) {
    m_Lock.LockWrite();
    if (index >= 0 && index < GetSize()) Remove(m_Records[static_cast<size_t>(index)]);
    m_Lock.UnlockWrite();
}

void TLogRecList::RemoveAll() {
    m_Lock.LockWrite();
    m_Records.clear();
    m_IDs.RemoveAll();
    m_IDs.AddSelection(kNone);
    m_Lock.UnlockWrite();
}

int TLogRecList::FindLocked(const CString& id) const {
    for (size_t i = 0; i < m_Records.size(); ++i)
        if (m_Records[i]->GetRecordID() == id) return static_cast<int>(i);
    return -1;
}

int TLogRecList::Find(const CString& id) {
    m_Lock.LockRead();
    const int i = FindLocked(id);
    m_Lock.UnlockRead();
    return i;
}

TLogRec* TLogRecList::Get(const CString& id) {
    m_Lock.LockRead();
    const int i = FindLocked(id);
    // The pointer is returned after the lock is released.
    TLogRec* r = i < 0 ? nullptr : m_Records[static_cast<size_t>(i)];
    m_Lock.UnlockRead();
    return r;
}

TLogRec* TLogRecList::Get(TLogField* field) {
    TLogRec* found = nullptr;
    m_Lock.LockRead();
    for (TLogRec* r : m_Records)
        if (!found && r->HasField(field)) found = r;
    m_Lock.UnlockRead();
    return found;
}

bool TLogRecList::AddField(TLogField* field) {
    if (!field) {
        Report.Debug(L"NULL field added in TLogRecList::AddField()");
        return false;
    }
    m_Lock.LockWrite();
    const CString id = field->GetRecordID();
    const int i = FindLocked(id);
    // An unknown record ID leaves the field out of every record and returns false.
    if (i >= 0) m_Records[static_cast<size_t>(i)]->AddField(field);
    m_Lock.UnlockWrite();
    if (i < 0) Report.Debug(L"Error: Attempt to add field to non-existant record %s", id);
    return i >= 0;
}

void TLogRecList::RemoveField(TLogField* field) {
    m_Lock.LockWrite();
    for (TLogRec* r : m_Records)
        if (r->HasField(field)) {
            r->RemoveField(field);
            break;
        }
    m_Lock.UnlockWrite();
}

void TLogRecList::Sort(const CString& id) {
    m_Lock.LockWrite();
    const int i = FindLocked(id);
    if (i >= 0) m_Records[static_cast<size_t>(i)]->Sort();
    m_Lock.UnlockWrite();
}

int TLogRecList::ComputeNextSequence(const CString& id) {
    m_Lock.LockRead();
    const int i = FindLocked(id);
    // An unknown record ID gives 1.
    const int n = i < 0 ? 1 : m_Records[static_cast<size_t>(i)]->ComputeNextSequence();
    m_Lock.UnlockRead();
    return n;
}

void TLogRecList::Log(TLogField* field) {
    if (!field) return;
    // The read lock is held through the record's Log, so records cannot be added or removed while
    // a line is written.
    m_Lock.LockRead();
    TLogRec* found = nullptr;
    for (TLogRec* r : m_Records)
        if (!found && r->HasField(field)) found = r;
    if (found)
        found->Log(field);
    else
        Report.Warning(L"Log record %s not found", field->GetRecordID());
    m_Lock.UnlockRead();
}
