// The transmitter link: packets and their codecs, frames, sequence numbers, retries, failures
// and traces, against the simulated transmitter on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/values/crc16.h"
#include "corvanetest.h"
#include "replybytes.h"
#include "satellite/packetcomm.h"
#include "testsupport/threads.h"

using namespace corvanetest;
using sim::CorvaneFault;

namespace {

// CRC-16/XMODEM bit by bit, written here from the published definition.
uint16_t Xmodem(const std::string& bytes) {
    // The register starts at 0 and each byte is fed in from its top bit down. The register's top
    // bit is compared with the incoming data bit, and the polynomial 0x1021 is XORed in after the
    // shift whenever they differ. There is no bit reflection and no final XOR.
    uint16_t crc = 0;
    for (unsigned char b : bytes) {
        for (int i = 7; i >= 0; --i) {
            const bool top = (crc & 0x8000) != 0;
            const bool bit = ((b >> i) & 1) != 0;
            // The cast keeps the shift within 16 bits, so the old top bit is dropped; `top` has
            // already captured it.
            crc = static_cast<uint16_t>(crc << 1);
            if (top != bit) crc ^= 0x1021;
        }
    }
    // Empty input leaves the register untouched, so it returns 0.
    return crc;
}

// GetData is not read for a packet with no data, because after SetOpcode it is nullptr (checked in
// Packet.Codecs); such a packet yields an empty string.
std::string DataOf(const CPacket& p) {
    return p.GetLength() ? std::string(reinterpret_cast<const char*>(p.GetData()), p.GetLength()) : std::string();
}

// gtest builds a new fixture for each test, so each test gets its own CPacketComm, opened on COM2:
// against the fixture's simulated transmitter `tx`.
class PacketCommTest : public TransmitterFixture {
protected:
    void SetUp() override {
        TransmitterFixture::SetUp();
        // ASSERT inside SetUp stops the test before its body runs if the port does not open.
        ASSERT_TRUE(link.Open(L"COM2:"));
    }
    bool Send(const CPacket& request, CPacket& reply) {
        // link.Send runs through testsupport::OnThread, and its result is handed back. INFINITE is
        // the lock time-out, so this call waits for as long as another caller holds the link.
        return testsupport::OnThread([&] { return link.Send(request, reply, INFINITE); });
    }

    CPacketComm link;
};

}  // namespace

// ---- packets ----

TEST(Packet, Codecs) {
    // A table of setters called through member-function pointers, each on a fresh CPacket(1).
    // Spans are one byte each for days, hours, minutes and seconds: 2*86400+3*3600+4*60+5 gives
    // 2,3,4,5, and 3600 gives 0,1,0,0.
    const struct {
        const char* what;
        bool (CPacket::*set)(uint32_t);
        uint32_t value;
        std::string bytes;
    } numbers[] = {
        {"long", &CPacket::SetLong, 0x12345678, Bytes({0x12, 0x34, 0x56, 0x78})},
        {"span", &CPacket::SetSpan, 2 * 86400 + 3 * 3600 + 4 * 60 + 5, Bytes({2, 3, 4, 5})},
        {"span of an hour", &CPacket::SetSpan, 3600, Bytes({0, 1, 0, 0})},
    };
    for (const auto& n : numbers) {
        CPacket p(1);
        // The parentheses are required by pointer-to-member call syntax. ASSERT skips the byte
        // check when a setter refuses its value.
        ASSERT_TRUE((p.*n.set)(n.value));
        EXPECT_EQ(n.bytes, DataOf(p)) << n.what;
    }
    // SetShort replaces the data with two big-endian bytes, and each Append adds to the end. The
    // byte count is 2+1+1+1+4+4 = 13, with the span of 59 seconds as 0,0,0,59.
    CPacket p(7);
    p.SetShort(0xBEEF);
    p.AppendByte(0x11);
    p.AppendBool(true);
    p.AppendBool(false);
    p.AppendLong(0xA1B2C3D4);
    p.AppendSpan(59);
    EXPECT_EQ(Bytes({0xBE, 0xEF, 0x11, 1, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 59}), DataOf(p));
    EXPECT_EQ(13, p.GetLength());
    EXPECT_EQ(0xBE, p.GetFirstByte());
    // Offsets follow the layout built above: the short at 0, the bools at 3 and 4, the long at 5.
    EXPECT_EQ(0xBEEF, p.GetShort(0));
    EXPECT_EQ(0xA1B2C3D4u, p.GetLong(5));
    EXPECT_TRUE(p.GetBool(3));
    EXPECT_FALSE(p.GetBool(4));
    // Fields beyond the data read as 0.
    EXPECT_EQ(0u, p.GetLong(10));
    EXPECT_EQ(0, p.GetShort(12));
    EXPECT_FALSE(p.GetBool(13));

    // Time: 7 bytes, year high byte first; read back with milliseconds 0.
    const TTime t(2031, 12, 24, 18, 30, 45, 678);
    CPacket tp(31);
    tp.SetTime(t);
    // Milliseconds are not encoded. The year 2031 is 0x07EF, so its high byte comes first.
    EXPECT_EQ(Bytes({0x07, 0xEF, 12, 24, 18, 30, 45}), DataOf(tp));
    EXPECT_EQ(TTime(2031, 12, 24, 18, 30, 45, 0), tp.GetTime());
    tp.SetData("\x07\xEF\x0D\x01\x00\x00\x00", 7);  // month 13
    EXPECT_EQ(TTime(), tp.GetTime());
    // Three bytes are too few for a time, so GetTime gives a default TTime rather than a partial
    // one.
    tp.SetData("\x07\xEF\x01", 3);
    EXPECT_EQ(TTime(), tp.GetTime());

    // Copies own their data; equality is opcode, length and bytes; SetOpcode drops the data.
    CPacket copy(p);
    EXPECT_EQ(p, copy);
    // Appending to the copy must leave p unchanged, which is why the inequality shows the copy
    // owns its own buffer.
    copy.AppendByte(0);
    EXPECT_NE(p, copy);
    CPacket assigned;
    assigned = p;
    EXPECT_EQ(p, assigned);
    // Only the assigned packet loses its data; p still has 13 bytes.
    assigned.SetOpcode(8);
    EXPECT_EQ(0, assigned.GetLength());
    EXPECT_EQ(nullptr, assigned.GetData());
    EXPECT_EQ(13, p.GetLength());
    EXPECT_NE(CPacket(7), CPacket(8));
    assigned.Clear();
    // Clear returns the packet to the default-constructed state.
    EXPECT_EQ(CPacket(), assigned);
    // The two packets use separate buffers, so equality compares contents, not pointers.
    EXPECT_EQ(CPacket(216, "abc", 3), CPacket(216, "abc", 3));

    // At most 65,535 data bytes: more is refused and changes nothing.
    std::string big(CPacket::kMaxData, 'x');
    CPacket full(216, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(CPacket::kMaxData, full.GetLength());
    // A full packet refuses another byte, and the length stays at kMaxData.
    EXPECT_FALSE(full.AppendByte(1));
    EXPECT_EQ(CPacket::kMaxData, full.GetLength());
    // An oversized SetData is refused and keeps the previous data rather than truncating.
    EXPECT_FALSE(full.SetData(big.data(), CPacket::kMaxData + 1));
    EXPECT_EQ(CPacket::kMaxData, full.GetLength());
}

TEST(Packet, DescribeForTraces) {
    std::string bytes300(300, '\x5A');
    {
        // While only warnings are captured, Describe returns an empty text for both an empty and a
        // 300-byte packet. Below, with kDebugToError, the texts are built.
        testsupport::ReportLines lines(REPORT_WARNING);
        EXPECT_EQ(L"", CPacket(35).Describe());
        EXPECT_EQ(L"", CPacket(216, bytes300.data(), 300).Describe());
    }
    testsupport::ReportLines lines(testsupport::kDebugToError);
    // The cases show the data styles. Binary data for opcode 40 is listed as hex, with a trailing
    // space. Text for opcode 4 begins with CRLF. Text for 216 stops at the zero byte, and 0xE9
    // appears as U+00E9. An empty packet shows "None". Unknown opcodes print their full value, for
    // example 999 as 0x3E7.
    const struct {
        CPacket packet;
        const wchar_t* text;
    } cases[] = {
        {CPacket(35), L"Opcode = 0x23 (eOPCODE_GET_UNIX_DATE_TIME_AND_QUALITY), ByteCount = 0x00, Data = None"},
        {CPacket(40, "\x01\xFE", 2), L"Opcode = 0x28 (eOPCODE_SET_GOES_ID), ByteCount = 0x02, Data = 0x01 0xFE "},
        {CPacket(4, "OK now", 6), L"Opcode = 0x04 (eOPCODE_GET_ASCII_SYSTEM_STATUS), ByteCount = 0x06, Data = \r\nOK now"},
        {CPacket(4), L"Opcode = 0x04 (eOPCODE_GET_ASCII_SYSTEM_STATUS), ByteCount = 0x00, Data = None"},
        {CPacket(216, "HE\xE9LO\0XY", 8),
         L"Opcode = 0xD8 (eOPCODE_INSERT_DATA_FOR_SCHED_TX), ByteCount = 0x08, Data = HE\u00E9LO"},
        {CPacket(313, "r", 1), L"Opcode = 0x139 (eOPCODE_APPEND_DATA_FOR_RANDOM_TX), ByteCount = 0x01, Data = r"},
        {CPacket(31), L"Opcode = 0x1F (Unrecognized opcode.), ByteCount = 0x00, Data = None"},
        {CPacket(999, "\x07", 1), L"Opcode = 0x3E7 (Unrecognized opcode.), ByteCount = 0x01, Data = 0x07 "},
    };
    for (const auto& c : cases) EXPECT_EQ(CString(c.text), c.packet.Describe());
    // A long block is cut to 255 characters of description.
    for (uint16_t opcode : {40, 216}) {
        // Both the hex style (40) and the text style (216) are capped at 255 characters and still
        // begin with the header.
        const CString d = CPacket(opcode, bytes300.data(), 300).Describe();
        EXPECT_EQ(255, d.GetLength()) << opcode;
        EXPECT_EQ(0, d.Find(L"Opcode = ")) << opcode;
    }
}

// ---- frames and the CRC ----

TEST_F(PacketCommTest, GoldenFrameAndSequenceNumbers) {
    // The reply starts with stale contents, so the checks show that Send replaces both the opcode
    // and the data.
    CPacket reply(99, "old", 3);
    ASSERT_TRUE(Send(CPacket(35), reply));
    auto requests = tx.Requests();
    ASSERT_EQ(1u, requests.size());
    // A request with no data is 8 bytes; the CRC covers bytes 0-5.
    EXPECT_EQ(Bytes({0xAA, 0x01, 0x00, 0x23, 0x00, 0x00, 0x12, 0xED}), requests[0].raw);
    EXPECT_EQ(35, reply.GetOpcode());
    EXPECT_EQ(6, reply.GetLength());
    // GetSequence reports the number of the last request sent, which is 1 after the first.
    EXPECT_EQ(1, link.GetSequence());

    // Up to the 256th request, which carries 0; a retry repeats its request's number.
    const bool all = testsupport::OnThread([&] {
        bool ok = true;
        // `&& ok` comes after the call so that every Send runs even after a failure; `ok && ...`
        // would short-circuit and skip the rest.
        for (int i = 2; i <= 256; ++i) ok = link.Send(CPacket(847), reply, INFINITE) && ok;
        return ok;
    });
    EXPECT_TRUE(all);
    requests = tx.Requests();
    ASSERT_EQ(256u, requests.size());
    // The sequence is the request count truncated to 8 bits, so index 255, the 256th request,
    // carries 0.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(static_cast<uint8_t>(i + 1), requests[size_t(i)].sequence) << i;
    EXPECT_EQ(0, requests.back().sequence);
    // Two silences on 847 mean the first try and one retry go unanswered and the third is
    // answered. All three records are the 257th request, with sequence 257 mod 256 = 1.
    tx.InjectFault(CorvaneFault::Silence, 847, 2);
    ASSERT_TRUE(Send(CPacket(847), reply));
    requests = tx.Requests();
    ASSERT_EQ(259u, requests.size());
    for (size_t i = 256; i < 259; ++i) EXPECT_EQ(1, requests[i].sequence);
    EXPECT_TRUE(requests[257].repeat);
    EXPECT_TRUE(requests[258].repeat);
    EXPECT_EQ(Bytes({3}), DataOf(reply));
}

TEST_F(PacketCommTest, RandomFramesCarryTheXmodemCrc) {
    // The fixed seed makes the frames the same on every run. Data lengths fall between 0 and 39
    // and opcodes between 0 and 999.
    std::mt19937 gen(55);
    std::vector<std::string> frames;
    for (int i = 0; i < 24; ++i) {
        std::string data(gen() % 40, '\0');
        for (char& c : data) c = static_cast<char>(gen() & 0xFF);
        const uint16_t opcode = static_cast<uint16_t>(gen() % 1000);
        CPacket reply;
        ASSERT_TRUE(Send(CPacket(opcode, data.data(), static_cast<int>(data.size())), reply));
        const std::string raw = tx.Requests().back().raw;
        // A frame is 8 bytes of framing plus the data.
        ASSERT_EQ(8 + data.size(), raw.size());
        // The CRC covers everything except the last two bytes, which carry it high byte first.
        const std::string body = raw.substr(0, raw.size() - 2);
        const uint16_t crc = Xmodem(body);
        EXPECT_EQ(static_cast<char>(crc >> 8), raw[raw.size() - 2]);
        EXPECT_EQ(static_cast<char>(crc & 0xFF), raw.back());
        frames.push_back(raw);
        // Reply frames built by the simulator, with header 0x55 and sequence i, are kept as well,
        // so BlockCRC16 is checked on frames in both directions.
        frames.push_back(sim::CorvaneTransmitter::Frame(0x55, static_cast<uint8_t>(i), opcode, data));
    }
    // A frame with a good CRC, CRC bytes included, leaves the register at 0.
    for (const std::string& f : frames) {
        unsigned short reg = 0;
        // BlockCRC16 updates reg in place. Running it over the CRC bytes as well gives 0, as holds
        // for a non-reflected CRC with no final XOR.
        BlockCRC16(reinterpret_cast<const unsigned char*>(f.data()), static_cast<int>(f.size()), reg);
        EXPECT_EQ(0, reg);
    }
    // And once against Python's binascii.
    FILE* p = popen("python3 -c \"import binascii; print(hex(binascii.crc_hqx(bytes.fromhex('AA0100230000'), 0)))\"",
                    "r");
    // The check needs python3 to be runnable; a failed popen fails the test.
    ASSERT_NE(nullptr, p);
    char out[32] = {};
    // fgets keeps the newline, and hex() prints lowercase, hence "0x12ed\n".
    ASSERT_NE(nullptr, fgets(out, sizeof out, p));
    pclose(p);
    EXPECT_EQ("0x12ed\n", std::string(out));
    EXPECT_EQ(0x12ED, Xmodem(Bytes({0xAA, 0x01, 0x00, 0x23, 0x00, 0x00})));
}

// ---- failures ----

TEST_F(PacketCommTest, FailureTable) {
    tx.SetStatusText("0123456789");  // a reply of 10 data bytes to opcode 4
    // `count` is how many faults are injected on opcode 4, `attempts` is how many requests the
    // link makes, and `result` is what Send returns.
    struct Case {
        CorvaneFault fault;
        int count;
        int attempts;
        bool result;
        std::wstring warning;  // "" for none; a text ending in "*" is a prefix
        uint16_t replyOpcode;
        DWORD leastMs;  // virtual time the exchange takes at least
    };
    // leastMs is built from the waits. Three silences give three 2000 ms reply waits plus two 110
    // ms gaps between tries, 6220 ms, and Send gives up after 3 attempts. Each bad reply costs one
    // 110 ms gap before its retry. OtherOpcode succeeds on the first try with reply opcode 5.
    // ShortData reports 0xA bytes but sends 9.
    const Case cases[] = {
        {CorvaneFault::Silence, 3, 3, false, L"", 0, 3 * 2000 + 2 * 110},
        {CorvaneFault::Silence, 1, 2, true, L"", 4, 2000 + 110},
        {CorvaneFault::BadHeader, 1, 2, true,
         L"GetPacket: received header not inverse of one sent. Received = 0xAA, expected = 0x55.", 4, 110},
        {CorvaneFault::WrongSequence, 1, 2, true, L"GetPacket: received packet number not same as one sent. *", 4, 110},
        {CorvaneFault::ShortData, 1, 2, true,
         L"GetPacket: actual bytecount different from reported. Received = 0x   9, expected = 0x   A.", 4, 110},
        {CorvaneFault::BadCrc, 1, 2, true, L"GetPacket: computed crc = 0x*", 4, 110},
        {CorvaneFault::BadCrc, 3, 3, false, L"GetPacket: computed crc = 0x*", 0, 2 * 110},
        {CorvaneFault::OtherOpcode, 1, 1, true, L"", 5, 0},
    };
    // Wall time is measured against the virtual total at the end of the test.
    testsupport::Stopwatch wall;
    DWORD virtualTotal = 0;
    for (const Case& c : cases) {
        testsupport::ReportLines lines(testsupport::kDebugToError);
        // ClearRecords makes Requests count only this case's attempts.
        tx.ClearRecords();
        tx.InjectFault(c.fault, 4, c.count);
        CPacket reply;
        const DWORD before = GetTickCount();
        EXPECT_EQ(c.result, Send(CPacket(4), reply)) << int(c.fault);
        const DWORD took = GetTickCount() - before;
        virtualTotal += took;
        EXPECT_GE(took, c.leastMs) << int(c.fault);
        const auto requests = tx.Requests();
        EXPECT_EQ(static_cast<size_t>(c.attempts), requests.size()) << int(c.fault);
        // Retries reuse the number of the request they repeat, so every record carries the link's
        // current sequence.
        for (const auto& r : requests) EXPECT_EQ(link.GetSequence(), r.sequence);
        const auto warnings = lines.Texts(REPORT_WARNING);
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << lines.All();
        } else {
            // Each injected fault gives exactly one warning. A starred text is matched as a prefix
            // with rfind(prefix, 0) == 0.
            ASSERT_EQ(static_cast<size_t>(c.count), warnings.size()) << lines.All();
            for (const auto& w : warnings) {
                if (c.warning.back() == L'*')
                    EXPECT_EQ(0u, w.rfind(c.warning.substr(0, c.warning.size() - 1), 0)) << w;
                else
                    EXPECT_EQ(c.warning, w);
            }
        }
        if (c.fault == CorvaneFault::Silence) {
            // Each unanswered try logs its own time-out line.
            EXPECT_EQ(c.count, lines.Count(REPORT_DEBUG, L"SendOnce: Timed-out waiting for response."));
        }
        CString failed;
        // The failure line names the current sequence and is expected once, and only when Send
        // returned false.
        failed.Format(L"CPacketComm::Send(): failed sending #%d.", int{link.GetSequence()});
        EXPECT_EQ(c.result ? 0 : 1, lines.Count(REPORT_DEBUG, failed));
        if (c.attempts > 1) {
            CString retry;
            retry.Format(L"Send: retrying #%d.", int{link.GetSequence()});
            // The retry line appears once for each attempt after the first.
            EXPECT_EQ(c.attempts - 1, lines.Count(REPORT_DEBUG, retry));
        }
        if (c.result) {
            EXPECT_EQ(c.replyOpcode, reply.GetOpcode());
            // On success the reply carries the status text, even when its opcode differs
            // (OtherOpcode gives 5).
            EXPECT_EQ("0123456789", DataOf(reply));
        }
    }
    // The exact texts with the sequence number in them.
    {
        testsupport::ReportLines lines(REPORT_WARNING);
        tx.InjectFault(CorvaneFault::WrongSequence, 4);
        CPacket reply;
        ASSERT_TRUE(Send(CPacket(4), reply));
        CString text;
        // %2X pads to two places with spaces (for example " 8"). The simulator's reply carries the
        // next sequence number.
        text.Format(L"GetPacket: received packet number not same as one sent. Received = 0x%2X, expected = 0x%2X.",
                    unsigned(link.GetSequence() + 1), unsigned{link.GetSequence()});
        EXPECT_TRUE(lines.Has(REPORT_WARNING, text)) << lines.All();
    }
    // Virtual time did the waiting.
    EXPECT_GT(virtualTotal, 8000u);
    EXPECT_LT(wall.Seconds() * 1000, virtualTotal / 2.0);
}

TEST_F(PacketCommTest, SendLockTimeOut) {
    testsupport::ReportLines lines(testsupport::kDebugToError);
    // Another thread holds the link: a caller with a short lock time-out gives up without a
    // request of its own.
    tx.InjectFault(CorvaneFault::Silence, 4, 3);
    CPacket slowReply, reply;
    // This thread's opcode 4 request meets three silences, so it holds the link through three
    // reply waits.
    HANDLE holder = testsupport::Spawn([&] { link.Send(CPacket(4), slowReply, INFINITE); });
    // Waiting for the first recorded request makes sure the holder has the link before the second
    // caller tries.
    testsupport::RunUntil([&] { return !tx.Requests().empty(); });
    // The 500 ms lock time-out runs out while the holder is still waiting for replies.
    const bool ok = testsupport::OnThread([&] { return link.Send(CPacket(847), reply, 500); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"CPacketComm::Send(): failed sending #1.")) << lines.All();
    // slowReply and link are captured by reference, so the holder must finish before its handle is
    // closed and the test returns.
    testsupport::RunUntil([&] { return testsupport::Ended(holder); });
    CloseHandle(holder);
    // Only opcode 4 was ever recorded, so the refused caller's 847 never reached the transmitter.
    for (const auto& r : tx.Requests()) EXPECT_EQ(4, r.opcode);
}

// ReadReply parses a reply from a byte source against an expected header 0x55 and sequence 9.
TEST(ReadReply, FramesFromMemory) {
    testsupport::ReportLines lines(testsupport::kDebugToError);
    const std::string good = sim::CorvaneTransmitter::Frame(0x55, 9, 847, Bytes({2}));
    const struct {
        std::string bytes;
        bool ok;
        const wchar_t* line;
    } cases[] = {
        {good, true, nullptr},
        {good.substr(0, good.size() - 1), false, L"GetByte: failed."},
        {"", false, L"GetByte: failed."},
        {good.substr(0, 5), false, L"GetByte: failed."},
        {sim::CorvaneTransmitter::Frame(0x55, 8, 847, Bytes({2})), false,
         L"GetPacket: received packet number not same as one sent. Received = 0x 8, expected = 0x 9."},
        {sim::CorvaneTransmitter::Frame(0x54, 9, 847, Bytes({2})), false,
         L"GetPacket: received header not inverse of one sent. Received = 0x54, expected = 0x55."},
    };
    for (const auto& c : cases) {
        // Clearing the lines makes each Has look only at the current case.
        lines.Clear();
        ReplyBytes source(c.bytes);
        // The prefilled reply shows that a good read replaces it completely.
        CPacket reply(1, "x", 1);
        EXPECT_EQ(c.ok, CPacketComm::ReadReply(source, 0x55, 9, reply));
        if (c.ok) {
            // A good frame yields opcode 847 with the single data byte 2.
            EXPECT_EQ(CPacket(847, "\x02", 1), reply);
        }
        if (c.line) {
            EXPECT_TRUE(lines.Has(c.line)) << lines.All();
        }
    }
}
