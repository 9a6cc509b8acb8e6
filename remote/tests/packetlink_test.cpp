// The packet link: matching, waiters, send-and-wait with tries and the busy line, stopping and
// starting, handler threads and the statistics, over an in-memory line on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "remote/link/packetlink.h"
#include "remote/tests/linktest.h"
#include "remote/tests/remotetest.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace {

using namespace linktest;
using testsupport::OnThread;
using testsupport::RunUntil;

// Ack as a DWORD, the form the opcode field of a TPacketMatch takes.
constexpr DWORD kAck = static_cast<DWORD>(TProtoOpcode::Ack);

// Builds a record directly without the line, so matching can be tested on its own. PACKET_ABORT is
// passed only to test the wake-up.
TPacketRecord Record(const wchar_t* dest, const wchar_t* src, DWORD flag, const TBXPData& data, int status = PACKET_OK) {
    TPacketRecord r(dest, src, flag);
    r.Data = data;
    r.Status = status;
    return r;
}

// A PC-to-STATION request holding only an opcode. The scripted replies echo its flag sequence
// (0x123 by default), which is how the tests tell fresh replies from stale ones.
TPacketRecord Request(TProtoOpcode op, DWORD flag = 0x123) {
    TPacketRecord r(L"PC", L"STATION", flag);
    r.Data.Write(op);
    return r;
}

// Answers every written frame with the reply that reply(decoded request) gives ("" for none).
void Answer(TTestLink& link, std::function<std::string(const TDecoded&)> reply) {
    // Runs inside Put on the writing thread, so the reply bytes are already queued when the write
    // returns. An empty string from reply feeds nothing and leaves the request unanswered.
    link.Port.Responder = [&link, reply](const std::string& frame) {
        const std::string r = reply(Decode(frame));
        if (!r.empty()) link.Port.Feed(r);
    };
}

// The virtual clock makes time-outs of seconds run without real waiting. The plain TEST cases
// below run on the normal clock.
class PacketLinkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(VirtualClock::Select()); }
};

// A TPacketMatch is {flag sequence, opcode, value}, and 0 in the flag or value means any. Opcode
// 16 takes any packet that has a field header. An Ack's value is one byte, a SocketClose's is four
// bytes little-endian. Names compare without regard to case, and "*" on either side matches any
// peer.
TEST(PacketMatching, TheWaiterTest) {
    const TPacketMatch ackOfMail[] = {{0, kAck, 41}};
    const TPacketMatch anyFromPeer[] = {{0, 16, 0}};
    const TPacketMatch anyValue[] = {{0, 28, 0}};
    const TPacketMatch fourBytes[] = {{0, 68, 0x04030201}};
    const TPacketMatch flagged[] = {{0x55, kAck, 0}};
    const TPacketMatch zeroValue[] = {{0, 68, 7}, {0, 68, 0}};
    const struct {
        const char* name;
        const wchar_t* destFilter;
        const wchar_t* srcFilter;
        const TPacketMatch* matches;
        int count;
        TPacketRecord record;
        int index;  // -1: refused
    } rows[] = {
        {"Ack of Mail: one byte", L"ST", L"PC", ackOfMail, 1, Record(L"ST", L"PC", 1, Field(TProtoOpcode::Ack, {41})), 0},
        {"Ack of another opcode", L"ST", L"PC", ackOfMail, 1, Record(L"ST", L"PC", 1, Field(TProtoOpcode::Ack, {35})), -1},
        {"names without regard to case", L"st", L"pc", ackOfMail, 1, Record(L"ST", L"PC", 1, Field(TProtoOpcode::Ack, {41})), 0},
        {"a reply from * to * for any peer", L"ST", L"PC", ackOfMail, 1, Record(L"*", L"*", 1, Field(TProtoOpcode::Ack, {41})), 0},
        {"a waiter for any peer", L"*", L"*", ackOfMail, 1, Record(L"X", L"Y", 1, Field(TProtoOpcode::Ack, {41})), 0},
        {"another source", L"ST", L"PC", ackOfMail, 1, Record(L"ST", L"PC2", 1, Field(TProtoOpcode::Ack, {41})), -1},
        {"another destination", L"ST", L"PC", ackOfMail, 1, Record(L"ST2", L"PC", 1, Field(TProtoOpcode::Ack, {41})), -1},
        {"opcode 16 takes any packet", L"ST", L"PC", anyFromPeer, 1, Record(L"ST", L"PC", 1, Field(TProtoOpcode::Screen, {1, 2})), 0},
        {"opcode 16 takes an empty field", L"ST", L"PC", anyFromPeer, 1, Record(L"ST", L"PC", 1, Field(TProtoOpcode::CurdataReq)), 0},
        {"opcode 16, but the wrong peer", L"ST", L"PC", anyFromPeer, 1, Record(L"ST", L"XX", 1, Field(TProtoOpcode::Screen)), -1},
        {"value 0 takes any value", L"*", L"*", anyValue, 1, Record(L"A", L"B", 1, DwordField(TProtoOpcode::Value, 99)), 0},
        {"four bytes little-endian", L"*", L"*", fourBytes, 1, Record(L"A", L"B", 1, DwordField(TProtoOpcode::SocketClose, 0x04030201)), 0},
        {"four bytes, another value", L"*", L"*", fourBytes, 1, Record(L"A", L"B", 1, DwordField(TProtoOpcode::SocketClose, 0x01020304)), -1},
        {"the flag sequence", L"*", L"*", flagged, 1, Record(L"A", L"B", 0x55, Field(TProtoOpcode::Ack, {1})), 0},
        {"another flag sequence", L"*", L"*", flagged, 1, Record(L"A", L"B", 0x56, Field(TProtoOpcode::Ack, {1})), -1},
        {"no field header refuses", L"*", L"*", anyFromPeer, 1, Record(L"A", L"B", 1, Bytes(std::string("\x00\x01", 2))), -1},
        {"empty data refuses", L"*", L"*", anyFromPeer, 1, Record(L"A", L"B", 1, TBXPData()), -1},
        // The header claims four bytes, two are there: the first value is 0.
        {"a short field's value is 0", L"*", L"*", zeroValue, 2, Record(L"A", L"B", 1, Bytes(std::string("\x44\x04\x00\x07\x00", 5))), 1},
        {"an ABORT record wakes any waiter", L"ST", L"PC", ackOfMail, 1, Record(L"", L"", 0, TBXPData(), PACKET_ABORT), -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // With a null link the waiter registers nowhere, so Test only judges the record.
        TPacketWaiter waiter(nullptr, r.destFilter, r.srcFilter, r.count, r.matches);
        TPacketRecord record = r.record;
        const bool abort = record.Status == PACKET_ABORT;
        // An ABORT record makes Test return true while MatchedIndex stays -1: it wakes the waiter
        // without a match.
        EXPECT_EQ(r.index >= 0 || abort, waiter.Test(record));
        EXPECT_EQ(r.index, waiter.MatchedIndex);
        // Matching leaves the packet's data as it was.
        EXPECT_EQ(r.record.Data.GetFirstOpcode(), record.Data.GetFirstOpcode());
    }
}

// Once a waiter has matched, it takes no further packet, even one that would match.
TEST(PacketMatching, ASatisfiedWaiterRefuses) {
    const TPacketMatch any[] = {{0, 16, 0}};
    TPacketWaiter waiter(nullptr, L"*", L"*", 1, any);
    TPacketRecord r = Record(L"A", L"B", 1, Field(TProtoOpcode::Ack, {1}));
    waiter.Offer(r);
    EXPECT_TRUE(r.Taken);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter.Event(), 0));
    TPacketRecord second = Record(L"A", L"B", 2, Field(TProtoOpcode::Ack, {1}));
    waiter.Offer(second);
    EXPECT_FALSE(second.Taken);
}

// Queue entries that are not needed get flag 0xFFFFFFFF, which no test packet carries. Both
// waiters register with the link when they are built, which is why the count is 2.
TEST_F(PacketLinkTest, QueueAndActivityWaiters) {
    TTestLink link;
    TQueueWaiter queue(&link, L"ST", L"PC");
    queue.Entries[0] = {0, static_cast<DWORD>(TProtoOpcode::SocketWrite), 7};
    queue.Entries[1] = {0, static_cast<DWORD>(TProtoOpcode::SocketClose), 7};
    queue.Entries[3] = {0xFFFFFFFFu, kAck, 0};  // "none": no packet has this flag sequence
    queue.Entries[4] = {0xFFFFFFFFu, kAck, 0};
    queue.Entries[2] = {0xFFFFFFFFu, kAck, 0};
    TActivityWaiter activity(&link, L"ST", L"PC");
    EXPECT_EQ(2, link.ListenerCount());

    TPacketRecord w1 = Record(L"ST", L"PC", 1, DwordField(TProtoOpcode::SocketWrite, 7));
    TPacketRecord w2 = Record(L"ST", L"PC", 2, DwordField(TProtoOpcode::SocketClose, 7));
    TPacketRecord other = Record(L"ST", L"PC", 3, Field(TProtoOpcode::Ack, {5}));
    const DWORD before = activity.LastMatchTick;
    // Advancing the clock before the offers shows LastMatchTick moving to the time of the offer.
    VirtualClock::Advance(50);
    for (TPacketRecord* r : {&w1, &w2, &other}) {
        queue.Offer(*r);
        activity.Offer(*r);
    }
    EXPECT_TRUE(w1.Taken);
    EXPECT_TRUE(w2.Taken);
    // The activity waiter only stamps LastMatchTick. It neither takes the packet nor sets its
    // event, and its MatchedIndex stays -1.
    EXPECT_FALSE(other.Taken);  // the activity waiter takes nothing
    EXPECT_EQ(before + 50, activity.LastMatchTick.load());
    EXPECT_EQ(-1, activity.MatchedIndex);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(activity.Event(), 0));

    // The queue keeps matches in arrival order along with the index each one matched. Its event
    // stays set while entries remain and clears on the last Take. Take on an empty queue gives
    // nothing.
    EXPECT_EQ(2, queue.Queue.Count());
    auto first = queue.Queue.Take();
    ASSERT_TRUE(first);
    EXPECT_EQ(1u, first->FlagSeq);
    EXPECT_EQ(0, first->MatchedIndex);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(queue.Queue.Event(), 0));  // one more waits
    auto second = queue.Queue.Take();
    ASSERT_TRUE(second);
    EXPECT_EQ(1, second->MatchedIndex);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(queue.Queue.Event(), 0));
    EXPECT_FALSE(queue.Queue.Take());
}

// SendAndWait returns the index of the match that ended the exchange. The first match wants opcode
// 1, so only the Ack entry, index 1, fits.
TEST_F(PacketLinkTest, AReplyEndsTheExchangeAndIsCounted) {
    TTestLink link;
    TPacketInbox inbox;
    link.AddListener(&inbox);
    link.Start();
    Answer(link, [](const TDecoded& req) {
        return Frame(req.source, req.destination, req.flagSeq, Field(TProtoOpcode::Ack, {2}));
    });
    const TPacketMatch matches[] = {{0, 1, 2}, {0, kAck, 2}};
    TPacketRecord request = Request(TProtoOpcode::CurdataReq);
    TPacketRecord reply;
    // OnThread runs the blocking call on another thread while the virtual clock runs.
    const int got = OnThread([&] { return link.SendAndWait(request, 2, matches, reply, 3, 3000); });
    EXPECT_EQ(1, got);
    EXPECT_EQ(1, reply.MatchedIndex);
    EXPECT_EQ(0x123u, reply.FlagSeq);
    EXPECT_EQ(CString(L"STATION"), reply.Destination);
    // One write: the first try was answered.
    EXPECT_EQ(1u, link.Port.WrittenCount());
    // The inbox sees the reply after the waiter, with the taken flag the waiter left on it.
    RunUntil([&] { return inbox.Queue.Count() == 1; });
    EXPECT_TRUE(inbox.Queue.Take()->Taken);
    link.RemoveListener(&inbox);
}

// Both Value replies arrive in one feed. The match takes any value, yet the reply naming "OTHER"
// is passed over because it names a different value than the one requested, while "temp" is
// accepted for "TEMP" regardless of case. The one try is enough.
TEST_F(PacketLinkTest, AValueReplyNamingAnotherValueIsLeftForOthers) {
    TTestLink link;
    TPacketInbox inbox;
    link.AddListener(&inbox);
    link.Start();
    Answer(link, [](const TDecoded& req) {
        TBXPData other, wanted;
        other.Write(TProtoOpcode::Value);
        other.Write("OTHER");
        wanted.Write(TProtoOpcode::Value);
        wanted.Write("temp");
        return Frame(req.source, req.destination, req.flagSeq, other) +
               Frame(req.source, req.destination, req.flagSeq, wanted);
    });
    const TPacketMatch matches[] = {{0, static_cast<DWORD>(TProtoOpcode::Value), 0}};
    TPacketRecord request(L"PC", L"STATION", 0x42);
    request.Data.Write(TProtoOpcode::ValueReq);
    request.Data.Write("TEMP");
    request.Data.Write(static_cast<unsigned char>(0));
    TPacketRecord reply;
    EXPECT_EQ(0, OnThread([&] { return link.SendAndWait(request, 1, matches, reply, 1, 3000); }));
    TProtoOpcode op;
    int len = 0;
    ASSERT_TRUE(reply.Data.Read(op, len));
    CString name;
    ASSERT_TRUE(reply.Data.Read(name));
    EXPECT_EQ(CString(L"temp"), name);
    RunUntil([&] { return inbox.Queue.Count() == 2; });
    // The reply that was passed over stays untaken, so other listeners can still claim it.
    EXPECT_FALSE(inbox.Queue.Take()->Taken);  // OTHER
    EXPECT_TRUE(inbox.Queue.Take()->Taken);
    link.RemoveListener(&inbox);
}

// A taken packet is still offered to the other waiters, so one Ack ends both waits. The expected
// count of three listeners is the inbox plus the two waiters.
TEST_F(PacketLinkTest, TwoWaitersForOneReplyBothReceiveIt) {
    TTestLink link;
    TPacketInbox inbox;
    link.AddListener(&inbox);
    link.Start();
    const TPacketMatch matches[] = {{0, kAck, 41}};
    TPacketRecord r1, r2;
    std::atomic<int> i1{-2}, i2{-2};
    HANDLE t1 = testsupport::Spawn([&] { i1 = link.WaitForPacket(L"ST", L"PC", 1, matches, r1, 5000); });
    HANDLE t2 = testsupport::Spawn([&] { i2 = link.WaitForPacket(L"ST", L"PC", 1, matches, r2, 5000); });
    RunUntil([&] { return link.ListenerCount() == 3; });
    link.Port.Feed(Frame(L"ST", L"PC", 9, Field(TProtoOpcode::Ack, {41})));
    RunUntil([&] { return testsupport::Ended(t1) && testsupport::Ended(t2); });
    CloseHandle(t1);
    CloseHandle(t2);
    EXPECT_EQ(0, i1.load());
    EXPECT_EQ(0, i2.load());
    EXPECT_EQ(9u, r1.FlagSeq);
    EXPECT_EQ(9u, r2.FlagSeq);
    RunUntil([&] { return inbox.Queue.Count() == 1; });
    EXPECT_TRUE(inbox.Queue.Take()->Taken);
    link.RemoveListener(&inbox);
}

// On a quiet line a try ends after one time-out; while bytes keep arriving it waits up to
// three.
TEST_F(PacketLinkTest, ABusyLineStretchesATry) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "quiet");
        TTestLink link;
        link.Start();
        std::atomic<bool> done{false};
        HANDLE noise = nullptr;
        if (busy) {
            noise = testsupport::Spawn([&] {
                while (!done) {
                    // "~" is no frame, but each read of it stamps LastActivityTick through
                    // Port.Activity, every 200 ms.
                    link.Port.Feed("~");  // no frame, only traffic
                    Sleep(200);
                }
            });
        }
        const TPacketMatch matches[] = {{0, kAck, 0}};
        TPacketRecord request = Request(TProtoOpcode::CurdataReq);
        TPacketRecord reply;
        DWORD took = 0;
        const int got = OnThread([&] {
            const DWORD start = GetTickCount();
            const int r = link.SendAndWait(request, 1, matches, reply, 1, 3000);
            took = GetTickCount() - start;
            return r;
        });
        done = true;
        if (noise) {
            RunUntil([&] { return testsupport::Ended(noise); });
            CloseHandle(noise);
        }
        EXPECT_EQ(-1, got);
        EXPECT_EQ(PACKET_TIMEOUT, reply.Status);
        // Quiet: one 3000 ms time-out. Busy: the try stretches to three time-outs, 9000 ms.
        EXPECT_GE(took, busy ? 9000u : 3000u);
        EXPECT_LT(took, busy ? 9100u : 3100u);
    }
}

TEST_F(PacketLinkTest, AStaleReplySendsTheRequestAgain) {
    constexpr DWORD kStale = 0x777;
    for (bool freshSecond : {false, true}) {
        SCOPED_TRACE(freshSecond ? "a fresh answer to the second try" : "only stale answers");
        TTestLink link;
        link.Start();
        std::atomic<int> answers{0};
        Answer(link, [&](const TDecoded& req) {
            const bool fresh = freshSecond && ++answers == 2;
            return Frame(req.source, req.destination, fresh ? req.flagSeq : kStale, Field(TProtoOpcode::Ack, {2}));
        });
        const TPacketMatch matches[] = {{0, kAck, 2}};
        TPacketRecord request = Request(TProtoOpcode::CurdataReq);
        TPacketRecord reply;
        // The last argument is the stale flag sequence. A reply that carries it causes the request
        // to be sent again, within the three tries.
        const int got = OnThread([&] { return link.SendAndWait(request, 1, matches, reply, 3, 3000, kStale); });
        const TLinkStatistics stats = link.GetStatistics();
        if (freshSecond) {
            EXPECT_EQ(0, got);
            EXPECT_EQ(2u, link.Port.WrittenCount());
            EXPECT_EQ(0x123u, reply.FlagSeq);
            EXPECT_EQ(0u, stats.StatusCounts[PACKET_TIMEOUT]);
        } else {
            EXPECT_EQ(-1, got);
            EXPECT_EQ(3u, link.Port.WrittenCount());
            EXPECT_EQ(PACKET_TIMEOUT, reply.Status);
            // Three stale replies end in one counted time-out for the whole exchange, and none of
            // them counts as received.
            EXPECT_EQ(1u, stats.StatusCounts[PACKET_TIMEOUT]);
            EXPECT_EQ(0u, stats.Counters[LINK_STAT_RX]);
        }
    }
}

// A write that fails ends the exchange at once: no virtual time passes, there is a single write
// rather than three, and the waiter is unregistered again.
TEST_F(PacketLinkTest, AFailedSendReturnsAtOnce) {
    TTestLink link;
    link.Start();
    link.Port.FailWrites = true;
    const TPacketMatch matches[] = {{0, kAck, 0}};
    TPacketRecord request = Request(TProtoOpcode::CurdataReq);
    TPacketRecord reply;
    DWORD took = 1;
    const int got = OnThread([&] {
        const DWORD start = GetTickCount();
        const int r = link.SendAndWait(request, 1, matches, reply, 3, 3000);
        took = GetTickCount() - start;
        return r;
    });
    EXPECT_EQ(-1, got);
    EXPECT_EQ(0u, took);
    EXPECT_EQ(1, link.Port.Writes.load());
    EXPECT_EQ(PACKET_TIMEOUT, request.Status);
    EXPECT_EQ(1u, link.GetStatistics().Counters[LINK_STAT_TX_BAD]);
    EXPECT_EQ(0, link.ListenerCount());
}

// Stop wakes the registered waiter with ABORT. The receive thread ends only after that waiter has
// left, and the port is closed once.
TEST_F(PacketLinkTest, StopWakesARegisteredWaiterWithAbort) {
    TTestLink link;
    link.Start();
    RunUntil([&] { return link.IsRunning(); });
    const TPacketMatch matches[] = {{0, kAck, 0}};
    TPacketRecord reply;
    std::atomic<int> got{-2};
    HANDLE waiter = testsupport::Spawn([&] { got = link.WaitForPacket(L"ST", L"PC", 1, matches, reply, 10000); });
    RunUntil([&] { return link.ListenerCount() == 1; });
    bool stopped = false;
    HANDLE stopper = testsupport::Spawn([&] { stopped = link.Stop(); });
    RunUntil([&] { return testsupport::Ended(waiter); });
    EXPECT_EQ(-1, got.load());
    EXPECT_EQ(PACKET_ABORT, reply.Status);
    // The receive thread ends once the waiter has gone.
    RunUntil([&] { return testsupport::Ended(stopper); });
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(link.IsRunning());
    EXPECT_EQ(1, link.Closes.load());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(link.IdleEvent(), 0));
    CloseHandle(waiter);
    CloseHandle(stopper);
    // Stopped: every operation answers ABORT at once.
    TPacketRecord request = Request(TProtoOpcode::CurdataReq);
    EXPECT_EQ(-1, link.SendAndWait(request, 1, matches, reply, 3, 3000));
    EXPECT_EQ(PACKET_ABORT, request.Status);
    // SendField answers ABORT, as SendAndWait does, without writing.
    EXPECT_EQ(PACKET_ABORT, link.SendField(L"PC", L"ST", 0, 0, nullptr, 0));
}

// A link that was never started stops at once without any virtual time passing, and its port is
// never opened.
TEST_F(PacketLinkTest, StopWithoutAThreadReturnsAtOnce) {
    TTestLink link;
    const DWORD start = GetTickCount();
    EXPECT_TRUE(link.Stop());
    EXPECT_EQ(start, GetTickCount());
    EXPECT_EQ(0, link.Opens.load());
}

TEST_F(PacketLinkTest, StartAfterStopRunsANewReceiveThread) {
    TTestLink link;
    link.Start();
    RunUntil([&] { return link.IsRunning(); });
    EXPECT_TRUE(OnThread([&] { return link.Stop(); }));
    // TTestLink's SetStop(false) also ends the port's interruption. While it lasts, every read
    // returns 0 at once.
    link.SetStop(false);
    TPacketInbox inbox;
    link.AddListener(&inbox);
    link.Start();
    RunUntil([&] { return link.IsRunning(); });
    // Each Start opens the port again.
    EXPECT_EQ(2, link.Opens.load());
    link.Port.Feed(Frame(L"ST", L"PC", 5, Field(TProtoOpcode::CurdataReq)));
    RunUntil([&] { return inbox.Queue.Count() == 1; });
    EXPECT_FALSE(inbox.Queue.Take()->Taken);
    link.RemoveListener(&inbox);
}

// When OpenPort fails, the receive thread ends and sets the idle event, and Stop still returns
// true.
TEST_F(PacketLinkTest, APortThatDoesNotOpenEndsTheThread) {
    TTestLink link;
    link.OpenOk = false;
    link.Start();
    RunUntil([&] { return WaitForSingleObject(link.IdleEvent(), 0) == WAIT_OBJECT_0 && link.Opens == 1; });
    EXPECT_FALSE(link.IsRunning());
    EXPECT_TRUE(OnThread([&] { return link.Stop(); }));
}

TEST_F(PacketLinkTest, AFrameThatCannotBeDecodedIsCountedAndNotOffered) {
    TTestLink link;
    TPacketInbox inbox;
    link.AddListener(&inbox);
    link.Start();
    std::string bad = Frame(L"ST", L"PC", 5, Field(TProtoOpcode::Ack, {2}));
    // Flipping bits in the last byte breaks the CRC. The next good frame, flag 6, is still read
    // and offered.
    bad[bad.size() - 1] ^= 0x5A;  // the CRC
    link.Port.Feed(bad);
    link.Port.Feed(Frame(L"ST", L"PC", 6, Field(TProtoOpcode::Ack, {3})));
    RunUntil([&] { return inbox.Queue.Count() == 1; });
    EXPECT_EQ(6u, inbox.Queue.Take()->FlagSeq);
    const TLinkStatistics stats = link.GetStatistics();
    EXPECT_EQ(1u, stats.Counters[LINK_STAT_BAD]);
    EXPECT_EQ(1u, stats.Counters[LINK_STAT_TOTAL]);
    EXPECT_EQ(1u, stats.StatusCounts[PACKET_BAD_CRC]);
    link.RemoveListener(&inbox);
}

// ExchangeTunnelPacket gives 0 for a SocketClose carrying the expected value, 1 for an Ack and 2
// for a Nak whose one-byte value is 68, 3 for PleaseLogin, and -1 for anything else.
TEST_F(PacketLinkTest, TheTunnelExchange) {
    const struct {
        const char* name;
        TProtoOpcode op;
        DWORD value;
        int index;
    } rows[] = {
        {"SocketClose with the value", TProtoOpcode::SocketClose, 0x1234, 0},
        {"Ack of the request", TProtoOpcode::Ack, 68, 1},
        {"Nak of the request", TProtoOpcode::Nak, 68, 2},
        {"PleaseLogin", TProtoOpcode::PleaseLogin, 0, 3},
        {"SocketClose with another value", TProtoOpcode::SocketClose, 0x9999, -1},
        {"Ack of another opcode", TProtoOpcode::Ack, 65, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TTestLink link;
        // With one try, an answer that matches nothing fails after a single write.
        link.Retries = 1;
        link.Start();
        Answer(link, [&](const TDecoded& req) {
            TBXPData answer;
            answer.Write(r.op);
            if (r.op == TProtoOpcode::SocketClose)
                answer.Write(r.value);
            else if (r.op != TProtoOpcode::PleaseLogin)
                answer.Write(static_cast<unsigned char>(r.value));
            return Frame(req.source, req.destination, req.flagSeq, answer);
        });
        TPacketRecord request(L"PC", L"ST", 0x321);
        request.Data.Write(TProtoOpcode::SocketClose);
        request.Data.Write(static_cast<DWORD>(5));
        TPacketRecord reply;
        EXPECT_EQ(r.index, OnThread([&] { return link.ExchangeTunnelPacket(request, 0x1234, reply); }));
    }
}

// SendField writes through WriteFrame at once and needs no receive thread. A non-zero flag
// sequence is kept as given.
TEST_F(PacketLinkTest, SendFieldGivesAFreshFlagSequence) {
    TTestLink link;
    const unsigned char body[] = {1, 2, 3};
    EXPECT_EQ(PACKET_OK, link.SendField(L"PC", L"ST", static_cast<unsigned char>(TProtoOpcode::Mail), 0, body, 3));
    EXPECT_EQ(PACKET_OK, link.SendField(L"PC", L"ST", static_cast<unsigned char>(TProtoOpcode::Mail), 0x4455, body, 3));
    const auto written = link.Port.Written();
    ASSERT_EQ(2u, written.size());
    const TDecoded a = Decode(written[0]), b = Decode(written[1]);
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(0x4455u, b.flagSeq);
    EXPECT_EQ(CString(L"PC"), a.destination);
    EXPECT_EQ(CString(L"ST"), a.source);
    EXPECT_EQ(TProtoOpcode::Mail, a.data.GetFirstOpcode());
    EXPECT_EQ(3, a.data.GetFirstLen());
    EXPECT_EQ(2u, link.GetStatistics().Counters[LINK_STAT_TX]);
}

// StartHandler takes a record allocated with new and runs HandlePacket with record.Link set to
// this link. HandlerIdleEvent stays clear while any handler runs.
TEST_F(PacketLinkTest, HandlerThreadsHoldStop) {
    TTestLink link;
    link.Start();
    RunUntil([&] { return link.IsRunning(); });
    platform::UniqueHandle release(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> served{0};
    link.Handler = [&](TPacketRecord& record) {
        EXPECT_EQ(&link, record.Link);
        WaitForSingleObject(release.get(), INFINITE);
        ++served;
    };
    ASSERT_TRUE(link.StartHandler(new TPacketRecord(Record(L"ST", L"PC", 1, Field(TProtoOpcode::SocketOpen)))));
    ASSERT_TRUE(link.StartHandler(new TPacketRecord(Record(L"ST", L"PC", 2, Field(TProtoOpcode::SocketOpen)))));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(link.HandlerIdleEvent(), 0));
    std::atomic<bool> stopped{false};
    HANDLE stopper = testsupport::Spawn([&] { stopped = link.Stop(); });
    // Five virtual seconds pass with both handlers still blocked, and Stop keeps waiting for them.
    VirtualClock::RunFor(5000);
    EXPECT_FALSE(testsupport::Ended(stopper));  // waits for the handlers
    SetEvent(release.get());
    RunUntil([&] { return testsupport::Ended(stopper); });
    CloseHandle(stopper);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(2, served.load());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(link.HandlerIdleEvent(), 0));
}

// A receive thread stuck in a port call: Stop gives up after its bounded waits, says so, and
// the link stays whole; once the call returns, the link stops and can be freed.
TEST_F(PacketLinkTest, AStuckReceiveThreadDoesNotHangStop) {
    auto* link = new TTestLink;
    link->Start();
    RunUntil([&] { return link->IsRunning(); });
    // The next port read blocks until Release. The 200 ms lets the receive thread, which reads in
    // 100 ms slices, enter that read.
    link->Port.Hang();
    VirtualClock::RunFor(200);  // the thread is now in the hanging read
    DWORD took = 0;
    const bool stopped = OnThread([&] {
        const DWORD start = GetTickCount();
        const bool r = link->Stop();
        took = GetTickCount() - start;
        return r;
    }, 500);
    // Stop gives up after two bounded waits of STOP_WAIT_MS each, returns false and writes a line
    // to the debug log.
    EXPECT_FALSE(stopped);
    EXPECT_GE(took, 2 * TPacketLink::STOP_WAIT_MS);
    EXPECT_NE(std::string::npos, remotetest::DebugLog().find("receive thread did not end"));
    link->Port.Release();
    // Once the read returns, a second Stop succeeds, and only then is the link freed through
    // DeleteLink.
    EXPECT_TRUE(OnThread([&] { return link->Stop(); }));
    TPacketLink::DeleteLink(link);
}

// The script: two answered requests with one write each, one request that is never answered (two
// tries of 1000 ms), a frame with one bit flipped in byte 5, a Mail frame, and finally a SendField
// whose write fails.
TEST_F(PacketLinkTest, TheStatisticsOfAScriptedExchange) {
    TTestLink link;
    TPacketInbox inbox;
    link.AddListener(&inbox);
    link.Start();
    Answer(link, [](const TDecoded& req) {
        if (req.data.GetFirstOpcode() != TProtoOpcode::CurdataReq) return std::string();
        return Frame(req.source, req.destination, req.flagSeq, Field(TProtoOpcode::Ack, {2}));
    });
    const TPacketMatch matches[] = {{0, kAck, 2}};
    for (int i = 0; i < 2; ++i) {
        TPacketRecord request = Request(TProtoOpcode::CurdataReq, 0x100 + i);
        TPacketRecord reply;
        EXPECT_EQ(0, OnThread([&] { return link.SendAndWait(request, 1, matches, reply, 3, 3000); }));
    }
    TPacketRecord unanswered = Request(TProtoOpcode::GetStatus);
    TPacketRecord reply;
    EXPECT_EQ(-1, OnThread([&] { return link.SendAndWait(unanswered, 1, matches, reply, 2, 1000); }));
    std::string bad = Frame(L"ST", L"PC", 5, Field(TProtoOpcode::Ack, {2}));
    bad[5] ^= 1;
    link.Port.Feed(bad);
    link.Port.Feed(Frame(L"ST", L"PC", 6, Field(TProtoOpcode::Mail)));
    // The two Acks and the Mail reach the inbox; the broken frame does not.
    RunUntil([&] { return inbox.Queue.Count() == 3; });
    link.Port.FailWrites = true;
    EXPECT_EQ(PACKET_TIMEOUT, link.SendField(L"PC", L"ST", 0, 0, nullptr, 0));

    const TLinkStatistics stats = link.GetStatistics();
    // TX 4 counts the two answered writes plus the unanswered request's two tries. TX BAD 1 is the
    // failed SendField.
    const DWORD counters[LINK_STAT_COUNTERS] = {2, 3, 1, 4, 1, 0};  // RX TOTAL BAD TX BAD FAIL
    // Statuses are indexed OK, NAK, TIMEOUT, BAD CRC, ABORT, BAD HEADER: one time-out from the
    // unanswered request and one bad CRC from the flipped byte.
    const DWORD statuses[PACKET_STATUS_COUNT] = {0, 0, 1, 1, 0, 0};
    for (int i = 0; i < LINK_STAT_COUNTERS; ++i) EXPECT_EQ(counters[i], stats.Counters[i]) << "counter " << i;
    for (int i = 0; i < PACKET_STATUS_COUNT; ++i) EXPECT_EQ(statuses[i], stats.StatusCounts[i]) << "status " << i;

    link.ClearStatistics();
    const TLinkStatistics cleared = link.GetStatistics();
    for (DWORD c : cleared.Counters) EXPECT_EQ(0u, c);
    for (DWORD c : cleared.StatusCounts) EXPECT_EQ(0u, c);
    link.RemoveListener(&inbox);
}

// FillStatistics sets all twelve counters (six link counters and six status counts) under
// ListenerLock. A reader must therefore see all of them 7 or all of them 0, which shows that
// GetStatistics copies the block under the same lock.
TEST(PacketLinkStatistics, AReaderNeverSeesAHalfClearedBlock) {
    TTestLink link;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread clearer([&] {
        for (int i = 0; i < 20000; ++i) {
            link.FillStatistics(7);
            link.ClearStatistics();
        }
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            const TLinkStatistics s = link.GetStatistics();
            const DWORD first = s.Counters[0];
            for (DWORD c : s.Counters) torn += c != first;
            for (DWORD c : s.StatusCounts) torn += c != first;
        }
    });
    clearer.join();
    reader.join();
    EXPECT_EQ(0, torn.load());
}

TEST(PacketLinkStatus, TheWords) {
    const wchar_t* words[] = {L"OK", L"NAK", L"TIMEOUT", L"BAD CRC", L"ABORT", L"BAD HEADER"};
    for (int i = 0; i < PACKET_STATUS_COUNT; ++i) EXPECT_STREQ(words[i], GetPacketStatusWord(i));
    EXPECT_STREQ(L"???", GetPacketStatusWord(6));
    EXPECT_STREQ(L"???", GetPacketStatusWord(-1));
}

}  // namespace
