// The file numbers of Basic: OPEN name FOR mode AS #n binds a number from 1 to 511 to a handle
// of the kind the name chooses (a disk file, a serial port, a socket, a data log), and every
// file-number statement finds the handle by its number, checks the handle's kind and mode, and
// calls it. The table also keeps the programs' current directory for the file statements.
//
// A handle owns what it opened (the file, the port, the socket) and closes it in its destructor.
// Modules, tasks and web requests use one table from their own threads: the table's lock guards
// the numbers and the current directory, and each statement holds its own reference to the
// handle while it works, so that CLOSE on another thread takes the number away at once and the
// last user frees the handle.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "basic_api.h"
#include "base/services/locks.h"
#include "base/values/data.h"
#include "basic/backend/value.h"
#include "platform/text/strings.h"

class TSocket;

enum EBasicHandleKind : uint8_t { BASIC_HANDLE_FILE = 0, BASIC_HANDLE_SERIAL = 1, BASIC_HANDLE_SOCKET = 2, BASIC_HANDLE_LOG = 3 };
enum EBasicAccessMode : int32_t {
    BASIC_MODE_BINARY = 0,
    BASIC_MODE_INPUT = 1,
    BASIC_MODE_OUTPUT = 2,
    BASIC_MODE_APPEND = 3,
    BASIC_MODE_LOG = 4,
};

// The longest line (and field) a handle reads; one byte more gives 35 "OVERFLOW".
constexpr int kBasicMaxLineBytes = 1048576;

// The abstract handle of one file number. Slots not given by a kind keep the base's answers.
class BASIC_API TBasicHandle {
public:
    TBasicHandle(uint8_t kind) : m_nKind(kind) {}
    TBasicHandle(const TBasicHandle&) = delete;
    TBasicHandle& operator=(const TBasicHandle&) = delete;
    virtual ~TBasicHandle();

    virtual bool Open(const CString& name, int mode, bool wait) = 0;
    virtual void Close() = 0;
    virtual bool Eof() = 0;
    virtual int Loc() = 0;
    virtual bool Seek(int type, int value) = 0;
    // SEEK with the program's value: the base takes it as a number (a data log also takes a Time).
    virtual bool SeekTo(int type, const TBasicValue& value);
    virtual int SeekPos() = 0;
    virtual void Flush() = 0;
    // Up to count bytes into bytes (its length the count read); the count.
    virtual int ReadB(TData& bytes, int count);
    virtual int Write(int& error, const char* bytes, int count);
    // Fills count values (-1: every element) of the array from the input; false when a field
    // grew past the line limit (35).
    virtual bool Input(TBasicValue& values, int count);
    virtual void WriteFields(int& error, const TBasicValue& values, int count);
    // One line into bytes; false past the line limit (35).
    virtual bool LineInput(TData& bytes);
    virtual void Reserved();
    virtual bool LogWrite(const TBasicValue& values, int count);
    virtual void FlushInput();
    virtual void SetTimeout(int32_t ms);
    virtual bool WaitFor(const TData& pattern);
    virtual bool Timeout();
    virtual bool SetPort(int baud, int parity, int dataBits, int stopBits, int type);
    virtual void SetDtr(bool on);
    virtual void SetRts(bool on);
    virtual bool Cd();
    virtual bool Cts();
    virtual bool Ri();
    virtual bool Dsr();

    uint8_t GetKind() const { return m_nKind; }
    int32_t GetMode() const { return m_nMode; }
    int32_t GetNumber() const { return m_nNumber; }
    void SetNumber(int32_t n) { m_nNumber = n; }

protected:
    uint8_t m_nKind;
    int32_t m_nMode = BASIC_MODE_BINARY;
    int32_t m_nNumber = 0;
};

// The operations the table checks before it calls a handle.
enum class EBasicFileOp : uint8_t {
    Input,      // INPUT #, LINE INPUT #
    Print,      // PRINT #
    WriteB,
    ReadB,
    LogWrite,   // LOG
    Any,        // EOF, LOC, SEEK, SEEK(), FLUSH
    Stream,     // FLUSHINPUT, SETTIMEOUT, WAITFOR, TIMEOUT()
    Serial,     // SETDTR, SETRTS, CD, CTS, RI, DSR
    PortSettings,  // SETPORT: the line settings of a port, an option of a socket
};

// ---- what the handles share ----

// The WAITFOR pattern, fed one received byte at a time.
class BASIC_API TBasicPatternMatcher {
public:
    explicit TBasicPatternMatcher(std::string_view pattern) : m_Pattern(pattern) {}
    // True once the pattern is complete.
    bool Step(unsigned char b);

private:
    std::string m_Pattern;
    size_t m_nPos = 0;
};

// A field's value by its look: a quoted text, a Double (holds "."), a Time ("/"), a TimeSpan
// (":"), else a decimal Integer. A field that opens with a quote and does not end with one
// leaves value as it was.
BASIC_API void BasicFieldValue(std::string_view field, TBasicValue& value);
// The line WriteFields sends: count values (-1 every element) separated by ",", texts in
// double quotes, other non-numbers empty, ended by CR LF.
BASIC_API std::string BasicFieldsLine(const TBasicValue& values, int count);
// The number of values an Input or WriteFields of count (-1 every element) reaches.
BASIC_API int BasicValueCount(const TBasicValue& values, int count);
// Appends a byte to a line or field; false, with the report line, once it is past the limit.
BASIC_API bool BasicLineGrows(std::string& line, int byte);

// ---- the table ----

class BASIC_API TBasicFileTable {
public:
    static constexpr int kHighest = 511;

    TBasicFileTable();
    // Frees every handle that no statement still uses (the others when their statement ends).
    ~TBasicFileTable();
    TBasicFileTable(const TBasicFileTable&) = delete;
    TBasicFileTable& operator=(const TBasicFileTable&) = delete;

    // 0, 15 or 18: whether an operation may run on a handle of that kind and mode.
    static int Access(EBasicFileOp op, int kind, int mode);

    // Every operation sets error first: 0, or the code it failed with.
    void Open(int& error, const CString& name, int& number, int mode, bool wait, bool automatic);
    // Binds a new socket handle that borrows the connected socket to the lowest free number.
    void AttachSocket(TSocket* socket, int& error, int& number);
    void Close(int& error, int number);
    int FreeFile();
    bool IsInUse(int number);
    std::shared_ptr<TBasicHandle> Find(int number);

    bool Eof(int& error, int number);
    int Loc(int& error, int number);
    void Seek(int& error, int number, int type, const TBasicValue& value);
    int SeekPos(int& error, int number);
    void Flush(int& error, int number);
    int ReadB(int& error, int number, TData& bytes, int count);
    int WriteB(int& error, int number, const char* bytes, int count);
    void Print(int& error, int number, const TData& text);
    void Input(int& error, int number, TBasicValue& values, int count);
    // Appends one reading to the data log of the number (15 unless it is open FOR LOG); false
    // when nothing was written.
    bool LogWrite(int& error, int number, const TBasicValue& reading);
    void LineInput(int& error, int number, TData& bytes);
    void FlushInput(int& error, int number);
    void SetTimeout(int& error, int number, int32_t ms);
    void WaitFor(int& error, int number, const TData& pattern);
    bool Timeout(int& error, int number);
    void SetPort(int& error, int number, int baud, int parity, int dataBits, int stopBits, int type);
    void SetDtr(int& error, int number, bool on);
    void SetRts(int& error, int number, bool on);
    bool Cd(int& error, int number);
    bool Cts(int& error, int number);
    bool Ri(int& error, int number);
    bool Dsr(int& error, int number);

    void MkDir(int& error, const CString& path);
    void RmDir(int& error, const CString& path);
    void ChDir(int& error, const CString& path);
    CString CurDir();
    void Name(int& error, const CString& oldName, const CString& newName);
    void FileCopy(int& error, const CString& source, const CString& target);
    void Kill(int& error, const CString& path);
    int FileLen(int& error, const CString& path);

private:
    // The handle of the number when op may run on it; none with the error set otherwise.
    std::shared_ptr<TBasicHandle> Use(int& error, int number, EBasicFileOp op);
    // The path rule: a path without "\" is taken in the current directory.
    CString Resolve(const CString& path);
    // Binds the handle to a free number (automatic: the lowest free when the given one will not
    // do); false with the error set.
    bool Bind(int& error, const std::shared_ptr<TBasicHandle>& handle, int& number, bool automatic);
    int FreeFileLocked() const;

    TCriticalSection m_Lock;
    std::array<std::shared_ptr<TBasicHandle>, kHighest + 1> m_Handles;  // by number; 0 unused
    CString m_strCurDir;
};
