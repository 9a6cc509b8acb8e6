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
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/values/ttime.h"
#include "base/values/value.h"
#include "mainprogram/core/localbxpserver.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "base/services/dctag.h"
#include "setup/propertypaths.h"
#include "setup/setup.h"
#include "setup/tests/helpers.h"
#include "testsupport/bxpclient.h"
#include "testsupport/buildtree.h"
#include "testsupport/vclockrun.h"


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

using testsupport::ClientProcess;
using testsupport::ClientScript;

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
        Handover();
        const std::string err = client->Run(code);
        Handover();
        EXPECT_EQ("", err);
    }
    // The test's changes to tags, settings and measurements reach the server's threads, and
    // theirs come back, through the station's locks, as between the station's own threads: the
    // client process that orders the two sides is no order the thread sanitizer sees. Taking
    // each lock for writing also waits for a server thread still reading (a listing that ends
    // after its last answer).
    static void Handover() {
        TakeAndGive(::Setup);
        TakeAndGive(DCTagLock);
    }
    // The write lock is tried until it is free: a writer that meets a reader waits for the
    // reader's leaving in steps of 100 ms of the platform's clock, which stands still here.
    template <class Lock>
    static void TakeAndGive(Lock& lock) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!lock.LockWrite(0)) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "a server thread held the lock for a minute";
                return;
            }
            std::this_thread::yield();
        }
        lock.UnlockWrite();
    }
    // The same while virtual time runs (for requests that wait on the platform clock).
    void ClientWhileTimeRuns(const std::string& code) {
        if (!client) client = std::make_unique<ClientProcess>(port);
        std::atomic<bool> done{false};
        std::string err;
        Handover();
        std::thread t([&] {
            err = client->Run(code);
            done = true;
        });
        // The client and the station's own peers (the Remote service) answer in real time: virtual
        // time runs no faster than real time, or the station's waits for them end early.
        testsupport::RunUntilNet([&] { return done.load(); }, 600000);
        t.join();
        Handover();
        EXPECT_EQ("", err);
    }

    ReportLines lines;
    std::unique_ptr<TLocalBXPServer> server;
    std::unique_ptr<ClientProcess> client;
    int port = 0;
};

}  // namespace bxptest
