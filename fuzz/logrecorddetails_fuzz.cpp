// The fields of a record line as the log viewer lists them (RIGHT on a record entry): the record
// name, a line feed, then the record text, as a log file on the flash disk or a card may hold
// them. Records the station knows ("Rec1": two fields, one of a disabled measurement between
// them) are cut by their fields, others at every comma. The lines never hold more than the
// record's own text, and one is made per comma at most.
// fuzz-links: ZavoCore
// fuzz-options: -max_len=2048
#include <string>

#include "base/services/report.h"
#include "engine/core/measurement.h"
#include "engine/outputs/logrec.h"
#include "engine/outputs/output.h"
#include "fuzzsupport.h"
#include "mainprogram/menus/loggeddata.h"

namespace {

TOutput& AddOutput(const wchar_t* name, const wchar_t* format, int sequence, bool enabled) {
    auto* m = new TMeasurement();
    m->m_nIndex = static_cast<int>(Measurements.size());
    Measurements.push_back(m);
    m->m_Enable = enabled;
    TOutput& o = *m->m_Outputs.front();
    o.SetName(name);
    o.m_Format = format;
    o.m_Sequence = sequence;
    o.m_RecordID = L"Rec1";
    o.OnChangeRecordID();
    return o;
}

void Station() {
    static bool ready = [] {
        Report.SetBypass(true);
        Report.SetSerialDebugFilter(0);
        auto* r = new TLogRec();
        r->m_RecordID = L"Rec1";
        r->m_Separator = L",";
        LogRecs.Add(r);
        AddOutput(L"Stage", L"<name> <val>", 1, true);
        AddOutput(L"Temp", L"<val> <units>", 2, false);
        AddOutput(L"Flow", L"<val>=cfs", 3, true);
        FUZZ_CHECK(r->NumFields() == 3);
        return true;
    }();
    (void)ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Station();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t cut = bytes.find('\n');
    const CString name = fuzz::Text(bytes.substr(0, cut)).c_str();
    const CString text = cut == std::string::npos ? CString() : CString(fuzz::Text(bytes.substr(cut + 1)).c_str());

    TStringArray lines;
    TLoggedDataList::RecordLines(name, text, lines);
    int commas = 0;
    for (int i = 0; i < text.GetLength(); ++i) commas += text[i] == L',';
    FUZZ_CHECK(static_cast<int>(lines.size()) <= commas + 3);
    for (const CString& line : lines) FUZZ_CHECK(line.GetLength() <= name.GetLength() + text.GetLength() + 32);
    return 0;
}
