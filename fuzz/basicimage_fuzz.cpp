// A compiled-program image of any bytes (code, constants and line table) through the readers of
// the image: the listing, the line lookup and the operand readers. Programs come from the
// compiler, but nothing that reads an image may run off it or hang on a cut one.
// fuzz-links: Basic Utils
#include <cstdint>
#include <memory>
#include <string>

#include "basic/backend/runtime.h"
#include "basic/contract/program.h"
#include "basic/frontend/lexer.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    TBasicRuntime runtime;
    runtime.m_Variables.Add(L"V", std::make_unique<TSymbol>(SYMBOL_GLOBAL, 0));
    runtime.m_Functions.Add(L"F", std::make_unique<TSymbol>(SYMBOL_PUBLIC_FUNCTION, 1));
    auto* program = new TBasicProgram(L"FUZZ.BAS", &runtime);
    if (!runtime.AddModule(program)) return 0;

    const int lines = in.ConsumeIntegralInRange<int>(0, 64);
    int at = 0;
    for (int i = 0; i < lines; ++i) {
        at += in.ConsumeIntegralInRange<int>(0, 40);  // the table rises with the code
        program->m_LineTable.push_back(at);
    }
    const int constants = in.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < constants; ++i) {
        TBasicValue* c = program->m_Constants.Element(i);
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: c->SetInteger(in.ConsumeIntegral<int>()); break;
        case 1: c->SetDouble(in.ConsumeFloatingPoint<double>()); break;
        case 2: {
            const std::string bytes = in.ConsumeRandomLengthString(16);
            c->SetString(bytes.data(), static_cast<int>(bytes.size()));
            break;
        }
        case 3: c->Element(in.ConsumeIntegralInRange<int>(0, 4)); break;
        default: c->SetTime(TTime(in.ConsumeIntegral<int64_t>())); break;
        }
    }
    const std::string source = in.ConsumeRandomLengthString(256);
    const std::string code = in.ConsumeRemainingBytesAsString();
    program->m_Code.SetData(code.data(), static_cast<int>(code.size()));

    TBasicLexer lexer;
    lexer.LoadText(source.data(), source.size());
    const std::string a = program->ListingText(nullptr);
    const std::string b = program->ListingText(&lexer);
    FUZZ_CHECK(code.empty() ? a.empty() : a.size() >= 5 && a.compare(a.size() - 2, 2, "\r\n") == 0);
    FUZZ_CHECK(code.empty() == b.empty());

    const int n = static_cast<int>(code.size());
    for (int pc = -1; pc <= n + 1; ++pc) {
        int line = -1;
        if (program->LookupLine(pc, line)) FUZZ_CHECK(line >= 0 && line + 1 < static_cast<int>(program->m_LineTable.size()));
        const int e = program->ErrorLine(pc);
        FUZZ_CHECK(e >= 0);
        int p = pc;
        (void)program->ReadCount(p);
        FUZZ_CHECK(p > pc);
        p = pc;
        (void)program->ReadJump(p);
        FUZZ_CHECK(p == pc + 2);
    }
    return 0;
}
