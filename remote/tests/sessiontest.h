// Test support for the port sessions: a port over memory (typed bytes in, written bytes out,
// modem lines set by the test, line control recorded), a session over it whose input the test
// drives by calling ReadFrame itself, and a terminal at the far end of a simulated line.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/tests/nullport.h"
#include "base/values/bxppacket.h"
#include "platform/serial/simline.h"
#include "remote/sessions/remotesession.h"

namespace sessiontest {

class TMemoryPort : public NullPort {
public:
    void Type(const std::string& bytes) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_in.insert(m_in.end(), bytes.begin(), bytes.end());
    }
    std::string Output() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_out;
    }
    std::string TakeOutput() {
        std::lock_guard<std::mutex> hold(m_lock);
        std::string out;
        out.swap(m_out);
        return out;
    }
    std::vector<ULONG> Escapes() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_escapes;
    }

    int Get(void* buf, int n, ULONG) override { return Get(buf, n); }
    int Get(void* buf, int n) override {
        std::lock_guard<std::mutex> hold(m_lock);
        int got = 0;
        auto* out = static_cast<unsigned char*>(buf);
        while (got < n && !m_in.empty()) {
            out[got++] = m_in.front();
            m_in.pop_front();
        }
        return got;
    }
    bool Put(const void* buf, int n) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_out.append(static_cast<const char*>(buf), static_cast<size_t>(n));
        return !FailWrites;
    }
    bool Put(const void* buf, int n, ULONG) override { return Put(buf, n); }
    int NumberBytesInputBuffer() override {
        std::lock_guard<std::mutex> hold(m_lock);
        return static_cast<int>(m_in.size());
    }
    bool KeyPressed() override { return NumberBytesInputBuffer() > 0; }
    void FlushInput() override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_in.clear();
    }
    int EscapeCommFunction(ULONG f) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_escapes.push_back(f);
        return 1;
    }
    int GetCommModemStatus(ULONG* status) override {
        *status = Status;
        return 1;
    }
    // Every wait finds an event at once: the test calls ReadFrame when it has typed.
    int WaitCommEvent(ULONG* mask) override {
        *mask = 1;
        return 1;
    }
    bool IsOpen() override { return true; }

    std::atomic<ULONG> Status{0};
    bool FailWrites = false;

private:
    std::mutex m_lock;
    std::deque<unsigned char> m_in;
    std::string m_out;
    std::vector<ULONG> m_escapes;
};

inline TPortSpec Kind(const wchar_t* kind) {
    TPortSpec s;
    s.Kind = kind;
    const std::wstring k(kind);
    s.IsDirect = k == L"COM";
    s.IsModem = k == L"MODEM" || k == L"VOICE";
    s.IsVoice = k == L"VOICE";
    s.IsRadio = k == L"RADIO";
    s.IsRS485 = k == L"RS";
    s.IsPacketPort = k == L"BXP" || k == L"RADIO" || k == L"RS";
    return s;
}

// A session on a memory port; the test calls ReadFrame on its own thread.
struct TMemorySession {
    explicit TMemorySession(const wchar_t* kind = L"COM", unsigned baud = 115200, int slot = 2) {
        const std::wstring device = L"COM" + std::to_wstring(slot) + L":";
        Session = std::make_unique<TRemoteSession>(slot, CString((std::wstring(kind) + std::to_wstring(slot) + L":" +
                                                                  std::to_wstring(baud)).c_str()),
                                                   CString(device.c_str()), baud, Kind(kind));
        auto port = std::make_unique<TMemoryPort>();
        Port = port.get();
        Session->Port = std::move(port);
    }
    // Types the bytes and reads until they are consumed; the status of the last read.
    int Type(const std::string& bytes, TBXPPacket* frame = nullptr) {
        Port->Type(bytes);
        TBXPPacket f;
        int status = PACKET_TIMEOUT;
        for (int i = 0; i < 64; ++i) {
            status = Session->ReadFrame(frame ? *frame : f);
            if (status == PACKET_OK || !Session->InputAvailable()) break;
        }
        return status;
    }
    std::unique_ptr<TRemoteSession> Session;
    TMemoryPort* Port;
};

// A terminal (or any plain device) at the far end of a simulated line: records what it
// receives, with the station's line changes; the test sets its lines and types.
class TTerminal : public sim::Device {
public:
    explicit TTerminal(unsigned lines = sim::kCts | sim::kDsr) : m_lines(lines) {}
    void OnAttach(sim::FarEnd& f, sim::Nanos) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_far = &f;
        f.SetLines(m_lines, sim::kDeviceLines & ~m_lines);
    }
    void OnDetach(sim::Nanos) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_far = nullptr;
    }
    void OnByte(sim::FarEnd&, BYTE b, const sim::LineSettings&, sim::Nanos t) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_received += static_cast<char>(b);
        m_byteLines.push_back(m_stationLines);
        m_byteTimes.push_back(t);
    }
    void OnLines(sim::FarEnd&, unsigned lines, unsigned changed, sim::Nanos t) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_stationLines = lines & (sim::kDtr | sim::kRts);
        if (changed & (sim::kDtr | sim::kRts)) m_changes.emplace_back(m_stationLines, t);
    }
    void OnPortOpen(sim::FarEnd&, bool open, sim::Nanos) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        if (open && OnOpen) OnOpen();
    }
    void Type(const std::string& bytes) {
        if (!m_far) return;
        std::lock_guard<std::recursive_mutex> line(m_far->Lock());
        if (m_far) m_far->Send(bytes);
    }
    void SetLines(unsigned set, unsigned clear) {
        if (!m_far) return;
        std::lock_guard<std::recursive_mutex> line(m_far->Lock());
        if (m_far) m_far->SetLines(set, clear);
    }
    std::string Received() {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_received;
    }
    // The station's DTR and RTS while each received byte arrived.
    std::vector<unsigned> ByteLines() {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_byteLines;
    }
    std::vector<sim::Nanos> ByteTimes() {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_byteTimes;
    }
    std::vector<std::pair<unsigned, sim::Nanos>> LineChanges() {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_changes;
    }
    unsigned StationLines() {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_stationLines;
    }
    std::function<void()> OnOpen;

private:
    std::recursive_mutex m_mu;
    sim::FarEnd* m_far = nullptr;
    unsigned m_lines;
    unsigned m_stationLines = 0;
    std::string m_received;
    std::vector<unsigned> m_byteLines;
    std::vector<sim::Nanos> m_byteTimes;
    std::vector<std::pair<unsigned, sim::Nanos>> m_changes;
};

}  // namespace sessiontest
