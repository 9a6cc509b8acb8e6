// Registry values by path and on open keys, and deleting whole key trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/services/regaccess.h"
#include "platform/text/errors.h"
#include "platform/files/registry.h"
#include "printers.h"

namespace {

// Every test below works under this root, and every path the helpers take is relative to it.
const HKEY HKLM = HKEY_LOCAL_MACHINE;

// Builds a TStringArray from literals, so lists that GetMultiString fills can be compared whole
// with EXPECT_EQ.
TStringArray List(std::initializer_list<const wchar_t*> items) {
    TStringArray out;
    for (const wchar_t* s : items) out.emplace_back(s);
    return out;
}

// Stores a value with exactly these characters (no zero added).
void SetRaw(const wchar_t* path, const wchar_t* name, DWORD type, const std::wstring& chars) {
    // Writes through RegSetValueEx directly, with a size of chars.size() * sizeof(wchar_t) bytes,
    // so tests can store text with no terminator or with inner zeros, which the Registry setters
    // would not store. An ASSERT here returns only from this helper, not from the calling test.
    HKEY key = Registry::CreateKey(HKLM, path);
    ASSERT_NE(nullptr, key);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(key, name, 0, type, reinterpret_cast<const BYTE*>(chars.data()),
                                           static_cast<DWORD>(chars.size() * sizeof(wchar_t))));
    RegCloseKey(key);
}

// Reads back the raw stored bytes into a 4096-character buffer and keeps size / sizeof(wchar_t)
// characters, so terminators come back too: "Station 1" is stored as 20 bytes and returns 10
// characters.
std::wstring GetRaw(const wchar_t* path, const wchar_t* name, DWORD& type) {
    HKEY key = Registry::OpenKey(HKLM, path);
    EXPECT_NE(nullptr, key);
    // On a missing key the EXPECT above has already failed the test, and the empty result makes
    // the caller's comparison fail as well.
    if (!key) return {};
    std::vector<wchar_t> data(4096);
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size));
    RegCloseKey(key);
    return std::wstring(data.data(), size / sizeof(wchar_t));
}

// Opens and closes the key without creating it, so checking for a key never adds it.
bool KeyExists(const wchar_t* path) {
    HKEY key = Registry::OpenKey(HKLM, path);
    if (!key) return false;
    Registry::CloseKey(key);
    return true;
}

}  // namespace

// ---- by path ----

TEST(RegistryByPath, ValuesRoundTrip) {
    // The key must exist before the setters run, because MissingKeyIsNeverCreated shows that the
    // setters by path do not create it.
    HKEY key = Registry::CreateKey(HKLM, L"System\\Test\\Values");
    ASSERT_NE(nullptr, key);
    ASSERT_TRUE(Registry::CloseKey(key));

    EXPECT_TRUE(Registry::SetDWORD(HKLM, L"System\\Test\\Values", L"Count", 0xFFFFFFFEu));
    // The path and the value name are read back in other letter cases, and the default 1 differs
    // from the stored value, so a failed lookup would show. 0xFFFFFFFE checks that the full 32-bit
    // range round-trips.
    EXPECT_EQ(0xFFFFFFFEu, Registry::GetDWORD(HKLM, L"system\\test\\values", L"COUNT", 1));
    EXPECT_TRUE(Registry::SetString(HKLM, L"System\\Test\\Values", L"Name", L"Station 1"));
    EXPECT_EQ(CString(L"Station 1"), Registry::GetString(HKLM, L"System\\Test\\Values", L"Name", L"x"));
    // An empty string is a stored value and reads back as "" rather than the default "x".
    EXPECT_TRUE(Registry::SetString(HKLM, L"System\\Test\\Values", L"Empty", L""));
    EXPECT_EQ(CString(L""), Registry::GetString(HKLM, L"System\\Test\\Values", L"Empty", L"x"));
    const TStringArray servers = List({L"pool.ntp.org", L"time.example", L"10.0.0.1"});
    EXPECT_TRUE(Registry::SetMultiString(HKLM, L"System\\Test\\Values", L"Servers", servers));
    // The list is preloaded with "old" to show that GetMultiString replaces the contents instead
    // of appending to them.
    TStringArray got = List({L"old"});
    EXPECT_TRUE(Registry::GetMultiString(HKLM, L"System\\Test\\Values", L"Servers", got));
    EXPECT_EQ(servers, got);

    // The stored forms: a string with its zero, each string of a list with its zero and one more.
    DWORD type = 0;
    EXPECT_EQ(std::wstring(L"Station 1\0", 10), GetRaw(L"System\\Test\\Values", L"Name", type));
    EXPECT_EQ(REG_SZ, type);
    Registry::SetMultiString(HKLM, L"System\\Test\\Values", L"Two", List({L"a", L"bc"}));
    // The stored length traced: 'a' plus its zero makes 2, "bc" plus its zero makes 3, and the
    // closing zero makes 6.
    EXPECT_EQ(std::wstring(L"a\0bc\0\0", 6), GetRaw(L"System\\Test\\Values", L"Two", type));
    EXPECT_EQ(REG_MULTI_SZ, type);
    // The later writes to other values in the same key leave Count untouched.
    EXPECT_EQ(0xFFFFFFFEu, Registry::GetDWORD(HKLM, L"System\\Test\\Values", L"Count", 1));
}

TEST(RegistryByPath, MissingKeyIsNeverCreated) {
    // Each setter by path returns false when the key is absent.
    EXPECT_FALSE(Registry::SetDWORD(HKLM, L"System\\Missing", L"Count", 1));
    EXPECT_FALSE(Registry::SetString(HKLM, L"System\\Missing", L"Name", L"x"));
    EXPECT_FALSE(Registry::SetMultiString(HKLM, L"System\\Missing", L"List", List({L"a"})));
    EXPECT_FALSE(KeyExists(L"System\\Missing"));
    // Getters on a missing key return the caller's default, here 7.
    EXPECT_EQ(7u, Registry::GetDWORD(HKLM, L"System\\Missing", L"Count", 7));
    EXPECT_EQ(CString(L"def"), Registry::GetString(HKLM, L"System\\Missing", L"Name", L"def"));
    TStringArray list = List({L"untouched"});
    // A failed GetMultiString leaves the caller's list as it was.
    EXPECT_FALSE(Registry::GetMultiString(HKLM, L"System\\Missing", L"List", list));
    EXPECT_EQ(List({L"untouched"}), list);
    // Checked again after the getters, so neither setters nor getters create the key.
    EXPECT_FALSE(KeyExists(L"System\\Missing"));
}

TEST(RegistryByPath, ValuesThatCannotBeReadGiveTheDefault) {
    // Only the key's existence is needed, so the handle goes straight to CloseKey.
    Registry::CloseKey(Registry::CreateKey(HKLM, L"T"));
    Registry::SetString(HKLM, L"T", L"Text", L"12");
    Registry::SetDWORD(HKLM, L"T", L"Number", 12);
    // A REG_SZ holding "12" is not converted to a number; a type mismatch is treated like a
    // missing value and yields the default.
    EXPECT_EQ(5u, Registry::GetDWORD(HKLM, L"T", L"Text", 5));
    EXPECT_EQ(5u, Registry::GetDWORD(HKLM, L"T", L"None", 5));
    EXPECT_EQ(CString(L"d"), Registry::GetString(HKLM, L"T", L"Number", L"d"));
    EXPECT_EQ(CString(L"d"), Registry::GetString(HKLM, L"T", L"None", L"d"));
    TStringArray list = List({L"untouched"});
    EXPECT_FALSE(Registry::GetMultiString(HKLM, L"T", L"Number", list));
    EXPECT_EQ(List({L"untouched"}), list);
}

TEST(RegistryByPath, StringsUpToTheirBuffer) {
    Registry::CloseKey(Registry::CreateKey(HKLM, L"T"));
    // 1024 bytes of UTF-16: 511 characters and the zero fit, one more does not.
    const std::wstring fits(Registry::MAX_STRING_CHARS - 1, L'a');
    const std::wstring tooLong(Registry::MAX_STRING_CHARS, L'b');
    ASSERT_TRUE(Registry::SetString(HKLM, L"T", L"Fits", fits.c_str()));
    // Writing succeeds even for the over-long text; only the read is bounded, and it gives the
    // default rather than cut text.
    ASSERT_TRUE(Registry::SetString(HKLM, L"T", L"Long", tooLong.c_str()));
    EXPECT_EQ(CString(fits), Registry::GetString(HKLM, L"T", L"Fits", L"d"));
    EXPECT_EQ(CString(L"d"), Registry::GetString(HKLM, L"T", L"Long", L"d"));

    // Text without its zero reads to the end of the data; text with an inner zero stops there.
    SetRaw(L"T", L"NoZero", REG_SZ, std::wstring(Registry::MAX_STRING_CHARS, L'c'));
    EXPECT_EQ(CString(std::wstring(Registry::MAX_STRING_CHARS, L'c')), Registry::GetString(HKLM, L"T", L"NoZero", L"d"));
    // Six characters are stored: "ab", a zero, "cd" and a zero.
    SetRaw(L"T", L"Inner", REG_SZ, std::wstring(L"ab\0cd\0", 6));
    EXPECT_EQ(CString(L"ab"), Registry::GetString(HKLM, L"T", L"Inner", L"d"));

    // A list of up to 2048 bytes.
    TStringArray list;
    // MAX_MULTISTRING_CHARS - 2 letters plus two zeros total exactly MAX_MULTISTRING_CHARS
    // characters, so the data just fits and reads back as one item of MAX_MULTISTRING_CHARS - 2
    // characters.
    SetRaw(L"T", L"BigList", REG_MULTI_SZ, std::wstring(Registry::MAX_MULTISTRING_CHARS - 2, L'x') + L'\0' + L'\0');
    EXPECT_TRUE(Registry::GetMultiString(HKLM, L"T", L"BigList", list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(int(Registry::MAX_MULTISTRING_CHARS - 2), list[0].GetLength());
    // Two characters more than the buffer, so the read fails and the list below stays untouched.
    SetRaw(L"T", L"TooBig", REG_MULTI_SZ, std::wstring(Registry::MAX_MULTISTRING_CHARS, L'x') + L'\0' + L'\0');
    list = List({L"untouched"});
    EXPECT_FALSE(Registry::GetMultiString(HKLM, L"T", L"TooBig", list));
    EXPECT_EQ(List({L"untouched"}), list);
}

TEST(RegistryByPath, MultiStringEndsAtTheFirstEmptyString) {
    Registry::CloseKey(Registry::CreateKey(HKLM, L"T"));
    // Each case pairs raw REG_MULTI_SZ data with the list GetMultiString must return for it.
    struct Case {
        const char* what;
        std::wstring raw;
        TStringArray expected;
    };
    // The first empty string ends the list, so "\0a\0\0" yields nothing and "c" after the gap is
    // dropped. Data without closing zeros still yields its final item, "bc".
    const Case cases[] = {
        {"first empty", std::wstring(L"\0a\0\0", 4), {}},
        {"nothing at all", std::wstring(), {}},
        {"gap in the middle", std::wstring(L"a\0b\0\0c\0\0", 8), List({L"a", L"b"})},
        {"no final zeros", std::wstring(L"a\0bc", 4), List({L"a", L"bc"})},
    };
    for (const Case& c : cases) {
        // Labels any failure inside the loop with the case's name.
        SCOPED_TRACE(c.what);
        SetRaw(L"T", L"List", REG_MULTI_SZ, c.raw);
        // Preloaded with "old", so an empty result shows the list was replaced and not left alone,
        // even though the call returns true.
        TStringArray got = List({L"old"});
        EXPECT_TRUE(Registry::GetMultiString(HKLM, L"T", L"List", got));
        EXPECT_EQ(c.expected, got);
    }
}

// ---- on an open key ----

TEST(RegistryOnKey, ValuesOnAKeyTheCallerHolds) {
    // These overloads take the caller's open handle in place of a root and path.
    HKEY key = Registry::CreateKey(HKLM, L"Retransmit\\Device 1");
    ASSERT_NE(nullptr, key);
    EXPECT_TRUE(Registry::SetDWORD(key, L"Next", 42));
    EXPECT_EQ(42u, Registry::GetDWORD(key, L"Next", 0));
    EXPECT_TRUE(Registry::SetString(key, L"Last", L"07/04/2026 10:00:00"));
    EXPECT_EQ(CString(L"07/04/2026 10:00:00"), Registry::GetString(key, L"Last", L""));
    EXPECT_TRUE(Registry::SetMultiString(key, L"Queue", List({L"1", L"2"})));
    TStringArray queue;
    EXPECT_TRUE(Registry::GetMultiString(key, L"Queue", queue));
    EXPECT_EQ(List({L"1", L"2"}), queue);
    // The key stays open after each call.
    EXPECT_TRUE(Registry::SetDWORD(key, L"Next", 43));
    // After closing, a read by path sees 43, so the writes made through the handle were stored.
    EXPECT_TRUE(Registry::CloseKey(key));
    EXPECT_EQ(43u, Registry::GetDWORD(HKLM, L"Retransmit\\Device 1", L"Next", 0));
}

TEST(RegistryOnKey, OpenCreateClose) {
    // OpenKey returns nullptr for a missing key and does not create it.
    EXPECT_EQ(nullptr, Registry::OpenKey(HKLM, L"A\\B\\C"));
    // CreateKey also creates the missing parents A and A\B, as the KeyExists check at the end
    // shows.
    HKEY created = Registry::CreateKey(HKLM, L"A\\B\\C");
    ASSERT_NE(nullptr, created);
    EXPECT_TRUE(Registry::CloseKey(created));
    // Opening with lower-case names reaches the same key.
    HKEY opened = Registry::OpenKey(HKLM, L"a\\b\\c");
    ASSERT_NE(nullptr, opened);
    EXPECT_TRUE(Registry::CloseKey(opened));
    EXPECT_TRUE(KeyExists(L"A\\B"));
}

// ---- deleting trees ----

TEST(RegistryDeleteNode, WholeTreeGoesAndItsNeighboursStay) {
    // A tree with nested subkeys and a value at a.log, plus the sibling "Logsx", whose name begins
    // with "Logs", to show that deletion does not match names by prefix.
    for (const wchar_t* path : {L"Logs\\Flash Disk\\data.log", L"Logs\\Flash Disk\\system.log\\Columns",
                                L"Logs\\SD Card\\a.log", L"Logs\\SD Card\\a.log\\x", L"Logs\\SD Card\\b.log",
                                L"Logsx\\keep"})
        Registry::CloseKey(Registry::CreateKey(HKLM, path));
    Registry::SetDWORD(HKLM, L"Logs\\SD Card\\a.log", L"Size", 1);

    EXPECT_TRUE(Registry::DeleteNode(HKLM, L"Logs"));
    EXPECT_FALSE(KeyExists(L"Logs"));
    EXPECT_TRUE(KeyExists(L"Logsx\\keep"));
    // A key this test does not create must also survive.
    EXPECT_TRUE(KeyExists(L"Comm"));

    // Deleting a tree that is already gone still returns true.
    EXPECT_TRUE(Registry::DeleteNode(HKLM, L"Logs"));  // already gone
    // A trailing backslash is accepted; only the last key goes, and its parent Logsx stays.
    EXPECT_TRUE(Registry::DeleteNode(HKLM, L"Logsx\\keep\\"));
    EXPECT_FALSE(KeyExists(L"Logsx\\keep"));
    EXPECT_TRUE(KeyExists(L"Logsx"));
}

TEST(RegistryDeleteNode, PathsBeyondTheBufferAreRefused) {
    // A path the node buffer cannot hold is refused outright.
    const std::wstring longPath = L"Deep\\" + std::wstring(Registry::MAX_NODE_PATH, L'k');
    EXPECT_FALSE(Registry::DeleteNode(HKLM, longPath.c_str()));

    // A tree whose subkey paths outgrow the buffer keeps what does not fit, and says so.
    std::wstring deep = L"Deep";
    while (deep.size() < Registry::MAX_NODE_PATH + 100) deep += L"\\" + std::wstring(60, L'n');
    Registry::CloseKey(Registry::CreateKey(HKLM, deep.c_str()));
    Registry::CloseKey(Registry::CreateKey(HKLM, L"Deep\\short"));
    // DeleteNode reports false, and Deep stays because its deepest descendant could not be
    // removed.
    EXPECT_FALSE(Registry::DeleteNode(HKLM, L"Deep"));
    EXPECT_TRUE(KeyExists(L"Deep"));
    EXPECT_TRUE(KeyExists(deep.c_str()));

    // A subkey name longer than the name buffer is not cut to another key's name.
    const std::wstring longName = L"Wide\\" + std::wstring(Registry::MAX_KEY_NAME + 40, L'w');
    Registry::CloseKey(Registry::CreateKey(HKLM, longName.c_str()));
    // The call fails and the long-named key stays rather than being cut.
    EXPECT_FALSE(Registry::DeleteNode(HKLM, L"Wide"));
    EXPECT_TRUE(KeyExists(longName.c_str()));
}
