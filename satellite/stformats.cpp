// The self-timed message's text formats, from the messenger's tags in Sequence order, all values
// taken at the current time.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "base/services/report.h"
#include "base/values/firewx.h"
#include "base/values/sixbit.h"
#include "base/values/timetext.h"
#include "satellite/corvane.h"
#include "satellite/internal/messengerhelpers.h"
#include "satellite/selftimedmsgr.h"
#include "satellite/selftimedtag.h"

namespace {

// Every format below treats a NaN or infinite value as missing.
bool Representable(const CSensorData& r) { return std::isfinite(r.m_Value.AsDouble()); }

// A value in three signed six-bit characters; "///" when it is missing or no number.
void BinValue(std::string& out, TSelfTimedTag* tag, int line, const TTime& now) {
    CSensorData r;
    int digits = 0;
    // The value is encoded only when it was fetched, is good and is finite; the digits the tag
    // reports set the scaling of the three signed characters.
    if (tag->GetSelfTimedData(line, r, digits, now) && Representable(r)) {
        char buf[3];
        ConvertTo6BitBinary(r.m_Value.AsDouble(), 3, digits, true, buf);
        out.append(buf, 3);
    } else {
        out += "///";
    }
}

// Widens each byte to its own wchar_t in the range 0–255, so the six-bit characters pass through
// unchanged; BuildMessageText narrows them back the same way.
void ToText(CString& text, const std::string& bytes) {
    text.Empty();
    for (char c : bytes) text += static_cast<wchar_t>(static_cast<unsigned char>(c));
}

}  // namespace

bool TSelfTimedMsgr::FormatSHEF(CString& text, bool fixed) {
    // The recursive lock keeps the tag list fixed for the whole message. All values are asked for
    // against one "now", so every tag's offsets agree.
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    const TTime now = TTime::GetCurrentTime();
    text.Empty();
    for (TSelfTimedTag* tag : m_Tags) {
        if (!tag->IsEnabled()) continue;
        // Each enabled tag opens a group with its label, the minutes from its newest value to now,
        // and its interval in whole minutes. For example, "00:15:00" is 900000 ms, which gives
        // #15.
        text.AppendFormat(L":%s %d #%u ", tag->GetLabel(), tag->GetOffset(0, now),
                          static_cast<unsigned>(StrToMS(tag->GetSchedInterval().GetString()) / 60000));
        const int n = messenger::Lines(tag->GetNumVals());
        for (int line = 0; line < n; ++line) {
            CSensorData r;
            int digits = 0;
            if (!tag->GetSelfTimedData(line, r, digits, now) || !Representable(r)) {
                // Fixed mode keeps every field eight characters wide, so a missing value is an M
                // right-aligned in seven characters plus a blank.
                text += fixed ? L"      M " : L"M ";
                continue;
            }
            const CString value = r.m_Value.AsCString();
            if (fixed)
                text.AppendFormat(L"%7s ", value.Left(7));  // cut, not rounded
            else
                text += value + L" ";
        }
    }
    // Not trimmed: the message ends with the blank after its last value.
    return true;
}

bool TSelfTimedMsgr::FormatHandar(CString& text) {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    const TTime now = TTime::GetCurrentTime();
    text.Empty();
    bool any = false;
    // When no tag is enabled the text stays empty, without even the leading line break.
    for (TSelfTimedTag* tag : m_Tags) any = any || tag->IsEnabled();
    if (!any) return true;
    text = L"\r\n";
    for (TSelfTimedTag* tag : m_Tags) {
        if (!tag->IsEnabled()) continue;
        // One line per tag, oldest value first: the index runs down to 0, the newest.
        for (int line = messenger::Lines(tag->GetNumVals()) - 1; line >= 0; --line) {
            CSensorData r;
            int digits = 0;
            if (tag->GetSelfTimedData(line, r, digits, now) && Representable(r))
                text += r.m_Value.AsCString() + L" ";
            else
                text += L"M ";
        }
        text += L"\r\n";
    }
    return true;
}

bool TSelfTimedMsgr::FormatASCIIColumn(CString& text) {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    const TTime now = TTime::GetCurrentTime();
    // Unlike Handar, the line break is set before the check, so with no enabled tag the text is
    // just CRLF.
    text = L"\r\n";
    bool any = false;
    for (TSelfTimedTag* tag : m_Tags) any = any || tag->IsEnabled();
    if (!any) return true;
    // Rows follow the messenger's NumVals, not each tag's, so all columns have the same height;
    // row 0 holds the newest values.
    const int rows = messenger::Lines(NumVals.AsInteger());
    for (int line = 0; line < rows; ++line) {
        for (TSelfTimedTag* tag : m_Tags) {
            if (!tag->IsEnabled()) continue;
            CSensorData r;
            int digits = 0;
            if (tag->GetSelfTimedData(line, r, digits, now) && Representable(r))
                text += r.m_Value.AsCString() + L" ";
            else
                text += L"// ";
        }
        // Drops the row's trailing blank before the line break.
        text.TrimRight();
        text += L"\r\n";
    }
    return true;
}

// "B1", the age of the newest values, then the values: index by index across the tags
// (interleaved, the messenger's NumVals) or tag by tag (each its own NumVals).
bool TSelfTimedMsgr::FormatBin(CString& text, bool interleaved) {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    const TTime now = TTime::GetCurrentTime();
    // The age is the smallest offset among the enabled tags, that is, the freshest newest value.
    // With no enabled tag it stays INT_MAX and is passed to the encoder as it is.
    int age = INT_MAX;
    for (TSelfTimedTag* tag : m_Tags) {
        if (!tag->IsEnabled()) continue;
        age = std::min(age, tag->GetOffset(0, now));
        Report.Debug(L"Updated iOffset to %d", age);
    }
    // The header is "B1" followed by the age as one unsigned six-bit character.
    std::string out = "B1";
    char c;
    ConvertTo6BitBinary(age, 1, 0, false, &c);
    out += c;
    if (interleaved) {
        const int rows = messenger::Lines(NumVals.AsInteger());
        for (int line = 0; line < rows; ++line)
            for (TSelfTimedTag* tag : m_Tags)
                if (tag->IsEnabled()) BinValue(out, tag, line, now);
    } else {
        for (TSelfTimedTag* tag : m_Tags) {
            if (!tag->IsEnabled()) continue;
            const int n = messenger::Lines(tag->GetNumVals());
            for (int line = 0; line < n; ++line) BinValue(out, tag, line, now);
        }
    }
    ToText(text, out);
    return true;
}

bool TSelfTimedMsgr::FormatBinInt(CString& text) { return FormatBin(text, true); }
bool TSelfTimedMsgr::FormatBinNonInt(CString& text) { return FormatBin(text, false); }

// One field a line, each from the newest reading of the tag with its label; false, with the
// text empty, when a label the layout requires has no tag.
bool TSelfTimedMsgr::FormatFireWX(CString& text, bool nfdrs) {
    using namespace firewx;
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    text.Empty();
    int found[kFieldCount];
    for (int i = 0; i < kFieldCount; ++i) {
        // Each entry holds the field's tag index, or -1 when no tag has its label. A missing field
        // that the layout needs ends the call before any text is written.
        found[i] = FindTag(kFields[i].label);
        if (found[i] < 0 && (nfdrs ? kFields[i].nfdrsNeeds : kFields[i].nifcNeeds)) return false;
    }
    // Fields come out in the layout's line order, not in kFields order. A field with no tag is
    // skipped, leaving no line for it.
    for (int line = 1; line <= kFieldCount; ++line)
        for (int i = 0; i < kFieldCount; ++i) {
            const Field& f = kFields[i];
            if ((nfdrs ? f.nfdrsLine : f.nifcLine) != line || found[i] < 0) continue;
            // Each field starts with CRLF, so the message begins with a line break and has none at
            // its end.
            text += L"\r\n";
            CSensorData r;
            // Only the newest reading is used, so DataInterval, DataTime and NumVals play no part
            // in these layouts.
            if (m_Tags[static_cast<size_t>(found[i])]->GetMostRecent(r))
                text += FieldText(f.kind, r.m_Value.AsDouble());
            else
                text += MissingMark(f.kind);
        }
    return true;
}

bool TSelfTimedMsgr::FormatNIFC(CString& text) { return FormatFireWX(text, false); }
bool TSelfTimedMsgr::FormatNFDRS(CString& text) { return FormatFireWX(text, true); }

bool TSelfTimedMsgr::FormatMessage(TData& message) {
    CString text;
    bool ok;
    // INSAT fills the binary TData itself; every other format builds text that is then wrapped
    // into the message.
    if (IsInsat()) {
        ok = FormatINSAT(message);
    } else {
        switch (GetFormat()) {
            case 1: ok = FormatSHEF(text, true); break;
            case 2: ok = FormatBinInt(text); break;
            case 3: ok = FormatBinNonInt(text); break;
            case 4: ok = FormatNIFC(text); break;
            case 5: ok = FormatNFDRS(text); break;
            case 6: ok = FormatHandar(text); break;
            case 7: ok = FormatASCIIColumn(text); break;
            // Format 0 and any unknown number fall to free-field SHEF.
            default: ok = FormatSHEF(text, false); break;
        }
        message = TData(text);
    }
    // A set hook sees the finished message and the transmitter's port (0 without a transmitter),
    // and its answer replaces ok either way.
    if (const TFormatHook hook = m_pFormatHook.load()) ok = hook(message, m_pCorvane ? m_pCorvane->GetPort() : 0, 0);
    return ok;
}

bool TSelfTimedMsgr::FormatAndSend() {
    Report.Debug(L"Formatting and sending self-timed tx data.");
    TData message;
    if (!FormatMessage(message)) {
        Report.Warning(L"Failed formatting self-timed tx data.");
        return false;
    }
    // The message's raw bytes go to the transmitter's self-timed buffer; a failure here is
    // reported separately from a formatting failure.
    if (!m_pCorvane->Insert(static_cast<const unsigned char*>(static_cast<const void*>(message)), message.GetLength(),
                            TCorvane::eSelfTimedThread, true)) {
        Report.Warning(L"Failed sending self-timed tx data to Corvane.");
        return false;
    }
    return true;
}

bool TSelfTimedMsgr::BuildMessageText(CString& text) {
    TData message;
    // The flag is raised only for the duration of FormatMessage, marking this build as a display
    // for whatever reads it during formatting.
    m_bDisplay = true;
    const bool ok = FormatMessage(message);
    m_bDisplay = false;
    if (!ok) {
        text = L"<Formatting error>";
        return false;
    }
    // An empty message is shown as undefined rather than as a blank.
    if (message.GetLength() == 0) {
        text = L"<No message defined>";
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(static_cast<const void*>(message));
    if (IsInsat()) {
        // INSAT messages are binary, so they are shown as hex; for example, bytes 0x4A and 0x0F
        // give "0x4A0F".
        text = L"0x";
        for (int i = 0; i < message.GetLength(); ++i) text.AppendFormat(L"%02X", int{bytes[i]});
    } else {
        text.Empty();
        for (int i = 0; i < message.GetLength(); ++i) text += static_cast<wchar_t>(bytes[i]);
    }
    return true;
}
