// The serial frame assembler and line input over bytes as a noisy line brings them, with gaps
// (reads that find nothing) where the input puts them. Every frame the assembler hands on starts
// with its start mark and ends with its end mark and two checksum bytes, and stays within the
// largest frame; a line holds no CR or LF and no more than it was allowed.
// fuzz-links: Utils
#include <string>

#include "base/ports/genericport.h"
#include "base/tests/nullport.h"
#include "fuzzsupport.h"

namespace {

// A port whose input is the fuzzer's bytes; every gap-th read finds nothing.
class BytePort : public NullPort {
public:
    BytePort(const std::string& bytes, unsigned gap) : m_bytes(bytes), m_gap(gap > 1 ? gap : 0) {}
    bool Exhausted() const { return m_pos >= m_bytes.size(); }

    int Get(void* buf, int n, ULONG) override { return Take(buf, n); }
    int Get(void* buf, int n) override { return Take(buf, n); }
    bool GetChar(unsigned char* c) override { return Take(c, 1) == 1; }
    bool GetChar(wchar_t* c) override {
        unsigned char b;
        if (!GetChar(&b)) return false;
        *c = b;
        return true;
    }
    int NumberBytesInputBuffer() override { return static_cast<int>(m_bytes.size() - m_pos); }
    bool KeyPressed() override { return !Exhausted(); }

private:
    int Take(void* buf, int n) {
        if (m_gap && ++m_reads % m_gap == 0) return 0;
        auto* p = static_cast<unsigned char*>(buf);
        int got = 0;
        while (got < n && m_pos < m_bytes.size()) p[got++] = static_cast<unsigned char>(m_bytes[m_pos++]);
        return got;
    }

    std::string m_bytes;
    size_t m_pos = 0;
    unsigned m_gap;
    unsigned m_reads = 0;
};

void Frames(BytePort& port) {
    TBXPPacket packet;
    for (int quiet = 0; quiet < 4;) {
        if (!port.Read(packet, 1000)) {
            if (port.Exhausted()) ++quiet;
            continue;
        }
        const TData f = packet.Get();
        const int n = f.GetLength();
        FUZZ_CHECK(n >= 6 && n <= CGenericPort::MaxFrameBuffer + 2);
        FUZZ_CHECK(f[0] == 0x10 && f[1] == 0x01);
        FUZZ_CHECK(f[n - 4] == 0x10 && f[n - 3] == 0x03);
        CString dest, src;
        unsigned int seq;
        TBXPData data;
        (void)packet.Read(dest, src, seq, data);
    }
}

void Lines(BytePort& port, ULONG maxChars) {
    for (int quiet = 0; quiet < 4;) {
        CString line;
        const bool ended = port.LineInput(line, 100, maxChars);
        if (!ended && line.IsEmpty() && port.Exhausted()) ++quiet;
        FUZZ_CHECK(line.Find(L'\r') < 0 && line.Find(L'\n') < 0);
        if (maxChars) FUZZ_CHECK(static_cast<ULONG>(line.GetLength()) <= maxChars);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool lines = in.ConsumeBool();
    const unsigned gap = in.ConsumeIntegralInRange<unsigned>(0, 64);  // 0 and 1: no gaps
    const ULONG maxChars = in.ConsumeIntegralInRange<ULONG>(0, 300);
    BytePort port(in.ConsumeRemainingBytesAsString(), gap);
    if (lines) Lines(port, maxChars);
    else Frames(port);
    return 0;
}
