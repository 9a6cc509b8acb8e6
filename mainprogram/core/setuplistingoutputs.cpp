// The setup listing's output tables: the outputs of one measurement side by side, with their
// processing steps, alarms and the settings of every output tag.
#include <algorithm>
#include <wchar.h>

#include "alert/alerttag.h"
#include "base/services/paths.h"
#include "base/services/report.h"
#include "engine/core/measurement.h"
#include "engine/core/selections.h"
#include "engine/outputs/alarm.h"
#include "engine/outputs/logrec.h"
#include "engine/outputs/output.h"
#include "engine/outputs/outputtag.h"
#include "engine/outputs/procstep.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/core/setuplisting.h"
#include "modbus/mbmgr.h"
#include "modbus/mbselections.h"
#include "satellite/corvanelists.h"
#include "satellite/corvanetag.h"
#include "satellite/randomtag.h"
#include "satellite/selftimedtag.h"
#include "serialprotocol/bxptelemetry.h"
#include "serialprotocol/halvet.h"
#include "setupmenus/modbustag.h"
#include "telemetry/telemetrytag.h"

namespace {

// Row counts of each block. Each must equal the number of labels that Labels adds for that block.
// For example, a step block has 3 lookup, 6 polynomial and 5 slope-offset/Steinhart-Hart labels,
// which makes 14.
constexpr int kBasicRows = 12;
constexpr int kStepRows = 14;
constexpr int kAlarmRows = 2;
constexpr int kALERTRows = 10;
constexpr int kModbusRows = 7;
constexpr int kSelfTimedRows = 5;
constexpr int kRandomRows = 6;
constexpr int kTelemetryRows = 6;
constexpr int kBXPRows = 3;

// eTagBXP and eTagTelemetry tags get a block per distinct title. ALERT, Modbus and Corvane tags
// share fixed blocks.
enum ETagKind { eTagBXP, eTagALERT, eTagModbus, eTagCorvane, eTagTelemetry, eTagUnknown };

// The kind of an output tag, by its setup tag.
ETagKind KindOf(const CString& tag) {
    // ConnectionNames entries 1 to 6 are tried first as case-insensitive prefixes, so a match
    // there decides BXP before any other rule. The length check keeps Left from being compared
    // with a shorter tag.
    for (int c = 1; c <= 6; ++c) {
        const CString name = ConnectionNames[c];
        if (tag.GetLength() >= name.GetLength() && tag.Left(name.GetLength()).CompareNoCase(name) == 0)
            return eTagBXP;
    }
    // The ALERT and telemetry prefixes are compared with their case intact. Modbus, Corvane and
    // LAN must match the whole tag. For example, "GPRS2" counts as telemetry unless a connection
    // name already matched it.
    if (tag.Left(5) == L"ALERT") return eTagALERT;
    if (tag == L"Modbus") return eTagModbus;
    if (tag == L"Corvane") return eTagCorvane;
    if (tag.Left(7) == L"Iridium" || tag.Left(4) == L"GPRS" || tag == L"LAN") return eTagTelemetry;
    return eTagUnknown;
}

// firstRow is zero until Plan places the group after the random block.
struct TGroup {
    CString title;
    ETagKind kind;
    int firstRow = 0;
};

CString Display(const TProperty& p) { return TSetupListing::DisplayText(p); }

CString Int(int value) {
    CString text;
    text.Format(L"%d", value);
    return text;
}

// The row layout of one measurement's output table: the basic rows, the step tables, the alarm
// tables, the HIROC and deadband lines, the ALERT, Modbus, self-timed and random tables, then
// the groups in the order their titles were first met.
struct TLayout {
    // steps and alarms are the largest counts found on any non-skipped output, so every column has
    // enough rows for the longest list.
    int steps = 0, alarms = 0;
    bool modbus = false;
    int stepRow = 0, alarmRow = 0, hirocRow = 0, deadbandRow = 0, alertRow = 0, modbusRow = 0, selfTimedRow = 0,
        randomRow = 0, groupRow = 0, rows = 0;
    std::vector<TGroup> groups;

    // Finds a group by exact title, which keeps titles unique. Returns nullptr when the title has
    // not been registered.
    TGroup* Find(const CString& title) {
        for (TGroup& g : groups)
            if (g.title == title) return &g;
        return nullptr;
    }
};

// Only output index 2 of a vibrating wire measurement with temperature compensation off is
// skipped. Plan and WriteOutputs both use this test, so the layout and the filled cells agree.
bool Skipped(const TMeasurement& m, int output) {
    return m.GetType() == eVibratingWire && output == 2 && m.m_TempCompensation.AsInteger() == 0;
}

// Computes the row layout before any cell is written. For example, with at most 2 steps, 1 alarm,
// Modbus on and no groups: steps start at 12, alarms at 40, HIROC at 42, deadband at 43, ALERT at
// 44, Modbus at 54, self-timed at 61, random at 66, and the table has 72 rows.
TLayout Plan(TMeasurement& m) {
    TLayout l;
    // The Modbus block is included when there is any Modbus port or the TCP server is enabled.
    l.modbus = MBMgr.GetPortCount() > 0 || MBMgr.m_TcpServer.m_Enable.AsInteger() != 0;
    for (int o = 0; o < m.GetOutputCount(); ++o) {
        if (Skipped(m, o)) continue;
        TOutput& out = *m.m_Outputs[static_cast<size_t>(o)];
        l.steps = std::max(l.steps, static_cast<int>(out.m_ProcSteps.size()));
        l.alarms = std::max(l.alarms, static_cast<int>(out.m_Alarms.size()));
        for (TOutputTag* tag : out.m_OutputTags) {
            const CString title = tag->GetSetupTag();
            const ETagKind kind = KindOf(title);
            // Groups are added in the order their titles are first met across outputs and tags. A
            // title that appears again reuses its first group.
            if ((kind == eTagBXP || kind == eTagTelemetry) && !l.Find(title)) l.groups.push_back({title, kind});
        }
    }
    int row = kBasicRows;
    l.stepRow = row;
    row += l.steps * kStepRows;
    l.alarmRow = row;
    row += l.alarms * kAlarmRows;
    l.hirocRow = row++;
    l.deadbandRow = row++;
    l.alertRow = row;
    row += kALERTRows;
    l.modbusRow = row;
    // Without Modbus, no rows are reserved, so modbusRow equals selfTimedRow.
    if (l.modbus) row += kModbusRows;
    l.selfTimedRow = row;
    row += kSelfTimedRows;
    l.randomRow = row;
    row += kRandomRows;
    l.groupRow = row;
    for (TGroup& g : l.groups) {
        g.firstRow = row;
        // BXP groups take 3 rows and telemetry groups take 6.
        row += g.kind == eTagBXP ? kBXPRows : kTelemetryRows;
    }
    l.rows = row;
    return l;
}

// Produces labels in exactly the row order computed by Plan, block by block. Any change to one
// must be matched in the other.
std::vector<CString> Labels(const TLayout& l) {
    std::vector<CString> labels = {L" Output ID:", L" Name: ", L" Units: ", L" RightDigits: ", L" Display: ",
                                   L" LogDir: ", L" LogName: ", L" LoggingInterval: ", L" RecordID: ",
                                   L" Sequence: ", L" Format: ", L" IsBXPCurData: "};
    for (int s = 0; s < l.steps; ++s) {
        for (const wchar_t* label : {L" StepType: ", L" LookupMethod: ", L" LookupFile: "}) labels.emplace_back(label);
        for (int k = 0; k < 6; ++k) labels.push_back(L" PolyConst" + Int(k) + L": ");
        for (const wchar_t* label : {L" Slope: ", L" Offset: ", L" A: ", L" B: ", L" C: "}) labels.emplace_back(label);
    }
    for (int a = 0; a < l.alarms; ++a) {
        labels.emplace_back(L" AlarmType: ");
        labels.emplace_back(L" Threshold: ");
    }
    labels.emplace_back(L" HIROCInterval:");
    labels.emplace_back(L" AlarmDeadband:");
    for (const wchar_t* label : {L" ALERT_ID: ", L" TxInterval: ", L" TxEvent: ", L" HiROCInterval: ",
                                 L" Threshold: ", L" Override: ", L" Min: ", L" Max: ", L" TxLimit: ",
                                 L" HoldOffSec: "})
        labels.emplace_back(label);
    if (l.modbus)
        for (const wchar_t* label : {L" BaseRegister: ", L" Type: ", L" ValueType: ", L" MSW: ", L" Min: ", L" Max: ",
                                     L" LiveReading: "})
            labels.emplace_back(label);
    for (const wchar_t* label : {L" Content: ", L" Interval: ", L" Time: ", L" NumVals: ", L" Sequence: "})
        labels.emplace_back(label);
    for (const wchar_t* label : {L" Content: ", L" Interval: ", L" Time: ", L" NumVals: ", L" Sequence: ",
                                 L" TxAlarmMode: "})
        labels.emplace_back(label);
    for (const TGroup& g : l.groups) {
        if (g.kind == eTagBXP)
            for (const wchar_t* label : {L" TxAlarmMode: ", L" PrefixPhrase: ", L" SuffixPhrase: "})
                labels.emplace_back(label);
        else
            for (const wchar_t* label : {L" TxContent: ", L" DataInterval: ", L" DataTime: ", L" NumVals: ",
                                         L" Sequence: ", L" TxAlarmMode: "})
                labels.emplace_back(label);
    }
    return labels;
}

// Rows 0 to 11 are the basic block, in the same order as its first 12 labels.
void FillBasic(TListingTable& t, int c, TMeasurement& m, TOutput& out) {
    t.Set(0, c, out.GetQualifiedMoniker());
    t.Set(1, c, out.m_Name.AsCString().IsEmpty() ? Display(m.m_MeasName) : Display(out.m_Name));
    t.Set(2, c, Display(out.m_Units));
    t.Set(3, c, Display(out.m_RightDigits));
    t.Set(4, c, Display(out.m_Display));
    // With a valid record ID, the record, sequence and format rows are filled. Otherwise the log
    // directory, log name and interval rows are filled, so each output shows one of the two sets.
    if (TLogRecList::IsValidRecordID(Display(out.m_RecordID))) {
        t.Set(8, c, Display(out.m_RecordID));
        t.Set(9, c, Display(out.m_Sequence));
        t.Set(10, c, Display(out.m_Format));
    } else {
        CString folder = L"None", name = L"None";
        // A log found by partial name match is split into its folder and file name. If none is
        // found, both cells show "None".
        if (CLogDesc* log = Pentar.GetByPartialMatch(Display(out.m_Log))) {
            const CString file = log->GetName();
            folder = Path::GetDirectory(file);
            name = Path::GetFileName(file);
        }
        t.Set(5, c, folder);
        t.Set(6, c, name);
        t.Set(7, c, Display(out.m_LoggingInterval));
    }
    t.Set(11, c, Display(out.m_IsBXPCurData));
}

// row is the first row of a 14-row step block. The offsets inside it are 0 for the type, 1–2 for
// lookup, 3–8 for polynomial constants, 9–10 for slope and offset, and 11–13 for Steinhart-Hart.
void FillStep(TListingTable& t, int row, int c, const TProcStep& step) {
    const int type = step.GetType();
    if (type == TProcStep::eNone) return;
    t.Set(row, c, Display(step.m_ProcType));
    switch (type) {
        case TProcStep::eLookup:
            t.Set(row + 1, c, Display(step.m_Method));
            t.Set(row + 2, c, Display(step.m_DataFile));
            break;
        case TProcStep::ePoly: {
            const TProperty* k[] = {&step.m_k0, &step.m_k1, &step.m_k2, &step.m_k3, &step.m_k4, &step.m_k5};
            for (int i = 0; i < 6; ++i) t.Set(row + 3 + i, c, Display(*k[i]));
            break;
        }
        case TProcStep::eSlopeOffset:
            t.Set(row + 9, c, Display(step.m_Slope));
            t.Set(row + 10, c, Display(step.m_Offset));
            break;
        case TProcStep::eSteinhartHart:
            t.Set(row + 11, c, Display(step.m_A));
            t.Set(row + 12, c, Display(step.m_B));
            t.Set(row + 13, c, Display(step.m_C));
            break;
        // These types fill only the type row.
        case TProcStep::eInvert:
        case TProcStep::eBasic: break;
        default:
            Report.Debug(L"Unhandled processing type %s in formatted setup", step.m_ProcType.AsCString().GetString());
            break;
    }
}

// Places one tag's settings in the block chosen by its kind. known becomes true only when the
// tag's object has the class that kind expects. A failed cast or an unknown kind leads to the
// debug message.
void FillTag(TListingTable& t, TLayout& l, int c, TOutputTag& tag) {
    const CString title = tag.GetSetupTag();
    const ETagKind kind = KindOf(title);
    bool known = false;
    switch (kind) {
        case eTagBXP:
            if (auto* bxp = dynamic_cast<TBXPTelemetry*>(&tag)) {
                known = true;
                // Relies on Plan having registered this title for an output in the same column.
                const int row = l.Find(title)->firstRow;
                // A disabled BXP tag is still counted as known, but its cells stay empty.
                if (bxp->IsEnabled()) {
                    t.Set(row, c, Display(bxp->TxAlarmMode));
                    t.Set(row + 1, c, Display(bxp->PrefixPhrase));
                    t.Set(row + 2, c, Display(bxp->SuffixPhrase));
                }
            }
            break;
        case eTagALERT:
            if (auto* a = dynamic_cast<TALERTTag*>(&tag)) {
                known = true;
                const int r = l.alertRow;
                t.Set(r, c, Display(a->ALERT_ID));
                t.Set(r + 1, c, Display(a->TxInterval));
                t.Set(r + 2, c, Display(a->TxEvent));
                t.Set(r + 3, c, Display(a->HIROCInterval));
                t.Set(r + 4, c, Display(a->Threshold));
                t.Set(r + 5, c, TSetupListing::YesNo(a->Override.AsInteger()));
                t.Set(r + 6, c, Display(a->Min));
                t.Set(r + 7, c, Display(a->Max));
                t.Set(r + 8, c, TSetupListing::YesNo(a->TxLimit.AsInteger()));
                t.Set(r + 9, c, Display(a->HoldOffSec));
            }
            break;
        case eTagModbus:
            if (auto* mb = dynamic_cast<TModbusOutputTag*>(&tag)) {
                known = true;
                // known is set first, so a Modbus tag without a Modbus block is ignored without
                // producing a debug message.
                if (!l.modbus) break;  // no port or server would serve it
                const int r = l.modbusRow;
                t.Set(r, c, Display(mb->m_BaseRegister));
                t.Set(r + 1, c, g_siRegisterTypes.GetAt(mb->m_Type.AsInteger()));
                t.Set(r + 2, c, g_siValueTypes.GetAt(mb->m_ValueType.AsInteger()));
                t.Set(r + 3, c, g_siMSWTypes.GetAt(mb->m_MSW.AsInteger()));
                t.Set(r + 4, c, Display(mb->m_Min));
                t.Set(r + 5, c, Display(mb->m_Max));
                t.Set(r + 6, c, TSetupListing::YesNo(mb->m_LiveReading.AsInteger()));
            }
            break;
        case eTagCorvane:
            if (auto* cv = dynamic_cast<TCorvaneTag*>(&tag)) {
                known = true;
                // A Corvane tag fills both the self-timed block and the random block.
                TSelfTimedTag& st = cv->GetSelfTimedTag();
                const EDataContents content = st.GetDataContent();
                int r = l.selfTimedRow;
                t.Set(r, c, g_siCorvaneDataContent.GetAt(content));
                // Interval, offset and value count appear only for individual content. The
                // sequence appears for any content except exclusion.
                if (content != eExclude) {
                    if (content == eIndividual) {
                        t.Set(r + 1, c, st.GetSchedInterval());
                        t.Set(r + 2, c, st.GetSchedOffset());
                        t.Set(r + 3, c, Int(st.GetNumVals()));
                    }
                    t.Set(r + 4, c, Int(st.GetSequence()));
                }
                TRandomTag& rt = cv->GetRandomTag();
                r = l.randomRow;
                t.Set(r, c, Display(rt.TxContent));
                if (rt.GetDataContent() != eExcludeRT) {
                    t.Set(r + 1, c, Display(rt.DataInterval));
                    t.Set(r + 2, c, Display(rt.DataTime));
                    t.Set(r + 3, c, Int(rt.GetNumVals()));
                    t.Set(r + 4, c, Display(rt.Sequence));
                    t.Set(r + 5, c, rt.TxAlarmMode.AsCString());
                }
            }
            break;
        case eTagTelemetry:
            if (auto* tt = dynamic_cast<TTelemetryTag*>(&tag)) {
                known = true;
                const int r = l.Find(title)->firstRow;
                const ETxContent content = tt->GetDataContent();
                t.Set(r, c, g_siDataContent.GetAt(content));
                // This follows the same rule as the self-timed block: individual content adds
                // interval, time and count, and any non-excluded content adds the sequence and the
                // alarm mode.
                if (content != TxContentExclude) {
                    if (content == TxContentIndividual) {
                        t.Set(r + 1, c, Display(tt->DataInterval));
                        t.Set(r + 2, c, Display(tt->DataTime));
                        t.Set(r + 3, c, Int(tt->NumVals.AsInteger()));
                    }
                    t.Set(r + 4, c, Int(tt->Sequence.AsInteger()));
                    t.Set(r + 5, c, g_siTxAlarmMode.GetAt(tt->GetTxAlarmMode()));
                }
            }
            break;
        case eTagUnknown: break;
    }
    // Reported at debug level only, so an unhandled tag does not stop the listing.
    if (!known) Report.Debug(L"Unhandled telemetry tag type %s in formatted setup", title.GetString());
}

}  // namespace

// Plans the layout, builds the labeled table, attaches the headings, fills each output's column,
// then prints the table. An out-of-range index writes nothing and returns true.
bool TSetupListing::WriteOutputs(TFormattedFile& out, int measurement) {
    if (measurement < 0 || measurement >= static_cast<int>(Measurements.size())) return true;
    out.SetPairWidth(30);
    out.SetColumnWidth(16);
    TMeasurement& m = *Measurements[static_cast<size_t>(measurement)];
    CString line;
    line.Format(L"MEASUREMENT #%d OUTPUT SETUP", measurement + 1);
    out.WriteLine(line);

    TLayout l = Plan(m);
    TListingTable t(m.GetOutputCount(), Labels(l));
    // Step and alarm headings are added only when those blocks have at least one row.
    if (l.steps > 0) t.SetHeading(l.stepRow, L" -- Processing Step Settings --");
    if (l.alarms > 0) t.SetHeading(l.alarmRow, L" -- Alarm Settings --");
    t.EndGroup(l.hirocRow);
    t.SetHeading(l.alertRow, L" -- ALERT Settings --");
    if (l.modbus) t.SetHeading(l.modbusRow, L" -- Modbus Settings --");
    t.SetHeading(l.selfTimedRow, L" -- SelfTimed Settings --");
    t.SetHeading(l.randomRow, L" -- Random Settings --");
    // Each group heading is built from its title. For example, a title of "LAN" gives " -- LAN
    // Settings --".
    for (const TGroup& g : l.groups) t.SetHeading(g.firstRow, L" -- " + g.title + L" Settings --");

    for (int c = 0; c < m.GetOutputCount(); ++c) {
        // A skipped output keeps its column, but the column stays empty.
        if (Skipped(m, c)) continue;
        TOutput& o = *m.m_Outputs[static_cast<size_t>(c)];
        FillBasic(t, c, m, o);
        for (size_t s = 0; s < o.m_ProcSteps.size(); ++s)
            FillStep(t, l.stepRow + static_cast<int>(s) * kStepRows, c, *o.m_ProcSteps[s]);
        bool hiroc = false;
        for (size_t a = 0; a < o.m_Alarms.size(); ++a) {
            const TAlarm& alarm = *o.m_Alarms[a];
            const int row = l.alarmRow + static_cast<int>(a) * kAlarmRows;
            t.Set(row, c, Display(alarm.m_Type));
            t.Set(row + 1, c, Display(alarm.m_Threshold));
            // The HIROC interval is shown only when at least one alarm on the output is a high
            // rate-of-change alarm.
            hiroc = hiroc || alarm.GetType() == TAlarm::eHiROC;
        }
        if (hiroc) t.Set(l.hirocRow, c, g_siROCSpans.GetAt(o.m_HIROCInterval.AsInteger()));
        // The deadband is shown for any output that has alarms, whatever their types.
        if (!o.m_Alarms.empty()) t.Set(l.deadbandRow, c, o.m_AlarmDeadband.AsCString());
        for (TOutputTag* tag : o.m_OutputTags) FillTag(t, l, c, *tag);
    }
    line.Format(L"\r\nMEASUREMENT #%d OUTPUT SETUP (CONTINUED)", measurement + 1);
    t.Print(out, line);
    out.WriteLine(L"");
    return true;
}
