// The station-command bridge: a Basic program runs one of the station's command-line commands
// (info, show, get, set, ...) through the main program's local BXP server, as the user "Basic",
// and gets the command's reply text.
#pragma once
#include "basic_api.h"
#include "platform/text/strings.h"

class TBXPData;

// The command words, by their index in the request.
constexpr int BASIC_STATION_COMMANDS = 12;
extern BASIC_API const wchar_t* const g_BasicStationCommands[BASIC_STATION_COMMANDS];

// Splits a command line into its word (lower case) and its arguments (trimmed): a word in double
// quotes ends at the next quote, and its arguments start after the space that follows it (none
// without that space; an empty word without a closing quote); otherwise the word ends at the
// first space. The word's index in the command table, or -1.
BASIC_API int SplitStationCommand(const CString& line, CString& word, CString& arguments);

// Appends the text of every command-line data field (130) of one reply message, up to the first
// field that is neither a data field nor a file name (129); true when such a field ended it.
BASIC_API bool AppendStationReply(TBXPData& message, CString& reply);

// Runs the command line on the local BXP server ("localhost", BXP_PORT): false when its word is
// no command; otherwise true, with the reply text collected, and error 30 when the server could
// not be reached or the exchange broke off (the reply holds what came before).
BASIC_API bool RunStationCommand(const CString& line, CString& reply, int& error);
