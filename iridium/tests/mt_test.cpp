// Mobile-terminated messages and remote commands of the Iridium device: messages from the
// simulated SBD modem's gateway queue, their lines run as the three Iridium words or on the fake
// command shell under the internal logins, the replies sent back as MO messages, the command
// history, and the ring-alert thread on the modem's carrier-detect line; on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/services/loginpasswords.h"
#include "base/services/regaccess.h"
#include "base/tests/fake_remote.h"
#include "iridiumtest.h"
#include "platform/files/registry.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "testsupport/threads.h"

using namespace iridiumtest;
using Lines = testsupport::ReportLines;

namespace {

// Where the epoch values are kept; cleared before and after each test so none carries over.
constexpr LPCTSTR kEpochKey = L"System\\Brenik\\Iridium";

// Opens the protected message and command methods and records every line passed to the station's
// command line.
class MTDevice : public TestIridium {
public:
    using TestIridium::TestIridium;
    using TIridium::DoCmdResp;
    using TIridium::DoRingAlert;
    // Public wrapper for the protected message check.
    bool DoMsgCheckNow() { return DoMsgCheck(); }
    using TIridium::GetEpochVars;
    using TIridium::ProcessMT;
    using TIridium::SetEpochVars;
    using TIridium::TelnetCommand;
    // The lines that went to the station's command line, with their users.
    std::vector<std::pair<std::string, std::string>> Runs() {
        // A copy under the lock, since lines are recorded on the thread that runs the device.
        std::lock_guard<std::mutex> g(m_runLock);
        return m_runs;
    }

protected:
    // Records the user first and the line second, then hands over to the base method, so the fake
    // shell still answers.
    int RunStationCommand(const CString& line, const CString& user, CString& reply, int largest,
                          unsigned long firstMs) override {
        {
            std::lock_guard<std::mutex> g(m_runLock);
            m_runs.emplace_back(user.ToAnsi(), line.ToAnsi());
        }
        return TIridium::RunStationCommand(line, user, reply, largest, firstMs);
    }

private:
    std::mutex m_runLock;
    std::vector<std::pair<std::string, std::string>> m_runs;
};

class IridiumMT : public IridiumTest {
protected:
    // The base SetUp maps COM4: to the simulator first. The fake shell answers ping with pong,
    // 'reply N' with N letters r and no line end, and anything else as unknown.
    void SetUp() override {
        IridiumTest::SetUp();
        Registry::DeleteNode(HKEY_LOCAL_MACHINE, kEpochKey);
        ASSERT_TRUE(shell.StartShell());
        shell.SetShellCommand([](const std::string& line) -> std::string {
            if (line == "ping") return "pong\r\n";
            if (line.rfind("reply ", 0) == 0) return std::string(std::stoul(line.substr(6)), 'r');
            return "Unknown command\r\n";
        });
        // Passwords that the tests below match regardless of case.
        d.Enabled = true;
        d.SetupPassword = L"SetPw";
        d.DataPassword = L"DataPw";
        // Cleared after the property writes so no change appears pending when a test starts.
        ResetEvent(d.GetPropertyChangeEvent());
    }
    void TearDown() override {
        Registry::DeleteNode(HKEY_LOCAL_MACHINE, kEpochKey);
        IridiumTest::TearDown();
    }
    // Runs f on a thread while virtual time runs. The command shell answers in real time: with
    // net, virtual time runs no faster than real time (each virtual millisecond waits for its
    // real one, or for the end), so that its answers come within the device's waits.
    template <class F>
    auto Run(F f, bool net = true) -> decltype(f()) {
        // result is written by the spawned thread and read only after it ends.
        decltype(f()) result{};
        HANDLE h = testsupport::Spawn([&] { result = f(); });
        if (!net) {
            // Without the shell, virtual time runs freely until the thread ends.
            testsupport::RunUntil([&] { return testsupport::Ended(h); }, 600000, 20);
        } else {
            // One virtual millisecond per step, then a spin until one real millisecond passes.
            for (uint64_t ran = 0; !testsupport::Ended(h); ++ran) {
                // After 600000 virtual ms, or if the clock cannot step, the process exits: a
                // normal return would free result and f while the thread still uses them.
                if (ran >= 600000 || !VirtualClock::RunFor(1)) {
                    ADD_FAILURE() << "did not end in " << ran << " virtual ms";
                    std::_Exit(3);
                }
                const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
                while (std::chrono::steady_clock::now() < due && !testsupport::Ended(h)) std::this_thread::yield();
            }
        }
        CloseHandle(h);
        return result;
    }
    // A message at the gateway, fetched and processed by one empty session.
    void Deliver(const std::string& message) {
        // A session with empty data picks up the queued message and runs it.
        modem.QueueMT(message);
        ASSERT_TRUE(Run([&] { return d.TxRx(TData()); }));
    }
    // The command run on a thread: result and reply.
    std::pair<int, std::string> Command(const std::string& text) {
        CString reply;
        const int r = Run([&] {
            CString line(AnsiToWide(text).c_str());
            // 0x7FFFFFFF sets no real limit on the reply size.
            return d.TelnetCommand(line, reply, 0x7FFFFFFF, 5000);
        });
        return {r, reply.ToAnsi()};
    }
    // Strips the ' - <time>' stamp at the last ' - ', or returns the entry whole.
    static std::string History(const CString& entry) {
        const std::string s = entry.ToAnsi();
        const size_t dash = s.rfind(" - ");
        return dash == std::string::npos ? s : s.substr(0, dash);
    }

    // Declared before d, so it is destroyed after the device and its thread.
    FakeRemoteService shell;
    MTDevice d{4};
};

}  // namespace

TEST_F(IridiumMT, SetupPasswordInOtherCaseChangesTheEpoch) {
    Lines lines;
    // A recent time sync, so the test can see the epoch command clear it.
    d.SetLastTimeSync(TTime::GetCurrentTime());
    // Password in lower case, joined to the word by '!'; the '6' on the reply marks a
    // single-packet message.
    Deliver("setpw!IRSE 01/02/2026 03:04:05");
    ASSERT_EQ(modem.Delivered(), std::vector<std::string>{"6OK"});
    TTime epoch, next;
    // Preset to 1 to show the read overwrites it.
    DWORD count = 1;
    // Nothing stored before: the count and the next epoch count as zero.
    ASSERT_TRUE(d.GetEpochVars(epoch, count, next));
    EXPECT_EQ(epoch, TTime(2026, 1, 2, 3, 4, 5, 0));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(next.GetTicks(), 0);
    const std::vector<CString> history = d.GetCmdHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(History(history[0]), "IRSE 01/02/2026 03:04:05");
    // The entry is the command text, ' - ', then the time it was run.
    EXPECT_EQ(history[0].ToAnsi(), "IRSE 01/02/2026 03:04:05 - " + TTime::GetCurrentTime().FormatDateTime().ToAnsi());
    EXPECT_EQ(d.GetLastTimeSync().GetTicks(), 0) << "the next session synchronises the clock";
    EXPECT_TRUE(d.Runs().empty()) << "the word is the device's own";
    EXPECT_EQ(d.GetCounter(TIridium::cntMT), 1);
    EXPECT_NE(d.GetLastMTTime().GetTicks(), 0);
    EXPECT_EQ(modem.MTBuffer(), "") << "cleared after reading";

    // The next epoch keeps the epoch in force.
    ASSERT_TRUE(Run([&] { return d.SetEpochVars(TTime(2014, 5, 11, 14, 23, 55, 0), 77, TTime()); }));
    EXPECT_EQ(Command("SETPW IRSENXT 12/31/2030 23:59:59"), std::make_pair(0, std::string("OK")));
    ASSERT_TRUE(d.GetEpochVars(epoch, count, next));
    EXPECT_EQ(epoch, TTime(2014, 5, 11, 14, 23, 55, 0));
    EXPECT_EQ(count, 77u);
    // IRSENXT sets only the next epoch; epoch and count stay.
    EXPECT_EQ(next, TTime(2030, 12, 31, 23, 59, 59, 0));
    EXPECT_EQ(Command("SetPw IRSE 02/03/2027 04:05:06"), std::make_pair(0, std::string("OK")));
    ASSERT_TRUE(d.GetEpochVars(epoch, count, next));
    EXPECT_EQ(epoch, TTime(2027, 2, 3, 4, 5, 6, 0));
    // IRSE replaces the epoch and keeps the next one.
    EXPECT_EQ(next, TTime(2030, 12, 31, 23, 59, 59, 0));
    EXPECT_TRUE(lines.Has(L"New Iridium epoch received = 02/03/2027 04:05:06"));

    // No password reaches a report line.
    for (const std::wstring& l : lines.Texts(REPORT_DEBUG)) {
        // Upper-cased so any case of the password counts.
        CString upper(l.c_str());
        upper.MakeUpper();
        EXPECT_LT(upper.Find(L"SETPW"), 0) << CString(l.c_str()).ToAnsi();
    }
}

TEST_F(IridiumMT, IridiumWordsAndTheirArguments) {
    // The word is case-insensitive; IRSMDB needs a positive number; IRSE and IRSENXT need a
    // two-digit month, a real day and an hour under 24, else 'unexpected format'. IRSENXT alone
    // isn't taken as a word and goes to the shell, and '! ping' loses its space.
    struct Case {
        const char* line;
        int result;
        const char* reply;
        const char* shellLine;  // what went to the command line, if anything
    } cases[] = {
        {"SetPw irsmdb 0", 0, "IRSMDB must be > 0", nullptr},
        {"SetPw IRSMDB -4", 0, "IRSMDB must be > 0", nullptr},
        {"SetPw IRSMDB 5000", 0, "OK", nullptr},
        {"SetPw IRSE 1/02/2026 03:04:05", 0, "unexpected format", nullptr},
        {"SetPw IRSE 02/30/2026 03:04:05", 0, "unexpected format", nullptr},
        {"SetPw IRSENXT 01/02/2026 25:04:05", 0, "unexpected format", nullptr},
        {"SetPw IRSENXT", 0, "Unknown command\r\n", "!IRSENXT\r"},
        {"SetPw ! ping", 0, "pong\r\n", "!ping\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const size_t before = d.Runs().size();
        EXPECT_EQ(Command(c.line), std::make_pair(c.result, std::string(c.reply)));
        const auto runs = d.Runs();
        if (c.shellLine) {
            ASSERT_EQ(runs.size(), before + 1);
            // IridiumSetup4 is the setup login for port 4; each line reaches the shell with '!' in
            // front and '\r' at the end.
            EXPECT_EQ(runs.back(), std::make_pair(std::string("IridiumSetup4"), std::string(c.shellLine)));
        } else {
            EXPECT_EQ(runs.size(), before);
        }
    }
    // Only the accepted 5000 remains; zero and a negative changed nothing.
    EXPECT_EQ(d.MaxDailyBytes.AsInteger(), 5000);
    TTime epoch, next;
    DWORD count = 0;
    // False when nothing is stored.
    EXPECT_FALSE(d.GetEpochVars(epoch, count, next)) << "no bad date was stored";
}

// Setup rights only through a matching non-empty setup password, data rights only through a
// matching non-empty data password; the Iridium words need setup rights.
TEST_F(IridiumMT, LevelTable) {
    // result -3 is a refused line; user is the login the line ran under, if it ran.
    struct Case {
        const wchar_t* setup;
        const wchar_t* data;
        const char* line;
        int result;
        const char* user;
    } cases[] = {
        {L"", L"", "ping", -3, nullptr},
        {L"", L"", "IRSMDB 7", -3, nullptr},
        {L"S1x", L"", "s1X ping", 0, "IridiumSetup4"},
        {L"S1x", L"", "ping", -3, nullptr},
        {L"S1x", L"", "IRSMDB 7", -3, nullptr},
        {L"", L"D2y", "D2Y ping", 0, "IridiumData4"},
        {L"", L"D2y", "ping", -3, nullptr},
        {L"S1x", L"D2y", "d2y ping", 0, "IridiumData4"},
        {L"S1x", L"D2y", "S1x ping", 0, "IridiumSetup4"},
        {L"S1x", L"D2y", "x ping", -3, nullptr},
        {L"S1x", L"D2y", "D2y IRSE 01/02/2026 03:04:05", -3, nullptr},
        {L"S1x", L"D2y", "D2y !irsmdb 7", -3, nullptr},
        {L"S1x", L"D2y", "S1x IRSMDB 7", 0, nullptr},
    };
    // Passwords match regardless of case; a data login can't reach the Iridium words even with
    // '!', and a setup word runs without the shell.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        d.SetupPassword = c.setup;
        d.DataPassword = c.data;
        Lines lines;
        const size_t before = d.Runs().size();
        const auto [result, reply] = Command(c.line);
        EXPECT_EQ(result, c.result);
        const auto runs = d.Runs();
        if (c.user) {
            ASSERT_EQ(runs.size(), before + 1);
            EXPECT_EQ(runs.back(), std::make_pair(std::string(c.user), std::string("!ping\r")));
            EXPECT_EQ(reply, "pong\r\n");
        } else {
            EXPECT_EQ(runs.size(), before);
        }
        // A refused line gets an empty reply and an authorization line in the report.
        if (c.result == -3) {
            EXPECT_EQ(reply, "");
            EXPECT_TRUE(lines.Has(L"Iridium COM4: received command failed authorization"));
        }
    }
    EXPECT_EQ(d.MaxDailyBytes.AsInteger(), 7) << "only the setup line changed it";
    TTime epoch, next;
    DWORD count = 0;
    EXPECT_FALSE(d.GetEpochVars(epoch, count, next));
}

TEST_F(IridiumMT, LinesRunInTurnAndTheHistoryKeepsFiveNewestFirst) {
    Lines lines;
    // Lines split on \r\n, \n or \r; blank lines are skipped and spaces around a line are trimmed.
    Deliver("SetPw ping\r\n\r\n  DataPw echo one  \nSetPw !echo two\r");
    EXPECT_EQ(d.Runs(), (std::vector<std::pair<std::string, std::string>>{{"IridiumSetup4", "!ping\r"},
                                                                           {"IridiumData4", "!echo one\r"},
                                                                           {"IridiumSetup4", "!echo two\r"}}));
    // Each reply goes as its own single-packet message.
    EXPECT_EQ(modem.Delivered(), (std::vector<std::string>{"6pong\r\n", "6one\r\n", "6two\r\n"}));
    std::vector<CString> history = d.GetCmdHistory();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(History(history[0]), "echo two");
    EXPECT_EQ(History(history[1]), "echo one");
    EXPECT_EQ(History(history[2]), "ping");
    // The report shows the command with its password removed.
    EXPECT_TRUE(lines.Has(L"Iridium COM4:: processing cmd = echo one"));

    // A refused line gets no reply; a line beginning with the password's letters runs its rest.
    Deliver("nopw ping\r\nSetPw ping\r\nbad\r\n");
    // Three earlier replies plus one for ping; the refused lines add none.
    EXPECT_EQ(modem.Delivered().size(), 4u);
    history = d.GetCmdHistory();
    // Five entries at most: the oldest, the first ping, has dropped out; refused lines keep their
    // full text with ' (fail)'.
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(History(history[0]), "bad (fail)");
    EXPECT_EQ(History(history[1]), "ping");
    EXPECT_EQ(History(history[2]), "nopw ping (fail)");
    EXPECT_EQ(History(history[3]), "echo two");
    EXPECT_EQ(History(history[4]), "echo one");
}

// The session of a reply fetches the next message: it runs before the next line of the first,
// and its history lines come before the line whose reply fetched it.
TEST_F(IridiumMT, MessageFetchedByAReplyRunsBeforeTheNextLine) {
    modem.QueueMT("SetPw ping\r\nSetPw echo b");
    modem.QueueMT("SetPw echo x");
    // One empty session; the reply to ping fetches the second message.
    ASSERT_TRUE(Run([&] { return d.TxRx(TData()); }));
    EXPECT_EQ(d.Runs(), (std::vector<std::pair<std::string, std::string>>{
                            {"IridiumSetup4", "!ping\r"}, {"IridiumSetup4", "!echo x\r"}, {"IridiumSetup4", "!echo b\r"}}));
    EXPECT_EQ(modem.Delivered(), (std::vector<std::string>{"6pong\r\n", "6x\r\n", "6b\r\n"}));
    const std::vector<CString> history = d.GetCmdHistory();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(History(history[0]), "echo b");
    EXPECT_EQ(History(history[1]), "ping");
    EXPECT_EQ(History(history[2]), "echo x");
    // Both messages counted.
    EXPECT_EQ(d.GetCounter(TIridium::cntMT), 2);
}

TEST_F(IridiumMT, RepliesOf339And340Characters) {
    // 98 so the next segmented reply takes 99 and the one after wraps.
    d.SetSequence(98);
    CString reply339(std::wstring(339, L'a').c_str());
    ASSERT_TRUE(Run([&] { return d.DoCmdResp(reply339); }, false));
    ASSERT_EQ(modem.Delivered().size(), 1u);
    // 339 characters plus the '6' make 340 bytes, the packet limit, so one packet and no sequence
    // used.
    EXPECT_EQ(modem.Delivered()[0], "6" + std::string(339, 'a'));
    EXPECT_EQ(d.Sequence(), 98);

    CString reply340(std::wstring(340, L'b').c_str());
    // 340 characters plus a prefix pass the limit, so the reply is split.
    ASSERT_TRUE(Run([&] { return d.DoCmdResp(reply340); }, false));
    EXPECT_EQ(d.Sequence(), 99);
    ASSERT_EQ(modem.Delivered().size(), 3u);
    // The first header '7,99,0,340:' is 11 bytes, leaving 329 of text; the second, '7,99,329:', is
    // 9 bytes and carries the last 11.
    EXPECT_EQ(modem.Delivered()[1], "7,99,0,340:" + std::string(329, 'b'));
    EXPECT_EQ(modem.Delivered()[2], "7,99,329:" + std::string(11, 'b'));

    // A failed packet is built again and sent after a pause; the sequence wraps to 0.
    modem.QueueMOStatus({32});
    ASSERT_TRUE(Run([&] { return d.DoCmdResp(reply340); }, false));
    EXPECT_EQ(d.Sequence(), 0);
    ASSERT_EQ(modem.Delivered().size(), 5u);
    // Headers shrink with the one-digit sequence: 10 bytes leave 330 of text, then 8 bytes carry
    // the last 10.
    EXPECT_EQ(modem.Delivered()[3], "7,0,0,340:" + std::string(330, 'b'));
    EXPECT_EQ(modem.Delivered()[4], "7,0,330:" + std::string(10, 'b'));

    // Nothing to send; a disabled device sends nothing.
    CString empty;
    // Empty reply: nothing sent, false.
    EXPECT_FALSE(Run([&] { return d.DoCmdResp(empty); }, false));
    d.Enabled = false;
    EXPECT_FALSE(Run([&] { return d.DoCmdResp(reply339); }, false));
    // Nothing more delivered.
    EXPECT_EQ(modem.Delivered().size(), 5u);
}

TEST_F(IridiumMT, ReplyFromTheCommandLine) {
    // The shell's end mark is not sent; a long reply goes in segments.
    Deliver("SetPw reply 400");
    const auto sent = modem.Delivered();
    ASSERT_EQ(sent.size(), 2u);
    // A fresh device's first segmented reply takes sequence 1; the 10-byte header leaves 330 of
    // the 400.
    EXPECT_EQ(sent[0], "7,1,0,400:" + std::string(330, 'r'));
    EXPECT_EQ(sent[1], "7,1,330:" + std::string(70, 'r'));
}

TEST_F(IridiumMT, ZeroByteInsideAGoodMessageEndsTheCommandText) {
    // 24 bytes with a zero after the first command.
    Deliver(std::string("SetPw ping\0SetPw reply 9", 24));
    EXPECT_EQ(d.Runs(), (std::vector<std::pair<std::string, std::string>>{{"IridiumSetup4", "!ping\r"}}));
    EXPECT_EQ(modem.Delivered(), std::vector<std::string>{"6pong\r\n"});
    // The received count takes all 24 bytes, the ones after the zero included.
    EXPECT_EQ(d.GetCounter(TIridium::cntRx), 24 + 19);
}

TEST_F(IridiumMT, MTAnswerTable) {
    // Builds the modem's echoed command, a two-byte big-endian length, the body, a two-byte sum of
    // the body's bytes kept to 16 bits, and the closing OK; sumDelta spoils the sum.
    const auto answer = [](const std::string& body, int sumDelta) {
        unsigned sum = 0;
        for (unsigned char c : body) sum += c;
        sum = (sum + static_cast<unsigned>(sumDelta)) & 0xFFFF;
        std::string a = "AT+SBDRB\r";
        a += static_cast<char>(body.size() >> 8);
        a += static_cast<char>(body.size() & 0xFF);
        a += body;
        a += static_cast<char>(sum >> 8);
        a += static_cast<char>(sum & 0xFF);
        return a + "\r\nOK\r\n";
    };
    // The text ends at a zero byte; a bad sum fails the read yet the text is still decoded. The
    // cut case: 9 + 2 + 3 + 2 + 6 = 22 bytes, so 21 drops the last newline and fails. 270 bytes of
    // 0xFF need the length's high byte and sum to 68850, kept as 3314.
    struct Case {
        std::string raw;
        int n;
        bool good;
        const char* text;
    } cases[] = {
        {answer("abc", 0), 3, true, "abc"},
        {answer(std::string("ab\0c", 4), 0), 4, true, "ab"},
        {answer(std::string("\0abc", 4), 0), 4, true, ""},
        {answer("abc", 1), 3, false, "abc"},
        {answer("", 0), 0, true, ""},
        {answer("abc", 0).substr(0, 21), 3, false, ""},
        {answer(std::string(270, '\xFF'), 0), 270, true, nullptr},
    };
    for (const Case& c : cases) {
        CString message;
        unsigned received = 0, computed = 0;
        EXPECT_EQ(TIridium::ReadMTAnswer(TData(c.raw.data(), static_cast<int>(c.raw.size())), c.n, message, received,
                                         computed),
                  c.good)
            << c.n;
        if (c.text) {
            EXPECT_EQ(message.ToAnsi(), c.text);
        }
    }
}

TEST_F(IridiumMT, ReadFailuresDropTheMessage) {
    Lines lines;
    modem.QueueMT("SetPw ping");
    // The SBDRB answer is lost once.
    modem.SetFault("AT+SBDRB", sim::IridiumSBD::Fault::Silent, 1);
    // The session still returns true; the read failure is only reported.
    EXPECT_TRUE(Run([&] { return d.TxRx(TData()); }));
    EXPECT_TRUE(lines.Has(L"Iridium COM4: LoadMT failed port read"));
    EXPECT_TRUE(d.Runs().empty());
    // The message remains in the modem and isn't counted.
    EXPECT_EQ(modem.MTBuffer(), "SetPw ping") << "left in the modem";
    EXPECT_EQ(d.GetCounter(TIridium::cntMT), 0);
}

TEST_F(IridiumMT, InternalLoginUsesTheCurrentSecret) {
    EXPECT_EQ(Command("DataPw ping"), std::make_pair(0, std::string("pong\r\n")));
    // Connections so far, to see whether the next command logs in again.
    const int connections = shell.ShellConnections();
    // A new internal login secret, set in the registry.
    ASSERT_TRUE(Registry::SetString(HKEY_LOCAL_MACHINE, L"SYSTEM\\BRENIK", L"IridiumLoginPassword",
                                    L"Fresh0secret0of0this0station"));
    // The new secret logs in anew (the fake checks it against the registry too).
    EXPECT_EQ(Command("DataPw ping"), std::make_pair(0, std::string("pong\r\n")));
    // Exactly one fresh login for the new secret.
    EXPECT_EQ(shell.ShellConnections(), connections + 1);
    EXPECT_EQ(GetInternalLoginPassword(EInternalLogin::Iridium), CString(L"Fresh0secret0of0this0station"));
}

TEST_F(IridiumMT, RingAlertStartsAnAnsweringSessionAndStopsWithinThreeSeconds) {
    Lines lines;
    // Turning alerts on opens the port and starts the thread that waits for the ring line.
    ASSERT_TRUE(Run([&] { return d.EnableRingAlerts(true); }));
    EXPECT_TRUE(d.RingAlertsOn());
    EXPECT_TRUE(d.PortOpen());
    testsupport::RunUntil([&] { return lines.Has(L"Iridium COM4: in thread waiting on ring alerts"); });
    modem.QueueMT("SetPw ping");
    modem.RingAlert();
    // The ring raises the device's ring-alert event.
    testsupport::RunUntil([&] { return WaitForSingleObject(d.GetRingAlertEvent(), 0) == WAIT_OBJECT_0; });
    EXPECT_TRUE(lines.Has(L"Iridium COM4: signaling ring alert"));
    // A message check an hour off, so a ring alert must take its place.
    d.SetTask(TIridium::taskMsgCheck, TTime::GetCurrentTime() + int64_t{3600000});
    Run([&] {
        d.WaitForNextTask();
        return 0;
    });
    // The wait ends on the ring event and picks the ring-alert task.
    ASSERT_EQ(d.GetTask(), TIridium::taskRingAlert);
    Run([&] {
        d.DoNextTask();
        return 0;
    });
    const auto commands = modem.Commands();
    // The session answering a ring uses AT+SBDIXA.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+SBDIXA"), commands.end());
    EXPECT_EQ(d.GetCounter(TIridium::cntRA), 1);
    EXPECT_EQ(modem.Delivered(), std::vector<std::string>{"6pong\r\n"});
    // The answering session has cleared the ring line.
    EXPECT_FALSE(modem.RingLine());
    // The falling line may ring once more; its answering session clears it for good.
    if (WaitForSingleObject(d.GetRingAlertEvent(), 0) == WAIT_OBJECT_0) Run([&] { return d.DoRingAlert(); });
    EXPECT_NE(WaitForSingleObject(d.GetRingAlertEvent(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(d.PortOpen()) << "the ring alerts hold the session";

    const TTime t0 = TTime::GetCurrentTime();
    ASSERT_TRUE(Run([&] { return d.EnableRingAlerts(false); }));
    // Turning alerts off takes under three seconds of virtual time and leaves no session open.
    EXPECT_LT((TTime::GetCurrentTime() - t0).GetTotalMilliseconds(), 3000);
    EXPECT_FALSE(lines.Contains(L"wait for ring alerts failed"));
    EXPECT_FALSE(d.RingAlertsOn());
    EXPECT_FALSE(d.PortOpen());
    EXPECT_EQ(d.GetSessionCount(), 0);
    // Off again: nothing to do.
    EXPECT_TRUE(Run([&] { return d.EnableRingAlerts(false); }));
}

TEST_F(IridiumMT, MessageCheckRetriesUntilItsDeadline) {
    // A ten-minute interval bounds the check's retries.
    d.MsgInterval = L"00:10:00";
    ResetEvent(d.GetPropertyChangeEvent());
    const auto check = [&](bool ringAlert) {
        return Run([&] { return ringAlert ? d.DoRingAlert() : d.DoMsgCheckNow(); }, false);
    };
    // Two failed sessions, then one that goes.
    modem.QueueMOStatus({32, 32});
    d.SetTask(TIridium::taskMsgCheck, TTime::GetCurrentTime());
    EXPECT_TRUE(check(false));
    // Each failed session counts one error.
    EXPECT_EQ(d.GetCounter(TIridium::cntErr), 2);

    // Failing on: given up 10 s before the next self-timed slot, which comes before the interval's end.
    {
        Lines lines;
        // Enough failures to outlast the deadline.
        modem.QueueMOStatus(std::vector<int>(200, 32));
        const TTime t0 = TTime::GetCurrentTime();
        d.SetTask(TIridium::taskMsgCheck, t0);
        d.SetNextSelfTimed(t0 + int64_t{120000});
        EXPECT_FALSE(check(false));
        EXPECT_TRUE(lines.Has(L"Iridium COM4: aborting MsgCheck, out of time"));
        const int64_t spent = (TTime::GetCurrentTime() - t0).GetTotalMilliseconds();
        // Time spent lands between 100 s and the 120 s slot.
        EXPECT_GT(spent, 100000);
        EXPECT_LE(spent, 120000);
        // Nothing scheduled again for the cases below.
        d.SetNextSelfTimed(TTime());
    }
    // Each cause stops the check with its own report line; the last uses the ring-alert path.
    struct Stop {
        const char* what;
        const wchar_t* line;
    } stops[] = {{"interval", L"Iridium COM4: aborting MsgCheck, interval <= 0"},
                 {"disabled", L"Iridium COM4: aborting MsgCheck, iridium disabled"},
                 {"alarm", L"Iridium COM4: aborting MsgCheck due to event"},
                 {"ring disabled", L"Iridium COM4: aborting ring alert, iridium disabled"}};
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.what);
        Lines lines;
        const std::string what = s.what;
        // Zero interval only in the interval case.
        d.MsgInterval = what == "interval" ? L"00:00:00" : L"00:10:00";
        // Disabled in both disabled cases.
        d.Enabled = what.find("disabled") == std::string::npos;
        // An alarm counts while recording runs.
        d.SetRecording(what == "alarm");
        if (what == "alarm") SetEvent(d.GetAlarmEvent());
        ResetEvent(d.GetPropertyChangeEvent());
        d.SetTask(TIridium::taskMsgCheck, TTime::GetCurrentTime());
        // A failing status is queued in case a session starts.
        modem.QueueMOStatus({32});
        EXPECT_FALSE(check(what == "ring disabled"));
        EXPECT_TRUE(lines.Has(s.line));
        // The alarm event is cleared so it doesn't reach the next case.
        ResetEvent(d.GetAlarmEvent());
    }
}
