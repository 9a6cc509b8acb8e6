// The engine's section of the setup file: measurements, muxes and log records, written in order
// and read in any order; and the current-data texts beside a setup being read.
#include <gtest/gtest.h>

#include <atomic>

#include "enginetest.h"
#include "engine/inputs/input.h"
#include "engine/outputs/logrec.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/output.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"
#include "testsupport/threads.h"

using namespace enginetest;

namespace {

CString Section() {
    CXMLSetup xml;
    EXPECT_TRUE(Engine.WriteSetup(xml));
    return xml.GetOutput();
}

// The section read afresh from text, as the setup framework reads it.
void Reread(const CString& text) {
    Engine.InitSetup();
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    ASSERT_EQ(CString(token.m_strText), L"Engine");
    ASSERT_TRUE(Engine.ReadSetup(xml));
    Engine.AfterReadSetup();
}

// Every type, again and again, with muxes that inputs use and records that outputs join.
void BuildStation(int count) {
    for (CString name : {CString(L"MuxA"), CString(L"MuxB")}) muxMgr.Add(new TMux(name, 3, 2, 3));
    for (const wchar_t* id : {L"Hourly", L"Daily"}) {
        auto* record = new TLogRec();
        record->m_RecordID = id;
        LogRecs.Add(record);
    }
    for (int i = 0; i < count; ++i) {
        auto* m = new TMeasurement(i % 12 == 11 ? CString(L"MyCalc") : CString(TMeasurement::m_szTypes[i % 11]));
        m->m_nIndex = i;
        Measurements.push_back(m);
        m->m_Interval = i % 2 ? L"00:30:00" : L"01:00:00";
        if (m->GetInputCount() > 0 && i % 3 == 0) m->m_Inputs[0]->m_Mux = L"MuxA";
        if (m->GetOutputCount() > 0) m->m_Outputs[0]->AddToLogRecord(i % 2 ? L"Hourly" : L"Daily", L"<name>=<val>");
    }
}

class EngineSection : public ::testing::Test {
protected:
    void TearDown() override { Engine.InitSetup(); }
    ReportLines lines;
};

TEST_F(EngineSection, EmptyEngineWritesTheThreeGroups) {
    EXPECT_EQ(Section(), CString(L"<Engine>\r\n\t<Measurements>\r\n\t</Measurements>\r\n\t<Muxes>\r\n\t</Muxes>\r\n"
                                 L"\t<LogRecords>\r\n\t</LogRecords>\r\n</Engine>\r\n"));
}

// A hundred measurements of every type with muxes and records export and import back equal, in
// any order of the groups; an unknown group is reported and skipped.
TEST_F(EngineSection, HundredMeasurementsReadBackEqual) {
    BuildStation(100);
    TInput& calibrated = *Measurements[6]->m_Inputs[0];
    calibrated.m_dSlope = 2.5;
    calibrated.SaveCalibrationData();
    const CString once = Section();
    const int fields = LogRecs.Get(L"Hourly")->NumFields();
    ASSERT_GT(fields, 20);
    ASSERT_NE(once.Find(L"<Mux\r\n"), -1) << once.Left(200).ToAnsi();

    Reread(once);
    ASSERT_EQ(Measurements.size(), 100u);
    EXPECT_EQ(Section(), once);
    EXPECT_EQ(Measurements[6]->m_Inputs[0]->m_dSlope, 2.5);
    EXPECT_EQ(Measurements[99]->m_nIndex, 99);
    EXPECT_EQ(LogRecs.Get(L"Hourly")->NumFields(), fields);

    // Records first, an unknown group between.
    const int from = once.Find(L"\t<LogRecords>");
    const int to = once.Find(L"</LogRecords>\r\n") + 15;
    CString moved = once.Left(from) + once.Mid(to);
    moved.Replace(L"<Engine>\r\n", L"<Engine>\r\n\t<Alarms>\r\n\t\t<Alarm>\r\n\t\t</Alarm>\r\n\t</Alarms>\r\n" +
                                       once.Mid(from, to - from));
    Reread(moved);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Unexpected engine tag \"Alarms\". Skipping."));
    EXPECT_EQ(Section(), once);
}

TEST_F(EngineSection, CurrentDataLines) {
    EXPECT_EQ(Engine.GetCurData(), CString());
    auto* m = new TMeasurement();
    m->m_nIndex = 0;
    Measurements.push_back(m);
    auto* hidden = new TMeasurement();
    hidden->m_nIndex = 1;
    Measurements.push_back(hidden);
    hidden->m_Outputs[0]->m_IsBXPCurData = false;
    CSensorData r;
    r.m_Value = CString(L"12.5");
    r.m_Units = L"ft";
    r.m_Quality = qualityGood;
    r.m_TimeStamp = TTime(2024, 3, 5, 7, 8, 9, 0);
    m->m_Outputs[0]->SetData(r);
    hidden->m_Outputs[0]->SetData(r);
    EXPECT_EQ(Engine.GetCurData(), CString(L"03/05/2024,07:08:09,M1.O1: Stage,12.5,ft,G\r\n"));
    EXPECT_EQ(GetCurData(), Engine.GetCurData());

    // A setup that stays busy gives no lines rather than a walk over what it deletes.
    UseVirtualClockAt(At(10, 0, 0));
    ASSERT_TRUE(::Setup.LockWrite(0));
    EXPECT_EQ(testsupport::OnThread([] { return Engine.GetCurData(); }), CString());
    EXPECT_EQ(testsupport::OnThread([] { return Engine.GetSensorsData(); }), CString());
    ::Setup.UnlockWrite();
}

// The Modbus servers ask for the current data while the setup is imported again and again.
TEST_F(EngineSection, CurrentDataWhileTheSetupIsReread) {
    ASSERT_TRUE(Engine.OnAppInit());
    BuildStation(24);
    const CString path = L"\\Flash Disk\\engine.ett";
    ASSERT_TRUE(::Setup.Export(path));
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    HANDLE reader = testsupport::Spawn([&] {
        while (!done) {
            const CString cur = GetCurData();
            const CString sensors = GetSensorsData();
            if (!cur.IsEmpty() || !sensors.IsEmpty()) ++calls;
        }
    });
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(::Setup.Import(path));
    done = true;
    WaitForSingleObject(reader, INFINITE);
    CloseHandle(reader);
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(Measurements.size(), 24u);
}

// Every hook stays null until its library sets it, and goes back to null when Basic stops.
TEST_F(EngineSection, HooksAreNullUntilSet) {
    EXPECT_EQ(g_lpfnGetTag, nullptr);
    EXPECT_EQ(g_lpfnSendTime, nullptr);
    EXPECT_EQ(Engine.m_lpfnOnEngineStart, nullptr);
    EXPECT_EQ(Engine.m_lpfnGetErrorString, nullptr);
    Engine.m_lpfnGetErrorString = [](unsigned long) { return CString(L"no such function"); };
    Engine.m_lpfnGetIOLists = [](CString, TStringArray&, TStringArray&) { return false; };
    Engine.ClearHooks();
    EXPECT_EQ(Engine.m_lpfnGetErrorString, nullptr);
    EXPECT_EQ(Engine.m_lpfnGetIOLists, nullptr);
}

}  // namespace
