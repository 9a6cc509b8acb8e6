// Telnet negotiation and the remote communications program's replies, as the ports receive them
// from a peer: the bytes come over a real loopback connection, in pieces, and the peer then
// closes. The first byte chooses the reader: even, a telnet port in telnet mode (now and then
// agreeing a terminal type); odd, the remote com port client taking in service fields. A telnet
// port hands on no more than it received, and exactly the input when it holds no 255; the
// client never holds more than it received; nothing waits once the peer has gone.
// fuzz-links: Utils
// fuzz-options: -max_len=8192
#include <cstring>
#include <string>
#include <vector>

#include "base/ports/socketcomm.h"
#include "base/ports/telnetport.h"
#include "fuzzsupport.h"
#include "loopback.h"
#include "platform/net/net.h"

namespace {

// The peer sends the bytes in pieces the input chooses, then closes its sending side.
void Feed(SOCKET peer, FuzzedDataProvider& in, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t piece = std::min(bytes.size() - at, size_t(1) + in.ConsumeIntegralInRange<size_t>(0, 700));
        winsock::send(peer, bytes.data() + at, static_cast<int>(piece), 0);
        at += piece;
    }
    winsock::shutdown(peer, SD_SEND);
}

void Telnet(FuzzedDataProvider& in) {
    const bool agree = in.ConsumeBool();
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    TSocket socket(INVALID_SOCKET);
    SOCKET peer = fuzzloop::Connect(socket);
    FUZZ_CHECK(peer != INVALID_SOCKET);
    CTelnetPort port(socket);
    port.SetNegotiate(false);
    port.SetTelnetMode();
    port.OpenComm();
    FuzzedDataProvider pieces(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    Feed(peer, pieces, bytes);
    if (agree) {
        char types[] = "VT100\0ANSI\0XTERM\0";
        const int index = port.SetTerminalType(types);
        FUZZ_CHECK(index >= -1 && index <= 2);
        FUZZ_CHECK(std::strlen(port.CurrentTerminalType()) <= size_t(CTelnetPort::MaxTypeName));
    }
    std::string out;
    char buf[512];
    for (int idle = 0; idle < 3;) {
        const int n = port.Get(buf, 1 + static_cast<int>(out.size() % sizeof buf), 20);
        FUZZ_CHECK(n >= 0);
        out.append(buf, static_cast<size_t>(n));
        FUZZ_CHECK(out.size() <= bytes.size());
        if (n == 0) ++idle;
    }
    if (!agree && bytes.find('\xff') == std::string::npos) FUZZ_CHECK(out == bytes);
    closesocket(peer);
}

void Remote(FuzzedDataProvider& in) {
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    CSocketComm comm(L"COM2:");
    SOCKET peer = fuzzloop::Connect(comm.GetClient());
    FUZZ_CHECK(peer != INVALID_SOCKET);
    FuzzedDataProvider pieces(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    Feed(peer, pieces, bytes);
    comm.SetCommMask(EV_CTS | EV_DSR);
    char buf[300];
    ULONG got = 0;
    for (int round = 0; round < 64 && comm.IsOpen(); ++round) {
        const int held = comm.NumberBytesInputBuffer();
        FUZZ_CHECK(held >= 0 && size_t(held) <= bytes.size());
        comm.Read(buf, sizeof buf, &got, 10);
        FUZZ_CHECK(got <= sizeof buf);
        TBXPPacket packet;
        comm.Read(packet, 10);
        FUZZ_CHECK(packet.Get().GetLength() <= static_cast<int>(bytes.size()));
        ULONG events = 0;
        comm.WaitCommEvent(&events, 10);
        comm.KeyPressed();
    }
    comm.FlushInput();
    FUZZ_CHECK(comm.NumberBytesInputBuffer() == 0 || comm.IsOpen());
    closesocket(peer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    return fuzzloop::Listen() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    FuzzedDataProvider in(data + 1, size - 1);
    if (data[0] % 2 == 0)
        Telnet(in);
    else
        Remote(in);
    return 0;
}
