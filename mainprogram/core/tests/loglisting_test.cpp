// The get command of the text command line: its argument, start points and file names, and
// listings through the test suite's client (ranges, directions, skips, filters, chunks and the
// cursor kept across commands).
#include <gtest/gtest.h>

#include "bxptest.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/core/loglisting.h"
#include "setup/station.h"

using namespace bxptest;

namespace {

// Gives the TTime ticks of a local date and time, so expectations compare directly with GetTicks
// and with the times the log entries were appended with.
LONGLONG Ms(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
    return TTime(year, month, day, hour, minute, second, ms).GetTicks();
}

class LogListing : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // The station name begins every listing file name, as in ZAVO1_DATA_2026-12-14.txt.
        ASSERT_TRUE(Station.SetStationName(L"ZAVO1"));
        // The data log each test fills; it is registered with Pentar, whose Empty in TearDown
        // removes it.
        log = new CLogDesc(CString(PENTAR_DATA_LOG), 262144, true, false);
        ASSERT_TRUE(Pentar.CreateLog(log));
        // get as a helper of the client: the messages, and the lines of their texts.
        Client(R"(
def get(arg, answer=None):
    return c.special_messages(7, arg, 'tester', answer)
def lines(m):
    t = ''.join(x[1] or '' for x in m[1:])
    assert t == '' or t.endswith('\r\n'), t
    return t.split('\r\n')[:-1] if t else []
)");
    }
    void TearDown() override {
        // The server is torn down before the logs are emptied.
        ServerTest::TearDown();
        Pentar.Empty();
    }
    CLogDesc* log = nullptr;
};

}  // namespace

TEST(LogListingArgument, TimesOfStartAndEnd) {
    struct Case {
        const wchar_t* options;
        bool given;
        LONGLONG time;
        int skip;
    };
    // In these cases > and < give a skip of 1000000, while + and - give 1. A two-digit year is in
    // the 2000s, a missing year counts as 2000, a missing time is midnight, and /TODAY beside the
    // time is ignored.
    const Case cases[] = {
        {L"/S 12-14-2026 07:01:02", true, Ms(2026, 12, 14, 7, 1, 2), 0},
        {L"/S>12-14-26 7:1", true, Ms(2026, 12, 14, 7, 1, 0), 1000000},
        {L"/S <12-14-26", true, Ms(2026, 12, 14, 0, 0, 0), 1000000},
        {L"/S +12-14-26 07:00:00", true, Ms(2026, 12, 14, 7, 0, 0), 1},
        {L"/S -12-14-26 07:00:00", true, Ms(2026, 12, 14, 7, 0, 0), 1},
        {L"/S 6-1-24", true, Ms(2024, 6, 1, 0, 0, 0), 0},
        {L"/S 6-1", true, Ms(2000, 6, 1, 0, 0, 0), 0},
        {L"/S 2-29-24", true, Ms(2024, 2, 29, 0, 0, 0), 0},
        {L"/S 12-14-26 07:00:00 /TODAY", true, Ms(2026, 12, 14, 7, 0, 0), 0},
        // At least month and day; impossible dates and times count as not given.
        {L"/S 12", false, 0, 0},
        {L"/S", false, 0, 0},
        {L"/S 2-29-25", false, 0, 0},
        {L"/S 13-1-24", false, 0, 0},
        {L"/S 0-1-24", false, 0, 0},
        {L"/S 12-14-26 24:00:00", false, 0, 0},
        {L"/S 12-14-1500", false, 0, 0},
        {L"/S 99999999999999-1", false, 0, 0},
        {L"/E 12-14-26", false, 0, 0},
    };
    for (const Case& c : cases) {
        const TLogTimeOption t = ParseLogTime(c.options, L"/S");
        // The failure output shows lengths, not the option text.
        EXPECT_EQ(c.given, t.given) << CString(c.options).GetLength();
        if (c.given && t.given) {
            EXPECT_EQ(c.time, t.time.GetTicks()) << t.time.FormatTime().str().size();
            EXPECT_EQ(c.skip, t.skip);
        }
    }
}

TEST(LogListingArgument, OptionsNamesAndLog) {
    TGetOptions o = ParseGetOptions(L"stage \"air temp\" /f 'my log.log' /today/reverse /csv");
    // The log name and the names are upper-cased, and each name is wrapped in \x01 on both sides,
    // so stage and "air temp" become \x01STAGE\x01\x01AIR TEMP\x01.
    EXPECT_EQ(L"MY LOG.LOG", o.logName.str());
    EXPECT_EQ(L"\x01STAGE\x01\x01" L"AIR TEMP\x01", o.patterns.str());
    // Options match without regard to case and may abut, as /today/reverse does.
    EXPECT_TRUE(o.today && o.reverse && o.csv);
    EXPECT_FALSE(o.invert || o.bad || o.oldest || o.newest || o.week || o.hour);
    o = ParseGetOptions(L"/F \"A B\" /S 1-2-24 /E >3-4-24 /INVERT /BAD /OLDEST /NEWEST");
    EXPECT_EQ(L"A B", o.logName.str());
    EXPECT_EQ(L"", o.patterns.str());
    EXPECT_TRUE(o.startTime.given && o.endTime.given && o.invert && o.bad && o.oldest && o.newest);
    // The > before the /E date gives the same skip as it does for /S.
    EXPECT_EQ(1000000, o.endTime.skip);
    o = ParseGetOptions(L"/F data.log/TODAY");
    // An unquoted /F name runs to the next space, so the /TODAY after it becomes part of the name.
    EXPECT_EQ(L"DATA.LOG/TODAY", o.logName.str());
    // Options are read after the names: a quoted name may hold a "/".
    o = ParseGetOptions(L"\"A/TODAY\"");
    EXPECT_FALSE(o.today);
    EXPECT_EQ(L"\x01" L"A/TODAY\x01", o.patterns.str());
    EXPECT_EQ(L"", ParseGetOptions(L"/F").logName.str());
}

TEST(LogListingArgument, StartPoints) {
    // Sunday 13 December 2026, 10:30:15.
    const TTime sunday(2026, 12, 13, 10, 30, 15, 0);
    // GetDayOfWeek numbers Sunday 0.
    ASSERT_EQ(0, sunday.GetDayOfWeek());
    auto point = [](const wchar_t* argument, const TTime& base) {
        return GetStartPoint(ParseGetOptions(argument), base).GetTicks();
    };
    // /WEEK goes back to the Monday: from Sunday the 13th that is the 7th, and from Monday the
    // 14th or Wednesday the 16th it is the 14th.
    EXPECT_EQ(Ms(2026, 12, 7, 0, 0, 0), point(L"/WEEK", sunday));
    EXPECT_EQ(Ms(2026, 12, 13, 0, 0, 0), point(L"/TODAY", sunday));
    EXPECT_EQ(Ms(2026, 12, 12, 0, 0, 0), point(L"/YESTERDAY", sunday));
    // /HOUR cuts off the minutes and seconds, /MONTH goes to the 1st and /YEAR to 1 January.
    EXPECT_EQ(Ms(2026, 12, 13, 10, 0, 0), point(L"/HOUR", sunday));
    EXPECT_EQ(Ms(2026, 12, 1, 0, 0, 0), point(L"/MONTH", sunday));
    EXPECT_EQ(Ms(2026, 1, 1, 0, 0, 0), point(L"/YEAR", sunday));
    EXPECT_EQ(Ms(2026, 12, 14, 0, 0, 0), point(L"/WEEK", TTime(2026, 12, 14, 23, 0, 0, 0)));
    EXPECT_EQ(Ms(2026, 12, 14, 0, 0, 0), point(L"/WEEK", TTime(2026, 12, 16, 1, 0, 0, 0)));
    // The base is the /E time when one is given.
    EXPECT_EQ(Ms(2024, 3, 4, 0, 0, 0), point(L"/E 3-4-24 12:00:00 /TODAY", TTime(2024, 3, 4, 12, 0, 0, 0)));
}

TEST(LogListingArgument, TimesTitlesAndFileNames) {
    EXPECT_EQ(L"12/14/2026 07:01:02", FormatLogTime(Ms(2026, 12, 14, 7, 1, 2), false).str());
    EXPECT_EQ(L"01/02/2026,03:04:05", FormatLogTime(Ms(2026, 1, 2, 3, 4, 5), true).str());
    // Ticks before time 0 print as the first day of 1601, the date of TTime(0).
    EXPECT_EQ(L"01/01/1601 00:00:00", FormatLogTime(-5000, false).str());
    // LogTitle drops the folder and one trailing .LOG and keeps the case it was given.
    EXPECT_EQ(L"DATA", LogTitle(L"DATA.LOG").str());
    EXPECT_EQ(L"data", LogTitle(L"\\Flash Disk\\data.log").str());
    EXPECT_EQ(L"MY.OLD", LogTitle(L"MY.OLD.LOG").str());
    EXPECT_EQ(L"X", LogTitle(L"X").str());
    EXPECT_EQ(L"ZAVO1_DATA_2026-12-14.txt", LogListingFileName(L"ZAVO1", L"DATA", TTime(2026, 12, 14, 7, 0, 0, 0)).str());
    // A log titled bxp, in lower case, leaves its title out of the file name.
    EXPECT_EQ(L"ZAVO1_2026-12-14.txt", LogListingFileName(L"ZAVO1", L"bxp", TTime(2026, 12, 14, 7, 0, 0, 0)).str());
    EXPECT_EQ(L"ZAVO1_DATA_1601-01-01.txt", LogListingFileName(L"ZAVO1", L"DATA", TTime(0)).str());
}

TEST_F(LogListing, FirstGetFromTheOldestThenGoesOn) {
    // The note's 400 milliseconds are not printed in the listing.
    ASSERT_TRUE(log->AppendNote(Ms(2026, 12, 14, 7, 0, 0, 400), L"Door open"));
    ASSERT_TRUE(log->AppendRecord(Ms(2026, 12, 14, 7, 1, 0), L"A", L"1.5,2,3"));
    ASSERT_TRUE(log->AppendSensor(Ms(2026, 12, 14, 7, 2, 0), L"Stage", L"ft", 0, L"12.25"));
    // Sensor lines pad after the name so that values line up on their decimal points: 12.25
    // follows Stage and nine spaces, 1.5 follows Stage and ten, -3.141 follows Air and eleven, and
    // the quality letter and units come after.
    Client(R"(
m = get('')
assert m[0] == ('ZAVO1_DATA_2026-12-14.txt', '[DATA.LOG]\r\n', False), m
assert m[-1][2] and not any(x[2] for x in m[:-1]), m
assert lines(m) == ['12/14/2026 07:00:00 NOTE Door open',
                    '12/14/2026 07:01:00 A 1.5,2,3',
                    '12/14/2026 07:02:00 Stage' + ' ' * 9 + '12.25  G ft'], lines(m)
)");
    // Quality 2 prints as U, and the value is cut to six characters.
    ASSERT_TRUE(log->AppendSensor(Ms(2026, 12, 14, 7, 3, 0), L"Air", L"C", 2, L"-3.14159"));
    // The second get begins with the newest entry of the first.
    Client(R"(
assert lines(get('')) == ['12/14/2026 07:02:00 Stage' + ' ' * 9 + '12.25  G ft',
                          '12/14/2026 07:03:00 Air' + ' ' * 11 + '-3.141 U C'], lines(get(''))
)");
}

TEST_F(LogListing, TodayForwardBackwardAndCsv) {
    ASSERT_TRUE(log->AppendNote(Ms(2026, 12, 13, 22, 0, 0), L"late"));
    ASSERT_TRUE(log->AppendNote(Ms(2026, 12, 13, 23, 59, 59), L"last"));
    ASSERT_TRUE(log->AppendNote(Ms(2026, 12, 14, 0, 0, 5), L"first"));
    ASSERT_TRUE(log->AppendSensor(Ms(2026, 12, 14, 7, 0, 0), L"Stage", L"ft", 0, L"1.5"));
    // /TODAY lists from midnight of the 14th; with /REVERSE it goes back from that point, so only
    // the 13th's entries come, newest first, and the file name takes the date of the first entry
    // listed.
    Client(R"(
assert [l[20:] for l in lines(get('/TODAY'))] == ['NOTE first', 'Stage' + ' ' * 10 + '1.5   G ft']
m = get('/TODAY /REVERSE')
assert m[0][0] == 'ZAVO1_DATA_2026-12-13.txt', m
assert lines(m) == ['12/13/2026 23:59:59 NOTE last', '12/13/2026 22:00:00 NOTE late'], m
# CSV: the first message holds only the file name, a comma between date and time.
m = get('/today /csv')
assert m[0] == ('ZAVO1_DATA_2026-12-14.txt', None, False), m
assert lines(m) == ['12/14/2026,00:00:05,NOTE,first', '12/14/2026,07:00:00,Stage,1.5,ft,G'], m
)");
}

TEST_F(LogListing, ReverseNewestListsTheWholeLog) {
    // Five records a minute apart with values 0 to 4.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(log->AppendRecord(Ms(2026, 12, 14, 6, i, 0), L"R", CString(static_cast<wchar_t>(L'0' + i), 1)));
    Client(R"(
assert [l[11:] for l in lines(get(''))] == ['06:00:00 R 0', '06:01:00 R 1', '06:02:00 R 2', '06:03:00 R 3', '06:04:00 R 4']
assert [l[11:] for l in lines(get('/REVERSE /NEWEST'))] == ['06:04:00 R 4', '06:03:00 R 3', '06:02:00 R 2', '06:01:00 R 1', '06:00:00 R 0']
# The cursor stays on the oldest entry: forward again from there.
assert [l[-1] for l in lines(get(''))] == ['0', '1', '2', '3', '4']
)");
}

TEST_F(LogListing, SkipsAtTheStartTimeAndTwoDigitYears) {
    // Two entries in earlier years, then four at or near 07:00:00 on the 14th, three of them in
    // the same second.
    ASSERT_TRUE(log->AppendRecord(Ms(2023, 6, 1, 12, 0, 0), L"OLD", L"1"));
    ASSERT_TRUE(log->AppendRecord(Ms(2025, 1, 1, 12, 0, 0), L"NEW", L"2"));
    ASSERT_TRUE(log->AppendRecord(Ms(2026, 12, 14, 6, 59, 59), L"B", L"0"));
    ASSERT_TRUE(log->AppendRecord(Ms(2026, 12, 14, 7, 0, 0), L"A", L"1"));
    ASSERT_TRUE(log->AppendRecord(Ms(2026, 12, 14, 7, 0, 0, 300), L"A", L"2"));
    ASSERT_TRUE(log->AppendRecord(Ms(2026, 12, 14, 7, 0, 0, 600), L"A", L"3"));
    ASSERT_TRUE(log->AppendRecord(Ms(2026, 12, 14, 7, 0, 1), L"C", L"4"));
    // At the /S time, plain lists every entry of that second, > skips all of them and + skips one;
    // backward from /E, the three entries of 07:00:00 come newest first, < skips all three and -
    // skips one.
    Client(R"(
def values(arg):
    return [l.split(' ')[-1] for l in lines(get(arg))]
assert values('/S 12-14-26 07:00:00') == ['1', '2', '3', '4'], values('/S 12-14-26 07:00:00')
assert values('/S >12-14-26 07:00:00') == ['4']
assert values('/S +12-14-26 07:00:00') == ['2', '3', '4']
# Year 24 is 2024.
m = get('/S 1-1-24')
assert m[0][0] == 'ZAVO1_DATA_2025-01-01.txt', m
assert [l.split(' ')[2] for l in lines(m)] == ['NEW', 'B', 'A', 'A', 'A', 'C'], m
# Backward from an /E time: every entry stamped at it, newest first; "<" skips them all, "-" one.
assert values('/REVERSE /E 12-14-26 07:00:00') == ['3', '2', '1', '0', '2', '1']
assert values('/REVERSE /E <12-14-26 07:00:00') == ['0', '2', '1']
assert values('/REVERSE /E -12-14-26 07:00:00') == ['2', '1', '0', '2', '1']
# A skip past the log's end lists nothing.
assert get('/S >12-14-26 07:00:01') == [(None, None, True)]
)");
}

TEST_F(LogListing, WeekOnASundayStartsOnMonday) {
    // The station clock is set to Sunday the 13th at 10:00, so /WEEK starts on Monday the 7th and
    // the entry after now is not listed.
    ASSERT_TRUE(SetStationLocalMs(Ms(2026, 12, 13, 10, 0, 0)));
    ASSERT_TRUE(log->AppendNote(Ms(2026, 12, 6, 23, 59, 59), L"sunday before"));
    ASSERT_TRUE(log->AppendNote(Ms(2026, 12, 7, 0, 0, 0), L"monday"));
    ASSERT_TRUE(log->AppendNote(Ms(2026, 12, 13, 9, 0, 0), L"sunday"));
    ASSERT_TRUE(log->AppendNote(Ms(2026, 12, 13, 11, 0, 0), L"later than now"));
    Client(R"(
assert lines(get('/WEEK')) == ['12/07/2026 00:00:00 NOTE monday', '12/13/2026 09:00:00 NOTE sunday'], lines(get('/WEEK /OLDEST'))
)");
}

TEST_F(LogListing, BadInvertAndNames) {
    ASSERT_TRUE(log->AppendNote(Ms(2026, 12, 14, 7, 0, 0), L"Stage failed (Err)"));
    ASSERT_TRUE(log->AppendNote(Ms(2026, 12, 14, 7, 0, 1), L"All well"));
    ASSERT_TRUE(log->AppendRecord(Ms(2026, 12, 14, 7, 0, 2), L"STAGE", L"(Err)"));
    ASSERT_TRUE(log->AppendSensor(Ms(2026, 12, 14, 7, 0, 3), L"Stage", L"ft", 0, L"1"));
    ASSERT_TRUE(log->AppendSensor(Ms(2026, 12, 14, 7, 0, 4), L"Stage", L"ft", 2, L"2"));
    ASSERT_TRUE(log->AppendSensor(Ms(2026, 12, 14, 7, 0, 5), L"Air", L"C", 1, L"3"));
    // /BAD takes the note with (Err) and the sensors of quality 2 and 1. A name matches record and
    // sensor names without regard to case, and note matches notes. /INVERT lists what the names do
    // not match.
    Client(R"(
def seconds(arg):
    return [int(l[17:19]) for l in lines(get(arg))]
assert seconds('/BAD /OLDEST') == [0, 4, 5]
assert seconds('stage /OLDEST') == [2, 3, 4]
assert seconds('stage note /BAD /OLDEST') == [0, 4]
assert seconds('stage /INVERT /OLDEST') == [0, 1, 5]
# Without names /INVERT lists nothing: the file name then has the date of time 0.
m = get('/INVERT /OLDEST')
assert m == [('ZAVO1_DATA_1601-01-01.txt', '[DATA.LOG]\r\n', False), (None, None, True)], m
)");
}

TEST_F(LogListing, OtherLogsAndTheirFileNames) {
    // A second log in another folder; /F bxp finds it by its title.
    auto* bxp = new CLogDesc(CString(L"\\Flash Disk\\bxp.log"), 262144, true, false);
    ASSERT_TRUE(Pentar.CreateLog(bxp));
    ASSERT_TRUE(bxp->AppendNote(Ms(2026, 12, 12, 7, 0, 0), L"in bxp"));
    ASSERT_TRUE(log->AppendNote(Ms(2026, 12, 14, 7, 0, 0), L"in data"));
    Client(R"(
m = get('/F bxp')
assert m[0] == ('ZAVO1_2026-12-12.txt', '[BXP.LOG]\r\n', False), m
assert lines(m) == ['12/12/2026 07:00:00 NOTE in bxp'], m
# The connection keeps the log named last.
assert lines(get('/OLDEST')) == ['12/12/2026 07:00:00 NOTE in bxp']
assert get('/F nosuch.log') == [(None, 'Log file does not exist\r\n', True)]
assert lines(get("/F 'data.log'")) == ['12/14/2026 07:00:00 NOTE in data']
)");
    // A log on its way out ends the listing with a word on it.
    log->GetLog().Closing();
    Client(R"(
m = get('/OLDEST')
assert m[-1] == (None, 'Log file was removed.\r\n', True), m
)");
}

TEST_F(LogListing, ChunksAndAMissingAcknowledgement) {
    // Two hundred sensor entries a second apart, enough to need several messages.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(log->AppendSensor(Ms(2026, 12, 14, 6, 0, 0) + i * 1000LL, L"Stage", L"ft", 0, CString(std::to_wstring(i))));
    // Middle messages hold between 1024 and 1200 characters. A Nak on the second message ends the
    // command with no last flag, and the next get resumes after the last entry sent.
    Client(R"(
m = get('')
assert len(m) > 4, len(m)
for x in m[1:-1]:
    assert x[0] is None and not x[2] and 1024 < len(x[1]) < 1200, x
assert [int(l.split()[3]) for l in lines(m)] == list(range(200))
# A Nak ends the command; the next get goes on after the last entry sent.
first = get('/OLDEST', lambda n: [(Nak, b'')] if n == 2 else [(Ack, b'')])
assert len(first) == 3 and not first[-1][2], first
rest = get('')
got = [int(l.split()[3]) for l in lines(first) + lines(rest)]
assert got == list(range(200)), got
)");
}
