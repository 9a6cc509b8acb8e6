// Test support for the service port: a scripted main program on BXP_PORT (each message it
// receives is kept and answered by the script), a service session over memory (what it sends is
// kept, what it reads is queued by the test), and users files in the users library's form.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/socketserver.h"
#include "base/users/users.h"
#include "base/values/bxpdata.h"
#include "platform/files/files.h"
#include "platform/kernel/sync.h"
#include "remote/service/mainlink.h"
#include "remote/service/servicesession.h"

namespace servicetest {

inline TBXPData Message(TProtoOpcode op, const std::string& body = std::string()) {
    TBXPData d;
    d.Write(op);
    if (!body.empty()) d.Write(body.data(), static_cast<int>(body.size()));
    return d;
}

// A message of several fields: (opcode, body).
inline TBXPData Reply(const std::vector<std::pair<TProtoOpcode, std::string>>& fields) {
    TBXPData d;
    for (const auto& [op, body] : fields) {
        d.Write(op);
        if (!body.empty()) d.Write(body.data(), static_cast<int>(body.size()));
    }
    return d;
}

inline std::string Str(const char* s) { return std::string(s) + '\0'; }

inline std::string Bytes(const TBXPData& d) {
    TData b = d.Get();
    return std::string(b(), static_cast<size_t>(b.GetLength()));
}

// The fields of a message as (opcode, body).
inline std::vector<std::pair<int, std::string>> Fields(const TBXPData& message) {
    std::vector<std::pair<int, std::string>> out;
    TBXPData d = message;
    TProtoOpcode op;
    int len = 0;
    while (d.Read(op, len)) {
        std::string body(static_cast<size_t>(std::max(0, len)), '\0');
        if (len > 0 && !d.Read(body.data(), len)) body.clear();
        out.emplace_back(static_cast<unsigned char>(op), body);
    }
    return out;
}

inline int FirstOpcode(const TBXPData& m) { return static_cast<unsigned char>(m.GetFirstOpcode()); }

// The zero-terminated texts of a field body.
inline std::vector<std::string> Texts(const std::string& body, size_t from = 0) {
    std::vector<std::string> out;
    size_t at = from;
    while (at < body.size()) {
        const size_t end = body.find('\0', at);
        if (end == std::string::npos) break;
        out.push_back(body.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The main program's BXP server as a script.
class TScriptedMain : public TSocketServer {
public:
    // The replies to one received message (none: no answer).
    using Script = std::function<std::vector<TBXPData>(const TBXPData&)>;

    TScriptedMain() : TSocketServer(TCPSocket, L"127.0.0.1") {}
    ~TScriptedMain() override { StopServer(); }

    void ServerThread(TServerThread*, TSocket& socket) override {
        for (;;) {
            TBXPData message;
            if (!socket.Read(message, 60000)) return;
            std::vector<TBXPData> replies;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_received.push_back(message);
                if (Respond) replies = Respond(message);
            }
            m_arrived.notify_all();
            for (TBXPData& r : replies) {
                TBXPData wrapped = WrapMessage(r);
                socket.Write(wrapped, 60000);
            }
        }
    }
    std::vector<TBXPData> Received() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_received;
    }
    // Waits (real time, generously) until n messages have come; what came.
    std::vector<TBXPData> WaitFor(size_t n) {
        std::unique_lock<std::mutex> hold(m_lock);
        m_arrived.wait_for(hold, std::chrono::seconds(30), [&] { return m_received.size() >= n; });
        return m_received;
    }
    void SetScript(Script s) {
        std::lock_guard<std::mutex> hold(m_lock);
        Respond = std::move(s);
    }

private:
    std::mutex m_lock;
    std::vector<TBXPData> m_received;
    std::condition_variable m_arrived;
    Script Respond;
};

// A service session over memory.
class TMemorySession : public TServiceSession {
public:
    TMemorySession() : TServiceSession(std::make_unique<TMainLink>()) { FailedLoginDelayMs = 0; }
    bool Send(TBXPData& message) override {
        std::lock_guard<std::mutex> hold(m_lock);
        Sent.push_back(message);
        return true;
    }
    bool Receive(TBXPData& message, DWORD) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (Incoming.empty()) return false;
        message = Incoming.front();
        Incoming.pop_front();
        return true;
    }
    // Sends the request and answers what came back since.
    std::vector<TBXPData> Ask(TBXPData request) {
        const size_t before = Sent.size();
        HandleMessage(request);
        return std::vector<TBXPData>(Sent.begin() + static_cast<long>(before), Sent.end());
    }

    std::vector<TBXPData> Sent;
    std::deque<TBXPData> Incoming;

private:
    std::mutex m_lock;
};

// A users file of lines "name|password|group|time-out|rights" with the passwords stored one-way.
inline void WriteUsers(const std::vector<std::wstring>& lines) {
    std::string bytes;
    for (const auto& l : lines) {
        std::wstring line = l;
        const size_t a = line.find(L'|'), b = line.find(L'|', a + 1);
        if (a != std::wstring::npos && b != std::wstring::npos) {
            const std::wstring pw = line.substr(a + 1, b - a - 1);
            line = line.substr(0, a + 1) + (pw.empty() ? std::wstring(L"#") : HashUserPassword(pw.c_str()).str()) +
                   line.substr(b);
        }
        CString c(line.c_str());
        UsersFileEncode(c);
        bytes += c.ToAnsi() + "\r\n";
    }
    CFile f(TUsers::FileName, CFile::modeCreate | CFile::modeWrite);
    f.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    f.Close();
}

inline void WriteRawUsers(const std::string& bytes) {
    CFile f(TUsers::FileName, CFile::modeCreate | CFile::modeWrite);
    f.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    f.Close();
}

}  // namespace servicetest
