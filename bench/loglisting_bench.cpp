// bench-links: ZavoCore
// The command line's get in wall time: lines per second of "get /OLDEST /CSV" over loopback TCP
// through the local BXP server (the client acknowledges every message until the end) against the
// log's own export of the same entries to a file (comma layout, no header). Both give the same
// bytes; the fixture checks that once.
// Run with --benchmark_enable_random_interleaving --benchmark_repetitions=N so that the cases
// take turns.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/values/bxpdata.h"
#include "base/services/report.h"
#include "base/net/socketserver.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/core/localbxpserver.h"
#include "platform/files/boardpath.h"

#include "benchroot.h"

namespace {

constexpr int kEntries = 20000;
const wchar_t* const kOut = L"\\Flash Disk\\export.csv";

std::string Host(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    return host;
}

// One get over a connection: the text of every message, each intermediate one acknowledged.
bool Get(TSocketClient& client, const char* argument, std::string& text) {
    TBXPData msg;
    msg.Write(TProtoOpcode::OpSpecialCmd);
    msg.Write(7);
    msg.Write(argument);
    msg.Write("bench");
    if (!client.Write(msg, 60000)) return false;
    text.clear();
    TBXPData ack;
    ack.Write(TProtoOpcode::Ack);
    for (;;) {
        TBXPData reply;
        if (!client.Read(reply, 60000)) return false;
        TProtoOpcode op;
        int len = 0;
        bool final = false;
        // The socket took the Data field around the message's fields off.
        while (reply.Read(op, len)) {
            if (op == TProtoOpcode::OpSpecialData && len > 0) text.append(reply.GetCharPtr(0), static_cast<size_t>(len - 1));
            if (op == TProtoOpcode::OpSpecialDataEnd) final = true;
        }
        if (final) return true;
        if (!client.Write(ack, 60000)) return false;
    }
}

struct Fixture {
    std::unique_ptr<TLocalBXPServer> server;
    CLogDesc* log = nullptr;
    std::string exported;
    bool ok = false;
    Fixture() {
        Report.SetBypass(true);
        log = new CLogDesc(CString(PENTAR_DATA_LOG), 16 << 20, true, false);
        if (!Pentar.CreateLog(log)) return;
        log->AddHeaderOnExport(false);
        const LONGLONG t0 = TTime(2025, 6, 1, 0, 0, 0, 0).GetTicks();
        for (int i = 0; i < kEntries; ++i) {
            const std::wstring value = std::to_wstring(i % 1000) + L"." + std::to_wstring(i % 100);
            if (!log->AppendSensor(t0 + LONGLONG(i) * 60000, L"Stage", L"ft", 0, value.c_str())) return;
        }
        server = std::make_unique<TLocalBXPServer>(0);
        if (!log->ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, nullptr)) return;
        std::ifstream f(Host(kOut), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        exported = s.str();
        TSocketClient client;
        std::string listed;
        if (client.Connect(L"127.0.0.1", server->GetPort(), TCPSocket) != 0 || !Get(client, "/OLDEST /CSV", listed))
            return;
        client.Close(false);
        ok = listed == exported;
    }
};

Fixture& F() {
    static Fixture* f = new Fixture;
    return *f;
}

void BM_GetOverBXP(benchmark::State& state) {
    if (!F().ok) {
        state.SkipWithError("get and export differ");
        return;
    }
    TSocketClient client;
    if (client.Connect(L"127.0.0.1", F().server->GetPort(), TCPSocket) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::string text;
    for (auto _ : state) {
        if (!Get(client, "/OLDEST /CSV", text) || text.size() != F().exported.size()) {
            state.SkipWithError("get failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kEntries);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(F().exported.size()));
    client.Close(false);
}
BENCHMARK(BM_GetOverBXP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportToFile(benchmark::State& state) {
    if (!F().ok) {
        state.SkipWithError("get and export differ");
        return;
    }
    for (auto _ : state)
        if (!F().log->ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, nullptr)) state.SkipWithError("export failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kEntries);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(F().exported.size()));
}
BENCHMARK(BM_ExportToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
