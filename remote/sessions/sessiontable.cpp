/*
 * Keeps the global table of shared session references and the lock that orders walks of it against
 * changes, starts and stops the session threads, and applies a new option text to the serial
 * slots. Walks (TTableWalk) take a hold on MgrListLock and copy every slot's reference. Changes
 * take LockForChange, wait for the holds to end, then only unlink slots, so a walker keeps its
 * sessions alive. The console runs on the calling thread through RunConsoleOnce, not on a
 * TSessionThread. A reconfiguration that replaces the console parks the new session in
 * ReplacementConsole and stops the old one, and RunConsoleOnce swaps them when the old loop
 * returns.
 */
#include "remote/sessions/sessiontable.h"
#include "remote/sessions/packetloop.h"
#include "remote/sessions/sessionmessages.h"

#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "remote/programs/bootlist.h"
#include "remote/startup/debugout.h"
#include "remote/startup/identity.h"
#include "remote/startup/options.h"

TSessionTable g_Sessions;

namespace {

const wchar_t kHoldMessage[] = L"Error: MgrListLock was not released after 60 sec\r\n";
constexpr int kReconfiguredSlots = MAX_SPEC_PORT + 1;  // the serial slots 0 to 19

}  // namespace

// ---- MgrListLock ----

TMgrListLock::TMgrListLock() : m_hFree(CreateEvent(nullptr, TRUE, TRUE, nullptr)) {}

namespace {
// The holds this thread has out: a walk inside a walk never waits for a change.
thread_local int t_holdDepth = 0;
}  // namespace

void TMgrListLock::Hold() {
    // A change that waits goes first: new walks wait for it, so that walkers in a row never
    // keep it waiting.
    if (t_holdDepth == 0 && m_nChanges.load() > 0) {
        m_Change.lock();
        m_Change.unlock();
    }
    // The depth is counted per thread, so a walk nested inside another skips the wait above;
    // otherwise it could wait on a change that is itself waiting for this thread's outer hold.
    ++t_holdDepth;
    std::lock_guard<std::mutex> hold(m_Count);
    // The first hold resets m_hFree and the last release sets it again; LockForChange waits on
    // that event.
    if (m_nHolds++ == 0) ResetEvent(m_hFree.get());
}

void TMgrListLock::Release() {
    if (t_holdDepth > 0) --t_holdDepth;
    std::lock_guard<std::mutex> hold(m_Count);
    // Releases beyond the count are ignored, so walkers that a timed-out change gave up on cannot
    // push the count below zero when they finish.
    if (m_nHolds > 0 && --m_nHolds == 0) SetEvent(m_hFree.get());
}

int TMgrListLock::HoldCount() {
    std::lock_guard<std::mutex> hold(m_Count);
    return m_nHolds;
}

void TMgrListLock::LockForChange() {
    // Counting the change before locking makes new outer walks queue on m_Change from now on; the
    // recursive mutex lets the same thread nest changes.
    ++m_nChanges;
    m_Change.lock();
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD waited = GetTickCount() - start;
        if (waited >= HOLD_LIMIT_MS) break;
        // The event alone is not enough, since a nested hold can start after it is set; if the
        // count is not zero, the wait resumes with the time that is left.
        if (WaitForSingleObject(m_hFree.get(), HOLD_LIMIT_MS - waited) == WAIT_OBJECT_0 && HoldCount() == 0) return;
    }
    RemoteDebug(L"%s", kHoldMessage);
    PostToSessions(8, kHoldMessage);
    // The walkers keep their sessions alive by their references: the change only unlinks.
    std::lock_guard<std::mutex> hold(m_Count);
    // After 60 s the holds still out are written off, and the change goes on while it keeps
    // m_Change.
    m_nHolds = 0;
    SetEvent(m_hFree.get());
}

// Must run on the thread that called LockForChange, because m_Change belongs to the thread that
// locked it.
void TMgrListLock::Unlock() {
    --m_nChanges;
    m_Change.unlock();
}

// ---- the table ----

TSessionRef TSessionTable::Get(int slot) {
    // Out-of-range slots read as null, and Set ignores them.
    if (slot < 0 || slot >= SLOTS) return nullptr;
    std::lock_guard<std::mutex> hold(m_Slots);
    return m_Sessions[static_cast<size_t>(slot)];
}

void TSessionTable::Set(int slot, TSessionRef session) {
    if (slot < 0 || slot >= SLOTS) return;
    std::lock_guard<std::mutex> hold(m_Slots);
    m_Sessions[static_cast<size_t>(slot)] = std::move(session);
}

TSessionRef TSessionTable::Take(int slot) {
    if (slot < 0 || slot >= SLOTS) return nullptr;
    std::lock_guard<std::mutex> hold(m_Slots);
    TSessionRef out;
    // The swap empties the slot and hands its reference to the caller; the session lives on until
    // the caller and every walk let go.
    out.swap(m_Sessions[static_cast<size_t>(slot)]);
    return out;
}

bool TSessionTable::AnyFilter(DWORD mask) {
    std::lock_guard<std::mutex> hold(m_Slots);
    for (const TSessionRef& s : m_Sessions)
        if (s && (s->ReportFilter.load(std::memory_order_relaxed) & mask)) return true;
    return false;
}

TSessionRef TSessionTable::Console() { return Get(ConsoleIndex); }

TTableWalk::TTableWalk(TSessionTable& table) : m_Table(table) {
    // The hold comes before the copies, so a change that starts later waits until this walk's
    // destructor releases it.
    table.HoldTable();
    for (int slot = 0; slot < TSessionTable::SLOTS; ++slot) m_Refs[static_cast<size_t>(slot)] = table.Get(slot);
}

TTableWalk::~TTableWalk() { m_Table.ReleaseTable(); }

DWORD CombinedReportFilter() {
    TTableWalk walk(g_Sessions);
    DWORD filter = 0;
    for (int slot = 0; slot < TSessionTable::SLOTS; ++slot)
        if (walk[slot]) filter |= walk[slot]->ReportFilter;
    return filter;
}

void EndProgram() {
    g_appEnding = true;
    TTableWalk walk(g_Sessions);
    for (int slot = 0; slot < TSessionTable::SLOTS; ++slot)
        if (walk[slot]) walk[slot]->SetStop(true);
}

// ---- session threads ----

void TSessionThread::ThreadLoop() { RunPacketLoop(*m_pSession, m_hStopEvent); }

// ---- sessions of the port specifications ----

TSessionRef MakePortSession(const TPlannedSession& planned) {
    try {
        // Only an allocation failure gives null; any other exception from the constructor passes
        // on to the caller.
        return std::make_shared<TRemoteSession>(planned.spec.PortNumber, planned.name, planned.device,
                                                static_cast<unsigned>(planned.spec.BaudRate), planned.spec);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

void StartSessionThread(int slot, const TSessionRef& session) {
    session->Start();
    auto thread = std::make_unique<TSessionThread>(session);
    // When Run fails, the thread object is destroyed here and the slot's thread entry keeps its
    // previous value.
    if (thread->Run()) g_Sessions.Threads[static_cast<size_t>(slot)] = std::move(thread);
}

// Runs the console's packet loop on this thread until it returns. True asks the caller to run
// again with a replacement console parked by a reconfiguration; false ends the console loop.
bool RunConsoleOnce() {
    TSessionRef console = g_Sessions.Console();
    if (!console) return false;
    RunPacketLoop(*console);
    TSessionRef replacement;
    int index = -1;
    {
        // The replacement is taken under the change lock, so a reconfiguration storing it at the
        // same moment is never half read.
        g_Sessions.LockTableForChange();
        replacement = std::move(g_Sessions.ReplacementConsole);
        index = g_Sessions.ReplacementIndex;
        g_Sessions.ReplacementIndex = -1;
        g_Sessions.UnlockTable();
    }
    // Without a replacement the loop ended for another reason, and once the program is ending no
    // new console starts.
    if (!replacement || g_appEnding) return false;
    // The old console goes; the new one takes its slot.
    console->Stop();
    // The old slot is cleared first, because the replacement may go to a different slot.
    g_Sessions.Take(g_Sessions.ConsoleIndex);
    console.reset();
    g_Sessions.Set(index, replacement);
    g_Sessions.ConsoleIndex = index;
    replacement->SetStop(false);
    replacement->Start();
    std::lock_guard<std::mutex> hold(g_identityLock);
    // Emptying the pending options completes the reconfiguration that ReconfigurePorts left open
    // when it handed over the console.
    g_pendingOptions.Empty();
    return true;
}

}  // namespace

void InstallSessionSteps(TRemoteApp& app) {
    TRemoteApp::TSessionSteps& steps = app.m_Sessions;
    steps.create = [](const TPlannedSession& planned) {
        TSessionRef s = MakePortSession(planned);
        if (!s) return false;
        g_Sessions.Set(planned.spec.PortNumber, s);
        // The first session created becomes the console.
        if (g_Sessions.ConsoleIndex < 0) g_Sessions.ConsoleIndex = planned.spec.PortNumber;
        return true;
    };
    steps.startConsoleLink.push_back([] {
        if (TSessionRef console = g_Sessions.Console()) console->Start();
    });
    steps.startSessionThreads.push_back([] {
        TTableWalk walk(g_Sessions);
        for (int slot = 0; slot < TSessionTable::SLOTS; ++slot)
            if (walk[slot] && slot != g_Sessions.ConsoleIndex) StartSessionThread(slot, walk[slot]);
    });
    steps.runConsoleLoop = [] { return RunConsoleOnce(); };
    steps.holdSessions = [] { EndProgram(); };
    steps.holdAndStopSessions.push_back([] {
        // The threads go first, each stopping in its destructor, before the sessions themselves
        // are stopped.
        for (auto& thread : g_Sessions.Threads) thread.reset();
        TTableWalk walk(g_Sessions);
        for (int slot = 0; slot < TSessionTable::SLOTS; ++slot)
            if (walk[slot]) walk[slot]->Stop();
    });
    steps.deleteSessions.push_back([] {
        g_Sessions.LockTableForChange();
        std::vector<TSessionRef> gone;
        // References are gathered and released only after UnlockTable, so session destructors
        // never run under the change lock.
        for (int slot = 0; slot < TSessionTable::SLOTS; ++slot) gone.push_back(g_Sessions.Take(slot));
        g_Sessions.ReplacementConsole.reset();
        g_Sessions.ConsoleIndex = -1;
        g_Sessions.UnlockTable();
        gone.clear();
    });
}

// ---- the port reconfiguration ----

void ReconfigurePorts() {
    bool changed[kReconfiguredSlots];
    bool named[kReconfiguredSlots] = {};
    // Every serial slot without a matching specification counts as changed, and an occupied one is
    // removed in step 6; slot 1 is the exception and changes only when a specification for it
    // differs.
    for (int i = 0; i < kReconfiguredSlots; ++i) changed[i] = i != 1;
    CString pending;
    {
        std::lock_guard<std::mutex> hold(g_identityLock);
        pending = g_pendingOptions;
    }
    // 1.
    CString text = pending + ReadOptionFile();
    text.MakeUpper();
    CString baseName, stationName;
    auto names = [&baseName, &stationName] {
        std::lock_guard<std::mutex> hold(g_identityLock);
        baseName = g_baseName;
        stationName = g_stationName;
    };
    names();
    auto finish = [] {
        std::lock_guard<std::mutex> hold(g_identityLock);
        g_pendingOptions.Empty();
    };
    // 2.
    TSessionRef console = g_Sessions.Console();
    // With no console nothing is reconfigured, but the pending options are still cleared.
    if (!console) return finish();
    const int consoleSlot = g_Sessions.ConsoleIndex;
    // 3.
    ParseOptions(text);
    const CString oldBase = baseName, oldStation = stationName;
    names();
    // A new base or station name alone is enough to rewrite the boot list.
    bool rewrite = baseName != oldBase || stationName != oldStation;
    // 4.
    std::vector<TPlannedSession> specs = PlanPortSessions(text, g_remoteOptions.NoCom1);
    int firstSlot = -1;
    for (const TPlannedSession& p : specs) {
        const int slot = p.spec.PortNumber;
        if (slot < 0 || slot >= kReconfiguredSlots) continue;
        named[slot] = true;
        if (firstSlot < 0) firstSlot = slot;
        const TSessionRef s = g_Sessions.Get(slot);
        changed[slot] = !s || s->Description != p.name || static_cast<int>(s->ReplyTimeoutMs) != p.spec.ReplyTimeoutMs ||
                        s->Retries != p.spec.Retries || static_cast<int>(s->WaitTimeoutMs) != p.spec.WaitTimeoutMs ||
                        static_cast<int>(s->KeyDelayMs) != p.spec.KeyDelayMs || s->HandshakeOn != p.spec.HandshakeOn ||
                        s->HandshakeOff != p.spec.HandshakeOff || s->DtrOn != p.spec.DtrOn || s->DtrOff != p.spec.DtrOff;
        if (changed[slot]) rewrite = true;
    }
    // 5.
    if (firstSlot >= 0 && consoleSlot >= 0 && consoleSlot < kReconfiguredSlots && !named[consoleSlot] &&
        !changed[firstSlot]) {
        changed[firstSlot] = true;
        rewrite = true;
    }
    // 6. Sessions that go (the console stays until it is replaced).
    {
        TTableWalk walk(g_Sessions);
        for (int slot = 0; slot < kReconfiguredSlots; ++slot) {
            const TSessionRef& s = walk[slot];
            if (!s || !changed[slot]) continue;
            rewrite = true;
            // A changed console is not stopped here; it keeps serving until RunConsoleOnce swaps
            // it.
            if (slot == consoleSlot) continue;
            s->SetStop(true);
            g_Sessions.Threads[static_cast<size_t>(slot)].reset();
            s->Stop();
            g_Sessions.Take(slot);
        }
    }
    // 7. The new sessions.
    const bool replaceConsole = consoleSlot >= 0 && consoleSlot < kReconfiguredSlots && changed[consoleSlot] &&
                                !named[consoleSlot];
    bool handedOver = false;
    for (const TPlannedSession& p : specs) {
        const int slot = p.spec.PortNumber;
        if (slot < 0 || slot >= kReconfiguredSlots || !changed[slot]) continue;
        TSessionRef s = MakePortSession(p);
        if (!s) continue;
        // The handed-over session is started by RunConsoleOnce, not here.
        if (!handedOver && (slot == consoleSlot || replaceConsole)) {
            g_Sessions.LockTableForChange();
            g_Sessions.ReplacementConsole = s;
            g_Sessions.ReplacementIndex = slot;
            g_Sessions.UnlockTable();
            handedOver = true;
            continue;
        }
        // A further session planned for the console's slot is dropped while the old console still
        // holds that slot.
        if (slot == consoleSlot) continue;
        g_Sessions.Set(slot, s);
        StartSessionThread(slot, s);
    }
    // 8.
    if (rewrite) RewriteBootList(pending, false);
    // 9.
    if (handedOver)
        console->SetStop(true);
    else
        finish();
}

DWORD ReconfigurePortsThread(LPVOID) {
    ReconfigurePorts();
    return 0;
}

bool StartPortReconfiguration() {
    HANDLE h = CreateThread(nullptr, 0, ReconfigurePortsThread, nullptr, 0, nullptr);
    if (!h) return false;
    // The handle is closed at once: the reconfiguration runs detached and nothing waits for it.
    CloseHandle(h);
    return true;
}
