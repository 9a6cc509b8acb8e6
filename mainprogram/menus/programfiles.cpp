/*
 * Holds the file helpers shared by the card and terminal actions. WriteFileWhole creates a
 * temporary file beside the target and lets a callback fill it. Only after the file is flushed and
 * closed does ReplaceBoardFileWith swap it in. CopyFileWhole streams a source file through
 * WriteFileWhole. SortedBasicPrograms lists the Basic programs, OfferBasicDeletion uses that list
 * to clear the flash disk, and RestartBasic runs the programs again.
 */
#include "mainprogram/menus/programfiles.h"

#include <algorithm>

#include "base/services/paths.h"
#include "base/services/report.h"
#include "basic/host/basic.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/menus/login.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"

EWholeWrite WriteFileWhole(const CString& target, const wchar_t* suffix, bool dropStale,
                           const std::function<bool(CFile& out)>& fill) {
    const CString partial = target + suffix;
    if (dropStale) DeleteFile(partial);
    // This is also reached when the dropStale delete failed; an existing temporary file is never
    // opened, so its contents stay as they were.
    if (GetFileAttributes(partial) != INVALID_FILE_ATTRIBUTES) return EWholeWrite::notCreated;
    CFile out;
    if (!out.Open(partial, CFile::modeCreate | CFile::modeWrite)) return EWholeWrite::notCreated;
    bool ok = false;
    try {
        ok = fill(out);
        // The flush comes before the replace, so the target is never swapped for data still in
        // buffers; a fill that returns false skips the flush but still closes the file.
        if (ok) out.FlushData();
        out.Close();
    } catch (const CFileException&) {
        // Abort closes the file without raising a new exception, so the partial file can still be
        // deleted below.
        out.Abort();
        ok = false;
    }
    if (ok) ok = ReplaceBoardFileWith(partial, target);
    // This runs for every failure after the file was created, including a replace that failed.
    if (!ok) DeleteFile(partial);
    return ok ? EWholeWrite::written : EWholeWrite::failed;
}

bool CopyFileWhole(const CString& source, const CString& target, const wchar_t* suffix) {
    CFile in;
    if (!in.Open(source, CFile::modeRead | CFile::shareDenyNone)) return false;
    return WriteFileWhole(target, suffix, true, [&in](CFile& out) {
               char buffer[16384];
               // Reads 16 KB at a time until Read returns 0 at end of file; a CFileException
               // thrown by Write is caught in WriteFileWhole.
               for (UINT n; (n = in.Read(buffer, sizeof buffer)) > 0;) out.Write(buffer, n);
               return true;
           }) == EWholeWrite::written;
}

TStringArray SortedBasicPrograms(const CString& folder) {
    TStringArray names;
    Path::GetFileList(folder, names, L"*.bas");
    std::sort(names.begin(), names.end(), [](const CString& a, const CString& b) { return a.CompareNoCase(b) < 0; });
    return names;
}

bool OfferBasicDeletion(const wchar_t* reportFormat, EDisplayEvents& event) {
    event = EDisplayEvents(0);
    const TStringArray programs = SortedBasicPrograms(FLASH_DISK_FOLDER);
    if (programs.empty()) return true;
    event = dorsel.YesNo(L"Would you like to delete all existing Basic files first?");
    // After a non-SET answer, true means the question did not end the action, so the caller goes
    // on with the programs kept; the answer stays in event.
    if (event != SET) return MenuAnswer(event) == EDisplayEvents(0);
    for (const CString& name : programs) {
        // Stops at the first failure, and the files deleted before it stay deleted.
        if (!DeleteFile(FLASH_DISK_FOLDER + name)) {
            event = dorsel.Message(L"Could not delete", name);
            Report.Error(reportFormat, name.GetString());
            return false;
        }
        dorsel.Write(L"Deleted file", name);
    }
    return true;
}

EDisplayEvents RestartBasic(bool quiet) {
    if (!quiet) dorsel.Write(L"Restarting Basic", L"...");
    Basic.RunBasic();
    if (quiet) return EDisplayEvents(0);
    if (Basic.IsRunning()) return ShowItemMessage(L"Program is loaded", L"and running", L"SET to continue");
    const CString error = Basic.GetLastCompilerError();
    return dorsel.WriteScroll(error.GetString(), L"", nullptr, INFINITE);
}
