// The simulated RS-485 bus and its Modbus RTU slave drop.
#include "platform/sim/rs485bus.h"

#include <algorithm>

namespace sim {

// ---- the bus ----

void Rs485Bus::Add(BusDrop* drop) {
    // Add order gives Transmission::drop its index. A drop added twice hears each byte twice.
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_drops.push_back(drop);
}

void Rs485Bus::InjectCollisions(int n) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // Injected collisions accumulate, and each Transmit uses up one.
    m_injected += n;
}

int Rs485Bus::IndexOf(BusDrop* drop) const {
    for (size_t i = 0; i < m_drops.size(); ++i)
        if (m_drops[i] == drop) return static_cast<int>(i);
    return -1;
}

void Rs485Bus::Transmit(BusDrop* drop, const std::string& bytes) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // Nothing is recorded here, and no injected collision is used up.
    if (!m_far || bytes.empty()) return;
    const Nanos now = m_far->Now();
    Transmission rec;
    rec.drop = IndexOf(drop);
    rec.bytes = bytes;
    rec.start = now;
    // A drop collides when it starts before the earlier talking ends in line time. For example, 8
    // bytes at 1 ms per character from time 0 keep the bus busy until 8 ms.
    rec.collided = now < m_busyUntil;
    if (m_injected > 0) {
        --m_injected;
        rec.collided = true;
    }
    std::string wire = bytes;
    if (rec.collided) {
        // Two drivers on the pair: what the station reads is neither.
        for (char& c : wire) c = static_cast<char>(static_cast<BYTE>(c) ^ 0x5A);
        // Every byte of a collided transmission is also flagged as a framing error.
        m_far->Send(wire.data(), wire.size(), kFramingError);
    } else {
        m_far->Send(wire.data(), wire.size());
    }
    // Collided transmissions extend the busy time too, so a third drop can collide with them.
    const Nanos ends = now + static_cast<Nanos>(bytes.size()) * Settings().CharTime();
    m_busyUntil = std::max(m_busyUntil, ends);
    m_sent.push_back(rec);
}

// kNever removes the drop's timer; any other time replaces it.
void Rs485Bus::WakeAt(BusDrop* drop, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (t == kNever)
        m_timers.erase(drop);
    else
        m_timers[drop] = t;
    Rearm();
}

// The far end keeps one timer, so only the earliest drop time is passed on, or kNever when none is
// left.
void Rs485Bus::Rearm() {
    if (!m_far) return;
    Nanos next = kNever;
    for (const auto& [drop, t] : m_timers) next = std::min(next, t);
    m_far->WakeAt(next);
}

LineSettings Rs485Bus::Settings() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_far ? m_far->StationSettings() : LineSettings{};
}

std::string Rs485Bus::Heard() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_heard;
}

size_t Rs485Bus::Lost() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_lost;
}

std::vector<Rs485Bus::Transmission> Rs485Bus::Transmissions() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_sent;
}

std::vector<std::pair<int, Nanos>> Rs485Bus::UartModes() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_modes;
}

void Rs485Bus::ClearRecords() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_heard.clear();
    m_lost = 0;
    m_sent.clear();
    m_modes.clear();
}

void Rs485Bus::OnAttach(FarEnd& f, Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = &f;
    Rearm();
}

void Rs485Bus::OnDetach(Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = nullptr;
}

void Rs485Bus::OnByte(FarEnd& f, BYTE b, const LineSettings&, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // The driver is enabled by RTS, or by the UART itself in RS-485 mode.
    if (f.UartMode() != 4 && !(f.Lines() & kRts)) {
        ++m_lost;
        return;
    }
    m_heard.push_back(static_cast<char>(b));
    // The copy keeps the loop valid if a drop's handler calls Add.
    const std::vector<BusDrop*> drops = m_drops;
    for (BusDrop* d : drops) d->OnBusByte(*this, b, t);
}

void Rs485Bus::OnUartMode(FarEnd&, int mode, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_modes.emplace_back(mode, t);
}

void Rs485Bus::OnTimer(FarEnd&, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    std::vector<BusDrop*> due;
    // Due timers are removed before their handlers run, so a handler can set a new one for itself.
    // Rearm then passes on the next earliest.
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second <= t) {
            due.push_back(it->first);
            it = m_timers.erase(it);
        } else {
            ++it;
        }
    }
    for (BusDrop* d : due) d->OnBusTimer(*this, t);
    Rearm();
}

// ---- the RTU slave ----

uint16_t RtuSlave::Crc(const std::string& bytes) {
    // The Modbus CRC-16: reflected, initial value 0xFFFF, polynomial 0xA001. An empty string gives
    // 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= static_cast<BYTE>(c);
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
    }
    return crc;
}

void RtuSlave::SetRegister(int reg, uint16_t value) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_registers[reg] = value;
}

uint16_t RtuSlave::Register(int reg) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    auto it = m_registers.find(reg);
    return it == m_registers.end() ? 0 : it->second;
}

void RtuSlave::SetResponseDelay(Nanos d) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_delay = d;
}

void RtuSlave::SetSilent(bool silent) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_silent = silent;
}

std::vector<std::string> RtuSlave::Requests() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_requests;
}

void RtuSlave::OnBusByte(Rs485Bus& bus, BYTE b, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // This is 3.5 character times in whole nanoseconds; a character time of 1000 ns gives 3500.
    const Nanos t35 = bus.Settings().CharTime() * 7 / 2;
    // A gap over 3.5 characters starts a new frame even if the timer has not fired yet.
    if (!m_frame.empty() && t - m_lastByte > t35) m_frame.clear();
    m_frame.push_back(static_cast<char>(b));
    m_lastByte = t;
    // Each byte pushes the drop's single timer out, so the frame is handled only after the
    // silence.
    bus.WakeAt(this, t + t35);
}

void RtuSlave::OnBusTimer(Rs485Bus& bus, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // A reply whose time has come is sent, and nothing else is done on this timer.
    if (!m_reply.empty() && t >= m_replyAt) {
        bus.Transmit(this, m_reply);
        m_reply.clear();
        m_replyAt = kNever;
        return;
    }
    if (m_frame.empty()) return;
    // The frame has ended.
    const std::string frame = m_frame;
    m_frame.clear();
    // A frame this short cannot hold an address, a function and a CRC, so it is dropped.
    if (frame.size() < 4) return;
    const uint16_t crc = Crc(frame.substr(0, frame.size() - 2));
    // The CRC is compared low byte first.
    if (static_cast<BYTE>(frame[frame.size() - 2]) != (crc & 0xFF) ||
        static_cast<BYTE>(frame[frame.size() - 1]) != (crc >> 8))
        return;
    if (static_cast<BYTE>(frame[0]) != m_address) return;
    m_requests.push_back(frame);
    if (m_silent) return;
    m_reply = Answer(frame);
    // The delay counts from the end of the 3.5-character silence, not from the last byte.
    m_replyAt = t + m_delay;
    bus.WakeAt(this, m_replyAt);
}

std::string RtuSlave::Answer(const std::string& frame) {
    auto byte = [&](size_t i) { return static_cast<BYTE>(frame[i]); };
    auto word = [&](size_t i) { return static_cast<int>(byte(i) << 8 | byte(i + 1)); };
    const BYTE function = byte(1);
    std::string pdu;
    auto put16 = [&](int v) {
        pdu.push_back(static_cast<char>((v >> 8) & 0xFF));
        pdu.push_back(static_cast<char>(v & 0xFF));
    };
    auto exception = [&](BYTE code) {
        pdu.assign(1, static_cast<char>(function | 0x80));
        pdu.push_back(static_cast<char>(code));
    };
    const size_t n = frame.size() - 2;  // without the CRC
    // Address, function, start and count make 6 bytes. Map numbers are 1-based, so start 0 on the
    // wire reads register 1.
    if ((function == 3 || function == 4) && n == 6) {
        const int start = word(2) + 1, count = word(4);
        pdu.assign(1, static_cast<char>(function));
        pdu.push_back(static_cast<char>(2 * count));
        // The first unmapped register replaces the data with exception 2 and ends the loop.
        for (int r = start; r < start + count && !pdu.empty(); ++r) {
            if (!m_registers.count(r)) {
                exception(2);
                break;
            }
            put16(m_registers[r]);
        }
    } else if (function == 6 && n == 6) {
        const int reg = word(2) + 1;
        if (!m_registers.count(reg)) {
            exception(2);
        } else {
            m_registers[reg] = static_cast<uint16_t>(word(4));
            // The reply echoes function, register and value, which are frame bytes 1 to 5.
            pdu = frame.substr(1, 5);
        }
    } else if (function == 16 && n >= 7 && n == 7u + byte(6) && byte(6) == 2 * word(4)) {
        const int start = word(2) + 1, count = word(4);
        bool mapped = true;
        // Every register is checked before any is written, so an exception leaves the map
        // unchanged.
        for (int r = start; r < start + count; ++r) mapped = mapped && m_registers.count(r);
        if (!mapped) {
            exception(2);
        } else {
            for (int i = 0; i < count; ++i) m_registers[start + i] = static_cast<uint16_t>(word(7 + 2 * size_t(i)));
            pdu = frame.substr(1, 5);
        }
    } else {
        // Any other function, or a known one of the wrong length, gets exception 1.
        exception(1);
    }
    // The reply is the address, then the PDU, then the CRC low byte first.
    std::string reply(1, static_cast<char>(m_address));
    reply += pdu;
    const uint16_t crc = Crc(reply);
    reply.push_back(static_cast<char>(crc & 0xFF));
    reply.push_back(static_cast<char>(crc >> 8));
    return reply;
}

}  // namespace sim
