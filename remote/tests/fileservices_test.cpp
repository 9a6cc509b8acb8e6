// The service port's file services over a session in memory: what the station sends, in order
// with its waits for the PC's acknowledgements, for downloads, uploads and listings, and the
// small file operations.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/values/bxpdata.h"
#include "platform/board/board.h"
#include "platform/files/fileapi.h"
#include "platform/text/strings.h"
#include "remote/service/fileservices.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/servicetest.h"
#include "testsupport/station.h"

namespace {

using namespace servicetest;
using remotetest::ReadBoardFile;
using remotetest::WriteBoardFile;

// These match the numbers in the session log, so "S1" there is a Nak; 70 is FileStart, going by
// the download logs.
constexpr int kAck = 0, kNak = 1, kFileData = 71, kFileEnd = 72;

// Copies v's four bytes as they lie in memory, and U32At reads them back the same way, so the two
// round-trip.
std::string U32(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
DWORD U32At(const std::string& b, size_t at) {
    DWORD v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
// Byte i is i * 7 + i / 251, cut to a char: 0, 7, 14 and so on, with byte 251 at 1758 wrapping to
// 222. The i / 251 term shifts the sequence every 251 bytes.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

// A session that writes down its sends ("S<op>") and its reads ("R").
class TLoggedSession : public TMemorySession {
public:
    // Logs "S" plus the first opcode of the message before passing it on, so the log keeps the
    // order of sends and reads.
    bool Send(TBXPData& m) override {
        Log.push_back("S" + std::to_string(FirstOpcode(m)));
        return TMemorySession::Send(m);
    }
    // Logs "R" whether or not a message was waiting.
    bool Receive(TBXPData& m, DWORD ms) override {
        Log.push_back("R");
        return TMemorySession::Receive(m, ms);
    }
    // Appends n copies to Incoming; the service reads them in order as the PC's replies, Ack by
    // default.
    void Queue(int n, TProtoOpcode op = TProtoOpcode::Ack, const std::string& body = std::string()) {
        for (int i = 0; i < n; ++i) Incoming.push_back(Message(op, body));
    }
    std::vector<std::string> Log;
};

// One directory entry of a listing.
struct Entry {
    // The text before the entry's NUL; folders show in brackets.
    std::string Name;
    // The first 4 of the 28 bytes after the name's NUL.
    DWORD Size;
};
// Each entry is a NUL-terminated name followed by 28 bytes, the size being their first 4. The loop
// stops when fewer than 28 remain, so "a\0" plus 28 bytes (30 bytes in all) gives one entry, and
// the next entry starts at 30.
std::vector<Entry> Entries(const std::string& body) {
    std::vector<Entry> out;
    size_t at = 0;
    while (at < body.size()) {
        const size_t end = body.find('\0', at);
        if (end == std::string::npos || end + 29 > body.size()) break;
        out.push_back({body.substr(at, end - at), U32At(body, end + 1)});
        at = end + 29;
    }
    return out;
}
std::vector<std::string> Names(const std::vector<Entry>& e) {
    std::vector<std::string> out;
    for (const Entry& x : e) out.push_back(x.Name);
    return out;
}

class FileServices : public ::testing::Test {
protected:
    // Every test starts on a fresh session.
    void SetUp() override { session.Start(true, L"127.0.0.1"); }
    // Returns every message the service sent while handling the request.
    std::vector<TBXPData> Ask(TProtoOpcode op, const std::string& body) { return session.Ask(Message(op, body)); }

    TLoggedSession session;
};

// The download sends FileStart and two blocks before its first read. It reads an acknowledgement
// before each later block and after FileEnd, so the third Ack is consumed last. The name is
// matched without regard to case but echoed as sent.
TEST_F(FileServices, ADownloadRunsOneBlockAheadOfTheAcknowledgements) {
    const std::string bytes = Pattern(12000);
    WriteBoardFile(L"\\Flash Disk\\big.dat", bytes);
    session.Queue(3);
    const auto sent = Ask(TProtoOpcode::FileReq, Str("\\flash disk\\BIG.DAT"));
    EXPECT_EQ((std::vector<std::string>{"S70", "S71", "S71", "R", "S71", "R", "S72", "R"}), session.Log);
    ASSERT_EQ(5u, sent.size());
    const auto start = Fields(sent[0])[0].second;
    EXPECT_EQ(Texts(start)[0], "\\flash disk\\BIG.DAT");
    // With a 19-character name, at is 20. The size is at 20, three FILETIMEs fill 24 to 47 (the
    // last write time at 44), and the offset is at 48, 52 bytes in all.
    const size_t at = std::strlen("\\flash disk\\BIG.DAT") + 1;
    ASSERT_EQ(at + 4 + 24 + 4, start.size());
    EXPECT_EQ(12000u, U32At(start, at));
    EXPECT_EQ(0u, U32At(start, at + 28));
    FILETIME written{};
    ASSERT_TRUE(GetFileTimes(L"\\Flash Disk\\big.dat", nullptr, nullptr, &written));
    EXPECT_EQ(written.dwLowDateTime, U32At(start, at + 20));
    std::string got;
    for (size_t i = 1; i < 4; ++i) got += Fields(sent[i])[0].second;
    EXPECT_EQ(5120u, Fields(sent[1])[0].second.size());
    EXPECT_EQ(1760u, Fields(sent[3])[0].second.size());
    EXPECT_EQ(bytes, got);
    EXPECT_EQ(kFileEnd, FirstOpcode(sent[4]));

    // From an offset: one block of what is left, and its acknowledgement after FileEnd.
    session.Log.clear();
    // From offset 10000 only 2000 bytes remain: one block, whose single Ack is read after FileEnd.
    session.Queue(1);
    const auto tail = Ask(TProtoOpcode::FileReq, Str("\\Flash Disk\\big.dat") + U32(10000));
    EXPECT_EQ((std::vector<std::string>{"S70", "S71", "S72", "R"}), session.Log);
    ASSERT_EQ(3u, tail.size());
    EXPECT_EQ(10000u, U32At(Fields(tail[0])[0].second, at + 28));
    EXPECT_EQ(12000u, U32At(Fields(tail[0])[0].second, at));
    EXPECT_EQ(bytes.substr(10000), Fields(tail[1])[0].second);
}

TEST_F(FileServices, DownloadsThatEndEarly) {
    // A missing file, a heap block, a name that runs past its field.
    for (const std::string& body : {Str("\\Flash Disk\\none.dat"), Str("\\Process List\\[Zavo.exe(3)]\\Heap\\1000|20"),
                                    Str("\\Process List\\[a(1):00000010]\\Heap\\00001000|20"),
                                    std::string("\\Flash Disk\\big.dat")}) {
        session.Log.clear();
        const auto sent = Ask(TProtoOpcode::FileReq, body);
        ASSERT_EQ(1u, sent.size()) << body;
        EXPECT_EQ(std::make_pair(kNak, std::string("\x45")), Fields(sent[0])[0]) << body;
        EXPECT_EQ(std::vector<std::string>{"S1"}, session.Log);
    }
    // An empty file: FileStart and FileEnd, nothing awaited.
    WriteBoardFile(L"\\Flash Disk\\empty.dat", "");
    session.Log.clear();
    Ask(TProtoOpcode::FileReq, Str("\\Flash Disk\\empty.dat"));
    EXPECT_EQ((std::vector<std::string>{"S70", "S72"}), session.Log);
    // A refused acknowledgement stops the download, FileEnd still goes.
    WriteBoardFile(L"\\Flash Disk\\big.dat", Pattern(20000));
    session.Log.clear();
    // The Nak answers the first block, after the second has already gone out. No third block
    // follows; FileEnd goes, and the queued Ack is read for the second block.
    session.Queue(1, TProtoOpcode::Nak);
    session.Queue(1);
    Ask(TProtoOpcode::FileReq, Str("\\Flash Disk\\big.dat"));
    EXPECT_EQ((std::vector<std::string>{"S70", "S71", "S71", "R", "S72", "R"}), session.Log);
}

TEST_F(FileServices, Uploads) {
    const FILETIME when = FileTimeFromUnix(1500000000, 0);
    // The start body is the name, a size of 0, three equal times and the offset: 4 + 24 + 4 bytes
    // after the name.
    auto start = [&](const char* name, DWORD offset) {
        std::string t(reinterpret_cast<const char*>(&when), 8);
        return Str(name) + U32(0) + t + t + t + U32(offset);
    };
    WriteBoardFile(L"\\Flash Disk\\up.dat", std::string(9000, 'o'));
    // Offset 0 replaces the file.
    session.Queue(1, TProtoOpcode::FileData, "abc");
    session.Queue(1, TProtoOpcode::FileData, std::string(5120, 'd'));
    session.Queue(1, TProtoOpcode::FileEnd);
    auto sent = Ask(TProtoOpcode::FileStart, start("\\Flash Disk\\up.dat", 0));
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(std::make_pair(kAck, std::string("\x46")), Fields(sent[0])[0]);
    EXPECT_EQ(std::make_pair(kAck, std::string("\x47")), Fields(sent[1])[0]);
    EXPECT_EQ(std::make_pair(kAck, std::string("\x47")), Fields(sent[2])[0]);
    FILETIME written{}, accessed{};
    // The times come from the FileStart body and are set once the upload ends.
    ASSERT_TRUE(GetFileTimes(L"\\Flash Disk\\up.dat", nullptr, &accessed, &written));
    EXPECT_EQ(when.dwLowDateTime, written.dwLowDateTime);
    EXPECT_EQ(when.dwHighDateTime, written.dwHighDateTime);
    EXPECT_EQ(when.dwLowDateTime, accessed.dwLowDateTime);
    // (read after the times: the read moves the last access)
    EXPECT_EQ("abc" + std::string(5120, 'd'), ReadBoardFile(L"\\Flash Disk\\up.dat"));

    // An offset overwrites from there and keeps the rest; a message other than FileData ends
    // the upload and keeps what was written.
    session.Incoming.clear();
    session.Queue(1, TProtoOpcode::FileData, "XY");
    session.Queue(1, TProtoOpcode::Ping, U32(0) + Str("hi"));
    // Offset 1 writes "XY" over bytes 1 and 2. The Ping ends the upload after two Acks, FileStart
    // and FileData, and is not answered.
    sent = Ask(TProtoOpcode::FileStart, start("\\Flash Disk\\up.dat", 1));
    EXPECT_EQ(2u, sent.size());
    EXPECT_EQ("aXY" + std::string(5120, 'd'), ReadBoardFile(L"\\Flash Disk\\up.dat"));
    EXPECT_TRUE(session.Incoming.empty());  // the Ping is not served

    // An offset needs the file; a folder that is not there, or a name past its field, refuses.
    for (const std::string& body : {start("\\Flash Disk\\new.dat", 5), start("\\No Such\\x.dat", 0),
                                    std::string("\\Flash Disk\\cut.dat")}) {
        sent = Ask(TProtoOpcode::FileStart, body);
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(std::make_pair(kNak, std::string("\x46")), Fields(sent[0])[0]);
    }
    EXPECT_FALSE(remotetest::BoardFileExists(L"\\Flash Disk\\new.dat"));
    EXPECT_FALSE(remotetest::BoardFileExists(L"\\Flash Disk\\cut.dat"));
}

TEST_F(FileServices, ListingsAndTheirVirtualFolders) {
    CreateDirectory(L"\\Windows\\Sub", nullptr);
    WriteBoardFile(L"\\Windows\\a.txt", "12345");
    session.Queue(1);
    // The root listing fits one message: a FileData field of entries and a FileEnd field. Its
    // acknowledgement is read after it.
    auto sent = Ask(TProtoOpcode::Dir, Str("\\"));
    ASSERT_EQ(1u, sent.size());
    auto f = Fields(sent[0]);
    ASSERT_EQ(2u, f.size());
    EXPECT_EQ(kFileData, f[0].first);
    EXPECT_EQ(kFileEnd, f[1].first);
    auto names = Names(Entries(f[0].second));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ("[Process List]", names[0]);
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "[Windows]"));
    EXPECT_EQ((std::vector<std::string>{"S71", "R"}), session.Log);

    // A trailing backslash lists the same folder. "[.]" and "[..]" come first, files carry their
    // sizes, and folders are bracketed.
    for (const char* path : {"\\Windows", "\\Windows\\"}) {
        const auto e = Entries(Fields(Ask(TProtoOpcode::Dir, Str(path))[0])[0].second);
        ASSERT_GE(e.size(), 4u);
        EXPECT_EQ("[.]", e[0].Name);
        EXPECT_EQ("[..]", e[1].Name);
        bool file = false, folder = false;
        for (const Entry& x : e) {
            file |= x.Name == "a.txt" && x.Size == 5;
            folder |= x.Name == "[Sub]";
        }
        EXPECT_TRUE(file && folder) << path;
    }
    // The process list in small letters is a real (missing) folder; a process folder offers
    // its threads and heap; the heap holds no blocks.
    EXPECT_EQ((std::vector<std::string>{"[.]", "[..]"}),
              Names(Entries(Fields(Ask(TProtoOpcode::Dir, Str("\\process list"))[0])[0].second)));
    EXPECT_EQ((std::vector<std::string>{"[.]", "[..]", "[Threads]", "[Heap]"}),
              Names(Entries(Fields(Ask(TProtoOpcode::Dir, Str("\\Process List\\[x(1):00000001]"))[0])[0].second)));
    EXPECT_EQ((std::vector<std::string>{"[.]", "[..]"}),
              Names(Entries(Fields(Ask(TProtoOpcode::Dir, Str("\\Process List\\[x(1):00000001]\\Heap"))[0])[0].second)));
    // A path that runs past its field lists nothing.
    EXPECT_EQ((std::vector<std::string>{"[.]", "[..]"}),
              Names(Entries(Fields(Ask(TProtoOpcode::Dir, "\\Windows")[0])[0].second)));
}

// 200 files give 202 names over several FileData messages, each under 5120 bytes. Only the last
// message carries FileEnd as its second field.
TEST_F(FileServices, AListingOverSeveralMessages) {
    CreateDirectory(L"\\Flash Disk\\Many", nullptr);
    for (int i = 0; i < 200; ++i)
        WriteBoardFile(CString(L"\\Flash Disk\\Many\\") + CString(std::to_wstring(1000 + i).c_str()) + L"-a-long-name.dat",
                       "x");
    // Ten Acks are more than the listing needs; the leftovers are cleared further down.
    session.Queue(10);
    const auto sent = Ask(TProtoOpcode::Dir, Str("\\Flash Disk\\Many"));
    ASSERT_GE(sent.size(), 2u);
    std::vector<std::string> names;
    for (size_t i = 0; i < sent.size(); ++i) {
        const auto f = Fields(sent[i]);
        EXPECT_EQ(kFileData, f[0].first);
        EXPECT_LT(f[0].second.size(), 5120u);
        EXPECT_EQ(i + 1 == sent.size() ? 2u : 1u, f.size());
        for (const std::string& n : Names(Entries(f[0].second))) names.push_back(n);
    }
    EXPECT_EQ(202u, names.size());
    EXPECT_EQ("1199-a-long-name.dat", names.back());
    // Each message but the last is acknowledged before the next; the last one after it.
    EXPECT_EQ(2 * sent.size(), session.Log.size());

    // A refused acknowledgement stops the listing with FileEnd.
    session.Incoming.clear();
    session.Log.clear();
    // The Nak answers the first message. The second then carries an empty FileData and FileEnd,
    // and no read follows it.
    session.Queue(1, TProtoOpcode::Nak);
    const auto cut = Ask(TProtoOpcode::Dir, Str("\\Flash Disk\\Many"));
    ASSERT_EQ(2u, cut.size());
    const auto last = Fields(cut[1]);
    ASSERT_EQ(2u, last.size());
    EXPECT_TRUE(last[0].second.empty());
    EXPECT_EQ(kFileEnd, last[1].first);
    EXPECT_EQ((std::vector<std::string>{"S71", "R", "S71"}), session.Log);
}

TEST_F(FileServices, PingAndTheSmallOperations) {
    // The Ping answer has opcode 74 and echoes the text after its 4-byte prefix.
    const auto ping = Fields(Ask(TProtoOpcode::Ping, U32(7) + Str("hello"))[0])[0];
    EXPECT_EQ(74, ping.first);
    EXPECT_EQ("hello", Texts(ping.second, 4)[0]);

    auto answer = [&](TProtoOpcode op, const std::string& body) { return Fields(Ask(op, body)[0])[0]; };
    auto ok = [](int op) { return std::make_pair(kAck, std::string(1, static_cast<char>(op))); };
    auto nak = [](int op) { return std::make_pair(kNak, std::string(1, static_cast<char>(op))); };
    EXPECT_EQ(ok(78), answer(TProtoOpcode::MakeDir, Str("\\Flash Disk\\New")));
    // A second MakeDir fails because the folder exists. RemoveDir fails while ro.txt is inside. A
    // rename target with no NUL fails. The read-only file is deleted, but only once, after which
    // RemoveDir succeeds.
    EXPECT_EQ(nak(78), answer(TProtoOpcode::MakeDir, Str("\\Flash Disk\\New")));
    WriteBoardFile(L"\\Flash Disk\\New\\ro.txt", "r");
    ASSERT_TRUE(SetFileAttributes(L"\\Flash Disk\\New\\ro.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(nak(76), answer(TProtoOpcode::RemoveDir, Str("\\Flash Disk\\New")));
    EXPECT_EQ(ok(79), answer(TProtoOpcode::Rename, Str("\\Flash Disk\\New\\ro.txt") + Str("\\Flash Disk\\New\\ro2.txt")));
    EXPECT_EQ(nak(79), answer(TProtoOpcode::Rename, Str("\\Flash Disk\\New\\ro.txt") + "\\Flash Disk\\x"));
    EXPECT_EQ(ok(75), answer(TProtoOpcode::DeleteFile, Str("\\Flash Disk\\New\\ro2.txt")));
    EXPECT_EQ(nak(75), answer(TProtoOpcode::DeleteFile, Str("\\Flash Disk\\New\\ro2.txt")));
    EXPECT_EQ(ok(76), answer(TProtoOpcode::RemoveDir, Str("\\Flash Disk\\New")));
    EXPECT_FALSE(remotetest::BoardFileExists(L"\\Flash Disk\\New"));
    // Run takes the program name and then the command line, each NUL-terminated.
    EXPECT_EQ(nak(77), answer(TProtoOpcode::Run, Str("\\Flash Disk\\none.exe") + Str("")));
}

TEST_F(FileServices, RunAndTheProcessFolders) {
    testsupport::StationLeftovers leftovers;  // the probe ends with the test
    std::filesystem::copy_file(BOOT_PROBE_PROGRAM, remotetest::HostPath(L"\\Flash Disk\\probe.exe"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(std::make_pair(kAck, std::string("\x4d")),
              Fields(Ask(TProtoOpcode::Run, Str("\\Flash Disk\\probe.exe") + Str("one two"))[0])[0]);
    // The process table gives the pid of the probe started with "one two".
    int pid = 0;
    for (const board::StationProcess& p : board::StationProcesses())
        if (p.program == L"\\Flash Disk\\probe.exe" && p.commandLine == L"one two") pid = p.pid;
    ASSERT_GT(pid, 0);
    char hex[16];
    // Eight uppercase hex digits, as in the folder names, e.g. pid 1234 gives "000004D2".
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(pid));
    std::string folder;
    for (const std::string& n : Names(Entries(Fields(Ask(TProtoOpcode::Dir, Str("\\Process List"))[0])[0].second)))
        if (n.find(std::string(":") + hex + "]") != std::string::npos) folder = n;
    // rfind from position 0 returning 0 means the folder name starts with "[probe.exe(1):".
    ASSERT_EQ(0u, folder.rfind("[probe.exe(1):", 0)) << folder;
    // The Threads folder, asked for with a trailing backslash, lists one thread named ":T01:" and
    // the pid in hex.
    const auto threads = Names(Entries(Fields(Ask(TProtoOpcode::Dir, Str(("\\Process List\\" + folder + "\\Threads\\").c_str()))[0])[0].second));
    EXPECT_EQ((std::vector<std::string>{"[.]", "[..]", std::string(":T01:") + hex}), threads);
    // A process that is not the station's shows no threads.
    EXPECT_EQ(2u, Entries(Fields(Ask(TProtoOpcode::Dir, Str("\\Process List\\[init(1):00000001]\\Threads"))[0])[0].second).size());
}

}  // namespace
