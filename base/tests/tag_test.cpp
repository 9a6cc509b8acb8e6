/*
 * Tests the global tag registry. Each TDCTag with a name is entered in DCTagList, which is read
 * under DCTagLock. A name that is already taken, compared without regard to case, gets a two-digit
 * suffix, and a name is removed again when its tag is renamed to empty or destroyed. A minimal
 * concrete TestTag stands in for real tags, and the last test registers and renames tags from
 * several threads at once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/services/dctag.h"
#include "base/values/value.h"

namespace {

// The smallest tag: one value.
class TestTag : public TDCTag {
public:
    TestTag() = default;
    explicit TestTag(const CString& name) : TDCTag(name) {}
    int GetNumValues() override { return 1; }
    int GetAlarm() override { return 0; }
    void SetAlarm(int) override {}
    bool GetTag(int, int&, TValue&, int&) override { return false; }
    bool SetTag(int, int, TValue, int) override { return false; }
    bool StartTag() override { return false; }
    bool StopTag() override { return false; }
    bool EvalTag() override { return false; }
    bool IsCurDataTag() override { return true; }
    bool IsViewableTag() override { return true; }
};

// Looks up a name in the registry under the read lock. It gives nullptr when the name is not
// listed.
TDCTag* Listed(const CString& name) {
    DCTagLock.LockRead();
    TDCTag* tag = nullptr;
    if (!DCTagList.Lookup(name, tag)) tag = nullptr;
    DCTagLock.UnlockRead();
    return tag;
}

}  // namespace

TEST(DCTag, TakenNamesGetTwoDigitSuffixes) {
    struct Case {
        const wchar_t* taken[3];  // names already listed
        const wchar_t* wanted;
        const wchar_t* got;
    } cases[] = {
        {{L"Flow"}, L"Flow", L"Flow01"},
        {{L"Flow", L"Flow01"}, L"Flow", L"Flow02"},
        {{L"Flow"}, L"FLOW", L"FLOW01"},  // case does not make a name new
        {{L"Level10"}, L"Level10", L"Level01"},
        {{L"T5"}, L"T5", L"T501"},
        {{L"7"}, L"7", L"701"},
        {{L"A12", L"A01"}, L"A12", L"A02"},
        {{L"X"}, L"Y", L"Y"},
    };
    // Each case builds its taken tags in a local vector, so they and t are destroyed before the
    // next case, and the list must then be empty.
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<TestTag>> tags;
        for (const wchar_t* n : c.taken)
            if (n) tags.push_back(std::make_unique<TestTag>(n));
        TestTag t(c.wanted);
        EXPECT_EQ(CString(c.got), t.GetName()) << c.wanted;
        EXPECT_EQ(&t, Listed(c.got));
    }
    EXPECT_EQ(0, DCTagList.GetCount());
}

TEST(DCTag, HundredthLevelBecomesLevel100) {
    std::vector<std::unique_ptr<TestTag>> tags;
    // The first tag keeps the bare name. The next 99 take 01 to 99, and the 101st goes on to three
    // digits.
    for (int i = 0; i < 101; ++i) tags.push_back(std::make_unique<TestTag>(L"Level"));
    EXPECT_EQ(CString(L"Level"), tags[0]->GetName());
    EXPECT_EQ(CString(L"Level01"), tags[1]->GetName());
    EXPECT_EQ(CString(L"Level99"), tags[99]->GetName());
    EXPECT_EQ(CString(L"Level100"), tags[100]->GetName());
    EXPECT_EQ(101, DCTagList.GetCount());
}

TEST(DCTag, NamesComeAndGoWithTheirTags) {
    auto flow = std::make_unique<TestTag>(L"Flow");
    TestTag other(L"Flow");
    ASSERT_EQ(CString(L"Flow01"), other.GetName());

    // Renaming to its own name keeps it.
    other.SetName(L"Flow01");
    EXPECT_EQ(CString(L"Flow01"), other.GetName());
    flow->SetName(L"flow");
    EXPECT_EQ(CString(L"flow"), flow->GetName());

    // Destroying frees the name.
    flow.reset();
    EXPECT_EQ(nullptr, Listed(L"Flow"));
    TestTag again(L"Flow");
    EXPECT_EQ(CString(L"Flow"), again.GetName());

    // The empty name takes a tag out of the list; the empty name is never unique.
    other.SetName(L"");
    EXPECT_EQ(nullptr, Listed(L"Flow01"));
    EXPECT_EQ(1, DCTagList.GetCount());
    EXPECT_FALSE(other.IsNameUnique(L""));
    EXPECT_TRUE(other.IsNameUnique(L"Flow01"));
    EXPECT_FALSE(other.IsNameUnique(L"FLOW"));
    // A name held by the asking tag itself counts as unique for it.
    EXPECT_TRUE(again.IsNameUnique(L"FLOW"));  // held by itself

    TestTag unnamed;
    EXPECT_TRUE(unnamed.GetName().IsEmpty());
    EXPECT_EQ(1, DCTagList.GetCount());
    int m = 7, o = 8;
    // An unnamed tag has no source: GetSource returns false and leaves both outputs as they were.
    EXPECT_FALSE(unnamed.GetSource(m, o));
    EXPECT_EQ(7, m);
    EXPECT_EQ(8, o);
}

// Threads naming tags at once end with as many different names as tags, all listed.
TEST(DCTag, NamesStayUniqueUnderConcurrentRegistration) {
    constexpr int kThreads = 8, kPerThread = 40;
    std::vector<std::vector<std::unique_ptr<TestTag>>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kPerThread; ++i) {
                made[t].push_back(std::make_unique<TestTag>(i % 2 ? L"Flow" : L"flow"));
                if (i % 5 == 4) made[t].back()->SetName(L"Stage");  // renames race too
            }
        });
    for (auto& th : threads) th.join();

    std::set<std::wstring> names;
    for (auto& list : made)
        for (auto& tag : list) {
            CString n = tag->GetName();
            // Names are compared in upper case, because the registry treats names that differ only
            // in case as the same.
            n.MakeUpper();
            EXPECT_TRUE(names.insert(n.str()).second) << n.ToAnsi();
            EXPECT_EQ(tag.get(), Listed(tag->GetName()));
        }
    EXPECT_EQ(kThreads * kPerThread, DCTagList.GetCount());
    // Destroying all the tags empties the registry again.
    made.clear();
    EXPECT_EQ(0, DCTagList.GetCount());
}
