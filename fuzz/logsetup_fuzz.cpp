// The "Log" element of the setup section "Pentar", from a file of a laptop or a damaged card:
// whatever the attributes hold, the descriptor reads them, writes them back, and reads its own
// element back to the same settings.
// fuzz-links: Pentar Logger Station Utils Platform
#include <string>

#include "fuzzsupport.h"
#include "logs/logmanager/logdesc.h"
#include "setup/xmlsetup.h"

namespace {

bool ReadElement(CLogDesc& log, const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    if (token.GetKind() != CXMLToken::tokStartTag) return false;
    FUZZ_CHECK(log.ReadSetup(xml, token) == 1);
    return true;
}

CString Element(CLogDesc& log) {
    CXMLSetup xml;
    log.WriteSetup(xml);
    return xml.GetOutput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring text = fuzz::Text(std::string(reinterpret_cast<const char*>(data), size));
    CLogDesc first;
    if (!ReadElement(first, CString(text.c_str()))) return 0;
    FUZZ_CHECK(std::char_traits<wchar_t>::length(first.GetName()) < CLogDesc::NAME_CHARS);
    const CString written = Element(first);
    CLogDesc second;
    FUZZ_CHECK(ReadElement(second, written));
    FUZZ_CHECK(Element(second) == written);
    return 0;
}
