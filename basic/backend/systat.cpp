// The station status function: the station's name, recording state, versions, battery and board
// temperature, board identity, the remote program's BXP statistics and mailbox, memory and free
// space, I2C statistics and logins by number; a station command by text; raw I2C messages, the
// front panel and the debugger output by an array.
#include "basic/backend/internal/statusbuiltins.h"

#include <climits>
#include <cmath>
#include <string>

#include "base/net/socketserver.h"
#include "base/services/boardapi.h"
#include "base/services/norvoapi.h"
#include "base/services/report.h"
#include "base/users/users.h"
#include "base/values/bxpdata.h"
#include "basic/backend/builtins.h"
#include "basic/backend/errors.h"
#include "basic/backend/remotereplies.h"
#include "basic/backend/stationcommand.h"
#include "basic/contract/program.h"
#include "basic/host/basic.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iomodlist.h"
#include "bxpsupport/bxp.h"
#include "engine/core/engine.h"
#include "frontpanel/dorsel.h"
#include "platform/board/board.h"
#include "platform/files/debug.h"
#include "platform/files/fileapi.h"
#include "setup/station.h"

namespace basicstatus {

namespace {

constexpr int kStatsExchangeMs = 60000;
// Channels of analog module 1 that Battery and Temperature read, and the factor Battery multiplies
// its reading by.
constexpr int kBatteryChannel = 12;
constexpr int kTemperatureChannel = 9;
constexpr double kBatteryScale = 5.99;

// Example: a count of 5,000,000,000 becomes INT_MAX, since the Basic integers set from it are int.
int Clamp(uint64_t n) { return n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

TBasicValue Text(const CString& s) {
    TBasicValue v;
    v.SetString(s);
    return v;
}

TBasicValue Truth(bool b) {
    TBasicValue v;
    v.SetBoolean(b);
    return v;
}

// ---- the call form ----

// The data bytes of an I2C operation: element 3 when it is a String.
TData I2CData(const TBasicValue& call) {
    TBasicValue data;
    call.ElementValue(3, data);
    // Any other kind gives empty data.
    return data.IsString() ? data.GetString() : TData();
}

unsigned long Milliseconds(const TBasicValue& call, int index) {
    TBasicValue v;
    call.ElementValue(index, v);
    const int ms = v.ArgInteger();
    return ms < 0 ? 0 : static_cast<unsigned long>(ms);
}

int ElementInteger(const TBasicValue& call, int index) {
    TBasicValue v;
    call.ElementValue(index, v);
    return v.ArgInteger();
}

CString ElementText(const TBasicValue& call, int index) {
    TBasicValue v;
    call.ElementValue(index, v);
    return v.ToText();
}

// Element 1 is the address, 2 the opcode, 3 the data and 4 the wait, with only the low byte of
// address and opcode used. A send answers the I2C code; a request answers an array of the code and
// the reply bytes, which are an empty String unless the code is I2C_OK and bytes came.
TBasicValue I2CTransfer(const TBasicValue& call, bool request) {
    const unsigned char address = static_cast<unsigned char>(ElementInteger(call, 1) & 0xFF);
    const unsigned char opcode = static_cast<unsigned char>(ElementInteger(call, 2) & 0xFF);
    const TData data = I2CData(call);
    const unsigned long ms = Milliseconds(call, 4);
    // Stays the answer when the data is longer than I2C_MAX_DATA, since nothing is sent then.
    I2CCODE code = I2C_OVERFLOW;
    I2CMSG reply;
    // More than one message holds is never sent.
    if (data.GetLength() <= I2C_MAX_DATA) {
        const I2CMSG msg(address, I2C_LOGGER_ADDRESS, opcode, data.GetLength() ? data() : nullptr, data.GetLength());
        // A request waits for a reply whose opcode is the sent one with I2C_REPLY_BIT set.
        code = request ? i2cMgr.Request(msg, static_cast<unsigned char>(opcode | I2C_REPLY_BIT), reply, ms)
                       : i2cMgr.Send(msg, ms);
    }
    if (!request) return TBasicValue(static_cast<int>(code));
    TBasicValue result;
    result.SetArray();
    result.Element(0)->SetInteger(static_cast<int>(code));
    if (code == I2C_OK && reply.data && reply.len)
        result.Element(1)->SetString(reinterpret_cast<const char*>(reply.data), reply.len);
    else
        result.Element(1)->SetString("");
    return result;
}

// Element 0 names the operation, compared case-sensitively by its bytes; the I2C and FPIREAD forms
// answer their own value, every other known form answers 0, and an unknown name sets error
// "unsupported".
TBasicValue Call(const TBasicValue& call, int& error, TBasicRunState& runState) {
    TBasicValue name;
    call.ElementValue(0, name);
    const TData word = name.ToBytes();
    const std::string op(word(), static_cast<size_t>(word.GetLength()));
    if (op == "I2CTX" || op == "I2CTXRX") {
        // The run state is marked as performing I/O for as long as wait lives.
        TBasicWaitState wait(runState, TBasicRunState::PerformingIO);
        return I2CTransfer(call, op == "I2CTXRX");
    }
    if (op == "FPIWRITE") {
        dorsel.Write(ElementText(call, 1), ElementText(call, 2));
    } else if (op == "FPIREAD") {
        // The menus own the keys while they hold the display.
        if (dorsel.IsLoggedIn()) return TBasicValue(static_cast<int>(TIMEOUT));
        TBasicWaitState wait(runState, TBasicRunState::PerformingIO);
        return TBasicValue(static_cast<int>(dorsel.Read(Milliseconds(call, 1))));
    } else if (op == "FPIWRITEHINT") {
        dorsel.WriteHint(ElementText(call, 1), ElementInteger(call, 2));
    } else if (op == "FPICLEARHINT") {
        dorsel.ClearHint();
    } else if (op == "FPIEVENT") {
        // Only the low 16 bits of the number select the display event.
        dorsel.Write(static_cast<EDisplayEvents>(ElementInteger(call, 1) & 0xFFFF));
    } else if (op == "FPION") {
        dorsel.DisplayOn(true);
    } else if (op == "FPIOFF") {
        dorsel.DisplayOff();
    } else if (op == "OUTPUTDEBUG") {
        OutputDebugString(ElementText(call, 1));
    } else {
        error = BASIC_ERR_UNSUPPORTED_OPERATION;
    }
    return TBasicValue(0);
}

// ---- the number form ----

// One voltage reading of a channel of analog module 1 under its configuration lock, with no
// warm-up (and, with lastNotch, the module's last filter notch). Answers its absolute value.
bool BoardVoltage(int channelNumber, bool lastNotch, double& volts, int& error) {
    volts = 0.0;
    AnalogIO* module = IOModList.GetAnalogIO(1);
    if (!module) {
        error = BASIC_ERR_INVALID_I_O_HANDLE;
        return false;
    }
    // The module's configuration stays locked until the function returns, across the settings and
    // the reading.
    IOConfigLock lock(*module);
    const CAnalogChannel channel(channelNumber);
    module->SetWarmUpDelay(channel, 0);
    if (lastNotch) module->SetFilterNotch(channel, module->GetLastFilterNotch());
    double value = 0.0;
    if (module->SingleVoltageReading(channel, value) != I2C_OK) {
        error = BASIC_ERR_I_O_FAILED;
        return false;
    }
    // The sign is dropped, so a negative reading counts by its size.
    volts = std::fabs(value);
    return true;
}

double Battery(int& error) {
    double v = 0.0;
    return BoardVoltage(kBatteryChannel, true, v, error) ? v * kBatteryScale : 0.0;
}

double Temperature(int& error) {
    double v = 0.0;
    // A failed reading or exactly 0 volts answers 0 rather than the polynomial's value.
    if (!BoardVoltage(kTemperatureChannel, false, v, error) || v == 0.0) return 0.0;
    return ((((10.61 * v - 61.952) * v + 148.99) * v - 180.7) * v + 149.3) * v - 58.208;
}

// Only the low byte of the port number is sent.
bool SendPortByte(TSocketClient& client, TProtoOpcode op, int port) {
    TBXPData request;
    request.Write(op);
    request.Write(static_cast<unsigned char>(port & 0xFF));
    return client.Write(request, kStatsExchangeMs);
}

// The BXP statistics and mailbox of the remote program's port; clear afterwards when asked.
TBasicValue PortStatistics(int port, bool clear, int& error) {
    TBasicValue result;
    result.SetArray();
    TSocketClient client;
    if (client.Connect(L"localhost", REMOTE_PORT, TCPSocket) != 0) {
        error = BASIC_ERR_REMOTE_COMM_ERROR;
        return result;
    }
    // Each step below starts from the communication error, so any write or read that fails leaves
    // that code.
    int code = BASIC_ERR_REMOTE_COMM_ERROR;
    TBXPData reply;
    if (SendPortByte(client, TProtoOpcode::GetBXPStat, port) && client.Read(reply, kStatsExchangeMs)) {
        code = BasicReadBXPStat(reply, result);
        if (code == BASIC_ERR_OK) {
            TBXPData mailReply;
            code = BASIC_ERR_REMOTE_COMM_ERROR;
            // The mailbox is asked for only when the statistics were read without error.
            if (SendPortByte(client, TProtoOpcode::GetMailBox, port) && client.Read(mailReply, kStatsExchangeMs)) {
                TBasicValue mail;
                code = BasicReadMailBox(mailReply, mail);
                // Element 6 takes the mailbox value whatever code its reader gave.
                result.Element(6)->Assign(mail);
            }
        }
        // Clearing is sent only after both reads succeeded, and no answer to it is read.
        if (code == BASIC_ERR_OK && clear && !SendPortByte(client, TProtoOpcode::ClearBXPStat, port))
            code = BASIC_ERR_REMOTE_COMM_ERROR;
    }
    // On success error keeps what Systat set; otherwise it takes the failing step's code.
    if (code != BASIC_ERR_OK) error = code;
    client.Close(true);
    return result;
}

TBasicValue MemoryStatus() {
    board::MEMORYSTATUS m{};
    m.dwLength = sizeof m;
    board::GlobalMemoryStatus(&m);
    TBasicValue result;
    result.SetArray();
    // The five fields in order: load, total and free physical, total and free virtual memory.
    const DWORD fields[5] = {m.dwMemoryLoad, m.dwTotalPhys, m.dwAvailPhys, m.dwTotalVirtual, m.dwAvailVirtual};
    for (int i = 0; i < 5; ++i) result.Element(i)->SetInteger(Clamp(fields[i]));
    return result;
}

TBasicValue FreeSpace(int n) {
    // Number 21 reads the first root and 25 the last; Query passes only 21 to 25.
    static const wchar_t* const kRoots[5] = {L"\\Flash Disk\\", L"\\CF Card\\", L"\\USB Card\\", L"\\SD Card\\", L"\\"};
    // Zero-initialised, so a root whose query fails answers 0 free and 0 total.
    ULARGE_INTEGER toCaller{}, total{}, free{};
    GetDiskFreeSpaceEx(kRoots[n - 21], &toCaller, &total, &free);
    TBasicValue result;
    result.SetArray();
    result.Element(0)->SetInteger(Clamp(free.QuadPart));
    result.Element(1)->SetInteger(Clamp(total.QuadPart));
    return result;
}

TBasicValue I2CStatistics() {
    const I2CSTATS s = i2cMgr.GetStats();
    TBasicValue result;
    result.SetArray();
    // Elements 0 to 5 are received, receive errors and fails, sent, send errors and fails; element
    // 6 is an array of the count per I2C code.
    const int32_t first[6] = {s.Rx, s.RxErrors, s.RxFails, s.Tx, s.TxErrors, s.TxFails};
    for (int i = 0; i < 6; ++i) result.Element(i)->SetInteger(first[i]);
    TBasicValue* codes = result.Element(6);
    codes->SetArray();
    for (int i = 0; i < I2C_CODE_STRINGS; ++i) codes->Element(i)->SetInteger(s.Codes[i]);
    return result;
}

TBasicValue Logins() {
    TBasicValue result;
    result.SetArray();
    const TTime now = TTime::GetCurrentTime();
    int i = 0;
    // Each login becomes an array of user, port and the time since login.
    Users.ForEachLogin([&](const TLoginPort& login) {
        TBasicValue* entry = result.Element(i++);
        if (!entry) return;
        entry->SetArray();
        entry->Element(0)->SetString(login.m_User);
        entry->Element(1)->SetString(login.m_Port);
        entry->Element(2)->SetTimeSpan(now - login.m_LoginTime);
    });
    return result;
}

// Numbers 0 to 10 and 20 to 33 answer single values or arrays, 11 to 19 and 111 to 119 go to
// PortStatistics, and every other number sets error "unsupported" and answers 0.
TBasicValue Query(int n, int& error, TBasicRunState& runState) {
    switch (n) {
    case 0: return Text(Station.GetStationName());
    case 1: return Truth(Engine.IsRunning());
    case 2: return Text(GetBasicVersion());
    case 3: return TBasicValue(1);
    case 4: return Truth(BXP.AlarmsEnabled());
    case 5: {
        // Board readings and exchanges mark the run state as performing I/O while they wait.
        TBasicWaitState wait(runState, TBasicRunState::PerformingIO);
        return TBasicValue(Battery(error));
    }
    case 6: {
        TBasicWaitState wait(runState, TBasicRunState::PerformingIO);
        return TBasicValue(Temperature(error));
    }
    case 7: return TBasicValue(static_cast<int>(API_ReadResetCount()));
    case 8: {
        CString serial;
        API_GetSerialNum(serial);
        return Text(serial);
    }
    case 9: return Text(Station.GetStatus());
    case 10: return Text(BXP.GetMasterID());
    case 20: return MemoryStatus();
    case 21:
    case 22:
    case 23:
    case 24:
    case 25: return FreeSpace(n);
    case 26: return I2CStatistics();
    // 100 on a board that API_IsZavo reports, 101 on any other.
    case 27: return TBasicValue(API_IsZavo() ? 100 : 101);
    case 28: {
        wchar_t version[64] = {};
        // The version text, or Unknown when the kernel call fails.
        if (!NORVOAPI::GetKernelVersion(version, 64)) return Text(L"Unknown");
        return Text(version);
    }
    case 29:
    case 30: {
        CString loader, monitor;
        if (!API_GetLoaderAndMonitorVersion(loader, monitor)) return Text(L"Unknown");
        return Text(n == 29 ? loader : monitor);
    }
    case 31: return Truth(true);
    case 32: return Text(API_GetCPLDVersionStr());
    case 33: return Logins();
    default: break;
    }
    // Example: 13 reads the statistics of port 3, and 113 reads them and then clears them.
    if ((n >= 11 && n <= 19) || (n >= 111 && n <= 119)) {
        TBasicWaitState wait(runState, TBasicRunState::PerformingIO);
        return PortStatistics(n < 100 ? n - 10 : n - 110, n > 100, error);
    }
    error = BASIC_ERR_UNSUPPORTED_OPERATION;
    return TBasicValue(0);
}

}  // namespace

// An array is the call form, a String a station command, and anything else a number for Query;
// error starts at OK for each call.
TBasicValue Systat(const TBasicValue& argument, int& error, TBasicRunState& runState) {
    error = BASIC_ERR_OK;
    if (argument.IsArray()) return Call(argument, error, runState);
    if (argument.IsString()) {
        TBasicWaitState wait(runState, TBasicRunState::PerformingIO);
        CString reply;
        // A String whose word is no station command sets error "unsupported" and answers 0; a
        // failed exchange answers the reply text gathered so far, with RunStationCommand's error.
        if (!RunStationCommand(argument.ToText(), reply, error)) {
            error = BASIC_ERR_UNSUPPORTED_OPERATION;
            return TBasicValue(0);
        }
        return Text(reply);
    }
    return Query(argument.ArgInteger(), error, runState);
}

}  // namespace basicstatus
