/*
 * Builds and drives the front-panel diagnostic menu of one cellular device. Item indexes follow
 * the order items are added in BuildMenu, and UpdateItem and OnSetSubItem switch on the same
 * indexes. Manual sends and the signal monitor run on workers started through StartWorker, whose
 * handles the destructor joins. A manual worker leaves its result in m_strResult1/2 under
 * m_csResult and raises m_bResultPending; the next UpdateItem shows it and clears m_bBusy. The
 * monitor loop reads the device's SMS signal fields, which the poll worker refreshes about once
 * per second.
 */
#include "cellular/gprsdiagmenu.h"

#include <new>

#include "base/net/remoteclients.h"
#include "base/services/norvoapi.h"
#include "base/services/report.h"
#include "base/values/bxpdata.h"
#include "cellular/gprs.h"
#include "cellular/gprsstatusmenus.h"
#include "cellular/sms.h"
#include "frontpanel/displaylist.h"
#include "frontpanel/dorsel.h"
#include "platform/kernel/clock.h"
#include "telemetry/txserversmenu.h"

std::atomic<bool> g_signalBars{true};

namespace {

// Indexes 3 to 7 are the five status pages that BuildMenu adds between the task items and Signal
// Display, so these values must track that order.
enum EItems : int {
    itemModemStatus = 0,
    itemNextTask = 1,
    itemNextTaskTime = 2,
    itemSignalDisplay = 8,
    itemSignal = 9,
    itemTestTx = 10,
    itemSMS = 11,
    itemSMSList = 12,
    itemMail = 13,
    itemMailList = 14,
    itemPower = 15,
};

// Total length of one signal-monitor run; when it passes, MonitorSignal ends with TIMEOUT.
constexpr DWORD kMonitorMs = 120000;
constexpr DWORD kHintEveryMs = 4000;
constexpr DWORD kBeepMs = 200;
constexpr DWORD kRedrawMs = 800;
constexpr DWORD kPollMs = 1000;
// Output bit that Beep sets before a tone and clears after it.
constexpr DWORD kToneOutput = 1u << 24;
constexpr DWORD kSMSTimeoutMs = 60000;
constexpr const wchar_t* kBusy = L"Already performing a test. Please wait.";

// A key or system event ends the monitor; a time-out (or a bare redraw) does not.
bool EndsMonitor(EDisplayEvents event) { return event != TIMEOUT && event != EVENT_REFRESH; }

}  // namespace

// A manual transmission handed to its worker, which deletes it.
struct TGPRSDiagnosticMenu::TJob {
    // The order of the kinds indexes kLogs and kTitles in ManualThread.
    enum EKind { kTest, kMail, kSMS };
    TJob(EKind k, TGPRSDiagnosticMenu* m) : kind(k), menu(m) {}
    EKind kind;
    TGPRSDiagnosticMenu* menu;
    CString address;
    int port = 0;
    CString data;  // the test data, the mail text or the SMS text
    CString user;
    CString password;
    CString protocol;
    CString phone;
};

TGPRSDiagnosticMenu::TGPRSDiagnosticMenu(TGPRS& device) : TTelemetryDiagnosticMenu(device), m_GPRS(device) {
    // Waits for every worker, including the poll worker, whose loop ends once m_bMonitoring is
    // false. The handles are swapped out under the lock so the waits run without holding
    // m_csWorkers.
    SetAlwaysBuild(true);
}

TGPRSDiagnosticMenu::~TGPRSDiagnosticMenu() {
    m_bMonitoring = false;
    std::vector<HANDLE> workers;
    {
        std::lock_guard<std::mutex> g(m_csWorkers);
        workers.swap(m_Workers);
    }
    for (HANDLE h : workers) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
}

// ---- texts ----

CString TGPRSDiagnosticMenu::SignalBarsText(int dbm) {
    // Checks run strongest first: -60 gives 5 bars, -100 gives 2. Values from -111 to -113 fall
    // through to "0 bars:", and anything below -113 gives "N/A".
    if (dbm == 99) return L"No signal";
    if (dbm >= -50) return L"N/A";
    if (dbm >= -75) return L"5 bars: |||||";
    if (dbm >= -83) return L"4 bars: ||||";
    if (dbm >= -95) return L"3 bars: |||";
    if (dbm >= -105) return L"2 bars: ||";
    if (dbm >= -110) return L"1 bar:  |";
    if (dbm < -113) return L"N/A";
    return L"0 bars:";
}

DWORD TGPRSDiagnosticMenu::ToneFrequency(int dbm) {
    if (dbm >= 0) return 130;
    // Integer arithmetic: -82 dBm gives 31*2500/62 = 1250, plus 500, which is 1750 Hz.
    return static_cast<DWORD>((dbm + 113) * 2500 / 62 + 500);
}

CString TGPRSDiagnosticMenu::ShortenMailLine(const CString& line) {
    // Shortens only when the line is longer than 20 characters and has colons at 13 and 16, the
    // HH:MM:SS layout starting at index 11.
    if (line.GetLength() <= 20 || line.GetAt(13) != L':' || line.GetAt(16) != L':') return line;
    // Keeps HH:MM (index 11, length 5) and everything from index 19, the space after the seconds,
    // giving "HH:MM text".
    CString shorter = line.Mid(11, 5) + line.Mid(19);
    // After shortening, "Mail from: " would begin at index 6, just after "HH:MM ".
    if (shorter.Mid(6, 11) == L"Mail from: ") shorter = shorter.Left(6) + shorter.Mid(17);
    return shorter;
}

CString TGPRSDiagnosticMenu::SignalTitle() const {
    return g_signalBars ? L"Signal Strength" : L"Signal strgth, qual";
}

CString TGPRSDiagnosticMenu::SignalText(int dbm, int quality) const {
    if (g_signalBars) return SignalBarsText(dbm);
    CString text;
    text.Format(L"%d dBm, %2.1f%%", dbm, quality / 10.0);
    return text;
}

// ---- the menu ----

void TGPRSDiagnosticMenu::BuildMenu() {
    AddAuto(*new TAutoItem(L"Modem status", L"None", L""));
    AddAuto(*new TAutoItem(L"Next task", L"None", L""));
    AddAuto(*new TAutoItem(L"Next task time", L"None", L""));
    AddItem(*new TSelfTimedStatusMenu(m_GPRS));
    AddItem(*new TAlarmStatusMenu(m_GPRS));
    AddItem(*new TPowerStatusMenu(m_GPRS));
    AddItem(*new TGPRSStatusMenu(m_GPRS));
    AddItem(*new TSMSStatusMenu(m_GPRS));
    AddItem(*new TDisplayItem(L"Signal Display", g_signalBars ? L"Bars" : L"dBm", L"SET to Toggle"));
    AddAuto(*new TAutoItem(SignalTitle(), L"N/A", L"SET to Monitor"));
    AddAuto(*new TAutoItem(L"Send test tx", L"SET to send", L""));
    AddAuto(*new TAutoItem(L"Send SMS message", L"SET to send", L""));
    m_pSMSList = new TDisplayList(L"Last SMS message rx");
    m_pSMSList->m_bRightAction = true;
    AddItem(*m_pSMSList);
    AddAuto(*new TAutoItem(L"Send BXP mail", L"SET to send", L""));
    m_pMailList = new TDisplayList(L"Last BXP mail rx");
    m_pMailList->m_bRightAction = true;
    AddItem(*m_pMailList);
    AddAuto(*new TAutoItem(L"Turn power on", L"N/A", L"SET for ON"));
    // Fills every value once right away, so the items do not show their placeholders until the
    // first refresh.
    for (int i = 0; i < GetItemCount(); ++i) UpdateItem(i);
}

void TGPRSDiagnosticMenu::FillList(TDisplayList* list, const TStringArray& lines) {
    if (!list) return;
    if (lines.empty())
        list->Set(TStringArray{L"No messages"});
    else
        list->Set(lines);
}

void TGPRSDiagnosticMenu::UpdateItem(int index) {
    // The exchange shows a finished send's result only once. Clearing m_bBusy only here means a
    // new send stays refused until the menu refreshes after the worker ends.
    if (m_bResultPending.exchange(false)) {
        CString line1, line2;
        {
            std::lock_guard<std::mutex> g(m_csResult);
            line1 = m_strResult1;
            line2 = m_strResult2;
        }
        dorsel.Message(line1, line2);
        m_bBusy = false;
    }
    TDisplayItem* item = GetItem(index);
    if (!item) return;
    switch (index) {
        case itemModemStatus: item->m_strValue = m_GPRS.GetState(); break;
        case itemNextTask: item->m_strValue = TGPRS::TaskToStr(m_GPRS.GetTask()); break;
        case itemNextTaskTime: item->m_strValue = m_GPRS.GetNextTaskTime().FormatTimeDate(); break;
        case itemSignalDisplay: item->m_strValue = g_signalBars ? L"Bars" : L"dBm"; break;
        case itemSignal: {
            TSMS& sms = m_GPRS.GetSMS();
            const int dbm = sms.SignalStrength;
            item->m_strName = SignalTitle();
            // A strength of 0 means no reading has been stored yet.
            item->m_strValue = dbm == 0 ? CString(L"N/A") : SignalText(dbm, sms.SignalQuality);
            break;
        }
        case itemSMSList: {
            std::vector<CString> lines;
            m_GPRS.GetSMS().GetLastRx(lines);
            FillList(m_pSMSList, lines);
            break;
        }
        case itemMailList: {
            TStringArray mail, lines;
            if (GetRemoteMailBox(mail))
                for (const CString& line : mail) lines.push_back(ShortenMailLine(line));
            FillList(m_pMailList, lines);
            break;
        }
        case itemPower:
            // Remembers which action was offered, so that OnSetSubItem forces the same direction
            // the screen showed.
            m_bOfferPowerOn = !m_GPRS.IsScheduledOn();
            item->m_strName = m_bOfferPowerOn ? L"Turn power on" : L"Turn power off";
            item->m_strValue = m_GPRS.GetState();
            item->m_strHint = m_bOfferPowerOn ? L"SET for ON" : L"SET for OFF";
            break;
        default: break;
    }
}

EDisplayEvents TGPRSDiagnosticMenu::OnSetSubItem() {
    const int index = GetIndex();
    switch (index) {
        case itemSignalDisplay: g_signalBars = !g_signalBars; break;
        case itemSignal: {
            const EDisplayEvents event = MonitorSignal();
            // A system event ends the monitor and is passed up at once, without the refresh below.
            if (Dorsel::IsSystemEvent(event)) return event;
            break;
        }
        case itemTestTx:
        case itemMail: {
            int server = 0;
            if (!ChooseServer(server)) break;
            const bool mail =
                index == itemMail || CString(m_GPRS.TxProtocols.GetArray(server).AsCString()) == L"BXP";
            if (RefuseWhileBusy()) break;
            CString text;
            if (dorsel.EditString(text, mail ? L"Enter mail to send:" : L"Enter data to send:", nullptr) != SET)
                break;
            // An empty mail is allowed, but an empty test message is dropped.
            if (!mail && text.IsEmpty()) break;
            auto* job = new (std::nothrow) TJob(mail ? TJob::kMail : TJob::kTest, this);
            if (!job) break;
            job->address = CString(m_GPRS.TxIPAddresses.GetArray(server).AsCString());
            job->port = m_GPRS.TxIPPorts.GetArray(server).AsInteger();
            job->data = text;
            // A mail goes out as BXP with empty credentials in ManualThread, so only a test send
            // takes the server's password and protocol.
            if (!mail) {
                job->password = CString(m_GPRS.TxServerPasswords.GetArray(server).AsCString());
                job->protocol = CString(m_GPRS.TxProtocols.GetArray(server).AsCString());
            }
            StartManual(job);
            break;
        }
        case itemSMS: {
            if (RefuseWhileBusy()) break;
            // Field 1 of the SMS transmit list is the default number, which the user may edit.
            CString phone = TModem::ExtractCsv(CString(m_GPRS.SMSTxList.AsCString()), 1);
            if (dorsel.EditString(phone, L"Enter phone number:", nullptr) != SET) break;
            CString text;
            if (dorsel.EditString(text, L"Enter text message:", nullptr) != SET) break;
            auto* job = new (std::nothrow) TJob(TJob::kSMS, this);
            if (!job) break;
            job->data = text;
            job->phone = phone;
            StartManual(job);
            break;
        }
        case itemPower:
            if (m_bOfferPowerOn) {
                Report.Status(L"%s: user is forcing power on", m_GPRS.GetFullName().GetString());
                m_GPRS.SignalPowerOnEvent();
            } else {
                Report.Status(L"%s: user is forcing power off", m_GPRS.GetFullName().GetString());
                m_GPRS.SignalPowerOffEvent();
            }
            break;
        default: break;
    }
    // Refreshes the chosen item so a toggle or a power change shows before the base handler runs.
    UpdateItem(GetIndex());
    return TDisplayMenu::OnSetSubItem();
}

bool TGPRSDiagnosticMenu::ChooseServer(int& server) {
    server = 0;
    // Starts the selection at the first server; only SET counts as a choice.
    return dorsel.EditSelection(TTxServersMenu::ServerChoices(m_GPRS), server, L"Select server:", false) == SET;
}

bool TGPRSDiagnosticMenu::RefuseWhileBusy() {
    if (!m_bBusy) return false;
    dorsel.Message(kBusy, L"");
    return true;
}

// ---- the workers ----

void TGPRSDiagnosticMenu::StartWorker(LPTHREAD_START_ROUTINE start, void* param) {
    std::lock_guard<std::mutex> g(m_csWorkers);
    // Handles of workers that have ended go first.
    for (auto it = m_Workers.begin(); it != m_Workers.end();) {
        if (WaitForSingleObject(*it, 0) == WAIT_OBJECT_0) {
            CloseHandle(*it);
            it = m_Workers.erase(it);
        } else {
            ++it;
        }
    }
    HANDLE h = StartWorkerThread(start, param, THREAD_PRIORITY_NORMAL);
    // On a failed start the handle is not kept, and the job or the monitor flag is left as is.
    if (h) m_Workers.push_back(h);
}

void TGPRSDiagnosticMenu::StartManual(TJob* job) {
    // Busy is raised before the worker starts, so a second SET is refused, and any stale result is
    // discarded.
    m_bBusy = true;
    m_bResultPending = false;
    {
        std::lock_guard<std::mutex> g(m_csResult);
        m_strResult1.Empty();
    }
    StartWorker(&ManualThread, job);
}

DWORD TGPRSDiagnosticMenu::ManualThread(LPVOID param) {
    TJob* job = static_cast<TJob*>(param);
    TGPRSDiagnosticMenu& menu = *job->menu;
    TGPRS& device = menu.m_GPRS;
    static const wchar_t* const kLogs[] = {L"%s: manual send tx", L"%s: manual send BXP mail",
                                           L"%s: sending manual SMS"};
    static const wchar_t* const kTitles[] = {L"Send test message", L"Send BXP mail", L"Send SMS message"};
    Report.Status(kLogs[job->kind], device.GetFullName().GetString());
    // Powers the modem on around the send only and powers it off afterwards, whatever the outcome.
    device.SwitchPower(true, false);
    bool sent = false;
    switch (job->kind) {
        case TJob::kTest:
            sent = device.TxRx(job->address, job->port, TData(job->data), job->protocol, job->password, job->user,
                               true, false);
            break;
        case TJob::kMail: {
            TBXPData mail;
            mail.Write(TProtoOpcode::Mail);
            mail.Write(job->data.GetString());
            sent = device.TxRx(job->address, job->port, mail.Get(), L"BXP", L"", L"", true, false);
            break;
        }
        case TJob::kSMS: sent = device.SendSMS(job->phone, job->data, kSMSTimeoutMs); break;
    }
    device.SwitchPower(false, false);
    {
        std::lock_guard<std::mutex> g(menu.m_csResult);
        // The strings are written under the lock before the pending flag is raised, so UpdateItem
        // never sees the flag with half-written lines.
        menu.m_strResult1 = sent ? L"Message delivered." : L"Delivery failed. Check signal quality?";
        menu.m_strResult2 = kTitles[job->kind];
    }
    menu.m_bResultPending = true;
    // The worker owns the job and frees it here.
    delete job;
    return 0;
}

// ---- the signal monitor ----

bool TGPRSDiagnosticMenu::ReadSignal() {
    TSMS& sms = m_GPRS.GetSMS();
    // Gives up if the SMS service does not lend its port within one poll period.
    if (!sms.BeginShare(kPollMs)) return false;
    int strength = 0, quality = 0;
    const bool read = sms.GetSignalStrengthAndQuality(strength, quality);
    // On a failed read the last stored values stay as they are, so the display keeps the previous
    // reading.
    if (read) {
        sms.SignalStrength = strength;
        sms.SignalQuality = quality;
    }
    sms.EndShare();
    return read;
}

DWORD TGPRSDiagnosticMenu::SignalPollThread(LPVOID param) {
    auto& menu = *static_cast<TGPRSDiagnosticMenu*>(param);
    // Powers on once for the whole monitor; the stop worker powers off.
    menu.m_GPRS.SwitchPower(true, false);
    while (menu.m_bMonitoring) {
        const DWORD started = GetTickCount();
        if (menu.ReadSignal()) ++menu.m_nReadings;
        // Unsigned tick subtraction stays correct across the tick counter's wrap. A 300 ms read
        // leaves a 700 ms sleep, so cycles are about 1000 ms apart.
        const DWORD spent = GetTickCount() - started;
        if (menu.m_bMonitoring && spent < kPollMs) Sleep(kPollMs - spent);
    }
    return 0;
}

DWORD TGPRSDiagnosticMenu::SignalPollStopThread(LPVOID param) {
    auto& menu = *static_cast<TGPRSDiagnosticMenu*>(param);
    menu.m_bMonitoring = false;
    // Runs on its own worker, so MonitorSignal returns without waiting for the power switch.
    menu.m_GPRS.SwitchPower(false, false);
    return 0;
}

EDisplayEvents TGPRSDiagnosticMenu::Beep(DWORD hz) {
    // Before the first reading it stays silent but still waits 200 ms, so the loop keeps its
    // timing.
    if (m_nReadings <= 0) return dorsel.Read(kBeepMs);
    NORVOAPI::SetOutputs(kToneOutput, 0);
    NORVOAPI::Tone(hz);
    const EDisplayEvents event = dorsel.Read(kBeepMs);
    NORVOAPI::Tone(0);
    NORVOAPI::SetOutputs(0, kToneOutput);
    return event;
}

EDisplayEvents TGPRSDiagnosticMenu::MonitorSignal() {
    dorsel.Write(SignalTitle(), L"Updating...");
    const DWORD start = GetTickCount();
    // Resets the count so the beep stays silent until this run's first reading.
    m_nReadings = 0;
    m_bMonitoring = true;
    StartWorker(&SignalPollThread, this);
    DWORD lastHint = 0;
    bool hinted = false;
    EDisplayEvents event = TIMEOUT;
    TSMS& sms = m_GPRS.GetSMS();
    for (;;) {
        const int dbm = sms.SignalStrength;
        const int quality = sms.SignalQuality;
        DWORD hz = 130;
        if (dbm != 0) {
            dorsel.Write(SignalTitle(), SignalText(dbm, quality));
            hz = ToneFrequency(dbm);
        } else {
            dorsel.Write(SignalTitle(), L"N/A");
        }
        DWORD wait;
        // Between hints, one cycle is a 200 ms beep and an 800 ms read. When no hint has been
        // shown yet, or 4 s have passed, the hint line stays up through the beep and an 800 ms
        // read instead.
        if (hinted && GetTickCount() - lastHint <= kHintEveryMs) {
            event = Beep(hz);
            if (EndsMonitor(event)) break;
            wait = kRedrawMs;
        } else {
            dorsel.Write(SignalTitle(), L"CANCEL to abort");
            event = Beep(hz);
            if (EndsMonitor(event)) break;
            event = dorsel.Read(kRedrawMs);
            if (EndsMonitor(event)) break;
            lastHint = GetTickCount();
            hinted = true;
            wait = 0;
        }
        event = wait ? dorsel.Read(wait) : TIMEOUT;
        if (EndsMonitor(event)) break;
        // Checked after each cycle, so a run ends within one cycle after 120 s.
        if (GetTickCount() - start > kMonitorMs) {
            event = TIMEOUT;
            break;
        }
    }
    // Stops polling and powers off on a worker; the event returned is the key or system event that
    // ended the loop, or TIMEOUT.
    StartWorker(&SignalPollStopThread, this);
    return event;
}
