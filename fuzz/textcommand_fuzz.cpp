// The text command line as the local BXP server's connection runs it: any command index, argument
// and user name, in runs of several commands on one connection. A peer on the other end of a
// loopback connection acknowledges every message. Every reply is a run of well-formed messages
// (file name, text, end) that ends with exactly one message holding the end; no command hangs.
// fuzz-links: ZavoCore Utils Station
// fuzz-options: -max_len=2048
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/values/bxpdata.h"
#include "base/services/dctag.h"
#include "base/services/report.h"
#include "base/net/socket.h"
#include "base/values/value.h"
#include "fuzzsupport.h"
#include "mainprogram/core/localbxpserver.h"
#include "mainprogram/core/textcommands.h"
#include "platform/net/net.h"
#include "setup/propertypaths.h"

namespace {

// A tag of n values; setting a value within them works.
class FuzzTag : public TDCTag {
public:
    FuzzTag(const wchar_t* name, int n) : TDCTag(name), m_n(n) {}
    int GetNumValues() override { return m_n; }
    int GetAlarm() override { return 0; }
    void SetAlarm(int) override {}
    bool GetTag(int index, int& type, TValue& value, int& quality) override {
        if (index < 0 || index >= m_n) return false;
        type = 8;
        value = 1.5 * index;
        quality = index == 1 ? 1 : 0;
        return true;
    }
    bool SetTag(int index, int, TValue, int) override { return index >= 0 && index < m_n; }
    bool StartTag() override { return true; }
    bool StopTag() override { return true; }
    bool EvalTag() override { return true; }
    bool IsCurDataTag() override { return true; }
    bool IsViewableTag() override { return true; }

private:
    int m_n;
};

// "FZ1.Name", "FZ1.Password"; "FZ2" is locked.
class FuzzSettings : public TSetupPropertyProvider {
public:
    FuzzSettings() : TSetupPropertyProvider(L"FZ") {}
    ESetupPropertyError Get(CString index, CString rest, TValue& value) override {
        if (index == L"2") return SPE_SetupLocked;
        if (index != L"1") return SPE_NoSuchMeasurement;
        if (rest.CompareNoCase(L"Name") == 0) return value = m_name, SPE_OK;
        if (rest.CompareNoCase(L"Password") == 0) return value = m_password, SPE_OK;
        return SPE_PropertyNotFound;
    }
    ESetupPropertyError Set(CString index, CString rest, TValue& value) override {
        if (index == L"2") return SPE_CannotLockExecution;
        if (index != L"1") return SPE_NoSuchMeasurement;
        if (rest.CompareNoCase(L"Name") == 0) return m_name = value.AsCString(), SPE_OK;
        if (rest.CompareNoCase(L"Password") == 0) return m_password = value.AsCString(), SPE_OK;
        return SPE_SetRejected;
    }
    ESetupPropertyError Show(CString index, CString, TStringArray& names, TStringArray& values) override {
        if (index == L"2") return SPE_SetupLocked;
        if (index != L"1") return SPE_PropertyNotFound;
        names = {L"Name", L"Password"};
        values = {m_name, m_password};
        return SPE_OK;
    }

private:
    CString m_name = L"North";
    CString m_password = L"pw";
};

// One reply message as the peer saw it.
struct Message {
    bool wellFormed = true;
    bool final = false;
};

// The peer: reads every message of the command's end, checks it and acknowledges the others.
class Peer {
public:
    explicit Peer(SOCKET s) : m_Socket(s) {
        std::thread([this] { Run(); }).detach();
    }
    void Begin() {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Messages.clear();
    }
    // The messages up to the first final one (false when none came within the time).
    bool WaitFinal(std::vector<Message>& out) {
        std::unique_lock<std::mutex> hold(m_Lock);
        const bool ok = m_Changed.wait_for(hold, std::chrono::seconds(120), [this] {
            for (const Message& m : m_Messages)
                if (m.final) return true;
            return false;
        });
        out = m_Messages;
        return ok;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Messages.size();
    }

private:
    void Run() {
        for (;;) {
            TBXPData msg;
            if (!m_Socket.Read(msg, 1000)) continue;
            Message m = Check(msg);
            if (!m.final) {
                TBXPData ack;
                ack.StartEncapsulate();
                ack.Write(TProtoOpcode::Ack);
                ack.StopEncapsulate();
                m_Socket.Write(ack, 10000);
            }
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Messages.push_back(m);
            m_Changed.notify_all();
        }
    }
    // Fields 129 (a terminated text), 130 (a terminated text) and 131 (empty), in that order.
    static Message Check(TBXPData& msg) {
        Message m;
        const TData all = msg.Get();
        const int size = all.GetLength();
        int pos = 0, last = 0;
        while (pos < size) {
            if (size - pos < 3) return m.wellFormed = false, m;
            const int op = static_cast<unsigned char>(all[pos]);
            const int len = static_cast<unsigned char>(all[pos + 1]) | (static_cast<unsigned char>(all[pos + 2]) << 8);
            if (pos + 3 + len > size || op < 129 || op > 131 || op <= last) return m.wellFormed = false, m;
            if (op == 131 && len != 0) m.wellFormed = false;
            if (op != 131 && (len == 0 || all[pos + 3 + len - 1] != 0)) m.wellFormed = false;
            if (op == 131) m.final = true;
            last = op;
            pos += 3 + len;
        }
        if (size == 0) m.wellFormed = false;
        return m;
    }

    TSocket m_Socket;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<Message> m_Messages;
};

// Both ends of a loopback connection.
void Connect(SOCKET& command, SOCKET& peer) {
    SOCKET listener = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    FUZZ_CHECK(winsock::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(winsock::listen(listener, 1) == 0);
    int len = sizeof addr;
    FUZZ_CHECK(winsock::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    peer = winsock::socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(winsock::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    command = winsock::accept(listener, nullptr, nullptr);
    FUZZ_CHECK(command != INVALID_SOCKET);
    closesocket(listener);
}

struct World {
    World() {
        Report.SetBypass(true);
        Report.SetSerialDebugFilter(0);
        CommandShutdownAction = [](bool) {};
        SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
        Connect(a, b);
        socket = new TSocket(a);
        peer = new Peer(b);
        server = new TLocalBXPServer(0);
        connection = new TLocalBXPConnection(*server, INVALID_SOCKET);
        new FuzzTag(L"T1", 1);
        new FuzzTag(L"T3", 3);
        new FuzzTag(L"T5", 5);
        new FuzzTag(L"My Tag", 2);
        new FuzzSettings;
    }
    TSocket* socket;
    Peer* peer;
    TLocalBXPServer* server;
    TLocalBXPConnection* connection;
};

World& TheWorld() {
    static World* world = new World;
    return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = TheWorld();
    FuzzedDataProvider in(data, size);
    for (int n = 0; n < 4 && in.remaining_bytes() > 0; ++n) {
        const int index = in.ConsumeIntegralInRange(-2, 13);
        const CString user = fuzz::Text(in.ConsumeRandomLengthString(16));
        const CString argument = fuzz::Text(in.ConsumeRandomLengthString(512));
        w.peer->Begin();
        w.connection->RunCommand(*w.socket, index, argument, user);
        std::vector<Message> messages;
        FUZZ_CHECK(w.peer->WaitFinal(messages));
        for (const Message& m : messages) FUZZ_CHECK(m.wellFormed);
        // Exactly one end, and it is the last message.
        FUZZ_CHECK(messages.back().final);
        for (size_t i = 0; i + 1 < messages.size(); ++i) FUZZ_CHECK(!messages[i].final);
        FUZZ_CHECK(w.peer->Count() == messages.size());
    }
    return 0;
}
