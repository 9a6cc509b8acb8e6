// The telemetry device, output-list and tag menus through the scripted-key harness: what each
// shows, the edits under the setup's write lock, the device's say before a change, the start
// on leaving, and the events that end every menu above.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/tests/stationlist.h"
#include "frontpanel/tests/terminal_client.h"
#include "frontpanel/editproperty.h"
#include "setup/setup.h"
#include "setupmenus/tests/menuwalk.h"
#include "telemetry/telemetrydevice.h"
#include "telemetry/telemetrymenus.h"
#include "testsupport/vclockrun.h"

using menuwalk::Keys;
using menuwalk::Pick;
using menuwalk::Walk;

namespace {

// Minimal concrete tag for XDevice: it supplies only the setup key and takes everything else from
// TTelemetryTag.
class XTag : public TTelemetryTag {
public:
    XTag(TOutput& output, TTelemetryDevice& device) : TTelemetryTag(output, device, 4) {}
    CString GetSetupTag() override { return L"XTag"; }
};

// Device "X" whose OnPreChangeProperty answers as the test says, counting its starts.
class XDevice : public TTelemetryDevice {
public:
    // Create runs in the constructor and Destroy in the destructor, so each XDevice is set up for
    // its whole lifetime; TearDown stops it first and then destroys it inside
    // testsupport::OnThread.
    XDevice() : TTelemetryDevice(3) { Create(); }
    ~XDevice() override { Destroy(); }
    // The abbreviation and the name differ, and every expected menu text below reads X, so the
    // tests show that the menus are titled from GetName.
    CString GetAbbrev() override { return L"Y"; }
    CString GetName() override { return L"X"; }
    void AddCustomProperties() override {}
    TOutputTag* CreateTag(TOutput& output) override { return new XTag(output, *this); }
    // Scans the output's tags for the one this device provides and returns nullptr if there is
    // none. The static_cast holds because this device's CreateTag only ever makes XTag.
    XTag* TagOf(TOutput& output) {
        for (TOutputTag* t : output.m_OutputTags)
            if (&t->GetProvider() == this) return static_cast<XTag*>(t);
        return nullptr;
    }

    // refuse makes OnPreChangeProperty answer CANCEL without consulting the base class. asked
    // counts every consultation, whether or not it was refused. starts counts OnStart calls so
    // that a test can compare them before and after leaving a menu.
    bool refuse = false;
    int asked = 0;
    std::atomic<int> starts{0};

protected:
    EDisplayEvents OnPreChangeProperty(TProperty& current, TProperty& proposed) override {
        // The count is taken before the answer is chosen, so a refused change still counts as
        // asked once.
        ++asked;
        return refuse ? CANCEL : TTelemetryDevice::OnPreChangeProperty(current, proposed);
    }
    bool OnStart() override {
        ++starts;
        return TTelemetryDevice::OnStart();
    }
};

// No custom properties, so the menu lists only the common entries followed by AlarmData, Select
// outputs and the end item.
class XDeviceMenu : public TTelemetryDeviceMenu {
public:
    using TTelemetryDeviceMenu::TTelemetryDeviceMenu;
    void AddCustomProperties() override {}
};

// Two outputs of a 15-minute measurement on device X on COM3.
class TelemetryMenus : public ::testing::Test {
protected:
    // The device is made before the outputs, so adding each output gives it an XTag that TagOf can
    // find. The assert fails the test if either lookup came back empty. Stage is added first and
    // shows as M1.O1, Flow as M1.O2.
    void SetUp() override {
        TMeasurement& measurement = stationlist::PlaceMeasurement(L"Average");
        measurement.m_Interval = L"00:15:00";
        device = std::make_unique<XDevice>();
        for (const wchar_t* name : {L"Stage", L"Flow"}) {
            auto* output = new TOutput(measurement, name);
            measurement.AddOutput(output);
            (name[0] == L'S' ? stage : flow) = device->TagOf(*output);
        }
        ASSERT_TRUE(stage && flow);
    }
    void TearDown() override {
        // A test that fails part-way leaves Run blocked in a nested menu. Up to four CANCELs
        // unwind it before Finish collects the result.
        if (!panel.Done()) {
            for (int i = 0; i < 4 && !panel.Done(); ++i) panel.Press(CANCEL);
            panel.Finish();
        }
        device->SignalStop();
        testsupport::OnThread([&] {
            device.reset();
            return 0;
        });
        stationlist::ClearMeasurements();
    }
    // Starts the menu on the panel and returns the entries it lists. Close leaves with CANCEL and
    // expects Run to return expected, which is 0 by default.
    std::vector<std::wstring> Open(TDisplayMenu& menu) {
        panel.Start([&] { return menu.Run(); });
        return menuwalk::Entries(panel);
    }
    void Close(unsigned expected = 0) {
        panel.Press(CANCEL);
        EXPECT_EQ(expected, panel.Finish());
    }

    TFrontPanelHarness panel;  // first: it selects the virtual clock
    std::unique_ptr<XDevice> device;
    // Non-owning pointers to the two tags that SetUp found; the fixture never deletes them.
    XTag* stage = nullptr;
    XTag* flow = nullptr;
};

// The entries that every device menu starts with, in the order the menu shows them.
const std::vector<std::wstring> kCommon = {L"Enabled", L"TxInterval", L"TxTime", L"TxRetransmit", L"TxFormat"};

// Stage has 7 values of its own and Flow is All. Picking ASCIIColumn makes NumVals appear below
// TxFormat with the device's 6, and both tags then report 6. The device is asked exactly once, for
// the format change.
TEST_F(TelemetryMenus, NumValsShowsForTheInterleavingFormatsAndTheTagsFollow) {
    stage->TxContent = L"Individual";
    stage->NumVals = 7;
    flow->TxContent = L"All";
    device->NumVals = 6;
    XDeviceMenu menu(*device);
    std::vector<std::wstring> entries = kCommon;
    entries.insert(entries.end(), {L"AlarmData", L"Select outputs", L"End X Menu"});
    EXPECT_EQ(entries, Open(menu));  // Pseudobinary-C: no NumVals
    // The three UPs count back from End X Menu, where Open's listing ends: Select outputs,
    // AlarmData, TxFormat.
    Walk(panel, {{{UP, UP, UP}, L"TxFormat", L"Pseudobinary-C"},
                 {Keys({{SET}, Pick(TTelemetryDevice::siFormats, L"ASCIIColumn")}), L"TxFormat", L"ASCIIColumn"},
                 {{DOWN}, L"NumVals", L"6"},
                 {{DOWN}, L"AlarmData", nullptr}});
    EXPECT_EQ(CString(L"ASCIIColumn"), device->TxFormat.AsCString());
    EXPECT_EQ(1, device->asked);
    EXPECT_EQ(6, stage->GetNumVals());
    EXPECT_EQ(6, flow->GetNumVals());
    Close();
}

// Two ways a format change fails: the device refuses it, or the setup is write-locked. Either way
// the format stays Pseudobinary-C and Stage keeps its 7 values.
TEST_F(TelemetryMenus, ARefusedOrLockedChangeLeavesPropertyAndTags) {
    stage->TxContent = L"Individual";
    stage->NumVals = 7;
    XDeviceMenu menu(*device);
    panel.Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel, L"TxFormat"));
    const auto toAscii = Keys({{SET}, Pick(TTelemetryDevice::siFormats, L"ASCIIColumn")});
    device->refuse = true;
    // After the refusal the cursor is still on TxFormat, which the trip down to AlarmData and back
    // up confirms.
    Walk(panel, {{toAscii, L"TxFormat", L"Pseudobinary-C"}, {{DOWN}, L"AlarmData", nullptr}, {{UP}, L"TxFormat", nullptr}});
    EXPECT_EQ(1, device->asked);
    device->refuse = false;
    // The test thread holds the write lock while the menu tries to write. The Wait lets the
    // failure message come up on the virtual clock before the check, and the lock is released
    // before the property is read.
    ASSERT_TRUE(::Setup.LockWrite(0));
    Walk(panel, {{Keys({toAscii, {menuwalk::Wait(1000)}}), L"Failed to update:", L"Setup is locked"},
                 {{CANCEL}, L"TxFormat", L"Pseudobinary-C"}});
    ::Setup.UnlockWrite();
    EXPECT_EQ(CString(L"Pseudobinary-C"), device->TxFormat.AsCString());
    EXPECT_EQ(7, stage->GetNumVals());
    Close();
}

// The stopped pass runs first. Leaving shows the starting message and the device then reaches
// Standby. In the running pass the start count stays the same and the screen still shows the last
// entry.
TEST_F(TelemetryMenus, LeavingStartsAStoppedDeviceOnly) {
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        if (running) {
            device->SignalStart();
            testsupport::RunUntil([&] { return device->GetState() == L"Standby"; });
        }
        const int starts = device->starts;
        XDeviceMenu menu(*device);
        panel.Start([&] { return menu.Run(); });
        Walk(panel, {{{}, L"Enabled", nullptr}});
        panel.Press(CANCEL);
        EXPECT_EQ(0u, panel.Finish());
        if (running) {
            EXPECT_EQ(starts, device->starts);
            EXPECT_EQ(CString(L"Enabled"), panel.Line(0).Trim());
        } else {
            EXPECT_EQ(CString(L"Starting X"), panel.Line(0).Trim());
            EXPECT_EQ(CString(L"Please wait..."), panel.Line(1).Trim());
            testsupport::RunUntil([&] { return device->GetState() == L"Standby"; });
            EXPECT_TRUE(device->IsRunning());
        }
    }
}

// Exclude shows only TxContent. All and Last add Sequence and TxAlarmMode. Individual adds
// DataInterval and DataTime as well, and NumVals only under Pseudobinary-C. The device format is
// set before CreateMenu because the items depend on it.
TEST_F(TelemetryMenus, TagItemsFollowContentAndFormat) {
    const std::wstring kEnd = L"End X Settings";
    const struct {
        const wchar_t *content, *format;
        std::vector<std::wstring> items;
    } cases[] = {
        {L"Exclude", L"Pseudobinary-C", {L"M1.O1: TxContent", kEnd}},
        {L"All", L"Pseudobinary-C", {L"M1.O1: TxContent", L"M1.O1: Sequence", L"M1.O1: TxAlarmMode", kEnd}},
        {L"Last", L"CSV", {L"M1.O1: TxContent", L"M1.O1: Sequence", L"M1.O1: TxAlarmMode", kEnd}},
        {L"Individual",
         L"Pseudobinary-C",
         {L"M1.O1: TxContent", L"M1.O1: DataInterval", L"M1.O1: DataTime", L"M1.O1: NumVals", L"M1.O1: Sequence",
          L"M1.O1: TxAlarmMode", kEnd}},
        {L"Individual",
         L"Pseudobinary-B",
         {L"M1.O1: TxContent", L"M1.O1: DataInterval", L"M1.O1: DataTime", L"M1.O1: Sequence", L"M1.O1: TxAlarmMode",
          kEnd}},
        {L"Individual",
         L"ASCIIColumn",
         {L"M1.O1: TxContent", L"M1.O1: DataInterval", L"M1.O1: DataTime", L"M1.O1: Sequence", L"M1.O1: TxAlarmMode",
          kEnd}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.content).ToAnsi() + " " + CString(c.format).ToAnsi());
        device->TxFormat = c.format;
        stage->TxContent = c.content;
        // CreateMenu's result is owned by the unique_ptr here. The dynamic_cast checks that it
        // really is a tag menu before it is run.
        std::unique_ptr<TDisplayItem> menu(static_cast<TDisplayItem*>(stage->CreateMenu()));
        auto* tagMenu = dynamic_cast<TTelemetryTagMenu*>(menu.get());
        ASSERT_TRUE(tagMenu);
        EXPECT_EQ(CString(L"X COM3:"), tagMenu->m_strName);
        EXPECT_EQ(CString(L"X Settings"), tagMenu->m_strValue);
        EXPECT_EQ(c.items, Open(*tagMenu));
        Close();
    }
}

// With Individual content and a 30-minute interval of its own, SET on DataInterval first asks
// whether to use the measurement's schedule. Answering SET takes the measurement's 15 minutes
// without opening an editor.
TEST_F(TelemetryMenus, TheScheduleIsTheMeasurementsUnlessIndividual) {
    stage->TxContent = L"Individual";
    stage->DataInterval = L"00:30:00";
    TTelemetryTagMenu menu(*stage);
    panel.Start([&] { return menu.Run(); });
    // SET to the question: the measurement's schedule, no editor.
    Walk(panel, {{{DOWN}, L"M1.O1: DataInterval", L"00:30:00"},
                 {{SET}, L"Set per measurement?", nullptr},
                 {{SET}, L"M1.O1: DataInterval", L"00:15:00"}});
    EXPECT_EQ(CString(L"00:15:00"), stage->DataInterval.AsCString());
    // CANCEL: the editor; a value of its own stays while the content is Individual.
    Walk(panel, {{Keys({{SET, CANCEL}, Pick(g_siIntervals, L"01:00:00")}), L"M1.O1: DataInterval", L"01:00:00"}});
    EXPECT_EQ(CString(L"01:00:00"), stage->DataInterval.AsCString());
    // With All it goes back to the measurement's at once.
    Walk(panel, {{Keys({{UP, SET}, Pick(g_siDataContent, L"All")}), L"M1.O1: TxContent", L"All"},
                 {{DOWN}, L"M1.O1: Sequence", nullptr}});
    EXPECT_EQ(CString(L"00:15:00"), stage->DataInterval.AsCString());
    // A locked setup changes nothing.
    ASSERT_TRUE(::Setup.LockWrite(0));
    // Under the write lock the change to Exclude fails and the content stays All.
    Walk(panel, {{Keys({{UP, SET}, Pick(g_siDataContent, L"Exclude"), {menuwalk::Wait(1000)}}), L"Failed to update:",
                  L"Setup is locked"},
                 {{CANCEL}, L"M1.O1: TxContent", L"All"}});
    ::Setup.UnlockWrite();
    Close();
}

// Select outputs cycles its hint every 4000 ms. SET on an output goes straight to that tag's
// content editor and then on into its tag menu. RIGHT opens the tag menu with nothing edited.
TEST_F(TelemetryMenus, SetOnAnOutputEditsItsContentRightOnlyOpensIt) {
    XDeviceMenu menu(*device);
    panel.Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Select outputs"));
    Walk(panel, {{{}, L"Select outputs", L"RIGHT to select"},
                 {{RIGHT}, L"M1.O1: Stage", L"Exclude"},
                 {{menuwalk::Wait(4000)}, L"M1.O1: Stage", L"SET to change"},
                 {{menuwalk::Wait(4000)}, L"M1.O1: Stage", L"Exclude"},
                 {{menuwalk::Wait(4000)}, L"M1.O1: Stage", L"RIGHT for details"},
                 // SET: the content's editor at once.
                 {{SET}, L"TxContent", L"Exclude"},
                 {Pick(g_siDataContent, L"All"), L"M1.O1: TxContent", L"All"},
                 {{DOWN}, L"M1.O1: Sequence", nullptr},
                 {{CANCEL}, L"M1.O1: Stage", L"All"},
                 // RIGHT: the tag menu, nothing edited.
                 {{DOWN, RIGHT}, L"M1.O2: TxContent", L"Exclude"},
                 {{CANCEL}, L"M1.O2: Flow", L"Exclude"},
                 {{DOWN}, L"End Select outputs", nullptr},
                 {{CANCEL}, L"Select outputs", nullptr}});
    EXPECT_EQ(CString(L"All"), stage->TxContent.AsCString());
    Close();
}

// Three editors are left waiting for the timeout that dorsel reports: the device TxInterval
// editor, the content editor reached from the output list, and the tag's per-measurement question.
// Each time Run returns TIMEOUT rather than 0.
TEST_F(TelemetryMenus, ATimeOutInAnyEditorReachesTheCaller) {
    const DWORD timeout = dorsel.GetTimeout();
    {
        XDeviceMenu menu(*device);
        panel.Start([&] { return menu.Run(); });
        Walk(panel, {{{DOWN, SET}, L"TxInterval", nullptr}});
        panel.Advance(timeout);
        EXPECT_EQ(unsigned(TIMEOUT), panel.Finish());
    }
    {
        XDeviceMenu menu(*device);
        panel.Start([&] { return menu.Run(); });
        ASSERT_TRUE(menuwalk::DownTo(panel, L"Select outputs"));
        Walk(panel, {{{RIGHT, SET}, L"TxContent", nullptr}});
        panel.Advance(timeout);
        EXPECT_EQ(unsigned(TIMEOUT), panel.Finish());
    }
    stage->TxContent = L"Individual";
    TTelemetryTagMenu menu(*stage);
    panel.Start([&] { return menu.Run(); });
    Walk(panel, {{{DOWN, SET}, L"Set per measurement?", nullptr}});
    panel.Advance(timeout);
    EXPECT_EQ(unsigned(TIMEOUT), panel.Finish());
}

TEST_F(TelemetryMenus, ATerminalShowsTheHintsInItsOwnWords) {
    TTerminalClient term(panel);
    term.Send("\x02\x0b");  // the plain two-line view
    // Discards whatever the terminal received before the menu starts, so the later Take holds only
    // the menu's text.
    term.Take();
    XDeviceMenu menu(*device);
    panel.Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Select outputs"));
    panel.Press(RIGHT);
    panel.Advance(4000);
    const std::string text = term.Take();
    EXPECT_NE(std::string::npos, text.find("M1.O1: Stage")) << text;
    // The terminal shows ENTER where the panel shows SET in the same hint.
    EXPECT_NE(std::string::npos, text.find("ENTER to change")) << text;
    // The first CANCEL leaves the output list and the second leaves the device menu.
    panel.Press({CANCEL, CANCEL});
    EXPECT_EQ(0u, panel.Finish());
}

// A device library's own setting, a password, edited masked as every setting of the menu is.
class XPasswordMenu : public TTelemetryDeviceMenu {
public:
    // The property is initialised here, before Run calls AddCustomProperties to add its item.
    explicit XPasswordMenu(TTelemetryDevice& device) : TTelemetryDeviceMenu(device) {
        password.Init(L"secret", L"Password");
    }
    void AddCustomProperties() override {
        auto* item = new TEditProperty(password);
        item->SetMasked(true);
        AddItem(*item);
    }
    TProperty password;
};

// The mask is always eight stars once stored, whatever the length. While typing it shows one star
// per character, as in two for pw. The device is asked once about the library's own setting too.
TEST_F(TelemetryMenus, ADeviceLibrarysPasswordIsEditedMasked) {
    XPasswordMenu menu(*device);
    panel.Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Password"));
    // SET, LEFT, SET leaves an empty value for the text entry that follows.
    Walk(panel, {{{}, L"Password", L"********"},
                 {{SET, LEFT, SET}, L"Password", L""},
                 {{menuwalk::Text(L"pw")}, L"Password", L"**"},
                 {{SET}, L"Password", L"********"}});
    EXPECT_EQ(CString(L"pw"), menu.password.AsCString());
    EXPECT_EQ(1, device->asked);
    Close();
}

// The diagnostic menu takes its title and end text from the device name and port, and it has no
// title line.
TEST_F(TelemetryMenus, TheTestMenuFrame) {
    TTelemetryDiagnosticMenu menu(*device);
    EXPECT_EQ(CString(L"X COM3: Test"), menu.m_strName);
    EXPECT_EQ(CString(L"End X COM3:"), menu.m_strEndText);
    EXPECT_FALSE(menu.m_bTitle);
}

}  // namespace
