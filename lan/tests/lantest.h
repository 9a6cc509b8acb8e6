// Shared by the LAN tests: a LAN device with its scheduler's steps and state open to the test,
// the Ethernet power read back from the board, the virtual clock on a known day, and a plain TCP
// sink that is socat, listening on a loopback port of its own choosing.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/net/lanmgr.h"
#include "engine/tests/outputtest.h"
#include "lan/lan.h"
#include "platform/board/board.h"
#include "platform/kernel/sync.h"
#include "testsupport/reportlines.h"
#include "testsupport/vclockrun.h"

extern char** environ;

namespace lantest {

using enginetest::At;

inline TTime NextDay(int hour, int minute, int second, int ms = 0) { return TTime(2026, 3, 3, hour, minute, second, ms); }

inline void SetNow(const TTime& t) { enginetest::UseVirtualClockAt(t); }

// The Ethernet power state the board reports: 0 on, 1 when connected, 4 off.
inline DWORD EthernetState() {
    DWORD s = 99;
    board::GetDevicePower(4, s);
    return s;
}

class TestLAN : public TLAN {
public:
    // The thread ends before the test's members go.
    ~TestLAN() override {
        if (IsThreadRunning()) {
            TComsDevice::SignalStop();
            WaitForStop(INFINITE);
        }
    }

    using TLAN::Abort;
    using TLAN::CheckForEvent;
    using TLAN::CheckForNonAlarmEvent;
    using TLAN::ComputeNextTask;
    using TLAN::DoNextTask;
    using TLAN::DoPwrOn;
    using TLAN::DoTransmit;
    using TLAN::OnPostChangeProperty;
    using TLAN::Random;
    using TLAN::Wait;
    using TLAN::WaitForNextTask;

    void SetTask(ETasks task, const TTime& at) {
        m_eTask = task;
        m_tNextTask = at;
    }
    void SetRecording(bool on) { m_bRecordingActive = on; }
    void SetNextSelfTimed(const TTime& t) { m_tNextSelfTimed = t; }
    void SetLastDailyMaint(const TTime& t) { m_tDailyRef = t; }
    void SetCounts(uint32_t n) {
        m_nSelfTimedCount = m_nAlarmCount = m_nSelfTimedBytes = m_nAlarmBytes = m_nErrorCount = n;
    }
    TTime NextPwrOn() const { return m_tNextPwrOn.Get(); }
    TTime NextPwrOff() const { return m_tNextPwrOff.Get(); }
    TTime NextDailyMaint() const { return m_tNextDailyMaint.Get(); }
    HANDLE LanHandle() const { return m_hLan; }
    void TriggerClock() { m_RTCChange.Trigger(); }
};

// The virtual clock at noon of the test day; no start-up mode and the board's Ethernet off.
class LANTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetNow(At(12, 0, 0));
        LanMgr.TurnLanOffAtBoot();
    }
    void TearDown() override {
        LanMgr.TurnLanOffAtBoot();
        testsupport::KeepTimeMovingAtExit();
    }
};

// socat listening on a loopback port it chose itself, appending what every connection brings
// to one file.
class SocatSink {
public:
    SocatSink() {
        char name[] = "/tmp/lan-sink-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) return;
        ::close(fd);
        m_path = name;
        int err[2];
        if (::pipe(err) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        const std::string out = "OPEN:" + m_path + ",append";
        const char* argv[] = {"socat", "-d", "-d", "-u", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork", out.c_str(),
                              nullptr};
        const int rc = ::posix_spawnp(&m_pid, "socat", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(err[1]);
        if (rc != 0) {
            m_pid = -1;
            ::close(err[0]);
            return;
        }
        // socat is a host process: its start is bounded in real time.
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        size_t at;
        while ((at = text.find("listening on")) == std::string::npos ||
               text.find('\n', at) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{err[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[512];
            const ssize_t n = ::read(err[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        ::close(err[0]);
        if (at == std::string::npos) return;
        const size_t colon = text.rfind(':', text.find('\n', at));
        if (colon != std::string::npos && colon > at) port = std::atoi(text.c_str() + colon + 1);
    }
    ~SocatSink() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int st = 0;
            ::waitpid(m_pid, &st, 0);
        }
        if (!m_path.empty()) std::remove(m_path.c_str());
    }
    SocatSink(const SocatSink&) = delete;
    SocatSink& operator=(const SocatSink&) = delete;

    std::string Received() const {
        std::ifstream f(m_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    int port = 0;

private:
    pid_t m_pid = -1;
    std::string m_path;
};

}  // namespace lantest

inline void PrintTo(TLAN::ETasks task, std::ostream* os) { *os << TLAN::TaskToStr(task).ToAnsi(); }
