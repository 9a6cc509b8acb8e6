// Objects made by name through a factory's table.
#include <gtest/gtest.h>

#include <vector>

#include "base/services/factory.h"
#include "printers.h"

namespace {

// A factory over three names, two of them differing only in case, that records every index
// CreateObject receives and returns the record itself, which is non-null, for any index of zero or
// more.
class Shapes : public TFactory {
public:
    Shapes() {
        static const wchar_t* const names[] = {L"Circle", L"Square", L"circle"};
        m_pNames = names;
        m_nCount = 3;
    }
    std::vector<int> asked;

protected:
    void* CreateObject(int index) override {
        asked.push_back(index);
        return index < 0 ? nullptr : &asked;
    }
};

// Sets no names of its own, so Find and GetCount run on an empty table.
class Empty : public TFactory {
protected:
    void* CreateObject(int) override { return nullptr; }
};

TEST(Factory, FindsNamesWithRegardToCase) {
    Shapes f;
    EXPECT_EQ(0, f.Find(L"Circle"));
    EXPECT_EQ(2, f.Find(L"circle"));
    EXPECT_EQ(-1, f.Find(L"SQUARE"));
    EXPECT_EQ(-1, f.Find(nullptr));
    EXPECT_EQ(3, f.GetCount());
    EXPECT_EQ(L"Square", f.GetName(1));
    EXPECT_EQ(L"", f.GetName(3));
    EXPECT_EQ(L"", f.GetName(-1));
    EXPECT_EQ(-1, Empty().Find(L"Circle"));
    EXPECT_EQ(0, Empty().GetCount());
}

TEST(Factory, CreatePassesTheIndexAndMinusOneForAnUnknownName) {
    Shapes f;
    EXPECT_NE(nullptr, f.Create(L"Square"));
    EXPECT_EQ(nullptr, f.Create(L"Triangle"));
    // Create passes the found index, and -1 for an unknown name, so the record holds 1 and then
    // -1.
    EXPECT_EQ((std::vector<int>{1, -1}), f.asked);
}

}  // namespace
