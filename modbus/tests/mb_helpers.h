// Helpers for the Modbus tests: platform threads under the virtual clock, the report log's lines,
// and a scripted device at the far end of a simulated line.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/services/report.h"
#include "modbus/mbdata.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "testsupport/reportlines.h"
#include "testsupport/vclockrun.h"

namespace mbtest {

// Virtual time in steps of 1 ms: the line's timing tests look at single milliseconds.
template <class F>
auto OnThread(F f) -> decltype(f()) {
    return testsupport::OnThread(f, 1);
}
using testsupport::KeepTimeMovingAtExit;

// The report log's lines of the given levels (Debug and Warning unless told).
class ReportLines : public testsupport::ReportLines {
public:
    explicit ReportLines(int mask = REPORT_DEBUG | REPORT_WARNING) : testsupport::ReportLines(mask) {}
};

// A device that records what the station sends and answers from a script: bytes sent at chosen
// times, and a responder called when a request has ended (three character times of silence).
class ScriptedDevice : public sim::Device {
public:
    using Pieces = std::vector<std::pair<sim::Nanos, std::string>>;  // offset from the request's end
    std::function<Pieces(const std::string& request)> responder;

    // Sends the bytes `after` from now on the line.
    void SendAfter(sim::Nanos after, const std::string& bytes) {
        sim::FarEnd* f = Far();
        std::lock_guard<std::recursive_mutex> l(f->Lock());
        m_sends.emplace(f->Now() + after, bytes);
        Rearm(*f);
    }
    std::vector<std::string> Requests() {
        std::lock_guard<std::recursive_mutex> l(Far()->Lock());
        return m_requests;
    }
    int Opens() {
        std::lock_guard<std::recursive_mutex> l(Far()->Lock());
        return m_opens;
    }
    // RTS changes (on or off) with their times, and the UART modes set.
    std::vector<std::pair<bool, sim::Nanos>> Rts() {
        std::lock_guard<std::recursive_mutex> l(Far()->Lock());
        return m_rts;
    }
    std::vector<int> Modes() {
        std::lock_guard<std::recursive_mutex> l(Far()->Lock());
        return m_modes;
    }
    sim::LineSettings Settings() { return Far()->StationSettings(); }
    // The time each request byte arrived.
    std::vector<sim::Nanos> ByteTimes() {
        std::lock_guard<std::recursive_mutex> l(Far()->Lock());
        return m_byteTimes;
    }

    void OnAttach(sim::FarEnd& f, sim::Nanos) override { m_far = &f; }
    void OnDetach(sim::Nanos) override { m_far = nullptr; }
    void OnPortOpen(sim::FarEnd&, bool open, sim::Nanos) override { m_opens += open; }
    void OnLines(sim::FarEnd&, unsigned lines, unsigned changed, sim::Nanos t) override {
        if (changed & sim::kRts) m_rts.emplace_back((lines & sim::kRts) != 0, t);
    }
    void OnUartMode(sim::FarEnd&, int mode, sim::Nanos) override { m_modes.push_back(mode); }
    void OnByte(sim::FarEnd& f, BYTE b, const sim::LineSettings& s, sim::Nanos t) override {
        m_current.push_back(static_cast<char>(b));
        m_byteTimes.push_back(t);
        m_requestEnd = t + 3 * s.CharTime();
        Rearm(f);
    }
    void OnTimer(sim::FarEnd& f, sim::Nanos t) override {
        if (!m_current.empty() && t >= m_requestEnd) {
            m_requests.push_back(m_current);
            const std::string request = m_current;
            m_current.clear();
            if (responder)
                for (auto& [after, bytes] : responder(request)) m_sends.emplace(t + after, bytes);
        }
        while (!m_sends.empty() && m_sends.begin()->first <= t) {
            f.Send(m_sends.begin()->second.data(), m_sends.begin()->second.size());
            m_sends.erase(m_sends.begin());
        }
        Rearm(f);
    }

private:
    sim::FarEnd* Far() {
        if (!m_far) std::abort();
        return m_far;
    }
    void Rearm(sim::FarEnd& f) {
        sim::Nanos next = m_current.empty() ? sim::kNever : m_requestEnd;
        if (!m_sends.empty()) next = std::min(next, m_sends.begin()->first);
        f.WakeAt(next);
    }

    sim::FarEnd* m_far = nullptr;
    std::multimap<sim::Nanos, std::string> m_sends;
    std::string m_current;
    sim::Nanos m_requestEnd = 0;
    std::vector<std::string> m_requests;
    std::vector<sim::Nanos> m_byteTimes;
    int m_opens = 0;
    std::vector<std::pair<bool, sim::Nanos>> m_rts;
    std::vector<int> m_modes;
};

// An RTU frame: the bytes and their CRC.
inline std::string WithCrc(std::string bytes) {
    const unsigned short crc =
        CRC16(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned short>(bytes.size()));
    bytes.push_back(static_cast<char>(crc & 0xFF));
    bytes.push_back(static_cast<char>(crc >> 8));
    return bytes;
}

// The simulated line "mb" behind COM2:, a device on it, virtual time.
class LineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:mb"));
        ASSERT_TRUE(sim::AttachToPort(L"COM2:", &device));
    }
    void TearDown() override {
        sim::Detach(&device);
        KeepTimeMovingAtExit();
    }
    ScriptedDevice device;
};

}  // namespace mbtest
