// The slave's request handling: a table of request PDUs and their replies over a small register
// map, the reserved registers (clock, recording, reboot, the parser word) and diagnostics.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/values/ttime.h"
#include "mb_helpers.h"
#include "mb_tagsource.h"
#include "modbus/mbmgr.h"
#include "modbus/mbparser.h"
#include "modbus/mbserver.h"
#include "platform/board/boardtest.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"

namespace {

using mbtest::ReportLines;
using mbtest::Tagged;

// Reads the text two hex digits at a time and skips single spaces, so "03 00 7E" gives the bytes
// 0x03, 0x00, 0x7E. The loop needs two characters left, so a lone trailing digit is dropped.
TMBPDU Pdu(const std::string& hex) {
    TMBPDU pdu;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        pdu.AddUINT8(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return pdu;
}

// Puts a space before every byte but the first, so a PDU of n bytes gives 3n - 1 characters.
std::string Hex(const TMBData& data) {
    std::string text;
    for (int i = 0; i < data.GetLength(); ++i) {
        char h[4];
        std::snprintf(h, sizeof h, i ? " %02X" : "%02X", data.GetUINT8(i));
        text += h;
    }
    return text;
}

// The engine's functions as the tests see them.
int g_starts = 0, g_stops = 0;
bool g_recording = false;
// The start and stop hooks add 1 for an asynchronous call and 100 for a synchronous one, so the
// counters show which kind of call was made.
bool IsRecordingHook() { return g_recording; }
void StartHook(bool async) { g_starts += async ? 1 : 100; }
void StopHook(bool async) { g_stops += async ? 1 : 100; }

// Reads the time through TTime, so under the virtual clock it shows what the clock register writes
// have set.
SYSTEMTIME Now() {
    SYSTEMTIME st{};
    TTime::GetCurrentTime().GetAsSystemTime(st);
    return st;
}

// Holding registers 1-125 hold 1000 + n, coil 1, input register 1001 holds 77; clock at
// 6 May 2031 07:08:09, standing still.
class MBParserTest : public ::testing::Test {
protected:
    // Register n sits at wire address n - 1. For example, "03 00 04 00 02" reads registers 5 and
    // 6, which hold 1005 = 0x03ED and 1006 = 0x03EE.
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        SYSTEMTIME st{};
        st.wYear = 2031;
        st.wMonth = 5;
        st.wDay = 6;
        st.wHour = 7;
        st.wMinute = 8;
        st.wSecond = 9;
        ASSERT_TRUE(SetLocalTime(&st));
        for (int n = 1; n <= 125; ++n) {
            registers.push_back(std::make_unique<Tagged>(n, mbHoldingRegister, mbUShort, mbLowReg, 0, 65535));
            registers.back()->source.Set(1000 + n);
        }
        coil = std::make_unique<Tagged>(1, mbCoil, mbDiscrete);
        input = std::make_unique<Tagged>(1001, mbInputRegister, mbUShort, mbLowReg, 0, 65535);
        input->source.Set(77);
    }
    // Each request is parsed into a fresh response, so no bytes from an earlier case can reach the
    // hex text.
    std::string Ask(const std::string& request) {
        TMBPDU response;
        server.Parse(Pdu(request), response);
        return Hex(response);
    }

    std::vector<std::unique_ptr<Tagged>> registers;
    std::unique_ptr<Tagged> coil, input;
    // The server's name is "COM2:", which is why its diagnostics warning begins "COM2::".
    TMBSerialServer server{2};
};

// Wire addresses 0x03E8-0x03F0 are the reserved registers 1001-1009. A read of six from 0x03E8
// gives hour 7, minute 8, second 9, year 0x07EF = 2031, month 5 and day 6. A read of 126
// registers, or of none, is an illegal value, while 125 is allowed. Exception messages give
// 1-based addresses, so "03 00 7B 00 03" reports register 126.
TEST_F(MBParserTest, RequestsAndReplies) {
    struct Case {
        const char* request;
        const char* reply;
        const wchar_t* warning;  // the report line it leaves, or null
    } cases[] = {
        {"03 00 00 00 7E", "83 03", L"Modbus: Illegal data value in received packet."},
        {"03 00 00 00 00", "83 03", L"Modbus: Illegal data value in received packet."},
        {"03 00 00 00", "83 01", L"Modbus: Received packet has unexpected size."},
        {"03 00 04 00 02", "03 04 03 ED 03 EE", nullptr},
        {"03 03 E8 00 06", "03 0C 00 07 00 08 00 09 07 EF 00 05 00 06", nullptr},
        {"03 03 F1 00 01", "83 02", L"Modbus: Illegal data address 1010 (Holding Register) in received packet."},
        {"03 03 E7 00 02", "83 02", L"Modbus: Illegal data address 1000 (Holding Register) in received packet."},
        {"03 00 7B 00 03", "83 02", L"Modbus: Illegal data address 126 (Holding Register) in received packet."},
        {"04 03 E8 00 01", "04 02 00 4D", nullptr},
        {"04 03 E9 00 01", "84 02", L"Modbus: Illegal data address 1002 (Input Register) in received packet."},
        {"03 03 EE 00 03", "03 06 00 00 00 00 00 00", nullptr},  // 1007-1009 read as 0 here
        {"05 00 00 00 01", "85 03", L"Modbus: Illegal data value in received packet."},
        {"05 00 09 FF 00", "85 02", L"Modbus: Illegal data address 10 (Coil) in received packet."},
        {"05 00 00 FF 00", "05 00 00 FF 00", nullptr},
        {"01 00 00 00 01", "01 01 01", nullptr},
        {"01 00 00 07 D1", "81 03", L"Modbus: Illegal data value in received packet."},
        {"02 00 00 00 01", "82 02", L"Modbus: Illegal data address 1 (Discrete Input) in received packet."},
        {"0F 00 00 00 0A 01 FF", "8F 03", L"Modbus: Illegal data value in received packet."},
        {"0F 00 00 00 01 01 00", "0F 00 00 00 01", nullptr},
        {"0F 00 00 00 02 01 03", "8F 02", L"Modbus: Illegal data address 2 (Coil) in received packet."},
        {"0F 00 00", "8F 01", L"Modbus: Received packet has unexpected size."},
        {"10 00 7C 00 02 04 00 01 00 02", "90 02",
         L"Modbus: Illegal data address 126 (Holding Register) in received packet."},
        {"10 00 7C 00 02 03 00 01 00", "90 03", L"Modbus: Illegal data value in received packet."},
        {"10 00 00 00 02 04 00 0B 00 0C", "10 00 00 00 02", nullptr},
        {"06 00 02 00 2A", "06 00 02 00 2A", nullptr},
        {"06 03 F1 00 01", "86 02", L"Modbus: Illegal data address 1010 (Holding Register) in received packet."},
        {"07", "87 01", L"Modbus: Unsupported function code in received packet."},
        {"41 58 58", "C1 01", L"Modbus: Received packet has unrecognized function sub-code."},
        {"41 47 46 78", "41 47 46 52 2C 37 2C 30 2C 30 2C 30", L"Modbus: Received packet has GF command format error."},
        {"41 47", "C1 01", L"Modbus: Received packet has unexpected size."},
        {"08 00 00 A5 37", "08 00 00 A5 37", nullptr},
        {"08 00 01 00 00", "88 01", nullptr},
        {"08 00 00 A5 37 00", "88 01", L"COM2:: MB diagnostics rx pdu unexpected size."},
    };
    // A new warnings-only capture for each case means the expected warning must be the only line
    // the request leaves.
    for (const Case& c : cases) {
        ReportLines lines(REPORT_WARNING);
        EXPECT_EQ(Ask(c.request), c.reply) << c.request;
        if (c.warning) {
            EXPECT_EQ(lines.Texts(), std::vector<std::wstring>{c.warning}) << c.request;
        } else {
            EXPECT_TRUE(lines.Texts().empty()) << c.request;
        }
    }
    // What the writes left.
    EXPECT_EQ(registers[124]->source.Value(), 1.0);  // the first register of the refused pair
    // Registers 1 and 2 got 0x0B and 0x0C from the function 16 write. Register 3 got 0x2A from the
    // function 6 write.
    EXPECT_EQ(registers[0]->source.Value(), 11.0);
    EXPECT_EQ(registers[1]->source.Value(), 12.0);
    EXPECT_EQ(registers[2]->source.Value(), 42.0);
    EXPECT_EQ(coil->source.Value(), 1.0);  // off, then on by the refused two-coil write
}

TEST_F(MBParserTest, AllOneHundredTwentyFiveRegistersInOneRead) {
    const std::string reply = Ask("03 00 00 00 7D");
    // Two header bytes and 250 data bytes give 252 bytes, and 252 × 3 - 1 = 755 characters.
    ASSERT_EQ(reply.size(), (2u + 250u) * 3u - 1u);
    const TMBPDU expected = [] {
        TMBPDU p;
        p.AddUINT8(3);
        p.AddUINT8(250);
        for (int n = 1; n <= 125; ++n) p.AddUINT16(static_cast<unsigned short>(1000 + n));
        return p;
    }();
    EXPECT_EQ(reply, Hex(expected));
}

// Formats the time so that it sorts and compares as plain text, with the year first.
std::string Text(const SYSTEMTIME& st) {
    char t[40];
    std::snprintf(t, sizeof t, "%04d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                  st.wSecond);
    return t;
}

// The time-setting message is checked among status lines, and the refusals among warnings, so the
// capture takes both levels.
TEST_F(MBParserTest, ClockWritesSetTheFieldOrAreRefusedWithTheClockKept) {
    ReportLines lines(REPORT_STATUS | REPORT_WARNING);
    EXPECT_EQ(Ask("06 03 E8 00 0A"), "06 03 E8 00 0A");
    EXPECT_TRUE(lines.Has(L"Modbus: Setting system time to 05/06/2031 10:08:09."));
    EXPECT_EQ(Text(Now()), "2031-05-06 10:08:09");
    // Second, year, month and day in one request, each set in turn.
    EXPECT_EQ(Ask("10 03 EA 00 04 08 00 1E 07 E8 00 02 00 1D"), "10 03 EA 00 04");
    EXPECT_EQ(Text(Now()), "2024-02-29 10:08:30");

    const std::string kept = Text(Now());
    // Each value is out of range for its field: hour 99, minute 60, second 60, year 7, month 13,
    // month 0, day 32, and day 30 in February 2024. Each must get exception 3 and leave the clock
    // as it was.
    for (const char* bad : {"06 03 E8 00 63", "06 03 E9 00 3C", "06 03 EA 00 3C", "06 03 EB 00 07",
                            "06 03 EC 00 0D", "06 03 EC 00 00", "06 03 ED 00 20", "06 03 ED 00 1E"}) {
        lines.Clear();
        EXPECT_EQ(Ask(bad), Hex(Pdu("86 03"))) << bad;
        EXPECT_TRUE(lines.Has(L"Modbus: Illegal data value in received packet.")) << bad;
        EXPECT_EQ(Text(Now()), kept) << bad;
    }
}

// Register 1007 (wire 0x03EE) is the recording flag. Writing 0 stops recording and any other value
// starts it.
TEST_F(MBParserTest, RecordingGoesThroughTheEnginesHooks) {
    // Without hooks: not recording, and a write does nothing.
    EXPECT_EQ(Ask("03 03 EE 00 01"), "03 02 00 00");
    EXPECT_EQ(Ask("06 03 EE 00 01"), "06 03 EE 00 01");
    MBMgr.SetIsRecordingHook(&IsRecordingHook);
    MBMgr.SetStartRecordingHook(&StartHook);
    MBMgr.SetStopRecordingHook(&StopHook);
    g_recording = true;
    EXPECT_EQ(Ask("03 03 EE 00 01"), "03 02 00 01");
    EXPECT_EQ(Ask("06 03 EE 00 00"), "06 03 EE 00 00");
    EXPECT_EQ(g_stops, 1);  // asynchronous
    EXPECT_EQ(Ask("06 03 EE 00 05"), "06 03 EE 00 05");
    EXPECT_EQ(g_starts, 1);
    // MBMgr lives across tests, so the hooks are cleared here for the tests that expect none.
    MBMgr.SetIsRecordingHook(nullptr);
    MBMgr.SetStartRecordingHook(nullptr);
    MBMgr.SetStopRecordingHook(nullptr);
}

// With a zero timeout this only polls the event and never blocks.
bool Set(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// True only if a watchdog named "Modbus" exists and has been started.
bool ModbusWatchdog() {
    for (const auto& w : boardtest::Watchdogs())
        if (w.name == L"Modbus" && w.started) return true;
    return false;
}

// Register 1008 (wire 0x03EF) acts only on the value 1: the value 2 neither signals the event nor
// starts the watchdog. After the request the register reads back 0.
TEST_F(MBParserTest, OneInRegister1008AsksForAShutDownWithReboot) {
    boardtest::ResetBoardState();
    // The reset hook is replaced by one that does nothing while the shutdown is asked for.
    boardtest::SetResetHook([](const std::wstring&) {});
    HANDLE reboot = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    EXPECT_EQ(Ask("06 03 EF 00 02"), "06 03 EF 00 02");
    EXPECT_FALSE(Set(reboot));
    EXPECT_FALSE(ModbusWatchdog());
    EXPECT_EQ(Ask("06 03 EF 00 01"), "06 03 EF 00 01");
    EXPECT_TRUE(Set(reboot));
    EXPECT_TRUE(ModbusWatchdog());
    EXPECT_EQ(Ask("03 03 EF 00 01"), "03 02 00 00");
    CloseHandle(reboot);
    boardtest::ClearResetHook();
}

// Register 1009 (wire 0x03F0) starts at 0. On the serial server the value 2 is refused with
// exception 3, and 1 is stored and read back.
TEST_F(MBParserTest, ParserWordIsTheSerialProtocolOrAPlainWord) {
    // A serial slave takes only its two protocols.
    EXPECT_EQ(Ask("06 03 F0 00 02"), "86 03");
    EXPECT_EQ(Ask("03 03 F0 00 01"), "03 02 00 00");
    EXPECT_EQ(Ask("06 03 F0 00 01"), "06 03 F0 00 01");
    EXPECT_EQ(Ask("03 03 F0 00 01"), "03 02 00 01");
    // A TCP slave's word is any word.
    TMBParser plain;
    TMBPDU response;
    plain.Parse(Pdu("06 03 F0 BE EF"), response);
    EXPECT_EQ(Hex(response), "06 03 F0 BE EF");
    plain.Parse(Pdu("03 03 F0 00 01"), response);
    EXPECT_EQ(Hex(response), "03 02 BE EF");
}

// Diagnostics counters are returned as their low 16 bits, so 0x12345 reads as 0x2345. Sub-function
// 0x0D returns the slave exception count and 0x12 the overrun count; the data word of 0x12 is not
// checked. Sub-function 0x13 is refused, and 0x0A clears the counters, including the overrun
// count.
TEST_F(MBParserTest, DiagnosticsCountersAndTheirClearing) {
    server.BusMsgCount = 0x12345;
    server.SlaveExceptionCount = 3;
    server.CharOverrunCount = 8;
    EXPECT_EQ(Ask("08 00 0B 00 00"), "08 00 0B 23 45");
    EXPECT_EQ(Ask("08 00 0D 00 00"), "08 00 0D 00 03");
    EXPECT_EQ(Ask("08 00 12 FF FF"), "08 00 12 00 08");
    EXPECT_EQ(Ask("08 00 13 00 00"), "88 01");
    EXPECT_EQ(Ask("08 00 0A 00 00"), "08 00 0A 00 00");
    EXPECT_EQ(Ask("08 00 0B 00 00"), "08 00 0B 00 00");
    EXPECT_EQ(server.CharOverrunCount.load(), 0);
}

// The path is the fixed prefix, then the ID unchanged including its colon, then ".dat".
TEST(MBParser, LogStateFileIsNamedAfterTheServer) {
    TMBParser parser;
    parser.SetLogStateID(L"COM3:");
    EXPECT_EQ(parser.GetLogStatePath(), L"\\Flash Disk\\MBPentarCOM3:.dat");
}

}  // namespace
