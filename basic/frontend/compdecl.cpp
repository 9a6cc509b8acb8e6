// Routines and declarations: SUB and FUNCTION definitions (their code inline behind a Jmp over
// it), DECLARE of routines (also of library functions) and of tags, CALL, CONST, STATIC, DIM and
// WEBSERVER. PUBLIC routines and STATIC names go into the run-time's tables.
#include "basic/frontend/compiler.h"

#include "base/services/dctag.h"
#include "base/services/paths.h"
#include "basic/backend/basictag.h"
#include "platform/files/module.h"

using Op = EBasicOpcodes;

// Compiles the statements that define or declare routines, constants and variables; each method
// starts on its keyword and leaves the token after the statement. A routine body swaps in a fresh
// TBasicScope and an empty list of open constructs, compiles up to END, then restores both, so
// names declared inside become slots of that routine's frame. DECLARE enters a routine with no
// entry point, into the module tables or, for PUBLIC and LIB kinds, the run-time's tables; for LIB
// it loads the library through FindLibraryFunction. CALL and WEBSERVER find routines only by
// looking them up in those same tables.
void TBasicCompiler::CompileRoutine(bool isPublic) {
    const bool function = Is(TOKEN_FUNCTION);
    if (m_pScope->m_pParent) {
        // Its module variables would be the slots of the routine around it.
        ErrorAtToken(L"SUB or FUNCTION inside another SUB or FUNCTION");
        return;
    }
    // The scope lives on this stack frame, so m_pScope must point back to outer before the method
    // ends; the early return above happens before it is changed.
    TBasicScope scope(m_pScope);
    TBasicScope* outer = m_pScope;
    m_pScope = &scope;
    // An EXIT DO or EXIT FOR in the routine never leaves it.
    std::vector<OpenConstruct> outerOpen;
    outerOpen.swap(m_Open);

    NextToken();
    Mark();
    const CString name = m_Token.m_strText;
    if (Is(TOKEN_IDENTIFIER)) {
        NextToken();
    } else {
        ReportError(L"identifier expected");
    }
    // The FUNCTION's own name is declared as a local ahead of the parameters, so inside the body
    // the name is a variable of the frame.
    if (function) DeclareLocal(name);

    // Each parameter becomes a local in order, and params is passed as both minimum and maximum,
    // so a defined routine takes exactly that many arguments.
    int params = 0;
    if (Accept(TOKEN_LPAREN)) {
        do {
            if (!Is(TOKEN_IDENTIFIER)) {
                ErrorAtToken(L"parameter expected");
                break;
            }
            DeclareLocal(m_Token.m_strText);
            ++params;
            NextToken();
        } while (Accept(TOKEN_COMMA));
        if (!Accept(TOKEN_RPAREN)) ErrorAtToken(L"\")\" expected");
    }

    // The body is compiled inline where it is defined; this Jmp is patched below to the code after
    // Ret, so running the surrounding code skips over the body.
    const int after = EmitForwardBranch(Op::Jmp);
    const int entry = Here();
    // The FrameSize operand is written as 0 and patched once the body is compiled, because only
    // then is the number of locals known, DIMs and implicit variables included.
    EmitByte(Op::FrameSize);
    Room(2);
    EmitBasicWord(*m_pCode, 0);
    const int kind = function ? (isPublic ? SYMBOL_PUBLIC_FUNCTION : SYMBOL_MODULE_FUNCTION)
                              : (isPublic ? SYMBOL_PUBLIC_SUB : SYMBOL_MODULE_SUB);
    EnterRoutine(name, kind, params, params, entry);
    // A SUB whose name matches one of the four event names, ignoring case, stores its entry in
    // m_EventSubs at the same index; a later definition with that name overwrites it.
    if (!function) {
        for (int i = 0; i < 4; ++i)
            if (name.CompareNoCase(g_szBasicEventSubs[i]) == 0) m_pProgram->m_EventSubs[i] = entry;
    }

    CompileBlock({TOKEN_END});
    Accept(TOKEN_END);
    EmitByte(Op::Ret);
    // Patched only after the whole body and its Ret, so scope.m_nSlots counts every local the body
    // declared.
    PatchFrameSize(entry, scope.m_nSlots);
    PatchBranch(after, Here());
    Mark();
    if (SameLine() && Is(function ? TOKEN_FUNCTION : TOKEN_SUB)) {
        NextToken();
    } else {
        ReportError(function ? L"END FUNCTION expected" : L"END SUB expected");
    }
    // Labels are resolved while the routine's scope is still current, before outer is restored.
    ResolveLabels();
    if (m_pRuntime) m_pRuntime->RaiseFrameSize(scope.m_nSlots);
    m_pScope = outer;
    m_Open.swap(outerOpen);
}

void TBasicCompiler::CompileDeclare(bool isPublic) {
    NextToken();
    if (Is(TOKEN_TAG)) {
        CompileDeclareTag();
        return;
    }
    const bool function = Is(TOKEN_FUNCTION);
    if (!function && !Is(TOKEN_SUB)) {
        ErrorAtToken(L"DECLARE SUB or FUNCTION expected");
        return;
    }
    NextToken();
    if (!Is(TOKEN_IDENTIFIER)) {
        ErrorAtToken(L"identifier expected");
        return;
    }
    const CString name = m_Token.m_strText;
    // The export name defaults to the identifier's value text; an ALIAS replaces it.
    CString exportName = m_Token.m_Value.ToText();
    NextToken();

    bool library = false;
    CString libraryName;
    if (Accept(TOKEN_LIB)) {
        if (!Is(TOKEN_STRING_LITERAL)) {
            ErrorAtToken(L"DLL name expected");
            return;
        }
        library = true;
        libraryName = m_Token.m_Value.ToText();
        // Upper-casing makes the m_Libraries key the same however the name is spelled, so
        // "lib.dll" and "LIB.DLL" load only once.
        libraryName.MakeUpper();
        NextToken();
    }
    if (Accept(TOKEN_ALIAS)) {
        if (!Is(TOKEN_STRING_LITERAL)) {
            ErrorAtToken(L"DLL function alias expected");
            return;
        }
        exportName = m_Token.m_Value.ToText();
        NextToken();
    }

    // A trailing ".." sets maxArgs to -1 and ends the list; for example "(a, b, ..)" counts a and
    // b to give min 2, then the ".." gives max -1.
    int minArgs = 0, maxArgs = 0;
    if (Accept(TOKEN_LPAREN)) {
        do {
            if (Accept(TOKEN_DOTDOT)) {
                maxArgs = -1;
                break;
            }
            if (!Is(TOKEN_IDENTIFIER)) {
                ErrorAtToken(L"parameter expected");
                return;
            }
            ++minArgs;
            ++maxArgs;
            NextToken();
        } while (Accept(TOKEN_COMMA));
        if (!Accept(TOKEN_RPAREN)) {
            ErrorAtToken(L"\")\" expected");
            return;
        }
    }

    // Result kinds: 0 INTEGER, 1 DOUBLE, 2 STRING, and 4 for a SUB; a FUNCTION without AS gets 0.
    // Only library routines store this kind.
    int resultKind = function ? 0 : 4;
    if (function && Accept(TOKEN_AS)) {
        if (Is(TOKEN_INTEGER)) {
            resultKind = 0;
        } else if (Is(TOKEN_DOUBLE)) {
            resultKind = 1;
        } else if (Is(TOKEN_STRING)) {
            resultKind = 2;
        } else {
            ErrorAtToken(L"AS only supports INTEGER|DOUBLE|STRING");
            return;
        }
        NextToken();
    }

    // LIB takes precedence over PUBLIC when choosing the kind.
    const int kind = library ? (function ? SYMBOL_LIBRARY_FUNCTION : SYMBOL_LIBRARY_SUB)
                     : isPublic ? (function ? SYMBOL_PUBLIC_FUNCTION : SYMBOL_PUBLIC_SUB)
                                : (function ? SYMBOL_MODULE_FUNCTION : SYMBOL_MODULE_SUB);
    // Global kinds are those at or above SYMBOL_PUBLIC_FUNCTION in the kind ordering; without a
    // run-time they are dropped silently.
    const bool global = kind >= SYMBOL_PUBLIC_FUNCTION;
    if (global && !m_pRuntime) return;
    const TSymbolMap& map = global ? (function ? m_pRuntime->m_Functions : m_pRuntime->m_Subs)
                                   : (function ? m_ModuleFunctions : m_ModuleSubs);
    if (map.Lookup(name)) return;  // declared before: nothing changes

    void* native = nullptr;
    if (library) {
        // A missing DLL or export is reported, but the routine is still entered, with a null
        // m_pNative.
        native = FindLibraryFunction(libraryName, exportName);
        if (!native) ErrorAtToken(L"DLL or Function not found");
    }
    // Entry -1: the routine is declared here but has no code address yet.
    TSymbol* symbol = EnterRoutine(name, kind, minArgs, maxArgs, -1);
    if (library) {
        symbol->m_pNative = native;
        symbol->m_nResultKind = resultKind;
        // A library routine is also put into the run-time's function or sub array, as a clone at
        // the symbol's index.
        TBasicValue& array = function ? m_pRuntime->m_FunctionArray : m_pRuntime->m_SubArray;
        array.Element(symbol->m_nIndex)->SetObject(symbol->Clone());
    }
}

void TBasicCompiler::CompileDeclareTag() {
    NextToken();
    if (!Is(TOKEN_IDENTIFIER)) {
        ErrorAtToken(L"Tag expected");
        return;
    }
    const CString name = m_Token.m_Value.ToText();
    NextToken();
    // Without parentheses the tag gets 0 values; "DECLARE TAG t(3)" evaluates the constant 3.
    int values = 0;
    if (Accept(TOKEN_LPAREN)) {
        TBasicValue count;
        EvaluateConstant(count);
        values = count.OpInteger();
        if (!Accept(TOKEN_RPAREN)) {
            ErrorAtToken(L"\")\" expected");
            return;
        }
    }
    // The lookup and the creation happen under one write lock on the global tag list; the error is
    // reported only after the lock is released.
    DCTagLock.LockWrite();
    TDCTag* existing = nullptr;
    const bool exists = DCTagList.Lookup(name.c_str(), existing);
    if (!exists) {
        auto tag = std::make_unique<TBasicTag>(m_pProgram, values);
        // made stays valid after the move, because moving the unique_ptr into m_Tags does not move
        // the tag itself.
        TBasicTag* made = tag.get();
        m_pProgram->m_Tags.push_back(std::move(tag));
        made->SetName(name);
    }
    DCTagLock.UnlockWrite();
    if (exists) ErrorAtToken(L"Tag already exists");
}

void TBasicCompiler::CompileCall() {
    NextToken();
    Mark();
    TSymbol* routine = nullptr;
    if (Is(TOKEN_IDENTIFIER)) {
        // Module SUBs are searched before public ones, so a module SUB hides a public SUB with the
        // same name.
        routine = m_ModuleSubs.Lookup(m_Token.m_strText);
        if (!routine && m_pRuntime) routine = m_pRuntime->m_Subs.Lookup(m_Token.m_strText);
    }
    if (!routine) {
        ReportError(L"Subroutine expected");
        return;
    }
    NextToken();
    // Without parentheses the call passes 0 arguments.
    const int count = Is(TOKEN_LPAREN) ? CompileCallArgs() : 0;
    // A wrong count is only reported; the call is still emitted, and the message names only the
    // minimum.
    if (!routine->AcceptsCount(count))
        ReportFormat(L"subroutine passed %d parameters, expected %d", count, routine->m_nMinArgs);
    // The count is emitted after the arguments, as the last value pushed before the call.
    EmitInteger(count);
    EmitRoutineCall(routine, false);
}

void TBasicCompiler::CompileConst(bool isStatic) {
    NextToken();
    Mark();
    if (!Is(TOKEN_IDENTIFIER)) {
        ReportError(L"that name is reserved");
        return;
    }
    const CString name = m_Token.m_strText;
    // Duplicates are checked only in the current scope.
    if (m_pScope->m_Symbols.Lookup(name)) {
        ReportError(L"Constant already declared");
        return;
    }
    NextToken();
    if (!Accept(TOKEN_EQ)) {
        ErrorAtToken(L"Constant definition is missing \"=\"");
        return;
    }
    TBasicValue value;
    // A failed evaluation declares nothing.
    if (!EvaluateConstant(value)) return;
    // STATIC CONST becomes a run-time global holding the value; a plain CONST stores an index into
    // the constant pool as a SYMBOL_CONSTANT of the current scope.
    if (isStatic) {
        if (m_pRuntime) DeclareGlobal(name, value);
        return;
    }
    m_pScope->m_Symbols.Add(name, std::make_unique<TSymbol>(SYMBOL_CONSTANT, AddConstant(value)));
}

void TBasicCompiler::CompileStatic() {
    NextToken();
    if (Is(TOKEN_CONST)) {
        CompileConst(true);
    } else if (Is(TOKEN_IDENTIFIER) && m_pRuntime) {
        Mark();
        const CString name = m_Token.m_strText;
        NextToken();
        CompileAssignment(name, true);
    } else {
        ErrorAtToken(L"found STATIC expected CONST|assignment");
    }
}

void TBasicCompiler::CompileDim() {
    NextToken();
    if (!Is(TOKEN_IDENTIFIER)) {
        ErrorAtToken(L"Variable expected");
        return;
    }
    TSymbol* symbol = nullptr;
    int access = 0;
    // A name that is already visible through LookupVariable is rejected; only one name is declared
    // per DIM.
    if (LookupVariable(m_Token.m_strText, symbol, access)) {
        ErrorAtToken(L"Variable already declared");
        return;
    }
    DeclareLocal(m_Token.m_strText);
    NextToken();
}

void TBasicCompiler::CompileWebServer() {
    NextToken();
    Mark();
    if (!Is(TOKEN_IDENTIFIER) || !m_pRuntime || !m_pRuntime->m_Subs.Lookup(m_Token.m_strText)) {
        ReportError(L"Global subroutine expected");
        return;
    }
    TBasicValue name;
    name.SetString(m_Token.m_strText);
    EmitConstant(name);
    NextToken();
    // "WEBSERVER s" pushes "s" then 1; "WEBSERVER s, a" pushes "s", a, 0, 3; "WEBSERVER s, a, b"
    // pushes "s", a, b, 3.
    if (Accept(TOKEN_COMMA)) {
        CompileExpression();
        if (Accept(TOKEN_COMMA)) {
            CompileExpression();
        } else {
            EmitInteger(0);
        }
        EmitInteger(3);
    } else {
        EmitInteger(1);
    }
    EmitByte(Op::WebServer);
}

void* TBasicCompiler::FindLibraryFunction(const CString& library, const CString& function) {
    // Loaded libraries are cached by name in m_Libraries; a failed load caches nothing and yields
    // null.
    TBasicLibrary* loaded = m_pRuntime->m_Libraries.Lookup(library);
    if (!loaded) {
        // The station's folders first (the flash disk, then "\Windows"), else the name itself,
        // which the platform looks up in "\Windows" only.
        CString path;
        const HMODULE module = LoadLibrary((GetFileMatch(path, library) ? path : library).c_str());
        if (!module) return nullptr;
        auto made = std::make_unique<TBasicLibrary>(module);
        loaded = made.get();
        m_pRuntime->m_Libraries.Add(library, std::move(made));
    }
    return loaded->Find(function);
}
