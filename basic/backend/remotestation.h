// How Basic's remote-station built-ins name the other station and its tags: the destination (a
// line served by the remote communications program, or a telnet host with an optional login)
// and the tag list.
#pragma once
#include <string>
#include <vector>

#include "basic_api.h"
#include "basic/backend/value.h"
#include "platform/text/strings.h"

// A number: the com-port number of a served line. A String: host[:port][,user[,password]],
// the port 23 without a ':'.
struct BASIC_API TBasicDestination {
    bool telnet = false;
    int comPort = 0;
    CString host;
    int port = 23;
    CString user;
    CString password;
};
BASIC_API TBasicDestination BasicParseDestination(const TBasicValue& destination);

// A negative result of the telnet client functions as its error: -1 to -7 give 42 to 36 (the
// code plus 43); anything below 30.
BASIC_API int BasicTelnetError(int code);

// One tag of a tag list with its indexes, counted from 1 as written.
struct TBasicTagItem {
    std::string name;
    int first = 1;
    int last = 1;
    int Count() const { return last - first + 1; }
};
// Items separated by commas: a name, name:index or name:first-last; an item without index
// takes defaultIndex. False for an item whose indexes do not fit the request's bytes (1 to 256,
// at most 255 of them, first not after last).
BASIC_API bool BasicParseTagList(const std::string& list, int defaultIndex, std::vector<TBasicTagItem>& items);
