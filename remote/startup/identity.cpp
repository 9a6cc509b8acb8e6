/*
 * Holds the program's identity as globals and fills them in. DetectProduct picks a product entry
 * by the board record's type byte and the operating system's major version, then derives the title
 * and version text from the entry it picked. ReadModulePath records the program's own path, and
 * ResetIdentity puts every value back to its initializer. The station and base names are written
 * under g_identityLock, and StationNameCopy reads the station name under that lock.
 */
#include "remote/startup/identity.h"

#include <vector>

#include "base/services/norvoapi.h"
#include "platform/board/board.h"
#include "platform/files/fileapi.h"
#include "platform/files/module.h"

CString g_mainAppFile = L"Norvo.exe";
CString g_modelName = L"Norvo2";
CString g_modelTitle = L"Norvo2";
CString g_stationName = L"NORVO";
CString g_baseName = L"BASE";
CString g_remoteVersion = L"?";
CString g_modulePath;
bool g_runsFromWindows = false;
bool g_isCurrentFamily = false;
bool g_isEarlierFamily = false;
int g_isCE6 = -1;
CString g_options;
CString g_pendingOptions;
std::atomic<bool> g_appEnding{false};
std::mutex g_identityLock;
TRemoteOptions g_remoteOptions;

// Returns a copy taken under the lock, so a caller on another thread never reads the name while
// DetectProduct, ReadStationFile or ParseOptions is replacing it.
CString StationNameCopy() {
    std::lock_guard<std::mutex> g(g_identityLock);
    return g_stationName;
}

namespace {

struct TProduct {
    int boardType;
    const wchar_t* mainAppFile;
    const wchar_t* modelName;
    const wchar_t* familyName;
    bool currentFamily;
};

constexpr TProduct kProducts[] = {
    {1, L"Norvo.exe", L"PexoB", L"Norvo", false},
    {3, L"Zavo.exe", L"Zavo", L"Zavo", true},
    {5, L"Zavo.exe", L"Velk", L"Zavo", true},
};
constexpr TProduct kOtherBoard = {-1, L"Norvo.exe", L"Norvo2", L"Norvo", false};

}  // namespace

void DetectProduct() {
    // Worked out only while still -1, so later calls keep the first answer until ResetIdentity.
    if (g_isCE6 < 0) {
        DWORD major = 0, minor = 0;
        board::OsVersion(major, minor);
        // Every system this program runs on reports the Windows CE platform.
        g_isCE6 = major >= 6 ? 1 : 0;
    }
    BYTE record[board::kBoardRecordSize] = {};
    // The type is byte 4 of the record; when the record cannot be read the type is 0.
    const int type = NORVOAPI::GetBoardRecord(record) ? record[4] : 0;
    // The listed board types are distinct, so at most one entry matches; any other type, 0
    // included, keeps kOtherBoard.
    const TProduct* product = &kOtherBoard;
    for (const TProduct& p : kProducts)
        if (p.boardType == type) product = &p;
    g_mainAppFile = product->mainAppFile;
    g_modelName = product->modelName;
    {
        std::lock_guard<std::mutex> g(g_identityLock);
        g_stationName = product->familyName;
    }
    g_isCurrentFamily = product->currentFamily;
    g_isEarlierFamily = !product->currentFamily;
    // On a version-6 system a model name of "Zavo" gives the title "Zavo CE6".
    g_modelTitle = g_isCE6 ? g_modelName + L" CE6" : g_modelName;
    // Called last because the version format depends on g_isCurrentFamily, which is set just
    // above.
    g_remoteVersion = GetModuleVersion();
}

CString GetModuleVersion() {
    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileName(nullptr, path, MAX_PATH) == 0) return L"Unknown";
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSize(path, &handle);
    if (size == 0) return L"Unknown";
    std::vector<BYTE> block(size);
    void* info = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfo(path, handle, size, block.data()) ||
        !VerQueryValue(block.data(), L"\\", &info, &length) || length < sizeof(VS_FIXEDFILEINFO))
        return L"Unknown";
    const auto* v = static_cast<const VS_FIXEDFILEINFO*>(info);
    // Each field keeps only its low 8 bits: a dwFileVersionMS of 0x00020005 gives major 2 and
    // minor 5.
    const int major = (v->dwFileVersionMS >> 16) & 0xFF, minor = v->dwFileVersionMS & 0xFF;
    const int build = (v->dwFileVersionLS >> 16) & 0xFF, revision = v->dwFileVersionLS & 0xFF;
    CString text;
    if (g_isCurrentFamily) text.Format(L"%d.%d.%d", major, minor, build);
    else text.Format(L"%d.%d.%d.%d", major, minor, build, revision);
    return text;
}

CString GetBuildDate() {
    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileName(nullptr, path, MAX_PATH) != 0) {
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSize(path, &handle);
        std::vector<BYTE> block(size);
        void* date = nullptr;
        UINT length = 0;
        // A zero size skips every query, and an empty or missing BuildDate string also falls
        // through to the compile date.
        if (size && GetFileVersionInfo(path, handle, size, block.data()) &&
            VerQueryValue(block.data(), L"\\BuildDate", &date, &length) && date && length)
            return CString(static_cast<const wchar_t*>(date));
    }
    // __DATE__ is the date this file was compiled, in the "Mmm dd yyyy" form.
    return CString(__DATE__);
}

void ReadModulePath() {
    // Room for 64 characters, as the program has always read it.
    wchar_t path[64] = {};
    GetModuleFileName(nullptr, path, 64);
    g_modulePath = path;
    // Only the first eight characters are compared, and case is ignored, so "\Windows\Remote.exe"
    // counts.
    g_runsFromWindows = g_modulePath.Left(8).CompareNoCase(L"\\WINDOWS") == 0;
}

void ResetIdentity() {
    g_mainAppFile = L"Norvo.exe";
    g_modelName = L"Norvo2";
    g_modelTitle = L"Norvo2";
    {
        std::lock_guard<std::mutex> g(g_identityLock);
        g_stationName = L"NORVO";
        g_baseName = L"BASE";
    }
    g_remoteVersion = L"?";
    g_modulePath.Empty();
    g_runsFromWindows = false;
    g_isCurrentFamily = false;
    g_isEarlierFamily = false;
    // Set back to -1 so the next DetectProduct reads the operating system's version again.
    g_isCE6 = -1;
    g_options.Empty();
    g_pendingOptions.Empty();
    g_appEnding = false;
    g_remoteOptions = TRemoteOptions();
}
