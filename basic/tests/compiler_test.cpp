/*
 * Compiles Basic source into one runtime and checks the emitted code, the constant pool, the line
 * table, the symbol tables and the first error reported. Station owns the runtime and keeps one
 * lexer and one program per Compile call alive. Later modules can therefore compile against
 * symbols of earlier ones, as public calls and DECLARE need. Code() turns the last program's
 * listing into one instruction per line, and FailureOf splits an error text into message, line and
 * column. Most tests compare whole listings, so a change in any instruction size shifts offsets in
 * many expectations at once.
 */
#include "basic/frontend/compiler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include <memory>
#include <string>
#include <vector>

#include "base/services/dctag.h"
#include "base/values/value.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "testsupport/reportlines.h"

namespace {

// One run-time with any number of modules compiled into it.
struct Station {
    // Shared by every module compiled in the station; it holds public routines, globals, libraries
    // and the last compile error.
    TBasicRuntime runtime;
    // Lexers and programs are owned here for the station's lifetime, because the compiler and
    // ListingText receive them as raw pointers.
    std::vector<std::unique_ptr<TBasicProgram>> programs;
    std::vector<std::unique_ptr<TBasicLexer>> lexers;
    // Overwritten by every Compile call, successful or not.
    CString error;

    // Compiles the source as a module; false on an error (its text in error).
    bool Compile(const std::string& source, const wchar_t* name = L"\\Flash Disk\\TEST.BAS") {
        lexers.push_back(std::make_unique<TBasicLexer>());
        lexers.back()->LoadText(source.data(), source.size(), name);
        programs.push_back(std::make_unique<TBasicProgram>(name, &runtime));
        TBasicCompiler compiler(&runtime, lexers.back().get(), programs.back().get());
        // The error text is copied whatever the result, so after a failure it holds this compile's
        // message.
        const bool ok = compiler.CompileModule();
        error = compiler.GetErrorText();
        return ok;
    }
    TBasicProgram& Last() { return *programs.back(); }
    // The listing's instruction lines, without the source comments.
    std::string Code() {
        // With no lexer the listing carries no source lines. The loop below still drops any line
        // that begins with ";".
        const std::string full = Last().ListingText(nullptr);
        std::string out;
        size_t at = 0;
        while (at < full.size()) {
            size_t end = full.find("\r\n", at);
            if (end == std::string::npos) end = full.size();
            if (full[at] != ';') out += full.substr(at, end - at) + "\n";
            // Skips the CRLF. When the last line has no CRLF, end equals the size and at passes
            // it, which ends the loop.
            at = end + 2;
        }
        return out;
    }
};

// Uses EXPECT rather than ASSERT, so a compile failure is reported and the partial listing is
// still returned for comparison.
std::string CodeOf(const std::string& source) {
    Station s;
    EXPECT_TRUE(s.Compile(source)) << s.error.ToAnsi();
    return s.Code();
}

// The message of the first error, and where it stands.
struct Failure {
    std::string message;
    int line = 0;
    int column = 0;
};

Failure FailureOf(const CString& error) {
    // Error in Basic program found "%s" but %s at pos %d in line %d of file %s.
    const std::string e = error.ToAnsi();
    Failure f;
    const size_t but = e.find("\" but ");
    const size_t pos = e.rfind(" at pos ");
    if (but == std::string::npos || pos == std::string::npos) return f;
    f.message = e.substr(but + 6, pos - but - 6);
    // Column comes before line in the text, so the arguments are in that order.
    std::sscanf(e.c_str() + pos, " at pos %d in line %d", &f.column, &f.line);
    return f;
}

using Op = EBasicOpcodes;

// ---- core: operands, branches, pool, line table, the error report ----

TEST(BasicCompiler, CountedOperandsOfSlots) {
    // Slot n is the variable V<n>; Lpush of the slots at the edges of the count encoding.
    std::string source;
    // V0 to V765 take slots 0 to 765, so the new name Y gets slot 766.
    for (int i = 0; i <= 765; ++i) source += "V" + std::to_string(i) + " = 0\r\n";
    Station s;
    ASSERT_TRUE(s.Compile(source + "Y = V254 + V255 + V509 + V510 + V765\r\n")) << s.error.ToAnsi();
    const TData& code = s.Last().m_Code;
    const std::string bytes(code(), static_cast<size_t>(code.GetLength()));
    // Y is slot 766 (FF FF FF 01), then the five operands.
    const std::string expected = std::string("\x01\xFF\xFF\xFF\x01", 5) + std::string("\x01\xFE", 2) +
                                 std::string("\x01\xFF\x00", 3) + "\x18" + std::string("\x01\xFF\xFE", 3) + "\x18" +
                                 std::string("\x01\xFF\xFF\x00", 4) + "\x18" + std::string("\x01\xFF\xFF\xFF\x00", 5) +
                                 "\x18\x05\x35";
    // Only the tail is compared, since the 766 assignments before it are not of interest here.
    ASSERT_GE(bytes.size(), expected.size());
    EXPECT_EQ(bytes.substr(bytes.size() - expected.size() - 0), expected);
    EXPECT_EQ(s.Last().m_Code()[0], static_cast<char>(Op::FrameSize));
    // The two bytes after the FrameSize opcode, low byte first, give the frame size: 766 V
    // variables plus Y is 767.
    EXPECT_EQ(static_cast<unsigned char>(code()[1]) | (static_cast<unsigned char>(code()[2]) << 8), 767);
    EXPECT_EQ(s.runtime.GetLargestFrame(), 767);
}

// The label line starts at 3 and ends at 8. With 6552 fillers the GOTO starts at 8 + 5 × 6552 =
// 32768. The offset is counted from the end of the 3-byte jump: 3 − 32771 = −32768 still fits in
// 16 bits. One filler more gives 3 − 32776 = −32773, which does not.
TEST(BasicCompiler, BackwardBranchReach) {
    // The label 10 is at offset 3; each X = 1 is 5 bytes; the GOTO is the last statement.
    auto source = [](int fillers) {
        std::string src = "10 X = 1\r\n";
        for (int i = 0; i < fillers; ++i) src += "X = 1\r\n";
        return src + "GOTO 10\r\n";
    };
    Station far;
    EXPECT_FALSE(far.Compile(source(6553)));  // Jmp at 32773 to 3: -32773
    EXPECT_EQ(FailureOf(far.error).message, "Resulting branch is much too far");
    Station near;
    ASSERT_TRUE(near.Compile(source(6552))) << near.error.ToAnsi();  // Jmp at 32768 to 3: -32768
    const TData& code = near.Last().m_Code;
    EXPECT_EQ(std::string(code(32768), 3), std::string("\x2F\x00\x80", 3));
}

TEST(BasicCompiler, ConstantPoolSharesEqualLiterals) {
    Station s;
    // The pool ends with three entries. The integer 5 is shared by X and Y, the double 5.0 is
    // separate, and the string "5" is shared by S and T, so literals are shared when both value
    // and type match.
    ASSERT_TRUE(s.Compile("X = 5\r\nY = 5\r\nZ = 5.0\r\nS = \"5\"\r\nT = \"5\"\r\n"));
    const TBasicValue& pool = s.Last().m_Constants;
    ASSERT_EQ(pool.UBound(), 2);
    EXPECT_TRUE(pool.ElementRef(0).IsInteger());
    EXPECT_TRUE(pool.ElementRef(1).IsDouble());
    EXPECT_TRUE(pool.ElementRef(2).IsString());
    EXPECT_EQ(s.Code(),
              "0: FrameSize 5\n3: Lpush 0\n5: Const 5\n7: Pop\n8: Lpush 1\n10: Const 5\n12: Pop\n"
              "13: Lpush 2\n15: Const 5.\n17: Pop\n18: Lpush 3\n20: Const \"5\"\n22: Pop\n"
              "23: Lpush 4\n25: Const \"5\"\n27: Pop\n28: Stop\n");
    // The two integer Consts carry identical operand bytes, and the string's Const at 25 carries a
    // different pair.
    EXPECT_EQ(std::string(s.Last().m_Code(5), 2), std::string("\x04\x00", 2));
    EXPECT_EQ(std::string(s.Last().m_Code(10), 2), std::string("\x04\x00", 2));
    EXPECT_EQ(std::string(s.Last().m_Code(25), 2), std::string("\x04\x02", 2));
}

TEST(BasicCompiler, LineTable) {
    Station s;
    ASSERT_TRUE(s.Compile("' a comment\r\n\r\nREM another\r\nX = 1\r\n\r\nY = 2\r\n"));
    // Offset 3 is where X = 1's code starts, after the 3-byte FrameSize. Offset 8 is where Y = 2's
    // starts, since an assignment takes five bytes. Lines without code repeat one of these
    // offsets.
    EXPECT_EQ(s.Last().m_LineTable, (std::vector<int32_t>{0, 0, 3, 3, 3, 8, 8}));
}

TEST(BasicCompiler, OnlyTheFirstErrorIsReported) {
    testsupport::ReportLines lines;
    Station s;
    s.runtime.m_strLastCompileError = L"old";
    EXPECT_FALSE(s.Compile("X = 1\r\n  Y = )\r\nZ = (\r\n"));
    const std::wstring expected =
        L"Error in Basic program found \")\" but Constant Expected at pos 7 in line 2 of file \\Flash Disk\\TEST.BAS.";
    EXPECT_EQ(s.error.str(), expected);
    // The runtime's stored error is replaced, not appended to, and exactly one error line reaches
    // the report.
    EXPECT_EQ(s.runtime.m_strLastCompileError.str(), expected);
    EXPECT_EQ(lines.Count(REPORT_ERROR), 1);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, expected));
}

TEST(BasicCompiler, ListingOfACompiledModule) {
    Station s;
    ASSERT_TRUE(s.Compile("' Counter\r\nCONST LIMIT = 3\r\n\r\nFOR I = 1 TO LIMIT\r\n  PRINT #1, I\r\nNEXT I\r\n"));
    EXPECT_EQ(s.Last().m_LineTable, (std::vector<int32_t>{0, 0, 3, 3, 3, 14}));
    // Given the lexer, each source line appears as "; " plus its text ahead of its code. CONST
    // emits nothing, and LIMIT is inlined as Const 3. FOR pushes the variable, start, limit and
    // step, then Bound with the exit offset 23. NEXT is a Jmp back to that Bound.
    EXPECT_EQ(s.Last().ListingText(s.lexers.back().get()),
              "; ' Counter\r\n0: FrameSize 1\r\n; CONST LIMIT = 3\r\n; \r\n; FOR I = 1 TO LIMIT\r\n3: Lpush 0\r\n"
              "5: Const 1\r\n7: Const 3\r\n9: Const 1\r\n11: Bound 23\r\n;   PRINT #1, I\r\n14: Const 1\r\n"
              "16: Lpush 0\r\n18: Pcrlf\r\n19: Print\r\n20: Jmp 11\r\n23: Stop\r\n");
}

// ---- names and scopes ----

TEST(BasicCompiler, ModuleVariablesSeenFromRoutines) {
    // A routine body is jumped over by the module code. Inside S the module's X is reached by
    // Ppush 0, while a parameter named X hides it and becomes Lpush 0.
    EXPECT_EQ(CodeOf("X = 0\r\nSUB S\r\nX = 1\r\nEND SUB\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 0\n7: Pop\n8: Jmp 20\n11: FrameSize 0\n"
              "14: Ppush 0\n16: Const 1\n18: Pop\n19: Ret\n20: Stop\n");
    EXPECT_EQ(CodeOf("X = 0\r\nSUB S(X)\r\nX = 1\r\nEND SUB\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 0\n7: Pop\n8: Jmp 20\n11: FrameSize 1\n"
              "14: Lpush 0\n16: Const 1\n18: Pop\n19: Ret\n20: Stop\n");
    // A FUNCTION's own name indexes its result.
    EXPECT_EQ(CodeOf("FUNCTION F(A)\r\nF = F(2)\r\nEND FUNCTION\r\n"),
              "0: FrameSize 0\n3: Jmp 18\n6: FrameSize 2\n9: Lpush 0\n11: Lpush 0\n13: Const 2\n15: Index\n"
              "16: Pop\n17: Ret\n18: Stop\n");
    // A name is known after its first assignment.
    EXPECT_EQ(CodeOf("X = 1\r\nY = X + 1\r\n"),
              "0: FrameSize 2\n3: Lpush 0\n5: Const 1\n7: Pop\n8: Lpush 1\n10: Lpush 0\n12: Const 1\n14: Add\n"
              "15: Pop\n16: Stop\n");
}

// The last Const before a call is its argument count: CALL P(1) pushes 1 and then 1, CALL Q pushes
// 0. The variable one is only kept for reference.
TEST(BasicCompiler, PublicRoutinesAcrossModules) {
    Station s;
    ASSERT_TRUE(s.Compile("PUBLIC SUB P(A)\r\nEND SUB\r\n", L"ONE.BAS")) << s.error.ToAnsi();
    TBasicProgram* one = &s.Last();
    ASSERT_TRUE(s.Compile("CALL P(1)\r\n", L"TWO.BAS")) << s.error.ToAnsi();
    EXPECT_EQ(s.Code(), "0: FrameSize 0\n3: Const 1\n5: Const 1\n7: Gcall P\n9: Stop\n");

    // A module that calls one compiled later declares the routine.
    Station t;
    EXPECT_FALSE(t.Compile("CALL Q\r\n", L"ONE.BAS"));
    EXPECT_EQ(FailureOf(t.error).message, "Subroutine expected");
    Station u;
    ASSERT_TRUE(u.Compile("PUBLIC DECLARE SUB Q\r\nCALL Q\r\n", L"ONE.BAS")) << u.error.ToAnsi();
    EXPECT_EQ(u.Code(), "0: FrameSize 0\n3: Const 0\n5: Gcall Q\n7: Stop\n");
    // Q's body starts at 11, after X = 1 (3–7) and the 3-byte Jmp over the routine. Both the
    // symbol and its copy in m_SubArray end up pointing at TWO.BAS, so the definition fills in the
    // earlier declaration.
    ASSERT_TRUE(u.Compile("X = 1\r\nPUBLIC SUB Q\r\nEND SUB\r\n", L"TWO.BAS")) << u.error.ToAnsi();
    const TSymbol* q = u.runtime.m_Subs.Lookup(L"Q");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->m_nKind, SYMBOL_PUBLIC_SUB);
    EXPECT_EQ(q->m_nEntry, 11);
    EXPECT_EQ(q->m_pProgram, &u.Last());
    const auto* held = dynamic_cast<const TSymbol*>(u.runtime.m_SubArray.ElementRef(0).GetObject());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->m_nEntry, 11);
    EXPECT_EQ(held->m_pProgram, &u.Last());
    (void)one;
}

TEST(BasicCompiler, LabelsArePatchedWithinTheirBody) {
    // The forward GOTO 100 is patched to 11, where the labelled STOP lands. LOOP1 and Loop1 name
    // the same label, so the GOSUB targets its own line at 12.
    EXPECT_EQ(CodeOf("GOTO 100\r\nX = 1\r\n100 STOP\r\nLOOP1: GOSUB Loop1\r\n"),
              "0: FrameSize 1\n3: Jmp 11\n6: Lpush 0\n8: Const 1\n10: Pop\n11: Stop\n12: Gosub 12\n15: Stop\n");
    Station s;
    // The label inside the FOR body is not visible from the module level, so the GOTO stays
    // unresolved.
    EXPECT_FALSE(s.Compile("GOTO 100\r\nFOR I = 1 TO 2\r\n100 X = 1\r\nNEXT\r\n"));
    EXPECT_EQ(FailureOf(s.error).message, "Unresolved label 100");
}

// ---- statements ----

TEST(BasicCompiler, BuiltinStatements) {
    EXPECT_EQ(CodeOf("SLEEP 1\r\n"), "0: FrameSize 0\n3: Const 1\n5: Sleep\n6: Stop\n");
    // TRON with no argument pushes Const 0 where TRON X pushes the variable.
    EXPECT_EQ(CodeOf("TRON\r\n"), "0: FrameSize 0\n3: Const 0\n5: Tron\n6: Stop\n");
    EXPECT_EQ(CodeOf("X = 1\r\nTRON X\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Pop\n8: Lpush 0\n10: Const 1\n12: Tron\n13: Stop\n");
    EXPECT_EQ(CodeOf("A = 1: B = 2: C = 3\r\nINPUT #1, A, B, C\r\n"),
              "0: FrameSize 3\n3: Lpush 0\n5: Const 1\n7: Pop\n8: Lpush 1\n10: Const 2\n12: Pop\n13: Lpush 2\n"
              "15: Const 3\n17: Pop\n18: Const 1\n20: Lpush 0\n22: Lpush 1\n24: Lpush 2\n26: Const 4\n28: Input\n"
              "29: Stop\n");
    EXPECT_EQ(CodeOf("NAME \"A\" AS \"B\"\r\nCOUNTER 1, 2, 3\r\nDIGITAL 1, 2\r\nMKDIR \"D\"\r\nSTOP\r\n"),
              "0: FrameSize 0\n3: Const \"A\"\n5: Const \"B\"\n7: Name\n8: Const 1\n10: Const 2\n12: Const 3\n"
              "14: SetCounter\n15: Const 1\n17: Const 2\n19: Const 2\n21: SetDigital\n22: Const \"D\"\n24: MakeDir\n"
              "25: Stop\n26: Stop\n");
    // The MID statement with two arguments gets -1 in place of the third, and TAG("T") gets 0 in
    // place of the index, before the assigned value.
    EXPECT_EQ(CodeOf("X = \"abc\"\r\nDATE = 1\r\nTIME = 2\r\nMID(X, 2) = \"Z\"\r\nTAG(\"T\") = 5\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const \"abc\"\n7: Pop\n8: Const 1\n10: SetDate\n11: Const 2\n"
              "13: SetTime\n14: Lpush 0\n16: Const 2\n18: Const -1\n20: Const \"Z\"\n22: SetMid\n"
              "23: Const \"T\"\n25: Const 0\n27: Const 5\n29: SetTag\n30: Stop\n");
}

TEST(BasicCompiler, PrintForms) {
    // A trailing semicolon leaves out Pcrlf. A trailing comma adds an empty text and a second
    // Pcomma. PRINT #1 alone prints an empty text with Pcrlf.
    EXPECT_EQ(CodeOf("PRINT #1, \"A\"; \"B\"\r\n"),
              "0: FrameSize 0\n3: Const 1\n5: Const \"A\"\n7: Const \"B\"\n9: Psemicolon\n10: Pcrlf\n11: Print\n"
              "12: Stop\n");
    EXPECT_EQ(CodeOf("PRINT #1, \"A\"; \"B\";\r\n"),
              "0: FrameSize 0\n3: Const 1\n5: Const \"A\"\n7: Const \"B\"\n9: Psemicolon\n10: Print\n11: Stop\n");
    EXPECT_EQ(CodeOf("PRINT #1, \"A\", \"B\",\r\n"),
              "0: FrameSize 0\n3: Const 1\n5: Const \"A\"\n7: Const \"B\"\n9: Pcomma\n10: Const \"\"\n12: Pcomma\n"
              "13: Print\n14: Stop\n");
    EXPECT_EQ(CodeOf("PRINT #1\r\n"), "0: FrameSize 0\n3: Const 1\n5: Const \"\"\n7: Pcrlf\n8: Print\n9: Stop\n");
    // A TAB that opens the list pads an empty text, not the channel below it.
    EXPECT_EQ(CodeOf("PRINT #2, TAB(5); \"X\"; SPC(2)\r\n"),
              "0: FrameSize 0\n3: Const 2\n5: Const \"\"\n7: Const 5\n9: Ptab\n10: Psemicolon\n11: Const \"X\"\n"
              "13: Psemicolon\n14: Const 2\n16: Pspc\n17: Psemicolon\n18: Pcrlf\n19: Print\n20: Stop\n");
    EXPECT_EQ(CodeOf("PRINT #2, \"X\"; TAB(5)\r\n"),
              "0: FrameSize 0\n3: Const 2\n5: Const \"X\"\n7: Const 5\n9: Ptab\n10: Psemicolon\n11: Pcrlf\n"
              "12: Print\n13: Stop\n");
}

TEST(BasicCompiler, OpenSeekLineInput) {
    EXPECT_EQ(CodeOf("OPEN \"COM1:\" FOR OUTPUT AS #3 NOWAIT\r\n"),
              "0: FrameSize 0\n3: Const \"COM1:\"\n5: Const 2\n7: Const 3\n9: Const 0\n11: Const 1\n13: Open\n"
              "14: Stop\n");
    // DIM L takes slot 0, so F, first named by OPEN AS F, takes slot 1 and is pushed with Lpush
    // instead of a Const channel. Each SEEK pushes the channel and then two operands.
    EXPECT_EQ(CodeOf("DIM L\r\nOPEN \"F.TXT\" AS F\r\nSEEK F, BOTTOM\r\nSEEK F, 10\r\nLINE INPUT F, L\r\n"),
              "0: FrameSize 2\n3: Const \"F.TXT\"\n5: Const 0\n7: Lpush 1\n9: Const 1\n11: Const 0\n13: Open\n"
              "14: Lpush 1\n16: Const 2\n18: Const 0\n20: Seek\n21: Lpush 1\n23: Const 0\n25: Const 10\n27: Seek\n"
              "28: Lpush 1\n30: Lpush 0\n32: LineInput\n33: Stop\n");
}

TEST(BasicCompiler, IfForms) {
    // Each condition's JmpFalse goes to the next test, and each taken branch ends in a Jmp to 42,
    // the end of the whole IF.
    EXPECT_EQ(CodeOf("X = 1\r\nIF X THEN\r\nY = 1\r\nELSEIF X > 1 THEN\r\nY = 2\r\nELSE\r\nY = 3\r\nEND IF\r\n"),
              "0: FrameSize 2\n3: Lpush 0\n5: Const 1\n7: Pop\n8: Lpush 0\n10: JmpFalse 21\n13: Lpush 1\n"
              "15: Const 1\n17: Pop\n18: Jmp 42\n21: Lpush 0\n23: Const 1\n25: Gt\n26: JmpFalse 37\n29: Lpush 1\n"
              "31: Const 2\n33: Pop\n34: Jmp 42\n37: Lpush 1\n39: Const 3\n41: Pop\n42: Stop\n");
    EXPECT_EQ(CodeOf("X = 1\r\nIF X THEN Y = 1 ELSE Y = 2\r\n"),
              "0: FrameSize 2\n3: Lpush 0\n5: Const 1\n7: Pop\n8: Lpush 0\n10: JmpFalse 21\n13: Lpush 1\n"
              "15: Const 1\n17: Pop\n18: Jmp 26\n21: Lpush 1\n23: Const 2\n25: Pop\n26: Stop\n");
    // Statements after ":" belong to the IF, also on the next line after a ":" at the line end.
    EXPECT_EQ(CodeOf("X = 1\r\nIF X THEN 10 Y = 1: STOP :\r\nSTOP\r\nSTOP\r\n"),
              "0: FrameSize 2\n3: Lpush 0\n5: Const 1\n7: Pop\n8: Lpush 0\n10: JmpFalse 20\n13: Lpush 1\n"
              "15: Const 1\n17: Pop\n18: Stop\n19: Stop\n20: Stop\n21: Stop\n");
}

TEST(BasicCompiler, Loops) {
    // DO WHILE and WHILE…WEND compile to the same code: the test at the top, a JmpFalse past the
    // end, and a Jmp back to the test.
    EXPECT_EQ(CodeOf("X = 1\r\nDO WHILE X\r\nX = 0\r\nEND LOOP\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Pop\n8: Lpush 0\n10: JmpFalse 21\n13: Lpush 0\n"
              "15: Const 0\n17: Pop\n18: Jmp 8\n21: Stop\n");
    // LOOP UNTIL tests at the bottom, and JmpFalse 3 repeats the body while X is false.
    EXPECT_EQ(CodeOf("DO\r\nX = 1\r\nLOOP UNTIL X\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Pop\n8: Lpush 0\n10: JmpFalse 3\n13: Stop\n");
    EXPECT_EQ(CodeOf("X = 1\r\nWHILE X\r\nX = 0\r\nWEND\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Pop\n8: Lpush 0\n10: JmpFalse 21\n13: Lpush 0\n"
              "15: Const 0\n17: Pop\n18: Jmp 8\n21: Stop\n");
    // EXIT FOR drops the FOR's four stack entries before jumping to 22, the same exit as Bound.
    EXPECT_EQ(CodeOf("FOR I = 1 TO 3\r\nEXIT FOR\r\nNEXT I(1)\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Const 3\n9: Const 1\n11: Bound 22\n14: Drop 4\n"
              "16: Jmp 22\n19: Jmp 11\n22: Stop\n");
    EXPECT_EQ(CodeOf("FOR I = 10 TO 1 STEP -1: NEXT I\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 10\n7: Const 1\n9: Const -1\n11: Bound 17\n14: Jmp 11\n"
              "17: Stop\n");
}

TEST(BasicCompiler, ExitDropsWhatItLeaves) {
    // EXIT DO from a SELECT in a FOR: the selector and the FOR's four entries.
    EXPECT_EQ(CodeOf("DO\r\nFOR I = 1 TO 2 STEP 1\r\nSELECT CASE I\r\nCASE 1\r\nEXIT DO\r\nEND SELECT\r\nNEXT\r\n"
                     "END LOOP\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Const 2\n9: Const 1\n11: Bound 36\n14: Lpush 0\n16: Dup\n"
              "17: Const 1\n19: Eq\n20: JmpFalse 31\n23: Drop 5\n25: Jmp 39\n28: Jmp 31\n31: Drop 1\n33: Jmp 11\n"
              "36: Jmp 3\n39: Stop\n");
    // EXIT FOR from a SELECT: the selector too.
    EXPECT_EQ(CodeOf("FOR I = 1 TO 2\r\nSELECT CASE I\r\nCASE ELSE\r\nEXIT FOR\r\nEND SELECT\r\nNEXT\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Const 2\n9: Const 1\n11: Bound 26\n14: Lpush 0\n"
              "16: Drop 5\n18: Jmp 26\n21: Drop 1\n23: Jmp 11\n26: Stop\n");
    // A routine defined in a loop's body is not inside the loop.
    Station s;
    // The EXIT DO inside S is checked against S's own body, where no DO is open.
    EXPECT_FALSE(s.Compile("DO\r\nSUB S\r\nEXIT DO\r\nEND SUB\r\nEND LOOP\r\n"));
    EXPECT_EQ(FailureOf(s.error).message, "EXIT DO outside of a DO loop");
}

TEST(BasicCompiler, SelectCase) {
    // The selector stays on the stack and each test Dups it. 3 TO 5 is Ge then Le, and either
    // failing goes to the next clause at 42. Drop 1 at the end removes the selector on every path.
    EXPECT_EQ(CodeOf("X = 4\r\nSELECT CASE X\r\nCASE 1, 3 TO 5\r\nY = 1\r\nCASE ELSE\r\nY = 2\r\nEND SELECT\r\n"),
              "0: FrameSize 2\n3: Lpush 0\n5: Const 4\n7: Pop\n8: Lpush 0\n10: Dup\n11: Const 1\n13: Eq\n"
              "14: JmpFalse 20\n17: Jmp 34\n20: Dup\n21: Const 3\n23: Ge\n24: JmpFalse 42\n27: Dup\n28: Const 5\n"
              "30: Le\n31: JmpFalse 42\n34: Lpush 1\n36: Const 1\n38: Pop\n39: Jmp 47\n42: Lpush 1\n44: Const 2\n"
              "46: Pop\n47: Drop 1\n49: Stop\n");
    // Three items: the later items' jumps go to the first one; later clauses to the first exit.
    EXPECT_EQ(CodeOf("X = 1\r\nSELECT CASE X\r\nCASE 1, 2, 3\r\nCASE 4\r\nEND SELECT\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Pop\n8: Lpush 0\n10: Dup\n11: Const 1\n13: Eq\n"
              "14: JmpFalse 20\n17: Jmp 37\n20: Dup\n21: Const 2\n23: Eq\n24: JmpFalse 30\n27: Jmp 17\n30: Dup\n"
              "31: Const 3\n33: Eq\n34: JmpFalse 40\n37: Jmp 50\n40: Dup\n41: Const 4\n43: Eq\n44: JmpFalse 50\n"
              "47: Jmp 37\n50: Drop 1\n52: Stop\n");
}

TEST(BasicCompiler, OnGotoGosubAndErrors) {
    // Each choice compares a Dup of the selector with its number and drops the selector before
    // branching. After the GOSUB returns, Jmp 42 skips the final Drop 1 that only a non-matching
    // value reaches.
    EXPECT_EQ(CodeOf("X = 1\r\nON X GOSUB 10, 20\r\n10 RETURN\r\n20 RETURN\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Pop\n8: Lpush 0\n10: Dup\n11: Const 1\n13: Eq\n"
              "14: JmpFalse 25\n17: Drop 1\n19: Gosub 42\n22: Jmp 42\n25: Dup\n26: Const 2\n28: Eq\n"
              "29: JmpFalse 40\n32: Drop 1\n34: Gosub 43\n37: Jmp 42\n40: Drop 1\n42: Return\n43: Return\n44: Stop\n");
    EXPECT_EQ(CodeOf("X = 1\r\nON X GOTO 10\r\n10 STOP\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Pop\n8: Lpush 0\n10: Dup\n11: Const 1\n13: Eq\n"
              "14: JmpFalse 22\n17: Drop 1\n19: Jmp 24\n22: Drop 1\n24: Stop\n25: Stop\n");
    EXPECT_EQ(CodeOf("ON ERROR GOTO 10\r\nON ERROR GOTO 0\r\nON ERROR RESUME NEXT\r\n10 RESUME NEXT\r\nRESUME 10\r\n"),
              "0: FrameSize 0\n3: OnErrJmp 8\n6: OnErrOff\n7: OnErrResume\n8: Resume -1\n11: Resume 8\n14: Stop\n");
    // RESUME NEXT reaches -1 from offset 32764 at most.
    auto source = [](int stops) {
        // FrameSize plus 6552 assignments ends at 3 + 5 × 6552 = 32763. One 1-byte STOP puts
        // RESUME NEXT at 32764; two put it at 32765, one byte beyond the reach.
        std::string src;
        for (int i = 0; i < 6552; ++i) src += "X = 1\r\n";
        for (int i = 0; i < stops; ++i) src += "STOP\r\n";
        return src + "RESUME NEXT\r\n";
    };
    Station near;
    EXPECT_TRUE(near.Compile(source(1))) << near.error.ToAnsi();
    EXPECT_EQ(std::string(near.Last().m_Code(32764), 3), std::string("\x3B\x00\x80", 3));
    Station far;
    EXPECT_FALSE(far.Compile(source(2)));
    EXPECT_EQ(FailureOf(far.error).message, "Resulting branch is much too far");
}

// ---- expressions ----

TEST(BasicCompiler, Expressions) {
    // Unary minus on a name binds looser than ^, so − A ^ 2 raises first and negates after. A
    // negative literal becomes Const -2 and is itself raised.
    EXPECT_EQ(CodeOf("A = 3\r\nX = - A ^ 2\r\nY = -2 ^ 2\r\nZ = 2 ^ -1\r\n"),
              "0: FrameSize 4\n3: Lpush 0\n5: Const 3\n7: Pop\n8: Lpush 1\n10: Lpush 0\n12: Const 2\n14: Raise\n"
              "15: Neg\n16: Pop\n17: Lpush 2\n19: Const -2\n21: Const 2\n23: Raise\n24: Pop\n25: Lpush 3\n"
              "27: Const 2\n29: Const -1\n31: Raise\n32: Pop\n33: Stop\n");
    EXPECT_EQ(CodeOf("X = 1 OR 2 AND NOT 3 = 4 & 5 + 6 * 7 ^ 8\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Const 2\n9: Const 3\n11: Const 4\n13: Const 5\n"
              "15: Concat\n16: Const 6\n18: Const 7\n20: Const 8\n22: Raise\n23: Mult\n24: Add\n25: Eq\n26: Not\n"
              "27: And\n28: Or\n29: Pop\n30: Stop\n");
    EXPECT_EQ(CodeOf("X = 7 MOD 2 \\ 1 << 2 >> 1 / 3 - 1 XOR 1 EQV 0 <> 1 <= 2\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 7\n7: Const 2\n9: Mod\n10: Const 1\n12: Idiv\n13: Const 2\n"
              "15: Shl\n16: Const 1\n18: Shr\n19: Const 3\n21: Div\n22: Const 1\n24: Sub\n25: Const 1\n27: Xor\n"
              "28: Const 0\n30: Const 1\n32: Ne\n33: Const 2\n35: Le\n36: Eqv\n37: Pop\n38: Stop\n");
    // RND without arguments pushes Const 0 before Rnd, and HIGH, LOW and ROC compile to the
    // constants 1, 2 and 256.
    EXPECT_EQ(CodeOf("X = RND + HIGH + LOW + ROC\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 0\n7: Rnd\n8: Const 1\n10: Add\n11: Const 2\n13: Add\n"
              "14: Const 256\n16: Add\n17: Pop\n18: Stop\n");
    // MID and FORMAT push their argument count last: 2 here and 8 below, the format string
    // included.
    EXPECT_EQ(CodeOf("X = LOG(1) + SEEK(1) + NOW + MID(\"A\", 1)\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Ln\n8: Const 1\n10: SeekPos\n11: Add\n12: Now\n13: Add\n"
              "14: Const \"A\"\n16: Const 1\n18: Const 2\n20: Mid\n21: Add\n22: Pop\n23: Stop\n");
    EXPECT_EQ(CodeOf("X = FORMAT(\"%d\", 1, 2, 3, 4, 5, 6, 7)\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const \"%d\"\n7: Const 1\n9: Const 2\n11: Const 3\n13: Const 4\n"
              "15: Const 5\n17: Const 6\n19: Const 7\n21: Const 8\n23: Format\n24: Pop\n25: Stop\n");
    // Fields are indexes: .UNITS is Index 5 and .Time is Index 1, applied after the two subscripts
    // of R(1, 2).
    EXPECT_EQ(CodeOf("R = 0\r\nX = R.UNITS + R(1, 2).Time\r\n"),
              "0: FrameSize 2\n3: Lpush 0\n5: Const 0\n7: Pop\n8: Lpush 1\n10: Lpush 0\n12: Const 5\n14: Index\n"
              "15: Lpush 0\n17: Const 1\n19: Index\n20: Const 2\n22: Index\n23: Const 1\n25: Index\n26: Add\n"
              "27: Pop\n28: Stop\n");
    // An operator at the start of the next line goes on with the expression.
    EXPECT_EQ(CodeOf("X = 1\r\n+ 2\r\n"), "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Const 2\n9: Add\n10: Pop\n11: Stop\n");
}

TEST(BasicCompiler, ConstantExpressions) {
    Station s;
    // All four are folded during compilation: A = 2 + 12 = 14, and B = "A-14" with CHR(65) giving
    // "A". C is a nested array with A inlined. D is NOT (14 > 10) OR 3 = 0 OR 3 = 3.
    ASSERT_TRUE(s.Compile("CONST A = 2 + 3 * 4\r\nCONST B = CHR(65) & \"-\" & A\r\nCONST C = ARRAY(1, ARRAY(A, \"x\"), -2.5)\r\n"
                          "CONST D = NOT (A > 10) OR 7 MOD 4\r\nX = A: Y = B: Z = C: W = D\r\n"))
        << s.error.ToAnsi();
    const TBasicValue& c = s.Last().m_Constants.ElementRef(2);
    ASSERT_TRUE(c.IsArray());
    EXPECT_EQ(c.UBound(), 2);
    EXPECT_EQ(c.ElementRef(0).GetInteger(), 1);
    EXPECT_EQ(c.ElementRef(1).ElementRef(0).GetInteger(), 14);
    EXPECT_EQ(c.ElementRef(1).ElementRef(1).ToText(), CString(L"x"));
    EXPECT_EQ(c.ElementRef(2).GetDouble(), -2.5);
    // The constants are inlined where used, and the array appears as a single pool entry.
    EXPECT_EQ(s.Code(),
              "0: FrameSize 4\n3: Lpush 0\n5: Const 14\n7: Pop\n8: Lpush 1\n10: Const \"A-14\"\n12: Pop\n"
              "13: Lpush 2\n15: Const Array(...)\n17: Pop\n18: Lpush 3\n20: Const 3\n22: Pop\n23: Stop\n");
}

// ---- routines and declarations ----

TEST(BasicCompiler, RoutinesAndCalls) {
    // Lcall's operand is the routine's FrameSize offset. After a DECLARE the call precedes the
    // body and is patched to 15 once S is compiled.
    EXPECT_EQ(CodeOf("SUB S(A, B)\r\nEND SUB\r\nCALL S(1, 2)\r\n"),
              "0: FrameSize 0\n3: Jmp 10\n6: FrameSize 2\n9: Ret\n10: Const 1\n12: Const 2\n14: Const 2\n"
              "16: Lcall 6\n19: Stop\n");
    EXPECT_EQ(CodeOf("DECLARE SUB S(A, B)\r\nCALL S(1, 2)\r\nSUB S(A, B)\r\nEND SUB\r\n"),
              "0: FrameSize 0\n3: Const 1\n5: Const 2\n7: Const 2\n9: Lcall 15\n12: Jmp 19\n15: FrameSize 2\n"
              "18: Ret\n19: Stop\n");
    // Inside G, the first Lpush 0 is G's result slot and the second is G's value, while F(G) calls
    // F, since F is another routine. EXIT FUNCTION compiles to its own Ret before the one from END
    // FUNCTION.
    EXPECT_EQ(CodeOf("DECLARE FUNCTION F(A)\r\nDECLARE FUNCTION G\r\nX = F(1) + G\r\nFUNCTION F(A)\r\nEXIT FUNCTION\r\n"
                     "END FUNCTION\r\nFUNCTION G\r\nG = F(G)\r\nEND FUNCTION\r\n"),
              "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Const 1\n9: Lfunc 22\n12: Const 0\n14: Lfunc 30\n17: Add\n"
              "18: Pop\n19: Jmp 27\n22: FrameSize 2\n25: Ret\n26: Ret\n27: Jmp 44\n30: FrameSize 1\n33: Lpush 0\n"
              "35: Lpush 0\n37: Const 1\n39: Lfunc 22\n42: Pop\n43: Ret\n44: Stop\n");
}

TEST(BasicCompiler, HookSubs) {
    Station s;
    // Hook names match in any case, as SUB or PUBLIC SUB. A FUNCTION with a hook name is not
    // registered, and missing hooks stay -1. Entries 6 and 13 follow from the 3-byte Jmps over
    // each body.
    ASSERT_TRUE(s.Compile("SUB Start_Program\r\nEND SUB\r\nPUBLIC SUB stop_recording\r\nEND SUB\r\n"
                          "FUNCTION START_RECORDING\r\nEND FUNCTION\r\n"));
    EXPECT_EQ(s.Last().m_EventSubs[EVENT_START_PROGRAM], 6);
    EXPECT_EQ(s.Last().m_EventSubs[EVENT_STOP_RECORDING], 13);
    EXPECT_EQ(s.Last().m_EventSubs[EVENT_START_RECORDING], -1);
    EXPECT_EQ(s.Last().m_EventSubs[EVENT_STOP_PROGRAM], -1);
}

TEST(BasicCompiler, ConstStaticDimWebServer) {
    Station s;
    // Within S the local CONST A = 1 hides the module's A = 2.
    ASSERT_TRUE(s.Compile("CONST A = 2\r\nSUB S\r\nCONST A = 1\r\nX = A\r\nEND SUB\r\nY = A\r\n")) << s.error.ToAnsi();
    EXPECT_EQ(s.Code(), "0: FrameSize 1\n3: Jmp 15\n6: FrameSize 1\n9: Lpush 0\n11: Const 1\n13: Pop\n14: Ret\n"
                        "15: Lpush 0\n17: Const 2\n19: Pop\n20: Stop\n");
    Station t;
    // STATIC names are pushed by name with Gpush. The value of STATIC CONST K is stored in the
    // runtime's first variable at compile time, and K = 6 is still accepted. STATIC X with no
    // value pushes and drops. D takes slot 0 and Z slot 1.
    ASSERT_TRUE(t.Compile("STATIC CONST K = 5\r\nK = 6\r\nSTATIC X\r\nSTATIC Y = 2\r\nDIM D\r\nZ = D\r\n")) << t.error.ToAnsi();
    EXPECT_EQ(t.Code(),
              "0: FrameSize 2\n3: Gpush K\n5: Const 6\n7: Pop\n8: Gpush X\n10: Drop 1\n12: Gpush Y\n14: Const 2\n"
              "16: Pop\n17: Lpush 1\n19: Lpush 0\n21: Pop\n22: Stop\n");
    EXPECT_EQ(t.runtime.m_VariableArray.ElementRef(0).GetInteger(), 5);
    // WEBSERVER with a port pushes the name, the port and two more operands; without one it pushes
    // the name and a single operand.
    EXPECT_EQ(CodeOf("PUBLIC SUB W\r\nEND SUB\r\nWEBSERVER W, 80\r\nWEBSERVER W\r\n"),
              "0: FrameSize 0\n3: Jmp 10\n6: FrameSize 0\n9: Ret\n10: Const \"W\"\n12: Const 80\n14: Const 0\n"
              "16: Const 3\n18: WebServer\n19: Const \"W\"\n21: Const 1\n23: WebServer\n24: Stop\n");
}

// ---- the messages: each error with where it is reported ----

struct MessageCase {
    const char* source;
    const char* message;
    int line;
    int column;
};

// Columns count from 1. A line one past the source with column 0, as for "" or an unterminated
// GOTO, means the error was found at the end of input. Messages are compared exactly, spelling
// included.
const MessageCase kMessages[] = {
    // statements
    {"", "statement expected", 1, 0},
    {"' only a comment\r\n\r\n", "statement expected", 3, 0},
    {"X 5\r\n", "unknown statement, or missing \"=\"", 1, 1},
    {"NEXT\r\n", "statement expected", 1, 1},
    {"SLEEP\r\n", "statement passed 0 parameters, expected 1", 1, 1},
    {"DATE 5\r\n", "= expected", 1, 6},
    {"MID X\r\n", "MID statement missing \"(\"", 1, 5},
    {"X = \"\"\r\nMID(X 1) = \"\"\r\n", "Comma expected", 2, 7},
    {"X = \"\"\r\nMID(X, 1 = \"\"\r\n", "MID statement missing \")\"", 3, 0},  // 1 = "" is one expression
    {"TAG \"T\"\r\n", "TAG statement missing \"(\"", 1, 5},
    {"TAG(\"T\" = 1\r\n", "TAG statement missing \")\"", 2, 0},
    {"TAG(\"T\") 1\r\n", "= expected", 1, 10},
    {"LINE X\r\n", "LINE INPUT expected", 1, 6},
    {"OPEN \"F\" FOR READ AS #1\r\n", "found FOR expected INPUT|OUTPUT|APPEND|LOG", 1, 14},
    {"OPEN \"F\" FOR INPUT #1\r\n", "AS expected", 1, 20},
    {"SEEK 1 2\r\n", "Comma expected", 1, 8},
    {"IF 1\r\nEND IF\r\n", "IF statement is missing a THEN", 2, 1},
    {"IF 1 THEN\r\nELSEIF 2\r\nEND IF\r\n", "ELSEIF statement is missing a) {", 3, 1},
    {"IF 1 THEN\r\nX = 1\r\nEND\r\n", "END IF expected", 3, 1},
    {"SELECT X\r\n", "SELECT CASE expected", 1, 8},
    {"SELECT CASE 1\r\nCASE 1\r\nEND IF\r\n", "END SELECT expected after SELECT CASE", 3, 1},
    {"DO\r\nEND SUB\r\n", "DO loop missing END LOOP", 2, 5},
    {"X = 1\r\nDO WHILE X\r\nLOOP\r\nSTOP\r\n", "Found LOOP expected LOOP WHILE or LOOP UNTIL", 4, 1},
    {"FOR I 1 TO 2\r\n", "FOR statement missing \"=\"", 1, 7},
    {"FOR I = 1 2\r\n", "FOR loop is missing TO", 1, 11},
    {"FOR I = 1 TO 2\r\nX = 1\r\n", "NEXT expected", 3, 0},
    {"FOR I = 1 TO 2\r\nEND\r\n", "statement expected", 2, 1},
    {"FOR I = 1 TO 10\r\nNEXT J\r\n", "FOR does not match NEXT", 2, 6},
    {"EXIT DO\r\n", "EXIT DO outside of a DO loop", 1, 1},
    {"DO\r\nEXIT FOR\r\nEND LOOP\r\n", "EXIT FOR outside of a FOR loop", 2, 1},
    {"EXIT WHILE\r\n", "EXIT DO|FOR|FUNCTION|SUB expected", 1, 1},
    {"EXIT\r\nDO\r\n", "EXIT DO|FOR|FUNCTION|SUB expected", 1, 1},
    {"ON 1 STOP\r\n", "expected ON GOSUB or GOTO", 1, 6},
    {"ON ERROR STOP\r\n", "expected ON ERROR GOTO", 1, 10},
    {"ON ERROR RESUME 5\r\n", "expected RESUME NEXT", 1, 17},
    {"RESUME\r\nSTOP\r\n", "expected RESUME NEXT or RESUME label", 2, 1},
    {"10 STOP\r\n10 STOP\r\n", "label already defined", 2, 1},
    {"GOTO 100\r\n", "Unresolved label 100", 2, 0},
    {"X = 1\r\nSELECT CASE X\r\nCASE 1\r\n200 Y = 1\r\nEND SELECT\r\nGOTO 200\r\n", "Unresolved label 200", 7, 0},
    // names and expressions
    {"Y = X + 1\r\n", "variable not initialized", 1, 5},
    {"X = 0\r\nSUB S\r\nDIM X\r\nEND SUB\r\n", "Variable already declared", 3, 5},
    {"DIM 5\r\n", "Variable expected", 1, 5},
    {"CONST A = 1\r\nA = 2\r\n", "Local or Global Variable expected", 2, 1},
    {"X = \"abc\r\n", "Illegal Literal Constant", 1, 5},
    {"X = 1 ! 2\r\n", "statement expected", 1, 7},
    {"X = !\r\n", "Illegal Literal Constant", 1, 5},
    {"X = (1 + 2\r\n", "Expected \")\" after expression", 2, 0},
    {"X = 1\r\nY = X(1\r\n", "\")\" expected", 3, 0},
    {"X = NOT NOT 1\r\n", "Constant Expected", 1, 9},
    {"X = RND()\r\n", "Constant Expected", 1, 9},
    {"S = \"\"\r\nX = LEFT(S)\r\n", "function passed 1 parameters, expected 2", 2, 10},
    {"S = \"\"\r\nX = LEFT(S, 1, 2)\r\n", "\")\" expected", 2, 14},
    {"FUNCTION F(A, B)\r\nEND FUNCTION\r\nX = F(1, 2, 3)\r\n", "function passed 3 paramaters, expected 2", 3, 13},
    {"R = 0\r\nX = R.COLOR\r\n", "Expected .Type, .Time, .Name, .ID, .Note, .Data, .Record, .Quality, .Units, .Alarm, or .Digits", 2, 7},
    {"X = ARRAY 1\r\n", "ARRAY missing \"(\"", 1, 11},
    {"X = ARRAY(1\r\n", "ARRAY missing \")\"", 2, 0},
    {"CONST A = 10 / 0\r\n", "Divide by zero in constant expression", 1, 16},
    {"CONST A = 10 \\ 0.4\r\n", "Divide by zero in constant expression", 1, 16},
    {"CONST M = 5 MOD 0\r\n", "Divide by zero in constant expression", 1, 17},
    {"CONST C = CHR 65\r\n", "CHR missing \"(\"", 1, 15},
    {"CONST C = CHR(65\r\n", "CHR missing \")\"", 2, 0},
    {"CONST A = X\r\n", "Constant not defined", 1, 11},
    {"CONST A = NOW\r\n", "Constant Expected", 1, 11},
    // routines and declarations
    {"PUBLIC X = 1\r\n", "found PUBLIC expected DECLARE|SUB|FUNCTION", 1, 8},
    {"STATIC 5\r\n", "found STATIC expected CONST|assignment", 1, 8},
    {"SUB\r\nEND SUB\r\n", "identifier expected", 2, 1},
    {"SUB S(1)\r\nEND SUB\r\n", "parameter expected", 1, 7},
    {"SUB S(A\r\nEND SUB\r\n", "\")\" expected", 2, 1},
    {"SUB S\r\nEND SUB\r\nSUB S\r\nEND SUB\r\n", "Subroutine or Function already defined", 3, 5},
    {"DECLARE SUB S(A)\r\nSUB S(A, B)\r\nEND SUB\r\n", "Subroutine or Function was already declared with different parameters", 2, 5},
    {"SUB S\r\nEND\r\n", "END SUB expected", 3, 0},
    {"FUNCTION F\r\nEND SUB\r\n", "END FUNCTION expected", 2, 5},
    {"DECLARE X\r\n", "DECLARE SUB or FUNCTION expected", 1, 9},
    {"DECLARE SUB 5\r\n", "identifier expected", 1, 13},
    {"DECLARE SUB S LIB X\r\n", "DLL name expected", 1, 19},
    {"DECLARE SUB S LIB \"L\" ALIAS 5\r\n", "DLL function alias expected", 1, 29},
    {"DECLARE SUB S(A, 5)\r\n", "parameter expected", 1, 18},
    {"DECLARE SUB S(A\r\n", "\")\" expected", 2, 0},
    {"DECLARE FUNCTION F AS LONG\r\n", "AS only supports INTEGER|DOUBLE|STRING", 1, 23},
    {"DECLARE TAG 5\r\n", "Tag expected", 1, 13},
    {"CALL S\r\nSUB S\r\nEND SUB\r\n", "Subroutine expected", 1, 6},
    {"SUB S(A, B)\r\nEND SUB\r\nCALL S(1)\r\n", "subroutine passed 1 parameters, expected 2", 3, 8},
    {"CONST IF = 1\r\n", "that name is reserved", 1, 7},
    {"CONST A = 1\r\nCONST A = 2\r\n", "Constant already declared", 2, 7},
    {"CONST A 1\r\n", "Constant definition is missing \"=\"", 1, 9},
    {"WEBSERVER W\r\nPUBLIC SUB W\r\nEND SUB\r\n", "Global subroutine expected", 1, 11},
    // the faults mended: a routine called but never defined, nested routines
    {"DECLARE SUB S\r\nCALL S\r\n", "Subroutine or Function S is called but never defined", 3, 0},
    {"DECLARE FUNCTION F\r\nX = F\r\n", "Subroutine or Function F is called but never defined", 3, 0},
    {"SUB A\r\nSUB B\r\nEND SUB\r\nEND SUB\r\n", "SUB or FUNCTION inside another SUB or FUNCTION", 2, 1},
};

TEST(BasicCompiler, Messages) {
    // Each case gets its own station, so no symbol or label carries over between cases.
    for (const MessageCase& c : kMessages) {
        Station s;
        EXPECT_FALSE(s.Compile(c.source)) << c.source;
        const Failure f = FailureOf(s.error);
        EXPECT_EQ(f.message, c.message) << c.source;
        EXPECT_EQ(f.line, c.line) << c.source;
        EXPECT_EQ(f.column, c.column) << c.source;
    }
}

// Each of these sources must compile, including duplicate DECLAREs, ELSE inside SELECT, and
// sources with no final line end.
TEST(BasicCompiler, AcceptedOddities) {
    // Different maps: a FUNCTION declared and a SUB of the same name.
    for (const char* source : {"DECLARE FUNCTION F\r\nSUB F\r\nEND SUB\r\n",
                               "CONST A = 1\r\nSUB S\r\nCONST A = 2\r\nEND SUB\r\n",
                               "X = 1\r\nSELECT CASE X\r\nCASE 1\r\nELSE\r\nEND SELECT\r\n",
                               "DECLARE SUB S\r\nSUB S\r\nEND SUB\r\nDECLARE SUB S\r\n",
                               "X = 1: IF X THEN STOP",
                               "STOP\r\nSTOP"}) {
        Station s;
        EXPECT_TRUE(s.Compile(source)) << source << s.error.ToAnsi();
    }
    // The last statement counts also without a line end.
    EXPECT_EQ(CodeOf("STOP\r\nX = 1"), "0: FrameSize 1\n3: Stop\n4: Lpush 0\n6: Const 1\n8: Pop\n9: Stop\n");
}

// ---- robustness: whatever the source, one error line or a module, and the process lives on ----

TEST(BasicCompiler, DeepNestingIsAnError) {
    // Each source nests 50000 to 100000 levels. Each must fail with the nesting message and
    // exactly one error line.
    std::string parens = "X = " + std::string(100000, '(') + "1" + std::string(100000, ')') + "\r\n";
    std::string blocks;
    for (int i = 0; i < 50000; ++i) blocks += "IF 1 THEN\r\n";
    std::string signs = "X = " + std::string(100000, '-') + "1\r\n";
    std::string constants = "CONST A = " + std::string(100000, '(') + "1\r\n";
    std::string arrays = "X = ";
    for (int i = 0; i < 50000; ++i) arrays += "ARRAY(";
    for (std::string* source : {&parens, &blocks, &signs, &constants, &arrays}) {
        testsupport::ReportLines lines;
        Station s;
        EXPECT_FALSE(s.Compile(*source));
        EXPECT_EQ(FailureOf(s.error).message, "statements or expressions nested too deeply");
        EXPECT_EQ(lines.Count(REPORT_ERROR), 1);
    }
    // Within the bound, nesting compiles.
    std::string fine;
    // 100 nested IFs around 100 parentheses stay within the bound and compile.
    for (int i = 0; i < 100; ++i) fine += "IF 1 THEN\r\n";
    fine += "X = " + std::string(100, '(') + "1" + std::string(100, ')') + "\r\n";
    for (int i = 0; i < 100; ++i) fine += "END IF\r\n";
    Station s;
    EXPECT_TRUE(s.Compile(fine)) << s.error.ToAnsi();
}

TEST(BasicCompiler, HugeLinesAndGarbage) {
    std::string garbage;
    uint32_t seed = 12345;
    for (int i = 0; i < 200000; ++i) {
        // A fixed seed makes the 200000 garbage bytes the same on every run. Each byte takes the
        // state bits from 16 upward, truncated to a char.
        seed = seed * 1103515245u + 12345u;
        garbage += static_cast<char>(seed >> 16);
    }
    std::string longName(1 << 20, 'A');
    // 200001 terms in one flat sum compile, so only nesting is bounded, not the length of an
    // expression.
    const std::string longSum = "X = 1" + [] {
        std::string s;
        for (int i = 0; i < 200000; ++i) s += " + 1";
        return s;
    }();
    for (std::string* source : {&garbage, &longName}) {
        testsupport::ReportLines lines;
        Station s;
        EXPECT_FALSE(s.Compile(*source));
        EXPECT_EQ(lines.Count(REPORT_ERROR), 1);
    }
    Station s;
    EXPECT_TRUE(s.Compile(longSum));
}

TEST(BasicCompiler, TooManyVariables) {
    std::string source;
    // 65536 names, V0 to V65535, are one more than the test accepts.
    for (int i = 0; i <= 65535; ++i) source += "V" + std::to_string(i) + " = 0\r\n";
    Station s;
    EXPECT_FALSE(s.Compile(source));
    EXPECT_EQ(FailureOf(s.error).message, "Too many variables have been allocated");
}

// ---- libraries and tags ----

// The test library in the root's "\Windows" under the name; its host path.
std::string PlaceProbe(const wchar_t* name) {
    // The directory may already exist, so the result is ignored. The copy overwrites any earlier
    // probe and returns the host path it was written to.
    CreateDirectory(L"\\Windows", nullptr);
    std::string host;
    EXPECT_TRUE(MapBoardPath((std::wstring(L"\\Windows\\") + name).c_str(), host));
    std::error_code ec;
    std::filesystem::copy_file(BASIC_NATIVE_PROBE, host, std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    return host;
}

TEST(BasicCompiler, LibraryDeclarations) {
    PlaceProbe(L"libprobe.so");
    Station s;
    // The same file is declared under three spellings: exact, upper case, and the full board path.
    // (A, ..) gives one minimum argument and no maximum (-1). AS DOUBLE gives result kind 1, no AS
    // gives 0, and a SUB gives 4.
    ASSERT_TRUE(s.Compile("DECLARE FUNCTION F LIB \"libprobe.so\" ALIAS \"add\" (A, ..) AS DOUBLE\r\nX = F(1, 2, 3)\r\n"
                          "DECLARE FUNCTION add LIB \"LIBPROBE.SO\" (A, B)\r\n"
                          "DECLARE SUB scale LIB \"\\Windows\\libprobe.so\"\r\n"))
        << s.error.ToAnsi();
    EXPECT_EQ(s.Code(), "0: FrameSize 1\n3: Lpush 0\n5: Const 1\n7: Const 2\n9: Const 3\n11: Const 3\n13: Gfunc F\n"
                        "15: Pop\n16: Stop\n");
    const TSymbol* f = s.runtime.m_Functions.Lookup(L"F");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->m_nKind, SYMBOL_LIBRARY_FUNCTION);
    EXPECT_EQ(f->m_nMinArgs, 1);
    EXPECT_EQ(f->m_nMaxArgs, -1);
    EXPECT_EQ(f->m_nResultKind, 1);
    ASSERT_NE(f->m_pNative, nullptr);
    // The native pointer is called directly: add(2, 3) = 5 and, below, scale(1.5, 4) = 6.0.
    EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(f->m_pNative)(2, 3), 5);
    const auto* held = dynamic_cast<const TSymbol*>(s.runtime.m_FunctionArray.ElementRef(f->m_nIndex).GetObject());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->m_pNative, f->m_pNative);
    EXPECT_EQ(held->m_nResultKind, 1);
    // Both names of the one file: loaded once per name.
    const TSymbol* add = s.runtime.m_Functions.Lookup(L"ADD");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->m_pNative, f->m_pNative);
    EXPECT_EQ(add->m_nResultKind, 0);
    EXPECT_NE(s.runtime.m_Libraries.Lookup(L"LIBPROBE.SO"), nullptr);
    const TSymbol* scale = s.runtime.m_Subs.Lookup(L"SCALE");
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(scale->m_nKind, SYMBOL_LIBRARY_SUB);
    EXPECT_EQ(scale->m_nResultKind, 4);
    EXPECT_EQ(reinterpret_cast<double (*)(double, int)>(scale->m_pNative)(1.5, 4), 6.0);
    // The two library entries are "LIBPROBE.SO", which the case-insensitive first two spellings
    // share, and the full path.
    EXPECT_EQ(s.runtime.m_Libraries.GetCount(), 2);
}

TEST(BasicCompiler, LibrariesOutsideTheStationAreNotFound) {
    const std::string probe = PlaceProbe(L"libprobe.so");
    // A link in "\Windows" that leads out of it.
    std::error_code ec;
    std::string link;
    ASSERT_TRUE(MapBoardPath(L"\\Windows\\outside.so", link));
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(BASIC_NATIVE_PROBE, link, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const char* source : {"DECLARE FUNCTION strlen LIB \"libc.so.6\" (S)\r\n",
                               "DECLARE FUNCTION strlen LIB \"..\\..\\..\\..\\..\\lib\\x86_64-linux-gnu\\libc.so.6\" (S)\r\n",
                               "DECLARE FUNCTION add LIB \"\\Windows\\..\\..\\Windows\\outside.so\" (A, B)\r\n",
                               "DECLARE FUNCTION add LIB \"outside.so\" (A, B)\r\n",
                               "DECLARE FUNCTION nothing LIB \"libprobe.so\"\r\n",
                               "DECLARE FUNCTION add LIB \"\\Windows\" (A, B)\r\n"}) {
        Station s;
        EXPECT_FALSE(s.Compile(source)) << source;
        EXPECT_EQ(FailureOf(s.error).message, "DLL or Function not found") << source;
        EXPECT_EQ(FailureOf(s.error).line, 2) << source;
    }
    // A PUBLIC FUNCTION of a name declared from a library.
    Station s;
    // The library name add and the routine ADD match case-insensitively, so the definition clashes
    // with the declaration.
    EXPECT_FALSE(s.Compile("DECLARE FUNCTION add LIB \"libprobe.so\" (A, B)\r\nPUBLIC FUNCTION ADD(A, B)\r\nEND FUNCTION\r\n"));
    EXPECT_EQ(FailureOf(s.error).message, "Subroutine or Function was declared differently");
    std::filesystem::remove(link, ec);
    (void)probe;
}

// A tag with fixed answers. Constructing one named T makes the name known, as the failing DECLARE
// TAG below shows.
class TestTag : public TDCTag {
public:
    explicit TestTag(const CString& name) : TDCTag(name) {}
    int GetNumValues() override { return 1; }
    int GetAlarm() override { return 0; }
    void SetAlarm(int) override {}
    bool GetTag(int, int&, TValue&, int&) override { return false; }
    bool SetTag(int, int, TValue, int) override { return false; }
    bool StartTag() override { return true; }
    bool StopTag() override { return true; }
    bool EvalTag() override { return true; }
    bool IsCurDataTag() override { return true; }
    bool IsViewableTag() override { return true; }
};

TEST(BasicCompiler, DeclareTag) {
    TestTag existing(L"T");
    Station s;
    EXPECT_FALSE(s.Compile("DECLARE TAG T(2)\r\n"));
    const Failure f = FailureOf(s.error);
    EXPECT_EQ(f.message, "Tag already exists");
    EXPECT_EQ(f.line, 2);
    Station t;
    EXPECT_TRUE(t.Compile("CONST N = 3\r\nDECLARE TAG Level(N + 1)\r\nPUBLIC DECLARE TAG Stage\r\n")) << t.error.ToAnsi();
    EXPECT_EQ(t.Code(), "0: FrameSize 0\n3: Stop\n");
}

}  // namespace
