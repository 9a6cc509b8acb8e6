/*
 * Drives one satellite transmitter on one serial port. The constructor sets up the properties and
 * two events. SignalStart launches a worker thread that runs Run: on each recording start it
 * queries the model, runs Start's stepwise sequence and starts the messengers; on each stop it
 * runs Stop. Every exchange goes through Send, which holds m_Lock, opens the port, pauses,
 * exchanges and closes, so the messengers, clock sync and inserts never overlap on the port.
 * m_ThreadLock guards the thread handle in SignalStart, WaitForStop and the destructor, and
 * JoinThread expects it held.
 */
#include "satellite/corvane.h"
#include "satellite/corvanetag.h"

#include <cwchar>
#include <string>

#include "base/services/report.h"
#include "base/values/ttime.h"
#include "engine/core/engine.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "setup/xmlsetup.h"

namespace {

// Offset, in milliseconds, between the Unix epoch and the epoch this name gives; SynchronizeClock
// adds it to the transmitter's Unix seconds × 1000.
constexpr int64_t kUnixEpochIn1601Ms = 11644473600000LL;
// Step 10 treats a master-start reply of two or more bytes as a rejection unless its text is
// exactly this.
const wchar_t kUnknownCommand[] = L"Unknown command";

}  // namespace

// The order matches EAntennas: GetAntenna returns the index of the matching text, and
// GetOutputPower uses that index as the watts column.
const LPCTSTR TCorvane::m_szAntennas[3] = {L"YAGI (10-11db)", L"Dome/Hat (5.5-8db)", L"Omni (3db)"};
TSelectionInfo TCorvane::m_siAntennas(TCorvane::m_szAntennas, 3, L"", false, false, false, false);

// ---- construction ----

TCorvane::TCorvane() : m_SelfTimed(this), m_Random(this) { Construct(2); }

// Both constructors hand this to the two messengers and share Construct; the default one uses port
// 2.
TCorvane::TCorvane(int port) : m_SelfTimed(this), m_Random(this) { Construct(port); }

void TCorvane::Construct(int port) {
    Port.Init(port, L"Port");
    SatID.Init(L"00000000", L"SatID", TProperty::metaHex);
    InitCorvane.Init(true, L"InitCorvane");
    LocalTimeOffset.Init(0, L"LocalTimeOffset");
    Antenna.Init(m_szAntennas[eYagi], L"Antenna");
    AddProperty(Port, TProperty::metaDefault);
    AddProperty(SatID, TProperty::metaHex);
    AddProperty(InitCorvane, TProperty::metaYesNo);
    AddProperty(LocalTimeOffset, TProperty::metaDefault);
    AddProperty(Antenna, TProperty::metaDefault, &m_siAntennas);

    // Manual-reset and initially clear: once set, the stop stays visible to IsStopSet and every
    // wait until SignalStart resets it.
    m_hStopEvent.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    // Manual-reset and initially set, so WaitForStop reports stopped before recording has ever
    // started; Run clears it only while a start/stop cycle runs.
    m_hStoppedEvent.reset(CreateEvent(nullptr, TRUE, TRUE, nullptr));
    Report.Debug(L"Creating Corvane on COM%d:", port);
    Register();
    CreateTags();
}

TCorvane::~TCorvane() {
    Report.Debug(L"Deleting Corvane on COM%d:", GetPort());
    {
        TSingleLock g(m_ThreadLock, true);
        g.Lock();
        // Holding m_ThreadLock keeps a concurrent SignalStart from putting in a new thread between
        // the stop and the join; the join may wait without limit.
        SignalStop();
        JoinThread();
    }
    // Outputs made from now on ask this transmitter for no tag.
    g_outputTagProviders.Remove(this);
    // Tags and events go only after the join, because the thread still waits on these events until
    // it ends.
    DeleteTags();
    m_hStopEvent.reset();
    m_hStoppedEvent.reset();
}

TOutputTag* TCorvane::CreateTag(TOutput& output) { return new TCorvaneTag(output, *this); }

// ---- queries ----

TCorvane::EAntennas TCorvane::GetAntenna() {
    // Exact text match: "Omni (3db)" gives eOmni (2); any other text gives eAntennaNotListed (3).
    const CString text = Antenna.AsCString();
    for (int i = 0; i < 3; ++i)
        if (text == m_szAntennas[i]) return static_cast<EAntennas>(i);
    return eAntennaNotListed;
}

CString TCorvane::GetShortStatus() {
    switch (GetState()) {
    case Stopped: return L"Stopped";
    case Starting: return L"Starting";
    case Started: return L"Started";
    case Stopping: return L"Stopping";
    }
    // Reached only if the atomic state holds a value outside EState.
    return L"Internal Error";
}

CString TCorvane::GetLongStatus() {
    CString s;
    s.Format(L"CV%d: %s\r\n", GetPort(), GetShortStatus());
    return s;
}

// ---- thread control ----

bool TCorvane::IsStopSet() { return m_hStopEvent && WaitForSingleObject(m_hStopEvent.get(), 0) == WAIT_OBJECT_0; }

void TCorvane::SignalStart() {
    Report.Debug(L"Corvane on COM%d: signalling start", GetPort());
    TSingleLock g(m_ThreadLock, true);
    g.Lock();
    // An unsignalled handle means the thread is still running.
    if (m_hThread && WaitForSingleObject(m_hThread.get(), 0) != WAIT_OBJECT_0) {
        if (!IsStopSet()) {
            // One thread per transmitter: the running one goes on.
            Report.Debug(L"Corvane on COM%d: thread already running", GetPort());
            return;
        }
        // Asked to stop and still on its way out: it ends before the new one begins.
        Report.Debug(L"Corvane on COM%d: waiting for its thread to end before it starts again", GetPort());
    }
    // If the old thread is still ending, this waits kThreadEndWait and then without limit, all
    // under m_ThreadLock.
    JoinThread();
    // Cleared before the new thread starts; otherwise Run's loop would see the old stop and end at
    // once.
    ResetEvent(m_hStopEvent.get());
    m_hThread.reset(StartWorkerThread(&TCorvane::ThreadProc, this, THREAD_PRIORITY_NORMAL));
    // The handle stays null, so the next SignalStart tries again.
    if (!m_hThread) Report.Warning(L"Corvane on COM%d: failed to start its thread", GetPort());
}

void TCorvane::SignalStop() {
    // Takes no lock: Run's waits, Start's step loop and WaitForDeadtime all see the event.
    if (m_hStopEvent) SetEvent(m_hStopEvent.get());
}

bool TCorvane::WaitForStop(DWORD ms) {
    Report.Debug(L"Corvane on COM%d: waiting for stop", GetPort());
    TSingleLock g(m_ThreadLock, true);
    // The same ms bounds the lock wait and the later wait, so a call can take up to twice ms.
    if (!g.Lock(ms)) return false;
    if (m_hThread && IsStopSet()) {
        // The stopped event is also set while the thread waits for recording to start: a
        // caller that asked for the stop waits for the thread itself.
        if (WaitForSingleObject(m_hThread.get(), ms) != WAIT_OBJECT_0) return false;
        // Dropping the ended handle lets a later JoinThread or SignalStart skip the join.
        m_hThread.reset();
        return true;
    }
    return WaitForSingleObject(m_hStoppedEvent.get(), ms) == WAIT_OBJECT_0;
}

void TCorvane::JoinThread() {
    if (!m_hThread) return;
    if (WaitForSingleObject(m_hThread.get(), kThreadEndWait) != WAIT_OBJECT_0) {
        Report.Warning(L"Corvane on COM%d: thread did not shutdown gracefully; still waiting for it", GetPort());
        WaitForSingleObject(m_hThread.get(), INFINITE);
    }
    m_hThread.reset();
}

DWORD TCorvane::ThreadProc(LPVOID param) {
    auto* self = static_cast<TCorvane*>(param);
    if (!self) return 0;
    Report.Debug(L"Corvane on COM%d: thread starting", self->GetPort());
    self->Run();
    return 0;
}

void TCorvane::Run() {
    // Queried once before waiting, so the model and self-timed type names are set before recording
    // first starts.
    QueryModel();
    HANDLE running[2] = {m_hStopEvent.get(), Engine.m_hRunningEvent};
    HANDLE stopped[2] = {m_hStopEvent.get(), Engine.m_hStopEvent};
    while (!IsStopSet()) {
        // A set stop returns index 0 and `continue` lets the loop condition end the thread.
        if (WaitForMultipleObjects(2, running, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) continue;
        // Cleared before the start sequence, so WaitForStop callers are not released while it
        // runs.
        ResetEvent(m_hStoppedEvent.get());
        QueryModel();
        Start();
        // Waits for this transmitter's own stop or the engine's stop, whichever comes first.
        WaitForMultipleObjects(2, stopped, FALSE, INFINITE);
        Stop();
        // Set only after the stop sequence, so WaitForStop's stopped case means the transmitter
        // has been told to stop.
        SetEvent(m_hStoppedEvent.get());
    }
}

// ---- one exchange ----

bool TCorvane::OpenPort() {
    // A port left open by an earlier exchange is closed first.
    if (IsOpen()) Close();
    CString name;
    name.Format(L"COM%d:", GetPort());
    if (Open(name)) return true;
    Report.Warning(L"Failed to open corvane communications port.");
    return false;
}

bool TCorvane::ClosePort() {
    if (Close()) return true;
    Report.Warning(L"Failed to close corvane communications port.");
    return false;
}

bool TCorvane::Send(const CPacket& request, CPacket& reply, bool deadTime, DWORD lockTimeout) {
    TSingleLock lock(m_Lock, true);
    bool ok = false;
    // On lock timeout nothing is sent and the result is false.
    if (lock.Lock(lockTimeout)) {
        if (OpenPort()) {
            Sleep(kOpenPause);
            ok = CPacketComm::Send(request, reply, lockTimeout);
            // Closed whether or not the exchange succeeded, so the port is held open only for this
            // one exchange.
            ClosePort();
        }
        // The dead time is waited with m_Lock still held, so every other exchange waits it out
        // too.
        if (!ok && deadTime) WaitForDeadtime();
        lock.Unlock();
    } else if (deadTime) {
        WaitForDeadtime();
    }
    return ok;
}

void TCorvane::WaitForDeadtime() {
    Report.Debug(L"Corvane on COM%d: waiting for deadtime", GetPort());
    HANDLE h[2] = {m_hStopEvent.get(), Engine.m_hStopEvent};
    // Ends early on either stop event, otherwise after kDeadTime (30 s).
    const DWORD r = WaitForMultipleObjects(2, h, FALSE, kDeadTime);
    if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) Report.Debug(L"WaitForDeadtime(): received stop signal.");
}

// Waits for the lock without limit and never waits out the dead time.
bool TCorvane::Exchange(uint16_t opcode, CPacket& reply) { return Send(CPacket(opcode), reply, false, INFINITE); }

bool TCorvane::ExchangeByte(uint16_t opcode, unsigned char value, CPacket& reply) {
    CPacket request(opcode);
    request.SetByte(value);
    return Send(request, reply, false, INFINITE);
}

// ---- start and stop sequences ----

TCorvane::EStepResult TCorvane::StartStep(int step, bool& syncFailed) {
    CPacket reply;
    // A reply whose first byte is 0 refuses; an empty one accepts.
    auto refused = [&reply] { return reply.GetLength() > 0 && reply.GetFirstByte() == 0; };
    switch (step) {
    // Steps 1, 2 and 4 judge only the link; the reply content is ignored.
    case 1: return ExchangeByte(eOPCODE_SET_DEBUG_PORT, 1, reply) ? eStepDone : eStepLinkFailed;
    case 2: return Exchange(eOPCODE_MASTER_STOP, reply) ? eStepDone : eStepLinkFailed;
    case 3:
        if (!ExchangeByte(eOPCODE_SET_ENABLE_SCHED_TX, 0, reply)) return eStepLinkFailed;
        return refused() ? eStepRefused : eStepDone;
    case 4: return ExchangeByte(eOPCODE_SET_ENABLE_RANDOM_TX, 0, reply) ? eStepDone : eStepLinkFailed;
    case 5:
        if (!ExchangeByte(eOPCODE_SET_RANDOM_TX_ENABLE_LOGGER, 0, reply)) return eStepLinkFailed;
        return refused() ? eStepRefused : eStepDone;
    case 6:
        // syncFailed is set only when both exchanges went through but the clock was not
        // synchronised, such as a bad-quality time.
        if (!SendCommonSettings() || !SynchronizeClock()) return eStepLinkFailed;
        syncFailed = !IsTimeSynchronized();
        return eStepDone;
    case 7:
        // Steps 7 to 10 count as done for a disabled messenger, so a random-only start skips
        // self-timed settings, enabling and master start.
        if (!m_SelfTimed.Enabled) return eStepDone;
        return m_SelfTimed.SendSettings() ? eStepDone : eStepLinkFailed;
    case 8:
        if (!m_Random.Enabled) return eStepDone;
        return m_Random.SendSettings() ? eStepDone : eStepLinkFailed;
    case 9:
        if (!m_SelfTimed.Enabled) return eStepDone;
        if (!ExchangeByte(eOPCODE_SET_ENABLE_SCHED_TX, 1, reply)) return eStepLinkFailed;
        return refused() ? eStepRefused : eStepDone;
    case 10: {
        if (!m_SelfTimed.Enabled) return eStepDone;
        if (!Exchange(eOPCODE_MASTER_START, reply)) return eStepLinkFailed;
        const CString text = reply.GetText();
        // A reply shorter than two bytes, or the text "Unknown command", counts as accepted.
        if (reply.GetLength() >= 2 && text != kUnknownCommand) {
            Report.Warning(L"Corvane rejected start command: %s", text);
            return eStepRefused;
        }
        return eStepDone;
    }
    default: return eStepDone;
    }
}

bool TCorvane::Start() {
    Report.Debug(L"Corvane on COM%d: starting", GetPort());
    m_eState = Starting;
    const bool selfTimed = m_SelfTimed.Enabled;
    const bool random = m_Random.Enabled;
    if (selfTimed || random) {
        bool syncFailed = false;
        if (InitCorvane) {
            int failures = 0;
            // A step advances only when done, so a failing step repeats until the engine stops or
            // a stop is signalled (the check just below).
            for (int step = 1; step <= 10;) {
                if (!Engine.IsRunning() || IsStopSet()) break;
                const EStepResult r = StartStep(step, syncFailed);
                if (r != eStepDone) {
                    ++failures;
                    // Failures count across all steps: a warning for the first link failure, then
                    // one for every 100th failure, such as the 100th refusal of step 3 ("cmd
                    // err").
                    if (failures == 1 && r == eStepLinkFailed)
                        Report.Warning(L"Corvane comm err on start");
                    else if (failures % 100 == 0)
                        Report.Warning(r == eStepLinkFailed ? L"Corvane comm err on start" : L"Corvane cmd err on start");
                }
                // The master start is never repeated; another step is, until it succeeds.
                if (step == 10) break;
                if (r == eStepDone) ++step;
            }
            // Also reported when the loop was cut short by a stop.
            if (syncFailed) Report.Warning(L"Time sync failed on start");
        }
        // The messengers start even if the sequence was cut short or InitCorvane is off.
        if (selfTimed) m_SelfTimed.Start();
        if (random) m_Random.Start();
    }
    // Set to Started whatever the sequence's outcome.
    m_eState = Started;
    return true;
}

bool TCorvane::Stop() {
    Report.Debug(L"Corvane on COM%d: stopping", GetPort());
    m_eState = Stopping;
    m_SelfTimed.Stop();
    m_Random.Stop();
    if (InitCorvane) {
        CPacket reply;
        // Short-circuit: scheduled transmission is disabled only if master stop went through, and
        // reply holds the last reply received.
        bool link = Exchange(eOPCODE_MASTER_STOP, reply) && ExchangeByte(eOPCODE_SET_ENABLE_SCHED_TX, 0, reply);
        bool refused = link && reply.GetLength() > 0 && reply.GetFirstByte() == 0;
        // Random transmission and its logger are disabled only after the first pair linked and was
        // not refused.
        if (link && !refused) {
            link = ExchangeByte(eOPCODE_SET_ENABLE_RANDOM_TX, 0, reply) &&
                   ExchangeByte(eOPCODE_SET_RANDOM_TX_ENABLE_LOGGER, 0, reply);
            refused = link && reply.GetLength() > 0 && reply.GetFirstByte() == 0;
        }
        // A link failure is a warning, a refusal only a debug line.
        if (!link)
            Report.Warning(L"Corvane comm err on stop");
        else if (refused)
            Report.Debug(L"Corvane cmd err on stop");
    }
    m_eState = Stopped;
    return true;
}

// ---- clock, model, common settings ----

bool TCorvane::SynchronizeClock() {
    Report.Debug(L"Corvane on COM%d: Attempting to sync time.", GetPort());
    CPacket reply;
    // Only a link failure returns false; a malformed or low-quality reply returns true without
    // marking the time synchronised, so step 6 is not repeated.
    if (!Exchange(eOPCODE_GET_UNIX_DATE_TIME_AND_QUALITY, reply)) return false;
    // Six bytes: seconds as a long at offset 0 and the quality flag at offset 4.
    if (reply.GetLength() != 6) {
        Report.Warning(L"SynchronizeClock: Invalid time packet.");
        return true;
    }
    if (!reply.GetBool(4)) return true;
    // The transmitter's seconds are universal time; the station clock is set as such.
    const int64_t utcMs = int64_t{reply.GetLong(0)} * 1000 + kUnixEpochIn1601Ms;
    SYSTEMTIME st{};
    if (!MsToSystemTime(utcMs, &st)) return true;
    const int64_t difference = UtcMsToLocalMs(utcMs) - TTime::GetCurrentTime().GetTicks();
    // More than one second off either way sets the clock; within that the clock is left alone but
    // still counts as synchronised.
    if (difference > 1000 || difference < -1000) {
        Report.Status(L"Corvane: Setting system time to %02d/%02d/%04d %02d:%02d:%02d.", int{st.wMonth}, int{st.wDay},
                      int{st.wYear}, int{st.wHour}, int{st.wMinute}, int{st.wSecond});
        // Setting the clock notifies every clock-change watcher of the station.
        if (!SetSystemTime(&st)) Report.Warning(L"Corvane on COM%d: the station clock could not be set", GetPort());
    }
    // Set even when SetSystemTime failed.
    m_bTimeSynchronized = true;
    return true;
}

bool TCorvane::QueryModel() {
    CPacket reply;
    if (!Exchange(eOPCODE_GET_CV2_MODEL, reply)) return false;
    if (reply.GetLength() != 1) {
        Report.Warning(L"Corvane on COM%d: Unexpected byte count %d to get model command", GetPort(),
                       int{reply.GetLength()});
        return false;
    }
    const int model = reply.GetFirstByte();
    Report.Debug(L"Corvane on COM%d: reported model = %d", GetPort(), model);
    // Only models 0 to 3 and 255 are kept; any other byte leaves the previous model (3 at
    // construction).
    if (model <= 3 || model == 255) m_nModel = model;
    // For models 2 and 3, entry 0 of the self-timed types and a type already chosen use the CGMS
    // name; for other models they use the GOES name.
    if (IsV2()) {
        SetSelfTimedTypeEntry0(L"CGMS 100 INTL");
        if (m_SelfTimed.Type == L"GOES 100") m_SelfTimed.Type = L"CGMS 100 INTL";
    } else {
        SetSelfTimedTypeEntry0(L"GOES 100");
        if (m_SelfTimed.Type == L"CGMS 100 INTL") m_SelfTimed.Type = L"GOES 100";
    }
    return true;
}

bool TCorvane::SendCommonSettings() {
    Report.Debug(L"Corvane on COM%d: Sending common settings", GetPort());
    CPacket id(eOPCODE_SET_GOES_ID), offset(eOPCODE_SET_LOCAL_TIME_OFFSET), reply;
    // SatID is read as hexadecimal: "0000ABCD" gives 0xABCD; text that does not parse gives 0.
    id.SetLong(static_cast<uint32_t>(std::wcstoul(SatID.AsCString().GetString(), nullptr, 16)));
    // Truncated to 16 bits: an offset of -1 is sent as 0xFFFF.
    offset.SetShort(static_cast<uint16_t>(LocalTimeOffset.AsInteger()));
    // Both are sent even if the first fails; either failure fails the step.
    const bool idSent = Send(id, reply, false, INFINITE);
    const bool offsetSent = Send(offset, reply, false, INFINITE);
    return idSent && offsetSent;
}

// ---- message data ----

bool TCorvane::InsertOrAppend(uint16_t opcode, const unsigned char* bytes, int length, bool deadTime) {
    CPacket request(opcode);
    // A message that is too long is never sent and never waits out the dead time.
    if (!request.SetData(bytes, length)) {
        Report.Warning(L"Corvane on COM%d: a message of %d bytes is too long for the transmitter", GetPort(), length);
        return false;
    }
    CPacket reply;
    return Send(request, reply, deadTime, INFINITE);
}

bool TCorvane::Insert(const unsigned char* bytes, int length, enumThreads thread, bool deadTime) {
    // The hex dump is built only when debug reports pass the filter: bytes 0x0A 0xFF give
    // "0x0AFF".
    if (Report.GetFilter() & REPORT_DEBUG) {
        CString hex(L"0x");
        for (int i = 0; i < length; ++i) hex.AppendFormat(L"%02X", unsigned{bytes[i]});
        Report.Debug(L"%s insertion (hex): %s", thread == eSelfTimedThread ? L"ST" : L"RT", hex);
    }
    return InsertOrAppend(thread == eSelfTimedThread ? eOPCODE_INSERT_DATA_FOR_SCHED_TX : eOPCODE_INSERT_DATA_FOR_RANDOM_TX,
                          bytes, length, deadTime);
}

bool TCorvane::Insert(const CString& text, enumThreads thread, bool deadTime) {
    // Length comes from the converted bytes, not the character count.
    const std::string bytes = text.ToAnsi();
    const bool ok = Insert(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), thread,
                           deadTime);
    if (Report.GetFilter() & REPORT_DEBUG)
        Report.Debug(L"%s insertion: %s", thread == eSelfTimedThread ? L"ST" : L"RT", text);
    return ok;
}

bool TCorvane::Append(const unsigned char* bytes, int length, enumThreads thread, bool deadTime) {
    return InsertOrAppend(thread == eSelfTimedThread ? eOPCODE_APPEND_DATA_FOR_SCHED_TX : eOPCODE_APPEND_DATA_FOR_RANDOM_TX,
                          bytes, length, deadTime);
}

bool TCorvane::Append(const CString& text, enumThreads thread, bool deadTime) {
    const std::string bytes = text.ToAnsi();
    return Append(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), thread, deadTime);
}

// ---- output power and HRDCP length ----

double TCorvane::GetOutputPower(const CString& type) {
    // Models other than 2 and 3 get 0 W.
    if (!IsV2()) return 0;
    // Watts for YAGI, Dome/Hat, Omni and an antenna not in the list.
    struct Group {
        int types[4];  // positions in the self-timed type list, -1 for none
        double watts[4];
    };
    // Each row lists positions in the self-timed type list and the watts for the antenna columns
    // YAGI, Dome/Hat, Omni, not listed.
    static const Group groups[] = {
        {{0, 5, 10, 6}, {7, 10, 14, 0}},
        {{1, -1, -1, -1}, {1.25, 2.5, 7, 0}},
        {{2, 3, 12, -1}, {5, 10, 14, 0}},
        {{4, 11, -1, -1}, {5, 7, 10, 0}},
        {{7, 8, 9, -1}, {2, 2, 2, 2}},
    };
    const int antenna = GetAntenna();
    double watts = 0;
    for (const Group& g : groups) {
        bool found = false;
        // Position -1 is skipped; the first row holding the type wins. E.g. position 3 with
        // Dome/Hat gives row three, column 1: 10 W. A type in no row gives 0.
        for (int index : g.types)
            if (index >= 0 && type == GetSelfTimedTypeAt(index)) found = true;
        if (found) {
            watts = g.watts[antenna];
            break;
        }
    }
    Report.Debug(L"Corvane on COM%d: selected power %f", GetPort(), watts);
    return watts;
}

int TCorvane::CalculateEumetsatHrdcpLength(int length) {
    int seconds = 10;
    // Ten seconds up to 653 bytes, 5 more for each further 669: 654 to 1322 bytes give 15, 1323
    // gives 20. The last limit is 6674, so the most is 60 s.
    for (int limit = 653; limit < 6675 && length > limit; limit += 669) seconds += 5;
    return seconds;
}

// ---- setup ----

bool TCorvane::ReadSetup(CXMLSetup& xml) {
    CXMLToken token;
    xml.ReadNextToken(token);
    // Each known container reads its own element; the loop ends at the first token that is not a
    // start tag.
    while (token.GetKind() == CXMLToken::tokStartTag) {
        const CString tag = token.m_strText;
        if (tag == L"Common") {
            TPropertyContainer::ReadSetup(xml);
        } else if (tag == L"SelfTimedMsgr") {
            m_SelfTimed.ReadSetup(xml);
        } else if (tag == L"RandomMsgr") {
            m_Random.ReadSetup(xml);
        } else {
            Report.Debug(L"Corvane on COM%d: Unexpected sensor tag \"%s\". Skipping.", GetPort(), tag);
            xml.SkipToNextStart();
        }
        xml.ReadNextToken(token);
    }
    return true;
}

bool TCorvane::WriteSetup(CXMLSetup& xml) {
    CString start, end;
    // The port number is part of the element name: port 2 gives "<Corvane2>".
    start.Format(L"<Corvane%d>", GetPort());
    end.Format(L"</Corvane%d>", GetPort());
    xml.WriteStartTag(start);
    TPropertyContainer::WriteSetup(xml);
    m_SelfTimed.WriteSetup(xml);
    m_Random.WriteSetup(xml);
    xml.WriteEndTag(end);
    return true;
}

void TCorvane::AfterReadSetup() {
    m_SelfTimed.AfterReadSetup();
    m_Random.AfterReadSetup();
    TProperty* old = nullptr;
    // An Antenna value in the self-timed messenger's setup overrides this transmitter's own, after
    // both messengers have finished reading.
    if (m_SelfTimed.GetProperty(L"Antenna", old) && old) {
        Report.Debug(L"Corvane on COM%d: transferring Antenna value", GetPort());
        Antenna = old->AsCString();
    }
}

void TCorvane::BeforeWriteSetup() {
    m_SelfTimed.BeforeWriteSetup();
    m_Random.BeforeWriteSetup();
}
