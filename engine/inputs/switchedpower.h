// TSwitchedPower: which switched output powers an input's sensor and how long the sensor needs
// to warm up. The input switches the output on before its reading and asks for it to be
// switched off afterwards; inputs powered from the same output recognise each other through
// SameSource.
//
// In the setup file it is the element "SwitchedPower" inside its input's element.
#pragma once
#include "engine_api.h"
#include "setup/property.h"

// The position of Source in g_siSwPwr.
enum ESwitchedPowerSources : int {
    eSwPwrNone = 0,    // the input switches nothing
    eSwPwrSW5 = 1,     // the module's SW5 power output
    eSwPwrSW12 = 2,    // the module's auxiliary power output
    eSwPwrDigOut = 3,  // the module's digital output line Channel
};

class ENGINE_API TSwitchedPower : public TPropertyContainer {
public:
    TSwitchedPower();
    ~TSwitchedPower() override;

    CString GetSetupTag() override { return L"SwitchedPower"; }

    // Source compared case and all with the entries of g_siSwPwr; any other text is "None".
    ESwitchedPowerSources GetSource() const;
    // Same source; the module counts for SW-5 and SW-12, module and channel for DigOut.
    // The warm-up never counts.
    bool SameSource(const TSwitchedPower& other) const;

    TProperty m_Source;    // text, "None"
    TProperty m_Module;    // the digital I/O module that owns the output, 1
    TProperty m_Channel;   // its line 1..8, for DigOut only, 3
    TProperty m_WarmupMS;  // 50
};
