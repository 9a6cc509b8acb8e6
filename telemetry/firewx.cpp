// The NIFC and NFDRS fire-weather layouts (one field a line, each from the tag with its label)
// and Handar (one line a sensor, oldest value first).
#include "base/values/firewx.h"
#include "telemetry/formats.h"
#include "telemetry/internal/formatcommon.h"

using namespace telemetryformat;
using firewx::FieldText;
using firewx::MissingMark;
using firewx::kFields;

namespace {

// Appends the tag's reading at index line, as of time, to text. It returns false and appends
// nothing when there is no reading or the value is not finite; the caller then writes the "M"
// mark.
bool ValueText(CString& text, TTelemetryTag* tag, int line, const TTime& time) {
    CSensorData r;
    int digits = 0;
    if (!tag->GetData(line, r, digits, time) || !Representable(r)) return false;
    text += r.m_Value.AsCString();
    return true;
}

}  // namespace

bool BuildFireWXMsg(TData& msg, TTelemetryTags& tags, bool nfdrs, TTime time) {
    constexpr int n = firewx::kFieldCount;
    int found[n];
    for (int i = 0; i < n; ++i) {
        found[i] = tags.FindTag(kFields[i].label);
        if (found[i] < 0 && (nfdrs ? kFields[i].nfdrsNeeds : kFields[i].nifcNeeds)) {
            msg = "Bad setup";
            return false;
        }
    }
    CString text;
    for (int line = 1; line <= n; ++line)
        for (int i = 0; i < n; ++i) {
            const firewx::Field& f = kFields[i];
            if ((nfdrs ? f.nfdrsLine : f.nifcLine) != line || found[i] < 0) continue;
            text += L"\r\n";
            CSensorData r;
            int digits = 0;
            // Only the reading at index 0 is used. If there is none, the field's kind gives the
            // missing mark in place of the value.
            if (tags[found[i]]->GetData(0, r, digits, time))
                text += FieldText(f.kind, r.m_Value.AsDouble());
            else
                text += MissingMark(f.kind);
        }
    Store(msg, text);
    return true;
}

bool FormatNIFC(TData& msg, TTelemetryTags& tags, TTime time) { return BuildFireWXMsg(msg, tags, false, time); }
bool FormatNFDRS(TData& msg, TTelemetryTags& tags, TTime time) { return BuildFireWXMsg(msg, tags, true, time); }

// The eligible tags are counted first; when there are none, the message is empty. Otherwise each
// eligible tag gets one line, read from its highest index down to 0, with each value followed by a
// space. Example: three values, with index 1 missing, give "v2 M v0 \r\n".
bool FormatHandar(TData& msg, TTelemetryTags& tags, TTime time) {
    CString text;
    int eligible = 0;
    for (TTelemetryTag* tag : tags)
        if (Eligible(tag)) ++eligible;
    if (eligible) {
        text = L"\r\n";
        for (TTelemetryTag* tag : tags) {
            if (!Eligible(tag)) continue;
            for (int line = tag->GetNumVals() - 1; line >= 0; --line) {
                const bool found = ValueText(text, tag, line, time);
                text += found ? L" " : L"M ";
            }
            text += L"\r\n";
        }
    }
    Store(msg, text);
    return true;
}

// The message stays empty, and no tag is marked, unless some eligible tag has tsTriggered set.
// Once one does, every tag that shares a bit with select is written with its output's current
// value, and that tag is marked.
bool FormatHandarAlarmTriggers(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark) {
    CString text;
    int triggered = 0;
    for (TTelemetryTag* tag : tags)
        if (Eligible(tag) && (tag->GetState() & tsTriggered)) ++triggered;
    if (triggered) {
        text = L"\r\n";
        for (TTelemetryTag* tag : tags) {
            if (!Selected(tag, select)) continue;
            // The mark bits are set before the value is read, so a tag is marked even when its
            // value is written as "M".
            tag->SetStateBits(mark);
            const CSensorData r = tag->GetOutput().GetData();
            text += Representable(r) ? r.m_Value.AsCString() : CString(L"M");
            text += L" ";
        }
    }
    Store(msg, text);
    return true;
}
