// The self-test's setup section "Selftest" as a setup file holds it: the input is the text
// between "<SelfTest" and "/>". Whatever it holds, reading ends, the Ethernet switch stays off on
// the Velk board (the second half of the runs), and what is written reads back the same.
// fuzz-links: ZavoCore Engine Vessa Dorsel Station Utils Platform
#include <string>

#include "fuzzsupport.h"
#include "mainprogram/core/selftest.h"
#include "platform/board/boardconfig.h"
#include "setup/xmlsetup.h"

namespace {

void Read(const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    theSelfTest.ReadSetup(xml);
}

std::string Switches() {
    std::string s;
    for (TProperty* p : {&theSelfTest.ExternalLoopback, &theSelfTest.SDCard, &theSelfTest.PowerConsumption,
                         &theSelfTest.LumsaButton, &theSelfTest.LumsaIOHeader, &theSelfTest.Ethernet})
        s += static_cast<bool>(*p) ? '1' : '0';
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool velk = data[0] & 1;
    BoardConfig::SetInt(L"Board", L"Type", velk ? 5 : 1);
    theSelfTest.InitSetup();
    Read(CString(L"<SelfTest\r\n") +
         CString(fuzz::Text(std::string(reinterpret_cast<const char*>(data) + 1, size - 1))) + L"\r\n/>\r\n");
    if (velk) FUZZ_CHECK(!static_cast<bool>(theSelfTest.Ethernet));
    const std::string read = Switches();
    CXMLSetup out;
    FUZZ_CHECK(theSelfTest.WriteSetup(out));
    theSelfTest.InitSetup();
    Read(out.GetOutput());
    FUZZ_CHECK(Switches() == read);
    return 0;
}
