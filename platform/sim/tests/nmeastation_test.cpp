// The simulated NMEA weather station through a station port, on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/files/handleio.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "platform/sim/nmeastation.h"
#include "testsupport/threads.h"

namespace {

// Each test gets a fresh NmeaStation attached to COM3, mapped to "sim:nmea", on the virtual clock.
// Tests set the port speed themselves.
class NmeaStationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:nmea"));
        ASSERT_TRUE(sim::AttachToPort(L"COM3:", &station));
        port = CreateFile(L"COM3:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, port);
    }
    void TearDown() override {
        CloseHandle(port);
        sim::Detach(&station);
    }
    void SetBaud(DWORD baud) {
        DCB d{};
        GetCommState(port, &d);
        d.BaudRate = baud;
        d.ByteSize = 8;
        d.Parity = NOPARITY;
        d.StopBits = ONESTOPBIT;
        ASSERT_TRUE(SetCommState(port, &d));
    }
    // What arrives within ms of virtual time.
    std::string Collect(DWORD ms) {
        std::string in;
        // The read runs on its own thread because this thread must advance the clock. Only the
        // total read timeout is set, so ReadFile returns after ms or when 2048 bytes are read.
        HANDLE th = testsupport::Spawn([&] {
            COMMTIMEOUTS t{0, 0, ms, 0, 0};
            SetCommTimeouts(port, &t);
            char buf[2048];
            DWORD n = 0;
            if (ReadFile(port, buf, sizeof buf, &n, nullptr)) in.assign(buf, n);
        });
        // Running 200 ms past the read's timeout lets it expire.
        EXPECT_TRUE(VirtualClock::RunFor(ms + 200));
        // The thread writes in by reference, so it must finish before in is returned.
        WaitForSingleObject(th, INFINITE);
        CloseHandle(th);
        return in;
    }
    sim::NmeaStation station;
    HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(NmeaStationTest, SendsMdaGgaAndZdaOnceASecondWithTheirChecksums) {
    SetBaud(4800);
    // The first ZDA reads 12:34:56, one second after this time. In 2500 ms two ticks of MDA, GGA
    // and ZDA go out, six sentences in all.
    station.SetGpsTime({2026, 12, 13, 12, 34, 55});
    const std::string in = Collect(2500);
    const auto sent = station.Sent();
    ASSERT_EQ(6u, sent.size());  // two seconds
    EXPECT_EQ(0u, sent[0].rfind("$WIMDA,", 0));
    EXPECT_EQ(0u, sent[1].rfind("$GPGGA,", 0));
    EXPECT_EQ("$GPZDA,123456.00,13,12,2026,00,00*", sent[2].substr(0, 34));
    EXPECT_EQ("$GPZDA,123457.00,13,12,2026,00,00*", sent[5].substr(0, 34));
    std::string all;
    for (const std::string& s : sent) {
        // The checksum covers everything before '*', written as two uppercase hex digits and then
        // CRLF.
        const size_t star = s.rfind('*');
        ASSERT_NE(std::string::npos, star);
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", sim::NmeaStation::Checksum(s.substr(0, star)));
        EXPECT_EQ(std::string(hex) + "\r\n", s.substr(star + 1)) << s;
        all += s;
    }
    // The port receives exactly the concatenation of the sentences, with nothing between them.
    EXPECT_EQ(all, in);
    // Field 4 of MDA is the pressure in bars, field 20 the wind speed in m/s.
    EXPECT_NE(std::string::npos, sent[0].find(",1.0132,B,21.5,C,"));
    EXPECT_NE(std::string::npos, sent[0].find(",3.5,M*"));
}

TEST_F(NmeaStationTest, SentencesSwitchedOffAndRawTextAndAWrongRate) {
    SetBaud(4800);
    // The third flag turns ZDA off; MDA and GGA keep going.
    station.SetSentences(true, true, false);
    // Raw text goes out as given, with no checksum or CRLF, ahead of the first MDA.
    station.SendRaw("$WIMDA,29.9");
    const std::string in = Collect(1500);
    EXPECT_EQ(0u, in.rfind("$WIMDA,29.9$WIMDA,", 0));
    EXPECT_EQ(std::string::npos, in.find("ZDA"));

    // The station keeps 4800 baud: a port at 9600 sees framing errors.
    DWORD errors = 0;
    // ClearCommError also resets the flags, so this read both confirms a clean 4800 line and
    // clears it for the check after 9600.
    ClearCommError(port, &errors, nullptr);
    EXPECT_EQ(0u, errors & CE_FRAME);
    SetBaud(9600);
    Collect(1500);
    ClearCommError(port, &errors, nullptr);
    EXPECT_NE(0u, errors & CE_FRAME);
}

}  // namespace
