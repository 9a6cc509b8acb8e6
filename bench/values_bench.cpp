// Values, byte buffers, BXP fields and packets: the costs every message and setting pays.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/values/bxpdata.h"
#include "base/values/bxppacket.h"
#include "base/values/data.h"
#include "base/values/value.h"

namespace {

void BM_ValueAssignInt(benchmark::State& state) {
    TValue v;
    int i = 0;
    for (auto _ : state) {
        // ++i stores a different int on every pass; reading GetType keeps the assignment from
        // being dropped.
        v = ++i;
        benchmark::DoNotOptimize(v.GetType());
    }
}
BENCHMARK(BM_ValueAssignInt);

void BM_ValueAssignValue(benchmark::State& state) {
    // Copying a value that holds text, against the int case above.
    TValue a(L"a text of some length"), b;
    for (auto _ : state) {
        b = a;
        benchmark::DoNotOptimize(b.GetType());
    }
}
BENCHMARK(BM_ValueAssignValue);

void BM_ValueDoubleToText(benchmark::State& state) {
    TValue v;
    double d = 0.1;
    for (auto _ : state) {
        // d moves by 1.25 each pass, and AsCString makes the double be turned into text every
        // time.
        v = d;
        d += 1.25;
        benchmark::DoNotOptimize(v.AsCString().GetLength());
    }
}
BENCHMARK(BM_ValueDoubleToText);

void BM_ValueTextToDouble(benchmark::State& state) {
    TValue v;
    const CString text(L"12345.678");
    for (auto _ : state) {
        // Each pass stores the text anew and then has it read as a double.
        v = text;
        benchmark::DoNotOptimize(v.AsDouble());
    }
}
BENCHMARK(BM_ValueTextToDouble);

void BM_ValueCompareValues(benchmark::State& state) {
    // An int compared with a double.
    TValue a(5), b(7.5);
    for (auto _ : state) benchmark::DoNotOptimize(a < b);
}
BENCHMARK(BM_ValueCompareValues);

void BM_ValueGetArray(benchmark::State& state) {
    const TValue list(L"alpha,beta,gamma,delta,epsilon,zeta,eta,theta");
    for (auto _ : state) benchmark::DoNotOptimize(list.GetArray(6).GetType());
}
BENCHMARK(BM_ValueGetArray);

void BM_DataAppend(benchmark::State& state) {
    for (auto _ : state) {
        TData d;
        // A fresh TData per pass grows from empty by 1024 single-byte appends, so the growth is
        // timed with the appends.
        for (int i = 0; i < 1024; ++i) d += static_cast<char>(i);
        benchmark::DoNotOptimize(d.GetLength());
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_DataAppend);

void BM_DataCopyAndWrite(benchmark::State& state) {
    const TData a(1024);
    for (auto _ : state) {
        TData b(a);
        b[0] = 'x';  // copy on write
        benchmark::DoNotOptimize(b());
    }
}
BENCHMARK(BM_DataCopyAndWrite);

// Twenty fields, each an opcode followed by an int, a double, a text and an unsigned short.
TBXPData Message() {
    TBXPData b;
    for (int f = 0; f < 20; ++f) {
        b.Write(TProtoOpcode::Value);
        b.Write(f);
        b.Write(f * 0.5);
        b.Write(L"Stage");
        b.Write(static_cast<unsigned short>(f));
    }
    return b;
}

void BM_FieldsBuild(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Message().Get().GetLength());
}
BENCHMARK(BM_FieldsBuild);

void BM_FieldsParse(benchmark::State& state) {
    const TBXPData message = Message();
    for (auto _ : state) {
        // A fresh copy per pass, because the reads below consume r to its end.
        TBXPData r(message);
        TProtoOpcode op;
        int len, i;
        double d;
        CString s;
        unsigned short u;
        // Read(op, len) returns false once no field is left; the four reads after it must follow
        // the same types and order as Message wrote them.
        while (r.Read(op, len)) {
            r.Read(i);
            r.Read(d);
            r.Read(s);
            r.Read(u);
        }
        benchmark::DoNotOptimize(u);
    }
}
BENCHMARK(BM_FieldsParse);

TBXPData Payload(int n) {
    std::vector<unsigned char> bytes(static_cast<size_t>(n));
    // i * 7 is cut to 8 bits, for example i = 37 gives 259, stored as 3.
    for (int i = 0; i < n; ++i) bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7);
    TBXPData b;
    b.Write(TProtoOpcode::FileData);
    b.Write(bytes.data(), n);
    return b;
}

void BM_PacketWrite(benchmark::State& state) {
    const TBXPData data = Payload(static_cast<int>(state.range(0)));
    TBXPPacket p;
    for (auto _ : state) {
        // The same addresses, sequence number and payload every pass, with payloads of 64, 1024
        // and 20480 bytes.
        p.Write(L"STATION", L"PC", 0x123456, data);
        benchmark::DoNotOptimize(p.Get().GetLength());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PacketWrite)->Arg(64)->Arg(1024)->Arg(20480);

void BM_PacketRead(benchmark::State& state) {
    TBXPPacket p;
    p.Write(L"STATION", L"PC", 0x123456, Payload(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        CString dest, src;
        unsigned int seq;
        TBXPData data;
        // Fresh outputs each pass, so the read fills empty objects every time.
        benchmark::DoNotOptimize(p.Read(dest, src, seq, data));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PacketRead)->Arg(64)->Arg(1024)->Arg(20480);

}  // namespace
