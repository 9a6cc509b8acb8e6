// The simulated board: what the board library gives the system on the real board (watchdogs,
// clocks, board record, device power, registers, boot flash, serial port modes, the I2C port).
// The board's state is one record under the root (.station/board), so every station process
// sees one board; its configuration is .station/board.ini (platform/board/boardconfig.h), read again
// when it changes. Nothing here touches the host's hardware.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform_api.h"
#include "platform/kernel/types.h"

// A board reset ends the station's processes with this exit status.
constexpr int PLATFORM_RESET_EXIT = 86;

namespace board {

// ---- clocks ----
// Milliseconds since the station's boot.
PLATFORM_API int64_t TicksSinceBoot();
// The station's local time in milliseconds since 1601.
PLATFORM_API int64_t CurrentTime();
// The board clock behind new calibration identifiers: the station's local time in ms.
PLATFORM_API int64_t CalibrationClock();
// The real-time clock chip: the station's local time as calendar fields.
PLATFORM_API bool ReadRtc(SYSTEMTIME* st);

// ---- board record and versions ----
constexpr size_t kBoardRecordSize = 24;
// Byte 4 the board type (0 Norvo, 1 Pexo, 3 Zavo, 5 Velk), bytes 5 to 20 the serial number
// (zero-padded). False when the configuration makes the read fail ([Board] RecordFails).
PLATFORM_API bool ReadBoardRecord(BYTE record[kBoardRecordSize]);
// "6.31.3" unless configured.
PLATFORM_API std::wstring KernelVersion();
PLATFORM_API void OsVersion(DWORD& major, DWORD& minor);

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
PLATFORM_API void GlobalMemoryStatus(MEMORYSTATUS* status);

// ---- watchdogs ----
// Watchdogs belong to the board, not to a process: one started in one process is kicked from
// another and outlives the process that armed it. One that is started and not kicked within
// its period resets the board. Handles close with CloseHandle, which leaves the watchdog as it is.
PLATFORM_API HANDLE CreateWatchdog(LPCWSTR name, DWORD periodMs);
// Null with 2 when no watchdog has that name.
PLATFORM_API HANDLE OpenWatchdog(LPCWSTR name);
PLATFORM_API BOOL StartWatchdog(HANDLE watchdog);
PLATFORM_API BOOL KickWatchdog(HANDLE watchdog);
PLATFORM_API BOOL StopWatchdog(HANDLE watchdog);

// ---- resets ----
// A board reset: the reason goes to the reset log, then every station process that uses the
// board ends with PLATFORM_RESET_EXIT, this one last. Under a test hook only the hook runs.
PLATFORM_API void Reset(const std::wstring& reason);
// The station powered off: logged and carried out as a reset, after which the launcher powers
// the station off instead of booting it again. Under the reset test hook only the hook runs,
// with the reason "Power off: " and the reason given.
PLATFORM_API void PowerOff(const std::wstring& reason);
// The reset log, oldest first: one line per reset, its station time and reason.
PLATFORM_API std::vector<std::wstring> ResetLog();

// ---- station processes ----
// The board's register of station processes: the programs the launcher (or StartProgram)
// started, and every process that uses the board's watchdogs or resets. A reset ends each one
// that still lives. A process counts as the same only while its pid and start time both match,
// so an entry never names a later process that got the same pid.
struct StationProcess {
    int pid = 0;
    uint64_t startTime = 0;    // the host's start time of the process (clock ticks since host boot)
    std::wstring program;      // board path it was started from ("" when unknown)
    std::wstring commandLine;  // cut to 255 bytes
};
// Registers a running process with what it was started from. False when it is gone or the
// table (64 entries) is full.
PLATFORM_API bool RegisterProcess(int pid, const std::wstring& program, const std::wstring& commandLine);
// The registered processes that still live, in table order.
PLATFORM_API std::vector<StationProcess> StationProcesses();

// ---- device power ----
// Device codes: LCD 1, USB 2, Ethernet 4, LED1 8, SD card 16, COMn 32 << (n - 1); states 0 (on)
// to 4 (off), and 255. False for an unknown code or state, or when [Faults] fails the device.
PLATFORM_API BOOL SetDevicePower(DWORD device, DWORD state);
PLATFORM_API bool GetDevicePower(DWORD device, DWORD& state);
// The same by the power manager's device names: "led1:", "com1:" ... "com9:".
PLATFORM_API bool GetDevicePowerByName(LPCWSTR name, DWORD& state);

// ---- power manager ----
// Device power requirements by the power manager's device names ("com3:", "led1:"), counted
// per device in the board state, so that other processes (the device simulators) see them.
constexpr ULONG POWER_NAME = 0x00000001;
constexpr ULONG POWER_FORCE = 0x00001000;
constexpr int PwrDeviceD0 = 0;  // full power
// Null (ERROR_INVALID_PARAMETER) for an unknown device, a state outside D0..D4 or flags
// without POWER_NAME.
PLATFORM_API HANDLE SetPowerRequirement(LPCWSTR device, int state, ULONG flags, void* system, ULONG stateFlags);
// ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for a handle that is not a held requirement.
PLATFORM_API DWORD ReleasePowerRequirement(HANDLE handle);
// The requirements held on the device (0 for an unknown name).
PLATFORM_API int PowerRequirementCount(LPCWSTR device);

// ---- registers ----
// The CPLD, the UARTs of COM2..COM9, the GPIO ports, the watchdog clock counter and the display
// buffer. Other addresses read 0 and keep nothing (the writes are recorded). The UART chips
// fitted are [Board] UartChips (1 to 4 from COM2 on; a missing one reads 0xFF); a scratch
// register drops the values [Faults] ScratchDropsCOMn lists (hex).
PLATFORM_API DWORD ReadRegister32(DWORD address);
PLATFORM_API void WriteRegister32(DWORD address, DWORD value);
PLATFORM_API WORD ReadRegister16(DWORD address);
PLATFORM_API void WriteRegister16(DWORD address, WORD value);
PLATFORM_API BYTE ReadRegister8(DWORD address);
PLATFORM_API void WriteRegister8(DWORD address, BYTE value);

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
PLATFORM_API BYTE* DisplayBuffer();

// ---- serial ports ----
// Bracket a change of a port's modem control register.
PLATFORM_API BOOL BeginUartChange(HANDLE port);
PLATFORM_API BOOL EndUartChange(HANDLE port);
// The port's wake-up detection is reset; answers 1.
PLATFORM_API int ResetWake(HANDLE port);
// The port's line mode (1 RS-232, 3 SDI-12 transmit, 4 RS-485, 5), passed on to the port.
PLATFORM_API int SetUartMode(HANDLE port, int mode);

// ---- boot flash ----
// Copies boot-flash bytes (the monitor and loader version texts); erased flash reads 0xFF.
PLATFORM_API BOOL ReadBootFlash(DWORD address, void* buffer, DWORD length);

// ---- tone, outputs, serial debug ----
// Starts a tone of hz (0 stops it).
PLATFORM_API void Tone(DWORD hz);
// Switches board outputs on and off by masks; the tone output is bit 24.
PLATFORM_API void SetOutputs(DWORD setMask, DWORD clearMask);
PLATFORM_API void SetSerialDebug(bool on);
PLATFORM_API bool SerialDebug();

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
    // The bus lines a device holds low, as the CPLD extra register shows them (0x40 clock,
    // 0x80 data).
    virtual DWORD Lines() { return 0; }
};

// Makes the bus for each opening of the I2C port.
PLATFORM_API void SetI2CBusFactory(std::function<std::shared_ptr<I2CBus>()> factory);

constexpr DWORD I2C_RESULT_OK = 0;
constexpr DWORD I2C_RESULT_NAK = 1;
constexpr DWORD I2C_RESULT_TIMEOUT = 2;
constexpr DWORD I2C_RESULT_BUSERROR = 5;

// Opens the port (the first argument selects the controller and is 4 on this board).
PLATFORM_API HANDLE OpenI2C(DWORD controller, DWORD mode);
PLATFORM_API BOOL SetI2CPower(HANDLE port, BOOL on);
PLATFORM_API BOOL SetI2CReadTimeout(HANDLE port, DWORD ms);
PLATFORM_API BOOL SetI2CWriteTimeout(HANDLE port, DWORD ms);
// Waits up to the read time-out (INFINITE: no limit) for one message; 0 and the message, 2 at
// the time-out, 5 when the port is closed meanwhile. A message longer than the buffer is cut.
PLATFORM_API DWORD ReadI2CMessage(HANDLE port, BYTE* buffer, DWORD size);
// The frame's own length bytes give its size (6 + n + 4).
PLATFORM_API DWORD WriteI2CMessage(HANDLE port, const BYTE* frame);
PLATFORM_API DWORD GetI2CBusState(HANDLE port);

}  // namespace board
