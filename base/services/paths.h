// Paths on the station's file system: the flash disk "\Flash Disk", the read-only system folder
// "\Windows", and the storage cards "\SD Card", "\USB Card" and "\CF Card" while a card is in.
// Paths use the backslash. Lists are appended to, never cleared first; directory lists show a
// folder as "[name]", so that menus can tell folders from files.
#pragma once
#include "utils_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class UTILS_API Path {
public:
    // The characters the front panel's file-name editor offers, in this order (space included).
    static const wchar_t* const VALID_FILENAME_CHAR_SET;

    // ---- name parts ("last" is the last occurrence in the whole path) ----
    // After the last backslash; the whole path when it has none.
    static CString GetFileName(const CString& path);
    // Up to and including the last backslash; empty when there is none.
    static CString GetDirectory(const CString& path);
    // The file name without the part from its last dot.
    static CString GetBaseName(const CString& path);
    // After the last dot; empty when there is none.
    static CString GetExtension(const CString& path);
    // From the last dot on; empty when there is none.
    static CString GetExtensionWithDot(const CString& path);
    // Before the last dot; empty when there is none or it is the first character.
    static CString RemoveExtension(const CString& path);
    // Before the first backslash after the first character ("\SD Card\a\b.log": "\SD Card").
    static CString GetVolume(const CString& path);
    // Before the last backslash when that is not the first character; otherwise "\Flash Disk".
    static CString GetDirOrFlashDisk(const CString& path);
    // The directory when the name is empty, the name when it starts with a backslash, else the
    // directory and the name joined by one backslash.
    static CString AddDir(const CString& name, const CString& directory);
    // The path cut before its last dot, then the extension (which carries its own dot).
    static CString AddExt(const CString& path, const CString& extension);
    // The path as it is when it already ends in the extension (in any case), else with it.
    static CString AddExtIfNeeded(const CString& path, const CString& extension);
    // A name from outside (a transfer header, an archive entry) names one file or folder in the
    // folder it is put in: not empty, not "." or "..", and without a backslash, a slash, a colon
    // or a control character.
    static bool IsPlainFileName(const CString& name);

    // ---- existence; a path that cannot be read answers false ----
    static bool FileExists(const CString& path);
    static bool DirExists(const CString& path);
    static bool VolumeExists(const CString& path);

    // ---- lists ----
    // Bare names of the files of directory + pattern (the directory ends with a backslash),
    // leaving out folders and hidden and system files.
    static void GetFileList(const CString& directory, TStringArray& list, const CString& pattern);
    // "[.]", "[..]", then "[name]" for each folder of directory + pattern that is neither hidden
    // nor system.
    static void GetDirList(const CString& directory, TStringArray& list, const CString& pattern);
    // The folders (every one), then the files of the pattern.
    static void GetDirAndFileList(const CString& directory, TStringArray& list, const CString& pattern);
    // Each entry of the path pattern that is not a folder: its bare name into names, its full
    // path into paths. Answers the sum of their sizes (low 32 bits of each), 0 when none matches.
    static int GetFileDirList(const CString& pathPattern, TStringArray& names, TStringArray& paths);

    // ---- deleting ----
    // Deletes the files of the pattern, read-only ones too, counting each one deleted. True when
    // at least one was deleted and none failed.
    static bool DeleteFiles(const CString& pathPattern, int* deleted = nullptr);
    // Deletes the folder with everything in it, counting each file and folder removed. True when
    // the folder is gone and nothing failed on the way.
    static bool RemoveFolder(const CString& folder, int* removed = nullptr);
};

// The full paths of the entries that match the pattern, from the flash disk first and then from
// "\Windows", where a file of a name already found on the flash disk is left out. A program run
// from "\Flash Disk\Zavo.exe" or "\Release\Zavo.exe" searches only its own folder. True when
// the list is not empty afterwards.
UTILS_API bool GetFileList(TStringArray& list, const CString& pattern);
// The first path GetFileList finds; false (and the path untouched) when there is none.
UTILS_API bool GetFileMatch(CString& path, const CString& pattern);

// Which storage-card folders are present, as of the last RefreshList.
class UTILS_API TStorageCards {
public:
    enum ECardTypes : DWORD {
        NONE = 0,
        SD_CARD = 1,
        USB_CARD = 2,
        CF_CARD = 4,
    };

    TStorageCards() { RefreshList(); }
    TStorageCards(const TStorageCards&) = default;
    TStorageCards& operator=(const TStorageCards&) = default;
    virtual ~TStorageCards() = default;

    void RefreshList();
    bool IsSDPresent() const { return (m_Cards & SD_CARD) != 0; }
    bool IsUSBPresent() const { return (m_Cards & USB_CARD) != 0; }
    bool IsCFPresent() const { return (m_Cards & CF_CARD) != 0; }
    // Whether every card of the mask is present.
    bool IsPresent(unsigned long mask) const { return (m_Cards & mask) == mask; }
    bool IsPresent(ECardTypes mask) const { return IsPresent(static_cast<unsigned long>(mask)); }
    ECardTypes InstalledCards() const { return m_Cards; }
    int NumInstalled() const;

private:
    ECardTypes m_Cards = NONE;
};
