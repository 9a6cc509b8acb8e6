// I2CMGR: the single owner of the I2C bus to the I/O modules (global `i2cMgr`).
//
// It opens the bus through the board, runs a transmit thread and a receive thread, hands every
// received message to the listeners of its sender's address, serialises all sending through one
// pending-message slot, gives every module that announces itself an address, counts transfers,
// power-cycles the modules when a bus line stays stuck, and writes new firmware into a module.
//
// Lock order: a module's lock, then the request lock, then the state lock. A listener's Notify
// runs with the state lock held, on the receive thread (announcements: the transmit thread): it
// copies or queues the message and returns at once, and never waits for another transfer.
#pragma once
#include <atomic>
#include <cstdint>

#include "i2c_api.h"
#include "base/services/locks.h"
#include "buses/i2c/i2cmsg.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"
#include "platform/kernel/handles.h"

// A listener for the messages from one bus address.
class I2C_API I2CDEVICE {
public:
    I2CDEVICE() = default;
    I2CDEVICE(const I2CDEVICE&) = default;
    I2CDEVICE& operator=(const I2CDEVICE&) = default;
    virtual ~I2CDEVICE() = default;
    virtual void Notify(const I2CMSG& msg) { (void)msg; }

    // Links of the manager's list of listeners of one address.
    I2CDEVICE* pNext = nullptr;
    I2CDEVICE* pPrev = nullptr;
};

// A queue of message copies with an event that is set while messages wait, so one wait per
// message suffices. The display's key queue is one, used by the front panel directly.
class I2C_API I2CMSGQUEUE {
public:
    I2CMSGQUEUE();
    ~I2CMSGQUEUE();
    I2CMSGQUEUE(const I2CMSGQUEUE&) = delete;
    I2CMSGQUEUE& operator=(const I2CMSGQUEUE&) = delete;

    // Appends a copy and sets the event.
    void Push(const I2CMSG& msg);
    // The oldest message (the caller deletes it), or null; the event stays set while more wait.
    I2CMSG* Pop();
    // Frees every message and resets the event.
    void Clear();

    HANDLE hEvent;  // auto-reset
    TCriticalSection cs;
    I2CMSG* pHead;
};

class I2C_API I2CSTATS {
public:
    I2CSTATS() { Clear(); }
    void Clear();

    int32_t Rx;        // messages received
    int32_t RxErrors;  // failed reads
    int32_t RxFails;   // requests without a valid reply
    int32_t Tx;        // messages written
    int32_t TxErrors;  // failed writes
    int32_t TxFails;   // sends that ended without success
    int32_t Codes[I2C_CODE_STRINGS];  // per result code 0 to 12
};

class I2C_API I2CMGR {
public:
    static constexpr int SLOTS = 128;  // per address / 2

    I2CMGR();
    ~I2CMGR();
    I2CMGR(const I2CMGR&) = delete;
    I2CMGR& operator=(const I2CMGR&) = delete;

    // Opens the bus (power-cycling the modules) and starts both threads; nothing when they run.
    void StartThread();
    // Stops both threads and forgets the modules' addresses; nothing when they are stopped.
    void StopThread();

    // Writes the message with up to msg.Retries attempts (one when 0); each attempt is bounded
    // by the transmit thread's write time-out, so timeout is not used.
    I2CCODE Send(const I2CMSG& msg, unsigned long timeout);
    I2CCODE Send(unsigned char to, unsigned char opCode, void* data, int len, unsigned long timeout);
    // Sends msg and waits up to timeout ms for a message with replyOpCode from msg.To.
    I2CCODE Request(const I2CMSG& msg, unsigned char replyOpCode, I2CMSG& reply, unsigned long timeout);

    void Listen(I2CDEVICE& listener, unsigned char address);
    void Unlisten(I2CDEVICE& listener, unsigned char address);

    I2CSTATS GetStats();
    void ClearStats();

    // Makes every request and its reply one exclusive exchange; answers the previous setting.
    bool SerializeRequests(bool on);
    bool SetPowerSave(bool on);
    bool EnablePowerSave();
    // Reopens the bus after the self-test: the modules are power-cycled and announce again.
    void ClearAfterSelftest();

    // The addresses handed out, in increasing order (the rest of the array 0); answers the
    // device count.
    int GetDeviceList(unsigned char (&list)[SLOTS]);
    // The serial number of the module holding the address, as text.
    void GetSerialNo(unsigned char address, wchar_t (&serial)[8]);
    int GetModuleNo(unsigned char address);
    void SetModuleNo(unsigned char address, unsigned char number);
    int GetDeviceCount();

    // Writes a firmware image into the module at address: loader, erase, write, restart.
    I2CCODE UpgradeDevice(unsigned char address, unsigned char* image, int length);

private:
    void Error(I2CCODE code, I2CCODE& first);
    void OpenPort(bool settle);
    void ClosePort();
    static DWORD TxThreadProc(LPVOID self);
    static DWORD RxThreadProc(LPVOID self);
    void ThreadLoopTx();
    void ThreadLoopRx();
    I2CCODE WriteMsg(I2CMSG& msg, unsigned long timeout);
    void Notify(unsigned char address, const I2CMSG& msg);
    bool AssignAddress(I2CMSG& announcement);
    int FindSerialNo(uint64_t serial);
    int AllocAddress(uint64_t serial);
    void HandleAnnouncement();
    void Trace(bool tx, const I2CMSG& msg);
    CString SerialText(unsigned char address);
    bool RefreshTrace();

    HANDLE m_hRxThread;
    HANDLE m_hTxThread;
    platform::UniqueHandle m_hStopEvent;     // manual reset: ends both threads
    platform::UniqueHandle m_hRxStopped;     // manual reset, set while the receive thread does not run
    platform::UniqueHandle m_hTxStopped;     // manual reset, set while the transmit thread does not run
    platform::UniqueHandle m_hTxRequest;     // auto reset: the pending slot holds a message to write
    platform::UniqueHandle m_hTxDone;        // auto reset: the pending message was written
    I2CDEVICE* m_pListeners[SLOTS];
    uint64_t m_SerialNos[SLOTS];
    int32_t m_ModuleNos[SLOTS];
    I2CMSG m_Pending;
    int32_t m_nDeviceCount;
    std::atomic<bool> m_bSerialize{false};
    std::atomic<HANDLE> m_hBus{nullptr};
    unsigned char m_OwnAddress;
    I2CSTATS m_Stats;
    TCriticalSection m_StateLock;
    TCriticalSection m_RequestLock;
    I2CMSGQUEUE m_Announcements;

    platform::UniqueHandle m_hRxStarted;  // auto reset: the receive thread has begun
    std::atomic<bool> m_bActivity{false};
    std::atomic<bool> m_bTrace{false};
};

extern I2C_API I2CMGR i2cMgr;

// This library's file and version.
I2C_API CString GetI2CPath();
I2C_API CString GetI2CVersion();
