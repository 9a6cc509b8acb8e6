/*
 * Checks TSwitchedPower's defaults and property count, how its source text decodes to an
 * ESwitchedPowerSources value, and when two instances count as the same power source. Each check
 * builds fresh objects, assigns the property fields directly and reads them back through the
 * accessors, so no object's state carries over between cases.
 */
#include <gtest/gtest.h>

#include "engine/inputs/switchedpower.h"
#include "engine/core/selections.h"

namespace {

// One complete set of the four properties, so a table row can describe two instances side by side;
// Set copies the fields in this order.
struct Setting {
    const wchar_t* source;
    int module, channel, warmup;
};

void Set(TSwitchedPower& p, const Setting& s) {
    p.m_Source = s.source;
    p.m_Module = s.module;
    p.m_Channel = s.channel;
    p.m_WarmupMS = s.warmup;
}

}  // namespace

TEST(SwitchedPower, Defaults) {
    TSwitchedPower p;
    EXPECT_EQ(CString(L"SwitchedPower"), p.GetSetupTag());
    EXPECT_EQ(CString(L"None"), CString(p.m_Source.AsCString()));
    EXPECT_EQ(1, p.m_Module.AsInteger());
    EXPECT_EQ(3, p.m_Channel.AsInteger());
    EXPECT_EQ(50, p.m_WarmupMS.AsInteger());
    EXPECT_EQ(eSwPwrNone, p.GetSource());
    EXPECT_EQ(&g_siSwPwr, p.m_Source.GetSelectionInfo());
    EXPECT_EQ(4, p.GetPropertyCount());
}

// Decoding is an exact, case-sensitive match: "sw-5" and empty text both fall back to eSwPwrNone,
// the same as "None".
TEST(SwitchedPower, SourceDecoding) {
    const struct {
        const wchar_t* text;
        ESwitchedPowerSources source;
    } cases[] = {{L"None", eSwPwrNone}, {L"SW-5", eSwPwrSW5},  {L"SW-12", eSwPwrSW12},
                 {L"DigOut", eSwPwrDigOut}, {L"sw-5", eSwPwrNone}, {L"", eSwPwrNone}};
    for (const auto& c : cases) {
        TSwitchedPower p;
        p.m_Source = c.text;
        EXPECT_EQ(c.source, p.GetSource()) << c.text;
    }
}

// From the rows: with no source nothing else matters; SW-5 and SW-12 compare the module and ignore
// the channel; DigOut compares module and channel; warm-up never takes part.
TEST(SwitchedPower, SameSource) {
    const struct {
        Setting a, b;
        bool same;
    } cases[] = {
        {{L"None", 1, 3, 50}, {L"None", 4, 7, 900}, true},
        {{L"SW-12", 2, 1, 50}, {L"SW-12", 2, 5, 10}, true},
        {{L"SW-12", 2, 1, 50}, {L"SW-12", 3, 1, 50}, false},
        {{L"SW-5", 1, 1, 50}, {L"SW-5", 1, 8, 50}, true},
        {{L"SW-5", 1, 1, 50}, {L"SW-12", 1, 1, 50}, false},
        {{L"DigOut", 2, 1, 50}, {L"DigOut", 2, 5, 50}, false},
        {{L"DigOut", 2, 5, 50}, {L"DigOut", 2, 5, 1000}, true},
        {{L"DigOut", 2, 5, 50}, {L"DigOut", 1, 5, 50}, false},
        {{L"sw-5", 2, 5, 50}, {L"None", 1, 1, 50}, true},  // an unknown text switches nothing
    };
    for (const auto& c : cases) {
        TSwitchedPower a, b;
        Set(a, c.a);
        Set(b, c.b);
        // Both directions are checked, so SameSource must give the same answer whichever object it
        // is called on.
        EXPECT_EQ(c.same, a.SameSource(b)) << c.a.source << " " << c.b.source;
        EXPECT_EQ(c.same, b.SameSource(a)) << c.a.source << " " << c.b.source;
    }
}
