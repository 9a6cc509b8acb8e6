// Log retrieval through the test suite's client: ranges, the sensor filter, the value types,
// the position kept across connections, and the same entries as the log's CSV export.
#include <gtest/gtest.h>

#include <sstream>

#include "bxptest.h"
#include "logs/logmanager/pentar.h"

using namespace bxptest;

namespace {

// Each test gets a fresh log registered with Pentar under PENTAR_DATA_LOG, so the Client scripts
// see only the entries that test appends. TearDown empties Pentar, so no entries carry into the
// next test.
class LogRetrieval : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        log = new CLogDesc(CString(PENTAR_DATA_LOG), 262144, true, false);
        // An ASSERT in SetUp ends the test before its body runs, so no test works without its log.
        ASSERT_TRUE(Pentar.CreateLog(log));
    }
    void TearDown() override {
        // The server is stopped first, and only then are the logs emptied.
        ServerTest::TearDown();
        Pentar.Empty();
    }
    // Entries at 07:00:00 and then one a minute.
    static LONGLONG Minute(int n) { return At(7, 0, 0).GetTicks() + n * 60000LL; }
    CLogDesc* log = nullptr;
};

}  // namespace

TEST_F(LogRetrieval, RangesFiltersAndValueTypes) {
    // Six entries at minutes 0 to 5. The script reads each one's minute through x[0][4], the fifth
    // field of its (year, month, day, hour, minute, second) tuple.
    ASSERT_TRUE(log->AppendNote(Minute(0), L"Door open"));
    ASSERT_TRUE(log->AppendRecord(Minute(1), L"A", L"1.5,2,3"));
    ASSERT_TRUE(log->AppendSensor(Minute(2), L"Stage", L"ft", 0, L"12.25"));
    // This differs from the reading above only in its fourth argument (2 instead of 0), and the
    // script expects its value back as (T_NIL, None) rather than a real.
    ASSERT_TRUE(log->AppendSensor(Minute(3), L"stage", L"ft", 2, L"99"));
    // With 'Stage' and 'stage', these are three spellings of one name, which the case-blind sensor
    // filter must all keep.
    ASSERT_TRUE(log->AppendRecord(Minute(4), L"STAGE", L"7"));
    ASSERT_TRUE(log->AppendSensor(Minute(5), L"Air", L"C", 0, L"-3.5"));
    // The 'A' record comes back as (T_CHAR, 65) followed by its comma-separated values as reals. A
    // month of 13 and an unknown log name are both answered Nak.
    Client(R"(
t0, t9 = (2026, 12, 14, 7, 0, 0), (2026, 12, 14, 7, 9, 0)
e = c.timetag(t0, t9)
assert [x[0][4] for x in e] == [0, 1, 2, 3, 4, 5], e
assert e[0][1] == [(T_STR, 'NOTE'), (T_STR, 'Door open')], e[0]
assert e[1][1] == [(T_CHAR, 65), (T_REAL, 1.5), (T_REAL, 2.0), (T_REAL, 3.0)], e[1]
assert e[2][1] == [(T_STR, 'Stage'), (T_REAL, 12.25)], e[2]
assert e[3][1] == [(T_STR, 'stage'), (T_NIL, None)], e[3]
# The filter: notes skipped, records and readings of the name in any case kept.
e = c.timetag(t0, t9, sensor='STAGE')
assert [x[1][0][1] for x in e] == ['Stage', 'stage', 'STAGE'], e
assert [x[1][0][1] for x in c.timetag(t0, t9, sensor=ord('A'))] == [65]
# An end before the first entry after the start: only the end.
r = c.request([(TimeTagReq, time_field(2026, 12, 14, 7, 0, 30) + time_field(2026, 12, 14, 7, 0, 40) + bytes([T_NIL]))])
assert r == [(TimeTagEnd, b'')], r
# A start after the last entry.
r = c.request([(TimeTagReq, time_field(2026, 12, 14, 7, 30, 0) + time_field(2026, 12, 14, 7, 40, 0) + bytes([T_NIL]))])
assert r == [(TimeTagEnd, b'')], r
assert c.timetag(t0, t9, log='NOSUCH.LOG') == ('Nak', TimeTagReq)
r = c.request([(TimeTagReq, time_field(2026, 13, 14, 7, 0, 0) + time_field(2026, 12, 14, 7, 9, 0))])
assert r == [(Nak, bytes([TimeTagReq]))], r
# Without an open retrieval an Ack 5 is answered EOT.
assert c.request([(Ack, bytes([TimeTag]))]) == [(EOT, b'')]
)");
}

TEST_F(LogRetrieval, GoesOnWhereTheLastDownloadStopped) {
    // Entries at minutes 0 to 199 run from 07:00 to 10:19, which is more than either request asks
    // for.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(log->AppendSensor(Minute(i), L"Stage", L"ft", 0, L"1.0"));
    // More than a packet: each one acknowledged; the last acknowledged entry is kept.
    Client(R"(
e = c.timetag((2026, 12, 14, 7, 0, 0), (2026, 12, 14, 9, 0, 0))
assert len(e) == 121 and e[-1][0] == (2026, 12, 14, 9, 0, 0), (len(e), e[-1])
c.close()
)");
    // 07:00 through 09:00 inclusive is minutes 0 to 120, which is 121 entries. The saved position
    // is the last acknowledged one, minute 120.
    EXPECT_EQ(Minute(120), server->GetSavedLogPosition().GetTicks());
    // A request without times on a new connection starts there and ends at the time the
    // connection came.
    ASSERT_TRUE(SetStationLocalMs(At(10, 0, 0).GetTicks()));
    // With the station clock at 10:00, a request without times runs from the saved 09:00 to 10:00.
    // That is minutes 120 to 180, so 61 entries, and the position moves to minute 180.
    Client(R"(
c = Client(port)
e = c.timetag()
assert e[0][0] == (2026, 12, 14, 9, 0, 0) and e[-1][0] == (2026, 12, 14, 10, 0, 0) and len(e) == 61, (e[0], e[-1], len(e))
)");
    EXPECT_EQ(Minute(180), server->GetSavedLogPosition().GetTicks());
}

TEST_F(LogRetrieval, SameEntriesAsTheExport) {
    for (int i = 0; i < 40; ++i) {
        bool added;
        // Notes fall at minutes 0, 7, 14, 21, 28 and 35; 21 is also a multiple of 3, but the note
        // check comes first. Other multiples of 3 are R1 records. The rest are readings: odd
        // minutes are Stage 3.5 and even ones Air -1.25.
        if (i % 7 == 0)
            added = log->AppendNote(Minute(i), L"Battery low");
        else if (i % 3 == 0)
            added = log->AppendRecord(Minute(i), L"R1", L"1.5,2.25");
        else
            added = log->AppendSensor(Minute(i), i % 2 ? L"Stage" : L"Air", L"ft", 0, i % 2 ? L"3.5" : L"-1.25");
        ASSERT_TRUE(added);
    }
    // Without a header, every exported line is an entry.
    log->AddHeaderOnExport(false);
    // Minutes 5 to 30 match the script's 07:05 to 07:30 request.
    ASSERT_TRUE(log->ExportLog(L"\\Flash Disk\\range.csv", 0, 0xFFFFFFFFul, TTime(Minute(5)), TTime(Minute(30)),
                               nullptr, nullptr));
    // Each exported line as the client prints a retrieved entry: date, time, name, numbers.
    std::istringstream csv(ReadBytes(L"\\Flash Disk\\range.csv"));
    std::string line, expect;
    while (std::getline(csv, line)) {
        // Lines ending in CRLF lose the CR, so they compare equal to the script's LF-joined text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) cells.push_back(cell);
        // Lines with fewer than three cells are not entries and are skipped.
        if (cells.size() < 3) continue;
        std::string out = cells[0] + "," + cells[1] + "," + cells[2];
        // A note is the only line with an empty fourth cell. Its text moves behind a NOTE name,
        // because retrieval returns (T_STR, 'NOTE') first: "d,t,Battery low," becomes
        // "d,t,NOTE,Battery low".
        if (cells.size() >= 4 && cells[3].empty()) out = cells[0] + "," + cells[1] + ",NOTE," + cells[2];
        else if (cells[2] == "R1") out += "," + cells[3] + "," + cells[4];
        else out += "," + cells[3];
        expect += out + "\n";
    }
    // At least one line must have come from the export.
    ASSERT_FALSE(expect.empty());
    // Each retrieved entry is printed as MM/DD/YYYY,HH:MM:SS followed by its values, with numbers
    // formatted by %g. The expected text is spliced in as a triple-quoted literal.
    Client(R"(
def show(v):
    return v if isinstance(v, str) else ('%g' % v)
lines = []
for t, values in c.timetag((2026, 12, 14, 7, 5, 0), (2026, 12, 14, 7, 30, 0)):
    lines.append('%02d/%02d/%04d,%02d:%02d:%02d,' % (t[1], t[2], t[0], t[3], t[4], t[5]) + ','.join(show(v) for ty, v in values))
got = '\n'.join(lines) + '\n'
expect = )" + std::string("'''") + expect + std::string("'''") + R"(
assert got == expect, (got, expect)
)");
}
