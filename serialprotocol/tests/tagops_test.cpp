// Remote tag operations by port selector (the station's own tags, another station over telnet
// against the test suite's peer station, a serial port's handler) and the engine hooks the
// library installs; the BXP telemetry tag's alarm transitions.
#include "serialprotocol/tagops.h"

#include <gtest/gtest.h>

#include <string>

#include "bxpsupport/bxp.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/tests/outputtest.h"
#include "engine/tests/stationlist.h"
#include "halvettest.h"
#include "platform/kernel/clock.h"
#include "serialprotocol/bxptelemetry.h"
#include "serialprotocol/halvet.h"
#include "setup/station.h"
#include "testsupport/bxpclient.h"
#include "testsupport/reportlines.h"

using namespace halvettest;

namespace {

// Builds a string holding each int narrowed to one char, so expected field encodings can be
// compared with packet field strings; a std::string keeps the embedded zero bytes a string literal
// would stop at.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
}

// Each test starts with the station named STN, the source the network test expects on sent
// packets. It ends by clearing the measurements the engine-input test places. `lines` captures
// report lines so tests can check what was logged.
class TagOpsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Station.SetStationName(L"STN")); }
    void TearDown() override { stationlist::ClearMeasurements(); }
    ReportLines lines;
};

// The hooks are compared by address with no setup call in the test, so loading the library alone
// must have installed them.
TEST_F(TagOpsTest, TheLibraryInstallsTheEngineHooks) {
    EXPECT_EQ(g_lpfnGetTag, &TTagOps::GetTag);
    EXPECT_EQ(g_lpfnSendTime, &TTagOps::SendTime);
    EXPECT_EQ(GetBXPTagFactory(), &MakeBXPTelemetry);
}

// "Stage:2" has to give 17, the value the inline note calls index 1, so the number after the colon
// is one above the index. Quality starts at 1 so that reading 0 afterwards proves GetTag wrote it,
// and m_ID comes back without the suffix.
TEST_F(TagOpsTest, ALocalTagByNameAndValueIndex) {
    FixedTag stage(L"Stage", 4.25, 0, 17);
    CSensorData r;
    r.m_Quality = 1;
    ASSERT_TRUE(TTagOps::GetTag(r, TTagOps::PortLocal, L"", L"Stage:2", 0, L"", L""));
    EXPECT_DOUBLE_EQ(17.0, r.m_Value.AsDouble());  // index 1 of the tag
    EXPECT_EQ(0, r.m_Quality);
    EXPECT_EQ(CString(L"Stage"), r.m_ID);
    EXPECT_EQ(CString(L"NA"), r.m_Units);
    EXPECT_FALSE(r.m_TimeStamp < r.m_TimeTaken);

    // A tag of no good value: the reading's value and quality stay.
    FixedTag bad(L"Bad", 9.0, 1);
    // GetTag still returns true for this tag, so success does not mean the reading changed; the
    // value 3.0 and quality 1 set before the call are what remain.
    CSensorData b;
    b.m_Value = 3.0;
    b.m_Quality = 1;
    EXPECT_TRUE(TTagOps::GetTag(b, TTagOps::PortLocal, L"", L"Bad", 0, L"", L""));
    EXPECT_DOUBLE_EQ(3.0, b.m_Value.AsDouble());
    EXPECT_EQ(1, b.m_Quality);

    // A missing tag fails and leaves quality alone, yet m_ID already holds the name with ":3"
    // removed, so m_ID is no sign that a value was read.
    CSensorData none;
    none.m_Quality = 1;
    EXPECT_FALSE(TTagOps::GetTag(none, TTagOps::PortLocal, L"", L"Missing:3", 0, L"", L""));
    EXPECT_EQ(1, none.m_Quality);
    EXPECT_EQ(CString(L"Missing"), none.m_ID);
}

// None of these selectors names a target, and all three calls must fail for each one. Quality is
// set to 0 before SendTag so that the refusal comes from the selector and not from a bad reading.
TEST_F(TagOpsTest, SelectorsWithoutATargetFailAtOnce) {
    CSensorData r;
    r.m_Quality = 1;
    for (int port : {0, 3, 8, 9, -3, 100}) {
        EXPECT_FALSE(TTagOps::GetTag(r, port, L"FAR", L"Stage", 0, L"", L"")) << port;
        EXPECT_FALSE(TTagOps::SendTime(port, L"FAR", 0, L"", L"")) << port;
        r.m_Quality = 0;
        EXPECT_FALSE(TTagOps::SendTag(r, port, L"FAR", L"Stage", 0, L"", L"")) << port;
        r.m_Quality = 1;
    }
    // The local selector with an empty station also fails for SendTime. Afterwards the reading
    // shows GetTag set m_ID to "Stage" even though every call failed.
    EXPECT_FALSE(TTagOps::SendTime(TTagOps::PortLocal, L"", 0, L"", L""));
    EXPECT_EQ(1, r.m_Quality);
    EXPECT_EQ(CString(L"Stage"), r.m_ID);
}

// The peer is a separate process; a zero port means it did not start, so the test stops there.
TEST_F(TagOpsTest, ABadReadingIsNotSent) {
    testsupport::PeerProcess peer;
    ASSERT_NE(0, peer.Port());
    CSensorData r;
    r.m_Value = 2.0;
    r.m_Quality = 1;
    // Quality 1 is refused before anything reaches the wire: the peer must receive no packet at
    // all.
    EXPECT_FALSE(TTagOps::SendTag(r, TTagOps::PortNetwork, L"127.0.0.1", L"Stage", peer.Port(), L"", L""));
    EXPECT_TRUE(peer.Packets(0, 500).empty());
    // A good one goes as a Value field and is acknowledged.
    r.m_Quality = 0;
    // With quality 0 the send succeeds. Only the first 12 field bytes are compared; they carry the
    // name without its ":2" suffix. The packet goes to "*" from the station name set in SetUp.
    EXPECT_TRUE(TTagOps::SendTag(r, TTagOps::PortNetwork, L"127.0.0.1", L"Stage:2", peer.Port(), L"", L""));
    const auto packets = peer.Packets(1);
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(Bytes({28, 13, 0, 'S', 't', 'a', 'g', 'e', 0, 1, 1, 8}), packets[0].fields.substr(0, 12));
    EXPECT_EQ("*", packets[0].dest);
    EXPECT_EQ("STN", packets[0].src);
}

TEST_F(TagOpsTest, TelnetGetTagAndSendTimeToAPeerStationWithLogin) {
    testsupport::PeerProcess peer({"--values", "Stage=1.5,2.5", "--login", "op:s3cret"});
    ASSERT_NE(0, peer.Port());
    CSensorData r;
    r.m_Quality = 1;
    // The login given here matches the one the peer was started with.
    ASSERT_TRUE(TTagOps::GetTag(r, TTagOps::PortNetwork, L"127.0.0.1", L"Stage:2", peer.Port(), L"op", L"s3cret"));
    EXPECT_DOUBLE_EQ(1.5, r.m_Value.AsDouble());  // the peer's first pair answers
    EXPECT_EQ(0, r.m_Quality);
    // Over the network m_ID keeps the ":2" suffix as given, unlike the local path, which trims it.
    EXPECT_EQ(CString(L"Stage:2"), r.m_ID);

    SYSTEMTIME before{};
    GetSystemTime(&before);
    ASSERT_TRUE(TTagOps::SendTime(TTagOps::PortNetwork, L"127.0.0.1", peer.Port(), L"op", L"s3cret"));
    const auto packets = peer.Packets(2);
    ASSERT_EQ(2u, packets.size());
    // The first packet is the GetTag request, compared whole. The second carries the clock: 9
    // bytes, of which bytes 3 to 5 must be the UTC year less 1900, the month and the day, as
    // GetSystemTime reports them just before the send.
    EXPECT_EQ(Bytes({27, 8, 0, 'S', 't', 'a', 'g', 'e', 0, 1, 1}), packets[0].fields);
    const std::string& clock = packets[1].fields;
    ASSERT_EQ(9u, clock.size());
    EXPECT_EQ(Bytes({17, 6, 0}), clock.substr(0, 3));
    EXPECT_EQ(before.wYear - 1900, static_cast<unsigned char>(clock[3]));
    EXPECT_EQ(before.wMonth, static_cast<unsigned char>(clock[4]));
    EXPECT_EQ(before.wDay, static_cast<unsigned char>(clock[5]));
    // Both over one pooled connection, logged in once.
    EXPECT_EQ(packets[0].connection, packets[1].connection);

    // A wrong password: no value, and the password in no report line.
    testsupport::PeerProcess strict({"--values", "Stage=1.5", "--login", "op:other"});
    // The strict peer expects a different password, so GetTag fails and quality keeps its 1. The
    // password passed to the call must appear in no captured report line.
    CSensorData s;
    s.m_Quality = 1;
    EXPECT_FALSE(TTagOps::GetTag(s, TTagOps::PortNetwork, L"127.0.0.1", L"Stage", strict.Port(), L"op", L"s3cret"));
    EXPECT_EQ(1, s.m_Quality);
    EXPECT_FALSE(lines.Contains(L"s3cret"));
}

// The engine's GetTag input through the hook.
TEST_F(TagOpsTest, TheEnginesGetTagInputThroughTheHook) {
    // With the device port "None" the input reads the local tag through g_lpfnGetTag; 33 is the
    // value at index 1.
    FixedTag stage(L"Stage", 4.25, 0, 33);
    TMeasurement& m = stationlist::PlaceMeasurement(L"Instantaneous");
    TInput& in = stationlist::PlaceInput(m, L"GetTag");
    in.m_DevicePort = L"None";
    in.m_TagName = L"Stage:2";
    in.Execute(TTime::GetCurrentTime(), false, false);
    CSensorData d = in.GetData();
    EXPECT_DOUBLE_EQ(33.0, d.m_Value.AsDouble());
    EXPECT_EQ(0, d.m_Quality);

    // A serial port without a handler fails at once.
    in.m_DevicePort = L"COM4:";
    in.m_strSampleKey.Empty();
    // Under 2000 ms shows the failure comes at once rather than after a port timeout. The report
    // line is the input's full name followed by ": get tag failed".
    const ULONGLONG start = GetTickCount64();
    in.Execute(TTime::GetCurrentTime(), false, false);
    EXPECT_LT(GetTickCount64() - start, 2000u);
    EXPECT_TRUE(lines.Has(in.GetFullName() + L": get tag failed"));
}

// ---- the BXP telemetry tag ----

class BXPTagTest : public ::testing::Test {
protected:
    // The factory is installed before station.Add so the output's tags include one built by
    // MakeBXPTelemetry. The loop keeps the tag whose provider is this setup object, and the assert
    // stops the test if there is none. BXP is one shared object, so its alert and alarm are reset
    // here and again in TearDown.
    void SetUp() override {
        SetBXPTagFactory(&MakeBXPTelemetry);
        output = &station.Add(L"Stage");
        setup.SetPort(2);
        setup.SetConnection(connRadio);
        for (TOutputTag* t : output->m_OutputTags)
            if (&t->GetProvider() == &setup) tag = dynamic_cast<TBXPTelemetry*>(t);
        ASSERT_TRUE(tag);
        BXP.ClearAlert(0);
        BXP.ChangeAlarm(false);
    }
    void TearDown() override {
        BXP.ClearAlert(0);
        BXP.ChangeAlarm(false);
    }
    // The reading carries only the alarm bits; everything else is left at its default.
    void Feed(DWORD bits) {
        CSensorData r;
        r.m_AlarmBits = bits;
        tag->ProcessData(r, true);
    }

    outputtest::Station station;
    TOutput* output = nullptr;
    TComSetup setup;
    TBXPTelemetry* tag = nullptr;
};

TEST_F(BXPTagTest, SettingsAndNames) {
    // Port 2 on a radio connection gives "Radio3"; with port -1 the name is "N/A".
    EXPECT_EQ(CString(L"Radio3"), tag->GetSetupTag());
    EXPECT_EQ(CString(L"Off"), tag->TxAlarmMode.AsCString());
    EXPECT_EQ(TBXPTelemetry::eOff, tag->GetTxAlarmMode());
    EXPECT_EQ(CString(L""), tag->GetSpeechModemPrefix());
    struct Case {
        const wchar_t* text;
        TBXPTelemetry::ETxAlarmMode mode;
    } cases[] = {{L"TxIn", TBXPTelemetry::eTxIn}, {L"TxInAndOut", TBXPTelemetry::eTxInAndOut},
                 {L"txin", TBXPTelemetry::eUnknown}, {L"Sometimes", TBXPTelemetry::eUnknown}};
    // Mode names are matched exactly: "txin" in lower case is eUnknown, like a name outside the
    // list.
    for (const Case& c : cases) {
        tag->TxAlarmMode = c.text;
        EXPECT_EQ(c.mode, tag->GetTxAlarmMode()) << std::wstring(c.text);
    }
    setup.SetPort(-1);
    EXPECT_EQ(CString(L"N/A"), tag->GetSetupTag());
}

TEST_F(BXPTagTest, AlarmTransitionsByMode) {
    struct Case {
        const wchar_t* mode;
        DWORD bits;
        bool alert;
        bool inAlarm;
        bool changes;
    } cases[] = {
        {L"TxIn", 0x10001, true, true, true},          // high entered
        {L"TxIn", 0x10000, false, false, true},        // high left: the alarm state only
        {L"TxIn", 0x20002, true, true, true},          // low entered
        {L"TxIn", 0x1000100, true, true, true},        // rate of change entered
        {L"TxIn", 0x1, false, true, false},            // staying in alarm: nothing
        {L"TxInAndOut", 0x10001, true, true, true},
        {L"TxInAndOut", 0x10000, true, false, true},
        {L"TxInAndOut", 0x1000000, true, false, true},
        {L"Off", 0x10001, false, false, false},
        {L"Sometimes", 0x10001, false, true, true},    // outside the list: state changes only
    };
    // Before each case the alarm state is set opposite to inAlarm, so `changes` means the feed
    // flipped it. For {L"TxIn", 0x10000, ...} the alarm starts true and must end false with no
    // alert at index 3. Index 1 must never be alerted.
    for (const Case& c : cases) {
        BXP.ClearAlert(0);
        BXP.ChangeAlarm(!c.inAlarm);
        tag->TxAlarmMode = c.mode;
        Feed(c.bits);
        EXPECT_EQ(c.alert, BXP.InAlert(3)) << std::wstring(c.mode) << " " << c.bits;
        EXPECT_FALSE(BXP.InAlert(1));
        EXPECT_EQ(c.changes ? c.inAlarm : !c.inAlarm, BXP.InAlarm()) << std::wstring(c.mode) << " " << c.bits;
    }
    // Not a current-data output, or no port: nothing.
    tag->TxAlarmMode = L"TxInAndOut";
    BXP.ClearAlert(0);
    BXP.ChangeAlarm(false);
    // With m_IsBXPCurData false, or with port -1, a reading that enters high alarm in TxInAndOut
    // mode sets no alert and no alarm.
    output->m_IsBXPCurData = false;
    Feed(0x10001);
    EXPECT_FALSE(BXP.InAlert(0));
    EXPECT_FALSE(BXP.InAlarm());
    output->m_IsBXPCurData = true;
    setup.SetPort(-1);
    Feed(0x10001);
    EXPECT_FALSE(BXP.InAlert(0));
    EXPECT_FALSE(BXP.InAlarm());
}

}  // namespace
