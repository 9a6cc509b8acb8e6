/*
 * Keeps the boot list's main-program and Remote lines pointed at the copy of each program that
 * exists on the station. RewriteBootList takes the process-wide lock and checks which copies lie
 * on the flash disk. It then reads the list with ReadTextLine and hands the lines to
 * RewriteBootLines, which works in memory only. The result is written back in one replacement, and
 * the main program may then be started from the path and arguments the rewrite found or appended.
 * ReadLine holds the line rules once for both the file reader and the in-memory reader.
 */
#include "remote/programs/bootlist.h"

#include <mutex>
#include <string>

#include "platform/files/atomicfile.h"
#include "platform/text/errors.h"
#include "platform/files/fileapi.h"
#include "remote/programs/processes.h"
#include "remote/startup/debugout.h"
#include "remote/startup/identity.h"

namespace {

const wchar_t kBootList[] = L"\\flash disk\\Autoexec.bat";
const wchar_t kWindows[] = L"\\Windows";      // 8 characters
const wchar_t kFlashDisk[] = L"\\Flash Disk";  // 11 characters
const wchar_t kRemoteFile[] = L"\\REMOTE.EXE";
// The length of "\REMOTE.EXE", so Left(p + 11) ends a Remote line just after the file name.
constexpr int kRemoteFileLength = 11;
constexpr int kLongestLine = 259;

// Created on first use; the one mutex that serialises every RewriteBootList in the process.
std::mutex& BootListLock() {
    static std::mutex lock;
    return lock;
}

// The line rules of ReadTextLine over any byte source: next(c) gives the next byte, false at
// the end.
template <class Next>
bool ReadLine(Next next, CString& line) {
    line.Empty();
    std::string text;
    bool any = false;
    char c = 0;
    while (next(c)) {
        any = true;
        const unsigned char b = static_cast<unsigned char>(c);
        // A CR ends the line and the byte after it is read and discarded, whatever it is; a line
        // of a lone CR answers true with an empty line.
        if (b == '\r') {
            char lf = 0;
            next(lf);
            line = CString(AnsiToWide(text));
            return true;
        }
        if (b >= 32 && b <= 126) text += c;
    }
    // At the end without a CR, a tail made only of dropped bytes counts as no line, so the
    // caller's read loop stops.
    if (!any || text.empty()) return false;
    line = CString(AnsiToWide(text));
    return true;
}

bool BeginsNoCase(const CString& line, const CString& start) {
    // Case-blind prefix test; a line shorter than the start never matches.
    return line.GetLength() >= start.GetLength() && line.Left(start.GetLength()).CompareNoCase(start) == 0;
}

bool Exists(const CString& path) { return GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES; }

bool PrintableOnly(const CString& text) {
    for (int i = 0; i < text.GetLength(); ++i)
        if (text[i] < 32 || text[i] > 126) return false;
    return true;
}

}  // namespace

bool ReadTextLine(CFile& file, CString& line) {
    return ReadLine(
        [&file](char& c) {
            try {
                // A read error ends input just as the end of the file does.
                return file.Read(&c, 1) == 1;
            } catch (CFileException&) {
                return false;
            }
        },
        line);
}

bool ReadTextLine(std::string_view& bytes, CString& line) {
    return ReadLine(
        [&bytes](char& c) {
            if (bytes.empty()) return false;
            c = bytes.front();
            bytes.remove_prefix(1);
            return true;
        },
        line);
}

bool WriteTextLine(CFile& file, const CString& text) {
    // One Write call for text and CR LF; a failure reported by exception becomes false.
    const std::string bytes = text.ToAnsi() + "\r\n";
    try {
        file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    } catch (CFileException&) {
        return false;
    }
    return true;
}

bool RemoteArgumentsFit(const CString& remoteArguments, bool remoteOnFlash) {
    const CString remotePrefix = remoteOnFlash ? kFlashDisk : kWindows;
    // Example: on the flash disk 11 + 11 + 1 leaves 236 characters for the arguments; in \Windows
    // 8 + 11 + 1 leaves 239.
    return PrintableOnly(remoteArguments) &&
           remotePrefix.GetLength() + kRemoteFileLength + 1 + remoteArguments.GetLength() <= kLongestLine;
}

bool RemoteArgumentsFit(const CString& remoteArguments) {
    return RemoteArgumentsFit(remoteArguments, Exists(L"\\Flash Disk\\Remote.exe"));
}

TBootListRewrite RewriteBootLines(const std::vector<CString>& lines, const CString& mainAppFile, bool mainOnFlash,
                                  bool remoteOnFlash, const CString& remoteArguments) {
    TBootListRewrite out;
    const CString windowsMain = CString(kWindows) + L"\\" + mainAppFile;
    const CString flashMain = CString(kFlashDisk) + L"\\" + mainAppFile;
    const CString remotePrefix = remoteOnFlash ? kFlashDisk : kWindows;
    const bool argumentsFit = RemoteArgumentsFit(remoteArguments, remoteOnFlash);
    // Taken by value so the line can be rewritten before it is stored.
    for (CString line : lines) {
        bool windowsLine = BeginsNoCase(line, windowsMain);
        bool flashLine = BeginsNoCase(line, flashMain);
        CString upper = line;
        upper.MakeUpper();
        // The search runs on an upper-cased copy, so remote.exe in any case marks the Remote line,
        // and such a line is not taken as the main line even when it starts with the main path.
        const int p = upper.Find(kRemoteFile);
        if (p < 0) {
            if (windowsLine && mainOnFlash) {
                // Mid(8) and Mid(11) drop exactly "\Windows" or "\Flash Disk" and keep the rest:
                // "\windows\Main.exe /x" becomes "\Flash Disk\Main.exe /x".
                line = CString(kFlashDisk) + line.Mid(8);
                windowsLine = false;
                flashLine = true;
            } else if (flashLine && !mainOnFlash) {
                line = CString(kWindows) + line.Mid(11);
                flashLine = false;
                windowsLine = true;
            }
            if (windowsLine || flashLine) {
                out.mainFound = true;
                // The path takes its built spelling; Mid(length + 1) skips the one blank after it,
                // giving empty arguments for a bare path. With several main lines the last one
                // sets these fields.
                out.mainPath = windowsLine ? windowsMain : flashMain;
                out.mainArguments = line.Mid(out.mainPath.GetLength() + 1);
            }
        } else {
            // The Remote line; it starts Remote, whatever else it names.
            out.remoteFound = true;
            if (!remoteArguments.IsEmpty()) {
                // Left(p + 11) keeps the line up to the end of the file name and drops its old
                // arguments.
                if (argumentsFit) line = line.Left(p + kRemoteFileLength) + L" " + remoteArguments;
                else out.argumentsRefused = true;
            }
            // Whatever precedes the file name is replaced: "\Windows\Remote.exe COM1:" with Remote
            // on flash becomes "\Flash Disk\Remote.exe COM1:".
            line = remotePrefix + line.Mid(p);
        }
        out.lines.push_back(line);
    }
    // Missing lines are appended, the Remote line first, then the main program's bare path.
    if (!out.remoteFound) out.lines.push_back(remotePrefix + L"\\Remote.exe COM1:");
    if (!out.mainFound) {
        out.mainPath = mainOnFlash ? flashMain : windowsMain;
        out.mainArguments.Empty();
        out.lines.push_back(out.mainPath);
    }
    return out;
}

bool RewriteBootList(const CString& remoteArguments, bool start) {
    std::lock_guard<std::mutex> hold(BootListLock());
    const bool mainOnFlash = Exists(CString(kFlashDisk) + L"\\" + g_mainAppFile);
    const bool remoteOnFlash = Exists(L"\\Flash Disk\\Remote.exe");

    std::vector<CString> lines;
    CFile in;
    // A missing or unreadable list counts as empty, so the rewrite appends both lines.
    if (in.Open(kBootList, CFile::modeRead | CFile::shareDenyNone)) {
        CString line;
        while (ReadTextLine(in, line)) lines.push_back(line);
        // Closes the list before it is replaced.
        in.Abort();
    }
    const TBootListRewrite r = RewriteBootLines(lines, g_mainAppFile, mainOnFlash, remoteOnFlash, remoteArguments);
    if (r.argumentsRefused)
        RemoteDebug(L"The boot list keeps its Remote line: the new arguments are not one line of plain text within "
                    L"%d characters.\r\n",
                    kLongestLine);

    std::string text;
    for (const CString& line : r.lines) text += line.ToAnsi() + "\r\n";
    ReplaceStep failed = ReplaceStep::none;
    bool mainKnown = true;
    if (!ReplaceBoardFile(kBootList, text.data(), text.size(), false, &failed)) {
        RemoteDebug(L"The boot list could not be rewritten (error %u); it is left as it was.\r\n",
                    static_cast<unsigned>(GetLastError()));
        // Nothing could be written at all: no main-program path is known. A later step failed:
        // the main-program line read from the list still stands.
        mainKnown = failed != ReplaceStep::create && r.mainFound;
    }
    bool result = !r.argumentsRefused;
    // StartProgram is evaluated before the &&, so the start is tried even when the arguments were
    // refused, and a refusal still makes the answer false.
    if (start && mainKnown) result = StartProgram(r.mainPath, r.mainArguments) && result;
    return result;
}
