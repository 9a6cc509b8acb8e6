// bench-links: Ulvik
// The current-data reply: BuildTagList over 500 tags against the same bytes built by plain
// formatting from the same names and readings into one buffer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/values/bxpdata.h"
#include "base/services/dctag.h"
#include "base/values/value.h"
#include "bxpsupport/bxp.h"

namespace {

// Each of the 500 tags is named "Stage000" to "Stage499", so every name is 8 characters and every
// tag record is 22 bytes (see PlainTagList).
constexpr int kTags = 500;

// An output's tag: its reading (a double) and its alarm word.
class TReadingTag : public TDCTag {
public:
    TReadingTag(const CString& name, double value, int alarm) : TDCTag(name), m_value(value), m_alarm(alarm) {}
    int GetNumValues() override { return 2; }
    int GetAlarm() override { return m_alarm; }
    void SetAlarm(int a) override { m_alarm = a; }
    // Index 0 reports the reading as bxpReal and any other index reports the alarm word as
    // bxpAlarm; quality is always 0.
    bool GetTag(int index, int& type, TValue& value, int& quality) override {
        quality = 0;
        if (index == 0) {
            type = bxpReal;
            value = m_value;
        } else {
            type = bxpAlarm;
            value = m_alarm;
        }
        return true;
    }
    bool SetTag(int, int, TValue, int) override { return false; }
    bool StartTag() override { return true; }
    bool StopTag() override { return true; }
    bool EvalTag() override { return true; }
    bool IsCurDataTag() override { return true; }
    bool IsViewableTag() override { return true; }

    double m_value;
    int m_alarm;
};

struct TPlainTag {
    std::string name;
    double value;
    int alarm;
};

// The plain records are read back from DCTagList rather than from tags, so they follow the list's
// own order, which is the order BuildTagList emits. The cast assumes every entry in the list is a
// TReadingTag.
struct TFixture {
    std::vector<std::unique_ptr<TReadingTag>> tags;
    std::vector<TPlainTag> plain;  // the same tags in the list's order
    TFixture() {
        for (int i = 0; i < kTags; ++i) {
            CString name;
            name.Format(L"Stage%03d", i);
            // Readings step by 0.25 and alarms cycle 0, 1, 2. For example, i = 5 gives 101.25 with
            // alarm 2.
            tags.push_back(std::make_unique<TReadingTag>(name, 100.0 + i * 0.25, i % 3));
        }
        POSITION pos = DCTagList.GetStartPosition();
        while (pos) {
            CString name;
            TDCTag* tag = nullptr;
            DCTagList.GetNextAssoc(pos, name, tag);
            auto* t = static_cast<TReadingTag*>(tag);
            plain.push_back({name.ToAnsi(), t->m_value, t->m_alarm});
        }
    }
};

TFixture& Fixture() {
    // The fixture is built once, on first use, and both benchmarks share the same tags.
    static TFixture f;
    return f;
}

// Writes the value little-endian: 0x01020304 becomes the bytes 04 03 02 01.
void Put32(std::string& out, uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.append(b, 4);
}

// The reply's bytes straight from the plain records.
void PlainTagList(const std::vector<TPlainTag>& tags, std::string& out) {
    // The three header bytes are the opcode and a 16-bit little-endian body length, and the length
    // is filled in after the body is known.
    out.assign(3, '\0');
    out[0] = static_cast<char>(TProtoOpcode::Curdata);
    for (const TPlainTag& t : tags) {
        // The +1 keeps the name's terminating NUL in the output.
        out.append(t.name.c_str(), t.name.size() + 1);
        // This byte is the value count, followed by two entries of index, type and four data bytes
        // each: 9 + 1 + 6 + 6 = 22 bytes per tag.
        out.push_back(2);
        out.push_back(0);
        out.push_back(static_cast<char>(bxpReal));
        Put32(out, TBXPData::ShortR(t.value));
        out.push_back(1);
        out.push_back(static_cast<char>(bxpAlarm));
        Put32(out, static_cast<uint32_t>(t.alarm));
    }
    // The length excludes the header. For 500 tags it is 11,000 = 0x2AF8, giving out[1] = 0xF8 and
    // out[2] = 0x2A.
    const size_t len = out.size() - 3;
    out[1] = static_cast<char>(len & 0xFF);
    out[2] = static_cast<char>((len >> 8) & 0xFF);
}

void BM_BuildTagList500(benchmark::State& state) {
    TFixture& f = Fixture();
    TBXPData data;
    std::string plain;
    PlainTagList(f.plain, plain);
    // BuildTagList is checked byte for byte against the plain reply before timing starts, so the
    // benchmark only measures output that matches.
    BXP.BuildTagList(data, TProtoOpcode::Curdata);
    const TData bytes = data.Get();
    if (bytes.GetLength() != static_cast<int>(plain.size()) || std::memcmp(bytes(), plain.data(), plain.size()) != 0) {
        state.SkipWithError("BuildTagList and the plain bytes differ");
        return;
    }
    for (auto _ : state) {
        BXP.BuildTagList(data, TProtoOpcode::Curdata);
        benchmark::DoNotOptimize(data.GetFirstLen());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plain.size()));
}
BENCHMARK(BM_BuildTagList500);

void BM_PlainTagList500(benchmark::State& state) {
    TFixture& f = Fixture();
    std::string out;
    for (auto _ : state) {
        PlainTagList(f.plain, out);
        benchmark::DoNotOptimize(out.data());
    }
    // out.size() is read after the loop, when it holds the 11,003 bytes of the last build.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_PlainTagList500);

}  // namespace
