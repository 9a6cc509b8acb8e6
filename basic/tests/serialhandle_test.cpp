// Basic programs on serial ports: a simulated line with a device at its far end (on the virtual
// clock), and a real peer on a socat pseudo-terminal pair (on the real clock).
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ports/serialport.h"
#include "basic/backend/errors.h"
#include "basic/backend/filetable.h"
#include "basic/tests/basicrunner.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "testsupport/socat.h"

namespace {

using basictest::BasicStation;

// Basic source from lines (a Basic line ends at CR).
std::vector<basictest::ModuleSource> Source(std::initializer_list<const char*> lines) {
    // Each line gets CR LF appended, and the whole text becomes one module named TEST.BAS, the
    // only module a station is loaded with here.
    std::string text;
    for (const char* l : lines) text += std::string(l) + "\r\n";
    return {{"TEST.BAS", text}};
}

// The far end: sends its script whenever the station opens the port, keeps what it receives.
class Peer : public sim::Device {
public:
    // Received and Script lock through this pointer, so both need the peer attached first, which
    // SetUp does before any test body runs.
    void OnAttach(sim::FarEnd& f, sim::Nanos) override { far = &f; }
    // The script goes out on every open and never on a close, and an empty script sends nothing;
    // it stays set, so each later open sends it again.
    void OnPortOpen(sim::FarEnd& f, bool open, sim::Nanos) override {
        if (open && !script.empty()) f.Send(script);
    }
    // Every byte the station writes is appended whatever the line settings are, so Received grows
    // across all calls in one test.
    void OnByte(sim::FarEnd&, BYTE b, const sim::LineSettings&, sim::Nanos) override { received += char(b); }

    std::string Received() {
        // The far end's lock is taken so that reading the text does not race with bytes arriving
        // through OnByte.
        std::lock_guard<std::recursive_mutex> g(far->Lock());
        return received;
    }
    void Script(const std::string& s) {
        std::lock_guard<std::recursive_mutex> g(far->Lock());
        script = s;
    }

    sim::FarEnd* far = nullptr;

private:
    std::string script;
    std::string received;
};

class BasicSerialHandle : public testing::Test {
protected:
    void SetUp() override {
        // COM3: is mapped to simulated line L3 before the peer attaches to the port by that name.
        ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:L3"));
        ASSERT_TRUE(sim::AttachToPort(L"COM3:", &peer));
    }
    // Detaching here lets the next test's SetUp attach a fresh peer to the same port.
    void TearDown() override { sim::Detach(&peer); }

    // Calls the public function with virtual time running; its error and result text.
    std::pair<int, std::string> Call(const wchar_t* name, std::vector<TBasicValue> args = {}) {
        // The lambda captures by reference, so name and args stay alive for the whole call; the
        // result value is turned into its bytes with BytesOf.
        return testsupport::OnThread([&] {
            TBasicValue v;
            const int e = station.Call(name, args, &v);
            return std::make_pair(e, basictest::BytesOf(v));
        });
    }

    BasicStation station;
    Peer peer;
};

TEST_F(BasicSerialHandle, WaitForPatternsOnALine) {
    ASSERT_TRUE(station.Load(Source({
        "PUBLIC FUNCTION Test(P)",
        "  ON ERROR RESUME NEXT",
        "  OPEN \"COM3:\" AS #1",
        "  SETTIMEOUT 1, 0.2",
        "  WAITFOR 1, P",
        "  E = ERR",
        "  T = TIMEOUT(1)",
        "  B = \"\"",
        "  N = READB(1, B, 10)",
        "  CLOSE #1",
        "  Test = E & \",\" & T & \",\" & B",
        "END FUNCTION",
    }))) << station.CompileResult();
    // The loaded program must be run before any of its public functions can be called.
    station.Run();
    struct Case {
        const char* sent;
        const char* pattern;
        const char* result;  // error, TIMEOUT, what was left to read
    } cases[] = {
        {"xxOK\rrest", "OK^M", "0,0,rest"},
        {"\r\nrest", "^M^J", "0,0,rest"},
        {"\r", "^M^J", "19,-1,"},
        {"prompt> rest", "*>", "0,0, rest"},
        {"abXY", "ab*", "0,0,Y"},
        {"ababc", "abc", "19,-1,"},
    };
    for (const Case& c : cases) {
        // The script must be set before the call, because the OPEN inside Test is what makes the
        // peer send it.
        peer.Script(c.sent);
        EXPECT_EQ(Call(L"Test", {TBasicValue(c.pattern)}).second, c.result) << c.pattern << " on " << c.sent;
    }
}

TEST_F(BasicSerialHandle, KindsByName) {
    // COM10: gets its own mapping, yet the expected error 13 below still comes from reading the
    // name as a host and a port.
    ASSERT_TRUE(SetCommPortMapping(L"COM10:", "sim:L10"));
    ASSERT_TRUE(station.Load(Source({
        "PUBLIC FUNCTION Test",
        "  ON ERROR RESUME NEXT",
        "  OPEN \"com3:\" AS #1",
        "  S = ERR",
        "  SETDTR 1, 1",
        "  S = S & \",\" & ERR",
        "  CLOSE #1",
        "  OPEN \"COM3:\" FOR OUTPUT AS #2",
        "  SETRTS 2, 1",
        "  S = S & \",\" & ERR",
        "  CLOSE #2",
        "  OPEN \"COM10:\" AS #3",
        "  S = S & \",\" & ERR",
        "  Test = S",
        "END FUNCTION",
    }))) << station.CompileResult();
    station.Run();
    // COM10: is six characters: a host name and a port, which do not connect.
    EXPECT_EQ(Call(L"Test").second, "0,0,0,13");
}

TEST_F(BasicSerialHandle, PortInUse) {
    // The port is held open here, so both opens in the program fail with 13: NOWAIT fails at once
    // (0 ticks), and a plain OPEN waits 1000 ticks before failing.
    CSerialPort holder(L"COM3:");
    ASSERT_TRUE(holder.OpenComm());
    ASSERT_TRUE(station.Load(Source({
        "PUBLIC FUNCTION Test",
        "  ON ERROR RESUME NEXT",
        "  T0 = GETTICKCOUNT",
        "  OPEN \"COM3:\" AS #1 NOWAIT",
        "  E1 = ERR",
        "  T1 = GETTICKCOUNT",
        "  OPEN \"COM3:\" AS #1",
        "  E2 = ERR",
        "  T2 = GETTICKCOUNT",
        "  Test = E1 & \",\" & (T1 - T0) & \",\" & E2 & \",\" & (T2 - T1)",
        "END FUNCTION",
    }))) << station.CompileResult();
    station.Run();
    EXPECT_EQ(Call(L"Test").second, "13,0,13,1000");
}

TEST_F(BasicSerialHandle, LineAndFieldsThatRunOutOfTime) {
    ASSERT_TRUE(station.Load(Source({
        "PUBLIC FUNCTION Lines",
        "  OPEN \"COM3:\" AS #1",
        "  L = \"\"",
        "  LINE INPUT #1, L",
        "  Lines = L & \",\" & TIMEOUT(1)",
        "  CLOSE #1",
        "END FUNCTION",
        "PUBLIC FUNCTION Fields",
        "  OPEN \"COM3:\" AS #1",
        "  A = 0: B = 0: C = 7",
        "  INPUT #1, A, B, C",
        "  Fields = A & \",\" & B & \",\" & C & \",\" & TIMEOUT(1)",
        "  CLOSE #1",
        "END FUNCTION",
    }))) << station.CompileResult();
    station.Run();
    // The peer sends ABC with no line end, so LINE INPUT ends by its time-out: it keeps ABC and
    // TIMEOUT reads -1, while the error stays 0 even without ON ERROR.
    peer.Script("ABC");
    EXPECT_EQ(Call(L"Lines"), std::make_pair(0, std::string("ABC,-1")));
    // Only two fields arrive, so A and B are filled, C keeps its 7, and the read again ends by its
    // time-out.
    peer.Script("1,2");
    EXPECT_EQ(Call(L"Fields"), std::make_pair(0, std::string("1,2,7,-1")));
}

TEST_F(BasicSerialHandle, SettingsAndModemLines) {
    ASSERT_TRUE(station.Load(Source({
        "PUBLIC FUNCTION Setup(Baud, Parity, Bits, Stops, Kind)",
        "  ON ERROR RESUME NEXT",
        "  OPEN \"COM3:\" AS #1",
        "  SETPORT 1, Baud, Parity, Bits, Stops, Kind",
        "  E = ERR",
        "  PRINT #1, \"hi\";",
        "  PRINT #1, Bits;",
        "  FLUSH #1",
        "  Setup = E",
        "END FUNCTION",
        "PUBLIC FUNCTION Lines(Dtr, Rts)",
        "  SETDTR 1, Dtr",
        "  SETRTS 1, Rts",
        "  Lines = CD(1) & \",\" & CTS(1) & \",\" & RI(1) & \",\" & DSR(1)",
        "END FUNCTION",
    }))) << station.CompileResult();
    station.Run();
    // Kind 3 shows at the far end as UART mode 4, and kind 0 further down shows as mode 1.
    ASSERT_EQ(Call(L"Setup", {TBasicValue(9600), TBasicValue(EVENPARITY), TBasicValue(7), TBasicValue(ONESTOPBIT),
                              TBasicValue(3)})
                  .first,
              0);
    {
        // The settings and mode lines are read under the far end's lock, so the line cannot change
        // them in the middle of the checks.
        std::lock_guard<std::recursive_mutex> g(peer.far->Lock());
        const sim::LineSettings s = peer.far->StationSettings();
        EXPECT_EQ(s.baud, 9600u);
        EXPECT_EQ(s.parity, EVENPARITY);
        EXPECT_EQ(s.dataBits, 7);
        EXPECT_EQ(peer.far->UartMode(), 4);
        EXPECT_TRUE(peer.far->PortOpen());
    }
    EXPECT_EQ(peer.Received(), "hi7");  // a number alone before ';' too

    // The first mask raises DCD and RI and the second lowers CTS and DSR, so Basic reads -1 (true)
    // for CD and RI and 0 for the others. DTR 0 with RTS 1 then leaves only RTS raised at the far
    // end.
    peer.far->SetLines(sim::kDcd | sim::kRi, sim::kCts | sim::kDsr);
    EXPECT_EQ(Call(L"Lines", {TBasicValue(0), TBasicValue(1)}).second, "-1,0,-1,0");
    EXPECT_EQ(peer.far->Lines() & (sim::kDtr | sim::kRts), unsigned(sim::kRts));
    peer.far->SetLines(sim::kCts | sim::kDsr, sim::kDcd | sim::kRi);
    EXPECT_EQ(Call(L"Lines", {TBasicValue(1), TBasicValue(0)}).second, "0,-1,0,-1");
    EXPECT_EQ(peer.far->Lines() & (sim::kDtr | sim::kRts), unsigned(sim::kDtr));

    // RS-485 and the default UART mode again, at 115200 8N1.
    EXPECT_EQ(Call(L"Setup", {TBasicValue(115200), TBasicValue(NOPARITY), TBasicValue(8), TBasicValue(ONESTOPBIT),
                              TBasicValue(0)})
                  .first,
              0);
    // This lock is held until the end of the test.
    std::lock_guard<std::recursive_mutex> g(peer.far->Lock());
    EXPECT_EQ(peer.far->StationSettings().baud, 115200u);
    EXPECT_EQ(peer.far->UartMode(), 1);
}

// A real peer on a pseudo-terminal: the program sends a command and waits for the answer.
TEST(BasicSerialTty, CommandAndAnswerOverSocat) {
    BasicStation station(false);
    testsupport::SocatPair pair;
    ASSERT_TRUE(pair.Start()) << "socat did not start";
    // The station opens the pair's first path, and the test reads and writes the second.
    ASSERT_TRUE(SetCommPortMapping(L"COM4:", "tty:" + pair.paths[0]));
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
    const int fd = ::open(pair.paths[1].c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(station.Load(Source({
        "PUBLIC FUNCTION Test",
        "  ON ERROR RESUME NEXT",
        "  OPEN \"COM4:\" AS #1",
        "  SETTIMEOUT 1, 30",
        "  PRINT #1, \"AT\"",
        "  WAITFOR 1, \"OK^M\"",
        "  S = ERR",
        "  L = \"\"",
        "  LINE INPUT #1, L",
        "  CLOSE #1",
        "  Test = S & \",\" & L",
        "END FUNCTION",
    }))) << station.CompileResult();
    station.Run();
    std::pair<int, std::string> result;
    // The call runs on its own thread because Test blocks in WAITFOR until the answer below is
    // written.
    std::thread call([&] {
        TBasicValue v;
        result.first = station.Call(L"Test", {}, &v);
        result.second = basictest::BytesOf(v);
    });
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop polls in 100 ms steps for at most 30 seconds; PRINT without a ';' ends its text
    // with CR LF.
    while (got.find("AT\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, "AT\r\n");
    // "noise OK\r" satisfies WAITFOR; from the remaining "\nhello\r\n" the expected line is hello,
    // with no empty line before it.
    const std::string answer = "noise OK\r\nhello\r\n";
    EXPECT_EQ(::write(fd, answer.data(), answer.size()), ssize_t(answer.size()));
    // The call thread is joined before the descriptor is closed, so the program has finished with
    // the pair.
    call.join();
    ::close(fd);
    EXPECT_EQ(result, std::make_pair(0, std::string("0,hello")));
}

}  // namespace
