// A transmitter's self-timed settings and an output's "Corvane" element in the setup file (they
// come from users, laptops and damaged cards): whatever they hold, the messenger and the output tag
// read them, write them, read their own elements back to the same text, and the tag buffers and
// gives back values and every self-timed message (the INSAT one too) is formatted without a
// crash, a division by zero or a hang.
// fuzz-links: Corvane Engine Station Utils Platform
#include <memory>
#include <string>

#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "fuzzsupport.h"
#include "setupelement.h"
#include "satellite/corvane.h"
#include "satellite/corvanetag.h"
#include "setup/xmlsetup.h"

namespace {

using fuzz::Element;
using fuzz::ReadElement;

void Use(TCorvane& corvane, TCorvaneTag& tag) {
    TSelfTimedTag& st = tag.GetSelfTimedTag();
    const TTime now = TTime::GetCurrentTime();
    tag.OnScheduleChange();
    for (int i = 0; i < 6; ++i) {
        CSensorData r;
        r.m_TimeStamp = now - int64_t(i) * 300000;
        r.m_Value = i * 100.5 - 200;
        r.m_Quality = 0;
        tag.ProcessData(r, false);
    }
    for (int line = -1; line < 4; ++line) {
        CSensorData r;
        int digits = 0;
        (void)st.GetSelfTimedData(line, r, digits, now);
        (void)st.GetOffset(line, now);
    }
    std::vector<CString> messages;
    TSelfTimedMsgr& msgr = corvane.m_SelfTimed;
    (void)msgr.ValidateSequences(messages);
    msgr.SortTags();
    (void)msgr.GetScheduledTime(now);
    (void)msgr.GetTypeCode();
    TData message;
    (void)msgr.FormatMessage(message);
    CString text;
    (void)msgr.BuildMessageText(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring text = fuzz::Text(std::string(reinterpret_cast<const char*>(data), size));
    const size_t split = text.find(L'|');
    const CString msgrText = text.substr(0, split).c_str();
    const CString tagText = split == std::wstring::npos ? CString() : CString(text.substr(split + 1).c_str());

    TMeasurement m;
    TOutput* output = &fuzz::OnlyOutput(m, L"C1");
    CString writtenMsgr, writtenTag;
    {
        TCorvane corvane(2);
        TCorvaneTag tag(*output, corvane);
        ReadElement(corvane.m_SelfTimed, msgrText);
        ReadElement(tag, tagText);
        writtenMsgr = Element(corvane.m_SelfTimed);
        writtenTag = Element(tag);
        Use(corvane, tag);
    }
    TCorvane again(2);
    TCorvaneTag tagAgain(*output, again);
    FUZZ_CHECK(ReadElement(again.m_SelfTimed, writtenMsgr));
    FUZZ_CHECK(ReadElement(tagAgain, writtenTag));
    FUZZ_CHECK(Element(again.m_SelfTimed) == writtenMsgr);
    FUZZ_CHECK(Element(tagAgain) == writtenTag);
    return 0;
}
