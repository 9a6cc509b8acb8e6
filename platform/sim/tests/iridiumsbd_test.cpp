// The simulated Iridium SBD transceiver through a station port, on the virtual clock.
#include <gtest/gtest.h>

#include <string>

#include "platform/files/handleio.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "simexchange.h"
#include "platform/sim/iridiumsbd.h"
#include "testsupport/threads.h"

namespace {

using sim::IridiumSBD;
using sim::kMs;

// Each test gets a fresh IridiumSBD attached to COM4, mapped to "sim:sbd", on the virtual clock.
// The port is opened at 19200 baud with CTS/RTS handshaking.
class IridiumSBDTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is selected first so that the long waits below, such as 61000 ms, pass in
        // simulated time.
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM4:", "sim:sbd"));
        ASSERT_TRUE(sim::AttachToPort(L"COM4:", &modem));
        port = CreateFile(L"COM4:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, port);
        // The modem answers only at this speed; FaultsDelaysAndLineSettings shows that at 9600 it
        // answers nothing.
        Baud(19200);
    }
    void TearDown() override {
        CloseHandle(port);
        sim::Detach(&modem);
    }
    void Baud(DWORD baud) {
        DCB d{};
        GetCommState(port, &d);
        d.BaudRate = baud;
        d.ByteSize = 8;
        d.Parity = 0;
        // 0 is NOPARITY and ONESTOPBIT in the DCB encoding, which gives 8N1.
        d.StopBits = 0;
        d.fOutxCtsFlow = TRUE;
        d.fRtsControl = RTS_CONTROL_HANDSHAKE;
        ASSERT_TRUE(SetCommState(port, &d));
    }

    // Sends out, then returns whatever arrives within ms, 500 by default.
    std::string Exchange(const std::string& out, DWORD ms = 500) { return simtest::Exchange(port, out, ms); }
    DWORD Lines() {
        DWORD s = 0;
        EXPECT_TRUE(GetCommModemStatus(port, &s));
        return s;
    }
    // The two-byte checksum goes high byte first after the body, the form AT+SBDWB expects. A sum
    // of 0x1234 appends the bytes 0x12 then 0x34.
    static std::string WithSum(const std::string& body) {
        const unsigned sum = IridiumSBD::Checksum(body);
        return body + static_cast<char>(sum >> 8) + static_cast<char>(sum & 0xFF);
    }

    IridiumSBD modem;
    HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(IridiumSBDTest, CommandsAndReplies) {
    // With only the port open, the modem shows CTS and DSR; DCD and RI stay off until a ring
    // alert.
    EXPECT_EQ(unsigned(MS_CTS_ON | MS_DSR_ON), Lines());
    modem.SetSignal(3);
    modem.SetSystemTime(0x0A0B0C0D);
    struct Case {
        const char* out;
        const char* in;
    } cases[] = {
        {"AT\r", "AT\r\r\nOK\r\n"},
        {"AT&F\r", "AT&F\r\r\nOK\r\n"},
        {"AT+CGMR\r", "AT+CGMR\r\r\nTA10003\r\n\r\nOK\r\n"},
        {"ATI4\r", "ATI4\r\r\nIRIDIUM\r\n\r\nOK\r\n"},
        {"ATI3\r", "ATI3\r\r\nTA10003\r\n\r\nOK\r\n"},
        {"ATI3I4\r", "ATI3I4\r\r\nTA10003\r\n\r\nIRIDIUM\r\n\r\nOK\r\n"},
        {"ATI3I5\r", "ATI3I5\r\r\nERROR\r\n"},
        {"AT+SBDD2\r", "AT+SBDD2\r\r\n0\r\n\r\nOK\r\n"},
        {"AT+CSQ\r", "AT+CSQ\r\r\n+CSQ:3\r\n\r\nOK\r\n"},
        {"AT+CSQF\r", "AT+CSQF\r\r\n+CSQF:3\r\n\r\nOK\r\n"},
        {"AT-MSSTM\r", "AT-MSSTM\r\r\n-MSSTM: 0a0b0c0d\r\n\r\nOK\r\n"},
        {"AT+SBDWB=341\r", "AT+SBDWB=341\r\r\n3\r\n\r\nOK\r\n"},
        {"AT+SBDWB=0\r", "AT+SBDWB=0\r\r\n3\r\n\r\nOK\r\n"},
        {"ATJ\r", "ATJ\r\r\nERROR\r\n"},
        {"ATE0\r", "ATE0\r\r\nOK\r\n"},
        {"AT\r", "\r\nOK\r\n"},
        {"AT+SBDMTA=1\r", "\r\nOK\r\n"},
    };
    // Echo is on at the start, so each reply begins with the command and its CR. After ATE0 the
    // last two cases get only the reply. ATI3I5 fails as a whole although I3 alone is answered.
    // The lengths 341 and 0 get 3 with no READY prompt.
    for (const Case& c : cases) EXPECT_EQ(c.in, Exchange(c.out)) << c.out;
    // Set by the AT+SBDMTA=1 case.
    EXPECT_TRUE(modem.RingAlertsEnabled());
    modem.SetSystemTime(-1);
    EXPECT_EQ("\r\n-MSSTM: no network service\r\n\r\nOK\r\n", Exchange("AT-MSSTM\r"));
    ASSERT_FALSE(modem.Transcript().empty());
    // The transcript marks commands with "> " and replies with "< ", with CR and LF written as
    // escapes.
    EXPECT_EQ("> AT", modem.Transcript()[0]);
    EXPECT_EQ("< \\r\\nOK\\r\\n", modem.Transcript()[1]);
}

TEST_F(IridiumSBDTest, LoadSessionAndRead) {
    // Echo off, so every expectation below is the reply alone.
    Exchange("ATE0\r");
    // Checksum right, wrong, and bytes that stop coming.
    EXPECT_EQ("\r\nREADY\r\n", Exchange("AT+SBDWB=3\r"));
    // The right checksum gives status 0, and "abc" becomes the outgoing buffer.
    EXPECT_EQ("\r\n0\r\n\r\nOK\r\n", Exchange(WithSum("abc")));
    EXPECT_EQ("abc", modem.MOBuffer());
    EXPECT_EQ("\r\nREADY\r\n", Exchange("AT+SBDWB=2\r"));
    // The bytes 0x01 0x02 are the wrong sum for "xy": status 2, and the buffer keeps "abc".
    EXPECT_EQ("\r\n2\r\n\r\nOK\r\n", Exchange(std::string("xy\x01\x02", 4)));
    EXPECT_EQ("abc", modem.MOBuffer());
    EXPECT_EQ("\r\nREADY\r\n", Exchange("AT+SBDWB=5\r"));
    // Only two of the five announced bytes arrive, so nothing is answered within 500 ms.
    EXPECT_EQ("", Exchange("ab"));
    // After 61 s of virtual time with no more bytes the load ends with status 1, and the buffer is
    // still "abc".
    EXPECT_EQ("\r\n1\r\n\r\nOK\r\n", Exchange("", 61000));

    // A failed session, then one that delivers and takes a waiting message; the queue's count.
    modem.QueueMOStatus({32, 0});
    modem.QueueMT("hello");
    modem.QueueMT("second");
    // A session takes 3000 ms. The first wait of 1000 ms sees nothing, and the next 3000 ms see
    // the result.
    modem.SetSessionTime(3000 * kMs);
    EXPECT_EQ("", Exchange("AT+SBDIX\r", 1000));
    // The queued status 32 fails the session. Nothing is delivered or taken, and both queued
    // messages remain (last field 2).
    EXPECT_EQ("\r\n+SBDIX: 32, 0, 2, 0, 0, 2\r\n\r\nOK\r\n", Exchange("", 3000));
    // This session succeeds: "abc" is delivered, "hello" (length 5) is taken, and one message
    // ("second") stays queued.
    EXPECT_EQ("\r\n+SBDIX: 0, 1, 1, 1, 5, 1\r\n\r\nOK\r\n", Exchange("AT+SBDIX\r", 4000));
    ASSERT_EQ(1u, modem.Delivered().size());
    EXPECT_EQ("abc", modem.Delivered()[0]);
    // SBDRB sends a two-byte big-endian length (0, 5), the message, then its checksum, followed by
    // OK.
    const std::string frame = std::string("\x00\x05", 2) + WithSum("hello") + "\r\nOK\r\n";
    EXPECT_EQ(frame, Exchange("AT+SBDRB\r"));
    // SBDD1 clears only the incoming buffer; the outgoing "abc" stays.
    EXPECT_EQ("\r\n0\r\n\r\nOK\r\n", Exchange("AT+SBDD1\r"));
    EXPECT_EQ("", modem.MTBuffer());
    EXPECT_EQ("abc", modem.MOBuffer());
}

TEST_F(IridiumSBDTest, RingAlertOnDcdOrRi) {
    Exchange("ATE0\r");
    // By default an alert raises DCD and sends an unsolicited SBDRING.
    modem.RingAlert();
    EXPECT_EQ("\r\nSBDRING\r\n", Exchange(""));
    EXPECT_TRUE(Lines() & MS_RLSD_ON);
    // A successful SBDIXA session answers the alert, and DCD drops.
    EXPECT_EQ("\r\n+SBDIX: 0, 1, 0, 0, 0, 0\r\n\r\nOK\r\n", Exchange("AT+SBDIXA\r"));
    EXPECT_FALSE(Lines() & MS_RLSD_ON);
    // With RI in use the alert shows on RING alone; DCD stays off, as the exact status below
    // shows.
    modem.UseRI(true);
    modem.RingAlert();
    Exchange("");
    EXPECT_EQ(unsigned(MS_CTS_ON | MS_DSR_ON | MS_RING_ON), Lines());
    // A nonzero outgoing status makes this session fail.
    modem.QueueMOStatus({18});
    Exchange("AT+SBDIXA\r");
    EXPECT_TRUE(modem.RingLine()) << "a failed session leaves the alert";
}

TEST_F(IridiumSBDTest, FaultsDelaysAndLineSettings) {
    // With a count of 1 the fault hits only the next AT: the echo comes but no reply. The
    // following AT is answered normally.
    modem.SetFault("AT", IridiumSBD::Fault::Silent, 1);
    EXPECT_EQ("AT\r", Exchange("AT\r"));
    EXPECT_EQ("AT\r\r\nOK\r\n", Exchange("AT\r"));
    // This command answers ERROR in place of its reply.
    modem.SetFault("AT+SBDD0", IridiumSBD::Fault::Error);
    EXPECT_EQ("AT+SBDD0\r\r\nERROR\r\n", Exchange("AT+SBDD0\r"));
    // SetReply replaces the reply body, and OK is still appended.
    modem.SetReply("AT+CSQ", "+CSQ:garbage");
    EXPECT_EQ("AT+CSQ\r\r\n+CSQ:garbage\r\n\r\nOK\r\n", Exchange("AT+CSQ\r"));
    // 800 ms exceeds Exchange's 500 ms default, so the first wait gets only the echo and the OK
    // comes in the next one.
    modem.SetReplyDelay("AT", 800 * kMs);
    EXPECT_EQ("AT\r", Exchange("AT\r"));
    EXPECT_EQ("\r\nOK\r\n", Exchange(""));
    // At the wrong speed the modem hears noise and answers nothing.
    Baud(9600);
    EXPECT_EQ("", Exchange("AT\r"));
    // The five are AT (silenced), AT, AT+SBDD0, AT+CSQ and the delayed AT. The noise heard at 9600
    // is not counted.
    EXPECT_EQ(5u, modem.Commands().size());
}

}  // namespace
