// The transmitter manager's setup section and a transmitter output tag's element as a setup file
// holds them (they come from users, laptops and damaged cards). The input is the section's body
// (what stands between "<CorvaneMgr>" and "</CorvaneMgr>": transmitters with their two
// messengers), then "|", then an output's "Corvane" element, whose random tag may carry the
// settings of older versions. Whatever they hold, the section reads without a crash or a hang,
// every transmitter sits on its own reserved port and what is written reads back to the same
// text; the older settings become the output's alarms once, the random tag keeps and gives back
// values, its alarms reach the messenger, the random message is formatted, and the tag's written
// element reads back to the same text.
// fuzz-links: Corvane Engine Coms Station Utils Platform
#include <string>

#include "devicemgrsection.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "fuzzsupport.h"
#include "satellite/corvanemgr.h"
#include "satellite/corvanetag.h"
#include "setupelement.h"

namespace {

void UseRandomTag(TCorvane& corvane, TRandomTag& tag) {
    const TTime now = TTime::GetCurrentTime();
    tag.OnRecordingStart();
    const DWORD alarms[] = {0, alarmHi, alarmHi | alarmLow, alarmHiROC, 0};
    for (int i = 0; i < 5; ++i) {
        CSensorData r;
        r.m_TimeStamp = now - int64_t(4 - i) * 300000;
        r.m_Value = i * 100.5 - 200;
        r.m_Quality = 0;
        r.m_AlarmBits = alarms[i];
        tag.ProcessData(r, false);
    }
    for (int line = -1; line < 4; ++line) {
        CSensorData r;
        int digits = 0;
        (void)tag.GetRandomData(line, r, digits);
    }
    (void)tag.GetOffset();
    (void)tag.GetNumVals();
    tag.SetDefaultNumValues();
    TRandomMsgr& msgr = corvane.m_Random;
    msgr.SortTags();
    (void)msgr.GetTypeCode();
    CString text;
    (void)msgr.FormatMessage(text);
    (void)msgr.BuildMessageText(text);
    msgr.ResetAlarm();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (fuzz::UsePorts(L"CORVANE"), CorvaneMgr.OnAppInit(), true);
    (void)ready;
    const std::wstring text = fuzz::Text(std::string(reinterpret_cast<const char*>(data), size));
    const size_t split = text.find(L'|');
    fuzz::CheckSection(CorvaneMgr, text.substr(0, split), true);
    const CString tagText = split == std::wstring::npos ? CString() : CString(text.substr(split + 1).c_str());

    TMeasurement m;
    TOutput* output = &fuzz::OnlyOutput(m, L"C1");
    CString written;
    size_t alarms = 0;
    {
        TCorvane corvane(2);
        TCorvaneTag tag(*output, corvane);
        fuzz::ReadElement(tag, tagText);
        alarms = output->m_Alarms.size();
        FUZZ_CHECK(alarms <= 3);
        written = fuzz::Element(tag);
        UseRandomTag(corvane, tag.GetRandomTag());
    }
    TCorvane again(2);
    TCorvaneTag tagAgain(*output, again);
    FUZZ_CHECK(fuzz::ReadElement(tagAgain, written));
    // Converted once: the written element holds no older settings.
    FUZZ_CHECK(output->m_Alarms.size() == alarms);
    FUZZ_CHECK(fuzz::Element(tagAgain) == written);
    return 0;
}
