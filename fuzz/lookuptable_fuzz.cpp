// Lookup table files: a station owner's file read as rows and looked up by every method. The
// parse gives pairs of rows or nothing; a lookup leaves the reading as it was, or gives a finite
// good value, or marks the reading bad without changing its value.
// fuzz-links: Engine Station Utils
#include <cmath>
#include <string>
#include <vector>

#include "engine/outputs/procstep.h"
#include "fuzzsupport.h"
#include "platform/files/boardpath.h"

namespace {

constexpr const wchar_t* kFile = L"\\Flash Disk\\fuzz.tbl";

bool WriteTable(const std::string& bytes) {
    std::string host;
    if (!MapBoardPath(kFile, host)) return false;
    std::FILE* f = std::fopen(host.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<double> in{1}, out{2};
    const bool ok = TProcStep::ParseTable(bytes, in, out);
    FUZZ_CHECK(in.size() == out.size());
    if (!ok) FUZZ_CHECK(in.empty());
    size_t lines = 1;
    for (char c : bytes) lines += c == '\r' || c == '\n';
    FUZZ_CHECK(in.size() <= lines);

    if (!ok || in.size() < 2 || !WriteTable(bytes)) return 0;
    std::vector<double> probes{in.front(), in.back(), (in.front() + in.back()) / 2, in.front() - 1, 0.0};
    for (int method = TProcStep::eLinear; method <= TProcStep::eUnknownMethod; ++method) {
        TProcStep step(L"Lookup");
        step.m_DataFile = kFile;
        step.m_Method = method <= TProcStep::eLogLog ? TProcStep::szLookupMethods[method] : L"Cubic";
        for (double x : probes) {
            CSensorData r;
            r.m_Value = x;
            r.m_Quality = qualityGood;
            step.Execute(r);
            const double y = r.m_Value.AsDouble();
            if (r.m_Quality == qualityGood) {
                FUZZ_CHECK(std::isfinite(y) || (y == x || (std::isnan(x) && std::isnan(y))));
            } else {
                FUZZ_CHECK(r.m_Quality == qualityBad);
                FUZZ_CHECK(y == x || (std::isnan(x) && std::isnan(y)));
            }
        }
    }
    return 0;
}
