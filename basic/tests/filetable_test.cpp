// The file-number table: which statement may run on which handle, the WAITFOR pattern, the
// typing of input fields, and a number closed on one thread while another still uses its handle.
// The statements themselves are shown by the corpus programs file_*.bas and print_format.bas.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "basic/backend/errors.h"
#include "basic/backend/filetable.h"
#include "basic/backend/sockethandle.h"
#include "basic/tests/basicrunner.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"

namespace {

TEST(BasicFileTable, AccessOfEveryOperationByKindAndMode) {
    using O = EBasicFileOp;
    const int X = BASIC_ERR_INVALID_FILE_ACCESS, U = BASIC_ERR_UNSUPPORTED_OPERATION;
    struct Row {
        O op;
        const char* name;
        int byMode[5];  // the answer for a disk file, serial port or socket in modes 0..4
        int log;        // the answer for a data log (mode 4)
        int file;       // kind 0 in mode 0, where it differs from byMode[0]
    };
    const Row rows[] = {
        {O::Input, "INPUT, LINE INPUT", {0, 0, X, X, 0}, 0, -1},
        {O::Print, "PRINT", {0, X, 0, 0, X}, X, -1},
        {O::WriteB, "WRITEB", {0, X, 0, 0, X}, U, -1},
        {O::ReadB, "READB", {0, 0, X, X, X}, U, -1},
        {O::LogWrite, "LOG", {X, X, X, X, 0}, 0, -1},
        {O::Any, "EOF, LOC, SEEK, FLUSH", {0, 0, 0, 0, 0}, 0, -1},
        {O::Stream, "FLUSHINPUT, SETTIMEOUT, WAITFOR, TIMEOUT", {0, 0, 0, 0, 0}, U, U},
        {O::Serial, "SETDTR, SETRTS, CD, CTS, RI, DSR", {0, 0, 0, 0, 0}, U, U},
        {O::PortSettings, "SETPORT", {0, 0, 0, 0, 0}, U, U},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        for (int mode = 0; mode < 4; ++mode) {
            EXPECT_EQ(TBasicFileTable::Access(r.op, BASIC_HANDLE_SERIAL, mode), r.byMode[mode]) << "serial " << mode;
            const int file = r.file >= 0 ? r.file : r.byMode[mode];
            EXPECT_EQ(TBasicFileTable::Access(r.op, BASIC_HANDLE_FILE, mode), file) << "file " << mode;
        }
        EXPECT_EQ(TBasicFileTable::Access(r.op, BASIC_HANDLE_LOG, BASIC_MODE_LOG), r.log);
    }
    // SETDTR and the lines are a serial port's alone; SETPORT sets a socket's option too.
    EXPECT_EQ(TBasicFileTable::Access(O::Serial, BASIC_HANDLE_SOCKET, 0), U);
    EXPECT_EQ(TBasicFileTable::Access(O::PortSettings, BASIC_HANDLE_SOCKET, 0), 0);
    EXPECT_EQ(TBasicFileTable::Access(O::Stream, BASIC_HANDLE_SOCKET, 2), 0);
}

// Feeds the bytes one at a time; the index of the byte that completed the pattern, -1 for none.
int CompletesAt(const std::string& pattern, const std::string& bytes) {
    TBasicPatternMatcher m(pattern);
    for (size_t i = 0; i < bytes.size(); ++i)
        if (m.Step(static_cast<unsigned char>(bytes[i]))) return static_cast<int>(i);
    return -1;
}

TEST(BasicFileTable, WaitForPatterns) {
    struct Case {
        const char* pattern;
        const char* bytes;
        int at;
    } cases[] = {
        {"OK^M", "xxOK\r", 4},
        {"^M^J", "\r\n", 1},
        {"^M^J", "\r", -1},
        {"*>", "abc>d", 3},
        {"ab*", "ab", -1},  // not on the last byte of the prefix
        {"ab*", "abX", 2},
        {"abc", "ababc", -1},  // the second a restarts and is not tried again
        {"abc", "xabc", 3},
        {"a?c", "abc", 2},
        {"\\*x", "a*x", 2},
        {"\\*x", "ax", -1},
        {"", "z", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CompletesAt(c.pattern, c.bytes), c.at) << c.pattern << " on " << c.bytes;
}

TEST(BasicFileTable, FieldsByTheirLook) {
    TBasicValue v;
    BasicFieldValue("12", v);
    EXPECT_TRUE(v.IsInteger());
    EXPECT_EQ(v.GetInteger(), 12);
    BasicFieldValue("3.5", v);
    EXPECT_TRUE(v.IsDouble());
    EXPECT_EQ(v.GetDouble(), 3.5);
    BasicFieldValue("\"ab\"", v);
    EXPECT_EQ(basictest::BytesOf(v), "ab");
    BasicFieldValue("\"open", v);
    EXPECT_EQ(basictest::BytesOf(v), "ab") << "a quote without its end leaves the value";
    BasicFieldValue("01/02/2008 10:00:00:000", v);
    ASSERT_TRUE(v.IsTime());
    EXPECT_EQ(TTime(v.GetTicks()).GetDay(), 2);
    BasicFieldValue("00:01:00:000", v);
    ASSERT_TRUE(v.IsTimeSpan());
    EXPECT_EQ(v.GetTicks(), 60000);
    BasicFieldValue("x1", v);
    EXPECT_TRUE(v.IsInteger());
    EXPECT_EQ(v.GetInteger(), 0);
    BasicFieldValue("99999999999", v);
    EXPECT_EQ(v.GetInteger(), 2147483647);

    TBasicValue list;
    list.Element(0)->SetInteger(1);
    list.Element(1)->SetString("x");
    list.Element(2)->SetDouble(2.5);
    list.Element(3)->SetArray();
    EXPECT_EQ(BasicFieldsLine(list, 3), "1,\"x\",2.5\r\n");
    EXPECT_EQ(BasicFieldsLine(list, -1), "1,\"x\",2.5,\r\n");
}

// CLOSE takes the number away at once; the statement that still uses the handle keeps it until
// it ends, and the handle goes with the last user.
TEST(BasicFileTable, CloseWhileAnotherThreadUsesTheHandle) {
    basictest::BasicStation station;
    TBasicFileTable table;
    int error = -1, number = 3;
    table.Open(error, L"shared.txt", number, BASIC_MODE_OUTPUT, true, false);
    ASSERT_EQ(error, 0);
    std::shared_ptr<TBasicHandle> inUse = table.Find(3);
    std::weak_ptr<TBasicHandle> watch = inUse;
    HANDLE writer = testsupport::Spawn([&] {
        int e = 0;
        for (int i = 0; i < 2000; ++i) inUse->Write(e, "line\r\n", 6);
        inUse.reset();
        return e == 0 ? 0 : 1;
    });
    HANDLE closer = testsupport::Spawn([&] {
        int e = -1;
        table.Close(e, 3);
        return e == 0 && !table.IsInUse(3) && table.FreeFile() == 1 ? 0 : 1;
    });
    for (HANDLE h : {writer, closer}) {
        testsupport::RunUntil([&] { return testsupport::Ended(h); });
        DWORD code = 9;
        GetExitCodeThread(h, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(h);
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(table.FileLen(error, L"shared.txt"), 2000 * 6);
    table.Close(error, 3);
    EXPECT_EQ(error, BASIC_ERR_INVALID_FILENUM);
}

// A connection whose peer sends the script in pieces of a few bytes and then closes.
class ScriptedSocket : public TBasicSocketHandle {
public:
    ScriptedSocket(std::string script, size_t piece) : m_Script(std::move(script)), m_nPiece(piece) {}
    int Receives() const { return m_nReceives; }

protected:
    int Receive(char* buf, int cap, DWORD) override {
        if (m_nAt >= m_Script.size()) return -1;
        const size_t n = std::min({m_Script.size() - m_nAt, static_cast<size_t>(cap), m_nPiece});
        m_Script.copy(buf, n, m_nAt);
        m_nAt += n;
        ++m_nReceives;
        return static_cast<int>(n);
    }

private:
    std::string m_Script;
    size_t m_nAt = 0;
    size_t m_nPiece;
    int m_nReceives = 0;
};

// The reads give the same values whatever pieces the bytes come in, and read ahead through the
// handle's buffer: a burst is one read, not one per byte.
TEST(BasicFileTable, StreamReadsThroughItsBuffer) {
    const std::string script = "12,\"x\"\r\nabc\ndef\rxxOK\rtail";
    for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
        SCOPED_TRACE(piece);
        ScriptedSocket s(script, piece);
        TBasicValue values;
        values.SetArray();
        ASSERT_TRUE(s.Input(values, 2));
        EXPECT_EQ(values.ElementRef(0).GetInteger(), 12);
        EXPECT_EQ(basictest::BytesOf(values.ElementRef(1)), "x");
        TData line;
        ASSERT_TRUE(s.LineInput(line));
        EXPECT_EQ(std::string(line(), size_t(line.GetLength())), "abcdef");
        EXPECT_TRUE(s.WaitFor(TData("OK^M")));
        TData rest;
        EXPECT_EQ(s.ReadB(rest, 10), 4);
        EXPECT_EQ(std::string(rest(), 4), "tail");
        EXPECT_TRUE(s.Timeout());
        if (piece == 4096) {
            EXPECT_EQ(s.Receives(), 1);
        }
    }
}

// A field or line without its end on a connection stops at the limit with the report line.
TEST(BasicFileTable, StreamLinesAndFieldsStopAtTheLimit) {
    testsupport::ReportLines lines(REPORT_ERROR);
    const std::string endless(size_t(kBasicMaxLineBytes) + 10, 'a');
    ScriptedSocket field(endless, 65536);
    TBasicValue values;
    values.SetArray();
    EXPECT_FALSE(field.Input(values, 1));
    ScriptedSocket line(endless, 65536);
    TData text;
    EXPECT_FALSE(line.LineInput(text));
    EXPECT_EQ(text.GetLength(), kBasicMaxLineBytes + 1);
    EXPECT_EQ(lines.Count(REPORT_ERROR), 2);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Basic: LineInput length > 1MB!"));

    ScriptedSocket exact(std::string(size_t(kBasicMaxLineBytes), 'a') + "\r", 65536);
    EXPECT_TRUE(exact.LineInput(text));
    EXPECT_EQ(text.GetLength(), kBasicMaxLineBytes);
}

}  // namespace
