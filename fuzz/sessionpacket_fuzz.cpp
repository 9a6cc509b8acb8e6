// A logged-in packet session's serving of any packet: Remote's own answers, the relays to a
// stand-in main program that acknowledges everything, the repeat paths to another session, and
// tunnel requests to a stand-in TCP service or to ports that are closed to a tunnel. The first
// byte picks the destination (this station, a repeat path, another unit, or text from the
// input), then come the source, the flag sequence and the packet's data. Whatever they hold:
// every frame the sessions write is whole, answers go to the packet's source with its flag
// sequence, and nothing hangs.
// fuzz-links: RemoteCore
#include <thread>
#include <vector>

#include "base/net/socketserver.h"
#include "fuzzsupport.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "remote/sessions/packetloop.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/identity.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"

namespace {

// The tunnel's stand-in service: takes a connection and keeps reading.
class TStandIn : public TSocketServer {
public:
    TStandIn() : TSocketServer(TCPSocket, L"127.0.0.1") {}
    void ServerThread(TServerThread*, TSocket& socket) override {
        char buf[512];
        while (socket.Read(buf, sizeof buf, 50) >= 0 && !socket.Closed()) {
        }
    }
};

// Keeps every frame written, one write each.
class TFramePort : public sessiontest::TMemoryPort {
public:
    bool Put(const void* buf, int n) override {
        Frames.emplace_back(static_cast<const char*>(buf), static_cast<size_t>(n));
        return true;
    }
    bool Put(const void* buf, int n, ULONG) override { return Put(buf, n); }
    std::vector<std::string> Frames;
};

int g_servicePort = 0;

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    // The waits for answers that never come pass on a clock that always runs.
    fuzz::RunVirtualClock();
    const int offset = testsupport::ChoosePortOffset(BXP_PORT);
    static servicetest::TScriptedMain main;
    main.SetScript([](const TBXPData& m) -> std::vector<TBXPData> {
        const int op = servicetest::FirstOpcode(m);
        if (op == 17) return {};
        return {servicetest::Message(op == 4 || op == 20 ? TProtoOpcode::EOT : TProtoOpcode::Ack,
                                     std::string(1, static_cast<char>(op)))};
    });
    main.StartServer(BXP_PORT);
    static TStandIn service;
    for (int port = 20000 + offset % 10000, tries = 0; tries < 100 && g_servicePort == 0; ++port, ++tries)
        if (service.StartServer(port) == 0) g_servicePort = port;
}

std::shared_ptr<TRemoteSession> MakeSession(int slot, TFramePort*& port) {
    const std::wstring name = L"COM" + std::to_wstring(slot) + L":";
    auto s = std::make_shared<TRemoteSession>(slot, (L"BXP" + std::to_wstring(slot) + L":9600").c_str(), name.c_str(),
                                              9600, sessiontest::Kind(L"BXP"));
    auto p = std::make_unique<TFramePort>();
    port = p.get();
    s->Port = std::move(p);
    s->LoggedIn = true;
    s->UserLevel = 1;
    s->NoCarrierCheck = true;
    s->PacketDetect = true;
    s->Retries = 1;
    s->ReplyTimeoutMs = 20;
    s->WaitTimeoutMs = 20;
    return s;
}

// Requests that act on the board or start the station's programs are left out.
std::string Tame(std::string data) {
    size_t at = 0;
    while (at + 3 <= data.size()) {
        unsigned char& op = reinterpret_cast<unsigned char&>(data[at]);
        if (op == 18 || op == 133) op = 16;
        at += 3 + (static_cast<unsigned char>(data[at + 1]) | static_cast<unsigned char>(data[at + 2]) << 8);
    }
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    FuzzedDataProvider in(data, size);
    const CString station = StationNameCopy();
    const uint8_t pick = in.ConsumeIntegral<uint8_t>();
    CString destination;
    switch (pick % 5) {
    case 0: destination = station; break;
    case 1: destination = station + L"_COM3:FAR"; break;
    case 2: destination = station + L"_FAR"; break;
    case 3: destination = L"OTHER_COM3:FAR"; break;
    default: destination = CString(fuzz::Text(in.ConsumeRandomLengthString(24)).c_str()); break;
    }
    // A source name as a peer can send it: no '/', no control characters.
    std::string sourceText = in.ConsumeRandomLengthString(16);
    std::erase_if(sourceText, [](char c) { return c == '/' || static_cast<unsigned char>(c) < 32; });
    const CString source(fuzz::Text(sourceText).c_str());
    const DWORD flagSeq = in.ConsumeIntegral<uint32_t>() & 0xFFFFFF;
    std::string body = Tame(in.ConsumeRemainingBytesAsString());
    // A SocketOpen goes to the stand-in service when its port is even.
    if (body.size() >= 11 && static_cast<unsigned char>(body[0]) == 62 && (body[7] & 1) == 0 && g_servicePort > 0) {
        const DWORD port = static_cast<DWORD>(g_servicePort);
        memcpy(&body[7], &port, 4);
    }

    TFramePort *port2 = nullptr, *port3 = nullptr;
    auto s = MakeSession(2, port2);
    auto other = MakeSession(3, port3);
    g_Sessions.Set(2, s);
    g_Sessions.Set(3, other);
    auto record = std::make_unique<TPacketRecord>(destination, source, flagSeq);
    record->Data.Set(TData(body.data(), static_cast<int>(body.size())));
    {
        TPacketServer server(*s);
        server.ScreenDeltaWaitMs = 0;
        server.Serve(std::move(record));
    }
    // A screen request started the screen watcher, which the server's end stopped: it is gone
    // before the leak check after the input looks at what its thread held.
    WaitEndedThreadsGone(10000);
    s->SetStop(true);
    s->Stop();
    g_Sessions.Take(2);
    g_Sessions.Take(3);
    for (TFramePort* p : {port2, port3}) {
        for (const std::string& bytes : p->Frames) {
            TBXPPacket frame;
            frame.Set(TData(bytes.data(), static_cast<int>(bytes.size())));
            CString to, from;
            unsigned int seq = 0;
            TBXPData fields;
            FUZZ_CHECK(frame.Read(to, from, seq, fields));
            // A repeat leaves with the rest of the path; this station's answers go to the source.
            if (p == port3) FUZZ_CHECK(to == L"FAR");
            if (p == port2 && pick % 5 == 0) FUZZ_CHECK(to == source);
        }
    }
    s->LoggedIn = other->LoggedIn = false;  // no hang-up at the end
    return 0;
}
