// The screen over a BXP session on a simulated line, on the virtual clock: the pushes after
// ScreenDetect to the PC that asked, frame 1 whole and then deltas, a delta request sent again
// answered whole, the keys' lengths, and the end of the watch with the session's packet traffic.
#include <gtest/gtest.h>

#include <cstring>

#include "remote/screen/screenwatch.h"
#include "remote/tests/packetlooptest.h"
#include "remote/tests/screentest.h"

namespace {

using namespace looptest;
using screentest::Image;
using servicetest::Message;

std::string U32(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

Image Body(const TBXPData& data, size_t field = 0, size_t from = 0) {
    const auto fields = servicetest::Fields(data);
    if (field >= fields.size()) return {};
    const std::string& b = fields[field].second;
    return from <= b.size() ? Image(b.begin() + static_cast<long>(from), b.end()) : Image();
}

DWORD FrameNumber(const TBXPData& data) {
    const Image b = Body(data);
    DWORD n = 0;
    if (b.size() >= 4) std::memcpy(&n, b.data(), 4);
    return n;
}

class ScreenLoop : public LoopFixture {
protected:
    screentest::TDisplay display;
};

TEST_F(ScreenLoop, PushesGoToThePcThatAskedFirstWholeThenDeltas) {
    const Image menu = screentest::Page(L"Main Menu", L"Recording: ON");
    display.Set(menu);
    TLoopSession& l = Open(L"BXP", 2);
    l.Send(StationNameCopy(), L"PC7", 41, Message(TProtoOpcode::ScreenDetect, U32(0xFFFFFFFF)));
    EXPECT_TRUE(l.Quiet(2000));  // armed: nothing until the screen changes
    const Image status = screentest::Page(L"Main Menu", L"Status");
    display.Set(status);
    TDecoded push = l.Next();
    ASSERT_TRUE(push.ok);
    EXPECT_EQ(CString(L"PC7"), push.destination);
    EXPECT_EQ(41u, push.flagSeq);
    EXPECT_EQ((std::vector<int>{123, 114}), Opcodes(push.data));
    EXPECT_EQ(1u, FrameNumber(push.data));
    std::string error;
    EXPECT_EQ(status, screentest::Decode("screen2", Body(push.data, 0, 4), error)) << error;
    EXPECT_TRUE(l.Quiet(3000));  // one push per ScreenDetect
    // The PC holds frame 1: a small change comes as a delta, frame 2.
    l.Send(StationNameCopy(), L"PC7", 42, Message(TProtoOpcode::ScreenDetect, U32(1)));
    const Image cursor = screentest::Page(L"Main Menu", L"Status", 1, 2);
    display.Set(cursor);
    push = l.Next();
    EXPECT_EQ(42u, push.flagSeq);
    EXPECT_EQ(std::vector<int>{124}, Opcodes(push.data));
    EXPECT_EQ(2u, FrameNumber(push.data));
    EXPECT_EQ(cursor, screentest::Decode("delta2", Body(push.data, 0, 4), error, &status)) << error;
}

TEST_F(ScreenLoop, ARepeatedDeltaRequestGetsTheWholeScreen) {
    const Image menu = screentest::Page(L"Main Menu", L"Recording: ON");
    display.Set(menu);
    TLoopSession& l = Open(L"BXP", 2);
    l.Send(5, Message(TProtoOpcode::ScreenDeltaReq));
    TDecoded a = l.Next();
    EXPECT_EQ(std::vector<int>{59}, Opcodes(a.data));
    std::string error;
    const Image blank = screentest::Blank();
    EXPECT_EQ(menu, screentest::Decode("e1", Body(a.data), error, &blank)) << error;  // from nothing
    // Its answer was lost: the same flag sequence again gets the whole screen.
    l.Send(5, Message(TProtoOpcode::ScreenDeltaReq));
    a = l.Next();
    EXPECT_EQ(std::vector<int>{57}, Opcodes(a.data));
    EXPECT_EQ(menu, screentest::Decode("e1", Body(a.data), error)) << error;
    // A new request after a change: the change.
    const Image next = screentest::Page(L"Main Menu", L"Status");
    display.Set(next);
    l.Send(6, Message(TProtoOpcode::ScreenDeltaReq));
    a = l.Next();
    EXPECT_EQ(std::vector<int>{59}, Opcodes(a.data));
    EXPECT_EQ(next, screentest::Decode("e1", Body(a.data), error, &menu)) << error;
}

TEST_F(ScreenLoop, TheRefreshByteGivesSixTimedPushes) {
    TLoopSession& l = Open(L"BXP", 2);
    l.Send(9, Message(TProtoOpcode::ScreenDetect, U32(0xFFFFFFFF) + "\x0a"));
    EXPECT_TRUE(l.Quiet(3000));  // the first push waits for a change
    display.Set(screentest::Page(L"Main Menu", L"Status"));
    EXPECT_EQ((std::vector<int>{123, 114}), Opcodes(l.Next().data));
    for (int i = 0; i < TScreenMirror::PERIODIC_PUSHES; ++i) {
        const DWORD before = GetTickCount();
        const TDecoded push = l.Next();
        EXPECT_EQ(std::vector<int>{123}, std::vector<int>{Opcodes(push.data)[0]});  // not in step: whole
        EXPECT_GE(GetTickCount() - before, 900u);
        EXPECT_LE(GetTickCount() - before, 2000u);
    }
    EXPECT_TRUE(l.Quiet(10000));
}

TEST_F(ScreenLoop, TheWatchEndsWithThePacketTraffic) {
    TLoopSession& l = Open(L"BXP", 2);
    l.Send(3, Message(TProtoOpcode::ScreenReq));
    EXPECT_EQ(std::vector<int>{57}, Opcodes(l.Next().data));
    EXPECT_EQ(1, ScreenWatchUsers());
    // The next request of the same loop starts no second watch.
    l.Send(4, Message(TProtoOpcode::ScreenReq));
    l.Next();
    EXPECT_EQ(1, ScreenWatchUsers());
    // A push is armed; then a command line clears the packet traffic: at its next pass the loop
    // stops watching, and no screen frame goes into the command line.
    l.Send(5, Message(TProtoOpcode::ScreenDetect, U32(0xFFFFFFFF)));
    EXPECT_EQ((std::vector<int>{123, 114}), Opcodes(l.Next().data));  // the screen requests' refresh
    l.Send(6, Message(TProtoOpcode::ScreenDetect, U32(1)));
    EXPECT_TRUE(l.Quiet(1000));
    l.Session->PacketTraffic = false;
    VirtualClock::RunFor(61000);
    EXPECT_EQ(0, ScreenWatchUsers());
    EXPECT_FALSE(ScreenWatchRunning());
    StartScreenWatch();  // someone else watches, and the screen changes
    NoteScreenActivity();
    display.Set(screentest::Random(8));
    EXPECT_TRUE(l.Quiet(5000));
    StopScreenWatch();
}

TEST_F(ScreenLoop, KeysOfAnyOtherLengthAreIgnored) {
    TLoopSession& l = Open(L"BXP", 2);
    for (const size_t n : {0u, 9u, 11u}) l.Send(7, Message(TProtoOpcode::SendKey, std::string(n, '\x28')));
    for (const size_t n : {0u, 19u, 21u}) l.Send(8, Message(TProtoOpcode::SendMouse, std::string(n, '\x01')));
    l.Send(9, Message(TProtoOpcode::SendKey, std::string(10, '\0')));
    EXPECT_TRUE(l.Quiet(5000));  // no answer to a key, whatever its length
    l.Send(10, Message(TProtoOpcode::GetVersionInfo));
    EXPECT_EQ(std::vector<int>{114}, Opcodes(l.Next().data));
}

}  // namespace
