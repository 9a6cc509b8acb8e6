// The front panel's setup section as a setup file holds it: the input is the text between
// "<Dorsel" and "/>". Whatever it holds, reading ends, the colours never end up equal (text in
// its background's colour) and what is written reads back the same.
// fuzz-links: Dorsel Station Utils
#include <string>

#include "frontpanel/dorsel.h"
#include "fuzzsupport.h"
#include "setup/xmlsetup.h"

namespace {

void Read(const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    dorsel.ReadSetup(xml);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dorsel.InitSetup();
    Read(CString(L"<Dorsel\r\n") + CString(fuzz::Text(std::string(reinterpret_cast<const char*>(data), size))) +
         L"\r\n/>\r\n");
    int foreground = 0, background = 0;
    dorsel.GetDefaultTerminalColors(foreground, background);
    FUZZ_CHECK(foreground != background);

    const DWORD timeout = dorsel.GetTimeout(), flash = dorsel.GetFlashDuration();
    CXMLSetup out;
    dorsel.WriteSetup(out);
    dorsel.InitSetup();
    Read(out.GetOutput());
    int f = 0, b = 0;
    dorsel.GetDefaultTerminalColors(f, b);
    FUZZ_CHECK(dorsel.GetTimeout() == timeout && dorsel.GetFlashDuration() == flash);
    FUZZ_CHECK(f == foreground && b == background);
    return 0;
}
