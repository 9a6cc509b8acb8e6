// A Basic source (*.bas) through the lexer to the end of its text: every token is a kind of the
// table, a literal or an identifier, an error flag only on what may carry one, and the lexer
// always moves on. The source lines are read back as the listing reads them. Then the same source
// through the compiler: it compiles, or it fails with exactly one "Error in Basic program found"
// report; a compiled module's instructions decode to its end and its branches land inside it.
// fuzz-links: Basic Utils
#include <cstdint>
#include <string>

#include "basic/backend/runtime.h"
#include "basic/contract/opcodes.h"
#include "basic/contract/program.h"
#include "basic/frontend/compiler.h"
#include "basic/frontend/lexer.h"
#include "fuzzsupport.h"

namespace {

class CountingCompiler : public TBasicCompiler {
public:
    using TBasicCompiler::TBasicCompiler;
    int errors = 0;
    CString text;

protected:
    void OnError(const CString& t) override {
        ++errors;
        text = t;
    }
};

void CompileOnce(const uint8_t* data, size_t size) {
    TBasicRuntime runtime;
    TBasicLexer lexer;
    lexer.LoadText(reinterpret_cast<const char*>(data), size, L"\\Flash Disk\\fuzz.bas");
    TBasicProgram program(L"fuzz.bas", &runtime);
    CountingCompiler compiler(&runtime, &lexer, &program);
    const bool ok = compiler.CompileModule();
    FUZZ_CHECK(ok == (compiler.errors == 0));
    FUZZ_CHECK(compiler.errors <= 1);
    if (!ok) {
        FUZZ_CHECK(compiler.text.Find(L"Error in Basic program found \"") == 0);
        FUZZ_CHECK(runtime.m_strLastCompileError.Compare(compiler.text.c_str()) == 0);
        return;
    }
    const TData& code = program.m_Code;
    const auto* bytes = reinterpret_cast<const uint8_t*>(code());
    const int length = code.GetLength();
    FUZZ_CHECK(length >= 4 && bytes[0] == static_cast<uint8_t>(EBasicOpcodes::FrameSize));
    FUZZ_CHECK(bytes[length - 1] == static_cast<uint8_t>(EBasicOpcodes::Stop));
    int pos = 0;
    while (pos < length) {
        const int op = bytes[pos++];
        FUZZ_CHECK(op > 0 && op < BASIC_OPCODE_COUNT);
        switch (BasicOperandOf(op)) {
        case EBasicOperands::Count: {
            uint32_t n = 0;
            FUZZ_CHECK(ReadBasicCount(bytes, length, pos, n));
            break;
        }
        case EBasicOperands::Word: {
            uint16_t n = 0;
            FUZZ_CHECK(ReadBasicWord(bytes, length, pos, n));
            break;
        }
        case EBasicOperands::Jump: {
            int target = 0;
            FUZZ_CHECK(ReadBasicJump(bytes, length, pos, target));
            FUZZ_CHECK((target >= 0 && target < length) || (op == static_cast<int>(EBasicOpcodes::Resume) && target == -1));
            break;
        }
        case EBasicOperands::None: break;
        }
    }
    FUZZ_CHECK(pos == length);
    (void)program.ListingText(&lexer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TBasicLexer lexer;
    lexer.LoadText(reinterpret_cast<const char*>(data), size, L"\\Flash Disk\\fuzz.bas");
    TBasicToken t;
    size_t tokens = 0;
    int lastLine = 1;
    for (;;) {
        const bool more = lexer.NextToken(t);
        const int k = t.m_nToken;
        FUZZ_CHECK(more == (k != TOKEN_NONE));
        FUZZ_CHECK(k == TOKEN_NONE || k == TOKEN_BAD_OPERATOR || k == TOKEN_EOL ||
                   (k >= 4 && k <= 217 && k != TOKEN_REM) || (k >= TOKEN_STRING_LITERAL && k <= TOKEN_IDENTIFIER));
        if (k == TOKEN_BAD_OPERATOR) FUZZ_CHECK(t.m_bError);
        if (t.m_bError)
            FUZZ_CHECK(k == TOKEN_BAD_OPERATOR || k == TOKEN_STRING_LITERAL || k == TOKEN_INTEGER_LITERAL);
        if (k == TOKEN_STRING_LITERAL || k == TOKEN_IDENTIFIER) FUZZ_CHECK(t.m_Value.IsString());
        if (k == TOKEN_INTEGER_LITERAL) FUZZ_CHECK(t.m_Value.IsInteger());
        if (k == TOKEN_DOUBLE_LITERAL) FUZZ_CHECK(t.m_Value.IsDouble());
        FUZZ_CHECK(lexer.GetTokenLine() >= lastLine);
        lastLine = lexer.GetTokenLine();
        if (!more && lexer.AtEnd()) break;
        // Every token takes at least one byte, but the "+" given before a negative number.
        FUZZ_CHECK(++tokens <= 2 * size + 2);
    }
    for (int n = 0; n <= lastLine + 1 && n < 64; ++n) (void)lexer.GetSourceLine(n);
    CompileOnce(data, size);
    return 0;
}
