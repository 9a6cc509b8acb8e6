/*
 * Wraps one LOG with the checks and records the log manager needs around it. Create and Resize
 * first pass the size through ValidateSize, which measures the folder's free space with
 * UpdateFreeSpace and keeps a reserve back. Open takes the size and flags from the file and then
 * restores the time of last download from the registry, which SaveTimeOfLastDownload writes after
 * an export. ReadSetup and WriteSetup use the same attribute names and the same "true"/"false"
 * spelling, so a written element reads back into the same settings. The bad-value text is copied
 * under m_textLock each time it is used, so an append never sees it half changed.
 */
#include "logs/logmanager/logdesc.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

#include "base/services/regaccess.h"
#include "base/services/report.h"
#include "logs/logmanager/pentar.h"
#include "platform/files/fileapi.h"
#include "platform/board/lzo.h"
#include "platform/text/errors.h"
#include "platform/files/registry.h"
#include "setup/sensordata.h"
#include "setup/xmlsetup.h"

namespace {

const wchar_t* const kLogsKey = L"System\\Brenik\\Logs";
const wchar_t* const kLastDownload = L"TimeOfLastDownload";

// ReverseFind gives -1 when there is no backslash, so Mid(0) returns the whole path.
CString FileNameOf(LPCTSTR path) {
    const CString p(path);
    return p.Mid(p.ReverseFind(L'\\') + 1);
}

bool EndsWith(const CString& s, const wchar_t* end) {
    const int n = static_cast<int>(std::wcslen(end));
    return s.GetLength() >= n && s.Right(n) == end;
}

// A setup attribute whose value keeps its quotes and entities.
CString Attribute(const wchar_t* name, const CString& value) {
    // After escaping, each double quote becomes &quot; so the value cannot close the quoted
    // attribute early.
    CString v = CXMLSetup::Escape(value);
    v.Replace(L"\"", L"&quot;");
    CString line;
    line.Format(L"%s = \"%s\"", name, v);
    return line;
}

}  // namespace

CLogDesc::CLogDesc() : m_nSize(0), m_bWrap(false), m_bIgnoreBadData(false), m_strBadValOnExport(L"-99999") {
    m_szName[0] = 0;
}

// Only forwards to the const overload, so both constructors set the same fields.
CLogDesc::CLogDesc(CString& name, int size, bool wrap, bool ignoreBadData)
    : CLogDesc(static_cast<const CString&>(name), size, wrap, ignoreBadData) {}

CLogDesc::CLogDesc(const CString& name, int size, bool wrap, bool ignoreBadData)
    : m_nSize(size), m_bWrap(wrap), m_bIgnoreBadData(ignoreBadData), m_strBadValOnExport(L"-99999") {
    m_szName[0] = 0;
    SetName(name);
}

CLogDesc::~CLogDesc() { m_Log.Close(); }

// Copies at most NAME_CHARS - 1 characters and always ends the copy with a terminator; a null name
// leaves the name empty.
void CLogDesc::SetName(LPCTSTR name) {
    size_t n = 0;
    if (name)
        for (; n < NAME_CHARS - 1 && name[n]; ++n) m_szName[n] = name[n];
    m_szName[n] = 0;
}

// Returns a copy taken under the lock, so callers may keep it after another thread sets a new
// text.
CString CLogDesc::BadValOnExport() const {
    std::lock_guard<std::mutex> g(m_textLock);
    return m_strBadValOnExport;
}

void CLogDesc::BadValOnExport(const CString& text) {
    std::lock_guard<std::mutex> g(m_textLock);
    m_strBadValOnExport = text;
}

// ---- free space and sizes ----

void CLogDesc::UpdateFreeSpace(bool& onFlashDisk, int& freeBytes) {
    // The folder is everything before the last backslash; a name with no backslash, or with its
    // only one in front, is measured at the root "\".
    const CString name(m_szName);
    const int cut = name.ReverseFind(L'\\');
    CString folder = cut > 0 ? name.Left(cut) : CString(L"\\");
    CString lower = folder;
    lower.MakeLower();
    // The check is on the lowered folder, so any spelling of "Flash Disk" picks the larger
    // reserve.
    onFlashDisk = lower.Find(L"flash disk") >= 0;
    ULARGE_INTEGER toCaller{}, total{}, totalFree{};
    // A volume that cannot tell its free space has none to give.
    freeBytes = 0;
    if (GetDiskFreeSpaceEx(folder, &toCaller, &total, &totalFree))
        freeBytes = static_cast<int>(std::min<ULONGLONG>(totalFree.QuadPart, 2147483647ULL));
}

// Example: 1,000,000 free bytes on the flash disk leave available = 1,000,000 - 196,608 = 803,392.
int CLogDesc::ValidateSize(int size) {
    bool flash = false;
    int freeBytes = 0;
    UpdateFreeSpace(flash, freeBytes);
    const LONGLONG available = static_cast<LONGLONG>(freeBytes) - (flash ? LOG_FLASH_RESERVE : LOG_CARD_RESERVE);
    if (size == -1) {
        // Creation path: a stored size of 5,000,000 passes the clamp, is over 803,392 and is
        // lowered to 803,392; it gives 0 only when even LOG_MIN_SIZE would not fit.
        m_nSize = std::clamp(m_nSize, LOG_MIN_SIZE, LOG_MAX_SIZE);
        if (m_nSize > available) {
            if (available < LOG_MIN_SIZE) return 0;
            m_nSize = static_cast<int>(available);
        }
        return m_nSize;
    }
    // A new size below 2048 becomes 2048, and one above 2,000,000,000 is capped there.
    const int s = std::clamp(size, LOG_MIN_SIZE, LOG_MAX_SIZE);
    // A grow takes at most the room there is; it never turns into a shrink, and a shrink needs
    // no room at all.
    const LONGLONG room = std::max<LONGLONG>(available, 0);
    // Example: from 500,000 to 2,000,000 with a room of 803,392, the growth of 1,500,000 does not
    // fit and 1,303,392 is returned. With no room at all, the current size comes back and the
    // resize keeps its size.
    if (s > m_nSize && static_cast<LONGLONG>(s) - m_nSize > room) return static_cast<int>(m_nSize + room);
    return s;
}

// ---- create, open, resize ----

bool CLogDesc::Create() {
    // ValidateSize may lower m_nSize to the room there is, so the log is created with that smaller
    // size.
    if (ValidateSize(-1) == 0) {
        Report.Error(L"Insufficient space to create log: %s", m_szName);
        return false;
    }
    const DWORD flags = (m_bWrap ? LOG_FLAG_WRAP : 0) | (m_bIgnoreBadData ? LOG_FLAG_IGNORE_BAD : 0);
    if (!m_Log.Create(m_szName, LOG_DEFAULT_MEMO, m_nSize, flags)) return false;
    // The size is read back from the engine, so the descriptor keeps what the file really got.
    m_nSize = static_cast<int>(m_Log.GetSize());
    return true;
}

bool CLogDesc::Open() {
    if (m_szName[0] == 0) return false;
    Report.Debug(L"Opening log %s", m_szName);
    ULONGLONG length = 0;
    {
        // Probing with a plain read first gives a missing file its own warning, apart from a file
        // the engine cannot open.
        CFile f;
        if (!f.Open(m_szName, CFile::modeRead | CFile::shareDenyNone)) {
            Report.Debug(L"Failed opening file %s.", m_szName);
            Report.Warning(L"Log not found %s.", FileNameOf(m_szName));
            return false;
        }
        try {
            length = f.GetLength();
        } catch (...) {
            length = 0;
        }
    }
    // A file of at most LOG_MIN_SIZE bytes is still opened when the engine accepts it, but its
    // length and flags are not taken over.
    const bool small = length <= static_cast<ULONGLONG>(LOG_MIN_SIZE);
    if (!m_Log.Open(m_szName)) {
        if (small) Report.Debug(L"Failed opening log %s (size too small).", m_szName);
        else Report.Debug(L"Failed opening log %s.", m_szName);
        Report.Warning(L"Err open %s.", FileNameOf(m_szName));
        return false;
    }
    if (small) {
        // Still open and used; the size and flags stay as they were.
        Report.Debug(L"Failed opening log %s (size too small).", m_szName);
        Report.Warning(L"Err open %s.", FileNameOf(m_szName));
    } else {
        const DWORD flags = m_Log.GetFlags();
        m_bWrap = (flags & LOG_FLAG_WRAP) != 0;
        m_bIgnoreBadData = (flags & LOG_FLAG_IGNORE_BAD) != 0;
        // The file length, capped to fit an int, becomes the descriptor's size.
        m_nSize = static_cast<int>(std::min<ULONGLONG>(length, 2147483647ULL));
        Report.Status(L"Opened %s", FileNameOf(m_szName));
    }
    // Runs after every successful open, so the time of last download comes back from the registry
    // whenever there is a record.
    RestoreTimeOfLastDownload();
    return true;
}

bool CLogDesc::Resize(int size) {
    Report.Debug(L"About to resize %s to %d bytes", m_szName, size);
    const int s = ValidateSize(size);
    if (s <= 0) {
        Report.Error(L"Insufficient space to resize log: %s", m_szName);
        return false;
    }
    // The log keeps the flags it already has; the descriptor's own wrap and ignore settings are
    // not passed here.
    const bool ok = m_Log.Resize(m_szName, LOG_DEFAULT_MEMO, s, m_Log.GetFlags());
    // Read back even after a failed resize, so m_nSize always follows the file.
    m_nSize = static_cast<int>(m_Log.GetSize());
    Report.Debug(L"Log resize %s", ok ? L"succeeded" : L"failed");
    return ok;
}

// ---- appends ----

bool CLogDesc::AppendNote(LPCTSTR text) { return m_Log.AppendNote(TTime::GetCurrentTime().GetTicks(), text); }

bool CLogDesc::AppendRecord(LONGLONG time, LPCTSTR record, LPCTSTR text) { return m_Log.AppendRecord(time, record, text); }

bool CLogDesc::AppendSensor(LONGLONG time, LPCTSTR name, LPCTSTR units, BYTE quality, LPCTSTR value) {
    // Qualities bad and undefined are replaced only while ReplaceBadValOnExport is on; the name,
    // units and quality are still logged as given.
    if ((quality == qualityBad || quality == qualityUndefined) && m_bReplaceBadValOnExport) {
        const CString bad = BadValOnExport();
        return m_Log.AppendSensor(time, name, units, quality, static_cast<LPCTSTR>(bad));
    }
    return m_Log.AppendSensor(time, name, units, quality, value);
}

bool CLogDesc::AppendSensor(CString name, CSensorData& reading) {
    // Only the low byte of the reading's quality is logged.
    const BYTE quality = static_cast<BYTE>(reading.m_Quality & 0xFF);
    if (!reading.IsGood() && m_bReplaceBadValOnExport) {
        const CString bad = BadValOnExport();
        return m_Log.AppendSensor(reading.m_TimeStamp.GetTicks(), name, reading.m_Units, quality,
                                  static_cast<LPCTSTR>(bad));
    }
    const CString value = reading.m_Value.AsLPCTSTR();
    return m_Log.AppendSensor(reading.m_TimeStamp.GetTicks(), name, reading.m_Units, quality,
                              static_cast<LPCTSTR>(value));
}

LOGCURSOR* CLogDesc::CreateCursor() { return new (std::nothrow) LOGCURSOR(m_Log); }

// ---- setup ----

int CLogDesc::ReadSetup(CXMLSetup& xml, CXMLToken& token) {
    // Each turn of the loop reads one name token and one value token; the loop ends on the first
    // token that is not an attribute name.
    xml.ReadNextToken(token);
    while (token.GetKind() == CXMLToken::tokAttrName) {
        const CString name = token.m_strText;
        xml.ReadNextToken(token);
        // A value cut off (a damaged file) ends the element.
        if (token.GetKind() != CXMLToken::tokAttrText) break;
        const CString value = token.m_strText;
        // Unknown attribute names are skipped. A Size that is not a number gives 0, and it is not
        // clamped until Create or ValidateSize runs. The flags are set only by the exact text
        // "true".
        if (name == L"Name") SetName(value);
        else if (name == L"Size") m_nSize = _wtoi(value.c_str());
        else if (name == L"Wrap") m_bWrap = value == L"true";
        else if (name == L"IgnoreQuality") m_bIgnoreBadData = value == L"true";
        else if (name == L"AddHeaderOnExport") m_bAddHeaderOnExport = value == L"true";
        else if (name == L"ReplaceBadValOnExport") m_bReplaceBadValOnExport = value == L"true";
        else if (name == L"BadValOnExport") BadValOnExport(value);
        xml.ReadNextToken(token);
    }
    return 1;
}

int CLogDesc::WriteSetup(CXMLSetup& xml) {
    // Writes the same spelling ReadSetup tests for, so every flag reads back unchanged.
    auto flag = [](const wchar_t* name, bool on) { return CString(name) + (on ? L" = \"true\"" : L" = \"false\""); };
    xml.WriteStartTag(L"<Log");
    xml.WriteTag(Attribute(L"Name", m_szName));
    CString size;
    size.Format(L"Size = \"%d\"", m_nSize);
    xml.WriteTag(size);
    xml.WriteTag(flag(L"Wrap", m_bWrap));
    xml.WriteTag(flag(L"IgnoreQuality", m_bIgnoreBadData));
    xml.WriteTag(flag(L"AddHeaderOnExport", m_bAddHeaderOnExport));
    xml.WriteTag(flag(L"ReplaceBadValOnExport", m_bReplaceBadValOnExport));
    xml.WriteTag(Attribute(L"BadValOnExport", BadValOnExport()));
    xml.WriteEndTag(L"/>");
    return 1;
}

// ---- dump ----

bool CLogDesc::DumpLog() {
    LOGCURSOR* cursor = CreateCursor();
    if (cursor) {
        // An empty log or a cursor that cannot reach the top writes no entry lines, but the counts
        // and statistics still follow.
        if (m_Log.GetLineCount() > 0 && cursor->GotoTop()) {
            LOGENTRY e;
            do {
                cursor->ReadEntry(e);
                // Notes and records show the time cut to an int; sensor readings show hour, minute
                // and second.
                const int t = static_cast<int>(e.time);
                if (e.kind == LOGENTRY::NOTE) {
                    Report.Debug(L"%d: ", t);
                    Report.Debug(L"%s", e.text);
                } else if (e.kind == LOGENTRY::RECORD) {
                    Report.Debug(L"%d: %s: %s", t, e.name, e.text);
                } else {
                    const TTime tt(e.time);
                    Report.Debug(L"%d:%d:%d ", tt.GetHour(), tt.GetMinute(), tt.GetSecond());
                    Report.Debug(L"%s", e.name);
                    Report.Debug(L" (");
                    Report.Debug(L"%s", e.units);
                    Report.Debug(L") %d %s", static_cast<int>(e.quality), e.text);
                }
            } while (cursor->MoveNext());
        }
        delete cursor;
    }
    Report.Debug(L"Number of lines stored = %d", m_Log.GetLineCount());
    // Prints the ratio with three truncated decimals: 3000 bytes in and 1200 out give 2.5, shown
    // as "2.500:1". A zero denominator shows 0.000.
    auto ratio = [](DWORD num, DWORD den, const wchar_t* fmt) {
        const double q = den ? static_cast<double>(num) / den : 0.0;
        const int whole = static_cast<int>(q);
        Report.Debug(fmt, whole, static_cast<int>((q - whole) * 1000));
    };
    ratio(Lzo.CompressedIn(), Lzo.CompressedOut(), L"Compression Ratio  : %d.%03d:1");
    Report.Debug(L"Compression Count  : %d", static_cast<int>(Lzo.CompressCount()));
    ratio(Lzo.DecompressedOut(), Lzo.DecompressedIn(), L"Decompression Ratio: %d.%03d:1");
    Report.Debug(L"Decompression Count: %d", static_cast<int>(Lzo.DecompressCount()));
    return true;
}

// ---- time of last download ----

CString CLogDesc::RegistryKey() const { return CString(kLogsKey) + L"\\" + m_szName; }

bool CLogDesc::SaveTimeOfLastDownload() {
    Report.Debug(L"%s: Saving time of last download to registry", m_szName);
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, RegistryKey(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition) !=
        ERROR_SUCCESS)
        return false;
    BYTE bytes[8];
    // The 64-bit time is stored as 8 bytes, lowest byte first, which is the order
    // RestoreTimeOfLastDownload reads back.
    const uint64_t t = static_cast<uint64_t>(m_LastExportEnd.load());
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(t >> (8 * i));
    const LONG r = RegSetValueEx(key, kLastDownload, 0, REG_BINARY, bytes, sizeof bytes);
    RegCloseKey(key);
    // The key is closed before the flush, and the flush runs even when the write failed.
    RegFlushKey(HKEY_LOCAL_MACHINE);
    if (r != ERROR_SUCCESS) {
        Report.Debug(L"%s: failed saving time of last download to registry", m_szName);
        return false;
    }
    return true;
}

bool CLogDesc::RestoreTimeOfLastDownload() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, RegistryKey(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    // The buffer is larger than 8 bytes so a longer value still reads; only its first 8 bytes are
    // used, and a value shorter than 8 bytes is refused.
    BYTE bytes[16] = {};
    DWORD type = 0, size = sizeof bytes;
    const LONG r = RegQueryValueEx(key, kLastDownload, nullptr, &type, bytes, &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_BINARY || size < 8) {
        Report.Debug(L"%s: failed restoring time of last download to registry", m_szName);
        return false;
    }
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    m_LastExportEnd.store(static_cast<LONGLONG>(t));
    return true;
}

void CLogDesc::DeleteOldTimesOfLastDownload(CString path) {
    Report.Debug(L"Deleting old times of last download from registry");
    HKEY key = nullptr;
    // Works down the tree: subkeys not ending in ".log" are treated as folders and searched in
    // turn, and ".log" keys that the log manager still lists by their full path are kept.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, CString(kLogsKey) + path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    DWORD index = 0;
    for (;;) {
        wchar_t name[Registry::MAX_KEY_NAME + 1];
        DWORD len = Registry::MAX_KEY_NAME + 1;
        if (RegEnumKeyEx(key, index, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const CString sub(name);
        const CString full = path + L"\\" + sub;
        if (!EndsWith(sub, L".log")) {
            DeleteOldTimesOfLastDownload(full);
            ++index;
        } else if (Pentar.GetByName(full)) {
            ++index;
        } else if (RegDeleteKey(key, name) == ERROR_SUCCESS) {
            // The later keys move down to this index.
        } else {
            Report.Debug(L"Failed deleting unused log entry from registry %s", full);
            ++index;
        }
    }
    RegCloseKey(key);
    RegFlushKey(HKEY_LOCAL_MACHINE);
}
