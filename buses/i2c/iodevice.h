// IODevice: the driver base of one I/O module on the I2C bus.
//
// It sends the module's commands through the bus manager under the module's own lock, watches
// the module's health (a module that stays unreachable reboots the logger), and counts the users
// of what several may want switched on at once: the module's run state, its auxiliary output and
// its switched 5 V output. Callers that need a configuration and the reading that depends on it
// to stay together hold LockConfig across both (the lock is recursive).
#pragma once
#include <cstddef>
#include <cstdint>

#include "i2c_api.h"
#include "base/services/locks.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/i2cmsg.h"
#include "platform/kernel/types.h"

// The common module commands.
enum EIOCommonOpcodes : unsigned char {
    IO_OP_TEST = 0,
    IO_OP_RESET = 1,
    IO_OP_SENDUNITID = 2,
    IO_OP_READTYPE = 3,
    IO_OP_CHANGEADDRESS = 4,
    IO_OP_RUN = 5,
    IO_OP_STOP = 6,
    IO_OP_READREGISTER = 7,
    IO_OP_WRITEREGISTER = 8,
    IO_OP_CHANGEDESTINATIONADDRESS = 13,
    IO_OP_CLEARSTATUS = 14,
    IO_OP_AUXON = 16,
    IO_OP_AUXOFF = 17,
    IO_OP_WRITEMODULENO = 33,
    IO_OP_SW5ON = 34,
    IO_OP_SW5OFF = 35,
};

// Room the text results need, terminating zero included.
constexpr size_t IO_SERIAL_CHARS = 8;   // six characters of a serial number
constexpr size_t IO_TYPE_CHARS = 31;    // up to 30 characters of a module type
constexpr size_t IO_CODE_CHARS = 24;    // the long name of a result code

class I2C_API IODevice : public I2CDEVICE {
public:
    static constexpr unsigned long COMMAND_TIMEOUT = 5000;

    IODevice(unsigned char moduleAddress, unsigned char sourceAddress);
    // Copies every field but the lock.
    IODevice(const IODevice& other);
    IODevice& operator=(const IODevice& other);
    ~IODevice() override;

    // The name of a command (a reply shows its request's name); derived drivers add theirs.
    virtual LPCTSTR GetCmdStr(unsigned char opcode);
    // After a STOP that ended the last run request.
    virtual void OnStop() {}

    void LockConfig() { m_Lock.Lock(); }
    void FreeConfig() { m_Lock.Unlock(); }

    unsigned char GetI2CAddr() const { return m_SourceAddress; }
    void SetI2CAddr(unsigned char address) { m_SourceAddress = address; }
    unsigned char GetDeviceAddr() const { return m_ModuleAddress; }
    void SetDeviceAddr(unsigned char address) { m_ModuleAddress = address; }

    // Commands, each with 5000 ms. Text results are cut to the size given.
    I2CCODE CmdTest(unsigned char& result);
    I2CCODE CmdReset();
    I2CCODE CmdSendUnitID(wchar_t* serial, size_t size, unsigned char& a, unsigned char& b);
    // Tried twice. A version 1 module (character 19 is "1") makes the bus serialise requests.
    I2CCODE CmdReadType(wchar_t* text, size_t size);
    I2CCODE CmdChangeAddr(const wchar_t* serial, unsigned char newAddress);
    I2CCODE CmdRun();
    I2CCODE CmdStop();
    I2CCODE CmdAuxOn();
    I2CCODE CmdAuxOff();
    I2CCODE CmdSW5On();
    I2CCODE CmdSW5Off();
    I2CCODE CmdReadReg(unsigned char reg, unsigned char& value);
    I2CCODE CmdWriteReg(unsigned char a, unsigned char b, unsigned char c);
    I2CCODE CmdChangeDestinationAddr(unsigned char address);
    I2CCODE CmdClearStatus();
    I2CCODE CmdWriteModuleNo(unsigned char number, unsigned char& stored, unsigned char& error);

    bool IsRunning();
    bool IsAuxOn();

    // Counted requests; true on success. Every StartRequest sends RUN, so a module that lost
    // its run state runs again with the next user; the last StopRequest sends STOP.
    bool StartRequest();
    bool StopRequest();
    bool AuxOnRequest();
    // keep: the count drops but the output stays as it is.
    bool AuxOffRequest(bool keep);
    bool SW5OnRequest();
    bool SW5OffRequest(bool keep);
    // The Basic interpreter holds at most one run request per module.
    bool StartRequestBasic();
    bool StopRequestBasic();

    // Milliseconds since the output went on; 0 while it is off.
    int64_t GetAuxOnTime();
    int64_t GetSW5OnTime();

    // The long name of a result code ("I2C_NAK", "UNKNOWN I2CCODE").
    static void I2CCODEtoString(I2CCODE code, wchar_t* text, size_t size, bool unused = false);
    // A readable dump of a message: command name, header bytes, data bytes.
    void I2CMSGtoString(I2CMSG& msg, wchar_t* text, size_t size, bool labels);

protected:
    // Milliseconds since boot for an on-since time; never 0, which means "never".
    static int64_t OnSinceNow();
    // A 32-bit number of a reply, low byte first.
    static uint32_t U32(const unsigned char* bytes) {
        return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
    }

    // One request given back, never below none; answers the count before, which a failed
    // switch-off puts back.
    static int32_t GiveBack(int32_t& count) {
        const int32_t before = count;
        if (count > 0) --count;
        return before;
    }

    I2CCODE Tx(unsigned char opcode, void* data, int len, unsigned long timeout);
    I2CCODE TxRx(I2CMSG& reply, unsigned char opcode, void* data, int len, unsigned long timeout);
    void HealthMonitor(I2CCODE code);

    unsigned char m_SourceAddress;
    unsigned char m_ModuleAddress;
    int32_t m_nRunRequests;
    bool m_bBasicStart;
    int32_t m_nAuxRequests;
    int64_t m_AuxOnSince;
    int32_t m_nSW5Requests;
    int64_t m_SW5OnSince;
    bool m_bRunning;
    bool m_bAuxOn;
    bool m_bSW5On;
    TCriticalSection m_Lock;
    uint32_t m_LastSuccess;
    int32_t m_nErrors;

private:
    bool CountedOn(int32_t& count, I2CCODE (IODevice::*command)());
    bool CountedOff(int32_t& count, bool keep, I2CCODE (IODevice::*command)(), bool notify);
};

// Holds a driver's configuration lock for its lifetime.
class IOConfigLock {
public:
    explicit IOConfigLock(IODevice& device) : m_Device(device) { device.LockConfig(); }
    ~IOConfigLock() { m_Device.FreeConfig(); }
    IOConfigLock(const IOConfigLock&) = delete;
    IOConfigLock& operator=(const IOConfigLock&) = delete;

private:
    IODevice& m_Device;
};
