// bench-links: ZavoCore
// The local BXP server in wall time, over loopback TCP:
// - CurdataReq requests per second with 500 current-data tags, over 1 and 8 connections at once
//   (each connection its own client thread, one request and its whole reply at a time);
// - log retrieval entries per second (TimeTagReq, then Ack 5 for every packet until TimeTagEnd)
//   against a local cursor reading the same range of the same log (Search, then ReadSensorSec
//   and MoveNext on every entry).
// Run with --benchmark_enable_random_interleaving --benchmark_repetitions=N so that the cases
// take turns.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/values/bxpdata.h"
#include "base/services/dctag.h"
#include "base/services/report.h"
#include "base/net/socketserver.h"
#include "base/values/value.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/core/localbxpserver.h"

#include "benchroot.h"

namespace {

// A current-data tag with two fixed values: index 0 gives type 8 with 12.5, and any other index
// gives type 9 with "ft". Quality is always 0, alarm writes are ignored and SetTag always refuses.
class BenchTag : public TDCTag {
public:
    explicit BenchTag(const CString& name) : TDCTag(name) {}
    int GetNumValues() override { return 2; }
    int GetAlarm() override { return 0; }
    void SetAlarm(int) override {}
    // Each branch sets type and value with a comma expression and returns true, so an out-of-range
    // index still succeeds with the second value.
    bool GetTag(int index, int& type, TValue& value, int& quality) override {
        quality = 0;
        if (index == 0) return type = 8, value = 12.5, true;
        return type = 9, value = CString(L"ft"), true;
    }
    bool SetTag(int, int, TValue, int) override { return false; }
    bool StartTag() override { return true; }
    bool StopTag() override { return true; }
    bool EvalTag() override { return true; }
    bool IsCurDataTag() override { return true; }
    bool IsViewableTag() override { return true; }
};

constexpr int kEntries = 20000;
const TTime kStart(2026, 12, 14, 0, 0, 0, 0);

// Before the server is made, the log is filled with kEntries sensor entries 1000 ticks apart from
// kStart and its state is saved. Clients connect to the port that GetPort reports.
struct Station {
    std::vector<std::unique_ptr<BenchTag>> tags;
    std::unique_ptr<TLocalBXPServer> server;
    CLogDesc* log = nullptr;
    Station() {
        Report.SetBypass(true);
        for (int i = 0; i < 500; ++i) tags.push_back(std::make_unique<BenchTag>(CString(L"Tag") + CString(std::to_wstring(i).c_str())));
        log = new CLogDesc(CString(PENTAR_DATA_LOG), 4 * 1024 * 1024, true, false);
        Pentar.CreateLog(log);
        for (int i = 0; i < kEntries; ++i) log->AppendSensor(kStart.GetTicks() + i * 1000LL, L"Stage", L"ft", 0, L"12.25");
        log->SaveState();
        server = std::make_unique<TLocalBXPServer>(0);
    }
};

// Built on first use and never deleted. Static initialisation runs once, even when the eight
// threads of BM_CurdataReq reach it together.
Station& TheStation() {
    static Station* s = new Station;
    return *s;
}

// Succeeds only if both the write and the read finish within 60000. The read is skipped when the
// write fails.
bool Request(TSocketClient& c, TBXPData& msg, TBXPData& reply) {
    return c.Write(msg, 60000) && c.Read(reply, 60000);
}

// Each benchmark thread opens its own connection and resends the same CurdataReq message. A failed
// request or a reply that does not start with Curdata ends that thread with an error.
void BM_CurdataReq(benchmark::State& state) {
    Station& s = TheStation();
    TSocketClient client;
    if (client.Connect(L"127.0.0.1", s.server->GetPort(), TCPSocket) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    TBXPData msg;
    msg.Write(TProtoOpcode::CurdataReq);
    for (auto _ : state) {
        TBXPData reply;
        if (!Request(client, msg, reply) || reply.GetFirstOpcode() != TProtoOpcode::Curdata) {
            state.SkipWithError("no Curdata");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
    client.Close(false);
}
BENCHMARK(BM_CurdataReq)->Threads(1)->UseRealTime();
BENCHMARK(BM_CurdataReq)->Threads(8)->UseRealTime();

// Casts without a range check, so values above 255 wrap.
unsigned char TimeField(int hour) { return static_cast<unsigned char>(hour); }

// Each iteration is one whole retrieval: the TimeTagReq, then an Ack after every reply until the
// end, then a closing Ack whose reply is read but not checked. The entry count adds up across
// iterations.
void BM_RetrievalOverBXP(benchmark::State& state) {
    Station& s = TheStation();
    TSocketClient client;
    if (client.Connect(L"127.0.0.1", s.server->GetPort(), TCPSocket) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    int64_t entries = 0;
    for (auto _ : state) {
        TBXPData msg;
        msg.Write(TProtoOpcode::TimeTagReq);
        const unsigned char range[12] = {126, 12, 14, TimeField(0), 0, 0, 126, 12, 14, TimeField(23), 59, 59};
        msg.Write(range, 12);
        msg.Write(static_cast<unsigned char>(12));
        msg.Write("DATA.LOG");
        bool end = false;
        // The same msg is reused, so from the second pass on it carries the Ack written below
        // instead of the request.
        while (!end) {
            TBXPData reply;
            if (!Request(client, msg, reply)) {
                state.SkipWithError("no reply");
                return;
            }
            TProtoOpcode op;
            int len = 0;
            // TimeTag opcodes are still counted from a reply that also holds TimeTagEnd or Nak.
            while (reply.Read(op, len)) {
                if (op == TProtoOpcode::TimeTag) ++entries;
                if (op == TProtoOpcode::TimeTagEnd || op == TProtoOpcode::Nak) end = true;
            }
            msg.Clear();
            msg.Write(TProtoOpcode::Ack);
            // 5 asks for more. 6 is written once the end is seen and is sent by the final Request
            // after the loop.
            msg.Write(static_cast<unsigned char>(end ? 6 : 5));
        }
        TBXPData eot;
        Request(client, msg, eot);
    }
    state.SetItemsProcessed(entries);
    client.Close(false);
}
BENCHMARK(BM_RetrievalOverBXP)->Unit(benchmark::kMillisecond)->UseRealTime();

// The do-while reads the entry that Search lands on before the first MoveNext. Only entries that
// are neither notes nor records, and that ReadSensorSec reads, are counted.
void BM_RetrievalLocalCursor(benchmark::State& state) {
    Station& s = TheStation();
    int64_t entries = 0;
    for (auto _ : state) {
        LOGCURSOR cursor(s.log->GetLog());
        cursor.Search(kStart.GetTicks());
        do {
            LONGLONG t = 0;
            wchar_t name[LOG_NAME_CHARS], units[LOG_NAME_CHARS], value[LOG_TEXT_CHARS];
            BYTE quality = 0;
            if (!cursor.IsNote() && !cursor.IsRecord() && cursor.ReadSensorSec(t, name, units, quality, value)) ++entries;
        } while (cursor.MoveNext());
    }
    state.SetItemsProcessed(entries);
}
BENCHMARK(BM_RetrievalLocalCursor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
