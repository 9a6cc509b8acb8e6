// The voice modem handler: power by DTR and DSR, the stored profile, the command dialogue with
// its DLE-shielded codes, answering calls by data, by voice or with a choice, and alarm calls.
#include "serialprotocol/speechmodem.h"

#include <string>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "bxpsupport/bxp.h"
#include "engine/core/engine.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/serial/serial.h"
#include "serialprotocol/comsetup.h"

namespace {

// Byte values of the modem's shielded codes. DLE starts a two-byte code, DLE ETX ends voice
// transmission, and CR ends a result line.
constexpr unsigned char DLE = 0x10;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char CR = 0x0D;
// TurnOn waits up to this many ms for DSR after raising DTR.
constexpr DWORD kDsrOnMs = 10000;
// TurnOff waits up to this many seconds for DSR to drop.
constexpr int kDsrOffSeconds = 30;
// An answer longer than this is no result code.
constexpr size_t kMaxAnswer = 256;
// Limits the text WaitForDTMF collects for its warning, so a stream of stray bytes cannot grow it
// without bound.
constexpr size_t kMaxDiagnostic = 256;

}  // namespace

TSpeechModem::TSpeechModem(TComSetup& setup, int index) : TPortHandler(setup, index) { m_bThreadMode = true; }

TSpeechModem::~TSpeechModem() { TPortHandler::Stop(); }

CString TSpeechModem::GetLanguage() {
    // An empty m_strLanguage falls back to the port handler's language.
    return m_strLanguage.IsEmpty() ? TPortHandler::GetLanguage() : m_strLanguage;
}

// A call counts as ended on a stop request, or once SPEECH_CALL_ENDED is set in m_dwEvents.
bool TSpeechModem::IsCallEnded() { return ShouldStop() || (m_dwEvents & SPEECH_CALL_ENDED) != 0; }

uint32_t TSpeechModem::HandleDLE(unsigned char code) {
    // Maps the byte after a DLE to an event bit, ORs it into m_dwEvents and returns it; events
    // stay set until a caller clears them. A key takes two codes: the digit code is only held in
    // m_cPendingDigit, and the later '~' copies it to m_cDigit with SPEECH_DTMF. So "DLE 5 DLE ~"
    // yields key '5'.
    uint32_t result = 0;
    switch (code) {
        case 3: Report.Debug(L"HandleDLE: unhandled <DLE><ETX> received."); break;
        case 16: Report.Debug(L"HandleDLE: unhandled shielded <DLE> received."); break;
        case 26: Report.Debug(L"HandleDLE: unhandled shielded <DLE><DLE> received."); break;
        case '#': case '*':
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        case 'A': case 'B': case 'C': case 'D': m_cPendingDigit = static_cast<char>(code); break;
        // '/' gives neither an event nor a key.
        case '/': break;
        case 'H': result = 0x80; break;
        case 'J': result = 0x400; break;
        case 'P': result = 0x20000; break;
        case 'R': result = SPEECH_RING; break;
        case 'a': result = 0x40000; break;
        case 'b': result = 0x2000; break;
        case 'c': result = 0x10; break;
        case 'd': result = 0x4000; break;
        case 'e': result = 0x20; break;
        case 'f': result = 0x80000; break;
        case 'h': result = 0x40; break;
        case 'l': result = 0x800; break;
        case 'o': result = 0x8; break;
        case 'p': result = 0x10000; break;
        case 'q': result = 0x200; break;
        case 'r': result = 0x1000; break;
        case 's': result = 0x100; break;
        case 'u': result = SPEECH_UNDERRUN; break;
        case '~':
            result = SPEECH_DTMF;
            m_cDigit = m_cPendingDigit;
            break;
        default:
            // Other codes only leave a debug line, as a character when printable and in hex
            // otherwise, and they return 0.
            if (code >= 0x20 && code < 0x7F)
                Report.Debug(L"HandleDLE: unhandled DLE code %c.", static_cast<wchar_t>(code));
            else
                Report.Debug(L"HandleDLE: unhandled DLE code 0x%02X.", static_cast<unsigned>(code));
            break;
    }
    m_dwEvents |= result;
    return result;
}

void TSpeechModem::HandleInput() {
    // Drains what has already arrived, without waiting. DLE pairs go to HandleDLE; any other byte
    // is dropped with a debug line.
    while (m_Port.KeyPressed() && !ShouldStop()) {
        unsigned char c = 0;
        if (!m_Port.GetChar(&c)) break;
        if (c == DLE) {
            unsigned char code = 0;
            if (m_Port.GetChar(&code))
                HandleDLE(code);
            else
                Report.Debug(L"HandleInput: Shielded DLE timeout.");
            // After a DLE whose code did not come, reading goes on with the next byte.
            continue;
        }
        Report.Debug(L"HandleInput: Tossing byte: \"%c\" 0x%02X.", static_cast<wchar_t>(c >= 0x20 && c < 0x7F ? c : '.'),
                     static_cast<unsigned>(c));
    }
}

// ======================= the modem =======================

bool TSpeechModem::IsDSROn() {
    ULONG status = 0;
    // A failed status read counts as off.
    return m_Port.GetCommModemStatus(&status) && (status & MS_DSR_ON);
}

bool TSpeechModem::IsCarrierOn() {
    ULONG status = 0;
    return m_Port.GetCommModemStatus(&status) && (status & MS_RLSD_ON);
}

int TSpeechModem::GetRingCount() const {
    // One ring fewer than RingToAnswer when that is above 1: a setting of 3 gives ATS0=2, while 1
    // and 0 pass unchanged.
    const int rings = m_pSetup->RingToAnswer.AsInteger();
    return rings > 1 ? rings - 1 : rings;
}

bool TSpeechModem::TurnOn() {
    // Raises DTR and polls DSR every 250 ms, for up to kDsrOnMs or until a stop. Events are
    // cleared either way, and a further 250 ms lets the modem settle.
    m_Port.EscapeCommFunction(SETDTR);
    const ULONGLONG start = GetTickCount64();
    bool on = IsDSROn();
    while (!on && GetTickCount64() - start < kDsrOnMs && !ShouldStop()) {
        Sleep(250);
        on = IsDSROn();
    }
    m_dwEvents = 0;
    if (!on) Report.Error(L"Could not turn on Speech Modem.");
    Sleep(250);
    return on;
}

bool TSpeechModem::TurnOff() {
    // DTR is raised briefly first, so the drop that follows is always a change from the raised
    // state.
    if (IsDSROn()) {
        m_Port.EscapeCommFunction(SETDTR);
        Sleep(250);
    }
    m_Port.EscapeCommFunction(CLRDTR);
    const ULONGLONG start = GetTickCount64();
    int second = 0;
    bool on = IsDSROn();
    // Polls every 100 ms for up to kDsrOffSeconds (30) seconds.
    while (on && second < kDsrOffSeconds) {
        Sleep(100);
        const int now = static_cast<int>((GetTickCount64() - start) / 1000);
        // A modem that keeps DSR is nudged with DTR now and then.
        for (; second < now; ) {
            // The inner loop walks every whole second that passed since the last poll. A slow poll
            // that jumps from second 4 to second 7 therefore still raises DTR at 5 and drops it at
            // 6.
            ++second;
            if (second == 5 || second == 15 || second == 25) m_Port.EscapeCommFunction(SETDTR);
            if (second == 6 || second == 16 || second == 26) m_Port.EscapeCommFunction(CLRDTR);
        }
        on = IsDSROn();
    }
    if (on) Report.Error(L"Could not turn off Speech Modem.");
    Sleep(250);
    // Input left over from the shutdown is discarded.
    m_Port.FlushInput();
    return !on;
}

bool TSpeechModem::WriteProfile() {
    CString command;
    command.Format(L"ATS0=%d S38=1 E0V0Q0&D2&C1&W0", GetRingCount());
    // Only this first command decides success. It is sent with numeric result codes on (V0, Q0)
    // and stored by &W0, and CommandRetry waits for result 0 (OK).
    const bool ok = CommandRetry(command, 500, 5000, 0);
    // The stored profile is the quiet one: the modem wakes without result codes.
    command.Format(L"ATS0=%d S38=1 E0V0Q1&D2&C1&W0\r", GetRingCount());
    // Sent without reading an answer, because Q1 turns result codes off; &W0 stores this quiet
    // profile over the one just written.
    m_Port.PutStr(command);
    Sleep(500);
    // Success is remembered, so later InitPort calls skip writing the profile.
    if (ok) m_bInitialised = true;
    return ok;
}

bool TSpeechModem::InitPort(DWORD ms) {
    if (!TPortHandler::InitPort(ms)) return false;
    // On the first init, a modem that already shows DSR is turned off first.
    if (!m_bInitialised && IsDSROn()) {
        Report.Debug(L"InitPort(): Forcing logout on modem port.");
        TurnOff();
    }
    bool ok = TurnOn();
    if (ok && !m_bInitialised) ok = WriteProfile();
    if (!ok) {
        // On failure the comm lock is released before returning false.
        UnLockComm(true);
        return false;
    }
    CString command;
    // The stored profile is quiet, so this command turns result codes back on (Q0) for the
    // session; its own result is not checked.
    command.Format(L"ATS0=%d S38=1 Q0E0V0&C1&D2", GetRingCount());
    CommandRetry(command, 250, 3000, 0);
    m_Port.FlushInput();
    return true;
}

void TSpeechModem::ReleasePortLock() {
    TurnOff();
    TPortHandler::ReleasePortLock();
}

void TSpeechModem::ClosePort() {
    if (m_Port.IsOpen() && IsDSROn()) TurnOff();
    TPortHandler::ClosePort();
}

int TSpeechModem::Command(const CString& text, DWORD ms) {
    // Empty text sends nothing and only listens for a result. Pending input is drained before
    // sending, so older codes are not read as this command's answer.
    if (!text.IsEmpty()) {
        HandleInput();
        m_Port.PutStrAndWait(WideToAnsi(std::wstring_view((text + L"\r").GetString())).c_str());
    }
    std::string answer;
    bool done = false;
    const ULONGLONG start = GetTickCount64();
    // Polls in 100 ms slices until ms runs out. A stop request breaks out only in a slice in which
    // no byte arrived.
    while (!done && GetTickCount64() - start < ms) {
        if (!m_Port.KeyPressedTimeout(100)) {
            if (ShouldStop()) break;
            continue;
        }
        unsigned char c = 0;
        if (!m_Port.GetChar(&c)) continue;
        if (c == DLE) {
            unsigned char code = 0;
            if (!m_Port.GetChar(&code)) {
                Report.Debug(L"Command: DLE code timeout.");
                break;
            }
            // A ring code during the wait counts as result "2", the RING code, and ends the read
            // at once.
            if (HandleDLE(code) == SPEECH_RING) {
                answer.assign(1, '2');
                done = true;
            }
        } else if (c >= '0' && c <= '9') {
            // Digits build the numeric result, at most kMaxAnswer of them. CR ends the read only
            // after at least one digit, and any other byte starts the answer over, so echoed or
            // text lines never count. For example, "\r0\r" yields 0.
            if (answer.size() < kMaxAnswer) answer += static_cast<char>(c);
        } else if (c == CR) {
            done = !answer.empty();
        } else {
            answer.clear();
        }
    }
    const unsigned elapsed = static_cast<unsigned>(GetTickCount64() - start);
    if (answer.empty()) {
        Report.Debug(L"Sent \"%s\" to Voice Modem, received no response in %ums.", text, elapsed);
        return MODEM_NO_ANSWER;
    }
    Report.Debug(L"Sent \"%s\" to Voice Modem, received \"%s\" in %ums.", text, CString(AnsiToWide(answer)),
                 elapsed);
    // ParseModemResult turns the digits into the number callers compare: in the V0 codes, 0 is OK,
    // 1 CONNECT, 2 RING, 3 NO CARRIER and 4 ERROR.
    return ParseModemResult(answer);
}

bool TSpeechModem::CommandRetry(const CString& text, DWORD ms, DWORD totalMs, int expected) {
    // Repeats until the expected result arrives; ERROR (4) gives up at once. The deadline is
    // checked only between tries, so a try begun before totalMs ends still runs its full ms.
    const ULONGLONG start = GetTickCount64();
    int result = Command(text, ms);
    while (result != expected) {
        if (result == 4) return false;  // ERROR: no use repeating
        if (GetTickCount64() - start > totalMs || ShouldStop()) return false;
        // TurnOn between tries re-raises DTR and clears m_dwEvents before the command is sent
        // again.
        TurnOn();
        result = Command(text, ms);
    }
    return true;
}

bool TSpeechModem::VoiceInit() {
    // Voice mode, compression method 141 at 8000 samples a second, transmit gain 220.
    return CommandRetry(L"AT+FCLASS=8", 5000, 15000, 0) && CommandRetry(L"AT+VSM=141,8000,0,0", 5000, 15000, 0) &&
           CommandRetry(L"AT+VGT=220", 5000, 15000, 0);
}

bool TSpeechModem::StartVoiceTx() {
    // The playback counters start from zero for each transmission; EndVoiceTx uses m_nPlaybackMs
    // to decide how long to wait.
    m_nPlaybackMs = 0;
    m_dwPlaybackStamp = 0;
    m_nBytesSent = 0;
    // Expects 1 (CONNECT), the modem's sign that it accepts voice data.
    return CommandRetry(L"AT+VTX", 5000, 15000, 1);
}

bool TSpeechModem::EndVoiceTx() {
    const unsigned char end[2] = {DLE, ETX};
    // DLE ETX marks the end of the voice data. The modem answers OK only after playing what it has
    // buffered, so the wait is the playback time plus one second, with a negative playback time
    // counted as 0.
    m_Port.PutAndWait(end, 2);
    return Command(CString(), static_cast<DWORD>(std::max(0, m_nPlaybackMs)) + 1000) == 0;
}

char TSpeechModem::WaitForDTMF(DWORD ms) {
    // A key already committed by HandleDLE, for example during playback, is returned at once and
    // its flag is cleared.
    if (m_dwEvents & SPEECH_DTMF) {
        m_dwEvents &= ~SPEECH_DTMF;
        return m_cDigit;
    }
    COMMTIMEOUTS saved{};
    m_Port.GetCommTimeouts(&saved);
    COMMTIMEOUTS t = saved;
    // Reads return after at most 250 ms, so the loop can recheck the time limit and the end of the
    // call. The port's own timeouts are restored before returning.
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 250;
    m_Port.SetCommTimeouts(&t);
    std::string diagnostic;
    auto note = [&diagnostic](const std::string& text) {
        if (diagnostic.size() < kMaxDiagnostic) diagnostic += text;
    };
    char key = 0;
    bool dle = false;
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < ms && !IsCallEnded()) {
        unsigned char c = 0;
        if (!m_Port.GetChar(&c)) continue;
        // Outside a DLE pair, any byte is unexpected and is noted. Inside a pair, a repeated DLE
        // keeps the pair open, and the next other byte is its code.
        if (!dle) {
            if (c == DLE)
                dle = true;
            else
                note(" <16>");
            continue;
        }
        if (c == DLE) continue;  // the pair stays open
        dle = false;
        // Codes that are not keys, key ends or underrun are noted for the warning. Every code
        // still goes through HandleDLE, so its event is recorded.
        const bool known = c == '#' || c == '*' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'D') ||
                           c == 'u' || c == '~';
        if (!known) {
            char text[8];
            std::snprintf(text, sizeof text, " <%02d>", c);
            note(text);
        }
        // The first committed key ends the wait; a timeout or the end of the call returns 0.
        if (HandleDLE(c) == SPEECH_DTMF) {
            m_dwEvents &= ~SPEECH_DTMF;
            key = m_cDigit;
            break;
        }
    }
    m_Port.SetCommTimeouts(&saved);
    // All unexpected data is reported in one warning after the wait.
    if (!diagnostic.empty())
        Report.Warning(L"TSpeechModem::Unexpected data when waiting for DTMF:%s", CString(AnsiToWide(diagnostic)));
    return key;
}

// ======================= answering =======================

bool TSpeechModem::AnswerData(const CString& command) {
    TActivity activity(*this, L"Answer Data");
    // Rings are waited out, each Command waiting up to a minute, until some other result comes.
    int result = Command(command, 60000);
    while (result == 2 && !ShouldStop()) result = Command(command, 60000);
    m_dwEvents = 0;
    // NO CARRIER (3), ERROR (4) or no answer means there is no connection: the port is unlocked
    // and true is returned.
    if (result == 3 || result == 4 || result == MODEM_NO_ANSWER) {
        UnlockPort(false);
        return true;
    }
    // Connected: the remote program serves the caller while the carrier lasts.
    UnLockComm(true);
    // While the carrier lasts, capture is off and the handler only checks the carrier each second,
    // discarding what it reads.
    SetCapture(false);
    while (IsCarrierOn() && !ShouldStop()) {
        PauseUnlessStopped(1000);
        m_Port.FlushInput();
    }
    SetCapture(true);
    // ReleasePortLock turns the modem off before releasing the lock.
    ReleasePortLock();
    return true;
}

bool TSpeechModem::GreetAndChoose() {
    // Returns false when the caller presses '#' within 5 seconds of the greeting, which makes
    // MonitorPort run the voice message. Any other key, no key at all, or a failed start of
    // playback answers the call as data instead and returns true.
    if (StartVoiceTx()) {
        Add(TValue(L"Hello welcome to the Brenik Zavo"));
        Pause(300);
        Add(TValue(L"Please press pound"));
        EndVoiceTx();
        if (WaitForDTMF(5000) == '#') return false;
    }
    CommandRetry(L"AT+FCLASS=0", 5000, 15000, 0);
    AnswerData(L"ATA");
    return true;
}

bool TSpeechModem::MonitorPort() {
    // Returns false when stopping, and true on every other path.
    if (IsStopping()) return false;
    if (!m_bInitialised) {
        m_bStarting = true;
        m_bRunning = false;
        // Until the first init succeeds, each call retries it and returns.
        if (!InitPort(1000)) return true;
        UnLockComm(false);
        m_bStarting = false;
        m_bRunning = true;
    }
    // The thread sleeps until DSR changes; a stop request is checked both before the wait and
    // after waking.
    m_Port.SetCommMask(EV_DSR);
    Report.Debug(L"MonitorPort: Waiting for an event.");
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    SetCapture(true);
    m_bWaitingInCommEvent = true;
    ULONG events = 0;
    const bool woke = !ShouldStop() && m_Port.WaitCommEvent(&events, INFINITE) != 0;
    m_bWaitingInCommEvent = false;
    Report.Debug(L"MonitorPort: Woke up.");
    m_Port.SetCommMask(0);
    if (ShouldStop()) {
        Report.Debug(L"MonitorPort: Shutting down.");
        return false;
    }
    if (!woke) {
        Report.Debug(L"MonitorPort: WaitCommEvent returned error.");
        return true;
    }
    // If the port cannot be acquired at once, the call waits a second and returns, to be tried
    // again on the next call.
    if (!AcquirePort(0)) {
        Sleep(1000);
        return true;
    }
    if (IsDSROn() && InitPort(INFINITE)) {
        HandleInput();
        // AnswerMode 0 answers as data. Any other mode answers by voice, and mode 2 first greets
        // the caller and lets them choose with '#'.
        const int mode = m_pSetup->AnswerMode.AsInteger();
        if (mode == 0) {
            AnswerData(CString());
            return true;
        }
        m_Port.FlushInput();
        bool voice = VoiceInit();
        if (!voice) {
            Sleep(1000);
            voice = VoiceInit();
        }
        // Waits for the modem's answer, skipping RING results; only 0 (OK) goes on to voice.
        int result = Command(CString(), 10000);
        while (result == 2) result = Command(CString(), 10000);
        if (result == 0) {
            // Voice mode must have started as well, and AT+VLS=9 must return 0 before anything is
            // spoken.
            const bool ok = voice && CommandRetry(L"AT+VLS=9", 5000, 15000, 0);
            m_dwEvents = 0;
            if (ok) {
                if (mode == 2 && GreetAndChoose()) return true;
                // With the engine stopped, the caller only hears that the system is off.
                if (Engine.IsRunning()) {
                    m_dwEvents = 0;
                    RunSpeechMacro(TValue(m_pSetup->DialInMsg.AsCString()));
                } else {
                    StartVoiceTx();
                    Add(TValue(L"The system is"));
                    Add(TValue(L"Off"));
                    EndVoiceTx();
                }
            }
        }
        UnLockComm(false);
    }
    ReleasePortLock();
    return true;
}

// ======================= alarm calls =======================

bool TSpeechModem::SendAlarm() {
    TActivity activity(*this, L"Send Alarm");
    TPipeUse use(*this);
    // AlarmCycles drives the dialling, and DialAlarm places each call.
    return AlarmCycles([this](const CString& number, int cycle, int cycles) {
        return DialAlarm(number, cycle, cycles);
    });
}

bool TSpeechModem::DialAlarm(const CString& number, int cycle, int cycles) {
    // An empty number, an alert that is no longer raised, or a stop request means no call.
    if (number.IsEmpty()) return false;
    if (!BXP.InAlert(0) || ShouldStop()) return false;
    CString dial = number;
    bool data = false;
    // A leading 'D' or 'd' forces a data call and is stripped. Otherwise the call is data only
    // when DialOutMsg is empty. For example, "D123" dials 123 as data, while "DD123" is rejected
    // below.
    if (dial[0] == L'D' || dial[0] == L'd') {
        data = true;
        dial = dial.Mid(1);
    } else {
        data = m_pSetup->DialOutMsg.AsCString().IsEmpty();
    }
    if (dial.IsEmpty() || !IsDialString(dial) || dial[0] == L'D') {
        // A stored number with other text would make the modem run it: it is not dialled.
        Report.Warning(L"%s a phone number holds characters that are not dial characters; not dialled.",
                       GetPortName());
        return false;
    }
    // The port is held from here until UnlockPort at the end, on every path.
    if (!LockPort(INFINITE)) return false;
    Report.Debug(L"Dialing Alarm (%d/%d) on %s to %s.", cycle, cycles, GetMoniker(), dial);
    TActivity activity(*this, L"Data Alarm");
    bool result = false;
    if (data) {
        // A call that failed leaves the modem in command state: nobody to send the alarm to.
        if (!IsFailedCall(Command(L"ATDT" + dial, DialMs))) {
            // A peer found by DetectBXP gets an alarm message; any other peer gets a text report.
            if (DetectBXP())
                result = SendBXPData(static_cast<int>(TProtoOpcode::Alarm));
            else
                result = SendTextReport(true);
        }
    } else if (VoiceInit() && CommandRetry(L"AT+VLS=9", 5000, 15000, 0) && Command(L"ATDT" + dial, DialMs) == 0) {
        // Reached only when voice init, AT+VLS=9 and the dial have all succeeded, the last two
        // returning 0.
        SetActivity(L"Voice Alarm");
        // Half a second of draining lets codes from dialling arrive and be consumed. m_dwEvents is
        // then cleared, so none of them counts as a key or an event in the message.
        for (int i = 0; i < 5; ++i) {
            HandleInput();
            Sleep(100);
        }
        m_dwEvents = 0;
        result = RunSpeechMacro(TValue(m_pSetup->DialOutMsg.AsCString()));
    }
    // The result is that of the data send or of RunSpeechMacro, and false when the call did not go
    // through.
    UnlockPort(false);
    return result;
}
