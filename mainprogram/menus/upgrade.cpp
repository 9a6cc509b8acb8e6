/*
 * Firmware upgrade from the flash disk's or SD card's upgrade folder. FindUpgradeFiles finds a
 * kernel image and an application package, and PerformUpgrade asks about each location in turn. It
 * can back up the registry through the Launch program, writes the kernel through the OSUpdate
 * program with a countdown, copies the package whole to a hand-over file, and then reboots.
 * RemoveUpgradeFiles clears a flash folder of old upgrade files. TUpgradeUnzip stages a zip
 * received from a terminal, mapping its single "Zavo_v" top folder onto the flash upgrade folder
 * and refusing entries that lie elsewhere.
 */
#include "mainprogram/menus/upgrade.h"

#include "base/services/boardapi.h"
#include "base/services/paths.h"
#include "base/services/report.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/menus/login.h"
#include "mainprogram/menus/programfiles.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/process.h"
#include "platform/kernel/sync.h"

namespace {

// On CE6 only kernels named with the _CE6 suffix are taken; a package falls back to any .upg in
// FindPackage.
CString KernelPattern() { return API_CE6() ? L"*_CE6.ker" : L"*.ker"; }
CString PackagePattern() { return API_CE6() ? L"*_CE6.upg" : L"*.upg"; }

// The plain "*.upg" check keeps HasUpgrade in step with FindPackage's fallback to any package on
// CE6.
bool HasUpgrade(const CString& folder) {
    return AnyFileMatches(folder, KernelPattern()) || AnyFileMatches(folder, PackagePattern()) ||
           AnyFileMatches(folder, L"*.upg");
}

CString FindPackage(const CString& folder) {
    CString package = FindFirstMatch(folder, PackagePattern());
    if (package.IsEmpty() && API_CE6()) package = FindFirstMatch(folder, L"*.upg");
    return package;
}

// Starts a platform program; a null handle when it cannot be started.
platform::UniqueHandle Start(const wchar_t* program, const CString& commandLine) {
    PROCESS_INFORMATION info{};
    if (!CreateProcess(program, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info))
        return platform::UniqueHandle();
    return platform::UniqueHandle(info.hProcess);
}

// The code starts as STILL_ACTIVE, which is non-zero, so a process still running counts as failed.
bool EndedWithZero(HANDLE process) {
    DWORD code = STILL_ACTIVE;
    return GetExitCodeProcess(process, &code) && code == 0;
}

// The registry backup: false (after its message) when it could not be made.
EDisplayEvents BackupRegistry(const CString& kernel, bool& ok) {
    // Set false first, so every early return below reports failure to the caller.
    ok = false;
    // The filter file sits beside the kernel with the 4-character extension replaced: "\Flash
    // Disk\Zavo\abc.ker" gives "\Flash Disk\Zavo\abc.fil". It is passed only when it exists.
    const CString filter = kernel.Left(kernel.GetLength() - 4) + L".fil";
    CString commandLine = CString(L"/BACKUP ") + REGISTRY_BACKUP_FILE + L" /QUIET";
    if (Path::FileExists(filter)) commandLine += L" /FILTER " + filter;
    platform::UniqueHandle launch = Start(LAUNCH_PROGRAM, commandLine);
    if (!launch)
        return dorsel.WriteScroll(L"Could not start or could not find the program Launch.exe which is necessary to "
                                  L"backup and restore the registry.",
                                  L"", nullptr, INFINITE);
    // On a timeout or a non-zero exit, a backup file that may be partial is deleted before the
    // message.
    if (WaitForSingleObject(launch.get(), REGISTRY_BACKUP_MS) != WAIT_OBJECT_0 || !EndedWithZero(launch.get())) {
        DeleteFile(REGISTRY_BACKUP_FILE);
        return dorsel.WriteScroll(L"Unable to backup the registry. There must be over 200KB free in the \\Flash "
                                  L"Disk folder to use the registry backup option.",
                                  L"", nullptr, INFINITE);
    }
    ok = true;
    return EDisplayEvents(0);
}

// Writes the kernel image with the countdown on line 2.
EDisplayEvents WriteKernel(const CString& kernel, bool& ok) {
    ok = false;
    Report.Status(L"User initiated a kernel upgrade using %s", kernel.GetString());
    dorsel.Write(L"Performing upgrade", L"60 sec remain");
    platform::UniqueHandle update = Start(OSUPDATE_PROGRAM, kernel + L" /s");
    if (!update)
        return dorsel.WriteScroll(L"Could not start or could not find the program OSUpdateApp.exe which is "
                                  L"necessary to perform the kernel upgrade.",
                                  L"", nullptr, INFINITE);
    int remain = 60;
    while (WaitForSingleObject(update.get(), 1000) == WAIT_TIMEOUT) {
        // The count falls by one each second the program runs; after 0 it restarts at 10. For
        // example: 59, 58, ... 0, 10, 9, ...
        remain = remain == 0 ? 10 : remain - 1;
        dorsel.Write(L"Performing upgrade", WFormat(L"%d sec remain", remain).c_str());
    }
    // The display is cleared before the exit code is read, whether the write succeeded or not.
    dorsel.Write(L"", L"");
    if (!EndedWithZero(update.get()))
        return dorsel.WriteScroll(
            L"Upgrade failed. Please check and make sure you selected the correct upgrade file. The upgrade may be "
            L"corrupt and need to be recopied. Please correct and try again. If the upgrade was partially written "
            L"before the problem occured rebooting may result in the kernel not being able to launch.",
            L"", nullptr, INFINITE);
    ok = true;
    return EDisplayEvents(0);
}

}  // namespace

// The folder is joined to the pattern and to the found name with no separator added, so it must
// end in a backslash. Directories are skipped, the first file found wins, and the result is empty
// when no file matches.
CString FindFirstMatch(const CString& folder, const CString& pattern) {
    WIN32_FIND_DATA data{};
    HANDLE find = FindFirstFile(folder + pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return CString();
    CString found;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            found = folder + data.cFileName;
            break;
        }
    } while (FindNextFile(find, &data));
    FindClose(find);
    return found;
}

bool AnyFileMatches(const CString& folder, const CString& pattern) { return !FindFirstMatch(folder, pattern).IsEmpty(); }

bool SDCardHasUpgrade() { return HasUpgrade(CARD_UPGRADE_FOLDER); }

bool FlashDiskHasUpgrade() { return HasUpgrade(FLASH_UPGRADE_FOLDER); }

// Locations are tried flash first, then card. Skip counts only locations that hold a kernel or a
// package, so skip 1 gives the second such location. When none is left, kernel and package are
// emptied, while handOver keeps the last location's name.
bool FindUpgradeFiles(int skip, CString& kernel, CString& package, CString& handOver) {
    const struct {
        const wchar_t* folder;
        const wchar_t* handOver;
    } locations[] = {{FLASH_UPGRADE_FOLDER, L"\\Flash Disk\\Flash Disk.apg"},
                     {CARD_UPGRADE_FOLDER, L"\\Flash Disk\\SD Card.apg"}};
    for (const auto& location : locations) {
        kernel = FindFirstMatch(location.folder, KernelPattern());
        package = FindPackage(location.folder);
        handOver = location.handOver;
        if (kernel.IsEmpty() && package.IsEmpty()) continue;
        if (skip == 0) return true;
        --skip;
    }
    kernel.Empty();
    package.Empty();
    return false;
}

EDisplayEvents PerformUpgrade() {
    // Without setup rights the gate's event is returned before any folder is searched.
    const EDisplayEvents gate = SetupRightsGate();
    if (!GatePassed(gate)) return MenuAnswer(gate);

    CString kernel, package, handOver;
    if (!FindUpgradeFiles(0, kernel, package, handOver))
        return MenuAnswer(dorsel.WriteScroll(
            L"Could not locate a kernel or application upgrade file. Please download a .KER and/or a .UPG and "
            L"related files to an SD card and insert it, or transfer the upgrade to the Flash Disk and try again.",
            L"", nullptr, INFINITE));
    // Location counts the locations already offered. For example, with files in both, a first
    // refusal moves to the card, and a second refusal finds nothing at skip 2 and returns that
    // answer.
    for (int location = 1;; ++location) {
        CString question;
        if (kernel.IsEmpty())
            question = L"Press SET to upgrade the application with " + package + L"?";
        else if (package.IsEmpty())
            question = L"Press SET to upgrade the kernel with " + kernel + L"?";
        else
            question = L"Press SET to upgrade the kernel with " + kernel + L" and the application with " + package + L"?";
        const EDisplayEvents answer = dorsel.YesNo(question.GetString());
        if (answer == SET) break;
        // The shutdown ends the upgrade: no other location is offered.
        if (answer == APPSHUTDOWN || !FindUpgradeFiles(location, kernel, package, handOver)) return MenuAnswer(answer);
    }

    if (!kernel.IsEmpty()) {
        // Asked only when a kernel is to be written; any answer other than SET or a shutdown skips
        // the backup and goes on to the write.
        const EDisplayEvents backup = dorsel.YesNo(L"Press SET to backup and restore registry settings (normally yes)?");
        // The shutdown is no answer to go on with: nothing is written.
        if (backup == APPSHUTDOWN) return backup;
        if (backup == SET) {
            bool ok = false;
            const EDisplayEvents event = BackupRegistry(kernel, ok);
            if (!ok) return MenuAnswer(event);
        }
        bool ok = false;
        const EDisplayEvents event = WriteKernel(kernel, ok);
        if (!ok) return MenuAnswer(event);
    }
    if (!package.IsEmpty()) {
        Report.Status(L"User initiated an application upgrade using %s", package.GetString());
        // The next boot never finds half a package under the hand-over name.
        if (!CopyFileWhole(package, handOver, L".part")) {
            const CString text = L"Unable to copy the application upgrade file " + package +
                                 L" to the Flash Disk. Make sure there is space free and try again.";
            return MenuAnswer(dorsel.WriteScroll(text.GetString(), L"", nullptr, INFINITE));
        }
    }
    // The text depends on whether a package was copied. SET or the 60 second timeout both lead to
    // the reboot below.
    dorsel.WriteScroll(package.IsEmpty()
                           ? L"Upgrade is complete. You may remove the storage card if used. Press SET to reboot now "
                             L"and start the new kernel, or else the unit will reboot in 60 seconds. If the registry "
                             L"needs restoring, the system will automatically reboot a second time."
                           : L"Upgrade will be completed during reboot. If you are using a storage card, be sure to "
                             L"leave it inserted until the reboot is complete. Press SET to reboot now, or else the "
                             L"unit will reboot in 60 seconds. If the registry needs restoring, the system will "
                             L"automatically reboot a second time.",
                       L"", L"Press SET to Reboot", 60000);
    Report.Status(L"Shutting down system and rebooting to complete upgrade");
    // The shutdown is requested before APPSHUTDOWN is returned, so the caller ends the program
    // instead of showing a menu.
    API_Shutdown(L"Shutdown", true);
    return APPSHUTDOWN;
}

// Deletes only the four patterns and the Upgrade subfolder, so other files in the folder stay. The
// count adds the files each deletion reports.
int RemoveUpgradeFiles() {
    dorsel.Write(L"Removing old upgrade", L"files. Please wait.");
    int count = 0;
    const CString folder = FLASH_UPGRADE_FOLDER;
    for (const wchar_t* pattern : {L"*.ker", L"*.fil", L"*.upg", L"readme.txt"}) {
        int deleted = 0;
        Path::DeleteFiles(folder + pattern, &deleted);
        count += deleted;
    }
    int removed = 0;
    Path::RemoveFolder(folder + L"Upgrade", &removed);
    count += removed;
    Report.Status(L"User removed %d upgrade files", count);
    return count;
}

EDisplayEvents PromptRemoveUpgradeFiles() {
    EDisplayEvents answer =
        dorsel.YesNo(L"Would you like to free up space by removing old upgrade files on the flash disk?");
    // Any answer but SET returns without deleting anything.
    if (answer != SET) return MenuAnswer(answer);
    const int count = RemoveUpgradeFiles();
    if (count > 0) answer = dorsel.Message(CString(WFormat(L"%d file(s)", count)), L"were deleted.");
    else answer = dorsel.Message(L"No upgrade files", L"were present.");
    return MenuAnswer(answer);
}

// ---- the archive from a terminal ----

bool MapUpgradeEntryPath(CString& path) {
    // The entry must begin with "\Zavo_v" in any case; the version after it is not checked, and
    // every such top folder maps to the same place.
    if (path.GetLength() < 7 || !EqualNoCase(path.Left(7).str(), L"\\Zavo_v")) return false;
    // The whole path names folders and files only: no climb, no drive, no empty name.
    if (!TStagedUnzip::IsPlainRelativePath(path.Mid(1))) return false;
    // The search starts after "\Zavo_v" to find the end of the top folder's name.
    // "\Zavo_v3.0.7\Upgrade\lib.dll" has its slash at 12 and becomes "\Flash
    // Disk\Zavo\Upgrade\lib.dll"; "\Zavo_v3.0.7" alone becomes "\Flash Disk\Zavo".
    const int slash = path.Find(L'\\', 7);
    path = slash < 0 ? CString(L"\\Flash Disk\\Zavo") : L"\\Flash Disk\\Zavo" + path.Mid(slash);
    return true;
}

// Entries are staged for "\Flash Disk\Zavo", and the base "\" gives each entry path a leading
// backslash for MapUpgradeEntryPath.
TUpgradeUnzip::TUpgradeUnzip() : TStagedUnzip(L"\\Flash Disk\\Zavo") { SetUnzipBaseDir(L"\\"); }

// Warns with the entry's own path, marks the unzip as failed and abandons the staging. It returns
// false for the caller to hand back.
bool TUpgradeUnzip::Refuse(const wchar_t* format, const CString& path) {
    Report.Warning(format, path.GetString());
    m_bError = true;
    Fail();
    return false;
}

// A folder that maps outside the top folder and one that cannot be staged get the same warning.
bool TUpgradeUnzip::User_CreateDirectory(const CString& path, SECURITY_ATTRIBUTES*) {
    CString mapped = path;
    if (!MapUpgradeEntryPath(mapped) || !StageDirectory(mapped))
        return Refuse(L"Unexpected folder in .zip upgrade file: \"%s\"", path);
    return true;
}

bool TUpgradeUnzip::User_CreateFile(const CString& path, DWORD attributes) {
    CString mapped = path;
    // A file must lie below the top folder, not stand for it.
    if (!MapUpgradeEntryPath(mapped) || mapped.Find(L'\\', 12) < 0)
        return Refuse(L"Unexpected file in .zip upgrade file: \"%s\"", path);
    // A staging failure marks the error without Refuse's warning or its Fail call.
    if (!StageFile(mapped, attributes)) {
        m_bError = true;  // the file could not be made
        return false;
    }
    return true;
}
