// Test support: a station port offset of the process's own ($ZAVO_PORT_OFFSET), so that tests and
// fuzz runs side by side never meet on the station's well-known ports. Header only; include it
// as "testsupport/ports.h". Call it before the code under test binds or connects.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>

namespace testsupport {

// Offsets come from slots 11 apart (no difference of two shifted ports, 1, 2, 3, 56, 57, 422, 478,
// 479, 521, 943, 999 or 1000, is a multiple of 11), and a test process holds its slot's lock
// while it lives: test processes side by side never share a shifted port, whichever they bind.
inline constexpr int kOffsetBase = 8268, kOffsetStep = 11, kOffsetSlots = (12800 - 8268) / 11 + 1;

// Takes the lock of the slot of offset for the rest of the process; false when another process
// holds it. Without the lock folder the slot counts as taken by nobody.
inline bool HoldOffsetSlot(int offset) {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/zavo-port-offsets";
    ::mkdir(dir.c_str(), 0777);
    const std::string file = dir + "/" + std::to_string(offset);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the lock ends with the process
}

inline int PickOffset(std::mt19937& gen) {
    std::uniform_int_distribution<int> pick(0, kOffsetSlots - 1);
    return kOffsetBase + kOffsetStep * pick(gen);
}

// Sets an offset under which port (one of the station's shifted ports) is free on the loopback
// address, unless an offset is set already. Answers the offset (0 when none was found).
inline int ChoosePortOffset(int port) {
    if (const char* set = std::getenv("ZAVO_PORT_OFFSET"); set && *set) return std::atoi(set);
    std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    // Above the host's ephemeral range, so that no outgoing connection holds the port.
    for (int tries = 0; tries < 200; ++tries) {
        const int offset = PickOffset(gen);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port + offset));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (!free || !HoldOffsetSlot(offset)) continue;
        ::setenv("ZAVO_PORT_OFFSET", std::to_string(offset).c_str(), 1);
        return offset;
    }
    return 0;
}

// Whether nothing holds the port on any address, for TCP (a listener) and for UDP: a probe binds
// it and lets go.
inline bool PortFree(int port) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int one = 1;
        // A connection of an earlier test waiting out its close does not hold a TCP port.
        if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (!free) return false;
    }
    return true;
}

// For a test of the shifted well-known ports themselves: sets an offset under which every one
// of the ports is free (whatever offset was set before) and answers it; 0 when none was found.
// Another program may still take a port between this probe and the test's own bind: the test
// then fails at that bind, saying which port is taken.
inline int ChooseFreePortOffset(std::initializer_list<int> ports) {
    std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int tries = 0; tries < 200; ++tries) {
        const int offset = PickOffset(gen);
        bool free = true;
        for (int port : ports) free = free && PortFree(port + offset);
        if (!free || !HoldOffsetSlot(offset)) continue;
        ::setenv("ZAVO_PORT_OFFSET", std::to_string(offset).c_str(), 1);
        return offset;
    }
    return 0;
}

}  // namespace testsupport
