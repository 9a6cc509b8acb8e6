// A device at the far end of a simulated line through the line's socket: what it sees of the
// station and what the station sees of it, a far end that dies or breaks the protocol, and the
// SDI-12 sensors' script. Real time (the virtual clock does not cross processes): every wait is
// for an event, with a generous deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/handleio.h"
#include "platform/files/root.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "platform/serial/simwire.h"
#include "platform/sim/remoteline.h"
#include "platform/sim/sdiscript.h"
#include "testsupport/process.h"

namespace {

using sim::Nanos;
constexpr int kDeadlineMs = 20000;

// Waits (real time) until pred holds; false after the deadline.
bool Eventually(const std::function<bool()>& pred, int ms = kDeadlineMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A device that records what it sees, and acts on request.
class Recorder : public sim::Device {
public:
    struct Event {
        std::string what;
        Nanos t;
        unsigned value;
        sim::LineSettings settings;
    };
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    size_t Count(const std::string& what) {
        size_t n = 0;
        for (const auto& e : Events()) n += e.what == what;
        return n;
    }
    sim::FarEnd* Far() {
        std::lock_guard<std::mutex> g(mu);
        return far;
    }
    std::function<void(sim::FarEnd&)> onAttach;

    void OnAttach(sim::FarEnd& f, Nanos t) override {
        Note("attach", t, 0, {}, &f);
        if (onAttach) onAttach(f);
    }
    void OnDetach(Nanos t) override { Note("detach", t, 0, {}, nullptr); }
    void OnByte(sim::FarEnd&, BYTE b, const sim::LineSettings& s, Nanos t) override { Note("byte", t, b, s); }
    void OnLines(sim::FarEnd&, unsigned lines, unsigned, Nanos t) override { Note("lines", t, lines, {}); }
    void OnBreak(sim::FarEnd&, bool on, Nanos t) override { Note("break", t, on, {}); }
    void OnSettings(sim::FarEnd&, const sim::LineSettings& s, Nanos t) override { Note("settings", t, 0, s); }
    void OnUartMode(sim::FarEnd&, int mode, Nanos t) override { Note("mode", t, static_cast<unsigned>(mode), {}); }
    void OnPortOpen(sim::FarEnd&, bool open, Nanos t) override { Note("open", t, open, {}); }

private:
    void Note(const char* what, Nanos t, unsigned v, const sim::LineSettings& s, sim::FarEnd* f = nullptr) {
        std::lock_guard<std::mutex> g(mu);
        events.push_back({what, t, v, s});
        if (std::string(what) == "attach") far = f;
        if (std::string(what) == "detach") far = nullptr;
    }
    std::mutex mu;
    std::vector<Event> events;
    sim::FarEnd* far = nullptr;
};

class RemoteLineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:remote")); }
    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    }
    void Open() {
        port = CreateFile(L"COM5:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, port);
    }
    void Settings(DWORD baud, BYTE bits, BYTE parity) {
        DCB d{};
        d.DCBlength = sizeof d;
        ASSERT_TRUE(GetCommState(port, &d));
        d.BaudRate = baud;
        d.ByteSize = bits;
        d.Parity = parity;
        d.StopBits = ONESTOPBIT;
        d.fParity = 1;  // parity errors are reported
        ASSERT_TRUE(SetCommState(port, &d));
    }
    DWORD Modem() {
        DWORD s = 0;
        EXPECT_TRUE(GetCommModemStatus(port, &s));
        return s;
    }
    // Reads what arrives within ms.
    std::string Read(DWORD n, DWORD ms) {
        COMMTIMEOUTS t{0, 0, ms, 0, 0};
        SetCommTimeouts(port, &t);
        std::string buf(n, '\0');
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(port, buf.data(), n, &got, nullptr));
        buf.resize(got);
        return buf;
    }
    HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(RemoteLineTest, FarEndSeesTheStationAsInProcess) {
    Open();
    Recorder dev;
    sim::RemoteLine remote("remote", &dev);
    ASSERT_TRUE(remote.Start());
    ASSERT_TRUE(remote.WaitAttachments(1, kDeadlineMs));
    ASSERT_TRUE(Eventually([&] { return dev.Count("open") == 1; }));

    // Settings, DTR and RTS, a break, the UART mode and characters, each with its line time.
    Settings(1200, 8, NOPARITY);
    ASSERT_TRUE(EscapeCommFunction(port, CLRRTS));
    ASSERT_TRUE(EscapeCommFunction(port, SETBREAK));
    ASSERT_TRUE(EscapeCommFunction(port, CLRBREAK));
    ASSERT_TRUE(CommSetUartMode(port, 3));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, "AB", 2, &written, nullptr));
    ASSERT_TRUE(FlushFileBuffers(port));
    ASSERT_TRUE(Eventually([&] { return dev.Count("byte") == 2; }));

    const auto ev = dev.Events();
    std::vector<Recorder::Event> bytes;
    bool settings = false, rtsDropped = false, mode = false;
    int breaks = 0;
    for (const auto& e : ev) {
        if (e.what == "byte") bytes.push_back(e);
        if (e.what == "settings" && e.settings.baud == 1200) settings = true;
        if (e.what == "lines" && (e.value & sim::kDtr) && !(e.value & sim::kRts)) rtsDropped = true;
        if (e.what == "break") breaks++;
        if (e.what == "mode" && e.value == 3) mode = true;
    }
    EXPECT_TRUE(settings);
    EXPECT_TRUE(rtsDropped);
    EXPECT_EQ(breaks, 2);
    EXPECT_TRUE(mode);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[0].value, 'A');
    EXPECT_EQ(bytes[1].value, 'B');
    EXPECT_EQ(bytes[0].settings.baud, 1200u);
    // Back to back at 1200 8N1: 10 bits, 8.33 ms apart on the station's line.
    const sim::LineSettings s1200{1200, 8, NOPARITY, ONESTOPBIT};
    EXPECT_EQ(bytes[1].t - bytes[0].t, s1200.CharTime());
    sim::FarEnd* f = dev.Far();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->UartMode(), 3);
    EXPECT_EQ(f->StationSettings().baud, 1200u);
    remote.Stop();
    EXPECT_EQ(dev.Count("detach"), 1u);
}

TEST_F(RemoteLineTest, StationSeesTheFarEndsLinesCharactersAndErrors) {
    Open();
    Settings(9600, 8, NOPARITY);
    Recorder dev;
    sim::RemoteLine remote("remote", &dev);
    ASSERT_TRUE(remote.Start());
    ASSERT_TRUE(remote.WaitAttachments(1, kDeadlineMs));
    sim::FarEnd* f = dev.Far();
    ASSERT_NE(f, nullptr);

    f->SetLines(sim::kCts | sim::kDsr | sim::kDcd, 0);
    ASSERT_TRUE(Eventually([&] { return Modem() == (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON); }));
    f->SetLines(0, sim::kDcd);
    ASSERT_TRUE(Eventually([&] { return Modem() == (MS_CTS_ON | MS_DSR_ON); }));

    // Characters, the third with a parity error injected.
    f->Send("ab", 2);
    f->Send("c", 1, sim::kParityError);
    EXPECT_EQ(Read(3, 10000), "abc");
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(port, &errors, nullptr));
    EXPECT_EQ(errors, static_cast<DWORD>(CE_RXPARITY));

    // The far end's own settings: 1200 7E1 read at 9600 8N1 is a framing error on every byte.
    f->SetSettings({1200, 7, EVENPARITY, ONESTOPBIT});
    f->Send("x", 1);
    EXPECT_EQ(Read(1, 10000).size(), 1u);
    ASSERT_TRUE(ClearCommError(port, &errors, nullptr));
    EXPECT_TRUE(errors & CE_FRAME);

    // Its break arrives.
    DWORD mask = 0;
    ASSERT_TRUE(SetCommMask(port, EV_BREAK));
    f->SendBreak(20 * sim::kMs);
    ASSERT_TRUE(WaitCommEvent(port, &mask, nullptr));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_BREAK));
}

TEST_F(RemoteLineTest, FarEndThatDiesLeavesTheLineLowAndANewOneAttaches) {
    testsupport::Channel ready;
    // The far end in a child forked before any platform thread runs here.
    const pid_t child = testsupport::Fork([&] {
        Recorder dev;
        dev.onAttach = [](sim::FarEnd& f) { f.SetLines(sim::kCts | sim::kDsr, 0); };
        sim::RemoteLine remote("remote", &dev);
        if (!remote.Start() || !remote.WaitAttachments(1, 60000)) return 1;
        ready.Send('r');
        for (;;) pause();
    });
    Open();
    ASSERT_EQ(ready.Receive(), 'r');
    ASSERT_TRUE(Eventually([&] { return Modem() == (MS_CTS_ON | MS_DSR_ON); }));

    ASSERT_EQ(0, ::kill(child, SIGKILL));
    EXPECT_EQ(testsupport::Reap(child), 128 + SIGKILL);
    ASSERT_TRUE(Eventually([&] { return Modem() == 0; }));
    // The port still works: output goes nowhere, nothing comes in.
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(port, "lost", 4, &written, nullptr));
    EXPECT_EQ(written, 4u);
    EXPECT_TRUE(FlushFileBuffers(port));
    EXPECT_EQ(Read(8, 100), "");

    Recorder dev;
    sim::RemoteLine remote("remote", &dev);
    ASSERT_TRUE(remote.Start());
    ASSERT_TRUE(remote.WaitAttachments(1, kDeadlineMs));
    ASSERT_TRUE(WriteFile(port, "Z", 1, &written, nullptr));
    ASSERT_TRUE(Eventually([&] { return dev.Count("byte") == 1; }));
}

TEST_F(RemoteLineTest, AttachesWhenThePortOpensAndAgainAfterItClosed) {
    // The far end comes first: nobody serves the line until the port opens.
    Recorder dev;
    sim::RemoteLine remote("remote", &dev);
    ASSERT_TRUE(remote.Start());
    EXPECT_FALSE(remote.Connected());
    Open();
    ASSERT_TRUE(remote.WaitAttachments(1, kDeadlineMs));
    EXPECT_TRUE(dev.Far()->PortOpen());

    struct stat st;
    const std::string path = sim::wire::SocketPath("remote");
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(0, ::stat(StatePath("sim").c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_TRUE(CloseHandle(port));
    port = INVALID_HANDLE_VALUE;
    EXPECT_NE(0, ::stat(path.c_str(), &st));  // the socket goes with the port
    ASSERT_TRUE(Eventually([&] { return !remote.Connected(); }));
    EXPECT_FALSE(dev.Far()->PortOpen());
    Open();
    ASSERT_TRUE(remote.WaitAttachments(2, kDeadlineMs));
    EXPECT_TRUE(dev.Far()->PortOpen());
    EXPECT_EQ(dev.Count("attach"), 1u);  // one attachment for the device throughout
}

TEST_F(RemoteLineTest, OneFarEndAtATimeAndAnInProcessDeviceKeepsTheLine) {
    Open();
    Recorder first, second;
    sim::RemoteLine a("remote", &first);
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(a.WaitAttachments(1, kDeadlineMs));
    sim::RemoteLine b("remote", &second);
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(Eventually([&] { return b.LastRefusal() == "busy"; }));
    EXPECT_FALSE(b.Connected());
    a.Stop();
    ASSERT_TRUE(b.WaitAttachments(1, kDeadlineMs));
    b.Stop();

    Recorder local;
    ASSERT_TRUE(Eventually([&] { return sim::Attach("remote", &local); }));  // once b has gone
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(Eventually([&] { return a.LastRefusal() == "busy"; }));
    sim::Detach(&local);
}

TEST_F(RemoteLineTest, PeerBreakingTheProtocolIsCutOffAndTheLineStaysLow) {
    Open();
    // Raw peers: a frame out of bounds after a good Hello, and no Hello at all.
    std::vector<BYTE> hello;
    sim::wire::Message m;
    m.type = sim::wire::kHello;
    sim::wire::Encode(hello, m);
    const std::vector<std::vector<BYTE>> bad = {
        {0x05, 0, 2, 0, 0x40, 0},               // SetLines with a bit no device drives
        {0x02, 0, 0xFF, 0xFF},                  // longer than any frame
        {0x06, 0, 7, 0, 0, 0, 0, 0, 8, 0, 0},   // 0 baud
        {0x03, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},  // a negative break
        {0x01, 0, 6, 0, 'Z', 'S', 'L', 'W', 1, 0},  // a second Hello
    };
    for (const auto& frame : bad) {
        std::vector<BYTE> bytes = hello;
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        EXPECT_FALSE(sim::PlayFarEndBytes("remote", bytes.data(), bytes.size()));
    }
    const BYTE send[] = {0x02, 0, 2, 0, 0, 'x'};
    EXPECT_FALSE(sim::PlayFarEndBytes("remote", send, sizeof send));  // no Hello first

    // Over the socket: cut off, and the line reads low.
    platform::UniqueFd fd = sim::wire::Connect("remote");
    ASSERT_TRUE(fd);
    std::vector<BYTE> bytes = hello;
    m.type = sim::wire::kSetLines;
    m.set = sim::kCts;
    sim::wire::Encode(bytes, m);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL));
    ASSERT_TRUE(Eventually([&] { return Modem() == MS_CTS_ON; }));
    const BYTE junk[] = {0x77, 0, 0, 0};
    ASSERT_EQ(4, ::send(fd.get(), junk, sizeof junk, MSG_NOSIGNAL));
    ASSERT_TRUE(Eventually([&] { return Modem() == 0; }));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    BYTE buf[256];
    ssize_t n;
    do n = ::recv(fd.get(), buf, sizeof buf, 0);  // the Welcome, then the end
    while (n > 0);
    EXPECT_EQ(n, 0);
}

// Run by the test below in a process of its own on a root longer than sun_path.
TEST(RemoteLineLongRoot, DISABLED_Body) {
    ASSERT_GT(StationRoot().size(), 200u);
    ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:remote"));
    HANDLE port = CreateFile(L"COM5:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    Recorder dev;
    sim::RemoteLine remote("remote", &dev);
    ASSERT_TRUE(remote.Start());
    ASSERT_TRUE(remote.WaitAttachments(1, kDeadlineMs));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, "L", 1, &written, nullptr));
    ASSERT_TRUE(Eventually([&] { return dev.Count("byte") == 1; }));
    remote.Stop();
    CloseHandle(port);
}

TEST(RemoteLineLongRoot, SocketOfARootOf200CharactersIsReached) {
    const std::string root = StationRoot() + "/" + std::string(70, 'a') + "/" + std::string(70, 'b') + "/" +
                             std::string(70, 'c');
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=RemoteLineLongRoot.DISABLED_Body",
                                     "--gtest_also_run_disabled_tests"};
    const pid_t pid = testsupport::Fork([&] {
        ::setenv("ZAVO_ROOT", root.c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        return 97;
    });
    EXPECT_EQ(testsupport::Reap(pid), 0);
}

TEST(SdiScript, ReadsSensorsAndRefusesWhatIsNotOne) {
    std::vector<sim::SdiSensor> s;
    std::string error;
    ASSERT_TRUE(sim::ParseSdiScript("# demo\n0 12.5 -3.25 seconds=2 ready=300\n\n a +1013 # pressure\n", s, error)) << error;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].address, '0');
    EXPECT_EQ(s[0].values, (std::vector<std::string>{"+12.5", "-3.25"}));
    EXPECT_EQ(s[0].seconds, 2);
    EXPECT_EQ(s[0].readyAfter, 300 * sim::kMs);
    EXPECT_EQ(s[1].address, 'a');
    EXPECT_EQ(s[1].seconds, 1);

    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"", "no sensor in the script"},
        {"0\n", "line 1: sensor 0 has no values"},
        {"0 1\n0 2\n", "line 2: sensor 0 is given twice"},
        {"00 1\n", "line 1: \"00\" is not a sensor address (0-9, A-Z, a-z)"},
        {"0 1.2.3\n", "line 1: \"1.2.3\" is not a value (a sign, at most 7 digits, one point)"},
        {"0 12345678\n", "line 1: \"12345678\" is not a value (a sign, at most 7 digits, one point)"},
        {"0 1 2 3 4 5 6 7 8 9 10\n", "line 1: more than 9 values"},
        {"0 1 seconds=1000\n", "line 1: seconds must be 0 to 999"},
        {"0 1 ready=999001\n", "line 1: ready must be 0 to 999000 milliseconds"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(sim::ParseSdiScript(b.text, s, error)) << b.text;
        EXPECT_EQ(error, b.error) << b.text;
        EXPECT_TRUE(s.empty());
    }
}

}  // namespace

// A port mapped with "wait" opens only once the far end has attached: a program that opens the
// port, writes a few bytes and closes it again loses none of them. Without a far end the opening
// goes on after its bound.
TEST_F(RemoteLineTest, APortThatWaitsOpensOnceTheFarEndIsThere) {
    ASSERT_TRUE(SetCommPortMapping(L"COM6:", "sim:waited wait"));
    Recorder dev;
    sim::RemoteLine remote("waited", &dev);
    ASSERT_TRUE(remote.Start());
    for (unsigned round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        HANDLE p = CreateFile(L"COM6:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, p);
        // The opening waited for the station's side of the attachment; the device takes the
        // welcome on its own thread a moment later.
        EXPECT_TRUE(Eventually([&] { return remote.Connected(); }));
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(p, "ABCD", 4, &written, nullptr));
        ASSERT_TRUE(Eventually([&] { return dev.Count("byte") == 4 * round; }));
        ASSERT_TRUE(CloseHandle(p));
        ASSERT_TRUE(Eventually([&] { return !remote.Connected(); }));
    }
    remote.Stop();

    const auto start = std::chrono::steady_clock::now();
    HANDLE p = CreateFile(L"COM6:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, p);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    CloseHandle(p);
}
