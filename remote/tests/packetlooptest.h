// Test support for the session loop: a PC at the far end of a simulated line (frames typed in,
// frames received split and decoded), sessions of any kind on COMn with their link started and
// their loop running on a thread of its own, and a scripted main program. On the virtual clock.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "remote/sessions/packetloop.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/identity.h"
#include "remote/tests/linktest.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace looptest {

using linktest::TDecoded;
using testsupport::RunUntil;

// The whole frames in the bytes, decoded (a damaged one with ok false).
inline std::vector<TDecoded> SplitFrames(const std::string& bytes) {
    std::vector<TDecoded> out;
    size_t pos = 0;
    for (;;) {
        const size_t start = bytes.find("\x10\x01", pos);
        if (start == std::string::npos) break;
        const size_t body = bytes.find("\x10\x02", start + 2);
        if (body == std::string::npos) break;
        size_t i = body + 2, end = std::string::npos;
        while (i + 1 < bytes.size()) {
            if (bytes[i] == '\x10' && bytes[i + 1] == '\x10') {
                i += 2;
            } else if (bytes[i] == '\x10' && bytes[i + 1] == '\x03') {
                end = i + 4;
                break;
            } else {
                ++i;
            }
        }
        if (end == std::string::npos || end > bytes.size()) break;
        out.push_back(linktest::Decode(bytes.substr(start, end - start)));
        pos = end;
    }
    return out;
}

// The opcodes of the fields of a packet's data.
inline std::vector<int> Opcodes(const TBXPData& data) {
    std::vector<int> out;
    for (const auto& f : servicetest::Fields(data)) out.push_back(f.first);
    return out;
}

// Moves virtual time in small steps without waiting for the threads to settle, until the
// condition holds (60 s of real time at most): for threads that meet on a plain lock, which the
// settling of RunFor does not see as waiting.
inline bool AdvanceUntil(const std::function<bool()>& cond) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        VirtualClock::Advance(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

struct TLoopSession {
    std::shared_ptr<TRemoteSession> Session;
    sessiontest::TTerminal* Pc = nullptr;
    HANDLE Loop = nullptr;
    size_t Seen = 0;  // frames the test has looked at

    std::vector<TDecoded> Frames() { return SplitFrames(Pc->Received()); }
    // Waits for the next frame and returns it.
    TDecoded Next(uint64_t limitMs = 120000) {
        RunUntil([this] { return Frames().size() > Seen; }, limitMs);
        return Frames()[Seen++];
    }
    // No further frame within ms of virtual time.
    bool Quiet(uint64_t ms) {
        VirtualClock::RunFor(ms);
        return Frames().size() == Seen;
    }
    void Send(const CString& destination, const CString& source, DWORD flagSeq, const TBXPData& data) {
        Pc->Type(linktest::Frame(destination, source, flagSeq, data));
    }
    void Send(DWORD flagSeq, const TBXPData& data) { Send(StationNameCopy(), L"PC", flagSeq, data); }
};

class LoopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        TRemoteSession::FailedLoginDelayMs = 0;
    }
    void TearDown() override {
        for (auto& l : loops) l->Session->SetStop(true);
        for (auto& l : loops) {
            if (!l->Loop) continue;
            RunUntil([&] { return testsupport::Ended(l->Loop); });
            CloseHandle(l->Loop);
        }
        for (int slot = 0; slot < TSessionTable::SLOTS; ++slot) g_Sessions.Take(slot);
        testsupport::OnThread([this] {
            loops.clear();
            return 0;
        });
        for (sim::Device* d : attached) sim::Detach(d);
    }
    // A session of the kind on COMn in the table, its PC (or the given device) at the far end,
    // its link started and its loop running.
    TLoopSession& Open(const wchar_t* kind, int n, unsigned baud = 115200, sim::Device* device = nullptr,
                       bool loop = true) {
        const std::wstring port = L"COM" + std::to_wstring(n) + L":";
        EXPECT_TRUE(SetCommPortMapping(port.c_str(), "sim:loop" + std::to_string(n)));
        auto l = std::make_unique<TLoopSession>();
        if (!device) {
            devices.push_back(std::make_unique<sessiontest::TTerminal>(sim::kCts | sim::kDsr));
            device = devices.back().get();
            l->Pc = static_cast<sessiontest::TTerminal*>(device);
        }
        EXPECT_TRUE(sim::AttachToPort(port.c_str(), device));
        attached.push_back(device);
        const std::wstring name = std::wstring(kind) + std::to_wstring(n) + L":" + std::to_wstring(baud);
        l->Session = std::make_shared<TRemoteSession>(n, name.c_str(), port.c_str(), baud, sessiontest::Kind(kind));
        g_Sessions.Set(n, l->Session);
        l->Session->Start();
        TRemoteSession* s = l->Session.get();
        RunUntil([s] { return s->PortReady.load() && s->IsRunning(); }, 60000);
        if (loop) l->Loop = testsupport::Spawn([s] { RunPacketLoop(*s); });
        loops.push_back(std::move(l));
        return *loops.back();
    }

    servicetest::TScriptedMain main;
    std::vector<std::unique_ptr<sim::Device>> devices;
    std::vector<sim::Device*> attached;
    std::vector<std::unique_ptr<TLoopSession>> loops;
};

}  // namespace looptest
