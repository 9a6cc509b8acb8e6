// The compiler's core: the token cursor, the first-error report, emission with back-patched
// branches, the constant pool, the line table, and the names: scopes, labels and the symbols of
// routines.
#include "basic/frontend/compiler.h"

#include <cmath>
#include <cstring>

#include "base/services/report.h"

// Compiles the lexer's tokens into the program's byte code. It keeps one current token and one
// error mark, and it reports only the first error. Opcodes go straight into the program's code
// buffer. A forward branch is written with a two-byte zero placeholder and patched once its target
// offset is known; this serves labels and module routines that are called before they are defined.
// Literals share entries in the program's constant pool through AddConstant. Names resolve through
// the current scope, then the run-time's globals, then the parent scope. The constructor points
// m_pCode and m_pConstants into the program's own members, so the program must outlive the
// compiler.
TBasicCompiler::TBasicCompiler(TBasicRuntime* runtime, TBasicLexer* lexer, TBasicProgram* program)
    : m_pCode(&program->m_Code),
      m_pConstants(&program->m_Constants),
      m_pRuntime(runtime),
      m_pLexer(lexer),
      m_pProgram(program) {}

TBasicCompiler::~TBasicCompiler() = default;

void TBasicCompiler::OnError(const CString& text) { Report.Error(L"%s", text); }

// ---- token cursor and errors ----

void TBasicCompiler::NextToken() {
    // m_bNewLine is cleared first and set only if line ends are skipped, so SameLine can tell
    // whether the current token starts a new line.
    m_bNewLine = false;
    m_pLexer->NextToken(m_Token);
    // Line-end tokens never become the current token; a run of them is skipped here.
    while (m_Token.m_nToken == TOKEN_EOL) {
        m_bNewLine = true;
        m_pLexer->NextToken(m_Token);
    }
}

// Consumes the current token only when it matches, so a caller can test for optional words without
// losing the token.
bool TBasicCompiler::Accept(int token) {
    if (m_Token.m_nToken != token) return false;
    NextToken();
    return true;
}

// ReportError quotes this saved position, not the token that is current at report time, so callers
// mark the start of a construct before reading into it.
void TBasicCompiler::Mark() {
    m_strMarkText = m_Token.m_strText;
    m_nMarkLine = m_pLexer->GetTokenLine();
    m_nMarkColumn = m_pLexer->GetTokenColumn();
}

void TBasicCompiler::ReportError(const CString& message) {
    // Only the first error is formatted, logged and stored in the run-time; later calls change
    // nothing but the cursor.
    if (!m_bFailed) {
        m_strErrorText.Format(L"Error in Basic program found \"%s\" but %s at pos %d in line %d of file %s.",
                              m_strMarkText, message, m_nMarkColumn, m_nMarkLine, m_pLexer->GetFileName());
        OnError(m_strErrorText);
        if (m_pRuntime) m_pRuntime->m_strLastCompileError = m_strErrorText;
        m_bFailed = true;
    }
    // The cursor always advances, even after the first failure, so a loop that reports on each
    // token still moves toward the end of the input.
    NextToken();
}

void TBasicCompiler::ErrorAtToken(const CString& message) {
    // Unlike a bare ReportError, this points the report at the token that is current now.
    Mark();
    ReportError(message);
}

bool TBasicCompiler::Enter() {
    // The limit is reported only once. A false return means the depth was not raised, so the
    // caller must not call Leave.
    if (m_nDepth >= MaxNesting) {
        // Deeper sources would only run the loader out of stack.
        if (!m_bNestingReported) {
            m_bNestingReported = true;
            ErrorAtToken(L"statements or expressions nested too deeply");
        }
        return false;
    }
    ++m_nDepth;
    return true;
}

// ---- emission ----

void TBasicCompiler::EmitByte(EBasicOpcodes op) {
    Room(1);
    *m_pCode += static_cast<char>(op);
}

void TBasicCompiler::EmitOp(EBasicOpcodes op, uint32_t n) {
    // Reserves the opcode byte plus an amount that grows with n/255; for example n = 600 reserves
    // 2 + 2 = 4 bytes.
    Room(static_cast<int>(n / 255) + 2);
    *m_pCode += static_cast<char>(op);
    EmitBasicCount(*m_pCode, n);
}

void TBasicCompiler::EmitBranch(EBasicOpcodes op, int target) {
    Room(3);
    // EmitBasicJump fails when the target does not fit the jump's encoding; nothing else is done
    // about it here.
    if (!EmitBasicJump(*m_pCode, op, target)) ReportError(L"Resulting branch is much too far");
}

// Writes the opcode and two zero bytes. The returned offset of the opcode is the position that
// PatchBranch later takes.
int TBasicCompiler::EmitForwardBranch(EBasicOpcodes op) {
    Room(3);
    const int at = Here();
    *m_pCode += static_cast<char>(op);
    *m_pCode += '\0';
    *m_pCode += '\0';
    return at;
}

void TBasicCompiler::PatchBranch(int position, int target) {
    if (!PatchBasicJump(*m_pCode, position, target)) ReportError(L"Resulting branch is much too far");
}

// The slot count is the 16-bit word that follows the FrameSize opcode at position; a count above
// 65535 is reported.
void TBasicCompiler::PatchFrameSize(int position, int slots) {
    if (slots > 65535) ReportError(L"Too many variables have been allocated");
    PatchBasicWord(*m_pCode, position + 1, static_cast<uint16_t>(slots));
}

// The key of a pool entry: equal keys for values that the value type calls equal (and of one
// kind); empty for values that are looked for one by one.
static std::string ConstantKey(const TBasicValue& v) {
    // The type byte comes first, so an Integer 1 and a Double 1.0 never share a key.
    std::string key(1, static_cast<char>(v.GetType()));
    switch (v.GetType()) {
    case EBasicValueTypes::Integer: {
        const int n = v.GetInteger();
        key.append(reinterpret_cast<const char*>(&n), sizeof n);
        return key;
    }
    case EBasicValueTypes::Double: {
        double d = v.GetDouble();
        if (std::isnan(d)) return std::string();  // equal to nothing, itself included
        if (d == 0.0) d = 0.0;                     // -0.0 equals 0.0
        key.append(reinterpret_cast<const char*>(&d), sizeof d);
        return key;
    }
    case EBasicValueTypes::String:
        // The string's contents follow the type byte, so strings with the same contents share one
        // key.
        key.append(v.GetString()(), static_cast<size_t>(v.GetString().GetLength()));
        return key;
    // Any other type gets an empty key and is searched for value by value in AddConstant.
    default:
        return std::string();
    }
}

// A keyed value is found with one hash lookup. A value with an empty key is found by a linear scan
// that compares type and TBasicValue::Equal. For example, adding the integer 7 twice returns the
// same index both times.
int TBasicCompiler::AddConstant(const TBasicValue& value) {
    const std::string key = ConstantKey(value);
    if (!key.empty()) {
        auto it = m_ConstantIndex.find(key);
        if (it != m_ConstantIndex.end()) return it->second;
    } else if (!(value.IsDouble() && std::isnan(value.GetDouble()))) {
        for (int i = 0; i < m_nConstantCount; ++i) {
            const TBasicValue& c = m_pConstants->ElementRef(i);
            if (c.GetType() == value.GetType() && TBasicValue::Equal(c, value)) return i;
        }
    }
    // The next index is m_nConstantCount. CompileModule clears it together with the pool and the
    // key index, so the three stay in step.
    const int index = m_nConstantCount++;
    m_pConstants->Element(index)->Assign(value);
    if (!key.empty()) m_ConstantIndex.emplace(key, index);
    return index;
}

void TBasicCompiler::EmitConstant(const TBasicValue& value) {
    EmitOp(EBasicOpcodes::Const, static_cast<uint32_t>(AddConstant(value)));
}

void TBasicCompiler::ExtendLineTable() {
    const size_t line = static_cast<size_t>(m_pLexer->GetTokenLine());
    while (m_pProgram->m_LineTable.size() < line + 1) m_pProgram->m_LineTable.push_back(Here());
}

// ---- names and scopes ----

bool TBasicCompiler::LookupVariable(const CString& name, TSymbol*& symbol, int& access) const {
    // The order matters: a run-time global hides a module variable of the same name when it is
    // used inside a routine.
    if ((symbol = m_pScope->m_Symbols.Lookup(name)) != nullptr) {
        access = symbol->m_nKind;
        return true;
    }
    if (m_pRuntime && (symbol = m_pRuntime->m_Variables.Lookup(name)) != nullptr) {
        access = SYMBOL_GLOBAL;
        return true;
    }
    if (m_pScope->m_pParent && (symbol = m_pScope->m_pParent->m_Symbols.Lookup(name)) != nullptr) {
        // A parent-scope constant stays a constant; every other parent symbol is reached through
        // the module frame.
        access = symbol->m_nKind == SYMBOL_CONSTANT ? SYMBOL_CONSTANT : SYMBOL_MODULE_VARIABLE;
        return true;
    }
    return false;
}

TSymbol* TBasicCompiler::DeclareLocal(const CString& name) {
    // The slot counter grows even when the name already exists, so a replaced symbol's slot stays
    // allocated.
    auto symbol = std::make_unique<TSymbol>(SYMBOL_LOCAL, m_pScope->m_nSlots++);
    TSymbol* s = symbol.get();
    // A second parameter of the same name takes the name over.
    m_pScope->m_Symbols.Set(name, std::move(symbol));
    return s;
}

// Gives 0 when there is no array yet, so the first global gets index 0.
static int ArrayCount(const TBasicValue& v) { return v.GetArray() ? v.GetArray()->GetCount() : 0; }

// Appends the value at the end of the run-time's variable array. It uses m_pRuntime unchecked, so
// a run-time must be present.
TSymbol* TBasicCompiler::DeclareGlobal(const CString& name, const TBasicValue& value) {
    const int index = ArrayCount(m_pRuntime->m_VariableArray);
    m_pRuntime->m_VariableArray.Element(index)->Assign(value);
    auto symbol = std::make_unique<TSymbol>(SYMBOL_GLOBAL, index);
    TSymbol* s = symbol.get();
    m_pRuntime->m_Variables.Set(name, std::move(symbol));
    return s;
}

// Module kinds go to this compiler's maps with index -1. Kinds from SYMBOL_PUBLIC_FUNCTION upward
// go to the run-time's maps, with an index into its function or sub array. The first sight of a
// name creates the symbol. A later declaration returns it unchanged. A later definition checks for
// a second definition, for different argument counts and for a different kind, then sets the entry
// and patches the calls that were waiting.
TSymbol* TBasicCompiler::EnterRoutine(const CString& name, int kind, int minArgs, int maxArgs, int entry) {
    const bool function = kind == SYMBOL_MODULE_FUNCTION || kind == SYMBOL_PUBLIC_FUNCTION ||
                          kind == SYMBOL_LIBRARY_FUNCTION;
    // Relies on the public and library kinds being numbered at or above SYMBOL_PUBLIC_FUNCTION.
    const bool global = kind >= SYMBOL_PUBLIC_FUNCTION;
    TSymbolMap& map = global ? (function ? m_pRuntime->m_Functions : m_pRuntime->m_Subs)
                             : (function ? m_ModuleFunctions : m_ModuleSubs);
    TBasicValue& array = function ? m_pRuntime->m_FunctionArray : m_pRuntime->m_SubArray;

    TSymbol* symbol = map.Lookup(name);
    if (!symbol) {
        auto made = std::make_unique<TSymbol>(kind, global ? ArrayCount(array) : -1);
        symbol = made.get();
        symbol->m_nMinArgs = minArgs;
        symbol->m_nMaxArgs = maxArgs;
        if (entry >= 0) {
            symbol->m_pProgram = m_pProgram;
            symbol->m_nEntry = entry;
        }
        map.Add(name, std::move(made));
        // The run-time array holds a clone of the symbol, which is why a later definition must
        // update the clone as well (below).
        if (global) array.Element(symbol->m_nIndex)->SetObject(symbol->Clone());
        return symbol;
    }
    if (entry < 0) return symbol;  // a second declaration changes nothing

    if (symbol->m_nEntry != -1)
        ReportError(L"Subroutine or Function already defined");
    if (symbol->m_nMinArgs != minArgs || symbol->m_nMaxArgs != maxArgs)
        ReportError(L"Subroutine or Function was already declared with different parameters");
    if (symbol->m_nKind != kind) ReportError(L"Subroutine or Function was declared differently");
    symbol->m_pProgram = m_pProgram;
    symbol->m_nEntry = entry;
    if (global) {
        if (auto* held = dynamic_cast<TSymbol*>(array.ElementRef(symbol->m_nIndex).GetObject())) {
            held->m_pProgram = m_pProgram;
            held->m_nEntry = entry;
            NoteBasicLinkChange();
        }
    }
    // Patches the Lcall and Lfunc placeholders that EmitRoutineCall left before the routine had an
    // entry.
    if (symbol->m_pPending) {
        for (int32_t at : *symbol->m_pPending) PatchBranch(at, entry);
        symbol->m_pPending.reset();
    }
    return symbol;
}

// A public or library routine is called by its index in the run-time table. A module routine is
// called by a branch to its entry, or by a placeholder that is kept in m_pPending until
// EnterRoutine defines it.
void TBasicCompiler::EmitRoutineCall(TSymbol* routine, bool function) {
    const bool local = routine->m_nKind == SYMBOL_MODULE_SUB || routine->m_nKind == SYMBOL_MODULE_FUNCTION;
    if (!local) {
        EmitOp(function ? EBasicOpcodes::Gfunc : EBasicOpcodes::Gcall, static_cast<uint32_t>(routine->m_nIndex));
        return;
    }
    const EBasicOpcodes op = function ? EBasicOpcodes::Lfunc : EBasicOpcodes::Lcall;
    if (routine->m_nEntry >= 0) {
        EmitBranch(op, routine->m_nEntry);
        return;
    }
    if (!routine->m_pPending) routine->m_pPending = std::make_unique<std::vector<int32_t>>();
    routine->m_pPending->push_back(EmitForwardBranch(op));
}

// Reports the first routine found with waiting calls and no entry, then stops. A routine that is
// declared but never called is not reported.
void TBasicCompiler::CheckUndefinedRoutines(const TSymbolMap& map) {
    for (const auto& e : map) {
        if (e.value->m_nEntry < 0 && e.value->m_pPending && !e.value->m_pPending->empty()) {
            ReportFormat(L"Subroutine or Function %s is called but never defined", e.name);
            return;
        }
    }
}

// A label first seen as a branch target gets its offset here; its waiting branches are patched
// later by ResolveLabels.
void TBasicCompiler::DefineLabel(const CString& name) {
    TLabelMap& labels = *m_pScope->m_pLabels;
    if (TBasicLabel* label = labels.Lookup(name)) {
        if (label->m_nEntry >= 0) {
            ReportError(L"label already defined");
            return;
        }
        label->m_nEntry = Here();
        return;
    }
    auto label = std::make_unique<TBasicLabel>();
    label->m_nEntry = Here();
    labels.Add(name, std::move(label));
}

void TBasicCompiler::EmitLabelBranch(EBasicOpcodes op, const CString& name) {
    TLabelMap& labels = *m_pScope->m_pLabels;
    TBasicLabel* label = labels.Lookup(name);
    // The first use of a label creates it with entry -1, so a later DefineLabel can complete it.
    if (!label) {
        auto made = std::make_unique<TBasicLabel>();
        label = made.get();
        labels.Add(name, std::move(made));
    }
    if (label->m_nEntry < 0) {
        label->m_Pending.push_back(EmitForwardBranch(op));
    } else {
        EmitBranch(op, label->m_nEntry);
    }
}

// Patches every defined label's waiting branches. An undefined label goes to ReportFormat, and
// since only the first error is logged, later undefined labels stay silent.
void TBasicCompiler::ResolveLabels() {
    for (const auto& e : *m_pScope->m_pLabels) {
        if (e.value->m_nEntry < 0) {
            ReportFormat(L"Unresolved label %s", e.name);
            continue;
        }
        for (int32_t at : e.value->m_Pending) PatchBranch(at, e.value->m_nEntry);
    }
}
