// The shell's commands against real peers: lrzsz's rb receiving "/YMODEM" outputs, unzip checking
// "/ZIP" outputs, and Debian's telnet client typing the lines, with the main program stood in by
// a scripted BXP server.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/users/users.h"
#include "platform/files/fileapi.h"
#include "platform/net/net.h"
#include "remote/sessions/sessiontable.h"
#include "remote/sessions/telnetserver.h"
#include "remote/startup/identity.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/servicetest.h"
#include "testsupport/buildtree.h"
#include "testsupport/ports.h"
#include "testsupport/telnetsession.h"

namespace {

using namespace std::string_literals;
using servicetest::FirstOpcode;
using servicetest::Reply;
using servicetest::TScriptedMain;


// Runs the command through the shell with stderr folded into stdout and returns all it printed;
// status gets pclose's wait status, and if popen fails the output is empty and status is left as
// the caller set it.
std::string RunCommand(const std::string& command, int& status) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = ::pclose(p);
    return out;
}

// Binary mode keeps bytes such as \r\n and the \x1A padding exactly as written; a file that cannot
// be opened gives an empty string.
std::string ReadHostFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

class ShellPeers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        TRemoteSession::FailedLoginDelayMs = 0;
        ::DeleteFile(TUsers::FileName);
        // Two telnet servers are started on 23 and 24; the tests reach 23 and 24 plus
        // StationPortOffset(), with port 23 for typed lines and 24 for rb.
        for (int port : {23, 24}) {
            servers.push_back(std::make_unique<TTelnetServer>());
            ASSERT_EQ(0, servers.back()->StartServer(port));
        }
        // The process id in the name keeps parallel test runs out of each other's folder, and
        // remove_all drops anything left by an earlier run.
        folder = std::filesystem::temp_directory_path() / ("shellpeers-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        servers.clear();
        // The delay goes back to 1000 ms so tests that follow see the usual failed-login pause.
        TRemoteSession::FailedLoginDelayMs = 1000;
        std::filesystem::remove_all(folder);
        ::DeleteFile(TUsers::FileName);
    }
    // rb receives what the line sends; true when rb ended well.
    bool Receive(const std::string& line) {
        const std::string script = (testsupport::SourceDir() / "testsupport" / "ymodemreceive.py").string();
        int status = 0;
        // The script, folder and line are each put inside single quotes for the shell, so none of
        // them may hold a single quote.
        rbOutput = RunCommand("python3 '" + script + "' " + std::to_string(24 + StationPortOffset()) + " '" +
                           folder.string() + "' '" + line + "'",
                       status);
        // Success needs a normal exit with code 0; a script ended by a signal counts as failure.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::vector<std::string> Received() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
        return names;
    }
    TScriptedMain main;
    std::vector<std::unique_ptr<TTelnetServer>> servers;
    std::filesystem::path folder;
    std::string rbOutput;
};

TEST_F(ShellPeers, YmodemOutputsReachRb) {
    main.SetScript([](const TBXPData& msg) -> std::vector<TBXPData> {
        // Only opcode 129 gets an answer; every other message gets no reply.
        if (FirstOpcode(msg) != 129) return {};
        const auto fields = servicetest::Fields(msg);
        // A first text of "named" makes the reply start with OpSpecialCmd carrying the file name,
        // before the data and the end marker.
        const bool named = servicetest::Texts(fields[0].second, 4)[0] == "named";
        std::vector<std::pair<TProtoOpcode, std::string>> reply;
        if (named) reply.push_back({TProtoOpcode::OpSpecialCmd, "readings.csv\0"s});
        reply.push_back({TProtoOpcode::OpSpecialData, "TST1 12.5\r\n\0"s});
        reply.push_back({TProtoOpcode::OpSpecialDataEnd, ""});
        return {Reply(reply)};
    });
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    ASSERT_TRUE(Receive("show /YMODEM")) << rbOutput;
    // Without a given name the file is the station name plus "_show.txt", so station ST1 would
    // give "ST1_show.txt".
    const std::string name = WideToAnsi(g_stationName.GetString(), g_stationName.GetLength()) + "_show.txt";
    EXPECT_EQ(std::vector<std::string>{name}, Received());
    // The length is not known when the file starts: the last block keeps its padding.
    const std::string got = ReadHostFile(folder / name);
    EXPECT_EQ("TST1 12.5\r\n", got.substr(0, got.find('\x1A')));
    // Every byte from the first \x1A to the end must be \x1A, so nothing but padding follows the
    // data.
    EXPECT_EQ(std::string::npos, got.find_first_not_of('\x1A', got.find('\x1A')));
    // Removing the first file leaves the folder empty, so the next check sees only the named file.
    std::filesystem::remove(folder / name);
    ASSERT_TRUE(Receive("show named /YMODEM")) << rbOutput;
    EXPECT_EQ(std::vector<std::string>{"readings.csv"}, Received());
}

TEST_F(ShellPeers, ZipOutputsPassUnzip) {
    // No main program is started; the listing comes from the shell itself, packed as a zip.
    ASSERT_TRUE(Receive("dir /ZIP")) << rbOutput;
    const std::vector<std::string> names = Received();
    ASSERT_EQ(1u, names.size());
    int status = 0;
    // "unzip -t" checks every member's CRC, then "unzip -p" prints the contents so the listing's
    // first line can be matched with rfind at position 0.
    const std::string test = RunCommand("unzip -t '" + (folder / names[0]).string() + "'", status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test;
    const std::string list = RunCommand("unzip -p '" + (folder / names[0]).string() + "'", status);
    EXPECT_EQ(0u, list.rfind("Directory of \\Flash Disk\\*.*\r\n", 0)) << list;
}

TEST_F(ShellPeers, LinesTypedAtATelnetClient) {
    servicetest::WriteUsers({L"admin|pw|1|0|0", L"op|pw|0|0|0"});
    const int port = 23 + StationPortOffset();
    auto line = [&](const char* user, const char* text) {
        const testsupport::TelnetResult r = testsupport::TelnetLine(port, user, "pw", text);
        EXPECT_TRUE(r.ok) << r.output;
        return r.output;
    };
    // "DATE " with its trailing space is a word only admin may use: admin gets "Invalid date"
    // while op, whose third field is 0, gets "Bad command or file name".
    EXPECT_NE(std::string::npos, line("admin", "DATE ").find("Invalid date\r\n"));
    EXPECT_NE(std::string::npos, line("op", "DATE ").find("\r\nBad command or file name\r\n\r\n"));
    EXPECT_NE(std::string::npos, line("admin", "cd ..").find("\r\n\\>"));
    EXPECT_NE(std::string::npos, line("admin", "dir").find("Directory of \\Flash Disk\\*.*\r\n"));
    EXPECT_NE(std::string::npos, line("admin", "type missing.txt").find("\r\nFile not found.\r\n\r\n"));
    EXPECT_NE(std::string::npos, line("admin", "stop sh").find("Process not found.\r\n"));
    EXPECT_NE(std::string::npos, line("op", "help").find("STATION\t\t\tDisplay the station name\r\n"));
    // The main program is not running.
    const std::string info = line("op", "info");
    EXPECT_EQ(1u, remotetest::Count(info, "Main app must be running.\r\n")) << info;
    // The telnet helper reads up to the first "\folder>", which STATUS's own line holds.
    const std::string status = line("admin", "status");
    EXPECT_NE(std::string::npos, status.find("NET20:115200,1.0,1,60.0,60.0 \t- admin(1) is logged in  | Cmd: \\Flash Disk>"))
        << status;
}

}  // namespace
