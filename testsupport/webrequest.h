// Test support: the part of the station's web server that comes before Basic's dynamic pages,
// for test and benchmark servers in front of HandleWebPage: a request's head read from the
// connection and the method and path of its first line. Header only; include it as
// "testsupport/webrequest.h" (the includer links Utils). Also a raw loopback client.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/net/socket.h"

namespace testsupport {

// Reads until the blank line that ends the head (and whatever came with it); false when the
// peer closed or sent nothing for 10 s.
inline bool ReadRequestHead(TSocket& socket, std::string& request) {
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const int ready = socket.GetInputCount(10000);
        if (ready <= 0) return false;
        const int n = socket.Read(buf, std::min(ready, static_cast<int>(sizeof buf)), 10000);
        if (n <= 0) return false;
        request.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The method (up to the first blank) and the path (to the second, without its leading "/").
inline void SplitRequestLine(const std::string& request, std::string& method, std::string& path) {
    const std::string line = request.substr(0, request.find("\r\n"));
    const size_t b1 = line.find(' ');
    method = line.substr(0, b1);
    path.clear();
    if (b1 == std::string::npos) return;
    const size_t b2 = line.find(' ', b1 + 1);
    path = line.substr(b1 + 1, b2 == std::string::npos ? std::string::npos : b2 - b1 - 1);
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
}

// A raw client socket connected to the host port on the loopback address, its reads bounded by
// the seconds given; -1 when the connection failed.
inline int ConnectLoopback(int hostPort, int readSeconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{readSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(hostPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // A signal (a fuzzer's timer) may cut the wait short: the connection goes on by itself.
        pollfd p{fd, POLLOUT, 0};
        int error = errno == EINTR ? 0 : errno;
        if (error == 0) {
            int r;
            while ((r = ::poll(&p, 1, readSeconds * 1000)) < 0 && errno == EINTR) {
            }
            socklen_t len = sizeof error;
            if (r != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = ETIMEDOUT;
        }
        if (error != 0) {
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

}  // namespace testsupport
