// The file services on the service port over TCP, with the test suite's PC-side client
// (testsupport/bxpclient.py) as the PC: downloads, uploads, listings and the file operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/board/board.h"
#include "platform/files/fileapi.h"
#include "remote/service/serviceserver.h"
#include "remote/tests/remotetest.h"
#include "testsupport/bxpclient.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

// Starts a service server and a PC-side client process for each test. client is declared after
// server, so it is destroyed first and the client goes away before the server.
class FilePort : public ::testing::Test {
protected:
    void SetUp() override {
        // The offset must be chosen before StartServer and before Port is read for the client.
        ASSERT_GT(testsupport::ChoosePortOffset(REMOTE_PORT), 0);
        ASSERT_EQ(0, server.StartServer(REMOTE_PORT));
        client = std::make_unique<testsupport::ClientProcess>(Port());
    }
    // The service port is REMOTE_PORT plus the offset read from ZAVO_PORT_OFFSET; SetUp calls it
    // only after ChoosePortOffset has succeeded.
    static int Port() { return REMOTE_PORT + std::atoi(std::getenv("ZAVO_PORT_OFFSET")); }
    // The client on the station itself: served at once.
    void Client(const std::string& code) { EXPECT_EQ("", client->Run(code)); }

    TServiceServer server;
    std::unique_ptr<testsupport::ClientProcess> client;
};

// 12000 bytes split into 5120 + 5120 + 1760. From offset 10000 they come as a single 2000-byte
// block. A missing file and a heap path are both refused with a Nak naming FileReq. An empty file
// gives a size of 0 and no blocks.
TEST_F(FilePort, DownloadsInBlocksOfFiveThousandOneHundredAndTwenty) {
    std::string bytes(12000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
    remotetest::WriteBoardFile(L"\\Flash Disk\\big.dat", bytes);
    remotetest::WriteBoardFile(L"\\Flash Disk\\empty.dat", "");
    Client("data = bytes(i % 253 for i in range(12000))\n"
           "start, blocks = c.file_get('\\\\Flash Disk\\\\big.dat')\n"
           "assert (start['name'], start['size'], start['offset']) == ('\\\\Flash Disk\\\\big.dat', 12000, 0), start\n"
           "assert [len(b) for b in blocks] == [5120, 5120, 1760]\n"
           "assert b''.join(blocks) == data\n"
           "start, blocks = c.file_get('\\\\Flash Disk\\\\big.dat', 10000)\n"
           "assert (start['size'], start['offset']) == (12000, 10000) and blocks == [data[10000:]]\n"
           "assert c.file_get('\\\\Flash Disk\\\\none.dat') == (None, [(Nak, bytes([FileReq]))])\n"
           "assert c.file_get('\\\\Process List\\\\[x]\\\\Heap\\\\1000|10') == (None, [(Nak, bytes([FileReq]))])\n"
           "start, blocks = c.file_get('\\\\Flash Disk\\\\empty.dat')\n"
           "assert start['size'] == 0 and blocks == []\n"
           // the connection is still in step
           "assert c.ping('still')[1] == 'still'\n");
}

// 11000 bytes go up as 5120 + 5120 + 760, one FileData Ack each. t is a FILETIME in 100 ns units,
// so t + 10000000 is one second later. Offset 100 overwrites bytes 100 to 102 with "XYZ". The cut
// upload sends a name with 32 zero bytes (size, three times, offset) and a single FileData, then a
// Ping ends the upload without being served.
TEST_F(FilePort, UploadsReplaceOrOverwriteAndKeepTheTimes) {
    remotetest::WriteBoardFile(L"\\Flash Disk\\up.dat", std::string(20000, 'o'));
    // 1 January 2020 as a FILETIME.
    Client("t = 132223104000000000\n"
           "data = bytes(i % 251 for i in range(11000))\n"
           "a = c.file_put('\\\\Flash Disk\\\\up.dat', data, times=(t, t, t))\n"
           "assert a == [(Ack, bytes([FileStart]))] + [(Ack, bytes([FileData]))] * 3, a\n"
           "start, blocks = c.file_get('\\\\Flash Disk\\\\up.dat')\n"
           "assert b''.join(blocks) == data and start['times'][2] == t, start\n"
           "a = c.file_put('\\\\Flash Disk\\\\up.dat', b'XYZ', offset=100, times=(t, t, t + 10000000))\n"
           "assert a == [(Ack, bytes([FileStart])), (Ack, bytes([FileData]))]\n"
           "start, blocks = c.file_get('\\\\Flash Disk\\\\up.dat')\n"
           "assert b''.join(blocks) == data[:100] + b'XYZ' + data[103:]\n"
           "assert start['times'][2] == t + 10000000\n"
           // cut by another message: what was written stays, and that message is not served
           "c.send([(FileStart, text('\\\\Flash Disk\\\\cut.dat') + bytes(32))])\n"
           "assert c.recv() == [(Ack, bytes([FileStart]))]\n"
           "assert c.request([(FileData, b'part')]) == [(Ack, bytes([FileData]))]\n"
           "c.send([(Ping, bytes(4) + text('x'))])\n"
           "assert c.ping('next')[1] == 'next'\n"
           "assert c.file_put('\\\\No Such\\\\x.dat', b'a') == [(Nak, bytes([FileStart]))]\n");
    // Only the block acknowledged before the Ping is in the file.
    EXPECT_EQ("part", remotetest::ReadBoardFile(L"\\Flash Disk\\cut.dat"));
}

TEST_F(FilePort, ListingsAndFileOperations) {
    CreateDirectory(L"\\Flash Disk\\Many", nullptr);
    for (int i = 0; i < 300; ++i)
        remotetest::WriteBoardFile(CString((L"\\Flash Disk\\Many\\entry-with-a-long-name-" + std::to_wstring(i)).c_str()), "x");
    // leftovers is created before the probe is copied and started, so it outlives the process that
    // Run starts.
    testsupport::StationLeftovers leftovers;  // the probe ends with the test
    // The probe program is placed at the host path that backs the board's flash disk.
    std::filesystem::copy_file(BOOT_PROBE_PROGRAM, remotetest::HostPath(L"\\Flash Disk\\probe.exe"),
                               std::filesystem::copy_options::overwrite_existing);
    // The listing of "\Flash Disk\Many" holds the 300 files plus "[.]" and "[..]", 302 entries in
    // at least three messages. The second RemoveDir fails because E is already gone; Run of a
    // missing program fails.
    Client("e, n = c.dir('\\\\')\n"
           "assert e[0][0] == '[Process List]' and '[Windows]' in [x[0] for x in e] and n == 1, e\n"
           "e, n = c.dir('\\\\Windows')\n"
           "assert [x[0] for x in e[:2]] == ['[.]', '[..]']\n"
           "e, n = c.dir('\\\\Flash Disk\\\\Many')\n"
           "assert len(e) == 302 and n >= 3, (len(e), n)\n"
           "assert [x[0] for x in c.dir('\\\\process list')[0]] == ['[.]', '[..]']\n"
           "assert c.file_op(MakeDir, '\\\\Flash Disk\\\\D')\n"
           "assert c.file_op(Rename, '\\\\Flash Disk\\\\D', '\\\\Flash Disk\\\\E')\n"
           "assert c.file_op(RemoveDir, '\\\\Flash Disk\\\\E')\n"
           "assert not c.file_op(RemoveDir, '\\\\Flash Disk\\\\E')\n"
           "assert c.file_op(Run, '\\\\Flash Disk\\\\probe.exe', 'alpha')\n"
           "assert not c.file_op(Run, '\\\\Flash Disk\\\\none.exe', '')\n");
    bool started = false;
    // The process table shows whether Run really started the probe with "alpha" as its command
    // line.
    for (const board::StationProcess& p : board::StationProcesses())
        started |= p.program == L"\\Flash Disk\\probe.exe" && p.commandLine == L"alpha";
    EXPECT_TRUE(started);
    remotetest::WriteBoardFile(L"\\Flash Disk\\ro.txt", "r");
    // A read-only file can still be deleted over the service port.
    ASSERT_TRUE(SetFileAttributes(L"\\Flash Disk\\ro.txt", FILE_ATTRIBUTE_READONLY));
    Client("assert c.file_op(DeleteFile, '\\\\Flash Disk\\\\ro.txt')\n");
    EXPECT_FALSE(remotetest::BoardFileExists(L"\\Flash Disk\\ro.txt"));
}

// With no COM session, each COM request is refused or answered empty, and the statistics for
// session 9 are six zeros.
TEST_F(FilePort, TheComPortServiceWithoutSessions) {
    // No session in the table: nothing to open, list, count or mail to; a restart text with a
    // line feed is refused.
    Client("assert not c.com_open(2) and not c.com_open(0) and not c.com_open(200)\n"
           "assert not c.com(ComGetOptions)\n"
           "assert c.com_request('A', 'B', 1, [(GetVersionInfo, b'')], [(0, 16, 16)]) is None\n"
           "assert c.com_port_list() == []\n"
           "assert c.bxp_stat(9) == (0,) * 6\n"
           "assert not c.send_mail(9, 'OPS', 'look')\n"
           "assert not c.com(ComRestart, text('COM3:9600\\nCOM4:1200'))\n");
}

}  // namespace
