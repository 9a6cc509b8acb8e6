// The evapotranspiration state file from the flash disk, which a damaged disk, a copied card or
// a user may have changed: read by the measurement as it starts a run, and the measurement's
// name, which users, Basic and peers set, as the file's name. The first byte chooses which.
//   file: whatever the bytes, the restore takes a whole state or changes nothing; a state it
//         takes is written again to the same text.
//   name: a name that passes names a file of the flash disk's own folder, which is none of the
//         station's files.
// fuzz-links: Engine Station Utils Platform
#include <cstdio>
#include <string>

#include "engine/core/measurement.h"
#include "engine/calculations/typemath.h"
#include "fuzzsupport.h"
#include "platform/files/boardpath.h"

namespace {

TMeasurement& Owner() {
    static TMeasurement* m = [] {
        auto* measurement = new TMeasurement(L"Evapotranspiration");
        measurement->m_nIndex = 0;
        measurement->m_MeasName = L"ETFuzz";
        Measurements.push_back(measurement);
        return measurement;
    }();
    return *m;
}

bool Same(const TETState& a, const TETState& b) {
    return FormatETState(TTime(), a) == FormatETState(TTime(), b);
}

void File(const std::string& bytes) {
    const TTime runStart(2026, 3, 2, 0, 0, 0, 0);
    TETState before;
    before.Add(1.5, 2.5, 3.5, 4.5, 5.5);
    TETState state = before;
    int detail = 0;
    const EETRestore result = ParseETState(bytes, runStart, state, detail);
    if (result != EETRestore::ok) {
        FUZZ_CHECK(Same(state, before));
    } else {
        FUZZ_CHECK(state.samples >= 0);
        // What the station writes of the state it took reads back to the same text.
        const std::string text = FormatETState(runStart, state);
        TETState again;
        FUZZ_CHECK(ParseETState(text, runStart, again, detail) == EETRestore::ok);
        FUZZ_CHECK(FormatETState(runStart, again) == text);
    }

    // The same bytes as the measurement's file.
    TMeasurement& m = Owner();
    const wchar_t* path = L"\\Flash Disk\\ETFuzz.dat";
    std::string host;
    if (!MapBoardPath(path, host)) return;
    FILE* f = std::fopen(host.c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    m.m_ETState = before;
    m.m_nSamples = before.samples;
    m.m_tmRunStart = runStart;
    m.RestoreETData();
    if (result != EETRestore::ok || bytes.size() > 4096) {
        FUZZ_CHECK(Same(m.m_ETState, before));
    } else {
        FUZZ_CHECK(Same(m.m_ETState, state));
        FUZZ_CHECK(m.m_nSamples == state.samples);
    }
}

void Name(const std::string& bytes) {
    const CString name(fuzz::Text(bytes).c_str());
    CString path;
    if (!ETStateFilePath(name, path)) {
        FUZZ_CHECK(path.IsEmpty());
        return;
    }
    FUZZ_CHECK(path == L"\\Flash Disk\\" + name + L".dat");
    FUZZ_CHECK(name.Find(L"\\") < 0 && name.Find(L"/") < 0 && name.Find(L"..") < 0);
    // The file lies in the flash disk's folder itself.
    std::string host, folder;
    if (MapBoardPath(path.c_str(), host) && MapBoardPath(L"\\Flash Disk", folder)) {
        FUZZ_CHECK(host.compare(0, folder.size() + 1, folder + "/") == 0);
        FUZZ_CHECK(host.find('/', folder.size() + 1) == std::string::npos);
    }
    CString upper = name;
    upper.MakeUpper();
    FUZZ_CHECK(upper != L"STATION" && upper != L"AUTOREG" && upper.Left(8) != L"MBPENTAR");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        Name(bytes);
    else
        File(bytes);
    return 0;
}
