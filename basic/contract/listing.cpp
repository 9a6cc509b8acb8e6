// The listing of a compiled module: each instruction with its offset, name and operand, and the
// source lines between them as comments, so that error and TRACE lines can be matched to code.
#include <charconv>
#include <string>

#include "basic/backend/runtime.h"
#include "basic/contract/program.h"
#include "basic/frontend/lexer.h"
#include "platform/files/atomicfile.h"

namespace {

// The buffer holds any int64 in decimal: up to 19 digits plus the sign.
void AppendNumber(std::string& out, int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Wide text is narrowed through WideToAnsi, so the listing is 8-bit text.
void AppendText(std::string& out, const CString& text) { out += WideToAnsi(text.str()); }

// A constant as the listing shows it: a String between double quotes as it stands, an Array
// as "Array(...)", anything else its text.
void AppendConstant(std::string& out, const TBasicValue& v) {
    if (v.IsString()) {
        out += '"';
        // The String's bytes go in as stored, with no escaping, so a quote or line break inside it
        // appears unchanged.
        out.append(v.GetString()(), static_cast<size_t>(v.GetString().GetLength()));
        out += '"';
    } else if (v.IsArray()) {
        out += "Array(...)";
    } else {
        AppendText(out, v.ToText());
    }
}

}  // namespace

// Walks the code from offset 0, one instruction per line. Before each instruction it writes the
// source lines whose line-table entry is at or before that offset. Operands are decoded with the
// bounds-checked readers, so truncated code still ends the walk.
std::string TBasicProgram::ListingText(const TBasicLexer* lexer) const {
    std::string out;
    const uint8_t* code = reinterpret_cast<const uint8_t*>(m_Code());
    const int length = m_Code.GetLength();
    const int lines = static_cast<int>(m_LineTable.size());
    int p = 0;
    int line = 1;
    while (p < length) {
        while (line < lines && p >= m_LineTable[static_cast<size_t>(line)]) {
            if (lexer) {
                out += "; ";
                AppendText(out, lexer->GetSourceLine(line));
            } else {
                out += "; Line ";
                AppendNumber(out, line);
            }
            out += "\r\n";
            ++line;
        }
        const int op = code[p];
        AppendNumber(out, p);
        out += ": ";
        AppendText(out, BasicOpcodeName(op));
        int pos = p + 1;
        switch (BasicOperandOf(op)) {
        case EBasicOperands::Count: {
            uint32_t n = 0;
            // The result is ignored. On truncated code, n is the partial sum and pos stands at the
            // end.
            ReadBasicCount(code, length, pos, n);
            out += ' ';
            switch (static_cast<EBasicOpcodes>(op)) {
            case EBasicOpcodes::Gpush:
                AppendText(out, m_pRuntime ? m_pRuntime->VariableName(static_cast<int>(n)) : CString(L"???"));
                break;
            case EBasicOpcodes::Gfunc:
                AppendText(out, m_pRuntime ? m_pRuntime->FunctionName(static_cast<int>(n)) : CString(L"???"));
                break;
            case EBasicOpcodes::Gcall:
                AppendText(out, m_pRuntime ? m_pRuntime->SubName(static_cast<int>(n)) : CString(L"???"));
                break;
            case EBasicOpcodes::Const:
                // Counts above INT_MAX would turn negative when cast to int, so they show the
                // Empty value instead.
                AppendConstant(out, n <= 0x7FFFFFFFu ? m_Constants.ElementRef(static_cast<int>(n)) : TBasicValue::Empty());
                break;
            default:
                AppendNumber(out, n);
                break;
            }
            break;
        }
        case EBasicOperands::Word: {
            uint16_t n = 0;
            ReadBasicWord(code, length, pos, n);
            out += ' ';
            AppendNumber(out, n);
            break;
        }
        case EBasicOperands::Jump: {
            int target = 0;
            // The target is absolute, so the listed number is a code offset like those at the
            // start of each line.
            ReadBasicJump(code, length, pos, target);
            out += ' ';
            AppendNumber(out, target);
            break;
        }
        case EBasicOperands::None:
            break;
        }
        out += "\r\n";
        // Every reader moves pos past the opcode byte at least, so p always grows and the loop
        // ends.
        p = pos;
    }
    return out;
}

bool TBasicProgram::WriteListing(const CString& path, const TBasicLexer* lexer) const {
    const std::string text = ListingText(lexer);
    // The platform's result is compared with FALSE to turn it into a bool.
    return ReplaceBoardFile(path, text.data(), text.size()) != FALSE;
}
