// A speech message (setup text from users) run on a call whose modem answers every wait at once:
// the input's first line is the message, the rest the caller's keys, one byte each. Phrases and
// pauses move the virtual clock on, a wait takes the next key (none when the input is used up),
// so every run ends: at its last step, when the keys run out, at the idle limit or at the step
// bound. Checks: the alarms count as acknowledged only where the message can acknowledge them,
// the language lasts for the run only, and the masked message keeps its steps and no key
// sequence.
// fuzz-links: Halvet Engine Ulvik Station Utils
#include <algorithm>
#include <string>

#include "fuzzsupport.h"
#include "platform/kernel/vclock.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/speechmacro.h"
#include "serialprotocol/speechmodem.h"

namespace {

class AtOnceCall : public TSpeechModem {
public:
    AtOnceCall(TComSetup& setup, std::string keys) : TSpeechModem(setup, 2), m_keys(std::move(keys)) {}
    bool ShouldStop() override { return false; }
    bool StartVoiceTx() override { return true; }
    bool EndVoiceTx() override { return true; }
    bool CommandRetry(const CString&, DWORD, DWORD, int) override { return true; }
    bool AnswerData(const CString&) override { return true; }
    void HandleInput() override {}
    bool Speak(const CString& phrase) override {
        if (IsCallEnded()) return false;
        if ((m_dwEvents & SPEECH_DTMF) || phrase.IsEmpty()) return true;
        ++m_nPhrasesPlayed;
        VirtualClock::Advance(1000);
        return true;
    }
    bool Pause(DWORD ms) override {
        VirtualClock::Advance(std::min<DWORD>(ms, 60000));
        return true;
    }
    char WaitForDTMF(DWORD ms) override {
        if (m_dwEvents & SPEECH_DTMF) {
            m_dwEvents &= ~SPEECH_DTMF;
            return m_cDigit;
        }
        if (m_next >= m_keys.size()) {
            VirtualClock::Advance(ms);
            return 0;
        }
        VirtualClock::Advance(std::min<DWORD>(ms, 1000));
        const char key = m_keys[m_next++];
        return key ? key : '0';
    }

private:
    std::string m_keys;
    size_t m_next = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool selected = VirtualClock::Select();
    (void)selected;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t eol = bytes.find('\n');
    const CString message(fuzz::Text(bytes.substr(0, eol)).c_str());
    const std::string keys = eol == std::string::npos ? std::string() : bytes.substr(eol + 1);

    static TComSetup setup;
    setup.SetPort(2);
    AtOnceCall call(setup, keys);
    const bool acknowledged = call.RunSpeechMacro(TValue(message.GetString()));
    CString lower = message;
    lower.MakeLower();
    if (acknowledged) FUZZ_CHECK(lower.Find(L"ackalarms") >= 0);
    FUZZ_CHECK(call.GetLanguage() == Halvet.GetDefaultLanguage());

    const std::vector<CString> steps = SplitSpeechMessage(message);
    const CString masked = MaskSpeechMessage(message);
    FUZZ_CHECK(SplitSpeechMessage(masked).size() == steps.size());
    for (const CString& step : SplitSpeechMessage(masked)) {
        CString command, argument;
        SplitSpeechStep(step, command, argument);
        if (FindSpeechCommand(command) == scWaitForPass) FUZZ_CHECK(argument.IsEmpty() || argument == SpeechMaskedPass);
    }
    return 0;
}
