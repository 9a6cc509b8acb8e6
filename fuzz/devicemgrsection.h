// Shared by the fuzz targets of the com-port device managers' setup sections: the section read
// from any text, its devices checked, and what is written read back to the same text. A manager
// is any with the setup functions, the read lock and the list (GetCount, GetAt with Port and
// GetLongStatus): TComsDeviceMgr's kinds and the transmitter manager.
#pragma once
#include <string>

#include "fuzzsupport.h"
#include "ports/coms.h"
#include "setup/xmlsetup.h"

namespace fuzz {

template <class Mgr>
void ReadSection(Mgr& mgr, const CString& section) {
    CXMLSetup xml;
    xml.OpenText(section);
    CXMLToken token;
    xml.ReadNextToken(token);
    if (token.GetKind() == CXMLToken::tokStartTag) mgr.ReadSetup(xml);
}

template <class Mgr>
CString WrittenSection(Mgr& mgr) {
    CXMLSetup xml;
    mgr.WriteSetup(xml);
    return xml.GetOutput();
}

// The written text with each value's type word kept to its primary type (integer, double,
// text): the rest of the word tells which forms of the value were made, and a device's thread
// makes them as it reads its settings, whenever it runs.
inline std::wstring PrimaryTypes(const CString& written) {
    const std::wstring text = written.GetString();
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] != L'#') continue;
        unsigned code = 0;
        size_t j = i + 1;
        for (; j < text.size() && text[j] >= L'0' && text[j] <= L'9' && code < 1000000; ++j)
            code = code * 10 + static_cast<unsigned>(text[j] - L'0');
        if (j == i + 1 || j >= text.size() || text[j] != L'"') continue;
        out += std::to_wstring(code & 7u);
        i = j - 1;
    }
    return out;
}

// The ports the sections name (2, 3, 5 and 6), with COM2 fixed to the kind.
inline void UsePorts(LPCTSTR kind) {
    for (int n : {2, 3, 5, 6})
        if (!Coms.IsPort(n)) Coms.AddPort(n, L"", nullptr, nullptr);
    TComs::FixedInternalPorts(true);
    TComs::SetFixedPurpose(2, kind);
}

// The body between the section's tags: read without a crash or a hang, every device on its own
// reserved port, and the written section reads back to the same text (type words kept to their
// primary types). With handlers, the
// after-read and before-write handlers run as the setup runs them for the kind.
template <class Mgr>
void CheckSection(Mgr& mgr, const std::wstring& body, bool handlers) {
    const CString tag = mgr.GetSetupTag();
    mgr.InitSetup();
    ReadSection(mgr, L"<" + tag + L">\r\n" + CString(body.c_str()) + L"\r\n</" + tag + L">\r\n");
    if (handlers) mgr.AfterReadSetup();

    mgr.LockRead();
    const int count = mgr.GetCount();
    for (int i = 0; i < count; ++i) {
        const int port = mgr.GetAt(i)->Port.AsInteger();
        FUZZ_CHECK(Coms.IsReserved(port));
        for (int j = i + 1; j < count; ++j) FUZZ_CHECK(mgr.GetAt(j)->Port.AsInteger() != port);
        (void)mgr.GetAt(i)->GetLongStatus();
    }
    mgr.UnlockRead();

    if (handlers) mgr.BeforeWriteSetup();
    const CString first = WrittenSection(mgr);
    mgr.InitSetup();
    ReadSection(mgr, first);
    FUZZ_CHECK(PrimaryTypes(WrittenSection(mgr)) == PrimaryTypes(first));
    mgr.InitSetup();
}

}  // namespace fuzz
