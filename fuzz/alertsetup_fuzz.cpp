// The ALERT manager's setup section and an output's ALERT tag element as a setup file holds them
// (the input is what stands between "<ALERTMgr>" and "</ALERTMgr>", and after a line "--" the
// attribute lines of the tag's element; both come from users, laptops and damaged cards).
// Whatever they hold, they read without a crash or a hang, every transmitter sits on its own
// reserved port, and what is written reads back to the same text.
// fuzz-links: ALERT Telemetry Coms Engine Station Utils Platform
#include <cstdlib>
#include <memory>
#include <string>

#include "alert/alertmgr.h"
#include "alert/alerttag.h"
#include "devicemgrsection.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "fuzzsupport.h"

namespace {

// One measurement with one output, so that each transmitter gives it a tag.
TOutput& Output() {
    static TMeasurement* m = [] {
        auto* made = new TMeasurement();
        made->m_nIndex = 0;
        Measurements.push_back(made);
        return made;
    }();
    static TOutput* o = [] {
        if (!m->m_Outputs.empty()) return m->m_Outputs.front();
        auto* made = new TOutput(*m, L"Stage");
        m->AddOutput(made);
        return made;
    }();
    return *o;
}

CString Element(TPropertyContainer& c) {
    CXMLSetup xml;
    c.WriteSetup(xml);
    return xml.GetOutput();
}

void ReadElement(TPropertyContainer& c, const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    if (token.GetKind() == CXMLToken::tokStartTag) c.ReadSetup(xml);
}

// The default transmitter on COM2 runs its thread: it is stopped before the process ends, so that
// nothing of a running thread is left to the leak check.
void StopAtExit() { ALERTMgr.StopDevices(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (fuzz::UsePorts(L"ALERT"), Output(), std::atexit(&StopAtExit), true);
    (void)ready;
    const std::wstring text = fuzz::Text(std::string(reinterpret_cast<const char*>(data), size));
    const size_t cut = text.find(L"\n--\n");
    const std::wstring section = text.substr(0, cut);
    fuzz::CheckSection(ALERTMgr, section, false);

    if (cut == std::wstring::npos) return 0;
    // The tag element of a transmitter on COM5, read, written and read back.
    TALERT transmitter(5);
    TALERTTag* tag = transmitter.GetTags().GetAt(transmitter.GetTags().GetSize() - 1);
    FUZZ_CHECK(tag != nullptr);
    ReadElement(*tag, L"<ALERT5\r\n" + CString(text.substr(cut + 4).c_str()) + L"\r\n/>\r\n");
    (void)tag->GetTxEvent();
    (void)tag->TimedTxEnabled();
    (void)tag->UpdateNextTimedTx();
    const CString first = Element(*tag);
    ReadElement(*tag, first);
    FUZZ_CHECK(fuzz::PrimaryTypes(Element(*tag)) == fuzz::PrimaryTypes(first));
    return 0;
}
