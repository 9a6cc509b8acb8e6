// Simulated serial lines and the interface of the device simulators at their far end.
//
// A port mapped "sim:<line>" in the port map is one end of a simulated line; the other end is
// a device simulator, another port mapped to the same line (a cross-wired plug: TX to RX,
// RTS to CTS, DTR to DSR), or nothing (output is dropped, the lines read low). Every byte takes
// its real line time (start, data, parity and stop bits at the baud rate) on the platform clock.
//
// A device in another process reaches the line through its socket, which the process that has
// the line's port open serves (platform/serial/simwire.h; the far end's side is sim::RemoteLine
// of platform/sim/remoteline.h): there it is attached as any device here, one at a time.
//
// The line is a small discrete-event simulation: whatever touches it first moves it forward to
// the present, dispatching the due events in time order. A device therefore sees each event with
// its exact line time, whichever thread happens to move the line, and answers "at" that time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform_api.h"
#include "platform/kernel/types.h"

namespace sim {

// Times are nanoseconds on the platform clock (the virtual clock in tests).
using Nanos = int64_t;
constexpr Nanos kMs = 1000000;
constexpr Nanos kNever = INT64_MAX;

// Line settings as they are on the wire.
struct PLATFORM_API LineSettings {
    DWORD baud = 9600;
    BYTE dataBits = 8;               // 5..8
    BYTE parity = 0;                 // NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY
    BYTE stopBits = 0;               // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS

    // Start, data, parity and stop bits of one character.
    double BitsPerChar() const;
    // The time one character takes on the line.
    Nanos CharTime() const;
    bool operator==(const LineSettings& o) const {
        return baud == o.baud && dataBits == o.dataBits && parity == o.parity && stopBits == o.stopBits;
    }
    bool operator!=(const LineSettings& o) const { return !(*this == o); }
};

// Line bits. The station drives DTR and RTS; a device drives CTS, DSR, DCD and RI.
enum : unsigned {
    kDtr = 0x01,
    kRts = 0x02,
    kCts = 0x04,
    kDsr = 0x08,
    kDcd = 0x10,
    kRi = 0x20,
    kDeviceLines = kCts | kDsr | kDcd | kRi,
};

// Receive errors of one character (what the receiving UART reports).
enum : unsigned {
    kParityError = 0x1,
    kFramingError = 0x2,
    kOverrunError = 0x4,
};

// What a receiver set to `to` reads from a character sent as `b` with the settings `from`:
// the bits are laid out as the sender's frame (idle line after it) and read back with the
// receiver's frame. A different baud rate gives a framing error. Answers the byte (data bits
// only) and sets `errors` (kParityError, kFramingError).
PLATFORM_API BYTE Reframe(BYTE b, const LineSettings& from, const LineSettings& to, unsigned& errors);

// The parity bit (0 or 1) of the low `dataBits` bits of b for a parity code.
PLATFORM_API int ParityBit(BYTE b, BYTE dataBits, BYTE parity);

class Device;

// The far end of a line, as a device simulator acts on it. Every call is made at the line's
// present time: inside a handler that is the event's time, elsewhere the clock's now (the line
// is moved forward first). The methods lock the line; they may be called from any thread and
// from inside the handlers.
//
// The line's lock guards the device's own state too: the handlers run under it, and code on
// other threads that touches the device's state takes Lock() first (a device lock of its own,
// taken both in handlers and around FarEnd calls, would deadlock against the line).
class FarEnd {
public:
    virtual ~FarEnd() = default;

    // The line's lock (recursive).
    virtual std::recursive_mutex& Lock() = 0;

    // The line's present time.
    virtual Nanos Now() = 0;

    // Queues bytes on the device's transmitter; each takes its line time with the device's
    // settings (those of the station unless fixed with SetSettings). `errors` marks every byte
    // of this call with receive errors at the station (kParityError, kFramingError,
    // kOverrunError).
    virtual void Send(const void* data, size_t n, unsigned errors = 0) = 0;
    void Send(const std::string& text) { Send(text.data(), text.size()); }
    // Queues a break of the given length on the transmitter (after the bytes before it).
    virtual void SendBreak(Nanos length) = 0;
    // Bytes queued and not yet sent.
    virtual size_t Pending() = 0;
    // Drops the bytes queued and not yet begun.
    virtual void DropPending() = 0;

    // Sets and clears CTS, DSR, DCD and RI (other bits are ignored).
    virtual void SetLines(unsigned set, unsigned clear) = 0;
    // The lines as the device sees them: the station's DTR and RTS, and its own outputs.
    virtual unsigned Lines() = 0;
    // Whether the station holds a break on the line now.
    virtual bool StationBreak() = 0;

    // The station's line settings, and the device's own for its transmitter.
    virtual LineSettings StationSettings() = 0;
    // Fixes the device's transmit settings; until then it follows the station's.
    virtual void SetSettings(const LineSettings& s) = 0;
    virtual void FollowStation() = 0;

    // The UART mode the board set on the port (1 RS-232, 3 SDI-12 transmit, 4 RS-485, ...).
    virtual int UartMode() = 0;
    // Whether the station has the port open.
    virtual bool PortOpen() = 0;

    // One timer per device: OnTimer at line time t (replaces an earlier one); kNever cancels.
    virtual void WakeAt(Nanos t) = 0;
};

// A device simulator. The handlers run under the line's lock, in line-time order, on whichever
// thread moves the line forward; `t` is the event's line time. They must not block or wait;
// they act through the FarEnd they are given.
class Device {
public:
    virtual ~Device() = default;
    virtual void OnAttach(FarEnd&, Nanos) {}
    virtual void OnDetach(Nanos) {}
    // A character from the station has arrived whole. `sent` are the station's settings; a
    // device with settings of its own reads it with Reframe.
    virtual void OnByte(FarEnd&, BYTE, const LineSettings& /*sent*/, Nanos) {}
    // The station's DTR or RTS changed (`changed` has the bits that did).
    virtual void OnLines(FarEnd&, unsigned /*lines*/, unsigned /*changed*/, Nanos) {}
    // The station began (on) or ended (off) a break.
    virtual void OnBreak(FarEnd&, bool /*on*/, Nanos) {}
    virtual void OnSettings(FarEnd&, const LineSettings&, Nanos) {}
    virtual void OnUartMode(FarEnd&, int /*mode*/, Nanos) {}
    // The station opened or closed the port.
    virtual void OnPortOpen(FarEnd&, bool /*open*/, Nanos) {}
    virtual void OnTimer(FarEnd&, Nanos) {}
};

// Attaches a device to the far end of the line with this name (the <line> of "sim:<line>"),
// in this process. False when the line is a cross-wired pair of two ports or already has a
// device (one attached through the line's socket included). While attached, a platform thread of the line moves it forward at each of its
// events, so the device acts on time (the virtual clock's RunFor waits for it like any
// platform thread). The device must outlive its attachment.
PLATFORM_API bool Attach(const std::string& line, Device* device);
// Attaches to the line that the port map gives a port ("COM2:"); false when the port is not
// mapped to a simulated line.
PLATFORM_API bool AttachToPort(const wchar_t* portName, Device* device);
// Not from inside a handler.
PLATFORM_API void Detach(Device* device);

// The line's name for a port of the port map ("" when the port is not simulated).
PLATFORM_API std::string LineOfPort(const wchar_t* portName);

}  // namespace sim
