// The command get of the text command line: lists the entries of a data log as text or as
// comma-separated lines, limited by time, by sensor name and to bad readings, forward or backward,
// in acknowledged chunks of about a kilobyte. The connection keeps the log and its cursor, so a get
// without a start point goes on where the previous one stopped.
#pragma once
#include "base/values/ttime.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"

class LOGCURSOR;
class TLocalBXPConnection;
class TSocket;

// Runs get with the argument text (the rest of the user's line) on the connection's socket.
void RunGetCommand(TLocalBXPConnection& connection, TSocket& socket, const CString& argument, const CString& user);

// A time given with /S or /E: "[prefix]month-day[-year [hour[:minute[:second]]]]". The prefix "<"
// or ">" skips every entry stamped at that time, "+" or "-" only one. Unreadable or impossible
// times count as not given.
struct TLogTimeOption {
    bool given = false;
    TTime time;
    int skip = 0;
};
TLogTimeOption ParseLogTime(const CString& options, const wchar_t* key);

// What the argument of get asks for (the argument in capitals).
struct TGetOptions {
    CString logName;   // after /F; empty when not given
    CString patterns;  // the sensor names before the options
    TLogTimeOption startTime, endTime;
    bool invert = false, reverse = false, bad = false, csv = false, oldest = false, newest = false;
    bool hour = false, today = false, yesterday = false, week = false, month = false, year = false;
    bool HasStartPoint() const { return hour || today || yesterday || week || month || year; }
};
TGetOptions ParseGetOptions(const CString& argument);
// The start point of /HOUR, /TODAY, /YESTERDAY, /WEEK, /MONTH or /YEAR, from the base time.
TTime GetStartPoint(const TGetOptions& options, const TTime& base);

// "month/day/year hour:minute:second", with a comma between date and time for CSV.
CString FormatLogTime(LONGLONG time, bool csv);
// The log name without its folder and extension.
CString LogTitle(const CString& logName);
// station_title_yyyy-mm-dd.txt, without the title part for a log titled BXP.
CString LogListingFileName(const CString& station, const CString& title, const TTime& first);

// One chunk of the listing from where the cursor stands: about a kilobyte of lines, or what two
// seconds found. done tells that the listing ended (range left, log end, log closed, or nothing
// found for 55 seconds). firstTime receives the time of the first entry listed (haveFirst).
struct TLogChunkRequest {
    LONGLONG start = 0, end = 0;
    CString patterns;
    bool invert = false, bad = false, reverse = false, csv = false;
};
CString BuildLogChunk(LOGCURSOR& cursor, const TLogChunkRequest& request, LONGLONG& firstTime, bool& haveFirst,
                      bool& done);
