// The walk both log viewers must pass (the one output's and the whole log's): a log of sensor
// entries "Stage" 0, 1, 2 ... one minute apart from 2 March 2026 08:00, shown newest first,
// around both ends, paged by 21, and growing while it is shown.
//
//     logviewwalk::Fill(log, 40);
//     panel.Start([&] { return viewer.Run(); });   // the viewer open on the log
//     logviewwalk::Walk(panel, log, 40);
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "base/values/ttime.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "logs/logmanager/logdesc.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/vclockrun.h"

namespace logviewwalk {

inline TTime EntryTime(int i) { return TTime(2026, 3, 2, 8, 0, 0, 0) + static_cast<int64_t>(i) * 60000; }

// What line 1 and line 2 show for entry i.
inline std::wstring Text(int i) { return L"Stage " + std::to_wstring(i) + L".25 G ft"; }
inline std::wstring Time(int i) {
    const TTime t = EntryTime(i);
    wchar_t text[32];
    swprintf(text, 32, L"%02d/%02d/%4d %02d:%02d:%02d", t.GetMonth(), t.GetDay(), t.GetYear(), t.GetHour(),
             t.GetMinute(), t.GetSecond());
    return text;
}

inline void Append(CLogDesc& log, int i, const wchar_t* name = L"Stage") {
    const std::wstring value = std::to_wstring(i) + L".25";
    ASSERT_TRUE(log.AppendSensor(EntryTime(i).GetTicks(), name, L"ft", 0, value.c_str()));
}

// Entries from..to-1.
inline void Fill(CLogDesc& log, int to, int from = 0) {
    for (int i = from; i < to; ++i) Append(log, i);
}

inline void Expect(TFrontPanelHarness& panel, int i, const char* where) {
    EXPECT_EQ(Text(i), menuwalk::Row(panel, 0)) << where;
    EXPECT_EQ(Time(i), menuwalk::Row(panel, 1)) << where;
}
inline void ExpectLine(TFrontPanelHarness& panel, const wchar_t* line, const char* where) {
    EXPECT_EQ(std::wstring(line), menuwalk::Row(panel, 0)) << where;
}

// The viewer stands open on a log of n entries (n > 42) that the test may append to.
inline void Walk(TFrontPanelHarness& panel, CLogDesc& log, int n) {
    Expect(panel, n - 1, "opens on the newest");
    panel.Press(UP);
    Expect(panel, n - 2, "UP: the one before");
    panel.Press(DOWN);
    panel.Press(DOWN);
    ExpectLine(panel, L"End of log", "after the newest");
    panel.Press(DOWN);
    ExpectLine(panel, L"Beginning of log", "DOWN on the end");
    panel.Press(DOWN);
    Expect(panel, 0, "DOWN again: the oldest");
    panel.Press(UP);
    ExpectLine(panel, L"Beginning of log", "UP on the oldest");
    panel.Press(UP);
    ExpectLine(panel, L"End of log", "UP on the beginning");
    panel.Press(UP);
    Expect(panel, n - 1, "UP again: the newest");

    // Pages of 21, from the oldest.
    panel.Press({DOWN, DOWN, DOWN});
    Expect(panel, 0, "the oldest again");
    panel.Type(L' ');
    Expect(panel, 21, "space");
    panel.Type(L' ');
    Expect(panel, 42, "space again");
    panel.Type(L'\b');
    Expect(panel, 21, "backspace");
    panel.Type(L'\b');
    Expect(panel, 0, "backspace again");

    // New entries while it is shown: past the former newest within about a second.
    panel.Press({UP, UP, UP});
    Expect(panel, n - 1, "the newest");
    testsupport::OnThread([&] {
        Fill(log, n + 3, n);
        return 0;
    });
    panel.Advance(1000);
    panel.Press(DOWN);
    Expect(panel, n, "a new entry");
    panel.Press(DOWN);
    Expect(panel, n + 1, "the next new one");
    panel.Press({DOWN, DOWN});
    ExpectLine(panel, L"End of log", "after the newest now");
}

}  // namespace logviewwalk
