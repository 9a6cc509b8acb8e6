// The simulated I2C bus and its I/O modules: what stands behind the board's I2C port
// (platform/board/board.h). The bus is one per process, shared by every opening of the port; it is
// installed as the board's bus when the platform loads.
//
// Each module answers the system's I2C message protocol: after power-up (and after a RESET or
// a firmware restart) it announces itself from address 254 with its serial number and module
// number, takes the address the logger gives it with CHANGEADDRESS, and answers the commands
// common to every kind here (TEST, RESET, SENDUNITID, READTYPE, CHANGEADDRESS, RUN, STOP,
// READREGISTER, WRITEREGISTER, CHANGEDESTINATIONADDRESS, CLEARSTATUS, AUXON, AUXOFF,
// WRITEMODULENO, SW5ON, SW5OFF, UPGRADE). A kind of module (analog, digital, display) derives
// from Module, answers its own commands in Command, and registers itself with RegisterKind.
//
// Configuration is the board's (.station/board.ini): [Modules] gives the number of modules of
// each kind ("Analog = 1"); a section per module ("[Analog 1]") may set:
//   Serial        six characters (default: two letters of the kind and the index: "AN0001",
//                 "DI0001", "DS0001" for analog, digital and display modules)
//   ModuleNumber  the module number until the logger writes one (default: the index)
//   Type          the answer to READTYPE (default: the kind's own)
//   ReplyDelay    ms between a command and its reply (default 0)
//   TestResult    the answer to TEST (default 0)
// and [I2C] AnnounceDelay, the ms from power-up to the announcement (default 0).
// A module number the logger writes is kept under the root (module memory) and outlives the
// process, as in the module's own memory.
//
// Tests and the board tool reach the modules through the functions at the end: the record of
// transfers, faults per transfer, bus lines held low (seen in the CPLD extra register), resets.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform_api.h"
#include "platform/kernel/types.h"

namespace i2csim {

constexpr BYTE kLoggerAddress = 2;
constexpr BYTE kUnaddressed = 254;
constexpr BYTE kReplyBit = 0x40;
constexpr size_t kMaxData = 250;

// Opcodes every kind of module knows.
enum CommonOpcode : BYTE {
    OP_TEST = 0,
    OP_RESET = 1,
    OP_SENDUNITID = 2,
    OP_READTYPE = 3,
    OP_CHANGEADDRESS = 4,
    OP_RUN = 5,
    OP_STOP = 6,
    OP_READREGISTER = 7,
    OP_WRITEREGISTER = 8,
    OP_CHANGEDESTINATIONADDRESS = 13,
    OP_CLEARSTATUS = 14,
    OP_AUXON = 16,
    OP_AUXOFF = 17,
    OP_WRITEMODULENO = 33,
    OP_SW5ON = 34,
    OP_SW5OFF = 35,
    OP_UPGRADE = 36,
    OP_CONVERSIONFAILURE = 147,
    OP_ANNOUNCE = 145,
};

// Sub-commands of UPGRADE (first data byte).
enum UpgradeStep : BYTE { UPGRADE_START = 1, UPGRADE_RESTART = 2, UPGRADE_WRITE = 3, UPGRADE_ERASE = 4 };

// One message, without checksum and stamp.
struct Message {
    BYTE to = 0;
    BYTE retries = 0;
    BYTE opcode = 0;
    BYTE from = 0;
    std::vector<BYTE> data;
};

// A frame the logger writes: To, Retries, length (low, high), OpCode, From, data, checksum
// (low byte first: the 16-bit sum of the bytes before it, plus the checksum, is 0), stamp. False when the frame is shorter
// than its length bytes say or claims more than 250 data bytes; checksumOk tells the rest.
PLATFORM_API bool ParseFrame(const BYTE* frame, size_t length, Message& out, bool& checksumOk);
// A frame as the logger lays it out (for tests of the far side).
PLATFORM_API std::vector<BYTE> BuildFrame(const Message& m, WORD stamp = 0);
// The receive layout the logger reads: To, Retries, length (low, high), OpCode, From, data.
PLATFORM_API std::vector<BYTE> ReceiveLayout(const Message& m);

class Simulator;

// One module on the bus. Every member runs under the bus's lock: a kind's Command, Restart and
// PowerDown are called with it held, and the public accessors take it.
class PLATFORM_API Module {
public:
    Module(std::wstring kind, int index);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::wstring& Kind() const { return kind_; }
    int Index() const { return index_; }
    // "Analog 1": the module's section of the board configuration.
    std::wstring Section() const;

    std::string Serial() const;      // six bytes
    BYTE Address() const;            // 254 until the logger gives one
    BYTE Destination() const;        // where the module sends (2 unless changed)
    int ModuleNumber() const;
    std::string TypeText() const;    // the answer to READTYPE
    bool Powered() const;
    bool Running() const;
    bool AuxOn() const;
    bool Sw5On() const;
    // Ticks (ms) when the output last went on; 0 while off.
    uint64_t AuxOnSince() const;
    uint64_t Sw5OnSince() const;
    BYTE Register(BYTE number) const;
    // Messages this module has taken (addressed to it and accepted), by opcode.
    unsigned Received(BYTE opcode) const;
    // Announcements sent since the process started.
    unsigned Announcements() const;
    // Module time: 32768 ticks a second since power-up.
    uint32_t ModuleTime() const;

    // The module resets itself (as after RESET): it forgets its address and announces again.
    void ResetSelf();
    // Sends a message of the module's own to the logger now (events, keys). False while the
    // module has no power.
    bool SendOwn(BYTE opcode, const std::vector<BYTE>& data);

    // The firmware upgrade the module went through.
    struct UpgradeRecord {
        unsigned loaderStarts = 0;
        unsigned erases = 0;         // 64-byte blocks
        unsigned writes = 0;         // 16-byte blocks
        unsigned restarts = 0;       // restarts out of the loader: completed upgrades
        std::vector<BYTE> image;     // the image of the last completed upgrade
        std::vector<std::string> errors;  // steps out of order, writes over unerased flash
    };
    UpgradeRecord Upgrade() const;

protected:
    // The kind's READTYPE text when the configuration gives none.
    virtual std::string DefaultType() const = 0;
    // Two letters that begin the default serial number ("AN0001"): the kind's first two unless
    // the kind says otherwise, so that no two kinds share serial numbers.
    virtual std::wstring SerialPrefix() const;
    // Every accepted message, after the common commands are done with it; the kind answers its
    // own opcodes and ignores the rest.
    virtual void Command(const Message& m) { (void)m; }
    // After power-up, RESET and firmware restart: the kind's state back to its start.
    virtual void Restart() {}
    // Power goes away: outputs fall, pending work is lost.
    virtual void PowerDown() {}

    // The reply to a request: opcode | 0x40, after the module's reply delay.
    void Reply(BYTE requestOpcode, const std::vector<BYTE>& data);
    // A message to the logger after delayMs (0: now), from the module's address. Messages
    // still waiting when the power goes are lost.
    void Send(BYTE opcode, const std::vector<BYTE>& data, uint32_t delayMs = 0);
    // The module's configuration key, or def.
    std::wstring Config(const wchar_t* key, const wchar_t* def = L"") const;
    int64_t ConfigInt(const wchar_t* key, int64_t def) const;
    bool Has(const wchar_t* key) const;
    // The platform's tick count (ms), which a test's virtual clock drives.
    static uint64_t Now();

private:
    friend class Simulator;
    void PowerUp();
    void PowerOff();
    void Handle(const Message& m);
    void Common(const Message& m);
    void DoUpgrade(const Message& m);
    void Announce();

    const std::wstring kind_;
    const int index_;
    Simulator* sim_ = nullptr;
    bool powered_ = false;
    BYTE address_ = kUnaddressed;
    BYTE destination_ = kLoggerAddress;
    bool running_ = false;
    uint64_t auxSince_ = 0;
    uint64_t sw5Since_ = 0;
    bool auxOn_ = false;
    bool sw5On_ = false;
    uint64_t powerUpTick_ = 0;
    BYTE registers_[256] = {};
    unsigned received_[256] = {};
    unsigned announcements_ = 0;
    bool suppressReplies_ = false;
    // Firmware loader.
    bool loader_ = false;
    std::vector<BYTE> flash_;
    size_t written_ = 0;
    UpgradeRecord upgrade_;
};

// The bus's lock, for a kind's own accessors (recursive).
PLATFORM_API std::recursive_mutex& BusLock();

// Module kinds register while the library loads; rank orders them on the bus (lower first).
using ModuleFactory = std::function<std::unique_ptr<Module>(int index)>;
PLATFORM_API void RegisterKind(const wchar_t* kind, int rank, ModuleFactory factory);

// ---- control for tests and the board tool ----

// A module by kind and 1-based index, or null when the configuration has none. Modules live as
// long as the process; one taken out of the configuration stays known but leaves the bus at
// the next power-up.
PLATFORM_API Module* FindModule(const wchar_t* kind, int index);

// Every frame written to the bus, oldest first (the last 4096), with the answer it got.
struct Transfer {
    std::vector<BYTE> frame;
    DWORD result = 0;
};
PLATFORM_API std::vector<Transfer> Transfers();
PLATFORM_API void ClearTransfers();

// Faults per transfer: the next count writes to address (-1: any) with opcode (-1: any) and
// first data byte (-1: any; the step of an UPGRADE, say) fail as asked. NoReply: the module
// takes the message but answers nothing.
enum class Fault { Nak, BusBusy, Timeout, Checksum, NoReply };
PLATFORM_API void InjectFault(Fault fault, int count = 1, int address = -1, int opcode = -1, int firstByte = -1);
PLATFORM_API void ClearFaults();

// Bus lines held low by a module until the bus power is switched off: the CPLD extra register
// shows them (0x40 clock, 0x80 data) and writes fail (data low: bus busy, clock low: time-out).
PLATFORM_API void HoldLines(bool clockLow, bool dataLow);
// 0x40 and 0x80 as the lines are held now (by HoldLines or by [Faults] I2CClockLow, I2CDataLow).
PLATFORM_API DWORD HeldLines();

PLATFORM_API bool BusPowered();
// How often the bus power came on.
PLATFORM_API unsigned PowerUps();

}  // namespace i2csim
