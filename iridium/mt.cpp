// Mobile-terminated (MT) messages and remote commands of the Iridium device: the message-check
// and ring-alert tasks, the ring-alert thread on the modem's carrier-detect line, the reading of
// an MT message, its lines run as commands (three words here, the rest on the station's command
// line under an internal login) and the replies sent back as mobile-originated messages.
#include <climits>
#include <cwchar>

#include "base/net/remoteclients.h"
#include "base/services/loginpasswords.h"
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "base/values/tokenizer.h"
#include "iridium/iridium.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/serial/serial.h"
#include "platform/text/errors.h"
#include "setup/setup.h"

namespace {

// The echo of "AT+SBDRB\r" and the length before the message; the checksum and the closing
// CR LF OK CR LF after it.
constexpr int kMTHead = 11;
constexpr int kMTExtra = 19;
constexpr DWORD kRetryWaitMs = 10000;
constexpr DWORD kRingAlertJoinMs = 3000;

std::vector<CString> SplitLines(const CString& message) {
    std::vector<CString> lines;
    CTokenizer pieces(message, L"\r\n");
    for (int i = 0; i < pieces.NumberOfTokens(); ++i) lines.push_back(pieces[i]);
    return lines;
}

void RemoveLeadingBang(CString& line) {
    if (!line.IsEmpty() && line[0] == L'!') line = line.Mid(1);
    line.Trim();
}

}  // namespace

// ---- reading ----

bool TIridium::ReadMTAnswer(const TData& answer, int n, CString& message, unsigned& received, unsigned& computed) {
    received = computed = 0;
    message.Empty();
    if (n < 0 || answer.GetLength() < n + kMTExtra) return false;
    const TData bytes(answer(kMTHead), n);
    received = (static_cast<unsigned char>(answer[kMTHead + n]) << 8) |
               static_cast<unsigned char>(answer[kMTHead + n + 1]);
    // Over every byte received: a zero inside a message is data, the text only ends there.
    computed = ComputeChecksum(bytes);
    std::wstring text;
    for (int i = 0; i < n && bytes[i] != 0; ++i) text += AnsiCharToWide(static_cast<unsigned char>(bytes[i]));
    message = CString(text.c_str());
    return received == computed;
}

bool TIridium::RemovePassword(CString& line, const CString& password) {
    const int n = password.GetLength();
    if (n == 0 || line.GetLength() < n || line.Left(n).CompareNoCase(password.GetString()) != 0) return false;
    line = line.Mid(n);
    return true;
}

bool TIridium::LoadMT(CString& message) {
    const CString name = GetFullName();
    if (!m_SerialPort.PutStr(CString(L"AT+SBDRB\r"))) {
        Report.Warning(L"%s LoadMT failed port write", name);
        return false;
    }
    const int n = m_SBDI.mtLength;
    TData answer(n + kMTExtra);
    if (m_SerialPort.Get(answer(), n + kMTExtra) != n + kMTExtra) {
        Report.Warning(L"%s LoadMT failed port read", name);
        return false;
    }
    unsigned received = 0, computed = 0;
    const bool good = ReadMTAnswer(answer, n, message, received, computed);
    // The lines shown without their passwords.
    const CString data = CString(DataPassword.AsCString()), setup = CString(SetupPassword.AsCString());
    CString shown;
    for (CString line : SplitLines(message)) {
        line.Trim();
        RemovePassword(line, data);
        RemovePassword(line, setup);
        if (!shown.IsEmpty()) shown += L"\r\n";
        shown += line;
    }
    Report.Debug(L"%s LoadMT = %s", name, Printable(shown));
    AddCounter(cntRx, n + kMTExtra);
    if (!good) {
        Report.Warning(L"%s LoadMT failed checksum, %u != %u", name, received, computed);
        return false;
    }
    m_SBDI.mtStatus = 0;
    AddCounter(cntMT, 1);
    m_tLastMT = TTime::GetCurrentTime();
    return true;
}

bool TIridium::ClearMT() { return ClearWith(L"AT+SBDD1", L"%s failed clearing MT buffer"); }

// ---- the tasks ----

bool TIridium::DoMsgCheck() {
    const CString name = GetFullName();
    Report.Debug(L"%s in msg check", name);
    const TTime scheduled = m_tNextTask.Get();
    if (TxRx(TData())) return true;
    int failures = 0;
    for (;;) {
        const EEvents e = CheckForEvent(kRetryWaitMs, false);
        if (e == evStop || e == evAlarm) {
            Report.Debug(L"%s aborting MsgCheck due to event", name);
            return false;
        }
        const TTimeSpan interval = SettingSpan(MsgInterval);
        if (interval <= 0) {
            Report.Debug(L"%s aborting MsgCheck, interval <= 0", name);
            return false;
        }
        if (Enabled.AsInteger() == 0) {
            Report.Debug(L"%s aborting MsgCheck, iridium disabled", name);
            return false;
        }
        TTime deadline = scheduled + interval.GetTotalMilliseconds();
        for (const TTime& t : {m_tNextSelfTimed.Get(), m_tNextPwrOn.Get(), m_tNextPwrOff.Get()})
            if (t.GetTicks() != 0 && t < deadline) deadline = t;
        if (MSTil(deadline) < kRetryWaitMs) {
            Report.Warning(L"%s aborting MsgCheck, out of time", name);
            return false;
        }
        if (TxRx(TData())) return true;
        if (++failures % 30 == 0) Report.Warning(L"%s retrying MsgCheck, attempt # %d", name, failures);
    }
}

bool TIridium::DoRingAlert() {
    const CString name = GetFullName();
    Report.Debug(L"%s in ring alert", name);
    if (TxRx(TData())) return true;
    int failures = 0;
    for (;;) {
        const EEvents e = CheckForEvent(kRetryWaitMs, true);
        if (e == evStop || e == evAlarm) {
            Report.Debug(L"%s aborting ring alert due to event", name);
            return false;
        }
        if (Enabled.AsInteger() == 0) {
            Report.Debug(L"%s aborting ring alert, iridium disabled", name);
            return false;
        }
        if (TxRx(TData())) return true;
        if (++failures % 30 == 0) Report.Warning(L"%s retrying ring alert, attempt # %d", name, failures);
    }
}

// ---- ring alerts ----

bool TIridium::EnableRingAlerts(bool enable) {
    const CString name = GetFullName();
    Report.Debug(L"%s %s ring alerts", name, enable ? L"Enabling" : L"Disabling");
    // A second start would leave a thread and a session behind; a second stop would end a
    // session that another holds.
    if (enable == m_bRingAlertsOn.load()) return true;
    if (enable) {
        if (!StartSession()) return false;
        m_bEndRingAlerts = false;
        m_hRingAlertThread.reset(StartWorkerThread(&TIridium::RingAlertMain, this, THREAD_PRIORITY_NORMAL));
        m_bRingAlertsOn = true;
        return true;
    }
    if (GetSessionCount() < 1) {
        Report.Debug(L"%s unexpected failed session start!", name);
        m_hRingAlertThread.reset();
        m_bRingAlertsOn = false;
        return true;
    }
    m_bEndRingAlerts = true;
    if (m_hRingAlertThread) {
        // A cleared mask ends a pending wait; cleared again until the thread has gone, so that a
        // thread between two waits cannot arm the line once more and wait on.
        const DWORD t0 = GetTickCount();
        DWORD waited = WAIT_TIMEOUT;
        for (;;) {
            m_SerialPort.SetCommMask(0);
            const DWORD spent = GetTickCount() - t0;
            if (spent >= kRingAlertJoinMs) break;
            const DWORD slice = kRingAlertJoinMs - spent < 100 ? kRingAlertJoinMs - spent : 100;
            waited = WaitForSingleObject(m_hRingAlertThread.get(), slice);
            if (waited != WAIT_TIMEOUT) break;
        }
        if (waited != WAIT_OBJECT_0)
            Report.Warning(L"%s wait for ring alerts failed. Code %d", name, static_cast<int>(waited));
    }
    m_hRingAlertThread.reset();
    EndSession();
    m_bRingAlertsOn = false;
    return true;
}

DWORD TIridium::RingAlertMain(LPVOID self) {
    TIridium& d = *static_cast<TIridium*>(self);
    Report.Debug(L"%s in thread waiting on ring alerts", d.GetFullName());
    while (d.WaitForRingAlert()) {
    }
    return 0;
}

bool TIridium::WaitForRingAlert() {
    const CString name = GetFullName();
    if (m_bEndRingAlerts) return false;
    if (!m_SerialPort.SetCommMask(EV_RLSD)) {
        Report.Debug(L"%s SetCommMask() failed, %d", name, static_cast<int>(GetLastError()));
        return false;
    }
    ULONG events = 0;
    if (!m_SerialPort.WaitCommEvent(&events)) {
        Report.Debug(L"%s WaitCommEvent() failed, %d", name, static_cast<int>(GetLastError()));
        return false;
    }
    m_SerialPort.SetCommMask(0);
    if (events & EV_RLSD) {
        // Either edge of the line is a call from the network.
        if (WaitForSingleObject(m_hRingAlert.get(), 0) != WAIT_OBJECT_0) {
            Report.Debug(L"%s signaling ring alert", name);
            SetEvent(m_hRingAlert.get());
        }
        return true;
    }
    Report.Debug(L"%s WaitCommEvent() unexpected event, %04x", name, static_cast<unsigned>(events));
    return false;
}

// ---- commands ----

TIridium::EIridiumWord TIridium::FindIridiumWord(const CString& line, CString& argument) {
    CString copy = line;
    copy.Remove(L'!');
    copy.Trim();
    copy.MakeUpper();
    static const struct {
        const wchar_t* word;
        EIridiumWord id;
    } kWords[] = {{L"IRSE ", wordEpoch}, {L"IRSENXT ", wordNextEpoch}, {L"IRSMDB ", wordMaxDailyBytes}};
    for (const auto& w : kWords) {
        const int n = static_cast<int>(std::wcslen(w.word));
        if (copy.Left(n) == w.word) {
            argument = copy.Mid(n);
            return w.id;
        }
    }
    return wordNone;
}

bool TIridium::HandleIridiumCommand(const CString& line, CString& reply) {
    CString argument;
    const EIridiumWord word = FindIridiumWord(line, argument);
    if (word == wordNone) return false;
    const CString name = GetFullName();
    if (word == wordMaxDailyBytes) {
        const long n = std::wcstol(argument.GetString(), nullptr, 10);
        if (n < 1) {
            reply = L"IRSMDB must be > 0";
            Report.Debug(L"%s max daily bytes too small: %s", name, argument);
            return true;
        }
        const int bytes = n > INT_MAX ? INT_MAX : static_cast<int>(n);
        Report.Status(L"%s setting new max daily bytes = %d", name, bytes);
        MaxDailyBytes = bytes;
        Setup.SaveAsync();
        reply = L"OK";
        return true;
    }
    const bool next = word == wordNextEpoch;
    if (argument.GetLength() != 19 || !ValidateDateTime(argument.GetString())) {
        reply = L"unexpected format";
        Report.Debug(next ? L"New Iridium next epoch unexpected format: %s" : L"New Iridium epoch unexpected format: %s",
                     argument);
        return true;
    }
    const TTime time = StrToTime(argument.GetString());
    Report.Status(next ? L"New Iridium next epoch received = %s" : L"New Iridium epoch received = %s",
                  time.FormatDateTime());
    // Values that cannot be read count as zero.
    TTime epoch, nextEpoch;
    DWORD count = 0;
    GetEpochVars(epoch, count, nextEpoch);
    if (next) {
        SetEpochVars(epoch, count, time);
    } else {
        SetEpochVars(time, count, nextEpoch);
        // The next session sets the clock from the new epoch.
        m_tLastTimeSync = TTime();
    }
    reply = L"OK";
    return true;
}

int TIridium::RunStationCommand(const CString& line, const CString& user, CString& reply, int largest,
                                unsigned long firstMs) {
    // The secret is read at every login: a changed one is used at once.
    return ::TelnetCommand(line, user, GetInternalLoginPassword(EInternalLogin::Iridium), reply, largest, firstMs, 100,
                           false);
}

int TIridium::TelnetCommand(CString& line, CString& reply, int largest, unsigned long firstMs) {
    // Each level opens only to its own non-empty password.
    const bool setup = RemovePassword(line, CString(SetupPassword.AsCString()));
    const bool data = RemovePassword(line, CString(DataPassword.AsCString()));
    line.Trim();
    RemoveLeadingBang(line);
    // Quiet on the command line: the output is the command's reply alone.
    line = L"!" + line + L"\r";
    CString argument;
    // The words move the station clock or change the setup: setup rights only.
    const bool word = FindIridiumWord(line, argument) != wordNone;
    if (!setup && (!data || word)) {
        Report.Warning(L"%s received command failed authorization", GetFullName());
        return -3;
    }
    if (HandleIridiumCommand(line, reply)) return 0;
    CString user;
    user.Format(setup ? L"IridiumSetup%d" : L"IridiumData%d", Port.AsInteger());
    const int result = RunStationCommand(line, user, reply, largest, firstMs);
    // The end mark of a quiet line's output is no part of the reply.
    reply.Remove(L'\x03');
    return result;
}

void TIridium::ProcessMT(CString& message) {
    const CString name = GetFullName();
    // A message that a reply's session fetches runs before the history line of the command
    // whose reply fetched it, as a nested call would, without the nesting.
    struct Pending {
        std::vector<CString> lines;
        size_t next = 0;
        bool open = false;  // the last line awaits its history line
        CString shown;
    };
    std::vector<Pending> stack;
    const auto push = [&stack](const CString& m) {
        Pending p;
        p.lines = SplitLines(m);
        stack.push_back(std::move(p));
    };
    push(message);
    while (!stack.empty()) {
        Pending& top = stack.back();
        if (top.open) {
            top.open = false;
            AddCmdHistory(top.shown + L" - " + TTime::GetCurrentTime().FormatDateTime());
            continue;
        }
        if (top.next >= top.lines.size()) {
            stack.pop_back();
            continue;
        }
        CString line = top.lines[top.next++];
        line.Trim();
        if (line.IsEmpty()) continue;
        CString shown = line;
        RemovePassword(shown, CString(DataPassword.AsCString()));
        RemovePassword(shown, CString(SetupPassword.AsCString()));
        RemoveLeadingBang(shown);
        RemoveLeadingBang(shown);
        Report.Status(L"%s: processing cmd = %s", name, shown);
        CString reply;
        std::vector<CString> fetched;
        if (TelnetCommand(line, reply, INT_MAX, 5000) != 0) {
            shown += L" (fail)";
        } else if (!SendReply(reply, fetched)) {
            Report.Warning(L"%s failed sending response to received command", name);
            shown += L" (response tx failure)";
        }
        top.shown = shown;
        top.open = true;
        // The first fetched runs first.
        for (auto m = fetched.rbegin(); m != fetched.rend(); ++m) push(*m);
    }
}

bool TIridium::DoCmdResp(CString& reply) {
    std::vector<CString> fetched;
    const bool result = SendReply(reply, fetched);
    for (CString& m : fetched) ProcessMT(m);
    return result;
}

bool TIridium::SendReply(const CString& reply, std::vector<CString>& fetched) {
    const CString name = GetFullName();
    if (reply.GetLength() >= MAX_MO_BUFFER) AdvanceSequence();
    const TData bytes(reply);
    int offset = 0, committed = 0, attempts = 0;
    DWORD wait = 0;
    bool result = false;
    while (CheckForEvent(wait, false) != evStop) {
        if (Enabled.AsInteger() == 0) {
            Report.Debug(L"%s aborting cmd resp tx, iridium disabled", name);
            return result;
        }
        const TData packet = Packetize(bytes, 6, m_nSequence.load(), offset, IncludeHeader.AsInteger() != 0,
                                       IncludeStationName.AsInteger() != 0);
        if (packet.IsEmpty()) {
            Report.Debug(L"%s exiting cmd resp tx, no more data", name);
            return result;
        }
        result = Session(packet, &fetched);
        if (result) {
            committed = offset;
            wait = 0;
            continue;
        }
        // The packet is built again from the last one that went.
        offset = committed;
        wait = static_cast<DWORD>(Random(30000, false));
        Report.Debug(L"%s sleeping %d ms before next cmd resp tx attempt", name, static_cast<int>(wait));
        if (++attempts % 10 == 0) Report.Warning(L"%s cmd resp retry attempt # = %d", name, attempts);
    }
    Report.Debug(L"%s aborting cmd resp tx, app stop", name);
    return result;
}
