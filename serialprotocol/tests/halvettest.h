// Shared by the Halvet tests: scripted peers on the fake remote program's lines (a BXP station
// that answers the detection byte and the call-outs, a terminal that answers prompts), a
// current-data tag with fixed values, and a BXP tag made by the tag factory.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/services/dctag.h"
#include "base/tests/fake_remote.h"
#include "base/values/value.h"
#include "engine/outputs/output.h"
#include "engine/outputs/outputtag.h"
#include "serialprotocol/comsetup.h"

namespace halvettest {

using Bytes = std::vector<uint8_t>;

// A BXP station at the far end of a line. It answers DC1 with ACK (unless told not to) and each
// request frame by its first field: Alarm and Curdata with Ack (or Nak) and the opcode, ValueReq
// with a Value of the tag asked for, Value with Ack 28. Replies carry the request's flag
// sequence unless `flagSeq` is set.
struct BXPStation {
    bool ackDetect = true;
    bool nak = false;
    uint8_t valueType = 8;           // of a Value reply; 12 for none
    std::vector<uint8_t> valueData = {0x00, 0x00, 0x29, 0x40};  // 12.5 as a short real
    uint32_t flagSeq = 0;            // not 0: the flag sequence of every reply
    std::function<void(const FakeRemoteService::Frame&)> onFrame;

    std::mutex mu;
    std::vector<FakeRemoteService::Frame> frames;
    std::atomic<int> detects{0};

    std::vector<FakeRemoteService::Frame> Frames() {
        std::lock_guard<std::mutex> g(mu);
        return frames;
    }

    FakeRemoteService::LinePeer Peer() {
        return [this](const Bytes& sent) -> Bytes {
            FakeRemoteService::Frame f;
            if (!FakeRemoteService::ParseFrame(sent, f)) {
                for (uint8_t b : sent)
                    if (b == 0x11) {
                        ++detects;
                        return ackDetect ? Bytes{0x06} : Bytes{};
                    }
                return {};
            }
            {
                std::lock_guard<std::mutex> g(mu);
                frames.push_back(f);
            }
            if (onFrame) onFrame(f);
            if (f.fields.empty()) return {};
            const uint8_t op = f.fields[0];
            Bytes reply;
            if (op == 29 || op == 3) {
                reply = FakeRemoteService::MakeField(nak ? 1 : 0, {op});
            } else if (op == 27) {
                // name, count, index: answered with the same name and index
                Bytes data(f.fields.begin() + 3, f.fields.end());
                data.push_back(valueType);
                if (valueType != 12) data.insert(data.end(), valueData.begin(), valueData.end());
                reply = FakeRemoteService::MakeField(28, data);
            } else if (op == 28) {
                reply = FakeRemoteService::MakeField(nak ? 1 : 0, {28});
            } else {
                return {};
            }
            return FakeRemoteService::MakeFrame(f.src, f.dest, flagSeq ? flagSeq : f.flagSeq, reply);
        };
    }
};

// A terminal: it records what it is sent and answers a burst that holds `prompt` with `keys`
// (once per prompt seen, while answers last).
struct Terminal {
    std::string prompt;
    std::vector<std::string> answers;
    std::mutex mu;
    std::condition_variable arrived;
    std::string seen;
    size_t next = 0;

    std::string Seen() {
        std::lock_guard<std::mutex> g(mu);
        return seen;
    }
    // Waits (real time, 30 s at most) until what the terminal was sent holds part; what the
    // station writes last may still be on the line when its call returns.
    std::string WaitFor(const std::string& part, size_t times = 1) {
        std::unique_lock<std::mutex> g(mu);
        arrived.wait_for(g, std::chrono::seconds(30), [&] {
            size_t n = 0;
            for (size_t at = seen.find(part); at != std::string::npos; at = seen.find(part, at + part.size())) ++n;
            return n >= times;
        });
        return seen;
    }

    FakeRemoteService::LinePeer Peer() {
        return [this](const Bytes& sent) -> Bytes {
            std::lock_guard<std::mutex> g(mu);
            seen.append(sent.begin(), sent.end());
            arrived.notify_all();
            const std::string burst(sent.begin(), sent.end());
            if (prompt.empty() || burst.find(prompt) == std::string::npos || next >= answers.size()) return {};
            const std::string& a = answers[next++];
            return Bytes(a.begin(), a.end());
        };
    }
};

// A current-data tag with a fixed value, quality and alarm word.
class FixedTag : public TDCTag {
public:
    FixedTag(const CString& name, double value, int quality = 0, int alarm = 0)
        : m_value(value), m_quality(quality), m_alarm(alarm) {
        SetName(name);
    }
    ~FixedTag() override { SetName(L""); }
    int GetNumValues() override { return 2; }
    int GetAlarm() override { return m_alarm; }
    void SetAlarm(int alarm) override { m_alarm = alarm; }
    bool GetTag(int index, int& type, TValue& value, int& second) override {
        type = 8;
        value = index == 0 ? TValue(m_value) : TValue(m_alarm);
        second = m_quality;
        return true;
    }
    bool SetTag(int, int, TValue, int) override { return false; }
    bool StartTag() override { return true; }
    bool StopTag() override { return true; }
    bool EvalTag() override { return true; }
    bool IsCurDataTag() override { return true; }
    bool IsViewableTag() override { return true; }

private:
    double m_value;
    int m_quality;
    int m_alarm;
};

// The BXP tag of a port as the tag factory makes it here: one setting of its own.
class PortTag : public TOutputTag {
public:
    PortTag(TOutput& output, TOutputTagProvider& provider) : TOutputTag(output, provider) {
        Mode.Init(L"Off", L"TxAlarmMode");
        AddProperty(Mode);
    }
    CString GetSetupTag() override { return L"PortTag"; }
    void ProcessData(CSensorData&, bool) override {}
    void* CreateMenu() override { return nullptr; }
    TProperty Mode;
};

inline TOutputTag* MakePortTag(TOutput& output, TComSetup& provider) { return new PortTag(output, provider); }

// The tag a provider gave the output, or null.
inline PortTag* TagOf(TOutput& output, TOutputTagProvider& provider) {
    for (TOutputTag* t : output.m_OutputTags)
        if (&t->GetProvider() == &provider) return static_cast<PortTag*>(t);
    return nullptr;
}

// A peer on a port of the fake for as long as it lives: it takes the peer off the line before
// the peer's state goes (the line calls the peer from a thread of its own).
class PeerOnPort {
public:
    PeerOnPort(FakeRemoteService& fake, int port, FakeRemoteService::LinePeer peer) : m_fake(fake), m_port(port) {
        m_fake.SetPeer(m_port, std::move(peer));
    }
    ~PeerOnPort() { m_fake.SetPeer(m_port, nullptr); }
    PeerOnPort(const PeerOnPort&) = delete;
    PeerOnPort& operator=(const PeerOnPort&) = delete;

private:
    FakeRemoteService& m_fake;
    int m_port;
};

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Waits (real time, at most ms) until cond holds, looking every few milliseconds: for what
// threads of the fake and of the manager do in their own time.
inline bool WaitUntil(const std::function<bool()>& cond, int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace halvettest
