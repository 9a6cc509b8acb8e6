// The voice modem port: TSpeechModem speaks station values by playing recorded phrases through a
// voice modem (ITU-T V.253 voice mode) and hears the caller's touch-tone keys.
//
// Phrase files: "\Flash Disk\Speech\<language>\<phrase>.vox", voice data in the modem's transmit
// format, played at 3,600 bytes a second. Phrases and languages never lead outside
// "\Flash Disk\Speech\": a phrase with a backslash is taken relative to that folder, and "..",
// in the phrase or in the language, is refused.
//
// Voice data goes to the modem with every DLE doubled, DLE p at the start of a transmission and
// DLE r once 1,080 bytes have gone, which the modem answers with DLE u when its queue has played.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "halvet_api.h"
#include "serialprotocol/porthandler.h"

// The language folder names (neither hidden nor system) under "\Flash Disk\Speech\".
HALVET_API void ListLanguages(TStringArray& list);
// The phrase names of a language (file names without ".vox"); one empty name when it has none.
HALVET_API void ListPhrases(const CString& language, TStringArray& list);
// Ascending without regard to case.
HALVET_API void SortNames(TStringArray& list);
// Ascending; names that read completely as decimal numbers compare by value ("" reads as 0).
HALVET_API void SortPhraseNames(TStringArray& list);
// The file of a phrase in a language; false when the language or the phrase would lead outside
// the speech folder.
HALVET_API bool PhrasePath(const CString& language, const CString& phrase, CString& path);

// Event bits of the DLE-shielded codes from the modem.
enum : uint32_t {
    SPEECH_DTMF = 0x1,
    SPEECH_RING = 0x2,
    SPEECH_UNDERRUN = 0x8000,
    // Codes that end the call: answer and calling tones, dial tone, line current break.
    SPEECH_CALL_ENDED = 0xC4060,
};

class HALVET_API TSpeechModem : public TPortHandler {
public:
    static constexpr int BytesPerSecond = 3600;
    static constexpr int RateBytes = 1080;   // DLE r after this many voice bytes
    static constexpr int BlockBytes = 5000;  // file bytes per data message

    TSpeechModem(TComSetup& setup, int index);
    ~TSpeechModem() override;

    static constexpr DWORD DialMs = 120000;

    // The running macro's language, else the manager's default.
    CString GetLanguage() override;
    // Alarm call-out by voice (the DialOutMsg message) or by data, with redials.
    bool SendAlarm() override;
    bool IsSelfTimedDue() override { return false; }
    bool SendSelfTimed() override { return false; }
    bool GetNextSelfTimed(TTime&) override { return false; }
    // Turns the modem off, then closes the pipe.
    void ClosePort() override;
    // Wakes the modem, writes its stored profile once per handler, sets the answering profile.
    bool InitPort(DWORD ms) override;
    // Turns the modem off (the call is hung up), then lets the port go.
    void ReleasePortLock() override;
    // One pass of the port thread: waits for the modem to wake, then answers the call.
    bool MonitorPort() override;

    // ---- the modem ----
    bool TurnOn();
    bool TurnOff();
    bool WriteProfile();
    // The command (none when empty: only the modem's own answer) and the modem's numeric answer
    // within ms; 2 for a ring, 255 for no usable answer.
    int Command(const CString& text, DWORD ms);
    virtual bool CommandRetry(const CString& text, DWORD ms, DWORD totalMs, int expected);
    bool VoiceInit();
    virtual bool StartVoiceTx();
    virtual bool EndVoiceTx();
    // The touch-tone key within ms, 0 when none came.
    virtual char WaitForDTMF(DWORD ms);
    bool IsDSROn();
    bool IsCarrierOn();
    virtual bool AnswerData(const CString& command);
    // The Voice&Data greeting: false when the caller stays in the spoken call.
    bool GreetAndChoose();
    bool DialAlarm(const CString& number, int cycle, int cycles);
    // The ring count the modem answers on: RingToAnswer less one above 1 (0: never answer).
    int GetRingCount() const;
    // Runs a speech message on a connected voice call; true when the alarms were acknowledged.
    // The steps and their limits: speechmacro.h.
    virtual bool RunSpeechMacro(const TValue& message);
    // The tags of the port for a speaking step of that command: one by name, or all of them
    // ("SpeakAlarms": those in alarm), with their prefix, value, suffix and alarm words.
    void SpeakTags(int command, const CString& name);

    // ---- speech ----
    bool Add(const TValue& value);
    virtual bool Speak(const CString& phrase);
    bool SendVoiceData(const unsigned char* bytes, int count);
    // The voice bytes as they go to the modem (DLE doubled, DLE p when sent is 0, DLE r before
    // the byte that follows the 1,080th); sent counts the voice bytes.
    static void EscapeVoiceData(const unsigned char* bytes, int count, int32_t& sent, std::vector<unsigned char>& out);
    virtual bool Pause(DWORD ms);
    bool SpeakInteger(int n);
    bool SpeakNumber(double v, int decimals);
    bool SpeakScientific(double v);
    bool SpeakChar(char c);

    // ---- the modem's DLE codes ----
    // Maps a shielded code to its event bits, notes them and answers them.
    uint32_t HandleDLE(unsigned char code);
    // Takes in what the modem sent unasked (DLE codes; other bytes are dropped).
    virtual void HandleInput();
    bool IsCallEnded();

    uint32_t GetEvents() const { return m_dwEvents; }
    char GetDigit() const { return m_cDigit; }
    void SetLanguage(const CString& language) { m_strLanguage = language; }

#if ZAVO_TEST_HOOKS
    void TestSetBytesSent(int n) { m_nBytesSent = n; }
    void TestSetEvents(uint32_t events) { m_dwEvents = events; }
    bool TestIsWaiting() const { return m_bWaitingInCommEvent; }
#endif

protected:
    bool m_bInitialised = false;
    std::atomic<uint32_t> m_dwEvents{0};
    int32_t m_nPlaybackMs = 0;
    uint32_t m_dwPlaybackStamp = 0;
    char m_cDigit = 0;
    char m_cPendingDigit = 0;
    // Phrase files played since the handler was made (a speech macro's sign of progress).
    uint32_t m_nPhrasesPlayed = 0;
    int32_t m_nBytesSent = 0;
    CString m_strLanguage;
};
