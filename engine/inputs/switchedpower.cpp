/*
 * Sets up the four properties of a switched-power setting with their defaults and maps Source to
 * its position in g_siSwPwr. SameSource compares those positions to tell whether two inputs share
 * one output.
 */
#include "engine/inputs/switchedpower.h"

#include "engine/core/selections.h"

TSwitchedPower::TSwitchedPower() {
    m_Source.Init(L"None", L"Source");
    m_Module.Init(1, L"Module");
    m_Channel.Init(3, L"Channel");
    m_WarmupMS.Init(50, L"WarmupMS");
    AddProperty(m_Source, TProperty::metaDefault, &g_siSwPwr);
    AddProperty(m_Module);
    AddProperty(m_Channel);
    AddProperty(m_WarmupMS);
}

TSwitchedPower::~TSwitchedPower() = default;

ESwitchedPowerSources TSwitchedPower::GetSource() const {
    const CString source = m_Source.AsCString();
    // Only positions 0 to 3 are searched, and none beyond what g_siSwPwr holds. Text found nowhere
    // in them gives eSwPwrNone.
    for (int i = eSwPwrNone; i <= eSwPwrDigOut && i < g_siSwPwr.GetCount(); ++i)
        if (g_siSwPwr.GetAt(i) == source) return static_cast<ESwitchedPowerSources>(i);
    return eSwPwrNone;
}

bool TSwitchedPower::SameSource(const TSwitchedPower& other) const {
    const ESwitchedPowerSources source = GetSource();
    if (source != other.GetSource()) return false;
    switch (source) {
        case eSwPwrNone: return true;
        case eSwPwrSW5:
        case eSwPwrSW12: return m_Module.AsInteger() == other.m_Module.AsInteger();
        case eSwPwrDigOut:
            return m_Module.AsInteger() == other.m_Module.AsInteger() &&
                   m_Channel.AsInteger() == other.m_Channel.AsInteger();
    }
    return false;
}
