// The logger's side of the simulated I2C bus, for the simulator's tests: frames out through the
// board's port, messages back.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/board/i2c/i2csim.h"
#include "platform/kernel/sync.h"

class LoggerSide {
public:
    // Opens the port with only the given number of analog modules plugged in.
    explicit LoggerSide(int analogModules = 1) {
        BoardConfig::SetInt(L"Modules", L"Analog", analogModules);
        BoardConfig::SetInt(L"Modules", L"Digital", 0);
        BoardConfig::SetInt(L"Modules", L"Display", 0);
        h = board::OpenI2C(4, 2);
        board::SetI2CReadTimeout(h, 0);
    }
    ~LoggerSide() { CloseHandle(h); }

    void Power(bool on) { board::SetI2CPower(h, on ? TRUE : FALSE); }

    DWORD Send(BYTE to, BYTE opcode, std::vector<BYTE> data = {}, BYTE retries = 25) {
        i2csim::Message m;
        m.to = to;
        m.retries = retries;
        m.opcode = opcode;
        m.from = 2;
        m.data = std::move(data);
        const std::vector<BYTE> f = i2csim::BuildFrame(m, 0x1234);
        return board::WriteI2CMessage(h, f.data());
    }

    // The next message waiting, without waiting.
    bool Read(i2csim::Message& m) {
        BYTE b[256] = {};
        if (board::ReadI2CMessage(h, b, sizeof b) != 0) return false;
        m.to = b[0];
        m.retries = b[1];
        m.opcode = b[4];
        m.from = b[5];
        const size_t n = std::min<size_t>(size_t(b[2]) | (size_t(b[3]) << 8), 250);
        m.data.assign(b + 6, b + 6 + n);
        return true;
    }

    std::vector<i2csim::Message> ReadAll() {
        std::vector<i2csim::Message> out;
        i2csim::Message m;
        while (Read(m)) out.push_back(m);
        return out;
    }

    // Powers the bus and gives every announcing module an address from 4 on.
    std::vector<BYTE> PowerAndAddress() {
        Power(true);
        std::vector<BYTE> given;
        BYTE next = 4;
        for (const auto& a : ReadAll()) {
            if (a.opcode != i2csim::OP_ANNOUNCE) continue;
            std::vector<BYTE> d(a.data.begin(), a.data.begin() + 7);
            d.push_back(next);
            EXPECT_EQ(0u, Send(254, i2csim::OP_CHANGEADDRESS, d));
            given.push_back(next);
            next += 2;
        }
        return given;
    }

    HANDLE h;
};

// The logger's reading of raw counts (volts at the gain code, before any correction).
inline double CountsToVolts(const std::vector<BYTE>& d, size_t at, int gainCode) {
    const double raw = double(uint32_t(d[at]) | (uint32_t(d[at + 1]) << 8) | (uint32_t(d[at + 2]) << 16));
    return (raw * 5.0 / 8388608.0 - 5.0) / std::ldexp(1.0, gainCode);
}

// A configuration block: mode (channel bits, gain code, single-ended), excitation, notch,
// warm-up, period, samples.
inline std::vector<BYTE> Block(int channel, int gainCode, int samples = 1, int notch = 60, int warmUp = 50,
                               BYTE excitation = 5) {
    const int index = channel - 1;
    const BYTE mode = static_cast<BYTE>(0x80 | ((index & 7) << 4) | (index >= 8 ? 8 : 0) | (gainCode & 7));
    return {mode, excitation, BYTE(notch), BYTE(notch >> 8), BYTE(warmUp), BYTE(warmUp >> 8), 10, 0, BYTE(samples)};
}
