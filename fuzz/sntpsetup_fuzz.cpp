// The SNTP setup section as a setup file holds it: the input is the text after "<SNTP>" (its
// "Settings" element, other elements, the end tag or none). Whatever it holds, reading ends, the
// interval stays within 5 to 71582 minutes, and what is written reads back the same. The time
// service's registry key is taken away first, so that applying the settings asks no server.
// fuzz-links: ZavoCore Engine Vessa Dorsel Station Utils Platform
#include <string>

#include "base/services/regaccess.h"
#include "fuzzsupport.h"
#include "mainprogram/core/sntp.h"
#include "setup/xmlsetup.h"

namespace {

void Read(const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    theSNTPSettings.ReadSetup(xml);
}

std::wstring Values() {
    const TSNTPSettings& s = theSNTPSettings;
    std::wstring v = static_cast<bool>(s.Enable) ? L"1" : L"0";
    v += static_cast<bool>(s.TurnLANOn) ? L"1" : L"0";
    v += std::to_wstring(static_cast<int>(s.RefreshIntervalMinutes));
    for (const TProperty* p : {&s.Server1, &s.Server2, &s.Server3}) v += L"|" + p->AsCString().str();
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool unkeyed = Registry::DeleteNode(HKEY_LOCAL_MACHINE, TSNTPSettings::REGISTRY_KEY);
    FUZZ_CHECK(unkeyed);
    theSNTPSettings.InitSetup();
    Read(CString(L"<SNTP>\r\n") + CString(fuzz::Text(std::string(reinterpret_cast<const char*>(data), size))));
    const int minutes = static_cast<int>(theSNTPSettings.RefreshIntervalMinutes);
    FUZZ_CHECK(minutes >= TSNTPSettings::MIN_INTERVAL_MINUTES && minutes <= TSNTPSettings::MAX_INTERVAL_MINUTES);
    const std::wstring read = Values();
    CXMLSetup out;
    FUZZ_CHECK(theSNTPSettings.WriteSetup(out));
    theSNTPSettings.InitSetup();
    Read(out.GetOutput());
    FUZZ_CHECK(Values() == read);
    return 0;
}
