/*
 * Checks the BASIC bytecode contract piece by piece: the opcode name table and each opcode's
 * operand class, then the count, word and jump operand encodings with their readers and patchers,
 * then line-table lookups, run-time error reports, the text listing, symbol maps and the runtime's
 * module registry. Each encoding is read back both by the free ReadBasic* functions and by a
 * TBasicProgram's own ReadCount/ReadJump over its m_Code, so the two readers must agree.
 * ListingFixture builds one module byte by byte, with known offsets, so the expected listing can
 * be written out in full.
 */
#include "basic/contract/program.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "basic/backend/errors.h"
#include "basic/backend/runtime.h"
#include "basic/contract/opcodes.h"
#include "basic/frontend/lexer.h"
#include "basic/frontend/symbols.h"
#include "platform/files/files.h"
#include "testsupport/reportlines.h"

namespace {

using Op = EBasicOpcodes;

// Casting each byte through unsigned char gives values 0..255, so 0xFF compares as 255 and not as
// -1.
std::vector<int> BytesOf(const TData& d) {
    std::vector<int> out;
    for (int i = 0; i < d.GetLength(); ++i) out.push_back(static_cast<unsigned char>(d()[i]));
    return out;
}

// The Read* functions take unsigned bytes plus a length, so this only reinterprets the TData
// buffer.
const uint8_t* Code(const TData& d) { return reinterpret_cast<const uint8_t*>(d()); }

TEST(BasicOpcodes, NamesAndOperandClasses) {
    EXPECT_EQ(BASIC_OPCODE_COUNT, 205);
    EXPECT_STREQ(g_szBasicOpcodes[0], L"Nop");
    EXPECT_STREQ(g_szBasicOpcodes[9], L"FrameSize");
    EXPECT_STREQ(g_szBasicOpcodes[59], L"Resume");
    EXPECT_STREQ(g_szBasicOpcodes[108], L"Systat");
    EXPECT_STREQ(g_szBasicOpcodes[109], L"Chdir");
    EXPECT_STREQ(g_szBasicOpcodes[204], L"WriteB");
    EXPECT_STREQ(BasicOpcodeName(205), L"???");
    EXPECT_EQ(static_cast<int>(Op::WriteB), 204);
    EXPECT_EQ(static_cast<int>(Op::Stop), 53);
    // All 256 byte values are classified. The totals 7, 1 and 9 equal the sizes of the three lists
    // checked below, so every byte value outside those lists, including 205..255, must have no
    // operand.
    int counts = 0, words = 0, jumps = 0;
    for (int op = 0; op < 256; ++op) {
        switch (BasicOperandOf(op)) {
        case EBasicOperands::Count: ++counts; break;
        case EBasicOperands::Word: ++words; break;
        case EBasicOperands::Jump: ++jumps; break;
        case EBasicOperands::None: break;
        }
    }
    EXPECT_EQ(counts, 7);
    EXPECT_EQ(words, 1);
    EXPECT_EQ(jumps, 9);
    for (Op op : {Op::Lpush, Op::Ppush, Op::Gpush, Op::Const, Op::Drop, Op::Gfunc, Op::Gcall})
        EXPECT_EQ(BasicOperandOf(static_cast<int>(op)), EBasicOperands::Count);
    for (Op op : {Op::Lfunc, Op::Lcall, Op::Gosub, Op::Jmp, Op::JmpTrue, Op::JmpFalse, Op::Bound, Op::OnErrJmp, Op::Resume})
        EXPECT_EQ(BasicOperandOf(static_cast<int>(op)), EBasicOperands::Jump);
    EXPECT_EQ(BasicOperandOf(static_cast<int>(Op::FrameSize)), EBasicOperands::Word);
}

// As the cases show, each 0xFF byte adds 255 and the first byte below 0xFF ends the count. For
// example, 600 = 255 + 255 + 90 gives FF FF 5A, and an exact multiple such as 255 still needs a
// closing 00.
TEST(BasicOpcodes, CountOperands) {
    struct Case {
        uint32_t n;
        std::vector<int> bytes;
    } cases[] = {
        {0, {0x00}},          {254, {0xFE}},             {255, {0xFF, 0x00}},       {300, {0xFF, 0x2D}},
        {509, {0xFF, 0xFE}},  {510, {0xFF, 0xFF, 0x00}}, {600, {0xFF, 0xFF, 0x5A}}, {765, {0xFF, 0xFF, 0xFF, 0x00}},
    };
    for (const auto& c : cases) {
        TData code;
        EmitBasicCount(code, c.n);
        EXPECT_EQ(BytesOf(code), c.bytes) << c.n;
        EXPECT_EQ(BasicCountSize(c.n), static_cast<int>(c.bytes.size()));
        int pos = 0;
        // Starting at 1 makes the n = 0 case fail unless the reader really writes the result.
        uint32_t back = 1;
        EXPECT_TRUE(ReadBasicCount(Code(code), code.GetLength(), pos, back));
        EXPECT_EQ(back, c.n);
        EXPECT_EQ(pos, code.GetLength());
        // The program's own reader, after an opcode.
        TBasicProgram program(L"T.BAS", nullptr);
        program.m_Code += static_cast<char>(Op::Lpush);
        program.m_Code += code;
        // The program's reader starts just past the one-byte opcode and must stop at the end of
        // the code.
        int at = 1;
        EXPECT_EQ(program.ReadCount(at), c.n);
        EXPECT_EQ(at, program.m_Code.GetLength());
    }
    // A count that runs off the end of the code.
    const uint8_t cut[] = {0xFF, 0xFF};
    int pos = 0;
    uint32_t n = 0;
    EXPECT_FALSE(ReadBasicCount(cut, 2, pos, n));
    EXPECT_EQ(pos, 2);
}

TEST(BasicOpcodes, WordAndJumpOperands) {
    TData code;
    code += static_cast<char>(Op::FrameSize);
    EmitBasicWord(code, 0x1234);
    EXPECT_EQ(BytesOf(code), (std::vector<int>{9, 0x34, 0x12}));  // low byte first
    // The word operand sits right after the FrameSize opcode, at offset 1.
    int pos = 1;
    uint16_t w = 0;
    EXPECT_TRUE(ReadBasicWord(Code(code), code.GetLength(), pos, w));
    EXPECT_EQ(w, 0x1234);
    // Patching overwrites both bytes in place, so 7 becomes 07 00.
    PatchBasicWord(code, 1, 7);
    EXPECT_EQ(BytesOf(code), (std::vector<int>{9, 7, 0}));

    // A jump to the instruction right after it has displacement 0.
    TData j;
    // The displacement counts from the end of the 3-byte jump. A jump at 0 to 3 therefore stores
    // 0, after the Jmp opcode 47.
    EXPECT_TRUE(EmitBasicJump(j, Op::Jmp, 3));
    EXPECT_EQ(BytesOf(j), (std::vector<int>{47, 0, 0}));
    // A Jmp at offset 100 to offset 40 is 2F C1 FF.
    TData far(100);
    EXPECT_TRUE(EmitBasicJump(far, Op::Jmp, 40));
    EXPECT_EQ(BytesOf(far.Right(3)), (std::vector<int>{0x2F, 0xC1, 0xFF}));
    // The reader is given the operand's offset, not the opcode's. It returns the absolute target,
    // 103 - 63 = 40, and moves past the two bytes.
    int at = 101, target = 0;
    EXPECT_TRUE(ReadBasicJump(Code(far), far.GetLength(), at, target));
    EXPECT_EQ(target, 40);
    TBasicProgram program(L"T.BAS", nullptr);
    program.m_Code = far;
    at = 101;
    EXPECT_EQ(program.ReadJump(at), 40);
    EXPECT_EQ(at, 103);

    // RESUME NEXT: the target -1.
    TData resume(10);
    EmitBasicJump(resume, Op::Resume, -1);
    at = 11;
    EXPECT_TRUE(ReadBasicJump(Code(resume), resume.GetLength(), at, target));
    EXPECT_EQ(target, -1);

    // The reach of a jump.
    EXPECT_FALSE(BasicJumpFits(BasicJumpDisplacement(32770, 0)));
    EXPECT_EQ(BasicJumpDisplacement(32765, 0), -32768);
    EXPECT_TRUE(BasicJumpFits(BasicJumpDisplacement(32765, 0)));
    EXPECT_FALSE(BasicJumpFits(BasicJumpDisplacement(0, 32771)));
    TData placeholder;
    EmitBasicJump(placeholder, Op::JmpFalse, 3);
    // A placeholder at 0 has its end at 3. A target of 40000 gives 39997, which does not fit. A
    // target of 10 gives 7, stored after JmpFalse (49).
    EXPECT_FALSE(PatchBasicJump(placeholder, 0, 40000));
    EXPECT_TRUE(PatchBasicJump(placeholder, 0, 10));
    EXPECT_EQ(BytesOf(placeholder), (std::vector<int>{49, 7, 0}));
}

TEST(BasicProgram, LineLookup) {
    // Statements start on lines 2 and 4; line 3 holds only a comment.
    TBasicProgram p(L"LINES.BAS", nullptr);
    // A lookup returns the first index i whose next entry m_LineTable[i+1] is at least pc. For pc
    // 5, entry 2 is 3 < 5 and entry 3 is 10, so the answer is 2. When no entry qualifies,
    // ErrorLine falls back to the table's last index.
    p.m_LineTable = {0, 0, 3, 10, 10};
    struct Case {
        int pc;
        bool found;
        int line;
        int errorLine;
    } cases[] = {
        {0, true, 0, 0},
        {3, true, 1, 1},   // the first instruction of line 2 gives the line before it
        {5, true, 2, 2},
        {10, true, 2, 2},  // the comment-only line 3 shares line 4's entry
        {11, false, 0, 4}, // past every entry: the last line for errors and ERL
    };
    for (const auto& c : cases) {
        int line = -1;
        EXPECT_EQ(p.LookupLine(c.pc, line), c.found) << c.pc;
        if (c.found) {
            EXPECT_EQ(line, c.line) << c.pc;
        }
        EXPECT_EQ(p.ErrorLine(c.pc), c.errorLine) << c.pc;
    }
    TBasicProgram one(L"ONE.BAS", nullptr);
    int line = -1;
    // With no entries, or with only one, there is no next entry to compare, so nothing is found
    // and ErrorLine gives 0.
    EXPECT_FALSE(one.LookupLine(0, line));
    EXPECT_EQ(one.ErrorLine(5), 0);
    one.m_LineTable = {0};
    EXPECT_FALSE(one.LookupLine(0, line));
    EXPECT_EQ(one.ErrorLine(5), 0);
}

TEST(BasicProgram, ReportsRunTimeErrors) {
    testsupport::ReportLines lines;
    TBasicProgram p(L"TEST.BAS", nullptr);
    // The third argument is the line printed as given; the second does not appear in the text.
    p.ReportError(25, 40, 7);
    p.ReportError(99, 0, 1);
    EXPECT_EQ(lines.Texts(REPORT_ERROR),
              (std::vector<std::wstring>{L"BASIC RUN-TIME ERROR 25 (DIVIDE BY ZERO) IN TEST.BAS LINE 7",
                                         L"BASIC RUN-TIME ERROR 99 (UNKNOWN ERROR) IN TEST.BAS LINE 1"}));
    // Names are known for codes 0..46; anything outside that range, negative or too large, reads
    // UNKNOWN ERROR.
    EXPECT_STREQ(BasicErrorName(0), L"OK");
    EXPECT_STREQ(BasicErrorName(46), L"BASIC NOT READY");
    EXPECT_STREQ(BasicErrorName(-1), L"UNKNOWN ERROR");
    EXPECT_STREQ(BasicErrorName(47), L"UNKNOWN ERROR");
    TBasicRunState state(&p, L"Main");
    // A new run state has no current instruction, shown as -1.
    EXPECT_EQ(state.m_nCurrentPC, -1);
    EXPECT_EQ(state.m_nWaitState, TBasicRunState::Running);
}

// A hand-built module: its first statement on line 3, a string constant with a double quote in
// it, and a source line after the last statement.
struct ListingFixture {
    // The runtime takes ownership of the program once AddModule accepts it, which is why the raw
    // pointer is never deleted here.
    TBasicRuntime runtime;
    TBasicProgram* program = nullptr;
    TBasicLexer lexer;
    std::string source = "' first\r\n\r\nX = \"say \"\"hi\"\"\": Y = COUNT: F: GOTO 9\r\n' after\r\n";

    ListingFixture() {
        // COUNT is the global with index 0, so "Gpush 0" is listed as "Gpush COUNT".
        auto count = std::make_unique<TSymbol>(SYMBOL_GLOBAL, 0);
        runtime.m_Variables.Add(L"COUNT", std::move(count));
        runtime.m_VariableArray.Element(0);
        runtime.m_Functions.Add(L"OTHER", std::make_unique<TSymbol>(SYMBOL_PUBLIC_FUNCTION, 0));
        program = new TBasicProgram(L"LIST.BAS", &runtime);
        TData& c = program->m_Code;
        c += static_cast<char>(Op::FrameSize);
        EmitBasicWord(c, 2);                         // 0
        c += static_cast<char>(Op::Lpush);           // 3
        EmitBasicCount(c, 0);
        c += static_cast<char>(Op::Const);           // 5
        EmitBasicCount(c, 0);
        c += static_cast<char>(Op::Pop);             // 7
        c += static_cast<char>(Op::Lpush);           // 8
        EmitBasicCount(c, 1);
        c += static_cast<char>(Op::Gpush);           // 10
        EmitBasicCount(c, 0);
        c += static_cast<char>(Op::Pop);             // 12
        c += static_cast<char>(Op::Const);           // 13
        EmitBasicCount(c, 1);
        c += static_cast<char>(Op::Gfunc);           // 15
        // 300 is above 254, so this count takes two bytes and Jmp starts at 20, not 19.
        EmitBasicCount(c, 7);
        c += static_cast<char>(Op::Drop);            // 17
        EmitBasicCount(c, 300);
        EmitBasicJump(c, Op::Jmp, 27);               // 20
        EmitBasicJump(c, Op::Resume, -1);            // 23
        c += static_cast<char>(Op::Add);             // 26
        c += static_cast<char>(Op::Stop);            // 27
        // The constant holds plain quotes; the listing shows them undoubled, unlike the source
        // line.
        program->m_Constants.Element(0)->SetString("say \"hi\"");
        program->m_Constants.Element(1)->SetDouble(2.0);
        program->m_LineTable = {0, 0, 3, 3};
        lexer.LoadText(source.data(), source.size());
        EXPECT_TRUE(runtime.AddModule(program));
    }
};

const char* const kListingWithSource =
    "; ' first\r\n"
    "0: FrameSize 2\r\n"
    "; \r\n"
    "; X = \"say \"\"hi\"\"\": Y = COUNT: F: GOTO 9\r\n"
    "3: Lpush 0\r\n"
    "5: Const \"say \"hi\"\"\r\n"
    "7: Pop\r\n"
    "8: Lpush 1\r\n"
    "10: Gpush COUNT\r\n"
    "12: Pop\r\n"
    "13: Const 2.\r\n"
    "15: Gfunc ???\r\n"
    "17: Drop 300\r\n"
    "20: Jmp 27\r\n"
    "23: Resume -1\r\n"
    "26: Add\r\n"
    "27: Stop\r\n";

TEST(BasicListing, WithTheSource) {
    ListingFixture f;
    EXPECT_EQ(f.program->ListingText(&f.lexer), kListingWithSource);
    ASSERT_TRUE(f.program->WriteListing(L"\\Flash Disk\\LIST.lst", &f.lexer));
    CFile file;
    // The listing was written as LIST.lst and is opened as list.lst, so this test relies on the
    // file layer matching names regardless of case.
    ASSERT_TRUE(file.Open(L"\\Flash Disk\\list.lst", CFile::modeRead));
    std::string got(static_cast<size_t>(file.GetLength()), '\0');
    file.Read(got.data(), static_cast<UINT>(got.size()));
    EXPECT_EQ(got, kListingWithSource);
}

TEST(BasicListing, WithoutALexer) {
    ListingFixture f;
    const std::string text = f.program->ListingText(nullptr);
    EXPECT_EQ(text.substr(0, text.find("5: ")), "; Line 1\r\n0: FrameSize 2\r\n; Line 2\r\n; Line 3\r\n3: Lpush 0\r\n");
    EXPECT_EQ(text.find("Line 4"), std::string::npos);
    // Without a runtime no public name is known.
    TBasicProgram alone(L"ALONE.BAS", nullptr);
    // This copy has no runtime to ask, so global 0 cannot be named.
    alone.m_Code = f.program->m_Code;
    EXPECT_NE(alone.ListingText(nullptr).find("10: Gpush ???\r\n"), std::string::npos);
    // Bytes of a constant above 127 are written as they are.
    f.program->m_Constants.Element(0)->SetString("\xB0" "C");
    EXPECT_NE(f.program->ListingText(nullptr).find("5: Const \"\xB0" "C\"\r\n"), std::string::npos);
    // Writing into a folder that does not exist reports failure rather than creating it.
    EXPECT_FALSE(f.program->WriteListing(L"\\No Such Folder\\x.lst", nullptr));
}

TEST(BasicListing, CutAndUnknownCode) {
    TBasicProgram p(L"CUT.BAS", nullptr);
    p.m_Code += static_cast<char>(250);
    p.m_Code += static_cast<char>(Op::Jmp);
    p.m_Code += static_cast<char>(5);
    EXPECT_EQ(p.ListingText(nullptr), "0: ???\r\n1: Jmp 3\r\n");
}

TEST(BasicSymbols, CloneCountsAndLookupByIndex) {
    TSymbol s(SYMBOL_LIBRARY_FUNCTION, 4);
    s.m_nMinArgs = 1;
    s.m_nMaxArgs = -1;
    s.m_nEntry = 12;
    s.m_nResultKind = 2;
    s.m_pPending = std::make_unique<std::vector<int32_t>>(std::vector<int32_t>{3, 9});
    // Clone copies the pending list into a new vector: the pointers differ and the contents are
    // equal.
    std::unique_ptr<TSymbol> c(s.Clone());
    EXPECT_EQ(c->m_nKind, SYMBOL_LIBRARY_FUNCTION);
    EXPECT_EQ(c->m_nIndex, 4);
    EXPECT_EQ(c->m_nEntry, 12);
    EXPECT_EQ(c->m_nResultKind, 2);
    ASSERT_TRUE(c->m_pPending);
    EXPECT_NE(c->m_pPending.get(), s.m_pPending.get());
    EXPECT_EQ(*c->m_pPending, (std::vector<int32_t>{3, 9}));
    EXPECT_EQ(c->GetClassName(), L"TSymbol");
    // A maximum of -1 accepts any count from the minimum on.
    EXPECT_FALSE(s.AcceptsCount(0));
    EXPECT_TRUE(s.AcceptsCount(1));
    EXPECT_TRUE(s.AcceptsCount(1000));
    TSymbol fixed(SYMBOL_PUBLIC_SUB, 0);
    fixed.m_nMinArgs = fixed.m_nMaxArgs = 2;
    EXPECT_FALSE(fixed.AcceptsCount(1));
    EXPECT_TRUE(fixed.AcceptsCount(2));
    EXPECT_FALSE(fixed.AcceptsCount(3));
    EXPECT_FALSE(fixed.AcceptsCount(-1));

    TSymbolMap map;
    map.Add(L"B", std::make_unique<TSymbol>(SYMBOL_GLOBAL, 1));
    map.Add(L"A", std::make_unique<TSymbol>(SYMBOL_GLOBAL, 0));
    map.Add(L"C", std::make_unique<TSymbol>(SYMBOL_CONSTANT, 1));
    // A name differing only in case counts as a duplicate, so Add returns false.
    EXPECT_FALSE(map.Add(L"b", std::make_unique<TSymbol>(SYMBOL_GLOBAL, 5)));  // names match in any case
    EXPECT_EQ(map.Lookup(L"a")->m_nIndex, 0);
    CString name;
    // B and C both have index 1 and B was added first. The search runs in order of adding, so B is
    // found first.
    EXPECT_NE(FindSymbolByIndex(map, 1, &name), nullptr);
    EXPECT_EQ(name, L"B");  // the first met in the order of adding
    EXPECT_EQ(SymbolNameByIndex(map, 0), L"A");
    EXPECT_EQ(SymbolNameByIndex(map, 7), L"???");
    EXPECT_EQ(FindSymbolByIndex(map, 7), nullptr);
}

TEST(BasicRuntime, ModulesAndClear) {
    TBasicRuntime runtime;
    auto* a = new TBasicProgram(L"Alpha.bas", &runtime);
    auto* b = new TBasicProgram(L"Beta.bas", &runtime);
    EXPECT_TRUE(runtime.AddModule(a));
    EXPECT_TRUE(runtime.AddModule(b));
    std::unique_ptr<TBasicProgram> again(new TBasicProgram(L"ALPHA.BAS", &runtime));
    // A refused module is not taken over, so the unique_ptr still owns it and deletes it if it is
    // never accepted.
    EXPECT_FALSE(runtime.AddModule(again.get()));  // refused, and still ours
    EXPECT_EQ(runtime.FindModule(L"alpha.BAS"), a);
    EXPECT_EQ(runtime.FindModule(L"Gamma.bas"), nullptr);
    std::vector<std::wstring> order;
    // Modules are listed in the order they were added, with their names in their original case.
    for (const auto& e : runtime.m_Modules) order.push_back(e.name.str());
    EXPECT_EQ(order, (std::vector<std::wstring>{L"Alpha.bas", L"Beta.bas"}));

    auto f = std::make_unique<TSymbol>(SYMBOL_PUBLIC_FUNCTION, 0);
    f->m_pProgram = a;
    f->m_nEntry = 10;
    // The array slot holds a clone, so the symbol can still be moved into the name map afterwards.
    runtime.m_FunctionArray.Element(0)->SetObject(f->Clone());
    runtime.m_Functions.Add(L"F", std::move(f));
    runtime.m_Subs.Add(L"S", std::make_unique<TSymbol>(SYMBOL_PUBLIC_SUB, 0));
    runtime.m_SubArray.Element(0)->SetObject(runtime.m_Subs.Lookup(L"S")->Clone());
    runtime.m_Variables.Add(L"V", std::make_unique<TSymbol>(SYMBOL_GLOBAL, 0));
    runtime.m_VariableArray.Element(0)->SetInteger(5);
    runtime.m_Libraries.Add(L"LIB", std::make_unique<TBasicLibrary>());
    // Only the larger size is kept: 12 and then 4 leaves 12.
    runtime.RaiseFrameSize(12);
    runtime.RaiseFrameSize(4);
    EXPECT_EQ(runtime.GetLargestFrame(), 12);
    EXPECT_EQ(runtime.FunctionName(0), L"F");
    EXPECT_EQ(runtime.SubName(0), L"S");
    EXPECT_EQ(runtime.VariableName(0), L"V");
    EXPECT_EQ(runtime.SubName(1), L"???");

    runtime.Clear();
    EXPECT_TRUE(runtime.m_Modules.IsEmpty());
    EXPECT_TRUE(runtime.m_Functions.IsEmpty());
    EXPECT_TRUE(runtime.m_Subs.IsEmpty());
    EXPECT_TRUE(runtime.m_Variables.IsEmpty());
    EXPECT_TRUE(runtime.m_Libraries.IsEmpty());
    EXPECT_EQ(runtime.m_FunctionArray.UBound(), -1);
    // Clear leaves each table as an empty array with UBound -1, not an unset value.
    EXPECT_TRUE(runtime.m_FunctionArray.IsArray());
    EXPECT_EQ(runtime.m_SubArray.UBound(), -1);
    EXPECT_EQ(runtime.m_VariableArray.UBound(), -1);
    EXPECT_EQ(runtime.FindModule(L"Alpha.bas"), nullptr);
    // A module of a cleared name can come again.
    EXPECT_TRUE(runtime.AddModule(again.release()));
}

}  // namespace
