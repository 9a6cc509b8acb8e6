// The voice modem handler against a simulated voice modem behind the fake remote program (real
// time: the fake's lines run on threads of their own): DLE codes, the command dialogue, power by
// DTR and DSR, the stored profile, the three answer modes, touch-tone keys and alarm calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bxpsupport/bxp.h"
#include "halvettest.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/sim/voicemodem.h"
#include "serialprotocol/speechmodem.h"
#include "speechtest.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"

using namespace speechtest;

namespace {

// Polls done every 10 ms, ms / 10 times, then checks once more, so a condition that turns true
// during the last sleep still counts. The default of 20000 gives 2000 polls; the result is false
// only if that final check fails too.
bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Counts exact matches among all the commands the simulated modem has recorded since it was built.
// Tests take a count before an action and compare it with the count after, because the record
// still holds the commands of earlier steps.
size_t CountCommand(sim::VoiceModem& m, const std::string& command) {
    size_t n = 0;
    for (const std::string& c : m.Commands()) n += c == command;
    return n;
}

// A handler whose speech message speaks one phrase and says whether the alarms were acknowledged.
class TestSpeechModem : public TSpeechModem {
public:
    using TSpeechModem::TSpeechModem;
    // Records the message text, speaks the one phrase "Hello" between StartVoiceTx and EndVoiceTx
    // so tests can check what was played, and returns acknowledge as the macro's result.
    bool RunSpeechMacro(const TValue& message) override {
        messages.push_back(message.AsCString());
        StartVoiceTx();
        Add(TValue(L"Hello"));
        EndVoiceTx();
        return acknowledge;
    }
    std::vector<CString> messages;
    // True by default, so an alarm call counts as acknowledged until a test sets it to false;
    // DialAlarm then returns false, as in AlarmCallsByVoiceAndByData.
    bool acknowledge = true;
};

// Events are set to zero before each code, so the return value and GetEvents hold only that code's
// bits. Where ends is true, IsCallEnded must hold after that one code. Codes that map to 0, such
// as 'x', only leave a debug line, which is checked after the loop.
TEST(SpeechModemCodes, HandleDLEMapsCodesToEvents) {
    TComSetup setup;
    setup.SetPort(2);
    TSpeechModem modem(setup, 2);
    // A manual-reset event, created unsignalled, serves as the manager-stopped handle, and the
    // stop request is cleared before any code is decoded.
    platform::UniqueHandle running(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    modem.TestSetManagerStopped(running.get());
    modem.TestSetStopRequest(false);
    struct Case {
        unsigned char code;
        uint32_t result;
        bool ends;
    } cases[] = {
        {3, 0, false},          {16, 0, false},        {26, 0, false},        {'/', 0, false},
        {'H', 0x80, false},     {'J', 0x400, false},   {'P', 0x20000, false}, {'R', 0x2, false},
        {'a', 0x40000, true},   {'b', 0x2000, false},  {'c', 0x10, false},    {'d', 0x4000, true},
        {'e', 0x20, true},      {'f', 0x80000, true},  {'h', 0x40, true},     {'l', 0x800, false},
        {'o', 0x8, false},      {'p', 0x10000, false}, {'q', 0x200, false},   {'r', 0x1000, false},
        {'s', 0x100, false},    {'u', 0x8000, false},  {'x', 0, false},       {0xFF, 0, false},
    };
    // Captures report lines from here on, so the Has checks after the loop see what HandleDLE
    // logged for 'x' and for 3.
    testsupport::ReportLines lines;
    for (const Case& c : cases) {
        modem.TestSetEvents(0);
        EXPECT_EQ(c.result, modem.HandleDLE(c.code)) << int(c.code);
        EXPECT_EQ(c.result, modem.GetEvents()) << int(c.code);
        EXPECT_EQ(c.ends, modem.IsCallEnded()) << int(c.code);
    }
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"HandleDLE: unhandled DLE code x."));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"HandleDLE: unhandled <DLE><ETX> received."));
    // A key: its tone, then its end, which completes it.
    modem.TestSetEvents(0);
    // A key takes three codes: '/', the key, then '~'. Only '~' returns SPEECH_DTMF, and GetDigit
    // then gives the key byte; for example '/', '9', '~' yields '9'. Events are cleared after each
    // key, so the next key starts from zero.
    for (unsigned char key : {'#', '*', '0', '9', 'A', 'D'}) {
        EXPECT_EQ(0u, modem.HandleDLE('/'));
        EXPECT_EQ(0u, modem.HandleDLE(key));
        EXPECT_EQ(0u, modem.GetEvents() & SPEECH_DTMF);
        EXPECT_EQ(SPEECH_DTMF, modem.HandleDLE('~'));
        EXPECT_EQ(static_cast<char>(key), modem.GetDigit());
        modem.TestSetEvents(0);
    }
    TComSetup s2;
    s2.SetPort(2);
    // The ring count comes from RingToAnswer at construction: 0 gives 0, 1 gives 1, 2 gives 1 and
    // 5 gives 4. The same numbers reappear as register 0 in
    // InitPortWritesTheQuietProfileWithTheRingCount.
    for (auto [rings, count] : {std::pair{0, 0}, {1, 1}, {2, 1}, {5, 4}}) {
        s2.RingToAnswer = rings;
        EXPECT_EQ(count, TSpeechModem(s2, 2).GetRingCount()) << rings;
    }
}

class SpeechModemTest : public SpeechPortTest {
protected:
    // Stops the handler before the base tear-down, then clears alert 0, which the alarm tests
    // raise through RaiseAlert(3) and check with InAlert(0).
    void TearDown() override {
        if (modem) modem->Stop();
        SpeechPortTest::TearDown();
        BXP.ClearAlert(0);
    }
    // The port opened without the port thread.
    void OpenOnly() {
        ASSERT_TRUE(fake->AttachDevice(3, &voice));
        StartFake();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // DSR follows DTR
    }
    // The handler running its port thread; returns once the first pass has the modem ready.
    TestSpeechModem& Run(int answerMode) {
        // With RingToAnswer 1 the ring count is 1, so the first ring is enough.
        setup.AnswerMode = answerMode;
        setup.RingToAnswer = 1;
        EXPECT_TRUE(fake->AttachDevice(3, &voice));
        EXPECT_TRUE(fake->Start());
        // The raw pointer is kept so that Run can return the derived type after modem takes
        // ownership of it.
        auto* h = new TestSpeechModem(setup, 2);
        modem.reset(h);
        modem->TestSetManagerStopped(running.get());
        EXPECT_TRUE(modem->Start());
        // Rings are injected only after this, once the port thread has finished its first pass.
        EXPECT_TRUE(WaitUntil([&] { return modem->TestIsWaiting(); }));
        return *h;
    }
    // A call while another user of the port wakes the port thread: the phone rings once the
    // handler is ready for it.
    void WakeWithCall(const std::function<bool()>& ready) {
        // The waker takes the port and releases it at once, which wakes the port thread. Its
        // release names TPortHandler::ReleasePortLock explicitly. Because AcquirePort waits
        // without a limit, each test that uses WakeWithCall also calls JoinWaker.
        waker = testsupport::Spawn([this] {
            if (modem->AcquirePort(INFINITE)) modem->TPortHandler::ReleasePortLock();
        });
        ASSERT_TRUE(WaitUntil(ready));
        voice.InjectRing();
    }
    // Waits up to 60 s for the waker thread, then closes its handle and clears it, so a second
    // call does nothing.
    void JoinWaker() {
        if (!waker) return;
        WaitForSingleObject(waker, 60000);
        CloseHandle(waker);
        waker = nullptr;
    }
    // Waits for the pass that answers the call to end (the modem turned off again).
    bool CallEnded() {
        // Both conditions must hold at the same poll. The 60 s limit covers a whole answer pass.
        return WaitUntil([&] { return !voice.Powered() && modem->TestIsWaiting(); }, 60000);
    }

    HANDLE waker = nullptr;
};

// The peer answers only writes that contain "AT\r". It reads answer under the mutex because the
// fake's port runs on a thread of its own while the loop below changes answer.
TEST_F(SpeechModemTest, CommandAnswersRingsAndStrayBytes) {
    ASSERT_TRUE(fake->Start());
    std::mutex mu;
    std::string answer;
    halvettest::PeerOnPort on3(*fake, 3, [&](const Bytes& sent) -> Bytes {
        std::lock_guard<std::mutex> g(mu);
        if (std::string(sent.begin(), sent.end()).find("AT\r") == std::string::npos) return {};
        return Bytes(answer.begin(), answer.end());
    });
    StartFake();
    struct Case {
        std::string answer;
        int result;
    } cases[] = {{"0\r", 0},       {"1\r", 1},       {"\r\n4\r", 4},     {"OK\r", 255}, {"", 255},
                 {"\x10R", 2},     {"x7\r", 7},      {"7x\r", 255},      {"12", 12},    {{"\x10" "d0\r", 4}, 0},
                 {"\x10\x10", 255}};
    testsupport::ReportLines lines;
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> g(mu);
            answer = c.answer;
        }
        // From the table: a numeric reply gives its number even after a leading CR LF or a stray
        // byte ("x7\r" gives 7), but not with a stray byte after it ("7x\r" gives 255). An empty
        // or non-numeric reply gives 255, and "12" with no CR still gives 12.
        EXPECT_EQ(c.result, modem->Command(L"AT", 600)) << c.answer;
    }
    // Contains instead of Has, because each line ends with the elapsed time, which varies from run
    // to run.
    EXPECT_TRUE(lines.Contains(L"Sent \"AT\" to Voice Modem, received no response in "));
    EXPECT_TRUE(lines.Contains(L"Sent \"AT\" to Voice Modem, received \"0\" in "));
    // The hang-up code of one answer is noted.
    EXPECT_TRUE(modem->GetEvents() & 0x4000);
    // ERROR ends the retries at once; no answer repeats until the total time has passed.
    {
        std::lock_guard<std::mutex> g(mu);
        answer = "4\r";
    }
    // Counts every "AT\r" in all the bytes written to port 3, searching again from one past each
    // match.
    auto sentAT = [&] {
        const Bytes b = fake->SentOnPort(3);
        const std::string t(b.begin(), b.end());
        size_t n = 0;
        for (size_t at = t.find("AT\r"); at != std::string::npos; at = t.find("AT\r", at + 1)) ++n;
        return n;
    };
    const size_t before = sentAT();
    // With a total time of 60000 ms, the count rises by exactly one, before + 1, so an answer of
    // "4\r" sends no retry.
    EXPECT_FALSE(modem->CommandRetry(L"AT", 500, 60000, 0));
    EXPECT_EQ(before + 1, sentAT());
}

TEST_F(SpeechModemTest, InitPortWritesTheQuietProfileWithTheRingCount) {
    OpenOnly();
    {
        // A modem found awake by a new handler is turned off first.
        testsupport::ReportLines lines;
        ASSERT_TRUE(modem->InitPort(1000));
        EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"InitPort(): Forcing logout on modem port."));
        modem->UnLockComm(false);
    }
    // For each setting a new handler is built and opened. Its first InitPort writes the profile
    // ending in &W0 exactly once, for example "ATS0=4 S38=1 E0V0Q1&D2&C1&W0" for 5 rings. It also
    // sends the same settings without &W0 at least once, and leaves register 0 at s0.
    for (auto [rings, s0] : {std::pair{0, 0}, {1, 1}, {2, 1}, {5, 4}}) {
        setup.RingToAnswer = rings;
        modem->ClosePort();
        modem = std::make_unique<TSpeechModem>(setup, 2);
        modem->TestSetManagerStopped(running.get());
        ASSERT_TRUE(modem->OpenPort());
        modem->TestSetStopRequest(false);
        modem->TestPort().SetCapture(true);
        const std::string n = std::to_string(s0);
        const std::string profile = "ATS0=" + n + " S38=1 E0V0Q1&D2&C1&W0";
        const size_t written = CountCommand(voice, profile);
        ASSERT_TRUE(modem->InitPort(1000)) << rings;
        EXPECT_EQ(written + 1, CountCommand(voice, profile)) << rings;
        EXPECT_GE(CountCommand(voice, "ATS0=" + n + " S38=1 Q0E0V0&C1&D2"), 1u) << rings;
        EXPECT_EQ(s0, voice.Register(0));
        EXPECT_TRUE(modem->IsDSROn());
        // The second wake-up of the same handler writes no profile.
        modem->TurnOff();
        EXPECT_FALSE(modem->IsDSROn());
        ASSERT_TRUE(modem->InitPort(1000));
        EXPECT_EQ(written + 1, CountCommand(voice, profile)) << rings;
        modem->UnLockComm(false);
    }
}

TEST_F(SpeechModemTest, TurnOnAndOffWaitForDsr) {
    // By the timings below, the first delay is how long DSR takes to rise (TurnOn waits at least
    // 1200 ms) and the second how long it takes to fall (TurnOff waits at least 2000 ms).
    voice.SetDsrDelays(1200 * sim::kMs, 2000 * sim::kMs);
    OpenOnly();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(modem->IsDSROn());
    ULONGLONG start = GetTickCount64();
    EXPECT_TRUE(modem->TurnOff());
    EXPECT_GE((GetTickCount64() - start), 2000u);
    EXPECT_FALSE(modem->IsDSROn());
    start = GetTickCount64();
    EXPECT_TRUE(modem->TurnOn());
    EXPECT_GE((GetTickCount64() - start), 1200u);
    EXPECT_TRUE(modem->IsDSROn());
    // A modem slow to let go is nudged: DTR up at the 5th second and down at the 6th starts its
    // wait anew.
    voice.SetDsrDelays(1200 * sim::kMs, 5500 * sim::kMs);
    start = GetTickCount64();
    EXPECT_TRUE(modem->TurnOff());
    EXPECT_GE((GetTickCount64() - start), 11500u);
    EXPECT_LT((GetTickCount64() - start), 25000u);  // not given up at the 30th second
    EXPECT_FALSE(modem->IsDSROn());
}

TEST_F(SpeechModemTest, AModemThatDoesNotWakeUnlocksThePort) {
    // DSR never rises, so TurnOn fails. The test waits for the error, then for a field 85 from the
    // fake with the data {1}. By then the handler has stopped, and no command ever reached the
    // modem.
    voice.SetDsrDelays(sim::kNever, 100 * sim::kMs);
    testsupport::ReportLines lines;
    setup.AnswerMode = 1;
    ASSERT_TRUE(fake->AttachDevice(3, &voice));
    ASSERT_TRUE(fake->Start());
    modem = std::make_unique<TSpeechModem>(setup, 2);
    modem->TestSetManagerStopped(running.get());
    ASSERT_TRUE(modem->Start());
    ASSERT_TRUE(WaitUntil([&] { return lines.Has(REPORT_ERROR, L"Could not turn on Speech Modem."); }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return !fake->Fields(85).empty(); }));
    EXPECT_EQ(std::vector<uint8_t>{1}, fake->Fields(85).back().data);
    EXPECT_FALSE(modem->IsRunning());
    EXPECT_TRUE(voice.Commands().empty());
}

// Answer mode 0. Every command sent after before is checked to hold no '+', the character found in
// voice commands such as AT+FCLASS=8.
TEST_F(SpeechModemTest, DataModeAnswersWithoutVoiceCommandsAndWatchesTheCarrier) {
    Run(0);
    const size_t before = voice.Commands().size();
    WakeWithCall([&] { return modem->GetActivity() == L"Answer Data"; });
    ASSERT_TRUE(WaitUntil([&] { return voice.Dcd(); }));
    EXPECT_EQ(1u, voice.Answered());
    EXPECT_EQ(L"Answer Data", modem->GetActivity());
    voice.PeerHangup();
    ASSERT_TRUE(CallEnded());
    JoinWaker();
    // A second call rings the sleeping modem awake.
    for (int i = 0; i < 10 && voice.Answered() < 2; ++i) {
        voice.InjectRing();
        WaitUntil([&] { return voice.Answered() >= 2; }, 3000);
    }
    EXPECT_EQ(2u, voice.Answered());
    voice.PeerHangup();
    ASSERT_TRUE(CallEnded());
    const auto commands = voice.Commands();
    for (size_t i = before; i < commands.size(); ++i)
        EXPECT_EQ(std::string::npos, commands[i].find('+')) << commands[i];
}

TEST_F(SpeechModemTest, RecordingStoppedTellsTheCallerAndHangsUp) {
    Run(1);
    voice.ClearPlayed();
    // Mode 1 rings only after the modem is in class 8 and has had AT+VGT=220. The empty messages
    // list shows the speech macro never ran.
    WakeWithCall([&] { return voice.FClass() == 8 && CountCommand(voice, "AT+VGT=220") >= 1; });
    ASSERT_TRUE(CallEnded());
    JoinWaker();
    EXPECT_EQ("The system is Off", Played());
    EXPECT_FALSE(voice.InVoiceCall());
    EXPECT_EQ(1u, CountCommand(voice, "AT+VLS=9"));
    EXPECT_TRUE(static_cast<TestSpeechModem&>(*modem).messages.empty());
}

TEST_F(SpeechModemTest, VoiceAndDataPoundKeepsTheSpokenCallOtherwiseData) {
    Run(2);
    voice.ClearPlayed();
    WakeWithCall([&] { return CountCommand(voice, "AT+VGT=220") >= 1; });
    // Ends in '|' so the key is injected only once the whole prompt has played.
    ASSERT_TRUE(WaitUntil([&] { return voice.Played().find("Please press pound|") != std::string::npos; }));
    voice.InjectKey('#');
    ASSERT_TRUE(CallEnded());
    JoinWaker();
    EXPECT_TRUE(static_cast<TestSpeechModem&>(*modem).messages.empty());  // not recording
    EXPECT_EQ("Hello welcome to the Brenik Zavo Please press pound The system is Off", Played());
    EXPECT_EQ(0u, CountCommand(voice, "ATA"));

    // Another key: the call goes over to data.
    voice.ClearPlayed();
    for (int i = 0; i < 10 && voice.Answered() < 2; ++i) {
        voice.InjectRing();
        WaitUntil([&] { return voice.Answered() >= 2; }, 3000);
    }
    ASSERT_TRUE(WaitUntil([&] { return voice.Played().find("Please press pound|") != std::string::npos; }));
    voice.InjectKey('5');
    ASSERT_TRUE(WaitUntil([&] { return voice.Dcd(); }));
    // Another key switches to class 0 and answers once with ATA, whereas after '#' no ATA was
    // sent.
    EXPECT_EQ(1u, CountCommand(voice, "AT+FCLASS=0"));
    EXPECT_EQ(1u, CountCommand(voice, "ATA"));
    voice.PeerHangup();
    ASSERT_TRUE(CallEnded());
}

TEST_F(SpeechModemTest, AKeyCompletedDuringSpeechIsReturnedAtOnce) {
    OpenOnly();
    ASSERT_TRUE(modem->InitPort(1000));
    ASSERT_TRUE(modem->VoiceInit());
    ASSERT_TRUE(modem->StartVoiceTx());
    // A 9000-byte phrase. The key is injected before speaking begins, yet WaitForDTMF returns it
    // within 100 ms.
    MakePhrase(L"English", L"Long", std::string(9000, 'L') + "|");
    voice.InjectKey('7');
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    modem->Speak(L"Long");
    EXPECT_TRUE(modem->EndVoiceTx());
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ('7', modem->WaitForDTMF(5000));
    EXPECT_LT((GetTickCount64() - start), 100u);
    // Keys while waiting; stray bytes are reported.
    testsupport::ReportLines lines;
    voice.InjectEvent('x');
    voice.InjectKey('*');
    EXPECT_EQ('*', modem->WaitForDTMF(5000));
    // The stray byte is reported by its value in angle brackets. After that, a 300 ms wait with no
    // key returns 0.
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"TSpeechModem::Unexpected data when waiting for DTMF: <120>"));
    EXPECT_EQ(0, modem->WaitForDTMF(300));
    modem->UnLockComm(false);
}

// The message itself on a voice alarm call: the called person hears the greeting, keys 5 and
// acknowledges the alarms.
TEST_F(SpeechModemTest, AVoiceAlarmCallRunsItsMessage) {
    OpenOnly();
    BXP.RaiseAlert(3);
    setup.DialOutMsg = L"SpeakPhrase Hello,BranchDTMF,Label DTMF-5,AckAlarms,SpeakPhrase 5,Hangup,"
                       L"Label DTMF-ANY,SpeakPhrase 1";
    voice.SetDialResult("5551234", sim::DialOutcome::Connect, 200 * sim::kMs);
    voice.ClearPlayed();
    // The person waits up to 20 s to hear "Hello", then presses 5. "Hello 5" shows that BranchDTMF
    // took Label DTMF-5: AckAlarms cleared the alert, and the steps after Hangup were not spoken.
    std::thread person([&] {
        if (WaitUntil([&] { return voice.Played().find("Hello|") != std::string::npos; })) voice.InjectKey('5');
    });
    EXPECT_TRUE(modem->DialAlarm(L"5551234", 1, 1));
    person.join();
    EXPECT_EQ("Hello 5", Played());
    EXPECT_FALSE(BXP.InAlert(0));
    EXPECT_EQ(Halvet.GetDefaultLanguage(), modem->GetLanguage());
}

TEST_F(SpeechModemTest, AlarmCallsByVoiceAndByData) {
    OpenOnly();
    // The base handler's port is closed before the test handler takes it over and reopens it.
    auto* h = new TestSpeechModem(setup, 2);
    modem->ClosePort();
    modem.reset(h);
    modem->TestSetManagerStopped(running.get());
    ASSERT_TRUE(modem->OpenPort());
    modem->TestSetStopRequest(false);
    BXP.RaiseAlert(3);
    setup.DialOutMsg = L"Say,Hello";
    voice.SetDialResult("5551234", sim::DialOutcome::Connect, 200 * sim::kMs);
    testsupport::ReportLines lines;
    // A voice call runs the alarm message.
    voice.ClearPlayed();
    EXPECT_TRUE(h->DialAlarm(L"5551234", 1, 2));
    // The log carries the attempt as (1/2), taken from the last two arguments of DialAlarm.
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Dialing Alarm (1/2) on VOICE3: to 5551234."));
    ASSERT_EQ(1u, h->messages.size());
    EXPECT_EQ(L"Say,Hello", h->messages[0]);
    EXPECT_EQ("Hello", Played());
    h->acknowledge = false;
    EXPECT_FALSE(h->DialAlarm(L"5551234", 1, 1));
    // "D" before the number: a data call to the rest, though a message is set.
    const size_t voiceCommands = CountCommand(voice, "AT+FCLASS=8");
    std::atomic<bool> stop{false};
    // Stands in for the called station: whenever a given byte has reached the peer, it sends a
    // fixed byte back, until stop is set.
    std::thread station([&] {
        while (!stop) {
            if (voice.PeerReceived().find('\x11') != std::string::npos) voice.PeerSend("\x06");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    h->DialAlarm(L"D5551234", 1, 1);
    stop = true;
    station.join();
    EXPECT_EQ(voiceCommands, CountCommand(voice, "AT+FCLASS=8"));
    // Two earlier voice calls dialled the same number, so one more ATDT is the data call. The
    // message count stays at 2 because the data call runs no message.
    EXPECT_EQ(1u, CountCommand(voice, "ATDT5551234") - 2u);
    EXPECT_EQ(2u, h->messages.size());
    // Numbers with other text are not dialled.
    const size_t dialled = voice.Dialled().size();
    // A semicolon, a CR, a doubled D and a D with no number are each refused. The dialled list
    // does not grow, and a warning is logged.
    for (const wchar_t* bad : {L"555;ATZ", L"D555\rATH", L"DD5", L"d"}) EXPECT_FALSE(h->DialAlarm(bad, 1, 1));
    EXPECT_EQ(dialled, voice.Dialled().size());
    EXPECT_TRUE(lines.Has(REPORT_WARNING,
                          L"COM3: a phone number holds characters that are not dial characters; not dialled."));
}

}  // namespace
