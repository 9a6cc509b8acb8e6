// The setup file reader and import: a file from a laptop or a damaged card, read token by token
// and imported into a setup with properties of every kind. An import either takes the file or
// leaves the running setup as it was; what was taken exports, imports again and exports the same.
// fuzz-links: Station Utils Platform
#include <cstdio>
#include <string>

#include "fuzzsupport.h"
#include "platform/files/boardpath.h"
#include "setup/property.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

class TFuzzSection : public TPropertyContainer {
public:
    TFuzzSection() {
        AddProperty(L"Name", m_Name);
        AddProperty(L"Count", m_Count);
        AddProperty(L"Level", m_Level);
        AddProperty(L"Enabled", m_Enabled, TProperty::metaYesNo);
        AddProperty(L"Interval", m_Interval, TProperty::metaTimeSpan);
        AddProperty(L"Start", m_Start, TProperty::metaDateTime);
        AddProperty(L"Mask", m_Mask, TProperty::metaHex);
        Defaults();
    }
    void Defaults() {
        m_Name = L"Stage";
        m_Count = 10;
        m_Level = 2.5;
        m_Enabled = true;
        m_Interval = L"00:15:00";
        m_Start = L"01/01/2024 00:00:00";
        m_Mask = L"FF";
    }
    CString GetSetupTag() override { return L"Sensor"; }
    TProperty m_Name, m_Count, m_Level, m_Enabled, m_Start, m_Mask;
    TDefaultProperty m_Interval;
};

TFuzzSection& Section() {
    static TFuzzSection s;
    return s;
}

TSetup& TheSetup() {
    static TSetup* setup = [] {
        auto* s = new TSetup;
        s->AddHandler([] { Section().Defaults(); return true; }, [](CXMLSetup& xml) { return Section().ReadSetup(xml); },
                      [](CXMLSetup& xml) { return Section().WriteSetup(xml); }, L"Sensor");
        return s;
    }();
    return *setup;
}

std::string HostPath(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    return host;
}

std::string ReadHost(const std::string& path) {
    std::string out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

void Tokens(const std::string& bytes, bool skip) {
    CXMLSetup xml;
    xml.OpenText(CString(fuzz::Text(bytes).c_str()));
    for (int i = 0; i < 100000 && !xml.IsExhausted(); ++i) {
        CXMLToken token;
        xml.ReadNextToken(token);
        if (skip && token.GetKind() == CXMLToken::tokStartTag) xml.SkipToNextStart();
        if (token.GetKind() == CXMLToken::tokAttrText) {
            const CString text = token.GetText();
            FUZZ_CHECK(CXMLSetup::Unescape(CXMLSetup::Escape(text)) == text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536 || size < 1) return -1;
    const bool skip = data[0] & 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    Tokens(bytes, skip);

    TSetup& setup = TheSetup();
    const wchar_t* in = L"\\Flash Disk\\import.ett";
    {
        std::FILE* f = std::fopen(HostPath(in).c_str(), "wb");
        FUZZ_CHECK(f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const wchar_t* out = L"\\Flash Disk\\export.ett";
    // The first export of a value makes its text form, which its flag word then shows: the
    // export to compare with is the second.
    FUZZ_CHECK(setup.Export(out));
    FUZZ_CHECK(setup.Export(out));
    const std::string before = ReadHost(HostPath(out));
    if (!setup.Import(in)) {
        FUZZ_CHECK(setup.Export(out));
        FUZZ_CHECK(ReadHost(HostPath(out)) == before);
        return 0;
    }
    FUZZ_CHECK(setup.Export(out));
    const std::string taken = ReadHost(HostPath(out));
    FUZZ_CHECK(setup.Import(out));
    FUZZ_CHECK(setup.Export(out));
    FUZZ_CHECK(ReadHost(HostPath(out)) == taken);
    return 0;
}
