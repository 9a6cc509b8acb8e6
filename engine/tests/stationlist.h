// Measurements a test places in the station's list, with the inputs it gives them and no others,
// and the list emptied again after the test.
#pragma once
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"

namespace stationlist {

// A measurement of the type, without its type's inputs and outputs, last in the station's list.
inline TMeasurement& PlaceMeasurement(const wchar_t* type) {
    auto* m = new TMeasurement(type);
    for (TInput* i : m->m_Inputs) delete i;
    m->m_Inputs.clear();
    for (TOutput* o : m->m_Outputs) delete o;
    m->m_Outputs.clear();
    m->m_nIndex = static_cast<int>(Measurements.size());
    Measurements.push_back(m);
    return *m;
}

// The measurement's next input (I1 first).
inline TInput& PlaceInput(TMeasurement& m, const wchar_t* type) {
    auto* input = new TInput(m, type, L"");
    input->m_nIndex = static_cast<int>(m.m_Inputs.size());
    m.m_Inputs.push_back(input);
    return *input;
}

// Every measurement gone, and the readings they left in the sample cache.
inline void ClearMeasurements() {
    for (TMeasurement* m : Measurements) delete m;
    Measurements.clear();
    Engine.m_SampleCache.ClearAll();
}

}  // namespace stationlist
