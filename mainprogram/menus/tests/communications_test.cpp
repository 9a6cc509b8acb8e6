// The communications menus over the port registry: the port purposes under Station Setup (their
// texts, SET choosing a kind, RIGHT opening a setup menu or detecting the device), the
// autodetection over simulated lines against the transmitter, cellular, voice and Iridium
// simulators, the diagnostics list and "Reset Com Device" with its dialogues on the virtual
// clock. Device kinds are registered by the tests under their names, with owners that take and
// let go of the port as told.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "base/services/boardapi.h"
#include "bxpsupport/bxp.h"
#include "mainprogram/menus/communications.h"
#include "mainprogram/menus/diagnostics.h"
#include "mainprogram/menus/stationsetup.h"
#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/files/handleio.h"
#include "platform/files/root.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "platform/sim/cellularmodem.h"
#include "platform/sim/corvanetx.h"
#include "platform/sim/iridiumsbd.h"
#include "platform/sim/voicemodem.h"
#include "ports/coms.h"
#include "serialprotocol/halvet.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/helperprocess.h"

using menuwalk::Row;
using menuwalk::Step;
using menuwalk::Wait;

namespace {

// ---- device kinds of the tests ----

struct TestKind {
    // One record per device kind the tests register. The registry's routines update its counters
    // and read its switches. The fields are atomic because a test flips switches such as holdOn
    // while a menu or a detection is still running on the panel.
    explicit TestKind(const wchar_t* n) : name(n) {}
    const wchar_t* name;
    std::atomic<bool> refuse{false};    // its register routine answers CANCEL
    std::atomic<bool> holdOn{false};    // its unregister routine answers CANCEL
    // When set, RegisterKind hands the registry a setup menu built by MenuOf; otherwise it passes
    // null, and RIGHT on the port reports that no setup is needed.
    std::atomic<bool> setupMenu{false};
    // When set, the kind offers a test menu, so its port shows up in the diagnostics list.
    std::atomic<bool> testMenu{false};
    // Counts every call to RegisterKind, including calls it refuses. Tests compare it to see
    // whether a port was registered again.
    std::atomic<int> registers{0};
    std::atomic<int> unregisters{0};
    // Stays -1 until the first unregister. After that it holds 1 or 0 for the last flag, so tests
    // can tell a release for good from a release for a while.
    std::atomic<int> lastFlag{-1};
    // Returned by StatusOf for both status callbacks. When it is empty, the port text shows no
    // parentheses.
    CString shortStatus;
};

// The index of each entry is the id passed to AddSupport and handed back to the routines, so this
// order must match the constants below.
TestKind g_Kinds[] = {TestKind(L"CORVANE"), TestKind(L"GPRS"), TestKind(L"IRIDIUM"), TestKind(L"VOICE"),
                      TestKind(L"STUBBORN")};
constexpr int kCorvane = 0, kGprs = 1, kIridium = 2, kVoice = 3, kStubborn = 4;

// Builds a one-item menu titled with the kind's name followed by the given text. The caller owns
// it until the registry takes it. Tests recognise it by the rows "Setting" and "Value".
TDisplayMenu* MenuOf(const wchar_t* kind, const wchar_t* what) {
    auto* menu = new TDisplayMenu();
    menu->SetTitle(CString(kind) + what);
    menu->AddItem(*new TDisplayItem(L"Setting", L"Value", L""));
    menu->SetBuildNeeded(false);  // its item is its content
    return menu;
}

// Called by the registry with the port and the id given to AddSupport. A refusing kind answers
// CANCEL without touching the port. Otherwise the kind reserves the port under its name and marks
// it ready. The menus pass to the registry only when the reservation succeeds.
EDisplayEvents RegisterKind(int port, int id) {
    TestKind& k = g_Kinds[id];
    ++k.registers;
    if (k.refuse) return CANCEL;
    TDisplayMenu* setup = k.setupMenu ? MenuOf(k.name, L" Setup") : nullptr;
    TDisplayMenu* test = k.testMenu ? MenuOf(k.name, L" Test") : nullptr;
    if (Coms.ReservePort(port, k.name, setup, test)) {
        Coms.SetReadyState(port);  // its device is up at once
        return SET;
    }
    // The reservation failed, so the menus made above belong to no one and are freed here.
    delete setup;
    delete test;
    return CANCEL;
}

// Records the flag before anything else, so it is kept even when the kind holds on. A holding kind
// answers CANCEL with the port still reserved. Otherwise it answers CANCEL only if ReleasePort
// fails.
EDisplayEvents UnRegisterKind(int port, int id, bool flag) {
    TestKind& k = g_Kinds[id];
    ++k.unregisters;
    k.lastFlag = flag ? 1 : 0;
    if (k.holdOn) return CANCEL;
    if (!Coms.ReleasePort(port)) return CANCEL;
    Coms.SetReadyState(port);
    return SET;
}

// Used for both status callbacks. It ignores the port and returns whatever text the test last set
// for the kind.
CString StatusOf(int, int id) { return g_Kinds[id].shortStatus; }

// Installed through SetMenuCalls, so the registry runs and frees the test kinds' menus through
// these two functions.
EDisplayEvents RunTestMenu(TDisplayMenu* menu) { return menu->Run(); }
void DeleteTestMenu(TDisplayMenu* menu) { delete menu; }

// ---- a recorder between a line and its simulator ----

// Passes everything to the simulator behind it (none: a line with nothing at its end) and
// records what the station did on the line: "open", "close", "DTR 1", "RTS 0", and its bytes
// with their bit rate.
class LineTap : public sim::Device {
public:
    // One recorded happening on the line, stamped with the simulator's time.
    struct Event {
        sim::Nanos t;
        std::string what;  // an event, or "" for a byte
        // Filled only for bytes, from the settings the byte was sent with. Bytes() and Steps()
        // group bytes by this value.
        unsigned long baud = 0;
        char byte = 0;
    };
    // The inner device is not owned and may be null. Each callback forwards to it only when it is
    // present.
    explicit LineTap(sim::Device* inner = nullptr) : m_pInner(inner) {}

    void OnAttach(sim::FarEnd& f, sim::Nanos t) override {
        if (m_pInner) m_pInner->OnAttach(f, t);
    }
    void OnDetach(sim::Nanos t) override {
        if (m_pInner) m_pInner->OnDetach(t);
    }
    // The byte is recorded before it is passed on, so the record keeps the station's order even if
    // the simulator answers at once.
    void OnByte(sim::FarEnd& f, BYTE b, const sim::LineSettings& sent, sim::Nanos t) override {
        Add({t, "", sent.baud, static_cast<char>(b)});
        if (m_pInner) m_pInner->OnByte(f, b, sent, t);
    }
    // Only lines whose changed bit is set produce an event. A change of DTR alone adds just "DTR
    // 1" or "DTR 0".
    void OnLines(sim::FarEnd& f, unsigned lines, unsigned changed, sim::Nanos t) override {
        if (changed & sim::kDtr) Add({t, std::string("DTR ") + ((lines & sim::kDtr) ? "1" : "0")});
        if (changed & sim::kRts) Add({t, std::string("RTS ") + ((lines & sim::kRts) ? "1" : "0")});
        if (m_pInner) m_pInner->OnLines(f, lines, changed, t);
    }
    // Breaks, settings, UART modes and timers are passed on without a record.
    void OnBreak(sim::FarEnd& f, bool on, sim::Nanos t) override {
        if (m_pInner) m_pInner->OnBreak(f, on, t);
    }
    void OnSettings(sim::FarEnd& f, const sim::LineSettings& s, sim::Nanos t) override {
        if (m_pInner) m_pInner->OnSettings(f, s, t);
    }
    void OnUartMode(sim::FarEnd& f, int mode, sim::Nanos t) override {
        if (m_pInner) m_pInner->OnUartMode(f, mode, t);
    }
    // Opening and closing are recorded as "open" and "close". Course() keeps these to show how
    // often the station reopened the port.
    void OnPortOpen(sim::FarEnd& f, bool open, sim::Nanos t) override {
        Add({t, open ? "open" : "close"});
        if (m_pInner) m_pInner->OnPortOpen(f, open, t);
    }
    void OnTimer(sim::FarEnd& f, sim::Nanos t) override {
        if (m_pInner) m_pInner->OnTimer(f, t);
    }

    // Returns a copy taken under the lock, because the simulator thread may add events while a
    // test reads them.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> g(m_Mu);
        return m_Events;
    }
    // The bytes sent at the bit rate, in order.
    std::string Bytes(unsigned long baud) {
        std::string out;
        for (const Event& e : Events())
            if (e.what.empty() && e.baud == baud) out += e.byte;
        return out;
    }
    // The events other than bytes, with "bytes@<baud>" for each run of bytes.
    std::vector<std::string> Steps() {
        std::vector<std::string> out;
        for (const Event& e : Events()) {
            const std::string step = e.what.empty() ? "bytes@" + std::to_string(e.baud) : e.what;
            // Only a byte equal to the entry before it is dropped. A repeated "DTR 1" event is
            // kept.
            if (e.what.empty() && !out.empty() && out.back() == step) continue;
            out.push_back(step);
        }
        return out;
    }
    // DTR and RTS as they stood when the first byte went.
    std::string LinesAtFirstByte() {
        bool dtr = false, rts = false;
        for (const Event& e : Events()) {
            if (e.what.empty()) break;
            // rfind with position 0 is a prefix test.
            if (e.what.rfind("DTR ", 0) == 0) dtr = e.what == "DTR 1";
            if (e.what.rfind("RTS ", 0) == 0) rts = e.what == "RTS 1";
        }
        return std::string("DTR ") + (dtr ? "1" : "0") + ", RTS " + (rts ? "1" : "0");
    }
    // Everything but the line changes.
    std::vector<std::string> Course() {
        std::vector<std::string> out;
        for (const std::string& step : Steps())
            if (step.rfind("DTR", 0) != 0 && step.rfind("RTS", 0) != 0) out.push_back(step);
        return out;
    }
    // The time of the first event that is this one (a byte: "byte").
    sim::Nanos TimeOf(const std::string& what) {
        for (const Event& e : Events())
            if (e.what == what || (what == "byte" && e.what.empty())) return e.t;
        return -1;
    }

private:
    // Called from the simulator's callbacks, so it takes the same lock as Events().
    void Add(const Event& e) {
        std::lock_guard<std::mutex> g(m_Mu);
        m_Events.push_back(e);
    }
    // Not owned. The fixture keeps the simulators alive in m_Simulators for as long as the tap
    // exists.
    sim::Device* m_pInner;
    std::mutex m_Mu;
    std::vector<Event> m_Events;
};

// The first eight bytes of TRANSMITTER_PROBE as a string, so they can be compared with what the
// tap recorded.
std::string Probe() { return std::string(reinterpret_cast<const char*>(TRANSMITTER_PROBE), 8); }

// Restarts the search one character after each hit, so overlapping hits count: Count("aaa", "aa")
// is 2.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A menu station whose registry holds only port 1 plus whatever each test adds, with the five test
// kinds registered afresh. The tap, handle and power helpers are undone in TearDown.
class Comms : public menustation::MenuStation {
protected:
    // Each kind is removed first and then added again under its name. The id given to AddSupport
    // is the index into g_Kinds, so the shared routines can find the kind's record.
    void SetUp() override {
        MenuStation::SetUp();
        TComs::SetMenuCalls(&RunTestMenu, &DeleteTestMenu);
        for (int id = 0; id < static_cast<int>(std::size(g_Kinds)); ++id) {
            Coms.RemoveSupport(g_Kinds[id].name);
            ASSERT_TRUE(Coms.AddSupport(g_Kinds[id].name, id, &RegisterKind, &UnRegisterKind, &StatusOf, &StatusOf,
                                        false));
        }
        // Port 1 is the station protocol's (reserved when its library loaded); the others come
        // with each test.
        std::vector<unsigned> ports;
        // Ports left over from an earlier test are deleted. Only port 1 survives, and it must
        // still be reserved.
        Coms.ListPorts(ports);
        for (unsigned p : ports)
            if (p != 1) Coms.DeletePort(static_cast<int>(p));
        ASSERT_TRUE(Coms.IsReserved(1));
    }
    // The panel's call is ended before the held handles are closed and the power requirement is
    // released. The base class tears down last.
    void TearDown() override {
        EndPanelCall();
        for (HANDLE h : m_Held) CloseHandle(h);
        if (m_Power) board::ReleasePowerRequirement(m_Power);
        MenuStation::TearDown();
    }

    // A free port in the registry.
    static void Port(int port) { ASSERT_TRUE(Coms.IsPort(port) || Coms.AddPort(port, L"", nullptr, nullptr)); }
    // A port taken by a test kind through the registry.
    static void Owned(int port, int kind) {
        // The registration must answer SET. After that, the port's prefix is the kind's name.
        Port(port);
        ASSERT_EQ(SET, Coms.RegisterDevice(port, g_Kinds[kind].name));
    }
    // The simulator at the far end of COM<port>:, seen through a tap.
    LineTap& Line(int port, sim::Device* device) {
        m_Taps.push_back(std::make_unique<LineTap>(device));
        CString name;
        name.Format(L"COM%d:", port);
        Attach(name.GetString(), ("com" + std::to_string(port)).c_str(), *m_Taps.back());
        return *m_Taps.back();
    }
    // A modem that needs its port powered, powered as its manager would.
    void PowerOn(int port) {
        CString name;
        name.Format(L"COM%d:", port);
        m_Power = board::SetPowerRequirement(name.GetString(), board::PwrDeviceD0, board::POWER_NAME | board::POWER_FORCE,
                                             nullptr, 0);
        ASSERT_NE(nullptr, m_Power);
    }
    // Holds the port open, as another program would.
    void Hold(int port) {
        CString name;
        name.Format(L"COM%d:", port);
        HANDLE h = CreateFile(name.GetString(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        m_Held.push_back(h);
    }

    // A simulator that outlives the test's lines (they are detached after the test).
    template <class T, class... A>
    T& Make(A&&... args) {
        auto device = std::make_shared<T>(std::forward<A>(args)...);
        m_Simulators.push_back(device);
        return *device;
    }

    // Runs the autodetection of the port to its end.
    unsigned Detect(int port) {
        panel().Start([port] { return AutodetectPort(port); });
        return panel().Finish();
    }

    // Moves through an open selection editor until line 2 is the entry.
    void Choose(const wchar_t* entry) {
        for (int i = 0; i < 40 && Row(panel(), 1) != entry; ++i) panel().Press(DOWN);
        ASSERT_EQ(std::wstring(entry), Row(panel(), 1));
    }

    // The prefix the registry holds for the port. It is empty when the port is free, which is why
    // tests compare it with CString().
    static CString Kind(int port) { return Coms.GetPrefix(port); }

    std::vector<std::shared_ptr<void>> m_Simulators;  // before the taps, which refer to them
    std::vector<std::unique_ptr<LineTap>> m_Taps;
    // Handles from Hold, closed in TearDown.
    std::vector<HANDLE> m_Held;
    HANDLE m_Power = nullptr;
};

}  // namespace

// ---- the helpers ----

TEST(CommsHelpers, ModemRepliesByThePartsOrder) {
    // The rules run in the order VOICE, GPRS, IRIDIUM. "HE910 CX8180" gives VOICE, "IRIDIUM Telit"
    // gives GPRS, and "TA10003 V3.400C-V90_2M_DLS" gives VOICE. An echoed command with no name,
    // such as "ATI3I4\r", matches nothing.
    struct Case {
        const char* reply;
        const wchar_t* kind;
    } cases[] = {
        {"ATI3I4\r\r\nCX8180\r\n\r\nCX8180\r\n\r\nOK\r\n", L"VOICE"},
        {"V3.400C-V90_2M_DLS", L"VOICE"},
        {"\r\nHE910\r\n", L"GPRS"},
        {"GC864-QUAD", L"GPRS"},
        {"Telit", L"GPRS"},
        {"TA10003\r\n\r\nIRIDIUM", L"IRIDIUM"},
        {"IRIDIUM 9600 Family", L"IRIDIUM"},
        // Two names: the earlier rule wins.
        {"HE910 CX8180", L"VOICE"},
        {"IRIDIUM Telit", L"GPRS"},
        {"TA10003 V3.400C-V90_2M_DLS", L"VOICE"},
        {"", L""},
        {"OK", L""},
        {"telit he910 iridium cx8180", L""},  // the names are compared as written
        {"HE91", L""},
        {"ATI3I4\r", L""},
    };
    // Each reply is printed when its case fails, so the failing entry can be found in the table.
    for (const Case& c : cases) EXPECT_EQ(CString(c.kind), ClassifyModemReply(c.reply)) << c.reply;
    // A null reply classifies as no kind rather than failing.
    EXPECT_EQ(CString(), ClassifyModemReply(nullptr));
    // The reply ends at its first zero byte.
    const char zero[] = {'O', 'K', 0, 'H', 'E', '9', '1', '0', 0};
    // "HE910" lies after the zero byte, so only "OK" is examined.
    EXPECT_EQ(CString(), ClassifyModemReply(zero));
}

TEST(CommsHelpers, TransmitterProbeAnswers) {
    // Two framed replies, of eight and ten bytes, are accepted. A seven-byte reply and copies with
    // one byte changed are rejected. A text reply is accepted only as exactly those six bytes, in
    // that case.
    struct Case {
        std::string reply;
        bool transmitter;
    } cases[] = {
        {std::string("\x55\x00\x00\x01\x00\x00\x12\x34", 8), true},
        {std::string("\x55\x00\x00\x01\x00\x02\xAB\xCD\x12\x34", 10), true},
        {std::string("\x55\x00\x00\x01\x00\x00\x12", 7), false},  // too short for a frame
        {std::string("\x55\x00\x00\x02\x00\x00\x12\x34", 8), false},
        {std::string("\x55\x01\x00\x01\x00\x00\x12\x34", 8), false},
        {"Bye.\r\n", true},
        {"Bye.\r\n>", false},  // exactly six bytes
        {"Bye.\r", false},
        {"bye.\r\n", false},
        {">", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.transmitter, IsTransmitterProbeReply(reinterpret_cast<const unsigned char*>(c.reply.data()),
                                                         c.reply.size()))
            << testing::PrintToString(c.reply);
    // A null buffer is rejected even when its length is nonzero.
    EXPECT_FALSE(IsTransmitterProbeReply(nullptr, 8));
}

TEST(CommsHelpers, SortsWithoutRegardToCase) {
    // The order ignores case. The two spellings that differ only in case come out in the order
    // they went in.
    TStringArray kinds = {L"VOICE", L"alert", L"NO CONNECT", L"Corvane", L"GPRS", L"corvane", L"B"};
    SortStringArray(kinds);
    EXPECT_EQ((TStringArray{L"alert", L"B", L"Corvane", L"corvane", L"GPRS", L"NO CONNECT", L"VOICE"}), kinds);
    TStringArray none;
    // Sorting an empty array leaves it empty.
    SortStringArray(none);
    EXPECT_TRUE(none.empty());
}

TEST_F(Comms, PortStatusTexts) {
    // The status is empty at first, so the text is the bare port name.
    Owned(3, kGprs);
    EXPECT_EQ(CString(L"COM3:"), GetPortStatusText(3));
    g_Kinds[kGprs].shortStatus = L"Ready";
    EXPECT_EQ(CString(L"COM3: (Ready)"), GetPortStatusText(3));
    // Opening takes the place of the kind's own status in the parentheses.
    Coms.SetOpening(3);
    EXPECT_EQ(CString(L"COM3: (Opening)"), GetPortStatusText(3));
    // Closing lasts while the port is still held open.
    Line(3, nullptr);
    Hold(3);
    Coms.SetClosing(3);
    EXPECT_EQ(CString(L"COM3: (Closing)"), GetPortStatusText(3));
    // Back in the ready state, the kind's status shows again.
    Coms.SetReadyState(3);
    EXPECT_EQ(CString(L"COM3: (Ready)"), GetPortStatusText(3));
}

// ---- autodetection ----

TEST_F(Comms, ATransmitterAnsweringTheProbeIsRegisteredWithTheLineStepsChecked) {
    Port(3);
    auto& tx = Make<sim::CorvaneTransmitter>();
    LineTap& tap = Line(3, &tx);
    // Start returns while the detection runs, so the rows below are read mid-detection.
    panel().Start([] { return AutodetectPort(3); });
    EXPECT_EQ(L"Detecting device", Row(panel(), 0));
    EXPECT_EQ(L"on COM3:...", Row(panel(), 1));
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_EQ(CString(L"CORVANE"), Kind(3));
    // A carriage return and then the probe, all at 9600. Nothing at other rates, since the first
    // answer ends the search.
    EXPECT_EQ(std::string("\r") + Probe(), tap.Bytes(9600));
    // One opening and one closing: the transmitter is found at the first rate tried.
    EXPECT_EQ((std::vector<std::string>{"open", "bytes@9600", "close"}), tap.Course());
    EXPECT_EQ("DTR 1, RTS 1", tap.LinesAtFirstByte());
    // CTS is on at once: the carriage return goes 100 ms after RTS, the probe 100 ms later.
    const sim::Nanos rts = tap.TimeOf("RTS 1");
    const sim::Nanos cr = tap.TimeOf("byte");
    // The window is 100 to 110 ms after RTS, which leaves room for the polling step but not for a
    // second wait.
    EXPECT_GE(cr - rts, 100 * sim::kMs);
    EXPECT_LT(cr - rts, 110 * sim::kMs);
    // The detected kind is registered exactly once.
    EXPECT_EQ(1, g_Kinds[kCorvane].registers);
}

TEST_F(Comms, ATransmitterAnsweringByeIsRegisteredTooAndPortTwoKeepsItsPurpose) {
    // With fixed internal ports on and an empty purpose on port 2, the detection must record the
    // kind it found as the port's purpose.
    TComs::FixedInternalPorts(true);
    TComs::SetFixedPurpose(2, L"");
    Port(2);
    auto& tx = Make<sim::CorvaneTransmitter>();
    // The transmitter answers the probe with its text reply instead of a frame.
    tx.SetProbeBye(true);
    Line(2, &tx);
    EXPECT_EQ(0u, Detect(2));
    EXPECT_EQ(CString(L"CORVANE"), Kind(2));
    EXPECT_EQ(CString(L"CORVANE"), TComs::GetFixedPurpose(2));
}

TEST_F(Comms, ACellularModemIsFoundAt19200) {
    Port(3);
    auto& modem = Make<sim::CellularModem>(3);
    // The tap sits on the modem's command channel, the one attached as COM3:.
    LineTap& tap = Line(3, &modem.Of(sim::CellularModem::Channel::Command));
    // Without power the modem does not answer, and detection would find nothing.
    PowerOn(3);
    EXPECT_EQ(0u, Detect(3));
    EXPECT_EQ(CString(L"GPRS"), Kind(3));
    // The transmitter probe at 9600 goes unanswered. The port is then closed, reopened at 19200,
    // and asked "ATI3I4\r" once.
    EXPECT_EQ(std::string("\r") + Probe(), tap.Bytes(9600));
    EXPECT_EQ("ATI3I4\r", tap.Bytes(19200));
    // The answer at 19200 ends the search, so 115200 is never tried.
    EXPECT_EQ("", tap.Bytes(115200));
    EXPECT_EQ((std::vector<std::string>{"open", "bytes@9600", "close", "open", "bytes@19200", "close"}), tap.Course());
}

TEST_F(Comms, ACellularModemSilentAt19200IsFoundAt115200) {
    Port(3);
    auto& modem = Make<sim::CellularModem>(3);
    modem.SetFault("ATI3I4", sim::CellularModem::Fault::Silent, 0, 10);
    LineTap& tap = Line(3, &modem.Of(sim::CellularModem::Channel::Command));
    PowerOn(3);
    EXPECT_EQ(0u, Detect(3));
    EXPECT_EQ(CString(L"GPRS"), Kind(3));
    // Ten tries at 19200, then the first at 115200 is answered.
    EXPECT_EQ(10u, Count(tap.Bytes(19200), "ATI3I4\r"));
    EXPECT_EQ("ATI3I4\r", tap.Bytes(115200));
}

TEST_F(Comms, AVoiceModemIsRegisteredAsVoice) {
    Port(4);
    auto& voice = Make<sim::VoiceModem>();
    Line(4, &voice);
    EXPECT_EQ(0u, Detect(4));
    EXPECT_EQ(CString(L"VOICE"), Kind(4));
}

TEST_F(Comms, AnIridiumModemIsRegisteredAsIridium) {
    Port(2);
    auto& sbd = Make<sim::IridiumSBD>();
    Line(2, &sbd);
    EXPECT_EQ(0u, Detect(2));
    EXPECT_EQ(CString(L"IRIDIUM"), Kind(2));
    // At 9600 and 115200 the modem hears only garbled bytes; at 19200 it answers.
    const std::vector<std::string> commands = sbd.Commands();
    // Iridium is told apart by the reply to the same command the cellular modem gets.
    EXPECT_NE(commands.end(), std::find(commands.begin(), commands.end(), "ATI3I4"));
}

TEST_F(Comms, NothingRecognisedChangesNothingAndShowsNothing) {
    Port(3);
    LineTap& tap = Line(3, nullptr);  // nothing at the line's end: CTS never comes
    panel().Start([] { return AutodetectPort(3); });
    // Wall-clock time is taken here to bound the real cost of the run at the end.
    const ULONGLONG start = GetTickCount64();
    std::vector<std::wstring> seen;
    // Steps the virtual clock 50 ms at a time and samples row 0 at each step, so any message that
    // appeared would be caught.
    while (!panel().Done()) {
        seen.push_back(Row(panel(), 0));
        panel().Advance(50);
    }
    EXPECT_EQ(0u, panel().Finish());
    // Finding nothing shows no message of its own: only the detecting text was ever on the panel.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const std::wstring& s) { return s == L"Detecting device"; }));
    EXPECT_EQ(CString(), Kind(3));
    // No kind was asked to register.
    for (const TestKind& k : g_Kinds) EXPECT_EQ(0, k.registers) << CString(k.name).ToAnsi();
    // Each opening polled CTS 100 times before it sent.
    const sim::Nanos rts = tap.TimeOf("RTS 1");
    // RTS comes up on the first opening. The first byte follows at least 1100 ms later, because
    // CTS never came.
    EXPECT_GE(tap.TimeOf("byte") - rts, 1100 * sim::kMs);
    // Ten tries at each of 19200 and 115200 before giving up.
    EXPECT_EQ(10u, Count(tap.Bytes(19200), "ATI3I4\r"));
    EXPECT_EQ(10u, Count(tap.Bytes(115200), "ATI3I4\r"));
    // Three openings with CTS polled and ten reads each: bounded.
    EXPECT_LT(GetTickCount64() - start, 10000u);
}

// Another program of the station that holds COM3: open until told to let go.
ZAVO_TEST_HELPER(HoldsCom3) {
    // Retries every 5 ms for up to 20 s, in case the helper starts before COM3: can be opened.
    // Exit code 1 means it never opened the port.
    HANDLE h = INVALID_HANDLE_VALUE;
    const auto start = std::chrono::steady_clock::now();
    while (h == INVALID_HANDLE_VALUE && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        h = CreateFile(L"COM3:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (h == INVALID_HANDLE_VALUE) return 1;
    // Blocks until the test sends a character. Only 'q' gives exit code 0; any other character
    // gives 2.
    const char c = testsupport::HelperReceive();
    CloseHandle(h);
    return c == 'q' ? 0 : 2;
}

TEST_F(Comms, APortHeldByAnotherProgramCannotBeOpened) {
    Port(3);
    // The mapping lets the helper process reach the same simulated line under COM3:.
    ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:com3"));
    testsupport::HelperProcess holder;
    ASSERT_TRUE(holder.Start("HoldsCom3", StationRoot()));
    // Held once an open of our own fails.
    bool held = false;
    const auto start = std::chrono::steady_clock::now();
    while (!held && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        HANDLE h = CreateFile(L"COM3:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // An open of our own failing means the helper now holds the port exclusively.
        held = h == INVALID_HANDLE_VALUE;
        if (!held) {
            CloseHandle(h);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(held);
    panel().Start([] { return AutodetectPort(3); });
    // The failure to open is shown with the port's name on the second row.
    EXPECT_EQ(L"Unable to open", Row(panel(), 0));
    EXPECT_EQ(L"COM3:", Row(panel(), 1));
    // Still 0: a port that cannot be opened ends the detection without registering anything.
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_EQ(CString(), Kind(3));
    // Lets the helper close the port and exit, then checks that it exited normally.
    holder.Send('q');
    EXPECT_EQ(0, holder.Reap());
}

TEST_F(Comms, AnOwnerThatWillNotLetGoKeepsThePort) {
    Port(2);
    auto& tx = Make<sim::CorvaneTransmitter>();
    Line(2, &tx);
    panel().Start([] { return AutodetectPort(2); });
    // While the probe runs, another device takes the port and then holds on to it.
    ASSERT_TRUE(Coms.ReservePort(2, L"STUBBORN", nullptr, nullptr));
    // Set after the reservation, so the detection's attempt to release the port is what gets
    // refused.
    g_Kinds[kStubborn].holdOn = true;
    // Advances in 10 ms steps, up to one second, until the release failure is on the panel.
    for (int i = 0; i < 100 && Row(panel(), 0) != L"Unable to release"; ++i) panel().Advance(10);
    EXPECT_EQ(L"Unable to release", Row(panel(), 0));
    EXPECT_EQ(L"COM2:", Row(panel(), 1));
    EXPECT_EQ(0u, panel().Finish());
    // The stubborn kind keeps the port, and the transmitter kind is never registered.
    EXPECT_EQ(CString(L"STUBBORN"), Kind(2));
    EXPECT_EQ(0, g_Kinds[kCorvane].registers);
    EXPECT_EQ(0, g_Kinds[kStubborn].lastFlag);  // a release for a while, not for good
}

// ---- the port purposes ----

TEST_F(Comms, TheMenuListsThePortsWithTheirKindsThenTheNetworkMenus) {
    Port(3);
    Owned(2, kGprs);
    TCommunicationsMenu menu;
    // The name counts the ports shown plus one: three ports give 4, and no ports give 1.
    EXPECT_EQ(CString(L"Communications (4)"), menu.m_strName);
    panel().Start([&] { return menu.Run(); });
    const std::vector<std::wstring> entries = menuwalk::Entries(panel());
    std::vector<std::wstring> expected = {L"COM1:*", L"COM2:", L"COM3:"};
    // The LAN and MODBUSTCP entries appear only on boards that are not Velk.
    if (!API_IsVelk()) expected.insert(expected.end(), {L"LAN*", L"MODBUSTCP (*)"});
    expected.push_back(L"End Communications");
    ASSERT_EQ(expected.size(), entries.size());
    // Entries are matched against patterns in which "*" stands for any text.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(menuwalk::Matches(expected[i].c_str(), entries[i])) << i << " " << testing::PrintToString(entries[i]);
    // Each Walk step presses its keys or waits on the virtual clock, then checks rows 0 and 1;
    // null leaves a row unchecked. Row 1 rotates from the kind to hints every few seconds.
    panel().Press(DOWN);
    menuwalk::Walk(panel(), {{{}, L"COM1:*", L"DIRECT"},
                             {{Wait(4000)}, L"COM1:*", L"RIGHT shows details"},
                             {{Wait(1000), DOWN}, L"COM2:", L"GPRS"},
                             {{Wait(4000)}, nullptr, L"RIGHT shows details"},
                             {{Wait(5000)}, nullptr, L"Press SET to change"},
                             {{DOWN}, L"COM3:", L"NO CONNECT"},
                             {{Wait(4000)}, nullptr, L"Press SET to change"},
                             {{Wait(5000)}, nullptr, L"RIGHT to autodetect"}});
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(Comms, SetOnPortOneFlashesThatItIsAlwaysDirect) {
    TCommunicationsMenu menu;
    panel().Start([&] { return menu.Run(); });
    // SET on port 1 flashes the message for two seconds, then returns to the port with its kind
    // unchanged.
    menuwalk::Walk(panel(), {{{}, L"COM1:*", nullptr},
                             {{SET}, L"COM1: is always", L"DIRECT connect"},
                             {{Wait(2000)}, L"COM1:*", L"DIRECT"}});
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(Comms, APortOpeningOrClosingIsToTryAgainLater) {
    Owned(3, kGprs);
    Line(3, nullptr);
    TCommunicationsMenu menu;
    panel().Start([&] { return menu.Run(); });
    // Set after the menu is running; the menu picks it up on its next refresh.
    Coms.SetOpening(3);
    menuwalk::Walk(panel(), {{{DOWN}, L"COM3: (Opening)", nullptr},
                             {{SET}, L"COM3: is Opening", L"Try again later"},
                             {{Wait(2000)}, L"COM3: (Opening)", nullptr}});
    // Holding the port keeps it Closing, as in PortStatusTexts.
    Hold(3);
    Coms.SetClosing(3);
    menuwalk::Walk(panel(), {{{SET}, L"COM3: is Closing", L"Try again later"}, {{Wait(2000)}, L"COM3: (Closing)", nullptr}});
    // Neither refusal touched the owner: the kind stays, and nothing was unregistered.
    EXPECT_EQ(CString(L"GPRS"), Kind(3));
    EXPECT_EQ(0, g_Kinds[kGprs].unregisters);
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(Comms, ChoosingAKindRegistersItAndNoConnectOnPortThreeStoresAnEmptyFixedPurpose) {
    TComs::FixedInternalPorts(true);
    TComs::SetFixedPurpose(3, L"ALERT");
    Port(3);
    TCommunicationsMenu menu;
    panel().Start([&] { return menu.Run(); });
    // The second SET opens the selection editor at the port's current kind.
    menuwalk::Walk(panel(), {{{DOWN}, L"COM3:", L"NO CONNECT"}, {{SET}, L"COM3:", L"NO CONNECT"}});
    Choose(L"GPRS");
    panel().Press(SET);
    EXPECT_EQ(CString(L"GPRS"), Kind(3));
    // With fixed internal ports on, the chosen kind replaces the stored purpose.
    EXPECT_EQ(CString(L"GPRS"), TComs::GetFixedPurpose(3));
    menuwalk::Walk(panel(), {{{}, L"COM3:", L"GPRS"}, {{SET}, L"COM3:", L"GPRS"}});
    Choose(L"NO CONNECT");
    panel().Press(SET);
    EXPECT_EQ(CString(), Kind(3));
    EXPECT_EQ(1, g_Kinds[kGprs].lastFlag);  // let go for good
    // NO CONNECT stores an empty purpose rather than keeping "ALERT".
    EXPECT_EQ(CString(), TComs::GetFixedPurpose(3));
    menuwalk::Walk(panel(), {{{}, L"COM3:", L"NO CONNECT"}});
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(Comms, WithoutFixedPortsNoPurposeIsStored) {
    TComs::FixedInternalPorts(false);
    TComs::SetFixedPurpose(2, L"ALERT");
    Port(2);
    TCommunicationsMenu menu;
    panel().Start([&] { return menu.Run(); });
    panel().Press({DOWN, SET});
    Choose(L"IRIDIUM");
    panel().Press(SET);
    EXPECT_EQ(CString(L"IRIDIUM"), Kind(2));
    // With fixed internal ports off, the stored purpose stays "ALERT" even though the kind
    // changed.
    EXPECT_EQ(CString(L"ALERT"), TComs::GetFixedPurpose(2));
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(Comms, ARegistryThatRefusesLeavesTheOldKind) {
    TComs::FixedInternalPorts(true);
    TComs::SetFixedPurpose(2, L"GPRS");
    TComs::SetFixedPurpose(3, L"ALERT");
    Owned(2, kGprs);
    Port(3);
    // Iridium refuses every registration, and GPRS holds on to its port.
    g_Kinds[kIridium].refuse = true;
    g_Kinds[kGprs].holdOn = true;
    TCommunicationsMenu menu;
    panel().Start([&] { return menu.Run(); });
    // The owner will not let go.
    panel().Press({DOWN, SET});
    Choose(L"VOICE");
    panel().Press(SET);
    // The owner refused to let go, so port 2 keeps GPRS. Voice is never asked, and the purpose is
    // unchanged.
    menuwalk::Walk(panel(), {{{}, L"COM2:", L"GPRS"}});
    EXPECT_EQ(CString(L"GPRS"), Kind(2));
    EXPECT_EQ(0, g_Kinds[kVoice].registers);
    EXPECT_EQ(CString(L"GPRS"), TComs::GetFixedPurpose(2));
    // The new kind will not take the free port.
    panel().Press({DOWN, SET});
    Choose(L"IRIDIUM");
    panel().Press(SET);
    menuwalk::Walk(panel(), {{{}, L"COM3:", L"NO CONNECT"}});
    // Iridium was asked once and refused. Port 3 stays free with its old purpose.
    EXPECT_EQ(1, g_Kinds[kIridium].registers);
    EXPECT_EQ(CString(), Kind(3));
    EXPECT_EQ(CString(L"ALERT"), TComs::GetFixedPurpose(3));
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(Comms, AKindChangedElsewhereShowsWithinASecond) {
    Port(3);
    TCommunicationsMenu menu;
    panel().Start([&] { return menu.Run(); });
    menuwalk::Walk(panel(), {{{DOWN}, L"COM3:", L"NO CONNECT"}});
    // Registered from outside the menu. The menu must show the new kind and its status within one
    // second.
    ASSERT_EQ(SET, Coms.RegisterDevice(3, L"VOICE"));
    g_Kinds[kVoice].shortStatus = L"Idle";
    menuwalk::Walk(panel(), {{{Wait(1000)}, L"COM3: (Idle)", L"VOICE"}});
    // Unregistered for good, again from outside; the row returns to NO CONNECT.
    ASSERT_EQ(SET, Coms.UnRegisterDevice(3, true));
    menuwalk::Walk(panel(), {{{Wait(1000)}, L"COM3:", L"NO CONNECT"}});
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(Comms, RightOpensTheSetupMenuOrSaysThePortNeedsNone) {
    g_Kinds[kCorvane].setupMenu = true;
    Owned(2, kCorvane);
    Owned(3, kGprs);
    TCommunicationsMenu menu;
    panel().Start([&] { return menu.Run(); });
    // RIGHT on COM2 runs the kind's setup menu, and LEFT returns to the list. COM3 has no setup
    // menu, so a two-second message shows instead.
    menuwalk::Walk(panel(), {{{DOWN, RIGHT}, L"Setting", L"Value"},
                             {{LEFT}, L"COM2:", L"CORVANE"},
                             {{DOWN, RIGHT}, L"This port does", L"not need setup"},
                             {{Wait(2000)}, L"COM3:", L"GPRS"}});
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(Comms, RightOnAFreePortDetectsTheDeviceWhenAsked) {
    Port(3);
    auto& voice = Make<sim::VoiceModem>();
    Line(3, &voice);
    TCommunicationsMenu menu;
    panel().Start([&] { return menu.Run(); });
    // RIGHT on a free port asks first; CANCEL leaves the port as it was.
    menuwalk::Walk(panel(), {{{DOWN, RIGHT}, L"Autodetect device?", nullptr}, {{CANCEL}, L"COM3:", L"NO CONNECT"}});
    // SET accepts, and the detection starts with its own rows.
    menuwalk::Walk(panel(), {{{RIGHT, SET}, L"Detecting device", L"on COM3:..."}});
    // Advances in 100 ms steps until the list is back on the port.
    for (int i = 0; i < 100 && Row(panel(), 0) != L"COM3:"; ++i) panel().Advance(100);
    menuwalk::Walk(panel(), {{{Wait(1000)}, L"COM3:", L"VOICE"}});
    EXPECT_EQ(CString(L"VOICE"), Kind(3));
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(Comms, AStationWithoutSerialPortsSaysSoInBothMenus) {
    // With port 1 deleted, the registry holds no serial ports at all.
    Coms.DeletePort(1);
    for (const bool velk : {false, true}) {
        // The board type decides whether API_IsVelk is true; the loop checks both kinds of board.
        BoardConfig::SetInt(L"Board", L"Type", velk ? 5 : 3);
        ASSERT_EQ(velk, API_IsVelk());
        std::vector<std::wstring> setup = {L"No serial ports"}, diagnostics = {L"No serial ports"};
        if (!velk) {
            setup.insert(setup.end(), {L"LAN*", L"MODBUSTCP (*)"});
            diagnostics.insert(diagnostics.end(), {L"LAN*", L"MODBUSTCP (*)"});
        }
        setup.push_back(L"End Communications");
        diagnostics.insert(diagnostics.end(), {L"Reset Com Device", L"End Communications"});
        TCommunicationsMenu menu;
        TCommsDiagnosticsMenu tests;
        EXPECT_EQ(CString(L"Communications (1)"), menu.m_strName);
        EXPECT_EQ(CString(L"Communications (1)"), tests.m_strName);
        // Each menu is run in turn with its own expected list.
        for (TDisplayMenu* m : {static_cast<TDisplayMenu*>(&menu), static_cast<TDisplayMenu*>(&tests)}) {
            const std::vector<std::wstring>& expected = m == &menu ? setup : diagnostics;
            panel().Start([m] { return m->Run(); });
            // Row 1 carries the end of the no-ports message.
            EXPECT_EQ(L"are available.", Row(panel(), 1));
            const std::vector<std::wstring> entries = menuwalk::Entries(panel());
            ASSERT_EQ(expected.size(), entries.size()) << velk;
            for (size_t i = 0; i < expected.size(); ++i)
                EXPECT_TRUE(menuwalk::Matches(expected[i].c_str(), entries[i]))
                    << velk << " " << i << " " << testing::PrintToString(entries[i]);
            // DOWN moves off the message entry, and LEFT leaves the menu.
            panel().Press({DOWN, LEFT});
            EXPECT_EQ(0u, panel().Finish());
        }
    }
}

TEST_F(Comms, LeavingTheMenuTellsTheStationProtocolUnlessTheProgramEnds) {
    // Set as the station protocol's master id before each menu is left.
    Halvet.MasterID = L"HQ";
    {
        TCommunicationsMenu menu;
        panel().Start([&] { return menu.Run(); });
        panel().Press(APPSHUTDOWN);
        EXPECT_EQ(unsigned(APPSHUTDOWN), panel().Finish());
        // Left by shutdown, the master id is not passed on.
        EXPECT_NE(CString(L"HQ"), BXP.GetMasterID());
    }
    {
        TCommunicationsMenu menu;
        panel().Start([&] { return menu.Run(); });
        panel().Press(LEFT);
        EXPECT_EQ(0u, panel().Finish());
        // Left with LEFT, the master id reaches the protocol library.
        EXPECT_EQ(CString(L"HQ"), BXP.GetMasterID());
    }
}

// ---- diagnostics ----

TEST_F(Comms, TheDiagnosticsListShowsOnlyPortsWithATestMenu) {
    g_Kinds[kGprs].testMenu = true;
    // The corvane kind has no test menu, so COM2 is left out; port 4 is free and left out too.
    Owned(2, kCorvane);
    Owned(3, kGprs);
    Port(4);
    TCommsDiagnosticsMenu menu;
    EXPECT_EQ(CString(L"Communications (3)"), menu.m_strName);  // COM1: and COM3:
    panel().Start([&] { return menu.Run(); });
    std::vector<std::wstring> expected = {L"COM1:*", L"COM3:"};
    if (!API_IsVelk()) expected.insert(expected.end(), {L"LAN*", L"MODBUSTCP (*)"});
    expected.insert(expected.end(), {L"Reset Com Device", L"End Communications"});
    const std::vector<std::wstring> entries = menuwalk::Entries(panel());
    ASSERT_EQ(expected.size(), entries.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(menuwalk::Matches(expected[i].c_str(), entries[i])) << i << " " << testing::PrintToString(entries[i]);
    // On the COM3 entry the hint turns to "RIGHT to Test" after four seconds, and RIGHT runs the
    // kind's test menu.
    menuwalk::Walk(panel(), {{{DOWN, DOWN}, L"COM3:", L"GPRS"},
                             {{Wait(4000)}, L"COM3:", L"RIGHT to Test"},
                             {{RIGHT}, L"Setting", L"Value"},
                             {{LEFT}, L"COM3:", nullptr}});
    // The test menu goes with its owner while the list is shown.
    ASSERT_EQ(SET, Coms.UnRegisterDevice(3, false));
    // The list has not been rebuilt, but RIGHT now finds no test menu for the port.
    menuwalk::Walk(panel(), {{{RIGHT}, L"This port does not", L"support diagnostics."}, {{Wait(2000)}, L"COM3:", nullptr}});
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST(CommsPositions, StationSetupAndDiagnosticsHaveTheCommunicationsMenusInTheirPlaces) {
    TStationSetupMenu setup;
    setup.BuildMenu();
    // Communications sits at index 2 of Station Setup, and the item there is the communications
    // menu itself.
    ASSERT_EQ(2, setup.IndexOf(ssCommunications));
    EXPECT_NE(nullptr, dynamic_cast<TCommunicationsMenu*>(setup.GetItem(2)));
    TDiagnosticsMenu diagnostics;
    diagnostics.BuildMenu();
    // In Diagnostics it is the first item.
    EXPECT_NE(nullptr, dynamic_cast<TCommsDiagnosticsMenu*>(diagnostics.GetItem(0)));
}

// ---- Reset Com Device ----

TEST_F(Comms, ResetListsNeitherPortOneNorFreePorts) {
    // Only port 1 reserved: nothing to choose, nothing done.
    Port(2);
    // Port 1 is excluded and port 2 is free, so the reset has no port to choose and ends with 0.
    panel().Start([] { return ResetComDevice(); });
    EXPECT_EQ(0u, panel().Finish());

    Owned(3, kGprs);
    Owned(4, kVoice);
    panel().Start([] { return ResetComDevice(); });
    // The list's title is on row 0, and the entry is on row 1.
    EXPECT_EQ(L"Select Port to Reset", Row(panel(), 0));
    std::vector<std::wstring> listed;
    // Four presses cycle through the list, so both owned ports are seen whatever its order.
    for (int i = 0; i < 4; ++i) {
        listed.push_back(Row(panel(), 1));
        panel().Press(DOWN);
    }
    // Entries take the form "COM<n>: (<kind> )", with a space before the closing parenthesis.
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), L"COM3: (GPRS )"));
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), L"COM4: (VOICE )"));
    for (const std::wstring& entry : listed) {
        EXPECT_EQ(std::wstring::npos, entry.find(L"COM1:"));
        EXPECT_EQ(std::wstring::npos, entry.find(L"COM2:"));
    }
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
    // Cancelling unregisters nothing.
    EXPECT_EQ(0, g_Kinds[kGprs].unregisters);
}

TEST_F(Comms, ResettingATransmitterRebootsItAndRegistersItAgain) {
    Owned(2, kCorvane);
    auto& tx = Make<sim::CorvaneTransmitter>();
    // The transmitter stays silent for 2.5 s of virtual time after its reboot.
    tx.SetRebootTime(2500 * sim::kMs);
    LineTap& tap = Line(2, &tx);
    panel().Start([] { return ResetComDevice(); });
    menuwalk::Walk(panel(), {{{}, L"Select Port to Reset", L"COM2: (CORVANE )"}, {{SET}, L"Resetting Device", L"COM2:... [0%]"}});
    // During the reset the kind is unregistered, with flag 0: a release for a while.
    EXPECT_EQ(CString(), Kind(2));
    EXPECT_EQ(0, g_Kinds[kCorvane].lastFlag);
    // The reset answers SET, with the kind registered a second time.
    EXPECT_EQ(unsigned(SET), panel().Finish());
    EXPECT_EQ(CString(L"CORVANE"), Kind(2));
    EXPECT_EQ(2, g_Kinds[kCorvane].registers);
    EXPECT_EQ(1u, tx.Reboots());
    const std::string sent = tap.Bytes(9600);
    // The reboot command comes first, framed by carriage returns, and is sent once.
    EXPECT_EQ(0u, sent.find("\r!REBOOT\r")) << testing::PrintToString(sent);
    EXPECT_EQ(1u, Count(sent, "!REBOOT\r"));
    // Then carriage returns until the prompt came back: the reboot lasts 2.5 s, a pass 1 s.
    EXPECT_EQ(sent.size(), std::string("\r!REBOOT\r").size() + 3);
    // Both lines were up before anything was sent.
    EXPECT_EQ("DTR 1, RTS 1", tap.LinesAtFirstByte());
}

TEST_F(Comms, TheResetPercentageFollowsTheVirtualClock) {
    Owned(2, kCorvane);
    auto& tx = Make<sim::CorvaneTransmitter>();
    tx.SetRebootTime(60000 * sim::kMs);  // not back within the loop
    Line(2, &tx);
    panel().Start([] { return ResetComDevice(); });
    panel().Press(SET);
    // The reboot was asked for at once; the polling loop begins 100 ms later.
    for (int i = 0; i < 100 && tx.Reboots() == 0; ++i) panel().Advance(10);
    ASSERT_EQ(1u, tx.Reboots());
    std::vector<std::wstring> shown;
    // Records row 1 each time it changes while the virtual clock moves in 100 ms steps, up to 30
    // s.
    for (int i = 0; i < 300 && !panel().Done(); ++i) {
        const std::wstring line = Row(panel(), 1);
        if (shown.empty() || shown.back() != line) shown.push_back(line);
        panel().Advance(100);
    }
    EXPECT_EQ(unsigned(SET), panel().Finish());
    // Pass k shows (k x 1000 - 100) x 11 / 1000 at least; never beyond 99.
    ASSERT_GE(shown.size(), 10u);
    // For example, pass 1 gives 900 x 11 / 1000 = 9.9, shown as 9%. Pass 2 gives 20.9, shown as
    // 20%, and pass 9 gives 97.9, shown as 97%.
    EXPECT_NE(shown.end(), std::find(shown.begin(), shown.end(), L"COM2:... [9%]"));
    EXPECT_NE(shown.end(), std::find(shown.begin(), shown.end(), L"COM2:... [20%]"));
    EXPECT_NE(shown.end(), std::find(shown.begin(), shown.end(), L"COM2:... [97%]"));
    // The device never comes back, so the last value shown is the 99% cap.
    EXPECT_EQ(L"COM2:... [99%]", shown.back());
    // Even when the device does not come back, the kind is registered again.
    EXPECT_EQ(CString(L"CORVANE"), Kind(2));
}

TEST_F(Comms, ResettingACellularModemRebootsItAt115200WithHandshake) {
    Owned(3, kGprs);
    auto& modem = Make<sim::CellularModem>(3);
    LineTap& tap = Line(3, &modem.Of(sim::CellularModem::Channel::Command));
    PowerOn(3);
    panel().Start([] { return ResetComDevice(); });
    // After 900 ms the title turns to waiting, and the percentage reaches 9.
    menuwalk::Walk(panel(), {{{}, L"Select Port to Reset", L"COM3: (GPRS )"},
                             {{SET}, L"Resetting Device", L"COM3:... [0%]"},
                             {{Wait(900)}, L"Waiting for Device", L"COM3:... [9%]"}});
    EXPECT_EQ(unsigned(SET), panel().Finish());
    EXPECT_EQ(1, modem.Reboots());
    // The echo setting goes before the reboot command and again once the modem is back, all at
    // 115200.
    EXPECT_EQ("ATE1V1\rAT#REBOOT\rATE1V1\r", tap.Bytes(115200));
    EXPECT_EQ("DTR 1, RTS 1", tap.LinesAtFirstByte());
    EXPECT_EQ(CString(L"GPRS"), Kind(3));
    // Registered once by Owned and once more by the reset.
    EXPECT_EQ(2, g_Kinds[kGprs].registers);
}

TEST_F(Comms, ADeviceThatNeverAnswersCostsOnlyTheBoundedLoops) {
    Owned(3, kGprs);
    auto& modem = Make<sim::CellularModem>(3);
    modem.SetFault("ATE1V1", sim::CellularModem::Fault::Silent);
    modem.SetFault("AT#REBOOT", sim::CellularModem::Fault::Silent);
    LineTap& tap = Line(3, &modem.Of(sim::CellularModem::Channel::Command));
    PowerOn(3);
    panel().Start([] { return ResetComDevice(); });
    const ULONGLONG start = GetTickCount64();
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish());
    const std::string sent = tap.Bytes(115200);
    // Forty echo commands, twenty in each of the two polling loops, and five reboot attempts.
    EXPECT_EQ(40u, Count(sent, "ATE1V1\r"));
    EXPECT_EQ(5u, Count(sent, "AT#REBOOT\r"));
    // Two loops of 20 passes of a second, five tries of 100 ms.
    EXPECT_LT(GetTickCount64() - start, 42000u);
    EXPECT_EQ(CString(L"GPRS"), Kind(3));

    Owned(2, kCorvane);
    // A line with nothing at its end: the reboot is tried five times, and the kind is still
    // registered again.
    LineTap& silent = Line(2, nullptr);
    panel().Start([] { return ResetComDevice(); });
    Choose(L"COM2: (CORVANE )");
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish());
    EXPECT_EQ(5u, Count(silent.Bytes(9600), "!REBOOT\r"));
    EXPECT_EQ(CString(L"CORVANE"), Kind(2));

    // Nothing at the line's end, so CTS stays off: under handshake nothing goes out, and every
    // write gives up after its time-out.
    Owned(4, kGprs);
    // The line has nothing at its end, so CTS never comes.
    LineTap& nothing = Line(4, nullptr);
    panel().Start([] { return ResetComDevice(); });
    Choose(L"COM4: (GPRS )");
    const ULONGLONG began = GetTickCount64();
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish());
    EXPECT_EQ("", nothing.Bytes(115200));
    // Every write times out, but the whole reset stays bounded.
    EXPECT_LT(GetTickCount64() - began, 50000u);
    EXPECT_EQ(CString(L"GPRS"), Kind(4));
}

TEST_F(Comms, ResettingAnotherKindTakesTenSecondsAndRegistersItAgain) {
    Owned(4, kVoice);
    panel().Start([] { return ResetComDevice(); });
    panel().Press(SET);
    // The percentage starts at 0 and the port is free while the wait runs.
    EXPECT_EQ(L"COM4:... [0%]", Row(panel(), 1));
    EXPECT_EQ(CString(), Kind(4));
    // Each virtual second adds 10%, and the port stays free throughout.
    for (int step = 1; step <= 9; ++step) {
        panel().Advance(1000);
        EXPECT_EQ(L"COM4:... [" + std::to_wstring(step * 10) + L"%]", Row(panel(), 1));
        EXPECT_EQ(CString(), Kind(4));
    }
    // The tenth second ends the wait and the kind is registered again.
    panel().Advance(1000);
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_EQ(CString(L"VOICE"), Kind(4));
}

TEST_F(Comms, ResetOfAnOwnerThatWillNotLetGoOrOfAPortHeldElsewhere) {
    Owned(4, kVoice);
    g_Kinds[kVoice].holdOn = true;
    panel().Start([] { return ResetComDevice(); });
    // The owner refuses to release, so the reset stops with a message and no registration.
    menuwalk::Walk(panel(), {{{SET}, L"Unable to release", L"COM4:"}});
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_EQ(1, g_Kinds[kVoice].registers);  // not registered again

    // Released, but the port cannot be opened: registered again all the same.
    g_Kinds[kVoice].holdOn = false;
    // Voice is released for good, freeing port 4 before the second case.
    Coms.UnRegisterDevice(4, true);
    Owned(3, kGprs);
    Line(3, nullptr);
    // The port is held open elsewhere, so the reset cannot open it.
    Hold(3);
    panel().Start([] { return ResetComDevice(); });
    // The open fails, yet the reset answers SET and registers the kind again.
    menuwalk::Walk(panel(), {{{SET}, L"Unable to open", L"COM3:"}});
    EXPECT_EQ(unsigned(SET), panel().Finish());
    EXPECT_EQ(CString(L"GPRS"), Kind(3));
    EXPECT_EQ(2, g_Kinds[kGprs].registers);
}
