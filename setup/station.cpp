#include "setup/station.h"

#include "base/report.h"
#include "platform/text/errors.h"
#include "platform/files/files.h"
#include "base/module.h"
#include "platform/files/module.h"
#include "setup/filesafe.h"
#include "base/boardapi.h"

namespace {

const wchar_t kNameFile[] = L"/Flash Disk/Station.dat";

}  // namespace

const wchar_t* const TStation::VALID_STATION_NAME_CHAR_SET =
    L"0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-+[];',.!@#$%^&()={}";

TStation::TStation()
    : RebootOnExit(false),
      ShutdownStarted(false),
      DebugMode(false),
      m_TimeOfAppInit(TTime::GetCurrentTime()),
      m_nTicksOfAppInit(TTime::GetTicksSinceBoot()),
      m_strName(API_GetApp()),
      m_pfnStatus(nullptr) {
    LoadStationData();
}

TStation::~TStation() = default;

CString TStation::GetStationName() {
    TCriticalLock lock(m_NameLock);
    return m_strName;
}

bool TStation::SetStationName(const CString& name) {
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
    try {
        char buf[256];
        for (;;) {
            const UINT n = file.Read(buf, sizeof buf);
            if (n == 0) break;
            bytes.append(buf, n);
        }
    } catch (const CFileException&) {
    }
    file.Abort();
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
    switch (ReplaceFileContents(kNameFile, WideToAnsi(m_strName.str()) + "\r\n", cause)) {
        case EReplaceResult::Ok: return true;
        case EReplaceResult::OpenFailed: return false;
        case EReplaceResult::WriteFailed: break;
    }
    Report.Error(L"Failed writing station data, errcode: %d", cause);
    return false;
}

void TStation::SetModuleInfo(const TStringArray& paths, const TStringArray& versions) {
    m_ModulePaths = paths;
    m_ModuleVersions = versions;
}

int TStation::GetModuleCount() const { return static_cast<int>(m_ModulePaths.size()); }

CString TStation::GetModulePath(int index) const {
    if (index < 0 || index >= static_cast<int>(m_ModulePaths.size())) return CString();
    return m_ModulePaths[static_cast<size_t>(index)];
}

CString TStation::GetModuleVersion(int index) const {
    if (index < 0 || index >= static_cast<int>(m_ModuleVersions.size())) return CString();
    return m_ModuleVersions[static_cast<size_t>(index)];
}

void TStation::SetStatusHook(TStationStatusHook hook) { m_pfnStatus = hook; }

CString TStation::GetStatus() { return m_pfnStatus ? m_pfnStatus() : CString(); }

CString GetStationPath() { return ::GetModulePath(GetModuleHandle(L"Station")); }

CString GetStationVersion() { return ::GetModuleVersion(GetModuleHandle(L"Station")); }
