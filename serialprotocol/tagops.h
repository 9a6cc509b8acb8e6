// TTagOps: the engine's ways to other stations' tags. A GetTag input reads one value, a SendTime
// measurement sets a station's clock, and a tag value can be written. The target is a port
// selector: -1 the station's own current-data tags, -2 another station on the network over a
// pooled telnet connection, 0 to 8 a station beyond the serial port COM1: .. COM9: reached
// through that port's handler.
//
// The operations run on the engine's measurement threads, several at once. A port's handler is
// held by reference for the length of one operation, so a manager restart meanwhile frees it
// only afterwards.
#pragma once
#include "halvet_api.h"
#include "platform/text/strings.h"

class CSensorData;

class HALVET_API TTagOps {
public:
    static constexpr int PortLocal = -1;
    static constexpr int PortNetwork = -2;

    TTagOps() = default;
    TTagOps(const TTagOps&) = default;
    TTagOps& operator=(const TTagOps&) = default;
    virtual ~TTagOps() = default;

    // The value of tag ("Stage" or "Stage:2") into reading; path is the network address (-2) or
    // the station's name on the serial line (0..8).
    static bool GetTag(CSensorData& reading, int port, CString path, CString tag, int ipPort, CString user,
                       CString password);
    // The current time (UTC) to the station addressed.
    static bool SendTime(int port, CString path, int ipPort, CString user, CString password);
    // A good reading's value to the tag; a reading that is not good sends nothing.
    static bool SendTag(const CSensorData& reading, int port, CString path, CString tag, int ipPort, CString user,
                        CString password);
};
