// The simulated I2C bus: announcement and addressing, the commands every module knows, faults
// per transfer, lines held low, module memory and firmware upgrades.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "i2c_helpers.h"
#include "platform/kernel/clock.h"
#include "platform/board/i2c/i2canalog.h"
#include "platform/files/root.h"
#include "platform/board/i2c/simsignal.h"
#include "platform/kernel/vclock.h"

using i2csim::Message;

namespace {

TEST(I2CSim, FramesAreCheckedAndLaidOut) {
    Message m;
    m.to = 4;
    m.retries = 25;
    m.opcode = 3;
    m.from = 2;
    // A frame without data is 10 bytes: to, retries, two length bytes, opcode, from, a two-byte
    // checksum, and the given trailer word stored low byte first.
    const std::vector<BYTE> f = i2csim::BuildFrame(m, 0xBEEF);
    ASSERT_EQ(10u, f.size());
    WORD sum = 0;
    // The checksum is the two's complement of the 16-bit sum of the first six bytes. Here
    // 4+25+0+0+3+2 = 34, so bytes 6 and 7 hold 0xFFDE and the total wraps to 0.
    for (size_t i = 0; i < 6; ++i) sum = WORD(sum + f[i]);
    EXPECT_EQ(0, WORD(sum + (f[6] | (f[7] << 8))));
    EXPECT_EQ(0xEF, f[8]);
    EXPECT_EQ(0xBE, f[9]);
    Message back;
    bool ok = false;
    // ParseFrame's result tells whether the frame is well formed; ok tells separately whether the
    // checksum holds. A flipped checksum bit therefore still parses.
    ASSERT_TRUE(i2csim::ParseFrame(f.data(), f.size(), back, ok));
    EXPECT_TRUE(ok);
    std::vector<BYTE> bad = f;
    bad[6] ^= 1;
    ASSERT_TRUE(i2csim::ParseFrame(bad.data(), bad.size(), back, ok));
    EXPECT_FALSE(ok);
    // Length bytes beyond the frame, or beyond 250, are malformed.
    std::vector<BYTE> longer = f;
    // A length of 4 claims data bytes that the 10-byte frame lacks.
    longer[2] = 4;
    EXPECT_FALSE(i2csim::ParseFrame(longer.data(), longer.size(), back, ok));
    // 251 is over the limit even with 300 bytes present.
    longer[2] = 251;
    longer.resize(300);
    EXPECT_FALSE(i2csim::ParseFrame(longer.data(), longer.size(), back, ok));
}

TEST(I2CSim, ModulesAnnounceAfterPowerUpAndTakeAnAddress) {
    // Two analog modules and no others. Nothing is queued until the power is on.
    LoggerSide bus(2);
    EXPECT_TRUE(bus.ReadAll().empty());  // no power, no module
    bus.Power(true);
    const auto announced = bus.ReadAll();
    ASSERT_EQ(2u, announced.size());
    for (int i = 0; i < 2; ++i) {
        const Message& a = announced[i];
        EXPECT_EQ(i2csim::OP_ANNOUNCE, a.opcode);
        // Announcements go from 254 to the logger's address 2, carrying six serial characters and
        // the module number.
        EXPECT_EQ(254, a.from);
        EXPECT_EQ(2, a.to);
        ASSERT_EQ(7u, a.data.size());
        EXPECT_EQ(i2csim::FindModule(L"Analog", i + 1)->Serial(), std::string(a.data.begin(), a.data.begin() + 6));
        EXPECT_EQ(i + 1, a.data[6]);  // module number defaults to the index
    }
    EXPECT_EQ("AN0001", std::string(announced[0].data.begin(), announced[0].data.begin() + 6));

    // CHANGEADDRESS is for the module whose serial number it carries.
    std::vector<BYTE> change(announced[1].data.begin(), announced[1].data.end());
    change.push_back(8);
    EXPECT_EQ(0u, bus.Send(254, i2csim::OP_CHANGEADDRESS, change));
    EXPECT_EQ(8, i2csim::FindModule(L"Analog", 2)->Address());
    EXPECT_EQ(254, i2csim::FindModule(L"Analog", 1)->Address());

    // READTYPE at the new address; an address nobody holds is not acknowledged.
    EXPECT_EQ(0u, bus.Send(8, i2csim::OP_READTYPE));
    Message r;
    ASSERT_TRUE(bus.Read(r));
    EXPECT_EQ(i2csim::OP_READTYPE | 0x40, r.opcode);
    EXPECT_EQ(8, r.from);
    ASSERT_EQ(30u, r.data.size());
    // The reply is 30 bytes. The type text ends at a zero byte within them, where the std::string
    // built from the pointer stops.
    EXPECT_EQ("ANALOG IO  5906 00V1.05", std::string(reinterpret_cast<const char*>(r.data.data())));
    EXPECT_EQ('1', r.data[19]);
    // No module holds address 10, so the transfer is NAKed.
    EXPECT_EQ(board::I2C_RESULT_NAK, bus.Send(10, i2csim::OP_READTYPE));
}

TEST(I2CSim, CommonCommands) {
    // Board configuration overrides the serial, type text and test result before the port opens.
    ASSERT_TRUE(BoardConfig::Set(L"Analog 1", L"Serial", L"XY1234"));
    ASSERT_TRUE(BoardConfig::Set(L"Analog 1", L"Type", L"ANALOG IO  5906 00V2.01"));
    ASSERT_TRUE(BoardConfig::SetInt(L"Analog 1", L"TestResult", 7));
    LoggerSide bus;
    ASSERT_EQ(std::vector<BYTE>{4}, bus.PowerAndAddress());
    i2csim::Module* mod = i2csim::FindModule(L"Analog", 1);
    struct Case {
        BYTE opcode;
        std::vector<BYTE> data;
        std::vector<BYTE> reply;  // empty: none expected
    };
    // The cases run in order against one module. READREGISTER reads back what WRITEREGISTER just
    // stored in register 9. SENDUNITID answers the serial, then module number 1 and a zero byte.
    const std::vector<Case> cases = {
        {i2csim::OP_TEST, {}, {7}},
        {i2csim::OP_SENDUNITID, {}, {'X', 'Y', '1', '2', '3', '4', 1, 0}},
        {i2csim::OP_WRITEREGISTER, {9, 0x5A, 0}, {}},
        {i2csim::OP_READREGISTER, {9}, {0x5A}},
        {i2csim::OP_RUN, {}, {}},
        {i2csim::OP_AUXON, {}, {}},
        {i2csim::OP_SW5ON, {}, {}},
        {i2csim::OP_CLEARSTATUS, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.opcode));
        ASSERT_EQ(0u, bus.Send(4, c.opcode, c.data));
        const auto got = bus.ReadAll();
        if (c.reply.empty()) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(c.opcode | 0x40, got[0].opcode);
            EXPECT_EQ(c.reply, got[0].data);
        }
    }
    EXPECT_TRUE(mod->Running());
    EXPECT_TRUE(mod->AuxOn());
    EXPECT_TRUE(mod->Sw5On());
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_STOP));
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_AUXOFF));
    EXPECT_FALSE(mod->Running());
    EXPECT_FALSE(mod->AuxOn());
    // Switching aux off also clears the time it was switched on.
    EXPECT_EQ(0u, mod->AuxOnSince());

    // The module sends to the destination it is given.
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_CHANGEDESTINATIONADDRESS, {6}));
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_TEST));
    Message r;
    ASSERT_TRUE(bus.Read(r));
    EXPECT_EQ(6, r.to);

    // RESET: the module forgets its address and announces again.
    const unsigned before = mod->Announcements();
    // RESET returns the module to 254 with SW5 off. It announces once more, and address 4 no
    // longer answers.
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_RESET));
    EXPECT_EQ(254, mod->Address());
    EXPECT_FALSE(mod->Sw5On());
    ASSERT_TRUE(bus.Read(r));
    EXPECT_EQ(i2csim::OP_ANNOUNCE, r.opcode);
    EXPECT_EQ(before + 1, mod->Announcements());
    EXPECT_EQ(board::I2C_RESULT_NAK, bus.Send(4, i2csim::OP_TEST));
}

TEST(I2CSim, OnTimesCountFromTheFirstSwitchOn) {
    ASSERT_TRUE(VirtualClock::Select());
    LoggerSide bus;
    bus.PowerAndAddress();
    i2csim::Module* mod = i2csim::FindModule(L"Analog", 1);
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_AUXON));
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_SW5ON));
    // Both switch-ons happen at the same virtual tick, taken here.
    const uint64_t on = GetTickCount64();
    ASSERT_TRUE(VirtualClock::RunFor(100));
    // A second AUXON while aux is already on keeps the first time. Only an off then an on restarts
    // it, as SW5 shows 100 ms later.
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_AUXON));
    EXPECT_EQ(on, mod->AuxOnSince());
    EXPECT_EQ(on, mod->Sw5OnSince());
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_SW5OFF));
    EXPECT_FALSE(mod->Sw5On());
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_SW5ON));
    EXPECT_EQ(on + 100, mod->Sw5OnSince());
}

TEST(I2CSim, ModuleNumberIsKeptInModuleMemory) {
    LoggerSide bus;
    bus.PowerAndAddress();
    // WRITEMODULENO answers like SENDUNITID but with the new number, and the i2c-memory file under
    // the state folder must exist afterwards.
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_WRITEMODULENO, {3}));
    Message r;
    ASSERT_TRUE(bus.Read(r));
    EXPECT_EQ(std::vector<BYTE>({'A', 'N', '0', '0', '0', '1', 3, 0}), r.data);
    struct stat st;
    EXPECT_EQ(0, ::stat((StatePath("sim/") + "i2c-memory").c_str(), &st));
    // After a power cycle the module announces with the number written.
    bus.Power(false);
    bus.Power(true);
    ASSERT_TRUE(bus.Read(r));
    EXPECT_EQ(i2csim::OP_ANNOUNCE, r.opcode);
    EXPECT_EQ(3, r.data[6]);
    EXPECT_EQ(2u, i2csim::PowerUps());
}

TEST(I2CSim, FaultsPerTransfer) {
    LoggerSide bus;
    bus.PowerAndAddress();
    struct Case {
        i2csim::Fault fault;
        DWORD code;
    };
    // Each fault is paired with the code Send returns for it. A fault affects one transfer only:
    // no reply is queued for that one, and the next TEST is answered.
    for (const Case& c : {Case{i2csim::Fault::Nak, 1}, Case{i2csim::Fault::BusBusy, 10}, Case{i2csim::Fault::Timeout, 2},
                          Case{i2csim::Fault::Checksum, 8}}) {
        i2csim::InjectFault(c.fault);
        EXPECT_EQ(c.code, bus.Send(4, i2csim::OP_TEST));
        EXPECT_TRUE(bus.ReadAll().empty());
        EXPECT_EQ(0u, bus.Send(4, i2csim::OP_TEST));  // once only
        EXPECT_EQ(1u, bus.ReadAll().size());
    }
    // By address and opcode, and for a count of transfers.
    i2csim::InjectFault(i2csim::Fault::Nak, 2, 4, i2csim::OP_READTYPE);
    EXPECT_EQ(0u, bus.Send(4, i2csim::OP_TEST));
    EXPECT_EQ(1u, bus.Send(4, i2csim::OP_READTYPE));
    EXPECT_EQ(1u, bus.Send(4, i2csim::OP_READTYPE));
    EXPECT_EQ(0u, bus.Send(4, i2csim::OP_READTYPE));
    // Drains the replies to the TEST and to the accepted READTYPE.
    bus.ReadAll();
    // No reply: the module takes the command and answers nothing.
    i2csim::InjectFault(i2csim::Fault::NoReply);
    EXPECT_EQ(0u, bus.Send(4, i2csim::OP_TEST));
    EXPECT_TRUE(bus.ReadAll().empty());
    // A frame whose checksum is wrong is refused by the module.
    std::vector<BYTE> f = i2csim::BuildFrame(Message{4, 25, 0, 2, {}});
    // Inverting the checksum's low byte stops the sum from wrapping to zero. The module refuses
    // the frame with 8, the same code the Checksum fault gives.
    f[6] ^= 0xFF;
    EXPECT_EQ(8u, board::WriteI2CMessage(bus.h, f.data()));
    // Every frame is recorded with its answer.
    const auto t = i2csim::Transfers();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(8u, t.back().result);
    EXPECT_EQ(f, t.back().frame);
}

TEST(I2CSim, LinesHeldLowShowInTheCpldAndClearWithPower) {
    LoggerSide bus;
    bus.PowerAndAddress();
    // Bits 0x40 and 0x80 of the CPLD extra register show which lines are held.
    EXPECT_EQ(0u, board::ReadRegister32(board::kCpldExtraRegister) & 0xC0);
    i2csim::HoldLines(false, true);
    EXPECT_EQ(0x80u, board::ReadRegister32(board::kCpldExtraRegister) & 0xC0);
    // With 0x80 held, Send returns 10, the BusBusy code; with 0x40 held, it returns 2, the Timeout
    // code.
    EXPECT_EQ(10u, bus.Send(4, i2csim::OP_TEST));
    i2csim::HoldLines(true, false);
    EXPECT_EQ(0x40u, board::ReadRegister32(board::kCpldExtraRegister) & 0xC0);
    EXPECT_EQ(2u, bus.Send(4, i2csim::OP_TEST));
    // Switching the bus power off frees the lines; the modules start again from 254.
    bus.Power(false);
    EXPECT_EQ(0u, board::ReadRegister32(board::kCpldExtraRegister) & 0xC0);
    bus.Power(true);
    Message a;
    ASSERT_TRUE(bus.Read(a));
    EXPECT_EQ(i2csim::OP_ANNOUNCE, a.opcode);
    // Lines held through the board configuration stay held.
    ASSERT_TRUE(BoardConfig::SetInt(L"Faults", L"I2CClockLow", 1));
    bus.Power(false);
    bus.Power(true);
    EXPECT_EQ(0x40u, i2csim::HeldLines());
    EXPECT_EQ(2u, bus.Send(254, i2csim::OP_TEST));
}

TEST(I2CSim, FirmwareUpgradeIsVerified) {
    LoggerSide bus;
    bus.PowerAndAddress();
    std::vector<BYTE> image(200);
    // A 200-byte patterned image, so a misplaced byte shows in the comparison.
    for (size_t i = 0; i < image.size(); ++i) image[i] = BYTE(i * 7 + 3);
    // Sub-command 1 starts the loader, 4 erases, 3 writes and 2 restarts. Addresses are half the
    // byte offset, sent low byte first.
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_UPGRADE, {1}));
    // Erases every 64 bytes, at offsets 0, 64, 128 and 192, hence 4 erases.
    for (size_t i = 0; i < image.size(); i += 64)
        ASSERT_EQ(0u, bus.Send(4, i2csim::OP_UPGRADE, {4, BYTE((i / 2) & 0xFF), BYTE((i / 2) >> 8)}));
    // 16-byte writes: twelve full ones and a last one of 8 bytes, 13 in all.
    for (size_t i = 0; i < image.size(); i += 16) {
        std::vector<BYTE> d = {3, BYTE((i / 2) & 0xFF), BYTE((i / 2) >> 8)};
        for (size_t k = i; k < std::min(i + 16, image.size()); ++k) d.push_back(image[k]);
        ASSERT_EQ(0u, bus.Send(4, i2csim::OP_UPGRADE, d));
    }
    // The loader takes nothing but upgrade commands.
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_TEST));
    EXPECT_TRUE(bus.ReadAll().empty());
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_UPGRADE, {2}));
    const auto u = i2csim::FindModule(L"Analog", 1)->Upgrade();
    EXPECT_TRUE(u.errors.empty());
    EXPECT_EQ(1u, u.loaderStarts);
    EXPECT_EQ(4u, u.erases);
    EXPECT_EQ(13u, u.writes);
    EXPECT_EQ(1u, u.restarts);
    EXPECT_EQ(image, u.image);
    // The restarted module announces again.
    Message a;
    ASSERT_TRUE(bus.Read(a));
    EXPECT_EQ(i2csim::OP_ANNOUNCE, a.opcode);
    // The restarted module is back at 254, so it needs address 4 again.
    a.data.push_back(4);
    ASSERT_EQ(0u, bus.Send(254, i2csim::OP_CHANGEADDRESS, a.data));

    // Writing without erasing, or outside the loader, is an error the module records.
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_UPGRADE, {3, 0, 0, 1, 2}));
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_UPGRADE, {1}));
    ASSERT_EQ(0u, bus.Send(4, i2csim::OP_UPGRADE, {3, 0, 0, 1, 2}));
    const auto bad = i2csim::FindModule(L"Analog", 1)->Upgrade();
    ASSERT_EQ(2u, bad.errors.size());
    EXPECT_EQ("write outside the loader", bad.errors[0]);
    EXPECT_EQ("write over unerased flash at 0", bad.errors[1]);
}

TEST(I2CSim, AnnouncementAfterADelay) {
    ASSERT_TRUE(VirtualClock::Select());
    // Announcements wait 300 ms of virtual time after power-on: none at 299, one at 300.
    ASSERT_TRUE(BoardConfig::SetInt(L"I2C", L"AnnounceDelay", 300));
    LoggerSide bus;
    bus.Power(true);
    EXPECT_TRUE(bus.ReadAll().empty());
    ASSERT_TRUE(VirtualClock::RunFor(299));
    EXPECT_TRUE(bus.ReadAll().empty());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    EXPECT_EQ(1u, bus.ReadAll().size());
    // A power cycle loses what was waiting.
    bus.Power(false);
    bus.Power(true);
    bus.Power(false);
    ASSERT_TRUE(VirtualClock::RunFor(400));
    EXPECT_TRUE(bus.ReadAll().empty());
}

TEST(I2CSim, Signals) {
    struct Case {
        const wchar_t* text;
        bool ok;
        uint64_t tick;
        double value;
    };
    // Accepted forms are a bare number, constant, ramp start end period, and sine offset amplitude
    // period, with periods in ms; RAMP in capitals parses too. Ramps repeat, so tick 1250 gives
    // the same 1.25 as tick 250. Sine 1 2 400 is 3 a quarter period in and -1 at three quarters.
    const Case cases[] = {
        {L"1.25", true, 0, 1.25},
        {L"constant -2", true, 5000, -2.0},
        {L"ramp 0 5 1000", true, 250, 1.25},
        {L"ramp 0 5 1000", true, 1250, 1.25},
        {L"RAMP 1 -1 100", true, 50, 0.0},
        {L"sine 1 2 400", true, 100, 3.0},
        {L"sine 1 2 400", true, 300, -1.0},
        {L"ramp 0 5 0", false, 0, 0},
        {L"sine 1 2", false, 0, 0},
        {L"square 0 1 10", false, 0, 0},
        {L"1.2.3", false, 0, 0},
        {L"", false, 0, 0},
    };
    for (const Case& c : cases) {
        // The wide text is narrowed one character at a time for the trace, which holds for these
        // ASCII cases.
        SCOPED_TRACE(testing::Message() << std::string(c.text, c.text + wcslen(c.text)));
        SimSignal s;
        EXPECT_EQ(c.ok, s.Parse(c.text));
        if (c.ok) {
            // Only signals that parsed are sampled; a failed Parse is checked by its result alone.
            EXPECT_NEAR(c.value, s.At(c.tick), 1e-9);
        }
    }
}

}  // namespace
