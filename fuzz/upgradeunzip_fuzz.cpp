// Upgrade archives as a terminal sends them, unpacked by the upgrade's staged unpacker into the
// flash disk's upgrade folder. The first byte sets the size of the pieces the rest arrives in.
// Whatever comes, the unpacker ends (an answer or an error, never a request for more without end),
// writes nothing outside the upgrade folder and its staging folder, leaves no staging folder
// behind, and fills the upgrade folder only from an archive that arrived whole.
// fuzz-links: ZavoCore Utils
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/services/paths.h"
#include "fuzzsupport.h"
#include "mainprogram/menus/upgrade.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"

namespace {

namespace fs = std::filesystem;

// The files below the root, outside the state folder and the upgrade folder.
std::vector<std::string> Outside() {
    std::vector<std::string> files;
    std::error_code ec;
    const fs::path root = StationRoot();
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root, ec).string();
        if (rel.rfind(".station", 0) == 0 || rel.rfind("Flash Disk/Zavo/", 0) == 0 || rel == "Flash Disk/Zavo") continue;
        if (!it->is_directory(ec)) files.push_back(rel);
    }
    return files;
}

bool UpgradeFolderEmpty() {
    std::string host;
    if (!MapBoardPath(L"\\Flash Disk\\Zavo", host)) return true;
    std::error_code ec;
    return fs::is_empty(host, ec) || ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 200000) return -1;
    static const std::vector<std::string> before = [] {
        CreateDirectory(L"\\Flash Disk", nullptr);
        return Outside();
    }();
    Path::RemoveFolder(L"\\Flash Disk\\Zavo");
    CreateDirectory(L"\\Flash Disk\\Zavo", nullptr);

    const size_t piece = size_t(data[0]) * 37 + 1;
    bool complete = false;
    {
        TUpgradeUnzip unzip;
        FUZZ_CHECK(unzip.BeginStaging());
        bool more = false, done = false;
        unsigned long result = 0;
        for (size_t at = 1; at < size && result == 0 && !unzip.HasError(); at += piece) {
            result = unzip.Unpack(data + at, DWORD(std::min(piece, size - at)), more, done);
            for (int i = 0; result == 0 && more && !unzip.HasError(); ++i) {
                FUZZ_CHECK(i < 100);
                result = unzip.Unpack(nullptr, 0, more, done);
            }
        }
        FUZZ_CHECK(!(unzip.Complete() && (result != 0 || unzip.HasError())));
        complete = unzip.Complete() && unzip.Commit();
        if (!complete) unzip.Discard();
    }
    FUZZ_CHECK(!Path::DirExists(L"\\Flash Disk\\Zavo.staging"));
    if (!complete) FUZZ_CHECK(UpgradeFolderEmpty());
    FUZZ_CHECK(Outside() == before);

    // The entry path mapping over the same bytes as a name.
    CString path = L"\\" + CString(fuzz::Text(std::string(reinterpret_cast<const char*>(data), size)));
    if (MapUpgradeEntryPath(path)) {
        FUZZ_CHECK(path.Left(16).CompareNoCase(L"\\Flash Disk\\Zavo") == 0);
        FUZZ_CHECK(path.GetLength() == 16 || TStagedUnzip::IsPlainRelativePath(path.Mid(17)));
    }
    return 0;
}
