/*
 * Implements the text command get. The argument is parsed into a TGetOptions. RunGetCommand then
 * chooses the log and where its cursor starts, and calls BuildLogChunk repeatedly, sending each
 * chunk over the socket until one reports done. The cursor is kept in the connection and reused
 * while the log name stays the same, so a get without a start point continues from where the
 * previous get left the cursor. The first chunk goes out with a header and a listing file name
 * built from the station, the log title and the first listed entry's date. Parsing, formatting and
 * start-point arithmetic are free functions that serve this flow.
 */
#include "mainprogram/core/loglisting.h"

#include "logs/logfile/logcursor.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/core/localbxpserver.h"
#include "mainprogram/core/textformat.h"
#include "platform/kernel/clock.h"
#include "setup/sensordata.h"
#include "setup/station.h"

namespace {

// A chunk ends once it holds more than this many characters, so it can go past the limit by one
// line.
constexpr int kChunkChars = 1024;
// Milliseconds after which a chunk that has any text goes out even if it is short, so slow
// filtered scans still deliver lines.
constexpr DWORD kChunkWaitMs = 2000;
// Milliseconds spent finding nothing, after which the listing is given up.
constexpr DWORD kGiveUpMs = 55000;
// A skip count large enough to pass every entry stamped at the searched time.
constexpr int kSkipAll = 1000000;
// One day in TTime ticks, which are milliseconds here.
constexpr LONGLONG kDayMs = 86400000;

bool IsDigit(wchar_t ch) { return ch >= L'0' && ch <= L'9'; }

// One "%d" of the time pattern: white space, an optional sign, digits. Large numbers are held at
// a bound (they make an impossible time anyway).
bool ReadNumber(const CString& text, int& pos, int& value) {
    while (pos < text.GetLength() && (text[pos] == L' ' || text[pos] == L'\t')) ++pos;
    int p = pos;
    bool negative = false;
    if (p < text.GetLength() && (text[p] == L'-' || text[p] == L'+')) {
        negative = text[p] == L'-';
        ++p;
    }
    // On failure, pos has already moved past the white space but not past the sign.
    if (p >= text.GetLength() || !IsDigit(text[p])) return false;
    long long n = 0;
    while (p < text.GetLength() && IsDigit(text[p])) {
        // Digits past the bound are still consumed, so pos ends after the whole number; for
        // example "-0012" gives -12.
        if (n < 1000000000) n = n * 10 + (text[p] - L'0');
        ++p;
    }
    value = static_cast<int>(negative ? -n : n);
    pos = p;
    return true;
}

bool ReadLiteral(const CString& text, int& pos, wchar_t ch) {
    if (pos < text.GetLength() && text[pos] == ch) {
        ++pos;
        return true;
    }
    return false;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12; ParseLogTime checks it before calling.
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

bool Contains(const CString& text, const wchar_t* what) { return text.Find(what) >= 0; }

// The /F name: after spaces, up to the next space or within double or single quotes.
CString ReadLogName(const CString& options) {
    // The options are in capitals, so the name returned is capitalised.
    const int at = options.Find(L"/F");
    if (at < 0) return CString();
    int pos = at + 2;
    while (pos < options.GetLength() && options[pos] == L' ') ++pos;
    if (pos >= options.GetLength()) return CString();
    const wchar_t quote = options[pos];
    if (quote == L'"' || quote == L'\'') {
        int close = options.Find(quote, pos + 1);
        // An unclosed quote runs the name to the end of the options.
        if (close < 0) close = options.GetLength();
        return options.Mid(pos + 1, close - pos - 1);
    }
    int end = options.Find(L' ', pos);
    if (end < 0) end = options.GetLength();
    return options.Mid(pos, end - pos);
}

bool BadNote(const wchar_t* text) {
    const CString t(text);
    // These markers make a note count as bad; only /BAD uses this.
    return Contains(t, L"(Err)") || Contains(t, L"(Wrn)") || Contains(t, L"(Fatal)");
}

// Moves the cursor to the last of the entries stamped at the time (it stands on the first).
void ToLastAt(LOGCURSOR& cursor, LONGLONG time) {
    while (cursor.ReadTimeSec() == time) {
        // A failed move ends the walk.
        if (!cursor.MoveNext()) return;
        if (cursor.ReadTimeSec() != time) {
            cursor.MovePrev();
            return;
        }
    }
}

}  // namespace

// The key is found by a plain substring search. The fields follow after spaces and an optional
// one-character prefix.
TLogTimeOption ParseLogTime(const CString& options, const wchar_t* key) {
    TLogTimeOption result;
    const int at = options.Find(key);
    if (at < 0) return result;
    int pos = at + static_cast<int>(wcslen(key));
    while (pos < options.GetLength() && options[pos] == L' ') ++pos;
    int skip = 0;
    // Any single non-digit here is taken as a prefix. Only these four set a skip; any other
    // character is passed over with skip 0.
    if (pos < options.GetLength() && !IsDigit(options[pos])) {
        const wchar_t prefix = options[pos++];
        if (prefix == L'<' || prefix == L'>')
            skip = kSkipAll;
        else if (prefix == L'+' || prefix == L'-')
            skip = 1;
    }
    // month-day-year hour:minute:second, as far as it goes.
    int f[6] = {1, 1, 2000, 0, 0, 0};
    const wchar_t separators[6] = {0, L'-', L'-', L' ', L':', L':'};
    // Example: ">3-15-24 8:30" reads five fields (month 3, day 15, year 24, hour 8, minute 30),
    // and the literal ':' before the seconds is missing, so seconds stay 0 and skip is kSkipAll.
    int read = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (separators[i] == L' ') {
                // White space of the pattern matches any amount of it, none included.
                while (pos < options.GetLength() && (options[pos] == L' ' || options[pos] == L'\t')) ++pos;
            } else if (!ReadLiteral(options, pos, separators[i])) {
                break;
            }
        }
        if (!ReadNumber(options, pos, f[i])) break;
        ++read;
    }
    // At least month and day are needed. A missing year stays 2000 and missing time fields stay 0.
    if (read < 2) return result;
    int year = f[2];
    // Years 0 to 99 become 2000 to 2099; years 100 to 1600 fail the range check below.
    if (year >= 0 && year < 100) year += 2000;
    const int month = f[0], day = f[1], hour = f[3], minute = f[4], second = f[5];
    // Impossible values leave given false, so the option counts as absent.
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return result;
    result.given = true;
    result.time = TTime(year, month, day, hour, minute, second, 0);
    result.skip = skip;
    return result;
}

TGetOptions ParseGetOptions(const CString& argument) {
    CString text = argument;
    // Everything is matched in capitals, so option keys and /F names are case-insensitive and the
    // log name comes back capitalised. Each key is found as a substring anywhere in the options.
    text.MakeUpper();
    TGetOptions o;
    o.patterns = BuildNamePatterns(text);
    const CString options = text.Mid(FindOptions(text));
    o.logName = ReadLogName(options);
    o.startTime = ParseLogTime(options, L"/S");
    o.endTime = ParseLogTime(options, L"/E");
    o.invert = Contains(options, L"/INVERT");
    o.reverse = Contains(options, L"/REVERSE");
    o.bad = Contains(options, L"/BAD");
    o.csv = Contains(options, L"/CSV");
    o.oldest = Contains(options, L"/OLDEST");
    o.newest = Contains(options, L"/NEWEST");
    o.hour = Contains(options, L"/HOUR");
    o.today = Contains(options, L"/TODAY");
    o.yesterday = Contains(options, L"/YESTERDAY");
    o.week = Contains(options, L"/WEEK");
    o.month = Contains(options, L"/MONTH");
    o.year = Contains(options, L"/YEAR");
    return o;
}

TTime GetStartPoint(const TGetOptions& o, const TTime& base) {
    // base is truncated: /YEAR goes to January 1, /MONTH to day 1, otherwise base's own day. The
    // time becomes midnight, or the start of base's hour with /HOUR.
    TTime point(base.GetYear(), o.year ? 1 : base.GetMonth(), o.year || o.month ? 1 : base.GetDay(),
                o.hour ? base.GetHour() : 0, 0, 0, 0);
    if (o.week) {
        // Weekday 1 stays put, 0 steps back six days, and any other value steps back weekday - 1
        // days. For example, weekday 3 steps back 2 days. /WEEK wins over /YESTERDAY.
        const int weekday = point.GetDayOfWeek();
        point = TTime(point.GetTicks() - (weekday == 0 ? 6 : weekday - 1) * kDayMs);
    } else if (o.yesterday) {
        point = TTime(point.GetTicks() - kDayMs);
    }
    // /TODAY or /HOUR alone needs no step, because the truncated time is already the point.
    return point;
}

CString FormatLogTime(LONGLONG time, bool csv) {
    // Negative times print as time 0.
    const TTime t(time < 0 ? 0 : time);
    CString text;
    // %4d pads years below 1000 with spaces, not zeros.
    text.Format(L"%02d/%02d/%4d%s%02d:%02d:%02d", t.GetMonth(), t.GetDay(), t.GetYear(), csv ? L"," : L" ",
                t.GetHour(), t.GetMinute(), t.GetSecond());
    return text;
}

CString LogTitle(const CString& logName) {
    const int slash = logName.ReverseFind(L'\\');
    // "C:\LOGS\DATA.LOG" gives "DATA". A backslash at index 0 is kept, because only slash > 0
    // strips the folder.
    CString title = slash > 0 ? logName.Mid(slash + 1) : logName;
    const int dot = title.ReverseFind(L'.');
    if (dot >= 0) title.Truncate(dot);
    return title;
}

CString LogListingFileName(const CString& station, const CString& title, const TTime& first) {
    // Station "ST1" with title "DATA" gives ST1_DATA_ followed by the date; a title of "bxp" in
    // any case gives ST1_ followed by the date.
    const CString part = title.CompareNoCase(L"BXP") == 0 ? CString() : title + L"_";
    CString name;
    name.Format(L"%s_%s%4d-%02d-%02d.txt", station.GetString(), part.GetString(), first.GetYear(), first.GetMonth(),
                first.GetDay());
    return name;
}

CString BuildLogChunk(LOGCURSOR& cursor, const TLogChunkRequest& r, LONGLONG& firstTime, bool& haveFirst, bool& done) {
    CString text;
    done = false;
    // Each pass reads the entry under the cursor, decides whether it is listed, then moves. On
    // return the cursor stands on the first entry not yet examined, and the next call resumes
    // there. firstTime and haveFirst carry across calls.
    const DWORD t0 = GetTickCount();
    cursor.Sync();
    for (;;) {
        if (cursor.BeingClosed()) {
            text += L"Log file was removed.\r\n";
            done = true;
            return text;
        }
        LOGENTRY e;
        // A failed read still goes through the switch, but listed is false, so no line is made and
        // the range checks are skipped.
        const bool read = cursor.ReadEntrySec(e);
        const LONGLONG time = e.time;
        // != r.invert works as exclusive or: /INVERT lists exactly the names the patterns reject.
        bool listed = read && MatchNamePattern(r.patterns, e.name) != r.invert;
        CString line;
        // Under /BAD, a note stays only with an error, warning or fatal marker, records are always
        // dropped, and readings stay only when their quality is nonzero.
        switch (e.kind) {
        case LOGENTRY::NOTE:
            listed = listed && (!r.bad || BadNote(e.text));
            if (listed) line = FormatLogTime(time, r.csv) + (r.csv ? L",NOTE," : L" NOTE ") + e.text;
            break;
        case LOGENTRY::RECORD: {
            listed = listed && !r.bad;
            const wchar_t* sep = r.csv ? L"," : L" ";
            if (listed) line = FormatLogTime(time, r.csv) + sep + e.name + sep + e.text;
            break;
        }
        case LOGENTRY::SENSOR:
            listed = listed && (!r.bad || e.quality != 0);
            if (listed) {
                const CString q = CSensorData::QualityToStr(e.quality);
                if (r.csv)
                    line = FormatLogTime(time, true) + L"," + e.name + L"," + e.text + L"," + e.units + L"," + q;
                else
                    line = FormatLogTime(time, false) + L" " + AlignValue(e.name, e.text, 10) + L" " + q + L" " +
                           e.units;
            }
            break;
        }
        if (read) {
            // Leaving the range in the listing's direction ends it: forward at the first entry
            // after end, backward at the first before start. Entries on the near side of the range
            // are read and passed over.
            if (r.reverse ? time < r.start : time > r.end) {
                done = true;
                return text;
            }
            if (listed && time >= r.start && time <= r.end) {
                if (!haveFirst) {
                    firstTime = time;
                    haveFirst = true;
                }
                text += line;
                text += L"\r\n";
            }
        }
        // The move comes before the return checks, so the next chunk never repeats the last entry.
        if (!(r.reverse ? cursor.MovePrev() : cursor.MoveNext())) {
            done = true;
            return text;
        }
        const DWORD spent = GetTickCount() - t0;
        // A chunk goes out once it holds more than 1024 characters, or once it has any text and
        // more than two seconds have passed.
        if (text.GetLength() > kChunkChars || (!text.IsEmpty() && spent > kChunkWaitMs)) return text;
        // text is empty here, since any text would already have gone out after two seconds, so
        // this message replaces nothing collected.
        if (spent > kGiveUpMs) {
            done = true;
            return CString(L"Command took too long. Terminated.\r\n");
        }
    }
}

void RunGetCommand(TLocalBXPConnection& connection, TSocket& socket, const CString& argument, const CString&) {
    const TGetOptions o = ParseGetOptions(argument);
    // Without /F, the previous get's log is used.
    const CString logName = o.logName.IsEmpty() ? connection.m_strLogName : o.logName;
    // A different name (compared case-sensitively) drops the kept cursor; the same name keeps it
    // and its position.
    if (connection.m_pLogCursor && connection.m_strLogName.Compare(logName) != 0) {
        delete connection.m_pLogCursor;
        connection.m_pLogCursor = nullptr;
    }
    if (!connection.m_pLogCursor) {
        CLogDesc* log = Pentar.GetByPartialMatch(logName);
        LOGCURSOR* cursor = log ? log->CreateCursor() : nullptr;
        if (!cursor) {
            connection.SendSpecialEnd(socket, L"Log file does not exist\r\n");
            return;
        }
        connection.m_pLogCursor = cursor;
        connection.m_strLogName = logName;
        // A new cursor starts at the log's top.
        cursor->GotoTop();
    }
    LOGCURSOR& cursor = *connection.m_pLogCursor;

    // Without /S the lower bound is tick 0.
    const LONGLONG startTime = o.startTime.given ? o.startTime.time.GetTicks() : 0;
    // /E is both the upper bound and the base of the start-point options. For example, /TODAY /E
    // 3-15 18:00 lists from midnight to 18:00 of that day.
    const TTime base = o.endTime.given ? o.endTime.time : TTime::GetCurrentTime();
    if (o.oldest) cursor.GotoTop();
    // With both /OLDEST and /NEWEST, the cursor ends at the bottom.
    if (o.newest) cursor.GotoBottom();

    TLogChunkRequest request;
    request.patterns = o.patterns;
    request.invert = o.invert;
    request.bad = o.bad;
    request.reverse = o.reverse;
    request.csv = o.csv;
    bool search = false;
    LONGLONG searchAt = 0;
    int skip = 0;
    // With a start-point option, forward lists from the point up to base and backward lists from
    // the point down to /S or tick 0. In both cases the search goes to the point.
    if (o.HasStartPoint()) {
        const LONGLONG point = GetStartPoint(o, base).GetTicks();
        search = true;
        searchAt = point;
        if (!o.reverse) {
            request.start = point;
            request.end = base.GetTicks();
            skip = o.startTime.skip;
        } else {
            request.start = startTime;
            request.end = point;
            skip = o.endTime.skip;
        }
    } else {
        // Otherwise the range is /S to base, and the search goes to /S forward or /E backward.
        // With neither given, the listing starts where the cursor stands.
        request.start = startTime;
        request.end = base.GetTicks();
        const TLogTimeOption& from = o.reverse ? o.endTime : o.startTime;
        if (from.given) {
            search = true;
            searchAt = from.time.GetTicks();
            skip = from.skip;
        }
    }
    if (search && cursor.Search(searchAt)) {
        // Backward, the entries stamped at the time are taken from the last of them.
        if (o.reverse) ToLastAt(cursor, searchAt);
        // Up to skip entries stamped exactly at the searched time are passed: one for + or -, all
        // for < or >. Running off the log here ends the get with an empty final message and no
        // header.
        for (int left = skip; left > 0 && cursor.ReadTimeSec() == searchAt; --left) {
            if (!(o.reverse ? cursor.MovePrev() : cursor.MoveNext())) {
                connection.SendSpecialEnd(socket, CString());
                return;
            }
        }
    }

    const CString title = LogTitle(connection.m_strLogName);
    LONGLONG firstTime = 0;
    bool haveFirst = false;
    // The first chunk is built before the header is sent, because the file name needs the first
    // listed time.
    for (bool first = true;; first = false) {
        bool done = false;
        const CString text = BuildLogChunk(cursor, request, firstTime, haveFirst, done);
        if (first) {
            // haveFirst is false only when the first chunk came back done without a line, so an
            // empty listing is named with time 0's date.
            const CString fileName = LogListingFileName(Station.GetStationName(), title, TTime(haveFirst ? firstTime : 0));
            // CSV output has no header, so every line is a data line.
            const CString header = o.csv ? CString() : L"[" + title + L".LOG]\r\n";
            // A failed send ends the get without a final message.
            if (!connection.SendSpecial(socket, header, false, fileName)) return;
        }
        if (done) {
            connection.SendSpecialEnd(socket, text);
            return;
        }
        if (!connection.SendSpecial(socket, text, false)) return;
    }
}
