// TRemoteSession::Interpret: the shell's built-in commands, tried in a fixed order after the
// forwarding of the main program's words. Every command writes through one output object, which
// pages the text or sends it as a YMODEM file (zipped when asked).
#include "remote/sessions/shellcommands.h"

#include <signal.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/net/ipconfig.h"
#include "base/net/socketserver.h"
#include "base/ports/serialio.h"
#include "platform/board/board.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "remote/programs/processes.h"
#include "remote/service/mailbox.h"
#include "remote/sessions/remotesession.h"
#include "remote/sessions/sessionpaths.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/identity.h"
#include "remote/startup/remoteapp.h"

namespace {

// Reply shared by MD, REN and COPY whenever a path is missing, wrong or refused.
const wchar_t* const kInvalidPath = L"Invalid path or file name.\r\n";
// Timeout in milliseconds (60 s) for each message sent to the main program over MainLink, used by
// REPORT and by the clock change.
constexpr DWORD kSendMs = 60000;
// Device number handed to SetDevicePower by LANON, LANAUTO and LANOFF; the debug TURN command maps
// the name LAN to the same value.
constexpr DWORD kEthernetDevice = 4;

// The argument is taken by value, so the caller's text keeps its case and only the returned copy
// is lower-cased.
CString Lower(CString text) {
    text.MakeLower();
    return text;
}

// The attribute lets the compiler check each call's arguments against its printf-style format.
CString Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 1024-character buffer, where vsnprintf cuts any longer output, then widens the
// result into a CString.
CString Format(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return CString(AnsiToWide(buffer).c_str());
}

// Wide text made ANSI for sscanf, printf formats and narrow comparisons.
std::string Narrow(const CString& text) { return WideToAnsi(text.GetString()); }

// A path that does not exist gives INVALID_FILE_ATTRIBUTES and so counts as no folder.
bool IsFolder(const CString& path) {
    const DWORD a = GetFileAttributes(path.GetString());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// True only for an existing entry without the directory attribute; a missing path is false.
bool IsFile(const CString& path) {
    const DWORD a = GetFileAttributes(path.GetString());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The part after the last backslash or slash, or the whole string when there is neither:
// "\\Windows\\DialPPP.exe" gives "DialPPP.exe".
CString FileNameOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return CString((slash == std::wstring::npos ? path : path.substr(slash + 1)).c_str());
}

// Reads "%d<sep>%d<sep>%d"; the count of numbers read.
int ReadThree(const CString& text, char separator, int values[3]) {
    // With ':' the format becomes "%d:%d:%d", so "1:2:3" reads 3 numbers and "1:2" only 2.
    const std::string format = std::string("%d") + separator + "%d" + separator + "%d";
    // Empty text makes sscanf return EOF (negative), which callers treat like any count below 3.
    return std::sscanf(Narrow(text).c_str(), format.c_str(), &values[0], &values[1], &values[2]);
}

// The threads of a host process: identifier, priority and CPU time (100-ns units).
struct TThreadFigures {
    // Parsed from the name of the thread's folder under the task directory.
    int tid = 0;
    int priority = 0;
    uint64_t time = 0;
};

// Each entry of /proc/<pid>/task is one thread; passing an error_code makes a process that has
// gone, or a folder that cannot be read, give an empty list instead of an exception.
std::vector<TThreadFigures> ProcessThreads(int pid) {
    std::vector<TThreadFigures> out;
    std::error_code error;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        TThreadFigures t;
        t.tid = std::atoi(entry.path().filename().c_str());
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        // A thread that ends between the listing and the read has no stat line and is left out.
        if (!std::getline(stat, text)) continue;
        // The command name in parentheses may itself hold blanks or ')', so fields are counted
        // only after the last ')'.
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        // Skipping ") " makes the first token read field 3 of the stat line.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        uint64_t utime = 0, stime = 0;
        // Fields are numbered as in the stat line: 14 and 15 are user and system ticks, 18 the
        // priority; the loop also stops early when the line runs out.
        for (int i = 3; i <= 18 && rest >> field; ++i) {
            if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 18) t.priority = std::atoi(field.c_str());
        }
        const long ticks = ::sysconf(_SC_CLK_TCK);
        // Ticks become 100-ns units: at 100 ticks a second, 250 ticks give 250 * 10,000,000 / 100
        // = 25,000,000 (2.5 s). If sysconf fails, the time stays 0.
        if (ticks > 0) t.time = (utime + stime) * 10000000ull / static_cast<uint64_t>(ticks);
        out.push_back(t);
    }
    // Sorted by id, so the numbered thread lines of TASKS /DUMP keep a stable order.
    std::sort(out.begin(), out.end(), [](const TThreadFigures& a, const TThreadFigures& b) { return a.tid < b.tid; });
    return out;
}

// 100-ns units to seconds with milliseconds: 25,000,000 gives 2500 ms and prints as "     2.500s".
CString Seconds(uint64_t time100ns) {
    const uint64_t ms = time100ns / 10000;
    return Format("%6d.%03ds", static_cast<int>(ms / 1000), static_cast<int>(ms % 1000));
}

}  // namespace

// An empty argument selects every bit (0xFFFFFFFF). Otherwise each word ORs in its own mask, and
// the result is what REPORT stores and sends.
DWORD ReportFilterFromText(const CString& arguments) {
    if (arguments.IsEmpty()) return 0xFFFFFFFF;
    DWORD filter = 0;
    int position = 0;
    while (position < arguments.GetLength()) {
        const CString word = Lower(ReadToken(arguments, position, L' '));
        // An empty token adds nothing.
        if (word.IsEmpty()) continue;
        if (word == L"bxp") {
            filter |= 0x3FE00FE;
        } else if (word.Left(3) == L"bxp" && word.Mid(3).SpanIncluding(L"0123456789") == word.Mid(3)) {
            filter |= 0x80;
            for (int i = 3; i < word.GetLength(); ++i) filter |= 0x10000u << (word[i] - L'0');
        } else if (word == L"debug") {
            filter |= 0x7F;
        } else if (word == L"i2c") {
            filter |= 0x100;
        } else if (word == L"low") {
            filter |= 0x18;
        } else if (word == L"medium") {
            filter |= 0x5C;
        } else if (word == L"high") {
            filter |= 0x7E;
        } else if (word == L"none" || word == L"off") {
            // Clears only what the earlier words gathered; later words still add, so "debug off
            // i2c" ends as 0x100.
            filter = 0;
        } else {
            // Any word not listed is treated like "bxp".
            filter |= 0x3FE00FE;
        }
    }
    return filter;
}

// ".." drops the last component, and at the top it gives the root: "\\Flash Disk\\logs" becomes
// "\\Flash Disk", and "\\Flash Disk" becomes "\\". An argument starting with a backslash is taken
// whole. Any other argument is appended after one separator, so "\\" plus "Temp" gives "\\Temp",
// not "\\\\Temp".
CString ChangeDirTarget(const CString& current, const CString& argument) {
    if (argument == L"..") {
        const int last = current.ReverseFind(L'\\');
        return last <= 0 ? CString(L"\\") : current.Left(last);
    }
    if (!argument.IsEmpty() && argument[0] == L'\\') return argument;
    return (current == L"\\" ? current : current + L"\\") + argument;
}

// True when the word was handled here; false when there is no port, the word is unknown, or the
// user lacks the rights a command needs, so the caller can treat the word some other way.
bool TRemoteSession::Interpret(const CString& line, const CString& word, const CString& argumentText) {
    CString arguments = argumentText;
    if (!Port) return false;
    // The output options are stripped from the arguments before any command sees them. /YMODEM and
    // /G both send a YMODEM file, and /G streams it.
    const bool named = RemoveOption(arguments, L"/YMODEM");
    const bool streaming = RemoveOption(arguments, L"/G");
    const bool ymodem = named || streaming;
    // Passing ymodem || zip to SUPERIO means /ZIP alone also sends a file instead of paging text.
    const bool zip = RemoveOption(arguments, L"/ZIP");
    const bool more = RemoveOption(arguments, L"/MORE");
    const bool continuous = RemoveOption(arguments, L"/C");
    // In machine mode text is paged only with /MORE; otherwise it is paged unless /C is given.
    const bool paged = MachineMode != 0 ? more : !continuous;
    // Name of the sent file, for example a station "ST1" running "dir" sends "ST1_dir.txt".
    const CString fileName = g_stationName + L"_" + word + L".txt";
    SUPERIO io(*Port, paged, ymodem || zip, streaming, zip, fileName);
    // DATE, TIME and DEBUG ON/OFF are matched on the whole lower-cased line, so "date" with
    // arguments misses the display branch and reaches the setting branch.
    const CString lowerLine = Lower(line);
    const bool setup = HasSetupRights();

    // VER is checked before ForwardCommand, so it is answered here and never forwarded.
    if (word == L"ver") {
        io.Write(L"\r\n" + g_modulePath + L" v" + g_remoteVersion + L" last built on " + GetBuildDate() + L"\r\n");
        io.Write(CString(L"Fast Video Change Detect: ") + (theRemoteApp.ScreenHookExisted() ? L"ON\r\n" : L"OFF\r\n"));
        return true;
    }
    // Every other word is offered to ForwardCommand first, so a forwarded word is never taken by a
    // built-in command below.
    if (ForwardCommand(&io, word, arguments)) return true;
    if (word == L"cd") {
        if (!arguments.IsEmpty()) {
            const CString target = ChangeDirTarget(CurrentDir, arguments);
            // The root is accepted without a check; a target that is not an existing folder leaves
            // the current folder as it was, with no message.
            if (target == L"\\" || IsFolder(target)) SetStatusText(CurrentDir, target);
        }
        return true;
    }
    // The comma operator runs the command and then returns true; the same pattern is used for the
    // other helper calls below.
    if (word == L"dir") return ListFolder(io, arguments), true;
    if (word == L"mem") {
        board::MEMORYSTATUS m{};
        m.dwLength = sizeof m;
        board::GlobalMemoryStatus(&m);
        // The figures are cast to long to match the %ld conversions.
        io.Write(Format("\r\nMemory status:\r\n   %ld%% Memory In Use\r\n   Total Physical %ld bytes\r\n   Total "
                        "Physical Free %ld Bytes\r\n",
                        static_cast<long>(m.dwMemoryLoad), static_cast<long>(m.dwTotalPhys),
                        static_cast<long>(m.dwAvailPhys)));
        return true;
    }
    // Without Setup rights DEL matches no branch, and Interpret ends by returning false.
    if (word == L"del" && setup) {
        if (!DeleteFiles(*this, arguments)) io.Write("File not found\r\n");
        return true;
    }
    if (lowerLine == L"date" || lowerLine == L"time") {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        if (lowerLine == L"date")
            io.Write(Format("Current date is %02d-%02d-%04d\r\n", now.wMonth, now.wDay, now.wYear));
        else
            io.Write(Format("Current time is %02d:%02d:%02d\r\n", now.wHour, now.wMinute, now.wSecond));
        return true;
    }
    // Setting needs Setup rights and arguments; the bare words were answered just above.
    if ((word == L"date" || word == L"time") && setup) return SetClockFromText(io, word == L"date", arguments), true;
    if (setup && (word == L"rd" || word == L"md" || word == L"ren" || word == L"copy" || word == L"type")) {
        FileCommand(io, word, arguments);
        return true;
    }
    // Runs only when the program exists in \Windows and not on \Flash Disk. Its output goes to a
    // file that is then typed back through io.
    if (word == L"dialppp" && setup && IsFile(L"\\Windows\\DialPPP.exe") && !IsFile(L"\\Flash Disk\\DialPPP.exe")) {
        const CString out = L"\\DialPPP.OUT";
        // This failure line goes through the session's own Write, not through io, so it is neither
        // paged nor sent as a file.
        if (!StartProgram(L"\\Windows\\DialPPP.exe", arguments + L" /OUT \"" + out + L"\"", 60000))
            Write(CString(L"\r\nBad command or file name\r\n\r\n"));
        else
            TypeFile(io, out);
        // The output file is deleted whether or not the program could be started.
        DeleteFile(L"\\DIALPPP.OUT");
        return true;
    }
    if (word == L"ui" && g_isCurrentFamily && !(UserRights & 8)) return RunUserInterface(arguments), true;
    // Turns on the DebugCommand dispatch below and writes its help text.
    if (lowerLine == L"debug on" && setup) {
        DebugCommands = true;
        io.Write(DebugHelpText().c_str());
        return true;
    }
    if (lowerLine == L"debug off" && setup) {
        DebugCommands = false;
        return true;
    }
    // Debug words are tried only after DEBUG ON and after every built-in above. DebugCommand
    // returns false for a word it does not know, and the chain then goes on.
    if (DebugCommands && DebugCommand(io, line, word, arguments)) return true;
    if (setup && (word == L"lanon" || word == L"lanauto" || word == L"lanoff")) {
        // LANON passes state 0, LANAUTO state 1 and LANOFF state 4; only a result of 1 counts as
        // success.
        const DWORD state = word == L"lanon" ? 0 : word == L"lanauto" ? 1 : 4;
        if (board::SetDevicePower(kEthernetDevice, state) == 1)
            io.Write(word == L"lanon"     ? "LAN should now be on\r\n"
                     : word == L"lanauto" ? "LAN should now be auto-powered\r\n"
                                          : "LAN should now be off\r\n");
        else
            io.Write(state == 4 ? "Error! Could not power off the LAN\r\n" : "Error! Could not power on the LAN\r\n");
        return true;
    }
    if (setup && (word == L"ipconfig" || word == L"renew" || word == L"release")) {
        CString text;
        if (word == L"ipconfig") {
            // Only "/all", in any case, gives the full listing; any other argument gives the short
            // one.
            IpConfig(text, Lower(arguments) == L"/all", false);
        } else {
            // The adapter is a decimal number; text that is not a number gives adapter 0.
            const DWORD adapter = static_cast<DWORD>(std::strtoul(Narrow(arguments).c_str(), nullptr, 10));
            if (word == L"renew")
                RenewAddress(text, adapter);
            else
                ReleaseAddress(text, adapter);
        }
        io.Write(text);
        return true;
    }
    if (word == L"status") return ShowStatus(io, arguments), true;
    if (setup && word == L"tasks") return ListTasks(io, arguments), true;
    // Matches the program's file name with or without ".exe", in any case. Every matching station
    // process is sent SIGKILL, and each gets its own result line.
    if (setup && word == L"stop") {
        bool found = false;
        for (const board::StationProcess& p : board::StationProcesses()) {
            const CString name = FileNameOf(p.program);
            if (!EqualNoCase(name.GetString(), arguments.GetString()) && !EqualNoCase(name.GetString(), (arguments + L".exe").GetString())) continue;
            found = true;
            io.Write(::kill(p.pid, SIGKILL) == 0 ? "Process terminated.\r\n" : "Unable to terminate process.\r\n");
        }
        if (!found) io.Write("Process not found.\r\n");
        return true;
    }
    if (setup && word == L"mail") return RunMail(io, arguments), true;
    if (word == L"report") {
        // The filter is stored even when the main program cannot be reached.
        ReportFilter = ReportFilterFromText(arguments);
        bool sent = false;
        {
            // The hold's scope closes before the reply is written, so the link is released first.
            TMainLinkHold hold(&MainLink);
            if (hold.Open()) {
                TBXPData field;
                field.Write(TProtoOpcode::SetDebugFilter);
                field.Write(CombinedReportFilter());
                sent = MainLink.Send(field, kSendMs);
            }
        }
        io.Write(sent ? "Reporting enabled and filter is set\r\n" : "Could not set filter, main app must be running\r\n");
        return true;
    }
    if (word == L"echo") {
        // Goes through the session's Write, so ECHO ignores paging and file output.
        Write(arguments + L"\r\n");
        return true;
    }
    if (word == L"rem") return true;
    if (word == L"help") {
        io.Write(ShellHelpText(setup).c_str());
        return true;
    }
    // No built-in command matched.
    return false;
}

void TRemoteSession::ListFolder(SUPERIO& io, const CString& arguments) {
    int position = 0;
    // Only the first token is used. A folder, or the root, is widened to all its entries: "\\Temp"
    // becomes "\\Temp\\*.*".
    CString pattern = ResolvePath(*this, ReadToken(arguments, position, L' '));
    if (pattern == L"\\" || IsFolder(pattern)) {
        if (pattern.Right(1) != L"\\") pattern += L"\\";
        pattern += L"*.*";
    }
    io.Write(L"Directory of " + pattern + L"\r\n");
    ULARGE_INTEGER freeBytes{}, totalBytes{}, totalFree{};
    // If the call fails, the free and total figures stay zero in the summary.
    GetDiskFreeSpaceEx(FolderOf(pattern).GetString(), &freeBytes, &totalBytes, &totalFree);
    int files = 0, folders = 0;
    uint64_t fileBytes = 0;
    WIN32_FIND_DATA found{};
    HANDLE find = FindFirstFile(pattern.GetString(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // Refreshed for each entry, so a long listing counts as activity for the idle check.
            LastActivityTick = GetTickCount();
            const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            // High and low words joined: a high word of 1 and a low word of 0 give 4294967296
            // bytes.
            const uint64_t size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
            const std::string name = Narrow(CString(found.cFileName));
            SYSTEMTIME t{};
            FileTimeToSystemTime(&found.ftLastWriteTime, &t);
            io.Write(Format("%-32s   %6llu  %02d-%02d-%04d %02d:%02d\r\n", (folder ? "[" + name + "]" : name).c_str(),
                            static_cast<unsigned long long>(size), t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute));
            // Folders are shown in brackets and counted apart, and their sizes are not added to
            // the file bytes.
            if (folder) {
                ++folders;
            } else {
                ++files;
                fileBytes += size;
            }
        } while (IsConnected() && FindNextFile(find, &found));
        FindClose(find);
    }
    io.Write(Format("%10d file(s) %22llu bytes\r\n%10d dir(s)  %22llu bytes free (%llu total)\r\n\r\n", files,
                    static_cast<unsigned long long>(fileBytes), folders,
                    static_cast<unsigned long long>(freeBytes.QuadPart),
                    static_cast<unsigned long long>(totalBytes.QuadPart)));
}

// Reads month-day-year with '-' for a date, or hour:minute:second with ':' for a time, and keeps
// the other half of the local time as it is.
void TRemoteSession::SetClockFromText(SUPERIO& io, bool date, const CString& arguments) {
    const char* const invalid = date ? "Invalid date\r\n" : "Invalid time\r\n";
    int v[3] = {};
    if (ReadThree(arguments, date ? '-' : ':', v) < 3) {
        io.Write(invalid);
        return;
    }
    SYSTEMTIME before{};
    GetLocalTime(&before);
    SYSTEMTIME next = before;
    if (date) {
        // A value equal to the current one returns without a message, and the main program is not
        // told.
        if (v[0] == before.wMonth && v[1] == before.wDay && v[2] == before.wYear) return;
        next.wMonth = static_cast<WORD>(v[0]);
        next.wDay = static_cast<WORD>(v[1]);
        next.wYear = static_cast<WORD>(v[2]);
    } else {
        if (v[0] == before.wHour && v[1] == before.wMinute && v[2] == before.wSecond) return;
        next.wHour = static_cast<WORD>(v[0]);
        next.wMinute = static_cast<WORD>(v[1]);
        next.wSecond = static_cast<WORD>(v[2]);
    }
    // Milliseconds are zeroed, so the new time starts on a whole second.
    next.wMilliseconds = 0;
    // Checked on the numbers as typed: the WORD casts above would have cut a negative value or one
    // over 65535 into something else, so such input is refused before SetLocalTime.
    const bool inRange = v[0] >= 0 && v[1] >= 0 && v[2] >= 0 && v[0] <= 0xFFFF && v[1] <= 0xFFFF && v[2] <= 0xFFFF;
    if (!inRange || !SetLocalTime(&next)) {
        io.Write(invalid);
        return;
    }
    // The main program logs the change from the time as it was.
    TMainLinkHold hold(&MainLink);
    // If the main program cannot be reached, the clock stays set and nothing is reported.
    if (!hold.Open()) return;
    TBXPData field;
    field.Write(TProtoOpcode::SetClock);
    // Six bytes, each cut to 8 bits, with the year counted from 1900 (a year of 2000 is sent as
    // 100).
    const unsigned char old[6] = {static_cast<unsigned char>(before.wYear - 1900),
                                  static_cast<unsigned char>(before.wMonth),
                                  static_cast<unsigned char>(before.wDay),
                                  static_cast<unsigned char>(before.wHour),
                                  static_cast<unsigned char>(before.wMinute),
                                  static_cast<unsigned char>(before.wSecond)};
    field.Write(old, 6);
    MainLink.Send(field, kSendMs);
}

void TRemoteSession::TypeFile(SUPERIO& io, const CString& path) {
    CFile file;
    // shareDenyNone lets other programs keep the file open for writing while it is typed.
    if (!file.Open(path.GetString(), CFile::modeRead | CFile::shareDenyNone)) {
        io.Write("\r\nFile not found.\r\n\r\n");
        return;
    }
    char piece[128];
    for (;;) {
        // Read in 128-byte pieces until the end or a read error.
        const int got = static_cast<int>(file.Read(piece, sizeof piece));
        if (got <= 0) break;
        LastActivityTick = GetTickCount();
        // Stops on a failed write, on the user's cancel, or when the connection is gone.
        if (!io.Write(piece, got) || io.GetCancel() || !IsConnected()) break;
    }
    file.Close();
}

void TRemoteSession::FileCommand(SUPERIO& io, const CString& word, const CString& arguments) {
    int position = 0;
    const CString first = ReadToken(arguments, position, L' ');
    // RD and MD use only the first token; an empty one is reported as an error without calling the
    // platform.
    if (word == L"rd" || word == L"md") {
        const CString path = ResolvePath(*this, first);
        if (word == L"rd" && (first.IsEmpty() || !RemoveDirectory(path.GetString())))
            io.Write("Invalid path, not directory, or directory not empty.\r\n");
        if (word == L"md" && (first.IsEmpty() || !CreateDirectory(path.GetString(), nullptr))) io.Write(kInvalidPath);
        return;
    }
    if (word == L"type") {
        TypeFile(io, ResolvePath(*this, first));
        return;
    }
    // REN and COPY need both a source and a destination token.
    const CString second = ReadToken(arguments, position, L' ');
    if (first.IsEmpty() || second.IsEmpty()) {
        io.Write(kInvalidPath);
        return;
    }
    CString destination = ResolvePath(*this, second);
    if (word == L"ren") {
        if (!MoveFile(ResolvePath(*this, first).GetString(), destination.GetString())) io.Write(kInvalidPath);
        return;
    }
    // COPY: into a folder under each file's own name, or onto the one name given.
    const bool toFolder = IsFolder(destination) || destination.Right(1) == L"\\";
    if (toFolder && destination.Right(1) != L"\\") destination += L"\\";
    std::vector<CString> names, paths;
    // Fills names and paths side by side, so names[i] is the file name of paths[i].
    ExpandFileSpec(*this, first, names, paths);
    if (paths.empty()) {
        io.Write(kInvalidPath);
        return;
    }
    int copied = 0;
    bool failed = false;
    // Stops early on the user's cancel or a lost connection.
    for (size_t i = 0; i < paths.size() && !io.GetCancel() && IsConnected(); ++i) {
        const CString target = toFolder ? destination + names[i] : destination;
        // A copy onto itself would empty the file: the platform refuses it.
        if (!CopyFile(paths[i].GetString(), target.GetString(), FALSE)) {
            failed = true;
            continue;
        }
        ++copied;
        io.Write(paths[i] + L"\r\n");
        LastActivityTick = GetTickCount();
    }
    // Any failure ends with the error line, even when other files were copied and already listed.
    if (copied == 0 || failed)
        io.Write(kInvalidPath);
    else
        io.Write(Format("%d file(s) copied.\r\n", copied));
}

void TRemoteSession::ShowStatus(SUPERIO& io, const CString& arguments) {
    // Slots are numbered from 0 to SLOTS - 1; an empty slot is skipped.
    TTableWalk walk(g_Sessions);
    // "clear", in any case and with Setup rights, zeroes every session's statistics before they
    // are shown.
    if (EqualNoCase(arguments.GetString(), L"clear") && HasSetupRights())
        for (int slot = 0; slot < TSessionTable::SLOTS; ++slot)
            if (walk[slot]) walk[slot]->ClearStatistics();
    for (int slot = 0; slot < TSessionTable::SLOTS; ++slot) {
        TRemoteSession* s = walk[slot].get();
        if (!s) continue;
        // HS+ wins over HS-, and DTR+ over DTR-; a session with neither flag shows no mark.
        CString marks = s->HandshakeOn ? L",HS+" : s->HandshakeOff ? L",HS-" : L"";
        marks += s->DtrOn ? L",DTR+" : s->DtrOff ? L",DTR-" : L"";
        // Delays in milliseconds are shown in seconds with one decimal: a KeyDelayMs of 1500
        // prints as "1.5".
        const CString head = Format("%s,%1.1f,%d,%1.1f,%1.1f%s \t- ", Narrow(s->Description).c_str(),
                                    s->KeyDelayMs / 1000.0, s->Retries, s->WaitTimeoutMs / 1000.0,
                                    s->ReplyTimeoutMs / 1000.0, Narrow(marks).c_str());
        if (!s->PortOpen) {
            io.Write(head + L"cannot open port: retrying.\r\n");
        } else if (!s->PortReady) {
            io.Write(head + L"is not ready: initializing.\r\n");
        } else {
            // Copied under that session's state lock: its own thread changes them on every line,
            // login and CD. No other lock is taken meanwhile.
            CString user, folder, last;
            int level = 0;
            {
                TCriticalLock state(s->StateLock);
                user = s->UserName.IsEmpty() ? CString(L"Unknown") : s->UserName;
                folder = s->CurrentDir;
                last = s->LastCommand;
                level = s->UserLevel;
            }
            const bool in = s->LoggedIn;
            io.Write(head + Format("%s(%d) ", Narrow(user).c_str(), level) +
                     (in ? L"is logged in  | Cmd: " : L"is logged out | Cmd: ") + folder + L">" + last + L"\r\n");
        }
        const TLinkStatistics stats = s->GetStatistics();
        const DWORD* c = stats.Counters;
        // The statistics line is written only when at least one of the six counters is not zero.
        if (c[0] || c[1] || c[2] || c[3] || c[4] || c[5])
            io.Write(Format("   BXP STATS: RX: %d, TOTAL: %d, BAD: %d    TX: %d, BAD: %d, FAIL: %d\r\n",
                            static_cast<int>(c[0]), static_cast<int>(c[1]), static_cast<int>(c[2]),
                            static_cast<int>(c[3]), static_cast<int>(c[4]), static_cast<int>(c[5])));
    }
}

void TRemoteSession::ListTasks(SUPERIO& io, const CString& argumentText) {
    CString arguments = argumentText;
    // What is left after /DUMP is removed and trimmed is an exact, case-insensitive file-name
    // filter; when it is empty, all processes are shown.
    const bool dump = RemoveOption(arguments, L"/DUMP");
    arguments.Trim();
    // The station's own processes: the host's other processes are not the station's to show.
    for (const board::StationProcess& p : board::StationProcesses()) {
        const CString name = FileNameOf(p.program);
        if (!arguments.IsEmpty() && !EqualNoCase(name.GetString(), arguments.GetString())) continue;
        const std::vector<TThreadFigures> threads = ProcessThreads(p.pid);
        uint64_t time = 0;
        ProcessThreadTime(p.pid, time);
        // The count in parentheses is the number of threads found under /proc.
        const CString label = Format("%s(%d)", Narrow(name).c_str(), static_cast<int>(threads.size()));
        // Process id in hexadecimal, heap bytes, then the CPU time.
        io.Write(Format("%-18s  %08X %8d ", Narrow(label).c_str(), static_cast<unsigned>(p.pid),
                        static_cast<int>(ProcessHeapBytes(p.pid))) +
                 Seconds(time) + L"\r\n");
        if (!dump) continue;
        uint64_t running = 0;
        int number = 0;
        // No stack walk of another process here: the thread lines alone.
        for (const TThreadFigures& t : threads) {
            // Each thread line shows the running total so far: threads of 1.0 s and 0.5 s print
            // 1.000s, then 1.500s.
            running += t.time;
            io.Write(Format("   [%02d] TID=%08X Pri=%03d ", ++number, static_cast<unsigned>(t.tid), t.priority) +
                     Seconds(running) + L"\r\n");
        }
    }
}

void TRemoteSession::RunMail(SUPERIO& io, const CString& arguments) {
    TTableWalk walk(g_Sessions);
    // No arguments lists the mailbox under its lock, or "No mail" when it is empty.
    if (arguments.IsEmpty()) {
        TCriticalLock hold(MailBoxLock);
        if (MailBox.empty()) io.Write("No mail\r\n");
        for (const CString& entry : MailBox) io.Write(entry + L"\r\n");
        return;
    }
    int port = 0;
    char unit[256] = {}, message[1024] = {};
    const std::string text = Narrow(arguments);
    // A decimal port, a unit of letters, digits, '_', '*' and ':' (at most 255), then a message of
    // printable ASCII with blanks (at most 1023): "3 UNIT7 hello there" gives port 3, unit "UNIT7"
    // and message "hello there".
    if (std::sscanf(text.c_str(), "%d %255[0-9a-zA-Z_*:] %1023[ -~]", &port, unit, message) < 3) {
        io.Write("You need to specify a port 1-9, a unit ID, and a message.\r\n");
        return;
    }
    // The range is checked before indexing the walk; an empty slot gives null as well.
    TRemoteSession* target = port >= 1 && port <= 51 ? walk[port].get() : nullptr;
    if (!target) {
        io.Write("Illegal port. Select an active COM port in the range 1-9\r\n");
        return;
    }
    // The caller must hold PortWriteLock on entry. It is released while the other session delivers
    // and taken again before this session writes its reply.
    PortWriteLock.Unlock();
    const bool delivered = target->DeliverMessage(CString(AnsiToWide(unit).c_str()), CString(AnsiToWide(message).c_str()));
    PortWriteLock.Lock();
    io.Write(delivered ? "Mail Delivered.\r\n" : "Mail Delivery Failed.\r\n");
}

void TRemoteSession::RunUserInterface(const CString& argumentText) {
    CString arguments = argumentText;
    // Connects to the main program's user interface on this host; a failed connect ends the
    // command with a message.
    TSocket socket(TCPSocket);
    if (socket.Connect(L"localhost", FPI_PORT, TCPSocket) != 0) {
        Write(CString(L"\r\nCould not access the UI. Is the main app running?\r\n\r\n"));
        return;
    }
    // Three setup bytes open the link: the terminal type, the layout, and 11.
    char keys[3];
    if (RemoveOption(arguments, L"/VT100")) {
        keys[0] = 22;
    } else if (RemoveOption(arguments, L"/ANSI")) {
        keys[0] = 1;
    } else {
        char types[] = "ANSI";
        // Without an option, the port is asked to set an ANSI terminal; a result of 1 selects 22,
        // anything else 1.
        keys[0] = Port->SetTerminalType(types) == 1 ? 22 : 1;
    }
    // Only the first of these options found, in this order, is removed and used; the default is 6.
    keys[1] = RemoveOption(arguments, L"/2")        ? 20
              : RemoveOption(arguments, L"/DUMB")   ? 2
              : RemoveOption(arguments, L"/SIMPLE") ? 7
              : RemoveOption(arguments, L"/SMALL")  ? 19
              : RemoveOption(arguments, L"/LARGE")  ? 24
                                                    : 6;
    keys[2] = 11;
    socket.Write(keys, 3, 60000);
    char buffer[2048];
    while (!IsStopping()) {
        bool moved = false;
        int n = 0;
        unsigned char c = 0;
        while (n < static_cast<int>(sizeof buffer) && InputAvailable() && NextInputByte(c)) buffer[n++] = static_cast<char>(c);
        if (n > 0) {
            moved = true;
            LastActivityTick = GetTickCount();
            if (socket.Write(buffer, n, 60000) < 0) break;
        }
        // A negative count means the socket failed, and the loop ends.
        const int waiting = socket.GetInputCount(0);
        if (waiting < 0) break;
        if (waiting > 0) {
            // The buffer is reused for this direction, which is safe because the input bytes were
            // already written.
            const int got = socket.Read(buffer, std::min<int>(waiting, sizeof buffer), 1000);
            if (got < 0) break;
            if (got > 0) {
                moved = true;
                Port->Put(buffer, got);
            }
        }
        // Sleeps 10 ms only when nothing moved either way, so the loop does not spin while idle.
        if (!moved) Sleep(10);
        const DWORD idle = IdleTimeoutMs;
        // An IdleTimeoutMs of 0 turns the idle check off. The unsigned subtraction still gives the
        // right elapsed time when the tick count wraps.
        if ((idle != 0 && GetTickCount() - LastActivityTick >= idle) || !IsConnected()) {
            socket.Close(false);
            // On an idle timeout or a lost connection, the session is reset as well as the socket
            // closed.
            ResetUnlocked(false);
            return;
        }
    }
    socket.Close(false);
}
