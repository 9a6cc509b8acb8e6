// The argument of the command line's get as a user types it: names, /F, /S and /E times with
// their prefixes, flags and start points. A time that is read is a real date and reads back the
// same from its own text; a start point never lies after its base nor more than a year and a week
// before it; a listing of a small log lists only entries within its range, ends, and the command
// itself (on a connection whose peer is gone) neither crashes nor hangs.
// fuzz-links: ZavoCore
// fuzz-options: -max_len=512
#include <string>

#include "base/services/report.h"
#include "base/net/socket.h"
#include "fuzzsupport.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/core/localbxpserver.h"
#include "mainprogram/core/loglisting.h"

namespace {

LONGLONG Ms(int month, int day, int hour, int minute, int second) {
    return TTime(2026, month, day, hour, minute, second, 0).GetTicks();
}

CLogDesc& Log() {
    static CLogDesc* log = [] {
        Report.SetBypass(true);
        Report.SetSerialDebugFilter(0);
        auto* l = new CLogDesc(CString(PENTAR_DATA_LOG), 65536, true, false);
        FUZZ_CHECK(Pentar.CreateLog(l));
        for (int i = 0; i < 40; ++i) {
            const LONGLONG t = Ms(12, 1 + i % 14, i % 24, 0, i % 3 == 0 ? 0 : i);
            switch (i % 4) {
            case 0:
                l->AppendNote(t, i % 8 == 0 ? L"Stage failed (Err)" : L"Door open");
                break;
            case 1:
                l->AppendRecord(t, L"A", L"1.5,2,3");
                break;
            default:
                l->AppendSensor(t, i % 3 ? L"Stage" : L"Air temp", L"ft", static_cast<BYTE>(i % 3), L"12.3456");
                break;
            }
        }
        return l;
    }();
    return *log;
}

TLocalBXPServer& Server() {
    static TLocalBXPServer* server = new TLocalBXPServer(0);
    return *server;
}

// The connection lives across inputs, its cursor with it, as a user's session does.
TLocalBXPConnection& Connection() {
    static TLocalBXPConnection* connection = new TLocalBXPConnection(Server(), INVALID_SOCKET);
    return *connection;
}

void CheckTime(const TLogTimeOption& t) {
    if (!t.given) return;
    FUZZ_CHECK(t.skip == 0 || t.skip == 1 || t.skip == 1000000);
    const TTime& time = t.time;
    FUZZ_CHECK(time.GetYear() >= 1601 && time.GetMillisecond() == 0);
    CString text;
    text.Format(L"/S %d-%d-%d %d:%d:%d", time.GetMonth(), time.GetDay(), time.GetYear(), time.GetHour(),
                time.GetMinute(), time.GetSecond());
    const TLogTimeOption again = ParseLogTime(text, L"/S");
    FUZZ_CHECK(again.given && again.time.GetTicks() == time.GetTicks() && again.skip == 0);
}

// Each line of a chunk: the entry's time first, within the range.
void CheckLines(const CString& text, const TLogChunkRequest& r) {
    int pos = 0;
    while (pos < text.GetLength()) {
        const int end = text.Find(L"\r\n", pos);
        FUZZ_CHECK(end >= 0);
        const CString line = text.Mid(pos, end - pos);
        pos = end + 2;
        if (line == L"Log file was removed." || line == L"Command took too long. Terminated.") continue;
        int mo = 0, d = 0, y = 0, h = 0, mi = 0, s = 0;
        FUZZ_CHECK(swscanf(line.GetString(), L"%d/%d/%d%*c%d:%d:%d", &mo, &d, &y, &h, &mi, &s) == 6);
        const LONGLONG t = TTime(y, mo, d, h, mi, s, 0).GetTicks();
        FUZZ_CHECK(t >= LogWholeSecond(r.start) && t <= r.end);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const CString argument(fuzz::Text(std::string(reinterpret_cast<const char*>(data), size)).c_str());
    CLogDesc& log = Log();
    const TGetOptions o = ParseGetOptions(argument);
    CheckTime(o.startTime);
    CheckTime(o.endTime);
    const TTime base = o.endTime.given ? o.endTime.time : TTime(2026, 12, 14, 8, 0, 0, 0);
    const LONGLONG point = GetStartPoint(o, base).GetTicks();
    FUZZ_CHECK(point <= base.GetTicks());
    FUZZ_CHECK(point >= base.GetTicks() - 373LL * 86400000);

    TLogChunkRequest r;
    r.start = o.startTime.given ? o.startTime.time.GetTicks() : 0;
    r.end = base.GetTicks();
    r.patterns = o.patterns;
    r.invert = o.invert;
    r.bad = o.bad;
    r.reverse = o.reverse;
    r.csv = o.csv;
    LOGCURSOR* cursor = log.CreateCursor();
    FUZZ_CHECK(cursor);
    if (o.reverse) cursor->GotoBottom();
    LONGLONG first = 0;
    bool haveFirst = false, done = false;
    for (int chunks = 0; !done; ++chunks) {
        FUZZ_CHECK(chunks < 100);
        CheckLines(BuildLogChunk(*cursor, r, first, haveFirst, done), r);
    }
    delete cursor;

    TSocket socket(INVALID_SOCKET);
    RunGetCommand(Connection(), socket, argument, L"fuzz");
    return 0;
}
