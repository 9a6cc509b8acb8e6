// Module path and version, the last system error as text, and whether offline setup is on.
#pragma once
#include "platform/strings.h"
#include "platform/types.h"

// The calling thread's last system error as text: the system's message for the code (line
// ends included), or the code in decimal when there is none.
CString GetLastErrorMsg();

// Offline setup is not offered on this station.
bool OfflineSetupIsActive();
