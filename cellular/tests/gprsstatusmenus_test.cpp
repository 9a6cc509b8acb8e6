// The cellular status pages through the scripted-key harness: what each line reads, the preview
// of the next self-timed message with its once-a-second limit, and the counters after a clear.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cellular/gprsstatusmenus.h"
#include "cellular/sms.h"
#include "cellular/tests/menutest.h"
#include "platform/kernel/clock.h"
#include "setupmenus/tests/menuwalk.h"
#include "telemetry/telemetrydevice.h"
#include "testsupport/vclockrun.h"

using menuwalk::Walk;

namespace {

// Counts calls of CountingWriter, so the tests can see how often the page formats its preview.
std::atomic<int> g_formats{0};

// The Text format's writer in the tests: "ABCDE", counted.
bool CountingWriter(TData& msg, TTelemetryTags&, TTime) {
    ++g_formats;
    // Five characters, so the page shows a size of 5 bytes. At an interval of 01:00:00 the daily
    // estimate is 24 × 5 = 120 bytes, and at 00:15:00 it is 96 × 5 = 480.
    msg = CString(L"ABCDE");
    return true;
}

class GPRSStatusPages : public ::testing::Test {
protected:
    void SetUp() override {
        // Noon on the test day, so the 11:00 and 13:00 schedule times fall before and after now.
        ASSERT_TRUE(SetStationLocalMs(TTime(2026, 3, 2, 12, 0, 0, 0).GetTicks()));
        // Kept so TearDown can put back the writer that the tests replace.
        m_SavedText = g_TelemetryWriters.FormatText;
        g_TelemetryWriters.FormatText = &CountingWriter;
        device = std::make_unique<menutest::MenuGPRS>(3);
        device->TxFormat = L"Text";
        device->TxInterval = L"01:00:00";
    }
    void TearDown() override {
        // A failed assertion can leave the page open several levels deep. Up to four CANCELs back
        // out before Finish collects the run.
        if (!panel.Done()) {
            for (int i = 0; i < 4 && !panel.Done(); ++i) panel.Press(CANCEL);
            panel.Finish();
        }
        // The page is released before the device because every page is built on *device.
        page.reset();
        testsupport::OnThread([&] {
            device.reset();
            return 0;
        });
        g_TelemetryWriters.FormatText = m_SavedText;
    }
    // The page's lines, line 1 and line 2 each, from the first to the end line.
    std::vector<std::wstring> Lines(TDisplayMenu* menu) {
        // Takes ownership of the menu, releasing any page left from an earlier call.
        page.reset(menu);
        panel.Start([&] { return page->Run(); });
        std::vector<std::wstring> out;
        // Twelve rows cap the walk in case no "End " row ever appears.
        for (int i = 0; i < 12; ++i) {
            const std::wstring name = menuwalk::Row(panel, 0);
            // rfind with position 0 checks for the prefix only.
            if (name.rfind(L"End ", 0) == 0) break;
            out.push_back(name + L"|" + menuwalk::Row(panel, 1));
            panel.Press(DOWN);
        }
        return out;
    }
    void Leave() {
        panel.Press(CANCEL);
        EXPECT_EQ(0u, panel.Finish());
    }

    // Declared first, so it is constructed before the device and destroyed after it.
    TFrontPanelHarness panel;  // first: it selects the virtual clock
    std::unique_ptr<menutest::MenuGPRS> device;
    std::unique_ptr<TDisplayMenu> page;
    decltype(g_TelemetryWriters.FormatText) m_SavedText = nullptr;
};

std::wstring TimeText(const TTime& t) { return std::wstring(t.FormatTimeDate().GetString()); }

TEST_F(GPRSStatusPages, SelfTimedPageWithItsPreview) {
    const TTime last(2026, 3, 2, 11, 0, 0, 0), next(2026, 3, 2, 13, 0, 0, 0);
    device->SetSchedule(last, next, TTime());
    device->SetCounts(3, 0, 0, 0, 0);
    // Zeroed here so that only this page's formatting is counted; opening the page formats the
    // preview once.
    g_formats = 0;
    const std::vector<std::wstring> expected = {
        L"Last Tx|" + TimeText(last), L"#Tx today|3",        L"First missed ST tx|None",
        L"Next Tx time|" + TimeText(next), L"Next Tx msg|ABCDE", L"Next Tx size|5 bytes",
        L"Est #Tx bytes/day|120 bytes",     L"#Tx bytes today|0"};
    EXPECT_EQ(expected, Lines(new TSelfTimedStatusMenu(*device)));
    EXPECT_EQ(1, g_formats.load());
    // SET twice within the second on "Next Tx msg": no new formatting; after it, one.
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Next Tx msg"));
    // Both presses fall in the same virtual second as the opening, so the preview is not formatted
    // again.
    panel.Press(SET);
    panel.Press(SET);
    EXPECT_EQ(1, g_formats.load());
    // 1500 ms moves past that second, so the next SET formats once more.
    panel.Advance(1500);
    panel.Press(SET);
    EXPECT_EQ(2, g_formats.load());
    Leave();
}

TEST_F(GPRSStatusPages, PreviewWithoutNextTransmissionOrInterval) {
    struct Case {
        bool next;
        const wchar_t* interval;
        // Index 4 is "Next Tx msg", so the slice taken is begin()+4 up to begin()+7.
        std::vector<std::wstring> lines;  // lines 4 to 6
    };
    const Case cases[] = {
        {false, L"01:00:00", {L"Next Tx msg|None", L"Next Tx size|0 bytes", L"Est #Tx bytes/day|0 bytes"}},
        {true, L"00:00:00", {L"Next Tx msg|ABCDE", L"Next Tx size|5 bytes", L"Est #Tx bytes/day|N/A"}},
        {true, L"00:15:00", {L"Next Tx msg|ABCDE", L"Next Tx size|5 bytes", L"Est #Tx bytes/day|480 bytes"}},
    };
    for (const Case& c : cases) {
        // Without a next self-timed time, the message reads "None" and the size and estimate read
        // 0. An interval of 00:00:00 gives "N/A" instead of a number.
        device->SetSchedule(TTime(), c.next ? TTime(2026, 3, 2, 13, 0, 0, 0) : TTime(), TTime());
        device->TxInterval = c.interval;
        // Without this step, a case could reuse the estimate cached in the previous case's second.
        panel.Advance(1500);  // past the last estimate's second
        const std::vector<std::wstring> lines = Lines(new TSelfTimedStatusMenu(*device));
        ASSERT_EQ(8u, lines.size());
        EXPECT_EQ(c.lines, std::vector<std::wstring>(lines.begin() + 4, lines.begin() + 7)) << c.next;
        Leave();
    }
}

TEST_F(GPRSStatusPages, AlarmPowerGPRSAndSMSPages) {
    const TTime alarm(2026, 3, 2, 11, 30, 0, 0), on(2026, 3, 2, 6, 0, 0, 0), off(2026, 3, 2, 18, 0, 0, 0);
    device->SetSchedule(TTime(), TTime(), alarm);
    // Alarm count 2 and errors 4; the self-timed and byte counters stay at 0.
    device->SetCounts(0, 0, 2, 0, 4);
    device->SetPower(on, TTime(), TTime(), off);
    device->GetSMS().RxCount = 5;
    device->GetSMS().TxBytes = 160;
    EXPECT_EQ((std::vector<std::wstring>{L"Last Tx|" + TimeText(alarm), L"#Tx today|2", L"#Tx bytes today|0"}),
              Lines(new TAlarmStatusMenu(*device)));
    Leave();
    EXPECT_EQ((std::vector<std::wstring>{L"Status|Off", L"Last pwr-on|" + TimeText(on), L"Next pwr-on|None",
                                         L"Last pwr-off|None", L"Next pwr-off|" + TimeText(off)}),
              Lines(new TPowerStatusMenu(*device)));
    Leave();
    const std::vector<std::wstring> gprs = Lines(new TGPRSStatusMenu(*device));
    // The first line is not compared, only the four counters after it.
    ASSERT_EQ(5u, gprs.size());
    EXPECT_EQ((std::vector<std::wstring>{L"#Tx bytes today|0", L"#Rx bytes today|0", L"#Tx/Rx errors|4",
                                         L"Total connect time|0 days 00:00:00"}),
              std::vector<std::wstring>(gprs.begin() + 1, gprs.end()));
    Leave();
    const std::vector<std::wstring> sms = Lines(new TSMSStatusMenu(*device));
    ASSERT_EQ(6u, sms.size());
    EXPECT_EQ((std::vector<std::wstring>{L"Last Rx|None", L"#Rx today|5", L"#Tx bytes today|160",
                                         L"#Rx bytes today|0", L"#Tx/Rx errors|0"}),
              std::vector<std::wstring>(sms.begin() + 1, sms.end()));
    Leave();

    // After a clear every counter of the day reads 0.
    device->SetCounts(3, 300, 2, 200, 4);
    testsupport::OnThread([&] {
        device->ClearCounts();
        return 0;
    });
    // Lines takes ownership of each menu in turn.
    for (TDisplayMenu* menu : std::initializer_list<TDisplayMenu*>{
             new TSelfTimedStatusMenu(*device), new TAlarmStatusMenu(*device), new TGPRSStatusMenu(*device),
             new TSMSStatusMenu(*device)}) {
        const std::vector<std::wstring> lines = Lines(menu);
        for (const std::wstring& line : lines) {
            // Only the counters of the day are checked: a line naming "today" or "errors" must
            // read 0 after its '|'.
            if (line.find(L"today") != std::wstring::npos || line.find(L"errors") != std::wstring::npos) {
                // The failing line is printed so the failure shows which counter kept its value.
                EXPECT_EQ(L"0", line.substr(line.find(L'|') + 1)) << CString(line.c_str()).ToAnsi();
            }
        }
        Leave();
    }
}

TEST(GPRSConnectTime, DaysHoursMinutesSeconds) {
    const struct {
        DWORD seconds;
        const wchar_t* text;
    } cases[] = {{0, L"0 days 00:00:00"}, {90061, L"1 days 01:01:01"}, {86399, L"0 days 23:59:59"},
                 {864000 + 7200 + 5, L"10 days 02:00:05"}};
    // 90061 s = 86400 + 3600 + 60 + 1, which gives "1 days 01:01:01". 864000 + 7200 + 5 gives ten
    // days, two hours and five seconds.
    for (const auto& c : cases) EXPECT_EQ(CString(c.text), TGPRSStatusMenu::ConnectTimeText(c.seconds)) << c.seconds;
}

}  // namespace
