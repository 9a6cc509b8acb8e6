// The module and its statements: dispatch by the first token, the built-in statements, the
// assignments, PRINT, OPEN, SEEK, LINE INPUT and the control structures with the code each
// emits.
#include "basic/frontend/compiler.h"

using Op = EBasicOpcodes;

namespace {

// Compiles a whole module and each statement into byte code. CompileModule clears the program's
// code, constants and line table, then emits a FrameSize placeholder. It compiles statements until
// the end of the input or the first error, then resolves labels, checks module routines and
// patches the frame size. CompileStatement dispatches on the first token: first the table-driven
// built-ins with their argument ranges, then statements without arguments, labels and assignments,
// then one method per construct. DO, FOR and SELECT push an entry on m_Open so that EXIT can find
// its target and drop what the constructs it leaves keep on the stack; FOR and SELECT bodies also
// swap in their own label map and restore the outer one at their end. BuiltinForms reports the
// argument forms that these methods emit.
struct BuiltinStatement {
    int token;
    Op op;
    // When it equals maxArgs, the count is fixed and no count is pushed.
    int minArgs;
    int maxArgs;  // -1: any number
};

// Arguments without parentheses, separated by commas (NAME: by AS); a range pushes the count.
constexpr BuiltinStatement kStatements[] = {
    {TOKEN_CHDIR, Op::Chdir, 1, 1},
    {TOKEN_CLOSE, Op::Close, 1, 1},
    {TOKEN_ERRORMSG, Op::ErrorMsg, 1, 1},
    {TOKEN_FLUSH, Op::Flush, 1, 1},
    {TOKEN_FLUSHINPUT, Op::FlushInput, 1, 1},
    {TOKEN_KILL, Op::Kill, 1, 1},
    {TOKEN_MEASURE, Op::Measure, 1, 1},
    {TOKEN_MKDIR, Op::MakeDir, 1, 1},
    {TOKEN_RMDIR, Op::Rmdir, 1, 1},
    {TOKEN_SETSPEED, Op::SetSpeed, 1, 1},
    {TOKEN_SLEEP, Op::Sleep, 1, 1},
    {TOKEN_STARTTAG, Op::StartTag, 1, 1},
    {TOKEN_STATUSMSG, Op::StatusMsg, 1, 1},
    {TOKEN_STOPTAG, Op::StopTag, 1, 1},
    {TOKEN_TRIGGERTASK, Op::TriggerTask, 1, 1},
    {TOKEN_WARNINGMSG, Op::WarningMsg, 1, 1},
    {TOKEN_FILECOPY, Op::FileCopy, 2, 2},
    {TOKEN_NAME, Op::Name, 2, 2},
    {TOKEN_OUT, Op::Out, 2, 2},
    {TOKEN_POKE, Op::Poke, 2, 2},
    {TOKEN_POWER, Op::Power, 2, 2},
    {TOKEN_POWERAD, Op::PowerAd, 2, 2},
    {TOKEN_RAISEALARM, Op::RaiseAlarm, 2, 2},
    {TOKEN_SENDREPORT, Op::SendReport, 2, 2},
    {TOKEN_SETDTR, Op::SetDtr, 2, 2},
    {TOKEN_SETRTS, Op::SetRts, 2, 2},
    {TOKEN_SETTIMEOUT, Op::SetTimeout, 2, 2},
    {TOKEN_SHELL, Op::Shell, 2, 2},
    {TOKEN_TURN, Op::Turn, 2, 2},
    {TOKEN_WAITFOR, Op::WaitFor, 2, 2},
    {TOKEN_ADDGROUP, Op::AddGroup, 3, 3},
    {TOKEN_COUNTER, Op::SetCounter, 3, 3},
    {TOKEN_SENDMESSAGE, Op::SendMessage, 5, 5},
    {TOKEN_SENDTAG, Op::SendTag, 6, 6},
    {TOKEN_SETPORT, Op::SetPort, 6, 6},
    {TOKEN_CLEARALARM, Op::ClearAlarm, 0, 2},
    {TOKEN_CLEARALERT, Op::ClearAlert, 0, 2},
    {TOKEN_CONFIGAD, Op::ConfigAd, 2, 5},
    {TOKEN_DIGITAL, Op::SetDigital, 2, 3},
    {TOKEN_INPUT, Op::Input, 2, -1},
    {TOKEN_LOCK, Op::Lock, 0, 3},
    {TOKEN_LOG, Op::Log, 2, -1},
    {TOKEN_RAISEALERT, Op::RaiseAlert, 0, 2},
    {TOKEN_RESETEVENT, Op::ResetEvent, 1, 2},
    {TOKEN_SETEVENT, Op::SetEvent, 1, 2},
    {TOKEN_STARTTASK, Op::StartTask, 2, 5},
    {TOKEN_STOPTASK, Op::StopTask, 1, 2},
    {TOKEN_TROFF, Op::Troff, 0, 1},
    {TOKEN_TRON, Op::Tron, 0, 1},
    {TOKEN_UNLOCK, Op::Unlock, 0, 1},
};

// The token-indexed table is built once, on the first call. A token outside the table or without a
// row gives null, and the caller then tries the other kinds of statement.
const BuiltinStatement* FindStatement(int token) {
    static const auto* table = [] {
        static const BuiltinStatement* byToken[BASIC_TOKEN_TABLE_SIZE] = {};
        for (const auto& s : kStatements) byToken[s.token] = &s;
        return byToken;
    }();
    return token >= 0 && token < BASIC_TOKEN_TABLE_SIZE ? table[token] : nullptr;
}

// Statements without arguments.
Op NoArgumentOp(int token) {
    // Nop means the token is not one of these statements, so Nop cannot itself be emitted this
    // way.
    switch (token) {
    case TOKEN_DISABLEALERT: return Op::DisableAlert;
    case TOKEN_ENABLEALERT: return Op::EnableAlert;
    case TOKEN_REBOOT: return Op::Reboot;
    case TOKEN_RETURN: return Op::Return;
    case TOKEN_STOP: return Op::Stop;
    default: return Op::Nop;
    }
}

}  // namespace

// Function forms come first, then the table's statements whose opcode is at or above
// BASIC_FIRST_EXECUTOR_OPCODE, then the statements that have their own syntax.
std::vector<TBasicCompilerForm> TBasicCompiler::BuiltinForms() {
    std::vector<TBasicCompilerForm> forms;
    FunctionForms(forms);
    for (const auto& s : kStatements)
        if (static_cast<int>(s.op) >= BASIC_FIRST_EXECUTOR_OPCODE) forms.push_back({s.op, false, s.minArgs, s.maxArgs});
    // These three are added without the opcode check, while Return and Stop are left out.
    for (Op op : {Op::DisableAlert, Op::EnableAlert, Op::Reboot}) forms.push_back({op, false, 0, 0});
    // The statements of their own syntax, as their compilers emit them.
    forms.push_back({Op::SetDate, false, 1, 1});     // CompileSetDateTime
    forms.push_back({Op::SetTime, false, 1, 1});
    forms.push_back({Op::SetTag, false, 3, 3});      // CompileSetTag
    forms.push_back({Op::Print, false, 2, 2});       // CompilePrint: the channel and the text
    // These are functions here because each joins the text so far with the next item and leaves
    // the joined text for the next step.
    forms.push_back({Op::Pcomma, true, 2, 2});
    forms.push_back({Op::Psemicolon, true, 2, 2});
    forms.push_back({Op::Pcrlf, true, 1, 1});
    forms.push_back({Op::LineInput, false, 2, 2});   // CompileLineInput
    forms.push_back({Op::Open, false, 5, 5});        // CompileOpen: name, mode, number, assign, no-wait
    forms.push_back({Op::WebServer, false, 1, 3});   // CompileWebServer: the count 1 or 3
    return forms;
}

bool TBasicCompiler::CompileModule() {
    // The module scope lives only during this call, which is why m_pScope is set back to null
    // before returning.
    TBasicScope scope(nullptr);
    m_pScope = &scope;
    m_bFailed = false;
    m_bNewLine = false;
    m_Open.clear();

    *m_pCode = TData();
    m_pProgram->m_Variables.Clear();
    m_pConstants->Clear();
    m_nConstantCount = 0;
    m_ConstantIndex.clear();
    m_pProgram->m_LineTable.assign(2, 0);

    NextToken();
    // The FrameSize opcode and its zero word sit at offset 0, which is where PatchFrameSize(0,
    // ...) writes the module's slot count at the end.
    EmitByte(Op::FrameSize);  // its size is patched at the end
    Room(2);
    EmitBasicWord(*m_pCode, 0);

    // The loop ends when the end of the input is the current token, so that the last
    // statement of a source without a final line end is compiled as well.
    do {
        // Marking each statement's first token gives statements that never mark on their own a
        // place to report.
        Mark();
        CompileStatement();
    } while (!AtEnd() && !m_bFailed);

    EmitByte(Op::Stop);
    // Unresolved labels and routines are reported at the token that is current at the end of the
    // input.
    Mark();
    ResolveLabels();
    CheckUndefinedRoutines(m_ModuleSubs);
    CheckUndefinedRoutines(m_ModuleFunctions);
    PatchFrameSize(0, scope.m_nSlots);
    if (m_pRuntime) m_pRuntime->RaiseFrameSize(scope.m_nSlots);
    m_pScope = nullptr;
    // The code and constants are final: what calls across modules found of them goes.
    NoteBasicLinkChange();
    return !m_bFailed;
}

// Stop tokens are checked before each statement, and the stop token is left current for the caller
// to consume. For example, the IF block stops at ELSE, ELSEIF or END.
void TBasicCompiler::CompileBlock(std::initializer_list<int> stops) {
    while (!AtEnd() && !m_bFailed) {
        for (int s : stops)
            if (m_Token.m_nToken == s) return;
        CompileStatement();
    }
}

void TBasicCompiler::CompileStatement() {
    // Every path after a successful Enter reaches Leave, so the depth count stays balanced.
    if (!Enter()) return;
    // The line table is extended before the statement emits anything, so the line maps to the
    // offset of its first byte.
    ExtendLineTable();
    // A leading integer literal is a line-number label. For example, "10 PRINT 1, x" defines label
    // "10" at the current offset and then compiles PRINT.
    if (Is(TOKEN_INTEGER_LITERAL)) {
        DefineLabel(m_Token.m_strText);
        NextToken();
    }

    const int token = m_Token.m_nToken;
    if (const BuiltinStatement* s = FindStatement(token)) {
        CompileStatementArgs(s->op, s->minArgs, s->maxArgs);
        Leave();
        return;
    }
    if (const Op op = NoArgumentOp(token); op != Op::Nop) {
        // These statements mark their own keyword, so an error from them points at it.
        Mark();
        NextToken();
        EmitByte(op);
        Leave();
        return;
    }
    switch (token) {
    // A colon on its own is an empty statement.
    case TOKEN_COLON: NextToken(); break;
    case TOKEN_IDENTIFIER: {
        Mark();
        const CString name = m_Token.m_strText;
        NextToken();
        // A name followed by a colon defines a label, so "again:" defines "again"; anything else
        // must be an assignment.
        if (Accept(TOKEN_COLON)) {
            DefineLabel(name);
        } else {
            CompileAssignment(name, false);
        }
        break;
    }
    case TOKEN_DATE: CompileSetDateTime(Op::SetDate); break;
    case TOKEN_TIME: CompileSetDateTime(Op::SetTime); break;
    case TOKEN_MID: CompileSetMid(); break;
    case TOKEN_TAG: CompileSetTag(); break;
    case TOKEN_PRINT: CompilePrint(); break;
    case TOKEN_LINE: CompileLineInput(); break;
    case TOKEN_OPEN: CompileOpen(); break;
    case TOKEN_SEEK: CompileSeek(); break;
    case TOKEN_IF: CompileIf(); break;
    case TOKEN_SELECT: CompileSelect(); break;
    case TOKEN_WHILE: CompileWhile(); break;
    case TOKEN_DO: CompileDo(); break;
    case TOKEN_FOR: CompileFor(); break;
    case TOKEN_EXIT: CompileExit(); break;
    case TOKEN_GOTO: CompileGoto(Op::Jmp); break;
    case TOKEN_GOSUB: CompileGoto(Op::Gosub); break;
    case TOKEN_ON: CompileOn(); break;
    case TOKEN_RESUME: CompileResume(); break;
    case TOKEN_SUB:
    case TOKEN_FUNCTION: CompileRoutine(false); break;
    case TOKEN_PUBLIC:
        NextToken();
        // After PUBLIC only SUB, FUNCTION or DECLARE may follow.
        if (Is(TOKEN_SUB) || Is(TOKEN_FUNCTION)) {
            CompileRoutine(true);
        } else if (Is(TOKEN_DECLARE)) {
            CompileDeclare(true);
        } else {
            ErrorAtToken(L"found PUBLIC expected DECLARE|SUB|FUNCTION");
        }
        break;
    case TOKEN_DECLARE: CompileDeclare(false); break;
    case TOKEN_CALL: CompileCall(); break;
    case TOKEN_CONST: CompileConst(false); break;
    case TOKEN_STATIC: CompileStatic(); break;
    case TOKEN_DIM: CompileDim(); break;
    case TOKEN_WEBSERVER: CompileWebServer(); break;
    default: ErrorAtToken(L"statement expected"); break;
    }
    Leave();
}

// The mark is saved because CompileVariableReference may move it; it is restored so that a missing
// "=" is reported at the name.
void TBasicCompiler::CompileAssignment(const CString& name, bool isStatic) {
    const CString markText = m_strMarkText;
    const int markLine = m_nMarkLine, markColumn = m_nMarkColumn;
    CompileVariableReference(&name, isStatic);
    if (Accept(TOKEN_EQ)) {
        CompileExpression();
        EmitByte(Op::Pop);
    } else if (isStatic) {
        // A STATIC without an initializer drops the reference it pushed.
        EmitOp(Op::Drop, 1);
    } else {
        m_strMarkText = markText;
        m_nMarkLine = markLine;
        m_nMarkColumn = markColumn;
        ReportError(L"unknown statement, or missing \"=\"");
    }
}

// Reads expressions on the same line until a colon, a line end, a missing separator or maxArgs.
// For a range, the count is pushed after the arguments: "LOG a, b, c" emits a, b, c, Const 3, then
// Log. A fixed-count statement such as "SLEEP 5" emits 5 and Sleep, with no count.
void TBasicCompiler::CompileStatementArgs(Op op, int minArgs, int maxArgs) {
    Mark();
    NextToken();
    // NAME separates its two arguments with AS, as in NAME a AS b.
    const int separator = op == Op::Name ? TOKEN_AS : TOKEN_COMMA;
    int count = 0;
    if (maxArgs != 0) {
        while (SameLine() && !Is(TOKEN_COLON) && !m_bFailed) {
            CompileExpression();
            ++count;
            if (!Accept(separator)) break;
            // The unsigned compare turns -1 (any number) into the largest value, so it never ends
            // the loop.
            if (static_cast<uint32_t>(count) >= static_cast<uint32_t>(maxArgs)) break;
        }
    }
    if (count < minArgs) ReportFormat(L"statement passed %d parameters, expected %d", count, minArgs);
    if (minArgs != maxArgs) EmitInteger(count);
    EmitByte(op);
}

// Compiles DATE = expression or TIME = expression into the expression followed by the opcode.
void TBasicCompiler::CompileSetDateTime(Op op) {
    NextToken();
    if (!Accept(TOKEN_EQ)) {
        ErrorAtToken(L"= expected");
        return;
    }
    CompileExpression();
    EmitByte(op);
}

// Compiles MID(variable, start[, length]) = value. It pushes the reference, the start, the length
// (-1 when it is missing) and the value, then emits SetMid.
void TBasicCompiler::CompileSetMid() {
    NextToken();
    if (!Accept(TOKEN_LPAREN)) {
        ErrorAtToken(L"MID statement missing \"(\"");
        return;
    }
    CompileVariableReference();
    if (!Accept(TOKEN_COMMA)) {
        ErrorAtToken(L"Comma expected");
        return;
    }
    CompileExpression();
    if (Accept(TOKEN_COMMA)) {
        CompileExpression();
    } else {
        EmitInteger(-1);
    }
    if (!Accept(TOKEN_RPAREN)) {
        ErrorAtToken(L"MID statement missing \")\"");
        return;
    }
    if (!Accept(TOKEN_EQ)) {
        ErrorAtToken(L"= expected");
        return;
    }
    CompileExpression();
    EmitByte(Op::SetMid);
}

// Compiles TAG(expression[, expression]) = value, pushing 0 when the second expression is missing.
void TBasicCompiler::CompileSetTag() {
    NextToken();
    if (!Accept(TOKEN_LPAREN)) {
        ErrorAtToken(L"TAG statement missing \"(\"");
        return;
    }
    CompileExpression();
    if (Accept(TOKEN_COMMA)) {
        CompileExpression();
    } else {
        EmitInteger(0);
    }
    if (!Accept(TOKEN_RPAREN)) {
        ErrorAtToken(L"TAG statement missing \")\"");
        return;
    }
    if (!Accept(TOKEN_EQ)) {
        ErrorAtToken(L"= expected");
        return;
    }
    CompileExpression();
    EmitByte(Op::SetTag);
}

void TBasicCompiler::CompilePrintItem(bool first) {
    // TAB(n) and SPC(n) are known by their word.
    if (Is(TOKEN_IDENTIFIER) && (m_Token.m_strText.Compare(L"TAB") == 0 || m_Token.m_strText.Compare(L"SPC") == 0)) {
        const bool tab = m_Token.m_strText.Compare(L"TAB") == 0;
        // A TAB that opens the list counts from the start of the line, not from the channel's
        // text below it.
        if (tab && first) EmitConstant(TBasicValue(""));
        CompileFunctionArgs(tab ? Op::Ptab : Op::Pspc, 1, 1);
        // Psemicolon joins the empty string with the TAB result, so that one text value follows
        // the channel, as after any other first item.
        if (tab && first) EmitByte(Op::Psemicolon);
        return;
    }
    CompileExpression();
}

// The channel stays below a text that grows item by item: each separator emits Pcomma or
// Psemicolon to join the text so far with the next item. For example, "PRINT 1, a; b" emits 1, a,
// b, Psemicolon, Pcrlf, Print.
void TBasicCompiler::CompilePrint() {
    NextToken();
    CompileExpression();  // the channel
    // A channel with no items prints an empty line.
    if (!SameLine() || !Accept(TOKEN_COMMA)) {
        EmitConstant(TBasicValue(""));
        EmitByte(Op::Pcrlf);
        EmitByte(Op::Print);
        return;
    }
    CompilePrintItem(true);
    bool trailing = false;
    while (SameLine() && (Is(TOKEN_COMMA) || Is(TOKEN_SEMICOLON)) && !m_bFailed) {
        const bool comma = Is(TOKEN_COMMA);
        NextToken();
        if (!SameLine()) {
            // A separator at the end of the line: no line end is printed.
            if (comma) {
                // A trailing comma still joins an empty item through Pcomma, while a trailing
                // semicolon adds nothing.
                EmitConstant(TBasicValue(""));
                EmitByte(Op::Pcomma);
            }
            trailing = true;
            break;
        }
        CompilePrintItem();
        EmitByte(comma ? Op::Pcomma : Op::Psemicolon);
    }
    if (!trailing) EmitByte(Op::Pcrlf);
    EmitByte(Op::Print);
}

void TBasicCompiler::CompileLineInput() {
    NextToken();
    // INPUT stays current, so CompileStatementArgs consumes it as the keyword and then reads two
    // arguments.
    if (!Is(TOKEN_INPUT)) {
        ErrorAtToken(L"LINE INPUT expected");
        return;
    }
    CompileStatementArgs(Op::LineInput, 2, 2);
}

// Compiles OPEN name [FOR mode] AS number|variable [NOWAIT]. It pushes the name, the mode, the
// number or the reference, a flag (0 for a literal number, 1 for a reference) and the NOWAIT flag:
// five values, matching the Open form.
void TBasicCompiler::CompileOpen() {
    NextToken();
    CompileExpression();
    int mode = 0;
    if (Accept(TOKEN_FOR)) {
        static const wchar_t* const kModes[] = {L"BINARY", L"INPUT", L"OUTPUT", L"APPEND", L"LOG"};
        mode = -1;
        for (int i = 0; i < 5; ++i)
            if (m_Token.m_strText.Compare(kModes[i]) == 0) mode = i;
        if (mode < 0) {
            ErrorAtToken(L"found FOR expected INPUT|OUTPUT|APPEND|LOG");
            return;
        }
        NextToken();
    }
    EmitInteger(mode);
    if (m_Token.m_strText.Compare(L"AS") != 0) {
        ErrorAtToken(L"AS expected");
        return;
    }
    NextToken();
    // A literal channel number is pushed as a constant; anything else is compiled as a variable
    // reference.
    if (Is(TOKEN_INTEGER_LITERAL)) {
        EmitConstant(m_Token.m_Value);
        EmitInteger(0);
        NextToken();
    } else {
        CompileVariableReference();
        EmitInteger(1);
    }
    if (SameLine() && m_Token.m_strText.Compare(L"NOWAIT") == 0) {
        NextToken();
        EmitInteger(1);
    } else {
        EmitInteger(0);
    }
    EmitByte(Op::Open);
}

// Compiles SEEK channel, TOP|BOTTOM|NEXT|PREV|position. A word pushes its place 1 to 4 followed by
// 0, so "SEEK 1, NEXT" pushes 1, 3, 0. A position pushes 0 followed by the expression.
void TBasicCompiler::CompileSeek() {
    NextToken();
    CompileExpression();
    if (!Accept(TOKEN_COMMA)) {
        ErrorAtToken(L"Comma expected");
        return;
    }
    static const wchar_t* const kPlaces[] = {L"TOP", L"BOTTOM", L"NEXT", L"PREV"};
    int place = 0;
    for (int i = 0; i < 4; ++i)
        if (m_Token.m_strText.Compare(kPlaces[i]) == 0) place = i + 1;
    if (place > 0) {
        NextToken();
        EmitInteger(place);
        EmitInteger(0);
    } else {
        EmitInteger(0);
        CompileExpression();
    }
    EmitByte(Op::Seek);
}

void TBasicCompiler::CompileIf() {
    NextToken();
    CompileExpression();
    if (!Accept(TOKEN_THEN)) ErrorAtToken(L"IF statement is missing a THEN");

    // Tokens after THEN on the same line select the single-line form; a line end after THEN
    // selects the block form.
    if (SameLine()) {
        // Single-line form: the statements up to the line end, ELSE and its statements.
        const int skip = EmitForwardBranch(Op::JmpFalse);
        CompileStatement();
        bool elseFollows = false;
        // Colons separate the THEN statements, and a colon followed by ELSE ends them.
        while (SameLine() && Is(TOKEN_COLON) && !m_bFailed) {
            NextToken();
            if (Is(TOKEN_ELSE)) {
                elseFollows = true;
                break;
            }
            CompileStatement();
        }
        // ELSE may also follow the last THEN statement without a colon.
        if (elseFollows || (SameLine() && Is(TOKEN_ELSE))) {
            NextToken();
            // The THEN part jumps over the ELSE part, and the false branch lands at the ELSE
            // part's start.
            const int end = EmitForwardBranch(Op::Jmp);
            PatchBranch(skip, Here());
            CompileStatement();
            while (SameLine() && Is(TOKEN_COLON) && !m_bFailed) {
                NextToken();
                CompileStatement();
            }
            PatchBranch(end, Here());
        } else {
            PatchBranch(skip, Here());
        }
        return;
    }

    // ends collects the jumps from the end of each branch body to after END IF; next is the false
    // branch of the latest condition.
    std::vector<int32_t> ends;
    int next = EmitForwardBranch(Op::JmpFalse);
    CompileBlock({TOKEN_ELSE, TOKEN_ELSEIF, TOKEN_END});
    while (Is(TOKEN_ELSEIF) && !m_bFailed) {
        NextToken();
        // The body before each ELSEIF jumps to the end, and the previous condition's false branch
        // lands on this condition.
        ends.push_back(EmitForwardBranch(Op::Jmp));
        PatchBranch(next, Here());
        CompileExpression();
        if (!Accept(TOKEN_THEN)) ErrorAtToken(L"ELSEIF statement is missing a) {");
        next = EmitForwardBranch(Op::JmpFalse);
        CompileBlock({TOKEN_ELSE, TOKEN_ELSEIF, TOKEN_END});
    }
    if (Accept(TOKEN_ELSE)) {
        ends.push_back(EmitForwardBranch(Op::Jmp));
        PatchBranch(next, Here());
        // ELSE has taken the last false branch, so nothing is left for END IF to patch.
        next = -1;
        CompileBlock({TOKEN_END});
    }
    Mark();
    if (Accept(TOKEN_END) && SameLine() && Is(TOKEN_IF)) {
        NextToken();
    } else {
        ReportError(L"END IF expected");
    }
    // Without an ELSE, the last condition's false branch lands after END IF.
    if (next >= 0) PatchBranch(next, Here());
    for (int32_t at : ends) PatchBranch(at, Here());
}

void TBasicCompiler::CompileSelect() {
    NextToken();
    if (!Accept(TOKEN_CASE)) ErrorAtToken(L"SELECT CASE expected");
    // Labels inside the SELECT are resolved at its end and are not visible outside it.
    TLabelMap labels;
    TLabelMap* outerLabels = m_pScope->m_pLabels;
    m_pScope->m_pLabels = &labels;
    m_Open.push_back(OpenConstruct{Construct::Select, {}});

    // Each CASE test compares a Dup copy of the selector, so the original stays on the stack until
    // the Drop at the end.
    CompileExpression();  // the selector stays on the stack until the end
    int firstExit = -1;
    while ((Is(TOKEN_CASE) || Is(TOKEN_ELSE)) && !m_bFailed) {
        const bool elseAlone = Is(TOKEN_ELSE);
        NextToken();
        // CASE ELSE, or ELSE alone, takes everything up to END.
        if (elseAlone || Accept(TOKEN_ELSE)) {
            CompileBlock({TOKEN_END});
            break;
        }
        int toBody = -1;
        std::vector<int32_t> failed;
        for (;;) {
            // The failed tests of the previous alternative land on this alternative's test.
            for (int32_t at : failed) PatchBranch(at, Here());
            failed.clear();
            EmitByte(Op::Dup);
            CompileExpression();
            if (Accept(TOKEN_TO)) {
                EmitByte(Op::Ge);
                // A selector below the lower bound fails at once, without testing the upper bound.
                failed.push_back(EmitForwardBranch(Op::JmpFalse));
                EmitByte(Op::Dup);
                CompileExpression();
                EmitByte(Op::Le);
            } else {
                EmitByte(Op::Eq);
            }
            failed.push_back(EmitForwardBranch(Op::JmpFalse));
            if (m_bFailed || !Accept(TOKEN_COMMA)) break;
            // The first alternative's pass jumps forward to the body; later ones jump to that same
            // Jmp instruction. For "CASE 1, 2, 3": 1 takes the forward Jmp, 2 jumps to that Jmp,
            // and 3 falls into the body directly.
            if (toBody < 0) {
                toBody = EmitForwardBranch(Op::Jmp);
            } else {
                EmitBranch(Op::Jmp, toBody);
            }
        }
        if (toBody >= 0) PatchBranch(toBody, Here());
        CompileBlock({TOKEN_CASE, TOKEN_ELSE, TOKEN_END});
        if (firstExit < 0) {
            // Later bodies jump to the first body's exit Jmp, which is patched to the end, so they
            // reach the end through it.
            firstExit = EmitForwardBranch(Op::Jmp);
        } else {
            EmitBranch(Op::Jmp, firstExit);
        }
        // The last alternative's failed tests skip this body and its exit jump to reach the next
        // CASE.
        for (int32_t at : failed) PatchBranch(at, Here());
    }

    Mark();
    if (Accept(TOKEN_END) && SameLine() && Is(TOKEN_SELECT)) {
        NextToken();
    } else {
        ReportError(L"END SELECT expected after SELECT CASE");
    }
    if (firstExit >= 0) PatchBranch(firstExit, Here());
    for (int32_t at : m_Open.back().exits) PatchBranch(at, Here());
    m_Open.pop_back();
    // Every path through the SELECT passes this Drop, which removes the selector.
    EmitOp(Op::Drop, 1);
    // The SELECT's labels are resolved before the outer label map is restored.
    ResolveLabels();
    m_pScope->m_pLabels = outerLabels;
}

void TBasicCompiler::CompileWhile() {
    NextToken();
    // WHILE is not pushed on m_Open, so an EXIT inside it targets the enclosing DO or FOR and
    // drops nothing for the WHILE.
    const int top = Here();
    CompileExpression();
    const int end = EmitForwardBranch(Op::JmpFalse);
    CompileBlock({TOKEN_WEND});
    Accept(TOKEN_WEND);
    EmitBranch(Op::Jmp, top);
    PatchBranch(end, Here());
}

void TBasicCompiler::CompileDo() {
    NextToken();
    m_Open.push_back(OpenConstruct{Construct::Do, {}});
    const int top = Here();
    // DO WHILE leaves through JmpFalse and DO UNTIL through JmpTrue. Both leave through an exit
    // that is patched after the loop, like an EXIT DO.
    if (SameLine() && Accept(TOKEN_WHILE)) {
        CompileExpression();
        m_Open.back().exits.push_back(EmitForwardBranch(Op::JmpFalse));
    } else if (SameLine() && Accept(TOKEN_UNTIL)) {
        CompileExpression();
        m_Open.back().exits.push_back(EmitForwardBranch(Op::JmpTrue));
    }
    CompileBlock({TOKEN_LOOP, TOKEN_END});
    // END LOOP jumps back unconditionally. LOOP WHILE jumps back when the condition is true and
    // LOOP UNTIL when it is false; a bare LOOP is reported.
    if (Accept(TOKEN_END)) {
        if (Accept(TOKEN_LOOP)) {
            EmitBranch(Op::Jmp, top);
        } else {
            ErrorAtToken(L"DO loop missing END LOOP");
        }
    } else if (Accept(TOKEN_LOOP)) {
        if (Accept(TOKEN_WHILE)) {
            CompileExpression();
            EmitBranch(Op::JmpTrue, top);
        } else if (Accept(TOKEN_UNTIL)) {
            CompileExpression();
            EmitBranch(Op::JmpFalse, top);
        } else {
            ErrorAtToken(L"Found LOOP expected LOOP WHILE or LOOP UNTIL");
        }
    } else {
        ErrorAtToken(L"DO loop missing END LOOP");
    }
    for (int32_t at : m_Open.back().exits) PatchBranch(at, Here());
    m_Open.pop_back();
}

// Pushes the variable reference, the start, the limit and the step (1 when STEP is missing): four
// entries. The Bound at the top has its branch patched to after the loop, and NEXT jumps back to
// the Bound.
void TBasicCompiler::CompileFor() {
    NextToken();
    TLabelMap labels;
    TLabelMap* outerLabels = m_pScope->m_pLabels;
    m_pScope->m_pLabels = &labels;
    m_Open.push_back(OpenConstruct{Construct::For, {}});

    // The variable's text is kept so that a name after NEXT can be checked against it.
    const CString variable = m_Token.m_strText;
    CompileVariableReference();
    if (!Accept(TOKEN_EQ)) ErrorAtToken(L"FOR statement missing \"=\"");
    CompileExpression();
    if (!Accept(TOKEN_TO)) ErrorAtToken(L"FOR loop is missing TO");
    CompileExpression();
    if (Accept(TOKEN_STEP)) {
        CompileExpression();
    } else {
        EmitInteger(1);
    }
    const int top = Here();
    m_Open.back().exits.push_back(EmitForwardBranch(Op::Bound));
    CompileBlock({TOKEN_NEXT});
    Mark();
    if (!Accept(TOKEN_NEXT)) {
        ReportError(L"NEXT expected");
    } else if (SameLine() && Is(TOKEN_IDENTIFIER)) {
        if (m_Token.m_strText.Compare(variable.c_str()) != 0) {
            ErrorAtToken(L"FOR does not match NEXT");
        } else {
            NextToken();
            // An index list after the name is skipped by counting parentheses, so "NEXT a(i(2))"
            // skips "(i(2))".
            if (Is(TOKEN_LPAREN)) {
                int depth = 0;
                do {
                    if (Is(TOKEN_LPAREN)) ++depth;
                    if (Is(TOKEN_RPAREN)) --depth;
                    NextToken();
                } while (depth > 0 && !AtEnd());
            }
        }
    }
    EmitBranch(Op::Jmp, top);
    for (int32_t at : m_Open.back().exits) PatchBranch(at, Here());
    m_Open.pop_back();
    ResolveLabels();
    m_pScope->m_pLabels = outerLabels;
}

void TBasicCompiler::CompileExit() {
    Mark();
    NextToken();
    if (!SameLine()) {
        ReportError(L"EXIT DO|FOR|FUNCTION|SUB expected");
        return;
    }
    // EXIT FUNCTION and EXIT SUB emit Ret alone.
    if (Is(TOKEN_FUNCTION) || Is(TOKEN_SUB)) {
        NextToken();
        EmitByte(Op::Ret);
        return;
    }
    const bool isDo = Is(TOKEN_DO);
    if (!isDo && !Is(TOKEN_FOR)) {
        ReportError(L"EXIT DO|FOR|FUNCTION|SUB expected");
        return;
    }
    // Leaving a FOR or a SELECT drops what it keeps on the stack: the FOR's four entries, the
    // SELECT's selector.
    const Construct wanted = isDo ? Construct::Do : Construct::For;
    int drop = 0;
    int i = static_cast<int>(m_Open.size()) - 1;
    // Searches the open constructs from the innermost, adding 4 for each FOR and 1 for each SELECT
    // passed. For example, EXIT DO from a SELECT inside a FOR inside a DO drops 1 + 4 = 5.
    for (; i >= 0 && m_Open[static_cast<size_t>(i)].kind != wanted; --i)
        drop += m_Open[static_cast<size_t>(i)].kind == Construct::For ? 4 : m_Open[static_cast<size_t>(i)].kind == Construct::Select ? 1 : 0;
    if (i < 0) {
        ReportError(isDo ? L"EXIT DO outside of a DO loop" : L"EXIT FOR outside of a FOR loop");
        return;
    }
    NextToken();
    // EXIT FOR's jump lands where the FOR's own exits land, so the FOR's own four entries are
    // dropped here too.
    if (!isDo) drop += 4;
    if (drop > 0) EmitOp(Op::Drop, static_cast<uint32_t>(drop));
    m_Open[static_cast<size_t>(i)].exits.push_back(EmitForwardBranch(Op::Jmp));
}

// The current token's text is taken as the label name, whatever kind of token it is, so numbers
// and identifiers both work.
CString TBasicCompiler::TakeLabelName() {
    const CString name = m_Token.m_strText;
    NextToken();
    return name;
}

void TBasicCompiler::CompileGoto(Op op) {
    NextToken();
    EmitLabelBranch(op, TakeLabelName());
}

void TBasicCompiler::CompileOn() {
    NextToken();
    if (Accept(TOKEN_ERROR)) {
        if (Accept(TOKEN_GOTO)) {
            // Only the literal text "0" turns error handling off; any other spelling is taken as a
            // label name.
            if (Is(TOKEN_INTEGER_LITERAL) && m_Token.m_Value.IsInteger() && m_Token.m_Value.GetInteger() == 0 &&
                m_Token.m_strText.Compare(L"0") == 0) {
                NextToken();
                EmitByte(Op::OnErrOff);
            } else {
                EmitLabelBranch(Op::OnErrJmp, TakeLabelName());
            }
        } else if (Accept(TOKEN_RESUME)) {
            if (Accept(TOKEN_NEXT)) {
                EmitByte(Op::OnErrResume);
            } else {
                ErrorAtToken(L"expected RESUME NEXT");
            }
        } else {
            ErrorAtToken(L"expected ON ERROR GOTO");
        }
        return;
    }

    CompileExpression();
    const bool gosub = Is(TOKEN_GOSUB);
    if (!gosub && !Is(TOKEN_GOTO)) {
        ErrorAtToken(L"expected ON GOSUB or GOTO");
        return;
    }
    NextToken();
    std::vector<int32_t> ends;
    // Compares a copy of the selector with 1, 2, and so on in turn. For "ON k GOSUB a, b" with k =
    // 2, test 1 fails, test 2 matches, the selector is dropped and b is called.
    int k = 0;
    do {
        EmitByte(Op::Dup);
        EmitInteger(++k);
        EmitByte(Op::Eq);
        const int next = EmitForwardBranch(Op::JmpFalse);
        // The selector is dropped before branching, because a GOTO leaves the construct for good.
        EmitOp(Op::Drop, 1);
        if (gosub) {
            EmitLabelBranch(Op::Gosub, TakeLabelName());
            // After the GOSUB returns, this jump skips the final Drop, since the selector is
            // already gone.
            ends.push_back(EmitForwardBranch(Op::Jmp));
        } else {
            EmitLabelBranch(Op::Jmp, TakeLabelName());
        }
        PatchBranch(next, Here());
    } while (!m_bFailed && Accept(TOKEN_COMMA));
    // This is reached only when no number matched, and it removes the selector.
    EmitOp(Op::Drop, 1);
    for (int32_t at : ends) PatchBranch(at, Here());
}

void TBasicCompiler::CompileResume() {
    NextToken();
    if (SameLine() && Accept(TOKEN_NEXT)) {
        // RESUME NEXT is a Resume whose target is -1; RESUME label branches to the label, and a
        // bare RESUME is reported.
        EmitBranch(Op::Resume, -1);
    } else if (SameLine() && (Is(TOKEN_IDENTIFIER) || Is(TOKEN_INTEGER_LITERAL))) {
        EmitLabelBranch(Op::Resume, TakeLabelName());
    } else {
        ErrorAtToken(L"expected RESUME NEXT or RESUME label");
    }
}
