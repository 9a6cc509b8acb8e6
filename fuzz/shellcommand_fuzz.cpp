// The shell's built-in commands from any command line, inside a scratch folder of the flash disk,
// and the forwarding of the main program's words over any reply pieces (129 file names, 130 texts,
// 131 and other ends, each any text). The first byte picks the rights, machine mode and whether
// the main program answers the pieces asked for with an Ack; then the reply fields; the rest are
// the lines. Whatever comes: no crash, no hang, and the port-write lock is free at the end.
// fuzz-links: RemoteCore
// The stand-in main program's connection threads end after their input is done, and the leak
// check after each input now and then counts what an ending thread's records hold as leaked
// (never on replay): leaks are looked for at the end of the run.
// fuzz-options: -detect_leaks=0
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fuzzsupport.h"
#include "platform/board/boardtest.h"
#include "platform/files/fileapi.h"
#include "remote/sessions/remotesession.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"

namespace {

std::mutex g_replyLock;
std::vector<TBXPData> g_replies;
bool g_answerAcks = false;
int g_acks = 0;  // a main program's reply ends: after four further pieces, the end

// The stand-in main program, counting the connections it serves: each input ends once its
// connection is done, so that nothing of it is taken for a leak of the input.
struct TCountedMain : servicetest::TScriptedMain {
    void ServerThread(TServerThread* thread, TSocket& socket) override {
        ++Live;
        servicetest::TScriptedMain::ServerThread(thread, socket);
        --Live;
    }
    std::atomic<int> Live{0};
};

TCountedMain* g_main = nullptr;

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz::RunVirtualClock();
    // REBOOT and SETPOWER RESET reset the board: here that reset ends nothing.
    boardtest::SetResetHook([](const std::wstring&) {});
    testsupport::ChoosePortOffset(BXP_PORT);
    static TCountedMain main;
    g_main = &main;
    main.SetScript([](const TBXPData& m) -> std::vector<TBXPData> {
        const int op = servicetest::FirstOpcode(m);
        std::lock_guard<std::mutex> hold(g_replyLock);
        if (op == 129) g_acks = 0;
        if (op == 0 && g_answerAcks && ++g_acks > 4) return {servicetest::Message(TProtoOpcode::OpSpecialDataEnd)};
        if (op == 129 || (op == 0 && g_answerAcks)) return g_replies;
        return {};
    });
    main.StartServer(BXP_PORT);
    TRemoteSession::LineHandler = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    FuzzedDataProvider in(data, size);
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    {
        static const TProtoOpcode ops[] = {TProtoOpcode::OpSpecialData, TProtoOpcode::OpSpecialCmd,
                                           TProtoOpcode::OpSpecialDataEnd, TProtoOpcode::Ack};
        TBXPData reply;
        const int fields = in.ConsumeIntegralInRange<int>(0, 4);
        for (int i = 0; i < fields; ++i) {
            reply.Write(ops[in.ConsumeIntegralInRange<int>(0, 3)]);
            const std::string body = in.ConsumeRandomLengthString(80);
            if (!body.empty()) reply.Write(body.data(), static_cast<int>(body.size()));
        }
        std::lock_guard<std::mutex> hold(g_replyLock);
        g_replies.assign(1, reply);
        g_answerAcks = (mode & 8) != 0;
    }
    const std::string scratch = remotetest::HostPath(L"\\Flash Disk") + "/fz";
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch + "/sub");
    remotetest::WriteBoardFile(L"\\Flash Disk\\fz\\a.txt", "text\r\n");
    sessiontest::TMemorySession t;
    TRemoteSession& s = *t.Session;
    s.NoCarrierCheck = true;
    s.LoggedIn = true;
    s.UserName = L"op";
    s.UserLevel = (mode & 1) ? 1 : 0;
    s.MachineMode = (mode & 2) ? 2 : 0;
    s.CurrentDir = L"\\Flash Disk\\fz";
    // A pass-through ends when its terminal falls idle (no one types ESC ESC ESC here).
    s.IdleTimeoutMs = 60000;
    for (int lines = 0; lines < 6 && in.remaining_bytes() > 0; ++lines) {
        const std::wstring line = fuzz::Text(in.ConsumeRandomLengthString(200));
        // Keys typed meanwhile answer "-- More --".
        t.Port->Type((mode & 4) ? " " : "");
        TCriticalLock hold(s.PortWriteLock);
        s.ProcessLine(line.c_str());
    }
    bool free = false;
    std::thread([&] {
        free = s.PortWriteLock.LockTry();
        if (free) s.PortWriteLock.Unlock();
    }).join();
    FUZZ_CHECK(free);
    s.LoggedIn = s.LoginPending = false;  // no hang-up at the end
    s.MainLink.Close(false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_main->Live > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
