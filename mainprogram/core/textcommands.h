// The text command line of the local BXP server: station commands that users of the remote
// communications program's shell and Basic programs send as OpSpecialCmd (129), answered by a run
// of text messages that the peer acknowledges one by one (TLocalBXPConnection::RunCommand).
//
// While recording is switched by a command, the report log's Status, Warning and Error lines go
// to the user as well (CommandReportHook). A line is handed to the hook on the thread that logs
// it, under the report log's lock, so no thread may wait there for the peer: lines of the
// command's own thread are written at once (their acknowledgements are read later), lines of
// other threads are queued and written by the command's thread; none waits for the peer.
#pragma once
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/text/strings.h"

class TSocket;
class TLocalBXPConnection;

// Command indexes.
enum ETextCommand : int {
    eCmdStation = 0,
    eCmdRecording = 1,
    eCmdShutdown = 2,
    eCmdAbout = 3,
    eCmdInfo = 4,
    eCmdShow = 5,
    eCmdMeasure = 6,
    eCmdGet = 7,
    eCmdSet = 8,
    eCmdCal = 9,
    eCmdList = 10,
    eCmdSms = 11,
};

// The name, padded with spaces to the width (one space when it is longer, none when it is as
// long), the value and a line end.
CString FormatPair(const CString& name, const CString& value, int width);

// A setting that holds a password (its path's last part ends in "password", any case), and the
// text that is shown for it: eight asterisks for a set one, nothing for an unset one.
bool IsPasswordSetting(const CString& path);
CString MaskedPassword(const CString& value);

// Splits "name value" or "\"a name\" value" of set and cal; false when no name was given.
bool SplitNameAndValue(const CString& argument, CString& name, CString& value);

// What shutdown does once it has answered: waits a second, then signals the shut-down (with a
// reboot when asked). A test or the fuzz target puts something harmless in its place (while
// a connection's thread may read it).
using TCommandShutdown = void (*)(bool reboot);
extern std::atomic<TCommandShutdown> CommandShutdownAction;

// The report lines of one command, while recording is started or stopped.
class TCommandReportSink {
public:
    // Lines of other threads kept while the peer is slow; more are dropped and counted.
    static constexpr size_t kMaxQueued = 256;
    // Messages written without waiting for their acknowledgement.
    static constexpr int kMaxUnacked = 16;

    TCommandReportSink(TLocalBXPConnection& connection, TSocket& socket);
    ~TCommandReportSink();
    TCommandReportSink(const TCommandReportSink&) = delete;
    TCommandReportSink& operator=(const TCommandReportSink&) = delete;

    // Hook and UnHook run on the command's thread. UnHook sends what is left once the hook is
    // gone, waiting for each acknowledgement, and tells the user how many lines were dropped.
    void Hook();
    void UnHook();
    // Sends queued lines (at most limit) and collects the acknowledgements; the command's thread
    // only.
    void Drain(size_t limit);

    // The hook's work for one line (any thread, under the report log's lock).
    void OnLine(int level, LPCTSTR text);

    int Dropped();
    bool PeerGone() const { return m_bPeerGone; }

private:
    // The command's thread: writes queued lines while few are unacknowledged.
    void WriteQueued(bool waitForEach, size_t limit);
    bool CollectAck(int ms);

    TLocalBXPConnection& m_Connection;
    TSocket& m_Socket;
    const std::thread::id m_Owner;
    std::mutex m_Lock;  // the queue and the count
    std::deque<CString> m_Queue;
    int m_nDropped = 0;
    // The command's thread only.
    int m_nUnacked = 0;
    bool m_bPeerGone = false;
    bool m_bHooked = false;
};

// The report log's handler; the context is a TCommandReportSink.
void CommandReportHook(void* context, int level, LPCTSTR text);
