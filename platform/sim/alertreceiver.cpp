/*
 * Decodes what arrives at the simulated receiver. Each character from the line is reframed to the
 * receiver's own settings, added to the full record of what was read, and gathered four at a time
 * into reports. A framing error or a long pause throws away a partly gathered report and counts it
 * as a fragment. Every accessor and every device callback that touches the records takes m_mu, so
 * the records can be read from another thread while characters arrive.
 */
#include "platform/sim/alertreceiver.h"

namespace sim {

// Only the baud rate can be changed; the rest is fixed at 8 data bits, parity code 0 and stop-bit
// code 0.
LineSettings AlertReceiver::Own() const {
    LineSettings s;
    s.baud = m_baud;
    s.dataBits = 8;
    s.parity = 0;
    s.stopBits = 0;
    return s;
}

void AlertReceiver::SetBaud(DWORD baud) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_baud = baud;
}

std::vector<AlertReceiver::Report> AlertReceiver::Reports() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_reports;
}

std::string AlertReceiver::Received() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_received;
}

size_t AlertReceiver::Fragments() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_fragments;
}

size_t AlertReceiver::FramingErrors() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_framingErrors;
}

void AlertReceiver::OnAttach(FarEnd& f, Nanos) { f.SetLines(kCts | kDsr, kDcd | kRi); }

void AlertReceiver::OnDetach(Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    DropPartial();
}

void AlertReceiver::DropPartial() {
    if (m_partial.empty()) return;
    ++m_fragments;
    m_partial.clear();
}

void AlertReceiver::OnByte(FarEnd&, BYTE raw, const LineSettings& sent, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    const LineSettings own = Own();
    unsigned errors = 0;
    // errors receives the error bits for reading the station's byte at the receiver's own
    // settings; only kFramingError is acted on below.
    const BYTE b = Reframe(raw, sent, own, errors);
    m_received += static_cast<char>(b);
    // A report's characters follow one another; a longer pause ends what was gathered.
    if (!m_partial.empty() && t - m_lastAt > 3 * own.CharTime()) DropPartial();
    // The time is kept even for a bad character, so the pause test always measures from the latest
    // character of any kind.
    m_lastAt = t;
    if (errors & kFramingError) {
        ++m_framingErrors;
        DropPartial();
        return;
    }
    // A report's time is set one character time before its first byte's t.
    if (m_partial.empty()) m_partialAt = t - own.CharTime();
    m_partial += static_cast<char>(b);
    if (m_partial.size() < 4) return;
    Report r;
    const auto byte = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(m_partial[i])); };
    // Both words are little-endian: the bytes 34 12 78 56 give id 0x1234 and value 0x5678.
    r.id = byte(0) | (byte(1) << 8);
    r.value = byte(2) | (byte(3) << 8);
    r.bytes = m_partial;
    r.at = m_partialAt;
    m_reports.push_back(r);
    // Clearing starts the next report fresh, so a fifth byte never joins this one.
    m_partial.clear();
}

}  // namespace sim
