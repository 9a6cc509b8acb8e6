// Shared by the tests of the digital, serial, bus, constant, reference and Basic readers:
// measurements placed in the station's list, readings made on a platform thread while virtual
// time runs, and the report lines. Everything is gone again after each test.
#pragma once
#include <gtest/gtest.h>

#include "base/services/report.h"
#include "base/values/ttime.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/output.h"
#include "enginetest.h"
#include "stationlist.h"
#include "testsupport/vclockrun.h"

namespace readertest {

class Readers : public testing::Test {
protected:
    void SetUp() override { enginetest::UseVirtualClockAt(enginetest::At(10, 0, 0)); }
    void TearDown() override {
        stationlist::ClearMeasurements();
        muxMgr.InitSetup();
        testsupport::KeepTimeMovingAtExit();
    }

    // A measurement of the type with the test's own inputs and outputs, from I1 and O1 on.
    TMeasurement& AddMeasurement(const wchar_t* type = L"Instantaneous") {
        return stationlist::PlaceMeasurement(type);
    }
    TInput& AddInput(TMeasurement& m, const wchar_t* type) { return stationlist::PlaceInput(m, type); }
    TInput& NewInput(const wchar_t* type) { return AddInput(AddMeasurement(), type); }
    TOutput& AddOutput(TMeasurement& m, const wchar_t* name = L"Out") {
        auto* o = new TOutput(m, name);
        m.AddOutput(o);
        return *o;
    }

    // One reading of the input for the time, on a platform thread while virtual time runs.
    static CSensorData Read(TInput& input, bool live = false, const TTime& time = TTime::GetCurrentTime()) {
        testsupport::OnThread([&] {
            input.Execute(time, live, false);
            return 0;
        }, 1);
        return input.GetData();
    }

    ReportLines lines;
};

}  // namespace readertest
