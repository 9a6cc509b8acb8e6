// Zip archives as the streaming reader meets them, and FTP server replies as the client reads
// them. The first byte chooses: even, the rest is an archive fed in pieces whose size the second
// byte sets; odd, the rest is what a server says on the control connection. Whatever comes, the
// reader ends (an answer or an error, never a request for more without end), makes nothing
// outside its base folder, and the client's replies hold no more than the server sent.
// fuzz-links: Utils
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <thread>

#include "base/transfer/ftp.h"
#include "base/transfer/unzip.h"
#include "fuzzsupport.h"

namespace {

class Reader : public TUnzip {
public:
    size_t written = 0;
    bool open = false;

protected:
    bool User_CreateDirectory(const CString& path, SECURITY_ATTRIBUTES*) override {
        Check(path);
        return true;
    }
    bool User_CreateFile(const CString& path, DWORD) override {
        Check(path);
        FUZZ_CHECK(!open);  // one output at a time
        open = true;
        return true;
    }
    bool User_WriteFile(const void*, DWORD length) override {
        FUZZ_CHECK(open && length <= 4096);
        written += length;
        return true;
    }
    bool User_SetFileTime(const FILETIME&, const FILETIME&, const FILETIME&) override { return open; }
    bool User_CloseFile() override {
        FUZZ_CHECK(open);
        open = false;
        return true;
    }

private:
    void Check(const CString& path) {
        const CString base = GetUnzipBaseDir();
        FUZZ_CHECK(path.GetLength() <= TUnzip::MaxPath);
        FUZZ_CHECK(path.Left(base.GetLength()) == base);
        const CString name = path.Mid(base.GetLength());
        FUZZ_CHECK(!name.IsEmpty() && name[0] != L'\\' && name[1] != L':');
        FUZZ_CHECK((L"\\" + name + L"\\").Find(L"\\..\\") < 0);
    }
};

void Unzip(const uint8_t* data, size_t size, size_t piece) {
    Reader r;
    FUZZ_CHECK(r.SetUnzipBaseDir(L"\\Upgrade") == 0);
    bool more = false, done = false;
    unsigned long result = 0;
    for (size_t at = 0; at < size && result == 0 && !done; at += piece) {
        const DWORD n = DWORD(std::min(piece, size - at));
        result = r.UnzipBytes(data + at, n, more, done);
        // Going on without new input either ends or stops asking.
        for (int i = 0; result == 0 && more; ++i) {
            FUZZ_CHECK(i < 100);
            result = r.UnzipBytes(nullptr, 0, more, done);
        }
    }
    // The end of the input inside an entry is an error once asked to go on.
    if (result == 0 && !done) (void)r.UnzipBytes(nullptr, 0, more, done);
    FUZZ_CHECK(!more);
}

// A control connection on loopback whose server says the input and closes.
void Replies(const uint8_t* data, size_t size) {
    static int listener = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) std::abort();
        return fd;
    }();
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    const std::string said(reinterpret_cast<const char*>(data), size);
    std::thread server([&] {
        // libFuzzer's timer signal may cut a call short: it is made again.
        int c;
        while ((c = ::accept(listener, nullptr, nullptr)) < 0 && errno == EINTR) {
        }
        if (c < 0) return;
        (void)!::send(c, said.data(), said.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        char sink[512];
        ssize_t got;
        while ((got = ::recv(c, sink, sizeof sink, 0)) > 0 || (got < 0 && errno == EINTR)) {
        }
        ::close(c);
    });
    {
        TFTP ftp(L"127.0.0.1", ntohs(a.sin_port), L"user", L"password");
        if (ftp.Connect() == TFTP::Success) {
            CString reply;
            ftp.STAT(L"", reply);
            FUZZ_CHECK(size_t(reply.GetLength()) <= size * 2);  // each line's CR LF at most doubles it
            DWORD bytes = 0;
            ftp.SIZE(L"name", bytes);
            ftp.PWD(reply);
            ftp.Close();
        }
    }
    server.join();
    // The passive reply's parse over the same text.
    CString host;
    int port = -1;
    if (TFTP::ParsePasv(CString(fuzz::Text(said)), host, port)) FUZZ_CHECK(host.GetLength() <= 47);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 100000) return -1;
    if (data[0] & 1) {
        Replies(data + 1, size - 1);
    } else {
        Unzip(data + 2, size - 2, size_t(data[1]) * 97 + 1);
    }
    return 0;
}
