// The data-modem handler and the radio handler's neighbours: the modem's numeric dialogue, the
// dial-string check and the redial cycles of an alarm call-out.
#include <climits>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "bxpsupport/bxp.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/porthandler.h"

namespace {

constexpr unsigned char CR = 0x0D;
// An answer longer than this is no result code; the rest of it is read and dropped.
constexpr size_t kMaxAnswer = 256;
// The pause InitPort makes after raising DTR before it sends the answer profile.
constexpr DWORD kDtrSettleMs = 2000;
const wchar_t* const kAnswerProfile = L"ATQ0E0V0S0=1";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Reads the leading integer the way atoi does: blanks are skipped, one sign is taken, then digits,
// saturating at INT_MAX. A result of 0 counts as a real code only when the text begins with '0'.
// So "0" gives 0, while "", "OK" or " 0" give MODEM_NO_ANSWER.
int ParseModemResult(const std::string& answer) {
    size_t i = 0;
    while (i < answer.size() && IsBlank(answer[i])) ++i;
    bool negative = false;
    if (i < answer.size() && (answer[i] == '+' || answer[i] == '-')) negative = answer[i++] == '-';
    long long n = 0;
    for (; i < answer.size() && answer[i] >= '0' && answer[i] <= '9'; ++i)
        if (n < INT_MAX) n = n * 10 + (answer[i] - '0');
    if (n > INT_MAX) n = INT_MAX;
    const int result = static_cast<int>(negative ? -n : n);
    if (result == 0 && (answer.empty() || answer[0] != '0')) return MODEM_NO_ANSWER;
    return result;
}

// Any value not listed, 0 included, lets DialAlarm go on to the BXP or text exchange.
bool IsFailedCall(int result) {
    switch (result) {
        case 3:  // NO CARRIER
        case 4:  // ERROR
        case 6:  // NO DIALTONE
        case 7:  // BUSY
        case 8:  // NO ANSWER
        case MODEM_NO_ANSWER: return true;
        default: return false;
    }
}

// Digits, a D in first place only, and the listed modifiers and separators pass. Example:
// "D555-1234" passes, while "5D1" fails at the D. An empty string passes here, but DialAlarm turns
// empty numbers away before it calls this.
bool IsDialString(const CString& number) {
    for (int i = 0; i < number.GetLength(); ++i) {
        const wchar_t c = number[i];
        if (c >= L'0' && c <= L'9') continue;
        if (c == L'D' && i == 0) continue;  // a data call
        switch (c) {
            case L'*': case L'#': case L'+': case L',': case L'!': case L'@':
            case L'W': case L'P': case L'T': case L'w': case L'p': case L't':
            case L'-': case L'(': case L')': case L'.': case L' ': continue;
            default: return false;
        }
    }
    return true;
}

// ======================= TDataModemHandler =======================

int TDataModemHandler::ModemCommand(const CString& command, DWORD ms) {
    // The input is flushed before sending, so an earlier answer is not taken for the reply to this
    // command. An empty command only listens for a further answer.
    if (!command.IsEmpty()) {
        m_Port.FlushInput();
        m_Port.PutStrAndWait(WideToAnsi(std::wstring_view((command + L"\r").GetString())).c_str());
    }
    std::string answer;
    bool ended = false;
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < ms) {
        // The port is polled in 100 ms steps until a CR arrives or ms have passed.
        if (!m_Port.KeyPressedTimeout(100)) continue;
        unsigned char c = 0;
        if (!m_Port.GetChar(&c)) continue;
        if (c == CR) {
            ended = true;
            break;
        }
        if (answer.size() < kMaxAnswer) answer += static_cast<char>(c);
    }
    const unsigned elapsed = static_cast<unsigned>(GetTickCount64() - start);
    // Without a CR within ms there is no answer, even if some characters arrived.
    if (!ended) {
        Report.Debug(L"Sent \"%s\" to modem, received no response in %ums.", command, elapsed);
        return MODEM_NO_ANSWER;
    }
    Report.Debug(L"Sent \"%s\" to modem, received \"%s\" in %ums.", command, CString(AnsiToWide(answer)), elapsed);
    return ParseModemResult(answer);
}

// Each try waits up to tryMs. The total is checked only after a try that did not give 0, so the
// last try can end up to tryMs after totalMs.
bool TDataModemHandler::ModemCommandUntilOK(const CString& command, DWORD tryMs, DWORD totalMs) {
    const ULONGLONG first = GetTickCount64();
    while (ModemCommand(command, tryMs) != 0)
        if (GetTickCount64() - first > totalMs) return false;
    return true;
}

bool TDataModemHandler::InitPort(DWORD ms) {
    if (!TPortHandler::InitPort(ms)) return false;
    // After DTR and the settle pause, the answer profile is sent until OK, but its outcome does
    // not change the return value: InitPort succeeds once the port is open.
    m_Port.EscapeCommFunction(SETDTR);
    // A handler on its way out leaves the modem as it is.
    if (PauseUnlessStopped(kDtrSettleMs)) ModemCommandUntilOK(kAnswerProfile, 250, 3000);
    // Whatever the modem sent during setup is dropped, so the first read after InitPort starts
    // empty.
    m_Port.FlushInput();
    return true;
}

bool TDataModemHandler::DialAlarm(const CString& number, int cycle, int cycles) {
    if (number.IsEmpty()) return false;
    if (!IsDialString(number)) {
        // A stored number with other text would make the modem run it: it is not dialled.
        Report.Warning(L"%s a phone number holds characters that are not dial characters; not dialled.",
                       GetPortName());
        return false;
    }
    // Dialling goes on only while alert 0 is still raised, so numbers left after another port has
    // delivered and the alert was cleared are not called. LockPort waits without limit.
    if (!BXP.InAlert(0) || ShouldStop() || !LockPort(INFINITE)) return false;
    Report.Debug(L"Dialing Alarm (%d/%d) on %s to %s.", cycle, cycles, GetMoniker(), number);
    bool result = false;
    // A failed result code ends the attempt with false. Otherwise the far end is probed: a BXP
    // peer gets an Alarm message, and anything else gets a text report.
    if (!IsFailedCall(ModemCommand(L"ATDT" + number, DialMs))) {
        if (DetectBXP())
            result = SendBXPData(static_cast<int>(TProtoOpcode::Alarm));
        else
            result = SendTextReport(true);
    }
    // The port is unlocked on every path once the lock was taken.
    UnlockPort(false);
    return result;
}

// Each cycle tries the ten numbers in order and stops at the first dial that returns true. Every
// cycle ends with a RedialDelay wait, the last one included. Example: NumRedials 3 with numbers 1
// and 2 set gives up to six dials and three waits. NumRedials 0 makes no call.
bool TPortHandler::AlarmCycles(const std::function<bool(const CString&, int, int)>& dial) {
    const int cycles = m_pSetup->NumRedials.AsInteger();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        if (ShouldStop()) return false;
        for (int i = 0; i < 10; ++i)
            if (dial(m_pSetup->PhoneNumber(i).AsCString(), cycle, cycles)) return true;
        if (!PauseUnlessStopped(StrToMS(m_pSetup->RedialDelay.AsCString().GetString()))) return false;
    }
    // Reached only when every cycle failed. A successful dial returns earlier and leaves the last
    // alarm time as it was.
    m_tLastAlarm = TTime::GetCurrentTime().GetTicks();
    return false;
}

bool TDataModemHandler::SendAlarm() {
    TActivity activity(*this, L"Send Alarm");
    TPipeUse use(*this);
    // DialAlarm is the dial step, so the redial cycles shared by the handlers drive this handler's
    // modem dialling.
    return AlarmCycles([this](const CString& number, int cycle, int cycles) {
        return DialAlarm(number, cycle, cycles);
    });
}
