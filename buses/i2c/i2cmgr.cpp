/*
 * Runs the bus with two threads that share one open port. The receive thread reads each frame and
 * counts it. It queues announcements from the new-device address and passes every other message to
 * the listeners registered for the sender's address. The transmit thread serves one send at a
 * time, handed over by Send through m_Pending and the request and done events. It also answers
 * queued announcements by assigning a free address, and power-cycles the modules when a bus line
 * stays low. Listener lists, statistics and the module table are guarded by m_StateLock, and
 * StartThread must run first, or each Send ends with I2C_STOP.
 */
#include "buses/i2c/i2cmgr.h"

#include <algorithm>
#include <vector>

#include "base/services/boardapi.h"
#include "base/services/module.h"
#include "base/services/report.h"
#include "platform/kernel/clock.h"
#include "platform/text/format.h"
#include "platform/files/module.h"
#include "platform/kernel/sync.h"

namespace {

constexpr DWORD kWriteTimeout = 2000;
constexpr DWORD kFastPoll = 200;
constexpr DWORD kSlowPoll = 60000;
constexpr int kStuckPolls = 10;
constexpr DWORD kPowerOffMs = 250;
// Each queued announcement gets 50 further attempts after its first, 10 ms apart, before
// HandleAnnouncement gives up.
constexpr int kAnnounceRetries = 50;
// These are bits of the CPLD extra register that the bus watch reads as the clock and data lines
// being low.
constexpr unsigned char kClockLow = 0x40;
constexpr unsigned char kDataLow = 0x80;

// Listens for one reply from the moment it is made, for Request.
class TReplyWaiter : public I2CDEVICE {
public:
    // The event is auto-reset, and the listener is registered before Request sends, so a reply
    // that arrives before the wait starts still leaves the event set.
    TReplyWaiter(I2CMGR& mgr, unsigned char address, unsigned char opcode)
        : m_Mgr(mgr), m_Address(address), m_OpCode(opcode), m_hEvent(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {
        m_Mgr.Listen(*this, m_Address);
    }
    ~TReplyWaiter() override {
        // Unlisten takes the state lock that Notify runs under, so after it returns no call can
        // reach this object.
        m_Mgr.Unlisten(*this, m_Address);
        CloseHandle(m_hEvent);
    }
    // Runs with the manager's state lock held: a later match overwrites an earlier one.
    void Notify(const I2CMSG& msg) override {
        if (msg.OpCode != m_OpCode) return;
        m_Msg = msg;
        SetEvent(m_hEvent);
    }

    I2CMGR& m_Mgr;
    unsigned char m_Address;
    unsigned char m_OpCode;
    HANDLE m_hEvent;
    I2CMSG m_Msg;
};

// Packs the six serial bytes low byte first, so 01 02 03 04 05 06 becomes 0x060504030201;
// GetSerialNo unpacks them in the same order.
uint64_t SerialOf(const unsigned char* bytes) {
    uint64_t s = 0;
    for (int i = 0; i < 6; ++i) s |= uint64_t(bytes[i]) << (8 * i);
    return s;
}

}  // namespace

// ---- the message queue ----

I2CMSGQUEUE::I2CMSGQUEUE() : hEvent(CreateEvent(nullptr, FALSE, FALSE, nullptr)), pHead(nullptr) {}

I2CMSGQUEUE::~I2CMSGQUEUE() {
    // Messages still queued are deleted along with the queue.
    Clear();
    CloseHandle(hEvent);
}

void I2CMSGQUEUE::Push(const I2CMSG& msg) {
    // The copy is made before the lock is taken; walking to the tail keeps the queue oldest first.
    I2CMSG* copy = new I2CMSG(msg);
    TCriticalLock lock(cs);
    I2CMSG** tail = &pHead;
    while (*tail) tail = &(*tail)->link;
    *tail = copy;
    SetEvent(hEvent);
}

I2CMSG* I2CMSGQUEUE::Pop() {
    TCriticalLock lock(cs);
    I2CMSG* head = pHead;
    if (!head) return nullptr;
    pHead = head->link;
    head->link = nullptr;
    // hEvent is auto-reset and one signal may stand for several pushes, so it is set again while
    // messages remain. The caller owns and deletes the returned message, and an empty queue gives
    // null.
    if (pHead) SetEvent(hEvent);
    return head;
}

void I2CMSGQUEUE::Clear() {
    TCriticalLock lock(cs);
    while (pHead) {
        I2CMSG* next = pHead->link;
        delete pHead;
        pHead = next;
    }
    // The event is reset so a waiter does not wake to an empty queue.
    ResetEvent(hEvent);
}

// ---- statistics ----

void I2CSTATS::Clear() {
    Rx = RxErrors = RxFails = Tx = TxErrors = TxFails = 0;
    std::fill(std::begin(Codes), std::end(Codes), 0);
}

// ---- the manager ----

I2CMGR::I2CMGR()
    : m_hRxThread(nullptr),
      m_hTxThread(nullptr),
      m_hStopEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_hRxStopped(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      m_hTxStopped(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      m_hTxRequest(CreateEvent(nullptr, FALSE, FALSE, nullptr)),
      m_hTxDone(CreateEvent(nullptr, FALSE, FALSE, nullptr)),
      m_nDeviceCount(0),
      m_OwnAddress(I2C_LOGGER_ADDRESS),
      m_hRxStarted(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {
    // The stop event and both stopped events are manual-reset. The stopped ones start signalled,
    // which StartThread and StopThread read as no threads running.
    std::fill(std::begin(m_pListeners), std::end(m_pListeners), nullptr);
    std::fill(std::begin(m_SerialNos), std::end(m_SerialNos), 0);
    std::fill(std::begin(m_ModuleNos), std::end(m_ModuleNos), 0);
    // The modules lose power while the library loads; StartThread keeps them off long enough
    // before the receive thread powers them again, so no wait is needed here.
    OpenPort(false);
    ClosePort();
}

I2CMGR::~I2CMGR() = default;

void I2CMGR::OpenPort(bool settle) {
    // Opening turns serialised requests off, and the modules lose power on every open; settle
    // keeps them off for 250 ms.
    TCriticalLock lock(m_StateLock);
    m_bSerialize = false;
    const HANDLE h = API_OpenI2C(16, 2);
    m_hBus = h;
    API_SetI2CPower(h, false);
    if (settle) Sleep(kPowerOffMs);
}

void I2CMGR::ClosePort() {
    // Taking the handle atomically means only one caller closes it; later calls find null and do
    // nothing.
    const HANDLE h = m_hBus.exchange(nullptr);
    if (h) API_CloseI2C(h);
}

void I2CMGR::StartThread() {
    // The threads count as running only while the receive thread's stopped event is clear.
    if (WaitForSingleObject(m_hRxStopped.get(), 0) != WAIT_OBJECT_0) return;
    ResetEvent(m_hStopEvent.get());
    OpenPort(true);
    // Both count as running from here, so a send made while they start waits for them.
    ResetEvent(m_hTxStopped.get());
    ResetEvent(m_hRxStopped.get());
    m_hTxThread = CreateThread(nullptr, 0, &I2CMGR::TxThreadProc, this, CREATE_SUSPENDED, nullptr);
    m_hRxThread = CreateThread(nullptr, 0, &I2CMGR::RxThreadProc, this, CREATE_SUSPENDED, nullptr);
    // A thread that could not be created is marked stopped again, so Send and StopThread do not
    // wait for it.
    if (!m_hTxThread) SetEvent(m_hTxStopped.get());
    if (!m_hRxThread) SetEvent(m_hRxStopped.get());
    for (HANDLE h : {m_hTxThread, m_hRxThread}) {
        if (!h) continue;
        SetThreadPriority(h, THREAD_PRIORITY_ABOVE_NORMAL);
        ResumeThread(h);
    }
    // Returns only after the receive thread has begun; that thread is the one that powers the
    // modules back on.
    if (m_hRxThread) WaitForSingleObject(m_hRxStarted.get(), INFINITE);
}

void I2CMGR::StopThread() {
    if (WaitForSingleObject(m_hRxStopped.get(), 0) == WAIT_OBJECT_0) return;
    SetEvent(m_hStopEvent.get());
    // Order matters here. The transmit thread stops first so no further send goes out, and then
    // closing the port releases the receive thread from its endless read.
    WaitForSingleObject(m_hTxStopped.get(), INFINITE);
    ClosePort();  // ends the receive thread's read
    WaitForSingleObject(m_hRxStopped.get(), INFINITE);
    TCriticalLock lock(m_StateLock);
    // Listeners are unlinked and their own links cleared, so a later Unlisten finds nothing and
    // leaves them alone. Addresses, module numbers and waiting announcements are forgotten too.
    for (I2CDEVICE*& head : m_pListeners) {
        while (head) {
            I2CDEVICE* next = head->pNext;
            head->pNext = head->pPrev = nullptr;
            head = next;
        }
    }
    std::fill(std::begin(m_SerialNos), std::end(m_SerialNos), 0);
    std::fill(std::begin(m_ModuleNos), std::end(m_ModuleNos), 0);
    m_nDeviceCount = 0;
    m_Announcements.Clear();
}

DWORD I2CMGR::TxThreadProc(LPVOID self) {
    static_cast<I2CMGR*>(self)->ThreadLoopTx();
    return 0;
}

DWORD I2CMGR::RxThreadProc(LPVOID self) {
    static_cast<I2CMGR*>(self)->ThreadLoopRx();
    return 0;
}

bool I2CMGR::RefreshTrace() {
    // Both threads call this on each pass of their loops, so a change in the report filter takes
    // effect on the next pass.
    const bool on = (Report.GetSerialDebugFilter() & REPORT_I2C) != 0;
    m_bTrace = on;
    return on;
}

void I2CMGR::Error(I2CCODE code, I2CCODE& first) {
    // Only the first failure is kept in first and counted by its code; a code outside the string
    // table is kept but not counted.
    if (first != I2C_OK) return;
    first = code;
    if (code >= 0 && code < I2C_CODE_STRINGS) ++m_Stats.Codes[code];
}

// ---- sending ----

I2CCODE I2CMGR::Send(const I2CMSG& msg, unsigned long /*timeout*/) {
    // A retry count of 0 still makes one attempt.
    unsigned char tries = msg.Retries ? msg.Retries : 1;
    I2CCODE code = I2C_OK;
    for (;;) {
        // m_RequestLock keeps a single sender in m_Pending for the whole handshake of one attempt.
        m_RequestLock.Lock();
        {
            TCriticalLock lock(m_StateLock);
            m_Pending = msg;
            // Retries carries the number of attempts left, counting this one.
            m_Pending.Retries = tries;
            m_Pending.result = I2C_OK;
            // Done is cleared before the request is raised, so an old signal cannot end this wait.
            ResetEvent(m_hTxDone.get());
        }
        SetEvent(m_hTxRequest.get());
        // The transmit thread may stop instead of answering: that ends the send.
        const HANDLE waits[2] = {m_hTxDone.get(), m_hTxStopped.get()};
        // When both events are set, the done event wins because it is first in the array.
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        bool stop = false;
        if (w == WAIT_OBJECT_0) {
            TCriticalLock lock(m_StateLock);
            code = m_Pending.result;
        } else if (w == WAIT_OBJECT_0 + 1) {
            code = I2C_STOP;
            stop = true;
        } else {
            // A failed wait keeps an earlier attempt's failure code if there is one.
            if (code == I2C_OK) code = I2C_WAITFAILED;
            stop = true;
        }
        // The request is cleared so that one the transmit thread never took is not sent later.
        ResetEvent(m_hTxRequest.get());
        m_RequestLock.Unlock();
        if (code == I2C_OK) return I2C_OK;
        // Stopping, a busy bus and a failed wait end the send at once. Other failures retry:
        // Retries 3 allows three attempts, while 0 or 1 allows one.
        if (stop || code == I2C_BUSBUSY || code == I2C_WAITFAILED) break;
        if (--tries == 0) break;
    }
    TCriticalLock lock(m_StateLock);
    // TxFails counts once per failed Send, not once per attempt.
    ++m_Stats.TxFails;
    return code;
}

I2CCODE I2CMGR::Send(unsigned char to, unsigned char opCode, void* data, int len, unsigned long timeout) {
    // The timeout reaches Send, which ignores it; the transmit thread writes with kWriteTimeout.
    const I2CMSG msg(to, m_OwnAddress, opCode, data, len);
    return Send(msg, timeout);
}

I2CCODE I2CMGR::Request(const I2CMSG& msg, unsigned char replyOpCode, I2CMSG& reply, unsigned long timeout) {
    // The waiter listens at the target's address before the send, so a fast reply is not missed; a
    // reply with another opcode is ignored.
    TReplyWaiter waiter(*this, msg.To, replyOpCode);
    // The setting is read once so the lock and unlock below pair up even if it changes in between.
    const bool serialized = m_bSerialize;
    if (serialized) m_RequestLock.Lock();
    I2CCODE code = Send(msg, timeout);
    if (code != I2C_OK) {
        TCriticalLock lock(m_StateLock);
        ++m_Stats.RxFails;
    } else if (WaitForSingleObject(waiter.m_hEvent, timeout) != WAIT_OBJECT_0) {
        TCriticalLock lock(m_StateLock);
        I2CCODE first = I2C_OK;
        // A fresh first value lets Error count I2C_TIMEOUT in Codes.
        Error(I2C_TIMEOUT, first);
        ++m_Stats.RxFails;
        code = I2C_TIMEOUT;
    } else {
        TCriticalLock lock(m_StateLock);
        // The reply is copied under the state lock because Notify writes m_Msg under it; the
        // result returned is the reply's own code.
        reply = waiter.m_Msg;
        code = reply.result;
        if (code != I2C_OK) ++m_Stats.RxFails;
    }
    if (serialized) m_RequestLock.Unlock();
    return code;
}

I2CCODE I2CMGR::WriteMsg(I2CMSG& msg, unsigned long timeout) {
    msg.From = m_OwnAddress;
    // The frame has room for 6 bytes before the data and 4 after, which Layout fills.
    std::vector<unsigned char> frame(6 + size_t(msg.len) + 4);
    msg.Layout(frame.data(), frame.size());
    const DWORD code = API_WriteI2CMessage(m_hBus, frame.data(), timeout);
    {
        TCriticalLock lock(m_StateLock);
        if (code == 0) {
            msg.result = I2C_OK;
            ++m_Stats.Tx;
            // Activity tells the bus watch that the bus is working.
            m_bActivity = true;
        } else {
            ++m_Stats.TxErrors;
            // The error is recorded only while msg.result is still I2C_OK, so the result keeps the
            // first failure.
            Error(static_cast<I2CCODE>(code), msg.result);
        }
    }
    if (m_bTrace) Trace(true, msg);
    return static_cast<I2CCODE>(code);
}

// ---- listeners ----

void I2CMGR::Listen(I2CDEVICE& listener, unsigned char address) {
    TCriticalLock lock(m_StateLock);
    // Addresses are halved to pick the list, so 4 and 5 share list 2. A listener already in the
    // list is not added twice, and new ones go to the front.
    I2CDEVICE*& head = m_pListeners[address / 2];
    for (I2CDEVICE* d = head; d; d = d->pNext)
        if (d == &listener) return;
    listener.pPrev = nullptr;
    listener.pNext = head;
    if (head) head->pPrev = &listener;
    head = &listener;
}

void I2CMGR::Unlisten(I2CDEVICE& listener, unsigned char address) {
    TCriticalLock lock(m_StateLock);
    I2CDEVICE*& head = m_pListeners[address / 2];
    // Only a listener found in the list is taken out: its own links may be stale.
    for (I2CDEVICE* d = head; d; d = d->pNext) {
        if (d != &listener) continue;
        if (d->pPrev) d->pPrev->pNext = d->pNext;
        else head = d->pNext;
        if (d->pNext) d->pNext->pPrev = d->pPrev;
        d->pNext = d->pPrev = nullptr;
        return;
    }
}

void I2CMGR::Notify(unsigned char address, const I2CMSG& msg) {
    // This is reported before the lock is taken, because GetModuleNo takes the lock itself.
    if (msg.OpCode == I2C_OP_CONVERSIONFAILURE)
        Report.Error(L"I2C: AIO%d reported a failure making a conversion.", GetModuleNo(address));
    TCriticalLock lock(m_StateLock);
    for (I2CDEVICE* d = m_pListeners[address / 2]; d;) {
        // Each listener runs under the state lock. It runs on the receive thread, or on the
        // transmit thread for new-device announcements, and the next link is read before the call.
        I2CDEVICE* next = d->pNext;
        d->Notify(msg);
        d = next;
    }
}

// ---- statistics and settings ----

I2CSTATS I2CMGR::GetStats() {
    TCriticalLock lock(m_StateLock);
    return m_Stats;
}

void I2CMGR::ClearStats() {
    TCriticalLock lock(m_StateLock);
    m_Stats.Clear();
}

// Returns the previous setting.
bool I2CMGR::SerializeRequests(bool on) { return m_bSerialize.exchange(on); }

// Power saving is not offered: both calls change nothing and return false.
bool I2CMGR::SetPowerSave(bool) { return false; }

bool I2CMGR::EnablePowerSave() { return false; }

void I2CMGR::ClearAfterSelftest() {
    TCriticalLock lock(m_StateLock);
    // Reopening cuts the modules' power for 250 ms while the lock is held.
    ClosePort();
    OpenPort(true);
    // Power returns after the pause, so the modules come back and announce.
    if (WaitForSingleObject(m_hRxStopped.get(), 0) != WAIT_OBJECT_0) API_SetI2CPower(m_hBus, true);
}

// ---- the module table ----

int I2CMGR::GetDeviceList(unsigned char (&list)[SLOTS]) {
    TCriticalLock lock(m_StateLock);
    int n = 0;
    // Occupied slots become addresses 2 × slot in slot order, so slots 2 and 5 give 4 and 10. The
    // rest of the list is zeroed, and the count returned is m_nDeviceCount.
    for (int i = 0; i < SLOTS; ++i)
        if (m_SerialNos[i]) list[n++] = static_cast<unsigned char>(2 * i);
    std::fill(list + n, list + SLOTS, 0);
    return m_nDeviceCount;
}

void I2CMGR::GetSerialNo(unsigned char address, wchar_t (&serial)[8]) {
    TCriticalLock lock(m_StateLock);
    const uint64_t s = m_SerialNos[address / 2];
    int n = 0;
    // Bytes are taken low first as characters and stop at the first zero, so at most 6 characters
    // plus the terminator fill the 8-character buffer.
    for (; n < 6; ++n) {
        const wchar_t c = static_cast<wchar_t>((s >> (8 * n)) & 0xFF);
        if (!c) break;
        serial[n] = c;
    }
    serial[n] = 0;
}

CString I2CMGR::SerialText(unsigned char address) {
    wchar_t serial[8];
    GetSerialNo(address, serial);
    return CString(serial);
}

int I2CMGR::GetModuleNo(unsigned char address) {
    TCriticalLock lock(m_StateLock);
    return m_ModuleNos[address / 2];
}

void I2CMGR::SetModuleNo(unsigned char address, unsigned char number) {
    TCriticalLock lock(m_StateLock);
    m_ModuleNos[address / 2] = number;
}

int I2CMGR::GetDeviceCount() {
    TCriticalLock lock(m_StateLock);
    return m_nDeviceCount;
}

int I2CMGR::FindSerialNo(uint64_t serial) {
    // The caller holds the state lock; 0 means not found, which AssignAddress treats as no slot.
    for (int i = 1; i <= 126; ++i)
        if (m_SerialNos[i] == serial) return i;
    return 0;
}

int I2CMGR::AllocAddress(uint64_t serial) {
    // Slots start at 2, so addresses run from 4 to 252. A result of 0 means every slot is taken,
    // and the count rises only for a new serial.
    for (int i = 2; i <= 126; ++i) {
        if (m_SerialNos[i]) continue;
        m_SerialNos[i] = serial;
        ++m_nDeviceCount;
        return i;
    }
    return 0;
}

bool I2CMGR::AssignAddress(I2CMSG& announcement) {
    // The data holds six serial bytes and a module number in byte 6.
    if (announcement.len < 7) return false;
    const unsigned char* d = announcement.data;
    const uint64_t serial = SerialOf(d);
    int slot = 0;
    {
        TCriticalLock lock(m_StateLock);
        slot = FindSerialNo(serial);
        // A serial already known keeps its slot, so a module that announces again gets the same
        // address. The slot stays reserved even if the write below fails, and a retry finds it
        // again.
        if (!slot) slot = AllocAddress(serial);
        if (!slot) return false;
        m_ModuleNos[slot] = d[6];
    }
    const unsigned char address = static_cast<unsigned char>(2 * slot);
    unsigned char change[8];
    std::copy(d, d + 7, change);
    change[7] = address;
    // The change goes to the new-device address with the seven announced bytes followed by the new
    // address.
    I2CMSG msg(I2C_NEW_DEVICE_ADDRESS, m_OwnAddress, I2C_OP_CHANGEADDRESS, change, sizeof change);
    msg.stamp = announcement.stamp;
    msg.queueRetries = announcement.queueRetries;
    // The message is written directly because this runs on the transmit thread; Send would wait
    // for the done event that only this thread sets.
    if (WriteMsg(msg, kWriteTimeout) != I2C_OK) return false;
    // Listeners at the new-device address then see the module under its new address.
    announcement.From = address;
    // A printable first byte prints the serial as characters; otherwise every byte is printed in
    // hex.
    if (d[0] >= 32 && d[0] < 127)
        Report.Debug(L"Device detected: %c%c%c%c%c%c-%02x.", wchar_t(d[0]), wchar_t(d[1]), wchar_t(d[2]), wchar_t(d[3]),
                     wchar_t(d[4]), wchar_t(d[5]), d[6]);
    else
        Report.Debug(L"Device detected: %02x-%02x-%02x-%02x-%02x-%02x-%02x.", d[0], d[1], d[2], d[3], d[4], d[5], d[6]);
    return true;
}

// ---- the threads ----

void I2CMGR::HandleAnnouncement() {
    // One announcement is handled per wake; Pop signals again while more are waiting.
    I2CMSG* msg = m_Announcements.Pop();
    if (!msg) return;
    // An announcement too short to carry a serial number and module number cannot be answered.
    if (msg->len >= 7) {
        for (;;) {
            if (AssignAddress(*msg)) {
                Notify(I2C_NEW_DEVICE_ADDRESS, *msg);
                break;
            }
            // The retries run on the transmit thread, so sends wait meanwhile: up to 51 attempts
            // with about half a second of pauses, ended early by a stop.
            if (msg->queueRetries <= 0) break;
            --msg->queueRetries;
            if (WaitForSingleObject(m_hStopEvent.get(), 10) == WAIT_OBJECT_0) break;
        }
    }
    delete msg;
}

void I2CMGR::ThreadLoopTx() {
    ResetEvent(m_hTxStopped.get());
    DWORD period = kFastPoll;
    DWORD pollTimer = GetTickCount();
    int stuck = 0;
    m_bActivity = false;
    for (bool last = false; !last;) {
        RefreshTrace();
        const HANDLE waits[3] = {m_hStopEvent.get(), m_Announcements.hEvent, m_hTxRequest.get()};
        // Stop has first claim, then announcements, then send requests; the timeout paces the bus
        // watch.
        const DWORD w = WaitForMultipleObjects(3, waits, FALSE, period);
        if (w == WAIT_OBJECT_0) {
            last = true;
        } else if (w == WAIT_OBJECT_0 + 1) {
            HandleAnnouncement();
        } else if (w == WAIT_OBJECT_0 + 2) {
            I2CMSG msg;
            {
                TCriticalLock lock(m_StateLock);
                msg = m_Pending;
            }
            // The message is written outside the lock, and only its result and From go back to
            // m_Pending for Send.
            WriteMsg(msg, kWriteTimeout);
            {
                TCriticalLock lock(m_StateLock);
                m_Pending.result = msg.result;
                m_Pending.From = msg.From;
            }
            SetEvent(m_hTxDone.get());
        }
        if (last) break;
        // Bus watch: a line held low for eleven polls in a row is cured by a power cycle.
        const DWORD now = GetTickCount();
        // Any traffic resets the stuck count and slows polling to once a minute.
        if (m_bActivity.exchange(false)) {
            pollTimer = now;
            stuck = 0;
            period = kSlowPoll;
        } else if (now - pollTimer >= period) {
            pollTimer = now;
            const unsigned char lines = API_GetCPLDXtraRegister() & (kClockLow | kDataLow);
            stuck = lines ? stuck + 1 : 0;
            // At 200 ms polls, about 2.2 s of a low line triggers a power cycle; at 60 s polls it
            // takes about eleven minutes. The warning comes at the fast rate and the error at the
            // slow one, and polling is fast again after the cycle.
            if (stuck > kStuckPolls) {
                const LPCTSTR which = lines == (kClockLow | kDataLow) ? L"Clock and Data" : (lines & kClockLow) ? L"Clock" : L"Data";
                if (period == kFastPoll)
                    Report.Warning(L"I2C %s appears to be stuck. Cycling power to devices.", which);
                else
                    Report.Error(L"I2C %s appears to be stuck. Cycling power to devices.", which);
                API_SetI2CPower(m_hBus, false);
                Sleep(kPowerOffMs);
                API_SetI2CPower(m_hBus, true);
                stuck = 0;
                period = kFastPoll;
            }
        }
    }
    const HANDLE self = m_hTxThread;
    // The handle is closed and cleared before the stopped event is set, so it is gone by the time
    // StopThread returns.
    m_hTxThread = nullptr;
    CloseHandle(self);
    SetEvent(m_hTxStopped.get());
}

void I2CMGR::ThreadLoopRx() {
    // The thread marks itself running, lets StartThread return, and then powers the modules after
    // StartThread's power-off pause.
    ResetEvent(m_hRxStopped.get());
    SetEvent(m_hRxStarted.get());
    API_SetI2CPower(m_hBus, true);
    while (WaitForSingleObject(m_hStopEvent.get(), 0) != WAIT_OBJECT_0) {
        RefreshTrace();
        unsigned char buffer[256];
        // The read blocks without limit; StopThread closes the port to end it.
        const DWORD code = API_ReadI2CMessage(m_hBus, buffer, sizeof buffer, INFINITE);
        I2CMSG msg;
        if (code != 0 || !msg.FromReceived(buffer, sizeof buffer)) {
            {
                TCriticalLock lock(m_StateLock);
                ++m_Stats.RxErrors;
                // A message whose length field overruns the buffer counts as a receive error.
                const DWORD counted = code ? code : DWORD(I2C_RXERROR);
                if (counted < DWORD(I2C_CODE_STRINGS)) ++m_Stats.Codes[counted];
            }
            // A closed or failed port answers at once: do not spin on it.
            if (code == I2C_BUSERROR) WaitForSingleObject(m_hStopEvent.get(), 10);
            continue;
        }
        {
            TCriticalLock lock(m_StateLock);
            ++m_Stats.Rx;
        }
        m_bActivity = true;
        if (msg.From == I2C_NEW_DEVICE_ADDRESS && msg.OpCode == I2C_OP_ANNOUNCE) {
            // Only messages from the new-device address with the announce opcode go to the
            // transmit thread, each with 50 retries.
            msg.queueRetries = kAnnounceRetries;
            m_Announcements.Push(msg);
        } else {
            Notify(msg.From, msg);
        }
        if (m_bTrace) Trace(false, msg);
    }
    const HANDLE self = m_hRxThread;
    m_hRxThread = nullptr;
    CloseHandle(self);
    SetEvent(m_hRxStopped.get());
}

void I2CMGR::Trace(bool tx, const I2CMSG& msg) {
    // Codes inside the string table are shown by name, and others as numbers.
    const CString result = msg.result >= 0 && msg.result < I2C_CODE_STRINGS ? CString(I2CErrorStrings[msg.result])
                                                                            : CString(WFormat(L"%d", int(msg.result)));
    std::wstring text = WFormat(L"%s %s To=%x, Op=%x (%s), Len=%d", tx ? L"Tx" : L"Rx", result, tx ? msg.To : msg.From,
                                msg.OpCode, I2COpcodeName(msg.OpCode), int(msg.len));
    // A failed receive shows no data. Otherwise up to 8 bytes are shown, printable ones as
    // characters and others as '.', then all in hex: "AB\x01" gives "AB." 41 42 01.
    if (tx || msg.result == I2C_OK) {
        const int n = std::min<int>(msg.len, 8);
        text += L" \"";
        for (int i = 0; i < n; ++i) text += (msg.data[i] >= 32 && msg.data[i] <= 126) ? wchar_t(msg.data[i]) : L'.';
        text += L"\"";
        for (int i = 0; i < n; ++i) text += WFormat(L" %02X", msg.data[i]);
    }
    Report.I2C(L"%s", text);
}

// ---- firmware ----

I2CCODE I2CMGR::UpgradeDevice(unsigned char address, unsigned char* image, int length) {
    // A null image or a negative length upgrades nothing, but the loader is still launched and the
    // module restarted.
    if (!image || length < 0) length = 0;
    // The request lock is held for the whole upgrade, so other senders wait until it ends.
    TCriticalLock request(m_RequestLock);
    const CString serial = SerialText(address);
    Report.Status(L"Upgrading I/O module s/n: %s, addr %d", serial, int(address));
    Sleep(100);
    unsigned char start = 1;
    I2CCODE code = Send(address, I2C_OP_UPGRADE, &start, 1, 5000);
    bool failed = code != I2C_OK;
    if (failed) {
        Report.Error(L"Unable to launch loader while upgrading I/O module s/n: %s, addr %d", serial, int(address));
    } else {
        Sleep(100);
        for (int i = 0; i < length && !failed; i += 64) {
            // Each 64-byte block is erased by word address i / 2, low byte first: i = 128 gives
            // 64, sent as bytes 40 00.
            unsigned char erase[3] = {4, static_cast<unsigned char>((i / 2) & 0xFF), static_cast<unsigned char>((i / 2) >> 8)};
            code = Send(address, I2C_OP_UPGRADE, erase, sizeof erase, 5000);
            if (code != I2C_OK) {
                failed = true;
                Report.Error(L"Unable to erase byte %d while upgrading I/O module s/n: %s, addr %d", i, serial, int(address));
            }
        }
        // Writes go 16 bytes at a time: a 100-byte image takes two erases and seven writes, the
        // last carrying 4 bytes.
        for (int i = 0; i < length && !failed; i += 16) {
            // A short last block is filled up as erased flash reads.
            unsigned char write[19];
            std::fill(std::begin(write), std::end(write), 0xFF);
            write[0] = 3;
            write[1] = static_cast<unsigned char>((i / 2) & 0xFF);
            write[2] = static_cast<unsigned char>((i / 2) >> 8);
            std::copy(image + i, image + std::min(i + 16, length), write + 3);
            code = Send(address, I2C_OP_UPGRADE, write, sizeof write, 5000);
            if (code != I2C_OK) {
                failed = true;
                Report.Error(L"Unable to write byte %d while upgrading I/O module s/n: %s, addr %d", i, serial, int(address));
            }
        }
    }
    if (failed) {
        // After any failure the final command is not sent, and the failing step's code is
        // returned.
        Report.Error(L"Unable to reboot I/O module s/n: %s, addr %d", serial, int(address));
        return code;
    }
    unsigned char restart = 2;
    code = Send(address, I2C_OP_UPGRADE, &restart, 1, 5000);
    if (code == I2C_OK) Report.Status(L"Completed upgrade of I/O module s/n: %s, addr %d", serial, int(address));
    return code;
}

// ---- the library ----

CString GetI2CPath() { return CString(GetModulePath(GetModuleHandle(L"i2c"))); }

// Looks up the module loaded under the name i2c, as GetI2CPath does.
CString GetI2CVersion() { return CString(GetModuleVersion(GetModuleHandle(L"i2c"))); }
