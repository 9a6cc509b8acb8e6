// Test support: a station port offset of the process's own ($ZAVO_PORT_OFFSET), so that tests and
// fuzz runs side by side never meet on the station's well-known ports. Header only; include it
// as "testsupport/ports.h". Call it before the code under test binds or connects.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

namespace testsupport {

// Sets an offset under which port (one of the station's shifted ports) is free on the loopback
// address, unless an offset is set already. Answers the offset (0 when none was found).
inline int ChoosePortOffset(int port) {
    if (const char* set = std::getenv("ZAVO_PORT_OFFSET"); set && *set) return std::atoi(set);
    std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    // Above the host's ephemeral range, so that no outgoing connection holds the port.
    std::uniform_int_distribution<int> pick(8268, 12800);
    for (int tries = 0; tries < 200; ++tries) {
        const int offset = pick(gen);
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
        if (!free) continue;
        ::setenv("ZAVO_PORT_OFFSET", std::to_string(offset).c_str(), 1);
        return offset;
    }
    return 0;
}

}  // namespace testsupport
