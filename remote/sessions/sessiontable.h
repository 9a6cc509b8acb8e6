// The table of Remote's port sessions: 52 slots indexed by port number (COM1 = slot 1, telnet
// connections in 20 to 51), the console, the session threads, and the reconfiguration of the
// ports from a new option text.
//
// MgrListLock: a walk of the table takes a hold and gives it back afterwards; the walk runs
// without the lock. A change enters the lock and waits until no hold is left; meanwhile new
// walks (not those inside a walk) wait for the change. A hold that is
// never given back delays a change by at most 60 s: the change then writes its message and goes
// on. Sessions are shared: every walk keeps a reference to each session it sees, a change only
// unlinks a session from its slot, and the last holder frees it, so a walker that outlived its
// hold still uses its session safely.
#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/net/thread.h"
#include "platform/kernel/handles.h"
#include "remote/sessions/remotesession.h"
#include "remote/startup/remoteapp.h"

using TSessionRef = std::shared_ptr<TRemoteSession>;

class TMgrListLock {
public:
    static constexpr DWORD HOLD_LIMIT_MS = 60000;
    TMgrListLock();
    void Hold();
    void Release();
    // Enters the lock and waits for the holds to end (60 s at most); the caller leaves with
    // Unlock after the change.
    void LockForChange();
    void Unlock();
    int HoldCount();

private:
    std::recursive_mutex m_Change;
    std::atomic<int> m_nChanges{0};  // changes waiting or under way
    std::mutex m_Count;
    int m_nHolds = 0;
    platform::UniqueHandle m_hFree;  // set while no hold is out
};

// One session thread: runs the session loop of its session.
class TSessionThread : public TThread {
public:
    explicit TSessionThread(TSessionRef session) : m_pSession(std::move(session)) {}
    ~TSessionThread() override { Stop(); }
    TRemoteSession* Session() const { return m_pSession.get(); }

protected:
    void ThreadLoop() override;

private:
    TSessionRef m_pSession;
};

class TSessionTable {
public:
    static constexpr int SLOTS = TRemoteApp::SESSION_SLOTS;

    TMgrListLock MgrListLock;

    void HoldTable() { MgrListLock.Hold(); }
    void ReleaseTable() { MgrListLock.Release(); }
    void LockTableForChange() { MgrListLock.LockForChange(); }
    void UnlockTable() { MgrListLock.Unlock(); }

    // The session of a slot (a reference; null when free).
    TSessionRef Get(int slot);
    // Under LockTableForChange (or, at the start-up, before any other thread exists).
    void Set(int slot, TSessionRef session);
    TSessionRef Take(int slot);
    // Whether any session's report filter shares a bit with the mask: one look at the slots,
    // no walk (the packet trace asks it for every packet).
    bool AnyFilter(DWORD mask);

    // Console.
    std::atomic<int> ConsoleIndex{-1};
    TSessionRef Console();
    TSessionRef ReplacementConsole;
    int ReplacementIndex = -1;

    std::array<std::unique_ptr<TSessionThread>, SLOTS> Threads;

private:
    std::mutex m_Slots;
    std::array<TSessionRef, SLOTS> m_Sessions;
};

// A walk of the table: a hold, and a reference to every session taken at its start.
class TTableWalk {
public:
    explicit TTableWalk(TSessionTable& table);
    ~TTableWalk();
    TTableWalk(const TTableWalk&) = delete;
    TTableWalk& operator=(const TTableWalk&) = delete;
    const TSessionRef& operator[](int slot) const { return m_Refs[static_cast<size_t>(slot)]; }

private:
    TSessionTable& m_Table;
    std::array<TSessionRef, TSessionTable::SLOTS> m_Refs;
};

extern TSessionTable g_Sessions;

// Sets g_appEnding and puts every session on hold.
void EndProgram();

// The OR of every session's report filter.
DWORD CombinedReportFilter();

// Makes the session of a specification (null when it cannot be made).
TSessionRef MakePortSession(const TPlannedSession& planned);

// Fills the start-up's session steps of the program (sessions from the specifications and the
// default COM1, links started, one session thread per non-console session, the console loop and
// the shut-down).
void InstallSessionSteps(TRemoteApp& app);

// The port reconfiguration: the pending option text applied to the serial slots. The thread
// routine, and the step itself (for the tests). The reconfiguration runs its own thread.
DWORD ReconfigurePortsThread(LPVOID);
void ReconfigurePorts();
bool StartPortReconfiguration();
