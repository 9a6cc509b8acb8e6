// The tty backend against a real peer: a socat pseudo-terminal pair, and the pseudo-terminal
// that a new root's COM1: gets. Real time; the bounds are generous.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <string>
#include <vector>

#include "platform/files/root.h"
#include "platform/kernel/internal/waitable.h"
#include "serial_helpers.h"
#include "sync_helpers.h"
#include "testsupport/socat.h"

namespace {

using testsupport::SocatPair;

int OpenRaw(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Reads exactly n bytes from a host descriptor, within 10 s.
std::string ReadHost(int fd, size_t n) {
    std::string s;
    const int64_t deadline = platform::MonotonicNs() + 10'000'000'000;
    while (s.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (platform::PollUntil(&p, 1, deadline) <= 0) break;
        char buf[512];
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - s.size()));
        if (r <= 0) break;
        s.append(buf, size_t(r));
    }
    return s;
}

TEST(SerialTty, BytesRoundTripThroughASocatPair) {
    SocatPair socat;
    ASSERT_TRUE(socat.Start()) << "socat did not start";
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "tty:" + socat.paths[0]));
    HANDLE h = OpenPort(L"COM2:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(Configure(h, 115200));
    ASSERT_TRUE(Timeouts(h, 0, 0, 10000, 0, 10000));
    int peer = OpenRaw(socat.paths[1]);
    ASSERT_GE(peer, 0);

    // Every byte value, station to peer.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(char(i));
    all += all;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, all.data(), DWORD(all.size()), &n, nullptr));
    EXPECT_EQ(n, all.size());
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_EQ(ReadHost(peer, all.size()), all);

    // And back, reversed.
    std::string back(all.rbegin(), all.rend());
    ASSERT_EQ(write(peer, back.data(), back.size()), ssize_t(back.size()));
    std::string got(back.size(), '\0');
    ASSERT_TRUE(ReadFile(h, got.data(), DWORD(got.size()), &n, nullptr));
    got.resize(n);
    EXPECT_EQ(got, back);

    // A read with nothing coming ends at its time-out.
    ASSERT_TRUE(Timeouts(h, 0, 0, 200));
    RealStopwatch sw;
    char c;
    ASSERT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_GE(sw.Seconds(), 0.19);

    // A pseudo-terminal has no modem lines: nothing is assumed for this entry.
    DWORD status = 0xFF;
    ASSERT_TRUE(GetCommModemStatus(h, &status));
    EXPECT_EQ(status, 0u);
    // Rates outside the classic table, mark parity and 1.5 stop bits are taken.
    DCB d{};
    ASSERT_TRUE(GetCommState(h, &d));
    d.BaudRate = 56000;
    d.Parity = MARKPARITY;
    d.StopBits = ONE5STOPBITS;
    EXPECT_TRUE(SetCommState(h, &d)) << GetLastError();
    DCB back2{};
    ASSERT_TRUE(GetCommState(h, &back2));
    EXPECT_EQ(back2.BaudRate, 56000u);
    EXPECT_TRUE(EscapeCommFunction(h, SETBREAK));
    EXPECT_TRUE(EscapeCommFunction(h, CLRBREAK));
    close(peer);
    CloseHandle(h);
}

// An empty queue is not a hang-up: a byte that follows a burst is read when it comes, not at
// the next look for a returning peer. The virtual clock stands still, so a port that took the
// empty queue for a hang-up would never look again.
TEST(SerialTty, AByteAfterABurstArrivesWithoutWaitingForTime) {
    ASSERT_TRUE(VirtualClock::Select());
    SocatPair socat;
    ASSERT_TRUE(socat.Start());
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "tty:" + socat.paths[0]));
    HANDLE h = OpenPort(L"COM2:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Configure(h, 115200));
    ASSERT_TRUE(Timeouts(h, 0, 0, 0));  // wait for the byte, however long
    int peer = OpenRaw(socat.paths[1]);
    ASSERT_GE(peer, 0);
    for (char c : std::string("ABC")) {
        ASSERT_EQ(write(peer, &c, 1), 1);
        auto got = std::async(std::launch::async, [h] {
            char b = 0;
            DWORD n = 0;
            return ReadFile(h, &b, 1, &n, nullptr) && n == 1 ? b : '\0';
        });
        if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            CloseHandle(h);  // ends the read, so the test can end
            close(peer);
            FAIL() << "byte " << c << " was not read";
        }
        EXPECT_EQ(got.get(), c);
    }
    close(peer);
    CloseHandle(h);
}

// A thread waiting for a received character is woken when another call on the port (a status
// query, a write) takes the bytes from the device first: its own look at the device then finds
// nothing. Many rounds, the peer's byte racing a thread that asks for the queue's fill.
TEST(SerialTty, AnEventWaitWakesWhenAnotherCallTakesTheBytes) {
    SocatPair socat;
    ASSERT_TRUE(socat.Start());
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "tty:" + socat.paths[0]));
    HANDLE h = OpenPort(L"COM2:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Configure(h, 115200));
    ASSERT_TRUE(Timeouts(h, kAllOnes, 0, 0));  // what is there, at once
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    int peer = OpenRaw(socat.paths[1]);
    ASSERT_GE(peer, 0);
    HANDLE woken = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> done{false};
    HANDLE waiter = Spawn([&] {
        while (!done) {
            DWORD ev = 0;
            if (!WaitCommEvent(h, &ev, nullptr)) break;
            if (ev & EV_RXCHAR) SetEvent(woken);
        }
        return DWORD(0);
    });
    for (int round = 0; round < 300; ++round) {
        ASSERT_EQ(write(peer, "x", 1), 1);
        COMSTAT st{};
        DWORD errors = 0;
        const int64_t deadline = platform::MonotonicNs() + 10'000'000'000;
        while (ClearCommError(h, &errors, &st) && st.cbInQue == 0 && platform::MonotonicNs() < deadline) {
        }
        ASSERT_EQ(st.cbInQue, 1u) << "round " << round;
        if (WaitForSingleObject(woken, 10000) != WAIT_OBJECT_0) {
            done = true;
            CloseHandle(h);  // ends the wait, so the test can end
            WaitForSingleObject(waiter, 10000);
            CloseHandle(waiter);
            close(peer);
            FAIL() << "the wait was not woken in round " << round;
        }
        char b = 0;
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(h, &b, 1, &n, nullptr));
        ASSERT_EQ(n, 1u);
    }
    done = true;
    SetCommMask(h, EV_RXCHAR);  // ends the wait
    EXPECT_EQ(WaitForSingleObject(waiter, 10000), WAIT_OBJECT_0);
    CloseHandle(waiter);
    CloseHandle(woken);
    close(peer);
    CloseHandle(h);
}

TEST(SerialTty, ClosingEndsAReadOnATty) {
    SocatPair socat;
    ASSERT_TRUE(socat.Start());
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "tty:" + socat.paths[0] + " assume=CTS,DSR"));
    HANDLE h = OpenPort(L"COM2:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(h, &status));
    EXPECT_EQ(status, DWORD(MS_CTS_ON | MS_DSR_ON));
    ASSERT_TRUE(Timeouts(h, 0, 0, 0));
    DWORD n = 0;
    BOOL ok = TRUE;
    char buf[4];
    HANDLE th = Spawn([&] {
        ok = ReadFile(h, buf, 4, &n, nullptr);
        return DWORD(0);
    });
    // Whether or not the read has begun to wait, closing ends it.
    CloseHandle(h);
    ASSERT_EQ(WaitForSingleObject(th, 10000), WAIT_OBJECT_0);
    CloseHandle(th);
    EXPECT_FALSE(ok);
}

// What was sent before a close reaches the peer: a close lets the bytes go out, and on a
// pseudo-terminal (whose output queue always reads as empty) a transmit purge before the close,
// as the serial classes do, finds nothing of ours left to drop. Many rounds: a discard loses
// the bytes only when the far side has not yet taken them.
TEST(SerialTty, BytesWrittenRightBeforeACloseReachThePeer) {
    SocatPair socat;
    ASSERT_TRUE(socat.Start());
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "tty:" + socat.paths[0]));
    int peer = OpenRaw(socat.paths[1]);
    ASSERT_GE(peer, 0);
    std::string frame;
    for (int i = 0; i < 64; ++i) frame.push_back(char('A' + i % 26));
    for (int round = 0; round < 40; ++round) {
        HANDLE h = OpenPort(L"COM2:");
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(Configure(h, 115200));
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, frame.data(), DWORD(frame.size()), &n, nullptr));
        ASSERT_EQ(n, frame.size());
        if (round % 2) {
            EXPECT_TRUE(PurgeComm(h, PURGE_TXCLEAR));
        }
        CloseHandle(h);
        ASSERT_EQ(ReadHost(peer, frame.size()), frame) << "round " << round;
    }
    close(peer);
}

TEST(SerialTty, Com1IsAPseudoTerminalWithItsFarEndBesideTheMap) {
    HANDLE h = OpenPort(L"COM1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(Configure(h, 115200));
    ASSERT_TRUE(Timeouts(h, 0, 0, 5000, 0, 5000));
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(h, &status));
    EXPECT_EQ(status, DWORD(MS_CTS_ON | MS_DSR_ON));  // the map's assume=CTS,DSR
    std::string link = StatePath("pty/") + "/COM1";
    char target[PATH_MAX] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    int term = OpenRaw(link);
    ASSERT_GE(term, 0);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "\r\nLogin user: ", 14, &n, nullptr));
    EXPECT_EQ(ReadHost(term, 14), "\r\nLogin user: ");
    ASSERT_EQ(write(term, "DIR\r", 4), 4);
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "DIR\r");
    close(term);
    // With the terminal gone, reads still time out quietly.
    ASSERT_TRUE(Timeouts(h, 0, 0, 100));
    ASSERT_TRUE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
    CloseHandle(h);
    EXPECT_NE(access(link.c_str(), F_OK), 0);  // the link goes with the pseudo-terminal
}

}  // namespace
