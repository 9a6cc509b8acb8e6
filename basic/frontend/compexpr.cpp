// Expressions: nine levels of precedence, each left-associative, the operator's opcode after
// both operands; the primaries (literals, built-in functions, variables with indexes and
// members, FUNCTION calls); and the evaluator of constant expressions (CONST, ARRAY, DECLARE TAG),
// which applies the value type's operators at once.
#include "basic/frontend/compiler.h"

using Op = EBasicOpcodes;

namespace {

// Compiles expressions by recursive descent into stack code: CompileExpression enters at
// CompileOr, and each level gets its operands from the next higher level, so precedence comes from
// the chain of calls and each operator's opcode follows its operands. NOT and the unary signs are
// prefix steps within that chain. Primaries push a constant, a variable slot or a routine call,
// and built-in functions are found through a table indexed by token and built from kFunctions. The
// Const* methods follow the same grammar but compute a TBasicValue while parsing instead of
// emitting code, and CompileArrayConstant uses ConstArray to build array constants. Enter and
// Leave bracket each nested expression, and m_bFailed ends the argument and element loops after an
// error.
struct BuiltinFunction {
    int token;
    Op op;
    int minArgs;
    int maxArgs;  // -1: any number
};

// Functions without arguments are written without parentheses; a range pushes the count.
constexpr BuiltinFunction kFunctions[] = {
    {TOKEN_ABORT, Op::Abort, 0, 0},
    {TOKEN_CURDIR, Op::CurDir, 0, 0},
    {TOKEN_DATE, Op::Date, 0, 0},
    {TOKEN_ERL, Op::Erl, 0, 0},
    {TOKEN_ERR, Op::Err, 0, 0},
    {TOKEN_FREEFILE, Op::FreeFile, 0, 0},
    {TOKEN_GETABORTEVENT, Op::GetAbortEvent, 0, 0},
    {TOKEN_GETSCHEDULEDTIME, Op::GetScheduledTime, 0, 0},
    {TOKEN_GETSTOPEVENT, Op::GetStopEvent, 0, 0},
    {TOKEN_GETTICKCOUNT, Op::GetTickCount, 0, 0},
    {TOKEN_ISNORVO, Op::IsNorvo, 0, 0},
    {TOKEN_NOW, Op::Now, 0, 0},
    {TOKEN_TIME, Op::Time, 0, 0},
    {TOKEN_TIMER, Op::Timer, 0, 0},
    {TOKEN_ABS, Op::Abs, 1, 1},
    {TOKEN_ASC, Op::Asc, 1, 1},
    {TOKEN_ATN, Op::Atn, 1, 1},
    {TOKEN_CD, Op::Cd, 1, 1},
    {TOKEN_CHR, Op::Chr, 1, 1},
    {TOKEN_COS, Op::Cos, 1, 1},
    {TOKEN_CTS, Op::Cts, 1, 1},
    {TOKEN_DAY, Op::Day, 1, 1},
    {TOKEN_DSR, Op::Dsr, 1, 1},
    {TOKEN_EOF, Op::Eof, 1, 1},
    {TOKEN_EXP, Op::Exp, 1, 1},
    {TOKEN_FILELEN, Op::FileLen, 1, 1},
    {TOKEN_HEX, Op::Hex, 1, 1},
    {TOKEN_HOUR, Op::Hour, 1, 1},
    {TOKEN_INP, Op::Inp, 1, 1},
    {TOKEN_INT, Op::Int, 1, 1},
    {TOKEN_LEN, Op::Len, 1, 1},
    {TOKEN_LOC, Op::Loc, 1, 1},
    {TOKEN_LOG, Op::Ln, 1, 1},
    {TOKEN_MINUTE, Op::Minute, 1, 1},
    {TOKEN_MONTH, Op::Month, 1, 1},
    {TOKEN_PEEK, Op::Peek, 1, 1},
    {TOKEN_RI, Op::Ri, 1, 1},
    {TOKEN_SDI, Op::Sdi, 1, 1},
    {TOKEN_SDICOLLECT, Op::SdiCollect, 1, 1},
    {TOKEN_SECOND, Op::Second, 1, 1},
    {TOKEN_SEEK, Op::SeekPos, 1, 1},
    {TOKEN_SGN, Op::Sgn, 1, 1},
    {TOKEN_SIN, Op::Sin, 1, 1},
    {TOKEN_SPACE, Op::Space, 1, 1},
    {TOKEN_SQR, Op::Sqr, 1, 1},
    {TOKEN_STR, Op::Str, 1, 1},
    {TOKEN_SYSTAT, Op::Systat, 1, 1},
    {TOKEN_TAN, Op::Tan, 1, 1},
    {TOKEN_TIMEOUT, Op::Timeout, 1, 1},
    {TOKEN_UBOUND, Op::Ubound, 1, 1},
    {TOKEN_UCASE, Op::Ucase, 1, 1},
    {TOKEN_VAL, Op::Val, 1, 1},
    {TOKEN_YEAR, Op::Year, 1, 1},
    {TOKEN_AD420, Op::Ad420, 2, 2},
    {TOKEN_BIN, Op::Bin, 2, 2},
    {TOKEN_BIN6, Op::Bin6, 2, 2},
    {TOKEN_BITCONVERT, Op::BitConvert, 2, 2},
    {TOKEN_COUNTER, Op::Counter, 2, 2},
    {TOKEN_DIGITAL, Op::Digital, 2, 2},
    {TOKEN_LEFT, Op::Left, 2, 2},
    {TOKEN_RIGHT, Op::Right, 2, 2},
    {TOKEN_STRCOMP, Op::StrComp, 2, 2},
    {TOKEN_STRING, Op::String, 2, 2},
    {TOKEN_COMPUTECRC, Op::ComputeCRC, 3, 3},
    {TOKEN_DATESERIAL, Op::DateSerial, 3, 3},
    {TOKEN_FREQUENCY, Op::Frequency, 3, 3},
    {TOKEN_INSTR, Op::Instr, 3, 3},
    {TOKEN_READB, Op::ReadB, 3, 3},
    {TOKEN_TIMESERIAL, Op::TimeSerial, 3, 3},
    {TOKEN_WRITEB, Op::WriteB, 3, 3},
    {TOKEN_ADAC, Op::Adac, 4, 4},
    {TOKEN_ADDC, Op::AdDc, 4, 4},
    {TOKEN_ADRATIO, Op::AdRatio, 4, 4},
    {TOKEN_ADTHERM, Op::AdTherm, 4, 4},
    {TOKEN_GETMESSAGE, Op::GetMessage, 4, 4},
    {TOKEN_LOGREADING, Op::LogReading, 4, 4},
    {TOKEN_GETTAG, Op::GetTag, 5, 5},
    {TOKEN_REQUESTMESSAGE, Op::RequestMessage, 6, 6},
    {TOKEN_AD, Op::Ad, 2, 4},
    {TOKEN_ADGAIN, Op::AdGain, 2, 5},
    {TOKEN_ERROR, Op::Error, 0, 1},
    {TOKEN_FORMAT, Op::Format, 1, -1},
    {TOKEN_INALARM, Op::InAlarm, 0, 2},
    {TOKEN_INALERT, Op::InAlert, 0, 2},
    {TOKEN_MID, Op::Mid, 2, 3},
    {TOKEN_MSGBOX, Op::Msgbox, 1, 3},
    {TOKEN_READING, Op::Reading, 2, 5},
    {TOKEN_RND, Op::Rnd, 0, 2},
    {TOKEN_TAG, Op::Tag, 1, 2},
    {TOKEN_WAITEVENT, Op::WaitEvent, 2, 255},
};

// The table is filled once, on the first call, as a function-local static; a token that appears
// twice in kFunctions keeps its later entry.
const BuiltinFunction* FindFunction(int token) {
    static const auto* table = [] {
        static const BuiltinFunction* byToken[BASIC_TOKEN_TABLE_SIZE] = {};
        for (const auto& f : kFunctions) byToken[f.token] = &f;
        return byToken;
    }();
    // Tokens that are out of range or not in kFunctions give null, so CompilePrimary goes on to
    // its other cases.
    return token >= 0 && token < BASIC_TOKEN_TABLE_SIZE ? table[token] : nullptr;
}

// The record members by their number.
const wchar_t* const kMembers[][2] = {
    {L"TYPE", L"0"}, {L"TIME", L"1"}, {L"NAME", L"2"}, {L"ID", L"2"}, {L"NOTE", L"2"}, {L"DATA", L"3"},
    {L"RECORD", L"3"}, {L"QUALITY", L"4"}, {L"UNITS", L"5"}, {L"ALARM", L"6"}, {L"DIGITS", L"7"},
};

// These tokens already carry their value in m_Token.m_Value.
bool IsLiteral(int token) {
    return token == TOKEN_STRING_LITERAL || token == TOKEN_INTEGER_LITERAL || token == TOKEN_DOUBLE_LITERAL;
}

}  // namespace

// The binary operators of each level of precedence, lowest first.
struct TBasicBinaryOperator {
    // Compared with the current token by CompileLevel.
    int token;
    Op op;
};

namespace {

// EQV, OR and XOR share the lowest level, so "a OR b XOR c" groups as "(a OR b) XOR c".
constexpr TBasicBinaryOperator kOrOperators[] = {{TOKEN_EQV, Op::Eqv}, {TOKEN_OR, Op::Or}, {TOKEN_XOR, Op::Xor}};
constexpr TBasicBinaryOperator kAndOperators[] = {{TOKEN_AND, Op::And}};
// All six comparisons share one level, so "a < b = c" groups as "(a < b) = c".
constexpr TBasicBinaryOperator kComparisons[] = {{TOKEN_LT, Op::Lt}, {TOKEN_LE, Op::Le}, {TOKEN_NE, Op::Ne},
                                                 {TOKEN_EQ, Op::Eq}, {TOKEN_GT, Op::Gt}, {TOKEN_GE, Op::Ge}};
// & shares the level of + and -, so "s & 1 + 2" groups as "(s & 1) + 2".
constexpr TBasicBinaryOperator kSumOperators[] = {
    {TOKEN_AMPERSAND, Op::Concat}, {TOKEN_PLUS, Op::Add}, {TOKEN_MINUS, Op::Sub}};
constexpr TBasicBinaryOperator kProductOperators[] = {{TOKEN_STAR, Op::Mult},     {TOKEN_SLASH, Op::Div},
                                                      {TOKEN_SHL, Op::Shl},       {TOKEN_SHR, Op::Shr},
                                                      {TOKEN_MOD, Op::Mod},       {TOKEN_BACKSLASH, Op::Idiv}};
// ^ is left-associative like every other level, so "2 ^ 3 ^ 2" groups as "(2 ^ 3) ^ 2".
constexpr TBasicBinaryOperator kPowerOperators[] = {{TOKEN_CARET, Op::Raise}};

}  // namespace

// Only functions whose opcode is at or above BASIC_FIRST_EXECUTOR_OPCODE are listed, each with its
// minimum and maximum from kFunctions.
void TBasicCompiler::FunctionForms(std::vector<TBasicCompilerForm>& forms) {
    for (const auto& f : kFunctions)
        if (static_cast<int>(f.op) >= BASIC_FIRST_EXECUTOR_OPCODE) forms.push_back({f.op, true, f.minArgs, f.maxArgs});
    // Print items (CompilePrintItem): SPC(n) and TAB(n), whose text lies below.
    forms.push_back({Op::Pspc, true, 1, 1});
    forms.push_back({Op::Ptab, true, 1, 1});
}

// ---- compiled expressions ----

void TBasicCompiler::CompileExpression() {
    // When Enter refuses, nothing is compiled and Leave is not called, so the two stay paired.
    if (!Enter()) return;
    CompileOr();
    Leave();
}

// The loop makes each level left-associative, with the opcode after both operands: "a - b - c"
// emits a, b, Sub, c, Sub.
void TBasicCompiler::CompileLevel(void (TBasicCompiler::*operand)(),
                                 std::span<const TBasicBinaryOperator> operators) {
    (this->*operand)();
    for (;;) {
        const TBasicBinaryOperator* found = nullptr;
        // The whole list is scanned; at most one entry can match the current token.
        for (const auto& o : operators)
            if (Is(o.token)) found = &o;
        if (!found) return;
        NextToken();
        (this->*operand)();
        EmitByte(found->op);
    }
}

void TBasicCompiler::CompileOr() { CompileLevel(&TBasicCompiler::CompileAnd, kOrOperators); }

void TBasicCompiler::CompileAnd() { CompileLevel(&TBasicCompiler::CompileNot, kAndOperators); }

// NOT binds more loosely than comparisons, so "NOT a = b" is "NOT (a = b)" and "NOT a AND b" is
// "(NOT a) AND b". "NOT NOT x" fails, because the second NOT reaches CompilePrimary, which takes
// no NOT.
void TBasicCompiler::CompileNot() {
    if (Accept(TOKEN_NOT)) {
        CompileComparison();
        EmitByte(Op::Not);
        return;
    }
    CompileComparison();
}

void TBasicCompiler::CompileComparison() { CompileLevel(&TBasicCompiler::CompileSum, kComparisons); }

void TBasicCompiler::CompileSum() { CompileLevel(&TBasicCompiler::CompileProduct, kSumOperators); }

void TBasicCompiler::CompileProduct() { CompileLevel(&TBasicCompiler::CompileSign, kProductOperators); }

// A minus here binds more loosely than ^, so "-2 ^ 2" negates "2 ^ 2"; a sign after ^, as in "2 ^
// -1", is handled by CompilePrimary and negates only that primary.
void TBasicCompiler::CompileSign() {
    if (Accept(TOKEN_MINUS)) {
        CompilePower();
        EmitByte(Op::Neg);
        return;
    }
    Accept(TOKEN_PLUS);
    CompilePower();
}

void TBasicCompiler::CompilePower() { CompileLevel(&TBasicCompiler::CompilePrimary, kPowerOperators); }

void TBasicCompiler::CompilePrimary() {
    // Signs in front of a primary: each - negates what follows (read in a loop, so that a long
    // run of them costs no stack).
    int negations = 0;
    for (;;) {
        Mark();
        // The scanner flagged this token as malformed.
        if (m_Token.m_bError) {
            ReportError(L"Illegal Literal Constant");
            return;
        }
        if (Accept(TOKEN_PLUS)) continue;
        if (Is(TOKEN_MINUS)) {
            if (negations >= MaxNesting) {
                ErrorAtToken(L"statements or expressions nested too deeply");
                return;
            }
            ++negations;
            NextToken();
            continue;
        }
        break;
    }

    const int token = m_Token.m_nToken;
    if (token == TOKEN_LPAREN) {
        NextToken();
        CompileExpression();
        if (!Accept(TOKEN_RPAREN)) ErrorAtToken(L"Expected \")\" after expression");
    } else if (IsLiteral(token)) {
        EmitConstant(m_Token.m_Value);
        NextToken();
    } else if (token == TOKEN_HIGH || token == TOKEN_LOW || token == TOKEN_ROC) {
        EmitInteger(token == TOKEN_HIGH ? 1 : token == TOKEN_LOW ? 2 : 256);
        NextToken();
    } else if (token == TOKEN_ARRAY) {
        CompileArrayConstant();
    } else if (const BuiltinFunction* f = FindFunction(token)) {
        CompileFunctionArgs(f->op, f->minArgs, f->maxArgs);
    } else if (token == TOKEN_IDENTIFIER) {
        CompileIdentifier();
    } else {
        ReportError(L"Constant Expected");
        return;
    }
    // The Negs come after the whole primary, so "-a(1).Data" negates the selected member.
    for (int i = 0; i < negations; ++i) EmitByte(Op::Neg);
}

// The array is built while compiling, so every element must be a constant expression; the whole
// array becomes one constant.
void TBasicCompiler::CompileArrayConstant() {
    TBasicValue array;
    ConstArray(array);
    EmitConstant(array);
}

void TBasicCompiler::CompileIdentifier() {
    Mark();
    const CString name = m_Token.m_strText;
    NextToken();

    TSymbol* symbol = nullptr;
    int access = 0;
    // Variables and constants win over functions of the same name; all kinds, constants included,
    // may be followed by indexes and a member.
    if (LookupVariable(name, symbol, access)) {
        switch (access) {
        case SYMBOL_CONSTANT: EmitOp(Op::Const, static_cast<uint32_t>(symbol->m_nIndex)); break;
        case SYMBOL_LOCAL: EmitOp(Op::Lpush, static_cast<uint32_t>(symbol->m_nIndex)); break;
        case SYMBOL_MODULE_VARIABLE: EmitOp(Op::Ppush, static_cast<uint32_t>(symbol->m_nIndex)); break;
        case SYMBOL_GLOBAL: EmitOp(Op::Gpush, static_cast<uint32_t>(symbol->m_nIndex)); break;
        default: ReportError(L"Local or Global Variable expected"); return;
        }
        CompileIndexesAndMember();
        return;
    }

    // Module functions are found before public ones.
    TSymbol* function = m_ModuleFunctions.Lookup(name);
    if (!function && m_pRuntime) function = m_pRuntime->m_Functions.Lookup(name);
    if (!function) {
        ReportError(L"variable not initialized");
        return;
    }
    // A mismatched count is only reported; the call is still emitted, with the count pushed last.
    const int count = Is(TOKEN_LPAREN) ? CompileCallArgs() : 0;
    if (!function->AcceptsCount(count))
        ReportFormat(L"function passed %d paramaters, expected %d", count, function->m_nMinArgs);
    EmitInteger(count);
    EmitRoutineCall(function, true);
}

// The caller guarantees that the current token is "("; it is skipped without checking. Empty
// parentheses fail, because ")" is not an expression.
int TBasicCompiler::CompileCallArgs() {
    int count = 0;
    NextToken();  // (
    do {
        CompileExpression();
        ++count;
    } while (!m_bFailed && Accept(TOKEN_COMMA));
    if (!Accept(TOKEN_RPAREN)) ErrorAtToken(L"\")\" expected");
    return count;
}

// Each index emits its expression and then Index, so "a(1, 2)" emits a, 1, Index, 2, Index; at
// most one member can follow, and no indexes can follow that member.
void TBasicCompiler::CompileIndexesAndMember() {
    if (Accept(TOKEN_LPAREN)) {
        do {
            CompileExpression();
            EmitByte(Op::Index);
        } while (!m_bFailed && Accept(TOKEN_COMMA));
        if (!Accept(TOKEN_RPAREN)) ErrorAtToken(L"\")\" expected");
    }
    if (Accept(TOKEN_DOT)) CompileMember();
}

// The digit in the second column becomes the index, so several names share one: NAME, ID and NOTE
// all give 2, DATA and RECORD both give 3.
void TBasicCompiler::CompileMember() {
    for (const auto& m : kMembers) {
        if (m_Token.m_strText.Compare(m[0]) == 0) {
            EmitInteger(m[1][0] - L'0');
            EmitByte(Op::Index);
            NextToken();
            return;
        }
    }
    ErrorAtToken(L"Expected .Type, .Time, .Name, .ID, .Note, .Data, .Record, .Quality, .Units, .Alarm, or .Digits");
}

// given is the name when the caller has already consumed the identifier. An unknown name is
// declared as a global starting at 0 when isStatic is set, and as a local of the current scope
// otherwise; a constant is rejected.
void TBasicCompiler::CompileVariableReference(const CString* given, bool isStatic) {
    CString name;
    if (given) {
        name = *given;
    } else {
        Mark();
        if (!Is(TOKEN_IDENTIFIER)) {
            ReportError(L"Variable expected");
            return;
        }
        name = m_Token.m_strText;
        NextToken();
    }

    TSymbol* symbol = nullptr;
    int access = 0;
    if (LookupVariable(name, symbol, access)) {
        switch (access) {
        case SYMBOL_LOCAL: EmitOp(Op::Lpush, static_cast<uint32_t>(symbol->m_nIndex)); break;
        case SYMBOL_MODULE_VARIABLE: EmitOp(Op::Ppush, static_cast<uint32_t>(symbol->m_nIndex)); break;
        case SYMBOL_GLOBAL: EmitOp(Op::Gpush, static_cast<uint32_t>(symbol->m_nIndex)); break;
        default: ReportError(L"Local or Global Variable expected"); return;
        }
    } else if (isStatic) {
        EmitOp(Op::Gpush, static_cast<uint32_t>(DeclareGlobal(name, TBasicValue(0))->m_nIndex));
    } else {
        EmitOp(Op::Lpush, static_cast<uint32_t>(DeclareLocal(name)->m_nIndex));
    }
    CompileIndexesAndMember();
}

void TBasicCompiler::CompileFunctionArgs(Op op, int minArgs, int maxArgs) {
    Mark();
    NextToken();
    int count = 0;
    // With maxArgs 0 no parentheses are read. As unsigned, a maxArgs of -1 never ends the loop,
    // and a list longer than the maximum stops at the extra comma and fails on the ")" check.
    if (maxArgs != 0 && Accept(TOKEN_LPAREN)) {
        do {
            CompileExpression();
            ++count;
        } while (!m_bFailed && static_cast<uint32_t>(count) < static_cast<uint32_t>(maxArgs) &&
                 Accept(TOKEN_COMMA));
        if (!Accept(TOKEN_RPAREN)) ErrorAtToken(L"\")\" expected");
    }
    // Too few arguments is only reported; for example LEN without parentheses gives 0, which is
    // below its minimum of 1.
    if (count < minArgs) ReportFormat(L"function passed %d parameters, expected %d", count, minArgs);
    // Only functions with a range push the count: "MID(s, 2)" emits s, 2, 2, Mid, but "LEFT(s, 1)"
    // emits s, 1, Left.
    if (minArgs != maxArgs) EmitInteger(count);
    EmitByte(op);
}

// ---- constant expressions ----

bool TBasicCompiler::EvaluateConstant(TBasicValue& result) {
    result.Clear();
    if (!Enter()) return false;
    ConstOr(result);
    Leave();
    // The Const* methods report errors and do not return them, so success is read from m_bFailed
    // after the walk.
    return !m_bFailed;
}

void TBasicCompiler::ConstOr(TBasicValue& v) {
    ConstAnd(v);
    for (;;) {
        const int token = m_Token.m_nToken;
        if (token != TOKEN_EQV && token != TOKEN_OR && token != TOKEN_XOR) return;
        NextToken();
        TBasicValue r;
        ConstAnd(r);
        v = token == TOKEN_EQV ? TBasicValue::Eqv(v, r) : token == TOKEN_OR ? TBasicValue::Or(v, r) : TBasicValue::Xor(v, r);
    }
}

void TBasicCompiler::ConstAnd(TBasicValue& v) {
    ConstNot(v);
    while (Accept(TOKEN_AND)) {
        TBasicValue r;
        ConstNot(r);
        v = TBasicValue::And(v, r);
    }
}

void TBasicCompiler::ConstNot(TBasicValue& v) {
    const bool negate = Accept(TOKEN_NOT);
    ConstComparison(v);
    if (negate) v = TBasicValue::Not(v);
}

void TBasicCompiler::ConstComparison(TBasicValue& v) {
    ConstSum(v);
    for (;;) {
        const int token = m_Token.m_nToken;
        // Relies on the comparison tokens forming a numbered range from TOKEN_LT to TOKEN_GE,
        // which also contains TOKEN_SHL; that token is excluded here.
        if (token < TOKEN_LT || token > TOKEN_GE || token == TOKEN_SHL) return;
        NextToken();
        TBasicValue r;
        ConstSum(r);
        bool b = false;
        switch (token) {
        case TOKEN_LT: b = TBasicValue::Less(v, r); break;
        case TOKEN_LE: b = TBasicValue::LessEqual(v, r); break;
        case TOKEN_NE: b = TBasicValue::NotEqual(v, r); break;
        case TOKEN_EQ: b = TBasicValue::Equal(v, r); break;
        case TOKEN_GT: b = TBasicValue::Greater(v, r); break;
        default: b = TBasicValue::GreaterEqual(v, r); break;
        }
        // Any comparison replaces v with a boolean, which the next comparison in the chain then
        // compares.
        v.SetBoolean(b);
    }
}

void TBasicCompiler::ConstSum(TBasicValue& v) {
    ConstProduct(v);
    for (;;) {
        const int token = m_Token.m_nToken;
        if (token != TOKEN_AMPERSAND && token != TOKEN_PLUS && token != TOKEN_MINUS) return;
        NextToken();
        TBasicValue r;
        ConstProduct(r);
        v = token == TOKEN_AMPERSAND ? TBasicValue::Concatenate(v, r)
            : token == TOKEN_PLUS    ? TBasicValue::Add(v, r)
                                     : TBasicValue::Subtract(v, r);
    }
}

void TBasicCompiler::ConstProduct(TBasicValue& v) {
    ConstSign(v);
    for (;;) {
        const int token = m_Token.m_nToken;
        if (token != TOKEN_STAR && token != TOKEN_SLASH && token != TOKEN_SHL && token != TOKEN_SHR &&
            token != TOKEN_MOD && token != TOKEN_BACKSLASH)
            return;
        NextToken();
        TBasicValue r;
        ConstSign(r);
        switch (token) {
        case TOKEN_STAR: v = TBasicValue::Multiply(v, r); break;
        case TOKEN_SHL: v = TBasicValue::ShiftLeft(v, r); break;
        case TOKEN_SHR: v = TBasicValue::ShiftRight(v, r); break;
        case TOKEN_SLASH:
            if (r.OpDouble() == 0.0) {
                ReportError(L"Divide by zero in constant expression");
            } else {
                v = TBasicValue::Divide(v, r);
            }
            break;
        default:  // \ and MOD
            if (r.OpInteger() == 0) {
                ReportError(L"Divide by zero in constant expression");
            } else {
                v = token == TOKEN_MOD ? TBasicValue::Modulo(v, r) : TBasicValue::IntDivide(v, r);
            }
            break;
        }
    }
}

void TBasicCompiler::ConstSign(TBasicValue& v) {
    if (Accept(TOKEN_MINUS)) {
        ConstPower(v);
        v = TBasicValue::Negate(v);
        return;
    }
    Accept(TOKEN_PLUS);
    ConstPower(v);
}

void TBasicCompiler::ConstPower(TBasicValue& v) {
    ConstPrimary(v);
    while (Accept(TOKEN_CARET)) {
        TBasicValue r;
        ConstPrimary(r);
        v = TBasicValue::Power(v, r);
    }
}

// Fewer forms are allowed than in CompilePrimary: parentheses, ARRAY, CHR, literals and names
// declared by CONST.
void TBasicCompiler::ConstPrimary(TBasicValue& v) {
    int negations = 0;
    for (;;) {
        Mark();
        if (m_Token.m_bError) {
            ReportError(L"Illegal Literal Constant");
            return;
        }
        if (Accept(TOKEN_PLUS)) continue;
        if (Is(TOKEN_MINUS)) {
            if (negations >= MaxNesting) {
                ErrorAtToken(L"statements or expressions nested too deeply");
                return;
            }
            ++negations;
            NextToken();
            continue;
        }
        break;
    }

    const int token = m_Token.m_nToken;
    if (token == TOKEN_LPAREN) {
        NextToken();
        if (Enter()) {
            ConstOr(v);
            Leave();
        }
        if (!Accept(TOKEN_RPAREN)) ErrorAtToken(L"Expected \")\" after expression");
    } else if (token == TOKEN_ARRAY) {
        ConstArray(v);
    } else if (token == TOKEN_CHR) {
        NextToken();
        if (!Accept(TOKEN_LPAREN)) {
            ErrorAtToken(L"CHR missing \"(\"");
            return;
        }
        TBasicValue code;
        if (Enter()) {
            ConstOr(code);
            Leave();
        }
        // A non-integer code gives character 0, and the cast keeps only the low 8 bits, so
        // CHR(321) gives the same character as CHR(65).
        v.SetString(static_cast<char>(code.IsInteger() ? code.GetInteger() : 0));
        if (!Accept(TOKEN_RPAREN)) ErrorAtToken(L"CHR missing \")\"");
    } else if (IsLiteral(token)) {
        v = m_Token.m_Value;
        NextToken();
    } else if (token == TOKEN_IDENTIFIER) {
        TSymbol* symbol = nullptr;
        int access = 0;
        if (!LookupVariable(m_Token.m_strText, symbol, access) || access != SYMBOL_CONSTANT) {
            ReportError(L"Constant not defined");
            return;
        }
        // Named constants are read from the pool that CompileConst filled through AddConstant.
        v = m_pConstants->ElementRef(symbol->m_nIndex);
        NextToken();
    } else {
        ReportError(L"Constant Expected");
        return;
    }
    for (int i = 0; i < negations; ++i) v = TBasicValue::Negate(v);
}

// The caller leaves the current token on ARRAY. Elements are stored from index 0, and "ARRAY()"
// fails because ")" is not a constant.
void TBasicCompiler::ConstArray(TBasicValue& v) {
    NextToken();  // ARRAY
    if (!Accept(TOKEN_LPAREN)) {
        ErrorAtToken(L"ARRAY missing \"(\"");
        return;
    }
    v.SetArray();
    int n = 0;
    do {
        TBasicValue element;
        if (!Enter()) return;
        ConstOr(element);
        Leave();
        *v.Element(n++) = std::move(element);
    } while (!m_bFailed && Accept(TOKEN_COMMA));
    if (!Accept(TOKEN_RPAREN)) ErrorAtToken(L"ARRAY missing \")\"");
}
