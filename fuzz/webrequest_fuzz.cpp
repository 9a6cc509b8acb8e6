// A web request from any peer, in up to three pieces over a loopback connection that then stops
// sending: the server's reader (bounded head and body), the split of the first line and the file
// name sanitiser against a web folder that holds a file, a link out of it and a folder beside it.
// Nothing crashes, no file outside the folder is served or named, and every connection ends.
// fuzz-links: Internet Basic Engine Station Utils
// fuzz-options: -max_len=20000 -detect_leaks=0
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzsupport.h"
#include "platform/files/atomicfile.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/net/net.h"
#include "testsupport/ports.h"
#include "testsupport/webrequest.h"
#include "web/internet.h"

namespace {

const char kSecret[] = "OUTSIDE-THE-WEB-FOLDER";

bool Setup() {
    if (testsupport::ChoosePortOffset(80) <= 0) return false;
    CreateDirectory(L"\\Flash Disk\\web", nullptr);
    CreateDirectory(L"\\Flash Disk\\web\\sub", nullptr);
    CreateDirectory(L"\\Flash Disk\\Windows", nullptr);
    ReplaceBoardFile(L"\\Flash Disk\\web\\index.html", "INDEX", 5);
    ReplaceBoardFile(L"\\Flash Disk\\web\\sub\\a.txt", "A", 1);
    ReplaceBoardFile(L"\\Flash Disk\\secret.txt", kSecret, sizeof kSecret - 1);
    ReplaceBoardFile(L"\\Flash Disk\\Windows\\x.txt", kSecret, sizeof kSecret - 1);
    std::string secret, web;
    MapBoardPath(L"\\Flash Disk\\secret.txt", secret);
    MapBoardPath(L"\\Flash Disk\\web", web);
    ::symlink(secret.c_str(), (web + "/link.txt").c_str());
    Internet.OnAppInit();
    std::atexit([] { Internet.OnAppExit(); });
    return !Internet.IsDone();
}

// The reply to the pieces, or false when the connection did not end in time.
bool Exchange(const std::string& request, size_t cut1, size_t cut2, std::string& reply) {
    const int fd = testsupport::ConnectLoopback(StationPort(80), 30);
    if (fd < 0) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        return false;
    }
    bool ok = true;
    const size_t cuts[] = {0, cut1, cut2, request.size()};
    // libFuzzer's timer signal may cut a call short: it is made again.
    for (int i = 0; ok && i < 3; ++i)
        if (cuts[i + 1] > cuts[i])
            while (::send(fd, request.data() + cuts[i], cuts[i + 1] - cuts[i], MSG_NOSIGNAL) < 0 && errno == EINTR) {
            }  // the server may close early
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n = 0;
    while (ok && ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) reply.append(buf, static_cast<size_t>(n));
    const int error = errno;
    ::close(fd);
    if (n != 0 && error != ECONNRESET) std::fprintf(stderr, "recv: %s\n", std::strerror(error));
    return ok && (n == 0 || error == ECONNRESET);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = Setup();
    FUZZ_CHECK(started);
    if (size < 2) return 0;
    const std::string request(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t cut1 = request.empty() ? 0 : data[0] % (request.size() + 1);
    const size_t cut2 = cut1 + (request.size() - cut1 == 0 ? 0 : data[1] % (request.size() - cut1 + 1));

    // The reader's verdict never waits for more than the limits allow.
    if (request.size() > web::kHeadLimit + web::kBodyLimit)
        FUZZ_CHECK(web::RequestState(request) != web::TRequestState::NeedMore);

    std::string method, name;
    web::SplitRequest(request, method, name);
    const std::string path = web::SanitizeFileName(name);
    FUZZ_CHECK(path.size() <= web::kPathLimit);
    FUZZ_CHECK(path.find('\0') == std::string::npos);
    CString board;
    if (web::ConfinedWebPath(path, name.find('\0') != std::string::npos, board)) {
        std::string host, folder;
        FUZZ_CHECK(MapBoardPath(board.GetString(), host) && MapBoardPath(L"\\Flash Disk\\web", folder));
        char real[PATH_MAX], realFolder[PATH_MAX];
        FUZZ_CHECK(::realpath(folder.c_str(), realFolder) != nullptr);
        if (::realpath(host.c_str(), real)) FUZZ_CHECK(std::string(real).rfind(std::string(realFolder) + "/", 0) == 0);
    }

    std::string reply;
    FUZZ_CHECK(Exchange(request, cut1, cut2, reply));
    FUZZ_CHECK(reply.find(kSecret) == std::string::npos);
    return 0;
}
