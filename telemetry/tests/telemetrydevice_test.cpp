/*
 * Tests the telemetry device through XDevice on a test station: its saved setup, the mapping from
 * TxFormat text to a format index and from each format to the writer and arguments it calls, the
 * texts used when a writer produces nothing, the Basic hook that may rewrite a message, alarm
 * state and events, tag sequences and flags, the transmit schedule and the wait for recording to
 * stop. SetUp installs the recording Writers, so most tests check which writer was called and with
 * which argument string rather than message content.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "setup/xmlsetup.h"
#include "telemetrytest.h"

using namespace telemetrytest;

namespace {

// The name and value text of each attribute line of an element, in order.
std::vector<std::pair<std::wstring, std::wstring>> Attributes(const CString& element) {
    // Scans for each ' = "'; the name is the text from the start of that line, stripped of leading
    // spaces, tabs and '<', and the value runs to the next quote with everything from its last '#'
    // on removed. Scanning resumes at the closing quote.
    std::vector<std::pair<std::wstring, std::wstring>> out;
    const std::wstring text = element.GetString();
    size_t at = 0;
    while ((at = text.find(L" = \"", at)) != std::wstring::npos) {
        const size_t start = text.rfind(L'\n', at) == std::wstring::npos ? 0 : text.rfind(L'\n', at) + 1;
        std::wstring name = text.substr(start, at - start);
        name.erase(0, name.find_first_not_of(L" \t<"));
        const size_t end = text.find(L'"', at + 4);
        std::wstring value = text.substr(at + 4, end - at - 4);
        value.erase(value.rfind(L'#'));
        out.emplace_back(name, value);
        at = end;
    }
    return out;
}

class TelemetryDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test begins at the same virtual time with the recording writers in place.
        enginetest::UseVirtualClockAt(At(12, 0, 0));
        Writers::Get().Install();
    }
    outputtest::Station station{1};
};

}  // namespace

TEST_F(TelemetryDevice, NewDeviceSetupElement) {
    XDevice d;
    CXMLSetup xml;
    // A new device writes its defaults: disabled, hourly, Pseudobinary-C, four values and
    // AllSensors.
    ASSERT_TRUE(d.WriteSetup(xml));
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"Port", L"3"},          {L"Enabled", L"0"},          {L"TxInterval", L"01:00:00"},
        {L"TxTime", L"00:00:00"}, {L"TxRetransmit", L"1"},     {L"TxFormat", L"Pseudobinary-C"},
        {L"NumVals", L"4"},       {L"AlarmData", L"AllSensors"},
    };
    // The setup framework writes a container's properties in its map's order, not in the
    // order they were added: compared by name.
    auto written = Attributes(xml.GetOutput());
    auto sorted = expected;
    std::sort(written.begin(), written.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(written, sorted) << xml.GetOutput().ToAnsi();
    EXPECT_TRUE(xml.GetOutput().Find(L"<X3:") >= 0);
    // After construction the device is the only entry of TelemetryDeviceList.
    EXPECT_EQ(TelemetryDeviceList, std::vector<TTelemetryDevice*>{&d});
}

TEST_F(TelemetryDevice, FormatNamesAndSelections) {
    XDevice d;
    // Each of the 13 names maps back to its own index; 13 itself is what GetFormat returns for
    // text that matches none.
    ASSERT_EQ(TTelemetryDevice::siFormats.GetCount(), 13);
    for (int i = 0; i < 13; ++i) {
        d.TxFormat = TTelemetryDevice::siFormats.GetAt(i);
        EXPECT_EQ(d.GetFormat(), i);
    }
    const struct {
        const wchar_t* text;
        int format;
    } cases[] = {{L"NFRDS", 7}, {L"NFDRS", 13}, {L"csv", 13}, {L"", 13}};
    for (const auto& c : cases) {
        d.TxFormat = c.text;
        EXPECT_EQ(d.GetFormat(), c.format) << CString(c.text).ToAnsi();
    }
    // The published spelling formats nothing.
    d.TxFormat = L"NFDRS";
    TData msg;
    // An unknown format makes FormatSelfTimed fail with a fixed text and call no writer.
    EXPECT_FALSE(d.FormatSelfTimed(msg, At(12, 0, 0), 1));
    EXPECT_EQ(Text(msg), "unrecognized format");
    EXPECT_TRUE(Writers::Get().Calls().empty());

    // Out of range: refused with a line, nothing changed.
    testsupport::ReportLines lines(testsupport::kAllLevels);
    // SetFormat(2) is accepted and selects Pseudobinary-C; 13 and -1 are refused and leave it
    // unchanged, and the refusal of 13 is logged with the device's name.
    d.SetFormat(2);
    d.SetFormat(13);
    d.SetFormat(-1);
    EXPECT_EQ(d.TxFormat.AsCString(), L"Pseudobinary-C");
    EXPECT_TRUE(lines.Has(L"X COM3: SetFormat fmt (13) out of bounds"));
    d.SetAlarmDataSelection(0);
    // Selection 0 is adSensorsInAlarm; 2 is refused with a line and leaves it.
    d.SetAlarmDataSelection(2);
    EXPECT_EQ(d.GetAlarmDataSelection(), TTelemetryDevice::adSensorsInAlarm);
    EXPECT_TRUE(lines.Has(L"X COM3: SetAlarmDataSelection sel (2) out of bounds"));
    // This text is matched case-sensitively too: lower case gives adNone.
    d.AlarmData = L"sensorsinalarm";
    EXPECT_EQ(d.GetAlarmDataSelection(), TTelemetryDevice::adNone);

    const bool interleaved[13] = {true, false, false, false, false, false, false,
                                  false, false, false, false, true, false};
    // Only formats 0 and 11 are interleaved.
    for (int i = 0; i < 13; ++i) EXPECT_EQ(TTelemetryDevice::IsFormatInterleaved(i), interleaved[i]) << i;
}

TEST_F(TelemetryDevice, WriterTables) {
    XDevice d;
    // NumVals 6 and SensorsInAlarm are set before the table so the numVals arguments and the
    // trigger writers can be checked.
    d.NumVals = 6;
    d.AlarmData = L"SensorsInAlarm";
    const struct {
        const wchar_t* format;
        const char *selfTimed, *selfArgs, *alarm, *alarmArgs;
    } cases[] = {
        {L"Pseudobinary-B", "FormatPseudoBinaryB", "group=1 numVals=6", "FormatPseudoBinaryB", "group=2 numVals=6"},
        {L"Pseudobinary-B Non-Int", "FormatPseudoBinaryBNonInt", "group=1", "FormatPseudoBinaryB", "group=2 numVals=6"},
        {L"Pseudobinary-C", "FormatPseudoBinaryC", "group=1", "FormatPseudoBinaryCAlarmTriggers",
         "group=2 select=1 mark=2"},
        {L"Pseudobinary-D", "FormatPseudoBinaryD", "group=1", "FormatPseudoBinaryDAlarmTriggers",
         "group=2 select=1 mark=2"},
        {L"SHEF", "FormatSHEF", "fixed=0", "FormatSHEFAlarmTriggers", "fixed=0 select=1 mark=2"},
        {L"SHEFFIX", "FormatSHEF", "fixed=1", "FormatSHEFAlarmTriggers", "fixed=1 select=1 mark=2"},
        {L"NIFC", "BuildFireWXMsg", "nfdrs=0", "BuildFireWXMsg", "nfdrs=0"},
        {L"NFRDS", "BuildFireWXMsg", "nfdrs=1", "BuildFireWXMsg", "nfdrs=1"},
        {L"Handar", "FormatHandar", "", "FormatHandarAlarmTriggers", "select=1 mark=2"},
        {L"BXP", "FormatBXP", "opcode=3 alarm=0 select=1 mark=2", "FormatBXPAlarmTriggers", "select=1 mark=2"},
        {L"Text", "FormatText", "", "FormatTextAlarmTriggers", "select=1 mark=2"},
        {L"ASCIIColumn", "FormatASCIIColumn", "numVals=6", "FormatASCIIColumnAlarmTriggers", "select=1 mark=2"},
        {L"CSV", "FormatCSV", "", "FormatCSVAlarmTriggers", "select=1 mark=2"},
    };
    Writers& w = Writers::Get();
    w.output = "msg";
    // Each format is checked twice on a cleared recorder: self-timed as group 1 and alarm as group
    // 2; the B layouts reuse FormatPseudoBinaryB for alarms, and NIFC and NFRDS use one writer
    // with the same flag both times.
    for (const auto& c : cases) {
        d.TxFormat = c.format;
        TData msg;
        w.Clear();
        w.output = "msg";
        EXPECT_TRUE(d.FormatSelfTimed(msg, At(12, 0, 0), 1));
        EXPECT_EQ(w.Only().writer, c.selfTimed) << CString(c.format).ToAnsi();
        EXPECT_EQ(w.Only().args, c.selfArgs) << CString(c.format).ToAnsi();
        // The recorder's output reaches the message unchanged.
        EXPECT_EQ(Text(msg), "msg");
        w.Clear();
        w.output = "msg";
        EXPECT_TRUE(d.FormatAlarm(msg, At(12, 0, 0), tsTriggered, tsSentInAlarm));
        EXPECT_EQ(w.Only().writer, c.alarm) << CString(c.format).ToAnsi();
        EXPECT_EQ(w.Only().args, c.alarmArgs) << CString(c.format).ToAnsi();
    }
    // AllSensors: the alarm message is the all-sensors writer's, in group 2 (29 for BXP).
    d.AlarmData = L"AllSensors";
    for (const auto& c : {std::make_pair(L"Pseudobinary-C", "group=2"),
                          std::make_pair(L"BXP", "opcode=29 alarm=0 select=1 mark=2")}) {
        d.TxFormat = c.first;
        TData msg;
        w.Clear();
        d.FormatAlarm(msg, At(12, 0, 0), tsTriggered, tsSentInAlarm);
        EXPECT_EQ(w.Only().args, c.second);
    }
    // A retransmission keeps its group; a forced message is group 3.
    d.TxFormat = L"Pseudobinary-C";
    TData msg;
    w.Clear();
    // The group given to FormatSelfTimed, here 4, is passed on unchanged, while FormatForcedTx
    // always uses group 3.
    d.FormatSelfTimed(msg, At(12, 0, 0), 4);
    d.FormatForcedTx(msg);
    ASSERT_EQ(w.Calls().size(), 2u);
    EXPECT_EQ(w.Calls()[0].args, "group=4");
    EXPECT_EQ(w.Calls()[1].args, "group=3");
}

TEST_F(TelemetryDevice, BXPGroupByContent) {
    XDevice d;
    d.TxFormat = L"BXP";
    station.Add(L"Stage");
    station.Add(L"Temp");
    station.Add(L"Rain");
    ASSERT_EQ(d.GetTags().GetSize(), 3);
    const struct {
        std::vector<const wchar_t*> contents;
        int opcode;
    } cases[] = {
        {{L"Last", L"Last", L"Last"}, 3},
        {{L"Last", L"All", L"Last"}, 5},
        {{L"Exclude", L"Exclude", L"Exclude"}, 3},
        {{L"Exclude", L"Last", L"Exclude"}, 3},
        {{L"Exclude", L"Individual", L"Last"}, 5},
    };
    Writers& w = Writers::Get();
    for (const auto& c : cases) {
        // Opcode 5 is chosen once any non-excluded tag has All or Individual content; excluded
        // tags do not count, so all Exclude gives 3.
        for (int i = 0; i < 3; ++i) d.GetTags()[i]->TxContent = c.contents[static_cast<size_t>(i)];
        w.Clear();
        TData msg;
        d.FormatSelfTimed(msg, At(12, 0, 0), 1);
        EXPECT_EQ(w.Only().args, "opcode=" + std::to_string(c.opcode) + " alarm=0 select=1 mark=2");
        // An empty BXP message stays empty.
        EXPECT_EQ(msg.GetLength(), 0);
        w.Clear();
        // A forced message chooses its opcode the same way.
        d.FormatForcedTx(msg);
        EXPECT_EQ(w.Only().args, "opcode=" + std::to_string(c.opcode) + " alarm=0 select=1 mark=2");
    }
}

TEST_F(TelemetryDevice, NoTagsGivesGroup3) {
    XDevice d;
    d.TxFormat = L"BXP";
    TData msg;
    // With no tags at all BXP uses opcode 3.
    d.FormatSelfTimed(msg, At(12, 0, 0), 1);
    EXPECT_EQ(Writers::Get().Only().args, "opcode=3 alarm=0 select=1 mark=2");
}

TEST_F(TelemetryDevice, EmptyMessageTexts) {
    XDevice d;
    d.Enabled = true;
    TData msg;
    // Self-timed and forced in a text format.
    d.TxFormat = L"Text";
    // The recorder writes nothing here, so the device substitutes "no data" for both self-timed
    // and forced messages.
    EXPECT_TRUE(d.FormatSelfTimed(msg, At(12, 0, 0), 1));
    EXPECT_EQ(Text(msg), "no data");
    EXPECT_TRUE(d.FormatForcedTx(msg));
    EXPECT_EQ(Text(msg), "no data");
    // Alarm: by the last direction, "entering" before any alarm; in BXP too.
    for (const wchar_t* format : {L"Text", L"BXP"}) {
        // A new device per format keeps the previous loop's direction out; SignalAlarm(false)
        // switches the text to exiting and SignalAlarm(true) back to entering.
        XDevice fresh(4);
        fresh.Enabled = true;
        fresh.TxFormat = format;
        fresh.FormatAlarm(msg, At(12, 0, 0), 1, 2);
        EXPECT_EQ(Text(msg), "entering alarm");
        fresh.SignalAlarm(false);
        fresh.FormatAlarm(msg, At(12, 0, 0), 1, 2);
        EXPECT_EQ(Text(msg), "exiting alarm");
        fresh.SignalAlarm(true);
        fresh.FormatAlarm(msg, At(12, 0, 0), 1, 2);
        EXPECT_EQ(Text(msg), "entering alarm");
    }
    // The writer's result stands when it wrote nothing.
    Writers::Get().result = false;
    // The writer's false is returned, yet the message still gets "no data".
    EXPECT_FALSE(d.FormatSelfTimed(msg, At(12, 0, 0), 1));
    EXPECT_EQ(Text(msg), "no data");
}

TEST_F(TelemetryDevice, BasicHookRewritesTheMessage) {
    XDevice d;
    // Static so that the lambda, which captures nothing, can still record each call.
    static std::vector<std::string> seen;
    g_PerformBasicFormat = [](bool* result, const CString& device, const CString& kind, TData& message, int port,
                              int reserved) {
        seen.push_back(device.ToAnsi() + " " + kind.ToAnsi() + " " + Text(message) + " " + std::to_string(port) + " " +
                       std::to_string(reserved));
        // The hook replaces the message and, by returning true with *result false, makes the
        // device return false.
        message = "rewritten";
        *result = false;
        return true;
    };
    Writers::Get().output = "written";
    TData msg;
    EXPECT_FALSE(d.FormatSelfTimed(msg, At(12, 0, 0), 1));
    EXPECT_EQ(Text(msg), "rewritten");
    EXPECT_FALSE(d.FormatAlarm(msg, At(12, 0, 0), 1, 2));
    // A forced message is not Basic's.
    EXPECT_TRUE(d.FormatForcedTx(msg));
    EXPECT_EQ(Text(msg), "written");
    // The hook saw the writer's text, the device name, SELFTIMED or ALARM, port 3 and 0, twice in
    // all; the forced message never reached it.
    EXPECT_EQ(seen, (std::vector<std::string>{"X SELFTIMED written 3 0", "X ALARM written 3 0"}));
    g_PerformBasicFormat = nullptr;
    // With the hook cleared, the writer's result is returned again.
    EXPECT_TRUE(d.FormatSelfTimed(msg, At(12, 0, 0), 1));
}

TEST_F(TelemetryDevice, AlarmStates) {
    XDevice d;
    d.Enabled = true;
    // Events are polled with a zero timeout, so true means signalled at this moment.
    auto set = [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; };
    struct State {
        bool inAlarm, alarmEvent, clearedEvent;
        bool operator==(const State&) const = default;
    };
    auto now = [&] { return State{d.InAlarm(), set(d.GetAlarmEvent()), set(d.GetAlarmClearedEvent())}; };
    EXPECT_EQ(now(), (State{false, false, false}));
    const struct {
        const char* step;
        std::function<void()> op;
        State after;
    } steps[] = {
        {"SignalAlarm", [&] { d.SignalAlarm(true); }, {true, true, false}},
        {"ResetAlarm", [&] { d.ResetAlarm(); }, {false, false, true}},
        {"SignalAlarm again", [&] { d.SignalAlarm(false); }, {true, true, false}},
        {"DisableAlarm", [&] { d.DisableAlarm(); }, {false, false, true}},
        {"EnableAlarm", [&] { d.EnableAlarm(); }, {false, false, false}},
        {"SignalAlarm on a disabled device", [&] {
             d.Enabled = false;
             d.SignalAlarm(false);
         }, {false, false, false}},
    };
    // SignalAlarm sets the alarm event and clears the cleared event; ResetAlarm and DisableAlarm
    // do the reverse; EnableAlarm clears both; a disabled device ignores SignalAlarm.
    for (const auto& s : steps) {
        s.op();
        EXPECT_EQ(now(), s.after) << s.step;
    }
    EXPECT_FALSE(d.IsEnteringAlarm());  // from the second signal; the ignored one changed nothing
}

TEST_F(TelemetryDevice, TagSequencesAndFlags) {
    XDevice d;
    TOutput& a = station.Add(L"Stage");
    // The first tag gets Sequence 1.
    EXPECT_EQ(d.TagOf(a)->GetSequence(), 1);
    TOutput& b = station.Add(L"Temp");
    d.TagOf(b)->Sequence = 7;
    d.TagOf(a)->Sequence = 3;
    TOutput& c = station.Add(L"Rain");
    // A new tag gets one more than the largest Sequence so far, 7 + 1 = 8, not one more than the
    // last tag's.
    EXPECT_EQ(d.TagOf(c)->GetSequence(), 8);

    // Bits: both cleared only where both are set; enabling or disabling clears every tag.
    d.TagOf(a)->SetStateBits(tsTriggered | tsSentInAlarm);
    d.TagOf(b)->SetStateBits(tsTriggered);
    d.TagOf(c)->SetStateBits(tsSentInAlarm | 8);
    // Only A, with both bits, is cleared; B's lone tsTriggered and C's tsSentInAlarm with bit 8
    // stay.
    d.ClearTransmittedTagFlags();
    EXPECT_EQ(d.TagOf(a)->GetState(), 0u);
    EXPECT_EQ(d.TagOf(b)->GetState(), uint32_t(tsTriggered));
    EXPECT_EQ(d.TagOf(c)->GetState(), uint32_t(tsSentInAlarm | 8));
    // EnableAlarm clears tsTriggered and tsSentInAlarm on every tag but leaves other bits, such as
    // 8.
    d.EnableAlarm();
    EXPECT_EQ(d.TagOf(b)->GetState(), 0u);
    EXPECT_EQ(d.TagOf(c)->GetState(), 8u);

    // Deleting an output takes its tag out of the device's list.
    auto& outputs = station.M().m_Outputs;
    delete outputs.back();
    outputs.pop_back();
    EXPECT_EQ(d.GetTags().GetSize(), 2);
    // A null tag is ignored.
    d.RemoveTag(nullptr);
    EXPECT_EQ(d.GetTags().GetSize(), 2);
}

TEST_F(TelemetryDevice, ScheduleAndBufferStart) {
    XDevice d;
    const struct {
        TTime now;
        const wchar_t *interval, *offset;
        TTime next;
    } cases[] = {
        {At(12, 0, 0), L"01:00:00", L"00:00:00", At(13, 0, 0)},
        {At(12, 0, 1), L"01:00:00", L"00:00:00", At(13, 0, 0)},
        {At(12, 10, 0), L"00:15:00", L"00:05:00", At(12, 20, 0)},
        {At(12, 10, 0), L"00:00:00", L"00:05:00", At(12, 10, 0)},
    };
    // The next time is the next interval boundary, shifted by the offset, strictly after now:
    // 12:00:00 hourly gives 13:00, and with 15 minutes and offset 5 the boundaries run 12:05,
    // 12:20, so 12:10 gives 12:20. A zero interval returns now itself.
    for (const auto& c : cases) {
        d.TxInterval = c.interval;
        d.TxTime = c.offset;
        EXPECT_EQ(d.NextScheduledTxTime(c.now), c.next);
    }
    d.TxInterval = L"01:00:00";
    d.TxTime = L"00:00:00";
    // No missed transmission: two intervals before the next one.
    EXPECT_EQ(d.GetBufferStartTime(), At(11, 0, 0));
    // With one: two intervals before the oldest.
    d.SetMissedTxTime(At(9, 0, 0), 0);
    // 9:00 less two hours gives 7:00.
    EXPECT_EQ(d.GetBufferStartTime(), At(7, 0, 0));
}

TEST_F(TelemetryDevice, WaitForRecStopGivesUpAfterTwiceItsTime) {
    testsupport::ReportLines lines(testsupport::kAllLevels);
    XDevice d;
    // Recording is active and the stop event is reset, so the wait never sees a stop.
    d.m_bRecordingActive = true;
    ResetEvent(Engine.m_hStopEvent);  // recording as if it ran
    const TTime start = TTime::GetCurrentTime();
    const bool stopped = testsupport::OnThread([&] { return d.WaitForRecStop(5000); });
    const int64_t took = (TTime::GetCurrentTime() - start).GetTicks();
    EXPECT_FALSE(stopped);
    // With 5000 the wait lasts twice that, 10000 ticks with 100 of slack, and then gives up with a
    // debug line.
    EXPECT_GE(took, 10000);
    EXPECT_LE(took, 10100);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"X COM3:: Aborting WaitForRecStop()"));
    // Seen stopped: true at once.
    SetEvent(Engine.m_hStopEvent);
    d.m_bRecordingActive = false;
    // With the event set and recording inactive, the wait returns true at once.
    EXPECT_TRUE(testsupport::OnThread([&] { return d.WaitForRecStop(5000); }));
}
