// Test support for the packet link: a port over an in-memory line (bytes the test feeds in,
// frames the link writes out, an optional responder that answers each written frame) and a
// link over it whose frame reader and writer are the port's own frame assembler, so that the
// tests drive real frames with real CRCs. Every wait is a platform wait (virtual clock).
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "base/tests/nullport.h"
#include "base/values/bxppacket.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "remote/link/packetlink.h"
#include "testsupport/vclockrun.h"

namespace linktest {

inline TBXPData Field(TProtoOpcode op, std::initializer_list<uint8_t> bytes = {}) {
    TBXPData d;
    d.Write(op);
    for (uint8_t b : bytes) d.Write(static_cast<unsigned char>(b));
    return d;
}

inline TBXPData DwordField(TProtoOpcode op, DWORD v) {
    TBXPData d;
    d.Write(op);
    d.Write(v);
    return d;
}

inline TBXPData Bytes(const std::string& bytes) {
    TBXPData d;
    TData raw(bytes.data(), static_cast<int>(bytes.size()));
    d.Set(raw);
    return d;
}

inline std::string Frame(const CString& destination, const CString& source, DWORD flagSeq, const TBXPData& data) {
    TBXPPacket p;
    p.Write(destination, source, flagSeq, data);
    TData f = p.Get();
    return std::string(f(), static_cast<size_t>(f.GetLength()));
}

struct TDecoded {
    bool ok = false;
    CString destination, source;
    unsigned int flagSeq = 0;
    TBXPData data;
};

inline TDecoded Decode(const std::string& frame) {
    TDecoded d;
    TBXPPacket p;
    p.Set(TData(frame.data(), static_cast<int>(frame.size())));
    d.ok = p.Read(d.destination, d.source, d.flagSeq, d.data);
    return d;
}

// The in-memory line.
class TPipePort : public NullPort {
public:
    TPipePort()
        : m_hData(CreateEvent(nullptr, TRUE, FALSE, nullptr)), m_hRelease(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}

    void Feed(const std::string& bytes) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_in.insert(m_in.end(), bytes.begin(), bytes.end());
        SetEvent(m_hData.get());
    }
    std::vector<std::string> Written() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_out;
    }
    size_t WrittenCount() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_out.size();
    }
    // A read that never comes back until Release: a port call that hangs.
    void Hang() { m_bHang = true; }
    void Release() { SetEvent(m_hRelease.get()); }

    // While interrupted a read finds nothing at once (a stopping session's port wakes its
    // reader the same way).
    void Interrupt(bool on) {
        m_bInterrupted = on;
        if (on) SetEvent(m_hData.get());
    }

    int Get(void* buf, int n, ULONG ms) override {
        if (m_bHang) WaitForSingleObject(m_hRelease.get(), INFINITE);
        if (m_bInterrupted) return 0;
        if (WaitForSingleObject(m_hData.get(), ms) != WAIT_OBJECT_0 || m_bInterrupted) return 0;
        std::lock_guard<std::mutex> hold(m_lock);
        int got = 0;
        auto* out = static_cast<unsigned char*>(buf);
        while (got < n && !m_in.empty()) {
            out[got++] = m_in.front();
            m_in.pop_front();
        }
        if (m_in.empty()) ResetEvent(m_hData.get());
        if (got > 0 && Activity) *Activity = GetTickCount();
        return got;
    }
    bool Put(const void* buf, int n) override {
        ++Writes;
        if (FailWrites) return false;
        const std::string bytes(static_cast<const char*>(buf), static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_out.push_back(bytes);
        }
        if (Responder) Responder(bytes);
        return true;
    }

    std::atomic<DWORD>* Activity = nullptr;
    std::atomic<bool> FailWrites{false};
    std::atomic<int> Writes{0};
    // Called with every frame written, on the writer's thread.
    std::function<void(const std::string&)> Responder;

private:
    std::mutex m_lock;
    std::deque<unsigned char> m_in;
    std::vector<std::string> m_out;
    platform::UniqueHandle m_hData;
    platform::UniqueHandle m_hRelease;
    std::atomic<bool> m_bHang{false};
    std::atomic<bool> m_bInterrupted{false};
};

class TTestLink : public TPacketLink {
public:
    TTestLink() { Port.Activity = &LastActivityTick; }
    // Stopping waits on the platform clock: under the virtual clock time must run meanwhile.
    ~TTestLink() override {
        if (VirtualClock::IsSelected())
            testsupport::OnThread([this] { return Stop(); });
        else
            Stop();
    }

    void SetStop(bool stop) override {
        TPacketLink::SetStop(stop);
        Port.Interrupt(stop);
    }
    bool OpenPort() override {
        ++Opens;
        return OpenOk;
    }
    void ClosePort() override { ++Closes; }
    int ReadFrame(TBXPPacket& frame) override { return Port.Read(frame, 100) ? PACKET_OK : PACKET_TIMEOUT; }
    int WriteFrame(TBXPPacket& frame) override {
        TCriticalLock hold(SendLock());
        const bool ok = Port.Write(frame);
        LastActivityTick = GetTickCount();
        return ok ? PACKET_OK : PACKET_TIMEOUT;
    }
    void HandlePacket(TPacketRecord& record) override {
        if (Handler) Handler(record);
    }
    // Every one of the twelve counters set to v, as one block.
    void FillStatistics(DWORD v) {
        TCriticalLock hold(ListenerLock());
        for (auto& c : m_Counters) c = v;
        for (auto& c : m_StatusCounts) c = v;
    }

    TPipePort Port;
    std::atomic<bool> OpenOk{true};
    std::atomic<int> Opens{0};
    std::atomic<int> Closes{0};
    std::function<void(TPacketRecord&)> Handler;
};

}  // namespace linktest
