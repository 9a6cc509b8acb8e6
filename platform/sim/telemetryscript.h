// The script of the device-simulator program's telemetry devices (zavo-devsim transmitter,
// cellular, sbd and alert): a small text file, one command a line, read again when it changes.
//
//     # a comment; blank lines are skipped
//     transmitter:  status <text>      the status text (opcode 4)
//                   delay <ms>         the time before each reply (0-60000)
//     cellular:     signal <rssi>      +CSQ's signal (0-99)
//                   sms <from> <text>  a message arrives from the number (an action)
//                   ring               a call rings (an action)
//     sbd:          signal <n>         +CSQ's signal (0-5)
//                   session <ms>       the time a session takes (0-600000)
//                   mt <text>          a message waits at the gateway (an action; 1-270 bytes)
//                   ring               a ring alert (an action)
//     alert:        baud <n>           the receiver's speed: 300, 1200 or 2400
//
// Settings apply at every reading; an action is carried out once, when it is new to the file.
#pragma once
#include <string>
#include <vector>

#include "devicesim_api.h"

namespace sim {

struct TelemetryCommand {
    std::string word;   // the command
    std::string from;   // sms: the sender
    std::string text;   // status, sms, mt: the text
    long long number = 0;  // delay, signal, session, baud
    bool action = false;   // sms, mt, ring
};

// The simulator kinds the scripts are for.
DEVICESIM_API bool IsTelemetryKind(const std::string& kind);
// Reads the script for the kind; false with the reason, naming the line, for a command the
// kind does not know or a value out of range (nothing is read then).
DEVICESIM_API bool ParseTelemetryScript(const std::string& kind, const std::string& text,
                                        std::vector<TelemetryCommand>& commands, std::string& error);

}  // namespace sim
