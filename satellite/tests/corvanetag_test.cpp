// The transmitter's output tag: one for every output, its setup element, copy and forwarding to
// the self-timed tag, and the menu it makes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tests/outputtest.h"
#include "satellite/corvane.h"
#include "satellite/corvanetag.h"
#include "satellite/randomtagmenu.h"
#include "satellite/selftimedtagmenu.h"
#include "setup/xmlsetup.h"
#include "testsupport/reportlines.h"

using enginetest::At;

namespace {

// Walks the output's tags and returns the first that is a transmitter tag, or nullptr when none is
// attached; the test uses the nullptr case to show that destroying the transmitter removed its
// tags.
TCorvaneTag* TagOf(TOutput& output) {
    for (TOutputTag* t : output.m_OutputTags)
        if (auto* c = dynamic_cast<TCorvaneTag*>(t)) return c;
    return nullptr;
}

}  // namespace

// One transmitter gives a tag to an output made before it and to one made after it, and the test
// follows a single tag through forwarding, XML setup, copy and menu. The transmitter lives in an
// inner block, so its destruction at the closing brace can be checked.
TEST(CorvaneTag, OneForEveryOutputWithItsSetupElement) {
    // Fixing the virtual time at 10:00 makes the reading at 9:55 an earlier one, so GetMostRecent
    // can return it.
    enginetest::UseVirtualClockAt(At(10, 0, 0));
    // Collects report lines, so the debug line about the skipped element can be looked for later.
    testsupport::ReportLines lines{testsupport::kDebugToError};
    outputtest::Station station{1};
    // The measurement's interval is the source that SetDefaultProperties and OnScheduleChange copy
    // into the tag's DataInterval.
    station.M().m_Interval = L"00:05:00";
    TOutput& stage = station.Add(L"Stage");
    {
        // The argument shows up as the port in the menu name checked below ("Corvane COM2").
        TCorvane corvane(2);
        // An output there before the transmitter, and one made after it.
        TOutput& rain = station.Add(L"Rain");
        TCorvaneTag* a = TagOf(stage);
        TCorvaneTag* b = TagOf(rain);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(CString(L"Corvane"), a->GetSetupTag());
        EXPECT_EQ(&corvane, &a->GetTransmitter());
        TSelfTimedMsgr& msgr = corvane.m_SelfTimed;
        // The self-timed messenger holds one tag per output, in the order the outputs got them, so
        // the stage's tag is index 0.
        ASSERT_EQ(2, msgr.GetTagCount());
        EXPECT_EQ(&a->GetSelfTimedTag(), msgr.GetTag(0));
        EXPECT_EQ(1, a->GetSelfTimedTag().GetNumVals());
        // The tag added later for Rain gets the next sequence number after Stage's.
        EXPECT_EQ(b->GetSelfTimedTag().GetSequence(), a->GetSelfTimedTag().GetSequence() + 1);

        // Forwarding: defaults, readings, schedule changes.
        a->SetDefaultProperties();
        EXPECT_EQ(CString(L"All"), a->GetSelfTimedTag().Content.AsCString());  // the output's code 0
        EXPECT_EQ(CString(L"00:05:00"), a->GetSelfTimedTag().DataInterval.AsCString());
        // The reading is stamped five minutes before the virtual now; the test then checks that
        // the self-timed tag stored that same time stamp.
        CSensorData r = outputtest::Reading(4.5, At(9, 55, 0));
        a->ProcessData(r, false);
        CSensorData back;
        ASSERT_TRUE(a->GetSelfTimedTag().GetMostRecent(back));
        EXPECT_EQ(At(9, 55, 0), back.m_TimeStamp);
        // After the interval is doubled, OnScheduleChange must copy the new value, or DataInterval
        // would stay at 00:05:00.
        station.M().m_Interval = L"00:10:00";
        a->OnScheduleChange();
        EXPECT_EQ(CString(L"00:10:00"), a->GetSelfTimedTag().DataInterval.AsCString());

        // The element holds the self-timed container; an unknown one is skipped.
        a->GetSelfTimedTag().Content = L"Individual";
        a->GetSelfTimedTag().SetSequence(7);
        CXMLSetup out;
        ASSERT_TRUE(a->WriteSetup(out));
        std::wstring text = out.GetOutput().GetString();
        // The element must start the text at position 0, with no leading whitespace or header.
        EXPECT_EQ(0u, text.find(L"<Corvane>"));
        EXPECT_NE(std::wstring::npos, text.find(L"<SelfTimedTag"));
        EXPECT_NE(std::wstring::npos, text.find(L"</Corvane>"));
        // Splices an unknown <Other> element in ahead of <SelfTimedTag>, so the reader has to skip
        // it and still reach the known element.
        text.insert(text.find(L"<SelfTimedTag"), L"\t<Other\r\n\t\tA = \"1\"\r\n\t/>\r\n");
        CXMLSetup in;
        in.OpenText(CString(text.c_str()));
        CXMLToken token;
        // ReadSetup expects the reader to have consumed the <Corvane> start tag already.
        in.ReadNextToken(token);
        ASSERT_EQ(CString(L"Corvane"), CString(token.GetText()));
        // Reads into b rather than a, so none of the checked values can be left over from a.
        ASSERT_TRUE(b->ReadSetup(in));
        b->AfterReadSetup();
        EXPECT_EQ(CString(L"Individual"), b->GetSelfTimedTag().Content.AsCString());
        EXPECT_EQ(7, b->GetSelfTimedTag().GetSequence());
        EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Unexpected corvane telemetry tag \"Other\". Skipping.")) << lines.All();
        // Nothing after the element was read with it.
        in.ReadNextToken(token);
        // ReadSetup must stop at </Corvane>, so no later start tag is eaten with the element.
        EXPECT_NE(CXMLToken::tokStartTag, token.GetKind());

        // Copy: part from part.
        a->GetSelfTimedTag().NumVals = 6;
        // After this copy, b's NumVals is 6 and its Content is still "Individual", set earlier
        // through a's element.
        b->Copy(*a);
        EXPECT_EQ(6, b->GetSelfTimedTag().NumVals.AsInteger());
        EXPECT_EQ(CString(L"Individual"), b->GetSelfTimedTag().Content.AsCString());

        // The menu of the tag: the self-timed menu inline, with the output's prefix.
        std::unique_ptr<TDisplayItem> menu(static_cast<TDisplayItem*>(a->CreateMenu()));
        auto* inlineMenu = dynamic_cast<TCorvaneTagMenu*>(menu.get());
        ASSERT_TRUE(inlineMenu);
        inlineMenu->BuildMenu();
        ASSERT_EQ(2, inlineMenu->GetItemCount());
        auto* st = dynamic_cast<TSelfTimedTagMenu*>(inlineMenu->GetItem(0));
        ASSERT_TRUE(st);
        // Both items carry the prefix of the output that owns tag a.
        EXPECT_EQ(CString(L"M1.O1: "), st->m_strNamePrefix);
        EXPECT_EQ(CString(L"Corvane COM2"), st->m_strName);
        EXPECT_EQ(CString(L"SelfTimed Settings"), st->m_strValue);
        auto* rt = dynamic_cast<TRandomTagMenu*>(inlineMenu->GetItem(1));
        ASSERT_TRUE(rt);
        EXPECT_EQ(CString(L"M1.O1: "), rt->m_strNamePrefix);
        EXPECT_EQ(CString(L"Random Settings"), rt->m_strValue);
        // Removes the built items before the unique_ptr deletes the menu at the end of the block.
        inlineMenu->RemoveItems();
    }
    // The transmitter took its tags with it.
    EXPECT_EQ(nullptr, TagOf(stage));
}


// A DataInterval of zero read from setup means there is no time grid: GetSelfTimedData picks
// readings by their place in the buffer, not by scheduled time.
TEST(CorvaneTag, ZeroDataIntervalFromASetupReadsByPosition) {
    enginetest::UseVirtualClockAt(At(10, 40, 0));
    outputtest::Station station{1};
    TOutput& stage = station.Add(L"Stage");
    stage.m_Log = L"";
    TCorvane corvane(2);
    TCorvaneTag* tag = TagOf(stage);
    ASSERT_TRUE(tag);
    CXMLSetup in;
    // NumVals = 3 caps the buffer at three readings.
    in.OpenText(L"<Corvane>\r\n\t<SelfTimedTag\r\n\t\tContent = \"Individual\" DataInterval = \"00:00:00\" "
                L"DataTime = \"00:07:00\" NumVals = \"3\"/>\r\n</Corvane>\r\n");
    CXMLToken token;
    in.ReadNextToken(token);
    ASSERT_TRUE(tag->ReadSetup(in));
    TSelfTimedTag& st = tag->GetSelfTimedTag();
    ASSERT_EQ(CString(L"00:00:00"), st.DataInterval.AsCString());
    // No grid: every reading is kept, and taken back by position, on scheduled time or not.
    for (int m : {1, 7, 20, 45}) {
        CSensorData r = outputtest::Reading(m, At(10, m, 0));
        tag->ProcessData(r, false);
    }
    EXPECT_EQ(3u, st.GetBuffer().size());
    for (const bool scheduled : {true, false}) {
        stage.m_LogScheduledTime = scheduled;
        CSensorData r;
        int digits = 0;
        // At 10:40 the 10:45 reading is still in the future, so position 0 is 10:20 and position 1
        // is 10:07. Position 2 would be 10:01, which is gone, so that call fails.
        ASSERT_TRUE(st.GetSelfTimedData(0, r, digits, At(10, 40, 0)));
        EXPECT_EQ(At(10, 20, 0), r.m_TimeStamp);
        ASSERT_TRUE(st.GetSelfTimedData(1, r, digits, At(10, 40, 0)));
        EXPECT_EQ(At(10, 7, 0), r.m_TimeStamp);
        EXPECT_FALSE(st.GetSelfTimedData(2, r, digits, At(10, 40, 0)));
        // Ages from the transmission at 11:00: of the newest reading, by position.
        EXPECT_EQ(15, st.GetOffset(0, At(10, 40, 0)));
        EXPECT_EQ(0, st.GetOffset(5, At(10, 40, 0)));
    }
    TData message;
    // Each named format must build a message from this grid-less tag without failing.
    for (const wchar_t* format : {L"SHEF", L"Bin Int", L"Bin Non-Int", L"Handar", L"ASCII Column"}) {
        corvane.m_SelfTimed.Format = format;
        EXPECT_TRUE(corvane.m_SelfTimed.FormatMessage(message)) << CString(format).ToAnsi();
    }
}
