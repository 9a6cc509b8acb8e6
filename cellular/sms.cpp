// The SMS service: sessions on the SMS channel, reading and answering messages, sending texts
// and lending the port.
#include "cellular/sms.h"

#include <string>

#include "base/net/remoteclients.h"
#include "base/services/loginpasswords.h"
#include "base/services/report.h"
#include "cellular/gprs.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"

namespace {

// Wait returns this when the stop did not come; Abort compares against it.
constexpr DWORD kWaitTimeout = 258;
constexpr ULONG kSmsEvents = 505;  // receive character, CTS, DSR, RLSD, break, line error, ring
// The most body bytes read from one message; a longer message is cut to this many.
constexpr int kMaxBody = 160;
// The receive history keeps this many lines.
constexpr int kLastRxEntries = 6;

// Selectors for Setting; each reads one property of the device.
enum { kSetupPassword, kSetupList, kDataPassword, kDataList, kModemPin, kModemType, kShoulderTap };

bool StartsWith(const CString& text, const wchar_t* prefix) { return text.Find(prefix) == 0; }
// Unsigned subtraction keeps the elapsed time right across a wrap of the tick count.
DWORD Since(DWORD start) { return GetTickCount() - start; }

// The worker of one authorised message; it owns its texts and goes when its step ends.
struct TSMSCommandThread {
    TSMS* sms;
    CString batch, user, password, sender, replies;
    // The thread owns the object: it runs the command through TSMS and deletes itself, and
    // DoCommand lowers m_nWorkers, which the TSMS destructor waits on.
    static DWORD Main(LPVOID p) {
        TSMSCommandThread* self = static_cast<TSMSCommandThread*>(p);
        self->sms->DoCommand(self->batch, self->user, self->password, self->sender, self->replies);
        delete self;
        return 0;
    }
};

}  // namespace

TSMS::TSMS(int port) : TModem(CString()), m_nPort(port) {
    Report.Debug(L"Creating %s", GetFullName());
    m_strState = L"Stopped";
    // m_hNoSharers starts signalled because no sharer exists yet, and m_hSession starts unset
    // until a session opens.
    m_hPortLock.reset(CreateMutex(nullptr, FALSE, nullptr));
    m_hStop.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    m_hSession.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    m_hNoSharers.reset(CreateEvent(nullptr, TRUE, TRUE, nullptr));
    SetTimeout(30000);
}

TSMS::~TSMS() {
    Report.Debug(L"Destroying %s", GetFullName());
    // This blocks until the service thread ends, so an active stop hold delays destruction by up
    // to StopHoldLimitMs.
    SignalStop();
    WaitForStop(INFINITE);
    // The workers answer through this object.
    while (m_nWorkers.load() > 0) Sleep(10);
}

CString TSMS::GetMoniker() {
    CString s;
    s.Format(L"%s%d:", GetAbbrev(), m_nPort);
    return s;
}

CString TSMS::GetFullName() {
    CString s;
    s.Format(L"SMS COM%d:", m_nPort);
    return s;
}

void TSMS::SetState(const CString& state) {
    TCriticalLock g(m_csState);
    m_strState = state;
}

CString TSMS::GetShortStatus() {
    TCriticalLock g(m_csState);
    return m_strState;
}

CString TSMS::GetState() {
    TCriticalLock g(m_csState);
    // The SIM status loses its +CPIN: prefix, so state Standby with +CPIN: SIM PIN reads as
    // Standby (SIM PIN).
    CString s = m_strState;
    if (!m_strSIMStatus.IsEmpty()) {
        CString sim = m_strSIMStatus;
        sim.Replace(L"+CPIN: ", L"");
        s += L" (" + sim + L")";
    }
    return s;
}

CString TSMS::GetLongStatus() {
    CString s;
    s.Format(L"%s %s\r\n", GetMoniker(), GetShortStatus());
    return s;
}

bool TSMS::IsRunning() {
    const CString s = GetShortStatus();
    // Any state other than Stopping and Stopped counts as running, Starting included.
    return s != L"Stopping" && s != L"Stopped";
}

CString TSMS::Setting(int which) {
    // Without a device every setting reads empty, so no level can be authorised and RING is
    // ignored.
    if (!m_pDevice) return CString();
    switch (which) {
        case kSetupPassword: return m_pDevice->SetupPassword.AsCString();
        case kSetupList: return m_pDevice->SetupUserList.AsCString();
        case kDataPassword: return m_pDevice->DataPassword.AsCString();
        case kDataList: return m_pDevice->DataUserList.AsCString();
        case kModemPin: return m_pDevice->ModemPin.AsCString();
        case kModemType: {
            CString s;
            s.Format(L"%d", m_pDevice->ModemType.AsInteger());
            return s;
        }
        case kShoulderTap: return m_pDevice->CSDShoulderTap.AsInteger() != 0 ? L"1" : L"0";
    }
    return CString();
}

// A ModemType setting of 2 makes the connection checks ignore DSR.
bool TSMS::IgnoreDSR() { return Setting(kModemType) == L"2"; }

// ---- lifecycle ----

DWORD TSMS::ThreadMain(LPVOID p) {
    TSMS* self = static_cast<TSMS*>(p);
    // The state becomes Stopped only after Run returns, so IsRunning stays true until then.
    self->Run();
    Report.Debug(L"%s stopped", self->GetFullName());
    self->SetState(L"Stopped");
    return 0;
}

void TSMS::SignalStart() {
    // A running thread is left as it is; a new start clears the stop flag and event before the
    // thread begins.
    if (!IsStopped()) return;
    Report.Debug(L"%s signaling start", GetFullName());
    m_bStopAsked = false;
    ResetEvent(m_hStop.get());
    m_hThread.reset(StartWorkerThread(&TSMS::ThreadMain, this, THREAD_PRIORITY_NORMAL));
}

void TSMS::Wake() {
    // The mask change ends a wait in progress; a wait not yet begun sees the flag or fails on
    // the empty mask.
    if (m_bSessionOpen.load()) SetCommMask(0);
}

void TSMS::SignalStop() {
    // The flag and event are set before Wake so that a wait it ends sees the stop.
    m_bStopAsked = true;
    SetEvent(m_hStop.get());
    Wake();
}

bool TSMS::WaitForStop(DWORD ms) {
    Report.Debug(L"%s waiting for stop", GetFullName());
    // A thread that was never started counts as stopped.
    if (!m_hThread) return true;
    return WaitForSingleObject(m_hThread.get(), ms) == WAIT_OBJECT_0;
}

bool TSMS::IsStopped() { return !m_hThread || WaitForSingleObject(m_hThread.get(), 0) == WAIT_OBJECT_0; }

void TSMS::SetStopHold(bool hold) {
    // The hold's start time is set before the flag, so HoldActive never pairs a set flag with an
    // old time.
    if (hold) m_dwStopHoldSince = GetTickCount();
    m_bStopHold = hold;
}

bool TSMS::HoldActive() const { return m_bStopHold.load() && Since(m_dwStopHoldSince.load()) < StopHoldLimitMs; }

// Returns kWaitTimeout when the stop is not signalled within ms, and 0 when it is and no hold is
// active. With a hold active it polls in steps of up to 100 ms: with the stop already set and ms
// 250, it sleeps 100, 100 and 50 ms and then times out.
DWORD TSMS::Wait(DWORD ms) {
    const DWORD start = GetTickCount();
    if (WaitForSingleObject(m_hStop.get(), ms) != WAIT_OBJECT_0) return kWaitTimeout;
    for (;;) {
        // A hold is bounded so that a notification that never goes out cannot keep the
        // service (and the device's power-off) waiting.
        if (!HoldActive()) return 0;
        const DWORD spent = Since(start);
        if (ms != INFINITE && spent >= ms) return kWaitTimeout;
        DWORD step = 100;
        if (ms != INFINITE && ms - spent < step) step = ms - spent;
        Sleep(step);
    }
}

// True only for a stop with no hold active.
bool TSMS::Abort(DWORD ms) { return Wait(ms) != kWaitTimeout; }

bool TSMS::WaitForConnect(DWORD ms) {
    HANDLE h[2] = {m_hStop.get(), m_hSession.get()};
    // True only when the session event is signalled; a stop or a timeout gives false.
    return WaitForMultipleObjects(2, h, FALSE, ms) == WAIT_OBJECT_0 + 1;
}

// ---- the thread ----

void TSMS::Run() {
    // The thread holds the port lock for its whole run and gives it up only in RunSession's
    // hand-over and at its end.
    WaitForSingleObject(m_hPortLock.get(), INFINITE);
    // A stop within the first 5 s skips every session.
    if (Wait(5000) != 0) {
        for (;;) {
            if (!m_bSessionOpen.load()) {
                Report.Debug(L"%s starting", GetFullName());
                SetState(L"Starting");
                if (!StartSession()) {
                    Report.Warning(L"%s failed startup", GetFullName());
                } else {
                    Report.Debug(L"%s running", GetFullName());
                    SetState(L"Standby");
                    // On the first session StartSession has sent AT+CMGD=1,4, so stored messages
                    // are read here only from the second session on.
                    if (m_bFirstSession)
                        m_bFirstSession = false;
                    else
                        ProcessIncomingSMS();
                    // A failed session is closed and the device is asked to reconnect; the loop
                    // opens a new session after the next 5 s wait.
                    if (!RunSession()) {
                        EndSession();
                        if (m_hReconnect) SetEvent(m_hReconnect);
                    }
                }
            }
            // Wait returns 0 only on a stop with no hold, which ends the loop.
            if (Wait(5000) == 0) break;
        }
    }
    Report.Debug(L"%s stopping", GetFullName());
    SetState(L"Stopping");
    if (m_bSessionOpen.load()) EndSession();
    ReleaseMutex(m_hPortLock.get());
}

bool TSMS::RunSession() {
    // rearm tells whether the comm mask must be set again before the next wait.
    bool rearm = true;
    while (!Abort(0)) {
        if (!m_bIndicationsOn) {
            // AT+CNMI=2,1 turns on the modem's new-message indications, which arrive as +CMTI:
            // lines for ParseCommand.
            if (HayesRetry(L"AT+CNMI=2,1", 3, 5000) != L"OK") return false;
            m_bIndicationsOn = true;
        }
        SetState(L"Standby");
        if (m_nShareRequests.load() == 0 && m_bStopAsked.load() && HoldActive()) {
            // A stop held off: the port is watched by turns until the hold ends.
            Sleep(100);
        } else if (m_nShareRequests.load() == 0) {
            if (rearm && !SetCommMask(kSmsEvents)) return false;
            ULONG mask = 0;
            bool woken = Woken();
            if (!woken) {
                if (!WaitCommEvent(&mask)) {
                    // A mask emptied by a waker between the check and the wait.
                    if (!Woken()) return false;
                    mask = 0;
                }
            }
            // A wait that returned an event keeps the mask; one ended by Wake, or by a mask
            // emptied before it began, needs the mask set again.
            rearm = mask == 0;
        }
        ULONG status = 0;
        if (!GetCommModemStatus(&status)) return false;
        // A lost modem connection ends the session with false, so Run reconnects.
        if (!IsConnected(IgnoreDSR())) return false;
        if (status & MS_RING_ON) Report.Debug(L"%s Detected RING signal from the modem", GetFullName());
        while (NumberBytesInputBuffer() > 0 && !Abort(0)) ParseCommand(HayesCommand(CString(), 5000));
        // Without sharers the loop goes back to waiting; with sharers, indications are turned off
        // before the port is lent.
        if (m_nShareRequests.load() == 0) continue;
        if (m_bIndicationsOn) {
            const CString reply = HayesRetry(L"AT+CNMI=0", 3, 5000);
            // A reply other than OK may be an indication that crossed the command; it is parsed,
            // and the hand-over is tried again after 1 s.
            if (reply != L"OK") {
                ParseCommand(reply);
                Wait(1000);
                rearm = true;
                continue;
            }
            m_bIndicationsOn = false;
        }
        // The hand-over: the lock goes to the sharers and comes back when the last is gone.
        ReleaseMutex(m_hPortLock.get());
        HANDLE h[2] = {m_hStop.get(), m_hNoSharers.get()};
        // The lock is taken back only once the last sharer is gone or a stop comes.
        WaitForMultipleObjects(2, h, FALSE, INFINITE);
        WaitForSingleObject(m_hPortLock.get(), INFINITE);
        rearm = true;
    }
    return true;
}

bool TSMS::StartSession() {
    Report.Debug(L"%s starting session", GetFullName());
    const CString moniker = GetMoniker();
    SetCommPort(moniker.GetString());
    SetConfiguration(115200, 8, 0, 0, 1);
    SetTimeout(30000);
    // Up to five tries, 1 s apart, each cut short by a stop.
    for (int attempt = 1; attempt <= 5 && !Abort(0); ++attempt) {
        if (!OpenComm()) {
            Report.Error(L"%s Failed opening port", GetFullName());
        } else {
            // DTR is raised and stale input dropped before the modem is checked.
            EscapeCommFunction(SETDTR);
            Sleep(100);
            FlushInput();
            CString sim;
            bool ok = false;
            if (!IsConnected(IgnoreDSR())) {
                Report.Error(L"%s Modem does not appear to be connected", GetFullName());
            } else if (!InitModem(false, Setting(kModemPin), sim, false)) {
                if (!sim.IsEmpty())
                    Report.Error(L"%s Cannot access SIM: %s", GetFullName(), sim);
                else
                    Report.Error(L"%s Unable to initialize modem", GetFullName());
            } else {
                ok = true;
            }
            {
                // The SIM status is stored on success or failure, so GetState shows why a start
                // failed.
                TCriticalLock g(m_csState);
                m_strSIMStatus = sim;
            }
            if (ok) {
                // The first session clears the message store with delete flag 4 of AT+CMGD.
                if (m_bFirstSession) HayesRetry(L"AT+CMGD=1,4", 3, 5000);
                int strength = 0, quality = 0;
                if (GetSignalStrengthAndQuality(strength, quality)) {
                    SignalStrength = strength;
                    SignalQuality = quality;
                }
                SetState(L"On");
                // Indications start off and RunSession turns them on; the session event releases
                // WaitForConnect in sharers.
                m_bIndicationsOn = false;
                m_bSessionOpen = true;
                SetEvent(m_hSession.get());
                return true;
            }
            CloseComm();
        }
        if (Abort(1000)) break;
        Report.Debug(L"%s Retrying StartSession()", GetFullName());
    }
    return false;
}

void TSMS::EndSession() {
    Report.Debug(L"%s ending session", GetFullName());
    SetState(L"Standby");
    // Indications are turned off before the port closes, and the session event is reset so sharers
    // wait for the next session.
    if (m_bIndicationsOn) HayesCommand(L"AT+CNMI=0", 5000);
    m_bIndicationsOn = false;
    ResetEvent(m_hSession.get());
    m_bSessionOpen = false;
    CloseComm();
}

bool TSMS::ParseCommand(const CString& line) {
    if (line == L"RING") {
        SetState(L"Ring");
        if (Setting(kShoulderTap) != L"1") {
            Report.Debug(L"%s Ignoring RING message from the modem (CSDShoulderTap is OFF)", GetFullName());
            return false;
        }
        // A RING within 60 s of the last handled one is ignored; 15000 ms after it, for example,
        // the log says 46 more seconds.
        const DWORD elapsed = GetTickCount() - m_dwLastRing;
        if (elapsed <= 60000) {
            Report.Debug(L"%s Ignoring RING messages from the modem for %d more seconds", GetFullName(),
                         61 - static_cast<int>(elapsed / 1000));
            return false;
        }
        Report.Status(L"%s Handling RING message from the modem", GetFullName());
        CString reply;
        // A handled RING becomes an STAP command to the device at the setup level, the same flag
        // ProcessIncomingSMS passes for setup users.
        if (m_pDevice) m_pDevice->SMSCommand(L"STAP", L"CSD RING", reply, true);
        m_dwLastRing = GetTickCount();
        return false;
    }
    if (StartsWith(line, L"+CMTI: ")) {
        // Indications are turned off before the messages are read so none mixes into the replies;
        // RunSession turns them on again at its next pass.
        HayesCommand(L"AT+CNMI=0", 5000);
        m_bIndicationsOn = false;
        ProcessIncomingSMS();
        return false;
    }
    if (!line.IsEmpty() && line != L"OK") Report.Debug(L"%s Unhandled modem response: %s", GetFullName(), line);
    return false;
}

// ---- reading ----

bool TSMS::ReadHeader(const CString& reply, CString& sender, CString& time, int& length) {
    // Reads the sender, the first eight characters of the time and the body length from fields of
    // a +CMGR: header; any other reply gives false.
    if (!StartsWith(reply, L"+CMGR: ")) return false;
    const CString header = reply.Mid(7);
    sender = ExtractCsv(header, 2);
    time = ExtractCsv(header, 5).Left(8);
    length = _wtoi(ExtractCsv(header, 12).GetString());
    return true;
}

std::vector<CString> TSMS::SplitBody(const std::string& body) {
    std::vector<CString> lines;
    std::wstring line;
    auto flush = [&] {
        if (!line.empty()) lines.emplace_back(line.c_str());
        line.clear();
    };
    // Each CR or LF ends a line, only bytes 32 to 126 are kept, and empty lines are dropped; for
    // example abc CR LF CR LF d, byte 1, e gives abc and de.
    for (char c : body) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b == '\r' || b == '\n')
            flush();
        else if (b >= 32 && b <= 126)
            line += static_cast<wchar_t>(b);
    }
    flush();
    return lines;
}

// Keeps only digits, plus commas in a list, and drops any 0 or 1 digits at the start of each
// number. For example, +1 (604) 555-0100 and 1-604-555-0100 both give 6045550100, and 011 44 20
// gives 4420.
CString TSMS::NormalizeNumbers(const CString& numbers, bool list) {
    CString out;
    bool start = true;
    for (int i = 0; i < numbers.GetLength(); ++i) {
        const wchar_t c = numbers[i];
        if (list && c == L',') {
            out += L',';
            start = true;
        } else if (c >= L'0' && c <= L'9') {
            if (start && (c == L'0' || c == L'1')) continue;
            start = false;
            out += c;
        }
    }
    return out;
}

// An empty normalised number never matches. Entries are compared whole: 6045550100 matches the
// list 6045550100,6045550101, but 604555 does not.
bool TSMS::NumberInList(const CString& number, const CString& list) {
    const CString n = NormalizeNumbers(number, false);
    if (n.IsEmpty()) return false;
    const CString l = NormalizeNumbers(list, true);
    int start = 0;
    for (;;) {
        const int comma = l.Find(L',', start);
        const CString entry = comma < 0 ? l.Mid(start) : l.Mid(start, comma - start);
        if (entry == n) return true;
        if (comma < 0) return false;
        start = comma + 1;
    }
}

// Setup is tried before Data, so a sender that passes both gets Setup. A level's password must
// begin the first line, compared without case, and its list, when set, must hold the sender. The
// password is then cut from the line and spaces trimmed: setup password abc with first line ABC
// status gives Setup and first line status.
TSMS::ELevel TSMS::Authorize(CString& first, const CString& sender, const CString& setupPassword,
                             const CString& setupList, const CString& dataPassword, const CString& dataList) {
    // A level with neither a password nor a list stays closed.
    auto check = [&](const CString& password, const CString& list) {
        if (password.IsEmpty() && list.IsEmpty()) return false;
        if (!password.IsEmpty()) {
            if (first.GetLength() < password.GetLength() ||
                first.Left(password.GetLength()).CompareNoCase(password.GetString()) != 0)
                return false;
        }
        if (!list.IsEmpty() && !NumberInList(sender, list)) return false;
        if (!password.IsEmpty()) first = first.Mid(password.GetLength());
        return true;
    };
    ELevel level = ELevel::None;
    if (check(setupPassword, setupList))
        level = ELevel::Setup;
    else if (check(dataPassword, dataList))
        level = ELevel::Data;
    if (level != ELevel::None) first.Trim(L" ");
    return level;
}

void TSMS::AddLastRx(const CString& line) {
    // At most six entries remain, the oldest going first; each new one carries m_strRxTime, the
    // time of the message being read.
    TCriticalLock g(m_csState);
    while (static_cast<int>(m_LastRx.size()) >= kLastRxEntries) m_LastRx.erase(m_LastRx.begin());
    m_LastRx.push_back(m_strRxTime + L": " + line);
}

void TSMS::GetLastRx(std::vector<CString>& lines) {
    TCriticalLock g(m_csState);
    lines = m_LastRx;
}

void TSMS::ClearCounts() {
    RxCount = 0;
    TxBytes = 0;
    RxBytes = 0;
    ErrorCount = 0;
}

void TSMS::ProcessIncomingSMS() {
    for (;;) {
        const CString list = HayesRetry(L"AT+CMGD=?", 3, 5000);
        // The reply lists the stored indexes, for example +CMGD: (3,5),(0-4). An empty list ()
        // ends the loop; otherwise the first index, 3 here, is read.
        if (!StartsWith(list, L"+CMGD: ") || list.Mid(7, 2) == L"()") return;
        const int index = _wtoi(list.Mid(8).GetString());
        if (index < 1) return;
        CString command;
        command.Format(L"AT+CMGR=%d", index);
        const CString reply = HayesRetry(command, 3, 5000);
        CString sender;
        int length = 0;
        // A message whose header cannot be read ends the pass without being deleted.
        if (!ReadHeader(reply, sender, m_strRxTime, length)) return;
        SetState(L"Incoming SMS");
        std::string body;
        if (length > 0) {
            // Up to kMaxBody bytes are read within 5 s in all, and a shorter read keeps what
            // arrived.
            const int want = length < kMaxBody ? length : kMaxBody;
            body.resize(static_cast<size_t>(want));
            int got = 0;
            const DWORD start = GetTickCount();
            while (got < want && Since(start) < 5000) {
                const int n = Get(&body[static_cast<size_t>(got)], want - got, 5000 - Since(start));
                if (n <= 0) break;
                got += n;
            }
            body.resize(static_cast<size_t>(got));
        }
        // The rest of the reply is drained, up to three lines of 100 ms each, so it does not reach
        // the next command.
        for (int i = 0; i < 3; ++i) {
            CString rest;
            if (!LineInput(rest, 100, 0) && rest.IsEmpty()) break;
        }
        std::vector<CString> lines = SplitBody(body);
        if (!lines.empty()) {
            const ELevel level = Authorize(lines[0], sender, Setting(kSetupPassword), Setting(kSetupList),
                                           Setting(kDataPassword), Setting(kDataList));
            CString batch, replies, user;
            if (level == ELevel::None) {
                // The first line usually holds a mistyped password: only its length is told.
                Report.Warning(L"%s: received command failed authorization: from %s, %d characters", GetFullName(),
                               sender, lines[0].GetLength());
            } else {
                user.Format(level == ELevel::Setup ? L"GPRSSetup%d" : L"GPRSData%d", m_nPort);
            }
            // Every line is counted and added to the history, a refused first line only as
            // (refused); lines of an unauthorised message run nothing.
            for (size_t i = 0; i < lines.size(); ++i) {
                const CString& line = lines[i];
                RxBytes += static_cast<uint32_t>(line.GetLength());
                AddLastRx(level == ELevel::None && i == 0 ? CString(L"(refused)") : line);
                if (level == ELevel::None) continue;
                Report.Debug(L"%s processing SMS: %s", GetFullName(), line);
                CString answer;
                // Commands the device answers itself go to the replies; every other line is queued
                // for the command line as ! line CR.
                if (m_pDevice && m_pDevice->SMSCommand(line, sender, answer, level == ELevel::Setup))
                    replies += answer;
                else
                    batch += L"!" + line + L"\r";
            }
            if (level != ELevel::None) {
                LastRxTime = TTime::GetCurrentTime();
                ++RxCount;
                // The worker runs the batch and sends the SMS off the service thread; m_nWorkers
                // is raised before the thread starts and lowered again when it cannot start.
                TSMSCommandThread* worker = new TSMSCommandThread{this, batch, user, CString(), sender, replies};
                worker->password.Empty();  // read at the login
                ++m_nWorkers;
                HANDLE h = StartWorkerThread(&TSMSCommandThread::Main, worker, THREAD_PRIORITY_NORMAL);
                if (h)
                    CloseHandle(h);
                else {
                    --m_nWorkers;
                    delete worker;
                }
            }
        }
        // Each message is deleted after it is handled, authorised or not, so the next pass reads
        // the next index.
        command.Format(L"AT+CMGD=%d", index);
        HayesRetry(command, 3, 5000);
    }
}

void TSMS::DoCommand(const CString& batch, const CString& user, const CString& password, const CString& sender,
                     const CString& replies) {
    CString output;
    if (!batch.IsEmpty()) {
        // An empty password uses the internal cellular login.
        const CString secret = password.IsEmpty() ? GetInternalLoginPassword(EInternalLogin::Cellular) : password;
        const int result = TelnetCommand(batch, user, secret, output, kMaxBody, 5000, 100, false);
        // A command line that does not answer leaves the sender with no reply at all, not even the
        // device's own answers.
        if (result != 0) {
            Report.Debug(L"%s command line did not answer (%d); no reply to %s", GetFullName(), result, sender);
            --m_nWorkers;
            return;
        }
        // Any \x03 characters are dropped from the output before it is sent.
        output.Remove(L'\x03');
    }
    // The device's answers come first, followed by the command line's output.
    SendSMS(sender, replies + output, 60000);
    --m_nWorkers;
}

// ---- sending ----

bool TSMS::IsPseudobinaryBC(const CString& text) {
    // True for B or C, then a digit, then only characters 63 to 126, with C also allowing . and +.
    // For example, B1?@A passes, B1 is too short, and A1xyz fails.
    if (text.GetLength() < 3) return false;
    const wchar_t kind = text[0];
    if ((kind != L'B' && kind != L'C') || text[1] < L'0' || text[1] > L'9') return false;
    for (int i = 2; i < text.GetLength(); ++i) {
        const wchar_t c = text[i];
        if (c >= 63 && c <= 126) continue;
        if (kind == L'C' && (c == L'.' || c == L'+')) continue;
        return false;
    }
    return true;
}

CString TSMS::MapPseudobinaryForGSM(const CString& text) {
    static const wchar_t kFrom[] = L"[\\]^`{|}~";
    static const wchar_t kTo[] = L"123456789";
    CString out = text;
    // From the third character on, each character of kFrom becomes the digit at the same place in
    // kTo, so B1[~ becomes B119.
    for (int i = 2; i < out.GetLength(); ++i)
        for (int k = 0; kFrom[k]; ++k)
            if (out[i] == kFrom[k]) out.SetAt(i, kTo[k]);
    return out;
}

// Drops ( ) - and spaces, then accepts only digits with an optional leading +, and anything else
// gives an empty string. For example, +1 (604) 555-0100 gives +16045550100, while + alone or
// 555-01x0 gives empty.
CString TSMS::DialableNumber(const CString& number) {
    CString n;
    for (int i = 0; i < number.GetLength(); ++i) {
        const wchar_t c = number[i];
        if (c == L'(' || c == L')' || c == L'-' || c == L' ') continue;
        n += c;
    }
    for (int i = 0; i < n.GetLength(); ++i) {
        const wchar_t c = n[i];
        if (c >= L'0' && c <= L'9') continue;
        if (c == L'+' && i == 0 && n.GetLength() > 1) continue;
        return CString();
    }
    return n;
}

CString TSMS::SafeBody(const CString& text) {
    CString t = text;
    // Line feeds are removed and trailing CRs cut, while other control characters and DEL become
    // spaces and inner CRs stay; a, tab, b, CR, LF gives a b.
    t.Remove(L'\n');
    while (!t.IsEmpty() && t[t.GetLength() - 1] == L'\r') t = t.Left(t.GetLength() - 1);
    for (int i = 0; i < t.GetLength(); ++i)
        if ((t[i] < 32 && t[i] != L'\r') || t[i] == 127) t.SetAt(i, L' ');
    return t;
}

bool TSMS::BeginShare(DWORD ms) {
    // A sharer first waits for an open session and then raises the count; the first sharer resets
    // m_hNoSharers, and Wake ends RunSession's wait so it gives up the lock.
    if (!WaitForConnect(ms)) {
        Report.Debug(L"%s timed out waiting %d ms for SMS port to startup", GetFullName(), static_cast<int>(ms));
        return false;
    }
    if (++m_nShareRequests == 1) ResetEvent(m_hNoSharers.get());
    Wake();
    if (WaitForSingleObject(m_hPortLock.get(), ms) == WAIT_OBJECT_0) {
        // Holding the lock is not enough: if the session closed meanwhile, the lock is given back
        // and the share fails.
        if (m_bSessionOpen.load()) return true;
        ReleaseMutex(m_hPortLock.get());
    }
    // On failure the count is lowered, and the last sharer out sets m_hNoSharers so RunSession can
    // take the lock again.
    if (--m_nShareRequests == 0) SetEvent(m_hNoSharers.get());
    Report.Debug(L"%s cannot access SMS port, it was shutdown", GetFullName());
    return false;
}

void TSMS::EndShare() {
    // The count is lowered before the lock is released; with the last sharer gone, RunSession
    // resumes.
    if (--m_nShareRequests == 0) SetEvent(m_hNoSharers.get());
    ReleaseMutex(m_hPortLock.get());
}

bool TSMS::SendSMS(const CString& recipients, const CString& raw, DWORD ms) {
    CString text = SafeBody(raw);
    if (IsPseudobinaryBC(text)) text = MapPseudobinaryForGSM(text);
    const std::string bytes = text.ToAnsi();
    int crs = 0;
    // The CR count enters the echo length that FlushEcho reads back after the body.
    for (char c : bytes) crs += c == '\r';
    bool confirmed = false, givenUp = false;
    // The modem's power use is held for the whole send and given back at the end, whether the
    // share succeeded or not.
    if (m_pDevice) m_pDevice->SwitchPower(true, false);
    if (BeginShare(ms)) {
        SetState(L"Sending SMS");
        int start = 0;
        for (;;) {
            const int comma = recipients.Find(L',', start);
            const CString field = comma < 0 ? recipients.Mid(start) : recipients.Mid(start, comma - start);
            CString bare = field;
            // Recipients are split at commas, and a field that is empty after removing ( ) - and
            // spaces ends the list, even if more follow.
            for (const wchar_t* c = L"()- "; *c; ++c) bare.Remove(*c);
            if (bare.IsEmpty()) break;
            const CString number = DialableNumber(bare);
            if (number.IsEmpty()) {
                Report.Warning(L"%s refuses to send SMS to a number that is not one: %d characters", GetFullName(),
                               bare.GetLength());
                givenUp = true;
            } else {
                // Up to three tries per number; after the > prompt the body is written, FlushEcho
                // reads back its length plus four per CR, and byte 26 ends the text.
                for (int attempt = 1; attempt <= 3; ++attempt) {
                    CString reply = HayesCommand(L"AT+CMGS=\"" + number + L"\"", 5000, 2);
                    if (reply == L"> ") {
                        Put(bytes.data(), static_cast<int>(bytes.size()));
                        FlushEcho(static_cast<int>(bytes.size()) + 4 * crs, 5000, 5000);
                        const unsigned char z = 26;
                        Put(&z, 1);
                        FlushEcho(1, 500, 200);
                        const CString result = HayesCommand(CString(), 60000);
                        // Only a +CMGS: result confirms the message; any other result still ends
                        // the tries for this number without giving it up.
                        if (StartsWith(result, L"+CMGS: ")) {
                            TxBytes += static_cast<uint32_t>(text.GetLength());
                            confirmed = true;
                        }
                        break;
                    }
                    reply += HayesCommand(CString(), 100);
                    Report.Status(L"%s failed to initiate SMS to %s, received %s", GetFullName(), number, reply);
                    // The bytes 27 and 13 are written after a failed prompt, and pending input is
                    // flushed before the next try.
                    const unsigned char cancel[2] = {27, 13};
                    Put(cancel, 2);
                    FlushEcho(0x7fffffff, 500, 200);
                    if (attempt == 3) {
                        ++ErrorCount;
                        givenUp = true;
                    }
                }
            }
            if (comma < 0) break;
            start = comma + 1;
        }
        EndShare();
    }
    if (m_pDevice) m_pDevice->SwitchPower(false, false);
    // True only when some message was confirmed and no recipient was given up; two numbers with
    // one sent and one refused as not dialable give false.
    return confirmed && !givenUp;
}
