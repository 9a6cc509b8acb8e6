// The service engineer's debug commands: board power switches, CPU pins, I/O and memory
// locations, the registry, processes and their modules, memory tests and the debugging client.
// Every address here is the board's address space (its registers, GPIO blocks and display
// buffer), never this program's own memory.
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <vector>

#include "base/ports/serialio.h"
#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/board/power.h"
#include "platform/files/registry.h"
#include "platform/text/errors.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/process.h"
#include "platform/kernel/sync.h"
#include "remote/sessions/remotesession.h"
#include "remote/sessions/sessionpaths.h"
#include "remote/sessions/shellcommands.h"

namespace {

// A word read with a scan set is held in this many characters at most; a longer one is cut.
constexpr int kWordChars = 127;
// Base of GPIO block A; PinCommand finds blocks B to D at steps of 0x100 from it.
constexpr DWORD kGpioBlock = 0x21C000;
// Register offsets inside one GPIO block, used by PinCommand.
constexpr DWORD kGpioDirection = 0x00, kGpioData = 0x1C, kGpioSelect = 0x20, kGpioLevel = 0x24, kGpioAlternate = 0x38,
                kGpioPullUp = 0x40;
// A dump or a fill reaches at most this far: a mistyped length must not hold the session for
// hours (or ask for gigabytes).
constexpr DWORD kMaxLocationSpan = 65536;
// Writing 1 to the first switches I2C on and writing 1 to the second switches it off; the second
// is also read back for the I2C status line.
constexpr DWORD kI2COn = 0x14800000, kI2COff = 0x14900000;
// Each MEMTEST allocation is 128 KB.
constexpr int kMemTestBlock = 131072;
// MEMTEST's megabyte argument is clamped to at most this.
constexpr int kMemTestLimitMb = 64;
// FILLMEM starts with 1 MB blocks and halves the size after each refusal.
constexpr size_t kFillFirstBlock = 1048576;
constexpr int kFillMaxBlocks = 1024;
const char* const kTouchKey = "HARDWARE\\DEVICEMAP\\TOUCH";
// Written as the CalibrationData value by INITTOUCH without "boot".
const char* const kTouchData = "2056,2006 479,3423 469,566 3657,539 3600,3300 ";

CString Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As in the shell's own Format, but into 512 characters: longer output is cut.
CString Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return CString(AnsiToWide(buffer).c_str());
}

std::string Narrow(const CString& text) { return WideToAnsi(text.GetString()); }
CString Wide(const std::string& text) { return CString(AnsiToWide(text).c_str()); }

// The power-state letter: the second character of the state word.
DWORD PowerState(const std::string& word) {
    // Examples: "LOW" gives 1, "IDLE" 2, "WAKE" 3, "OFF" 4 and "AUTO" 255, while "ON" (second
    // letter N), a one-letter word or an empty word give 0.
    if (word.size() < 2) return 0;
    switch (std::toupper(static_cast<unsigned char>(word[1]))) {
    case 'O': case '1': return 1;
    case 'D': case 'T': case '2': return 2;
    case 'A': case 'L': case '3': return 3;
    case 'F': case '4': return 4;
    case 'U': return 255;
    default: return 0;
    }
}

// Case-insensitive lookup of a device name; an unknown name gives 0, which TURN treats as no
// device.
DWORD DeviceBit(const std::string& word) {
    static const struct {
        const char* name;
        DWORD bit;
    } devices[] = {{"LCD", 1},     {"USB", 2},      {"LAN", 4},      {"USRLEDS", 8},   {"SDCARD", 16},
                   {"COM1", 32},   {"COM2", 64},    {"COM3", 128},   {"COM4", 256},    {"COM5", 512},
                   {"COM6", 1024}, {"COM7", 2048},  {"COM8", 4096},  {"COM9", 8192}};
    for (const auto& d : devices)
        if (strcasecmp(word.c_str(), d.name) == 0) return d.bit;
    return 0;
}

// Two words of printable characters without blanks (each cut to its buffer).
int ScanWords(const std::string& text, std::string& a, std::string& b) {
    // Gives 0 for empty text. A missing second word leaves b empty. A first word over 127
    // characters is cut, and its rest is read as the second word.
    char one[kWordChars + 1] = {}, two[kWordChars + 1] = {};
    const int n = std::sscanf(text.c_str(), "%127[!-~] %127[!-~]", one, two);
    a = one;
    b = two;
    return n < 0 ? 0 : n;
}

// The heap figure and the modules of a station process, from its memory maps.
struct TModule {
    std::string name;
    // The address this module is given in the board's 32-bit layout, not where the host mapped it.
    DWORD base = 0;
    DWORD size = 0;
};

// Only file-backed mappings count. All mappings of one file merge into one range from the lowest
// start to the highest end, kept in the order the files first appear. A process that has gone
// gives an empty list.
std::vector<TModule> ProcessModules(int pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::map<std::string, std::pair<uint64_t, uint64_t>> ranges;
    std::vector<std::string> order;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        // Lines without the five leading fields are skipped.
        if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
        // The path is the rest of the line, so a path with blanks stays whole.
        std::getline(fields >> std::ws, path);
        // Anonymous mappings and bracketed ones such as [heap] and [stack] have no leading '/' and
        // are skipped.
        if (path.empty() || path[0] != '/') continue;
        const size_t dash = range.find('-');
        if (dash == std::string::npos) continue;
        const uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
        const uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
        auto it = ranges.find(path);
        if (it == ranges.end()) {
            ranges[path] = {from, to};
            order.push_back(path);
        } else {
            it->second.first = std::min(it->second.first, from);
            it->second.second = std::max(it->second.second, to);
        }
    }
    // The board's addresses are 32 bits wide: the modules are laid out as the board lays out a
    // process, the program at 0x10000 and each module after it on a 64 KB boundary, in the
    // order the process mapped them.
    char exe[4096] = {};
    // readlink does not add a terminating zero, so one byte is kept free and the returned length
    // is used.
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) {
        const auto at = std::find(order.begin(), order.end(), std::string(exe, static_cast<size_t>(n)));
        // Moves the program's own file to the front and keeps the order of the rest.
        if (at != order.end()) std::rotate(order.begin(), at, at + 1);
    }
    std::vector<TModule> out;
    uint64_t next = 0x10000;
    for (const std::string& path : order) {
        const auto& r = ranges[path];
        const uint64_t size = r.second - r.first;
        // Skipped without advancing next, so a later, smaller module can still get an address.
        if (next + size > 0xFFFFFFFFull) continue;  // a mapping larger than the board could hold
        TModule m;
        m.name = path.substr(path.find_last_of('/') + 1);
        m.base = static_cast<DWORD>(next);
        m.size = static_cast<DWORD>(size);
        out.push_back(m);
        // Rounds up to the next 64 KB boundary: a 0x23000-byte program at 0x10000 puts the next
        // module at 0x40000.
        next = (next + size + 0xFFFF) & ~0xFFFFull;
    }
    return out;
}

// As in the shell commands, but the name comes back narrow for strcasecmp and printf.
std::string FileNameOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return WideToAnsi(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

bool Holds(const TModule& m, DWORD address) {
    // The sum is taken in 64 bits, so a module ending at the 4 GB boundary does not wrap and miss
    // the address.
    return address >= m.base && static_cast<uint64_t>(address) < static_cast<uint64_t>(m.base) + m.size;
}

}  // namespace

// Bit 0 is written first: 0x05 with count 8 gives "10100000", and with count 16 a blank follows
// the first eight digits.
CString FormatBits(DWORD value, int count) {
    CString out;
    for (int bit = 0; bit < count; ++bit) {
        if (bit == 8 || bit == 16 || bit == 24) out += L' ';
        out += (value >> bit) & 1 ? L'1' : L'0';
    }
    return out;
}

bool FindModuleOfAddress(int pid, DWORD address, DWORD& offset, CString& processFile, CString& moduleName) {
    // The layout is worked out again from /proc on each call. The first station process with the
    // id fills processFile and clears moduleName.
    for (const board::StationProcess& p : board::StationProcesses()) {
        if (p.pid != pid) continue;
        processFile = Wide(FileNameOf(p.program));
        moduleName.Empty();
        for (const TModule& m : ProcessModules(pid)) {
            if (!Holds(m, address)) continue;
            // Offset into the module's code: an address 0x41234 in a module based at 0x40000 gives
            // 0x234.
            offset = address - m.base - 0x1000;
            moduleName = Wide(m.name);
            return true;
        }
        // No module holds it: the offset is taken from the program's code start, 0x10000 + 0x1000,
        // and moduleName stays empty.
        offset = address - 0x11000;
        return true;
    }
    return false;
}

void DumpMemory(TRemoteSession& session, SUPERIO& io, DWORD address, DWORD length) {
    // Rounded up to whole rows of 16 in 64 bits: a length of 20 reads 32 bytes in 2 rows, and a
    // length of 0 writes only the closing blank line.
    const DWORD rows = static_cast<DWORD>((static_cast<uint64_t>(length) + 15) / 16);
    std::vector<BYTE> bytes(static_cast<size_t>(rows) * 16);
    // Every byte is read from the board before the first row is written.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = board::ReadRegister8(address + static_cast<DWORD>(i));
    for (DWORD row = 0; row < rows; ++row) {
        const BYTE* b = &bytes[static_cast<size_t>(row) * 16];
        std::string line;
        char piece[16];
        std::snprintf(piece, sizeof piece, "%x: ", static_cast<unsigned>(address + row * 16));
        line += piece;
        for (int i = 0; i < 16; ++i) {
            std::snprintf(piece, sizeof piece, "%02x ", b[i]);
            line += piece;
            if (i == 7) line += "- ";
        }
        line += "  ";
        for (int i = 0; i < 16; ++i) {
            // The top bit is dropped, and anything outside printable ASCII shows as '.'.
            const char c = static_cast<char>(b[i] & 0x7F);
            line += c < 32 || c > 126 ? '.' : c;
        }
        line += "\r\n";
        io.Write(line.c_str());
        // Each row counts as activity; the dump stops once the connection is lost.
        session.LastActivityTick = GetTickCount();
        if (!session.IsConnected()) break;
    }
    io.Write("\r\n");
}

// Returns false for a word it does not know, so Interpret goes on with its remaining commands.
bool TRemoteSession::DebugCommand(SUPERIO& io, const CString& line, const CString& word, const CString& arguments) {
    (void)line;
    const std::string args = Narrow(arguments);
    // Reads up to count hexadecimal numbers and returns how many were read. Every slot, read or
    // not, is overwritten, and an unread one gets 0, so callers apply their defaults from the
    // count.
    auto hex = [&args](DWORD* values, int count) {
        unsigned v[3] = {};
        const int n = count == 1   ? std::sscanf(args.c_str(), "%x", &v[0])
                      : count == 2 ? std::sscanf(args.c_str(), "%x %x", &v[0], &v[1])
                                   : std::sscanf(args.c_str(), "%x %x %x", &v[0], &v[1], &v[2]);
        for (int i = 0; i < count; ++i) values[i] = v[i];
        return n < 0 ? 0 : n;
    };

    if (word == L"msg") {
        // Anything but "off", an empty argument included, turns the messages on.
        const bool off = strcasecmp(args.c_str(), "off") == 0;
        board::SetSerialDebug(!off);
        io.Write(off ? "COM1 debug messages are now OFF\r\n" : "COM1 debug messages are now ON\r\n");
        return true;
    }
    if (word == L"pin") return PinCommand(io, args), true;
    if (word == L"turn") {
        std::string device, state;
        // Device name, then state word; an unknown or missing device gives only the usage line.
        const int n = ScanWords(args, device, state);
        const DWORD bit = n >= 1 ? DeviceBit(device) : 0;
        if (bit == 0) {
            io.Write("Specify a device (LCD, USB, LAN, USRLEDS, SDCARD, COMn) and a state (ON, LOW, IDLE, WAKE, OFF)\r\n");
            return true;
        }
        io.Write(board::SetDevicePower(bit, PowerState(state)) ? "Power state changed.\r\n"
                                                                : "Error! Could not control the power for that device.\r\n");
        return true;
    }
    if (word == L"force") {
        std::string device, state;
        // The device name is passed as typed. A missing state word gives PowerState("") and so
        // state 0.
        if (ScanWords(args, device, state) < 1) {
            io.Write("Specify a device (UFN1:,LED1:,COMn:,SPM1:,ADS1:) and a state (ON, LOW, IDLE, WAKE, OFF, AUTO)\r\n");
            return true;
        }
        // The requirement is held until the program ends, as a forced state is: its handle kept
        // among the program's forced states.
        HANDLE h = board::SetPowerRequirement(Wide(device).GetString(), static_cast<int>(PowerState(state)),
                                              board::POWER_NAME | board::POWER_FORCE, nullptr, 0);
        if (h) {
            static std::mutex forcedLock;
            static auto* const forced = new std::vector<HANDLE>;  // never destroyed: held to the end
            std::lock_guard<std::mutex> hold(forcedLock);
            forced->push_back(h);
        }
        io.Write(h ? "Power state changed.\r\n" : "Error! Could not control the power for that device.\r\n");
        return true;
    }
    if (word == L"setpower") {
        std::string state, unused;
        if (ScanWords(args, state, unused) < 1) {
            io.Write("Specify a state (UserIdle | SystemIdle) or ON | OFF | IDLE | RESET\r\n");
            return true;
        }
        // Decided by the second letter: ON (N), OFF (F), IDLE (D) and RESET (E) are fixed states.
        // Any other word, such as "UserIdle", is passed by name.
        const char c = state.size() > 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(state[1]))) : 0;
        const DWORD flags = c == 'N' ? POWER_STATE_ON : c == 'F' ? POWER_STATE_OFF : c == 'D' ? POWER_STATE_IDLE
                            : c == 'E'                         ? POWER_STATE_RESET
                                                               : 0;
        if (flags != 0)
            SetSystemPowerState(nullptr, flags, POWER_FORCE);
        else
            SetSystemPowerState(Wide(state).GetString(), 0, POWER_FORCE);
        return true;
    }
    if (word == L"i2c") {
        if (strcasecmp(args.c_str(), "on") == 0) {
            board::WriteRegister32(kI2COn, 1);
        } else if (strcasecmp(args.c_str(), "off") == 0) {
            board::WriteRegister32(kI2COff, 1);
        } else {
            // Bit 0 set means power off, bit 6 set means clock low, and bit 7 set means data low.
            const DWORD s = board::ReadRegister32(kI2COff);
            io.Write(Format("I2C STATUS: Power: %s,  Clock: %s, Data: %s\r\n", (s & 1) ? "OFF" : "ON",
                            (s & 0x40) ? "LOW" : "HIGH", (s & 0x80) ? "LOW" : "HIGH"));
        }
        return true;
    }
    if (word == L"usbon") {
        // Device 2 is the USB entry of DeviceBit's table; state 0 turns it on, and 4 below turns
        // it off.
        io.Write(board::SetDevicePower(2, 0) == 1 ? "USB should now be on\r\n" : "Error! Could not power on the USB\r\n");
        return true;
    }
    if (word == L"usboff") {
        io.Write(board::SetDevicePower(2, 4) == 1 ? "USB should now be off\r\n"
                                                  : "Error! Could not power off the USB\r\n");
        return true;
    }
    if (word == L"d") {
        // Address, then length: "d 1000" dumps 256 bytes from 0x1000, and any length is cut to
        // kMaxLocationSpan (65536).
        DWORD v[2] = {0, 256};
        const int n = hex(v, 2);
        if (n < 1) {
            io.Write("Invalid address\r\n");
            return true;
        }
        DumpMemory(*this, io, v[0], std::min(n >= 2 ? v[1] : 256, kMaxLocationSpan));
        return true;
    }
    if (word == L"i" || word == L"iw" || word == L"id") {
        DWORD v[1] = {};
        if (hex(v, 1) < 1) {
            io.Write("Invalid port\r\n");
            return true;
        }
        // Reads 8, 16 or 32 bits at the address and shows both the hexadecimal value and
        // FormatBits' digits.
        if (word == L"i") {
            const DWORD b = board::ReadRegister8(v[0]);
            io.Write(Format("%02x (%s)\r\n", static_cast<unsigned>(b), Narrow(FormatBits(b, 8)).c_str()));
        } else if (word == L"iw") {
            const DWORD w = board::ReadRegister16(v[0]);
            io.Write(Format("%04x (%s)\r\n", static_cast<unsigned>(w), Narrow(FormatBits(w, 16)).c_str()));
        } else {
            const DWORD d = board::ReadRegister32(v[0]);
            io.Write(Format("%08x (%s)\r\n", static_cast<unsigned>(d), Narrow(FormatBits(d, 32)).c_str()));
        }
        return true;
    }
    if (word == L"f") {
        DWORD v[3] = {};
        if (hex(v, 3) < 3) {
            io.Write("Invalid port\r\n");
            return true;
        }
        // Address, count and value: the count is cut to 65536, and only the value's low 8 bits are
        // written.
        const DWORD count = std::min(v[1], kMaxLocationSpan);
        for (DWORD i = 0; i < count; ++i) board::WriteRegister8(v[0] + i, static_cast<BYTE>(v[2]));
        return true;
    }
    if (word == L"o" || word == L"ow" || word == L"od") {
        DWORD v[2] = {};
        if (hex(v, 2) < 2) {
            io.Write("Invalid port\r\n");
            return true;
        }
        // The value is cut to the width of the write.
        if (word == L"o")
            board::WriteRegister8(v[0], static_cast<BYTE>(v[1]));
        else if (word == L"ow")
            board::WriteRegister16(v[0], static_cast<WORD>(v[1]));
        else
            board::WriteRegister32(v[0], v[1]);
        return true;
    }
    if (word == L"regr" || word == L"regrs" || word == L"regw" || word == L"regws") return RegistryCommand(io, word, args), true;
    if (word == L"regflush") {
        RegFlushKey(HKEY_LOCAL_MACHINE);
        RegFlushKey(HKEY_CURRENT_USER);
        io.Write("Registry flushed\r\n");
        return true;
    }
    // "boot" deletes the calibration value, so calibration happens at the next boot. Any other
    // argument creates the key if needed and writes the fixed calibration text. The registry is
    // flushed in both cases.
    if (word == L"inittouch") {
        const bool boot = strcasecmp(args.c_str(), "boot") == 0;
        HKEY key = nullptr;
        const std::wstring path = AnsiToWide(kTouchKey);
        if (!boot) {
            DWORD disposition = 0;
            if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, &disposition) !=
                ERROR_SUCCESS) {
                io.Write("Registry section does not exist.\r\n");
            } else {
                const std::wstring data = AnsiToWide(kTouchData);
                // The size includes the terminating zero: (length + 1) wide characters.
                if (RegSetValueEx(key, L"CalibrationData", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                  static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
                    io.Write("Registry write failed.\r\n");
                RegCloseKey(key);
            }
        } else {
            if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, &key) == ERROR_SUCCESS) {
                RegDeleteValue(key, L"CalibrationData");
                RegCloseKey(key);
            }
            io.Write("Touch calibration will occur on next boot.\r\n");
        }
        RegFlushKey(HKEY_LOCAL_MACHINE);
        return true;
    }
    if (word == L"modules") {
        for (const board::StationProcess& p : board::StationProcesses()) {
            const std::string file = FileNameOf(p.program);
            // An exact, case-insensitive file-name filter; no argument lists every station process
            // with its modules.
            if (!arguments.IsEmpty() && strcasecmp(file.c_str(), args.c_str()) != 0) continue;
            io.Write(Format("%-23s  %08X %8d bytes\r\n", file.c_str(), static_cast<unsigned>(p.pid),
                            static_cast<int>(ProcessHeapBytes(p.pid))));
            for (const TModule& m : ProcessModules(p.pid))
                io.Write(Format("   %-20s  %08X %8d bytes\r\n", m.name.c_str(), static_cast<unsigned>(m.base),
                                static_cast<int>(m.size)));
        }
        return true;
    }
    if (word == L"exception") {
        char program[81] = {};
        unsigned address = 0;
        // Program name of at most 80 characters, then a hexadecimal address; both are required.
        if (std::sscanf(args.c_str(), "%80[!-~] %x", program, &address) < 2) {
            io.Write("Missing program name and/or address\r\n");
            return true;
        }
        for (const board::StationProcess& p : board::StationProcesses()) {
            if (strcasecmp(FileNameOf(p.program).c_str(), program) != 0) continue;
            for (const TModule& m : ProcessModules(p.pid)) {
                if (!Holds(m, address)) continue;
                io.Write(Format("Located address %08x in %s at start address 0001:%08x\r\n", address, m.name.c_str(),
                                static_cast<unsigned>(address - m.base - 0x1000)));
                return true;
            }
        }
        // No module holds it: the offset from the program's code start is suggested, so 0x12345
        // gives 0x1345.
        io.Write(Format("Address %08x is not in a DLL, try start address 0001:%08x in %s\r\n", address,
                        static_cast<unsigned>(address - 0x11000), program));
        return true;
    }
    if (word == L"leak") {
        static std::vector<std::unique_ptr<WORD[]>> leaked;  // kept until the program ends
        io.Write("Leaking 100K bytes ...");
        // 51200 WORDs are 102400 bytes. Each call keeps one more block, until the program ends.
        std::unique_ptr<WORD[]> block(new (std::nothrow) WORD[51200]);
        if (!block) {
            io.Write("out of memory\r\n");
            return true;
        }
        // Fills with the index and reads it back; 51200 fits in a WORD, so the values never wrap.
        for (int i = 0; i < 51200; ++i) block[i] = static_cast<WORD>(i);
        int bad = 0;
        for (int i = 0; i < 51200; ++i)
            if (block[i] != static_cast<WORD>(i)) ++bad;
        leaked.push_back(std::move(block));
        io.Write(Format("%d bad blocks\r\n", bad));
        return true;
    }
    if (word == L"memtest") return MemTest(io, args), true;
    if (word == L"fillmem") return FillMem(io, args), true;
    if (word == L"cemgrc.exe") return RunDebugClient(args), true;
    return false;
}

void TRemoteSession::PinCommand(SUPERIO& io, const std::string& args) {
    char letter = 0, mode = 0, pull = 0;
    int pin = 0, value = 0;
    // Example "B5 O 1 P": letter B, pin 5, mode O, value 1, pull-up P, n = 5. The letter must be
    // the very first character, because the first %c does not skip blanks.
    const int n = std::sscanf(args.c_str(), "%c%d %c %d %c", &letter, &pin, &mode, &value, &pull);
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    mode = static_cast<char>(std::toupper(static_cast<unsigned char>(mode)));
    pull = static_cast<char>(std::toupper(static_cast<unsigned char>(pull)));
    if (n < 2 || letter < 'A' || letter > 'D' || pin < 0) {
        io.Write("Usage: PIN Ann|Bnn|Cnn|Dnn [I|O|P|A 1|0 [P]]\r\n");
        return;
    }
    // Blocks A to D at steps of 0x100: C gives 0x21C200.
    const DWORD block = kGpioBlock + static_cast<DWORD>(letter - 'A') * 0x100;
    // A pin of 32 or more selects no bit, so nothing is changed and every state reads as clear.
    const DWORD bit = pin < 32 ? 1u << pin : 0;
    auto change = [block, bit](DWORD offset, bool set) {
        const DWORD before = board::ReadRegister32(block + offset);
        board::WriteRegister32(block + offset, set ? before | bit : before & ~bit);
    };
    // With a mode given, all five registers are rewritten in this order. An omitted value or
    // pull-up clears its bit, and mode P clears direction, alternate and select.
    if (n >= 3) {
        change(kGpioPullUp, n >= 5 && pull == 'P');
        change(kGpioData, n >= 4 && value == 1);
        change(kGpioDirection, mode == 'O');
        change(kGpioAlternate, mode == 'A');
        change(kGpioSelect, mode == 'I' || mode == 'O');
    }
    auto has = [block, bit](DWORD offset) { return (board::ReadRegister32(block + offset) & bit) != 0; };
    const char shown = has(kGpioSelect) ? (has(kGpioDirection) ? 'O' : 'I') : has(kGpioAlternate) ? 'A' : 'P';
    io.Write(Format("PIN %c%d %c %c %c = %c\r\n", letter, pin, shown, has(kGpioData) ? '1' : '0',
                    has(kGpioPullUp) ? 'P' : ' ', has(kGpioLevel) ? '1' : '0'));
}

void TRemoteSession::RegistryCommand(SUPERIO& io, const CString& word, const std::string& args) {
    char section[kWordChars + 1] = {}, key[kWordChars + 1] = {}, data[kWordChars + 1] = {};
    const bool write = word == L"regw" || word == L"regws";
    // Only REGWS lets the data word hold blanks; the other forms stop each word at a blank.
    const int n = word == L"regws" ? std::sscanf(args.c_str(), "%127[!-~] %127[!-~] %127[ -~]", section, key, data)
                                   : std::sscanf(args.c_str(), "%127[!-~] %127[!-~] %127[!-~]", section, key, data);
    // Reads need section and key, writes also need data.
    if (n < (write ? 3 : 2)) {
        io.Write("Missing registry section or key\r\n");
        return;
    }
    CString path = Wide(section);
    HKEY root = ParseRegistryRoot(path);
    HKEY handle = nullptr;
    LONG opened = ERROR_FILE_NOT_FOUND;
    // A section without a known root counts as missing. Writes create the key if needed; reads
    // only open an existing one.
    if (root) {
        if (write) {
            DWORD disposition = 0;
            opened = RegCreateKeyEx(root, path.GetString(), 0, nullptr, 0, 0, nullptr, &handle, &disposition);
        } else {
            opened = RegOpenKeyEx(root, path.GetString(), 0, 0, &handle);
        }
    }
    if (opened != ERROR_SUCCESS) {
        io.Write("Section does not exist.\r\n");
        return;
    }
    const CString name = Wide(key);
    if (word == L"regr") {
        // Reads at most 4 bytes into a DWORD shown in hexadecimal and decimal.
        DWORD value = 0, size = sizeof value, type = 0;
        if (RegQueryValueEx(handle, name.GetString(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS)
            io.Write("Key does not exist.\r\n");
        else
            io.Write(Format("HEX: %08xh  DEC: %d\r\n", static_cast<unsigned>(value), static_cast<int>(value)));
    } else if (word == L"regrs") {
        wchar_t text[128] = {};
        // One character short of the buffer, so the last wide character stays zero and ends the
        // text.
        DWORD size = sizeof text - sizeof(wchar_t), type = 0;
        if (RegQueryValueEx(handle, name.GetString(), nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS)
            io.Write("Key does not exist.\r\n");
        else
            io.Write(Format("STR: \"%s\"\r\n", WideToAnsi(text).c_str()));
    } else if (word == L"regw") {
        int number = 0;
        // Decimal data; text that is not a number writes 0.
        std::sscanf(data, "%d", &number);
        const DWORD value = static_cast<DWORD>(number);
        if (RegSetValueEx(handle, name.GetString(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
            ERROR_SUCCESS)
            io.Write("Registry write failed.\r\n");
    } else {
        const std::wstring text = AnsiToWide(data);
        if (RegSetValueEx(handle, name.GetString(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
            io.Write("Registry write failed.\r\n");
    }
    // Reached for each command once the key was opened, so the handle is closed on every path.
    RegCloseKey(handle);
}

void TRemoteSession::MemTest(SUPERIO& io, const std::string& args) {
    int megabytes = 0;
    std::sscanf(args.c_str(), "%d", &megabytes);
    // Clamped to 0 to 64 MB. A limit of 0 still tests one block, because the check comes after the
    // first round.
    megabytes = std::clamp(megabytes, 0, kMemTestLimitMb);
    const size_t limit = static_cast<size_t>(megabytes) * 1048576;
    std::vector<std::unique_ptr<uint32_t[]>> blocks;
    constexpr size_t words = kMemTestBlock / sizeof(uint32_t);
    size_t allocated = 0;
    bool failed = false;
    for (;;) {
        // The figure shown is the bytes already allocated before this round.
        io.Write(Format("testing %d\r\n", static_cast<int>(allocated)));
        std::unique_ptr<uint32_t[]> block(new (std::nothrow) uint32_t[words]);
        if (!block) {
            io.Write("memtest - out of memory\r\n");
            break;
        }
        // Each word holds its index across all blocks, so any block can be checked without a
        // table.
        const uint32_t first = static_cast<uint32_t>(blocks.size() * words);
        for (size_t i = 0; i < words; ++i) block[i] = first + static_cast<uint32_t>(i);
        blocks.push_back(std::move(block));
        allocated += kMemTestBlock;
        // Every earlier block is checked again after each allocation. A mismatch ends the check of
        // that block only, and the test keeps allocating.
        for (size_t b = 0; b < blocks.size(); ++b) {
            for (size_t i = 0; i < words; ++i) {
                const uint32_t expected = static_cast<uint32_t>(b * words + i);
                if (blocks[b][i] != expected) {
                    // The offset of the word in the memory tested.
                    io.Write(Format("memtest failed at %x, expected %x, got %x\r\n",
                                    static_cast<unsigned>(b * kMemTestBlock + i * sizeof(uint32_t)), expected,
                                    blocks[b][i]));
                    failed = true;
                    break;
                }
            }
        }
        if (allocated >= limit) break;
        LastActivityTick = GetTickCount();
    }
    blocks.clear();
    if (!failed) io.Write("MemTest passed\r\n");
}

void TRemoteSession::FillMem(SUPERIO& io, const std::string& args) {
    unsigned data = 0;
    if (std::sscanf(args.c_str(), "%x", &data) < 1) {
        io.Write("Invalid fill byte\r\n");
        return;
    }
    // What is free is the board's memory, not the host's: the total stays within it.
    board::MEMORYSTATUS status{};
    status.dwLength = sizeof status;
    board::GlobalMemoryStatus(&status);
    const size_t boardBytes = static_cast<size_t>(BoardConfig::GetInt(L"Board", L"MemoryBytes", 67108864));
    // Capped at the configured board size (64 MB by default), or at the free physical memory when
    // the board reports any.
    const size_t budget = std::min<size_t>(boardBytes, status.dwAvailPhys ? status.dwAvailPhys : boardBytes);
    HANDLE thread = GetCurrentThread();
    const int priority = GetThreadPriority(thread);
    // Runs at the highest priority while filling; the old priority is restored afterwards.
    SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
    std::vector<std::unique_ptr<BYTE[]>> blocks;
    size_t size = kFillFirstBlock, total = 0;
    // Ends when the block size falls below 32 bytes or 1024 blocks are held.
    while (size >= 32 && static_cast<int>(blocks.size()) < kFillMaxBlocks) {
        std::unique_ptr<BYTE[]> block;
        // A block that would pass the budget is not tried and is treated like a refusal: a 2.5 MB
        // budget takes two 1 MB blocks, then one of 512 KB, and then halves on down.
        if (total + size <= budget) block.reset(new (std::nothrow) BYTE[size]);
        if (!block) {
            size /= 2;
            continue;
        }
        std::memset(block.get(), static_cast<int>(data & 0xFF), size);
        total += size;
        blocks.push_back(std::move(block));
    }
    // Every block is freed before the reply, so the filled memory is handed back.
    blocks.clear();
    // volatile keeps the stack writes; these 4096 bytes are not counted in the reported total.
    volatile BYTE stack[4096];
    for (BYTE& b : const_cast<BYTE(&)[4096]>(stack)) b = static_cast<BYTE>(data);
    SetThreadPriority(thread, priority);
    io.Write(Format("Filled %d bytes of memory with %x\r\n", static_cast<int>(total), data));
}

void TRemoteSession::RunDebugClient(const std::string& args) {
    Write(CString(L"Embedded Visual C++ debug session.\r\nBe sure to select a fixed port number in Configure "
                  L"Platform Manager.\r\n"));
    // The client is started again each time it ends, until the user presses ESC or the connection
    // is lost.
    for (bool stop = false; !stop;) {
        Write(CString(L"\r\nStarting debug session (press ESC to stop): "));
        PROCESS_INFORMATION pi{};
        const CString program = L"\\Windows\\cemgrc.exe";
        // CreateProcess may write into the command line, so it gets a writable buffer.
        CString commandLine = Wide(args);
        if (!CreateProcess(program.GetString(), commandLine.GetBuffer(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           nullptr, &pi)) {
            Write(CString(L"\r\nCould not run CEMGRC.exe\r\n\r\n"));
            break;
        }
        // Only the process handle is needed for waiting.
        CloseHandle(pi.hThread);
        for (;;) {
            // Polls every 100 ms; any result but a timeout means the client has ended.
            if (WaitForSingleObject(pi.hProcess, 100) != WAIT_TIMEOUT) break;
            unsigned char c = 0;
            // Other input bytes are read and dropped. ESC stops the waiting and the restarts, but
            // does not end the client.
            if (InputAvailable() && NextInputByte(c) && c == 27) {
                stop = true;
                break;
            }
            if (!IsConnected()) {
                stop = true;
                break;
            }
        }
        CloseHandle(pi.hProcess);
    }
    Write(CString(L"\r\n"));
}
