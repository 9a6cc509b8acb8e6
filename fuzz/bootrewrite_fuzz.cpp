// The boot list as Remote rewrites it: any bytes of "\flash disk\Autoexec.bat" (the first byte
// chooses which copies exist, the bytes after a NUL are the Remote argument text) give a list of
// printable lines that holds one Remote line or more and a main-program line, and that the
// launcher reads back with the main program's path and arguments.
// fuzz-links: RemoteCore ZavoBootCore
#include <string>
#include <string_view>

#include "fuzzsupport.h"
#include "platform/boot/bootlist.h"
#include "remote/programs/bootlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool mainOnFlash = data[0] & 1, remoteOnFlash = data[0] & 2;
    std::string all(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t nul = all.find('\0');
    const std::string list = all.substr(0, nul);
    const CString arguments(nul == std::string::npos ? std::wstring() : AnsiToWide(all.substr(nul + 1)));

    std::vector<CString> lines;
    std::string_view rest(list);
    CString line;
    while (ReadTextLine(rest, line)) {
        for (int i = 0; i < line.GetLength(); ++i) FUZZ_CHECK(line[i] >= 32 && line[i] <= 126);
        lines.push_back(line);
    }
    const TBootListRewrite r = RewriteBootLines(lines, L"Zavo.exe", mainOnFlash, remoteOnFlash, arguments);
    FUZZ_CHECK(r.lines.size() >= lines.size());
    FUZZ_CHECK(r.lines.size() <= lines.size() + 2);
    std::string text;
    int remoteLines = 0;
    for (const CString& l : r.lines) {
        for (int i = 0; i < l.GetLength(); ++i) FUZZ_CHECK(l[i] >= 32 && l[i] <= 126);
        CString upper = l;
        upper.MakeUpper();
        remoteLines += upper.Find(L"\\REMOTE.EXE") >= 0;
        text += l.ToAnsi() + "\r\n";
    }
    FUZZ_CHECK(remoteLines >= 1);
    FUZZ_CHECK(r.mainPath == (mainOnFlash ? L"\\Flash Disk\\Zavo.exe" : L"\\Windows\\Zavo.exe"));
    bool mainRead = false;
    for (const BootLine& b : ParseBootList(text))
        if (EqualNoCase(AnsiToWide(b.program), r.mainPath.str()) && AnsiToWide(b.commandLine) == r.mainArguments.str())
            mainRead = true;
    // The launcher reads the main line as the path and its arguments wherever a blank follows the
    // path and the arguments neither begin nor end with blanks.
    const CString mainLine = r.mainArguments.IsEmpty() ? r.mainPath : r.mainPath + L" " + r.mainArguments;
    bool plain = false;
    for (const CString& l : r.lines) plain |= l.CompareNoCase(mainLine) == 0;
    CString trimmed = r.mainArguments;
    trimmed.Trim(L" ");
    if (plain && trimmed == r.mainArguments) FUZZ_CHECK(mainRead);
    return 0;
}
