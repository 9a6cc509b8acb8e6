// A Basic source (*.bas) compiled and run: its module code, its Start_Program sub and its
// PUBLIC FUNCTION Test, in a fresh run-time context. Whatever the program does, the call ends
// (by itself, with its error, or by StopAll's abort), the stack stays in its bounds and the
// process lives on: every error it gives is one of the run-time error codes.
// fuzz-links: Basic Utils
// fuzz-options: -max_len=2048 -rss_limit_mb=4096
// fuzz-seeds: basic/tests/corpus
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "basic/backend/errors.h"
#include "basic/backend/runtime.h"
#include "basic/contract/program.h"
#include "basic/frontend/compiler.h"
#include "basic/frontend/lexer.h"
#include "fuzzsupport.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"

namespace {

class QuietCompiler : public TBasicCompiler {
public:
    using TBasicCompiler::TBasicCompiler;

protected:
    void OnError(const CString&) override {}
};

DWORD StopAllThread(LPVOID runtime) { return static_cast<TBasicRuntime*>(runtime)->StopAll() ? 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // StopAll's waits run on virtual time: a program that does not end costs no real seconds.
    VirtualClock::Select();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string source(reinterpret_cast<const char*>(data), size);
    TBasicRuntime runtime;
    TBasicLexer lexer;
    lexer.LoadText(source.data(), source.size(), L"\\Flash Disk\\FUZZ.BAS");
    auto* program = new TBasicProgram(L"FUZZ.BAS", &runtime);
    QuietCompiler compiler(&runtime, &lexer, program);
    if (!compiler.CompileModule()) {
        runtime.Clear();  // its symbols point at it
        delete program;
        return 0;
    }
    FUZZ_CHECK(runtime.AddModule(program));
    runtime.PrepareRun();

    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    int error = 0;
    // Not a platform thread: virtual time moves on while it computes.
    std::thread call([&] {
        runtime.RunAll();
        TBasicValue locals;
        runtime.CallFunction(error, L"Test", locals, TTime::GetCurrentTime());
        std::lock_guard<std::mutex> g(lock);
        done = true;
        ended.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(lock);
        ended.wait_for(g, std::chrono::milliseconds(20), [&] { return done; });
    }
    HANDLE stopper = CreateThread(nullptr, 0, &StopAllThread, &runtime, 0, nullptr);
    FUZZ_CHECK(stopper != nullptr);
    // Virtual time runs to the abort; then the call is given real time to see it, before the
    // rest of StopAll's wait runs out.
    while (!runtime.IsStopping() && WaitForSingleObject(stopper, 0) != WAIT_OBJECT_0) VirtualClock::RunFor(100);
    {
        std::unique_lock<std::mutex> g(lock);
        ended.wait_for(g, std::chrono::seconds(60), [&] { return done; });
    }
    while (WaitForSingleObject(stopper, 0) != WAIT_OBJECT_0) VirtualClock::RunFor(1000);
    DWORD stopped = 0;
    GetExitCodeThread(stopper, &stopped);
    CloseHandle(stopper);
    call.join();
    FUZZ_CHECK(stopped == 1);
    FUZZ_CHECK(error >= 0 && error < BASIC_ERROR_COUNT);
    FUZZ_CHECK(runtime.GetActiveCalls() == 0);
    return 0;
}
