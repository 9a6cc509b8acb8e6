/*
 * Implements the common I/O module driver. Every command builds a message from the module and
 * source addresses, passes it to i2cMgr under the driver's recursive lock, and feeds the result to
 * a health check that can reboot the logger. Commands that change state, such as run, the outputs
 * or an address, record it only when the transfer returned I2C_OK. The counted requests sit on top
 * of these commands, sharing one helper for switching on and one for switching off. The rest turns
 * result codes and messages into text.
 */
#include "buses/i2c/iodevice.h"

#include <algorithm>
#include <cwchar>
#include <string>

#include "base/services/boardapi.h"
#include "base/services/report.h"
#include "base/values/ttime.h"
#include "platform/kernel/clock.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "setup/station.h"

namespace {

constexpr int kHealthErrors = 10;
// Fifteen minutes, 900000 ms.
constexpr uint32_t kHealthWindowMs = 15 * 60 * 1000;

void CopyOut(const std::wstring& s, wchar_t* text, size_t size) {
    // The result is cut to size - 1 characters and always zero-terminated when there is room for
    // at least the zero.
    if (!text || size == 0) return;
    const size_t n = std::min(s.size(), size - 1);
    std::wmemcpy(text, s.data(), n);
    text[n] = 0;
}

// Bytes widened character by character, up to the first zero byte.
std::wstring Widen(const unsigned char* bytes, size_t count) {
    std::wstring s;
    for (size_t i = 0; i < count && bytes[i]; ++i) s += static_cast<wchar_t>(bytes[i]);
    return s;
}

}  // namespace

// The value is never below 1, because 0 in the on-since fields means the output was never switched
// on.
int64_t IODevice::OnSinceNow() { return std::max<int64_t>(1, TTime::GetTicksSinceBoot()); }

IODevice::IODevice(unsigned char moduleAddress, unsigned char sourceAddress)
    : m_SourceAddress(sourceAddress),
      m_ModuleAddress(moduleAddress),
      m_nRunRequests(0),
      m_bBasicStart(false),
      m_nAuxRequests(0),
      m_AuxOnSince(0),
      m_nSW5Requests(0),
      m_SW5OnSince(0),
      m_bRunning(false),
      m_bAuxOn(false),
      m_bSW5On(false),
      m_LastSuccess(GetTickCount()),
      m_nErrors(0) {}

// The base copy runs first; m_Lock is default-constructed, never copied.
IODevice::IODevice(const IODevice& other) : I2CDEVICE(other) { *this = other; }

IODevice& IODevice::operator=(const IODevice& other) {
    if (this == &other) return *this;
    I2CDEVICE::operator=(other);
    m_SourceAddress = other.m_SourceAddress;
    m_ModuleAddress = other.m_ModuleAddress;
    m_nRunRequests = other.m_nRunRequests;
    m_bBasicStart = other.m_bBasicStart;
    m_nAuxRequests = other.m_nAuxRequests;
    m_AuxOnSince = other.m_AuxOnSince;
    m_nSW5Requests = other.m_nSW5Requests;
    m_SW5OnSince = other.m_SW5OnSince;
    m_bRunning = other.m_bRunning;
    m_bAuxOn = other.m_bAuxOn;
    m_bSW5On = other.m_bSW5On;
    m_LastSuccess = other.m_LastSuccess;
    m_nErrors = other.m_nErrors;
    return *this;
}

IODevice::~IODevice() = default;

LPCTSTR IODevice::GetCmdStr(unsigned char opcode) {
    switch (opcode & 0xBF) {
    case 0: return L"Test";
    case 1: return L"Reset";
    case 2: return L"Send Unit ID";
    case 3: return L"Read Type";
    case 4: return L"Change Address";
    case 5: return L"Run";
    case 6: return L"Stop";
    case 7: return L"Read Register";
    case 8: return L"Write Register";
    case 13: return L"Change Destination Address";
    case 14: return L"Clear Status";
    case 16: return L"Aux On";
    case 17: return L"Aux Off";
    case 52: return L"Show cursor";
    case 54: return L"Blink Cursor";
    case 56: return L"Write string to display";
    case 58: return L"Clear display";
    default: return L"Unknown";
    }
}

// ---- transfers ----

I2CCODE IODevice::Tx(unsigned char opcode, void* data, int len, unsigned long timeout) {
    // Holding the module lock across the send keeps one module's commands in order; per the bus
    // manager's lock order it is taken before the manager's own locks. HealthMonitor takes it
    // again, which the recursive lock allows.
    TCriticalLock lock(m_Lock);
    const I2CMSG msg(m_ModuleAddress, m_SourceAddress, opcode, data, len);
    const I2CCODE code = i2cMgr.Send(msg, timeout);
    HealthMonitor(code);
    return code;
}

I2CCODE IODevice::TxRx(I2CMSG& reply, unsigned char opcode, void* data, int len, unsigned long timeout) {
    TCriticalLock lock(m_Lock);
    const I2CMSG msg(m_ModuleAddress, m_SourceAddress, opcode, data, len);
    // The reply is matched by its opcode, the request's opcode | 0x40: READTYPE 3 waits for 0x43.
    const I2CCODE code = i2cMgr.Request(msg, static_cast<unsigned char>(opcode | I2C_REPLY_BIT), reply, timeout);
    HealthMonitor(code);
    return code;
}

// A module that stays unreachable for a quarter of an hour reboots the logger, unless the
// station runs for debugging or a reboot is already on its way.
void IODevice::HealthMonitor(I2CCODE code) {
    TCriticalLock lock(m_Lock);
    // Any success clears the count and restarts the window.
    if (code == I2C_OK) {
        m_nErrors = 0;
        m_LastSuccess = GetTickCount();
        return;
    }
    ++m_nErrors;
    // Both limits must hold: at least 10 consecutive failures, and 15 minutes since the last
    // success. Twelve failures within 5 minutes do nothing; twelve with the last success 16
    // minutes back reboot. The unsigned tick difference stays right across a tick-count wrap.
    if (Station.DebugMode || Station.RebootOnExit || m_nErrors < kHealthErrors) return;
    if (GetTickCount() - m_LastSuccess < kHealthWindowMs) return;
    wchar_t serial[8];
    i2cMgr.GetSerialNo(m_ModuleAddress, serial);
    Report.Error(L"HealthMon: 10 or more I2C errors in the past 15 minutes to s/n: %s-%d, addr %d. Rebooting.", serial,
                 i2cMgr.GetModuleNo(m_ModuleAddress), int(m_ModuleAddress));
    API_Shutdown(L"I2C", true);
}

// ---- commands ----

I2CCODE IODevice::CmdTest(unsigned char& result) {
    I2CMSG reply;
    const I2CCODE code = TxRx(reply, IO_OP_TEST, nullptr, 0, COMMAND_TIMEOUT);
    // A reply without data gives 0.
    if (code == I2C_OK) result = reply.len >= 1 ? reply.data[0] : 0;
    return code;
}

I2CCODE IODevice::CmdReset() { return Tx(IO_OP_RESET, nullptr, 0, COMMAND_TIMEOUT); }

I2CCODE IODevice::CmdSendUnitID(wchar_t* serial, size_t size, unsigned char& a, unsigned char& b) {
    I2CMSG reply;
    const I2CCODE code = TxRx(reply, IO_OP_SENDUNITID, nullptr, 0, COMMAND_TIMEOUT);
    if (code != I2C_OK) return code;
    // The serial number is the reply's first six bytes, up to a zero byte; bytes 6 and 7 go to a
    // and b, or 0 when the reply is shorter.
    CopyOut(Widen(reply.data, std::min<size_t>(reply.len, 6)), serial, size);
    a = reply.len > 6 ? reply.data[6] : 0;
    b = reply.len > 7 ? reply.data[7] : 0;
    return code;
}

I2CCODE IODevice::CmdReadType(wchar_t* text, size_t size) {
    I2CMSG reply;
    I2CCODE code = TxRx(reply, IO_OP_READTYPE, nullptr, 0, COMMAND_TIMEOUT);
    // A failed first try is followed by exactly one more.
    if (code != I2C_OK) code = TxRx(reply, IO_OP_READTYPE, nullptr, 0, COMMAND_TIMEOUT);
    if (code != I2C_OK) return code;
    const std::wstring type = Widen(reply.data, std::min<size_t>(reply.len, 30));
    CopyOut(type, text, size);
    // SerializeRequests answers the previous setting, so the status line appears only when this
    // call switched serialising on.
    if (type.size() > 19 && type[19] == L'1' && !i2cMgr.SerializeRequests(true))
        Report.Status(L"V1.x I/O module detected. Serializing all access.");
    return code;
}

I2CCODE IODevice::CmdChangeAddr(const wchar_t* serial, unsigned char newAddress) {
    unsigned char data[8] = {};
    const std::string narrow = WideToAnsi(serial ? std::wstring_view(serial) : std::wstring_view());
    // The data is up to seven narrowed serial characters, zero-padded, then the new address in
    // byte 7; the message still goes to the old address.
    std::copy_n(narrow.begin(), std::min<size_t>(narrow.size(), 7), data);
    data[7] = newAddress;
    TCriticalLock lock(m_Lock);
    const I2CCODE code = Tx(IO_OP_CHANGEADDRESS, data, sizeof data, COMMAND_TIMEOUT);
    // Only after success do later commands go to the new address.
    if (code == I2C_OK) m_ModuleAddress = newAddress;
    return code;
}

I2CCODE IODevice::CmdRun() {
    TCriticalLock lock(m_Lock);
    Report.Debug(L"IOMod addr 0x%02d CmdRun()", int(m_ModuleAddress));
    const I2CCODE code = Tx(IO_OP_RUN, nullptr, 0, COMMAND_TIMEOUT);
    if (code == I2C_OK) m_bRunning = true;
    return code;
}

I2CCODE IODevice::CmdStop() {
    TCriticalLock lock(m_Lock);
    Report.Debug(L"IOMod addr 0x%02d CmdStop()", int(m_ModuleAddress));
    const I2CCODE code = Tx(IO_OP_STOP, nullptr, 0, COMMAND_TIMEOUT);
    if (code == I2C_OK) m_bRunning = false;
    return code;
}

I2CCODE IODevice::CmdAuxOn() {
    TCriticalLock lock(m_Lock);
    Report.Debug(L"IOMod addr 0x%02d CmdAuxOn()", int(m_ModuleAddress));
    const I2CCODE code = Tx(IO_OP_AUXON, nullptr, 0, COMMAND_TIMEOUT);
    // Only the off-to-on change records the time, so a repeated AUX ON does not restart the
    // on-time.
    if (code == I2C_OK && !m_bAuxOn) {
        m_bAuxOn = true;
        m_AuxOnSince = OnSinceNow();
    }
    return code;
}

I2CCODE IODevice::CmdAuxOff() {
    TCriticalLock lock(m_Lock);
    Report.Debug(L"IOMod addr 0x%02d CmdAuxOff()", int(m_ModuleAddress));
    const I2CCODE code = Tx(IO_OP_AUXOFF, nullptr, 0, COMMAND_TIMEOUT);
    if (code == I2C_OK) m_bAuxOn = false;
    return code;
}

I2CCODE IODevice::CmdSW5On() {
    TCriticalLock lock(m_Lock);
    Report.Debug(L"IOMod addr 0x%02d CmdSW5On()", int(m_ModuleAddress));
    const I2CCODE code = Tx(IO_OP_SW5ON, nullptr, 0, COMMAND_TIMEOUT);
    // As with the auxiliary output, only the off-to-on change records the time.
    if (code == I2C_OK && !m_bSW5On) {
        m_bSW5On = true;
        m_SW5OnSince = OnSinceNow();
    }
    return code;
}

I2CCODE IODevice::CmdSW5Off() {
    TCriticalLock lock(m_Lock);
    Report.Debug(L"IOMod addr 0x%02d CmdSW5Off()", int(m_ModuleAddress));
    const I2CCODE code = Tx(IO_OP_SW5OFF, nullptr, 0, COMMAND_TIMEOUT);
    if (code == I2C_OK) m_bSW5On = false;
    return code;
}

I2CCODE IODevice::CmdReadReg(unsigned char reg, unsigned char& value) {
    I2CMSG reply;
    const I2CCODE code = TxRx(reply, IO_OP_READREGISTER, &reg, 1, COMMAND_TIMEOUT);
    if (code == I2C_OK) value = reply.len >= 1 ? reply.data[0] : 0;
    return code;
}

I2CCODE IODevice::CmdWriteReg(unsigned char a, unsigned char b, unsigned char c) {
    unsigned char data[3] = {a, b, c};
    return Tx(IO_OP_WRITEREGISTER, data, sizeof data, COMMAND_TIMEOUT);
}

I2CCODE IODevice::CmdChangeDestinationAddr(unsigned char address) {
    TCriticalLock lock(m_Lock);
    const I2CCODE code = Tx(IO_OP_CHANGEDESTINATIONADDRESS, &address, 1, COMMAND_TIMEOUT);
    // The new address becomes the From of every later message.
    if (code == I2C_OK) m_SourceAddress = address;
    return code;
}

I2CCODE IODevice::CmdClearStatus() { return Tx(IO_OP_CLEARSTATUS, nullptr, 0, COMMAND_TIMEOUT); }

I2CCODE IODevice::CmdWriteModuleNo(unsigned char number, unsigned char& stored, unsigned char& error) {
    I2CMSG reply;
    const I2CCODE code = TxRx(reply, IO_OP_WRITEMODULENO, &number, 1, COMMAND_TIMEOUT);
    if (code != I2C_OK) return code;
    // The stored number and the error code are read from reply bytes 6 and 7; a shorter reply
    // gives 0.
    stored = reply.len > 6 ? reply.data[6] : 0;
    error = reply.len > 7 ? reply.data[7] : 0;
    return code;
}

bool IODevice::IsRunning() {
    TCriticalLock lock(m_Lock);
    return m_bRunning;
}

bool IODevice::IsAuxOn() {
    TCriticalLock lock(m_Lock);
    return m_bAuxOn;
}

// ---- counted requests ----

bool IODevice::CountedOn(int32_t& count, I2CCODE (IODevice::*command)()) {
    TCriticalLock lock(m_Lock);
    // The count before the increment is never negative here, so every request sends the command,
    // which brings back a module that lost its state. On failure the count goes back: 2 becomes 3
    // and returns to 2.
    if (count++ >= 0 && (this->*command)() != I2C_OK) {
        --count;
        return false;
    }
    return true;
}

bool IODevice::CountedOff(int32_t& count, bool keep, I2CCODE (IODevice::*command)(), bool notify) {
    TCriticalLock lock(m_Lock);
    // A give-back without its request (a stop after a start that failed) still switches off,
    // but must not leave a debt that swallows the next user's switch-on.
    const int32_t before = GiveBack(count);
    // Only the last holder, or a give-back without a holder, switches off: before 2 leaves 1 and
    // sends nothing; before 1 leaves 0 and sends the command; before 0 stays 0 and still sends it.
    // With keep set, the count drops and nothing is sent.
    if (before <= 1 && !keep) {
        if ((this->*command)() != I2C_OK) {
            // A failed switch-off restores the holder, so a later give-back can try again.
            count = before;
            return false;
        }
        // OnStop follows only a STOP that succeeded, and only for run requests.
        if (notify) OnStop();
    }
    return true;
}

bool IODevice::StartRequest() { return CountedOn(m_nRunRequests, &IODevice::CmdRun); }
bool IODevice::StopRequest() { return CountedOff(m_nRunRequests, false, &IODevice::CmdStop, true); }
bool IODevice::AuxOnRequest() { return CountedOn(m_nAuxRequests, &IODevice::CmdAuxOn); }
bool IODevice::AuxOffRequest(bool keep) { return CountedOff(m_nAuxRequests, keep, &IODevice::CmdAuxOff, false); }
bool IODevice::SW5OnRequest() { return CountedOn(m_nSW5Requests, &IODevice::CmdSW5On); }
bool IODevice::SW5OffRequest(bool keep) { return CountedOff(m_nSW5Requests, keep, &IODevice::CmdSW5Off, false); }

bool IODevice::StartRequestBasic() {
    TCriticalLock lock(m_Lock);
    // The flag keeps the Basic interpreter's requests to at most one in the run count.
    if (m_bBasicStart) return true;
    if (!StartRequest()) return false;
    m_bBasicStart = true;
    return true;
}

bool IODevice::StopRequestBasic() {
    TCriticalLock lock(m_Lock);
    if (!m_bBasicStart) return true;
    if (!StopRequest()) return false;
    m_bBasicStart = false;
    return true;
}

int64_t IODevice::GetAuxOnTime() {
    TCriticalLock lock(m_Lock);
    // Off, or never timed, reads as 0.
    if (!m_bAuxOn || m_AuxOnSince == 0) return 0;
    return TTime::GetTicksSinceBoot() - m_AuxOnSince;
}

int64_t IODevice::GetSW5OnTime() {
    TCriticalLock lock(m_Lock);
    if (!m_bSW5On || m_SW5OnSince == 0) return 0;
    return TTime::GetTicksSinceBoot() - m_SW5OnSince;
}

// ---- texts ----

void IODevice::I2CCODEtoString(I2CCODE code, wchar_t* text, size_t size, bool) {
    static const LPCTSTR kNames[12] = {L"I2C_OK",      L"I2C_NAK",     L"I2C_TIMEOUT",  L"I2C_LOSTARBITRATION",
                                       L"I2C_OVERFLOW", L"I2C_BUSERROR", L"I2C_RXERROR", L"I2C_SLAVETX",
                                       L"I2C_CHECKSUM", L"I2C_STOP",    L"I2C_BUSBUSY",  L"I2C_RESTART"};
    // Names exist only for codes 0 to 11; every other value, 12 and 15 included, gives "UNKNOWN
    // I2CCODE".
    CopyOut(code >= 0 && code < 12 ? kNames[code] : L"UNKNOWN I2CCODE", text, size);
}

void IODevice::I2CMSGtoString(I2CMSG& msg, wchar_t* text, size_t size, bool labels) {
    std::wstring s = GetCmdStr(msg.OpCode);
    s += L"\r\n";
    const LPCTSTR names[5] = {L"To ", L"Retries ", L"ByteCountLSB ", L"ByteCountMSB ", L"OpCode "};
    // Header bytes in wire order, To through OpCode; From is not shown.
    const unsigned char header[5] = {msg.To, msg.Retries, static_cast<unsigned char>(msg.len & 0xFF),
                                     static_cast<unsigned char>(msg.len >> 8), msg.OpCode};
    for (int i = 0; i < 5; ++i) {
        if (labels) s += names[i];
        s += WFormat(L"%02x ", header[i]);
    }
    if (msg.len && msg.data) {
        s += L"\r\n";
        if (labels) s += L"Data ";
        // Every data byte is printed in hex, each followed by a space.
        for (int i = 0; i < msg.len; ++i) s += WFormat(L"%02x ", msg.data[i]);
    }
    s += L"\r\n";
    // Text beyond size - 1 characters is cut off.
    CopyOut(s, text, size);
}
