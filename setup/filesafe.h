// Writing a small file of the station so that a failed write never loses the file it replaces
// (the platform's one atomic replace, platform/files/atomicfile.h), with the causes the setup's
// messages report.
#pragma once
#include <string>

#include "station_api.h"
#include "platform/text/strings.h"

enum class EReplaceResult {
    Ok,
    OpenFailed,   // the temporary file could not be created; nothing changed
    WriteFailed,  // writing, syncing or renaming failed; the old file is still there
};

// cause receives the file error's cause code (CFileException) for WriteFailed.
STATION_API EReplaceResult ReplaceFileContents(const CString& path, const std::string& bytes, int& cause);
