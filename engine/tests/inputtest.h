// Shared by the input and property path tests: measurements with inputs placed in the global
// list, and muxes in the manager, all gone again after each test; and the calibration store.
#pragma once
#include <gtest/gtest.h>

#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/output.h"
#include "platform/files/registry.h"

namespace inputtest {

// The input calibration store holds an entry of that id.
inline bool CalKeyExists(const CString& id) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (L"System\\Brenik\\Calibration\\" + id).c_str(), 0, KEY_READ, &key) != 0)
        return false;
    RegCloseKey(key);
    return true;
}

// A measurement appended to Measurements (its moniker follows its place).
inline TMeasurement& AddMeasurement() {
    auto* m = new TMeasurement();
    m->m_nIndex = static_cast<int>(Measurements.size());
    // The inputs and outputs are the test's own, from I1 and O1 on.
    for (TInput* i : m->m_Inputs) delete i;
    m->m_Inputs.clear();
    for (TOutput* o : m->m_Outputs) delete o;
    m->m_Outputs.clear();
    Measurements.push_back(m);
    return *m;
}

inline TInput& AddInput(TMeasurement& m, const wchar_t* type, const wchar_t* name = L"") {
    auto* input = new TInput(m, type, name);
    input->m_nIndex = static_cast<int>(m.m_Inputs.size());
    m.m_Inputs.push_back(input);
    return *input;
}

// A mux in the manager's list, on a module the tests do not have (it only reports).
inline TMux& AddMux(const wchar_t* name) {
    CString n = name;
    auto* mux = new TMux(n, 9, 2, 3);
    muxMgr.Add(mux);
    return *mux;
}

class EngineObjects : public testing::Test {
protected:
    void TearDown() override {
        for (TMeasurement* m : Measurements) delete m;
        Measurements.clear();
        muxMgr.InitSetup();
    }
};

}  // namespace inputtest
