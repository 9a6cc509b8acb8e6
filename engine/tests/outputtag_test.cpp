#include <gtest/gtest.h>

#include "outputtest.h"

using namespace outputtest;

namespace {

class OutputTags : public ::testing::Test {
protected:
    void SetUp() override { enginetest::UseVirtualClockAt(At(10, 0, 0)); }
    Station station{2};
};

std::vector<TOutputTagProvider*> ProvidersOf(const TOutput& o) {
    std::vector<TOutputTagProvider*> out;
    for (TOutputTag* t : o.m_OutputTags) out.push_back(&t->GetProvider());
    return out;
}

}  // namespace

TEST_F(OutputTags, NewOutputsGetOneTagPerProviderInOrder) {
    FakeProvider first(L"First");
    FakeProvider second(L"Second", L"Quiet");
    TOutput& a = station.Add(L"Stage");
    TOutput& quiet = station.Add(L"Quiet");
    EXPECT_EQ(ProvidersOf(a), (std::vector<TOutputTagProvider*>{&first, &second}));
    // No tag of the provider that wanted none; the other one is unaffected.
    EXPECT_EQ(ProvidersOf(quiet), (std::vector<TOutputTagProvider*>{&first}));
    EXPECT_EQ(first.m_Tags.size(), 2u);
    EXPECT_EQ(second.m_Tags.size(), 1u);
    EXPECT_EQ(a.m_OutputTags[0]->GetFullName(), CString(L"M1.O1: Stage"));
}

TEST_F(OutputTags, LateProviderTagsExistingOutputsOnce) {
    TOutput& a = station.Add(L"Stage");
    TOutput& b = station.Add(L"Temp");
    TOutput& c = station.Add(L"Flow", 1);
    {
        FakeProvider late(L"Late");
        // Registered after the outputs: none of them has its tag yet.
        EXPECT_TRUE(a.m_OutputTags.empty());
        late.CreateTags();
        EXPECT_EQ(late.m_Tags.size(), 3u);
        for (TOutput* o : {&a, &b, &c}) EXPECT_EQ(ProvidersOf(*o), (std::vector<TOutputTagProvider*>{&late}));
        // Asking again gives no output a second tag.
        late.CreateTags();
        EXPECT_EQ(late.m_Tags.size(), 3u);
        for (TOutput* o : {&a, &b, &c}) EXPECT_EQ(o->m_OutputTags.size(), 1u);
        // Later outputs get theirs from their constructor.
        TOutput& d = station.Add(L"Rain", 1);
        EXPECT_EQ(ProvidersOf(d), (std::vector<TOutputTagProvider*>{&late}));

        // Destroying an output takes its tag out of the provider's list.
        auto& outputs = station.M(1).m_Outputs;
        delete outputs.back();
        outputs.pop_back();
        EXPECT_EQ(late.m_Tags.size(), 3u);

        late.DeleteTags();
        EXPECT_TRUE(late.m_Tags.empty());
        for (TOutput* o : {&a, &b, &c}) EXPECT_TRUE(o->m_OutputTags.empty());
    }
    EXPECT_EQ(g_outputTagProviders.GetCount(), 0);
}

TEST_F(OutputTags, RegistrationAndRemoval) {
    FakeProvider a(L"A");
    FakeProvider b(L"B");
    ASSERT_EQ(g_outputTagProviders.GetCount(), 2);
    // Asking twice registers once; removing one that is not there changes nothing.
    a.Register();
    EXPECT_EQ(g_outputTagProviders.GetCount(), 2);
    struct Unregistered : TOutputTagProvider {
        TOutputTag* CreateTag(TOutput&) override { return nullptr; }
    };
    auto* stranger = new Unregistered;
    g_outputTagProviders.Remove(stranger);
    EXPECT_EQ(g_outputTagProviders.GetCount(), 2);
    EXPECT_EQ(g_outputTagProviders.GetAt(0), &a);
    EXPECT_EQ(g_outputTagProviders.GetAt(1), &b);
    delete stranger;
    g_outputTagProviders.Remove(&a);
    EXPECT_EQ(g_outputTagProviders.GetCount(), 1);
    EXPECT_EQ(g_outputTagProviders.GetAt(0), &b);
}

// A provider is asked for tags only once it is whole: its base alone registers nothing.
TEST_F(OutputTags, HalfBuiltProviderIsNotAsked) {
    struct Slow : TOutputTagProvider {
        Slow() {
            // The base part is done, this part is not: an output made now must not reach us.
            EXPECT_EQ(g_outputTagProviders.GetCount(), 0);
            Register();
        }
        ~Slow() override { DeleteTags(); }
        TOutputTag* CreateTag(TOutput& o) override { return new FakeTag(o, *this, L"Slow"); }
    } slow;
    EXPECT_EQ(g_outputTagProviders.GetCount(), 1);
    TOutput& o = station.Add(L"Stage");
    EXPECT_EQ(o.m_OutputTags.size(), 1u);
}
