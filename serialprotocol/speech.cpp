// Speech output: the phrase folders, playing a phrase through the voice modem with its DLE
// framing and playback estimate, pauses, and numbers spoken as phrase sequences.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <vector>

#include "base/services/paths.h"
#include "base/services/report.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "serialprotocol/speechmodem.h"

namespace {

// Starts each two-byte voice control pair; a DLE inside voice data is sent twice.
constexpr unsigned char DLE = 0x10;
// Each language is a subfolder of this root, and each phrase a file inside it.
const wchar_t* const kSpeechRoot = L"\\Flash Disk\\Speech\\";

// An empty string counts as the number 0. Otherwise it needs at least one digit, only number
// characters, and WcsToD must consume it whole: "12.5" gives true and 12.5, while "1-2" passes the
// character check but is refused when parsing stops at the minus.
bool IsDecimalNumber(const CString& s, double& value) {
    if (s.IsEmpty()) {
        value = 0.0;
        return true;
    }
    bool digit = false;
    for (int i = 0; i < s.GetLength(); ++i) {
        const wchar_t c = s[i];
        if (c >= L'0' && c <= L'9') {
            digit = true;
            continue;
        }
        // Only what a decimal number is written with: no "inf", "nan" or hexadecimal.
        if (c != L'+' && c != L'-' && c != L'.' && c != L'e' && c != L'E' && c != L' ') return false;
    }
    if (!digit) return false;
    wchar_t* end = nullptr;
    value = WcsToD(s.GetString(), &end);
    return end && *end == 0;
}

// Each pass carries the greatest remaining name to position n-1, and the sort stops after a pass
// with no swap; only strictly greater pairs swap, so equal names keep their order.
template <class Greater>
void BubbleSort(TStringArray& list, Greater greater) {
    for (size_t n = list.size(); n > 1; --n) {
        bool swapped = false;
        for (size_t i = 0; i + 1 < n; ++i) {
            if (greater(list[i], list[i + 1])) {
                std::swap(list[i], list[i + 1]);
                swapped = true;
            }
        }
        if (!swapped) break;
    }
}

// A phrase name's parts stay inside the speech folder: none is "." or "..".
bool IsInsideName(const CString& name) {
    std::wstring part;
    const std::wstring s = name.GetString();
    // The loop runs one past the end so the last part is checked too: "a\..\b" is refused, while
    // "a..b" passes because only whole parts are compared.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == L'\\' || s[i] == L'/') {
            if (part == L".." || part == L".") return false;
            part.clear();
        } else {
            part += s[i];
        }
    }
    return true;
}

}  // namespace

// ======================= phrase folders =======================

void ListLanguages(TStringArray& list) {
    WIN32_FIND_DATA fd{};
    HANDLE h = FindFirstFile((CString(kSpeechRoot) + L"*").GetString(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const CString name = fd.cFileName;
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        if (fd.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) continue;
        if (name == L"." || name == L"..") continue;
        list.push_back(name);
    } while (FindNextFile(h, &fd));
    FindClose(h);
}

void ListPhrases(const CString& language, TStringArray& list) {
    bool added = false;
    // The language must be a plain file name, so the search stays in one folder below the root.
    if (Path::IsPlainFileName(language)) {
        WIN32_FIND_DATA fd{};
        HANDLE h = FindFirstFile((CString(kSpeechRoot) + language + L"\\*.vox").GetString(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
                const CString name = fd.cFileName;
                // Drops the four-character extension: "12.vox" is listed as "12".
                list.push_back(name.Left(std::max(0, name.GetLength() - 4)));
                added = true;
            } while (FindNextFile(h, &fd));
            FindClose(h);
        }
    }
    // When no phrase is found, one empty name is added, so the list is never left without an
    // entry.
    if (!added) list.push_back(CString());
}

void SortNames(TStringArray& list) {
    // Case-insensitive ascending order.
    BubbleSort(list, [](const CString& a, const CString& b) { return a.CompareNoCase(b) > 0; });
}

void SortPhraseNames(TStringArray& list) {
    BubbleSort(list, [](const CString& a, const CString& b) {
        double x = 0, y = 0;
        // When both names are numbers they compare by value, so "9" comes before "10"; a pair with
        // one non-number compares as text, and an empty name counts as 0.
        if (IsDecimalNumber(a, x) && IsDecimalNumber(b, y)) return x > y;
        return a.CompareNoCase(b) > 0;
    });
}

bool PhrasePath(const CString& language, const CString& phrase, CString& path) {
    // A phrase without a backslash lives in the language folder, and a forward slash is refused
    // there.
    if (phrase.Find(L'\\') < 0) {
        if (!Path::IsPlainFileName(language) || !IsInsideName(phrase) || phrase.Find(L'/') >= 0) return false;
        path = CString(kSpeechRoot) + language + L"\\" + phrase;
    } else {
        // A phrase with a folder is taken relative to the speech folder.
        if (!IsInsideName(phrase) || phrase.Find(L':') >= 0) return false;
        // Leading slashes are stripped so the phrase stays below the root: "\Common\beep" becomes
        // root plus "Common\beep.vox".
        CString rest = phrase;
        while (!rest.IsEmpty() && (rest[0] == L'\\' || rest[0] == L'/')) rest = rest.Mid(1);
        path = CString(kSpeechRoot) + rest;
    }
    // The extension is added only when the whole path has no dot: "hello" becomes "hello.vox",
    // while "hello.wav" is kept as written.
    if (path.Find(L'.') < 0) path += L".vox";
    return true;
}

// ======================= TSpeechModem: speech =======================

bool TSpeechModem::Add(const TValue& value) {
    // A double is spoken with its own count of right digits; a string gets a 100 ms pause before
    // it.
    if (value.IsDouble()) return SpeakNumber(value.AsDouble(), value.GetRightDigits());
    if (value.IsInteger()) return SpeakInteger(value.AsInteger());
    if (value.IsString()) {
        Pause(100);
        return Speak(value.AsCString());
    }
    Report.Debug(L"Add: Can't convert val to speech wave. Unknown type.");
    return false;
}

bool TSpeechModem::Speak(const CString& phrase) {
    // An ended call fails; a waiting DTMF key or an empty phrase skips playback but still
    // succeeds, so the caller goes on.
    if (IsCallEnded()) return false;
    if ((m_dwEvents & SPEECH_DTMF) || phrase.IsEmpty()) return true;
    CString path;
    if (!PhrasePath(GetLanguage(), phrase, path)) {
        Report.Warning(L"Speak: Refused phrase %s of language %s: it leads outside the speech folder.", phrase,
                       GetLanguage());
        return false;
    }
    CFile file;
    if (!file.Open(path.GetString(), CFile::modeRead | CFile::shareDenyNone | CFile::typeBinary)) {
        Report.Warning(L"Speak: Failed to open file %s.", phrase);
        return false;
    }
    // Counted as soon as the file opens; the speech macro compares this count to tell whether a
    // step spoke.
    ++m_nPhrasesPlayed;
    const int64_t length = static_cast<int64_t>(file.GetLength());
    // What the modem still has to play: the last estimate less the time since, plus this file.
    const uint32_t now = GetTickCount();
    // Example: an estimate of 3000 ms stamped 1000 ms ago leaves 2000 ms, to which the file's play
    // time is added, capped at INT_MAX. The unsigned difference of tick counts stays right across
    // a wrap.
    if (m_nPlaybackMs != 0) m_nPlaybackMs = std::max<int64_t>(0, m_nPlaybackMs - int64_t(now - m_dwPlaybackStamp));
    m_nPlaybackMs = static_cast<int32_t>(
        std::min<int64_t>(INT_MAX, m_nPlaybackMs + (length + RateBytes) * 1000 / BytesPerSecond));
    m_dwPlaybackStamp = now;

    COMMTIMEOUTS saved{};
    // The write time-outs are changed for this transfer and restored after the loop, however it
    // ends.
    m_Port.GetCommTimeouts(&saved);
    COMMTIMEOUTS t = saved;
    t.WriteTotalTimeoutConstant = 2388;
    t.WriteTotalTimeoutMultiplier = 0;
    m_Port.SetCommTimeouts(&t);
    bool result = true;
    std::vector<unsigned char> block(BlockBytes);
    // Ends at end of file, on a read or send failure, on an ended call (returning false), or when
    // a DTMF key arrives (returning true).
    for (;;) {
        UINT got = 0;
        try {
            got = file.Read(block.data(), BlockBytes);
        } catch (...) {
            Report.Warning(L"Speak: Failed to read file %s.", phrase);
            break;
        }
        if (got == 0) break;
        if (!SendVoiceData(block.data(), static_cast<int>(got))) {
            Report.Warning(L"Speak: Data transfer failed.");
            break;
        }
        // Handling input between blocks lets a key or a hang-up be noticed partway through a
        // phrase.
        HandleInput();
        if (IsCallEnded()) {
            result = false;
            break;
        }
        if (m_dwEvents & SPEECH_DTMF) break;
    }
    m_Port.SetCommTimeouts(&saved);
    file.Abort();
    return result;
}

// sent counts data bytes since the last Pause. DLE p goes before the first byte of a run, and one
// DLE r is inserted when sent reaches RateBytes; because sent stops at INT_MAX, it cannot
// overflow.
void TSpeechModem::EscapeVoiceData(const unsigned char* bytes, int count, int32_t& sent,
                                   std::vector<unsigned char>& out) {
    // Worst case: every byte doubled, DLE p and a DLE r.
    out.clear();
    out.reserve(static_cast<size_t>(std::max(0, count)) * 2 + 4);
    if (sent == 0) {
        out.push_back(DLE);
        out.push_back('p');
    }
    for (int i = 0; i < count; ++i) {
        if (sent == RateBytes) {
            out.push_back(DLE);
            out.push_back('r');
        }
        if (bytes[i] == DLE) out.push_back(DLE);
        out.push_back(bytes[i]);
        if (sent < INT_MAX) ++sent;
    }
}

bool TSpeechModem::SendVoiceData(const unsigned char* bytes, int count) {
    std::vector<unsigned char> out;
    EscapeVoiceData(bytes, count, m_nBytesSent, out);
    return m_Port.Write(out.data(), static_cast<ULONG>(out.size()));
}

bool TSpeechModem::Pause(DWORD ms) {
    // Only when voice data went out since the last pause: DLE r is sent, then replies are read
    // until the modem reports an underrun or a read times out after the estimated remaining
    // playback.
    if (m_nBytesSent != 0) {
        COMMTIMEOUTS saved{};
        m_Port.GetCommTimeouts(&saved);
        COMMTIMEOUTS t = saved;
        t.ReadIntervalTimeout = 0;
        t.ReadTotalTimeoutMultiplier = 0;
        t.ReadTotalTimeoutConstant = static_cast<DWORD>(std::max(0, m_nPlaybackMs));
        m_Port.SetCommTimeouts(&t);
        const unsigned char r[2] = {DLE, 'r'};
        m_Port.PutAndWait(r, 2);
        // Until the modem tells that its queue has played.
        bool dle = false;
        for (;;) {
            unsigned char c = 0;
            if (!m_Port.GetChar(&c)) break;
            // Bytes are taken in pairs: a byte after a DLE goes to HandleDLE, and any other byte
            // is skipped.
            if (!dle) {
                dle = c == DLE;
                continue;
            }
            dle = false;
            if (HandleDLE(c) == SPEECH_UNDERRUN) break;
        }
        m_Port.SetCommTimeouts(&saved);
    }
    Sleep(ms);
    // Reset so the next Speak starts a new run with DLE p.
    m_nBytesSent = 0;
    return true;
}

bool TSpeechModem::SpeakChar(char c) {
    Pause(100);
    // Speaks the phrase named by that one character: '7' plays "7". The byte is widened as
    // unsigned.
    return Speak(CString(std::wstring(1, static_cast<wchar_t>(static_cast<unsigned char>(c))).c_str()));
}

// Speaks digit-group phrases: 1234567 plays "1" "million", then "200" "30" "4" "thousand", then
// "500" "60" "7".
bool TSpeechModem::SpeakInteger(int value) {
    // In 64 bits: the most negative integer has no positive twin in 32.
    long long n = value;
    // Each part is passed back through Add as a string, so every part gets the 100 ms pause before
    // it.
    auto say = [this](long long k) {
        CString s;
        s.Format(L"%lld", k);
        Add(TValue(s));
    };
    if (n == 0) {
        say(0);
        return true;
    }
    if (n < 0) {
        Add(TValue(L"minus"));
        n = -n;
    }
    // The largest 32-bit value is 2147483647, so at most "2" "billion" is reached.
    if (n > 999999999) {
        SpeakInteger(static_cast<int>(n / 1000000000));
        Add(TValue(L"billion"));
        n %= 1000000000;
    }
    if (n > 999999) {
        SpeakInteger(static_cast<int>(n / 1000000));
        Add(TValue(L"million"));
        n %= 1000000;
    }
    if (n > 999) {
        SpeakInteger(static_cast<int>(n / 1000));
        Add(TValue(L"thousand"));
        n %= 1000;
    }
    if (n > 99) {
        say(n / 100 * 100);
        n %= 100;
    }
    // Values 20 to 99 are spoken as tens and a unit, e.g. 45 as "40" "5"; 1 to 19 is a single
    // phrase such as "17".
    if (n > 19) {
        say(n / 10 * 10);
        n %= 10;
    }
    if (n != 0) say(n);
    return true;
}

// Not-a-number and infinity speak nothing but succeed; values outside the 32-bit range go to the
// scientific form.
bool TSpeechModem::SpeakNumber(double v, int decimals) {
    if (!std::isfinite(v)) {
        Report.Debug(L"SpeakNumber: the value is not a number; nothing spoken.");
        return true;
    }
    if (v > 2147483647.0 || v < -2147483648.0) return SpeakScientific(v);
    if (v < 0) {
        Add(TValue(L"minus"));
        v = -v;
    }
    // A decimals count outside 0 to 15 becomes 2.
    if (decimals < 0 || decimals > 15) decimals = 2;
    const double factor = std::pow(10.0, decimals);
    // Adds half a unit of the last digit so truncating rounds: 3.14159 with 2 decimals becomes
    // 3.14659, spoken "3" "point" "1" "4".
    v += 0.5 / factor;
    // Rounding can carry past the largest integer: that one is spoken in the scientific form.
    if (v >= 2147483648.0) return SpeakScientific(v);
    const int whole = static_cast<int>(v);
    SpeakInteger(whole);
    const long long fraction = static_cast<long long>((v - whole) * factor);
    if (decimals > 0) {
        Add(TValue(L"point"));
        char digits[40];
        // Zero-padded to the decimals count: 2.05 with 2 decimals gives fraction 5, spoken as "0"
        // "5".
        std::snprintf(digits, sizeof digits, "%0*lld", decimals, fraction);
        for (const char* p = digits; *p; ++p) SpeakChar(*p);
    }
    return true;
}

bool TSpeechModem::SpeakScientific(double v) {
    if (!std::isfinite(v)) return true;
    if (v < 0) {
        Add(TValue(L"minus"));
        v = v * -1.0;
    }
    char text[64];
    // "%#e" always gives one digit, a point, six digits and a signed exponent: 3.5e10 is written
    // "3.500000e+10".
    std::snprintf(text, sizeof text, "%#e", v);
    SpeakChar(text[0]);
    // Skips the first digit and the point.
    const char* p = text + 2;
    Add(TValue(L"point"));
    for (; *p >= '0' && *p <= '9'; ++p) SpeakChar(*p);
    Add(TValue(L"times ten to the power of"));
    // Steps past the 'e', so atoi reads the sign and the exponent.
    if (*p) ++p;
    SpeakInteger(std::atoi(p));
    return true;
}
