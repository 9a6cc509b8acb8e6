// The command get of the text command line: lists the entries of a data log as text or as
// comma-separated lines, limited by time, by sensor name and to bad readings, forward or backward,
// in acknowledged chunks of about a kilobyte. The connection keeps the log and its cursor, so a get
// without a start point goes on where the previous one stopped.
#pragma once
#include "base/ttime.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"

class TLocalBXPConnection;
class TSocket;

// Runs get with the argument text (the rest of the user's line) on the connection's socket.
void RunGetCommand(TLocalBXPConnection& connection, TSocket& socket, const CString& argument, const CString& user);
