// Speech messages run on a call (virtual clock): a voice handler whose modem is a script plays
// phrases for a fixed time each, hears keys and the caller's hang-up at chosen virtual times,
// and records what was said, the pauses and the modem commands.
#include "serialprotocol/speechmacro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "base/services/dctag.h"
#include "bxpsupport/bxp.h"
#include "engine/tests/outputtest.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "serialprotocol/bxptelemetry.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/speechmodem.h"
#include "testsupport/reportlines.h"

namespace {

// A voice call whose far end is a script: each phrase plays for phraseMs (cut short by a key),
// keys and the hang-up come at their virtual times (ms from the start of the test).
class ScriptedCall : public TSpeechModem {
public:
    ScriptedCall(TComSetup& setup) : TSpeechModem(setup, 2), m_start(GetTickCount64()) {}

    struct Key {
        uint64_t at;
        char key;
    };
    void KeyAt(uint64_t at, char key) { keys.push_back({at, key}); }
    // Keys one after the other, every ms.
    void KeysFrom(uint64_t at, const std::string& sequence, uint64_t every) {
        for (char k : sequence) {
            KeyAt(at, k);
            at += every;
        }
    }
    uint64_t Now() const { return GetTickCount64() - m_start; }
    std::string Said() const {
        std::string out;
        for (const std::string& p : said) out += (out.empty() ? "" : " ") + p;
        return out;
    }

    bool ShouldStop() override { return false; }
    bool StartVoiceTx() override {
        commands.push_back("AT+VTX");
        return startOk;
    }
    bool EndVoiceTx() override {
        commands.push_back("<DLE><ETX>");
        return true;
    }
    bool CommandRetry(const CString& text, DWORD, DWORD, int) override {
        commands.push_back(WideToAnsi(std::wstring_view(text.GetString())));
        return true;
    }
    bool AnswerData(const CString& command) override {
        commands.push_back(WideToAnsi(std::wstring_view(command.GetString())));
        return true;
    }
    void HandleInput() override { Deliver(); }
    bool Speak(const CString& phrase) override {
        Deliver();
        if (IsCallEnded()) return false;
        if ((m_dwEvents & SPEECH_DTMF) || phrase.IsEmpty()) return true;
        ++m_nPhrasesPlayed;
        std::string text = WideToAnsi(std::wstring_view(phrase.GetString()));
        if (GetLanguage() != L"English") text = WideToAnsi(std::wstring_view(GetLanguage().GetString())) + ":" + text;
        const uint64_t end = Now() + phraseMs;
        const uint64_t next = NextEvent();
        if (next < end) {
            Run(next - Now());
            Deliver();
            said.push_back(text + "/");  // cut short
        } else {
            Run(end - Now());
            said.push_back(text);
        }
        return !IsCallEnded();
    }
    bool Pause(DWORD ms) override {
        pauses.push_back(ms);
        Run(ms);
        Deliver();
        return true;
    }
    char WaitForDTMF(DWORD ms) override {
        if (m_dwEvents & SPEECH_DTMF) {
            m_dwEvents &= ~SPEECH_DTMF;
            return m_cDigit;
        }
        const uint64_t end = Now() + ms;
        ++keyWaits;
        while (Now() < end && !IsCallEnded()) {
            const uint64_t next = std::min(NextEvent(), end);
            Run(next - Now());
            Deliver();
            if (m_dwEvents & SPEECH_DTMF) {
                m_dwEvents &= ~SPEECH_DTMF;
                return m_cDigit;
            }
        }
        return 0;
    }

    std::deque<Key> keys;
    uint64_t hangupAt = UINT64_MAX;
    uint64_t phraseMs = 500;
    bool startOk = true;
    std::vector<std::string> said;
    std::vector<DWORD> pauses;
    std::vector<std::string> commands;
    int keyWaits = 0;

private:
    uint64_t NextEvent() const { return std::min(keys.empty() ? UINT64_MAX : keys.front().at, hangupAt); }
    static void Run(uint64_t ms) {
        if (ms) VirtualClock::Advance(ms);
    }
    // What is due by now: the next key waits until the one before has been taken.
    void Deliver() {
        if (Now() >= hangupAt) m_dwEvents |= 0x40;
        if (!keys.empty() && keys.front().at <= Now() && !(m_dwEvents & SPEECH_DTMF)) {
            m_cDigit = keys.front().key;
            m_dwEvents |= SPEECH_DTMF;
            keys.pop_front();
        }
    }
    uint64_t m_start;
};

// A current-data tag that keeps what it is set to.
class StoreTag : public TDCTag {
public:
    explicit StoreTag(const CString& name) { SetName(name); }
    ~StoreTag() override { SetName(L""); }
    int GetNumValues() override { return 1; }
    int GetAlarm() override { return 0; }
    void SetAlarm(int) override {}
    bool GetTag(int, int& type, TValue& value, int& quality) override {
        type = 8;
        value = stored;
        quality = 0;
        return true;
    }
    bool SetTag(int index, int type, TValue value, int) override {
        stored = value.AsDouble();
        lastIndex = index;
        lastType = type;
        return true;
    }
    bool StartTag() override { return true; }
    bool StopTag() override { return true; }
    bool EvalTag() override { return true; }
    bool IsCurDataTag() override { return true; }
    bool IsViewableTag() override { return true; }
    double stored = -1;
    int lastIndex = -1, lastType = -1;
};

class SpeechMacroTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(VirtualClock::IsSelected() || VirtualClock::Select()); }
    void SetUp() override {
        setup.SetPort(2);
        call = std::make_unique<ScriptedCall>(setup);
    }
    bool Run(const wchar_t* message) { return call->RunSpeechMacro(TValue(message)); }

    TComSetup setup;
    std::unique_ptr<ScriptedCall> call;
    testsupport::ReportLines lines;
};

TEST(SpeechSteps, SplittingMatchingAndMasking) {
    struct Split {
        const wchar_t* step;
        const wchar_t* command;
        const wchar_t* argument;
    } splits[] = {
        {L"SpeakPhrase Hello there", L"SpeakPhrase", L"Hello there"},
        {L"Hangup", L"Hangup", L""},
        {L" SpeakPhrase x", L" SpeakPhrase x", L""},  // a space first: all command
        {L"Pause ", L"Pause", L""},
        {L"", L"", L""},
    };
    for (const Split& s : splits) {
        CString command, argument;
        SplitSpeechStep(s.step, command, argument);
        EXPECT_EQ(CString(s.command), command) << std::wstring(s.step);
        EXPECT_EQ(CString(s.argument), argument) << std::wstring(s.step);
    }
    EXPECT_EQ(0, FindSpeechCommand(L"speakphrase"));
    EXPECT_EQ(scReturn, FindSpeechCommand(L"RETURN"));
    EXPECT_EQ(-1, FindSpeechCommand(L"Speak"));
    EXPECT_EQ(-1, FindSpeechCommand(L""));
    EXPECT_TRUE(SplitSpeechMessage(L"").empty());
    EXPECT_EQ((std::vector<CString>{L"a", L"", L"b c"}), SplitSpeechMessage(L"a,,b c"));
    EXPECT_EQ(CString(L"SpeakPhrase Hi,waitforpass ****,WaitForPass,Hangup"),
              MaskSpeechMessage(L"SpeakPhrase Hi,waitforpass 1234,WaitForPass,Hangup"));
}

TEST_F(SpeechMacroTest, AKeyCutsThePhraseAndSkipsSpeechUntilAStepReadsIt) {
    // The key comes while "A" plays. BranchNoDTMF falls through, the Call, the Return and the
    // Branch still jump, every speaking step and the pause is skipped, BranchDTMF takes the key.
    call->KeyAt(300, '7');
    Run(L"SpeakPhrase A,SpeakPhrase B,Pause 5,SpeakNum 3,SpeakAllTags,BranchNoDTMF X,Call Sub,Branch Next,"
        L"Label Sub,SpeakPhrase C,Return,Label Next,SpeakPhrase D,BranchDTMF,Label DTMF-7,SpeakPhrase Seven,Hangup,"
        L"Label X,SpeakPhrase Wrong");
    EXPECT_EQ("A/ Seven", call->Said());
    EXPECT_EQ(std::vector<DWORD>({100, 100}), call->pauses);  // the short pause before each phrase
    EXPECT_EQ((std::vector<std::string>{"AT+VTX", "<DLE><ETX>"}), call->commands);
}

TEST_F(SpeechMacroTest, BranchDTMFFindsTheKeysLabelOrAnyAfterIt) {
    const wchar_t* message = L"Label DTMF-2,SpeakPhrase Menu,BranchDTMF,Label DTMF-1,SpeakPhrase One,Hangup,"
                             L"Label dtmf-any,SpeakPhrase Other";
    struct Case {
        char key;
        const char* said;
    } cases[] = {{'1', "Menu One"}, {'2', "Menu Other"}, {'#', "Menu Other"}};
    for (const Case& c : cases) {
        call = std::make_unique<ScriptedCall>(setup);
        call->KeyAt(2000, c.key);
        Run(message);
        EXPECT_EQ(c.said, call->Said()) << c.key;
    }
    // No label for the key and none for any key: the run ends.
    call = std::make_unique<ScriptedCall>(setup);
    call->KeyAt(10, '5');
    Run(L"BranchDTMF,Label DTMF-1,SpeakPhrase One");
    EXPECT_EQ("", call->Said());
    // No key within a minute ends it too.
    call = std::make_unique<ScriptedCall>(setup);
    Run(L"BranchDTMF,Label DTMF-ANY,SpeakPhrase Any");
    EXPECT_EQ("", call->Said());
    EXPECT_EQ(60000u, call->Now());
}

TEST_F(SpeechMacroTest, ReturnWithoutCallStartsTheMessageAgain) {
    call->hangupAt = 2000;  // each round: 100 ms pause and 500 ms phrase
    Run(L"SpeakPhrase A,Return");
    EXPECT_EQ("A A A A/", call->Said().substr(0, 8));
    // With a Call, Return comes back after it.
    call = std::make_unique<ScriptedCall>(setup);
    Run(L"Call Sub,SpeakPhrase Back,Hangup,Label Sub,SpeakPhrase Sub,Return");
    EXPECT_EQ("Sub Back", call->Said());
}

TEST_F(SpeechMacroTest, PausesAreCappedAtAMinuteAndNegativeOnesAreNone) {
    Run(L"Pause 120,Pause 0.25,Pause -3,Pause abc,Pause 1.0009");
    EXPECT_EQ(std::vector<DWORD>({60000, 250, 0, 0, 1000}), call->pauses);
}

TEST_F(SpeechMacroTest, ANumberFromTheKeypadIsSpokenAndStored) {
    StoreTag level(L"Level");
    call->KeysFrom(100, "12*5#", 1000);
    call->KeysFrom(20000, "3#", 1000);
    call->KeysFrom(30000, "4*2*7#", 1000);  // a star in the decimals starts the number again
    Run(L"InputManual,SpeakManual,StoreManual level,InputManual,SpeakManual,InputManual,SpeakManual,"
        L"StoreManual Nobody");
    // 4*2* gives 0 again with one decimal counted; 7 then is the whole part, spoken with it.
    EXPECT_EQ("12 point 5 3 7 point 0", call->Said());
    EXPECT_DOUBLE_EQ(12.5, level.stored);
    EXPECT_EQ(0, level.lastIndex);
    EXPECT_EQ(8, level.lastType);
    // A number beyond any double is not stored.
    call = std::make_unique<ScriptedCall>(setup);
    call->KeysFrom(100, std::string(400, '9') + "#", 100);
    Run(L"InputManual,StoreManual Level");
    EXPECT_DOUBLE_EQ(12.5, level.stored);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"COM3: speech message: the number keyed is too large; not stored."));
}

TEST_F(SpeechMacroTest, SpeakTagSaysPrefixValueSuffixAndAlarms) {
    SetBXPTagFactory(&MakeBXPTelemetry);
    outputtest::Station station(1);
    TOutput& stage = station.Add(L"Stage");
    TOutput& flow = station.Add(L"Flow");
    setup.SetConnection(connVoice);
    auto data = [](double v, DWORD alarms) {
        CSensorData d;
        d.m_Value = v;
        d.m_Value.SetRightDigits(2);
        d.m_AlarmBits = alarms;
        d.m_Quality = 0;
        return d;
    };
    stage.SetData(data(4.25, 0x101));
    flow.SetData(data(7, 0));
    stage.m_IsBXPCurData = true;
    flow.m_IsBXPCurData = true;
    for (TOutputTag* t : setup.m_Tags) {
        auto* tag = dynamic_cast<TBXPTelemetry*>(t);
        ASSERT_TRUE(tag);
        if (&tag->GetOutput() == &stage) {
            tag->PrefixPhrase = L"River";
            tag->SuffixPhrase = L"feet";
        }
    }
    Run(L"SpeakTag stage");
    EXPECT_EQ("River is 4 point 2 5 feet high limit and rate of change alarm", call->Said());
    call = std::make_unique<ScriptedCall>(setup);
    Run(L"SpeakData STAGE,SpeakTag Nothing,SpeakAlarms");
    EXPECT_EQ("4 point 2 5 River is 4 point 2 5 feet high limit and rate of change alarm", call->Said());
    call = std::make_unique<ScriptedCall>(setup);
    Run(L"SpeakAllTags");
    EXPECT_EQ("River is 4 point 2 5 feet high limit and rate of change alarm is 7 point 0 0", call->Said());
    // A tag that is not a current-data tag is not spoken.
    flow.m_IsBXPCurData = false;
    call = std::make_unique<ScriptedCall>(setup);
    Run(L"SpeakData Flow");
    EXPECT_EQ("", call->Said());
    setup.SetConnection(connNone);
}

TEST_F(SpeechMacroTest, WhereARunEnds) {
    struct Case {
        const wchar_t* message;
        const char* said;
        bool acknowledged;
    } cases[] = {
        {L"SpeakPhrase A,SpeakPhrase B", "A B", false},              // the last step
        {L"SpeakPhrase A,Hangup,SpeakPhrase B", "A", false},
        {L"SpeakPhrase A,Shout B,SpeakPhrase C", "A", false},        // no such command
        {L"SpeakPhrase A,,SpeakPhrase C", "A", false},               // an empty step
        {L"AckAlarms,SpeakPhrase A", "A", true},
        {L"Branch Nowhere,SpeakPhrase A", "", false},
        {L",SpeakPhrase A", "", false},
        {L"", "", false},
    };
    for (const Case& c : cases) {
        call = std::make_unique<ScriptedCall>(setup);
        EXPECT_EQ(c.acknowledged, Run(c.message)) << std::wstring(c.message);
        EXPECT_EQ(c.said, call->Said()) << std::wstring(c.message);
        EXPECT_EQ("<DLE><ETX>", call->commands.back()) << std::wstring(c.message);
    }
    // A modem that does not start transmitting says nothing, but is told the end.
    call = std::make_unique<ScriptedCall>(setup);
    call->startOk = false;
    Run(L"SpeakPhrase A");
    EXPECT_EQ("", call->Said());
    EXPECT_EQ((std::vector<std::string>{"AT+VTX", "<DLE><ETX>"}), call->commands);
}

TEST_F(SpeechMacroTest, LanguageAndAnswerData) {
    call->hangupAt = 100000;
    EXPECT_TRUE(Run(L"Language German,SpeakPhrase Hallo,AckAlarms,AnswerData,SpeakPhrase Never"));
    EXPECT_EQ("German:Hallo", call->Said());
    EXPECT_EQ((std::vector<std::string>{"AT+VTX", "<DLE><ETX>", "AT+FCLASS=0", "ATA"}), call->commands);
    // The language lasts for the run only.
    EXPECT_EQ(Halvet.GetDefaultLanguage(), call->GetLanguage());
}

TEST_F(SpeechMacroTest, AnIdleCallerIsHungUpAfterTenMinutes) {
    // A Branch loop that speaks runs until the caller has been idle for ten minutes.
    Run(L"Label L,SpeakPhrase A,Branch L");
    EXPECT_GE(call->Now(), 600000u);
    EXPECT_LE(call->Now(), 601000u);
    // BranchNoDTMF jumps while the caller keyed something within the last minute.
    call = std::make_unique<ScriptedCall>(setup);
    call->KeyAt(10, '1');
    Run(L"WaitForPass 1,Label L,SpeakPhrase A,BranchNoDTMF L,SpeakPhrase End");
    EXPECT_GE(call->Now(), 60000u);
    EXPECT_LE(call->Now(), 61000u);
    EXPECT_EQ(std::string::npos, call->Said().find("End"));
}

TEST_F(SpeechMacroTest, ALoopThatNeverWaitsEndsAtTheStepBound) {
    Run(L"Label L,Branch L");
    EXPECT_EQ(0u, call->Now());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"COM3: speech message: 1000 steps without speech or a key; the call ends."));
    // A key that nobody reads makes a speaking loop one that never waits.
    call = std::make_unique<ScriptedCall>(setup);
    call->KeyAt(200, '1');
    Run(L"Label L,SpeakPhrase A,Branch L");
    EXPECT_EQ("A/", call->Said());
    EXPECT_EQ(2, lines.Count(REPORT_WARNING, L"COM3: speech message: 1000 steps without speech or a key; the call ends."));
}

TEST_F(SpeechMacroTest, CallsNestOnlySoDeep) {
    Run(L"SpeakPhrase A,Label L,Call L");
    EXPECT_EQ("A", call->Said());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"COM3: speech message: calls nested deeper than 32; the call ends."));
    // Nested calls below the limit come back in order.
    call = std::make_unique<ScriptedCall>(setup);
    Run(L"Call One,SpeakPhrase End,Hangup,Label One,Call Two,SpeakPhrase 1,Return,Label Two,SpeakPhrase 2,Return");
    EXPECT_EQ("2 1 End", call->Said());
}

TEST_F(SpeechMacroTest, AKeySequenceEndsTheCallAfterTooManyWrongKeys) {
    // The sequence with wrong keys before it.
    call->KeysFrom(100, "9121312", 1000);
    Run(L"WaitForPass 12,SpeakPhrase Welcome");
    EXPECT_EQ("Welcome", call->Said());
    // Three wrong keys per key of the sequence end the call.
    call = std::make_unique<ScriptedCall>(setup);
    call->KeysFrom(100, std::string(20, '9'), 1000);
    Run(L"WaitForPass 12,SpeakPhrase Welcome");
    EXPECT_EQ("", call->Said());
    EXPECT_EQ(6, call->keyWaits);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"COM3: the key sequence was missed 6 times; the call ends."));
    EXPECT_FALSE(lines.Contains(L"12"));
    // A caller who keys wrong keys slowly is held no longer than the idle limit.
    call = std::make_unique<ScriptedCall>(setup);
    call->KeysFrom(59000, std::string(100, '9'), 59000);
    Run(L"WaitForPass 1234567890123456,SpeakPhrase Welcome");
    EXPECT_EQ("", call->Said());
    EXPECT_EQ(600000u, call->Now());
    // No key within a minute ends it; an empty sequence passes at once.
    call = std::make_unique<ScriptedCall>(setup);
    Run(L"WaitForPass 1,SpeakPhrase Welcome");
    EXPECT_EQ("", call->Said());
    EXPECT_EQ(60000u, call->Now());
    call = std::make_unique<ScriptedCall>(setup);
    Run(L"WaitForPass,SpeakPhrase Welcome");
    EXPECT_EQ("Welcome", call->Said());
    // It is no input of the caller's: a loop through it still ends at the idle limit.
    call = std::make_unique<ScriptedCall>(setup);
    Run(L"WaitForPass,SpeakPhrase Welcome,Return");
    EXPECT_GE(call->Now(), 600000u);
    EXPECT_LE(call->Now(), 601000u);
}

}  // namespace
