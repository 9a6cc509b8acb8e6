// The shell's lines from any text, in every login state and in machine mode, with a batch file
// and the main program's answers to its words stood in. The first byte picks the state (machine
// mode, logged in, the password asked, the rights, Setup or Retrieval, words claimed by the main
// program), the second the main program's answer, then the batch file's text and the main
// program's command line; the rest are the lines. Whatever comes: no crash, no hang, the nesting
// stays bounded and the port-write lock is held again at the end of every line.
// fuzz-links: RemoteCore
// The main program's stand-in keeps its connection threads between inputs, and the leak check
// after each input now and then counts what an ending thread's records hold as leaked (never on
// replay): leaks are looked for at the end of the run.
// fuzz-options: -detect_leaks=0
#include <atomic>
#include <mutex>
#include <thread>

#include "fuzzsupport.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "remote/sessions/remotesession.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"

namespace {

std::mutex g_answerLock;
int g_answerKind = 0;
std::string g_answerLine;

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    // The hang-up's pauses pass on a clock that always runs.
    fuzz::RunVirtualClock();
    testsupport::ChoosePortOffset(BXP_PORT);
    // The main program: 104 with a command line, Ack, Nak, or no answer.
    static servicetest::TScriptedMain main;
    main.SetScript([](const TBXPData& m) -> std::vector<TBXPData> {
        if (servicetest::FirstOpcode(m) != 104) return {};
        std::lock_guard<std::mutex> hold(g_answerLock);
        switch (g_answerKind % 4) {
        case 0: return {servicetest::Message(TProtoOpcode::ComRunCommand, g_answerLine + '\0')};
        case 1: return {servicetest::Message(TProtoOpcode::Ack)};
        case 2: return {servicetest::Message(TProtoOpcode::Nak)};
        default: return {TBXPData()};
        }
    });
    main.StartServer(BXP_PORT);
    TRemoteSession::FailedLoginDelayMs = 0;
    TRemoteSession::LineHandler = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    FuzzedDataProvider in(data, size);
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const uint8_t answer = in.ConsumeIntegral<uint8_t>();
    remotetest::WriteBoardFile(L"\\Flash Disk\\b.bat", in.ConsumeRandomLengthString(200));
    {
        std::lock_guard<std::mutex> hold(g_answerLock);
        g_answerKind = answer;
        g_answerLine = in.ConsumeRandomLengthString(60);
    }
    sessiontest::TMemorySession t;
    TRemoteSession& s = *t.Session;
    s.NoCarrierCheck = true;
    s.MachineMode = mode & 3 ? 2 : 0;
    s.LoginPending = true;
    if (mode & 4) {
        s.LoggedIn = true;
        s.UserName = L"op";
    }
    s.PasswordPhase = (mode & 8) != 0;
    s.UserRights = (mode & 16) ? 1 : 0;
    s.UserLevel = (mode & 32) ? 1 : 0;
    if (mode & 64) s.ExtendedCommands = (mode & 128) ? L"*" : L",b,sms,";
    for (int lines = 0; lines < 8 && in.remaining_bytes() > 0; ++lines) {
        const std::wstring line = fuzz::Text(in.ConsumeRandomLengthString(300));
        {
            TCriticalLock hold(s.PortWriteLock);
            s.ProcessLine(line.c_str());
        }
    }
    // The lock is free again: another thread can take it.
    bool free = false;
    std::thread([&] {
        free = s.PortWriteLock.LockTry();
        if (free) s.PortWriteLock.Unlock();
    }).join();
    FUZZ_CHECK(free);
    s.LoggedIn = s.LoginPending = false;  // no hang-up at the end
    // A thread the line started (a connection of the main program's stand-in) that has ended is
    // gone before the leak check after the input looks at what it held.
    WaitEndedThreadsGone(10000);
    return 0;
}
