// The firmware upgrade: a kernel image written by the platform's OSUpdateApp.exe (after an
// optional registry backup by its Launch.exe) and an application package handed over to the next
// boot, from the upgrade folder of the flash disk or of the SD card; the removal of old upgrade
// files; and the unpacking of an upgrade archive sent from a terminal. Front-panel thread only.
#pragma once
#include "base/services/displayevents.h"
#include "base/transfer/stagedunzip.h"
#include "platform/text/strings.h"

// The upgrade folders (always named Zavo, whatever the model).
inline constexpr const wchar_t* FLASH_UPGRADE_FOLDER = L"\\Flash Disk\\Zavo\\";
inline constexpr const wchar_t* CARD_UPGRADE_FOLDER = L"\\SD Card\\Zavo\\";
inline constexpr const wchar_t* REGISTRY_BACKUP_FILE = L"\\Flash Disk\\AutoReg.dat";
inline constexpr const wchar_t* LAUNCH_PROGRAM = L"\\Windows\\Launch.exe";
inline constexpr const wchar_t* OSUPDATE_PROGRAM = L"\\Windows\\OSUpdateApp.exe";
// The registry backup may take this long.
constexpr unsigned long REGISTRY_BACKUP_MS = 120000;

// The folder followed by the first file (in the listing's name order) of the pattern in it;
// empty when none matches.
CString FindFirstMatch(const CString& folder, const CString& pattern);
bool AnyFileMatches(const CString& folder, const CString& pattern);

// A kernel image or an application package lies in the card's (or the flash disk's) upgrade folder.
bool SDCardHasUpgrade();
bool FlashDiskHasUpgrade();

// The upgrade files of the location after skip locations that hold some (the flash disk first,
// then the card), with the package's hand-over name; false when there is no such location.
bool FindUpgradeFiles(int skip, CString& kernel, CString& package, CString& handOver);

// Asks, backs the registry up, writes the kernel image, hands the package over and reboots
// (512); or ends on a failure or a refusal with the deciding event (256, 512, 2048, else 0).
EDisplayEvents PerformUpgrade();

// Deletes the old upgrade files of the flash disk; the number of files and folders deleted.
int RemoveUpgradeFiles();
// "Remove Upgrade Files": asks, removes and tells how many were.
EDisplayEvents PromptRemoveUpgradeFiles();

// An entry path of the archive ("\" + the stored path) to its path in the flash disk's upgrade
// folder: the top folder must begin with "Zavo_v" and stands for the upgrade folder. False for
// any other entry, and for a path with an empty, "." or ".." component or a drive.
bool MapUpgradeEntryPath(CString& path);

// The archive's unpacker: entries are mapped into the flash disk's upgrade folder and staged
// beside it; a refused entry sets the error flag (and the archive fails).
class TUpgradeUnzip : public TStagedUnzip {
public:
    TUpgradeUnzip();
    bool HasError() const { return m_bError; }

protected:
    bool User_CreateDirectory(const CString& path, SECURITY_ATTRIBUTES* sa) override;
    bool User_CreateFile(const CString& path, DWORD attributes) override;

private:
    bool Refuse(const wchar_t* format, const CString& path);
    bool m_bError = false;
};
