// Shell commands between running port sessions: MAIL typed at a terminal delivered as a Mail
// packet to a unit on a BXP line, which acknowledges it; STATUS then shows the BXP line's moved
// counters.
#include "remote/tests/packetlooptest.h"

namespace {

using looptest::TDecoded;

class ShellMail : public looptest::LoopFixture {};

TEST_F(ShellMail, MailToAUnitOnABxpLine) {
    looptest::TLoopSession& bxp = Open(L"BXP", 2);
    looptest::TLoopSession& com = Open(L"COM", 3);
    com.Pc->Type("\r");
    looptest::RunUntil([&] { return com.Session->LoggedIn.load(); });  // no users file: logged in at once
    com.Pc->Type("mail 2 PC hello unit\r");
    const TDecoded mail = bxp.Next();
    EXPECT_EQ(CString(L"PC"), mail.destination);
    EXPECT_EQ(std::vector<int>{41}, looptest::Opcodes(mail.data));
    EXPECT_EQ(std::string("hello unit\0", 11), servicetest::Fields(mail.data)[0].second);
    bxp.Send(StationNameCopy(), L"PC", mail.flagSeq, servicetest::Message(TProtoOpcode::Ack, "\x29"));
    looptest::RunUntil([&] { return com.Pc->Received().find("Mail Delivered.\r\n") != std::string::npos; });
    com.Pc->Type("status\r");
    looptest::RunUntil([&] {
        const std::string out = com.Pc->Received();
        const size_t at = out.find("COM3:115200,1.0,3,10.0,3.0 \t- ");
        return at != std::string::npos && out.find("\\Flash Disk>", at) != std::string::npos;
    });
    const std::string out = com.Pc->Received();
    EXPECT_NE(std::string::npos, out.find("BXP2:115200,1.0,3,10.0,3.0 \t- ")) << out;
    EXPECT_NE(std::string::npos, out.find("\r\n   BXP STATS: RX: 1, TOTAL: 1, BAD: 0    TX: 1, BAD: 0, FAIL: 0\r\n")) << out;
}

}  // namespace
