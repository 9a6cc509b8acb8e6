// bench-links: ZavoCore Engine Station
// The setup listing of a 50-measurement setup in wall time: over the socket (the command line's
// LIST through the local BXP server on loopback TCP, the client acknowledging every message) and
// into a file (WriteSetupListingFile). Counters: the messages of one listing (each a round trip),
// and the milliseconds the setup stayed read-locked (the listing's whole run on the socket).
// Each measurement writes an input and an output table of 20 rows over its columns, as a full
// measurement section does.
// Run with --benchmark_enable_random_interleaving --benchmark_repetitions=N so that the cases
// take turns.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "base/net/socketserver.h"
#include "base/services/report.h"
#include "base/values/bxpdata.h"
#include "engine/core/measurement.h"
#include "mainprogram/core/localbxpserver.h"
#include "mainprogram/core/setuplisting.h"
#include "mainprogram/core/textcommands.h"

#include "benchroot.h"

namespace {

constexpr int kMeasurements = 50;
constexpr int kRows = 20;

class BenchListing : public TSetupListing {
public:
    bool WriteMeasurement(TFormattedFile& out, int m) override {
        CString line;
        line.Format(L"MEASUREMENT #%d SETUP", m + 1);
        out.WriteLine(line);
        out.WriteLinePair(L" Type:", L"Average");
        out.WriteLinePair(L" Interval:", L"00:15:00");
        return true;
    }
    bool WriteInputs(TFormattedFile& out, int m) override { return Table(out, m, L"INPUT"); }
    bool WriteOutputs(TFormattedFile& out, int m) override { return Table(out, m, L"OUTPUT"); }

private:
    static bool Table(TFormattedFile& out, int m, const wchar_t* what) {
        std::vector<CString> labels;
        for (int r = 0; r < kRows; ++r) {
            CString label;
            label.Format(L" Setting %d:", r + 1);
            labels.push_back(label);
        }
        const int columns = 6;
        TListingTable table(columns, labels);
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < columns; ++c) table.Set(r, c, L"12.5");
        CString heading, continuation;
        heading.Format(L"MEASUREMENT #%d %s SETUP", m + 1, what);
        continuation.Format(L"\r\nMEASUREMENT #%d %s SETUP (CONTINUED)", m + 1, what);
        out.WriteLine(heading);
        table.Print(out, continuation);
        return true;
    }
};

BenchListing& Listing() {
    static BenchListing listing;
    return listing;
}

std::atomic<long long> g_LockedNs{0};

class ListingConnection : public TLocalBXPConnection {
public:
    using TLocalBXPConnection::TLocalBXPConnection;
    void RunCommand(TSocket& socket, int command, const CString& argument, const CString& user) override {
        if (command != eCmdList) return TLocalBXPConnection::RunCommand(socket, command, argument, user);
        const auto t0 = std::chrono::steady_clock::now();
        WriteSetupListingSocket(*this, socket, Listing());
        g_LockedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    }
};

class ListingServer : public TLocalBXPServer {
public:
    ListingServer() : TLocalBXPServer(0) {}

protected:
    TServerThread* CreateServerThread(SOCKET socket) override {
        auto* connection = new ListingConnection(*this, socket);
        PrepareToRun(connection);
        connection->Run();
        return connection;
    }
};

struct Fixture {
    std::unique_ptr<ListingServer> server;
    Fixture() {
        Report.SetBypass(true);
        for (int i = 0; i < kMeasurements; ++i) {
            auto* m = new TMeasurement(L"Average");
            m->m_nIndex = i;
            Measurements.push_back(m);
        }
        server = std::make_unique<ListingServer>();
    }
};

Fixture& TheFixture() {
    static Fixture f;
    return f;
}

// One LIST: the messages until the end, each intermediate one acknowledged.
int List(TSocketClient& client) {
    TBXPData msg;
    msg.Write(TProtoOpcode::OpSpecialCmd);
    msg.Write(static_cast<int>(eCmdList));
    msg.Write("");
    msg.Write("bench");
    if (!client.Write(msg, 60000)) return -1;
    TBXPData ack;
    ack.Write(TProtoOpcode::Ack);
    for (int messages = 1;; ++messages) {
        TBXPData reply;
        if (!client.Read(reply, 60000)) return -1;
        TProtoOpcode op;
        int len = 0;
        while (reply.Read(op, len))
            if (op == TProtoOpcode::OpSpecialDataEnd) return messages;
        if (!client.Write(ack, 60000)) return -1;
    }
}

void BM_ListingOverTheSocket(benchmark::State& state) {
    Fixture& f = TheFixture();
    TSocketClient client;
    if (client.Connect(L"127.0.0.1", f.server->GetPort(), TCPSocket) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    int messages = 0;
    for (auto _ : state) {
        messages = List(client);
        if (messages < 0) {
            state.SkipWithError("the listing failed");
            return;
        }
    }
    state.counters["round_trips"] = messages;
    state.counters["read_locked_ms"] = static_cast<double>(g_LockedNs.load()) / 1e6;
}
BENCHMARK(BM_ListingOverTheSocket)->Unit(benchmark::kMillisecond);

void BM_ListingIntoAFile(benchmark::State& state) {
    TheFixture();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!WriteSetupListingFile(L"\\Flash Disk\\listing.txt", Listing())) {
            state.SkipWithError("the listing failed");
            return;
        }
        state.counters["read_locked_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
}
BENCHMARK(BM_ListingIntoAFile)->Unit(benchmark::kMillisecond);

}  // namespace
