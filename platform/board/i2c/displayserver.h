// The simulated display module reached from outside the station: the process that has the I2C
// port open (the main program) serves its keypad and screen on the stream socket
// .station/display of its root, so that a person or a test can press keys and read the 2x20
// screen as the front panel shows it (zavo-devsim display ...).
//
// One request a connection, one line of text, answered and closed:
//     keys <key> [<key> ...]   presses the keys on display module 1 in order: UP, DOWN, LEFT,
//                              RIGHT, SET, CANCEL (any case), or one printable character
//                              (digits, letters) sent as its own code. Answer "OK", or
//                              "ERROR <why>" (an unknown key: none is pressed).
//     screen                   "ON" or "OFF", then the two rows of the screen, 20 characters
//                              each, as UTF-8 lines.
// Only a peer of the station's own user is served.
#pragma once
#include <string>
#include <vector>

#include "platform_api.h"
#include "platform/kernel/types.h"

namespace i2csim {

// Starts the server once per process (the first opening of the I2C port does).
PLATFORM_API void ServeDisplay();

// The module's code of a key name ("SET" -> '*'), or -1 for a name that is no key.
PLATFORM_API int DisplayKeyCode(const std::string& name);

// The answer to one request line, as the server gives it (also for tests in the process).
PLATFORM_API std::string AnswerDisplayRequest(const std::string& request);

// The client: sends the request to the station of this process's root; false with the reason
// in answer when no station serves its display.
PLATFORM_API bool DisplayRequest(const std::string& request, std::string& answer);

}  // namespace i2csim
