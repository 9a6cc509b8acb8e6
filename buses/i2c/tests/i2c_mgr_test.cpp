// The bus manager against the simulated modules: addressing, retries, requests, listeners,
// the bus watch, starting and stopping, firmware upgrades and trace lines.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "i2c_bus_helpers.h"
#include "platform/board/board.h"

namespace {

// Records the opcode of every message it is notified of and sets its auto-reset event once per
// notification.
class Recorder : public I2CDEVICE {
public:
    Recorder() : event(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {}
    ~Recorder() override { CloseHandle(event); }
    void Notify(const I2CMSG& msg) override {
        opcodes.push_back(msg.OpCode);
        SetEvent(event);
    }
    std::vector<unsigned char> opcodes;
    HANDLE event;
};

using I2CMgrTest = BusTest;

TEST_F(I2CMgrTest, ModulesGetAddressesAndAModuleAnnouncingAgainKeepsItsAddress) {
    ReportLines lines;
    ASSERT_TRUE(StartBus(2));
    unsigned char list[I2CMGR::SLOTS];
    // Prefilling with 0xEE shows the manager itself writes the 0 that ends the list after the last
    // address.
    std::fill(std::begin(list), std::end(list), 0xEE);
    EXPECT_EQ(2, i2cMgr.GetDeviceList(list));
    EXPECT_EQ(4, list[0]);
    EXPECT_EQ(6, list[1]);
    EXPECT_EQ(0, list[2]);
    wchar_t serial[8];
    i2cMgr.GetSerialNo(4, serial);
    EXPECT_STREQ(L"AN0001", serial);
    i2cMgr.GetSerialNo(8, serial);
    EXPECT_STREQ(L"", serial);
    EXPECT_EQ(1, i2cMgr.GetModuleNo(4));
    EXPECT_EQ(2, i2cMgr.GetModuleNo(6));
    EXPECT_EQ(4, i2csim::FindModule(L"Analog", 1)->Address());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Device detected: AN0001-01."));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Device detected: AN0002-02."));
    // The answer to an announcement: CHANGEADDRESS to 254 with the seven bytes and the address.
    const auto change = FramesTo(254, 4);
    ASSERT_EQ(2u, change.size());
    EXPECT_EQ(std::vector<BYTE>({'A', 'N', '0', '0', '0', '1', 1, 4}),
              std::vector<BYTE>(change[0].frame.begin() + 6, change[0].frame.begin() + 14));

    // After a reset the module announces again and gets its old address back.
    NewDevices watcher;
    i2cMgr.Listen(watcher, I2C_NEW_DEVICE_ADDRESS);
    // Only module 2 resets. The watcher hears address 6 alone and the count stays at 2, with no
    // second entry for the same serial.
    i2csim::FindModule(L"Analog", 2)->ResetSelf();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher.event, 10000));
    i2cMgr.Unlisten(watcher, I2C_NEW_DEVICE_ADDRESS);
    EXPECT_EQ(std::vector<unsigned char>{6}, watcher.addresses);
    EXPECT_EQ(6, i2csim::FindModule(L"Analog", 2)->Address());
    EXPECT_EQ(2, i2cMgr.GetDeviceCount());
}

// Every one of the 25 attempts fails, and the attempts byte counts down from 25 to 1. The
// statistics count 1 failed send, 25 errors and no successful send.
TEST_F(I2CMgrTest, ANakIsTried25TimesAndBusBusyOnce) {
    ASSERT_TRUE(StartBus(1));
    i2cMgr.ClearStats();
    i2csim::ClearTransfers();
    i2csim::InjectFault(i2csim::Fault::Nak, 1000, 4);
    EXPECT_EQ(I2C_NAK, i2cMgr.Send(4, 0, nullptr, 0, 5000));
    const auto tries = FramesTo(4, 0);
    ASSERT_EQ(25u, tries.size());
    for (size_t i = 0; i < tries.size(); ++i) {
        EXPECT_EQ(25 - i, tries[i].frame[1]);
        EXPECT_EQ(1u, tries[i].result);
        // Only the attempts byte and the checksum change between attempts.
        for (size_t b : {0, 2, 3, 4, 5, 8, 9}) EXPECT_EQ(tries[0].frame[b], tries[i].frame[b]);
    }
    I2CSTATS s = i2cMgr.GetStats();
    EXPECT_EQ(1, s.TxFails);
    EXPECT_EQ(25, s.TxErrors);
    EXPECT_EQ(25, s.Codes[I2C_NAK]);
    EXPECT_EQ(0, s.Tx);

    i2csim::ClearFaults();
    // A busy bus is not retried: one frame only.
    i2csim::InjectFault(i2csim::Fault::BusBusy, 1000, 4);
    i2csim::ClearTransfers();
    EXPECT_EQ(I2C_BUSBUSY, i2cMgr.Send(4, 0, nullptr, 0, 5000));
    EXPECT_EQ(1u, FramesTo(4, 0).size());

    // A retry count of 0 is one attempt.
    i2csim::ClearFaults();
    i2csim::InjectFault(i2csim::Fault::Nak, 1000, 4);
    i2csim::ClearTransfers();
    I2CMSG once(4, 2, 0, nullptr, 0);
    once.Retries = 0;
    EXPECT_EQ(I2C_NAK, i2cMgr.Send(once, 5000));
    ASSERT_EQ(1u, FramesTo(4, 0).size());
    EXPECT_EQ(1, FramesTo(4, 0)[0].frame[1]);

    // Whatever the caller puts in From, the logger's address goes out; a success counts once.
    i2csim::ClearFaults();
    i2csim::ClearTransfers();
    i2cMgr.ClearStats();
    const I2CMSG from9(4, 9, 0, nullptr, 0);
    EXPECT_EQ(I2C_OK, i2cMgr.Send(from9, 5000));
    ASSERT_EQ(1u, FramesTo(4, 0).size());
    // A message without data: six header bytes, the checksum, the stamp.
    const std::vector<BYTE> frame = FramesTo(4, 0)[0].frame;
    ASSERT_EQ(10u, frame.size());
    EXPECT_EQ(std::vector<BYTE>({4, 25, 0, 0, 0, 2}), std::vector<BYTE>(frame.begin(), frame.begin() + 6));
    // The checksum is the 16-bit negation of the header sum: 0x10000 - (4 + 25 + 0 + 0 + 0 + 2) =
    // 0xFFE1, sent low byte first, followed by the message's stamp.
    EXPECT_EQ(0x10000 - (4 + 25 + 2), frame[6] | (frame[7] << 8));
    EXPECT_EQ(from9.stamp, frame[8] | (frame[9] << 8));
    s = i2cMgr.GetStats();
    EXPECT_EQ(1, s.Tx);
    EXPECT_EQ(0, s.TxFails);
}

TEST_F(I2CMgrTest, RequestsGetTheirReplyOrTimeOut) {
    ASSERT_TRUE(VirtualClock::Select());
    ASSERT_TRUE(StartBus(1));
    i2cMgr.ClearStats();
    const I2CMSG test(4, 2, 0, nullptr, 0);
    I2CMSG reply;
    // The reply is matched by source and opcode: a TEST to 4 is answered by 0x40 from 4 with one
    // data byte.
    EXPECT_EQ(I2C_OK, i2cMgr.Request(test, 0x40, reply, 5000));
    EXPECT_EQ(4, reply.From);
    EXPECT_EQ(0x40, reply.OpCode);
    EXPECT_EQ(1, reply.len);

    // No reply: I2C_TIMEOUT once the caller's time-out has passed.
    i2csim::InjectFault(i2csim::Fault::NoReply, 1, 4);
    std::atomic<int> result{-1};
    // The request runs on a worker so the test can step the clock. At 299 ms it has not returned,
    // and at 300 ms it returns I2C_TIMEOUT and counts one receive failure.
    Worker t([&] {
        I2CMSG r;
        result = i2cMgr.Request(test, 0x40, r, 300);
    });
    ASSERT_TRUE(VirtualClock::RunFor(299));
    EXPECT_EQ(-1, result.load());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    t.Join();
    EXPECT_EQ(I2C_TIMEOUT, result.load());
    I2CSTATS s = i2cMgr.GetStats();
    EXPECT_EQ(1, s.RxFails);
    EXPECT_EQ(1, s.Codes[I2C_TIMEOUT]);

    // A request whose message cannot be sent fails at once.
    i2csim::InjectFault(i2csim::Fault::BusBusy, 1, 4);
    EXPECT_EQ(I2C_BUSBUSY, i2cMgr.Request(test, 0x40, reply, 5000));
    s = i2cMgr.GetStats();
    EXPECT_EQ(2, s.RxFails);
    EXPECT_EQ(1, s.TxFails);
}

TEST_F(I2CMgrTest, ListenersHearTheirAddressOnly) {
    ASSERT_TRUE(StartBus(2));
    Recorder at4, at6;
    i2cMgr.Listen(at4, 4);
    // The second Listen adds nothing, so at4 hears the single reply once.
    i2cMgr.Listen(at4, 4);  // listening twice is listening once
    i2cMgr.Listen(at6, 6);
    const I2CMSG test4(4, 2, 0, nullptr, 0);
    I2CMSG reply;
    ASSERT_EQ(I2C_OK, i2cMgr.Request(test4, 0x40, reply, 5000));
    EXPECT_EQ(std::vector<unsigned char>{0x40}, at4.opcodes);
    EXPECT_TRUE(at6.opcodes.empty());
    i2cMgr.Unlisten(at4, 4);
    i2cMgr.Unlisten(at4, 4);  // not listed any more: nothing happens
    ASSERT_EQ(I2C_OK, i2cMgr.Request(test4, 0x40, reply, 5000));
    EXPECT_EQ(1u, at4.opcodes.size());
    const I2CMSG test6(6, 2, 0, nullptr, 0);
    ASSERT_EQ(I2C_OK, i2cMgr.Request(test6, 0x40, reply, 5000));
    EXPECT_EQ(std::vector<unsigned char>{0x40}, at6.opcodes);
    i2cMgr.Unlisten(at6, 6);
}

// Waiting 100 ms first lets the watch see the addressing traffic, which puts it on its one-minute
// poll.
TEST_F(I2CMgrTest, TheEleventhStuckPollPowerCyclesTheBus) {
    ASSERT_TRUE(VirtualClock::Select());
    ReportLines lines;
    ASSERT_TRUE(StartBus(1));
    ASSERT_TRUE(VirtualClock::RunFor(100));  // the watch has seen the addressing traffic
    const unsigned ups = i2csim::PowerUps();
    i2csim::HoldLines(false, true);
    // After traffic the bus is polled once a minute: ten stuck polls do nothing.
    ASSERT_TRUE(VirtualClock::RunFor(10 * 60000 + 30000));
    EXPECT_EQ(ups, i2csim::PowerUps());
    EXPECT_TRUE(lines.Texts(REPORT_ERROR).empty());
    ASSERT_TRUE(VirtualClock::RunFor(60000));
    EXPECT_EQ(ups + 1, i2csim::PowerUps());
    EXPECT_EQ(1, lines.Count(REPORT_ERROR, L"I2C Data appears to be stuck. Cycling power to devices."));
    EXPECT_EQ(0u, i2csim::HeldLines());
    // The module announces again and keeps its address.
    ASSERT_TRUE(RunUntil([] { return i2csim::FindModule(L"Analog", 1)->Address() == 4; }));
    EXPECT_EQ(1, i2cMgr.GetDeviceCount());
}

// Both lines are held from start, before any traffic, so the watch polls every 200 ms. At 2150 ms
// ten polls have passed; the eleventh by 2250 ms gives a warning, not an error.
TEST_F(I2CMgrTest, LinesStuckBeforeAnyTrafficAreAWarning) {
    ASSERT_TRUE(VirtualClock::Select());
    ReportLines lines;
    ASSERT_TRUE(BoardConfig::SetInt(L"Faults", L"I2CClockLow", 1));
    ASSERT_TRUE(BoardConfig::SetInt(L"Faults", L"I2CDataLow", 1));
    ASSERT_TRUE(StartBus(0));
    // Without traffic the bus is polled every 200 ms.
    ASSERT_TRUE(VirtualClock::RunFor(2150));
    EXPECT_TRUE(lines.Texts(REPORT_WARNING).empty());
    ASSERT_TRUE(VirtualClock::RunFor(100));
    EXPECT_EQ(1, lines.Count(REPORT_WARNING, L"I2C Clock and Data appears to be stuck. Cycling power to devices."));
}

TEST_F(I2CMgrTest, WithEveryAddressTakenANewModuleIsDroppedAfterItsRetries) {
    ASSERT_TRUE(VirtualClock::Select());
    BoardConfig::SetInt(L"Modules", L"Analog", 126);
    BoardConfig::SetInt(L"Modules", L"Digital", 0);
    BoardConfig::SetInt(L"Modules", L"Display", 0);
    // StartThread runs on a worker while RunUntil waits for it to finish, so the virtual clock can
    // be advanced meanwhile.
    Worker starter([] { i2cMgr.StartThread(); });
    ASSERT_TRUE(RunUntil([&] { return starter.Done(); }));
    // Even addresses 4 to 252 give 125 slots (4 + 2*124 = 252), so the 126th module keeps 254.
    ASSERT_TRUE(RunUntil([] { return i2cMgr.GetDeviceCount() == 125; }, 60000, 1));
    // The last module's announcement is tried 50 more times, 10 ms apart, before it is dropped;
    // meanwhile nothing else is sent.
    std::atomic<int> result{-1};
    Worker sender([&] { result = i2cMgr.Send(4, 0, nullptr, 0, 5000); });
    // Fifty retries 10 ms apart take 500 ms. The blocked send has not finished by 450 ms and has
    // succeeded by 550 ms.
    ASSERT_TRUE(VirtualClock::RunFor(450));
    EXPECT_EQ(-1, result.load());
    ASSERT_TRUE(VirtualClock::RunFor(100));
    sender.Join();
    EXPECT_EQ(I2C_OK, result.load());
    EXPECT_EQ(254, i2csim::FindModule(L"Analog", 126)->Address());
    EXPECT_EQ(252, i2csim::FindModule(L"Analog", 125)->Address());
    unsigned char list[I2CMGR::SLOTS];
    EXPECT_EQ(125, i2cMgr.GetDeviceList(list));
    EXPECT_EQ(252, list[124]);
    // One address change per module that got a slot: 125, none for the last.
    EXPECT_EQ(125u, FramesTo(254, 4).size());
}

TEST(I2CMgr, StartAndStopOnlyOnce) {
    // With the threads stopped, Send returns I2C_STOP at once.
    i2cMgr.StopThread();  // never started: nothing
    // With the threads stopped a send answers at once.
    EXPECT_EQ(I2C_STOP, i2cMgr.Send(4, 0, nullptr, 0, 5000));
    ASSERT_TRUE(StartBus(1));
    const unsigned ups = i2csim::PowerUps();
    // A second start while running neither power-cycles nor changes the device count.
    i2cMgr.StartThread();  // running: nothing
    EXPECT_EQ(ups, i2csim::PowerUps());
    EXPECT_EQ(1, i2cMgr.GetDeviceCount());
    // Stopping clears the device list to a lone 0; the second stop does nothing more.
    i2cMgr.StopThread();
    i2cMgr.StopThread();
    EXPECT_EQ(0, i2cMgr.GetDeviceCount());
    unsigned char list[I2CMGR::SLOTS];
    EXPECT_EQ(0, i2cMgr.GetDeviceList(list));
    EXPECT_EQ(0, list[0]);
    // Started again, the modules are power-cycled and get their addresses anew.
    ASSERT_TRUE(StartBus(1));
    EXPECT_EQ(ups + 1, i2csim::PowerUps());
    i2cMgr.StopThread();
}

// Four threads send until they see I2C_STOP. The test stops the manager once 40 sends have
// completed, and every send must return either I2C_OK or I2C_STOP.
TEST(I2CMgr, SendsRacingTheStopEnd) {
    ASSERT_TRUE(StartBus(1));
    constexpr int kThreads = 4;
    struct Shared {
        std::atomic<int> sends{0};
        std::atomic<int> bad{0};
        HANDLE busy = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    } shared;
    HANDLE threads[kThreads];
    for (HANDLE& h : threads) {
        h = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* s = static_cast<Shared*>(p);
                for (;;) {
                    const I2CCODE code = i2cMgr.Send(4, 0, nullptr, 0, 5000);
                    if (code == I2C_STOP) return 0;
                    if (code != I2C_OK) ++s->bad;
                    if (++s->sends == 40) SetEvent(s->busy);
                }
            },
            &shared, 0, nullptr);
        ASSERT_NE(nullptr, h);
    }
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(shared.busy, 10000));
    i2cMgr.StopThread();
    for (HANDLE h : threads) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 10000));
        CloseHandle(h);
    }
    EXPECT_EQ(0, shared.bad.load());
    CloseHandle(shared.busy);
}

TEST_F(I2CMgrTest, ConversionFailuresAreReported) {
    ReportLines lines;
    ASSERT_TRUE(StartBus(1));
    i2csim::FindAnalog(1)->FailConversions(1);
    Recorder at4;
    i2cMgr.Listen(at4, 4);
    // The nine-byte block with opcode 10 draws the failing conversion. The only notification heard
    // is 0x93, and an error line naming AIO1 is logged.
    unsigned char block[9] = {0x80, 5, 60, 0, 50, 0, 10, 0, 1};
    ASSERT_EQ(I2C_OK, i2cMgr.Send(4, 10, block, sizeof block, 5000));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(at4.event, 10000));
    i2cMgr.Unlisten(at4, 4);
    EXPECT_EQ(std::vector<unsigned char>{0x93}, at4.opcodes);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"I2C: AIO1 reported a failure making a conversion."));
}

TEST_F(I2CMgrTest, FirmwareUpgradeWritesTheImage) {
    ReportLines lines;
    ASSERT_TRUE(StartBus(1));
    std::vector<unsigned char> image(320);
    // Bytes vary with their position, so a block written to the wrong place changes the recorded
    // image.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 13 + 1);
    NewDevices watcher;
    i2cMgr.Listen(watcher, I2C_NEW_DEVICE_ADDRESS);
    EXPECT_EQ(I2C_OK, i2cMgr.UpgradeDevice(4, image.data(), static_cast<int>(image.size())));
    const auto record = i2csim::FindModule(L"Analog", 1)->Upgrade();
    EXPECT_TRUE(record.errors.empty());
    EXPECT_EQ(1u, record.loaderStarts);
    EXPECT_EQ(5u, record.erases);
    // Twenty writes of 16 bytes cover the 320 bytes. The 40-byte image below is padded to 48, the
    // next multiple of 16.
    EXPECT_EQ(20u, record.writes);
    EXPECT_EQ(1u, record.restarts);
    EXPECT_EQ(image, record.image);
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Upgrading I/O module s/n: AN0001, addr 4"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Completed upgrade of I/O module s/n: AN0001, addr 4"));
    // The restarted module comes back at its address.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher.event, 10000));
    i2cMgr.Unlisten(watcher, I2C_NEW_DEVICE_ADDRESS);
    EXPECT_EQ(4, i2csim::FindModule(L"Analog", 1)->Address());

    // An image that does not fill its last block: the rest reads as erased flash.
    const std::vector<unsigned char> small(40, 0x11);
    EXPECT_EQ(I2C_OK, i2cMgr.UpgradeDevice(4, const_cast<unsigned char*>(small.data()), 40));
    std::vector<unsigned char> expected(small);
    expected.resize(48, 0xFF);
    EXPECT_EQ(expected, i2csim::FindModule(L"Analog", 1)->Upgrade().image);
}

TEST_F(I2CMgrTest, AnUpgradeThatCannotStartTheLoaderStops) {
    ReportLines lines;
    ASSERT_TRUE(StartBus(1));
    // The 25 NAKs on opcode 36 spoil the loader launch's one send. Nothing further is sent, a
    // failed reboot is also reported, and the loader never starts.
    i2csim::InjectFault(i2csim::Fault::Nak, 25, 4, 36);
    i2csim::ClearTransfers();
    std::vector<unsigned char> image(64, 0x22);
    EXPECT_EQ(I2C_NAK, i2cMgr.UpgradeDevice(4, image.data(), 64));
    EXPECT_EQ(25u, FramesTo(4, 36).size());  // the launch only
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Unable to launch loader while upgrading I/O module s/n: AN0001, addr 4"));
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Unable to reboot I/O module s/n: AN0001, addr 4"));
    EXPECT_EQ(0u, i2csim::FindModule(L"Analog", 1)->Upgrade().loaderStarts);
}

TEST_F(I2CMgrTest, TraceLines) {
    ASSERT_TRUE(StartBus(1));
    ReportLines lines(REPORT_I2C);
    Report.SetSerialDebugFilter(REPORT_I2C | REPORT_ERROR);
    const I2CMSG test(4, 2, 0, nullptr, 0);
    I2CMSG reply;
    // Each thread looks at the filter once a pass: one exchange lets both see it.
    ASSERT_EQ(I2C_OK, i2cMgr.Request(test, 0x40, reply, 5000));
    ASSERT_EQ(I2C_OK, i2cMgr.Request(test, 0x40, reply, 5000));
    unsigned char reg[3] = {'A', 1, 'b'};
    ASSERT_EQ(I2C_OK, i2cMgr.Send(4, 8, reg, 3, 5000));
    i2csim::InjectFault(i2csim::Fault::BusBusy, 1, 4);
    EXPECT_EQ(I2C_BUSBUSY, i2cMgr.Send(4, 8, reg, 3, 5000));
    const auto traced = lines.Texts(REPORT_I2C);
    // Each trace line holds the result, the hex opcode and its name, the length, and the data as
    // text with "." for unprintable bytes. The data bytes follow in hex.
    EXPECT_NE(traced.end(), std::find(traced.begin(), traced.end(), L"Tx OK To=4, Op=0 (TEST), Len=0 \"\""));
    EXPECT_NE(traced.end(), std::find(traced.begin(), traced.end(), L"Rx OK To=4, Op=40 (REPLY-TEST), Len=1 \".\" 00"));
    EXPECT_NE(traced.end(),
              std::find(traced.begin(), traced.end(), L"Tx OK To=4, Op=8 (WRITEREGISTER), Len=3 \"A.b\" 41 01 62"));
    EXPECT_NE(traced.end(),
              std::find(traced.begin(), traced.end(), L"Tx BUSBUSY To=4, Op=8 (WRITEREGISTER), Len=3 \"A.b\" 41 01 62"));
    Report.SetSerialDebugFilter(0);
}

TEST_F(I2CMgrTest, ClearAfterSelftestPowerCyclesTheModules) {
    ASSERT_TRUE(StartBus(1));
    // The first call returns false because requests were not serialised; the second returns true.
    EXPECT_FALSE(i2cMgr.SerializeRequests(true));
    EXPECT_TRUE(i2cMgr.SerializeRequests(true));
    const unsigned ups = i2csim::PowerUps();
    NewDevices watcher;
    i2cMgr.Listen(watcher, I2C_NEW_DEVICE_ADDRESS);
    // Clearing after selftest power-cycles the modules. Module 1 announces again and gets 4 back,
    // and serialised mode is off after the bus reopens.
    i2cMgr.ClearAfterSelftest();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher.event, 10000));
    i2cMgr.Unlisten(watcher, I2C_NEW_DEVICE_ADDRESS);
    EXPECT_EQ(ups + 1, i2csim::PowerUps());
    EXPECT_EQ(4, i2csim::FindModule(L"Analog", 1)->Address());
    EXPECT_FALSE(i2cMgr.SerializeRequests(false));  // reopening the bus ends serialised mode
    const I2CMSG test(4, 2, 0, nullptr, 0);
    I2CMSG reply;
    EXPECT_EQ(I2C_OK, i2cMgr.Request(test, 0x40, reply, 5000));
    // Both power-save calls return false here.
    EXPECT_FALSE(i2cMgr.SetPowerSave(true));
    EXPECT_FALSE(i2cMgr.EnablePowerSave());
}

TEST(I2CMsgQueue, PushPopClear) {
    I2CMSGQUEUE q;
    // Popping an empty queue gives nullptr.
    EXPECT_EQ(nullptr, q.Pop());
    for (unsigned char op = 1; op <= 3; ++op) q.Push(I2CMSG(4, 2, op, nullptr, 0));
    // One wait per message: the event stays set while messages remain.
    for (unsigned char op = 1; op <= 3; ++op) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(q.hEvent, 0));
        I2CMSG* m = q.Pop();
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(op, m->OpCode);
        EXPECT_EQ(nullptr, m->link);
        delete m;
    }
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(q.hEvent, 0));
    q.Push(I2CMSG());
    q.Push(I2CMSG());
    // Clear drops every queued message and resets the event.
    q.Clear();
    EXPECT_EQ(nullptr, q.Pop());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(q.hEvent, 0));
}

}  // namespace
