// The option text, its switches and values, the option and station files, port specifications
// and the sessions they plan.
#include <gtest/gtest.h>

#include "remote/startup/identity.h"
#include "remote/startup/options.h"
#include "remote/startup/portspecification.h"
#include "remote/startup/remoteapp.h"
#include "remote/tests/remotetest.h"

namespace {

using remotetest::DebugLog;
using remotetest::WriteBoardFile;

// The numbers after the colon come in the order baud, reply time-out in seconds, retries, wait
// time-out in seconds, key delay in seconds, and a row holds them as the spec stores them:
// "MODEM6:2400,2,4,30" gives 2000 ms, 4 retries and 30000 ms. Anything left out takes 3000, 3,
// 10000 and 1000.
struct SpecRow {
    const wchar_t* options;
    const wchar_t* name;
    int port, baud, replyMs, retries, waitMs, keyMs;
    bool direct, modem, radio, voice, packet, rs;
};

// The kind flags overlap: RADIO and BXP are packet ports, RS is both packet and RS-485, VOICE is
// also a modem. "BXP4:" with no baud gets 115200. The last row shows a negative reply time
// becoming 0 and 1e30 seconds held at 2147483647 ms.
TEST(PortSpec, FieldsKindsAndDefaults) {
    const SpecRow rows[] = {
        {L"COM2:9600", L"COM2:9600", 2, 9600, 3000, 3, 10000, 1000, true, false, false, false, false, false},
        {L"RADIO12:1200,0.5", L"RADIO12:1200", 12, 1200, 500, 3, 10000, 1000, false, false, true, false, true, false},
        {L"/X RADIO3:1200,5,3,10,2", L"RADIO3:1200", 3, 1200, 5000, 3, 10000, 2000, false, false, true, false, true, false},
        {L"BXP4:", L"BXP4:115200", 4, 115200, 3000, 3, 10000, 1000, false, false, false, false, true, false},
        {L"RS5:19200,1.5,7", L"RS5:19200", 5, 19200, 1500, 7, 10000, 1000, false, false, false, false, true, true},
        {L"MODEM6:2400,2,4,30", L"MODEM6:2400", 6, 2400, 2000, 4, 30000, 1000, false, true, false, false, false, false},
        {L"VOICE7:1200", L"VOICE7:1200", 7, 1200, 3000, 3, 10000, 1000, false, true, false, true, false, false},
        {L"COM0:300", L"COM0:300", 0, 300, 3000, 3, 10000, 1000, true, false, false, false, false, false},
        // Numbers that are no time-out keep within bounds.
        {L"COM9:1,-4,2,1e30", L"COM9:1", 9, 1, 0, 2, 2147483647, 1000, true, false, false, false, false, false},
    };
    for (const SpecRow& r : rows) {
        SCOPED_TRACE(CString(r.options).ToAnsi());
        int pos = 0;
        TPortSpec spec;
        CString name, device;
        // NextPortSpec scans from pos and moves it on, so one pos can walk a whole option text.
        ASSERT_TRUE(NextPortSpec(r.options, pos, spec, name, device));
        EXPECT_EQ(CString(r.name), name);
        // The device is "COM<n>:" for every kind, so "RADIO12:" opens COM12:.
        EXPECT_EQ(WFormat(L"COM%d:", r.port), device.str());
        EXPECT_EQ(r.port, spec.PortNumber);
        EXPECT_EQ(r.baud, spec.BaudRate);
        EXPECT_EQ(r.replyMs, spec.ReplyTimeoutMs);
        EXPECT_EQ(r.retries, spec.Retries);
        EXPECT_EQ(r.waitMs, spec.WaitTimeoutMs);
        EXPECT_EQ(r.keyMs, spec.KeyDelayMs);
        EXPECT_EQ(r.direct, spec.IsDirect);
        EXPECT_EQ(r.modem, spec.IsModem);
        EXPECT_EQ(r.radio, spec.IsRadio);
        EXPECT_EQ(r.voice, spec.IsVoice);
        EXPECT_EQ(r.packet, spec.IsPacketPort);
        EXPECT_EQ(r.rs, spec.IsRS485);
        // After one spec, pos rests just past its colon rather than past its numbers: for
        // "COM2:9600" the colon is at index 4 and pos is 5.
        EXPECT_EQ(CString(r.options).Find(L':') + 1, pos);
    }
}

// Collects the names of the planned sessions in plan order; noCom1 stands for the /NOCOM1 choice.
std::vector<CString> Names(const CString& options, bool noCom1 = false) {
    std::vector<CString> out;
    for (const TPlannedSession& p : PlanPortSessions(options, noCom1)) out.push_back(p.name);
    return out;
}

TEST(PortSpec, WhereTheListEnds) {
    using V = std::vector<CString>;
    // An unknown kind ends the list; so does a colon after a word that does not end in a digit.
    EXPECT_EQ((V{L"COM2:9600"}), Names(L"COM2:9600 XYZ3:1200 COM4:4800"));
    // "C:" is a colon after a word with no final digit, so nothing is planned, not even the COM2
    // that follows.
    EXPECT_EQ(V{}, Names(L"C: COM2:9600"));
    // The COM3 after the /F value is never reached.
    EXPECT_EQ((V{L"COM2:9600"}), Names(L"COM2:9600 /F \"A:B\" COM3:1200"));
    // Switches alone plan no session.
    EXPECT_EQ(V{}, Names(L"/DEBUG /NORVO"));
    EXPECT_EQ(V{}, Names(L":"));
    // The first specification of a port wins.
    EXPECT_EQ((V{L"COM2:9600", L"RADIO3:1200"}), Names(L"COM2:9600 RADIO3:1200 BXP2:300"));
    // /NOCOM1 takes COM1 away, whatever its kind.
    EXPECT_EQ((V{L"COM2:9600"}), Names(L"RADIO1:1200 COM2:9600", true));
}

TEST(PortSpec, PortsFromTwentyOnAreRefusedAndSkipped) {
    // Slots 20 to 51 belong to telnet connections and the table ends at 51: "COM60:" would write
    // past it and "COM25:" take a telnet slot.
    EXPECT_EQ((std::vector<CString>{L"COM3:1200"}), Names(L"COM25:9600 COM3:1200"));
    // Each skipped spec leaves one line in the debug log that names it and its number.
    EXPECT_NE(std::string::npos, DebugLog().find("Port specification COM25: no serial port numbered 25, skipped.\r\n"));
    // Both 60 and 99 are skipped while 19 is kept: 19 is the highest serial slot accepted.
    EXPECT_EQ((std::vector<CString>{L"COM19:1200"}), Names(L"COM60:1 RADIO99:2 COM19:1200"));
    EXPECT_NE(std::string::npos, DebugLog().find("RADIO99: no serial port numbered 99"));
}

// Each line-control switch carries its port number. "/HS13-" names port 13, so it neither switches
// port 3's handshake off nor reaches port 4.
TEST(PortSpec, LineControlChoicesBelongToTheirPort) {
    int pos = 0;
    TPortSpec spec;
    CString name, device;
    const CString options = L"COM3:9600 COM4:9600 /HS3+ /DTR3- /HS13-";
    ASSERT_TRUE(NextPortSpec(options, pos, spec, name, device));
    EXPECT_TRUE(spec.HandshakeOn);
    EXPECT_FALSE(spec.HandshakeOff);
    EXPECT_FALSE(spec.DtrOn);
    EXPECT_TRUE(spec.DtrOff);
    ASSERT_TRUE(NextPortSpec(options, pos, spec, name, device));
    EXPECT_EQ(4, spec.PortNumber);
    EXPECT_FALSE(spec.HandshakeOn || spec.HandshakeOff || spec.DtrOn || spec.DtrOff);
    // A third call finds no spec left and returns false.
    EXPECT_FALSE(NextPortSpec(options, pos, spec, name, device));
}

// COM1 at 115200, direct, with the same default timings a parsed spec gets.
TEST(PortSpec, DefaultConsole) {
    const TPlannedSession p = DefaultConsoleSession();
    EXPECT_EQ(CString(L"COM1:115200"), p.name);
    EXPECT_EQ(CString(L"COM1:"), p.device);
    EXPECT_EQ(1, p.spec.PortNumber);
    EXPECT_EQ(115200, p.spec.BaudRate);
    EXPECT_TRUE(p.spec.IsDirect);
    EXPECT_FALSE(p.spec.IsPacketPort || p.spec.IsModem || p.spec.IsRadio);
    EXPECT_EQ(3000, p.spec.ReplyTimeoutMs);
    EXPECT_EQ(3, p.spec.Retries);
    EXPECT_EQ(10000, p.spec.WaitTimeoutMs);
    EXPECT_EQ(1000, p.spec.KeyDelayMs);
}

// A value may be quoted with " or ', and the other quote mark is kept inside it. A bare value ends
// at the first blank and may follow the switch without a space. An unclosed quote runs to the end
// of the text. A switch with nothing after it is found with an empty value.
TEST(Options, ValuesOfTAndF) {
    struct Row {
        const wchar_t* options;
        const wchar_t* sw;
        bool found;
        const wchar_t* value;
    } rows[] = {
        {L"/F \"River Gauge\" /T BASE2", L"/F", true, L"River Gauge"},
        {L"/F \"River Gauge\" /T BASE2", L"/T", true, L"BASE2"},
        {L"/F'Lake 3' X", L"/F", true, L"Lake 3"},
        {L"/F   Bare Word", L"/F", true, L"Bare"},
        {L"/FWord", L"/F", true, L"Word"},
        {L"/F \"unclosed value", L"/F", true, L"unclosed value"},
        {L"/F", L"/F", true, L""},
        {L"/F 'it\"s' ", L"/F", true, L"it\"s"},
        {L"/DEBUG", L"/F", false, L""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(CString(r.options).ToAnsi());
        CString value;
        EXPECT_EQ(r.found, GetOptionValue(r.options, r.sw, value));
        if (r.found) {
            EXPECT_EQ(CString(r.value), value);
        }
    }
}

// The command line comes first and then the file's first line. The switches count only in
// capitals, so "/debug" leaves Debug off, and the second line's "/DEBUG" is never read.
TEST(Options, TheFileCountsInCapitalsOnly) {
    WriteBoardFile(L"\\flash disk\\remote.opt", "/debug /NOCOM1 /AUTOLOGON /BYPASS COM2:9600\r\n/DEBUG");
    const CString options = BuildOptionText(L"COM3:1200");
    EXPECT_EQ(CString(L"COM3:1200 /debug /NOCOM1 /AUTOLOGON /BYPASS COM2:9600"), options);
    ParseOptions(options);
    EXPECT_FALSE(g_remoteOptions.Debug);
    EXPECT_TRUE(g_remoteOptions.NoCom1);
    EXPECT_TRUE(g_remoteOptions.AutoLogon);
    // "/BYPASS" on the command line leaves the file out; in the file it is only read.
    EXPECT_EQ(CString(L"/BYPASS /DEBUG"), BuildOptionText(L"/BYPASS /DEBUG"));
    ParseOptions(L"/BYPASS /DEBUG");
    EXPECT_TRUE(g_remoteOptions.Debug);
    EXPECT_FALSE(g_remoteOptions.NoCom1);
}

// The first line ends at CR or LF, a tab, a NUL or any byte of 0x80 and up. An empty file gives an
// empty line, and a 1000-character line is kept whole.
TEST(Options, FirstLinesEndAtControlAndEightBitBytes) {
    const struct {
        std::string bytes;
        const wchar_t* line;
    } rows[] = {
        {"", L""},
        {"\r\nsecond", L""},
        {"COM2:9600\tX", L"COM2:9600"},
        {"abc\xE9" "def", L"abc"},
        {std::string("ab\0cd", 5), L"ab"},
        {std::string(1000, 'x') + "\n", nullptr},
    };
    for (const auto& r : rows) {
        WriteBoardFile(L"\\flash disk\\remote.opt", r.bytes);
        const CString line = ReadFirstLine(L"\\flash disk\\remote.opt");
        if (r.line) {
            EXPECT_EQ(CString(r.line), line);
        } else {
            EXPECT_EQ(1000, line.GetLength());
        }
    }
    // The first line comes back with one leading space, ready to be appended to the command line.
    EXPECT_EQ(CString(L" /NOCOM1"), (WriteBoardFile(L"\\flash disk\\remote.opt", "/NOCOM1"), ReadOptionFile()));
    std::filesystem::remove(remotetest::HostPath(L"\\flash disk\\remote.opt"));
    // A missing option file gives an empty text.
    EXPECT_EQ(CString(), ReadOptionFile());
}

// /T sets the base name on its own. A non-empty first line in station.dat replaces the /F name,
// and StationNameCopy returns that same name.
TEST(Options, TheStationFileWinsOverFUnlessItsFirstLineIsEmpty) {
    ResetIdentity();
    DetectProduct();
    ParseOptions(L"/F \"Upper Weir\"");
    EXPECT_EQ(CString(L"Upper Weir"), g_stationName);
    WriteBoardFile(L"\\flash disk\\station.dat", "\r\nSecond line\r\n");
    ParseOptions(L"/F \"Upper Weir\" /T HQ");
    EXPECT_EQ(CString(L"Upper Weir"), g_stationName);
    EXPECT_EQ(CString(L"HQ"), g_baseName);
    WriteBoardFile(L"\\flash disk\\station.dat", "Lower Weir\r\n");
    ParseOptions(L"/F \"Upper Weir\"");
    EXPECT_EQ(CString(L"Lower Weir"), g_stationName);
    EXPECT_EQ(CString(L"Lower Weir"), StationNameCopy());
}

}  // namespace
