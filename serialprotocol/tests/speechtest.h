// Shared by the voice modem tests: phrase files made by the test (each holds its own name and a
// "|", so that what the simulated modem played reads back as the phrases), and a voice handler on
// COM3 against the fake remote program with a simulated voice modem behind it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/fake_remote.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/kernel/sync.h"
#include "platform/sim/voicemodem.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/speechmodem.h"

namespace speechtest {

using Bytes = std::vector<uint8_t>;

inline void MakeFolder(const CString& language) {
    CreateDirectory(L"\\Flash Disk\\Speech", nullptr);
    if (!language.IsEmpty()) CreateDirectory((L"\\Flash Disk\\Speech\\" + language).GetString(), nullptr);
}

inline void MakePhrase(const CString& language, const CString& phrase, const std::string& content) {
    MakeFolder(language);
    const CString path = L"\\Flash Disk\\Speech\\" + language + L"\\" + phrase + L".vox";
    CFile f;
    ASSERT_TRUE(f.Open(path.GetString(), CFile::modeCreate | CFile::modeWrite | CFile::typeBinary));
    f.Write(content.data(), static_cast<UINT>(content.size()));
    f.Close();
}

// The phrases the system itself speaks, each file holding its name and "|".
inline void MakeSystemPhrases() {
    std::vector<std::string> names = {"minus", "thousand", "million", "billion", "point", "times ten to the power of",
                                      "Hello welcome to the Brenik Zavo", "Please press pound", "The system is", "Off",
                                      "Hello"};
    for (int i = 0; i < 20; ++i) names.push_back(std::to_string(i));
    for (int i = 20; i < 100; i += 10) names.push_back(std::to_string(i));
    for (int i = 100; i < 1000; i += 100) names.push_back(std::to_string(i));
    for (const std::string& n : names) MakePhrase(L"English", CString(AnsiToWide(n).c_str()), n + "|");
}

class SpeechPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        Halvet.SetDefaultLanguage(L"English");
        MakeSystemPhrases();
        setup.SetPort(2);
        setup.SetConnection(connVoice);
        running.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
        fake = std::make_unique<FakeRemoteService>();
    }
    void TearDown() override {
        if (modem) modem->ClosePort();
        modem.reset();
        fake.reset();
    }
    void StartFake() {
        ASSERT_TRUE(fake->Start());
        modem = std::make_unique<TSpeechModem>(setup, 2);
        modem->TestSetManagerStopped(running.get());
        ASSERT_TRUE(modem->OpenPort());
        modem->TestSetStopRequest(false);
        modem->TestPort().SetCapture(true);
    }
    // The modem in voice class, transmitting.
    void StartVoice() {
        ASSERT_TRUE(fake->AttachDevice(3, &voice));
        StartFake();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // DSR follows DTR
        modem->TestPort().PutStrAndWait("ATE0V0+FCLASS=8\r");
        modem->TestPort().PutStrAndWait("AT+VTX\r");
        for (int i = 0; i < 200 && !voice.Transmitting(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(voice.Transmitting());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        modem->TestPort().FlushInput();
    }
    // The phrases played so far, once the modem has had them all, joined by blanks.
    std::string Played() {
        std::string last = voice.Played();
        for (int quiet = 0; quiet < 20;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::string now = voice.Played();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
        std::string out;
        for (char c : last) out += c == '|' ? ' ' : c;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    }

    sim::VoiceModem voice;  // before the fake, which it outlives
    TComSetup setup;
    platform::UniqueHandle running;
    std::unique_ptr<FakeRemoteService> fake;
    std::unique_ptr<TSpeechModem> modem;
};

}  // namespace speechtest
