// The simulated board: what the board library gives the system on the real board (watchdogs,
// clocks, board record, device power, registers, boot flash, serial port modes, the I2C port).
// The board's state is one record under the root (.station/board), so every station process
// sees one board; its configuration is .station/board.ini (platform/boardconfig.h), read again
// when it changes. Nothing here touches the host's hardware.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

// A board reset ends the station's processes with this exit status.
constexpr int PLATFORM_RESET_EXIT = 86;

namespace board {

// ---- clocks ----
// Milliseconds since the station's boot.
int64_t TicksSinceBoot();
// The station's local time in milliseconds since 1601.
int64_t CurrentTime();
// The board clock behind new calibration identifiers: the station's local time in ms.
int64_t CalibrationClock();
// The real-time clock chip: the station's local time as calendar fields.
bool ReadRtc(SYSTEMTIME* st);

// ---- board record and versions ----
constexpr size_t kBoardRecordSize = 24;
// Byte 4 the board type (0 Norvo, 1 Pexo, 3 Zavo, 5 Velk), bytes 5 to 20 the serial number
// (zero-padded). False when the configuration makes the read fail ([Board] RecordFails).
bool ReadBoardRecord(BYTE record[kBoardRecordSize]);
// "6.31.3" unless configured.
std::wstring KernelVersion();
void OsVersion(DWORD& major, DWORD& minor);

struct MEMORYSTATUS {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    DWORD dwTotalPhys;
    DWORD dwAvailPhys;
    DWORD dwTotalPageFile;
    DWORD dwAvailPageFile;
    DWORD dwTotalVirtual;
    DWORD dwAvailVirtual;
};
// The board's memory: [Board] MemoryBytes in all, less what this process uses.
void GlobalMemoryStatus(MEMORYSTATUS* status);

// ---- watchdogs ----
// Watchdogs belong to the board, not to a process: one started in one process is kicked from
// another and outlives the process that armed it. One that is started and not kicked within
// its period resets the board. Handles close with CloseHandle, which leaves the watchdog as it is.
HANDLE CreateWatchdog(LPCWSTR name, DWORD periodMs);
// Null with 2 when no watchdog has that name.
HANDLE OpenWatchdog(LPCWSTR name);
BOOL StartWatchdog(HANDLE watchdog);
BOOL KickWatchdog(HANDLE watchdog);
BOOL StopWatchdog(HANDLE watchdog);

// ---- resets ----
// A board reset: the reason goes to the reset log, then every station process that uses the
// board ends with PLATFORM_RESET_EXIT, this one last. Under a test hook only the hook runs.
void Reset(const std::wstring& reason);
// The reset log, oldest first: one line per reset, its station time and reason.
std::vector<std::wstring> ResetLog();

// ---- device power ----
// Device codes: LCD 1, USB 2, Ethernet 4, LED1 8, SD card 16, COMn 32 << (n - 1); states 0 (on)
// to 4 (off), and 255. False for an unknown code or state, or when [Faults] fails the device.
BOOL SetDevicePower(DWORD device, DWORD state);
bool GetDevicePower(DWORD device, DWORD& state);
// The same by the power manager's device names: "led1:", "com1:" ... "com9:".
bool GetDevicePowerByName(LPCWSTR name, DWORD& state);

// ---- registers ----
// The CPLD, the UARTs of COM2..COM9, the GPIO ports, the watchdog clock counter and the display
// buffer. Other addresses read 0 and keep nothing (the writes are recorded).
DWORD ReadRegister32(DWORD address);
void WriteRegister32(DWORD address, DWORD value);
WORD ReadRegister16(DWORD address);
void WriteRegister16(DWORD address, WORD value);
BYTE ReadRegister8(DWORD address);
void WriteRegister8(DWORD address, BYTE value);

constexpr DWORD kCpldVersionRegister = 0x14800000;
constexpr DWORD kCpldExtraRegister = 0x14900000;
constexpr DWORD kErrorLedOnRegister = 0x14A00000;
constexpr DWORD kErrorLedOffRegister = 0x14B00000;
constexpr DWORD kWatchdogClockRegister = 0x14E00000;
constexpr DWORD kUartBase = 0x15000000;  // COM2; each further port 0x100000 higher
constexpr DWORD kGpioBase = 0x21C000;    // ports A to D, 0x100 apart
constexpr DWORD kEthernetPowerRegister = 0x21C324;
constexpr DWORD kEthernetPowerBit = 0x80000;
constexpr DWORD kDisplayBufferAddress = 0x8010000;
constexpr size_t kDisplayBufferSize = 19200;

// The display buffer (640 x 240, one bit per pixel), shared by the station's processes.
BYTE* DisplayBuffer();

// ---- serial ports ----
// Bracket a change of a port's modem control register.
BOOL BeginUartChange(HANDLE port);
BOOL EndUartChange(HANDLE port);
// The port's wake-up detection is reset; answers 1.
int ResetWake(HANDLE port);
// The port's line mode (1 RS-232, 3 SDI-12 transmit, 4 RS-485, 5), passed on to the port.
int SetUartMode(HANDLE port, int mode);

// ---- boot flash ----
// Copies boot-flash bytes (the monitor and loader version texts); erased flash reads 0xFF.
BOOL ReadBootFlash(DWORD address, void* buffer, DWORD length);

// ---- tone, outputs, serial debug ----
// Starts a tone of hz (0 stops it).
void Tone(DWORD hz);
// Switches board outputs on and off by masks; the tone output is bit 24.
void SetOutputs(DWORD setMask, DWORD clearMask);
void SetSerialDebug(bool on);
bool SerialDebug();

// ---- the I2C port ----
// What the port hands to the bus and the bus hands back. The simulator of the I/O modules
// implements I2CBus; without one, writes are not acknowledged (code 1) and reads time out.
class I2CSink {
public:
    virtual ~I2CSink() = default;
    // A message for the logger, in the receive layout (header, data).
    virtual void Deliver(const BYTE* message, size_t length) = 0;
};

class I2CBus {
public:
    virtual ~I2CBus() = default;
    virtual void Attach(I2CSink* sink) = 0;  // null when the port closes
    virtual void Power(bool on) = 0;
    // One message frame from the logger; answers 0 or a code 1 to 11.
    virtual DWORD Write(const BYTE* frame, size_t length) = 0;
    virtual DWORD BusState() = 0;
};

// Makes the bus for each opening of the I2C port.
void SetI2CBusFactory(std::function<std::shared_ptr<I2CBus>()> factory);

constexpr DWORD I2C_RESULT_OK = 0;
constexpr DWORD I2C_RESULT_NAK = 1;
constexpr DWORD I2C_RESULT_TIMEOUT = 2;
constexpr DWORD I2C_RESULT_BUSERROR = 5;

// Opens the port (the first argument selects the controller and is 4 on this board).
HANDLE OpenI2C(DWORD controller, DWORD mode);
BOOL SetI2CPower(HANDLE port, BOOL on);
BOOL SetI2CReadTimeout(HANDLE port, DWORD ms);
BOOL SetI2CWriteTimeout(HANDLE port, DWORD ms);
// Waits up to the read time-out (INFINITE: no limit) for one message; 0 and the message, 2 at
// the time-out, 5 when the port is closed meanwhile. A message longer than the buffer is cut.
DWORD ReadI2CMessage(HANDLE port, BYTE* buffer, DWORD size);
// The frame's own length bytes give its size (6 + n + 4).
DWORD WriteI2CMessage(HANDLE port, const BYTE* frame);
DWORD GetI2CBusState(HANDLE port);

}  // namespace board
