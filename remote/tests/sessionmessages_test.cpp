// Messages to the sessions' users and the packet trace lines: who receives a posted message, the
// trace line's forms, a damaged packet's line, and the main program's report lines.
#include <gtest/gtest.h>

#include "remote/service/servicesession.h"
#include "remote/sessions/sessionmessages.h"
#include "remote/tests/packetlooptest.h"

namespace {

using namespace looptest;
using servicetest::Message;

// A session in the table that shows its prompt to a logged-in user, not started.
std::shared_ptr<TRemoteSession> Observer(int slot, DWORD filter) {
    // The port name ends in a colon, so slot 3 gives "COM3:" and the description "COM3:9600";
    // slots from 20 up are made telnet sessions.
    const std::wstring port = L"COM" + std::to_wstring(slot) + L":";
    auto s = std::make_shared<TRemoteSession>(slot, (port + L"9600").c_str(), port.c_str(), 9600,
                                              sessiontest::Kind(slot >= 20 ? L"TELNET" : L"COM"));
    // Only the logged-in flag and the filter are set, and the session goes into the global table
    // so that posting and tracing reach it, though its thread never runs.
    s->LoggedIn = true;
    s->ReportFilter = filter;
    g_Sessions.Set(slot, s);
    return s;
}

std::vector<std::wstring> Pending(TRemoteSession& s) {
    // PendingMessages is copied out under StateLock, so the assertions run without holding the
    // session's lock.
    TCriticalLock hold(s.StateLock);
    std::vector<std::wstring> out;
    for (const CString& m : s.PendingMessages) out.push_back(m.str());
    return out;
}

class SessionMessages : public LoopFixture {
protected:
    void TearDown() override {
        for (auto& o : observers) o->LoggedIn = false;  // no hang-up at their end
        LoopFixture::TearDown();
        // The observers are dropped only after the fixture's own TearDown, so they stay alive
        // while it ends.
        observers.clear();
    }
    std::shared_ptr<TRemoteSession> Watch(int slot, DWORD filter) {
        observers.push_back(Observer(slot, filter));
        return observers.back();
    }
    std::vector<std::shared_ptr<TRemoteSession>> observers;
};

TEST_F(SessionMessages, WhoReceivesAPostedMessage) {
    auto none = Watch(2, 0);
    auto status = Watch(3, 0x10002);
    auto busy = Watch(4, 0x10002);
    // This session has the same filter as status, as does machine below; the empty checks show
    // that a session in packet traffic or machine mode gets nothing.
    busy->PacketTraffic = true;
    auto machine = Watch(5, 0x10002);
    machine->MachineMode = 1;
    auto telnet = Watch(20, 0x10000);
    auto com1 = Watch(6, 0x20002);  // COM1's trace bit and Status
    // Level 2 matches bit 2 of the filters 0x10002 and 0x20002; the session with filter 0 gets
    // nothing.
    PostToSessions(2, L"status line\r\n");
    TBXPData ack = Message(TProtoOpcode::Ack, "\x02");
    // Slot 1 is traced as COM1 and slot 0 as SOCK; each line reaches only sessions whose filter
    // holds that port's trace bit.
    TracePacket(1, L"PC", L"NORVO", 12, PACKET_OK, ack);
    TracePacket(0, L"LAN", L"NORVO", 3, PACKET_OK, ack);
    EXPECT_TRUE(Pending(*none).empty());
    EXPECT_TRUE(Pending(*busy).empty());
    EXPECT_TRUE(Pending(*machine).empty());
    // 0x10002 holds the Status level and the trace bit of port 0.
    const auto got = Pending(*status);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(L"status line\r\n", got[0]);
    // The route is padded to 13 columns and the sequence to 9. After the opcode's name and data
    // length comes the Ack's byte, printed as an opcode name.
    EXPECT_NE(std::wstring::npos, got[1].find(L" SOCK: LAN>NORVO    3        Ack,1,CurdataReq\r\n")) << got[1];
    const auto com1Lines = Pending(*com1);
    ASSERT_EQ(2u, com1Lines.size());
    EXPECT_EQ(L"status line\r\n", com1Lines[0]);
    EXPECT_NE(std::wstring::npos, com1Lines[1].find(L" COM1: PC>NORVO     12       Ack,1,CurdataReq\r\n"));
    // Telnet connections share the trace bit of the service socket.
    EXPECT_EQ(TraceMask(0), TraceMask(20));
    // Slot 10 keeps a bit of its own, while slots 11 and 20 fold onto port 0's 0x10000.
    EXPECT_EQ(0x10000u << 10, TraceMask(10));
    EXPECT_EQ(0x10000u, TraceMask(11));
    const auto sock = Pending(*telnet);
    ASSERT_EQ(1u, sock.size());
    EXPECT_NE(std::wstring::npos, sock[0].find(L" SOCK: LAN>NORVO    3        Ack,1,CurdataReq\r\n"));
}

TEST_F(SessionMessages, TraceLineForms) {
    SYSTEMTIME t{};
    t.wHour = 7;
    t.wMinute = 5;
    t.wSecond = 9;
    TBXPData data = Message(TProtoOpcode::CurdataReq);
    EXPECT_EQ(CString(L"07:05:09 COM3: PC>NORVO     42       CurdataReq,0\r\n"),
              FormatTraceLine(3, L"PC", L"NORVO", 42, PACKET_OK, data, &t));
    // With no time given, the clock fields print as -1. A status other than PACKET_OK puts its
    // word before the opcode.
    EXPECT_EQ(CString(L"-1:-1:-1 SOCK: LAN>NORVO    1        TIMEOUT CurdataReq,0\r\n"),
              FormatTraceLine(0, L"LAN", L"NORVO", 1, PACKET_TIMEOUT, data, nullptr));
    TBXPData empty;
    // An empty packet is shown as EOT with length 0.
    EXPECT_EQ(CString(L"07:05:09 COM2: A>B          0        ABORT EOT,0\r\n"),
              FormatTraceLine(2, L"A", L"B", 0, PACKET_ABORT, empty, &t));
}

TEST_F(SessionMessages, ADamagedPacketOnCom3IsTracedWithItsOpcode) {
    auto watcher = Watch(5, TraceMask(3));
    TLoopSession& l = Open(L"BXP", 3);
    std::string frame = linktest::Frame(StationNameCopy(), L"PC", 8, Message(TProtoOpcode::TimeTagReq, "abcd"));
    // Flipping bits of the last byte spoils the frame's check, so the line reads BAD CRC while the
    // opcode and the 4-byte length still come from the frame.
    frame.back() = static_cast<char>(frame.back() ^ 0x5A);
    l.Pc->Type(frame);
    RunUntil([&] { return !Pending(*watcher).empty(); });
    const auto got = Pending(*watcher);
    EXPECT_NE(std::wstring::npos, got[0].find(L" COM3: PC>" + StationNameCopy().str()));
    EXPECT_NE(std::wstring::npos, got[0].find(L" BAD CRC TimeTagReq,4\r\n"));
    EXPECT_TRUE(l.Quiet(2000));  // and it is not answered
}

TEST_F(SessionMessages, TheMainProgramsReportLinesReachTheirFilters) {
    // Filters 4 and 6 share bit 4 with the report's level and receive the line; filter 2 does not.
    auto warning = Watch(2, 4);
    auto both = Watch(3, 6);
    auto status = Watch(4, 2);
    servicetest::TMemorySession service;
    service.Start(true, L"127.0.0.1");
    TBXPData report;
    report.Write(TProtoOpcode::DebugMessage);
    // The level written after the opcode is matched against each session's ReportFilter.
    report.Write(static_cast<DWORD>(4));
    report.Write("pump warning\r\n");
    service.Ask(report);
    EXPECT_EQ(std::vector<std::wstring>{L"pump warning\r\n"}, Pending(*warning));
    EXPECT_EQ(std::vector<std::wstring>{L"pump warning\r\n"}, Pending(*both));
    EXPECT_TRUE(Pending(*status).empty());
}

}  // namespace
