// bench-links: RemoteCore
// The shell's forwarded words: lines per second of a long reply (2,000 lines in acknowledged
// pieces of about 1 KB from a stand-in main program on loopback TCP) written to a terminal
// through Remote's ForwardCommand, against a client that asks the same server straight and
// acknowledges each piece itself: the difference is Remote's cost. And DIR of a folder of 1,000
// files to a terminal in memory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/values/bxpdata.h"
#include "benchroot.h"
#include "platform/files/boardpath.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"

namespace {

constexpr int kLines = 2000;
constexpr int kLinesPerPiece = 20;

// Serves "show": each request (129, then every Ack) gets the next piece; the last ends with 131.
struct TLongReply {
    TLongReply() {
        testsupport::ChoosePortOffset(BXP_PORT);
        std::string line = "Stage               12.345 ft      ok\r\n";
        for (int i = 0; i < kLinesPerPiece; ++i) piece += line;
        piece += '\0';
        main.SetScript([this](const TBXPData& msg) -> std::vector<TBXPData> {
            const int op = servicetest::FirstOpcode(msg);
            if (op == 129) sent = 0;
            if (op != 129 && op != 0) return {};
            sent += kLinesPerPiece;
            if (sent >= kLines)
                return {servicetest::Reply({{TProtoOpcode::OpSpecialData, piece}, {TProtoOpcode::OpSpecialDataEnd, ""}})};
            return {servicetest::Reply({{TProtoOpcode::OpSpecialData, piece}})};
        });
        main.StartServer(BXP_PORT);
    }
    servicetest::TScriptedMain main;
    std::string piece;
    int sent = 0;
};

TLongReply& Server() {
    static TLongReply server;
    return server;
}

void ThroughRemote(benchmark::State& state) {
    Server();
    sessiontest::TMemorySession t;
    t.Session->LoggedIn = true;
    t.Session->NoCarrierCheck = true;
    t.Session->PromptOn = false;
    t.Session->UserLevel = 1;
    for (auto _ : state) {
        {
            TCriticalLock hold(t.Session->PortWriteLock);
            t.Session->ProcessLine(L"show /C");
        }
        benchmark::DoNotOptimize(t.Port->TakeOutput());
    }
    t.Session->LoggedIn = false;
    state.counters["lines/s"] = benchmark::Counter(double(kLines) * state.iterations(), benchmark::Counter::kIsRate);
}

void Straight(benchmark::State& state) {
    Server();
    TSocketClient client;
    client.Connect(L"localhost", BXP_PORT, TCPSocket);
    for (auto _ : state) {
        TBXPData request;
        request.Write(TProtoOpcode::OpSpecialCmd);
        request.Write(5);
        request.Write("");
        request.Write("bench");
        std::string text;
        for (bool done = false; !done;) {
            TBXPData wrapped = WrapMessage(request);
            if (!client.Write(wrapped, 60000)) state.SkipWithError("write");
            TBXPData reply;
            if (!client.Read(reply, 60000)) {
                state.SkipWithError("read");
                return;
            }
            TProtoOpcode op;
            int length = 0;
            while (reply.Read(op, length)) {
                if (op == TProtoOpcode::OpSpecialData) text.append(reply.GetCharPtr(0), static_cast<size_t>(length));
                else done = true;
            }
            request = TBXPData();
            request.Write(TProtoOpcode::Ack);
            request.Write(static_cast<unsigned char>(130));
        }
        benchmark::DoNotOptimize(text);
    }
    state.counters["lines/s"] = benchmark::Counter(double(kLines) * state.iterations(), benchmark::Counter::kIsRate);
}

void DirOfAThousandFiles(benchmark::State& state) {
    std::string host;
    MapBoardPath(L"\\Flash Disk", host);
    std::filesystem::create_directories(host + "/many");
    for (int i = 0; i < 1000; ++i) std::ofstream(host + "/many/file" + std::to_string(i) + ".log") << i;
    sessiontest::TMemorySession t;
    t.Session->LoggedIn = true;
    t.Session->NoCarrierCheck = true;
    t.Session->PromptOn = false;
    t.Session->CurrentDir = L"\\Flash Disk\\many";
    for (auto _ : state) {
        {
            TCriticalLock hold(t.Session->PortWriteLock);
            t.Session->ProcessLine(L"dir /C");
        }
        benchmark::DoNotOptimize(t.Port->TakeOutput());
    }
    t.Session->LoggedIn = false;
}

}  // namespace

BENCHMARK(ThroughRemote)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Straight)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DirOfAThousandFiles)->Unit(benchmark::kMillisecond);
