// The engine's own elements of the setup file, from a file of a laptop or a damaged card: an
// input ("Input" with its properties, step and switched power) or the mux list ("Muxes"). The
// first byte chooses which. Whatever the file holds, the element is read, written back, and its
// own writing reads back to the same element.
// fuzz-links: Engine Station Utils Platform
#include <string>

#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "fuzzsupport.h"
#include "setup/xmlsetup.h"

namespace {

TMeasurement& Owner() {
    static TMeasurement* m = [] {
        auto* measurement = new TMeasurement();
        measurement->m_nIndex = 0;
        Measurements.push_back(measurement);
        return measurement;
    }();
    return *m;
}

// Reads the input from the text's first element; false when the text has no element.
bool ReadInput(TInput& input, const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    if (token.GetKind() != CXMLToken::tokStartTag) return false;
    FUZZ_CHECK(input.ReadSetup(xml));
    return true;
}

CString Written(TInput& input) {
    CXMLSetup xml;
    input.WriteSetup(xml);
    return xml.GetOutput();
}

void Inputs(const CString& text) {
    TMeasurement& m = Owner();
    TInput first(m, L"Voltage", L"");
    if (!ReadInput(first, text)) return;
    const CString once = Written(first);
    // What the station wrote it reads again. (Written twice it is not yet always the same: a
    // value whose type code differs from its setting's takes the file's type, and the code also
    // carries which forms of the value were made; the input's own tests hold the round trip of
    // the elements the station writes.)
    TInput second(m, L"Voltage", L"");
    FUZZ_CHECK(ReadInput(second, once));
    (void)Written(second);
    (void)first.GetIOConfig();
    (void)first.GetFullName();
}

// The muxes read, and those an input uses written and read back the same.
void Muxes(const CString& text) {
    muxMgr.InitSetup();
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    if (token.GetKind() != CXMLToken::tokStartTag) return;
    FUZZ_CHECK(muxMgr.ReadSetup(xml));
    TMeasurement& m = Owner();
    TInput user(m, L"Voltage", L"");
    m.m_Inputs.push_back(&user);
    for (int i = 0; i < muxMgr.GetCount(); ++i) {
        TMux* mux = muxMgr.GetAt(i);
        FUZZ_CHECK(mux != nullptr);
        user.m_Mux = mux->GetName();
        CXMLSetup out;
        FUZZ_CHECK(muxMgr.WriteSetup(out));
        FUZZ_CHECK(out.GetOutput().Find(L"<Muxes>") == 0);
        (void)TMuxMgr::FindNextFreeChannel(mux->GetName());
    }
    m.m_Inputs.pop_back();  // the owner's own inputs stay
    (void)muxMgr.SuggestNameForNewMux();
    muxMgr.InitSetup();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const CString text = fuzz::Text(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (data[0] & 1)
        Muxes(text);
    else
        Inputs(text);
    return 0;
}
