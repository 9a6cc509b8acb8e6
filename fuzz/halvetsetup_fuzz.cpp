// The "Halvet" section of the setup file (users, laptops and damaged cards write it) and the
// remote communications program's port list entries: whatever they hold, the manager reads the
// section, writes it, reads its own output back to the same text, and makes the port
// configuration text for the remote program without a crash or a hang; a port list entry gives
// a connection kind and a positive line speed, or nothing.
// fuzz-links: Halvet Engine Station Coms Ulvik Utils Platform
#include <string>

#include "engine/core/engine.h"
#include "fuzzsupport.h"
#include "platform/kernel/sync.h"
#include "serialprotocol/halvet.h"
#include "setup/xmlsetup.h"

namespace {

void Read(const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    if (token.GetKind() != CXMLToken::tokStartTag) return;
    Halvet.ReadSetup(xml);
}

CString Written() {
    CXMLSetup xml;
    Halvet.WriteSetup(xml);
    return xml.GetOutput();
}

void Reset() {
    Halvet.WaitBackground(INFINITE);
    Halvet.MasterID = L"BASE";
    for (int i = 0; i < HALVET_PORTS; ++i) Halvet.GetComSetup(i).Init();
    Halvet.GetComSetup(0).SetConnection(connDirect);
}

void Section(const std::wstring& text) {
    Reset();
    Read(text.c_str());
    const CString first = Written();
    const CString configuration = Halvet.BuildRemoteConfiguration();
    int entries = configuration.IsEmpty() ? 0 : 1;
    for (int i = 0; i < configuration.GetLength(); ++i) entries += configuration[i] == L' ' ? 1 : 0;
    FUZZ_CHECK(entries >= 1 && entries <= HALVET_PORTS);  // port 1 is always Direct
    FUZZ_CHECK(Halvet.GetComSetup(0).GetConnection() == connDirect);
    for (int i = 0; i < HALVET_PORTS; ++i) {
        const int c = Halvet.GetComSetup(i).GetConnection();
        FUZZ_CHECK(c >= connNone && c < HALVET_CONNECTIONS);
    }
    Reset();
    Read(first);
    FUZZ_CHECK(Written() == first);
}

void PortEntry(const std::wstring& text) {
    int baud = -1;
    const int kind = THalvet::ParseRemotePort(text.c_str(), baud);
    FUZZ_CHECK(kind >= connNone && kind < HALVET_CONNECTIONS);
    FUZZ_CHECK(kind == 0 ? baud == 0 : baud > 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // As while the station exits: reading the section restarts nothing, so no port is opened.
    SetEvent(Engine.m_hExitEvent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::wstring text = fuzz::Text(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (data[0] == 'P')
        PortEntry(text);
    else
        Section(text);
    return 0;
}
