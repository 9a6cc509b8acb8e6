// The engine's section of the setup file, from a file of a laptop or a damaged card: its
// measurements (inputs, outputs, properties), muxes and log records in any order. The first byte
// chooses the way in: the section's content read directly, or a whole setup file imported
// through the setup framework with the engine's section registered. Whatever the file holds,
// what was read is written, and that writing reads back to as many measurements and records.
// fuzz-links: Engine Station Utils Platform
// fuzz-options: -max_len=8192
#include <string>

#include "engine/core/engine.h"
#include "engine/outputs/logrec.h"
#include "engine/core/measurement.h"
#include "fuzzsupport.h"
#include "platform/files/boardpath.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

CString Section() {
    CXMLSetup xml;
    FUZZ_CHECK(Engine.WriteSetup(xml));
    return xml.GetOutput();
}

// The section's content as the framework hands it over, after the section's start tag.
void ReadSection(const CString& text) {
    Engine.InitSetup();
    CXMLSetup xml;
    xml.OpenText(text);
    FUZZ_CHECK(Engine.ReadSetup(xml));
    Engine.AfterReadSetup();
}

void Counts(size_t& measurements, int& records) {
    measurements = Measurements.size();
    LogRecs.LockRead(INFINITE);
    records = LogRecs.GetSize();
    LogRecs.UnlockRead();
}

// What the station wrote it reads again, whole.
void CheckWrittenReadsBack() {
    size_t measurements = 0;
    int records = 0;
    Counts(measurements, records);
    (void)Engine.GetCurData();
    (void)Engine.GetSensorsData();
    CString written = Section();
    FUZZ_CHECK(written.Find(L"<Engine>") == 0);
    // Past the section's own start tag.
    written = written.Mid(written.Find(L"\n") + 1);
    ReadSection(written);
    size_t again = 0;
    int recordsAgain = 0;
    Counts(again, recordsAgain);
    FUZZ_CHECK(again == measurements);
    FUZZ_CHECK(recordsAgain == records);
    (void)Section();
}

TSetup& TheSetup() {
    static TSetup* setup = [] {
        auto* s = new TSetup;
        s->AddHandler(&EngineInitSetup, &EngineReadSetup, &EngineWriteSetup, L"Engine", &EngineAfterReadSetup,
                      &EngineBeforeWriteSetup);
        return s;
    }();
    return *setup;
}

void Import(const std::string& bytes) {
    const wchar_t* board = L"\\Flash Disk\\fuzz.ett";
    std::string host;
    MapBoardPath(board, host);
    if (std::FILE* f = std::fopen(host.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    if (!TheSetup().Import(board)) return;
    CheckWrittenReadsBack();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        Import(bytes);
    } else {
        ReadSection(CString(fuzz::Text(bytes).c_str()));
        CheckWrittenReadsBack();
    }
    Engine.InitSetup();
    return 0;
}
