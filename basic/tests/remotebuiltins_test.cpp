// Basic programs that talk to other stations: over lines served by the fake remote
// communications program, with a scripted peer station at the far end of the line, and over
// telnet to the peer-station mode of the PC-side client (testsupport/bxpclient.py), the fake's
// command shell and a bare listener. On the real clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/fake_remote.h"
#include "base/values/bxpdata.h"
#include "basic/backend/errors.h"
#include "basic/backend/remotestation.h"
#include "basic/tests/basicrunner.h"
#include "platform/net/net.h"
#include "setup/station.h"
#include "testsupport/bxpclient.h"
#include "testsupport/ports.h"

namespace {

using basictest::BasicStation;
using basictest::Lines;
using Bytes = std::vector<uint8_t>;
using Fake = FakeRemoteService;

// Eval fills error from the ERR value in the result array. The initial -1 shows up only if neither
// source ever sets it.
struct Outcome {
    int error = -1;  // ERR after the body, or the call's error when it ended the call (20)
    TBasicValue value;
    std::string Text() const { return basictest::BytesOf(value); }
};

Bytes Field(uint8_t op, const std::string& data) { return Fake::MakeField(op, Bytes(data.begin(), data.end())); }
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A Value field: the tag name, the count and per value its index and typed bytes.
Bytes ValueField(const std::string& name, const std::vector<std::pair<uint8_t, std::string>>& values) {
    // The count takes one byte, and each value is its index byte followed by the bytes Real, Char
    // or a raw type-9 string produce. Opcode 28 is the Value field.
    std::string data = name + '\0' + static_cast<char>(values.size());
    for (const auto& [index, typed] : values) data += static_cast<char>(index) + typed;
    return Field(28, data);
}
std::string Real(double v) {  // type 8, the short real
    // Type byte 8 is followed by the four bytes of the short real in host byte order.
    const uint32_t r = TBXPData::ShortR(v);
    return std::string("\x08", 1) + std::string(reinterpret_cast<const char*>(&r), 4);
}
std::string Char(uint8_t v) { return std::string("\x01", 1) + static_cast<char>(v); }

// The station at the far end of a served line: answers each request frame with the fields of
// its script (the last again when the script runs out) and keeps the frames it received.
class PeerStation {
public:
    explicit PeerStation(std::vector<Bytes> answers) : m_answers(std::move(answers)) {}
    Fake::LinePeer Peer() {
        // The callback may run on the fake's thread while the test calls Frames, so both take the
        // lock. Frames returns a copy.
        return [this](const Bytes& sent) {
            Fake::Frame f;
            // An unparsable frame is neither recorded nor answered.
            if (!Fake::ParseFrame(sent, f)) return Bytes{};
            std::lock_guard<std::mutex> lock(m_mu);
            m_frames.push_back(f);
            if (m_answers.empty()) return Bytes{};
            // The nth frame gets answer n, or the last answer once the script runs out. An empty
            // answer means the peer stays silent for that frame.
            const Bytes& fields = m_answers[std::min(m_frames.size(), m_answers.size()) - 1];
            // The reply swaps source and destination so it returns to the sender, and it echoes
            // flagSeq so it pairs with the request.
            return fields.empty() ? Bytes{} : Fake::MakeFrame(f.src, f.dest, f.flagSeq, fields);
        };
    }
    std::vector<Fake::Frame> Frames() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_frames;
    }

private:
    std::mutex m_mu;
    std::vector<Bytes> m_answers;
    std::vector<Fake::Frame> m_frames;
};

class BasicRemote : public testing::Test {
protected:
    void SetUp() override {
        // HOME is the source name the peer sees in every frame from the station.
        ASSERT_TRUE(Station.SetStationName(L"HOME"));
        ASSERT_TRUE(fake.Start());
    }
    void TearDown() override {
        while (!stations.empty()) stations.pop_back();
    }

    // Runs the body as Test (errors resumed): R and ERR after it.
    Outcome Eval(const std::string& body) {
        // Each evaluation loads a fresh station, which is kept until TearDown. With ON ERROR
        // RESUME NEXT, a failing statement only sets ERR. X(0) then carries ERR and X(1) carries
        // R.
        stations.push_back(std::make_unique<BasicStation>(false));
        BasicStation& s = *stations.back();
        EXPECT_TRUE(s.Load({{"TEST.BAS", Lines("PUBLIC FUNCTION Test|ON ERROR RESUME NEXT|R = 0|" + body +
                                               "|DIM X|X(0) = ERR|X(1) = R|Test = X|END FUNCTION")}}))
            << s.CompileResult();
        s.Run();
        TBasicValue v;
        const int callError = s.Call(L"Test", {}, &v);
        Outcome o;
        // An error that ends the call, such as 20, returns no array, so the call's own error is
        // used instead.
        o.error = v.IsArray() ? v.ElementRef(0).ArgInteger() : callError;
        o.value.Assign(v.ElementRef(1));
        return o;
    }

    PeerStation& Peer(int port, std::vector<Bytes> answers) {
        peers.push_back(std::make_unique<PeerStation>(std::move(answers)));
        // The peer is stored in the fixture because its callback captures this and must outlive
        // every call on the port.
        fake.SetPeer(port, peers.back()->Peer());
        return *peers.back();
    }

    Fake fake;
    std::vector<std::unique_ptr<PeerStation>> peers;
    std::vector<std::unique_ptr<BasicStation>> stations;
};

// ---- destinations and tag lists ----

TEST(BasicRemoteNames, DestinationsAndTagLists) {
    struct Case {
        const char* text;
        const char* host;
        int port;
        const char* user;
        const char* password;
    } cases[] = {
        {"peer.example,op,se,cret", "peer.example", 23, "op", "se,cret"},
        {"10.0.0.5:2323", "10.0.0.5", 2323, "", ""},
        {"10.0.0.5:2323,op", "10.0.0.5", 2323, "op", ""},
        {"host", "host", 23, "", ""},
    };
    for (const Case& c : cases) {
        const TBasicDestination d = BasicParseDestination(TBasicValue(c.text));
        EXPECT_TRUE(d.telnet) << c.text;
        EXPECT_EQ(d.host.ToAnsi(), c.host) << c.text;
        EXPECT_EQ(d.port, c.port) << c.text;
        EXPECT_EQ(d.user.ToAnsi(), c.user) << c.text;
        EXPECT_EQ(d.password.ToAnsi(), c.password) << c.text;
    }
    // A number instead of text selects a served line: a COM port, not telnet.
    const TBasicDestination served = BasicParseDestination(TBasicValue(3));
    EXPECT_FALSE(served.telnet);
    EXPECT_EQ(served.comPort, 3);

    std::vector<TBasicTagItem> items;
    // Each item is a name with an optional ":first" or ":first-last". An item with no index takes
    // the default passed in, here 1.
    ASSERT_TRUE(BasicParseTagList("A,B:2-4,C:7", 1, items));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].name, "A");
    EXPECT_EQ(items[0].first, 1);
    EXPECT_EQ(items[0].Count(), 1);
    EXPECT_EQ(items[1].name, "B");
    EXPECT_EQ(items[1].first, 2);
    EXPECT_EQ(items[1].last, 4);
    EXPECT_EQ(items[2].first, 7);
    EXPECT_EQ(items[2].last, 7);
    // Indices must lie in 1..255, and a range must not run backwards.
    for (const char* bad : {"A:0", "A:3-2", "A:1-256", "A:257", "A,B:-1"}) EXPECT_FALSE(BasicParseTagList(bad, 1, items)) << bad;
    EXPECT_FALSE(BasicParseTagList("A", 0, items));  // the default index counts from 1 too

    // Telnet codes -1..-7 map to errors 42..36. For example, -3 gives 40.
    for (int code = -1; code >= -7; --code) EXPECT_EQ(BasicTelnetError(code), 43 + code);
    EXPECT_EQ(BasicTelnetError(-8), BASIC_ERR_REMOTE_COMM_ERROR);
}

// ---- tags over a served line ----

TEST_F(BasicRemote, GetTagAsksForEachIndexAndGathersTheValues) {
    PeerStation& far = Peer(3, {Cat({ValueField("A", {{0, Real(1.5)}}),
                                     ValueField("B", {{1, Char(7)}, {2, std::string("\x09txt\0", 5)}, {3, Real(-2)}})})});
    const Outcome o = Eval("R = GETTAG(3, \"FAR\", \"A,B:2-4\", 1, 10)");
    EXPECT_EQ(o.error, 0);
    // The values of all tags are gathered into one array in request order: one from A and three
    // from B, so UBound is 3.
    ASSERT_EQ(o.value.UBound(), 3);
    EXPECT_DOUBLE_EQ(o.value.ElementRef(0).GetDouble(), 1.5);
    EXPECT_EQ(o.value.ElementRef(1).GetInteger(), 7);
    EXPECT_EQ(basictest::BytesOf(o.value.ElementRef(2)), "txt");
    EXPECT_DOUBLE_EQ(o.value.ElementRef(3).GetDouble(), -2.0);
    // The served COM3, and the request as the peer received it.
    ASSERT_FALSE(fake.Fields(82).empty());
    // The fake records field 82 carrying the served COM port number, 3.
    EXPECT_EQ(fake.Fields(82)[0].data, Bytes{3});
    const auto frames = far.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].dest, "FAR");
    EXPECT_EQ(frames[0].src, "HOME");
    // One ValueReq field (27) is sent per tag: the name, NUL, the count, then the indices. The
    // 1-based BASIC indices go out 0-based, so A:1 sends 0 and B:2-4 sends 1, 2, 3.
    EXPECT_EQ(Str(frames[0].fields), Str(Cat({Field(27, std::string("A\0\x01\x00", 4)),
                                              Field(27, std::string("B\0\x03\x01\x02\x03", 6))})));
}

TEST_F(BasicRemote, GetTagOfOneValueAndTheRepliesThatEndTheReading) {
    struct Case {
        const char* what;
        Bytes reply;
        int error;
        std::string text;  // the result's bytes
        bool array;
    } cases[] = {
        {"one value", ValueField("A", {{0, Real(4.25)}}), 0, "4.25", false},
        {"no value (12) after one", ValueField("A", {{0, Char(9)}, {1, "\x0C"}, {2, Char(1)}}), BASIC_ERR_BAD_QUALITY, "9",
         false},
        {"a value cut short", ValueField("A", {{0, Char(9)}, {1, Char(2)}, {2, "\x08\x01"}}), BASIC_ERR_TELNET_BAD_REPLY, "",
         true},
        {"a field of another kind", Cat({ValueField("A", {{0, Char(3)}}), Field(0, "\x1b")}), BASIC_ERR_TELNET_BAD_REPLY,
         "3", false},
    };
    for (const Case& c : cases) {
        Peer(2, {c.reply});
        const Outcome o = Eval("R = GETTAG(2, \"FAR\", \"A\", 1, 10)");
        EXPECT_EQ(o.error, c.error) << c.what;
        EXPECT_EQ(o.value.IsArray(), c.array) << c.what;
        if (!c.array) {
            EXPECT_EQ(o.Text(), c.text) << c.what;
        }
    }
    // A Nak answers the ValueReq: the served line's request failed.
    Peer(2, {Field(1, "\x1b")});
    // A Nak (field 1) to the request surfaces as the served line's comm error.
    EXPECT_EQ(Eval("R = GETTAG(2, \"FAR\", \"A\", 1, 10)").error, BASIC_ERR_REMOTE_COMM_ERROR);
    // A tag list of "A:0" is rejected before anything is sent.
    EXPECT_EQ(Eval("R = GETTAG(2, \"FAR\", \"A:0\", 1, 10)").error, BASIC_ERR_INVALID_ARGUMENT);
}

TEST_F(BasicRemote, SendTagSendsEachIndexWithItsValue) {
    // The Ack (field 0) carries 0x1C, which is 28, the opcode of the Value field it acknowledges.
    PeerStation& far = Peer(4, {Field(0, "\x1c")});
    Outcome o = Eval("SENDTAG 4, \"FAR\", \"A:1-3\", 1, ARRAY(5, 2.5, \"on\"), 10");
    EXPECT_EQ(o.error, 0);
    o = Eval("SENDTAG 4, \"FAR\", \"A:1-3\", 1, 5, 10");
    EXPECT_EQ(o.error, 0);
    const auto frames = far.Frames();
    ASSERT_EQ(frames.size(), 2u);
    // With an array, each index gets its own element: 5 as type 1, 2.5 as a short real, and "on"
    // as a NUL-terminated type 9. A scalar is repeated for every index in the range.
    EXPECT_EQ(Str(frames[0].fields),
              Str(ValueField("A", {{0, Char(5)}, {1, Real(2.5)}, {2, std::string("\x09on\0", 4)}})));
    EXPECT_EQ(Str(frames[1].fields), Str(ValueField("A", {{0, Char(5)}, {1, Char(5)}, {2, Char(5)}})));

    // An Object value: nothing is sent.
    o = Eval("E = GETABORTEVENT|DIM V|V(0) = 1|V(1) = E|SENDTAG 4, \"FAR\", \"A:1-2\", 1, V, 10");
    EXPECT_EQ(o.error, BASIC_ERR_INVALID_ARGUMENT);
    o = Eval("E = GETABORTEVENT|SENDTAG 4, \"FAR\", \"A\", 1, E, 10");
    EXPECT_EQ(o.error, BASIC_ERR_INVALID_ARGUMENT);
    // Both Object cases fail before sending, so the peer still holds only the first two frames.
    EXPECT_EQ(far.Frames().size(), 2u);

    // Replies that are no acknowledgement of a Value.
    struct Case {
        const char* what;
        Bytes reply;
        int error;
    } cases[] = {
        {"Nak", Field(1, "\x1c"), BASIC_ERR_REMOTE_COMM_ERROR},
        {"Ack and a bad password", Cat({Field(0, "\x1c"), Field(36, "")}), BASIC_ERR_TELNET_LOGIN_FAIL},
        {"Ack of two bytes", Field(0, std::string("\x1c\x00", 2)), BASIC_ERR_REMOTE_COMM_ERROR},
    };
    for (const Case& c : cases) {
        Peer(4, {c.reply});
        EXPECT_EQ(Eval("SENDTAG 4, \"FAR\", \"A\", 1, 1, 10").error, c.error) << c.what;
    }
}

// ---- messages over a served line ----

TEST_F(BasicRemote, MessagesAndRequestsOfEachValueKind) {
    // The script: the first three messages get no answer, the fourth an Ack of 41, the fifth a
    // Nak, the sixth a "pong" field 50, and every later frame "x".
    PeerStation& far = Peer(5, {{}, {}, {}, Field(0, "\x29"), Field(1, "\x29"), Field(50, "pong"), Field(51, "x")});
    EXPECT_EQ(Eval("SENDMESSAGE 5, \"FAR\", 41, \"hi\", 10").error, 0);
    // Only the low byte of the opcode is sent, so 41 + 256 still goes out as field 41.
    EXPECT_EQ(Eval("SENDMESSAGE 5, \"FAR\", 41 + 256, 1.5, 10").error, 0);
    EXPECT_EQ(Eval("SENDMESSAGE 5, \"FAR\", 41, -2, 10").error, 0);
    // An array message is refused before sending, so frames[3] is the next request and not this
    // one.
    EXPECT_EQ(Eval("SENDMESSAGE 5, \"FAR\", 41, ARRAY(1), 10").error, BASIC_ERR_INVALID_ARGUMENT);

    // A reply opcode of 0 takes the Ack, and its data, 0x29, becomes the result.
    Outcome o = Eval("R = REQUESTMESSAGE(5, \"FAR\", 41, 7, 0, 10)");
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.Text(), "\x29");
    // A Nak: 20, which ends the call.
    o = Eval("R = REQUESTMESSAGE(5, \"FAR\", 41, 7, 0, 10)");
    // A Nak is reported as error 20, which ends the call; Eval then takes the error from Call.
    EXPECT_EQ(o.error, BASIC_ERR_ILLEGAL_OPCODE);
    o = Eval("R = REQUESTMESSAGE(5, \"FAR\", 49, \"ping\", 50, 10)");
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.Text(), "pong");

    const auto frames = far.Frames();
    ASSERT_GE(frames.size(), 6u);
    const uint32_t half = TBXPData::ShortR(1.5);
    EXPECT_EQ(Str(frames[0].fields), Str(Field(41, "hi")));
    EXPECT_EQ(Str(frames[1].fields), Str(Field(41, std::string(reinterpret_cast<const char*>(&half), 4))));
    // An integer goes out as four little-endian bytes, so -2 becomes FE FF FF FF.
    EXPECT_EQ(Str(frames[2].fields), Str(Field(41, std::string("\xFE\xFF\xFF\xFF", 4))));
    EXPECT_EQ(Str(frames[3].fields), Str(Field(41, std::string("\x07\x00\x00\x00", 4))));
    // frames[4] is the request that got the Nak, so the ping is frames[5].
    EXPECT_EQ(Str(frames[5].fields), Str(Field(49, "ping")));
    EXPECT_EQ(frames[5].dest, "FAR");
    EXPECT_EQ(frames[5].src, "HOME");

    // The remote program's wait for the reply ran out; the remote program does not answer.
    fake.SetHandler(81, [](const Fake::Field&) {
        return Fake::MakeField(120, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0});
    });
    EXPECT_EQ(Eval("R = REQUESTMESSAGE(5, \"FAR\", 49, \"ping\", 50, 10)").error, BASIC_ERR_REMOTE_WAIT_TIMEOUT);
    fake.Stop();
    // Once the fake is stopped, nothing answers, and the served line reports a comm error.
    EXPECT_EQ(Eval("R = REQUESTMESSAGE(5, \"FAR\", 49, \"ping\", 50, 10)").error, BASIC_ERR_REMOTE_COMM_ERROR);
}

TEST_F(BasicRemote, GetMessageWaitsForTheStationsMessage) {
    Outcome o;
    // The wait runs on its own thread so the test can deliver frames once the fake reports a
    // waiting request.
    std::thread program([&] { o = Eval("R = GETMESSAGE(6, \"FAR\", 41, 30)"); });
    ASSERT_TRUE(fake.WaitForWaiting(1));
    // The first frame comes from another station and the second has opcode 40, so only the third
    // matches and is returned.
    fake.ReceiveOnPort(6, Fake::MakeFrame("HOME", "OTHER", 3, Field(41, "not this")));
    fake.ReceiveOnPort(6, Fake::MakeFrame("HOME", "FAR", 4, Field(40, "nor this")));
    fake.ReceiveOnPort(6, Fake::MakeFrame("HOME", "FAR", 5, Field(41, "hello")));
    program.join();
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.Text(), "hello");

    o = Eval("R = GETMESSAGE(6, \"FAR\", 41, 0.3)");
    // On a timeout, R keeps its integer start value.
    EXPECT_EQ(o.error, BASIC_ERR_REMOTE_WAIT_TIMEOUT);
    EXPECT_TRUE(o.value.IsInteger());
    // A telnet destination: at once, with nothing asked of anyone. (The fake lists a field once
    // it has answered it, so the timed-out wait's field may come a moment after its answer.)
    ASSERT_TRUE(fake.WaitForOpcode(static_cast<uint8_t>(TProtoOpcode::ComWaitMessage), 2));
    const size_t before = fake.Fields().size();
    o = Eval("R = GETMESSAGE(\"127.0.0.1:1\", \"FAR\", 41, 30)");
    EXPECT_EQ(o.error, BASIC_ERR_UNSUPPORTED_OPERATION);
    EXPECT_EQ(fake.Fields().size(), before);
    fake.Stop();
    EXPECT_EQ(Eval("R = GETMESSAGE(6, \"FAR\", 41, 1)").error, BASIC_ERR_REMOTE_COMM_ERROR);
}

// ---- over telnet ----

TEST_F(BasicRemote, TelnetPeerLogsInAndAnswers) {
    // The peer process serves B with three values and requires the login op:secret.
    testsupport::PeerProcess far({"--values", "B=1.5,2.5,3.5", "--login", "op:secret"});
    ASSERT_GT(far.Port(), 0);
    const std::string at = "127.0.0.1:" + std::to_string(far.Port());
    Outcome o = Eval("R = GETTAG(\"" + at + ",op,secret\", \"FAR\", \"B:1-3\", 1, 10)");
    EXPECT_EQ(o.error, 0);
    ASSERT_EQ(o.value.UBound(), 2);
    EXPECT_DOUBLE_EQ(o.value.ElementRef(2).GetDouble(), 3.5);
    auto packets = far.Packets(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].dest, "FAR");
    EXPECT_EQ(packets[0].src, "HOME");
    // B:1-3 is requested as indices 0, 1, 2.
    EXPECT_EQ(packets[0].fields, Str(Field(27, std::string("B\0\x03\x00\x01\x02", 6))));

    // The same connection, now logged in, takes a tag and a message.
    EXPECT_EQ(Eval("SENDTAG \"" + at + ",op,secret\", \"FAR\", \"C\", 2, 4, 10").error, 0);
    o = Eval("R = REQUESTMESSAGE(\"" + at + ",op,secret\", \"FAR\", 41, 7, 0, 10)");
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.Text(), "\x29");
    EXPECT_EQ(Eval("SENDMESSAGE \"" + at + ",op,secret\", \"FAR\", 42, 1, 10").error, 0);
    packets = far.Packets(4);
    ASSERT_EQ(packets.size(), 4u);
    // SENDTAG with default index 2 sends index 1, and the integer 4 as type 1.
    EXPECT_EQ(packets[1].fields, Str(ValueField("C", {{1, Char(4)}})));
    EXPECT_EQ(packets[2].fields, Str(Field(41, std::string("\x07\x00\x00\x00", 4))));
    EXPECT_EQ(packets[3].fields, Str(Field(42, std::string("\x01\x00\x00\x00", 4))));
    // The login stays out of the report log.
    for (const auto& station : stations)
        for (const std::wstring& line : station->ReportLines()) EXPECT_EQ(line.find(L"secret"), std::wstring::npos);
}

TEST_F(BasicRemote, TelnetFailuresGiveTheirErrors) {
    // Without a login the peer asks for one; with a wrong password it refuses.
    testsupport::PeerProcess guarded({"--login", "op:secret"});
    ASSERT_GT(guarded.Port(), 0);
    const std::string at = "127.0.0.1:" + std::to_string(guarded.Port());
    // Without a login the peer asks for one, and that is reported the same way as a refused
    // password.
    EXPECT_EQ(Eval("R = GETTAG(\"" + at + "\", \"FAR\", \"A\", 1, 10)").error, BASIC_ERR_TELNET_LOGIN_DENIED);
    EXPECT_EQ(Eval("R = GETTAG(\"" + at + ",op,wrong\", \"FAR\", \"A\", 1, 10)").error, BASIC_ERR_TELNET_LOGIN_DENIED);

    // A peer that stays silent: the read times out.
    testsupport::PeerProcess silent({"0=silent"});
    ASSERT_GT(silent.Port(), 0);
    // The silent peer never answers, so the 0.5-second read gives up with a read timeout.
    EXPECT_EQ(Eval("R = REQUESTMESSAGE(\"127.0.0.1:" + std::to_string(silent.Port()) + "\", \"FAR\", 41, 1, 0, 0.5)").error,
              BASIC_ERR_TELNET_READ_TIMEOUT);

    // Nothing listens: no connection.
    const int closed = [] {
        // Binding to port 0 obtains a free loopback port, and closing the socket leaves nothing
        // listening there, so the connect must fail.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        ::close(fd);
        return static_cast<int>(ntohs(a.sin_port));
    }();
    EXPECT_EQ(Eval("SENDTAG \"127.0.0.1:" + std::to_string(closed) + "\", \"FAR\", \"A\", 1, 1, 5").error,
              BASIC_ERR_TELNET_CONNECT_FAIL);
}

// A destination without a port goes to the station's telnet port 23, where it logs in first.
TEST_F(BasicRemote, TelnetDestinationWithoutAPortUsesPort23) {
    const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // StationPort maps the station's port 23 to the port this test run listens on.
    a.sin_port = htons(static_cast<uint16_t>(StationPort(23)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listenFd, 1), 0);
    std::string received;
    std::thread server([&] {
        // The server only reads. It stops when "secret" has arrived or the client closes, then
        // hangs up without replying.
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0) return;
        char buf[256];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
            if (received.find("secret") != std::string::npos) break;
        }
        ::close(fd);
    });
    const Outcome o = Eval("R = GETTAG(\"127.0.0.1,op,secret\", \"FAR\", \"A\", 1, 5)");
    server.join();
    ::close(listenFd);
    // The login got no answer.
    EXPECT_TRUE(o.error >= BASIC_ERR_TELNET_LOGIN_DENIED && o.error <= BASIC_ERR_TELNET_LOGIN_FAIL) << o.error;
    // The Login field (35) with the user and the password.
    EXPECT_NE(received.find(std::string("\x23\x0a\x00op\0secret\0", 13)), std::string::npos);
}

TEST_F(BasicRemote, ReportLinesGoToATelnetCommandLine) {
    ASSERT_TRUE(fake.StartShell());
    fake.AddUser("op", "secret");
    // SENDREPORT sends the text as a command line to the fake's shell on port 24 after logging in.
    const Outcome o = Eval("SENDREPORT \"127.0.0.1:24,op,secret\", \"echo level 4.2\"");
    EXPECT_EQ(o.error, 0);
    EXPECT_TRUE(fake.WaitForShellLine("echo level 4.2"));
    // A COM port number is not a valid destination for a report.
    EXPECT_EQ(Eval("SENDREPORT 2, \"echo x\"").error, BASIC_ERR_INVALID_ARGUMENT);
    fake.StopShell();
    // With the shell stopped, nothing accepts the connection.
    EXPECT_EQ(Eval("SENDREPORT \"127.0.0.1:24\", \"echo x\"").error, BASIC_ERR_TELNET_CONNECT_FAIL);
}

}  // namespace
