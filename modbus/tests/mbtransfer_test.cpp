// Function 65, file and log transfer: GF, SF and GL over raw MBAP frames to the TCP server on
// loopback, the generated texts from the engine's and the station's functions, and replies
// clamped to what their transport carries (a large file over TCP and over RTU).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "mb_helpers.h"
#include "mb_logs.h"
#include "mb_peers.h"
#include "modbus/mbmgr.h"
#include "modbus/mbserver.h"
#include "platform/files/fileapi.h"
#include "setup/station.h"
#include "testsupport/vclockrun.h"

namespace {

using namespace mbtest;

// This text is 26 bytes: 12 in the first line and 14 in the second. It is served through the
// status hook as status.txt, so offset 12 is where "Reco" starts.
const char kStatus[] = "Station OK\r\nRecording on\r\n";
CString StatusText() { return CString(kStatus); }
// 44 bytes with its CRLF, which is the size the curdata.txt reply states once the hook is set.
CString CurData() { return L"12/15/2026,10:00:00,M1.O1: Stage,1.50,ft,G\r\n"; }
// 12 bytes long, so reading from offset 6 leaves the 6 bytes "1.50" plus CRLF.
CString SensorsData() { return L"Stage,1.50\r\n"; }

// A Modbus TCP master that writes and reads raw MBAP frames.
class MbapMaster {
public:
    // Connects to the loopback port at once. The 10-second receive timeout lets Read give up on a
    // reply that never comes instead of blocking the test.
    explicit MbapMaster(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~MbapMaster() { close(fd_); }
    MbapMaster(const MbapMaster&) = delete;
    MbapMaster& operator=(const MbapMaster&) = delete;

    // The reply's PDU; mbapLength receives its header's length field.
    std::string Ask(const std::string& pdu, int* mbapLength = nullptr) {
        // Failures come back as marker strings, so a comparison against the expected reply fails
        // with a readable value.
        if (!connected_) return "no connection";
        ++tid_;
        // Builds the MBAP header: transaction id high byte first, protocol 0, a length counting
        // the unit byte plus the PDU, then unit 1. A 5-byte PDU gives length 6.
        std::string frame = {char(tid_ >> 8), char(tid_ & 0xFF), 0, 0, char((pdu.size() + 1) >> 8),
                             char((pdu.size() + 1) & 0xFF), 1};
        frame += pdu;
        if (send(fd_, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) return "send failed";
        // The length field covers the unit byte, so the PDU that follows is length minus 1 bytes.
        std::string header = Read(7);
        if (header.size() != 7) return "no header";
        const int length = (static_cast<unsigned char>(header[4]) << 8) | static_cast<unsigned char>(header[5]);
        if (mbapLength) *mbapLength = length;
        // Each request bumps tid_, so the reply must echo this request's id and not an earlier
        // one.
        EXPECT_EQ((static_cast<unsigned char>(header[0]) << 8) | static_cast<unsigned char>(header[1]), tid_);
        return Read(length - 1);
    }
    std::string Text(const std::string& request) {
        // 0x41 is function 65. The reply's leading function byte is dropped so only the text
        // remains.
        const std::string reply = Ask("\x41" + request);
        return reply.empty() ? reply : reply.substr(1);
    }

private:
    // Loops because a stream recv may return part of a frame. On timeout, error or close it stops
    // early and returns a short string, which callers detect by its size.
    std::string Read(int n) {
        std::string out;
        while (static_cast<int>(out.size()) < n) {
            char b[65536];
            const ssize_t got = recv(fd_, b, std::min<size_t>(sizeof b, size_t(n) - out.size()), 0);
            if (got <= 0) break;
            out.append(b, static_cast<size_t>(got));
        }
        return out;
    }
    int fd_;
    bool connected_ = false;
    int tid_ = 0;
};

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // Bytes step by 7 and shift by one every 251 bytes, so the pattern does not repeat every 256
    // bytes and a slice taken from the wrong offset differs. The pattern includes zero bytes.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

class MBTransfer : public ::testing::Test {
protected:
    // Port 0 is passed to Start, and the master connects to whatever port GetPort then reports.
    void SetUp() override {
        Station.SetStatusHook(&StatusText);
        server.m_Enable = true;
        server.m_EnableLAN = false;
        server.m_Port = 0;
        ASSERT_TRUE(server.Start());
        master = std::make_unique<MbapMaster>(server.GetPort());
    }
    void TearDown() override {
        // The master's socket is closed before the server stops. The hooks are cleared so a later
        // test starts without this test's texts.
        master.reset();
        server.Stop();
        Station.SetStatusHook(nullptr);
        MBMgr.SetGetCurDataHook(nullptr);
        MBMgr.SetGetSensorsDataHook(nullptr);
    }

    // Collects the debug, warning and error reports logged during a test; the Has checks search
    // these.
    ReportLines lines{REPORT_DEBUG | REPORT_WARNING | REPORT_ERROR};
    TMBTcpServer server;
    std::unique_ptr<MbapMaster> master;
};

TEST_F(MBTransfer, GetFileTextsFilesAndFolders) {
    WriteHostFile(L"\\Flash Disk\\status.txt", "a file named like the text");
    WriteHostFile(L"\\Flash Disk\\data100.bin", Pattern(100));
    WriteHostFile(L"\\Flash Disk\\empty.bin", "");
    // Replies read GFR, status, total size, offset, count, then the bytes. A bare status.txt is
    // the station's generated text, while the full Flash Disk path reads the real file of that
    // name. Names match in any case.
    const std::string status = "GFR,0,26,0,26," + std::string(kStatus);
    struct Case {
        const char* request;
        std::string reply;
    } cases[] = {
        {"GF,status.txt,0,*", status},
        {"GF,STATUS.TXT,0,*", status},
        {"GF,status.txt,12,4", "GFR,0,26,12,4,Reco"},
        {"GF,status.txt,26,*", "GFR,2,0,0,0"},
        {"GF,status.txt,-1,*", "GFR,2,0,0,0"},
        {"GF,\\Flash Disk\\status.txt,0,*", "GFR,0,26,0,26,a file named like the text"},
        {"GF,\\FLASH DISK\\Status.TXT,5,-1", "GFR,0,26,5,21,e named like the text"},
        {"GF,data100.bin,40,1000", "GFR,0,100,40,60," + Pattern(100).substr(40)},
        {"GF,data100.bin,0,0", "GFR,0,100,0,0,"},
        {"GF,data100.bin,100,*", "GFR,2,0,0,0"},
        {"GF,empty.bin,0,*", "GFR,2,0,0,0"},
        {"GF,missing.bin,0,*", "GFR,1,0,0,0"},
        {"GF,status.txt,0", "GFR,7,0,0,0"},
        {"GF,data100.bin,0,-5", "GFR,7,0,0,0"},
        {"GF,\\.station\\registry,0,*", "GFR,1,0,0,0"},
        {"GF,curdata.txt,0,*", "GFR,2,0,0,0"},  // the engine has not set its function
    };
    // Offsets beyond the end give status 2: offset 26 of 26, offset -1, or any offset into an
    // empty file. A missing file or the station folder gives 1. A missing count, or a negative one
    // other than -1, gives 7. Both * and -1 mean the rest, and a count of 1000 at offset 40 is cut
    // to the 60 bytes left.
    for (const Case& c : cases) EXPECT_EQ(master->Text(c.request), c.reply) << c.request;
    EXPECT_TRUE(lines.Has(L"Modbus: GF request for file that does not exist."));
    EXPECT_TRUE(lines.Has(L"Modbus: Received packet has GF command format error."));
    EXPECT_TRUE(lines.Has(L"Modbus: GF request outside file range."));

    // The engine's texts, once it has set its functions.
    MBMgr.SetGetCurDataHook(&CurData);
    MBMgr.SetGetSensorsDataHook(&SensorsData);
    // The wide text is sent as ANSI bytes, so the reply carries 44 bytes.
    EXPECT_EQ(master->Text("GF,curdata.txt,0,*"), "GFR,0,44,0,44," + WideToAnsi(CurData().c_str()));
    EXPECT_EQ(master->Text("GF,Sensors.Txt,6,*"), "GFR,0,12,6,6,1.50\r\n");

    // A folder: one line per entry, name, size and last write.
    ASSERT_TRUE(CreateDirectory(L"\\Flash Disk\\dir", nullptr));
    WriteHostFile(L"\\Flash Disk\\dir\\b.bin", "xyz");
    WriteHostFile(L"\\Flash Disk\\dir\\A.txt", "");
    const int64_t ms = At(10, 5, 9).GetTicks();
    // Ticks are milliseconds. Multiplying by 10000 gives 100-nanosecond units, which are split
    // into low and high 32 bits for the FILETIME.
    const uint64_t units = static_cast<uint64_t>(ms) * 10000;
    const FILETIME ft{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
    ASSERT_TRUE(SetFileTimes(L"\\Flash Disk\\dir\\b.bin", nullptr, nullptr, &ft));
    ASSERT_TRUE(SetFileTimes(L"\\Flash Disk\\dir\\A.txt", nullptr, nullptr, &ft));
    // Each line is 29 bytes: name, comma, size, comma, 19 characters of time, then CRLF. Two lines
    // make the 58 stated, and offset 29 starts the second line. A trailing backslash on the folder
    // path is accepted.
    const std::string listing = "A.txt,0,12/15/2026 10:05:09\r\nb.bin,3,12/15/2026 10:05:09\r\n";
    EXPECT_EQ(master->Text("GF,dir,0,*"), "GFR,0,58,0,58," + listing);
    EXPECT_EQ(master->Text("GF,\\Flash Disk\\dir\\,29,*"), "GFR,0,58,29,29," + listing.substr(29));
}

// Replies read SFR, status, offset, count. Offset 0 writes the file afresh, so the later a,c write
// leaves 3 bytes. Offsets 1 to 5 write in place or append. Offset 9 past the 5-byte end, or -1,
// gives 4. A count that differs from the data length, missing data or an empty name gives 7. A
// missing folder, or a missing file at a nonzero offset, gives 5.
TEST_F(MBTransfer, SetFileStoresSlices) {
    struct Case {
        const char* request;
        const char* reply;
        const char* file;  // new.bin afterwards
    } cases[] = {
        {"SF,new.bin,0,3,abc", "SFR,0,0,3", "abc"},
        {"SF,new.bin,3,2,de", "SFR,0,3,2", "abcde"},
        {"SF,new.bin,1,2,XY", "SFR,0,1,2", "aXYde"},
        {"SF,new.bin,9,1,x", "SFR,4,0,0", "aXYde"},
        {"SF,new.bin,-1,1,x", "SFR,4,0,0", "aXYde"},
        {"SF,new.bin,0,4,abc", "SFR,7,0,0", "aXYde"},
        {"SF,new.bin,0,3,", "SFR,7,0,0", "aXYde"},
        {"SF,new.bin,0,3", "SFR,7,0,0", "aXYde"},
        {"SF,,0,1,x", "SFR,7,0,0", "aXYde"},
        {"SF,none.bin,5,1,x", "SFR,5,0,0", "aXYde"},
        {"SF,\\Flash Disk\\new.bin,0,3,a,c", "SFR,0,0,3", "a,c"},
        {"SF,nodir\\x.bin,0,1,x", "SFR,5,0,0", "a,c"},
    };
    for (const Case& c : cases) {
        // new.bin is checked after every case, which shows that a refused request changed nothing.
        EXPECT_EQ(master->Text(c.request), c.reply) << c.request;
        EXPECT_EQ(ReadHostFile(L"\\Flash Disk\\new.bin"), c.file) << c.request;
    }
    // Raw bytes, a zero byte among them.
    EXPECT_EQ(master->Text(std::string("SF,raw.bin,0,4,\x00\xff,\x01", 19)), "SFR,0,0,4");
    EXPECT_EQ(ReadHostFile(L"\\Flash Disk\\raw.bin"), std::string("\x00\xff,\x01", 4));
    EXPECT_TRUE(lines.Has(L"Modbus: SF command write gap at end of file."));
    EXPECT_TRUE(lines.Has(L"Modbus: Received packet has SF command format error."));
    EXPECT_TRUE(lines.Has(L"Modbus: File open on SF command failed."));
}

TEST_F(MBTransfer, GetLogEntriesAsLines) {
    TestLog log(L"\\Flash Disk\\Station1.log");
    log.Sensor(At(10, 0, 0), L"101", 21.5);
    log.Note(At(10, 0, 1), L"Power up");
    log.Record(At(10, 0, 2), L"R1", L"1,2");
    log.Sensor(At(10, 0, 3), L"Stage", 1.25, 1, L"ft");
    const std::string l0 = "12/15/2026,10:00:00,101,21.5,m,G", l1 = "12/15/2026,10:00:01,Power up",
                      l2 = "12/15/2026,10:00:02,R1,1,2", l3 = "12/15/2026,10:00:03,Stage,1.25,ft,B";
    auto entry = [](const std::string& line) { return std::to_string(line.size()) + "," + line; };
    struct Case {
        const char* request;
        std::string reply;
    } cases[] = {
        {"GL,station1,12/15/2026 10:00:00,0,*", "GLR,0,0," + entry(l0) + entry(l1) + entry(l2) + entry(l3)},
        {"GL,Station1.log,12/15/2026 10:00:00,0,0", "GLR,0,0,0"},
        {"GL,station1,12/15/2026 10:00:00,1,60", "GLR,0,1," + entry(l1) + entry(l2)},
        {"GL,station1,12/15/2026 10:00:02,-1,28", "GLR,0,-1," + entry(l1)},
        {"GL,station1,12/15/2026 10:00:00,3,10", "GLR,0,3,0"},
        {"GL,station1,12/15/2026 09:00:00,0,*", "GLR,0,0," + entry(l0) + entry(l1) + entry(l2) + entry(l3)},
        {"GL,station1,12/15/2026 10:00:01:500,0,*", "GLR,0,0," + entry(l2) + entry(l3)},
        {"GL,station1,12/15/2026 10:00:04,0,*", "GLR,6,0,0"},
        {"GL,station1,12/15/2026 10:00:00,4,*", "GLR,6,0,0"},
        {"GL,nolog,12/15/2026 10:00:00,0,*", "GLR,1,0,0"},
        {"GL,station1,12/15/2026 10:00:00,0", "GLR,7,0,0"},
    };
    // The time picks the first entry at or after it: 09:00:00 gives the first entry, 10:00:01:500
    // the third. The index counts from that entry, and -1 reaches one back. The last field limits
    // line bytes, not counting the length prefix: 60 takes lines of 28 and 26 but not the next 35,
    // 28 fits the 28-byte line exactly, and 10 takes nothing. A time or index past the last entry
    // gives 6, a missing log 1, a missing field 7.
    for (const Case& c : cases) EXPECT_EQ(master->Text(c.request), c.reply) << c.request;
    EXPECT_TRUE(lines.Has(L"Modbus: Logfile in GL command not found."));
    EXPECT_TRUE(lines.Has(L"Modbus: Requested record in GL command not found."));
    EXPECT_TRUE(lines.Has(L"Modbus: Received packet has GL command format error."));
}

// A PDU that is too short, an unknown two-letter sub-code and a lowercase gf all get exception 1.
// It arrives as function 0xC1, which is 0x41 with the top bit set.
TEST_F(MBTransfer, ShortAndUnknownRequestsAreRefused) {
    for (const std::string& pdu : {std::string("\x41", 1), std::string("\x41G"), std::string("\x41XX,1"),
                                   std::string("\x41gf,status.txt,0,*")})
        EXPECT_EQ(Hex([&] {
                      TMBPDU p;
                      const std::string r = master->Ask(pdu);
                      p.AddData(r.data(), static_cast<int>(r.size()));
                      return p;
                  }()),
                  "C1 01")
            << pdu;
    EXPECT_TRUE(lines.Has(L"Modbus: Received packet has unexpected size."));
    EXPECT_TRUE(lines.Has(L"Modbus: Received packet has unrecognized function sub-code."));
}

// A large file: every reply fits its MBAP length, states the count it carries, and a master
// that asks on from there gets the whole file.
TEST_F(MBTransfer, LargeFileOverTcpComesInFramesThatFit) {
    // 200,000 bytes need several replies. Each request asks for the rest, starting after the bytes
    // already received.
    const std::string big = Pattern(200000);
    WriteHostFile(L"\\Flash Disk\\big.bin", big);
    std::string got;
    int replies = 0;
    while (got.size() < big.size()) {
        int mbap = 0;
        const std::string reply = master->Ask("\x41GF,big.bin," + std::to_string(got.size()) + ",*", &mbap);
        ASSERT_EQ(static_cast<int>(reply.size()) + 1, mbap);
        ASSERT_LE(mbap, 65535);
        int status = -1, size = 0, offset = -1, count = 0, used = 0;
        // %n stores how many characters the header took, so the data starts after the function
        // byte plus used.
        ASSERT_EQ(std::sscanf(reply.c_str() + 1, "GFR,%d,%d,%d,%d,%n", &status, &size, &offset, &count, &used), 4);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(size, 200000);
        ASSERT_EQ(offset, static_cast<int>(got.size()));
        // The stated count must equal the bytes carried, so no reply claims more than its frame
        // holds.
        ASSERT_EQ(1 + used + count, static_cast<int>(reply.size()));
        got += reply.substr(1 + static_cast<size_t>(used));
        ++replies;
    }
    EXPECT_EQ(got, big);
    // Each reply carries a little over 65,500 data bytes, so three replies fall short of 200,000
    // and a fourth finishes the file.
    EXPECT_EQ(replies, 4);  // about 65,500 bytes a reply
}

// The same over RTU: a PDU of at most 253 bytes, a valid CRC, the count the reply carries.
class MBTransferRtu : public LineTest {
protected:
    void TearDown() override {
        // The server is stopped through OnThread before the line is torn down.
        OnThread([&] { return server.Stop(); });
        LineTest::TearDown();
    }
    std::string Ask(const std::string& pdu) {
        // The device sends the request with unit 1 and a CRC. The server's reply is the next frame
        // the device records, returned once the count of recorded frames grows.
        const size_t before = device.Requests().size();
        device.SendAfter(0, WithCrc("\x01" + pdu));
        testsupport::RunUntil([&] { return device.Requests().size() > before; }, 10000, 1);
        return device.Requests().back();
    }
    TMBSerialServer server{2};
};

TEST_F(MBTransferRtu, LargeFileOverRtuComesInFramesThatFit) {
    const std::string big = Pattern(1000);
    WriteHostFile(L"\\Flash Disk\\big.bin", big);
    ASSERT_TRUE(server.Start());
    std::string got;
    while (got.size() < big.size()) {
        const std::string frame = Ask("\x41GF,big.bin," + std::to_string(got.size()) + ",1000");
        // 256 bytes is the RTU limit: an address byte, 253 PDU bytes and two CRC bytes.
        ASSERT_LE(frame.size(), 256u);
        ASSERT_EQ(WithCrc(frame.substr(0, frame.size() - 2)), frame);
        // Skips the address and function bytes and drops the CRC, leaving only the text.
        const std::string text = frame.substr(2, frame.size() - 4);
        int size = 0, offset = -1, count = 0, used = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "GFR,0,%d,%d,%d,%n", &size, &offset, &count, &used), 3) << text;
        ASSERT_EQ(offset, static_cast<int>(got.size()));
        ASSERT_EQ(used + count, static_cast<int>(text.size()));
        // A zero count would loop forever, so each reply must move the offset forward.
        ASSERT_GT(count, 0);
        got += text.substr(static_cast<size_t>(used));
    }
    EXPECT_EQ(got, big);
    // A text over RTU is clamped the same way; GL stops at whole entries.
    MBMgr.SetGetCurDataHook([] { return CString(std::wstring(600, L'x')); });
    const std::string frame = Ask("\x41GF,curdata.txt,0,*");
    // The frame is exactly full: 1 address byte, a 253-byte PDU, then 2 CRC bytes. The PDU holds
    // the function byte, 16 header characters and 236 text bytes.
    EXPECT_EQ(frame.size(), 256u);
    EXPECT_EQ(frame.substr(2, 21), "GFR,0,600,0,236,xxxxx");
    MBMgr.SetGetCurDataHook(nullptr);
}

// pymodbus as the master, function 65 as its custom request and response.
std::string HexText(const std::string& bytes) {
    // Writes each byte as two lowercase hex digits, the form the Python child uses to print its
    // replies.
    std::string out;
    for (unsigned char c : bytes) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", c);
        out += h;
    }
    return out;
}

TEST_F(MBTransfer, PymodbusCustomRequests) {
    WriteHostFile(L"\\Flash Disk\\data100.bin", Pattern(100));
    WriteHostFile(L"\\Flash Disk\\big.bin", Pattern(70000));
    TestLog log;
    log.Sensor(At(10, 0, 0), L"101", 21.5);
    // The Python child takes the port and the requests and sends each as function 65. It prints
    // one line per answer: REPLY with the hex bytes, or EXCEPTION with the code.
    Child py;
    ASSERT_TRUE(py.Start({kPython, MB_PYTRANSFER, std::to_string(server.GetPort()), "GF,status.txt,0,*",
                          "GF,data100.bin,40,1000", "GF,missing.bin,0,*", "SF,new.bin,0,3,abc", "SF,new.bin,3,2,de",
                          "GL,BXP,12/15/2026 10:00:00,0,*", "GL,BXP,12/15/2026 10:00:00,0,0", "XX", "G",
                          "GF,big.bin,0,*"}));
    EXPECT_EQ(py.Line(), "REPLY " + HexText("GFR,0,26,0,26," + std::string(kStatus)));
    EXPECT_EQ(py.Line(), "REPLY " + HexText("GFR,0,100,40,60," + Pattern(100).substr(40)));
    EXPECT_EQ(py.Line(), "REPLY " + HexText("GFR,1,0,0,0"));
    EXPECT_EQ(py.Line(), "REPLY " + HexText("SFR,0,0,3"));
    EXPECT_EQ(py.Line(), "REPLY " + HexText("SFR,0,3,2"));
    // The entry's line is 32 bytes, hence its 32 prefix.
    EXPECT_EQ(py.Line(), "REPLY " + HexText("GLR,0,0,32,12/15/2026,10:00:00,101,21.5,m,G"));
    EXPECT_EQ(py.Line(), "REPLY " + HexText("GLR,0,0,0"));
    // XX is an unknown sub-code and G is too short, so both give exception 1.
    EXPECT_EQ(py.Line(), "EXCEPTION 1");
    EXPECT_EQ(py.Line(), "EXCEPTION 1");
    // The largest reply the MBAP length allows, stating the count it carries.
    const std::string header = "GFR,0,70000,0,65513,";
    EXPECT_EQ(py.Line(), "REPLY " + HexText(header + Pattern(70000).substr(0, 65513)));
    // The two SF requests leave abcde.
    EXPECT_EQ(ReadHostFile(L"\\Flash Disk\\new.bin"), "abcde");
}

}  // namespace
