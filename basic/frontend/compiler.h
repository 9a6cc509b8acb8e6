// TBasicCompiler: turns one Basic source into the byte code of one module, in one pass. There is
// no syntax tree: each construct emits its code while its tokens are read, forward branches are
// patched in place when their target is reached, and every literal shares one pool entry per
// distinct value. Names live in scopes (the module, each SUB or FUNCTION), labels in label maps
// (the module, each routine, FOR and SELECT CASE body); public routines and STATIC variables go
// into the run-time's tables, where other modules and the station find them.
//
// Only the first error is reported ("Error in Basic program found ..." in the report log and as
// the run-time's last compile error); the compilation then runs to its end without emitting
// anything useful and the module is thrown away by its caller.
//
// The files: compiler.cpp (token cursor, errors, emission, pool, scopes, labels, routines'
// symbols), compexpr.cpp (expressions, built-in functions, constant expressions), compstmt.cpp
// (the module, statements and control structures), compdecl.cpp (routines and declarations).
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "basic_api.h"
#include "base/values/data.h"
#include "basic/backend/namemap.h"
#include "basic/backend/runtime.h"
#include "basic/backend/value.h"
#include "basic/contract/opcodes.h"
#include "basic/contract/program.h"
#include "basic/frontend/lexer.h"
#include "basic/frontend/symbols.h"

// A label: its code offset once defined, and the branches that wait for it.
struct TBasicLabel {
    int32_t m_nEntry = -1;
    std::vector<int32_t> m_Pending;
};
using TLabelMap = TBasicNameMap<TBasicLabel>;

// The names of the module body or of one SUB or FUNCTION being compiled.
class TBasicScope {
public:
    explicit TBasicScope(TBasicScope* parent) : m_pParent(parent), m_pLabels(&m_OwnLabels) {}
    virtual ~TBasicScope() = default;

    TSymbolMap m_Symbols;       // variables, parameters and constants
    int32_t m_nSlots = 0;       // the next free slot
    TBasicScope* m_pParent;     // where the routine was defined; null for the module
    TLabelMap* m_pLabels;       // the label map in force (a FOR or SELECT body puts its own)
    TLabelMap m_OwnLabels;
};

// A built-in as the compiler emits it: a function or a statement, and the range of arguments it
// passes (a range pushes the count after them). Only the built-ins of opcode 109 and up.
struct TBasicCompilerForm {
    EBasicOpcodes op;
    bool function;
    int minArgs;
    int maxArgs;  // -1: any number
};

struct TBasicBinaryOperator;

class BASIC_API TBasicCompiler {
public:
    // The run-time whose tables are filled, the loaded source and the module to fill.
    TBasicCompiler(TBasicRuntime* runtime, TBasicLexer* lexer, TBasicProgram* program);
    TBasicCompiler(const TBasicCompiler&) = delete;
    TBasicCompiler& operator=(const TBasicCompiler&) = delete;
    virtual ~TBasicCompiler();

    // Compiles the whole source into the module; false when an error was reported.
    bool CompileModule();

    bool Failed() const { return m_bFailed; }
    // The full text of the first error ("" when none).
    const CString& GetErrorText() const { return m_strErrorText; }

    // The deepest nesting of statements and expressions a program may have.
    static constexpr int MaxNesting = 256;

    // Every built-in of opcode 109 and up in the forms this compiler gives them; the executor's
    // table of forms agrees with it.
    static std::vector<TBasicCompilerForm> BuiltinForms();

protected:
    // Writes the error text to the report log at level Error.
    virtual void OnError(const CString& text);

private:
    // ---- token cursor and errors (compiler.cpp) ----
    void NextToken();
    bool Accept(int token);
    bool Is(int token) const { return m_Token.m_nToken == token; }
    // The end of the input is the current token.
    bool AtEnd() const { return m_Token.m_nToken == TOKEN_NONE && m_pLexer->AtEnd(); }
    // The current token is on the line of the one before it and is not the end of the input.
    bool SameLine() const { return !m_bNewLine && !AtEnd(); }
    void Mark();
    void ReportError(const CString& message);
    void ErrorAtToken(const CString& message);
    template <class... A>
    void ReportFormat(const wchar_t* fmt, const A&... a) {
        CString s;
        s.Format(fmt, a...);
        ReportError(s);
    }
    // Counts one more level of nesting; false (reported once) beyond MaxNesting.
    bool Enter();
    void Leave() { --m_nDepth; }

    // ---- emission ----
    int Here() const { return m_pCode->GetLength(); }
    // Room for the bytes to come, growing the buffer by doubling (appending alone grows it in
    // small steps, which copies the code over and over in a large module).
    void Room(int bytes) {
        const int need = m_pCode->GetLength() + bytes;
        if (need > m_pCode->GetSize()) m_pCode->SetSize(need > m_pCode->GetSize() * 2 ? need : m_pCode->GetSize() * 2);
    }
    void EmitByte(EBasicOpcodes op);
    void EmitOp(EBasicOpcodes op, uint32_t n);
    void EmitBranch(EBasicOpcodes op, int target);
    int EmitForwardBranch(EBasicOpcodes op);
    void PatchBranch(int position, int target);
    void PatchFrameSize(int position, int slots);
    int AddConstant(const TBasicValue& value);
    void EmitConstant(const TBasicValue& value);
    void EmitInteger(int n) { EmitConstant(TBasicValue(n)); }
    void ExtendLineTable();

    // ---- names and scopes ----
    // access: 0 constant, 1 current frame, 2 module frame from a routine, 3 global.
    bool LookupVariable(const CString& name, TSymbol*& symbol, int& access) const;
    TSymbol* DeclareLocal(const CString& name);
    TSymbol* DeclareGlobal(const CString& name, const TBasicValue& value);
    // A definition (entry >= 0) or a declaration (entry -1) of a routine.
    TSymbol* EnterRoutine(const CString& name, int kind, int minArgs, int maxArgs, int entry);
    void DefineLabel(const CString& name);
    void EmitLabelBranch(EBasicOpcodes op, const CString& name);
    void ResolveLabels();
    // Reports a module routine that was called but never defined.
    void CheckUndefinedRoutines(const TSymbolMap& map);
    void EmitRoutineCall(TSymbol* routine, bool function);

    // ---- expressions (compexpr.cpp) ----
    void CompileExpression();
    // One left-associative level: operands of the level below joined by the level's operators.
    void CompileLevel(void (TBasicCompiler::*operand)(), std::span<const TBasicBinaryOperator> operators);
    void CompileOr();
    void CompileAnd();
    void CompileNot();
    void CompileComparison();
    void CompileSum();
    void CompileProduct();
    void CompileSign();
    void CompilePower();
    void CompilePrimary();
    void CompileIdentifier();
    // The target of an assignment, FOR, OPEN or MID: the name already read (and its mark
    // taken), or read here when null.
    void CompileVariableReference(const CString* name = nullptr, bool isStatic = false);
    void CompileIndexesAndMember();
    void CompileMember();
    void CompileFunctionArgs(EBasicOpcodes op, int minArgs, int maxArgs);
    static void FunctionForms(std::vector<TBasicCompilerForm>& forms);
    // ( e, e, ... ) after a routine's name; the number of arguments.
    int CompileCallArgs();
    void CompileArrayConstant();

    bool EvaluateConstant(TBasicValue& result);
    void ConstOr(TBasicValue& v);
    void ConstAnd(TBasicValue& v);
    void ConstNot(TBasicValue& v);
    void ConstComparison(TBasicValue& v);
    void ConstSum(TBasicValue& v);
    void ConstProduct(TBasicValue& v);
    void ConstSign(TBasicValue& v);
    void ConstPower(TBasicValue& v);
    void ConstPrimary(TBasicValue& v);
    void ConstArray(TBasicValue& v);

    // ---- statements (compstmt.cpp) ----
    void CompileStatement();
    // Statements until one of the tokens (0-terminated), the end of the input or an error.
    void CompileBlock(std::initializer_list<int> stops);
    void CompileAssignment(const CString& name, bool isStatic);
    void CompileStatementArgs(EBasicOpcodes op, int minArgs, int maxArgs);
    void CompileSetDateTime(EBasicOpcodes op);
    void CompileSetMid();
    void CompileSetTag();
    void CompilePrint();
    void CompilePrintItem(bool first = false);
    void CompileLineInput();
    void CompileOpen();
    void CompileSeek();
    void CompileIf();
    void CompileSelect();
    void CompileWhile();
    void CompileDo();
    void CompileFor();
    void CompileExit();
    void CompileGoto(EBasicOpcodes op);
    void CompileOn();
    void CompileResume();
    CString TakeLabelName();

    // ---- routines and declarations (compdecl.cpp) ----
    void CompileRoutine(bool isPublic);
    void CompileDeclare(bool isPublic);
    void CompileDeclareTag();
    void CompileCall();
    void CompileConst(bool isStatic);
    void CompileStatic();
    void CompileDim();
    void CompileWebServer();
    // The native function of a library routine, loading the library once per run-time.
    void* FindLibraryFunction(const CString& library, const CString& function);

    // ---- state ----
    TData* m_pCode;
    TBasicValue* m_pConstants;
    TBasicRuntime* m_pRuntime;
    TBasicScope* m_pScope = nullptr;
    TBasicLexer* m_pLexer;
    TBasicProgram* m_pProgram;
    TSymbolMap m_ModuleFunctions;
    TSymbolMap m_ModuleSubs;
    TBasicToken m_Token;
    CString m_strMarkText;
    bool m_bNewLine = false;
    int m_nMarkColumn = 0;
    int m_nMarkLine = 0;
    bool m_bFailed = false;
    CString m_strErrorText;
    int m_nDepth = 0;
    bool m_bNestingReported = false;

    // The open loops and SELECTs, innermost last, that an EXIT may leave: what each keeps on the
    // evaluation stack and where its EXIT jumps wait.
    enum class Construct { Do, For, Select };
    struct OpenConstruct {
        Construct kind;
        std::vector<int32_t> exits;
    };
    std::vector<OpenConstruct> m_Open;

    int m_nConstantCount = 0;
    // Pool entries by kind and bytes, the first of equal ones, so that a search is one lookup.
    std::unordered_map<std::string, int> m_ConstantIndex;
};
