// A simulated RS-485 bus, for tests: a half-duplex pair of wires with several drops, at the far
// end of a simulated line ("sim:<line>" in the port map), attached with sim::AttachToPort.
//
//   - The station's characters reach the bus only while its transmitter is enabled: RTS up
//     (UART mode 1, the program switching the direction) or UART mode 4 (the UART switches it
//     itself). Characters sent otherwise are lost, and counted.
//   - Every drop hears every character of the station that reaches the bus, at its line time.
//   - A drop that starts to talk while another is still talking collides with it: the station
//     reads both as garbage with framing errors. Collisions can also be injected.
//
// RtuSlave is a drop that answers as a Modbus RTU slave (functions 3, 4, 6 and 16 on a register
// map), so that a master can be tried on a bus with several slaves.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_api.h"
#include "platform/serial/simline.h"

namespace sim {

class Rs485Bus;

// A device on the bus. Its handlers run under the line's lock, like a Device's.
class DEVICESIM_API BusDrop {
public:
    virtual ~BusDrop() = default;
    // A character of the station's reached the bus (whole) at t.
    virtual void OnBusByte(Rs485Bus& bus, BYTE b, Nanos t) = 0;
    // The time the drop asked for with Rs485Bus::WakeAt has come.
    virtual void OnBusTimer(Rs485Bus&, Nanos) {}
};

class DEVICESIM_API Rs485Bus : public Device {
public:
    // What a drop put on the bus.
    struct Transmission {
        int drop = -1;  // position of the drop in the order of Add
        std::string bytes;
        Nanos start = 0;
        bool collided = false;
    };

    Rs485Bus() = default;
    Rs485Bus(const Rs485Bus&) = delete;
    Rs485Bus& operator=(const Rs485Bus&) = delete;

    // Adds a drop (it must outlive the bus's attachment).
    void Add(BusDrop* drop);
    // The next n transmissions of the drops are spoilt as if another drop talked at once.
    void InjectCollisions(int n);

    // From a drop's handlers: puts bytes on the bus now; a timer for the drop (one per drop).
    void Transmit(BusDrop* drop, const std::string& bytes);
    void WakeAt(BusDrop* drop, Nanos t);
    // The station's line settings (a drop follows them).
    LineSettings Settings();

    // Records (copies).
    std::string Heard();     // the station's characters that reached the bus
    size_t Lost();           // the station's characters sent while its transmitter was off
    std::vector<Transmission> Transmissions();
    std::vector<std::pair<int, Nanos>> UartModes();
    void ClearRecords();

    // Device.
    void OnAttach(FarEnd& f, Nanos t) override;
    void OnDetach(Nanos t) override;
    void OnByte(FarEnd& f, BYTE b, const LineSettings& sent, Nanos t) override;
    void OnUartMode(FarEnd& f, int mode, Nanos t) override;
    void OnTimer(FarEnd& f, Nanos t) override;

private:
    int IndexOf(BusDrop* drop) const;
    void Rearm();

    std::recursive_mutex m_mu;  // after the line's lock
    FarEnd* m_far = nullptr;
    std::vector<BusDrop*> m_drops;
    std::map<BusDrop*, Nanos> m_timers;
    int m_injected = 0;
    Nanos m_busyUntil = 0;  // the end of the drops' talking so far

    std::string m_heard;
    size_t m_lost = 0;
    std::vector<Transmission> m_sent;
    std::vector<std::pair<int, Nanos>> m_modes;
};

// A Modbus RTU slave on the bus. A frame ends after 3.5 character times of silence; a frame with
// a good CRC for its address (not broadcast) is answered after the response delay.
class DEVICESIM_API RtuSlave : public BusDrop {
public:
    explicit RtuSlave(BYTE address) : m_address(address) {}

    // Holding and input registers by 1-based number; unmapped ones give exception 2.
    void SetRegister(int reg, uint16_t value);
    uint16_t Register(int reg);
    void SetResponseDelay(Nanos d);
    void SetSilent(bool silent);
    // Frames addressed to this slave with a good CRC, as received.
    std::vector<std::string> Requests();

    void OnBusByte(Rs485Bus& bus, BYTE b, Nanos t) override;
    void OnBusTimer(Rs485Bus& bus, Nanos t) override;

    // The CRC of the serial line (low byte first on the wire).
    static uint16_t Crc(const std::string& bytes);

private:
    std::string Answer(const std::string& frame);

    std::recursive_mutex m_mu;
    BYTE m_address;
    std::map<int, uint16_t> m_registers;
    Nanos m_delay = 5 * kMs;
    bool m_silent = false;
    std::string m_frame;
    Nanos m_lastByte = 0;
    std::string m_reply;  // waiting for the response delay
    Nanos m_replyAt = kNever;
    std::vector<std::string> m_requests;
};

}  // namespace sim
