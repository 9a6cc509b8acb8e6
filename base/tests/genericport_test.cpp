// The port interface's own work: the frame assembler and LineInput, on a scripted port.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/ports/genericport.h"
#include "base/tests/nullport.h"

namespace {

// A port whose input is a script: bytes, and gaps where a read finds nothing.
class ScriptPort : public NullPort {
public:
    static constexpr int kGap = -1;

    void Feed(std::initializer_list<int> items) { script.insert(script.end(), items.begin(), items.end()); }
    void Feed(const std::string& s) {
        for (unsigned char c : s) script.push_back(c);
    }

    // Records the wait each timed read was given, so tests can check how Read spreads its time-out
    // over successive one-byte reads.
    int Get(void* buf, int n, ULONG ms) override {
        waits.push_back(ms);
        return Take(buf, n);
    }
    // The untimed read records no wait, so a test that sees no entries in waits knows no timed
    // read happened.
    int Get(void* buf, int n) override { return Take(buf, n); }
    // GetChar takes no time-out argument, so the wait it records is whatever
    // ReadTotalTimeoutConstant holds; the LineInput tests rely on this to see the per-character
    // wait set through SetCommTimeouts.
    bool GetChar(unsigned char* c) override {
        waits.push_back(m_timeouts.ReadTotalTimeoutConstant);
        return Take(c, 1) == 1;
    }
    // Widens the single byte with no code-page mapping; the code-page case in the LineInput tests
    // shows that any conversion happens in LineInput itself.
    bool GetChar(wchar_t* c) override {
        unsigned char b;
        if (!GetChar(&b)) return false;
        *c = b;
        return true;
    }
    // Records each applied constant and then forwards to the base class, so m_timeouts really
    // changes and later GetChar waits follow it.
    int SetCommTimeouts(COMMTIMEOUTS& t) override {
        applied.push_back(t.ReadTotalTimeoutConstant);
        return CGenericPort::SetCommTimeouts(t);
    }
    // Collects every written byte into sent and always reports success, so Write's result depends
    // only on what it does itself.
    bool Put(const void* buf, int n) override {
        sent.append(static_cast<const char*>(buf), size_t(n));
        return true;
    }
    bool Put(const void* buf, int n, ULONG) override { return Put(buf, n); }

    ULONG ReadConstant() const { return m_timeouts.ReadTotalTimeoutConstant; }
    // Returns -1 when no frame buffer exists yet, so a test can tell "never allocated" from
    // "empty".
    int Buffered() const { return m_pFrame ? m_pFrame->GetLength() : -1; }

    std::deque<int> script;
    std::vector<ULONG> waits;
    std::vector<ULONG> applied;
    std::string sent;

private:
    // Copies at most n script items. A kGap item is consumed and ends the read, so one gap makes
    // exactly one read come back short. An empty script also returns 0.
    int Take(void* buf, int n) {
        auto p = static_cast<unsigned char*>(buf);
        int got = 0;
        while (got < n && !script.empty()) {
            int v = script.front();
            script.pop_front();
            if (v == kGap) break;
            p[got++] = static_cast<unsigned char>(v);
        }
        return got;
    }
};

// Goes through unsigned char so that bytes of 0x80 and above compare equal to the positive ints in
// the expected vectors instead of turning negative.
std::vector<int> Bytes(const TData& d) {
    std::vector<int> v;
    for (int i = 0; i < d.GetLength(); ++i) v.push_back(static_cast<unsigned char>(d[i]));
    return v;
}

constexpr int G = ScriptPort::kGap;

// Each case feeds its script and then calls Read once per expected frame; an empty expected frame
// means that read must return false. In the split case, the first read stops at the gap after four
// bytes and keeps the partial frame, and the second read completes it. In the checksum case, the
// two bytes after 0x10 0x03 are taken raw even when they are 0x10 0x10, so the first frame is
// seven bytes long.
TEST(GenericPortFrames, AssemblerCases) {
    struct Case {
        const char* name;
        std::vector<int> input;           // G: a read that finds nothing
        std::vector<std::vector<int>> frames;  // what successive reads deliver
    } cases[] = {
        {"bytes before the start mark are dropped",
         {0x41, 0x10, 0x42, 0x10, 0x01, 0x55, 0x10, 0x03, 0xAA, 0xBB},
         {{0x10, 0x01, 0x55, 0x10, 0x03, 0xAA, 0xBB}}},
        {"a frame split over two reads with a time-out between",
         {0x10, 0x01, 0x61, 0x62, G, 0x63, 0x10, 0x03, 0x01, 0x02},
         {{}, {0x10, 0x01, 0x61, 0x62, 0x63, 0x10, 0x03, 0x01, 0x02}}},
        {"a doubled 0x10 followed by 0x01 is data",
         {0x10, 0x01, 0x10, 0x10, 0x01, 0x10, 0x03, 0x05, 0x06},
         {{0x10, 0x01, 0x10, 0x10, 0x01, 0x10, 0x03, 0x05, 0x06}}},
        {"a start mark after a single 0x10 inside a frame restarts it",
         {0x10, 0x01, 0x61, 0x10, 0x01, 0x62, 0x10, 0x03, 0x07, 0x08},
         {{0x10, 0x01, 0x62, 0x10, 0x03, 0x07, 0x08}}},
        {"a checksum byte 0x10 is taken as it is",
         {0x10, 0x01, 0x61, 0x10, 0x03, 0x10, 0x10, 0x10, 0x01, 0x62, 0x10, 0x03, 0x01, 0x02},
         {{0x10, 0x01, 0x61, 0x10, 0x03, 0x10, 0x10}, {0x10, 0x01, 0x62, 0x10, 0x03, 0x01, 0x02}}},
        {"a doubled 0x10 outside a frame starts nothing",
         {0x10, 0x10, 0x01, 0x10, 0x01, 0x63, 0x10, 0x03, 0x00, 0x00},
         {{0x10, 0x01, 0x63, 0x10, 0x03, 0x00, 0x00}}},
        {"nothing at all", {G}, {{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptPort port;
        for (int v : c.input) port.script.push_back(v);
        for (const auto& want : c.frames) {
            TBXPPacket p;
            bool ok = port.Read(p, 1000);
            EXPECT_EQ(ok, !want.empty());
            if (ok) {
                EXPECT_EQ(Bytes(p.Get()), want);
            }
        }
        // Every script item, gaps included, must be consumed, so Read neither stops early nor
        // reads past the frames it returns.
        EXPECT_TRUE(port.script.empty());
    }
}

// Without a time-out Read returns false before taking anything, so all seven fed items remain.
TEST(GenericPortFrames, WithoutATimeoutNothingIsRead) {
    ScriptPort port;
    port.Feed({0x10, 0x01, 0x61, 0x10, 0x03, 0x01, 0x02});
    TBXPPacket p;
    EXPECT_FALSE(port.Read(p));
    EXPECT_EQ(port.script.size(), 7u);
}

TEST(GenericPortFrames, FurtherBytesWaitWhatRemainsButAtLeast100ms) {
    ScriptPort port;
    port.Feed({0x10, 0x01, 0x61, 0x10, 0x03, 0x01, 0x02});
    TBXPPacket p;
    ASSERT_TRUE(port.Read(p, 5000));
    // Seven bytes give seven timed reads. The first read waits the full 5000 ms, and each later
    // read waits what remains of the 5000.
    ASSERT_EQ(port.waits.size(), 7u);
    EXPECT_EQ(port.waits[0], 5000u);
    for (size_t i = 1; i < port.waits.size(); ++i) EXPECT_GE(port.waits[i], 4900u);  // the clock hardly moved
    // With 50 ms, the time left after the first byte is under 100, so the second wait is raised to
    // 100. Three bytes plus the empty fourth read give four waits.
    ScriptPort quick;
    quick.Feed({0x10, 0x01, 0x61});
    EXPECT_FALSE(quick.Read(p, 50));
    ASSERT_EQ(quick.waits.size(), 4u);
    EXPECT_EQ(quick.waits[0], 50u);
    EXPECT_EQ(quick.waits[1], 100u);
}

TEST(GenericPortFrames, AFrameThatNeverEndsIsDropped) {
    // A peer that starts a frame and never ends it must not grow the buffer without limit.
    ScriptPort port;
    port.Feed({0x10, 0x01});
    // Feeds MaxFrameBuffer+100 data bytes after a start mark, then a gap. The buffer must end at
    // most MaxFrameBuffer long and under 200, so the unfinished frame was discarded, not just
    // truncated.
    for (int i = 0; i < CGenericPort::MaxFrameBuffer + 100; ++i) port.script.push_back(0x55);
    port.script.push_back(G);
    TBXPPacket p;
    EXPECT_FALSE(port.Read(p, 1000));
    EXPECT_LE(port.Buffered(), CGenericPort::MaxFrameBuffer);
    EXPECT_LT(port.Buffered(), 200);  // the noise is gone
    // The next frame is whole again.
    port.Feed({0x10, 0x01, 0x61, 0x10, 0x03, 0x01, 0x02});
    ASSERT_TRUE(port.Read(p, 1000));
    EXPECT_EQ(Bytes(p.Get()), (std::vector<int>{0x10, 0x01, 0x61, 0x10, 0x03, 0x01, 0x02}));
    // A frame of the largest packet, every byte doubled, is still taken whole.
    ScriptPort big;
    big.Feed({0x10, 0x01});
    for (int i = 0; i < MaxBXPPacketSize; ++i) big.Feed({0x10, 0x10});
    big.Feed({0x10, 0x03, 0x01, 0x02});
    ASSERT_TRUE(big.Read(p, 1000));
    // The length adds 2 for the start mark, 2 per doubled byte, and 4 for the end mark and two
    // checksum bytes; at this size the frame must still fit under the buffer limit.
    EXPECT_EQ(p.Get().GetLength(), 2 + 2 * MaxBXPPacketSize + 4);
}

// Write must send exactly the bytes of p.Get(). The base-class defaults also give PORT_TYPE_NONE
// and -1 from SetTerminalType.
TEST(GenericPortFrames, WriteSendsTheFrameBytes) {
    ScriptPort port;
    TBXPPacket p;
    TBXPData d;
    d.Write(static_cast<TProtoOpcode>(0));
    d.Write(static_cast<unsigned char>(0x52));
    ASSERT_TRUE(p.Write(CString(L"B"), CString(L"A"), 0x102030, d));
    ASSERT_TRUE(port.Write(p));
    TData f = p.Get();
    EXPECT_EQ(port.sent, std::string(f(), size_t(f.GetLength())));
    EXPECT_EQ(port.GetPortType(), PORT_TYPE_NONE);
    EXPECT_EQ(port.SetTerminalType(const_cast<char*>("VT100")), -1);
}

struct LineCase {
    const char* name;
    std::vector<int> input;
    ULONG maxChars;
    bool result;
    std::wstring line;
    // maxChars 0 is used where a case sets no limit. With 5, a fifth character fails the call,
    // leaving the CR unread.
    size_t left;  // input items left unread
};

TEST(GenericPortLines, LineInputCases) {
    const LineCase cases[] = {
        {"CR LF ends the line", {'a', 'b', 'c', 'd', 13, 10}, 5, true, L"abcd", 0},
        {"the fifth character of five fails", {'a', 'b', 'c', 'd', 'e', 13}, 5, false, L"abcde", 1},
        {"CR takes one more byte, whatever it is", {'a', 'b', 13, 'x', 'y'}, 0, true, L"ab", 1},
        {"LF alone ends the line", {'a', 10, 'z'}, 0, true, L"a", 1},
        {"nothing arrives", {G}, 0, false, L"", 0},
        {"the line stops arriving", {'a', 'b', G, 'c'}, 0, false, L"ab", 1},
        {"an empty line", {13, 10}, 10, true, L"", 0},
        {"a byte of the code page", {0xE9, 0x80, 13}, 0, true, L"\u00e9\u20ac", 0},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptPort port;
        // The fields in order are interval 50, read multiplier 3, read constant 500, write
        // multiplier 3 and write constant 5000; 500 is the constant that LineInput must restore.
        COMMTIMEOUTS t{50, 3, 500, 3, 5000};
        port.SetTimeouts(t);
        for (int v : c.input) port.script.push_back(v);
        // The line starts as "old" to show LineInput replaces it. Failing cases still return the
        // characters read so far, such as "ab".
        CString line(L"old");
        EXPECT_EQ(port.LineInput(line, 2000, c.maxChars), c.result);
        EXPECT_EQ(std::wstring(line.GetString()), c.line);
        EXPECT_EQ(port.script.size(), c.left);
        // ms was the wait for each character; the constant is back afterwards.
        ASSERT_EQ(port.applied.size(), 2u);
        EXPECT_EQ(port.applied[0], 2000u);
        EXPECT_EQ(port.applied[1], 500u);
        EXPECT_EQ(port.ReadConstant(), 500u);
    }
}

TEST(GenericPortLines, OverlongLinesAreEmptied) {
    ScriptPort port;
    // 1048577 is 1048576+1 characters. Even with maxChars 0 the line is capped: LineInput fails,
    // empties the line, and has consumed every 'x', leaving only the CR.
    for (int i = 0; i < 1048577; ++i) port.script.push_back('x');
    port.script.push_back(13);
    CString line;
    EXPECT_FALSE(port.LineInput(line, 100, 0));
    EXPECT_TRUE(line.IsEmpty());
    EXPECT_EQ(port.script.size(), 1u);
}

}  // namespace
