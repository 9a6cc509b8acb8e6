/*
 * Simulates the I2C bus and I/O modules behind the board's port. Every Port forwards to one
 * Simulator under a recursive mutex. Write parses a frame, applies held lines and injected faults,
 * and hands the message to each plugged, powered module at the target address. Modules answer
 * through Reply or Send into Deliver, which passes the bytes at once to the last attached sink or
 * queues them for a pump thread. Power-on rebuilds the module set from registered kinds and the
 * configuration, and power-off bumps an epoch so queued messages are dropped.
 */
#include "platform/board/i2c/i2csim.h"
#include "platform/board/i2c/displayserver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/files/internal/atomicfile.h"
#include "platform/kernel/clock.h"
#include "platform/text/format.h"
#include "platform/files/root.h"
#include "platform/text/strings.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/internal/lifetime.h"

namespace i2csim {

namespace {

// Cap on the transfer record: once Write pushes entry 4097, the oldest is dropped.
constexpr size_t kTransferLog = 4096;
// Size in bytes of the flash image a module's loader works on during UPGRADE.
constexpr size_t kFlashSize = 128 * 1024;

// A registered kind: name as used in [Modules], bus rank, and the factory that builds module N of
// that kind.
struct KindEntry {
    std::wstring name;
    int rank;
    ModuleFactory factory;
};

std::mutex& KindsMutex() {
    static std::mutex m;
    return m;
}
std::vector<KindEntry>& Kinds() { return platform::Lasting<std::vector<KindEntry>>(); }

// Transfer-matching rule; address, opcode and firstByte of -1 match anything, and count is the
// number of matching writes still to fail.
struct FaultRule {
    Fault fault;
    int count;
    int address;
    int opcode;
    int firstByte;
};

// Maps a fault to the result Write returns; NoReply maps to success because the transfer goes
// through and only the replies are withheld.
DWORD FaultCode(Fault f) {
    switch (f) {
    case Fault::Nak: return board::I2C_RESULT_NAK;
    case Fault::BusBusy: return 10;
    case Fault::Timeout: return board::I2C_RESULT_TIMEOUT;
    case Fault::Checksum: return 8;
    case Fault::NoReply: return board::I2C_RESULT_OK;
    }
    return board::I2C_RESULT_OK;
}

// Hex of every byte, so "AN0001" becomes 12 hex characters; NUL padding or spaces in a serial
// survive the whitespace-split key that Load reads back.
std::string SerialKey(const std::string& serial) {
    std::string s;
    for (unsigned char c : serial) s += AFormat("%02X", c);
    return s;
}

// Module memory: the module numbers the logger wrote, by serial number, in
// .station/sim/i2c-memory ("SERIALHEX = number" lines).
class Memory {
public:
    // Returns def when the logger never wrote a number for this serial.
    int Get(const std::string& serial, int def) {
        Load();
        auto it = numbers_.find(SerialKey(serial));
        return it == numbers_.end() ? def : it->second;
    }
    // Rewrites the whole file on each call, in key order because numbers_ is a std::map, replacing
    // the previous contents.
    void Set(const std::string& serial, int number) {
        Load();
        numbers_[SerialKey(serial)] = number;
        std::string text = "; Module numbers written into the simulated I/O modules.\n";
        for (const auto& [k, v] : numbers_) text += k + " = " + std::to_string(v) + "\n";
        const std::string path = StatePath("sim/") + "i2c-memory";
        platform::ReplaceHostFile(path, text);
    }

private:
    // Reads the file only on first use; a missing file leaves the map empty, and comment lines or
    // lines not of the form "KEY = number" are skipped.
    void Load() {
        if (loaded_) return;
        loaded_ = true;
        FILE* f = std::fopen((StatePath("sim/") + "i2c-memory").c_str(), "r");
        if (!f) return;
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            char key[64];
            int n = 0;
            if (line[0] != ';' && std::sscanf(line, "%63s = %d", key, &n) == 2) numbers_[key] = n;
        }
        std::fclose(f);
    }
    bool loaded_ = false;
    std::map<std::string, int> numbers_;
};

}  // namespace

// The bus: modules, the ports listening, power, faults and the messages waiting to be sent.
class Simulator {
public:
    std::recursive_mutex mu;

    static Simulator& Get() {
        static Simulator* s = new Simulator;  // never destroyed: its thread may outlive main
        return *s;
    }

    void Attach(board::I2CSink* sink) {
        std::lock_guard<std::recursive_mutex> g(mu);
        sinks_.push_back(sink);
    }
    void Detach(board::I2CSink* sink) {
        std::lock_guard<std::recursive_mutex> g(mu);
        sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
    }

    // Repeating the current state does nothing, so the power-up count only counts real off-to-on
    // changes.
    void Power(bool on) {
        std::lock_guard<std::recursive_mutex> g(mu);
        if (on == powered_) return;
        powered_ = on;
        if (!on) {
            // Bumping the epoch makes the pump drop any delayed message queued before this
            // power-off.
            ++epoch_;
            pending_.clear();
            // Held lines last only until bus power goes off, as HoldLines promises.
            heldClock_ = heldData_ = false;
            for (auto& m : modules_)
                if (m->powered_) m->PowerOff();
            return;
        }
        // Populate runs before modules power up, so configuration changes take effect at each
        // power-on; modules left unplugged stay off.
        ++powerUps_;
        Populate();
        for (auto& m : modules_)
            if (plugged_[m.get()]) m->PowerUp();
    }

    // Every frame is recorded with its result, even one that fails to parse.
    DWORD Write(const BYTE* frame, size_t length) {
        std::lock_guard<std::recursive_mutex> g(mu);
        Message m;
        bool sumOk = false;
        const bool parsed = ParseFrame(frame, length, m, sumOk);
        const DWORD result = Transfer(m, parsed, sumOk);
        transfers_.push_back({std::vector<BYTE>(frame, frame + length), result});
        if (transfers_.size() > kTransferLog) transfers_.pop_front();
        return result;
    }

    DWORD Lines() {
        std::lock_guard<std::recursive_mutex> g(mu);
        DWORD v = 0;
        // Bit 0x40 is clock held low and 0x80 data held low, set either by HoldLines or by the
        // [Faults] configuration keys.
        if (heldClock_ || BoardConfig::GetInt(L"Faults", L"I2CClockLow", 0)) v |= 0x40;
        if (heldData_ || BoardConfig::GetInt(L"Faults", L"I2CDataLow", 0)) v |= 0x80;
        return v;
    }

    // A message to the ports, now or after a delay.
    void Deliver(const Message& m, uint32_t delayMs) {
        // Callers already hold the bus lock, because this is reached from Module::Send inside
        // Handle or through the module's locked public methods. A message with delay 0 reaches the
        // sink synchronously, still inside the Write that caused it.
        if (!powered_) return;
        const std::vector<BYTE> bytes = ReceiveLayout(m);
        if (delayMs == 0) {
            DeliverNow(bytes);
            return;
        }
        // Keyed by due time; with ReplyDelay 50 at tick 1000 the entry is due at 1050. The event
        // wakes the pump so it recomputes its wait for an earlier message.
        pending_.emplace(Module::Now() + delayMs, Pending{epoch_, bytes});
        StartPump();
        SetEvent(wake_);
    }

    // Populates first, so a test can look up a module before bus power is on; a module no longer
    // in the configuration is still known but returns null.
    Module* Find(const std::wstring& kind, int index) {
        std::lock_guard<std::recursive_mutex> g(mu);
        Populate();
        for (auto& m : modules_)
            if (m->index_ == index && EqualNoCase(m->kind_, kind)) return plugged_[m.get()] ? m.get() : nullptr;
        return nullptr;
    }

    Memory memory;
    std::deque<i2csim::Transfer> transfers_;
    std::vector<FaultRule> faults_;
    bool heldClock_ = false, heldData_ = false;
    bool powered_ = false;
    unsigned powerUps_ = 0;

private:
    struct Pending {
        uint64_t epoch;
        std::vector<BYTE> bytes;
    };

    Simulator() = default;

    // Brings the modules in line with the configuration's counts.
    void Populate() {
        // Kinds are copied under their own mutex so factories run without holding it; the stable
        // sort keeps equal ranks in registration order.
        std::vector<KindEntry> kinds;
        {
            std::lock_guard<std::mutex> g(KindsMutex());
            kinds = Kinds();
        }
        std::stable_sort(kinds.begin(), kinds.end(), [](const KindEntry& a, const KindEntry& b) { return a.rank < b.rank; });
        std::vector<std::unique_ptr<Module>> added;
        // Every module starts unplugged; only indices 1..count of a configured kind are plugged
        // again. Modules are never destroyed, so pointers from FindModule stay valid.
        for (auto& [m, p] : plugged_) p = false;
        for (const auto& k : kinds) {
            // The count is clamped to 0..127; a kind missing from [Modules] gets 0.
            const int64_t count = std::clamp<int64_t>(BoardConfig::GetInt(L"Modules", k.name.c_str(), 0), 0, 127);
            for (int i = 1; i <= count; ++i) {
                Module* found = nullptr;
                for (auto& m : modules_)
                    if (m->index_ == i && m->kind_ == k.name) found = m.get();
                if (!found) {
                    auto made = k.factory(i);
                    // A factory that returns null leaves that index empty.
                    if (!made) continue;
                    made->sim_ = this;
                    found = made.get();
                    modules_.push_back(std::move(made));
                }
                plugged_[found] = true;
            }
        }
        // Bus order: kind rank, then index.
        std::map<std::wstring, int> rank;
        for (const auto& k : kinds) rank[k.name] = k.rank;
        std::stable_sort(modules_.begin(), modules_.end(), [&](const auto& a, const auto& b) {
            const int ra = rank[a->kind_], rb = rank[b->kind_];
            return ra != rb ? ra < rb : a->index_ < b->index_;
        });
    }

    // Checks run in a fixed order: frame shape, bus power, data line, clock line, injected faults,
    // an addressed module, then checksum. A garbled frame to a missing address therefore gets NAK,
    // not the checksum result.
    DWORD Transfer(const Message& m, bool parsed, bool sumOk) {
        if (!parsed) return board::I2C_RESULT_BUSERROR;
        if (!powered_) return board::I2C_RESULT_NAK;
        const DWORD lines = Lines();
        if (lines & 0x80) return 10;  // data held low: no start condition
        if (lines & 0x40) return board::I2C_RESULT_TIMEOUT;
        bool noReply = false;
        // Only the first matching rule with a remaining count is used. Erasing inside the loop is
        // followed at once by break or return, so the iterator is never advanced after erase.
        // Example: InjectFault(Nak, 2, 0x10) fails two writes to 0x10 and then disappears.
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (it->count <= 0) continue;
            if (it->address >= 0 && it->address != m.to) continue;
            if (it->opcode >= 0 && it->opcode != m.opcode) continue;
            if (it->firstByte >= 0 && (m.data.empty() || m.data[0] != it->firstByte)) continue;
            const Fault f = it->fault;
            if (--it->count == 0) faults_.erase(it);
            if (f == Fault::NoReply) {
                noReply = true;
                break;
            }
            return FaultCode(f);
        }
        std::vector<Module*> targets;
        for (auto& mod : modules_)
            if (plugged_[mod.get()] && mod->powered_ && mod->address_ == m.to) targets.push_back(mod.get());
        if (targets.empty()) return board::I2C_RESULT_NAK;
        if (!sumOk) return 8;  // the module refuses what it got garbled
        for (Module* mod : targets) {
            // Only Reply checks this flag, so under NoReply the module still changes state but
            // sends no reply to this message.
            mod->suppressReplies_ = noReply;
            mod->Handle(m);
            mod->suppressReplies_ = false;
        }
        return board::I2C_RESULT_OK;
    }

    void DeliverNow(const std::vector<BYTE>& bytes) {
        // Only the most recently attached sink receives, so a second open port takes incoming
        // messages from the first.
        if (!sinks_.empty()) sinks_.back()->Deliver(bytes.data(), bytes.size());
    }

    // Messages sent after a delay leave from a thread of the bus's own, started when first needed.
    void StartPump() {
        if (pump_) return;
        // Auto-reset event: one SetEvent wakes one wait, and the wait is recomputed on every loop.
        wake_ = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        pump_ = CreateThread(nullptr, 0, &Simulator::PumpThread, this, 0, nullptr);
    }

    static DWORD PumpThread(LPVOID p) {
        static_cast<Simulator*>(p)->Pump();
        return 0;
    }

    // Runs for the life of the process. Due messages are sent under the bus lock, and the thread
    // then sleeps until the next due time, or indefinitely when nothing is queued.
    void Pump() {
        for (;;) {
            DWORD wait = INFINITE;
            {
                std::lock_guard<std::recursive_mutex> g(mu);
                const uint64_t now = Module::Now();
                while (!pending_.empty() && pending_.begin()->first <= now) {
                    const Pending p = std::move(pending_.begin()->second);
                    pending_.erase(pending_.begin());
                    // Messages from before a power cycle, or queued while the bus is off, are
                    // dropped.
                    if (p.epoch == epoch_ && powered_) DeliverNow(p.bytes);
                }
                // The wait is capped below INFINITE so a far-future entry still gives a finite
                // timeout.
                if (!pending_.empty()) wait = static_cast<DWORD>(std::min<uint64_t>(pending_.begin()->first - now, 0x7FFFFFFF));
            }
            WaitForSingleObject(wake_, wait);
        }
    }

    std::vector<std::unique_ptr<Module>> modules_;
    std::map<Module*, bool> plugged_;
    std::vector<board::I2CSink*> sinks_;
    std::multimap<uint64_t, Pending> pending_;
    uint64_t epoch_ = 0;
    HANDLE wake_ = nullptr;
    HANDLE pump_ = nullptr;
};

namespace {

// One opening of the board's port on the one bus.
class Port : public board::I2CBus {
public:
    // Detaching on destruction keeps the simulator from delivering to a sink whose port is gone.
    ~Port() override {
        if (sink_) Simulator::Get().Detach(sink_);
    }
    // A port holds one sink at a time; attaching a new one or null detaches the old.
    void Attach(board::I2CSink* sink) override {
        Simulator& s = Simulator::Get();
        if (sink_) s.Detach(sink_);
        sink_ = sink;
        if (sink_) s.Attach(sink_);
    }
    void Power(bool on) override { Simulator::Get().Power(on); }
    DWORD Write(const BYTE* frame, size_t length) override { return Simulator::Get().Write(frame, length); }
    DWORD BusState() override { return Simulator::Get().Lines(); }
    DWORD Lines() override { return Simulator::Get().Lines(); }

private:
    board::I2CSink* sink_ = nullptr;
};

// The board's port opens onto the simulated bus; the process that opens it serves the display
// module's keys and screen to the world outside (platform/board/i2c/displayserver.h).
const bool g_installed = [] {
    // ServeDisplay is called before each Port is made, every time the board opens its port.
    board::SetI2CBusFactory([] {
        ServeDisplay();
        return std::make_shared<Port>();
    });
    return true;
}();

}  // namespace

// ---- frames ----

bool ParseFrame(const BYTE* frame, size_t length, Message& out, bool& checksumOk) {
    checksumOk = false;
    // Six header bytes are the minimum; n is little-endian, and two checksum bytes must follow the
    // data, while the stamp is optional.
    if (!frame || length < 6) return false;
    const size_t n = size_t(frame[2]) | (size_t(frame[3]) << 8);
    if (n > kMaxData || length < 6 + n + 2) return false;
    out.to = frame[0];
    out.retries = frame[1];
    out.opcode = frame[4];
    out.from = frame[5];
    out.data.assign(frame + 6, frame + 6 + n);
    // The checksum word added to the sum of the bytes before it gives 0.
    WORD sum = 0;
    for (size_t i = 0; i < 6 + n; ++i) sum = static_cast<WORD>(sum + frame[i]);
    // Example: bytes summing to 0x0123 need a checksum of 0xFEDD, since 0x0123 + 0xFEDD = 0x10000,
    // which truncates to 0.
    checksumOk = static_cast<WORD>(sum + (frame[6 + n] | (frame[7 + n] << 8))) == 0;
    return true;
}

std::vector<BYTE> BuildFrame(const Message& m, WORD stamp) {
    // Data beyond 250 bytes is cut, and the length bytes give the cut length, so the frame stays
    // self-consistent.
    const size_t n = std::min(m.data.size(), kMaxData);
    std::vector<BYTE> f = {m.to, m.retries, BYTE(n & 0xFF), BYTE(n >> 8), m.opcode, m.from};
    f.insert(f.end(), m.data.begin(), m.data.begin() + static_cast<std::ptrdiff_t>(n));
    WORD sum = 0;
    for (BYTE b : f) sum = static_cast<WORD>(sum + b);
    // The 16-bit wrap makes a sum of 0 give checksum 0, and 0x0123 give 0xFEDD.
    const WORD check = static_cast<WORD>(0x10000 - sum);
    f.push_back(BYTE(check & 0xFF));
    f.push_back(BYTE(check >> 8));
    // The stamp follows the checksum and is not covered by it; ParseFrame ignores it.
    f.push_back(BYTE(stamp & 0xFF));
    f.push_back(BYTE(stamp >> 8));
    return f;
}

// Same header and data as BuildFrame, without checksum or stamp; this is what sinks receive.
std::vector<BYTE> ReceiveLayout(const Message& m) {
    const size_t n = std::min(m.data.size(), kMaxData);
    std::vector<BYTE> r = {m.to, m.retries, BYTE(n & 0xFF), BYTE(n >> 8), m.opcode, m.from};
    r.insert(r.end(), m.data.begin(), m.data.begin() + static_cast<std::ptrdiff_t>(n));
    return r;
}

// ---- modules ----

Module::Module(std::wstring kind, int index) : kind_(std::move(kind)), index_(index) {}
Module::~Module() = default;

std::wstring Module::Section() const { return kind_ + L" " + std::to_wstring(index_); }

std::wstring Module::SerialPrefix() const {
    // Falls back to 'M' and 'X' for kind names shorter than two characters.
    return {kind_.size() > 0 ? FoldUpper(kind_[0]) : L'M', kind_.size() > 1 ? FoldUpper(kind_[1]) : L'X'};
}

std::wstring Module::Config(const wchar_t* key, const wchar_t* def) const {
    return BoardConfig::GetString(Section().c_str(), key, def);
}

int64_t Module::ConfigInt(const wchar_t* key, int64_t def) const {
    return BoardConfig::GetInt(Section().c_str(), key, def);
}

uint64_t Module::Now() { return GetTickCount64(); }

std::string Module::Serial() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    // The default is the prefix plus the index in four digits, e.g. "AN0001". resize pads a short
    // serial with NULs and cuts a long one, so index 12345 gives "AN1234".
    const std::wstring def = SerialPrefix() + WFormat(L"%04d", index_);
    std::string s = WideToAnsi(Config(L"Serial", def.c_str()));
    s.resize(6, '\0');
    return s;
}

BYTE Module::Address() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    return address_;
}
BYTE Module::Destination() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    return destination_;
}
int Module::ModuleNumber() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    // The configured or index default is clamped to 0..255; a number the logger wrote, kept in
    // module memory under this serial, overrides it.
    const int def = static_cast<int>(std::clamp<int64_t>(ConfigInt(L"ModuleNumber", index_), 0, 255));
    return Simulator::Get().memory.Get(Serial(), def);
}
std::string Module::TypeText() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    std::string t = Has(L"Type") ? WideToAnsi(Config(L"Type")) : DefaultType();
    // Cut to 30 bytes; READTYPE pads the reply with zeros to exactly 30.
    if (t.size() > 30) t.resize(30);
    return t;
}
bool Module::Powered() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    return powered_;
}
bool Module::Running() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    return running_;
}
bool Module::AuxOn() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    return auxOn_;
}
bool Module::Sw5On() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    return sw5On_;
}
uint64_t Module::AuxOnSince() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    return auxOn_ ? auxSince_ : 0;
}
uint64_t Module::Sw5OnSince() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    return sw5On_ ? sw5Since_ : 0;
}
BYTE Module::Register(BYTE number) const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    // A BYTE index always falls within the 256-entry arrays, here and in Received.
    return registers_[number];
}
unsigned Module::Received(BYTE opcode) const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    return received_[opcode];
}
unsigned Module::Announcements() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    return announcements_;
}
uint32_t Module::ModuleTime() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    if (!powered_) return 0;
    // Milliseconds since power-up scaled to 32768 ticks a second: 2000 ms gives 65536. The result
    // wraps at 32 bits.
    return static_cast<uint32_t>((Now() - powerUpTick_) * 32768 / 1000);
}
Module::UpgradeRecord Module::Upgrade() const {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    return upgrade_;
}

bool Module::Has(const wchar_t* key) const { return BoardConfig::Has(Section().c_str(), key); }

void Module::ResetSelf() {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    // An unpowered module ignores the request; otherwise it loses its address and announces again,
    // as RESET does.
    if (!powered_) return;
    PowerOff();
    PowerUp();
}

bool Module::SendOwn(BYTE opcode, const std::vector<BYTE>& data) {
    std::lock_guard<std::recursive_mutex> g(Simulator::Get().mu);
    if (!powered_) return false;
    Send(opcode, data);
    return true;
}

void Module::Reply(BYTE requestOpcode, const std::vector<BYTE>& data) {
    if (suppressReplies_) return;
    // The delay is clamped to 0..600000 ms. The reply opcode sets 0x40, so TEST (0) is answered as
    // 0x40 and READTYPE (3) as 0x43.
    const int64_t delay = std::clamp<int64_t>(ConfigInt(L"ReplyDelay", 0), 0, 600000);
    Send(static_cast<BYTE>(requestOpcode | kReplyBit), data, static_cast<uint32_t>(delay));
}

void Module::Send(BYTE opcode, const std::vector<BYTE>& data, uint32_t delayMs) {
    // Sent to the current destination, from the current address (254 until CHANGEADDRESS), with
    // retries 0.
    if (!powered_ || !sim_) return;
    Message m;
    m.to = destination_;
    m.from = address_;
    m.opcode = opcode;
    m.data = data;
    if (m.data.size() > kMaxData) m.data.resize(kMaxData);
    sim_->Deliver(m, delayMs);
}

// Address and destination go back to 254 and 2, while registers, receive counts and the upgrade
// record survive. Restart runs before Announce so the kind's state is set when the logger hears of
// the module.
void Module::PowerUp() {
    powered_ = true;
    address_ = kUnaddressed;
    destination_ = kLoggerAddress;
    running_ = auxOn_ = sw5On_ = false;
    auxSince_ = sw5Since_ = 0;
    loader_ = false;
    powerUpTick_ = Now();
    Restart();
    Announce();
}

void Module::PowerOff() {
    // PowerDown runs while powered_ is still true, before the module's state is cleared.
    // Destination is not reset here but at the next PowerUp.
    PowerDown();
    powered_ = false;
    address_ = kUnaddressed;
    running_ = auxOn_ = sw5On_ = false;
    loader_ = false;
}

// Announcements go from 254 to the logger with seven data bytes: the six-byte serial and the
// module number. The delay comes from [I2C] AnnounceDelay, clamped to 0..600000 ms.
void Module::Announce() {
    ++announcements_;
    Message m;
    m.to = kLoggerAddress;
    m.from = kUnaddressed;
    m.opcode = OP_ANNOUNCE;
    const std::string serial = Serial();
    m.data.assign(serial.begin(), serial.end());
    m.data.push_back(static_cast<BYTE>(ModuleNumber()));
    const int64_t delay = std::clamp<int64_t>(BoardConfig::GetInt(L"I2C", L"AnnounceDelay", 0), 0, 600000);
    sim_->Deliver(m, static_cast<uint32_t>(delay));
}

void Module::Handle(const Message& m) {
    // While the loader runs only UPGRADE is understood.
    if (loader_ && m.opcode != OP_UPGRADE) return;
    // Counted before dispatch, so RESET and UPGRADE count too. Command still runs after RESET
    // because PowerUp leaves the module powered, but not after UPGRADE START, which enters the
    // loader.
    ++received_[m.opcode];
    Common(m);
    if (powered_ && !loader_) Command(m);
}

void Module::Common(const Message& m) {
    const auto& d = m.data;
    const uint64_t now = Now();
    switch (m.opcode) {
    case OP_TEST:
        Reply(m.opcode, {static_cast<BYTE>(ConfigInt(L"TestResult", 0))});
        break;
    case OP_RESET:
        PowerOff();
        PowerUp();
        break;
    case OP_SENDUNITID: {
        const std::string s = Serial();
        std::vector<BYTE> r(s.begin(), s.end());
        // The SENDUNITID reply is eight bytes: the serial, 1, then 0.
        r.push_back(1);  // hardware revision
        r.push_back(0);
        Reply(m.opcode, r);
        break;
    }
    case OP_READTYPE: {
        std::vector<BYTE> r(30, 0);
        const std::string t = TypeText();
        std::copy(t.begin(), t.end(), r.begin());
        Reply(m.opcode, r);
        break;
    }
    case OP_CHANGEADDRESS:
        // Needs at least eight bytes whose first six match this module's serial; byte 6 is not
        // read and byte 7 becomes the address.
        if (d.size() >= 8 && std::equal(d.begin(), d.begin() + 6, Serial().begin())) address_ = d[7];
        break;
    case OP_RUN: running_ = true; break;
    case OP_STOP: running_ = false; break;
    case OP_READREGISTER:
        if (!d.empty()) Reply(m.opcode, {registers_[d[0]]});
        break;
    case OP_WRITEREGISTER:
        if (d.size() >= 2) registers_[d[0]] = d[1];
        break;
    case OP_CHANGEDESTINATIONADDRESS:
        if (!d.empty()) destination_ = d[0];
        break;
    case OP_CLEARSTATUS: break;
    case OP_AUXON:
        if (!auxOn_) auxSince_ = now;
        auxOn_ = true;
        break;
    case OP_AUXOFF: auxOn_ = false; break;
    case OP_SW5ON:
        if (!sw5On_) sw5Since_ = now;
        sw5On_ = true;
        break;
    case OP_SW5OFF: sw5On_ = false; break;
    case OP_WRITEMODULENO: {
        if (d.empty()) break;
        // Stores the number, then replies with the serial, the number as read back through
        // ModuleNumber, and 0.
        sim_->memory.Set(Serial(), d[0]);
        const std::string s = Serial();
        std::vector<BYTE> r(s.begin(), s.end());
        r.push_back(static_cast<BYTE>(ModuleNumber()));
        r.push_back(0);
        Reply(m.opcode, r);
        break;
    }
    case OP_UPGRADE: DoUpgrade(m); break;
    default: break;
    }
}

// The loader: erase 64-byte blocks, write 16-byte blocks into erased flash, restart.
// Addresses count 16-bit words.
void Module::DoUpgrade(const Message& m) {
    const auto& d = m.data;
    if (d.empty()) {
        upgrade_.errors.push_back("empty upgrade command");
        return;
    }
    // Word address from bytes 1-2, little-endian, times two: d[1]=0x20, d[2]=0 gives byte offset
    // 64. Without both bytes it is 0.
    const size_t at = d.size() >= 3 ? (size_t(d[1]) | (size_t(d[2]) << 8)) * 2 : 0;
    switch (d[0]) {
    case UPGRADE_START:
        ++upgrade_.loaderStarts;
        loader_ = true;
        // Starting fills flash with zeros, so a write without a prior erase is caught by the 0xFF
        // check below.
        flash_.assign(kFlashSize, 0x00);  // the old firmware
        written_ = 0;
        break;
    case UPGRADE_ERASE:
        if (!loader_) {
            upgrade_.errors.push_back("erase outside the loader");
        } else if (d.size() < 3 || at + 64 > flash_.size()) {
            upgrade_.errors.push_back(AFormat("bad erase at %u", static_cast<unsigned>(at)));
        } else {
            std::fill(flash_.begin() + static_cast<std::ptrdiff_t>(at), flash_.begin() + static_cast<std::ptrdiff_t>(at + 64), 0xFF);
            ++upgrade_.erases;
        }
        break;
    case UPGRADE_WRITE: {
        // For WRITE the payload is everything after the three header bytes and must be 1 to 16
        // bytes within flash.
        const size_t n = d.size() >= 3 ? d.size() - 3 : 0;
        if (!loader_) {
            upgrade_.errors.push_back("write outside the loader");
        } else if (d.size() < 4 || n > 16 || at + n > flash_.size()) {
            upgrade_.errors.push_back(AFormat("bad write at %u", static_cast<unsigned>(at)));
        } else {
            for (size_t i = 0; i < n; ++i) {
                // Writing over unerased flash records one error but still writes, so the image
                // shows what the module received.
                if (flash_[at + i] != 0xFF) {
                    upgrade_.errors.push_back(AFormat("write over unerased flash at %u", static_cast<unsigned>(at + i)));
                    break;
                }
            }
            std::copy(d.begin() + 3, d.end(), flash_.begin() + static_cast<std::ptrdiff_t>(at));
            // High-water mark of written bytes; RESTART keeps flash up to here as the image,
            // including erased gaps below it.
            written_ = std::max(written_, at + n);
            ++upgrade_.writes;
        }
        break;
    }
    case UPGRADE_RESTART:
        if (!loader_) {
            upgrade_.errors.push_back("restart outside the loader");
            break;
        }
        ++upgrade_.restarts;
        // Becomes the record's image, after which the module leaves the loader and power-cycles,
        // so it announces again.
        upgrade_.image.assign(flash_.begin(), flash_.begin() + static_cast<std::ptrdiff_t>(written_));
        loader_ = false;
        flash_.clear();
        PowerOff();
        PowerUp();
        break;
    default:
        upgrade_.errors.push_back(AFormat("unknown upgrade step %u", unsigned(d[0])));
        break;
    }
}

// ---- kinds and control ----

std::recursive_mutex& BusLock() { return Simulator::Get().mu; }

// Kinds registered later join the bus at the next Populate, which runs on power-on or FindModule.
void RegisterKind(const wchar_t* kind, int rank, ModuleFactory factory) {
    std::lock_guard<std::mutex> g(KindsMutex());
    Kinds().push_back({kind, rank, std::move(factory)});
}

Module* FindModule(const wchar_t* kind, int index) { return Simulator::Get().Find(kind, index); }

std::vector<Transfer> Transfers() {
    Simulator& s = Simulator::Get();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // Returns a copy, so callers can read it without holding the bus lock.
    return {s.transfers_.begin(), s.transfers_.end()};
}

void ClearTransfers() {
    Simulator& s = Simulator::Get();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.transfers_.clear();
}

void InjectFault(Fault fault, int count, int address, int opcode, int firstByte) {
    // A rule with no remaining count is never added.
    if (count <= 0) return;
    Simulator& s = Simulator::Get();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.faults_.push_back({fault, count, address, opcode, firstByte});
}

void ClearFaults() {
    Simulator& s = Simulator::Get();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.faults_.clear();
}

void HoldLines(bool clockLow, bool dataLow) {
    Simulator& s = Simulator::Get();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // These stay set until changed here or until bus power goes off.
    s.heldClock_ = clockLow;
    s.heldData_ = dataLow;
}

// Same value as the port's BusState and Lines, including the configuration keys.
DWORD HeldLines() { return Simulator::Get().Lines(); }

bool BusPowered() {
    Simulator& s = Simulator::Get();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.powered_;
}

unsigned PowerUps() {
    Simulator& s = Simulator::Get();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.powerUps_;
}

}  // namespace i2csim
