// A simulated ALERT radio receiver at the far end of a simulated serial line ("sim:<line>"): the
// radio modem and the base station's decoder in one. It listens at its own baud rate (300, 1200
// or 2400, 8N1), cuts what arrives into 4-byte reports (the ID and the value, each a 16-bit
// little-endian word) and records each with its time.
//
//   - A character read with a framing error (the station at another speed) spoils the report it
//     falls in; the bytes gathered so far are dropped as a fragment.
//   - A pause of more than two character times in the middle of a report ends it as a fragment
//     too, so a report cut short or broken up by another writer shows.
// CTS and DSR are on while the receiver is attached.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_api.h"
#include "platform/serial/simline.h"

namespace sim {

class DEVICESIM_API AlertReceiver : public Device {
public:
    struct Report {
        int id = 0;         // bytes 0 and 1
        int value = 0;      // bytes 2 and 3
        std::string bytes;  // the four bytes as read
        Nanos at = 0;       // the line time of the report's first character
    };

    explicit AlertReceiver(DWORD baud = 1200) : m_baud(baud) {}
    AlertReceiver(const AlertReceiver&) = delete;
    AlertReceiver& operator=(const AlertReceiver&) = delete;

    void SetBaud(DWORD baud);

    // Records (copies).
    std::vector<Report> Reports();
    std::string Received();  // every character as read, in order
    size_t Fragments();      // reports dropped unfinished
    size_t FramingErrors();  // characters read with a framing error

    // Device.
    void OnAttach(FarEnd& f, Nanos t) override;
    void OnDetach(Nanos t) override;
    void OnByte(FarEnd& f, BYTE b, const LineSettings& sent, Nanos t) override;

private:
    LineSettings Own() const;
    void DropPartial();

    std::recursive_mutex m_mu;  // after the line's lock
    DWORD m_baud;
    std::string m_partial;
    Nanos m_partialAt = 0;
    Nanos m_lastAt = 0;
    std::vector<Report> m_reports;
    std::string m_received;
    size_t m_fragments = 0;
    size_t m_framingErrors = 0;
};

}  // namespace sim
