// Writing a small file of the station so that a failed write never loses the file it replaces:
// the bytes go to a temporary file beside it, are flushed to disk and only then renamed over it.
#pragma once
#include <string>

#include "station_api.h"
#include "platform/text/strings.h"

enum class EReplaceResult {
    Ok,
    OpenFailed,   // the temporary file could not be created; nothing changed
    WriteFailed,  // writing, flushing or renaming failed; the old file is still there
};

// cause receives the file error's cause code (CFileException) for WriteFailed.
STATION_API EReplaceResult ReplaceFileContents(const CString& path, const std::string& bytes, int& cause);

// Renames a board file over another, replacing it in one step (the board's own moves refuse an
// existing target). False with the error set when it failed; nothing changed then.
STATION_API bool RenameReplacing(const CString& from, const CString& to);

// Makes a rename or a deletion in the folder of the board path durable.
STATION_API void SyncParentFolder(const CString& boardPath);

// Restricts an open file to its owner (files that hold other subsystems' passwords).
STATION_API bool RestrictToOwner(int fd);
