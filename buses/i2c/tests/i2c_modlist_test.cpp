// The module list against the simulated modules: discovery and naming, reconnection after a
// reset, event handlers, firmware images, channel bookkeeping and the configuration check.
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "base/services/paths.h"
#include "buses/i2c/iomodlist.h"
#include "i2c_bus_helpers.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/board/i2c/i2canalog.h"
#include "platform/board/i2c/i2cdigital.h"
#include "platform/board/i2c/i2cdisplay.h"

namespace {

// Runs f on a platform thread while the virtual clock moves.
template <class F>
bool RunOnWorker(F f, uint64_t ms = 60000) {
    // The worker runs f on its own thread while RunUntil drives the virtual clock; the result is
    // what RunUntil returns for the condition that the worker has finished within ms virtual
    // milliseconds.
    Worker w(f);
    return RunUntil([&] { return w.Done(); }, ms);
}

class ModListTest : public BusTest {
protected:
    // The virtual clock is selected before any bus starts, so every timer the module list uses
    // follows it; a failed selection stops the test before Start.
    void SetUp() override { ASSERT_TRUE(VirtualClock::Select()); }
    void TearDown() override {
        // The module list is shut down on a worker first, while the simulated bus from BusTest
        // still exists, and only then is the bus torn down.
        RunOnWorker([] { IOModList.OnAppExit(); });
        BusTest::TearDown();
    }
    void Start(int analog, int digital, int display) {
        // The three counts give how many simulated analog, digital and display modules are put on
        // the bus; discovery then runs through OnAppInit on a worker so its waits advance with the
        // virtual clock.
        ASSERT_TRUE(StartBus(analog, digital, display));
        ASSERT_TRUE(RunOnWorker([] { IOModList.OnAppInit(); }));
    }
};

// What the event callback heard.
struct Heard {
    // Guards calls, because the callback runs on the module list's thread while the test reads the
    // size and later the entries.
    std::mutex mu;
    std::vector<std::tuple<int, unsigned char, unsigned>> calls;  // user tag, events, module time
    size_t Size() {
        std::lock_guard<std::mutex> g(mu);
        return calls.size();
    }
};
// Shared by every test in the file; only EventsReachTheHandlersOfTheirLines registers OnEvent, so
// only it adds entries.
Heard g_heard;
// Each handler gets the address of its own element, whose value is its channel number, so a
// recorded tag tells which handler fired.
int g_tags[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

// Records the tag behind user together with the event bits and module time, in arrival order.
void OnEvent(unsigned char events, unsigned int moduleTime, void* user) {
    std::lock_guard<std::mutex> g(g_heard.mu);
    g_heard.calls.emplace_back(*static_cast<int*>(user), events, moduleTime);
}

void WriteFile(const wchar_t* path, const std::vector<unsigned char>& bytes) {
    // modeCreate truncates an existing file, so an empty vector leaves a file of zero bytes.
    CFile f(path, CFile::modeCreate | CFile::modeWrite);
    f.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    f.Close();
}

TEST_F(ModListTest, ModulesAreFoundAndNamed) {
    // Module number 0 leaves the second analog module without a number, and the digital module is
    // renumbered to 2; both settings are in place before Start so discovery sees them.
    ASSERT_TRUE(BoardConfig::SetInt(L"Analog 2", L"ModuleNumber", 0));
    ASSERT_TRUE(BoardConfig::SetInt(L"Digital 1", L"ModuleNumber", 2));
    ReportLines lines;
    Start(2, 1, 1);
    ASSERT_EQ(4, IOModList.GetSize());
    EXPECT_EQ(2, IOModList.GetAnalogCount());
    EXPECT_EQ(1, IOModList.GetDigitalCount());
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"I/O Module Add s/n: AN0001-1, addr 4, type: ANALOG IO  5906 00V1.05"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"I/O Module Add s/n: DI0001-2, addr 8, type: DIGITAL IO 5906 00V1.05"));
    // Descriptions follow list order: the numbered analog module, the unnumbered one shown with a
    // question mark, the digital module under its configured number 2, then the display.
    const wchar_t* names[4] = {L"AIO1", L"AIO?", L"DIO2", L"DSP1"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(CString(names[i]), IOModList.GetAt(i).GetDescription()) << i;
    EXPECT_EQ(CString(L"AN0002"), IOModList.GetAt(1).GetSerialNo());
    EXPECT_EQ(CString(L"LDSPLAY IO  5906 00V1.02"), IOModList.GetAt(3).GetTypeString());
    EXPECT_NE(nullptr, IOModList.GetAnalogIO(1));
    EXPECT_NE(nullptr, IOModList.GetDigitalIO(2));
    // No digital module carries number 1 any more, so the lookup by number gives null.
    EXPECT_EQ(nullptr, IOModList.GetDigitalIO(1));
    EXPECT_NE(nullptr, IOModList.GetDisplayIO(1));
    EXPECT_EQ(IOModList.GetAt(2).GetDigitalPtr(), IOModList.GetDigitalIO(2));
    EXPECT_EQ(nullptr, IOModList.GetAt(2).GetAnalogPtr());

    CString text;
    // Module number 0 yields false and the text Unassigned; a real number yields the description
    // plus the channel.
    EXPECT_FALSE(CIOModList::GetIOAddrAsString(IODEVICE_ANALOG, 0, 3, text));
    EXPECT_EQ(CString(L"Unassigned"), text);
    EXPECT_TRUE(CIOModList::GetIOAddrAsString(IODEVICE_DIGITAL, 2, 5, text));
    EXPECT_EQ(CString(L"DIO2 Ch: 5"), text);
    // For an unknown type the number replaces the last question mark, and 0 leaves all four.
    EXPECT_EQ(CString(L"????"), CIOModList::GetDescription(CIODeviceType(7), 0));
    EXPECT_EQ(CString(L"???3"), CIOModList::GetDescription(CIODeviceType(7), 3));

    // A module without a number fails the check until it has one.
    EXPECT_FALSE(IOModList.ValidateConfig());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Warning: Device having serial number AN0002 has no module number assigned. "
                                          L"This may be corrected using Control Panel. "));
    // The new number is written to the simulated module too, and the lookup by number finds it at
    // once.
    ASSERT_TRUE(IOModList.GetAt(1).ChangeModuleNumber(3));
    EXPECT_EQ(3, i2csim::FindAnalog(2)->ModuleNumber());
    EXPECT_NE(nullptr, IOModList.GetAnalogIO(3));
    EXPECT_TRUE(IOModList.ValidateConfig());
    // A channel in use on a module that does not exist.
    IOModList.SetChannelInUse(IODEVICE_DIGITAL, 5, 1);
    // Channel 5 of DIO5 is marked in use although no digital module has number 5, so the check
    // fails with an error naming it.
    EXPECT_FALSE(IOModList.ValidateConfig());
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Error: Setup references IO device DIO5, which doesn't exist. Use Setup and/or "
                                        L"Control Panel to correct the problem. "));
    // Cleared so that the next check fails only for the duplicate.
    IOModList.ClearAllChannelsInUse();
    // Two modules of one kind and number.
    ASSERT_TRUE(IOModList.GetAt(1).ChangeModuleNumber(1));
    // Renumbering the second analog module to 1 gives two modules named AIO1.
    EXPECT_FALSE(IOModList.ValidateConfig());
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Error: More than one IO device named AIO1 exists. Use Control Panel to correct "
                                        L"the problem. "));
}

TEST_F(ModListTest, AModuleThatResetsIsBroughtBack) {
    ReportLines lines;
    Start(1, 1, 1);
    CIOMod* analog = IOModList.GetIOMod(IODEVICE_ANALOG, 1);
    CIOMod* digital = IOModList.GetIOMod(IODEVICE_DIGITAL, 1);
    CIOMod* display = IOModList.GetIOMod(IODEVICE_DISPLAY, 1);
    ASSERT_TRUE(analog && digital && display);
    DigitalIO* dio = digital->GetDigitalPtr();
    dio->SetLineAsOutput(CDigitalChannel(2));
    ASSERT_TRUE(dio->StartRequest());
    ASSERT_TRUE(dio->AuxOnRequest());
    ASSERT_TRUE(RunOnWorker([&] { display->GetDisplayPtr()->DisplayOn(); }));
    double v = 0;
    ASSERT_EQ(I2C_OK, analog->GetAnalogPtr()->SingleVoltageReading(CAnalogChannel(1), v));
    // Counts of messages the simulators received with opcodes 29 and 6, taken before the reset;
    // the later checks expect exactly one more of each.
    const unsigned calReads = i2csim::FindAnalog(1)->Received(29);
    const unsigned displayStops = i2csim::FindDisplay(1)->Received(6);

    // All three simulated modules reset at once, so the digital module stops running until the
    // list restarts it.
    for (const wchar_t* kind : {L"Analog", L"Digital", L"Display"}) i2csim::FindModule(kind, 1)->ResetSelf();
    EXPECT_FALSE(i2csim::FindDigital(1)->Running());
    auto reconnected = [&] {
        int n = 0;
        // rfind at position 0 matches only lines that start with the reconnect prefix.
        for (const auto& l : lines.Texts(REPORT_STATUS)) n += l.rfind(L"I/O Module Reconnect", 0) == 0;
        return n;
    };
    // The display is the last on the bus; its switching off ends the update.
    ASSERT_TRUE(RunUntil([&] { return reconnected() == 3 && i2csim::FindDisplay(1)->Received(6) == displayStops + 1; }, 30000));
    // Lets work that follows the last message finish before the state is checked.
    ASSERT_TRUE(VirtualClock::RunFor(100));

    // Same modules, addresses and numbers; the type read again.
    EXPECT_EQ(3, IOModList.GetSize());
    // The same list entry object is reused on reconnect, not a new one.
    EXPECT_EQ(digital, IOModList.GetIOMod(IODEVICE_DIGITAL, 1));
    EXPECT_EQ(6, digital->GetAddress());
    EXPECT_EQ(6, i2csim::FindDigital(1)->Address());
    EXPECT_EQ(1, digital->GetModuleNumber());
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"I/O Module Reconnect s/n: DI0001-1, addr 6, type: DIGITAL IO 5906 00V1.05"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"I/O Module Reconnect s/n: AN0001-1, addr 4, type: ANALOG IO  5906 00V1.05"));
    // Analog: recalibration; the next reading reads the coefficients again.
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Triggering recal of reconnecting module AIO1."));
    ASSERT_EQ(I2C_OK, analog->GetAnalogPtr()->SingleVoltageReading(CAnalogChannel(1), v));
    EXPECT_EQ(calReads + 1, i2csim::FindAnalog(1)->Received(29));
    // Digital: the whole configuration again, running and aux on.
    EXPECT_EQ(0xFD, i2csim::FindDigital(1)->Config().inputs);
    EXPECT_TRUE(i2csim::FindDigital(1)->Running());
    EXPECT_TRUE(i2csim::FindDigital(1)->AuxOn());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Restarting DIO1, counts may have been lost."));
    // Display: switched off.
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Turning off reconnecting display module LIO1."));
}

TEST_F(ModListTest, EventsReachTheHandlersOfTheirLines) {
    Start(0, 1, 0);
    CIOMod* mod = IOModList.GetIOMod(IODEVICE_DIGITAL, 1);
    ASSERT_NE(nullptr, mod);
    // Four handlers on channels 1 to 4, each tagged with its channel number.
    I2CEVENTHANDLER h1(CDigitalChannel(1), &g_tags[1], OnEvent), h2(CDigitalChannel(2), &g_tags[2], OnEvent),
        h3(CDigitalChannel(3), &g_tags[3], OnEvent), h4(CDigitalChannel(4), &g_tags[4], OnEvent);
    for (I2CEVENTHANDLER* h : {&h1, &h2, &h3, &h4}) mod->SetEventHandler(*h);
    i2csim::DigitalModule* sim = i2csim::FindDigital(1);

    ASSERT_TRUE(sim->RaiseEvent(0x05, 0));
    ASSERT_TRUE(RunUntil([] { return g_heard.Size() >= 2; }));
    ASSERT_TRUE(sim->RaiseEvent(0x02, 0x06));
    ASSERT_TRUE(RunUntil([] { return g_heard.Size() >= 4; }));
    // An alarm the module raises itself, on a line configured for it.
    DigitalIO* dio = mod->GetDigitalPtr();
    dio->ActivateAlarm(CDigitalChannel(4));
    ASSERT_EQ(I2C_OK, dio->Configure(false));
    sim->SetLine(4, true);
    ASSERT_TRUE(RunUntil([] { return g_heard.Size() >= 5; }));
    // A cleared handler hears nothing more.
    mod->ClearEventHandler(h1);
    ASSERT_TRUE(sim->RaiseEvent(0x09, 0));
    ASSERT_TRUE(RunUntil([] { return g_heard.Size() >= 6; }));
    ASSERT_TRUE(VirtualClock::RunFor(100));
    for (I2CEVENTHANDLER* h : {&h2, &h3, &h4}) mod->ClearEventHandler(*h);

    const auto events = sim->Events();
    // The simulator recorded four event messages: the three raised ones and the alarm.
    ASSERT_EQ(4u, events.size());
    std::lock_guard<std::mutex> g(g_heard.mu);
    const std::vector<std::tuple<int, unsigned char>> expected = {{1, 1}, {3, 1}, {2, 3}, {3, 2}, {4, 1}, {4, 1}};
    ASSERT_EQ(expected.size(), g_heard.calls.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::get<0>(expected[i]), std::get<0>(g_heard.calls[i])) << i;
        EXPECT_EQ(std::get<1>(expected[i]), std::get<1>(g_heard.calls[i])) << i;
    }
    // The module time of the message reaches the callback.
    const auto& first = events[0];
    // Bytes 2 to 5 of the first message, least significant first, give the module time passed to
    // the first call.
    EXPECT_EQ(first[2] | (first[3] << 8) | (first[4] << 16) | (unsigned(first[5]) << 24), std::get<2>(g_heard.calls[0]));
}

TEST_F(ModListTest, AnImageUpgradesTheFirstModuleOfItsKind) {
    ReportLines lines;
    std::vector<unsigned char> image(80);
    // 80 distinct byte values, since 7 is odd and i*7 modulo 256 does not repeat below 256, so a
    // misplaced byte would show in the comparison.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
    WriteFile(L"\\Flash Disk\\DIO.ROM", image);
    WriteFile(L"\\Flash Disk\\LCD.ROM", {});  // an empty image is refused
    // Two digital modules and one display; only the first digital module should take DIO.ROM.
    Start(0, 2, 1);
    const auto first = i2csim::FindDigital(1)->Upgrade();
    EXPECT_EQ(1u, first.restarts);
    EXPECT_TRUE(first.errors.empty());
    // The module may hold more than the file, so only the first 80 bytes are compared.
    ASSERT_GE(first.image.size(), image.size());
    EXPECT_EQ(image, std::vector<unsigned char>(first.image.begin(), first.image.begin() + 80));
    // The second digital module never entered its loader.
    EXPECT_EQ(0u, i2csim::FindDigital(2)->Upgrade().loaderStarts);
    // A completed upgrade deletes the image file.
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\DIO.ROM"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Completed upgrade of I/O module s/n: DI0001, addr 4"));
    EXPECT_EQ(2, IOModList.GetDigitalCount());
    // The empty LCD.ROM is refused before any module is touched, so the file stays and the error
    // gives the accepted size range.
    EXPECT_EQ(0u, i2csim::FindDisplay(1)->Upgrade().loaderStarts);
    EXPECT_TRUE(Path::FileExists(L"\\Flash Disk\\LCD.ROM"));
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Upgrade file \\Flash Disk\\LCD.ROM has 0 bytes; an I/O module takes 1 to 131072."));
}

TEST_F(ModListTest, ARefusedUpgradeKeepsTheImageAndIsNotRepeatedBeforeTheNextStart) {
    ReportLines lines;
    WriteFile(L"\\Flash Disk\\DIO.ROM", std::vector<unsigned char>(32, 0x5A));
    // Naks are injected on the upgrade's write steps so every write fails.
    i2csim::InjectFault(i2csim::Fault::Nak, 100000, 4, I2C_OP_UPGRADE, 3);  // every write step
    Start(0, 1, 0);
    const std::wstring failed =
        L"Upgrade of I/O module s/n: DI0001, addr 4 failed; \\Flash Disk\\DIO.ROM is kept and not tried on it again "
        L"before the next start.";
    // The failed upgrade keeps the file, reports once, and leaves the module in the list as a
    // digital module.
    EXPECT_TRUE(Path::FileExists(L"\\Flash Disk\\DIO.ROM"));
    EXPECT_EQ(1, lines.Count(REPORT_ERROR, failed));
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Unable to write byte 0 while upgrading I/O module s/n: DI0001, addr 4"));
    EXPECT_EQ(1u, i2csim::FindDigital(1)->Upgrade().loaderStarts);
    EXPECT_EQ(1, IOModList.GetDigitalCount());
    // The module comes back out of its loader after a reset: reconnected, not tried again.
    i2csim::FindDigital(1)->ResetSelf();
    // After the module leaves its loader it is treated as a reconnecting module; its loader count
    // stays at 1 and no second failure is reported.
    ASSERT_TRUE(RunUntil(
        [&] { return lines.Has(REPORT_STATUS, L"I/O Module Reconnect s/n: DI0001-1, addr 4, type: DIGITAL IO 5906 00V1.05"); },
        30000));
    EXPECT_EQ(1u, i2csim::FindDigital(1)->Upgrade().loaderStarts);
    EXPECT_EQ(1, lines.Count(REPORT_ERROR, failed));
    // The next start tries once more.
    ASSERT_TRUE(RunOnWorker([] { IOModList.OnAppExit(); }));
    // A fresh start clears the memory of the failure, so the upgrade is tried once more and fails
    // again.
    ASSERT_TRUE(RunOnWorker([] { IOModList.OnAppInit(); }));
    EXPECT_EQ(2u, i2csim::FindDigital(1)->Upgrade().loaderStarts);
    EXPECT_EQ(2, lines.Count(REPORT_ERROR, failed));
    EXPECT_TRUE(Path::FileExists(L"\\Flash Disk\\DIO.ROM"));
}

TEST(ModListChannels, BookkeepingAndLists) {
    // A plain test without a bus: channel bookkeeping works on the global list without any modules
    // present.
    CIOModList& list = IOModList;
    // All 16 channels of AIO1 are taken, so the search moves on to module 2.
    for (int ch = 1; ch <= 16; ++ch) list.SetChannelInUse(IODEVICE_ANALOG, 1, ch);
    int number = 0, channel = 0;
    // From number 0 and channel 0 the search yields AIO2 channel 1 and marks it in use.
    list.FindChannel(IODEVICE_ANALOG, number, channel);
    EXPECT_EQ(2, number);
    EXPECT_EQ(1, channel);
    EXPECT_TRUE(list.IsChannelInUse(IODEVICE_ANALOG, 2, 1));
    // The caller's old channel is released when a free one is found.
    list.FindChannel(IODEVICE_ANALOG, number, channel);
    // Passing AIO2 channel 1 back gives channel 2 and frees channel 1.
    EXPECT_EQ(2, channel);
    EXPECT_FALSE(list.IsChannelInUse(IODEVICE_ANALOG, 2, 1));
    // Out of range is ignored; counts do not go below 0.
    list.SetChannelInUse(IODEVICE_DIGITAL, 21, 1);
    // Module 21 and digital channel 9 are ignored rather than marked.
    list.SetChannelInUse(IODEVICE_DIGITAL, 1, 9);
    EXPECT_FALSE(list.IsChannelInUse(IODEVICE_DIGITAL, 21, 1));
    // Clearing a channel whose count is already 0 keeps it at 0, so one Set afterward marks it in
    // use.
    list.ClearChannelInUse(IODEVICE_DIGITAL, 1, 3);
    list.SetChannelInUse(IODEVICE_DIGITAL, 1, 3);
    EXPECT_TRUE(list.IsChannelInUse(IODEVICE_DIGITAL, 1, 3));
    // Lines of DIO1: 3 is the caller's own, 5 is taken by another, 6 twice, 8 excluded.
    list.SetChannelInUse(IODEVICE_DIGITAL, 1, 5);
    list.SetChannelInUse(IODEVICE_DIGITAL, 1, 6);
    list.SetChannelInUse(IODEVICE_DIGITAL, 1, 6);
    TStringArray entries;
    int current = 3;
    list.SetDigitalInputList(entries, 0, 1, 1, current, 8, 0);
    const std::vector<std::wstring> expected = {L"1", L"2", L"3", L"4", L"5 *", L"6 *", L"7", L"8 *"};
    ASSERT_EQ(expected.size(), entries.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(CString(expected[i].c_str()), entries[i]) << i;
    // A current line that is listed free stays unchanged.
    EXPECT_EQ(3, current);
    // Without a current channel the first free one becomes it; another module's own is taken.
    entries.clear();
    current = 0;
    list.SetDigitalInputList(entries, 0, 1, 2, current, 1, 0);
    EXPECT_EQ(CString(L"3 *"), entries[2]);
    EXPECT_EQ(2, current);
    list.ClearAllChannelsInUse();
    // ClearAllChannelsInUse also drops the AIO1 marks made at the start.
    EXPECT_FALSE(list.IsChannelInUse(IODEVICE_ANALOG, 1, 1));
}

}  // namespace
