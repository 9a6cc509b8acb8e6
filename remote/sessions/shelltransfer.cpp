// The shell's YMODEM and UPGRADE: files sent and received over the session's own line (zip
// archives unpacked as they arrive, sends zipped on the fly), and the software update in one
// step. An update is received whole into a staging folder first; only a complete batch replaces
// the installed programs, so a cut or damaged transfer leaves the station as it was.
#include <atomic>
#include <map>
#include <vector>

#include "base/services/paths.h"
#include "base/transfer/stagedunzip.h"
#include "base/transfer/xmodem.h"
#include "base/transfer/yzip.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "remote/programs/bootlist.h"
#include "remote/programs/processes.h"
#include "remote/programs/selfupdate.h"
#include "remote/sessions/remotesession.h"
#include "remote/sessions/sessionpaths.h"
#include "remote/startup/identity.h"

namespace {

// The size of each read and write through the transfer.
constexpr DWORD kBlock = 1024;
// The total wait for a Y or N answer before an upgrade.
constexpr DWORD kConfirmMs = 30000;
const wchar_t* const kUpgradeFailed = L"\r\nUpgrade failed or cancelled. Check free space, and try again.\r\n";
// Files removed before an update is installed, unless /P keeps them.
const wchar_t* const kDeleteList1 =
    L"\"\\flash disk\\norvo.exe\" \"\\flash disk\\Zavo.exe\" \"\\flash disk\\*.gmx\" \"\\flash disk\\*.dll\"";
// One update at a time: they share the staging folder and the update flags.
std::atomic<bool> g_updateRunning{false};
const wchar_t* const kDeleteList2 = L"\\windows\\norvo.exe \\windows\\Zavo.exe \\windows\\*.gmx \\windows\\*.dll";

// Returns a copy with blanks trimmed at both ends.
CString Trimmed(CString text) {
    text.Trim(L' ');
    return text;
}

// Ignores case: "A.ZIP" ends with ".zip". A text shorter than the tail never matches.
bool EndsWithNoCase(const CString& text, const wchar_t* tail) {
    const int n = static_cast<int>(wcslen(tail));
    return text.GetLength() >= n && text.Right(n).CompareNoCase(tail) == 0;
}

// A name from the peer is taken only as a plain path below the current folder: no "..", no
// leading backslash, no drive.
bool ReceivedNameAcceptable(const CString& name) {
    CString relative = name;
    // Forward slashes become backslashes first, so "a/../b" is checked the same as "a\..\b".
    relative.Replace(L'/', L'\\');
    return TStagedUnzip::IsPlainRelativePath(relative);
}

// "sub/a.txt" becomes "sub\a.txt".
CString BoardName(const CString& name) {
    CString relative = name;
    relative.Replace(L'/', L'\\');
    return relative;
}

// Creates the outer folders first, and an existing folder counts as success. A backslash at
// position 0 stops the recursion, so for "\Flash Disk\Upgrade.tmp", "\Flash Disk" is the last
// folder made on the way up.
bool MakeFolders(const CString& folder) {
    if (folder.IsEmpty() || Path::DirExists(folder)) return true;
    const int slash = folder.ReverseFind(L'\\');
    if (slash > 0 && !MakeFolders(folder.Left(slash))) return false;
    return CreateDirectory(folder.GetString(), nullptr) || Path::DirExists(folder);
}

// A program file of the station (a ".new" copy of Remote is one too).
bool IsProgramName(const CString& path) {
    return EndsWithNoCase(path, L".exe") || EndsWithNoCase(path, L".exe.new");
}

// The files below a folder, as paths relative to it.
void ListFiles(const CString& folder, const CString& relative, std::vector<CString>& files) {
    WIN32_FIND_DATA data;
    const CString here = relative.IsEmpty() ? folder : folder + L"\\" + relative;
    HANDLE find = FindFirstFile((here + L"\\*").GetString(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const CString name(data.cFileName);
        const CString rel = relative.IsEmpty() ? name : relative + L"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ListFiles(folder, rel, files);
        else
            files.push_back(rel);
    } while (FindNextFile(find, &data));
    FindClose(find);
}

// The received update, staged until the batch is whole.
class TUpgradeStage {
public:
    explicit TUpgradeStage(const CString& folder) : m_Folder(folder) {}
    ~TUpgradeStage() { Discard(); }
    bool Begin() {
        // A stage left over from an earlier attempt is removed before a new one starts.
        Discard();
        return MakeFolders(m_Folder);
    }
    void Discard() {
        if (Path::DirExists(m_Folder)) Path::RemoveFolder(m_Folder);
    }
    const CString& Folder() const { return m_Folder; }
    // Puts every staged file in place of its target below the folder, each in one step.
    bool Install(const CString& currentDir) {
        std::vector<CString> files;
        ListFiles(m_Folder, CString(), files);
        bool ok = true;
        for (const CString& rel : files) {
            // MapUpdateTarget may place a file elsewhere than its path below the current folder.
            const CString target = MapUpdateTarget(JoinPath(rel, currentDir));
            const int slash = target.ReverseFind(L'\\');
            if (slash > 0 && !MakeFolders(target.Left(slash))) {
                ok = false;
                continue;
            }
            const CString temporary = target + L".upgrading";
            if (!CopyFile((m_Folder + L"\\" + rel).GetString(), temporary.GetString(), FALSE) ||
                (IsProgramName(target) && !MakeProgramFile(temporary.GetString())) ||
                !ReplaceBoardFileWith(temporary.GetString(), target.GetString())) {
                DeleteFile(temporary.GetString());
                ok = false;
            }
        }
        return ok;
    }

private:
    CString m_Folder;
};

}  // namespace

// The staging folder of an update: on the flash disk, where the programs go.
const wchar_t* const TRemoteSession::UPGRADE_STAGING = L"\\Flash Disk\\Upgrade.tmp";

// Always returns true. YMODEM with names sends them; YMODEM without names receives into the
// current folder; UPGRADE receives into the stage.
bool TRemoteSession::TransferCommand(const CString& word, CString arguments, const CString& line) {
    YMODEM transfer(*Port);
    const bool useG = RemoveOption(arguments, L"/G");
    const bool ackAhead = RemoveOption(arguments, L"/F");
    const bool update = word == L"upgrade";
    arguments = Trimmed(arguments);
    if (!update && !arguments.IsEmpty()) {
        SendFiles(transfer, arguments, line, useG, ackAhead);
        return true;
    }
    bool keepFiles = false;
    bool restartMain = false;
    // exchange claims the update in one step, so a second UPGRADE is refused while one runs.
    // TUpdateEnd clears the claim on every return, and only when this call made it.
    if (update && g_updateRunning.exchange(true)) {
        Write(CString(kUpgradeFailed));
        return true;
    }
    struct TUpdateEnd {
        bool on;
        ~TUpdateEnd() {
            if (on) g_updateRunning = false;
        }
    } updateEnd{update};
    if (update) {
        // "/P" keeps the old files and skips the question, "/YES" only skips it. Any other text
        // asks.
        keepFiles = arguments.CompareNoCase(L"/P") == 0;
        if (!keepFiles && arguments.CompareNoCase(L"/YES") != 0) {
            Write(CString(L"Are you sure? "));
            bool accepted = false, decided = false;
            const DWORD start = GetTickCount();
            while (!decided) {
                const DWORD waited = GetTickCount() - start;
                if (waited >= kConfirmMs || !IsConnected()) break;
                unsigned char c = 0;
                // Buffered input is read first; otherwise the port read waits for the rest of the
                // 30 seconds. Keys other than Y and N are ignored, and running out of time or
                // losing the connection counts as No.
                if (!NextInputByte(c)) {
                    if (Port->Get(&c, 1, kConfirmMs - waited) != 1) continue;
                }
                c = static_cast<unsigned char>(toupper(c));
                if (c == 'Y') accepted = decided = true;
                if (c == 'N') decided = true;
            }
            Write(CString(accepted ? L"Yes\r\n" : L"No\r\n"));
            if (!accepted) return true;
        }
        // The main program is stopped before files are replaced. restartMain ensures it is started
        // again whether the update succeeds or fails.
        if (IsProcessRunning(g_mainAppFile)) {
            ForwardCommand(nullptr, L"shutdown", CString());
            if (!WaitProcessEnd(g_mainAppFile)) {
                Write(CString(L"Failed to shutdown main app\r\n"));
                return true;
            }
            restartMain = true;
        }
        // g_updateMapping stays set until ReceiveFiles finishes installing or gives up.
        g_updateMapping = true;
    }
    ReceiveFiles(transfer, update, keepFiles, restartMain, useG, ackAhead);
    return true;
}

void TRemoteSession::ReceiveFiles(YMODEM& transfer, bool update, bool keepFiles, bool restartMain, bool useG,
                                  bool ackAhead) {
    TUpgradeStage stage(UPGRADE_STAGING);
    bool failed = false;
    int files = 0;
    if (update && !stage.Begin()) failed = true;
    Write(CString(L"Ready to receive YModem file(s) (press ESC to abort)\r\n"));
    bool crc = true, oneK = true;
    while (!failed) {
        bool sending = false;
        if (!transfer.InitiateXmodem(useG, false, sending, crc, oneK) || sending) {
            // Nothing more came: a batch cut before its end is a failed update.
            failed = update && transfer.GetCancel();
            break;
        }
        char name[XMODEM::NameSize] = {};
        DWORD size = 0;
        if (!transfer.OpenXmodem(false, crc, oneK, true, useG, ackAhead, name, size)) {
            failed = update && transfer.GetCancel();
            break;
        }
        const CString received(AnsiToWide(name).c_str());
        // An unacceptable name cancels the whole batch, not just that file.
        if (!ReceivedNameAcceptable(received)) {
            failed = true;
            transfer.CancelXmodem();
            break;
        }
        const CString relative = BoardName(received);
        const bool zip = EndsWithNoCase(relative, L".zip");
        BYTE buffer[kBlock];
        DWORD count = 0;
        bool fileFailed = false;
        if (update && zip) {
            // Every entry path checked, every CRC-32 checked, moved into the stage only whole.
            TStagedUnzip unzip(stage.Folder());
            fileFailed = !unzip.BeginStaging();
            bool more = false, done = false;
            while (!fileFailed && transfer.ReadXmodem(buffer, kBlock, count)) {
                LastActivityTick = GetTickCount();
                if (unzip.Unpack(buffer, count, more, done) != 0 || !IsConnected()) fileFailed = true;
            }
            // After the last block the unpacker is run on no input until it has nothing more to
            // write.
            while (!fileFailed && more && unzip.Unpack(nullptr, 0, more, done) == 0) {
            }
            // A failed archive is thrown away rather than committed.
            if (fileFailed) unzip.Fail();
            if (!fileFailed && !unzip.Commit()) fileFailed = true;
        } else if (zip) {
            YUNZIP unzip;
            const bool root = CurrentDir == L"\\";
            // The base folder always ends in one backslash: the root "\" stays as it is, and
            // "\Temp" becomes "\Temp\".
            unzip.SetUnzipBaseDir(root ? CurrentDir : CurrentDir + L"\\");
            bool more = false, done = false;
            while (transfer.ReadXmodem(buffer, kBlock, count)) {
                LastActivityTick = GetTickCount();
                if (unzip.UnzipBytes(buffer, count, more, done) != 0 || !IsConnected()) {
                    fileFailed = true;
                    break;
                }
            }
            while (more && unzip.UnzipBytes(nullptr, 0, more, done) == 0) {
            }
        } else {
            const CString target =
                update ? stage.Folder() + L"\\" + relative : MapUpdateTarget(JoinPath(relative, CurrentDir));
            if (update) {
                const int slash = target.ReverseFind(L'\\');
                // Only the stage needs its subfolders made here.
                MakeFolders(target.Left(slash));
            }
            CFile file;
            if (!file.Open(target.GetString(), CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive)) {
                failed = true;
                transfer.CancelXmodem();
                break;
            }
            ULONGLONG offset = 0;
            while (transfer.ReadXmodem(buffer, kBlock, count)) {
                // Each block is written at the running offset, so a failed write stops that file
                // at the last complete block.
                if (count > 0 && !file.TryWriteAt(offset, buffer, count)) {
                    fileFailed = true;
                    break;
                }
                offset += count;
                LastActivityTick = GetTickCount();
                if (!IsConnected()) {
                    fileFailed = true;
                    break;
                }
            }
            file.Abort();
            // Outside an update a received program is marked at once; in an update, Install does
            // this.
            if (!update && !fileFailed && IsProgramName(target)) MakeProgramFile(target.GetString());
        }
        // A file that failed or was not ended properly cancels the rest of the batch.
        if (fileFailed || !transfer.ReadXmodemEnd()) {
            failed = true;
            transfer.CancelXmodem();
            transfer.CloseXmodem(false);
            break;
        }
        ++files;
        transfer.CloseXmodem(false);
    }
    // The transfer is closed normally only after a batch with no failure.
    if (!failed) transfer.CloseXmodem(true);
    if (!update) return;
    // A batch that brought no file installs nothing.
    if (failed || files == 0) {
        Write(CString(kUpgradeFailed));
        g_newRemotePending = g_flashRemoteReplaced = g_updateMapping = false;
        stage.Discard();
        if (restartMain) RewriteBootList(CString(), true);
        return;
    }
    if (!keepFiles) {
        DeleteFiles(*this, CString(kDeleteList1));
        DeleteFiles(*this, CString(kDeleteList2));
    }
    // The stage is removed and mapping turned off whether or not installation succeeds.
    const bool installed = stage.Install(CurrentDir);
    stage.Discard();
    g_updateMapping = false;
    if (!installed) {
        Write(CString(kUpgradeFailed));
        g_newRemotePending = g_flashRemoteReplaced = false;
        if (restartMain) RewriteBootList(CString(), true);
        return;
    }
    Write(CString(L"\r\nUpgrade complete:"));
    if (g_newRemotePending || g_flashRemoteReplaced) Write(CString(L" Restarting Remote."));
    Write(CString(L" Restarting main app\r\n"));
    // A new Remote makes EndLine end the program for the self-update; the boot list is not
    // rewritten here.
    if (g_newRemotePending) {
        g_finishSelfUpdate = true;
        return;
    }
    if (!RewriteBootList(CString(), true)) Write(CString(L"Unable to restart main app\r\n"));
    // A replaced flash copy of Remote makes EndLine end the program for the relaunch.
    if (g_flashRemoteReplaced) g_relaunchFlash = true;
}

void TRemoteSession::SendFiles(YMODEM& transfer, CString arguments, const CString& line, bool useG, bool ackAhead) {
    std::vector<CString> names, paths;
    // "/ZIP" at the end of the whole line, in any case, sends every named file in one archive
    // named after the first file: "ymodem log.txt data.bin /zip" sends "log.zip".
    if (EndsWithNoCase(Trimmed(line), L"/ZIP")) {
        arguments = Trimmed(arguments);
        if (EndsWithNoCase(arguments, L"/ZIP")) arguments = arguments.Left(arguments.GetLength() - 4);
        arguments.TrimRight(L' ');
        ExpandFileList(*this, arguments, names, paths);
        if (names.empty()) return;
        Write(CString(L"Ready to send YModem file(s) (press ESC to abort)\r\n"));
        std::string archive = WideToAnsi(ReplaceExtension(names[0], L".zip").GetString());
        char name[XMODEM::NameSize] = {};
        // The name is cut to fit, and the last byte stays zero.
        archive.copy(name, sizeof name - 1);
        DWORD size = 0;
        bool failed = !transfer.OpenXmodem(true, true, true, true, useG, ackAhead, name, size);
        if (!failed) {
            YZIP zip(transfer);
            // Stops at the first file that fails to add, at a cancel, or when the connection
            // drops.
            for (size_t i = 0; i < names.size() && !failed; ++i) {
                if (zip.Add(names[i], paths[i].GetString()) != 0 || transfer.GetCancel() || !IsConnected())
                    failed = true;
                LastActivityTick = GetTickCount();
            }
            if (!failed && zip.AddCentral() != 0) failed = true;
        }
        if (!failed && !transfer.WriteXmodemEnd()) failed = true;
        if (!failed) transfer.CloseXmodem(true);
        if (failed) transfer.CancelXmodem();
        return;
    }
    ExpandFileList(*this, arguments, names, paths);
    if (names.empty()) {
        Write(CString(L"No files to send.\r\n"));
        return;
    }
    Write(CString(L"Ready to send YModem file(s) (press ESC to abort)\r\n"));
    bool failed = false;
    // Each file goes as its own transfer, announced with its length.
    for (size_t i = 0; i < names.size() && !failed; ++i) {
        CFile file;
        if (!file.Open(paths[i].GetString(), CFile::modeRead | CFile::shareDenyNone)) {
            failed = true;
            break;
        }
        const std::string narrow = WideToAnsi(names[i].GetString());
        char name[XMODEM::NameSize] = {};
        narrow.copy(name, sizeof name - 1);
        DWORD size = static_cast<DWORD>(file.GetLength());
        if (!transfer.OpenXmodem(true, true, true, true, useG, ackAhead, name, size)) {
            failed = true;
            break;
        }
        BYTE buffer[kBlock];
        ULONGLONG offset = 0;
        for (;;) {
            if (transfer.GetCancel() || !IsConnected()) {
                failed = true;
                break;
            }
            const UINT got = file.ReadAt(offset, buffer, kBlock);
            // A read of zero bytes marks the end of the file.
            if (got == 0) break;
            offset += got;
            transfer.WriteXmodem(buffer, got);
            LastActivityTick = GetTickCount();
        }
        file.Abort();
        if (failed) break;
        if (!transfer.WriteXmodemEnd()) {
            failed = true;
            break;
        }
        // Only the close after the last file ends the batch.
        transfer.CloseXmodem(i + 1 == names.size());
    }
    if (failed) transfer.CancelXmodem();
}
