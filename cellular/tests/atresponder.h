// Shared by the cellular tests: a scripted AT responder on a simulated line.
#pragma once
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/serial/simline.h"

// Answers each command line with the next of its scripted replies (the last one repeats; a
// command without a script gets "OK"; an empty reply is silence). Echoes while echo is on.
class AtResponder : public sim::Device {
public:
    void Script(const std::string& command, std::vector<std::string> replies) {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_script[command] = std::deque<std::string>(replies.begin(), replies.end());
    }
    std::vector<std::string> Commands() {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_commands;
    }
    std::string Raw() {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_raw;
    }
    std::vector<std::pair<bool, sim::Nanos>> DtrChanges() {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_dtr;
    }
    void SetEcho(bool on) { m_echo = on; }
    int Count(const std::string& command) {
        int n = 0;
        for (auto& c : Commands()) n += c == command;
        return n;
    }

    // Drops CTS and DSR from the start (a modem that is not there).
    void Unplugged() { m_unplugged = true; }
    void OnAttach(sim::FarEnd& f, sim::Nanos) override {
        if (m_unplugged)
            f.SetLines(0, sim::kCts | sim::kDsr);
        else
            f.SetLines(sim::kCts | sim::kDsr, 0);
    }
    void OnByte(sim::FarEnd& f, BYTE b, const sim::LineSettings&, sim::Nanos) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_raw.push_back(static_cast<char>(b));
        if (m_echo) f.Send(&b, 1);
        if (b == '\n') return;
        if (b != '\r') {
            m_line.push_back(static_cast<char>(b));
            if (m_line == "+++") m_line.clear();  // the escape to command mode, no command
            return;
        }
        std::string line;
        line.swap(m_line);
        m_commands.push_back(line);
        std::string reply = "OK";
        auto it = m_script.find(line);
        if (it != m_script.end() && !it->second.empty()) {
            reply = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
        }
        if (!reply.empty()) f.Send("\r\n" + reply + "\r\n");
    }
    void OnLines(sim::FarEnd&, unsigned lines, unsigned changed, sim::Nanos t) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        if (changed & sim::kDtr) m_dtr.emplace_back((lines & sim::kDtr) != 0, t);
    }

private:
    std::recursive_mutex m_mu;
    std::atomic<bool> m_echo{true};
    bool m_unplugged = false;
    std::string m_line, m_raw;
    std::vector<std::string> m_commands;
    std::map<std::string, std::deque<std::string>> m_script;
    std::vector<std::pair<bool, sim::Nanos>> m_dtr;
};
