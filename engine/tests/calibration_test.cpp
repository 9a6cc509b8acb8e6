// Calibration applied to readings, the DiffResistance computations, and the store by id.
#include <gtest/gtest.h>

#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "inputtest.h"
#include "platform/files/registry.h"
#include "setup/tests/helpers.h"

namespace {

using inputtest::CalKeyExists;

CSensorData Reading(const TValue& v) {
    CSensorData r;
    r.m_Value = v;
    return r;
}

TEST(Calibration, SlopeAndOffsetOnNumbersOnly) {
    ReportLines lines;
    TMeasurement m;
    m.m_nIndex = 0;
    TInput& in = *m.m_Inputs[0];
    in.m_dSlope = 1.5;
    in.m_dOffset = -1.0;
    CSensorData r = Reading(TValue(2.0));
    in.ApplyCalibration(r);
    EXPECT_DOUBLE_EQ(r.m_Value.AsDouble(), 2.0);
    CSensorData i = Reading(TValue(4));
    in.ApplyCalibration(i);
    EXPECT_DOUBLE_EQ(i.m_Value.AsDouble(), 5.0);
    EXPECT_TRUE(lines.Contains(L"M1.I1: before cal: 4"));
    CSensorData t = Reading(TValue(L"OPEN"));
    in.ApplyCalibration(t);
    EXPECT_EQ(CString(t.m_Value.AsCString()), L"OPEN");

    // The input's own final reading.
    in.SetData(Reading(TValue(3.0)));
    in.ApplyCalibration();
    EXPECT_DOUBLE_EQ(in.GetData().m_Value.AsDouble(), 3.5);
}

// The two inputs of a 4-wire DiffResistance measurement: their adjustments, not slope and offset;
// a 5-wire one takes slope and offset.
TEST(Calibration, FourWireDiffResistance) {
    ReportLines lines;
    TMeasurement m(L"DiffResistance");
    m.m_nIndex = 0;
    TInput& rt = *m.m_Inputs[0];
    TInput& z = *m.m_Inputs[1];
    for (TInput* in : {&rt, &z}) {
        in->m_dVSingle = 5.0;
        in->m_dVDiff = 1.0;
        in->m_dVDiffNext = 0.5;
        in->m_dIr1r2 = 0.01;
        in->m_dSlope = 10.0;
    }
    // z = 5 - 2 = 3, f = 1.
    struct Case {
        TInput* input;
        double adjustment;
        double expected;
    };
    const Case cases[] = {
        {&rt, 0.00005, 7.0},
        {&rt, 0.0001, 3.0 / 0.01 - 0.0001},
        {&z, 0.00005, 7.0},
        {&z, 0.25, (3.0 - 1.0 - 2 * 0.01 * 0.25) / 4.0},
    };
    for (const Case& c : cases) {
        (c.input == &rt ? c.input->m_dRtAdj : c.input->m_dR1Adj) = c.adjustment;
        CSensorData r = Reading(TValue(7.0));
        c.input->ApplyCalibration(r);
        EXPECT_DOUBLE_EQ(r.m_Value.AsDouble(), c.expected) << c.adjustment;
    }

    rt.m_dIr1r2 = 0.0;
    z.m_dVSingle = 1.0;  // z + f = 0
    CSensorData r = Reading(TValue(7.0));
    rt.ApplyCalibration(r);
    EXPECT_DOUBLE_EQ(r.m_Value.AsDouble(), 7.0);
    z.ApplyCalibration(r);
    EXPECT_DOUBLE_EQ(r.m_Value.AsDouble(), 7.0);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1.I1: Rt: div by zero during cal; Rt remains uncalibrated"));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1.I2: Z: div by zero during cal; Z remains uncalibrated"));

    m.m_DiffResType = L"5-wire";
    CSensorData five = Reading(TValue(7.0));
    z.ApplyCalibration(five);
    EXPECT_DOUBLE_EQ(five.m_Value.AsDouble(), 70.0);
}

TEST(Calibration, DiffResistanceComputations) {
    ReportLines lines;
    TMeasurement m(L"DiffResistance");
    m.m_nIndex = 0;
    TInput& in = *m.m_Inputs[1];
    in.m_dVSingle = 5.0;
    in.m_dVDiff = 1.0;
    in.m_dVDiffNext = 0.5;
    in.m_dIr1r2 = 0.01;
    // The adjustment makes the Z formula give the true value.
    const double adj = in.CalculateR1Adj(0.4);
    in.m_dR1Adj = adj;
    CSensorData r = Reading(TValue(0.0));
    in.ApplyCalibration(r);
    EXPECT_NEAR(r.m_Value.AsDouble(), 0.4, 1e-12);

    EXPECT_TRUE(in.ValidateDiffResistanceCal(0.5));
    EXPECT_TRUE(in.ValidateDiffResistanceCal(3.0));  // 1.0 / 0.01 = 100 > 3
    in.m_dVDiff = 0.02;                               // 2 < 3
    EXPECT_FALSE(in.ValidateDiffResistanceCal(3.0));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1.I2: Z: DR cal value fails limit test, 3.000000"));
    in.m_dVDiff = 0.04;  // 4 > 3
    EXPECT_TRUE(in.ValidateDiffResistanceCal(3.0));
    in.m_dIr1r2 = 0.0;
    EXPECT_TRUE(in.ValidateDiffResistanceCal(0.5));
    EXPECT_FALSE(in.ValidateDiffResistanceCal(3.0));
    EXPECT_EQ(in.CalculateR1Adj(0.4), 0.0);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1.I2: Z: div by zero, Ir1r2=0.000000"));
}

// Saved, restored on a fresh input, removed; an id that is not one key name is never used.
TEST(Calibration, StoreByValidIdsOnly) {
    ReportLines lines;
    TMeasurement m;
    TInput& in = *m.m_Inputs[0];
    in.m_dSlope = 1.25;
    in.m_dOffset = -0.5;
    in.m_dRtAdj = 0.001;
    in.m_dR1Adj = 0.002;
    in.SaveCalibrationData();
    const CString id = in.m_CalID.AsCString();
    ASSERT_FALSE(id.IsEmpty());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, (L"Created cal ID " + id).c_str()));
    TInput fresh(m, L"Voltage", L"");
    fresh.m_CalID = id;
    fresh.RestoreCalibrationData();
    EXPECT_EQ(fresh.m_dSlope, 1.25);
    EXPECT_EQ(fresh.m_dOffset, -0.5);
    EXPECT_EQ(fresh.m_dRtAdj, 0.001);
    EXPECT_EQ(fresh.m_dR1Adj, 0.002);

    // Removing with an empty id touches no key, and resets the values.
    const std::string before = RegistryExportText();
    TInput none(m, L"Voltage", L"");
    none.m_dSlope = 3.0;
    none.RemoveCalibrationData();
    EXPECT_EQ(RegistryExportText(), before);
    EXPECT_EQ(none.m_dSlope, 1.0);

    // An id from a file that reaches past its own key: nothing read, deleted or written there.
    HKEY parent = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"System\\Brenik\\Calibration\\A\\B", 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &parent, nullptr),
              0);
    RegCloseKey(parent);
    TInput bad(m, L"Voltage", L"");
    bad.m_CalID = L"A\\B";
    bad.RestoreCalibrationData();
    bad.RemoveCalibrationData();
    EXPECT_TRUE(CalKeyExists(L"A\\B"));
    bad.SaveCalibrationData();
    EXPECT_NE(CString(bad.m_CalID.AsCString()), L"A\\B");
    EXPECT_TRUE(TInput::IsValidCalID(bad.m_CalID.AsCString()));
    EXPECT_TRUE(CalKeyExists(bad.m_CalID.AsCString()));
}

// A copy takes a calibration only from a source with an id of its own, and then gets a new id.
TEST(Calibration, CopiesTakeCalibrationOnlyWithAnId) {
    TMeasurement m;
    TInput& source = *m.m_Inputs[0];
    source.m_dSlope = 2.0;
    TInput plain(m, L"Voltage", L"");
    plain.Copy(source);
    EXPECT_TRUE(CString(plain.m_CalID.AsCString()).IsEmpty());
    EXPECT_EQ(plain.m_dSlope, 1.0);

    source.SaveCalibrationData();
    TInput copy(m, L"Voltage", L"");
    copy.Copy(source);
    EXPECT_NE(CString(copy.m_CalID.AsCString()), CString(source.m_CalID.AsCString()));
    EXPECT_EQ(copy.m_dSlope, 2.0);
}

// Keys that no input names go, all in one pass; the used one stays.
TEST(Calibration, UnusedKeysDeletedInOnePass) {
    ReportLines lines;
    TMeasurement* m = new TMeasurement();
    Measurements.push_back(m);
    m->m_Inputs[0]->m_CalID = L"200";
    for (const wchar_t* id : {L"100", L"200", L"300", L"400"}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, (CString(L"System\\Brenik\\Calibration\\") + id).c_str(), 0,
                                 nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        RegCloseKey(key);
    }
    Engine.DeleteUnusedCalibrationData();
    EXPECT_FALSE(CalKeyExists(L"100"));
    EXPECT_TRUE(CalKeyExists(L"200"));
    EXPECT_FALSE(CalKeyExists(L"300"));
    EXPECT_FALSE(CalKeyExists(L"400"));
    Measurements.clear();
    delete m;
}

}  // namespace
