#include <gtest/gtest.h>

#include <thread>

#include "telemetrytest.h"

using namespace telemetrytest;

// Eight measurement threads raise alarms through their tags while a writer marks bits and the
// device clears the transmitted ones: no bit set by one side is lost to another's change.
TEST(TelemetryConcurrency, NoStateBitIsLost) {
    outputtest::Station station{1};
    XDevice device;
    device.Enabled = true;
    std::vector<XTag*> tags;
    for (int i = 0; i < 8; ++i) {
        CString name;
        name.Format(L"Out%d", i);
        XTag* tag = device.TagOf(station.Add(name));
        tag->TxContent = i % 2 ? L"All" : L"Exclude";
        tag->TxAlarmMode = L"TxIn";
        tags.push_back(tag);
    }
    constexpr int kReadings = 3000;
    constexpr uint32_t kWitnessFrom = 8, kWitnessBits = 24;
    std::atomic<int> measuring{8};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const TTime start = TTime::GetCurrentTime();
            for (int n = 0; n < kReadings; ++n) {
                CSensorData r = AlarmReading(n, start + int64_t(n), alarmHi | alarmHiChange);
                tags[static_cast<size_t>(i)]->ProcessData(r, false);
            }
            --measuring;
        });
    }
    // The writer: marks what it sent, and sets one witness bit per round that nobody clears.
    threads.emplace_back([&] {
        for (uint32_t round = 0; measuring > 0 || round < kWitnessBits; ++round) {
            for (XTag* t : tags) {
                if (t->GetState() & tsTriggered) t->SetStateBits(tsSentInAlarm);
                if (round < kWitnessBits) t->SetStateBits(1u << (kWitnessFrom + round));
            }
        }
        done = true;
    });
    threads.emplace_back([&] {
        while (!done) device.ClearTransmittedTagFlags();
    });
    for (std::thread& t : threads) t.join();
    const uint32_t witnesses = ((1u << kWitnessBits) - 1) << kWitnessFrom;
    for (XTag* t : tags) EXPECT_EQ(t->GetState() & witnesses, witnesses) << t->GetLabel().ToAnsi();
    EXPECT_TRUE(device.InAlarm());
    // Every odd tag kept readings, none past its window.
    EXPECT_FALSE(tags[1]->GetBuffer().empty());
    EXPECT_TRUE(tags[0]->GetBuffer().empty());
}
