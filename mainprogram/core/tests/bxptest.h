// Shared by the local BXP server's tests: a server on a free loopback port under the virtual
// clock, and the test suite's PC-side client (testsupport/bxpclient.py) driven against it, one
// client process per test that runs the test's Python statements step by step.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/ttime.h"
#include "base/value.h"
#include "mainprogram/core/localbxpserver.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "setup/propertypaths.h"
#include "setup/tests/helpers.h"

extern char** environ;

namespace bxptest {

// Settings under "TST" (a name and a password) and "LCK" (a locked section).
class Settings : public TSetupPropertyProvider {
public:
    explicit Settings(const wchar_t* prefix) : TSetupPropertyProvider(prefix) {}
    ESetupPropertyError Get(CString index, CString rest, TValue& value) override {
        if (m_strPrefix == L"LCK") return SPE_SetupLocked;
        if (index != L"1") return SPE_PropertyNotFound;
        if (rest.CompareNoCase(L"Name") == 0) return value = name, SPE_OK;
        if (rest.CompareNoCase(L"Password") == 0) return value = password, SPE_OK;
        return SPE_PropertyNotFound;
    }
    ESetupPropertyError Set(CString index, CString rest, TValue& value) override {
        if (index != L"1") return SPE_PropertyNotFound;
        if (rest.CompareNoCase(L"Name") == 0) return name = value.AsCString(), SPE_OK;
        if (rest.CompareNoCase(L"Password") == 0) return password = value.AsCString(), SPE_OK;
        return SPE_PropertyNotFound;
    }
    ESetupPropertyError Show(CString index, CString rest, TStringArray& names, TStringArray& values) override {
        if (m_strPrefix == L"LCK") return SPE_SetupLocked;
        if (index != L"1" || !rest.IsEmpty()) return SPE_PropertyNotFound;
        names = {L"Name", L"Password", L"OldPassword"};
        values = {name, password, CString()};
        return SPE_OK;
    }
    CString name = L"North";
    CString password = L"s3cret";
};

// Found from this header's place in the source tree (also when it is included through a link in
// the test-support include tree).
inline std::string ClientScript() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::weakly_canonical(__FILE__, ec);
    return (self.parent_path().parent_path().parent_path().parent_path() / "testsupport" / "bxpclient.py").string();
}

// python3 bxpclient.py --run PORT, with pipes both ways.
class ClientProcess {
public:
    explicit ClientProcess(int port) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        const std::string script = ClientScript(), portText = std::to_string(port);
        const char* argv[] = {"python3", "-u", script.c_str(), "--run", portText.c_str(), nullptr};
        if (posix_spawnp(&m_pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_to = ::fdopen(in[1], "w");
        m_from = ::fdopen(out[0], "r");
    }
    ~ClientProcess() {
        if (m_to) std::fclose(m_to);
        if (m_from) std::fclose(m_from);
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // "" when the statements ran; otherwise what went wrong.
    std::string Run(const std::string& code) {
        if (m_pid <= 0 || !m_to || !m_from) return "no client process";
        std::fprintf(m_to, "%zu\n", code.size());
        std::fwrite(code.data(), 1, code.size(), m_to);
        std::fflush(m_to);
        char line[64] = {};
        if (!std::fgets(line, sizeof line, m_from)) return "the client ended";
        if (std::string(line) == "OK\n") return "";
        size_t n = 0;
        std::sscanf(line, "ERR %zu", &n);
        std::string err(n, '\0');
        if (n) err.resize(std::fread(err.data(), 1, n, m_from));
        return err.empty() ? std::string(line) : err;
    }

private:
    pid_t m_pid = -1;
    FILE* m_to = nullptr;
    FILE* m_from = nullptr;
};

// 14 December 2026 at the given time of day, station time.
inline TTime At(int hour, int minute, int second) { return TTime(2026, 12, 14, hour, minute, second, 0); }

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::IsSelected() || VirtualClock::Select());
        ASSERT_TRUE(SetStationLocalMs(At(8, 0, 0).GetTicks()));
        server = std::make_unique<TLocalBXPServer>(0);
        ASSERT_EQ(0, server->GetStartResult());
        port = server->GetPort();
    }
    void TearDown() override {
        client.reset();
        server.reset();
    }

    // Runs Python statements with `c`, the test's connection, at hand; a failed assert fails the test.
    void Client(const std::string& code) {
        if (!client) client = std::make_unique<ClientProcess>(port);
        const std::string err = client->Run(code);
        EXPECT_EQ("", err);
    }
    // The same while virtual time runs (for requests that wait on the platform clock).
    void ClientWhileTimeRuns(const std::string& code) {
        if (!client) client = std::make_unique<ClientProcess>(port);
        std::atomic<bool> done{false};
        std::string err;
        std::thread t([&] {
            err = client->Run(code);
            done = true;
        });
        while (!done) VirtualClock::RunFor(10);
        t.join();
        EXPECT_EQ("", err);
    }

    ReportLines lines;
    std::unique_ptr<TLocalBXPServer> server;
    std::unique_ptr<ClientProcess> client;
    int port = 0;
};

}  // namespace bxptest
