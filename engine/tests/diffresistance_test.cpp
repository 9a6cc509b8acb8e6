// The differential-resistance gauge on the simulated analog module: which channels it reads
// at which gains, the composite reading, the mux corrections and the failures.
#include <gtest/gtest.h>

#include <set>

#include "analogtest.h"

using analogtest::AnalogStation;

namespace {

class DiffResistance : public AnalogStation {
protected:
    // Supply on 11, the gauge on Channel 3 (so 1 and 5 are its neighbours).
    TInput& Gauge(const wchar_t* wiring = L"4-wire") {
        TMeasurement& m = AddMeasurement();
        m.m_DiffResType = wiring;
        TInput& in = AddInput(m, L"DiffResistance", 3);
        sim->SetChannel(11, 2.0);
        sim->SetChannel(3, 1.2);
        sim->SetChannel(5, 0.5);
        sim->SetChannel(1, 0.05);
        return in;
    }
    static std::set<int> Channels() {
        std::set<int> out;
        for (const auto& r : VoltageReadsOf()) out.insert(r.channel);
        return out;
    }
};

// The module shows a channel alike single-ended and differential, so vSingle = vDiff = 1.2:
// R1+R2 is then only what the wiring and the mux add.
TEST_F(DiffResistance, FourWireReadsThreeChannelsAndAppliesTheMuxCorrection) {
    TInput& in = Gauge();
    ASSERT_EQ(CString(L"None"), CString(in.m_Mux.AsCString()));
    i2csim::ClearTransfers();
    CSensorData data = Read(in);
    EXPECT_EQ((std::set<int>{11, 3, 5}), Channels());
    EXPECT_EQ(qualityGood, data.m_Quality);
    EXPECT_NEAR(-0.011, data.m_Value.AsDouble(), 1e-9);  // channel 1: less 0.011
    EXPECT_NEAR((2.0 - 1.2) / 350 - 1.2 / 2000, in.m_dIr1r2, 1e-6);

    in.m_MuxChannel = 8;
    data = Read(in, enginetest::At(10, 0, 10));
    EXPECT_NEAR(0.005, data.m_Value.AsDouble(), 1e-9);  // the second bank: plus 0.005
}

TEST_F(DiffResistance, FiveWireAlsoReadsChannelLessTwo) {
    TInput& in = Gauge(L"5-wire");
    TInput& ratio = AddInput(*in.m_pMeasurement, L"DiffResistance", 3);
    ratio.m_DiffResParam = L"R1/R2";
    i2csim::ClearTransfers();
    const TTime t = enginetest::At(10, 0, 0);
    const CSensorData sum = Read(in, t);
    const CSensorData q = Read(ratio, t);  // from the cache
    EXPECT_EQ((std::set<int>{11, 3, 1, 5}), Channels());
    const double ir = (2.0 - 1.2) / 350 - 1.2 / 2000;
    EXPECT_EQ(qualityGood, sum.m_Quality);
    EXPECT_NEAR((1.2 - 1.2 - 0.05) / ir, sum.m_Value.AsDouble(), 1e-3);  // no mux correction
    const double vr2 = 0.6 + 0.5 - 1.2, vr1 = 0.6 - 0.5 - 0.05;
    EXPECT_EQ(qualityGood, q.m_Quality);
    EXPECT_NEAR(vr1 / vr2, q.m_Value.AsDouble(), 1e-3);
}

TEST_F(DiffResistance, NextChannelGainFollowsItsVoltage) {
    const struct {
        double volts;
        int gain;
    } cases[] = {{2.0, 1}, {0.5, 4}, {0.05, 16}};
    TInput& in = Gauge();
    int second = 0;
    for (const auto& c : cases) {
        sim->SetChannel(5, c.volts);
        i2csim::ClearTransfers();
        Read(in, enginetest::At(10, 1, second += 10));
        const auto reads = VoltageReadsOf();
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(5, reads.back().channel);
        EXPECT_EQ(c.gain, reads.back().gain) << c.volts;
        EXPECT_NEAR(c.volts, in.m_dVDiffNext, 1e-4);
    }
}

TEST_F(DiffResistance, ZeroSeriesResistorBecomes350AndTheReadingGoesOn) {
    TInput& in = Gauge();
    in.m_Rs = 0;
    in.m_Rn = 0;
    const CSensorData data = Read(in);
    EXPECT_EQ(350, in.m_Rs.AsInteger());
    EXPECT_EQ(1000, in.m_Rn.AsInteger());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1.I1: Rs cannot be 0! Using 350"));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1.I1: Rn cannot be 0! Using 1000"));
    EXPECT_EQ(qualityGood, data.m_Quality);
}

// No supply: no current through the gauge. R1+R2 stays "0.0", bad; the corrected ratio
// would divide by that zero sum, so it is bad too.
TEST_F(DiffResistance, ZeroCurrentLeavesBothResultsBad) {
    TInput& in = Gauge();
    sim->SetChannel(11, 0.0);
    sim->SetChannel(3, 0.0);
    TInput& ratio = AddInput(*in.m_pMeasurement, L"DiffResistance", 3);
    ratio.m_DiffResParam = L"R1/R2";
    const TTime t = enginetest::At(10, 0, 0);
    CSensorData sum = Read(in, t);
    EXPECT_EQ(qualityBad, sum.m_Quality);
    EXPECT_EQ(0.0, sum.m_Value.AsDouble());
    CSensorData q = Read(ratio, t);
    EXPECT_EQ(qualityBad, q.m_Quality);
    EXPECT_EQ(0.0, q.m_Value.AsDouble());

    // Without the correction (5-wire) the ratio needs no sum and stays good.
    in.m_pMeasurement->m_DiffResType = L"5-wire";
    q = Read(ratio, enginetest::At(10, 0, 10));
    EXPECT_EQ(qualityGood, q.m_Quality);
    EXPECT_NEAR(-0.55 / 0.5, q.m_Value.AsDouble(), 1e-3);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1.I1: div by zero, Ir1r2=0.000000"));
}

TEST_F(DiffResistance, AFailedVoltageLeavesBothBad) {
    TInput& in = Gauge();
    sim->FailConversions(1);
    const CSensorData data = Read(in);
    EXPECT_EQ(qualityBad, data.m_Quality);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"M1.I1: failed voltage reading"));
}

}  // namespace
