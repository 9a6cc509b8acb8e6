// The passwords of the built-in accounts, read afresh at every login: the console account of
// the serial lines and the internal accounts that the cellular and Iridium libraries use over
// the loopback interface. They are string values under HKLM\SYSTEM\BRENIK in the registry store
// (owner-only). A missing console password means "4127". The internal ones are a random secret
// of this station, made at the first start when the value is missing, so no station shares
// them; nothing outside the station needs them.
#pragma once
#include "utils_api.h"
#include "platform/text/strings.h"

enum class EInternalLogin {
    Console,   // ConsolePassword
    Iridium,   // IridiumLoginPassword
    Cellular,  // CellularLoginPassword
};

// The password of the account; never written to a report line, the debug output or a trace.
UTILS_API CString GetInternalLoginPassword(EInternalLogin account);
