// Speech output: phrase folders and their sorting, phrase paths kept inside the speech folder,
// the DLE framing of voice data, and numbers spoken as phrases through a simulated voice modem
// behind the fake remote program (real time: the fake's lines run on threads of their own).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/fake_remote.h"
#include "platform/files/fileapi.h"
#include "platform/files/handleio.h"
#include "platform/kernel/sync.h"
#include "platform/sim/voicemodem.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/speechmodem.h"
#include "speechtest.h"
#include "testsupport/reportlines.h"

using namespace speechtest;

namespace {

TEST(SpeechNames, SortingListingAndPaths) {
    TStringArray phrases{L"100", L"b", L"10", L"A", L"2", L"", L"c"};
    SortPhraseNames(phrases);
    // Numbers by value, other names by text without case (a number and a name compare as text).
    EXPECT_EQ((TStringArray{L"", L"2", L"10", L"100", L"A", L"b", L"c"}), phrases);
    TStringArray numbers{L"100", L"10", L"2", L"1e1", L"-3", L"0"};
    SortPhraseNames(numbers);
    EXPECT_EQ((TStringArray{L"-3", L"0", L"2", L"10", L"1e1", L"100"}), numbers);
    TStringArray names{L"2", L"b", L"10", L"A"};
    SortNames(names);
    EXPECT_EQ((TStringArray{L"10", L"2", L"A", L"b"}), names);

    MakeFolder(L"English");
    MakeFolder(L"Empty");
    MakePhrase(L"English", L"Hello", "x");
    MakePhrase(L"English", L"7", "x");
    TStringArray languages;
    ListLanguages(languages);
    EXPECT_EQ((TStringArray{L"Empty", L"English"}), languages);
    TStringArray list;
    ListPhrases(L"Empty", list);
    EXPECT_EQ(TStringArray{L""}, list);
    list.clear();
    ListPhrases(L"English", list);
    EXPECT_EQ((TStringArray{L"7", L"Hello"}), list);
    list.clear();
    ListPhrases(L"..", list);
    EXPECT_EQ(TStringArray{L""}, list);

    struct Case {
        const wchar_t* language;
        const wchar_t* phrase;
        const wchar_t* path;  // nullptr: refused
    } cases[] = {
        {L"English", L"Hello", L"\\Flash Disk\\Speech\\English\\Hello.vox"},
        {L"English", L"Mr. Smith", L"\\Flash Disk\\Speech\\English\\Mr. Smith"},
        {L"English", L"German\\Hallo", L"\\Flash Disk\\Speech\\German\\Hallo.vox"},
        {L"English", L"\\Flash Disk\\Zavo", L"\\Flash Disk\\Speech\\Flash Disk\\Zavo.vox"},
        {L"Other", L"Hello", L"\\Flash Disk\\Speech\\Other\\Hello.vox"},
        {L"..", L"German\\Hallo", L"\\Flash Disk\\Speech\\German\\Hallo.vox"},  // the language unused
        {L"English", L"..\\..\\Station.dat", nullptr},
        {L"English", L"English\\..\\..\\Station", nullptr},
        {L"English", L"..", nullptr},
        {L"English", L"a/../../b", nullptr},
        {L"..", L"Hello", nullptr},
        {L"..\\..", L"Hello", nullptr},
        {L"a\\b", L"Hello", nullptr},
        {L"English", L"C:\\x", nullptr},
    };
    for (const Case& c : cases) {
        CString path;
        const bool ok = PhrasePath(c.language, c.phrase, path);
        EXPECT_EQ(c.path != nullptr, ok) << std::wstring(c.language) << " " << std::wstring(c.phrase);
        if (c.path && ok) {
            EXPECT_EQ(CString(c.path), path);
        }
    }
}

// The voice data as it leaves for the modem, on the fake's own device.
TEST_F(SpeechPortTest, VoiceDataIsEscapedAndMarked) {
    StartFake();
    auto sent = [&](size_t n) {
        for (int i = 0; i < 500 && fake->SentOnPort(3).size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const Bytes got = fake->SentOnPort(3);
        fake->ClearFields();
        return got;
    };
    size_t total = 0;
    auto block = [&](const Bytes& data) {
        EXPECT_TRUE(modem->SendVoiceData(data.data(), static_cast<int>(data.size())));
        return data;
    };
    const Bytes dles(10, 0x10);
    block(dles);
    Bytes want = {0x10, 'p'};
    want.insert(want.end(), 20, 0x10);
    total += want.size();
    EXPECT_EQ(want, sent(total));
    // 1,070 more: DLE r comes before the byte that follows the 1,080th, here at the next block's start.
    block(Bytes(1070, 'a'));
    block(Bytes(3, 'b'));
    want.insert(want.end(), 1070, 'a');
    want.insert(want.end(), {0x10, 'r', 'b', 'b', 'b'});
    EXPECT_EQ(want, sent(want.size()));
    // After a pause the count starts again; DLE r within a block, and only once.
    modem->TestSetBytesSent(0);
    Bytes big(3000, 'c');
    big[1079] = 0x10;
    block(big);
    Bytes second = {0x10, 'p'};
    second.insert(second.end(), 1079, 'c');
    second.insert(second.end(), {0x10, 0x10, 0x10, 'r'});
    second.insert(second.end(), 1920, 'c');
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(want, sent(want.size()));
}

TEST_F(SpeechPortTest, NumbersAreSpokenAsPhrases) {
    StartVoice();
    struct Case {
        int n;
        const char* phrases;
    } ints[] = {
        {0, "0"},
        {15, "15"},
        {20, "20"},
        {100, "100"},
        {-7, "minus 7"},
        {1000, "1 thousand"},
        {1234567, "1 million 200 30 4 thousand 500 60 7"},
        {2000000000, "2 billion"},
        {-2147483647 - 1, "minus 2 billion 100 40 7 million 400 80 3 thousand 600 40 8"},
    };
    for (const Case& c : ints) {
        voice.ClearPlayed();
        modem->SpeakInteger(c.n);
        EXPECT_EQ(c.phrases, Played()) << c.n;
    }
    struct NumberCase {
        double v;
        int decimals;
        const char* phrases;
    } numbers[] = {
        {3.14159, 2, "3 point 1 4"},
        {2.5, 0, "3"},
        {0.05, 2, "0 point 0 5"},
        {-1.5, -1, "minus 1 point 5 0"},
        {3e9, 2, "3 point 0 0 0 0 0 0 times ten to the power of 9"},
        {-5e10, 1, "minus 5 point 0 0 0 0 0 0 times ten to the power of 10"},
        {-2.5e-12, 3, "minus 0 point 0 0 0"},
    };
    for (const NumberCase& c : numbers) {
        voice.ClearPlayed();
        modem->SpeakNumber(c.v, c.decimals);
        EXPECT_EQ(c.phrases, Played()) << c.v;
    }
    // A double with the default right digits speaks two decimals; an integer none; text as a phrase.
    voice.ClearPlayed();
    TValue d(12.345);
    d.SetRightDigits(-1);
    EXPECT_TRUE(modem->Add(d));
    EXPECT_TRUE(modem->Add(TValue(42)));
    EXPECT_TRUE(modem->Add(TValue(L"Hello")));
    EXPECT_EQ("12 point 3 5 40 2 Hello", Played());
}

TEST_F(SpeechPortTest, MissingAndRefusedPhrasesStopOnlyThemselves) {
    StartVoice();
    MakeFolder(L"German");
    MakePhrase(L"German", L"Hallo", "Hallo|");
    testsupport::ReportLines lines;
    EXPECT_FALSE(modem->Speak(L"Nothing"));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Speak: Failed to open file Nothing."));
    struct Case {
        const wchar_t* language;
        const wchar_t* phrase;
        bool plays;
    } cases[] = {
        {L"English", L"German\\Hallo", true},
        {L"English", L"\\German\\Hallo", true},
        {L"English", L"..\\Speech\\German\\Hallo", false},
        {L"English", L"German\\..\\..\\Speech\\German\\Hallo", false},
        {L"German", L"Hallo", true},
        {L"..\\Speech\\German", L"Hallo", false},
        {L"..", L"German\\Hallo", true},  // the language is not used
    };
    for (const Case& c : cases) {
        voice.ClearPlayed();
        modem->SetLanguage(c.language);
        EXPECT_EQ(c.plays, modem->Speak(c.phrase)) << std::wstring(c.language) << " " << std::wstring(c.phrase);
        EXPECT_EQ(c.plays ? "Hallo" : "", Played()) << std::wstring(c.phrase);
    }
    EXPECT_TRUE(lines.Contains(L"it leads outside the speech folder"));
    // The next phrase plays after a refused one.
    modem->SetLanguage(L"");
    voice.ClearPlayed();
    EXPECT_TRUE(modem->Add(TValue(L"Hello")));
    EXPECT_EQ("Hello", Played());
}

TEST_F(SpeechPortTest, AKeyCutsTheMessageShortAndAHangUpEndsIt) {
    StartVoice();
    MakePhrase(L"English", L"Long", std::string(12000, 'L') + "|");
    voice.ClearPlayed();
    EXPECT_TRUE(modem->Speak(L"Hello"));
    voice.InjectKey('5');
    // The key arrives while the long phrase goes out: the rest of it is not sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(modem->Speak(L"Long"));
    EXPECT_TRUE(modem->GetEvents() & SPEECH_DTMF);
    EXPECT_EQ('5', modem->GetDigit());
    EXPECT_TRUE(modem->Speak(L"Hello"));  // nothing played with a key waiting
    EXPECT_EQ(std::string("Hello|"), voice.Played().substr(0, 6));
    EXPECT_LT(voice.Played().size(), 6u + 12001u);
    EXPECT_EQ(std::string::npos, voice.Played().find("Hello|", 6));
    // A line current break ends the call: phrases say false.
    modem->TestSetEvents(0);
    voice.InjectEvent('h');
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    modem->HandleInput();
    EXPECT_TRUE(modem->IsCallEnded());
    EXPECT_FALSE(modem->Speak(L"Hello"));
}

}  // namespace
