// Shared by the format tests: the library's own writers in the table, a fixed battery, and
// tags on real outputs that hold readings every 15 minutes back from the message time.
#pragma once
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/inputs/input.h"
#include "telemetry/formats.h"
#include "telemetry/internal/formatcommon.h"
#include "telemetrytest.h"

namespace formattest {

using namespace telemetrytest;
using Values = std::vector<std::optional<double>>;  // newest first; nullopt: no reading
inline const std::optional<double> none;

inline double g_battery = 13.0;

class Formats : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::UseVirtualClockAt(now);
        g_TelemetryWriters = TelemetryFormatWriters();
        g_battery = 13.0;
        g_TelemetryBattery = [](bool* ok) {
            *ok = g_battery != 0;
            return g_battery;
        };
        station.M().m_Interval = L"00:15:00";
        station.M().m_Enable = true;
        device.Enabled = true;
        device.TxInterval = L"04:00:00";
    }
    void TearDown() override {
        g_TelemetryBattery = &IntBatt;
        Writers::Get().Install();
    }

    // A tag on a new output of measurement m: content All, every 15 minutes.
    XTag& Add(const wchar_t* label, int digits = 2, int numVals = 2, const wchar_t* content = L"All", int m = 0) {
        TOutput& o = station.Add(label, m);
        o.m_RightDigits = digits;
        XTag& t = *device.TagOf(o);
        t.TxContent = content;
        t.DataInterval = L"00:15:00";
        t.DataTime = L"00:00:00";
        t.NumVals = numVals;
        return t;
    }
    // Readings at the message time and 15, 30, ... minutes before it.
    void Feed(XTag& tag, const Values& newestFirst, int quality = qualityGood) {
        for (size_t i = newestFirst.size(); i-- > 0;) {
            if (!newestFirst[i]) continue;
            CSensorData r = Reading(*newestFirst[i], now - int64_t(i) * 15 * 60000, quality);
            tag.ProcessData(r, false);
        }
    }
    // The output's current reading, with its right digits.
    static void Current(XTag& tag, double value, int digits, const TTime& stamp, DWORD alarm = 0,
                        int quality = qualityGood) {
        CSensorData r = AlarmReading(value, stamp, alarm);
        r.m_Quality = quality;
        r.SetRightDigits(digits);
        tag.GetOutput().SetData(r);
    }
    TTelemetryTags& Tags() {
        device.SortTags();
        return device.GetTags();
    }

    TTime now = At(10, 30, 0);
    outputtest::Station station{2};
    XDevice device;
};

inline std::string Hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace formattest
