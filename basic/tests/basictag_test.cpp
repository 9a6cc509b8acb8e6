// Tags declared by Basic programs: DECLARE TAG makes a current-data tag of the module whose
// values, alarm and requests are the module's GET_, SET_, START_, STOP_ and EVAL_ routines; the
// tag leaves the list with its module.
#include <gtest/gtest.h>

#include <string>

#include "base/services/dctag.h"
#include "base/values/value.h"
#include "basic/tests/basicrunner.h"

namespace {

using basictest::BasicStation;

// Takes the read lock only around the lookup and leaves tag at nullptr when Lookup fails. The lock
// is released before returning, so callers use the pointer without holding it.
TDCTag* Find(const wchar_t* name) {
    DCTagLock.LockRead();
    TDCTag* tag = nullptr;
    if (!DCTagList.Lookup(name, tag)) tag = nullptr;
    DCTagLock.UnlockRead();
    return tag;
}

// Each routine appends a word to Calls, so a test can see which routine the tag called and with
// which arguments. Test hands that trace back and empties it. GET_T divides by zero for index 4 so
// that one read can fail.
const char* const kTagModule =
    "DECLARE TAG T(2)\r\n"
    "Calls = \"\"\r\n"
    "PUBLIC FUNCTION GET_T(I)\r\n"
    "  Calls = Calls & \"get\" & I & \" \"\r\n"
    "  IF I = 1 THEN GET_T = 2.5\r\n"
    "  IF I = 2 THEN GET_T = 7\r\n"
    "  IF I = 3 THEN GET_T = \"three\"\r\n"
    "  IF I = 4 THEN GET_T = 1 / 0\r\n"
    "END FUNCTION\r\n"
    "PUBLIC SUB SET_T(I, V)\r\n"
    "  Calls = Calls & \"set\" & I & \"=\" & V & \" \"\r\n"
    "END SUB\r\n"
    "PUBLIC SUB START_T\r\n"
    "  Calls = Calls & \"start \"\r\n"
    "END SUB\r\n"
    "PUBLIC SUB STOP_T\r\n"
    "  Calls = Calls & \"stop \"\r\n"
    "END SUB\r\n"
    "PUBLIC FUNCTION Test\r\n"
    "  Test = Calls\r\n"
    "  Calls = \"\"\r\n"
    "END FUNCTION\r\n";

// Each call returns only the routines run since the previous call, because Test clears Calls after
// reading it.
std::string Calls(BasicStation& s) {
    TBasicValue result;
    s.Call(L"Test", {}, &result);
    return basictest::BytesOf(result);
}

TEST(BasicTag, RoutinesOfTheModuleAnswerForTheTag) {
    BasicStation s;
    ASSERT_TRUE(s.Load({{"T.BAS", kTagModule}})) << s.CompileResult();
    s.Run();
    TDCTag* tag = Find(L"T");
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->GetNumValues(), 2);
    EXPECT_TRUE(tag->IsCurDataTag());
    EXPECT_TRUE(tag->IsViewableTag());

    // index is the zero-based value number given to GetTag. The calls column shows GET_T receiving
    // it plus one, so index 0 traces as "get1 ".
    const struct {
        int index;
        bool ok;
        int type;
        const wchar_t* text;
        const char* calls;
    } reads[] = {
        {0, true, 8, L"2.5", "get1 "},
        {1, true, 11, L"7", "get2 "},
        {2, true, 9, L"three", "get3 "},
        {3, false, 4, L"0", "get4 "},  // the division fails: false, and the result as it stood
    };
    for (const auto& r : reads) {
        // The -1 starting values prove that GetTag writes both type and flags, even on the failing
        // read.
        int type = -1, flags = -1;
        TValue value;
        EXPECT_EQ(tag->GetTag(r.index, type, value, flags), r.ok) << r.index;
        EXPECT_EQ(type, r.type) << r.index;
        EXPECT_EQ(CString(value.AsLPCTSTR()), CString(r.text)) << r.index;
        EXPECT_EQ(flags, 0);
        EXPECT_EQ(Calls(s), r.calls) << r.index;
    }
    // The alarm word is value 2 (index 1).
    EXPECT_EQ(tag->GetAlarm(), 7);
    // GetAlarm answers 7 because it reads through GET_T(2), the same routine and index as the
    // second value.
    EXPECT_EQ(Calls(s), "get2 ");

    EXPECT_TRUE(tag->SetTag(0, 8, TValue(1.5), 0));
    EXPECT_TRUE(tag->SetTag(1, 9, TValue(L"x"), 0));
    tag->SetAlarm(5);
    // The trace shows SetTag passing its index plus one to SET_T, and SetAlarm writing through
    // SET_T(2), the slot it also reads from.
    EXPECT_EQ(Calls(s), "set1=1.5 set2=x set2=5 ");

    EXPECT_TRUE(tag->StartTag());
    EXPECT_TRUE(tag->StopTag());
    EXPECT_FALSE(tag->EvalTag());  // no EVAL_T
    // Only START_T and STOP_T appear in the trace; the EvalTag call leaves none.
    EXPECT_EQ(Calls(s), "start stop ");

    // Basic reads and writes it like any tag, counting values from 1.
    ASSERT_TRUE(s.Load({{"USE.BAS", "PUBLIC FUNCTION Use\r\n  TAG(\"T\", 2) = 9\r\n  Use = TAG(\"T\", 1) & \",\" & TAG(\"T\", 3)\r\nEND FUNCTION\r\n"}}));
    TBasicValue used;
    EXPECT_EQ(s.Call(L"Use", {}, &used), 0);
    EXPECT_EQ(basictest::BytesOf(used), "2.5,three");
    // The assignment runs first and then the two reads, left to right, all through the same module
    // routines as the host calls.
    EXPECT_EQ(Calls(s), "set2=9 get1 get3 ");
}

// The second load fails inside one station because T is still registered by A.BAS, and the compile
// result names the reason.
TEST(BasicTag, ASecondModuleCannotDeclareTheSameTag) {
    BasicStation s;
    ASSERT_TRUE(s.Load({{"A.BAS", "DECLARE TAG T(2)\r\n"}}));
    EXPECT_FALSE(s.Load({{"B.BAS", "DECLARE TAG T(2)\r\n"}}));
    EXPECT_NE(s.CompileResult().find("Tag already exists"), std::string::npos) << s.CompileResult();
}

// Leaving the inner block destroys the station and with it the module. Find then returns nullptr,
// and a new station can declare T again.
TEST(BasicTag, TheTagGoesWithItsModuleAndComesBackWithTheReload) {
    {
        BasicStation s;
        ASSERT_TRUE(s.Load({{"T.BAS", kTagModule}}));
        ASSERT_NE(Find(L"T"), nullptr);
        EXPECT_EQ(Find(L"T")->GetName(), L"T");
    }
    EXPECT_EQ(Find(L"T"), nullptr);
    BasicStation again;
    ASSERT_TRUE(again.Load({{"T.BAS", kTagModule}}));
    ASSERT_NE(Find(L"T"), nullptr);
    EXPECT_EQ(Find(L"T")->GetNumValues(), 2);
}

}  // namespace
