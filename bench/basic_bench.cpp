// Basic values and the lexer: what every Basic expression and every program load pays, beside
// the same work on plain C++ types. "allocs/op" counts the heap allocations per operation: none
// for Integer, Double, Time and TimeSpan arithmetic. The compiler against Lua 5.4's on the same
// generated program. The interpreter against Lua 5.4's on three programs written in both
// languages (a loop, calls, strings), each in the same run, with the ratio Basic / Lua; and
// calls into a native routine per second. Calls per second of an identity INPUT_ function through
// the engine's hook (the reading to the eight-element value, the call and back) against Lua calling
// an identity function on a table of eight fields, with the ratio Basic / Lua. File numbers: LINE
// INPUT # over a 10 MB file against fgets, PRINT # of a million lines against fputs, and socket
// LINE INPUT and WAITFOR over loopback against a raw read of the same bytes from socat. AD readings
// per second from a Basic loop against the same single readings made by the driver directly, on
// the simulated analog module. Data logs: LOG appends and LOGREADING reads per second on a
// flash-disk log, against the log manager's own appends and a cursor's reads of the same entries.
// CGI requests per second through HandleWebPage over loopback connections against the same reply
// made by a C++ handler; the lateness (median and 99th percentile) with which ten Basic tasks at
// one-second intervals wake, under CPU load.
// bench-links: Basic Engine Station i2c Pentar Logger
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <filesystem>
#include <vector>

#include "basic/backend/runtime.h"
#include "basic/backend/task.h"
#include "basic/host/webpage.h"
#include "base/net/socketserver.h"
#include "basic/host/basic.h"
#include "engine/core/engine.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "platform/files/atomicfile.h"
#include "setup/sensordata.h"
#include "basic/backend/value.h"
#include "benchroot.h"
#include "simboard.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "basic/contract/program.h"
#include "basic/frontend/compiler.h"
#include "basic/frontend/lexer.h"
#include "testsupport/ports.h"
#include "testsupport/webrequest.h"

// The process environment, which posix_spawnp in FileServer hands to socat so the child sees the
// same PATH and variables as the bench.
extern char** environ;

// Every heap allocation of the process is counted: the C library's allocator is wrapped (the
// byte buffers allocate with malloc, the rest with operator new, which calls it).
extern "C" {
// These are glibc's own allocator entry points. The replacements below forward to them, so
// redefining malloc, calloc and realloc does not recurse into itself.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
// This count covers the whole process. Server threads and Basic tasks add to it too, so a count
// read around a timed loop includes whatever other threads allocate meanwhile. Relaxed order is
// enough because only the total is read.
std::atomic<uint64_t> g_allocations{0};
}

// Each malloc, calloc and realloc call adds one, whatever its size; a realloc that grows a block
// in place still counts as one.
extern "C" void* malloc(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t count, size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, n);
}
extern "C" void* realloc(void* p, size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
// Frees are forwarded but not counted: the counters report allocations made, not memory held.
extern "C" void free(void* p) { __libc_free(p); }

namespace {

using V = TBasicValue;

// Runs op over the iterations and reports the allocations it made per operation.
template <class Op>
void Measure(benchmark::State& state, Op op) {
    // allocs/op is the counter's growth over the timed loop divided by the iteration count; e.g.
    // 2,000,000 allocations over 1,000,000 iterations reports 2. Allocations made while building
    // the values, before Measure is called, are not counted.
    const uint64_t before = g_allocations.load();
    for (auto _ : state) op();
    const uint64_t made = g_allocations.load() - before;
    state.counters["allocs/op"] = static_cast<double>(made) / static_cast<double>(state.iterations());
}

void BM_BasicAddInteger(benchmark::State& state) {
    V a(1), b(2);
    Measure(state, [&] {
        // The sum is assigned back to a, so each iteration depends on the last and the addition
        // cannot be hoisted out of the loop.
        a = V::Add(a, b);
        benchmark::DoNotOptimize(a);
    });
}
BENCHMARK(BM_BasicAddInteger);

// The plain C++ counterpart of the same operation, the baseline the Basic figure is read against.
void BM_PlainAddInteger(benchmark::State& state) {
    int a = 1, b = 2;
    Measure(state, [&] {
        a += b;
        benchmark::DoNotOptimize(a);
    });
}
BENCHMARK(BM_PlainAddInteger);

void BM_BasicAddDouble(benchmark::State& state) {
    V a(1.5), b(0.25);
    Measure(state, [&] {
        a = V::Add(a, b);
        benchmark::DoNotOptimize(a);
    });
}
BENCHMARK(BM_BasicAddDouble);

void BM_PlainAddDouble(benchmark::State& state) {
    double a = 1.5, b = 0.25;
    Measure(state, [&] {
        a += b;
        benchmark::DoNotOptimize(a);
    });
}
BENCHMARK(BM_PlainAddDouble);

void BM_BasicAddTimeAndSpan(benchmark::State& state) {
    // Each operation does two additions: a time plus an integer, and a span plus a span. Both
    // results go through DoNotOptimize, so neither addition can be dropped.
    V t(TTime(13000000000000LL)), s(TTimeSpan(1000)), sum(TTimeSpan(0));
    Measure(state, [&] {
        t = V::Add(t, V(1));
        sum = V::Add(sum, s);
        benchmark::DoNotOptimize(t);
        benchmark::DoNotOptimize(sum);
    });
}
BENCHMARK(BM_BasicAddTimeAndSpan);

void BM_BasicLessInteger(benchmark::State& state) {
    V a(1), b(2);
    // Only the comparison is timed; its result goes to DoNotOptimize so it is not discarded.
    Measure(state, [&] { benchmark::DoNotOptimize(V::Less(a, b)); });
}
BENCHMARK(BM_BasicLessInteger);

void BM_PlainLessInteger(benchmark::State& state) {
    int a = 1, b = 2;
    Measure(state, [&] {
        // Passing a to DoNotOptimize first makes the compiler treat it as unknown, so a < b cannot
        // be folded into a constant.
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(a < b);
    });
}
BENCHMARK(BM_PlainLessInteger);

void BM_BasicLessString(benchmark::State& state) {
    // The two strings share their first eleven characters ("alpha beta ") and differ at the
    // twelfth, 'g' against 'd', so the comparison walks most of both before deciding.
    V a("alpha beta gamma"), b("alpha beta delta");
    Measure(state, [&] { benchmark::DoNotOptimize(V::Less(a, b)); });
}
BENCHMARK(BM_BasicLessString);

void BM_PlainLessString(benchmark::State& state) {
    const std::string a = "alpha beta gamma", b = "alpha beta delta";
    Measure(state, [&] { benchmark::DoNotOptimize(a < b); });
}
BENCHMARK(BM_PlainLessString);

// S = S & "x", restarted every 1000 characters.
void BM_BasicConcatenate(benchmark::State& state) {
    V s(""), x("x");
    int n = 0;
    Measure(state, [&] {
        s = V::Concatenate(s, x);
        // Without the reset the string would grow by one character per iteration. The time per
        // operation would then depend on how many iterations the framework chose; with it, the
        // cost is the average over lengths 1 to 1000.
        if (++n == 1000) {
            s.SetString("");
            n = 0;
        }
        benchmark::DoNotOptimize(s);
    });
}
BENCHMARK(BM_BasicConcatenate);

void BM_PlainConcatenate(benchmark::State& state) {
    std::string s;
    int n = 0;
    Measure(state, [&] {
        // s + "x" builds a new string and assigns it, rather than appending in place.
        s = s + "x";
        if (++n == 1000) {
            s.clear();
            n = 0;
        }
        benchmark::DoNotOptimize(s);
    });
}
BENCHMARK(BM_PlainConcatenate);

// A generated source of 10,000 lines, tokenized whole.
void BM_LexTenThousandLines(benchmark::State& state) {
    std::string source;
    for (int i = 0; i < 10000; ++i) {
        switch (i % 4) {
        // The four line shapes cycle with i % 4, 2,500 of each. They cover comments, an exponent
        // literal, the hex literal &H1F, string literals, the operators >= and <>, and colons
        // between statements.
        case 0: source += "Count = Count + " + std::to_string(i) + " ' running total\r\n"; break;
        case 1: source += "IF Value(" + std::to_string(i % 17) + ") >= 1.5E3 THEN PRINT \"big\"; Value\r\n"; break;
        case 2: source += "FOR Index = 1 TO &H1F STEP 2: Total = Total * -1: NEXT Index\r\n"; break;
        default: source += "Text$ = Left(Text$, 3) & Str(Index) <> \"abc\"\r\n"; break;
        }
    }
    // Tokens are summed over every iteration; kIsRate divides the total by the run's elapsed time,
    // giving tokens per second.
    int64_t tokens = 0;
    for (auto _ : state) {
        // A fresh lexer per iteration, so each pass tokenizes the whole text from its start.
        TBasicLexer lexer;
        lexer.LoadText(source.data(), source.size());
        TBasicToken t;
        while (lexer.NextToken(t)) ++tokens;
    }
    state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
    // Bytes processed is iterations times the source length, so the framework also reports the
    // lexer's throughput in bytes per second.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_LexTenThousandLines)->Unit(benchmark::kMillisecond);

// A generated program of 10,000 lines with 5,000 distinct constants, in Basic and in Lua: 50
// variables, assignments with arithmetic, comparisons in IFs and counted loops.
std::string GeneratedProgram(bool lua) {
    std::string src;
    // Lua gets its 50 variables declared local on one line before they are set. Basic gets only
    // the 50 assignments, so its source is 50 + 9,950 = 10,000 lines, with CRLF ends.
    if (lua) {
        src += "local v0";
        for (int i = 1; i < 50; ++i) src += ", v" + std::to_string(i);
        src += "\n";
        for (int i = 0; i < 50; ++i) src += "v" + std::to_string(i) + " = 0\n";
    } else {
        for (int i = 0; i < 50; ++i) src += "V" + std::to_string(i) + " = 0\r\n";
    }
    const char* eol = lua ? "\n" : "\r\n";
    for (int i = 0; i < 9950; ++i) {
        // a and b are two of the 50 variables, seven apart; e.g. i = 45 gives V45 and V2.
        const std::string a = (lua ? "v" : "V") + std::to_string(i % 50);
        const std::string b = (lua ? "v" : "V") + std::to_string((i + 7) % 50);
        // In integer arithmetic k rises by one about every second i: i = 0 and 1 give 0, i = 2
        // gives 1, and i = 9,949 gives 5,024.
        const std::string k = std::to_string(i * 50 / 99);  // about 5,000 distinct
        // i % 3 picks an assignment, a one-line IF and a counted loop in turn. The program is only
        // compiled, never run, so the loop bounds cost nothing.
        switch (i % 3) {
        case 0: src += a + " = " + b + " * " + k + " + 1" + eol; break;
        case 1:
            src += lua ? "if " + a + " > " + k + " then " + b + " = " + a + " - 2 end\n"
                       : "IF " + a + " > " + k + " THEN " + b + " = " + a + " - 2\r\n";
            break;
        default:
            src += lua ? "for i = 1, " + k + " do " + a + " = " + a + " + i end\n"
                       : "FOR I = 1 TO " + k + ": " + a + " = " + a + " + I: NEXT I\r\n";
            break;
        }
    }
    return src;
}

// Times the construction of a fresh runtime, lexer, program and compiler plus one CompileModule.
// The program is compiled but neither added to the runtime nor run. A compile error aborts the
// process.
double CompileBasicOnce(const std::string& source) {
    const auto start = std::chrono::steady_clock::now();
    TBasicRuntime runtime;
    TBasicLexer lexer;
    lexer.LoadText(source.data(), source.size(), L"GEN.BAS");
    TBasicProgram program(L"GEN.BAS", &runtime);
    TBasicCompiler compiler(&runtime, &lexer, &program);
    if (!compiler.CompileModule()) std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// luaL_loadbuffer parses and compiles the chunk without running it. The standard libraries are not
// opened because nothing runs.
double CompileLuaOnce(const std::string& source) {
    const auto start = std::chrono::steady_clock::now();
    lua_State* L = luaL_newstate();
    if (luaL_loadbuffer(L, source.data(), source.size(), "gen") != LUA_OK) std::abort();
    lua_close(L);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both compilers in the same run; "ratio" is Basic's time over Lua's.
void BM_CompileAgainstLua(benchmark::State& state) {
    const std::string basic = GeneratedProgram(false);
    const std::string lua = GeneratedProgram(true);
    double basicSeconds = 0, luaSeconds = 0;
    // Each iteration compiles both once, so the two are timed under the same conditions of the
    // same run.
    for (auto _ : state) {
        basicSeconds += CompileBasicOnce(basic);
        luaSeconds += CompileLuaOnce(lua);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["basic_ms"] = basicSeconds * 1000 / n;
    state.counters["lua_ms"] = luaSeconds * 1000 / n;
    // A ratio above 1 means Basic's compiler is slower. It is reported as 0 when Lua's time is
    // zero, instead of dividing by zero.
    state.counters["ratio"] = luaSeconds > 0 ? basicSeconds / luaSeconds : 0;
}
BENCHMARK(BM_CompileAgainstLua)->Unit(benchmark::kMillisecond);

// ---- the interpreter against Lua ----

struct Module {
    // The module's name serves both as the lexer's source name and as the program's name.
    const char* name;
    std::string text;
};

// Compiles the modules into a fresh runtime, runs their module code, then times the call of
// PUBLIC FUNCTION Test; its result in result.
double RunBasicOnce(const std::vector<Module>& modules, TBasicValue& result) {
    // Lexing, compiling each module in order, PrepareRun and RunAll with the modules' top-level
    // code all happen before the clock starts. Only the call of Test is timed.
    TBasicRuntime runtime;
    for (const Module& m : modules) {
        TBasicLexer lexer;
        lexer.LoadText(m.text.data(), m.text.size(), CString(m.name));
        auto* program = new TBasicProgram(CString(m.name), &runtime);
        TBasicCompiler compiler(&runtime, &lexer, program);
        // A failed compile prints the compiler's error text before aborting; a successful one is
        // handed to the runtime with AddModule.
        if (!compiler.CompileModule()) {
            std::fprintf(stderr, "%s\n", compiler.GetErrorText().ToAnsi().c_str());
            std::abort();
        }
        runtime.AddModule(program);
    }
    runtime.PrepareRun();
    if (!runtime.RunAll()) std::abort();
    TBasicValue locals;
    int error = 0;
    const auto start = std::chrono::steady_clock::now();
    // locals receives the call; the result is then read from its element 0 and copied into result
    // with Assign.
    runtime.CallFunction(error, L"Test", locals, TTime::GetCurrentTime());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A runtime error in Test aborts the process rather than reporting a time.
    if (error != 0) {
        std::fprintf(stderr, "Basic error %d\n", error);
        std::abort();
    }
    result.Assign(locals.ElementRef(0).Deref());
    return seconds;
}

// Loads the chunks, then times the call of the function the last one returns; its result as
// an integer.
double RunLuaOnce(const std::vector<std::string>& chunks, long long& result) {
    lua_State* L = luaL_newstate();
    // The libraries are opened here because the programs call math.floor, tostring and
    // string.find.
    luaL_openlibs(L);
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (luaL_loadbuffer(L, chunks[i].data(), chunks[i].size(), "bench") != LUA_OK) std::abort();
        // Every chunk but the last runs for its side effects; in the public-calls case that
        // defines the global inc. The last chunk is asked for one result, the function it returns,
        // which stays on the stack for the timed call.
        if (lua_pcall(L, 0, i + 1 == chunks.size() ? 1 : 0, 0) != LUA_OK) std::abort();
    }
    const auto start = std::chrono::steady_clock::now();
    // Calls the function left on top of the stack, with no arguments and one result.
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) std::abort();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result = lua_tointeger(L, -1);
    // The state is closed after each run, so nothing carries over from one iteration to the next.
    lua_close(L);
    return seconds;
}

// The ratios of the run, printed together when the run ends: the interpreter's speed goal is
// read off these lines (wall times per run of each program).
struct TRatioLine {
    std::string program;
    // Averaged wall times in milliseconds per run of one program.
    double basicMs, luaMs;
};
// The summary is a global, so its destructor prints at process exit, after every benchmark has
// run. If no AgainstLua benchmark finished, nothing is printed. The mutex serializes additions to
// lines.
struct TRatioSummary {
    std::mutex lock;
    std::vector<TRatioLine> lines;
    ~TRatioSummary() {
        if (lines.empty()) return;
        std::fprintf(stderr, "\nBasic against Lua 5.4 (wall time per run, ratio Basic / Lua):\n");
        // The ratio column is Basic over Lua, printed as 0 when Lua's time is zero.
        for (const TRatioLine& l : lines)
            std::fprintf(stderr, "  %-32s Basic %9.2f ms   Lua %9.2f ms   ratio %6.2f\n", l.program.c_str(), l.basicMs,
                         l.luaMs, l.luaMs > 0 ? l.basicMs / l.luaMs : 0.0);
    }
} g_ratios;

void AgainstLua(benchmark::State& state, const std::vector<Module>& basic, const std::vector<std::string>& lua,
                const char* program) {
    double basicSeconds = 0, luaSeconds = 0;
    TBasicValue basicResult;
    long long luaResult = 0;
    // Each iteration runs Basic then Lua once; the sums divided by the iteration count give the
    // average per run.
    for (auto _ : state) {
        basicSeconds += RunBasicOnce(basic, basicResult);
        luaSeconds += RunLuaOnce(lua, luaResult);
    }
    // Only the last iteration's results are compared. If they differ, the benchmark is marked as
    // an error and returns before any counters or summary line are set, so only agreeing runs
    // reach the summary.
    if (basicResult.ArgInteger() != luaResult) {
        std::fprintf(stderr, "Basic %s, Lua %lld\n", basicResult.ToText().ToAnsi().c_str(), luaResult);
        state.SkipWithError("Basic and Lua disagree");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["basic_ms"] = basicSeconds * 1000 / n;
    state.counters["lua_ms"] = luaSeconds * 1000 / n;
    state.counters["ratio"] = luaSeconds > 0 ? basicSeconds / luaSeconds : 0;
    std::lock_guard<std::mutex> g(g_ratios.lock);
    g_ratios.lines.push_back({program, basicSeconds * 1000 / n, luaSeconds * 1000 / n});
}

// A FOR loop to ten million with integer and double arithmetic and a comparison.
void BM_LoopAgainstLua(benchmark::State& state) {
    // D gains 0.5 ten million times, reaching 5,000,000, so INT(D / 1000000) adds 5. C counts how
    // often S passed 1000 and was cut back. Both languages must return the same total.
    AgainstLua(state,
               {{"LOOP.BAS", "PUBLIC FUNCTION Test\r\n"
                             "  S = 0\r\n  D = 0.0\r\n  C = 0\r\n"
                             "  FOR I = 1 TO 10000000\r\n"
                             "    S = S + I MOD 7\r\n"
                             "    D = D + 0.5\r\n"
                             "    IF S > 1000 THEN C = C + 1: S = S - 1000\r\n"
                             "  NEXT I\r\n"
                             "  Test = C + INT(D / 1000000)\r\n"
                             "END FUNCTION\r\n"}},
               {"return function()\n"
                "  local s, d, c = 0, 0.0, 0\n"
                "  for i = 1, 10000000 do\n"
                "    s = s + i % 7\n"
                "    d = d + 0.5\n"
                "    if s > 1000 then c = c + 1; s = s - 1000 end\n"
                "  end\n"
                "  return c + math.floor(d / 1000000)\n"
                "end\n"},
               "loop");
}
// Three iterations are enough here: each one already runs ten million loop passes in each
// language.
BENCHMARK(BM_LoopAgainstLua)->Unit(benchmark::kMillisecond)->Iterations(3);

// Fib(27) through module-local functions (a FUNCTION's name is its result inside it, so the
// recursion goes through a second function, in both languages).
void BM_FibAgainstLua(benchmark::State& state) {
    // Both must return Fib(27) = 196,418. That takes 635,621 calls of Fib, each but the first made
    // through F. DECLARE FUNCTION lets F call Fib before its definition, as the local fib forward
    // declaration does in Lua.
    AgainstLua(state,
               {{"FIB.BAS", "DECLARE FUNCTION Fib(N)\r\n"
                            "FUNCTION F(N)\r\n  F = Fib(N)\r\nEND FUNCTION\r\n"
                            "FUNCTION Fib(N)\r\n"
                            "  IF N < 2 THEN\r\n    Fib = N\r\n  ELSE\r\n    Fib = F(N - 1) + F(N - 2)\r\n  END IF\r\n"
                            "END FUNCTION\r\n"
                            "PUBLIC FUNCTION Test\r\n  Test = Fib(27)\r\nEND FUNCTION\r\n"}},
               {"local fib\n"
                "local function f(n) return fib(n) end\n"
                "fib = function(n) if n < 2 then return n else return f(n - 1) + f(n - 2) end end\n"
                "return function() return fib(27) end\n"},
               "calls (Fib(27), one module)");
}
BENCHMARK(BM_FibAgainstLua)->Unit(benchmark::kMillisecond)->Iterations(3);

// A million calls of a public FUNCTION of another module.
void BM_PublicCallsAgainstLua(benchmark::State& state) {
    // Inc lives in A.BAS and is called from B.BAS's loop, so each call crosses modules. Lua's inc
    // is a global set by the first chunk. Both results must be 1,000,000.
    AgainstLua(state,
               {{"A.BAS", "PUBLIC FUNCTION Inc(N)\r\n  Inc = N + 1\r\nEND FUNCTION\r\n"},
                {"B.BAS", "PUBLIC FUNCTION Test\r\n  X = 0\r\n  FOR I = 1 TO 1000000\r\n    X = Inc(X)\r\n  NEXT I\r\n"
                          "  Test = X\r\nEND FUNCTION\r\n"}},
               {"function inc(n) return n + 1 end\n",
                "return function()\n  local x = 0\n  for i = 1, 1000000 do x = inc(x) end\n  return x\nend\n"},
               "calls (public, across modules)");
}
BENCHMARK(BM_PublicCallsAgainstLua)->Unit(benchmark::kMillisecond)->Iterations(3);

// A 100 KB string of numbers and commas, built by concatenation, then scanned field by field.
void BM_StringAgainstLua(benchmark::State& state) {
    // The string grows field by field until its length reaches 100,000. Each field between commas
    // is then cut out, its length added to T and the field counted in N. INSTR returns 0 when no
    // comma follows, which ends the DO loop; Lua's plain find (true as its fourth argument)
    // returns nil there.
    AgainstLua(state,
               {{"STR.BAS", "PUBLIC FUNCTION Test\r\n"
                            "  S = \"\"\r\n  I = 0\r\n"
                            "  WHILE LEN(S) < 100000\r\n    I = I + 1\r\n    S = S & STR(I) & \",\"\r\n  WEND\r\n"
                            "  P = 1\r\n  N = 0\r\n  T = 0\r\n"
                            "  DO\r\n"
                            "    Q = INSTR(P, S, \",\")\r\n"
                            "    IF Q = 0 THEN EXIT DO\r\n"
                            "    F = MID(S, P, Q - P)\r\n"
                            "    T = T + LEN(F)\r\n    N = N + 1\r\n    P = Q + 1\r\n"
                            "  LOOP WHILE 1\r\n"
                            "  Test = N + T\r\n"
                            "END FUNCTION\r\n"}},
               {"return function()\n"
                "  local s, i = \"\", 0\n"
                "  while #s < 100000 do i = i + 1; s = s .. \" \" .. tostring(i) .. \",\" end\n"
                "  local p, n, t = 1, 0, 0\n"
                "  while true do\n"
                "    local q = string.find(s, \",\", p, true)\n"
                "    if not q then break end\n"
                "    local f = string.sub(s, p, q - 1)\n"
                "    t = t + #f; n = n + 1; p = q + 1\n"
                "  end\n"
                "  return n + t\n"
                "end\n"},
               "string");
}
BENCHMARK(BM_StringAgainstLua)->Unit(benchmark::kMillisecond)->Iterations(3);

// Calls of a native routine (add of the test library) from a Basic loop.
void BM_NativeCalls(benchmark::State& state) {
    // CreateDirectory's result is not checked, since the directory may already exist. MapBoardPath
    // then gives the host path of the station's \Windows\libprobe.so.
    CreateDirectory(L"\\Windows", nullptr);
    std::string host;
    if (!MapBoardPath(L"\\Windows\\libprobe.so", host)) {
        state.SkipWithError("no station root");
        return;
    }
    std::error_code ec;
    // BASIC_NATIVE_PROBE is the test library's host path. It is copied over any earlier copy, and
    // a failed copy skips the benchmark.
    std::filesystem::copy_file(BASIC_NATIVE_PROBE, host, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        state.SkipWithError("no test library");
        return;
    }
    const int calls = 1000000;
    // DECLARE ... LIB binds add to the library's routine. X = add(X, 1) a million times must end
    // at 1,000,000, else the run is flagged "wrong sum".
    const std::vector<Module> program = {
        {"NAT.BAS", "DECLARE FUNCTION add LIB \"libprobe.so\" (A, B)\r\n"
                    "PUBLIC FUNCTION Test\r\n  X = 0\r\n  FOR I = 1 TO " + std::to_string(calls) +
                        "\r\n    X = add(X, 1)\r\n  NEXT I\r\n  Test = X\r\nEND FUNCTION\r\n"}};
    double seconds = 0;
    TBasicValue result;
    for (auto _ : state) seconds += RunBasicOnce(program, result);
    if (result.ArgInteger() != calls) state.SkipWithError("wrong sum");
    // calls/s counts every iteration's million calls over the summed time of the Test calls alone.
    state.counters["calls/s"] = seconds > 0 ? calls * static_cast<double>(state.iterations()) / seconds : 0;
}
BENCHMARK(BM_NativeCalls)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

namespace {

// The reading as a Lua table of eight fields, through an identity function, and back.
double LuaIdentityCalls(int calls, CSensorData& reading) {
    // The function the chunk returns stays at stack index function. Each pass pushes a copy of it
    // and a new eight-field table, so building the table is timed along with the call.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    const char chunk[] = "return function(r) return r end\n";
    if (luaL_loadbuffer(L, chunk, sizeof chunk - 1, "bench") != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) std::abort();
    const int function = lua_gettop(L);
    // ID and units are converted to narrow strings once, outside the timed loop.
    const std::string id = reading.m_ID.ToAnsi(), units = reading.m_Units.ToAnsi();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        lua_pushvalue(L, function);
        lua_createtable(L, 0, 8);
        lua_pushstring(L, "D");
        lua_setfield(L, -2, "Type");
        lua_pushinteger(L, reading.m_TimeStamp.GetTicks());
        lua_setfield(L, -2, "Time");
        lua_pushstring(L, id.c_str());
        lua_setfield(L, -2, "ID");
        lua_pushnumber(L, reading.m_Value.AsDouble());
        lua_setfield(L, -2, "Data");
        lua_pushstring(L, "G");
        lua_setfield(L, -2, "Quality");
        lua_pushstring(L, units.c_str());
        lua_setfield(L, -2, "Units");
        lua_pushinteger(L, reading.m_AlarmBits);
        lua_setfield(L, -2, "Alarm");
        lua_pushinteger(L, reading.GetRightDigits());
        lua_setfield(L, -2, "Digits");
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) std::abort();
        // After the call the returned table is at -1. Each lua_getfield pushes one value, so the
        // table sinks one place per read: Data comes from -2, Alarm from -3, and so on to Quality
        // from -7.
        lua_getfield(L, -1, "Time");
        // Time, Data, Alarm and Digits are written back into the reading; ID, Units and Quality
        // are fetched but not used.
        reading.m_TimeTaken = TTime(lua_tointeger(L, -1));
        lua_getfield(L, -2, "Data");
        reading.m_Value = lua_tonumber(L, -1);
        lua_getfield(L, -3, "Alarm");
        reading.m_AlarmBits = static_cast<DWORD>(lua_tointeger(L, -1));
        lua_getfield(L, -4, "Digits");
        reading.SetRightDigits(static_cast<int>(lua_tointeger(L, -1)));
        lua_getfield(L, -5, "ID");
        lua_getfield(L, -6, "Units");
        lua_getfield(L, -7, "Quality");
        // Setting the top back to function drops the table and the seven fields, so the stack does
        // not grow over the calls.
        lua_settop(L, function);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    lua_close(L);
    return seconds;
}

}  // namespace

void BM_InputHookAgainstLua(benchmark::State& state) {
    // loaded is static, so the module is written and Basic started only once, however many times
    // the framework runs this benchmark.
    static bool loaded = false;
    if (!loaded) {
        const std::string source = "PUBLIC FUNCTION INPUT_IDENT(R)\r\n  INPUT_IDENT = R\r\nEND FUNCTION\r\n";
        if (!ReplaceBoardFile(L"\\Flash Disk\\IDENT.BAS", source.data(), source.size())) std::abort();
        Basic.OnAppInit();
        loaded = true;
    }
    // m_lpfnCallInput is the engine's pointer to Basic's input hook. When it is null, or Basic is
    // not running, there is nothing to time.
    if (!Basic.IsRunning() || !Engine.m_lpfnCallInput) {
        state.SkipWithError("Basic did not start");
        return;
    }
    constexpr int kCalls = 100000;
    CSensorData reading;
    reading.m_TimeStamp = TTime::GetCurrentTime();
    reading.m_ID = L"Wind";
    reading.m_Value = 3.5;
    reading.m_Units = L"m/s";
    double basicSeconds = 0, luaSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) {
            unsigned long error = 0;
            // The hook gets "IDENT" while the module defines INPUT_IDENT. The same reading is both
            // input and output, so each call's result feeds the next.
            Engine.m_lpfnCallInput(error, L"IDENT", reading, reading);
            if (error != 0) std::abort();
        }
        basicSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The Lua side runs the same number of calls on the same reading right after, within the
        // same iteration.
        luaSeconds += LuaIdentityCalls(kCalls, reading);
    }
    const double calls = static_cast<double>(state.iterations()) * kCalls;
    state.counters["basic_calls/s"] = basicSeconds > 0 ? calls / basicSeconds : 0;
    state.counters["lua_calls/s"] = luaSeconds > 0 ? calls / luaSeconds : 0;
    // A ratio above 1 means the hook costs more per call than Lua's identity call.
    state.counters["ratio"] = luaSeconds > 0 ? basicSeconds / luaSeconds : 0;
}
BENCHMARK(BM_InputHookAgainstLua)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- file numbers ----

namespace {

// The bytes of a 10 MB file of 100-byte lines (99 characters and LF), on the bench's root.
std::string TenMegabyteLines(const wchar_t* board) {
    std::string host;
    if (!MapBoardPath(board, host)) std::abort();
    // The file is created only when missing, so later runs reuse it: 100,000 lines of 100 bytes,
    // 10,000,000 bytes in all.
    if (!std::filesystem::exists(host)) {
        std::string line(99, 'x');
        line += '\n';
        std::FILE* f = std::fopen(host.c_str(), "wb");
        if (!f) std::abort();
        for (int i = 0; i < 100000; ++i) std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
    return host;
}

// LINE INPUT # over the file against fgets over the same file.
void BM_LineInputAgainstFgets(benchmark::State& state) {
    const std::string host = TenMegabyteLines(L"\\Flash Disk\\lines.txt");
    double basicSeconds = 0, cSeconds = 0;
    TBasicValue lines;
    for (auto _ : state) {
        // The Basic program counts lines until EOF and returns the count.
        basicSeconds += RunBasicOnce({{"LINES.BAS", "PUBLIC FUNCTION Test\r\n"
                                                    "  OPEN \"\\Flash Disk\\lines.txt\" FOR INPUT AS #1\r\n"
                                                    "  N = 0: L = \"\"\r\n"
                                                    "  WHILE NOT EOF(1)\r\n"
                                                    "    LINE INPUT #1, L\r\n"
                                                    "    N = N + 1\r\n"
                                                    "  WEND\r\n"
                                                    "  CLOSE #1\r\n"
                                                    "  Test = N\r\n"
                                                    "END FUNCTION\r\n"}},
                                     lines);
        const auto start = std::chrono::steady_clock::now();
        std::FILE* f = std::fopen(host.c_str(), "rb");
        // 256 bytes hold a whole 100-byte line, so each fgets returns exactly one line and n
        // counts lines the way LINE INPUT does.
        char buf[256];
        int n = 0;
        while (std::fgets(buf, sizeof buf, f)) ++n;
        std::fclose(f);
        cSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A mismatch marks the benchmark as failed, but the iteration and its timings still
        // complete.
        if (n != lines.ArgInteger()) state.SkipWithError("the line counts differ");
    }
    const double k = static_cast<double>(state.iterations());
    state.counters["basic_ms"] = basicSeconds * 1000 / k;
    state.counters["fgets_ms"] = cSeconds * 1000 / k;
    state.counters["ratio"] = cSeconds > 0 ? basicSeconds / cSeconds : 0;
}
BENCHMARK(BM_LineInputAgainstFgets)->Unit(benchmark::kMillisecond)->Iterations(3);

// PRINT # of a million lines against fputs of the same lines.
void BM_PrintAgainstFputs(benchmark::State& state) {
    std::string host;
    if (!MapBoardPath(L"\\Flash Disk\\fputs.txt", host)) std::abort();
    double basicSeconds = 0, cSeconds = 0;
    TBasicValue ignored;
    for (auto _ : state) {
        // Basic writes print.txt and the C side writes fputs.txt, so neither output overwrites the
        // other.
        basicSeconds += RunBasicOnce({{"PRINT.BAS", "PUBLIC FUNCTION Test\r\n"
                                                    "  OPEN \"\\Flash Disk\\print.txt\" FOR OUTPUT AS #1\r\n"
                                                    "  FOR I = 1 TO 1000000\r\n"
                                                    "    PRINT #1, \"a line of the log\"\r\n"
                                                    "  NEXT I\r\n"
                                                    "  CLOSE #1\r\n"
                                                    "END FUNCTION\r\n"}},
                                     ignored);
        const auto start = std::chrono::steady_clock::now();
        std::FILE* f = std::fopen(host.c_str(), "wb");
        // The CRLF is written explicitly in each line.
        for (int i = 0; i < 1000000; ++i) std::fputs("a line of the log\r\n", f);
        std::fclose(f);
        cSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double k = static_cast<double>(state.iterations());
    state.counters["basic_ms"] = basicSeconds * 1000 / k;
    state.counters["fputs_ms"] = cSeconds * 1000 / k;
    state.counters["ratio"] = cSeconds > 0 ? basicSeconds / cSeconds : 0;
}
BENCHMARK(BM_PrintAgainstFputs)->Unit(benchmark::kMillisecond)->Iterations(3);

// socat serving the file to every connection on the station's port 502 (shifted by the port
// offset), until the benchmark ends.
class FileServer {
public:
    explicit FileServer(const std::string& host) {
        // The listening port is 502 plus the offset ChooseFreePortOffset picks for port 502.
        m_nPort = 502 + testsupport::ChooseFreePortOffset({502});
        // fork gives each connection its own socat child, so every Basic run and every raw read
        // gets the whole file from its start. reuseaddr lets the port be bound again soon after an
        // earlier run.
        const std::string listen = "TCP-LISTEN:" + std::to_string(m_nPort) + ",bind=127.0.0.1,reuseaddr,fork";
        const std::string file = "OPEN:" + host;
        // -U makes the transfer one way, from the file to the connection.
        const char* argv[] = {"socat", "-U", listen.c_str(), file.c_str(), nullptr};
        // posix_spawnp searches PATH. A failed spawn leaves m_Pid at -1, which Ready then reports.
        if (posix_spawnp(&m_Pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) m_Pid = -1;
        // Waits up to 500 × 10 ms = 5 s for socat to take the port, stopping as soon as the port
        // is no longer free.
        for (int i = 0; i < 500 && testsupport::PortFree(m_nPort); ++i) usleep(10000);
    }
    ~FileServer() {
        // Only a started socat is signalled, and waitpid reaps it so no zombie is left.
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            int st = 0;
            waitpid(m_Pid, &st, 0);
        }
    }
    // Ready requires both a running child and the port taken.
    bool Ready() const { return m_Pid > 0 && !testsupport::PortFree(m_nPort); }
    int Port() const { return m_nPort; }

private:
    pid_t m_Pid = -1;
    int m_nPort = 0;
};

// The bytes socat sends one connection, read as fast as recv takes them.
double RawRead(int port, size_t& total) {
    // The clock starts before the socket is created, so the raw time includes connect as well as
    // the reads.
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // total is reset first, so a failed connect reports 0 bytes.
    total = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char buf[65536];
        // recv returns 0 when socat closes the connection after the file's last byte and a
        // negative value on error; either ends the loop.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
    }
    ::close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Socket LINE INPUT (waitFor false) or WAITFOR of a text that comes last (true) over loopback,
// against a raw read of the same bytes from socat.
void SocketAgainstRaw(benchmark::State& state, bool waitFor) {
    std::string host;
    if (!MapBoardPath(L"\\Flash Disk\\served.txt", host)) std::abort();
    // Created once and reused: 100,000 lines of 98 characters and CRLF, then END! and a CR,
    // 10,000,005 bytes.
    if (!std::filesystem::exists(host)) {
        // A line on a connection ends at CR.
        std::string line(98, 'x');
        line += "\r\n";
        std::FILE* f = std::fopen(host.c_str(), "wb");
        if (!f) std::abort();
        for (int i = 0; i < 100000; ++i) std::fwrite(line.data(), 1, line.size(), f);
        // END! is the last text on the connection, so WAITFOR must pass every byte before it to
        // find it.
        std::fputs("END!\r", f);
        std::fclose(f);
    }
    FileServer server(host);
    if (!server.Ready()) {
        state.SkipWithError("socat did not listen");
        return;
    }
    // With WAITFOR, N takes the ERR the wait left. With LINE INPUT, N counts lines until
    // TIMEOUT(1) turns true.
    const std::string body = waitFor ? "  WAITFOR 1, \"END!\"\r\n  N = ERR\r\n"
                                     : "  WHILE NOT TIMEOUT(1)\r\n    LINE INPUT #1, L\r\n    N = N + 1\r\n  WEND\r\n";
    const std::string program = "PUBLIC FUNCTION Test\r\n  OPEN \"127.0.0.1:502\" AS #1\r\n  SETTIMEOUT 1, 60\r\n"
                                "  N = 0: L = \"\"\r\n" +
                                body + "  CLOSE #1\r\n  Test = N\r\nEND FUNCTION\r\n";
    double basicSeconds = 0, rawSeconds = 0;
    TBasicValue result;
    size_t bytes = 0;
    for (auto _ : state) {
        // Each iteration opens one connection from Basic and one raw connection, each served from
        // the file's start.
        basicSeconds += RunBasicOnce({{"SOCKET.BAS", program}}, result);
        rawSeconds += RawRead(server.Port(), bytes);
    }
    const double k = static_cast<double>(state.iterations());
    state.counters["basic_ms"] = basicSeconds * 1000 / k;
    state.counters["raw_ms"] = rawSeconds * 1000 / k;
    // MB comes from the last raw read; with the file above it is 10.000005.
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["ratio"] = rawSeconds > 0 ? basicSeconds / rawSeconds : 0;
}

void BM_SocketLineInputAgainstRaw(benchmark::State& state) { SocketAgainstRaw(state, false); }
BENCHMARK(BM_SocketLineInputAgainstRaw)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_SocketWaitForAgainstRaw(benchmark::State& state) { SocketAgainstRaw(state, true); }
BENCHMARK(BM_SocketWaitForAgainstRaw)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- data logs ----

constexpr int kLogEntries = 20000;

// A fresh wrapping log on the flash disk, listed in the log manager.
CLogDesc* FreshBenchLog() {
    // Emptying the manager and deleting the file means the new log starts with no entries. A
    // failed CreateLog aborts.
    Pentar.Empty();
    DeleteFile(L"\\Flash Disk\\bench.log");
    // The size is 8 × 1,048,576 bytes, 8 MiB.
    auto* log = new CLogDesc(CString(L"\\Flash Disk\\bench.log"), 8 * 1048576, true, false);
    if (!Pentar.CreateLog(log)) std::abort();
    return log;
}

void BM_LogAppendAgainstLogManager(benchmark::State& state) {
    // The program opens the log by the name bench and writes 20,000 entries, all with the same
    // time T.
    const std::string program = "PUBLIC FUNCTION Test\r\n  OPEN \"bench\" FOR LOG AS #1\r\n  T = NOW\r\n"
                                "  FOR I = 1 TO " + std::to_string(kLogEntries) + "\r\n"
                                "    LOG 1, T, \"Level\", I, \"G\", \"m\"\r\n  NEXT I\r\n  CLOSE #1\r\n"
                                "  Test = I\r\nEND FUNCTION\r\n";
    double basicSeconds = 0, managerSeconds = 0;
    TBasicValue result;
    for (auto _ : state) {
        // The log is recreated before each side, so Basic and the manager each append to an empty
        // log.
        FreshBenchLog();
        basicSeconds += RunBasicOnce({{"LOG.BAS", program}}, result);
        CLogDesc* log = FreshBenchLog();
        const LONGLONG now = TTime::GetCurrentTime().GetTicks();
        const auto start = std::chrono::steady_clock::now();
        // The manager side appends the same count with one timestamp and the value as text. The
        // CString for each value is built inside the timed loop.
        for (int i = 1; i <= kLogEntries; ++i)
            log->AppendSensor(now, L"Level", L"m", 0, static_cast<LPCTSTR>(CString(std::to_wstring(i))));
        managerSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Emptying at the end leaves no bench log listed for later benchmarks.
    Pentar.Empty();
    const double n = static_cast<double>(state.iterations()) * kLogEntries;
    state.counters["basic_per_s"] = basicSeconds > 0 ? n / basicSeconds : 0;
    state.counters["manager_per_s"] = managerSeconds > 0 ? n / managerSeconds : 0;
    state.counters["ratio"] = managerSeconds > 0 ? basicSeconds / managerSeconds : 0;
}
BENCHMARK(BM_LogAppendAgainstLogManager)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LogReadingAgainstCursor(benchmark::State& state) {
    CLogDesc* log = FreshBenchLog();
    const LONGLONG now = TTime::GetCurrentTime().GetTicks();
    // Set-up outside the timing: 20,000 entries with timestamps now + 1 to now + 20,000, odd i
    // named Level and even i named Flow.
    for (int i = 1; i <= kLogEntries; ++i)
        log->AppendSensor(now + i, i % 2 ? L"Level" : L"Flow", L"m", 0, static_cast<LPCTSTR>(CString(std::to_wstring(i))));
    // LOGREADING returns an array, and UBOUND(A) + 1 is its element count. That must be 20,000,
    // which is checked after each run.
    const std::string program = "PUBLIC FUNCTION Test\r\n  A = LOGREADING(\"bench\", \"T\", 0, " +
                                std::to_string(kLogEntries) + ")\r\n  Test = UBOUND(A) + 1\r\nEND FUNCTION\r\n";
    double basicSeconds = 0, cursorSeconds = 0;
    TBasicValue result;
    int read = 0;
    for (auto _ : state) {
        basicSeconds += RunBasicOnce({{"READ.BAS", program}}, result);
        if (result.ArgInteger() != kLogEntries) std::abort();
        const auto start = std::chrono::steady_clock::now();
        // A new cursor per iteration walks from the top with MoveNext until it reports no more.
        // Only entries that ReadEntry returns are counted.
        std::unique_ptr<LOGCURSOR> cursor(log->CreateCursor());
        read = 0;
        if (cursor->GotoTop()) {
            do {
                LOGENTRY e;
                if (cursor->ReadEntry(e)) ++read;
                benchmark::DoNotOptimize(e);
            } while (cursor->MoveNext());
        }
        cursorSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Pentar.Empty();
    const double n = static_cast<double>(state.iterations()) * kLogEntries;
    state.counters["basic_per_s"] = basicSeconds > 0 ? n / basicSeconds : 0;
    state.counters["cursor_per_s"] = cursorSeconds > 0 ? n / cursorSeconds : 0;
    state.counters["ratio"] = cursorSeconds > 0 ? basicSeconds / cursorSeconds : 0;
    // read comes from the last iteration.
    state.counters["read"] = read;
}
BENCHMARK(BM_LogReadingAgainstCursor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

namespace {

// The bus and the module list end before the process does.
struct StopBusAtExit {
    // started is set only when AnalogModuleListed first runs, so a run that never touches the bus
    // leaves it alone at exit.
    bool started = false;
    // This runs at process exit as a global's destructor: first the module list's OnAppExit, then
    // the i2c manager's thread is stopped.
    ~StopBusAtExit() {
        if (!started) return;
        IOModList.OnAppExit();
        i2cMgr.StopThread();
    }
} g_busAtExit;

bool AnalogModuleListed() {
    // The comma expression marks the bus as started before the modules are listed. The static
    // local makes this happen once, on the first call; later calls return the saved result.
    static const bool up = (g_busAtExit.started = true, simboard::ModulesListed(1, 0));
    return up;
}

// AD(1, 1) from a Basic loop against the driver's own single reading with the same set-up.
void BM_AdAgainstDriver(benchmark::State& state) {
    if (!AnalogModuleListed()) {
        state.SkipWithError("no analog module");
        return;
    }
    AnalogIO& aio = *IOModList.GetAnalogIO(1);
    const int readings = 200;
    // The Basic loop sums ERR over its 200 readings; any nonzero total means a reading failed, and
    // the benchmark stops.
    const std::vector<Module> program = {
        {"AD.BAS", "PUBLIC FUNCTION Test\r\n  E = 0\r\n  FOR I = 1 TO " + std::to_string(readings) +
                       "\r\n    V = AD(1, 1)\r\n    E = E + ERR\r\n  NEXT I\r\n  Test = E\r\nEND FUNCTION\r\n"}};
    double basicSeconds = 0, driverSeconds = 0;
    TBasicValue result;
    for (auto _ : state) {
        basicSeconds += RunBasicOnce(program, result);
        if (result.ArgInteger() != 0) {
            state.SkipWithError("a reading failed");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const CAnalogChannel channel(1);
        for (int i = 0; i < readings; ++i) {
            // Each driver reading takes the configuration lock and applies the set-up before its
            // single reading: excitation hold-off, excitation off, gain 1.
            IOConfigLock lock(aio);
            aio.SetConfigurationExcitationHoldOff(channel);
            aio.SetExcitationVoltageOff(channel);
            aio.SetConfigurationGain(channel, 1);
            double v = 0;
            if (aio.SingleVoltageReading(channel, v) != I2C_OK) {
                state.SkipWithError("a driver reading failed");
                return;
            }
            benchmark::DoNotOptimize(v);
        }
        driverSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double k = static_cast<double>(state.iterations()) * readings;
    state.counters["basic/s"] = basicSeconds > 0 ? k / basicSeconds : 0;
    state.counters["driver/s"] = driverSeconds > 0 ? k / driverSeconds : 0;
    state.counters["ratio"] = driverSeconds > 0 ? basicSeconds / driverSeconds : 0;
}
// UseRealTime reports wall time, so time spent waiting on the simulated bus counts.
BENCHMARK(BM_AdAgainstDriver)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- web pages and tasks ----

// The station's web server as far as a request goes: the first line split, then the reply of
// the handler (HandleWebPage, or C++), written whole.
class BenchPageServer : public TSocketServer {
public:
    // basic true sends requests through HandleWebPage, false through the C++ handler.
    explicit BenchPageServer(bool basic) : TSocketServer(TCPSocket, L"127.0.0.1"), m_bBasic(basic) {}
    ~BenchPageServer() override { StopServer(); }
    // This runs once per connection. A request whose head cannot be read is dropped without a
    // reply.
    void ServerThread(TServerThread*, TSocket& socket) override {
        std::string request, method, path;
        if (!testsupport::ReadRequestHead(socket, request)) return;
        testsupport::SplitRequestLine(request, method, path);
        CString ip;
        int port = 0;
        socket.GetConnectName(ip, port);
        TData reply;
        if (m_bBasic) {
            reply = HandleWebPage(socket.GetSocket(), ip, TData(method.data(), static_cast<int>(method.size())),
                                  CString(path.c_str()), TData(request.data(), static_cast<int>(request.size())));
        } else {
            TBasicCgiCall call;
            // The C++ handler replies only when BasicCgiRequest parses the request, names CGI_page
            // and gives at least one value. Otherwise reply stays empty, zero bytes are written
            // before the close, and OneRequest reports no reply.
            if (BasicCgiRequest(method, path, request, call) && call.function == "CGI_page" && !call.values.empty()) {
                // For v=42 the body ends "value 42", the same head and text that Basic's CGI_PAGE
                // builds with CHR(13) & CHR(10).
                const std::string body = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nvalue " + call.values[0];
                reply = TData(body.data(), static_cast<int>(body.size()));
            }
        }
        socket.Write(reply(), reply.GetLength(), 10000);
        socket.Close(true);
    }

private:
    bool m_bBasic;
};

// One request on a new loopback connection; the reply's length (0 on failure).
size_t OneRequest(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A failed socket returns 0 at once. A failed connect or short send also gives 0, since
    // nothing is then read.
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t got = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // An HTTP/1.0 request for cgi-bin/page with v=42. The server closes after its reply, so
        // reading until recv returns 0 collects the whole reply.
        static const char kRequest[] = "GET /cgi-bin/page?v=42 HTTP/1.0\r\n\r\n";
        if (::send(fd, kRequest, sizeof kRequest - 1, 0) == static_cast<ssize_t>(sizeof kRequest - 1)) {
            char buf[512];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return got;
}

// Loads the module into the manager's programs beside those loaded before.
bool LoadIntoManager(const wchar_t* name, const std::string& source) {
    // The source goes to the flash disk first. If Basic runs, CheckPrograms is called; otherwise
    // OnAppInit starts Basic. The result is whether Basic runs afterwards.
    if (!ReplaceBoardFile(CString(L"\\Flash Disk\\") + name, source.data(), source.size())) return false;
    if (Basic.IsRunning()) TBasic::CheckPrograms();
    else Basic.OnAppInit();
    return Basic.IsRunning();
}

void BM_CgiAgainstNative(benchmark::State& state) {
    if (!LoadIntoManager(L"CGIBENCH.BAS", "PUBLIC FUNCTION CGI_PAGE(P, V)\r\n  CGI_PAGE = \"HTTP/1.0 200 OK\" & "
                                             "CHR(13) & CHR(10) & \"Content-Type: text/plain\" & CHR(13) & CHR(10) & "
                                             "CHR(13) & CHR(10) & \"value \" & V\r\nEND FUNCTION\r\n")) {
        state.SkipWithError("Basic did not start");
        return;
    }
    BenchPageServer basic(true), native(false);
    // Port 0 lets each server take any free port, which GetPort reads back.
    if (basic.StartServer(0) != 0 || native.StartServer(0) != 0) {
        state.SkipWithError("no server");
        return;
    }
    constexpr int kRequests = 500;
    double basicSeconds = 0, nativeSeconds = 0;
    for (auto _ : state) {
        // Requests are sent one after another, each on a new connection, so the rate includes
        // connect and close.
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i)
            if (OneRequest(basic.GetPort()) == 0) {
                state.SkipWithError("no reply from Basic");
                return;
            }
        basicSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i)
            if (OneRequest(native.GetPort()) == 0) {
                state.SkipWithError("no reply from the C++ handler");
                return;
            }
        nativeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double k = static_cast<double>(state.iterations()) * kRequests;
    state.counters["basic_req/s"] = basicSeconds > 0 ? k / basicSeconds : 0;
    state.counters["native_req/s"] = nativeSeconds > 0 ? k / nativeSeconds : 0;
    state.counters["ratio"] = nativeSeconds > 0 ? basicSeconds / nativeSeconds : 0;
}
BENCHMARK(BM_CgiAgainstNative)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The tasks' waits that ran to their time: how long after it each woke (microseconds).
std::mutex g_LateLock;
// TimedWait fills this from the task threads; it is read only under g_LateLock.
std::vector<double> g_Late;

DWORD TimedWait(DWORD count, const HANDLE* handles, DWORD ms) {
    // The due time is taken before the wait starts. The lateness therefore includes any delay
    // between the timeout and the thread running again.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const DWORD w = WaitForMultipleObjects(count, handles, FALSE, ms);
    // Only waits that timed out with a nonzero duration are recorded. A wait ended by one of the
    // handles, or a zero-length poll, is not a scheduled wake.
    if (w == WAIT_TIMEOUT && ms > 0) {
        const double late = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - due).count();
        std::lock_guard<std::mutex> g(g_LateLock);
        g_Late.push_back(late);
    }
    return w;
}

// Ten tasks on a one-second grid for ten seconds while every core but one spins.
void BM_TaskLatenessUnderLoad(benchmark::State& state) {
    std::string source;
    // Each of the ten functions does one multiplication, so the time measured is mostly the wake
    // itself.
    for (int i = 0; i < 10; ++i) source += "PUBLIC FUNCTION LATE" + std::to_string(i) + "(A)\r\n  X = A * 2\r\nEND FUNCTION\r\n";
    source += "PUBLIC FUNCTION StartLate\r\n";
    for (int i = 0; i < 10; ++i)
        source += "  STARTTASK \"LATE" + std::to_string(i) + "\", 0, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 0, 1)\r\n";
    source += "END FUNCTION\r\nPUBLIC FUNCTION StopLate\r\n";
    for (int i = 0; i < 10; ++i) source += "  STOPTASK \"LATE" + std::to_string(i) + "\"\r\n";
    source += "END FUNCTION\r\n";
    if (!LoadIntoManager(L"LATEBENCH.BAS", source)) {
        state.SkipWithError("Basic did not start");
        return;
    }
    // Installed before the tasks start, so every task wait goes through TimedWait; it is reset to
    // nullptr once the load stops.
    TBasicTask::SetWaitFunction(&TimedWait);
    std::atomic<bool> spin{true};
    std::vector<std::thread> load;
    // cores minus one threads spin, at least one even on a single-core machine, since max gives at
    // least 2.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i + 1 < cores; ++i)
        load.emplace_back([&] {
            // volatile keeps the increments from being removed, so each thread really spins.
            volatile uint64_t x = 0;
            while (spin.load(std::memory_order_relaxed)) x = x + 1;
        });
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(g_LateLock);
            // Cleared at the start of each iteration, so only this iteration's wakes are counted.
            g_Late.clear();
        }
        TBasicValue locals;
        int error = 0;
        TBasic::GetRuntime().CallFunction(error, L"StartLate", locals, TTime::GetCurrentTime());
        ::usleep(10500000);
        TBasic::GetRuntime().CallFunction(error, L"StopLate", locals, TTime::GetCurrentTime());
    }
    // The load stops only after the iterations, and the threads are joined before the results are
    // read.
    spin = false;
    for (std::thread& t : load) t.join();
    TBasicTask::SetWaitFunction(nullptr);
    std::vector<double> late;
    {
        std::lock_guard<std::mutex> g(g_LateLock);
        late = g_Late;
    }
    if (late.empty()) {
        state.SkipWithError("no task woke");
        return;
    }
    std::sort(late.begin(), late.end());
    state.counters["wakes"] = static_cast<double>(late.size());
    state.counters["median_late_us"] = late[late.size() / 2];
    // After sorting, the median is at index size / 2 and p99 at size × 99 / 100, capped at the
    // last index; with 100 wakes these are indices 50 and 99.
    state.counters["p99_late_us"] = late[std::min(late.size() - 1, late.size() * 99 / 100)];
}
// One iteration suffices; it already lasts over ten seconds.
BENCHMARK(BM_TaskLatenessUnderLoad)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
