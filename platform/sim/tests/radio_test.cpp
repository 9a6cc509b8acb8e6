// The simulated radio through a station port, on the virtual clock: the busy channel as DCD,
// characters on the air only while keyed, the key changes and the key-up delay recorded.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "platform/sim/radio.h"

namespace {

TEST(RadioSim, KeyedTransmissionsAndTheBusyChannel) {
    ASSERT_TRUE(VirtualClock::Select());
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:radio"));
    sim::Radio radio;
    ASSERT_TRUE(sim::AttachToPort(L"COM2:", &radio));
    HANDLE port = CreateFile(L"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    DCB d{};
    GetCommState(port, &d);
    d.BaudRate = 9600;
    d.fOutxCtsFlow = FALSE;
    d.fRtsControl = RTS_CONTROL_DISABLE;
    d.fDtrControl = DTR_CONTROL_DISABLE;
    ASSERT_TRUE(SetCommState(port, &d));
    DWORD n = 0, s = 0;
    // Not keyed: lost.
    WriteFile(port, "lost", 4, &n, nullptr);
    ASSERT_TRUE(VirtualClock::RunFor(50));
    EXPECT_EQ(4u, radio.Lost());
    // Keyed by RTS, 30 ms later the data.
    EscapeCommFunction(port, SETRTS);
    ASSERT_TRUE(VirtualClock::RunFor(30));
    WriteFile(port, "air", 3, &n, nullptr);
    ASSERT_TRUE(VirtualClock::RunFor(50));
    EscapeCommFunction(port, CLRRTS);
    ASSERT_TRUE(VirtualClock::RunFor(10));
    // Keyed by DTR while the channel is busy.
    radio.SetBusy(true);
    ASSERT_TRUE(GetCommModemStatus(port, &s));
    EXPECT_TRUE(s & MS_RLSD_ON);
    EscapeCommFunction(port, SETDTR);
    WriteFile(port, "x", 1, &n, nullptr);
    ASSERT_TRUE(VirtualClock::RunFor(50));
    EscapeCommFunction(port, CLRDTR);
    ASSERT_TRUE(VirtualClock::RunFor(10));
    EXPECT_EQ("airx", radio.Sent());
    const auto tx = radio.Transmissions();
    ASSERT_EQ(2u, tx.size());
    EXPECT_EQ("air", tx[0].bytes);
    EXPECT_GE(tx[0].firstByteAt - tx[0].keyedAt, 30 * sim::kMs);
    EXPECT_FALSE(tx[0].busy);
    EXPECT_TRUE(tx[1].busy);
    // The last four: RTS up and down, DTR up and down (the opening's own come before).
    const auto keys = radio.KeyChanges();
    ASSERT_GE(keys.size(), 4u);
    for (size_t i = keys.size() - 4; i < keys.size(); ++i) EXPECT_EQ((keys.size() - i) % 2 == 0, keys[i].keyed);
    EXPECT_EQ(tx[0].keyedAt, keys[keys.size() - 4].at);
    radio.AirSend("heard");
    ASSERT_TRUE(VirtualClock::RunFor(50));
    char buf[16] = {};
    COMMTIMEOUTS t{0, 0, 10, 0, 0};
    SetCommTimeouts(port, &t);
    ASSERT_TRUE(ReadFile(port, buf, 5, &n, nullptr));
    EXPECT_EQ("heard", std::string(buf, n));
    CloseHandle(port);
    sim::Detach(&radio);
}

}  // namespace
