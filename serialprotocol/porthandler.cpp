/*
 * Serves one serial port for BXP call-outs and tag exchanges, with a typed-text fallback for a
 * plain terminal. Start opens the port and, in thread mode, runs PortThread, which calls
 * MonitorPort under the port lock; in the other mode callers drive the port themselves. Each
 * call-out (CallOut, SendTime, SendTag, GetTag) first polls for a BXP station with DC1 and ACK. If
 * one answers, the request goes through the remote program under the send lock; otherwise a text
 * exchange runs under LockPort. Stop raises the stop-request event, waits for the thread or closes
 * the port, then takes the port lock once so the current user has finished. The status flags feed
 * GetStatusText, and the two call-out stamps drive the self-timed schedule.
 */
#include "serialprotocol/porthandler.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/services/dctag.h"
#include "base/services/report.h"
#include "base/values/bxppacket.h"
#include "base/values/timetext.h"
#include "bxpsupport/bxp.h"
#include "engine/core/engine.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "setup/sensordata.h"
#include "setup/station.h"

namespace {

constexpr unsigned char DC1 = 0x11;
constexpr unsigned char ACK = 0x06;
constexpr unsigned char BS = 0x08;
constexpr unsigned char CR = 0x0D;
// Two minutes, passed as the timeout of every RemoteSend and RemoteRequest below.
constexpr DWORD REQUEST_TIMEOUT = 120000;

// A null handle counts as not set; the zero timeout makes this a poll, not a wait.
bool IsSet(HANDLE h) { return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// Seconds of a setting in milliseconds, to the nearest one; none for a negative or absurd value.
DWORD SecondsToMs(double seconds) {
    // The negated test also turns NaN into 0. Example: 1.2345 s gives floor(1234.5 + 0.5) = 1235
    // ms. The cap stays one below INFINITE, so a huge setting never becomes an endless wait.
    if (!(seconds > 0)) return 0;
    const double ms = std::floor(seconds * 1000.0 + 0.5);
    return ms >= 4294967294.0 ? 4294967294u : static_cast<DWORD>(ms);
}

}  // namespace

// ======================= TTypedEntry =======================

bool TTypedEntry::Put(unsigned char c, std::string& echo) {
    // Once CR has ended the entry, further characters are dropped and the call keeps reporting
    // done.
    if (m_bDone) return true;
    // The echo "\b \b" moves the terminal cursor back, blanks the character and moves back again.
    // A backspace on empty text echoes nothing.
    if (c == BS) {
        if (!m_text.empty()) {
            echo += "\b \b";
            m_text.pop_back();
        }
        return false;
    }
    if (c == CR) {
        echo += "\r\n";
        m_bDone = true;
        return true;
    }
    // A terminal that keeps sending fills no more than a number can use.
    if (static_cast<int>(m_text.size()) < MaxLength) {
        echo += static_cast<char>(c);
        m_text += static_cast<char>(c);
    }
    return false;
}

// The typed ANSI text is widened and parsed as a double. An infinite or NaN result becomes 0, so
// the value always carries six digits after the point.
TValue TTypedEntry::GetValue() const {
    const std::wstring wide = AnsiToWide(std::string_view(m_text.c_str()));
    double d = WcsToD(wide.c_str(), nullptr);
    if (!std::isfinite(d)) d = 0.0;
    TValue v(d);
    v.SetRightDigits(6);
    return v;
}

// ======================= TPortHandler =======================

TPortHandler::TPortHandler(TComSetup& setup, int index)
    : m_nConnection(setup.GetConnection()),
      m_nIndex(index < 0 || index >= HALVET_PORTS ? 0 : index),
      m_pSetup(&setup),
      m_hStopRequest(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      m_hStopped(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      m_hManagerStopped(Halvet.GetStoppedEvent()) {}

// Runs this class's Stop. The events are created signalled, so for a handler that never started,
// failed to start, or is already stopped, Stop returns at once.
TPortHandler::~TPortHandler() { TPortHandler::Stop(); }

CString TPortHandler::GetLanguage() { return Halvet.GetDefaultLanguage(); }

// An out-of-range connection falls back to RemoteNames[0], and the port number counts from 1.
// Example: connection 2 on index 2 gives RemoteNames[2] followed by "3:".
CString TPortHandler::GetMoniker() const {
    const int c = m_nConnection >= 0 && m_nConnection < HALVET_CONNECTIONS ? m_nConnection : 0;
    CString s;
    s.Format(L"%s%d:", RemoteNames[c], m_nIndex + 1);
    return s;
}

CString TPortHandler::GetPortName() const { return PortNames[m_nIndex]; }

CString TPortHandler::GetActivity() {
    std::lock_guard<std::mutex> g(m_ActivityLock);
    return m_strActivity;
}

void TPortHandler::SetActivity(LPCTSTR activity) {
    std::lock_guard<std::mutex> g(m_ActivityLock);
    m_strActivity = activity;
}

// In thread mode the capture state is left to the port thread, so callers do not switch it.
void TPortHandler::CaptureUnlessThreadMode(bool on) {
    if (!m_bThreadMode) SetCapture(on);
}

void TPortHandler::SetCapture(bool on) {
    // Users of the pipe switch capture from several threads; the pipe keeps the state unguarded.
    std::lock_guard<std::mutex> g(m_CaptureLock);
    m_Port.SetCapture(on);
}

// ---- start and stop ----

bool TPortHandler::OpenPort() {
    // The write side of the pipe guard is held while the port is named, configured and opened, so
    // no pipe user sees a half-opened port.
    m_PipeGuard.LockWrite(INFINITE);
    m_Port.SetCommPort(PortNames[m_nIndex]);
    m_Port.SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 1);
    COMMTIMEOUTS t{};
    // Reads end after a 100 ms gap between bytes, or after 1000 ms plus 2 ms per requested byte.
    // Writes may take 60 s plus 2 ms per byte.
    t.ReadIntervalTimeout = 100;
    t.ReadTotalTimeoutMultiplier = 2;
    t.ReadTotalTimeoutConstant = 1000;
    t.WriteTotalTimeoutMultiplier = 2;
    t.WriteTotalTimeoutConstant = 60000;
    m_Port.SetCommTimeouts(&t);
    bool open = false;
    const ULONGLONG first = GetTickCount64();
    // Opening is retried every 100 ms for up to ten seconds. The second check stops the loop
    // without one more try after the sleep has used up the time.
    for (;;) {
        if (m_Port.OpenComm(CString(), CString())) {
            open = true;
            break;
        }
        if (GetTickCount64() - first >= 10000) break;
        Sleep(100);
        if (GetTickCount64() - first >= 10000) break;
    }
    m_PipeGuard.UnlockWrite();
    if (!open) Report.Warning(L"OpenPort(): Failed to open communications port.");
    return open;
}

void TPortHandler::ClosePipe() {
    // The zero-timeout try succeeds only when no pipe user holds the guard.
    if (!m_PipeGuard.LockWrite(0)) {
        // A user waits on the pipe (for the remote program's lock, say): the connection is cut
        // so that the wait ends, and the pipe closes once the user has let go.
        m_Port.GetClient().Abort();
        m_PipeGuard.LockWrite(INFINITE);
    }
    m_Port.CloseComm();
    m_PipeGuard.UnlockWrite();
}

void TPortHandler::ClosePort() { ClosePipe(); }

bool TPortHandler::PrepareDevice() { return true; }

bool TPortHandler::Start() {
    // The stop-request event starts set. It must be reset before anything runs, or ShouldStop
    // would end the handler's work at once.
    m_bStopped = false;
    m_bStarting = true;
    ResetEvent(m_hStopRequest.get());
    bool ok = OpenPort();
    if (ok && !PrepareDevice()) {
        ClosePort();
        ok = false;
    }
    if (!ok) {
        m_bStarting = false;
        m_bFailed = true;
        m_bStopped = true;
        Report.Status(L"Start Failed %s.", GetPortName());
        return false;
    }
    m_bFailed = false;
    // The stopped event is reset only after a successful open, so after a failed start it stays
    // set and Stop returns immediately.
    ResetEvent(m_hStopped.get());
    if (m_bThreadMode) {
        m_hThread.reset(StartWorkerThread(&TPortHandler::PortThread, this, THREAD_PRIORITY_NORMAL));
        if (!m_hThread) {
            // No thread to serve the port: the handler is stopped again.
            ClosePort();
            SetEvent(m_hStopped.get());
            m_bStarting = false;
            m_bFailed = true;
            m_bStopped = true;
            Report.Status(L"Start Failed %s.", GetPortName());
            return false;
        }
    } else {
        // Without a port thread, capture starts off; each user switches it on through LockPort or
        // CaptureUnlessThreadMode.
        SetCapture(false);
        m_bStarting = false;
        m_bRunning = true;
    }
    Report.Status(L"Started %s.", GetPortName());
    return true;
}

void TPortHandler::Stop() {
    // Stop may run several times, from Halvet and from the destructor; only the first one after a
    // successful Start does any work.
    if (IsSet(m_hStopped.get())) return;
    Report.Status(L"Stopping %s.", GetPortName());
    m_bRunning = false;
    m_bStopping = true;
    m_bFailed = false;
    SetEvent(m_hStopRequest.get());
    // A zero event mask ends a pending WaitCommEvent, so a thread blocked on the port sees the
    // stop request.
    m_Port.SetCommMask(0);
    if (m_bThreadMode) {
        // The thread sets m_hStopped after it has closed the port; waiting on its handle as well
        // lets it exit fully before the handle is dropped.
        WaitForSingleObject(m_hStopped.get(), INFINITE);
        if (m_hThread) WaitForSingleObject(m_hThread.get(), INFINITE);
        m_hThread.reset();
    } else {
        SetEvent(m_hStopped.get());
        ClosePort();
    }
    // Returns only once the port's current user has finished.
    m_PortLock.Lock(INFINITE);
    m_PortLock.Unlock();
    m_bStopping = false;
    m_bStopped = true;
}

DWORD TPortHandler::PortThread(LPVOID param) {
    TPortHandler* h = static_cast<TPortHandler*>(param);
    // Each port thread seeds the random generator with the low 32 bits of the current ticks.
    PlatformSrand(static_cast<unsigned>(TTime::GetCurrentTime().GetTicks() & 0xFFFFFFFF));
    for (;;) {
        // MonitorPort runs under the port lock. The 100 ms sleep between passes, with the lock
        // released, lets AcquirePort callers get the port.
        h->m_PortLock.Lock(INFINITE);
        const bool go = h->MonitorPort();
        h->m_PortLock.Unlock();
        if (!go) break;
        Sleep(100);
        if (h->ShouldStop()) break;
    }
    // The port is closed before m_hStopped is set, so Stop in thread mode returns only once the
    // port is closed.
    h->ClosePort();
    SetEvent(h->m_hStopped.get());
    return 0;
}

// The base handler has nothing to watch, so a port thread built on it ends after its first pass.
bool TPortHandler::MonitorPort() { return false; }

bool TPortHandler::IsStopping() { return IsSet(m_hStopRequest.get()); }

bool TPortHandler::ShouldStop() {
    // Work ends on any of three signals: the engine exiting, this handler's stop request, or the
    // manager's stopped event.
    return IsSet(Engine.m_hExitEvent) || IsStopping() || IsSet(m_hManagerStopped);
}

// True only when the whole pause passed. A stop request or engine exit ends it early with false;
// the manager's stopped event is not watched here.
bool TPortHandler::PauseUnlessStopped(DWORD ms) {
    HANDLE handles[2] = {m_hStopRequest.get(), Engine.m_hExitEvent};
    return WaitForMultipleObjects(2, handles, FALSE, ms) == WAIT_TIMEOUT;
}

CString TPortHandler::GetStatusText() {
    // The tests are checked in this order, so a failed start shows "Failed" even though it also
    // sets m_bStopped.
    if (m_bFailed) return L"Failed";
    if (m_bStopped) return L"Stopped";
    if (m_bStopping) return L"Stopping";
    if (m_bStarting) return L"Starting";
    if (m_bRunning) {
        const CString activity = GetActivity();
        return activity.IsEmpty() ? CString(L"Standby-On") : activity;
    }
    return L"Unknown";
}

// ---- the port lock ----

bool TPortHandler::AcquirePort(DWORD ms) {
    // A zero wait only tries the lock once.
    bool held = m_PortLock.Lock(0);
    if (!held) {
        if (ms == 0) return false;
        const ULONGLONG first = GetTickCount64();
        while (!held) {
            // With an endless wait, the loop gives up on a stop. If the port thread sits in a
            // comm-event wait, clearing the mask wakes it so it can release the lock.
            if (ms == INFINITE) {
                if (ShouldStop()) return false;
                if (m_bWaitingInCommEvent) m_Port.SetCommMask(0);
            } else if (GetTickCount64() - first >= ms) {
                return false;
            }
            held = m_PortLock.Lock(200);
        }
    }
    // The stop may have come while waiting; the lock is given back rather than handed to a caller
    // that should stop.
    if (ShouldStop()) {
        m_PortLock.Unlock();
        return false;
    }
    return true;
}

bool TPortHandler::InitPort(DWORD ms) {
    // SetComOptions is reached only once LockComm has succeeded; old input is flushed so replies
    // are read from a clean buffer.
    if (!m_Port.LockComm(ms)) return false;
    m_Port.SetComOptions(0x11000, 0x11000);
    m_Port.FlushInput();
    CaptureUnlessThreadMode(true);
    return true;
}

bool TPortHandler::LockPort(DWORD ms) {
    if (ShouldStop()) return false;
    if (!AcquirePort(ms)) return false;
    // On an InitPort failure the port lock taken just before is released, so a false return from
    // LockPort never leaves anything held. UnlockPort undoes a true one.
    if (!InitPort(ms)) {
        ReleasePortLock();
        return false;
    }
    return true;
}

void TPortHandler::UnlockPort(bool flag) {
    UnLockComm(flag);
    ReleasePortLock();
}

void TPortHandler::UnLockComm(bool flag) { m_Port.UnLockComm(flag); }

void TPortHandler::ReleasePortLock() {
    CaptureUnlessThreadMode(false);
    m_PortLock.Unlock();
}

// ---- call-outs ----

bool TPortHandler::DetectBXP() {
    // The DC1 poll is sent once a second (every tenth pass) for about ten seconds. Only an ACK
    // reply counts; any other byte read is dropped.
    for (int poll = 0; poll < 100; ++poll) {
        // A handler on its way out asks nobody any more.
        if (ShouldStop()) return false;
        if (poll % 10 == 0) m_Port.PutChar(DC1);
        if (m_Port.KeyPressed()) {
            unsigned char c = 0;
            if (m_Port.GetChar(&c) && c == ACK) return true;
        }
        Sleep(100);
    }
    return false;
}

bool TPortHandler::CallOut(bool alarm) {
    // A station answering the poll gets the alarm or current-data opcode over BXP. Otherwise the
    // text report is written under the port lock, and that text path needs LockPort to succeed.
    TActivity activity(*this, alarm ? L"Send Alarm" : L"Send SelfTimed");
    bool result = false;
    {
        TPipeUse use(*this);
        Report.Debug(alarm ? L"BXP: Sending Alarm on %s." : L"BXP: Sending SelfTimed on %s.", GetMoniker());
        m_Port.FlushInput();
        CaptureUnlessThreadMode(true);
        if (DetectBXP()) {
            result = SendBXPData(static_cast<int>(alarm ? TProtoOpcode::Alarm : TProtoOpcode::Curdata));
        } else if (LockPort(INFINITE)) {
            result = SendTextReport(alarm);
            UnlockPort(false);
        }
        CaptureUnlessThreadMode(false);
    }
    // Stamped whatever the outcome: the next self-timed call-out is one rate later.
    const int64_t now = TTime::GetCurrentTime().GetTicks();
    if (alarm)
        m_tLastAlarm = now;
    else
        m_tLastSelfTimed = now;
    return result;
}

bool TPortHandler::SendAlarm() { return CallOut(true); }

bool TPortHandler::SendSelfTimed() { return CallOut(false); }

bool TPortHandler::IsSelfTimedDue() {
    TTime next;
    return GetNextSelfTimed(next) && !(TTime::GetCurrentTime() < next);
}

bool TPortHandler::SendBXPData(int opcode) {
    // A BXP send needs both a master ID and a station name. The expected replies are Ack or Nak
    // carrying the sent opcode. Only a zero return from SendRequest clears alert 0.
    const CString master = BXP.GetMasterID();
    if (master.IsEmpty()) {
        Report.Warning(L"Cannot send Alert. Master ID is not defined.");
        return false;
    }
    if (Station.GetStationName().IsEmpty()) {
        Report.Warning(L"Cannot send Alert. Station Name is not defined.");
        return false;
    }
    TBXPData request, reply;
    BXP.BuildTagList(request, static_cast<TProtoOpcode>(opcode));
    const TRemotePattern expect[2] = {{0, static_cast<DWORD>(TProtoOpcode::Ack), static_cast<DWORD>(opcode)},
                                      {0, static_cast<DWORD>(TProtoOpcode::Nak), static_cast<DWORD>(opcode)}};
    if (SendRequest(master, request, reply, 2, expect) != 0) return false;
    BXP.ClearAlert(0);
    return true;
}

bool TPortHandler::SendTextReport(bool alarm) {
    // The header shows the date as month/day/year.
    const TTime now = TTime::GetCurrentTime();
    CString text;
    text.Format(alarm ? L"\r\nALARM ON UNIT: %s  DATE: %02d/%02d/%04d  TIME: %02d:%02d:%02d\r\n"
                      : L"\r\nSELFTIMED ON UNIT: %s  DATE: %02d/%02d/%04d  TIME: %02d:%02d:%02d\r\n",
                Station.GetStationName(), now.GetMonth(), now.GetDay(), now.GetYear(), now.GetHour(),
                now.GetMinute(), now.GetSecond());
    m_Port.PutStr(text);

    // The lines are made under the tag lock and written after it.
    CString lines;
    // The tag lock is held only while the lines are built; the slow serial writes come after it is
    // released.
    DCTagLock.LockRead(INFINITE);
    POSITION pos = DCTagList.GetStartPosition();
    while (pos) {
        CString name;
        TDCTag* tag = nullptr;
        DCTagList.GetNextAssoc(pos, name, tag);
        if (!tag || !tag->IsCurDataTag()) continue;
        int type = 0, quality = 0;
        TValue value;
        if (!tag->GetTag(0, type, value, quality)) continue;
        lines.AppendFormat(L"%s %s %s %s\r\n", tag->GetName(), value.AsCString(), CSensorData::QualityToStr(quality),
                           CSensorData::AlarmToStr(static_cast<DWORD>(tag->GetAlarm())));
    }
    DCTagLock.UnlockRead();
    if (!lines.IsEmpty()) m_Port.PutStr(lines);

    // A self-timed report waits for the transmit buffer to drain, then 250 ms, and returns false.
    if (!alarm) {
        m_Port.WaitForTxEmpty();
        Sleep(250);
        return false;
    }
    m_Port.PutStr(CString(L"Press <ENTER> to acknowledge alarms: "));
    bool got = false;
    unsigned char c = 0;
    // The alarm text waits about ten seconds (100 checks, 100 ms apart) for one character. Only CR
    // acknowledges and clears alert 0; any other first character, or none, prints FAILED.
    for (int check = 0; check < 100 && !got; ++check) {
        if (m_Port.KeyPressed() && m_Port.GetChar(&c)) {
            got = true;
            break;
        }
        Sleep(100);
    }
    if (got && c == CR) {
        m_Port.PutStr(CString(L"OK\r\n"));
        BXP.ClearAlert(0);
        return true;
    }
    m_Port.PutStr(CString(L"FAILED\r\n"));
    return false;
}

bool TPortHandler::GetNextSelfTimed(TTime& next) {
    // The alarm rate applies while BXP is in alarm. A zero or negative rate, or a disabled port,
    // means no schedule at all.
    const CString text = BXP.InAlarm() ? m_pSetup->TxAlarmRate.AsCString() : m_pSetup->TxNormalRate.AsCString();
    const TTimeSpan rate = StrToTimeSpan(text);
    if (rate.GetTicks() <= 0 || m_pSetup->Enabled.AsInteger() == 0) return false;
    // The later of the two stamps counts. Example: self-timed at 10:00, alarm at 10:20, rate one
    // hour: the next call-out is due at 11:20.
    const int64_t last = std::max(m_tLastSelfTimed.load(), m_tLastAlarm.load());
    next = TTime(last) + rate;
    return true;
}

// ---- requests through the remote program ----

bool TPortHandler::SendPacket(CString destination, TBXPData& data) {
    // The send lock allows one packet or request at a time per handler; the port number passed on
    // counts from 1.
    TSingleLock send(m_SendLock, true);
    send.Lock(INFINITE);
    return RemoteSend(m_nIndex + 1, destination, Station.GetStationName(), GetFlagSeq(), data, REQUEST_TIMEOUT);
}

int TPortHandler::SendRequest(CString destination, TBXPData& request, TBXPData& reply, int count,
                              const TRemotePattern* expectations) {
    TSingleLock send(m_SendLock, true);
    send.Lock(INFINITE);
    // Patterns that give flag sequence 0 get this request's own sequence, so they match only
    // replies to it.
    const DWORD flagSeq = GetFlagSeq();
    // A reply belongs to this request: a late or replayed one carries another flag sequence.
    std::vector<TRemotePattern> expect;
    for (int i = 0; expectations && i < count; ++i) {
        TRemotePattern p = expectations[i];
        if (p.flagSeq == 0) p.flagSeq = flagSeq;
        expect.push_back(p);
    }
    CString replyDestination, replySource;
    DWORD replyFlagSeq = 0;
    return RemoteRequest(m_nIndex + 1, destination, Station.GetStationName(), flagSeq, request,
                         static_cast<int>(expect.size()), expect.data(), replyDestination, replySource, replyFlagSeq,
                         reply, -1, -1, REQUEST_TIMEOUT);
}

// ---- tag operations ----

void TPortHandler::SplitTagReference(const CString& reference, CString& name, int& index) {
    // A last digit of 1 to 9 after a colon selects an index from 0: "Temp:3" gives "Temp" and 2.
    // "Temp:0", "Temp" and ":3" keep the whole text with index 0, since n >= 3 requires a name of
    // at least one character.
    const int n = reference.GetLength();
    if (n >= 3 && reference[n - 2] == L':' && reference[n - 1] >= L'1' && reference[n - 1] <= L'9') {
        name = reference.Left(n - 2);
        index = reference[n - 1] - L'1';
        return;
    }
    name = reference;
    index = 0;
}

void TPortHandler::WriteTagField(TBXPData& data, int opcode, const CString& name, int index) {
    // The field is the opcode, the name, a count of 1 and the index byte.
    data.Write(static_cast<TProtoOpcode>(opcode));
    data.Write(name.GetString());
    data.Write(static_cast<unsigned char>(1));
    data.Write(static_cast<unsigned char>(index));
}

// The reply must start with a Value opcode. Its name, count and index are read only to move past
// them, and a nil value counts as failure.
bool TPortHandler::ReadValueReply(TBXPData& reply, int& type, TValue& value) {
    TProtoOpcode op;
    int length = 0;
    CString name;
    unsigned char count = 0, index = 0;
    if (!reply.Read(op, length) || op != TProtoOpcode::Value) return false;
    if (!reply.Read(name) || !reply.Read(count) || !reply.Read(index)) return false;
    return TBXP::ReadValue(reply, type, value) && type != bxpNil;
}

bool TPortHandler::SendTime(CString destination) {
    TActivity activity(*this, L"Send Time");
    TPipeUse use(*this);
    // The station's ACK reaches the handler only while the port is captured.
    m_Port.FlushInput();
    CaptureUnlessThreadMode(true);
    bool result = false;
    // Without a BXP station there is no text form of the clock command, so the call only warns and
    // fails.
    if (DetectBXP()) {
        TBXPData data;
        data.Write(TProtoOpcode::SetClock);
        result = SendPacket(destination, data);
    } else {
        Report.Warning(L"SendTime failure: Port not configured for BXP.");
    }
    CaptureUnlessThreadMode(false);
    return result;
}

bool TPortHandler::SendTag(CString destination, CString tag, int type, TValue value) {
    TActivity activity(*this, L"Send Tag");
    TPipeUse use(*this);
    CString name;
    int index = 0;
    SplitTagReference(tag, name, index);
    m_Port.FlushInput();
    CaptureUnlessThreadMode(true);
    bool result = false;
    // If no station answers the poll, the line is written to the terminal and waited out, but the
    // call still returns false.
    if (DetectBXP()) {
        TBXPData request, reply;
        WriteTagField(request, static_cast<int>(TProtoOpcode::Value), name, index);
        TBXP::WriteValue(request, type, value);
        const TRemotePattern expect[2] = {{0, static_cast<DWORD>(TProtoOpcode::Ack), 28},
                                          {0, static_cast<DWORD>(TProtoOpcode::Nak), 28}};
        result = SendRequest(destination, request, reply, 2, expect) == 0;
    } else {
        CString line;
        line.Format(L"\r\nSENDTAG: %s=%s\r\n", tag, value.AsCString());
        m_Port.PutStrAndWait(line);
    }
    CaptureUnlessThreadMode(false);
    return result;
}

bool TPortHandler::GetTag(CString destination, CString tag, int& type, TValue& value) {
    TActivity activity(*this, L"Get Tag");
    TPipeUse use(*this);
    CString name;
    int index = 0;
    SplitTagReference(tag, name, index);
    m_Port.FlushInput();
    CaptureUnlessThreadMode(true);
    bool result = false;
    if (DetectBXP()) {
        TBXPData request, reply;
        WriteTagField(request, static_cast<int>(TProtoOpcode::ValueReq), name, index);
        const TRemotePattern expect[2] = {{0, static_cast<DWORD>(TProtoOpcode::Value), 0},
                                          {0, static_cast<DWORD>(TProtoOpcode::Nak), 27}};
        if (SendRequest(destination, request, reply, 2, expect) == 0) result = ReadValueReply(reply, type, value);
    } else if (LockPort(INFINITE)) {
        result = TypedGetTag(tag, type, value);
        UnlockPort(false);
    }
    CaptureUnlessThreadMode(false);
    return result;
}

bool TPortHandler::TypedGetTag(const CString& tag, int& type, TValue& value) {
    // A zero or negative retry count means no prompt and a false result. Example: AckDelay 30
    // gives 30000 ms to finish typing after each prompt.
    const int attempts = m_pSetup->NumRetries.AsInteger();
    const DWORD answerMs = SecondsToMs(m_pSetup->AckDelay.AsDouble());
    const DWORD pauseMs = SecondsToMs(m_pSetup->RetryDelay.AsDouble());
    bool entered = false;
    for (int attempt = 0; attempt < attempts && !entered && !ShouldStop(); ++attempt) {
        CString prompt;
        prompt.Format(L"\r\nGETTAG: %s? ", tag);
        m_Port.PutStr(prompt);
        TTypedEntry entry;
        const ULONGLONG asked = GetTickCount64();
        for (;;) {
            if (m_Port.KeyPressed()) {
                unsigned char c = 0;
                if (m_Port.GetChar(&c)) {
                    std::string echo;
                    entry.Put(c, echo);
                    if (!echo.empty()) m_Port.PutStr(echo.c_str(), static_cast<int>(echo.size()));
                    if (entry.IsDone()) {
                        type = bxpReal;
                        value = entry.GetValue();
                        entered = true;
                        break;
                    }
                }
            }
            // The time counts from the prompt, not from the last key; an AckDelay of 0 fails right
            // after the first check.
            if (GetTickCount64() - asked >= answerMs) {
                m_Port.PutStr(CString(L"FAILED.\r\n"));
                break;
            }
            // The sleep is skipped while input is waiting, so typed characters are echoed without
            // delay.
            if (!m_Port.KeyPressed()) Sleep(100);
        }
        // The retry pause also follows a successful entry, so a good answer still holds the port
        // for RetryDelay.
        Sleep(pauseMs);
    }
    return entered;
}
