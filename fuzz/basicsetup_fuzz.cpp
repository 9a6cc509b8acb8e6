// Basic's setup section as a setup file holds it: the input is the text inside "<BasicMgr>".
// Whatever it holds, reading ends, and what is written reads back the same.
// fuzz-links: Basic Station Utils
#include <string>

#include "basic/host/basic.h"
#include "fuzzsupport.h"
#include "setup/xmlsetup.h"

namespace {

void Read(const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    Basic.ReadSetup(xml);
}

struct Names {
    CString v[8];
    bool operator==(const Names& o) const {
        for (int i = 0; i < 8; ++i)
            if (v[i] != o.v[i]) return false;
        return true;
    }
};

Names Current() {
    return {{Basic.GetGoesSelfTimedFunction(), Basic.GetGoesRandomFunction(), Basic.GetGPRSSelfTimedFunction(),
             Basic.GetGPRSAlarmFunction(), Basic.GetLANSelfTimedFunction(), Basic.GetLANAlarmFunction(),
             Basic.GetIridiumSelfTimedFunction(), Basic.GetIridiumAlarmFunction()}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Basic.InitSetup();
    Read(CString(L"<BasicMgr>\r\n") + CString(fuzz::Text(std::string(reinterpret_cast<const char*>(data), size))) +
         L"\r\n</BasicMgr>\r\n");
    const Names read = Current();

    CXMLSetup out;
    FUZZ_CHECK(Basic.WriteSetup(out));
    Basic.InitSetup();
    Read(out.GetOutput());
    FUZZ_CHECK(Current() == read);
    return 0;
}
