// A simulated radio at the far end of a simulated serial line ("sim:<line>"), the one radio of
// the device simulators: a half-duplex channel keyed by the station.
//
//   - DCD is on while the channel is busy (set by the test with SetBusy).
//   - The station keys the transmitter with RTS or DTR; its characters go on the air only while
//     it is keyed, and are lost (and counted) otherwise.
//   - Every key change is recorded with its time, and every transmission with the time from the
//     key-up to its first character (the station's key-up delay).
//   - What the far stations say reaches the station with AirSend.
// CTS and DSR are on while the radio is attached.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_api.h"
#include "platform/serial/simline.h"

namespace sim {

class DEVICESIM_API Radio : public Device {
public:
    struct KeyChange {
        bool keyed = false;
        Nanos at = 0;
    };
    struct Transmission {
        std::string bytes;
        Nanos keyedAt = 0;
        Nanos firstByteAt = 0;  // keyedAt + the key-up delay the station kept
        bool busy = false;      // the channel was busy when it began
    };

    Radio() = default;
    Radio(const Radio&) = delete;
    Radio& operator=(const Radio&) = delete;

    // The channel is busy (DCD on).
    void SetBusy(bool busy);
    // Bytes from the air to the station.
    void AirSend(const std::string& bytes);

    // Records (copies).
    std::vector<KeyChange> KeyChanges();
    std::vector<Transmission> Transmissions();
    std::string Sent();  // every character that went on the air
    size_t Lost();       // characters sent while not keyed
    bool Keyed();

    // Device.
    void OnAttach(FarEnd& f, Nanos t) override;
    void OnDetach(Nanos t) override;
    void OnByte(FarEnd& f, BYTE b, const LineSettings& sent, Nanos t) override;
    void OnLines(FarEnd& f, unsigned lines, unsigned changed, Nanos t) override;

private:
    std::recursive_mutex m_mu;  // after the line's lock
    FarEnd* m_far = nullptr;
    bool m_busy = false;
    bool m_keyed = false;
    Nanos m_keyedAt = 0;
    bool m_inTransmission = false;
    std::vector<KeyChange> m_keys;
    std::vector<Transmission> m_transmissions;
    std::string m_sent;
    size_t m_lost = 0;
};

}  // namespace sim
