/*
 * Reads the option and station files and pulls values and switches out of the option text.
 * ReadFirstLine serves both files. ParseOptions applies /T and /F, sets the flag switches and
 * reads the station file last, so a line in station.dat overrides /F.
 */
#include "remote/startup/options.h"

#include <cwchar>

#include "platform/files/files.h"
#include "remote/startup/identity.h"

namespace {

const wchar_t kOptionFile[] = L"\\flash disk\\remote.opt";
const wchar_t kStationFile[] = L"\\flash disk\\station.dat";

// Bytes from 128 up end the line as well as control bytes, so the line handed to AnsiToWide holds
// only printable ASCII.
bool EndsLine(unsigned char c) { return c < 32 || c >= 128; }

}  // namespace

CString ReadFirstLine(LPCTSTR boardPath) {
    std::string line;
    CFile file;
    if (!file.Open(boardPath, CFile::modeRead | CFile::shareDenyNone)) return CString();
    try {
        char buffer[256];
        // Reads 256-byte chunks until a chunk holds a terminating byte, so a first line longer
        // than one chunk is joined across reads.
        for (;;) {
            const UINT got = file.Read(buffer, sizeof buffer);
            if (got == 0) break;
            UINT n = 0;
            while (n < got && !EndsLine(static_cast<unsigned char>(buffer[n]))) ++n;
            line.append(buffer, n);
            if (n < got) break;
        }
    } catch (CFileException&) {
        // What was read so far stands.
    }
    // Abort closes the file without throwing, so closing after a caught read error cannot raise
    // another one.
    file.Abort();
    return CString(AnsiToWide(line));
}

CString ReadOptionFile() {
    const CString line = ReadFirstLine(kOptionFile);
    // The leading blank keeps the file's line apart from the command line it is appended to.
    return line.IsEmpty() ? CString() : L" " + line;
}

namespace {
bool HasControlCharacters(const CString& text) {
    for (int i = 0; i < text.GetLength(); ++i)
        if (text[i] < 32) return true;
    return false;
}
}  // namespace

void ReadStationFile() {
    const CString line = ReadFirstLine(kStationFile);
    if (line.IsEmpty()) return;
    // A name with control characters is a damaged file: the old name stays.
    if (HasControlCharacters(line)) return;
    std::lock_guard<std::mutex> g(g_identityLock);
    g_stationName = line;
}

// Example: in "/T BASE2 /F 'Main St'" the /T value is "BASE2" and the /F value is "Main St"; a
// quote that is never closed runs to the end of the text.
bool GetOptionValue(const CString& options, LPCTSTR sw, CString& value) {
    const int at = options.Find(sw);
    if (at < 0) return false;
    int pos = at + static_cast<int>(std::wcslen(sw));
    while (options.GetAt(pos) == L' ') ++pos;
    const wchar_t first = options.GetAt(pos);
    int end;
    if (first == L'"' || first == L'\'') {
        ++pos;
        end = options.Find(first, pos);
    } else {
        end = options.Find(L' ', pos);
    }
    if (end < 0) end = options.GetLength();
    value = options.Mid(pos, end - pos);
    return true;
}

void ParseOptions(const CString& options) {
    CString value;
    if (GetOptionValue(options, L"/T", value)) {
        std::lock_guard<std::mutex> g(g_identityLock);
        g_baseName = value;
    }
    // A /F value that holds control characters is ignored, as a damaged station file is.
    if (GetOptionValue(options, L"/F", value) && !HasControlCharacters(value)) {
        std::lock_guard<std::mutex> g(g_identityLock);
        g_stationName = value;
    }
    g_remoteOptions.Debug = HasSwitch(options, L"/DEBUG");
    g_remoteOptions.AutoLogon = HasSwitch(options, L"/AUTOLOGON");
    g_remoteOptions.NoCom1 = HasSwitch(options, L"/NOCOM1");
    ReadStationFile();
}

CString BuildOptionText(const CString& commandLine) {
    CString options = commandLine;
    if (!HasSwitch(commandLine, L"/BYPASS")) options += ReadOptionFile();
    return options;
}
