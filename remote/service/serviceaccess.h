// The access gate of every station-protocol request that Remote serves: by opcode, the login's
// level and its rights bits (each bit denies: 1 the command line, 2 BXP data requests, 4 logins
// over TCP/IP, 8 the front panel and screen).
#pragma once
#include "platform/kernel/types.h"

enum : DWORD {
    RIGHT_NO_COMMAND_LINE = 1,
    RIGHT_NO_BXP = 2,
    RIGHT_NO_TCPIP = 4,
    RIGHT_NO_UI = 8,
};

// Level 1 (Setup) or a custom group of 12 or more.
inline bool IsSetupLevel(int level) { return level == 1 || level >= 12; }

// Whether the request may be served.
bool CheckServiceAccess(unsigned int opcode, int level, DWORD rights);
