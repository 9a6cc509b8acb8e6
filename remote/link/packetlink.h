// TPacketLink: the packet layer under every port session. A derived class supplies the port
// (opening, closing, reading and writing one framed packet); the link runs one receive thread
// that offers every packet it reads to every registered listener, newest listener first:
//   - the session loop's inbox (TPacketInbox), which sees every packet;
//   - waiters that a sender registers to pick out the reply it expects by flag sequence,
//     opcode and the first value of the reply's first field.
// On top: send-and-wait with tries and a busy-line extension, a plain wait, a one-field send,
// the packet tunnel's exchange, handler threads, and the link statistics of STATUS and
// GetBXPStat.
#pragma once
#include <atomic>
#include <memory>

#include "base/services/locks.h"
#include "base/values/bxpdata.h"
#include "base/values/bxppacket.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"

// The result of every read, write and exchange.
enum EPacketStatus : int {
    PACKET_OK = 0,
    PACKET_NAK = 1,  // no operation of Remote gives it
    PACKET_TIMEOUT = 2,
    PACKET_BAD_CRC = 3,
    PACKET_ABORT = 4,
    PACKET_BAD_HEADER = 5,  // no operation of Remote gives it
};
constexpr int PACKET_STATUS_COUNT = 6;

// "OK", "NAK", "TIMEOUT", "BAD CRC", "ABORT", "BAD HEADER"; "???" for any other code.
const wchar_t* GetPacketStatusWord(int status);

class TPacketLink;

// One packet as the link handles it: received, to be sent, or a reply copy.
struct TPacketRecord {
    CString Destination;
    CString Source;
    DWORD FlagSeq = 0;
    TBXPData Data;
    int Status = PACKET_OK;
    bool Taken = false;       // a waiter claimed it
    int MatchedIndex = -1;    // the match entry a waiter matched
    DWORD ReceivedTick = 0;   // made, reset or received
    TPacketRecord* Next = nullptr;   // in a queue; never copied
    TPacketLink* Link = nullptr;     // the link of a record handed to a handler thread

    TPacketRecord();
    TPacketRecord(const CString& destination, const CString& source, DWORD flagSeq);
    // Copies every field but the queue link; the data shares its buffer and is rewound.
    TPacketRecord(const TPacketRecord& other);
    TPacketRecord& operator=(const TPacketRecord& other);
    // Empty names and data, flag sequence 0, status 0, not taken, no match, tick now.
    void Reset();
};

// One acceptable reply. Flag sequence 0 and value 0 accept any; opcode 16 (EOT) accepts any
// packet whatever its first field.
struct TPacketMatch {
    DWORD FlagSeq = 0;
    DWORD Opcode = 0;
    DWORD Value = 0;
};

// The first field's opcode and its first value (the first four bytes little-endian when the
// field is four bytes long or longer, else its first byte; 0 when the field holds less than
// its header claims). False when the data holds no whole field header.
bool GetFirstFieldValue(const TBXPData& data, unsigned int& opcode, DWORD& value);

// ---- listeners ----

class TPacketListener {
public:
    TPacketListener() = default;
    virtual ~TPacketListener() = default;
    TPacketListener(const TPacketListener&) = delete;
    TPacketListener& operator=(const TPacketListener&) = delete;

    // Called by the receive thread under the listener lock: never waits.
    virtual void Offer(TPacketRecord& record) { (void)record; }

    TPacketListener* NextListener = nullptr;
    TPacketListener* PrevListener = nullptr;
    bool Linked = false;
};

// A FIFO of record copies with an event that is set while records are queued.
class TPacketQueue {
public:
    TPacketQueue();
    ~TPacketQueue();
    TPacketQueue(const TPacketQueue&) = delete;
    TPacketQueue& operator=(const TPacketQueue&) = delete;

    void Append(const TPacketRecord& record);
    // The oldest record, now the caller's; null when none is queued.
    std::unique_ptr<TPacketRecord> Take();
    HANDLE Event() const { return m_hEvent.get(); }
    int Count();

private:
    platform::UniqueHandle m_hEvent;
    TCriticalSection m_Lock;
    TPacketRecord* m_pFirst = nullptr;
    TPacketRecord* m_pLast = nullptr;
    int m_nCount = 0;
};

// The session loop's inbox: takes a copy of every packet offered, claimed or not. Its owner
// links it in (TPacketLink::AddListener) and out.
class TPacketInbox : public TPacketListener {
public:
    void Offer(TPacketRecord& record) override { Queue.Append(record); }
    TPacketQueue Queue;
};

// A listener that waits for a packet matching one of its entries, between the given
// destination and source ("*" on either side accepts any).
class TPacketWaiter : public TPacketListener {
public:
    TPacketWaiter(TPacketLink* link, const CString& destination, const CString& source, int count,
                  const TPacketMatch* matches);
    ~TPacketWaiter() override;

    // Whether the record is one this waiter waits for; stores the matched entry's index. A
    // stopping link's ABORT record passes every waiter not yet satisfied.
    bool Test(TPacketRecord& record);
    void Offer(TPacketRecord& record) override;

    HANDLE Event() const { return m_hEvent.get(); }
    int MatchedIndex = -1;
    TPacketLink* Link;
    CString DestinationFilter;
    CString SourceFilter;
    int MatchCount;
    const TPacketMatch* Matches;

protected:
    platform::UniqueHandle m_hEvent;
};

// Registered at the head of its link's list while it lives; keeps a copy of the reply.
class TReplyWaiter : public TPacketWaiter {
public:
    TReplyWaiter(TPacketLink* link, const CString& destination, const CString& source, int count,
                 const TPacketMatch* matches);
    ~TReplyWaiter() override;
    void Offer(TPacketRecord& record) override;
    TPacketRecord Reply;
};

// A reply waiter for a ValueReq: a Value reply that names another value is left for others.
class TValueReplyWaiter : public TReplyWaiter {
public:
    TValueReplyWaiter(TPacketLink* link, const CString& destination, const CString& source, int count,
                      const TPacketMatch* matches, const CString& valueName);
    void Offer(TPacketRecord& record) override;
    CString ValueName;
};

// A registered waiter with five entries of its own that queues every packet it matches and
// goes on matching. Its owner changes the entries under the link's listener lock.
class TQueueWaiter : public TPacketWaiter {
public:
    static constexpr int ENTRIES = 5;
    TQueueWaiter(TPacketLink* link, const CString& destination, const CString& source);
    ~TQueueWaiter() override;
    void Offer(TPacketRecord& record) override;
    TPacketMatch Entries[ENTRIES];
    TPacketQueue Queue;
};

// A registered waiter with one entry that only notes the tick of the last matching packet.
class TActivityWaiter : public TPacketWaiter {
public:
    TActivityWaiter(TPacketLink* link, const CString& destination, const CString& source);
    ~TActivityWaiter() override;
    void Offer(TPacketRecord& record) override;
    TPacketMatch Entry;
    DWORD TimeoutMs = 60000;  // for its owner's use
    std::atomic<DWORD> LastMatchTick;
};

// ---- the statistics ----

enum {
    LINK_STAT_RX = 0,     // exchanges completed, messages for this station handled
    LINK_STAT_TOTAL = 1,  // packets received and decoded
    LINK_STAT_BAD = 2,    // frames received that could not be decoded
    LINK_STAT_TX = 3,     // frames written
    LINK_STAT_TX_BAD = 4, // frames whose writing failed
    LINK_STAT_FAIL = 5,   // reported and cleared with the others; nothing counts into it
    LINK_STAT_COUNTERS = 6,
};

// The twelve counters, copied and cleared whole.
struct TLinkStatistics {
    DWORD Counters[LINK_STAT_COUNTERS] = {};
    DWORD StatusCounts[PACKET_STATUS_COUNT] = {};
};

// ---- the link ----

class TPacketLink {
public:
    static constexpr DWORD STOP_WAIT_MS = 60000;

    TPacketLink();
    virtual ~TPacketLink();
    TPacketLink(const TPacketLink&) = delete;
    TPacketLink& operator=(const TPacketLink&) = delete;

    // ---- virtual operations, in their order ----
    // Sets status to code and counts it, unless status is already set.
    virtual void CountStatus(int code, int& status);
    virtual void SetStop(bool stop);
    virtual bool IsStopping();
    virtual int SendFrame(TBXPPacket& frame);
    virtual int SendPacket(TPacketRecord& record);
    virtual bool OpenPort() = 0;
    virtual void ClosePort() = 0;
    virtual int ReceivePacket(TPacketRecord& record);
    virtual int ReadFrame(TBXPPacket& frame);
    virtual int WriteFrame(TBXPPacket& frame);
    // Serves one record on a handler thread; the base does nothing.
    virtual void HandlePacket(TPacketRecord& record);

    // Starts the receive thread when none runs. The stop flag is left as it is: after a
    // Stop, SetStop(false) lets the new thread read again.
    void Start();
    // Asks the receive thread to end and waits for it (60 s, then 60 s more for its routine to
    // return) and then for the handler threads (60 s). False, with a debug line, when a thread
    // is still running: such a link must not be freed (DeleteLink leaks it).
    bool Stop();
    // Stops the link and deletes it; a link whose threads did not end is left alive.
    static void DeleteLink(TPacketLink* link);

    // One field (opcode and bytes) to the destination; a fresh flag sequence when 0 is given.
    int SendField(const CString& destination, const CString& source, unsigned char opcode, DWORD flagSeq,
                  const void* bytes, int length);
    // Sends the request and waits for one of the replies; the index of the matched entry, or
    // -1 (TIMEOUT or ABORT in the reply). A reply carrying the stale flag sequence (not 0) is
    // a repeat of an earlier answer: the request goes out again on the next try.
    int SendAndWait(TPacketRecord& request, int count, const TPacketMatch* matches, TPacketRecord& reply, int tries,
                    DWORD timeoutMs, DWORD staleSeq = 0);
    // Waits, without sending, for a matching packet; the index or -1.
    int WaitForPacket(const CString& destination, const CString& source, int count, const TPacketMatch* matches,
                      TPacketRecord& reply, DWORD timeoutMs);
    // WaitForPacket with two entries and the long wait.
    int WaitForNextPacket(const CString& destination, const CString& source, const TPacketMatch* matches,
                          TPacketRecord& reply);
    // The tunnel's send-and-wait: 0 a SocketClose carrying the value, 1 an Ack, 2 a Nak, 3 a
    // PleaseLogin of the request's opcode; -1 none.
    int ExchangeTunnelPacket(TPacketRecord& request, DWORD value, TPacketRecord& reply);

    // Serves the record on a handler thread of its own (detached); the thread owns and frees
    // the record. False when no thread could be made (the record is freed).
    bool StartHandler(TPacketRecord* record);
    // The handler thread's routine: the record, with its link set.
    static DWORD RunHandler(LPVOID record);

    // ---- listeners ----
    // At the head of the list.
    void AddListener(TPacketListener* listener);
    void RemoveListener(TPacketListener* listener);
    int ListenerCount();
    TCriticalSection& ListenerLock() { return *m_pListenerLock; }
    TCriticalSection& SendLock() { return *m_pSendLock; }

    // ---- statistics ----
    TLinkStatistics GetStatistics();
    void ClearStatistics();
    void CountRx() { Bump(LINK_STAT_RX); }

    // ---- state ----
    bool IsRunning() const { return m_bRunning.load(); }
    HANDLE IdleEvent() const { return m_hIdle; }
    HANDLE HandlerIdleEvent() const { return m_hHandlerIdle; }
    HANDLE StopEvent() const { return m_hStop; }

    std::atomic<DWORD> LastActivityTick;
    DWORD ReplyTimeoutMs = 3000;
    int Retries = 3;
    DWORD WaitTimeoutMs = 10000;
    DWORD BusyWindowMs = 1000;
    int WaitsPerTry = 3;

protected:
    void Bump(int counter) { m_Counters[counter].fetch_add(1, std::memory_order_relaxed); }
    // The twelve counters; the derived class's frame reader counts into RX, TOTAL and BAD.
    std::atomic<DWORD> m_Counters[LINK_STAT_COUNTERS];
    std::atomic<DWORD> m_StatusCounts[PACKET_STATUS_COUNT];

private:
    static DWORD ReceiveThreadProc(LPVOID self);
    void ReceiveLoop();
    void OfferToListeners(TPacketRecord& record);
    void HandlerDone();
    // Waits on the waiter's event for up to WaitsPerTry time-outs, ending after a time-out
    // once the line has been quiet for the busy window. True when the event came.
    bool WaitForReply(TPacketWaiter& waiter, DWORD timeoutMs);

    HANDLE m_hStop;
    HANDLE m_hIdle;
    TCriticalSection* m_pSendLock;
    TCriticalSection* m_pListenerLock;
    std::atomic<bool> m_bRunning{false};
    TPacketListener* m_pListeners = nullptr;
    platform::UniqueHandle m_hThread;
    std::atomic<bool> m_bStopRequested{false};
    HANDLE m_hHandlerIdle;
    int m_nHandlers = 0;
    // False once a Stop gave up on a thread: the events and locks are then left alive.
    bool m_bStopped = true;
};
