// Helpers for the serial tests: a scriptable far-end device and port shortcuts.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text/errors.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"

// A device that records what reaches it and sends what the test scripts, at given line times.
class ScriptDevice : public sim::Device {
public:
    struct Byte {
        BYTE b;
        sim::LineSettings s;
        sim::Nanos t;
    };
    struct LineChange {
        unsigned lines;
        unsigned changed;
        sim::Nanos t;
    };
    struct Break {
        bool on;
        sim::Nanos t;
    };

    // Sends `data` so that its first byte has arrived whole at line time t (later bytes follow
    // back to back), or with `errors` marked on each byte.
    // The line's lock, which guards the device's records (attached devices only).
    std::recursive_mutex& Lock() { return far->Lock(); }

    void SendAt(sim::Nanos t, std::string data, unsigned errors = 0) {
        std::lock_guard<std::recursive_mutex> g(Lock());
        script.emplace(t, Item{std::move(data), errors, 0, 0, 0});
        Rearm();
    }
    void LinesAt(sim::Nanos t, unsigned set, unsigned clear) {
        std::lock_guard<std::recursive_mutex> g(Lock());
        script.emplace(t, Item{std::string(), 0, set, clear, 0});
        Rearm();
    }
    void BreakAt(sim::Nanos t, sim::Nanos length) {
        std::lock_guard<std::recursive_mutex> g(Lock());
        script.emplace(t, Item{std::string(), 0, 0, 0, length});
        Rearm();
    }

    void OnAttach(sim::FarEnd& f, sim::Nanos) override {
        far = &f;
        Rearm();
    }
    void OnDetach(sim::Nanos) override {
        far = nullptr;
    }
    void OnByte(sim::FarEnd& f, BYTE b, const sim::LineSettings& s, sim::Nanos t) override {
        received.push_back({b, s, t});
        if (echo) f.Send(&b, 1);
        if (onByte) onByte(f, b, t);
    }
    void OnLines(sim::FarEnd&, unsigned lines, unsigned changed, sim::Nanos t) override {
        lineChanges.push_back({lines, changed, t});
    }
    void OnBreak(sim::FarEnd&, bool on, sim::Nanos t) override {
        breaks.push_back({on, t});
    }
    void OnSettings(sim::FarEnd&, const sim::LineSettings& s, sim::Nanos) override {
        settings.push_back(s);
    }
    void OnUartMode(sim::FarEnd&, int mode, sim::Nanos t) override {
        modes.emplace_back(mode, t);
    }
    void OnPortOpen(sim::FarEnd&, bool open, sim::Nanos) override {
        opens.push_back(open);
    }
    void OnTimer(sim::FarEnd& f, sim::Nanos t) override {
        while (!script.empty() && WakeTime() <= t) {
            Item it = script.begin()->second;
            script.erase(script.begin());
            if (!it.data.empty()) f.Send(it.data.data(), it.data.size(), it.errors);
            if (it.set || it.clear) f.SetLines(it.set, it.clear);
            if (it.breakLength) f.SendBreak(it.breakLength);
        }
        Rearm();
    }

    std::string ReceivedText() {
        std::lock_guard<std::recursive_mutex> g(Lock());
        std::string s;
        for (auto& b : received) s.push_back(static_cast<char>(b.b));
        return s;
    }

    sim::FarEnd* far = nullptr;
    bool echo = false;
    std::function<void(sim::FarEnd&, BYTE, sim::Nanos)> onByte;
    std::vector<Byte> received;
    std::vector<LineChange> lineChanges;
    std::vector<Break> breaks;
    std::vector<sim::LineSettings> settings;
    std::vector<std::pair<int, sim::Nanos>> modes;
    std::vector<bool> opens;

private:
    struct Item {
        std::string data;
        unsigned errors;
        unsigned set, clear;
        sim::Nanos breakLength;
    };

    // When the next item must start so that its first byte (or its line change) lands on time.
    sim::Nanos WakeTime() {
        auto& [t, it] = *script.begin();
        return it.data.empty() ? t : t - far->StationSettings().CharTime();
    }

    void Rearm() {
        if (!far) return;
        far->WakeAt(script.empty() ? sim::kNever : WakeTime());
    }

    std::multimap<sim::Nanos, Item> script;
};

inline HANDLE OpenPort(const wchar_t* name) {
    return CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The settings the system's serial device uses, with the given line and handshake.
inline bool Configure(HANDLE h, DWORD baud, BYTE bits = 8, BYTE parity = NOPARITY, BYTE stop = ONESTOPBIT,
                      bool handshake = false) {
    DCB d{};
    if (!GetCommState(h, &d)) return false;
    d.BaudRate = baud;
    d.fBinary = 1;
    d.fParity = parity != NOPARITY;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fOutxDsrFlow = 0;
    d.fDsrSensitivity = 0;
    d.fOutxCtsFlow = handshake;
    d.fRtsControl = handshake ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    d.ByteSize = bits;
    d.Parity = parity;
    d.StopBits = stop;
    return SetCommState(h, &d) != FALSE;
}

inline bool Timeouts(HANDLE h, DWORD ri, DWORD rm, DWORD rc, DWORD wm = 0, DWORD wc = 0) {
    COMMTIMEOUTS t{ri, rm, rc, wm, wc};
    return SetCommTimeouts(h, &t) != FALSE;
}

inline sim::Nanos Now() { return platform::MonotonicNs(); }
constexpr sim::Nanos kMs = sim::kMs;
constexpr DWORD kAllOnes = 0xFFFFFFFFu;
