#include "setup/filesafe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/boardpath.h"
#include "platform/text/errors.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/files/volume.h"

void SyncParentFolder(const CString& boardPath) {
    std::string host;
    if (!MapBoardPath(boardPath, host)) return;
    const size_t slash = host.rfind('/');
    if (slash == std::string::npos) return;
    const std::string dir = slash == 0 ? std::string("/") : host.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool RestrictToOwner(int fd) { return fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0; }

EReplaceResult ReplaceFileContents(const CString& path, const std::string& bytes, int& cause) {
    cause = CFileException::none;
    const CString temp = path + L".tmp";
    CFile file;
    CFileException error;
    if (!file.Open(temp, CFile::modeCreate | CFile::modeWrite | CFile::shareDenyNone, &error))
        return EReplaceResult::OpenFailed;
    try {
        if (!bytes.empty()) file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
        file.Flush();
        file.Close();
    } catch (const CFileException& e) {
        cause = e.m_cause;
        file.Abort();
        DeleteFile(temp);
        return EReplaceResult::WriteFailed;
    }
    if (!RenameReplacing(temp, path)) {
        cause = CFileException::genericException;
        DeleteFile(temp);
        return EReplaceResult::WriteFailed;
    }
    return EReplaceResult::Ok;
}

bool RenameReplacing(const CString& from, const CString& to) {
    std::string hostFrom, hostTo;
    DWORD err = 0;
    if (!MapBoardPath(from, hostFrom, &err) || !MapBoardPath(to, hostTo, &err)) {
        SetLastError(err);
        return false;
    }
    struct stat old{};
    const bool replacing = ::lstat(hostTo.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (::rename(hostFrom.c_str(), hostTo.c_str()) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    if (replacing) VolumeReleased(hostTo, static_cast<uint64_t>(old.st_size));
    SyncParentFolder(to);
    return true;
}
