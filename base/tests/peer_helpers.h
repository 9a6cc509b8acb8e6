// Test helpers for the tests that meet real peers: host files, and python3-pyftpdlib serving a
// folder on loopback (Debian's python3, which has the module).
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace peers {

inline std::string ReadHost(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void WriteHost(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// Starts an FTP server for the user "station" (password "secret") on the folder; answers its
// port (0 when it did not start) and the process in pid. Its complaints go to log.
inline int StartFtpServer(const std::string& folder, const std::string& log, pid_t& pid) {
    int out[2];
    if (::pipe(out) != 0) return 0;
    const char* script =
        "import sys,logging\n"
        "logging.basicConfig(level=logging.ERROR)\n"
        "from pyftpdlib.authorizers import DummyAuthorizer\n"
        "from pyftpdlib.handlers import FTPHandler\n"
        "from pyftpdlib.servers import FTPServer\n"
        "a=DummyAuthorizer(); a.add_user('station','secret',sys.argv[1],perm='elradfmwMT')\n"
        "FTPHandler.authorizer=a\n"
        "s=FTPServer(('127.0.0.1',0),FTPHandler)\n"
        "print(s.address[1],flush=True)\n"
        "s.serve_forever()\n";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string root = folder;
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(script), root.data(),
                    nullptr};
    if (posix_spawn(&pid, "/usr/bin/python3", &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    return std::atoi(line.c_str());
}

}  // namespace peers
