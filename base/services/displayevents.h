// The front panel's 16-bit event codes (the named ones). The front panel owns them: Dorsel's
// frontpanel/displayevents.h adds the other codes and the rules of its queue. They stay in the
// base library because the port registry (Coms), which may not link the front panel, answers
// them too: its device kinds answer SET when they took or let go of a port and CANCEL when they
// refused.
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
