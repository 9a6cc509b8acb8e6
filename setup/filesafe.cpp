#include "setup/filesafe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/boardpath.h"
#include "platform/fileapi.h"
#include "platform/files.h"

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
        CFile::Rename(temp, path);
    } catch (const CFileException& e) {
        cause = e.m_cause;
        file.Abort();
        DeleteFile(temp);
        return EReplaceResult::WriteFailed;
    }
    SyncParentFolder(path);
    return EReplaceResult::Ok;
}
