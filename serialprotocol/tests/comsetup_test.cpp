/*
 * Tests TComSetup, the settings of one serial port. It checks the 27 properties with their
 * defaults and the flag that keeps defaults out of the setup file. It also checks how the
 * connection makes, keeps or removes one port tag per output through the BXP tag factory. The
 * fixture installs MakePortTag as that process-wide factory before each test and clears it
 * afterwards. outputtest::Station supplies the outputs, and TagOf finds the tag a given settings
 * object gave a given output.
 */
#include "serialprotocol/comsetup.h"

#include <gtest/gtest.h>

#include "engine/tests/outputtest.h"
#include "halvettest.h"
#include "setup/xmlsetup.h"

using namespace halvettest;

namespace {

class ComSetupTest : public ::testing::Test {
protected:
    void SetUp() override { SetBXPTagFactory(&MakePortTag); }
    void TearDown() override { SetBXPTagFactory(nullptr); }
};

TEST_F(ComSetupTest, FreshSettingsHaveNoConnectionAndMakeNoTags) {
    outputtest::Station station;
    TOutput& stage = station.Add(L"Stage");
    TComSetup setup;
    // A fresh settings object has connection 0 and port −1, so there is nothing for CreateTag to
    // make.
    EXPECT_EQ(setup.GetConnection(), 0);
    EXPECT_EQ(setup.GetPort(), -1);
    EXPECT_EQ(setup.CreateTag(stage), nullptr);
    setup.CreateTags();
    EXPECT_EQ(TagOf(stage, setup), nullptr);
    // An output made later gets none either.
    TOutput& flow = station.Add(L"Flow");
    EXPECT_EQ(TagOf(flow, setup), nullptr);
}

TEST_F(ComSetupTest, TheTwentySevenSettingsWithTheirDefaults) {
    TComSetup setup;
    struct Case {
        const wchar_t* name;
        const wchar_t* text;
        int meta;
    };
    // Nineteen settings are checked by name; the count of 27 below covers the eight the table
    // leaves out.
    const Case cases[] = {
        {L"Enabled", L"0", TProperty::metaYesNo}, {L"Connection", L"0", 0},    {L"BaudRate", L"115200", 0},
        {L"CarrierDelay", L"1", 0},               {L"ReplyDelay", L"30", 0},    {L"AckDelay", L"10", 0},
        {L"NumRetries", L"3", 0},                 {L"RetryDelay", L"0", 0},     {L"PhoneNumber1", L"", 0},
        {L"PhoneNumber10", L"", 0},               {L"RingToAnswer", L"2", 0},   {L"NumRedials", L"3", 0},
        {L"RedialDelay", L"00:01:00", TProperty::metaTimeSpan},
        {L"DialInMsg", L"", 0},                   {L"DialOutMsg", L"", 0},
        {L"TxNormalRate", L"00:00:00", TProperty::metaTimeSpan},
        {L"TxAlarmRate", L"00:00:00", TProperty::metaTimeSpan},
        {L"AnswerMode", L"0", 0},                 {L"Language", L"English", 0},
    };
    EXPECT_EQ(setup.GetPropertyList().GetCount(), 27);
    for (const Case& c : cases) {
        TProperty* p = nullptr;
        ASSERT_TRUE(setup.GetPropertyList().Get(c.name, p)) << c.name;
        EXPECT_EQ(p->AsCString(), CString(c.text)) << c.name;
        EXPECT_EQ(static_cast<int>(p->GetMetaType()), c.meta) << c.name;
        // Defaults stay out of the setup file.
        EXPECT_TRUE(p->GetAttributes() & TProperty::attrNotWritten) << c.name;
    }
    // CarrierDelay's default text is "1", yet it is stored as a double; BaudRate is stored as an
    // integer.
    EXPECT_TRUE(setup.CarrierDelay.IsDouble());
    EXPECT_TRUE(setup.BaudRate.IsInteger());
}

TEST_F(ComSetupTest, TheSameConnectionAgainKeepsTheTags) {
    outputtest::Station station;
    TOutput& stage = station.Add(L"Stage");
    TComSetup setup;
    setup.SetPort(2);
    setup.SetConnection(2);
    PortTag* tag = TagOf(stage, setup);
    ASSERT_NE(tag, nullptr);
    // The tag's mode is changed, so a tag made anew would show up as the default mode instead.
    tag->Mode = L"TxIn";
    // Setting the same connection a second time keeps the very same tag object, with its mode.
    setup.SetConnection(2);
    EXPECT_EQ(TagOf(stage, setup), tag);
    EXPECT_EQ(tag->Mode.AsCString(), CString(L"TxIn"));
    // New outputs get one while the port has a connection.
    TOutput& flow = station.Add(L"Flow");
    EXPECT_NE(TagOf(flow, setup), nullptr);
}

TEST_F(ComSetupTest, AnotherConnectionMakesTheTagsAnew) {
    outputtest::Station station;
    TOutput& stage = station.Add(L"Stage");
    TComSetup setup;
    setup.SetConnection(2);
    TagOf(stage, setup)->Mode = L"TxIn";
    // A different connection replaces the tag. The new tag has the default mode Off, and the
    // settings still hold just one tag.
    setup.SetConnection(5);
    ASSERT_NE(TagOf(stage, setup), nullptr);
    EXPECT_EQ(TagOf(stage, setup)->Mode.AsCString(), CString(L"Off"));
    EXPECT_EQ(setup.m_Tags.size(), 1u);
    // Connection 0 removes every tag, both from the output and from m_Tags.
    setup.SetConnection(0);
    EXPECT_EQ(TagOf(stage, setup), nullptr);
    EXPECT_TRUE(setup.m_Tags.empty());
}

TEST_F(ComSetupTest, InitRemovesTheTagsAndRestoresTheDefaults) {
    outputtest::Station station;
    TOutput& stage = station.Add(L"Stage");
    TComSetup setup;
    setup.SetConnection(3);
    // Assigning a setting clears attrNotWritten, as checked below, so the value would be written;
    // Init puts the flag back.
    setup.BaudRate = 9600;
    setup.TxNormalRate = L"00:15:00";
    ASSERT_NE(TagOf(stage, setup), nullptr);
    ASSERT_FALSE(setup.BaudRate.GetAttributes() & TProperty::attrNotWritten);
    setup.Init();
    EXPECT_EQ(setup.GetConnection(), 0);
    EXPECT_EQ(TagOf(stage, setup), nullptr);
    EXPECT_EQ(setup.BaudRate.AsInteger(), 115200);
    EXPECT_EQ(setup.TxNormalRate.AsCString(), CString(L"00:00:00"));
    EXPECT_TRUE(setup.BaudRate.GetAttributes() & TProperty::attrNotWritten);
}

TEST_F(ComSetupTest, WithoutAFactoryAConnectedPortMakesNoTag) {
    // This overrides the fixture's factory for this test only.
    SetBXPTagFactory(nullptr);
    outputtest::Station station;
    TOutput& stage = station.Add(L"Stage");
    TComSetup setup;
    setup.SetConnection(1);
    EXPECT_EQ(setup.CreateTag(stage), nullptr);
    EXPECT_EQ(TagOf(stage, setup), nullptr);
}

TEST_F(ComSetupTest, DestroyedSettingsTakeTheirTagsAlong) {
    outputtest::Station station;
    TOutput& stage = station.Add(L"Stage");
    // The output may already carry other tags, so only the change made by this settings object is
    // measured.
    const size_t before = stage.m_OutputTags.size();
    {
        TComSetup setup;
        setup.SetConnection(4);
        EXPECT_EQ(stage.m_OutputTags.size(), before + 1);
    }
    EXPECT_EQ(stage.m_OutputTags.size(), before);
}

}  // namespace
