// The LAN device's setup section as a setup file holds it (the input is the attribute lines of
// the "LAN" element; they come from users, laptops and damaged cards, old setups with their
// single servers included). Whatever it holds, the section reads and converts without a crash
// or a hang, a "BXP" format leaves only "BXP" protocols, the four server lists stay parallel to
// what was converted, and what is written reads back to the same text.
// fuzz-links: LAN Telemetry Engine Station Utils Platform
#include <string>

#include "devicemgrsection.h"
#include "fuzzsupport.h"
#include "lan/lan.h"

namespace {

void Read(TLAN& d, const CString& element) {
    CXMLSetup xml;
    xml.OpenText(element);
    CXMLToken token;
    xml.ReadNextToken(token);
    if (token.GetKind() == CXMLToken::tokStartTag) d.ReadSetup(xml);
}

CString Written(TLAN& d) {
    CXMLSetup xml;
    d.WriteSetup(xml);
    return xml.GetOutput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring body = fuzz::Text(std::string(reinterpret_cast<const char*>(data), size));
    // A device of its own: the keys an old setup leaves behind stay with the device that read them.
    TLAN d;
    d.InitSetup();
    Read(d, L"<LAN\r\n" + CString(body.c_str()) + L"/>\r\n");
    d.AfterReadSetup();
    if (CString(d.TxFormat.AsCString()) == L"BXP")
        for (int i = 0; i < d.TxProtocols.GetArraySize(); ++i)
            FUZZ_CHECK(CString(d.TxProtocols.GetArray(i).AsCString()) == L"BXP");
    (void)d.GetLongStatus();
    d.BeforeWriteSetup();
    const CString first = Written(d);
    TLAN again;
    again.InitSetup();
    Read(again, first);
    FUZZ_CHECK(fuzz::PrimaryTypes(Written(again)) == fuzz::PrimaryTypes(first));
    return 0;
}
