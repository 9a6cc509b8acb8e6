/*
 * Implements the simulated half-duplex radio as a Device. The line's far end drives it through
 * OnAttach, OnLines and OnByte. The test drives it through SetBusy and AirSend and reads copies of
 * the records. SetBusy and AirSend take the line's lock before m_mu, the order the header's field
 * comment names. OnLines records key changes and ends the open transmission, and OnByte starts a
 * Transmission on the first character after keying.
 */
#include "platform/sim/radio.h"

namespace sim {

void Radio::SetBusy(bool busy) {
    if (!m_far) {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_busy = busy;
        return;
    }
    // m_far was read without a lock, so it is checked again under both locks in case OnDetach
    // cleared it meanwhile.
    std::lock_guard<std::recursive_mutex> line(m_far->Lock());
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_busy = busy;
    // Busy gives SetLines(kDcd, 0) and idle gives SetLines(0, kDcd).
    if (m_far) m_far->SetLines(busy ? unsigned(kDcd) : 0u, busy ? 0u : unsigned(kDcd));
}

void Radio::AirSend(const std::string& bytes) {
    if (!m_far) return;
    std::lock_guard<std::recursive_mutex> line(m_far->Lock());
    if (m_far) m_far->Send(bytes);
}

std::vector<Radio::KeyChange> Radio::KeyChanges() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_keys;
}

std::vector<Radio::Transmission> Radio::Transmissions() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_transmissions;
}

std::string Radio::Sent() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_sent;
}

size_t Radio::Lost() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_lost;
}

bool Radio::Keyed() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_keyed;
}

void Radio::OnAttach(FarEnd& f, Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = &f;
    // A SetBusy made before the attach takes effect here.
    f.SetLines(kCts | kDsr | (m_busy ? unsigned(kDcd) : 0u), m_busy ? 0u : unsigned(kDcd));
    // The initial key state comes from DTR/RTS and is not recorded as a KeyChange.
    m_keyed = (f.Lines() & (kRts | kDtr)) != 0;
}

void Radio::OnDetach(Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = nullptr;
}

void Radio::OnLines(FarEnd&, unsigned lines, unsigned changed, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (!(changed & (kRts | kDtr))) return;
    const bool keyed = (lines & (kRts | kDtr)) != 0;
    // RTS dropping while DTR stays up changes nothing, so no record is made.
    if (keyed == m_keyed) return;
    m_keyed = keyed;
    m_keys.push_back(KeyChange{keyed, t});
    if (keyed) m_keyedAt = t;
    // The next character after any key change starts a new Transmission.
    m_inTransmission = false;
}

void Radio::OnByte(FarEnd&, BYTE b, const LineSettings&, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (!m_keyed) {
        ++m_lost;
        return;
    }
    if (!m_inTransmission) {
        m_inTransmission = true;
        Transmission tx;
        tx.keyedAt = m_keyedAt;
        // The first character's arrival (whole) stands for the start of the transmission.
        tx.firstByteAt = t;
        tx.busy = m_busy;
        m_transmissions.push_back(tx);
    }
    m_transmissions.back().bytes += static_cast<char>(b);
    m_sent += static_cast<char>(b);
}

}  // namespace sim
