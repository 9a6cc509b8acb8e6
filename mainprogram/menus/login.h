// The front panel's login: the prompt that chooses a user and checks the password, the prompt
// that asks for a user of group Setup, and the setup-rights gate that every action of the main
// program's menus that changes the station passes first. Also the one-off item message the menus
// share. Everything here runs on the front-panel thread.
#pragma once
#include "base/services/displayevents.h"
#include "platform/text/strings.h"

// A recent login over the station protocol stands for a front-panel login this long.
constexpr unsigned long REMOTE_LOGIN_GRACE_MS = 599999;

// SET when a user was logged in; CANCEL when there are no users or the password was wrong;
// otherwise the event that ended the prompt. A recent remote login counts only while a terminal
// session owns the display: at the keypad the prompt is always shown.
EDisplayEvents PromptLogin();
// PromptLogin among the users of group Setup only.
EDisplayEvents PromptSetupLogin();
// 0 when the current user may change the station (its group is Setup, or nobody is of group
// Setup); otherwise the answer of PromptSetupLogin.
EDisplayEvents SetupRightsGate();
// The gate's answer lets the action go on.
inline bool GatePassed(EDisplayEvents gate) { return gate == EDisplayEvents(0) || gate == SET; }
// 256, 512 and 2048 unchanged, anything else 0: the menus close only on those.
EDisplayEvents MenuAnswer(EDisplayEvents event);

// Shows the two lines (line 2 may be empty) with the hint flashing every 4000 ms until an event;
// answers the event.
EDisplayEvents ShowItemMessage(const CString& line1, const CString& line2, const CString& hint);
