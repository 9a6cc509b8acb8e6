// A device simulator at the far end of a station's simulated line, from another process: the
// device is driven through the line's socket (platform/serial/simwire.h), served by the station
// process that has the line's port open.
//
// The device sees what it would see attached in-process: each character from the station with
// its line time and settings, DTR/RTS, breaks, settings, UART mode, the port opening and
// closing; what it sends is timed on the station's line. Times are the host's monotonic clock
// (a virtual clock does not cross processes). Events of the two directions are ordered by their
// arrival, so they may cross within the socket's latency. Pending() is an estimate from the
// line time of what was sent.
//
// The attachment outlives the station: until Stop, the connection is made whenever the station
// serves the line, and made again after the port closed or the station went away; meanwhile the
// device sees the port closed and its output is dropped, as on a line with no port open.
#pragma once
#include <memory>
#include <string>

#include "devicesim_api.h"
#include "platform/serial/simline.h"

namespace sim {

class DEVICESIM_API RemoteLine {
public:
    // The line's name (the <line> of "sim:<line>") under this process's root ($ZAVO_ROOT).
    RemoteLine(std::string line, Device* device);
    ~RemoteLine();
    RemoteLine(const RemoteLine&) = delete;
    RemoteLine& operator=(const RemoteLine&) = delete;

    // Attaches the device (OnAttach now) and starts connecting. False when the line's name
    // cannot have a socket or the device is missing.
    bool Start();
    // Detaches the device (OnDetach) and hangs up: the station's line is as if never attached.
    void Stop();

    // Whether the station has the device on its line now.
    bool Connected();
    // How many times the station has taken the device so far.
    unsigned Attachments();
    // Waits (real time) until the station has taken the device `count` times in all.
    bool WaitAttachments(unsigned count, int timeoutMs);
    // The last refusal ("" when none): "busy" (the line has another far end) or "version".
    std::string LastRefusal();

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace sim
