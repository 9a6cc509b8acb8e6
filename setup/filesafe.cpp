/*
 * Writes the file through the platform's atomic replace and maps its outcome to a result. A
 * failure at the create step gives OpenFailed; any other failure gives WriteFailed, with a cause
 * code taken from the OS error that is never none.
 */
#include "setup/filesafe.h"

#include "platform/files/atomicfile.h"
#include "platform/files/files.h"
#include "platform/text/errors.h"

EReplaceResult ReplaceFileContents(const CString& path, const std::string& bytes, int& cause) {
    cause = CFileException::none;
    ReplaceStep failed = ReplaceStep::none;
    if (ReplaceBoardFile(path, bytes.data(), bytes.size(), false, &failed)) return EReplaceResult::Ok;
    if (failed == ReplaceStep::create) return EReplaceResult::OpenFailed;
    cause = CFileException::OsErrorToException(static_cast<LONG>(GetLastError()));
    if (cause == CFileException::none) cause = CFileException::genericException;
    return EReplaceResult::WriteFailed;
}
