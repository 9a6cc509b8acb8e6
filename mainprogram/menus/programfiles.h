// What the card and terminal file actions share: a copy that reaches its target only whole, the
// station's Basic programs on the flash disk (listed, deleted on request), and the restart of
// Basic after new programs arrived. Front-panel thread only.
#pragma once
#include <functional>

#include "base/services/displayevents.h"
#include "platform/files/files.h"
#include "platform/text/strings.h"

inline constexpr const wchar_t* FLASH_DISK_FOLDER = L"\\Flash Disk\\";

// How a whole write ended.
enum class EWholeWrite { written, notCreated, failed };

// Writes the target's new contents through a temporary file beside it (target + suffix), which
// fill writes and which is put in place only once it is whole and on the disk: a failure or a
// power cut leaves the old target (or none) and no part of the new one, and the temporary file
// is removed. The temporary file must be new: one that exists already is left alone (notCreated)
// unless dropStale, when it is taken for a leftover of an earlier write and deleted first.
EWholeWrite WriteFileWhole(const CString& target, const wchar_t* suffix, bool dropStale,
                           const std::function<bool(CFile& out)>& fill);

// Copies the file to the target by WriteFileWhole.
bool CopyFileWhole(const CString& source, const CString& target, const wchar_t* suffix = L".tmp");

// The names of the folder's "*.bas" files, sorted without regard to case.
TStringArray SortedBasicPrograms(const CString& folder);

// With programs on the flash disk, asks "Would you like to delete all existing Basic files
// first?" and on SET deletes them. False when the action must end: a program could not be
// deleted ("Could not delete", reported with the format), or the question ended it (event).
bool OfferBasicDeletion(const wchar_t* reportFormat, EDisplayEvents& event);

// "Restarting Basic", then the programs loaded again and run: "Program is loaded" / "and
// running", or the compiler's message. quiet: no message (the action is ending).
EDisplayEvents RestartBasic(bool quiet = false);
