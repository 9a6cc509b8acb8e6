/*
 * Tests, through gtest, the property types of the setup: when an assignment counts as a change,
 * how Update converts into a property's existing type, display text by meta type, and flag setters
 * that answer the previous state. List tests cover case-blind lookup, replacement by name,
 * ownership through attrOwned and walking with GetNext. Container tests cover Copy by name and the
 * order of destruction. One test copies two properties into each other from two threads at once to
 * show that their locks do not deadlock.
 */
#include "setup/property.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "helpers.h"
#include "setup/selection.h"

namespace {

// The modified and setup-changed marks are expected to move together, so each check compares the
// masked pair against all or nothing.
constexpr unsigned kMarks = TProperty::attrModified | TProperty::attrSetupChanged;

TEST(Property, AssignmentsMarkOnlyRealChangesOfANonNullValue) {
    using Step = std::function<void(TProperty&)>;
    struct Case {
        const char* what;
        Step first, second;
        bool marked;
    } cases[] = {
        {"5 then 5", [](TProperty& p) { p = 5; }, [](TProperty& p) { p = 5; }, false},
        {"5 then 6", [](TProperty& p) { p = 5; }, [](TProperty& p) { p = 6; }, true},
        {"1 then true", [](TProperty& p) { p = 1; }, [](TProperty& p) { p = true; }, false},
        {"0 then true", [](TProperty& p) { p = 0; }, [](TProperty& p) { p = true; }, true},
        {"2.5 then 2.5", [](TProperty& p) { p = 2.5; }, [](TProperty& p) { p = 2.5; }, false},
        {"2.5 then 2.6", [](TProperty& p) { p = 2.5; }, [](TProperty& p) { p = 2.6; }, true},
        {"NaN then NaN", [](TProperty& p) { p = NAN; }, [](TProperty& p) { p = NAN; }, true},
        {"abc then abc", [](TProperty& p) { p = L"abc"; }, [](TProperty& p) { p = CString(L"abc"); }, false},
        {"abc then ABC", [](TProperty& p) { p = L"abc"; }, [](TProperty& p) { p = L"ABC"; }, true},
        {"int 5 then text 5", [](TProperty& p) { p = 5; }, [](TProperty& p) { p = L"5"; }, false},
        {"int 5 then value '5'", [](TProperty& p) { p = 5; }, [](TProperty& p) { p = TValue(L"5"); }, false},
        {"int 5 then value 6", [](TProperty& p) { p = 5; }, [](TProperty& p) { p = TValue(6); }, true},
        {"update int 5 from 5.0", [](TProperty& p) { p = 5; }, [](TProperty& p) { p.Update(TValue(5.0)); }, false},
        {"update int 5 from '7'", [](TProperty& p) { p = 5; }, [](TProperty& p) { p.Update(TValue(L"7")); }, true},
        {"null then 5", [](TProperty&) {}, [](TProperty& p) { p = 5; }, false},
        {"null then update 5", [](TProperty&) {}, [](TProperty& p) { p.Update(TValue(5)); }, false},
        {"SetArray with the same text", [](TProperty& p) { p = L"a,b"; },
         [](TProperty& p) { p.SetArray(1, TValue(L"b")); }, true},
    };
    // Each case starts from a fresh property, and its first step must leave both marks clear.
    // Among the second steps, true equals 1, the text "5" equals the integer 5, and Update of 5.0
    // into an integer 5 is no change. NaN never equals itself, so a second NaN marks. SetArray
    // marks without comparing.
    for (const auto& c : cases) {
        TProperty p(L"P");
        c.first(p);
        EXPECT_EQ(p.GetAttributes() & kMarks, 0u) << c.what;
        c.second(p);
        EXPECT_EQ(p.GetAttributes() & kMarks, c.marked ? kMarks : 0u) << c.what;
        EXPECT_EQ(p.IsModified(), c.marked) << c.what;
        EXPECT_EQ(p.IsSetupChanged(), c.marked) << c.what;
    }
}

TEST(Property, UpdateKeepsThePropertysType) {
    TProperty p;
    p = 5;
    // Update converts into the property's own type: "12abc" becomes the integer 12 from its
    // leading digits. A null property instead takes the incoming value's type.
    p.Update(TValue(L"12abc"));
    EXPECT_TRUE(p.IsInteger());
    EXPECT_EQ(p.AsInteger(), 12);
    TProperty n;  // a null property takes the other's type
    n.Update(TValue(2.5));
    EXPECT_TRUE(n.IsDouble());
}

TEST(Property, DefaultPropertyIsWrittenOnceChanged) {
    TDefaultProperty p;
    // A default property starts not written. Assigning its default keeps that state. The first
    // real change clears it, and it stays clear even after the value returns to the default and
    // ClearModified runs.
    p.Init(L"00:15:00", L"Interval", TProperty::metaTimeSpan);
    EXPECT_EQ(p.GetName(), L"Interval");
    EXPECT_EQ(p.GetMetaType(), TProperty::metaTimeSpan);
    const auto notWritten = [&] { return (p.GetAttributes() & TProperty::attrNotWritten) != 0; };
    EXPECT_TRUE(notWritten());
    p = L"00:15:00";
    EXPECT_TRUE(notWritten());
    p = L"00:30:00";
    EXPECT_FALSE(notWritten());
    p = L"00:15:00";
    EXPECT_FALSE(notWritten());
    p.ClearModified();
    EXPECT_FALSE(notWritten());  // for good

    TDefaultProperty a(L"List");
    a = L"x,y";
    EXPECT_TRUE(a.GetAttributes() & TProperty::attrNotWritten);
    a.SetArray(0, L"x");  // marks without comparing
    EXPECT_FALSE(a.GetAttributes() & TProperty::attrNotWritten);
    EXPECT_EQ(a.AsCString(), L"x,y");
    // Setting element 3 of a two-element list pads with an empty third element, so "x,y" becomes
    // "x,y,,z".
    EXPECT_EQ(a.SetArray(3, L"z").AsCString(), L"x,y,,z");
}

TEST(Property, InitGivesNameDefaultAndMetaType) {
    TProperty b, d, i, t;
    b.SetMetaType(TProperty::metaYesNo);
    b.Init(true, L"Enabled");
    d.Init(2.5, L"Offset");
    i.Init(7, L"Count");
    t.SetMetaType(TProperty::metaHex);
    t.Init(L"abc", L"Text");
    EXPECT_EQ(b.GetType(), 9u);
    EXPECT_EQ(b.AsInteger(), 1);
    EXPECT_EQ(b.GetMetaType(), TProperty::metaYesNo);  // kept
    EXPECT_EQ(d.GetType(), 18u);
    EXPECT_EQ(i.GetName(), L"Count");
    EXPECT_EQ(t.GetMetaType(), TProperty::metaDefault);  // the text form sets it
    // Init gives the default value without marking the property modified.
    for (TProperty* p : {&b, &d, &i, &t}) EXPECT_FALSE(p->IsModified());
}

TEST(Property, DisplayText) {
    struct Case {
        TProperty::EMetaType meta;
        TValue value;
        const wchar_t* text;
    } cases[] = {
        {TProperty::metaYesNo, TValue(7), L"Yes"},
        {TProperty::metaYesNo, TValue(0), L"No"},
        {TProperty::metaYesNo, TValue(0.5), L"No"},
        {TProperty::metaLogName, TValue(L""), L"<None>"},
        {TProperty::metaLogName, TValue(L"data.log"), L"data.log"},
        {TProperty::metaDefault, TValue(L""), L""},
        {TProperty::metaTimeSpan, TValue(L"01:00:00"), L"01:00:00"},
        {TProperty::metaDefault, TValue(2.5), L"2.5"},
    };
    // The CString cast gives the display text for the meta type: any nonzero integer shows as
    // "Yes", 0.5 as "No", and an empty log name as "<None>".
    for (const auto& c : cases) {
        TProperty p(L"P");
        p.SetMetaType(c.meta);
        p = c.value;
        EXPECT_EQ(static_cast<CString>(p), c.text);
    }
    TProperty yes(L"Y");
    yes.SetMetaType(TProperty::metaYesNo);
    yes = 1;
    EXPECT_EQ(yes.AsCString(), L"1");  // the text form stays the value's
}

TEST(Property, FlagOperationsAnswerThePreviousState) {
    TProperty p(L"P");
    // Each setter and clearer returns the flag's state before the call: the first SetModified
    // answers false, the second answers true.
    EXPECT_FALSE(p.SetModified());
    EXPECT_TRUE(p.SetModified());
    EXPECT_TRUE(p.ClearModified());
    EXPECT_FALSE(p.ClearModified());
    EXPECT_FALSE(p.SetSetupChanged());
    EXPECT_TRUE(p.ClearSetupChanged());
    EXPECT_FALSE(p.SetNoCopy());
    EXPECT_TRUE(p.IsNoCopy());
    EXPECT_TRUE(p.ClearNoCopy());
    p.Hide();
    EXPECT_TRUE(p.IsHidden());
    // Show sets visibility from its argument, so Show(false) hides the property again.
    p.Show(true);
    EXPECT_FALSE(p.IsHidden());
    p.Show(false);
    EXPECT_TRUE(p.IsHidden());
}

TEST(Property, CopyConstructorTakesEverything) {
    TProperty p(L"Units");
    p.SetMetaType(TProperty::metaLogName);
    p.SetSelectionInfo(&g_siTempUnits);
    p = L"x";
    p.SetModified();
    // The copy takes the name, meta type, selection info, modified flag and value.
    TProperty q(p);
    EXPECT_EQ(q.GetName(), L"Units");
    EXPECT_EQ(q.GetMetaType(), TProperty::metaLogName);
    EXPECT_EQ(q.GetSelectionInfo(), &g_siTempUnits);
    EXPECT_TRUE(q.IsModified());
    EXPECT_EQ(q.AsCString(), L"x");
}

// Each copy holds both properties' locks; two threads copying in opposite directions take
// them in one order, so both finish.
TEST(Property, CopiedIntoEachOtherByTwoThreadsAtOnce) {
    // Left behind on purpose if the copies hang: their threads would still hold them.
    auto* a = new TProperty(L"A");
    auto* b = new TProperty(L"B");
    *a = 1.5;
    *b = 2.5;
    // Each thread alternates Update and plain assignment 20000 times, so both copy paths run
    // against the opposite copy.
    auto copies = [](TProperty* to, TProperty* from) {
        return std::async(std::launch::async, [to, from] {
            for (int i = 0; i < 20000; ++i) {
                to->Update(*from);
                *to = static_cast<const TValue&>(*from);
            }
        });
    };
    std::future<void> one = copies(a, b), two = copies(b, a);
    const auto limit = std::chrono::seconds(120);
    if (one.wait_for(limit) != std::future_status::ready || two.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "two properties copied into each other never finished";
        // Hung threads can neither be joined nor have their properties freed, so the process ends
        // at once after 120 seconds.
        std::_Exit(3);
    }
    // Whichever copy runs last leaves the two values equal.
    EXPECT_EQ(a->AsDouble(), b->AsDouble());
    delete a;
    delete b;
}

// Counts the properties destroyed.
int g_destroyed = 0;
// Counts its own destruction in g_destroyed, so the ownership tests can tell which properties a
// list deleted.
class TCountedProperty : public TProperty {
public:
    explicit TCountedProperty(const wchar_t* name) : TProperty(CString(name)) {}
    ~TCountedProperty() override { ++g_destroyed; }
};

TEST(PropertyList, AddLookupRemoveAndOwnership) {
    g_destroyed = 0;
    TCountedProperty member(L"Member");
    {
        TPropertyList list;
        auto* owned = new TCountedProperty(L"Owned");
        owned->SetModified();
        list.Add(*owned, TProperty::attrOwned);  // loses every flag it had
        EXPECT_EQ(owned->GetAttributes(), static_cast<unsigned>(TProperty::attrOwned));
        list.Add(member);
        TProperty* p = nullptr;
        // Names match without regard to case: "MEMBER" finds "Member", and "owned" finds "Owned".
        EXPECT_TRUE(list.Get(L"MEMBER", p));
        EXPECT_EQ(p, &member);
        EXPECT_TRUE(list.Lookup(L"owned", p));
        EXPECT_EQ(&list[L"Owned"], owned);
        EXPECT_FALSE(list.Get(L"Other", p));

        TCountedProperty replacement(L"member");
        list.Add(replacement);  // replaces, deletes nothing
        EXPECT_EQ(list.GetCount(), 2);
        EXPECT_TRUE(list.Get(L"Member", p));
        EXPECT_EQ(p, &replacement);
        // A second Remove of the same name finds nothing and returns false.
        EXPECT_TRUE(list.Remove(L"MEMBER"));
        EXPECT_FALSE(list.Remove(L"Member"));
        // Adding under a name renames the property itself.
        list.Add(L"Renamed", member);
        EXPECT_EQ(member.GetName(), L"Renamed");
        EXPECT_EQ(g_destroyed, 0);
    }
    // The list deleted the owned property; the replacement died with its scope.
    EXPECT_EQ(g_destroyed, 2);
}

TEST(PropertyList, GetNextWalksEveryEntryOnce) {
    TPropertyList list;
    TProperty a(L"A"), b(L"B"), c(L"C");
    list.Add(a);
    list.Add(b);
    list.Add(c);
    POSITION pos = list.GetStartPosition();
    CString name;
    TProperty* p = nullptr;
    int n = 0;
    // GetNext returns false once the walk ends. Given a null position, it leaves both outputs
    // untouched, as the checks below show.
    while (list.GetNext(pos, name, p)) {
        EXPECT_EQ(p->GetName(), name);
        ++n;
    }
    EXPECT_EQ(n, 3);
    name = L"kept";
    p = &a;
    pos = nullptr;
    EXPECT_FALSE(list.GetNext(pos, name, p));
    EXPECT_EQ(name, L"kept");
    EXPECT_EQ(p, &a);
}

TEST(PropertyList, ListWideFlags) {
    TPropertyList list;
    TProperty a(L"A"), b(L"B");
    a = 1;
    b = 1;
    list.Add(a);
    list.Add(b);
    // The first assignments to a and b left no marks, so the list answers unmodified and
    // ClearModified reports that nothing was cleared.
    EXPECT_FALSE(list.IsModified());
    EXPECT_FALSE(list.ClearModified());
    b = 2;
    EXPECT_TRUE(list.IsModified());
    EXPECT_TRUE(list.IsSetupChanged());
    // The two marks clear separately: clearing setup-changed leaves the list modified until
    // ClearModified.
    EXPECT_TRUE(list.ClearSetupChanged());
    EXPECT_FALSE(list.IsSetupChanged());
    EXPECT_TRUE(list.IsModified());
    EXPECT_TRUE(list.ClearModified());
    EXPECT_FALSE(b.IsModified());
}

// Registers four properties, one through each AddProperty form: plain, with a meta type, under an
// explicit name, and with a meta type and selection info.
class TMux : public TPropertyContainer {
public:
    TMux() {
        m_Name.Init(L"M1", L"Name");
        m_Enabled.Init(1, L"Enabled");
        m_Offset.Init(0.5, L"Offset");
        m_Secret.Init(L"s", L"Secret");
        AddProperty(m_Name);
        AddProperty(m_Enabled, TProperty::metaYesNo);
        AddProperty(L"Offset", m_Offset);
        AddProperty(m_Secret, TProperty::metaDefault, &g_siTempUnits);
    }
    CString GetSetupTag() override { return L"Mux"; }
    TProperty m_Name, m_Enabled, m_Offset, m_Secret;
};

class TOther : public TPropertyContainer {
public:
    TOther() {
        // The upper-case "OFFSET" and its text value "7" exercise case-blind matching and type
        // conversion in Copy.
        m_Offset.Init(L"7", L"OFFSET");
        m_Extra.Init(3, L"Extra");
        m_Name.Init(L"other", L"Name");
        AddProperty(m_Offset);
        AddProperty(m_Extra);
        AddProperty(m_Name);
    }
    CString GetSetupTag() override { return L"Other"; }
    TProperty m_Offset, m_Extra, m_Name;
};

TEST(PropertyContainer, CopySkipsNoCopyAndMissingNames) {
    TMux target;
    TOther source;
    source.m_Name.SetNoCopy();
    // Copy matches by name. Offset takes 7 as the double 7.0. Name is skipped because the source's
    // is no-copy. Extra has no target and is not added. Enabled and Secret stay as they were.
    target.Copy(source);
    EXPECT_EQ(target.m_Offset.AsDouble(), 7.0);  // updated, kept its type
    EXPECT_TRUE(target.m_Offset.IsDouble());
    EXPECT_TRUE(target.m_Offset.IsModified());
    EXPECT_EQ(target.m_Name.AsCString(), L"M1");  // no-copy at the source
    EXPECT_EQ(target.GetPropertyCount(), 4);      // "Extra" skipped, nothing added

    EXPECT_EQ(target.m_Enabled.GetMetaType(), TProperty::metaYesNo);
    EXPECT_EQ(target.m_Secret.GetSelectionInfo(), &g_siTempUnits);
    TProperty* p = nullptr;
    EXPECT_TRUE(target.GetProperty(L"enabled", p));
    EXPECT_TRUE(target.RemoveProperty(L"Enabled"));
    EXPECT_FALSE(target.GetProperty(L"Enabled", p));
    EXPECT_TRUE(target.IsModified());
    EXPECT_TRUE(target.IsSetupChanged());
    EXPECT_TRUE(target.ClearSetupChanged());
    EXPECT_TRUE(target.InitSetup());
}

}  // namespace

namespace {

TEST(PropertyContainer, DiesAfterItsMemberProperties) {
    // The members are destroyed before the base's list: the list must not look at them then.
    auto* mux = new TMux;
    auto* extra = new TCountedProperty(L"Extra");
    mux->GetPropertyList().Add(*extra, TProperty::attrOwned);
    auto* removed = new TCountedProperty(L"Removed");
    mux->GetPropertyList().Add(*removed, TProperty::attrOwned);
    // Removing takes the property out of the list's ownership, so the test deletes it itself after
    // the container.
    EXPECT_TRUE(mux->RemoveProperty(L"removed"));
    // The counter is reset here so that only destructions caused by deleting the container are
    // counted.
    g_destroyed = 0;
    delete mux;
    EXPECT_EQ(g_destroyed, 1);  // the owned one still listed, not the removed one
    delete removed;
}

}  // namespace
