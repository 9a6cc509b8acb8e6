/*
 * Keeps the table of open file numbers from 1 to kHighest, each holding a shared handle, guarded
 * by m_Lock together with the current directory. Open picks the handle kind from the name and
 * opens it, and Bind stores it under the given number or the lowest free one. Before each call is
 * passed to a handle, Use looks the number up and checks through Access that the handle's kind and
 * mode allow the operation. Resolve joins relative paths to the current directory. The base
 * handle's defaults, the WAITFOR pattern matcher and the field helpers shared by the handle kinds
 * are here too.
 */
#include "basic/backend/filetable.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "basic/backend/errors.h"
#include "basic/backend/filehandle.h"
#include "basic/backend/loghandle.h"
#include "basic/backend/serialhandle.h"
#include "basic/backend/sockethandle.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"

// ---- the base handle's answers ----

TBasicHandle::~TBasicHandle() = default;
// Defaults for handles that lack an operation: reading yields nothing, writing reports 0 bytes
// without setting an error, and the input calls succeed without reading.
int TBasicHandle::ReadB(TData& bytes, int) {
    bytes.SetLength(0);
    return 0;
}
int TBasicHandle::Write(int&, const char*, int) { return 0; }
bool TBasicHandle::Input(TBasicValue&, int) { return true; }
void TBasicHandle::WriteFields(int&, const TBasicValue&, int) {}
bool TBasicHandle::LineInput(TData&) { return true; }
void TBasicHandle::Reserved() {}
bool TBasicHandle::LogWrite(const TBasicValue&, int) { return false; }
// Passes the value on to Seek as an integer.
bool TBasicHandle::SeekTo(int type, const TBasicValue& value) { return Seek(type, value.ArgInteger()); }
void TBasicHandle::FlushInput() {}
void TBasicHandle::SetTimeout(int32_t) {}
// Returning false here makes the table report BASIC_ERR_WAITFOR_FAILED for handles that have no
// WAITFOR.
bool TBasicHandle::WaitFor(const TData&) { return false; }
bool TBasicHandle::Timeout() { return false; }
bool TBasicHandle::SetPort(int, int, int, int, int) { return false; }
void TBasicHandle::SetDtr(bool) {}
void TBasicHandle::SetRts(bool) {}
bool TBasicHandle::Cd() { return false; }
bool TBasicHandle::Cts() { return false; }
bool TBasicHandle::Ri() { return false; }
bool TBasicHandle::Dsr() { return false; }

// ---- shared by the handles ----

bool TBasicPatternMatcher::Step(unsigned char b) {
    // Takes one received byte and tells whether the whole pattern has matched. Once it has
    // matched, every later byte also returns true until m_nPos is reset. For "OK", the bytes 'O'
    // then 'K' take m_nPos to 2 and return true.
    const size_t n = m_Pattern.size();
    if (m_nPos >= n) return true;
    const char c = m_Pattern[m_nPos];
    const bool last = m_nPos + 1 == n;
    const unsigned char next = last ? 0 : static_cast<unsigned char>(m_Pattern[m_nPos + 1]);
    switch (c) {
    // A trailing '*' matches at once. Otherwise bytes are skipped until the byte after the '*'
    // arrives, and the match moves past both.
    case '*':
        if (last) return true;
        if (b == next) m_nPos += 2;
        break;
    case '?': ++m_nPos; break;
    // A backslash makes the next pattern byte literal.
    case '\\':
        if (last) return true;
        m_nPos = b == next ? m_nPos + 2 : 0;
        break;
    case '^':
        if (last) return true;
        // '^' followed by a letter stands for that control byte: "^M" matches 13 because 13 + 64
        // is 'M'.
        m_nPos = b + 64 == next ? m_nPos + 2 : 0;
        break;
    // An ordinary byte must match exactly, and a mismatch starts again from the start of the
    // pattern.
    default: m_nPos = b == static_cast<unsigned char>(c) ? m_nPos + 1 : 0; break;
    }
    return m_nPos >= n;
}

void BasicFieldValue(std::string_view field, TBasicValue& value) {
    // A quoted field keeps the text between the quotes. A field with only an opening quote leaves
    // the value unchanged.
    if (!field.empty() && field.front() == '"') {
        if (field.size() >= 2 && field.back() == '"') {
            value.SetString(field.data() + 1, static_cast<int>(field.size() - 2));
        }
        return;
    }
    const std::string text(field);
    // The first test that matches decides the type: '.' gives a Double, so "1.5/2" is a Double,
    // then '/' gives a Time, ':' a TimeSpan, and anything else an Integer.
    if (field.find('.') != std::string_view::npos) {
        value.SetDouble(std::strtod(text.c_str(), nullptr));
    } else if (field.find('/') != std::string_view::npos) {
        value.SetTime(StrToTime(BasicWiden(text.data(), static_cast<int>(text.size()))));
    } else if (field.find(':') != std::string_view::npos) {
        value.SetTimeSpan(StrToTimeSpan(BasicWiden(text.data(), static_cast<int>(text.size()))));
    } else {
        errno = 0;
        long long n = std::strtoll(text.c_str(), nullptr, 10);
        // Clamped to the Integer range, so "3000000000" gives INT_MAX. Text with no digits gives
        // 0.
        if (n > INT_MAX) n = INT_MAX;
        if (n < INT_MIN) n = INT_MIN;
        value.SetInteger(static_cast<int>(n));
    }
}

int BasicValueCount(const TBasicValue& values, int count) {
    // A value that is not an array counts as empty. With five elements, a count of 2 gives 2,
    // while -1 or 7 give 5.
    const int all = values.IsArray() ? values.UBound() + 1 : 0;
    return count < 0 || count > all ? all : count;
}

std::string BasicFieldsLine(const TBasicValue& values, int count) {
    std::string line;
    const int n = BasicValueCount(values, count);
    for (int i = 0; i < n; ++i) {
        const TBasicValue& v = values.ElementRef(i).Deref();
        // Strings are quoted; Integer, Double, Time and TimeSpan use their byte form; any other
        // type leaves an empty field. The comma still follows each field, so a string "ab" then
        // the Integer 5 give "ab",5 and CR LF.
        if (v.IsString()) {
            line += '"';
            line.append(v.GetString()(), static_cast<size_t>(v.GetString().GetLength()));
            line += '"';
        } else if (v.IsInteger() || v.IsDouble() || v.IsTime() || v.IsTimeSpan()) {
            const TData b = v.ToBytes();
            line.append(b(), static_cast<size_t>(b.GetLength()));
        }
        if (i + 1 < n) line += ',';
    }
    line += "\r\n";
    return line;
}

bool BasicLineGrows(std::string& line, int byte) {
    line.push_back(static_cast<char>(byte));
    // The byte is appended before the check, so a rejected line holds one byte past
    // kBasicMaxLineBytes.
    if (line.size() <= static_cast<size_t>(kBasicMaxLineBytes)) return true;
    Report.Error(L"Basic: LineInput length > 1MB!");
    return false;
}

// ---- the table ----

namespace {

bool IsSerialName(const CString& name) {
    // The name must be exactly five characters ending in ':' with one of four prefixes, in any
    // case. "com1:" is serial, while "COM10:" is six characters long and becomes a socket in Open
    // because it contains ':'.
    if (name.GetLength() != 5 || name[4] != L':') return false;
    CString head = name.Left(3);
    head.MakeUpper();
    return head == L"COM" || head == L"GPR" || head == L"SMS" || head == L"MSC";
}

bool EndsWithBackslash(const CString& s) { return !s.IsEmpty() && s[s.GetLength() - 1] == L'\\'; }

CString DropTrailingBackslash(const CString& s) { return EndsWithBackslash(s) ? s.Left(s.GetLength() - 1) : s; }

}  // namespace

// The current directory always ends in a backslash, so Resolve can append a name directly.
TBasicFileTable::TBasicFileTable() : m_strCurDir(L"\\Flash Disk\\") {}

TBasicFileTable::~TBasicFileTable() = default;

int TBasicFileTable::Access(EBasicFileOp op, int kind, int mode) {
    // Lists the allowed modes for each operation. Log handles refuse the byte operations as
    // unsupported rather than as the wrong access.
    auto modeIn = [mode](std::initializer_list<int> modes) {
        for (int m : modes)
            if (m == mode) return true;
        return false;
    };
    switch (op) {
    case EBasicFileOp::Input: return modeIn({0, 1, 4}) ? 0 : BASIC_ERR_INVALID_FILE_ACCESS;
    case EBasicFileOp::Print: return modeIn({0, 2, 3}) ? 0 : BASIC_ERR_INVALID_FILE_ACCESS;
    case EBasicFileOp::WriteB:
        if (kind == BASIC_HANDLE_LOG) return BASIC_ERR_UNSUPPORTED_OPERATION;
        return modeIn({0, 2, 3}) ? 0 : BASIC_ERR_INVALID_FILE_ACCESS;
    case EBasicFileOp::ReadB:
        if (kind == BASIC_HANDLE_LOG) return BASIC_ERR_UNSUPPORTED_OPERATION;
        return modeIn({0, 1}) ? 0 : BASIC_ERR_INVALID_FILE_ACCESS;
    case EBasicFileOp::LogWrite: return mode == BASIC_MODE_LOG ? 0 : BASIC_ERR_INVALID_FILE_ACCESS;
    case EBasicFileOp::Any: return 0;
    case EBasicFileOp::Stream:
        return kind == BASIC_HANDLE_SERIAL || kind == BASIC_HANDLE_SOCKET ? 0 : BASIC_ERR_UNSUPPORTED_OPERATION;
    case EBasicFileOp::Serial: return kind == BASIC_HANDLE_SERIAL ? 0 : BASIC_ERR_UNSUPPORTED_OPERATION;
    case EBasicFileOp::PortSettings:
        return kind == BASIC_HANDLE_SERIAL || kind == BASIC_HANDLE_SOCKET ? 0 : BASIC_ERR_UNSUPPORTED_OPERATION;
    }
    // Reached only for a value outside the enumeration.
    return BASIC_ERR_UNSUPPORTED_OPERATION;
}

std::shared_ptr<TBasicHandle> TBasicFileTable::Find(int number) {
    // The range is checked before locking. The returned copy of the shared pointer keeps the
    // handle alive for the caller even if Close removes it meanwhile.
    if (number < 1 || number > kHighest) return nullptr;
    TCriticalLock lock(m_Lock);
    return m_Handles[static_cast<size_t>(number)];
}

bool TBasicFileTable::IsInUse(int number) { return Find(number) != nullptr; }

// The caller must hold m_Lock. Returns the lowest free number, or 0 when all are in use.
int TBasicFileTable::FreeFileLocked() const {
    for (int n = 1; n <= kHighest; ++n)
        if (!m_Handles[static_cast<size_t>(n)]) return n;
    return 0;
}

int TBasicFileTable::FreeFile() {
    TCriticalLock lock(m_Lock);
    return FreeFileLocked();
}

std::shared_ptr<TBasicHandle> TBasicFileTable::Use(int& error, int number, EBasicFileOp op) {
    std::shared_ptr<TBasicHandle> h = Find(number);
    if (!h) {
        error = BASIC_ERR_INVALID_FILENUM;
        return nullptr;
    }
    // On success, error is still overwritten with what Access returns.
    error = Access(op, h->GetKind(), h->GetMode());
    if (error != BASIC_ERR_OK) return nullptr;
    return h;
}

CString TBasicFileTable::Resolve(const CString& path) {
    // A path with any backslash is taken as given; otherwise it is joined to the current
    // directory, so "data.txt" starts out as \Flash Disk\data.txt.
    if (path.Find(L'\\') >= 0) return path;
    TCriticalLock lock(m_Lock);
    return m_strCurDir + path;
}

// error must be OK on entry, since it is left as it is when the number is valid and free. With
// automatic set, a bad or taken number falls back to the lowest free one: asking for 3 when 3 is
// taken and 1 is free binds 1. Failure with automatic set makes number 0.
bool TBasicFileTable::Bind(int& error, const std::shared_ptr<TBasicHandle>& handle, int& number, bool automatic) {
    TCriticalLock lock(m_Lock);
    if (number < 1 || number > kHighest) {
        error = BASIC_ERR_INVALID_FILENUM;
    } else if (m_Handles[static_cast<size_t>(number)]) {
        error = BASIC_ERR_FILENUM_IN_USE;
    }
    if (error != BASIC_ERR_OK && automatic) {
        const int free = FreeFileLocked();
        if (free != 0) {
            number = free;
            error = BASIC_ERR_OK;
        }
    }
    if (error != BASIC_ERR_OK) {
        if (automatic) number = 0;
        return false;
    }
    handle->SetNumber(number);
    m_Handles[static_cast<size_t>(number)] = handle;
    return true;
}

void TBasicFileTable::Open(int& error, const CString& name, int& number, int mode, bool wait, bool automatic) {
    error = BASIC_ERR_OK;
    // An empty name fails before any handle is made.
    if (name.IsEmpty()) {
        error = BASIC_ERR_INVALID_PATH;
        if (automatic) number = 0;
        return;
    }
    std::shared_ptr<TBasicHandle> handle;
    CString target = name;
    // A serial-style name opens a serial handle, any other name with ':' a socket, and LOG mode on
    // a plain name a log handle. LOG mode is refused for serial and socket names.
    if (IsSerialName(name)) {
        if (mode == BASIC_MODE_LOG) error = BASIC_ERR_INVALID_FILE_ACCESS;
        else handle = std::make_shared<TBasicSerialHandle>();
    } else if (name.Find(L':') >= 0) {
        if (mode == BASIC_MODE_LOG) error = BASIC_ERR_INVALID_FILE_ACCESS;
        else handle = std::make_shared<TBasicSocketHandle>();
    } else if (mode == BASIC_MODE_LOG) {
        handle = std::make_shared<TBasicLogHandle>();
    } else {
        // A number that cannot take a disk file is refused before the file opens: opening it
        // first would empty a file opened for OUTPUT only to close it again.
        TCriticalLock lock(m_Lock);
        int refused = BASIC_ERR_OK;
        if (number < 1 || number > kHighest) refused = BASIC_ERR_INVALID_FILENUM;
        else if (m_Handles[static_cast<size_t>(number)]) refused = BASIC_ERR_FILENUM_IN_USE;
        // With automatic set, a bad or taken number passes here as long as some number is free,
        // because Bind will then pick it.
        if (refused != BASIC_ERR_OK && (!automatic || FreeFileLocked() == 0)) {
            error = refused;
            if (automatic) number = 0;
            return;
        }
    }
    // A disk handle is made only when no other kind was chosen and nothing was refused. Only disk
    // names are resolved against the current directory.
    const bool diskFile = !handle && error == BASIC_ERR_OK;
    if (diskFile) {
        handle = std::make_shared<TBasicFileHandle>();
        target = Resolve(name);
    }
    // A failed open drops the handle and reports BASIC_ERR_FILE_OPEN_FAIL, whatever the kind.
    if (handle && !handle->Open(target, mode, wait)) {
        handle.reset();
        error = BASIC_ERR_FILE_OPEN_FAIL;
    }
    if (!handle) {
        if (automatic) number = 0;
        return;
    }
    // A handle that gets no number is closed by its release here.
    Bind(error, handle, number, automatic);
}

void TBasicFileTable::AttachSocket(TSocket* socket, int& error, int& number) {
    error = BASIC_ERR_OK;
    number = 0;
    auto handle = std::make_shared<TBasicSocketHandle>();
    // A null socket or a failed attach gives BASIC_ERR_FILE_OPEN_FAIL. Otherwise the handle takes
    // the lowest free number, since number is 0 and automatic is set.
    if (!socket || !handle->Attach(socket)) {
        error = BASIC_ERR_FILE_OPEN_FAIL;
        return;
    }
    Bind(error, handle, number, true);
}

void TBasicFileTable::Close(int& error, int number) {
    error = BASIC_ERR_OK;
    std::shared_ptr<TBasicHandle> h;
    {
        TCriticalLock lock(m_Lock);
        // The handle is moved out under the lock and released after the lock ends, so its closing
        // runs outside m_Lock.
        if (number >= 1 && number <= kHighest) h = std::move(m_Handles[static_cast<size_t>(number)]);
    }
    if (!h) error = BASIC_ERR_INVALID_FILENUM;
    // The last user (this statement, or one still running on another thread) frees it.
}

bool TBasicFileTable::Eof(int& error, int number) {
    auto h = Use(error, number, EBasicFileOp::Any);
    // An unknown number reads as the end of the file.
    return h ? h->Eof() : true;
}

int TBasicFileTable::Loc(int& error, int number) {
    auto h = Use(error, number, EBasicFileOp::Any);
    return h ? h->Loc() : 0;
}

void TBasicFileTable::Seek(int& error, int number, int type, const TBasicValue& value) {
    // A handle that refuses the position gives BASIC_ERR_INVALID_SEEK.
    if (auto h = Use(error, number, EBasicFileOp::Any); h && !h->SeekTo(type, value)) error = BASIC_ERR_INVALID_SEEK;
}

int TBasicFileTable::SeekPos(int& error, int number) {
    auto h = Use(error, number, EBasicFileOp::Any);
    return h ? h->SeekPos() : 0;
}

void TBasicFileTable::Flush(int& error, int number) {
    if (auto h = Use(error, number, EBasicFileOp::Any)) h->Flush();
}

int TBasicFileTable::ReadB(int& error, int number, TData& bytes, int count) {
    bytes.SetLength(0);
    auto h = Use(error, number, EBasicFileOp::ReadB);
    // Negative counts become 0 before they reach the handle.
    return h ? h->ReadB(bytes, count < 0 ? 0 : count) : 0;
}

int TBasicFileTable::WriteB(int& error, int number, const char* bytes, int count) {
    auto h = Use(error, number, EBasicFileOp::WriteB);
    return h ? h->Write(error, bytes, count < 0 ? 0 : count) : 0;
}

void TBasicFileTable::Print(int& error, int number, const TData& text) {
    // PRINT text goes through the same Write as WRITEB, but it is checked against the Print modes.
    if (auto h = Use(error, number, EBasicFileOp::Print)) h->Write(error, text(), text.GetLength());
}

void TBasicFileTable::Input(int& error, int number, TBasicValue& values, int count) {
    // False from the handle's Input means a field passed the line limit, which is reported as
    // overflow.
    if (auto h = Use(error, number, EBasicFileOp::Input); h && !h->Input(values, count)) error = BASIC_ERR_OVERFLOW;
}

bool TBasicFileTable::LogWrite(int& error, int number, const TBasicValue& reading) {
    auto h = Use(error, number, EBasicFileOp::LogWrite);
    return h && h->LogWrite(reading, -1);
}

void TBasicFileTable::LineInput(int& error, int number, TData& bytes) {
    bytes.SetLength(0);
    if (auto h = Use(error, number, EBasicFileOp::Input); h && !h->LineInput(bytes)) error = BASIC_ERR_OVERFLOW;
}

void TBasicFileTable::FlushInput(int& error, int number) {
    // FLUSHINPUT, SETTIMEOUT, WAITFOR and TIMEOUT need a serial or socket handle; other kinds give
    // BASIC_ERR_UNSUPPORTED_OPERATION.
    if (auto h = Use(error, number, EBasicFileOp::Stream)) h->FlushInput();
}

void TBasicFileTable::SetTimeout(int& error, int number, int32_t ms) {
    if (auto h = Use(error, number, EBasicFileOp::Stream)) h->SetTimeout(ms);
}

void TBasicFileTable::WaitFor(int& error, int number, const TData& pattern) {
    if (auto h = Use(error, number, EBasicFileOp::Stream); h && !h->WaitFor(pattern)) error = BASIC_ERR_WAITFOR_FAILED;
}

bool TBasicFileTable::Timeout(int& error, int number) {
    auto h = Use(error, number, EBasicFileOp::Stream);
    return h && h->Timeout();
}

void TBasicFileTable::SetPort(int& error, int number, int baud, int parity, int dataBits, int stopBits, int type) {
    if (auto h = Use(error, number, EBasicFileOp::PortSettings)) h->SetPort(baud, parity, dataBits, stopBits, type);
}

void TBasicFileTable::SetDtr(int& error, int number, bool on) {
    // DTR, RTS and the line-state queries need a serial handle.
    if (auto h = Use(error, number, EBasicFileOp::Serial)) h->SetDtr(on);
}

void TBasicFileTable::SetRts(int& error, int number, bool on) {
    if (auto h = Use(error, number, EBasicFileOp::Serial)) h->SetRts(on);
}

bool TBasicFileTable::Cd(int& error, int number) {
    auto h = Use(error, number, EBasicFileOp::Serial);
    return h && h->Cd();
}

bool TBasicFileTable::Cts(int& error, int number) {
    auto h = Use(error, number, EBasicFileOp::Serial);
    return h && h->Cts();
}

bool TBasicFileTable::Ri(int& error, int number) {
    auto h = Use(error, number, EBasicFileOp::Serial);
    return h && h->Ri();
}

bool TBasicFileTable::Dsr(int& error, int number) {
    auto h = Use(error, number, EBasicFileOp::Serial);
    return h && h->Dsr();
}

// ---- directories and files ----

void TBasicFileTable::MkDir(int& error, const CString& path) {
    error = BASIC_ERR_OK;
    // The trailing backslash is dropped before the directory is created.
    if (path.IsEmpty() || !CreateDirectory(DropTrailingBackslash(Resolve(path)), nullptr)) error = BASIC_ERR_MKDIR_FAIL;
}

void TBasicFileTable::RmDir(int& error, const CString& path) {
    error = BASIC_ERR_OK;
    if (path.IsEmpty()) {
        error = BASIC_ERR_RMDIR_FAIL;
        return;
    }
    const CString full = DropTrailingBackslash(Resolve(path));
    if (!RemoveDirectory(full)) {
        error = BASIC_ERR_RMDIR_FAIL;
        return;
    }
    TCriticalLock lock(m_Lock);
    if (m_strCurDir.CompareNoCase(full + L"\\") == 0) {
        const int cut = full.ReverseFind(L'\\');
        m_strCurDir = cut >= 0 ? full.Left(cut + 1) : CString(L"\\");
    }
}

void TBasicFileTable::ChDir(int& error, const CString& pathIn) {
    error = BASIC_ERR_OK;
    if (pathIn.IsEmpty()) {
        error = BASIC_ERR_CHDIR_FAIL;
        return;
    }
    // A lone backslash keeps its backslash rather than being emptied.
    const CString path = pathIn.GetLength() > 1 ? DropTrailingBackslash(pathIn) : pathIn;
    if (path == L".") return;
    if (path == L"..") {
        TCriticalLock lock(m_Lock);
        if (m_strCurDir == L"\\") return;
        const CString inner = DropTrailingBackslash(m_strCurDir);
        const int cut = inner.ReverseFind(L'\\');
        m_strCurDir = cut >= 0 ? inner.Left(cut + 1) : CString(L"\\");
        return;
    }
    const CString full = Resolve(path);
    // The path must exist. The stored directory is given a trailing backslash.
    if (GetFileAttributes(full) == INVALID_FILE_ATTRIBUTES) {
        error = BASIC_ERR_CHDIR_FAIL;
        return;
    }
    TCriticalLock lock(m_Lock);
    m_strCurDir = EndsWithBackslash(full) ? full : full + L"\\";
}

CString TBasicFileTable::CurDir() {
    TCriticalLock lock(m_Lock);
    return m_strCurDir;
}

void TBasicFileTable::Name(int& error, const CString& oldName, const CString& newName) {
    error = BASIC_ERR_OK;
    // Names of one character or none are refused.
    if (oldName.GetLength() <= 1 || newName.GetLength() <= 1) {
        error = BASIC_ERR_RENAME_FAIL;
        return;
    }
    const CString from = Resolve(DropTrailingBackslash(oldName));
    const CString to = Resolve(DropTrailingBackslash(newName));
    if (!MoveFile(from, to)) {
        error = BASIC_ERR_RENAME_FAIL;
        return;
    }
    TCriticalLock lock(m_Lock);
    // Renaming the current directory takes the current directory along to the new name.
    if (from.CompareNoCase(DropTrailingBackslash(m_strCurDir)) == 0) m_strCurDir = to + L"\\";
}

void TBasicFileTable::FileCopy(int& error, const CString& source, const CString& target) {
    error = BASIC_ERR_OK;
    // The TRUE passed to CopyFile makes the copy fail when the target already exists.
    if (source.IsEmpty() || target.IsEmpty() || !CopyFile(Resolve(source), Resolve(target), TRUE))
        error = BASIC_ERR_COPY_FAIL;
}

void TBasicFileTable::Kill(int& error, const CString& path) {
    error = BASIC_ERR_OK;
    if (path.IsEmpty() || !DeleteFile(Resolve(path))) error = BASIC_ERR_KILL_FAIL;
}

int TBasicFileTable::FileLen(int& error, const CString& path) {
    error = BASIC_ERR_OK;
    // An empty path gives 0 with no error.
    if (path.IsEmpty()) return 0;
    CFile file;
    try {
        if (file.Open(Resolve(path), CFile::modeRead | CFile::shareDenyNone)) {
            const ULONGLONG n = file.GetLength();
            // Lengths past INT_MAX are clamped. Any open failure or exception gives
            // BASIC_ERR_FILELEN_FAIL.
            return n > static_cast<ULONGLONG>(INT_MAX) ? INT_MAX : static_cast<int>(n);
        }
    } catch (const CFileException&) {
    }
    error = BASIC_ERR_FILELEN_FAIL;
    return 0;
}
