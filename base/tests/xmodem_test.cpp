// The XMODEM and YMODEM engine on a simulated cross-wired line, on the virtual clock: the station
// (YMODEM over a serial port) against a scripted peer on the other end, and two engines
// against each other.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ports/serialport.h"
#include "base/transfer/xmodem.h"
#include "platform/serial/serial.h"
#include "platform/tests/serial_helpers.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "testsupport/threads.h"

namespace {

using testsupport::Spawn;

// The usual XMODEM control bytes; ESC is what a terminal user types to cancel, and SUB pads short
// data blocks.
constexpr char SOH = 1, STX = 2, EOT = 4, ACK = 6, NAK = 0x15, CAN = 0x18, ESC = 0x1B, SUB = 0x1A;

// CRC-16/XMODEM, bit by bit (independent of the engine's table).
uint16_t Crc(const std::string& data) {
    // MSB-first CRC with polynomial 0x1021 and initial value 0, computed without any lookup table.
    uint16_t crc = 0;
    for (unsigned char c : data) {
        // The byte goes into the high half, so each of the 8 shifts below tests the bit that is
        // about to leave.
        crc ^= static_cast<uint16_t>(c << 8);
        for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string Pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    // Each byte is (7*i + 13*seed + i/251) & 0xFF, so runs do not repeat every 256 bytes. For
    // example, i=1 with seed 0 gives 7, and i=0 with seed 3 gives 39.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13 + i / 251) & 0xFF);
    return s;
}

// A block as a sender puts it on the line: start, number, complement, data (padded), CRC.
std::string Block(int num, std::string data, size_t size, char pad = SUB, bool badCrc = false) {
    // The data is padded up to 128 or 1024 bytes, so callers can pass a short tail.
    data.resize(size, pad);
    uint16_t crc = Crc(data);
    // Flipping one bit in each CRC byte makes both check bytes wrong while the data stays intact.
    if (badCrc) crc ^= 0x0101;
    std::string b;
    // The start byte follows the size: SOH for 128 bytes and STX otherwise.
    b += size == 128 ? SOH : STX;
    b += static_cast<char>(num);
    // The complement is truncated to a byte; block 1 gives 0xFE and block 0 gives 0xFF.
    b += static_cast<char>(~num);
    b += data;
    b += static_cast<char>(crc >> 8);
    b += static_cast<char>(crc & 0xFF);
    return b;
}

// Block 0 is padded with NUL rather than SUB. Header("") therefore makes the all-NUL block that
// ends a batch.
std::string Header(const std::string& text, size_t size = 128) {
    std::string h = text;
    h.resize(size, '\0');
    return Block(0, h, size, '\0');
}

TEST(XmodemCrc, StepsGiveTheXmodemCrc) {
    const std::string text = "123456789";
    // The engine's step function is fed one byte at a time, starting from 0.
    WORD crc = 0;
    for (unsigned char c : text) crc = XMODEM::DoXCRC(crc, c);
    // Two zero bytes must follow the data before the engine's running value equals the direct CRC,
    // 0x31C3 for "123456789".
    crc = XMODEM::DoXCRC(XMODEM::DoXCRC(crc, 0), 0);
    EXPECT_EQ(crc, 0x31C3);
    EXPECT_EQ(Crc(text), 0x31C3);
}

class XmodemLine : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine's time-outs and GetTickCount64 are measured on the virtual clock, which only
        // moves inside Run's RunFor calls.
        ASSERT_TRUE(VirtualClock::Select());
        // Both names map to the same simulated plug, so bytes written on COM6 arrive on COM7 and
        // the other way round.
        ASSERT_TRUE(SetCommPortMapping(L"COM6:", "sim:plug67"));
        ASSERT_TRUE(SetCommPortMapping(L"COM7:", "sim:plug67"));
        port.SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 0);
        ASSERT_TRUE(port.OpenComm());
        // The peer uses a raw handle, so the script sees the exact bytes on the line.
        peer = OpenPort(L"COM7:");
        ASSERT_NE(peer, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(Configure(peer, 115200));
    }
    void TearDown() override {
        // The handle may already be gone, because EngineToEngineBatch closes it and resets it.
        if (peer != INVALID_HANDLE_VALUE) CloseHandle(peer);
        port.CloseComm();
    }

    // Runs the station and the peer on platform threads while the virtual clock runs.
    void Run(std::function<void()> station, std::function<void()> script) {
        HANDLE a = Spawn(std::move(station));
        HANDLE b = Spawn(std::move(script));
        // Each step first polls both threads without blocking and stops as soon as both have
        // ended. Otherwise it advances the clock by 5000, for at most 200 steps.
        for (int i = 0; i < 200; ++i) {
            if (WaitForSingleObject(a, 0) == WAIT_OBJECT_0 && WaitForSingleObject(b, 0) == WAIT_OBJECT_0) break;
            ASSERT_TRUE(VirtualClock::RunFor(5000));
        }
        // If the steps run out, a thread that is still blocked shows up as a failure here.
        EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
        CloseHandle(a);
        CloseHandle(b);
    }

    // The peer's side: up to n bytes within ms.
    std::string Take(size_t n, DWORD ms = 20000) {
        std::string s(n, '\0');
        // The read gives up after ms on the virtual clock. The result is shrunk to what arrived,
        // so an empty string means the station sent nothing in that time.
        Timeouts(peer, 0, 0, ms);
        DWORD got = 0;
        ReadFile(peer, s.data(), static_cast<DWORD>(n), &got, nullptr);
        s.resize(got);
        return s;
    }
    void Send(const std::string& s) {
        DWORD put = 0;
        WriteFile(peer, s.data(), static_cast<DWORD>(s.size()), &put, nullptr);
    }

    // The station's side of the line, driven through the engine under test.
    CSerialPort port{L"COM6:"};
    HANDLE peer = INVALID_HANDLE_VALUE;
};

// The station as sender answers the peer's first request: NAK gives checksums, "C" CRCs, "G" a
// stream that waits for no acknowledgement.
TEST_F(XmodemLine, TheFirstRequestChoosesTheCheckAndTheStream) {
    const std::string data = Pattern(200);
    // Each request byte gets a fresh engine, so nothing carries over from the previous round.
    for (char request : {NAK, 'C', 'G'}) {
        SCOPED_TRACE(int(request));
        bool sending = false, crc = false, oneK = false, ended = false;
        YMODEM x(port);
        Run(
            [&] {
                // InitiateXmodem decides the direction from the peer's first byte. A request byte
                // makes the station the sender.
                ASSERT_TRUE(x.InitiateXmodem(false, false, sending, crc, oneK));
                DWORD size = 0;
                ASSERT_TRUE(x.OpenXmodem(sending, crc, oneK, false, false, false, nullptr, size));
                x.WriteXmodem(data.data(), static_cast<DWORD>(data.size()));
                ended = x.WriteXmodemEnd();
            },
            [&] {
                // The station opens by offering 'C' and then erasing it on a terminal with
                // backspace, space, backspace.
                EXPECT_EQ(Take(4), std::string("C\b \b"));
                Send(std::string(1, request));
                // A NAK request means a one-byte arithmetic checksum; 'C' and 'G' mean a two-byte
                // CRC. A block is therefore 132 or 133 bytes.
                const size_t checkLen = request == NAK ? 1 : 2;
                // The 200 bytes fill two 128-byte blocks: 128, then 72 followed by 56 SUB.
                for (int n = 1; n <= 2; ++n) {
                    const std::string b = Take(3 + 128 + checkLen);
                    ASSERT_EQ(b.size(), 3 + 128 + checkLen);
                    EXPECT_EQ(b[0], SOH);
                    EXPECT_EQ(b[1], char(n));
                    EXPECT_EQ(b[2], char(~n));
                    std::string expect = data.substr((n - 1) * 128, 128);
                    expect.resize(128, SUB);
                    EXPECT_EQ(b.substr(3, 128), expect);
                    if (request == NAK) {
                        unsigned char sum = 0;
                        // The checksum is the sum of the 128 padded data bytes modulo 256.
                        for (unsigned char c : expect) sum = static_cast<unsigned char>(sum + c);
                        EXPECT_EQ(static_cast<unsigned char>(b[131]), sum);
                    } else {
                        EXPECT_EQ(static_cast<unsigned char>(b[131]), Crc(expect) >> 8);
                        EXPECT_EQ(static_cast<unsigned char>(b[132]), Crc(expect) & 0xFF);
                    }
                    // Under 'G' the station streams, so the peer acknowledges nothing until the
                    // EOT.
                    if (request != 'G') Send(std::string(1, ACK));
                }
                EXPECT_EQ(Take(1), std::string(1, EOT));
                Send(std::string(1, ACK));
            });
        EXPECT_TRUE(sending);
        // crc is true for both 'C' and 'G'.
        EXPECT_EQ(crc, request != NAK);
        EXPECT_TRUE(ended);
        EXPECT_FALSE(x.GetCancel());
        // GetSize counts the data bytes written, not the padding.
        EXPECT_EQ(x.GetSize(), 200u);
    }
}

// YMODEM sender: header block 0, 128-byte blocks up to 768 bytes, 1024-byte blocks beyond and
// without a size; the empty header ends the batch.
TEST_F(XmodemLine, YmodemSenderHeaderAndBlockSizes) {
    struct Case {
        DWORD size;
        size_t bytes;
        char start;
    } cases[] = {{700, 700, SOH}, {769, 769, STX}, {0, 300, STX}, {1000, 1000, STX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string data = Pattern(c.bytes, 3);
        bool ended = false;
        std::string header;
        YMODEM x(port);
        Run(
            [&] {
                DWORD size = c.size;
                char name[] = "a.txt";
                // Called without InitiateXmodem, the engine waits for the peer's 'C'. It then
                // sends block 0 with the name and size before any data.
                ASSERT_TRUE(x.OpenXmodem(true, true, false, true, false, false, name, size));
                // The header does not count toward the size of the data sent.
                EXPECT_EQ(x.GetSize(), 0u);
                x.WriteXmodem(data.data(), static_cast<DWORD>(data.size()));
                ended = x.WriteXmodemEnd();
                x.CloseXmodem(true);
            },
            [&] {
                Send("C");
                // The header is always a 128-byte CRC block: 3 + 128 + 2 bytes.
                header = Take(133);
                Send(std::string(1, ACK));
                // After the header's ACK the receiver asks again, this time for the data blocks.
                Send("C");
                std::string got;
                for (int n = 1;; ++n) {
                    const std::string start = Take(1);
                    ASSERT_EQ(start.size(), 1u);
                    if (start[0] == EOT) break;
                    EXPECT_EQ(start[0], c.start);
                    // The block length is read from the start byte, the same way a receiver must
                    // do it.
                    const size_t size = start[0] == SOH ? 128 : 1024;
                    const std::string rest = Take(2 + size + 2);
                    // Block number, complement, data and two CRC bytes follow the start byte.
                    ASSERT_EQ(rest.size(), 4 + size);
                    EXPECT_EQ(rest[0], char(n));
                    got += rest.substr(2, size);
                    Send(std::string(1, ACK));
                }
                EXPECT_EQ(got.substr(0, data.size()), data);
                // Everything past the data must be SUB padding.
                EXPECT_EQ(got.find_first_not_of(SUB, data.size()), std::string::npos);
                Send(std::string(1, ACK));
                // This 'C' asks for the next header. CloseXmodem(true) answers with the empty one.
                Send("C");
                EXPECT_EQ(Take(133), Header(""));
                Send(std::string(1, ACK));
            });
        EXPECT_TRUE(ended);
        std::string text = "a.txt";
        text += '\0';
        // The size field, with its NUL, is left out when the size is 0. That case sends just the
        // name and its NUL.
        if (c.size) text += std::to_string(c.size) + '\0';
        EXPECT_EQ(header, Header(text));
    }
    // The header of a 1000-byte a.txt, byte for byte.
    std::string block0 = std::string("a.txt\0" "1000\0", 11) + std::string(117, '\0');
    // Without the trailing NUL (10 bytes), the NUL padding still yields the same 128 bytes as the
    // 11-byte form in block0.
    EXPECT_EQ(Header(std::string("a.txt\0" "1000", 10)).substr(3, 128), block0);
}

// A receiver that leaves as soon as it has the empty header (its ACK lost on the way): the batch
// ends after the EOT's time-out, not the data blocks' 100 s, and is not cancelled. A NAK still
// brings the header again.
TEST_F(XmodemLine, TheBatchEndsWhenTheEmptyHeaderGoesUnanswered) {
    for (bool nakFirst : {false, true}) {
        SCOPED_TRACE(nakFirst);
        const std::string data = Pattern(1000, 5);
        YMODEM x(port);
        ULONGLONG closing = 0, closed = 0;
        std::string after;
        Run(
            [&] {
                DWORD size = static_cast<DWORD>(data.size());
                char name[] = "b.bin";
                ASSERT_TRUE(x.OpenXmodem(true, true, false, true, false, false, name, size));
                x.WriteXmodem(data.data(), size);
                ASSERT_TRUE(x.WriteXmodemEnd());
                // The time is taken around CloseXmodem only, so it measures how long the empty
                // header waits for an answer.
                closing = GetTickCount64();
                x.CloseXmodem(true);
                closed = GetTickCount64();
            },
            [&] {
                Send("C");
                ASSERT_EQ(Take(133).size(), 133u);
                // The ACK and the data request share one write, as a fast receiver would send
                // them.
                Send(std::string(1, ACK) + "C");
                // 1000 bytes is above 768, so they go as one 1024-byte block: 1 + 2 + 1024 + 2
                // bytes.
                ASSERT_EQ(Take(1029).size(), 1029u);
                Send(std::string(1, ACK));
                ASSERT_EQ(Take(1), std::string(1, EOT));
                // ACK for the EOT, followed by the request that CloseXmodem answers with the empty
                // header.
                Send(std::string(1, ACK) + "C");
                EXPECT_EQ(Take(133), Header(""));
                if (nakFirst) {
                    Send(std::string(1, NAK));
                    // The resent header is identical. The peer then falls silent.
                    EXPECT_EQ(Take(133), Header(""));
                }
                // Gone: whatever the station sends now goes nowhere.
                after = Take(5, 150000);
            });
        EXPECT_FALSE(x.GetCancel());
        // An empty result also shows that no CAN was sent while the station gave up.
        EXPECT_EQ(after, "");
        // GetTickCount64 counts milliseconds, so the wait must last at least 10 s and less than 20
        // s.
        EXPECT_GE(closed - closing, 10000u);
        EXPECT_LT(closed - closing, 20000u);
    }
}

TEST_F(XmodemLine, AHeaderThatDoesNotFitOneBlockIsRefusedBeforeAnythingIsSent) {
    YMODEM x(port);
    std::string name(123, 'n');  // name, NUL, "1000", NUL: 129 bytes
    DWORD size = 1000;
    bool opened = true;
    // Take(1, 100) returning nothing shows that not even the header's start byte went out.
    Run([&] { opened = x.OpenXmodem(true, true, false, true, false, false, name.data(), size); },
        [&] { EXPECT_EQ(Take(1, 100), ""); });
    EXPECT_FALSE(opened);
    // 122 + 1 + 4 + 1 = 128 fills the block exactly, with no NUL padding left.
    name.resize(122);
    Run([&] { opened = x.OpenXmodem(true, true, false, true, false, false, name.data(), size); },
        [&] {
            Send("C");
            // Header pads with NUL, so leaving out the final NUL gives the same 128 bytes.
            EXPECT_EQ(Take(133), Header(name + '\0' + "1000"));
            Send(std::string(1, ACK));
            // Like a receiver after the header, the peer then asks for the data.
            Send("C");
        });
    EXPECT_TRUE(opened);
}

// Receiving: a repeated block (its ACK lost) is acknowledged again and delivered once; a block
// with a bad CRC is answered NAK after 100 ms of silence and its retransmission delivered once.
TEST_F(XmodemLine, RepeatedAndDamagedBlocksAreDeliveredOnce) {
    // 384 bytes are exactly three 128-byte blocks, so no SUB padding is delivered.
    const std::string data = Pattern(384, 5);
    std::string got;
    bool ended = false;
    sim::Nanos silence = 0;
    YMODEM x(port);
    Run(
        [&] {
            // These values are overwritten. A block from the peer makes the station the receiver,
            // with CRC, still on 128-byte blocks.
            bool sending = true, crc = false, oneK = true;
            ASSERT_TRUE(x.InitiateXmodem(false, false, sending, crc, oneK));
            EXPECT_FALSE(sending);
            EXPECT_TRUE(crc);
            EXPECT_FALSE(oneK);
            DWORD size = 0;
            ASSERT_TRUE(x.OpenXmodem(false, crc, oneK, false, false, false, nullptr, size));
            // Without a header the size is unknown and is reported as 0xFFFFFFFF.
            EXPECT_EQ(size, 0xFFFFFFFFu);
            char buf[100];
            DWORD n = 0;
            while (x.ReadXmodem(buf, sizeof buf, n)) got.append(buf, n);
            ended = x.ReadXmodemEnd();
        },
        [&] {
            EXPECT_EQ(Take(4), std::string("C\b \b"));
            // The block is sent straight after the 'C', which is still followed by the erasing
            // bytes.
            Send(Block(1, data.substr(0, 128), 128));
            // The first block came after the erasing bytes: it is asked for again.
            EXPECT_EQ(Take(1), std::string(1, NAK));
            Send(Block(1, data.substr(0, 128), 128));
            EXPECT_EQ(Take(1), std::string(1, ACK));
            Send(Block(1, data.substr(0, 128), 128));  // the ACK "was lost"
            EXPECT_EQ(Take(1), std::string(1, ACK));
            Send(Block(2, data.substr(128, 128), 128, SUB, true));
            // The clock is read from the end of the write, to measure the station's silence before
            // its NAK.
            const sim::Nanos sent = Now();
            EXPECT_EQ(Take(1), std::string(1, NAK));
            silence = Now() - sent;
            Send(Block(2, data.substr(128, 128), 128));
            EXPECT_EQ(Take(1), std::string(1, ACK));
            Send(Block(3, data.substr(256, 128), 128));
            EXPECT_EQ(Take(1), std::string(1, ACK));
            Send(std::string(1, EOT));
            EXPECT_EQ(Take(1), std::string(1, ACK));
        });
    // Neither the repeated block 1 nor the retransmitted block 2 appears twice.
    EXPECT_EQ(got, data);
    EXPECT_TRUE(ended);
    // GetEOT reports that the transfer ended with the peer's EOT rather than with a cancel.
    EXPECT_TRUE(x.GetEOT());
    // The block takes about 11 ms on the line; the NAK comes 100 ms after its last byte.
    EXPECT_GE(silence, 100 * kMs);
    EXPECT_LE(silence, 130 * kMs);
}

// YMODEM receiving: the header's size bounds the count; without a size every byte counts; the
// empty header ends the batch.
TEST_F(XmodemLine, HeaderSizeBoundsTheCountAndAnEmptyHeaderEndsTheBatch) {
    struct Case {
        std::string header;
        DWORD total;
        DWORD counted;
    } cases[] = {{std::string("f.bin\0" "1000\0", 11), 1000, 1000},
                 {std::string("g.bin\0", 6), 0xFFFFFFFF, 1024},
                 {std::string("h.bin\0" "1000 1234567 100644\0", 26), 1000, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string data = Pattern(1024, 9);
        std::string got;
        // The name buffer is shared by both headers; the empty header leaves it empty.
        char name[XMODEM::NameSize] = {};
        DWORD size = 0;
        bool more = true;
        YMODEM x(port);
        Run(
            [&] {
                bool sending = true, crc = false, oneK = true;
                ASSERT_TRUE(x.InitiateXmodem(false, false, sending, crc, oneK));
                ASSERT_TRUE(x.OpenXmodem(false, crc, oneK, true, false, false, name, size));
                // GetTotal carries the size from the header.
                EXPECT_EQ(x.GetTotal(), c.total);
                char buf[1500];
                DWORD n = 0;
                while (x.ReadXmodem(buf, sizeof buf, n)) got.append(buf, n);
                EXPECT_TRUE(x.ReadXmodemEnd());
                // The next file needs a new InitiateXmodem, which offers 'C' again.
                x.CloseXmodem(false);
                ASSERT_TRUE(x.InitiateXmodem(false, false, sending, crc, oneK));
                // The empty header makes OpenXmodem return false, which is how a caller learns
                // that the batch is over.
                more = x.OpenXmodem(false, crc, oneK, true, false, false, name, size);
            },
            [&] {
                EXPECT_EQ(Take(4), std::string("C\b \b"));
                Send(Header(c.header));
                // A header is handled like a plain block: the first copy is NAKed and must be sent
                // again.
                EXPECT_EQ(Take(1), std::string(1, NAK));
                Send(Header(c.header));
                // After accepting a header the station acknowledges it and at once asks for data
                // with 'C'.
                EXPECT_EQ(Take(2), std::string(1, ACK) + "C");
                Send(Block(1, data, 1024));
                EXPECT_EQ(Take(1), std::string(1, ACK));
                Send(std::string(1, EOT));
                EXPECT_EQ(Take(1), std::string(1, ACK));
                EXPECT_EQ(Take(4), std::string("C\b \b"));
                Send(Header(""));
                EXPECT_EQ(Take(1), std::string(1, NAK));
                Send(Header(""));
                EXPECT_EQ(Take(1), std::string(1, ACK));
            });
        // The empty header overwrote the name taken from the first header.
        EXPECT_EQ(std::string(name), "");
        EXPECT_EQ(got, data.substr(0, c.counted));
        EXPECT_FALSE(more);
        EXPECT_FALSE(x.GetCancel());
    }
}

// Three ESC from the terminal cancel a send; two ESC and an ACK do not. An EOT answered NAK is
// sent again.
TEST_F(XmodemLine, ThreeEscCancelTwoDoNotAndANakedEotIsRepeated) {
    const std::string data = Pattern(300);
    bool ended = true;
    YMODEM x(port);
    Run(
        [&] {
            bool sending = false, crc = false, oneK = false;
            ASSERT_TRUE(x.InitiateXmodem(false, false, sending, crc, oneK));
            DWORD size = 0;
            ASSERT_TRUE(x.OpenXmodem(sending, crc, oneK, false, false, false, nullptr, size));
            x.WriteXmodem(data.data(), static_cast<DWORD>(data.size()));
            ended = x.WriteXmodemEnd();
        },
        [&] {
            // The initiation bytes are read and ignored here.
            Take(4);
            Send("C");
            EXPECT_EQ(Take(133).substr(0, 2), std::string(1, SOH) + char(1));
            // An ACK between ESCs resets the count, and it still acknowledges block 1, so block 2
            // follows.
            Send(std::string{ESC, ESC, ACK});
            EXPECT_EQ(Take(133).substr(0, 2), std::string(1, SOH) + char(2));
            // Three consecutive ESCs cancel the send, even with block 2 still unacknowledged.
            Send(std::string{ESC, ESC, ESC});
            // The peer's cancel is only taken note of: nothing more comes.
            EXPECT_EQ(Take(1, 1000), "");
        });
    // The cancel shows in GetCancel, and WriteXmodemEnd reports failure.
    EXPECT_TRUE(x.GetCancel());
    EXPECT_FALSE(ended);

    YMODEM y(port);
    Run(
        [&] {
            bool sending = false, crc = false, oneK = false;
            ASSERT_TRUE(y.InitiateXmodem(false, false, sending, crc, oneK));
            DWORD size = 0;
            ASSERT_TRUE(y.OpenXmodem(sending, crc, oneK, false, false, false, nullptr, size));
            // 100 bytes make a single 128-byte block.
            y.WriteXmodem(data.data(), 100);
            ended = y.WriteXmodemEnd();
        },
        [&] {
            Take(4);
            Send("C");
            EXPECT_EQ(Take(133).size(), 133u);
            Send(std::string(1, ACK));
            EXPECT_EQ(Take(1), std::string(1, EOT));
            // The first EOT gets a NAK; the station must send EOT again until it gets an ACK.
            Send(std::string(1, NAK));
            EXPECT_EQ(Take(1), std::string(1, EOT));
            Send(std::string(1, ACK));
        });
    EXPECT_TRUE(ended);
    EXPECT_FALSE(y.GetCancel());
}

// Malformed blocks from the peer: out of sequence cancels; a header with no end to its name,
// or a size beyond 32 bits, is refused with a cancel.
TEST_F(XmodemLine, BadBlocksAndHeadersCancel) {
    const std::string bad[] = {Block(5, "x", 128), Header(std::string(128, 'n')),
                               Header(std::string("f\0" "99999999999\0", 14))};
    for (const auto& first : bad) {
        YMODEM x(port);
        bool opened = true;
        Run(
            [&] {
                bool sending = true, crc = false, oneK = true;
                ASSERT_TRUE(x.InitiateXmodem(false, false, sending, crc, oneK));
                char name[XMODEM::NameSize];
                DWORD size = 0;
                opened = x.OpenXmodem(false, crc, oneK, true, false, false, name, size);
            },
            [&] {
                Take(4);
                Send(first);
                // The refusal is five CAN bytes.
                EXPECT_EQ(Take(5), std::string(5, CAN));
            });
        EXPECT_FALSE(opened);
        EXPECT_TRUE(x.GetCancel());
    }
}

// Two engines: a YMODEM batch of two files, plain and streaming.
TEST_F(XmodemLine, EngineToEngineBatch) {
    CSerialPort other(L"COM7:");
    // The raw handle is replaced by a second engine on COM7. It is reset so that TearDown does not
    // close it again.
    CloseHandle(peer);
    peer = INVALID_HANDLE_VALUE;
    other.SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 0);
    ASSERT_TRUE(other.OpenComm());
    const std::string files[2] = {Pattern(5000, 1), Pattern(700, 2)};
    // The stream flag goes to the receiver only; the sender follows whatever the receiver asks
    // for.
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream);
        std::vector<std::pair<std::string, std::string>> got;
        YMODEM tx(port), rx(other);
        HANDLE a = Spawn([&] {
            for (int i = 0; i < 2; ++i) {
                char name[16];
                snprintf(name, sizeof name, "file%d.bin", i);
                DWORD size = static_cast<DWORD>(files[i].size());
                // The sender calls no InitiateXmodem and waits for the receiver's request. It
                // allows 1024-byte blocks and sends a header for every file.
                ASSERT_TRUE(tx.OpenXmodem(true, true, true, true, false, false, name, size));
                tx.WriteXmodem(files[i].data(), size);
                ASSERT_TRUE(tx.WriteXmodemEnd());
                // Only the last file passes true, which ends the batch with the empty header.
                tx.CloseXmodem(i == 1);
            }
        });
        HANDLE b = Spawn([&] {
            for (;;) {
                bool sending = true, crc = false, oneK = false;
                // Each file starts with a new initiation, and the peer's header makes this side
                // the receiver.
                ASSERT_TRUE(rx.InitiateXmodem(stream, false, sending, crc, oneK));
                ASSERT_FALSE(sending);
                char name[XMODEM::NameSize];
                DWORD size = 0;
                // OpenXmodem returns false on the empty header, which ends the loop after two
                // files.
                if (!rx.OpenXmodem(false, crc, oneK, true, stream, false, name, size)) break;
                std::string data;
                char buf[512];
                DWORD n = 0;
                while (rx.ReadXmodem(buf, sizeof buf, n)) data.append(buf, n);
                EXPECT_TRUE(rx.ReadXmodemEnd());
                got.emplace_back(name, data);
                rx.CloseXmodem(false);
            }
        });
        // WAIT_OBJECT_0 is 0, so this is the same loop as in Run, with at most 100 steps.
        for (int i = 0; i < 100 && !(WaitForSingleObject(a, 0) == 0 && WaitForSingleObject(b, 0) == 0); ++i)
            ASSERT_TRUE(VirtualClock::RunFor(5000));
        EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
        CloseHandle(a);
        CloseHandle(b);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].first, "file0.bin");
        // The known sizes, 5000 and 700, cut the padding of each file's last block.
        EXPECT_EQ(got[0].second, files[0]);
        EXPECT_EQ(got[1].first, "file1.bin");
        EXPECT_EQ(got[1].second, files[1]);
        EXPECT_FALSE(tx.GetCancel());
        EXPECT_FALSE(rx.GetCancel());
    }
    other.CloseComm();
}

}  // namespace
