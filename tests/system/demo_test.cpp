// The demonstration station's setup, loaded in-process by the libraries that read it, as the main
// program loads it at start-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alert/alertmgr.h"
#include "base/services/report.h"
#include "cellular/gprsmgr.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/outputs/alarm.h"
#include "engine/outputs/logrec.h"
#include "engine/outputs/output.h"
#include "iridium/iridiummgr.h"
#include "lan/landevicemgr.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/core/apprunner.h"
#include "modbus/mbmgr.h"
#include "modbus/mbtags.h"
#include "platform/board/boardconfig.h"
#include "platform/files/root.h"
#include "platform/serial/serial.h"
#include "ports/coms.h"
#include "satellite/corvanemgr.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/tagops.h"
#include "setup/setup.h"
#include "setup/tests/helpers.h"
#include "setupmenus/library.h"
#include "setupmenus/modbustag.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

// The libraries that read the setup let go of it, and the measurements go.
void UnloadDemo() {
    // The telemetry devices first, as at shut-down (none is loaded by a test that did not start them).
    ALERTMgr.OnAppExit();
    IridiumMgr.OnAppExit();
    GPRSMgr.OnAppExit();
    CorvaneMgr.OnAppExit();
    ::Setup.OnAppExit();
    Engine.OnAppExit();
    // After the engine, as at shut-down: a start under way ends with the port it is opening.
    Halvet.OnAppExit();
    MBMgr.OnAppExit();
    LANMgr.OnAppExit();
    Pentar.OnAppExit();
    for (TMeasurement* m : Measurements) delete m;
    Measurements.clear();
}

// Every measurement as configured, every line of the load clean: no warning or error, and no
// property, tag or section of the file that the libraries skip.
TEST(DemoStation, SetupLoadsWithoutAWarning) {
    // The setup's Modbus TCP server listens on 502 plus an offset of this test's own.
    ASSERT_GT(testsupport::ChoosePortOffset(502), 0);
    std::string error;
    ASSERT_TRUE(testsupport::MakeDemoStation(StationRoot(), error, testsupport::DemoTelemetry::On)) << error;
    ReportLines lines;
    // The launcher lists the port map's ports for the station, which the port registry finds as
    // the library loads; here the root is made after that.
    for (const CString& name : CommPortNames())
        if (name.Left(3) == L"COM") Coms.AddPort(std::wcstol(name.c_str() + 3, nullptr, 10), L"", nullptr, nullptr);
    ASSERT_TRUE(Pentar.OnAppInit());
    LANMgr.OnAppInit();
    Halvet.OnAppInit();
    MBMgr.OnAppInit();
    // The telemetry devices of the setup, in the main program's order.
    CorvaneMgr.OnAppInit();
    GPRSMgr.OnAppInit();
    IridiumMgr.OnAppInit();
    ALERTMgr.OnAppInit();
    ASSERT_TRUE(Engine.OnAppInit());
    ASSERT_TRUE(::Setup.OnAppInit());

    // No remote communications program runs in this process: the serial ports' start, in the
    // background, cannot tell it the ports or open them.
    const std::vector<std::wstring> noRemote = {L"Unable to inform Remote of port changes",
                                                L"OpenPort(): Failed to open communications port.",
                                                L"Unable to open and start COM"};
    for (const auto& [level, text] : lines.Lines()) {
        bool remote = false;
        for (const std::wstring& r : noRemote) remote |= text.rfind(r, 0) == 0;
        if (remote) continue;
        EXPECT_EQ(0, level & (REPORT_WARNING | REPORT_ERROR | REPORT_FATAL)) << CString(text.c_str()).ToAnsi();
        for (const wchar_t* skipped : {L"Unrecognized", L"Unexpected", L"Skipping", L"Discarding"})
            EXPECT_EQ(std::wstring::npos, text.find(skipped)) << CString(text.c_str()).ToAnsi();
    }

    ASSERT_EQ(5u, Measurements.size());
    const struct {
        const wchar_t* name;
        EMeasTypes type;
        const wchar_t* interval;
        EInputTypes input;
        std::vector<std::wstring> logged;
    } expected[] = {
        {L"Stage", eInstantaneous, L"00:00:05", eInputVoltage, {L"Stage"}},
        {L"WaterTemp", eInstantaneous, L"00:00:10", eInputSDI, {L"WaterTemp"}},
        // LevelCnt and LevelSTD as the fields of the log record Record01.
        {L"Level", eAverage, L"00:01:00", eInputVoltage, {L"LevelAvg", L"LevelMin", L"LevelMax", L"LevelCnt", L"LevelSTD"}},
        // The Basic program's input and processing step (Demo.bas).
        {L"StagePct", eInstantaneous, L"00:00:05", eInputBasicFunction, {L"StagePct"}},
        {L"StageCm", eInstantaneous, L"00:00:10", eInputVoltage, {L"StageCm"}},
    };
    for (size_t i = 0; i < 5; ++i) {
        TMeasurement& m = *Measurements[i];
        SCOPED_TRACE(m.GetFullName().ToAnsi());
        EXPECT_EQ(m.m_MeasName.AsCString(), CString(expected[i].name));
        EXPECT_EQ(m.GetType(), expected[i].type);
        EXPECT_TRUE(m.IsEnabled());
        EXPECT_EQ(m.m_Interval.AsCString(), CString(expected[i].interval));
        ASSERT_EQ(1, m.GetInputCount());
        TInput& input = *m.m_Inputs[0];
        EXPECT_EQ(input.GetType(), expected[i].input);
        std::vector<std::wstring> logged;
        for (TOutput* o : m.m_Outputs)
            if (o->IsLogged()) {
                logged.push_back(o->m_Name.AsCString().GetString());
                EXPECT_EQ(o->GetLogFile(), CString(L"\\Flash Disk\\data.log"));
            }
        EXPECT_EQ(logged, expected[i].logged);
    }
    // The analog inputs read channel 1 of the first analog module, whose value the board gives.
    for (size_t i : {0u, 2u, 4u}) {
        EXPECT_EQ(1, Measurements[i]->m_Inputs[0]->m_Module.AsInteger());
        EXPECT_EQ(1, Measurements[i]->m_Inputs[0]->m_Channel.AsInteger());
    }
    EXPECT_EQ(BoardConfig::GetString(L"Analog 1", L"Channel1"), L"1.234");
    EXPECT_EQ(Measurements[3]->m_Inputs[0]->m_InputType.AsCString(), CString(L"Percent"));
    EXPECT_EQ(Measurements[4]->m_Inputs[0]->m_ProcStep.m_ProcType.AsCString(), CString(L"Centimetres"));
    // Sensor 0, "0M!", its first value.
    TInput& sdi = *Measurements[1]->m_Inputs[0];
    EXPECT_EQ(sdi.m_SDIAddress.AsCString(), CString(L"0"));
    EXPECT_EQ(sdi.m_SDICommand.AsCString(), CString(L"M!"));
    EXPECT_EQ(1, sdi.m_SDIParam.AsInteger());
    // The BXP line COM2, as Remote serves it.
    EXPECT_EQ(connBXP, Halvet.GetComSetup(1).GetConnection());
    EXPECT_EQ(115200, Halvet.GetComSetup(1).BaudRate.AsInteger());
    EXPECT_EQ(CString(L"COM1:115200 BXP2:115200"), Halvet.BuildRemoteConfiguration());
    TMeasurement& average = *Measurements[2];
    EXPECT_EQ(average.m_SampleInterval.AsCString(), CString(L"00:00:05"));
    EXPECT_EQ(average.m_SampleDuration.AsCString(), CString(L"00:01:00"));

    // The telemetry devices, each on its port of the port map, and the LAN device powered.
    CorvaneMgr.LockRead();
    EXPECT_NE(nullptr, CorvaneMgr.Find(6));
    CorvaneMgr.UnlockRead();
    const std::pair<TComsDeviceMgr*, int> devices[] = {{&GPRSMgr, 3}, {&IridiumMgr, 4}, {&ALERTMgr, 7}};
    for (const auto& [mgr, port] : devices) {
        mgr->LockRead();
        EXPECT_NE(nullptr, mgr->Find(port)) << CString(mgr->GetSetupTag()).ToAnsi();
        mgr->UnlockRead();
    }
    EXPECT_EQ(LANMgr.GetDevice().Power.AsCString(), CString(L"On"));
    // The station's "info" text: every device's long status begins a line of its own.
    {
        TAppRunner runner;
        const std::wstring info(static_cast<LPCTSTR>(runner.StatusReport()));
        std::vector<std::wstring> lines;
        for (size_t at = 0; at < info.size();) {
            const size_t end = info.find(L"\r\n", at);
            lines.push_back(info.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at));
            at = end == std::wstring::npos ? info.size() : end + 2;
        }
        const std::string shown = CString(info.c_str()).ToAnsi();
        for (const wchar_t* moniker : {L"GPR3:", L"SMS3:", L"IR4:", L"CV6:", L"AL7:", L"LAN:"}) {
            SCOPED_TRACE(CString(moniker).ToAnsi());
            int starts = 0, inside = 0;
            for (const std::wstring& line : lines) {
                const size_t at = line.find(moniker);
                if (at == 0) ++starts;
                else if (at != std::wstring::npos) ++inside;
            }
            EXPECT_EQ(1, starts) << shown;
            EXPECT_EQ(0, inside) << shown;
        }
    }
    // What the menus show: the log record, the alarm on Stage, and a Modbus tag on every output
    // (the setup menus library's provider, there before the setup was read), Stage's at holding
    // registers 1 and 2 of the Modbus TCP server, WaterTemp's at 3 and 4.
    ASSERT_NE(nullptr, LogRecs.Get(CString(L"Record01")));
    EXPECT_EQ(2, LogRecs.Get(CString(L"Record01"))->NumFields());
    EXPECT_EQ(CString(L"00:01:00"), LogRecs.Get(CString(L"Record01"))->m_Interval.AsCString());
    TOutput& stage = *Measurements[0]->m_Outputs[0];
    ASSERT_EQ(1u, stage.m_Alarms.size());
    EXPECT_EQ(TAlarm::eHiLimit, stage.m_Alarms[0]->GetType());
    EXPECT_NE(nullptr, GetVessaPath());
    for (TMeasurement* m : Measurements)
        for (TOutput* o : m->m_Outputs) {
            TModbusOutputTag* tag = nullptr;
            for (TOutputTag* t : o->m_OutputTags)
                if (!tag) tag = dynamic_cast<TModbusOutputTag*>(t);
            ASSERT_NE(nullptr, tag) << o->GetFullName().ToAnsi();
            if (o == Measurements[1]->m_Outputs[0]) {
                EXPECT_EQ(3, tag->GetRegister());
            }
            if (o == &stage) {
                EXPECT_EQ(1, tag->GetRegister());
                EXPECT_EQ(mbHoldingRegister, tag->GetRegisterType());
                EXPECT_EQ(mbFloat, tag->GetValueType());
            }
        }

    UnloadDemo();
}

// The station protocol library, loaded with the station's libraries, gives the engine its GetTag
// hook: a GetTag input on the demonstration station reads the Stage output's current value.
TEST(DemoStation, AGetTagInputReadsAStationTagThroughTheProtocolLibrary) {
    ASSERT_GT(testsupport::ChoosePortOffset(502), 0);
    std::string error;
    ASSERT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
    ASSERT_TRUE(Pentar.OnAppInit());
    MBMgr.OnAppInit();
    ASSERT_TRUE(Engine.OnAppInit());
    ASSERT_TRUE(::Setup.OnAppInit());
    EXPECT_EQ(g_lpfnGetTag, &TTagOps::GetTag);
    EXPECT_EQ(g_lpfnSendTime, &TTagOps::SendTime);

    ASSERT_EQ(5u, Measurements.size());
    TOutput* stage = nullptr;
    for (TOutput* o : Measurements[0]->m_Outputs)
        if (o->m_Name.AsCString() == CString(L"Stage")) stage = o;
    ASSERT_TRUE(stage);
    CSensorData reading;
    reading.m_Value = 2.375;
    reading.m_Quality = 0;
    reading.m_TimeStamp = TTime::GetCurrentTime();
    stage->SetData(reading);

    auto* m = new TMeasurement(L"Instantaneous");
    for (TInput* i : m->m_Inputs) delete i;
    m->m_Inputs.clear();
    m->m_nIndex = static_cast<int>(Measurements.size());
    Measurements.push_back(m);
    auto* in = new TInput(*m, L"GetTag", L"");
    m->m_Inputs.push_back(in);
    in->m_DevicePort = L"None";
    in->m_TagName = L"Stage";
    in->Execute(TTime::GetCurrentTime(), false, false);
    const CSensorData got = in->GetData();
    EXPECT_DOUBLE_EQ(2.375, got.m_Value.AsDouble());
    EXPECT_EQ(0, got.m_Quality);

    UnloadDemo();
}

}  // namespace
