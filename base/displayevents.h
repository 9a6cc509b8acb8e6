// The front panel's 16-bit event codes, shared by every library whose callbacks or menus answer
// them (the base library carries them because every library links it). Besides the named ones:
// 0 wakes a reader without a key, 1024 a storage-card change, 2048 the display taken or
// released, 4096 display on, 8192 a terminal redraw, 0xFF00 plus a printable character a typed
// character (0xFF08 backspace, 0xFF7F delete). The port registry's device kinds answer SET when
// they took or let go of a port and CANCEL when they refused.
#pragma once

enum EDisplayEvents : unsigned short {
    LEFT = 1,
    RIGHT = 2,
    UP = 4,
    DOWN = 8,
    SET = 16,
    CANCEL = 32,
    TIMEOUT = 256,
    APPSHUTDOWN = 512,
};
