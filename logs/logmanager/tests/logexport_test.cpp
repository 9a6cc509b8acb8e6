// Log export: the three line layouts, the time range, the bad-value text, the time of last
// download, an XMODEM transfer and a connection of the remote-operations server.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/values/bxpdata.h"
#include "base/net/socket.h"
#include "base/net/socketserver.h"
#include "base/transfer/xmodem.h"
#include "platform/files/fileapi.h"
#include "platform/files/volume.h"
#include "platform/net/net.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "pentartest.h"
#include "setup/station.h"
#include "testsupport/threads.h"

namespace {

// Board paths that HostPath maps to host files. Every test exports into the same kOut, so each
// test reads the file back right after its own export.
const wchar_t* const kLog = L"\\Flash Disk\\data.log";
const wchar_t* const kOut = L"\\Flash Disk\\export.csv";

// 12/14/2026 08:30:05 in milliseconds since 1601.
const LONGLONG kT = TTime(2026, 12, 14, 8, 30, 5, 250).GetTicks();

// Reads the whole host file behind a board path in binary mode, so the CR LF line ends of an
// export are compared byte for byte.
std::string FileText(const wchar_t* board) {
    std::ifstream f(HostPath(board), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Right-aligned in a column.
std::string Pad(const std::string& s, size_t w) { return std::string(w - s.size(), ' ') + s; }

// Creates kLog with three entries a minute apart: a note at kT, a record R1 at kT+60000 and a
// Stage reading of quality 2 at kT+120000. One entry of each kind covers the three column shapes
// of every layout. The destructor closes the log at the end of each test.
struct Fixture {
    CLogDesc log{CString(kLog), 65536, true, false};
    Fixture() {
        EXPECT_TRUE(log.Create());
        EXPECT_TRUE(log.AppendNote(kT, L"Door open"));
        EXPECT_TRUE(log.AppendRecord(kT + 60000, L"R1", L"1.5,2.5"));
        EXPECT_TRUE(log.AppendSensor(kT + 120000, L"Stage", L"ft", 2, L"12.34"));
    }
    ~Fixture() { log.Close(); }
};

TEST(LogExport, ThreeLayouts) {
    Fixture f;
    f.log.AddHeaderOnExport(false);
    // Layout 0 separates fields with commas, layout 1 with a space and a tab, and layout 2
    // right-aligns them to 32, 12 and 10 characters. A note leaves the value, unit and quality
    // fields empty, a record's value list stays one field with its inner comma, and quality 2
    // appears as U.
    const std::string expect[] = {
        "12/14/2026,08:30:05,Door open,,,\r\n"
        "12/14/2026,08:31:05,R1,1.5,2.5\r\n"
        "12/14/2026,08:32:05,Stage,12.34,ft,U\r\n",
        "12/14/2026 \t08:30:05 \tDoor open \t\t\t\r\n"
        "12/14/2026 \t08:31:05 \tR1 \t1.5,2.5\r\n"
        "12/14/2026 \t08:32:05 \tStage \t12.34 \tft \tU\r\n",
        "12/14/2026 08:30:05 " + Pad("Door open", 32) + "\r\n" +
        "12/14/2026 08:31:05 " + Pad("R1", 32) + " 1.5,2.5\r\n" +
        "12/14/2026 08:32:05 " + Pad("Stage", 32) + " " + Pad("12.34", 12) + " " + Pad("ft", 10) + " U\r\n",
    };
    // The connection 0xFFFFFFFF together with a file path, and TTime(0) for both bounds, export
    // the whole log to kOut once for each layout index.
    for (int layout = 0; layout < 3; ++layout) {
        ASSERT_TRUE(f.log.ExportLog(kOut, layout, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, nullptr)) << layout;
        EXPECT_EQ(FileText(kOut), expect[layout]) << layout;
    }
    // The time of last download is that of the newest entry exported, here the reading at
    // kT+120000, and not the time of the export.
    EXPECT_EQ(f.log.LastExportEnd().GetTicks(), kT + 120000);

    // The header with the station's name, and the bad-value text in place of a reading of
    // quality 2.
    f.log.AddHeaderOnExport(true);
    // The bad-value text replaces only the value of the quality-2 reading. The note and the record
    // keep their fields.
    f.log.ReplaceBadVaOnExport(true);
    ASSERT_TRUE(f.log.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, nullptr));
    // The header is a label line followed by the station's name converted to ANSI, each ending in
    // CR LF.
    const std::string header = "Station Name\r\n" + WideToAnsi(std::wstring_view(Station.GetStationName().c_str())) + "\r\n";
    EXPECT_EQ(FileText(kOut), header + "12/14/2026,08:30:05,Door open,,,\r\n12/14/2026,08:31:05,R1,1.5,2.5\r\n"
                                       "12/14/2026,08:32:05,Stage,-99999,ft,U\r\n");
}

TEST(LogExport, RangesAndTheTimeOfLastDownload) {
    Fixture f;
    f.log.AddHeaderOnExport(false);
    // Only the middle entry (bounds inclusive).
    ASSERT_TRUE(f.log.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(kT + 60000), TTime(kT + 60000), nullptr, nullptr));
    // An end bound equal to the entry's time still includes that entry.
    EXPECT_EQ(FileText(kOut), "12/14/2026,08:31:05,R1,1.5,2.5\r\n");
    // The time of last download moves to the entry exported, kT+60000, and not to the end of the
    // range.
    EXPECT_EQ(f.log.LastExportEnd().GetTicks(), kT + 60000);
    // Saved: a descriptor opened afresh has it.
    {
        CLogDesc again;
        again.SetName(kLog);
        // SaveState runs before the second descriptor opens the same path, so the time that
        // descriptor reports can only come from what was saved.
        f.log.SaveState();
        ASSERT_TRUE(again.Open());
        EXPECT_EQ(again.LastExportEnd().GetTicks(), kT + 60000);
    }
    // A range with no entry: nothing but the header, and the time stays.
    f.log.AddHeaderOnExport(true);
    // kT+1 to kT+2 lies between the note at kT and the record at kT+60000, so no entry matches,
    // yet the export still succeeds.
    ASSERT_TRUE(f.log.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(kT + 1), TTime(kT + 2), nullptr, nullptr));
    // rfind with position 0 tests only that the file begins with the header.
    EXPECT_EQ(FileText(kOut).rfind("Station Name\r\n", 0), 0u);
    EXPECT_EQ(FileText(kOut).find("12/14/2026"), std::string::npos);
    // An export with no entries leaves the time of last download where it was.
    EXPECT_EQ(f.log.LastExportEnd().GetTicks(), kT + 60000);
    // Open start.
    f.log.AddHeaderOnExport(false);
    // TTime(0) as the start means no lower bound. The end at kT+60000 keeps the first two entries
    // and drops the reading at kT+120000.
    ASSERT_TRUE(f.log.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(kT + 60000), nullptr, nullptr));
    EXPECT_EQ(FileText(kOut), "12/14/2026,08:30:05,Door open,,,\r\n12/14/2026,08:31:05,R1,1.5,2.5\r\n");
}

// Counts the calls of StopAtOnce. The progress test checks it after its first stopped export.
int gCalls = 0;
// A progress callback that returns false on its first call, which ends the export.
bool StopAtOnce(const TTime&) {
    ++gCalls;
    return false;
}

TEST(LogExport, ProgressStopsAndTimesBefore1601AndLongLines) {
    Fixture f;
    f.log.AddHeaderOnExport(false);
    EXPECT_FALSE(f.log.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(0), StopAtOnce, nullptr));
    // One call is enough: its false ends the export, and ExportLog returns false.
    EXPECT_EQ(gCalls, 1);
    // A stopped export leaves the time of last download at 0, so nothing counts as downloaded.
    EXPECT_EQ(f.log.LastExportEnd().GetTicks(), 0);

    CLogDesc early(CString(L"\\Flash Disk\\early.log"), 65536, true, false);
    ASSERT_TRUE(early.Create());
    // A time of -5000 ms lies before 1601. It is written as 01/01/1601 00:00:00, the earliest date
    // the layout shows.
    ASSERT_TRUE(early.AppendNote(-5000, L"before"));
    early.AddHeaderOnExport(false);
    ASSERT_TRUE(early.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, nullptr));
    EXPECT_EQ(FileText(kOut), "01/01/1601,00:00:00,before,,,\r\n");
    early.Close();

    // A line is cut at 2,048 bytes.
    CFile out;
    ASSERT_TRUE(out.Open(kOut, CFile::modeCreate | CFile::modeWrite));
    TSocket none(INVALID_SOCKET);
    TBXPData data;
    unsigned long connection = 0xFFFFFFFFul;
    bool pending = false;
    // ExportLine writes one line straight to an open CFile, with an invalid socket, an empty
    // TBXPData, connection 0xFFFFFFFF and no transfer. 3000 wide characters go in and exactly 2048
    // bytes come out, with no line end added by this call.
    ASSERT_TRUE(f.log.ExportLine(std::wstring(3000, L'x').c_str(), out, false, none, data, connection, pending, nullptr));
    out.Close();
    EXPECT_EQ(FileText(kOut), std::string(2048, 'x'));

    // A file that cannot be made.
    EXPECT_FALSE(f.log.ExportLog(L"\\No Such Volume\\x.csv", 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, nullptr));
}

// The export file is replaced only by a whole export: one stopped by its progress function or cut
// by a failing write leaves the file that was there, and no half-written file beside it.
TEST(LogExport, OnlyAWholeExportReplacesTheFile) {
    Fixture f;
    f.log.AddHeaderOnExport(false);
    // A first export up to kT puts only the note in the file. Each failing export below must leave
    // this content untouched.
    ASSERT_TRUE(f.log.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(kT), nullptr, nullptr));
    const std::string old = FileText(kOut);
    ASSERT_EQ(old, "12/14/2026,08:30:05,Door open,,,\r\n");
    // The name checked for a half-written file: the export path with a tilde added.
    const CString temp = CString(kOut) + L"~";
    EXPECT_FALSE(f.log.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(0), StopAtOnce, nullptr));
    EXPECT_EQ(FileText(kOut), old);
    // GetFileAttributes returns INVALID_FILE_ATTRIBUTES when no file has that name.
    EXPECT_EQ(GetFileAttributes(temp), INVALID_FILE_ATTRIBUTES);
    // The disk fails after the first line.
    TestSetVolumeLimits(L"Flash Disk", -1, -1, 40);
    EXPECT_FALSE(f.log.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, nullptr));
    // The limits are cleared right after the failing export, so they reach neither the checks nor
    // the export that follow.
    TestClearVolumeLimits();
    EXPECT_EQ(FileText(kOut), old);
    EXPECT_EQ(GetFileAttributes(temp), INVALID_FILE_ATTRIBUTES);
    // Neither failed export moved the time of last download from kT, which the first export set.
    EXPECT_EQ(f.log.LastExportEnd().GetTicks(), kT);
    ASSERT_TRUE(f.log.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, nullptr));
    // The old line plus the two later ones is the whole log, because this range is open at both
    // ends.
    EXPECT_EQ(FileText(kOut), old + "12/14/2026,08:31:05,R1,1.5,2.5\r\n12/14/2026,08:32:05,Stage,12.34,ft,U\r\n");
}


// A receiver that acknowledges every block (or cancels) and keeps what the sender wrote.
class CapturingPeer : public XMODEM {
public:
    explicit CapturingPeer(bool cancel) : m_cancel(cancel) {}
    // Walks the capture in 133-byte frames (3 head bytes, 128 data bytes, 2 CRC bytes) while each
    // frame starts with 1, and stops at the first byte that does not, such as the end-of-transfer
    // byte. Everything from the first 0x1A is dropped as padding. For example, 300 bytes of text
    // fill three frames of 399 bytes, and 84 padding bytes are cut.
    std::string Data() const {
        // 128-byte blocks: SOH, number, complement, data, CRC.
        std::string out;
        for (size_t i = 0; i + 133 <= m_bytes.size() && m_bytes[i] == 1; i += 133) out += m_bytes.substr(i + 3, 128);
        return out.substr(0, out.find('\x1A'));
    }

protected:
    // Keeps every byte the sender writes: frame bytes and control bytes alike.
    void Write(BYTE b) override { m_bytes.push_back(static_cast<char>(b)); }
    void WriteDone() override {}
    // Every read is answered at once, with 0x18 (CAN) when cancelling and 0x06 (ACK) otherwise, so
    // the sender never waits or repeats a block.
    bool Read(BYTE& b, DWORD) override {
        b = m_cancel ? 0x18 : 0x06;
        return true;
    }
    bool KeyPressed() override { return false; }
    // Sleep and FlushInput do nothing, so the transfer runs without delays.
    void Sleep(DWORD) override {}
    void FlushInput() override {}

private:
    bool m_cancel;
    std::string m_bytes;
};

TEST(LogExport, IntoAnXmodemTransfer) {
    Fixture f;
    f.log.AddHeaderOnExport(false);
    CapturingPeer peer(false);
    DWORD size = 0;
    ASSERT_TRUE(peer.OpenXmodem(true, true, false, false, false, false, nullptr, size));
    // An empty path together with a transfer object sends the export through XMODEM blocks instead
    // of into a file.
    ASSERT_TRUE(f.log.ExportLog(L"", 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, &peer));
    // The 104 bytes of text are less than one 128-byte block, so the transfer is ended before
    // Data() reads the capture.
    ASSERT_TRUE(peer.WriteXmodemEnd());
    EXPECT_EQ(peer.Data(), "12/14/2026,08:30:05,Door open,,,\r\n12/14/2026,08:31:05,R1,1.5,2.5\r\n"
                           "12/14/2026,08:32:05,Stage,12.34,ft,U\r\n");
    EXPECT_EQ(f.log.LastExportEnd().GetTicks(), kT + 120000);

    // A cancelled transfer fails and leaves the time of last download alone.
    f.log.LastExportEnd(TTime(0));
    CapturingPeer cancelling(true);
    ASSERT_TRUE(cancelling.OpenXmodem(true, true, false, false, false, false, nullptr, size));
    std::wstring longText(900, L'n');
    // Five notes of 900 characters, 1 ms apart, spread the text over many 128-byte blocks, so
    // blocks are sent and answered with cancel while the export is still running.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.log.AppendNote(kT + 200000 + i, longText.c_str()));
    EXPECT_FALSE(f.log.ExportLog(L"", 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, &cancelling));
    EXPECT_EQ(f.log.LastExportEnd().GetTicks(), 0);
}

// To a client of the remote-operations server: FileData fields of about 5 KB, each answered,
// then FileEnd; the text is what the file export writes.
TEST(LogExport, ToAConnection) {
    Fixture f;
    f.log.AddHeaderOnExport(false);
    // 400 notes one second apart make the text far longer than one FileData field of about 5 KB,
    // so the connection export has to split it.
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(f.log.AppendNote(kT + 300000 + i * 1000, (L"entry " + std::to_wstring(i)).c_str()));
    ASSERT_TRUE(f.log.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, nullptr));
    // The file export of the same log gives the exact bytes the connection must deliver.
    const std::string expect = FileText(kOut);

    SOCKET listener = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    // a{} leaves the port at 0, so bind takes a free port, which getsockname then reads back for
    // the client.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(winsock::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(winsock::listen(listener, 1), 0);
    int len = sizeof a;
    ASSERT_EQ(winsock::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    TSocket client(TCPSocket);
    // Connect completes against the listen backlog before accept is called, so the test needs no
    // extra thread for it. station is the accepted end that the export writes to.
    ASSERT_EQ(client.Connect(L"127.0.0.1", ntohs(a.sin_port), TCPSocket), 0);
    const SOCKET station = winsock::accept(listener, nullptr, nullptr);
    ASSERT_NE(station, INVALID_SOCKET);

    std::string got;
    int fields = 0;
    bool ended = false;
    // The client reads messages until FileEnd arrives, collects the bytes of each FileData field,
    // and answers every message with an Ack that names FileData.
    HANDLE peer = testsupport::Spawn([&] {
        while (!ended) {
            TBXPData msg;
            // A read that fails within 30 s ends the loop, and ended stays false for the check
            // below.
            if (!client.Read(msg, 30000)) break;
            TProtoOpcode op;
            int n = 0;
            // A message may hold several fields. Each Read gives an opcode and n, the byte count
            // of that field's data.
            while (msg.Read(op, n)) {
                if (op == TProtoOpcode::FileData) {
                    got.append(msg.GetCharPtr(n), static_cast<size_t>(n));
                    ++fields;
                }
                if (op == TProtoOpcode::FileEnd) ended = true;
            }
            TBXPData ack;
            ack.Write(TProtoOpcode::Ack);
            ack.Write(static_cast<unsigned char>(TProtoOpcode::FileData));
            client.Write(ack, 30000);
        }
    });
    // The accepted socket passed as the connection number, with an empty path, sends the export to
    // the client instead of a file.
    ASSERT_TRUE(f.log.ExportLog(L"", 0, static_cast<unsigned long>(station), TTime(0), TTime(0), nullptr, nullptr));
    // 60 s bounds the wait for the client thread, which ends after FileEnd or after a read
    // timeout.
    ASSERT_EQ(WaitForSingleObject(peer, 60000), WAIT_OBJECT_0);
    CloseHandle(peer);
    EXPECT_TRUE(ended);
    // More than two FileData fields shows that the text was split.
    EXPECT_GT(fields, 2);
    EXPECT_EQ(got, expect);
    closesocket(station);
    closesocket(listener);
}

}  // namespace
