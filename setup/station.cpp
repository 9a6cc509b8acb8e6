/*
 * Holds what identifies the running station: its name, the clock time and tick count at start, the
 * table of program modules and the main program's status callback. LoadStationData reads the name
 * from its small text file and stores it only through SetStationName's character check.
 * SaveStationData writes the name back through ReplaceFileContents. m_NameLock guards the name and
 * its file, and m_InfoLock guards the module lists and the hook.
 */
#include "setup/station.h"

#include "base/services/report.h"
#include "platform/text/errors.h"
#include "platform/files/files.h"
#include "base/services/module.h"
#include "platform/files/module.h"
#include "platform/files/root.h"
#include "setup/filesafe.h"
#include "base/services/boardapi.h"

namespace {

const wchar_t kNameFile[] = L"/Flash Disk/Station.dat";

}  // namespace

const wchar_t* const TStation::VALID_STATION_NAME_CHAR_SET =
    L"0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-+[];',.!@#$%^&()={}";

TStation::TStation()
    : RebootOnExit(false),
      ShutdownStarted(false),
      DebugMode(false),
      m_nTicksOfAppInit(0),
      m_pfnStatus(nullptr) {
    // Built while the library loads: a station not made yet has no clock, board or name file to
    // read, and loading does not make it.
    if (!StationRootInPlace()) return;
    m_TimeOfAppInit = TTime::GetCurrentTime();
    m_nTicksOfAppInit = TTime::GetTicksSinceBoot();
    // The first name comes from API_GetApp. The file's name replaces it only when the file opens
    // and its name passes the character check; otherwise it stays.
    m_strName = API_GetApp();
    LoadStationData();
}

TStation::~TStation() = default;

CString TStation::GetStationName() {
    TCriticalLock lock(m_NameLock);
    return m_strName;
}

bool TStation::SetStationName(const CString& name) {
    // Every character must be in the set: "North-1" passes, "North_1" fails on '_'. A zero
    // character needs its own test, because wcschr also finds the set's terminating zero. An empty
    // name passes and is stored.
    for (int i = 0; i < name.GetLength(); ++i)
        if (!name[i] || !wcschr(VALID_STATION_NAME_CHAR_SET, name[i])) return false;
    TCriticalLock lock(m_NameLock);
    m_strName = name;
    return true;
}

bool TStation::LoadStationData() {
    TCriticalLock lock(m_NameLock);
    CFile file;
    if (!file.Open(kNameFile, CFile::modeRead | CFile::shareDenyNone)) return false;
    std::string bytes;
    ReadToEnd(file, bytes);
    file.Abort();
    // Only the bytes before the first zero count, so "North\0junk" gives "North".
    const size_t nul = bytes.find('\0');
    if (nul != std::string::npos) bytes.resize(nul);
    CString name(AnsiToWide(bytes));
    int end = name.GetLength();
    while (end > 0 && (name[end - 1] < 0x21 || name[end - 1] > 0x7E)) --end;
    name.Truncate(end);
    if (!SetStationName(name)) {
        Report.Warning(L"Invalid station name in %s", kNameFile);
        return false;
    }
    return true;
}

bool TStation::SaveStationData() {
    TCriticalLock lock(m_NameLock);
    int cause = 0;
    // Only a failed write is reported, with its cause code; a file that cannot be opened just
    // returns false.
    switch (ReplaceFileContents(kNameFile, WideToAnsi(m_strName.str()) + "\r\n", cause)) {
        case EReplaceResult::Ok: return true;
        case EReplaceResult::OpenFailed: return false;
        case EReplaceResult::WriteFailed: break;
    }
    Report.Error(L"Failed writing station data, errcode: %d", cause);
    return false;
}

void TStation::SetModuleInfo(const TStringArray& paths, const TStringArray& versions) {
    TCriticalLock lock(m_InfoLock);
    m_ModulePaths = paths;
    m_ModuleVersions = versions;
}

int TStation::GetModuleCount() const {
    TCriticalLock lock(m_InfoLock);
    return static_cast<int>(m_ModulePaths.size());
}

CString TStation::GetModulePath(int index) const {
    TCriticalLock lock(m_InfoLock);
    // An index outside the list gives an empty string instead of failing.
    if (index < 0 || index >= static_cast<int>(m_ModulePaths.size())) return CString();
    return m_ModulePaths[static_cast<size_t>(index)];
}

CString TStation::GetModuleVersion(int index) const {
    TCriticalLock lock(m_InfoLock);
    if (index < 0 || index >= static_cast<int>(m_ModuleVersions.size())) return CString();
    return m_ModuleVersions[static_cast<size_t>(index)];
}

void TStation::SetStatusHook(TStationStatusHook hook) {
    TCriticalLock lock(m_InfoLock);
    m_pfnStatus = hook;
}

// The hook runs outside the lock: it may take long and read the station itself.
CString TStation::GetStatus() {
    TStationStatusHook hook = nullptr;
    {
        TCriticalLock lock(m_InfoLock);
        hook = m_pfnStatus;
    }
    return hook ? hook() : CString();
}

CString GetStationPath() { return ::GetModulePath(GetModuleHandle(L"Station")); }

CString GetStationVersion() { return ::GetModuleVersion(GetModuleHandle(L"Station")); }
