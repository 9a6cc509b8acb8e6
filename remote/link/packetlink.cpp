/*
 * Runs a packet link. A receive thread opens the port, reads frames into a TPacketRecord and
 * offers each record, under the listener lock, to a doubly linked list of listeners. Waiters test
 * each record against destination and source filters and a table of FlagSeq, opcode and value
 * matches, then set their event, copy the reply or queue the record. SendAndWait and WaitForPacket
 * register a reply waiter, send, and wait on its event. Stop sets a flag, after which the loop
 * offers ABORT records until no listeners remain, then closes the port and sets the idle event.
 * Handler threads are counted so that Stop and the destructor can wait for them.
 */
#include "remote/link/packetlink.h"

#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "remote/startup/debugout.h"

namespace {

constexpr TProtoOpcode kEOT = TProtoOpcode::EOT;

// A wait of 0 ms polls the handle without blocking.
bool Signalled(HANDLE h, DWORD ms) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }

// A zero-terminated 8-bit string of the current field; false when the field ends first.
bool ReadFieldString(TBXPData& d, CString& text) {
    std::string s;
    unsigned char c = 0;
    // Reads one byte at a time; if the field ends before a zero byte, text is left unchanged.
    while (d.Read(c)) {
        if (c == 0) {
            text = CString(AnsiToWide(s).c_str());
            return true;
        }
        s += static_cast<char>(c);
    }
    return false;
}

bool NameMatches(const CString& filter, const CString& name) {
    // A "*" on either side matches any name; otherwise names compare without regard to case.
    return filter == L"*" || name == L"*" || filter.CompareNoCase(name.GetString()) == 0;
}

}  // namespace

const wchar_t* GetPacketStatusWord(int status) {
    static const wchar_t* const kWords[PACKET_STATUS_COUNT] = {L"OK",    L"NAK",     L"TIMEOUT",
                                                                L"BAD CRC", L"ABORT", L"BAD HEADER"};
    // A status outside 0 to PACKET_STATUS_COUNT-1, such as -1, gives a placeholder instead of
    // indexing past the table.
    return status >= 0 && status < PACKET_STATUS_COUNT ? kWords[status] : L"???";
}

bool GetFirstFieldValue(const TBXPData& data, unsigned int& opcode, DWORD& value) {
    TBXPData d = data;  // shares the bytes; its own read position
    TProtoOpcode op = kEOT;
    int len = 0;
    // Outputs are set to EOT and 0 first, so a failed read still leaves defined values.
    opcode = static_cast<unsigned int>(kEOT);
    value = 0;
    if (!d.Read(op, len)) return false;
    opcode = static_cast<unsigned char>(op);
    // A field of four bytes or more gives its first 32-bit value, and a shorter one gives its
    // first byte, so a 1-byte field holding 7 gives 7; an empty field leaves 0.
    if (len >= 4) {
        DWORD v = 0;
        if (d.Read(v)) value = v;
    } else {
        unsigned char b = 0;
        if (d.Read(b)) value = b;
    }
    return true;
}

// ---- TPacketRecord ----

TPacketRecord::TPacketRecord() : ReceivedTick(GetTickCount()) {}

TPacketRecord::TPacketRecord(const CString& destination, const CString& source, DWORD flagSeq)
    : Destination(destination), Source(source), FlagSeq(flagSeq), ReceivedTick(GetTickCount()) {}

// Copy construction goes through operator=, so a copy also starts with rewound Data.
TPacketRecord::TPacketRecord(const TPacketRecord& other) { *this = other; }

TPacketRecord& TPacketRecord::operator=(const TPacketRecord& other) {
    if (this == &other) return *this;
    Destination = other.Destination;
    Source = other.Source;
    FlagSeq = other.FlagSeq;
    Data = other.Data;
    // The copy reads from the start, however far the source had read.
    Data.Rewind();
    Status = other.Status;
    Taken = other.Taken;
    MatchedIndex = other.MatchedIndex;
    ReceivedTick = other.ReceivedTick;
    // Next is not assigned, so copying a queued record does not carry its queue link.
    Link = other.Link;
    return *this;
}

void TPacketRecord::Reset() {
    Destination.Empty();
    Source.Empty();
    Data.Clear();
    FlagSeq = 0;
    Status = PACKET_OK;
    Taken = false;
    MatchedIndex = -1;
    // Reset also restarts the record's age, because ReceivePacket and the loop reuse one record.
    ReceivedTick = GetTickCount();
}

// ---- TPacketQueue ----

TPacketQueue::TPacketQueue() : m_hEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}

// Frees any records still queued; it takes no lock, so no other thread may use the queue by then.
TPacketQueue::~TPacketQueue() {
    while (m_pFirst) {
        TPacketRecord* next = m_pFirst->Next;
        delete m_pFirst;
        m_pFirst = next;
    }
    ResetEvent(m_hEvent.get());
}

void TPacketQueue::Append(const TPacketRecord& record) {
    // The copy is made before taking the lock, which keeps the locked section short; the caller
    // keeps its own record.
    auto* copy = new TPacketRecord(record);
    TCriticalLock hold(m_Lock);
    if (m_pLast)
        m_pLast->Next = copy;
    else
        m_pFirst = copy;
    m_pLast = copy;
    ++m_nCount;
    // The manual-reset event stays set for as long as records remain.
    SetEvent(m_hEvent.get());
}

// Returns null when the queue is empty; the caller owns the record it gets.
std::unique_ptr<TPacketRecord> TPacketQueue::Take() {
    TCriticalLock hold(m_Lock);
    TPacketRecord* first = m_pFirst;
    if (first) {
        m_pFirst = first->Next;
        if (!m_pFirst) m_pLast = nullptr;
        first->Next = nullptr;
        --m_nCount;
    }
    // The event shows whether records remain after the removal: with two queued, a Take leaves it
    // set, and with one it clears it.
    if (m_pFirst)
        SetEvent(m_hEvent.get());
    else
        ResetEvent(m_hEvent.get());
    return std::unique_ptr<TPacketRecord>(first);
}

int TPacketQueue::Count() {
    TCriticalLock hold(m_Lock);
    return m_nCount;
}

// ---- waiters ----

TPacketWaiter::TPacketWaiter(TPacketLink* link, const CString& destination, const CString& source, int count,
                             const TPacketMatch* matches)
    : Link(link),
      DestinationFilter(destination),
      SourceFilter(source),
      MatchCount(count),
      Matches(matches),
      m_hEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}

TPacketWaiter::~TPacketWaiter() = default;

bool TPacketWaiter::Test(TPacketRecord& record) {
    // Once a waiter has matched, it ignores further records until MatchedIndex is set back to -1.
    if (MatchedIndex >= 0) return false;
    // An ABORT record passes every waiter whatever its filters, without setting MatchedIndex, so
    // waiters wake while the link stops.
    if (record.Status == PACKET_ABORT) return true;
    if (!NameMatches(DestinationFilter, record.Destination) || !NameMatches(SourceFilter, record.Source)) return false;
    unsigned int opcode = 0;
    DWORD value = 0;
    if (!GetFirstFieldValue(record.Data, opcode, value)) return false;
    // Entries are tried in order and the first that fits wins: FlagSeq 0 means any sequence,
    // Opcode EOT means any packet, and Value 0 means any value. For example, {0, Ack, 5} takes an
    // Ack whose first value is 5 in any sequence.
    for (int i = 0; i < MatchCount; ++i) {
        const TPacketMatch& m = Matches[i];
        if (m.FlagSeq != 0 && m.FlagSeq != record.FlagSeq) continue;
        const bool any = m.Opcode == static_cast<DWORD>(kEOT);
        if (!any && (m.Opcode != opcode || (m.Value != 0 && m.Value != value))) continue;
        MatchedIndex = i;
        return true;
    }
    return false;
}

void TPacketWaiter::Offer(TPacketRecord& record) {
    // The base waiter marks the record as taken and signals, but keeps no copy of it.
    if (!Test(record)) return;
    record.Taken = true;
    SetEvent(m_hEvent.get());
}

TReplyWaiter::TReplyWaiter(TPacketLink* link, const CString& destination, const CString& source, int count,
                           const TPacketMatch* matches)
    : TPacketWaiter(link, destination, source, count, matches) {
    // The waiter listens from construction until destruction, so its lifetime bounds what it can
    // catch.
    Link->AddListener(this);
}

TReplyWaiter::~TReplyWaiter() { Link->RemoveListener(this); }

void TReplyWaiter::Offer(TPacketRecord& record) {
    if (!Test(record)) return;
    record.Taken = true;
    // The copy is made under the listener lock held by OfferToListeners, and readers take the same
    // lock before reading Reply.
    Reply = record;
    Reply.MatchedIndex = MatchedIndex;
    SetEvent(m_hEvent.get());
}

TValueReplyWaiter::TValueReplyWaiter(TPacketLink* link, const CString& destination, const CString& source, int count,
                                     const TPacketMatch* matches, const CString& valueName)
    : TReplyWaiter(link, destination, source, count, matches), ValueName(valueName) {}

void TValueReplyWaiter::Offer(TPacketRecord& record) {
    if (!Test(record)) return;
    TBXPData d = record.Data;
    TProtoOpcode op = kEOT;
    int len = 0;
    // Only a Value reply must carry the requested name; other replies that pass Test are taken as
    // they are.
    if (d.Read(op, len) && op == TProtoOpcode::Value) {
        CString name;
        if (!ReadFieldString(d, name) || name.CompareNoCase(ValueName.GetString()) != 0) {
            MatchedIndex = -1;  // another value's reply: left for others
            return;
        }
    }
    record.Taken = true;
    Reply = record;
    Reply.MatchedIndex = MatchedIndex;
    SetEvent(m_hEvent.get());
}

TQueueWaiter::TQueueWaiter(TPacketLink* link, const CString& destination, const CString& source)
    : TPacketWaiter(link, destination, source, ENTRIES, Entries) {
    Link->AddListener(this);
}

TQueueWaiter::~TQueueWaiter() { Link->RemoveListener(this); }

void TQueueWaiter::Offer(TPacketRecord& record) {
    if (!Test(record)) return;
    record.Taken = true;
    // Setting MatchedIndex back to -1 lets the waiter match again; the queued copy carries this
    // match's index, while the live record keeps its own index for the listeners after this one.
    const int matched = MatchedIndex;
    MatchedIndex = -1;  // matches again
    const int savedIndex = record.MatchedIndex;
    record.MatchedIndex = matched;
    Queue.Append(record);
    record.MatchedIndex = savedIndex;
    SetEvent(m_hEvent.get());
}

TActivityWaiter::TActivityWaiter(TPacketLink* link, const CString& destination, const CString& source)
    : TPacketWaiter(link, destination, source, 1, &Entry), LastMatchTick(GetTickCount()) {
    Entry.Opcode = static_cast<DWORD>(kEOT);  // any packet
    Link->AddListener(this);
}

TActivityWaiter::~TActivityWaiter() { Link->RemoveListener(this); }

void TActivityWaiter::Offer(TPacketRecord& record) {
    if (!Test(record)) return;
    // Activity is only noted: the record is not taken, and the waiter keeps matching.
    MatchedIndex = -1;
    LastMatchTick = GetTickCount();
}

// ---- TPacketLink ----

TPacketLink::TPacketLink()
    : LastActivityTick(GetTickCount()),
      m_hStop(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_hIdle(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      m_pSendLock(new TCriticalSection),
      m_pListenerLock(new TCriticalSection),
      m_hHandlerIdle(CreateEvent(nullptr, TRUE, TRUE, nullptr)) {
    for (auto& c : m_Counters) c = 0;
    for (auto& c : m_StatusCounts) c = 0;
}

TPacketLink::~TPacketLink() {
    Stop();
    if (!m_bStopped) return;  // a thread still uses them: left alive
    // Let a handler thread that just set the idle event leave the lock first.
    m_pListenerLock->Lock();
    m_pListenerLock->Unlock();
    CloseHandle(m_hStop);
    CloseHandle(m_hIdle);
    CloseHandle(m_hHandlerIdle);
    delete m_pSendLock;
    delete m_pListenerLock;
}

void TPacketLink::CountStatus(int code, int& status) {
    // Only the first failure is kept and counted: a status that is already not OK stays, so a
    // TIMEOUT after an ABORT remains ABORT.
    if (status != PACKET_OK) return;
    status = code;
    if (code >= 0 && code < PACKET_STATUS_COUNT) m_StatusCounts[code].fetch_add(1, std::memory_order_relaxed);
}

void TPacketLink::SetStop(bool stop) { m_bStopRequested = stop; }

bool TPacketLink::IsStopping() { return m_bStopRequested; }

int TPacketLink::SendFrame(TBXPPacket& frame) {
    // Once a stop is requested, nothing reaches the port.
    if (IsStopping()) return PACKET_ABORT;
    const int status = WriteFrame(frame);
    Bump(status == PACKET_OK ? LINK_STAT_TX : LINK_STAT_TX_BAD);
    return status;
}

int TPacketLink::SendPacket(TPacketRecord& record) {
    TBXPPacket frame;
    frame.Write(record.Destination, record.Source, record.FlagSeq, record.Data);
    record.Status = SendFrame(frame);
    return record.Status;
}

int TPacketLink::ReceivePacket(TPacketRecord& record) {
    if (IsStopping()) {
        record.Status = PACKET_ABORT;
        return PACKET_ABORT;
    }
    TBXPPacket frame;
    record.Status = ReadFrame(frame);
    // A frame that reads but does not parse into the record is counted as BAD CRC.
    if (record.Status == PACKET_OK &&
        !frame.Read(record.Destination, record.Source, record.FlagSeq, record.Data))
        CountStatus(PACKET_BAD_CRC, record.Status);
    // Only OK and BAD CRC receives are counted here; other failures only set the status.
    if (record.Status == PACKET_OK)
        Bump(LINK_STAT_TOTAL);
    else if (record.Status == PACKET_BAD_CRC)
        Bump(LINK_STAT_BAD);
    record.ReceivedTick = GetTickCount();
    return record.Status;
}

// These defaults report ABORT for every frame and handle nothing.
int TPacketLink::ReadFrame(TBXPPacket&) { return PACKET_ABORT; }

int TPacketLink::WriteFrame(TBXPPacket&) { return PACKET_ABORT; }

void TPacketLink::HandlePacket(TPacketRecord&) {}

void TPacketLink::Start() {
    // The idle event is set only while no receive thread runs, so a second Start while one runs
    // does nothing.
    if (!Signalled(m_hIdle, 0)) return;
    // A thread that ended by itself (its port did not open) is on its way out: let it go.
    if (m_hThread) {
        WaitForSingleObject(m_hThread.get(), STOP_WAIT_MS);
        m_hThread.reset();
    }
    // The events are reset before the thread exists, so a Stop racing with it sees a running link.
    ResetEvent(m_hStop);
    ResetEvent(m_hIdle);
    m_bStopped = false;
    m_hThread.reset(CreateThread(nullptr, 0, ReceiveThreadProc, this, 0, nullptr));
    // On failure, idle and stopped are restored so that a later Start or Stop finds a consistent
    // state.
    if (!m_hThread) {
        RemoteDebug(L"Error: the packet link's receive thread could not be started.\r\n");
        SetEvent(m_hIdle);
        m_bStopped = true;
    }
}

bool TPacketLink::Stop() {
    bool ok = true;
    // The stop is signalled only to a running loop, which then offers ABORT records until its
    // listeners leave.
    if (!Signalled(m_hIdle, 0)) {
        SetStop(true);
        SetEvent(m_hStop);
        WaitForSingleObject(m_hIdle, STOP_WAIT_MS);
    }
    // The routine returns right after it set the idle event; a thread stuck in a port call
    // gets one more minute.
    if (m_hThread) {
        if (Signalled(m_hThread.get(), STOP_WAIT_MS)) {
            m_hThread.reset();
        } else {
            RemoteDebug(L"Error: a packet link's receive thread did not end within %u sec; the link is left alive.\r\n",
                        static_cast<unsigned>(2 * STOP_WAIT_MS / 1000));
            ok = false;
        }
    }
    if (!Signalled(m_hHandlerIdle, STOP_WAIT_MS)) {
        RemoteDebug(L"Error: a packet link's handler threads did not end within %u sec; the link is left alive.\r\n",
                    static_cast<unsigned>(STOP_WAIT_MS / 1000));
        ok = false;
    }
    // m_bStopped becomes true only when the thread and every handler ended; the destructor and
    // DeleteLink free the link only then.
    m_bStopped = ok;
    return ok;
}

void TPacketLink::DeleteLink(TPacketLink* link) {
    // A link whose Stop fails is not deleted, because threads may still use it.
    if (link && link->Stop()) delete link;
}

DWORD TPacketLink::ReceiveThreadProc(LPVOID self) {
    static_cast<TPacketLink*>(self)->ReceiveLoop();
    return 0;
}

void TPacketLink::ReceiveLoop() {
    ResetEvent(m_hIdle);
    if (OpenPort()) {
        TPacketRecord record;
        m_bRunning = true;
        for (;;) {
            record.Reset();
            // The loop ends only when stop is signalled and no listener is left, so every waiter
            // has been woken first.
            if (Signalled(m_hStop, 0) && ListenerCount() == 0) break;
            if (IsStopping()) {
                // Wake every waiter with ABORT until the last has gone.
                Sleep(100);
                record.Status = PACKET_ABORT;
                OfferToListeners(record);
                continue;
            }
            // A failed receive is dropped and offered to no listener.
            if (ReceivePacket(record) != PACKET_OK) continue;
            OfferToListeners(record);
        }
    }
    // The idle event is set last, so a Stop waiting on it knows the port is closed.
    m_bRunning = false;
    ClosePort();
    SetEvent(m_hIdle);
}

void TPacketLink::OfferToListeners(TPacketRecord& record) {
    // The lock keeps listeners from being removed mid-walk and keeps Reply writes apart from
    // readers.
    TCriticalLock hold(*m_pListenerLock);
    for (TPacketListener* l = m_pListeners; l; l = l->NextListener) l->Offer(record);
}

void TPacketLink::AddListener(TPacketListener* listener) {
    TCriticalLock hold(*m_pListenerLock);
    // Adding a listener that is already linked does nothing.
    if (listener->Linked) return;
    listener->PrevListener = nullptr;
    listener->NextListener = m_pListeners;
    if (m_pListeners) m_pListeners->PrevListener = listener;
    // New listeners go at the head, so the newest listener is offered each record first.
    m_pListeners = listener;
    listener->Linked = true;
}

void TPacketLink::RemoveListener(TPacketListener* listener) {
    TCriticalLock hold(*m_pListenerLock);
    // Removing a listener that is not linked does nothing, which allows repeated removal.
    if (!listener->Linked) return;
    if (listener->PrevListener)
        listener->PrevListener->NextListener = listener->NextListener;
    else
        m_pListeners = listener->NextListener;
    if (listener->NextListener) listener->NextListener->PrevListener = listener->PrevListener;
    listener->NextListener = listener->PrevListener = nullptr;
    listener->Linked = false;
}

int TPacketLink::ListenerCount() {
    TCriticalLock hold(*m_pListenerLock);
    int n = 0;
    for (TPacketListener* l = m_pListeners; l; l = l->NextListener) ++n;
    return n;
}

TLinkStatistics TPacketLink::GetStatistics() {
    TLinkStatistics copy;
    TCriticalLock hold(*m_pListenerLock);
    // Counters are read one by one, so a copy taken during traffic can mix counts from slightly
    // different moments.
    for (int i = 0; i < LINK_STAT_COUNTERS; ++i) copy.Counters[i] = m_Counters[i].load(std::memory_order_relaxed);
    for (int i = 0; i < PACKET_STATUS_COUNT; ++i)
        copy.StatusCounts[i] = m_StatusCounts[i].load(std::memory_order_relaxed);
    return copy;
}

void TPacketLink::ClearStatistics() {
    TCriticalLock hold(*m_pListenerLock);
    for (auto& c : m_Counters) c.store(0, std::memory_order_relaxed);
    for (auto& c : m_StatusCounts) c.store(0, std::memory_order_relaxed);
}

int TPacketLink::SendField(const CString& destination, const CString& source, unsigned char opcode, DWORD flagSeq,
                           const void* bytes, int length) {
    // A flagSeq of 0 is replaced by the link's next one from GetFlagSeq.
    TPacketRecord record(destination, source, flagSeq != 0 ? flagSeq : GetFlagSeq());
    record.Data.Write(static_cast<TProtoOpcode>(opcode));
    // Payload bytes are added only when bytes is non-null and length is positive; otherwise the
    // field holds the opcode alone.
    if (bytes && length > 0) record.Data.Write(bytes, length);
    return SendPacket(record);
}

bool TPacketLink::WaitForReply(TPacketWaiter& waiter, DWORD timeoutMs) {
    // Waits up to WaitsPerTry spans of timeoutMs, and gives up early once the line has been quiet
    // for BusyWindowMs.
    for (int i = 0; i < WaitsPerTry; ++i) {
        if (Signalled(waiter.Event(), timeoutMs)) return true;
        // A quiet line brings no late reply; a busy one may still be carrying it.
        if (GetTickCount() - LastActivityTick.load() >= BusyWindowMs) return false;
    }
    return false;
}

int TPacketLink::SendAndWait(TPacketRecord& request, int count, const TPacketMatch* matches, TPacketRecord& reply,
                             int tries, DWORD timeoutMs, DWORD staleSeq) {
    // The reply comes from where the request went, to where it came from.
    bool valueRequest = false;
    CString valueName;
    {
        TBXPData d = request.Data;
        TProtoOpcode op = kEOT;
        int len = 0;
        // For a ValueReq, the requested name is kept so that only the Value reply for that name is
        // accepted.
        if (d.Read(op, len) && op == TProtoOpcode::ValueReq) {
            valueRequest = true;
            if (len > 0) ReadFieldString(d, valueName);
        }
    }
    auto makeWaiter = [&]() -> std::unique_ptr<TReplyWaiter> {
        if (valueRequest)
            return std::make_unique<TValueReplyWaiter>(this, request.Source, request.Destination, count, matches,
                                                       valueName);
        // Source and destination swap places, so replies are filtered as coming from the request's
        // destination.
        return std::make_unique<TReplyWaiter>(this, request.Source, request.Destination, count, matches);
    };
    // The waiter is registered before the first send, so a reply arriving at once is not missed.
    std::unique_ptr<TReplyWaiter> waiter = makeWaiter();
    for (int attempt = 1; attempt <= tries; ++attempt) {
        if (IsStopping()) {
            request.Status = PACKET_ABORT;
            reply.Status = PACKET_ABORT;
            return -1;
        }
        if (SendPacket(request) != PACKET_OK) return -1;
        // A timed-out attempt sends the request again; after tries attempts, the timeout is
        // counted below.
        if (!WaitForReply(*waiter, timeoutMs)) continue;
        TCriticalLock hold(*m_pListenerLock);
        // A waiter that has matched ignores further records, so a stale reply needs a fresh waiter
        // before the request is sent again.
        if (staleSeq != 0 && waiter->Reply.Status != PACKET_ABORT && waiter->Reply.FlagSeq == staleSeq) {
            // A repeat of an earlier answer: ask again.
            hold.Unlock();
            waiter.reset();
            waiter = makeWaiter();
            continue;
        }
        // A woken ABORT leaves MatchedIndex at -1, so the caller gets -1 with an ABORT reply.
        reply = waiter->Reply;
        const int matched = waiter->MatchedIndex;
        hold.Unlock();
        Bump(LINK_STAT_RX);
        return matched;
    }
    // TIMEOUT is recorded only if the reply still holds OK.
    CountStatus(PACKET_TIMEOUT, reply.Status);
    return -1;
}

int TPacketLink::WaitForPacket(const CString& destination, const CString& source, int count,
                               const TPacketMatch* matches, TPacketRecord& reply, DWORD timeoutMs) {
    if (IsStopping()) {
        reply.Status = PACKET_ABORT;
        return -1;
    }
    TReplyWaiter waiter(this, destination, source, count, matches);
    // An ABORT record also wakes the waiter; Reply then holds ABORT and MatchedIndex -1, so the
    // call returns -1.
    if (WaitForReply(waiter, timeoutMs)) {
        TCriticalLock hold(*m_pListenerLock);
        reply = waiter.Reply;
        return waiter.MatchedIndex;
    }
    int status = PACKET_OK;
    {
        TCriticalLock hold(*m_pListenerLock);
        // Reply is read under the lock, because the receive thread may be writing it.
        status = waiter.Reply.Status;
    }
    CountStatus(PACKET_TIMEOUT, status);
    return -1;
}

int TPacketLink::WaitForNextPacket(const CString& destination, const CString& source, const TPacketMatch* matches,
                                   TPacketRecord& reply) {
    // Uses the first two entries of matches and the link's WaitTimeoutMs.
    return WaitForPacket(destination, source, 2, matches, reply, WaitTimeoutMs);
}

int TPacketLink::ExchangeTunnelPacket(TPacketRecord& request, DWORD value, TPacketRecord& reply) {
    // Ack and Nak replies are recognised by a first value equal to the request's opcode, taken as
    // a byte.
    const DWORD op = static_cast<unsigned char>(request.Data.GetFirstOpcode());
    // The index returned follows this order: 0 for a close with the given value, 1 for Ack, 2 for
    // Nak and 3 for PleaseLogin with any value; all require the request's FlagSeq.
    const TPacketMatch matches[4] = {
        {request.FlagSeq, static_cast<DWORD>(TProtoOpcode::SocketClose), value},
        {request.FlagSeq, static_cast<DWORD>(TProtoOpcode::Ack), op},
        {request.FlagSeq, static_cast<DWORD>(TProtoOpcode::Nak), op},
        {request.FlagSeq, static_cast<DWORD>(TProtoOpcode::PleaseLogin), 0},
    };
    // A staleSeq of 0 turns the stale-reply check off.
    return SendAndWait(request, 4, matches, reply, Retries, ReplyTimeoutMs, 0);
}

bool TPacketLink::StartHandler(TPacketRecord* record) {
    record->Link = this;
    {
        TCriticalLock hold(*m_pListenerLock);
        // The handler count shares the listener lock; the first handler clears the idle event that
        // Stop waits on.
        if (m_nHandlers++ == 0) ResetEvent(m_hHandlerIdle);
    }
    HANDLE thread = CreateThread(nullptr, 0, RunHandler, record, 0, nullptr);
    // When no thread starts, the record is freed here and the count is undone, so the idle event
    // can be set again.
    if (!thread) {
        delete record;
        HandlerDone();
        return false;
    }
    CloseHandle(thread);  // detached
    return true;
}

// The handler thread owns the record and frees it once HandlePacket returns.
DWORD TPacketLink::RunHandler(LPVOID param) {
    auto* record = static_cast<TPacketRecord*>(param);
    TPacketLink* link = record->Link;
    link->HandlePacket(*record);
    delete record;
    link->HandlerDone();  // the last touch of the link
    return 0;
}

void TPacketLink::HandlerDone() {
    TCriticalLock hold(*m_pListenerLock);
    if (--m_nHandlers == 0) SetEvent(m_hHandlerIdle);
}
