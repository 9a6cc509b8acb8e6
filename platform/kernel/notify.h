// Station notifications: named events that the platform sets when the station clock is set
// (time change) or a storage card comes or goes (device change). Registrations are kept per
// station root with their process; those of processes that have ended are dropped.
#pragma once
#include "platform_api.h"
#include "platform/kernel/types.h"

constexpr LONG NOTIFICATION_EVENT_NONE = 0;
constexpr LONG NOTIFICATION_EVENT_TIME_CHANGE = 1;
constexpr LONG NOTIFICATION_EVENT_DEVICE_CHANGE = 7;

// app is "\\.\Notifications\NamedEvents\" followed by an event name (any other form fails with
// 50). A notification sets that named event in whichever process holds it; NONE cancels this
// process's registrations of the name.
PLATFORM_API BOOL CeRunAppAtEvent(LPCTSTR app, LONG whichEvent);

// Sets every event registered in the station for the notification.
PLATFORM_API void FireStationNotification(LONG whichEvent);

// Test hook: behave as if the host clock had been stepped (registered time-change events of
// this process are set, as by the host-step watcher).
PLATFORM_API void TestHostClockStep();
