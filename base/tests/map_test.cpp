/*
 * Exercises TMapStringToPtr, a hash map from strings to pointer values whose keys hash and compare
 * without regard to case. ProbeMap reads the protected block list and table pointer so the tests
 * can see when storage is allocated and freed. Keys walks GetStartPosition and GetNextAssoc to
 * expose the iteration order. The cases cover hash values, case folding of stored keys, insertion
 * through the index operator, block growth and release, table sizing, iteration order and null-key
 * errors.
 */
#include "base/values/mapstringtoptr.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/files/files.h"

namespace {

// Looks at the map's blocks and table, which only a derived class can see.
class ProbeMap : public TMapStringToPtr {
public:
    using TMapStringToPtr::TMapStringToPtr;
    // Counts the allocated blocks by following the pNext chain from m_pBlocks; zero means the map
    // holds no entry storage.
    int Blocks() const {
        int n = 0;
        for (CBlock* b = m_pBlocks; b; b = b->pNext) ++n;
        return n;
    }
    // A null table pointer means the bucket array is not allocated, either not yet or because it
    // was freed.
    bool HasTable() const { return m_pHashTable != nullptr; }
};

// Makes distinct pointer values from small integers; the tests only compare them and never
// dereference them.
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }

// Collects keys in the map's own iteration order, so order-sensitive tests can compare whole
// vectors.
std::vector<std::wstring> Keys(const TMapStringToPtr& map) {
    std::vector<std::wstring> keys;
    POSITION pos = map.GetStartPosition();
    while (pos) {
        CString key;
        void* value;
        map.GetNextAssoc(pos, key, value);
        keys.push_back(key.str());
    }
    return keys;
}

TEST(StringMap, HashValues) {
    TMapStringToPtr map;
    struct Case {
        const wchar_t* key;
        UINT hash;
    } cases[] = {
        {L"", 0},
        {L"ab", 2211},  // 65 * 33 + 66
        {L"AB", 2211},
        {L"aB", 2211},
        {L"\u00e9", 0xC9},  // folds like the key comparison
        {L"abc", (2211u * 33) + 67},
    };
    // Traced: "ab" folds to 'A' 65 and 'B' 66, giving 65 * 33 + 66 = 2211 for every casing, and
    // "abc" continues as 2211 * 33 + 67. The streamed length identifies the failing case.
    for (const auto& c : cases) EXPECT_EQ(map.HashKey(c.key), c.hash) << std::wstring(c.key).size();
    // Wraps in 32 bits instead of overflowing.
    std::wstring lng(100, L'z');
    UINT h = 0;
    // The expected hash repeats the multiply-by-33 rule with the folded 'Z' in unsigned
    // arithmetic, so it wraps the same way the map's hash must.
    for (size_t i = 0; i < lng.size(); ++i) h = h * 33 + 'Z';
    EXPECT_EQ(map.HashKey(lng.c_str()), h);
}

TEST(StringMap, CaseInsensitiveKeysKeepFirstCase) {
    TMapStringToPtr map;
    map.SetAt(L"Alpha", P(1));
    void* v = nullptr;
    // Lookup folds case, so any casing of an existing key finds its value.
    ASSERT_TRUE(map.Lookup(L"ALPHA", v));
    EXPECT_EQ(v, P(1));
    LPCTSTR stored = nullptr;
    ASSERT_TRUE(map.LookupKey(L"alpha", stored));
    EXPECT_STREQ(stored, L"Alpha");

    map.SetAt(L"ALPHA", P(2));  // same entry, first case kept
    // The count stays at one because the new casing matched the old key; only the value was
    // replaced.
    EXPECT_EQ(map.GetCount(), 1);
    ASSERT_TRUE(map.LookupKey(L"alpha", stored));
    EXPECT_STREQ(stored, L"Alpha");
    ASSERT_TRUE(map.Lookup(L"alpha", v));
    EXPECT_EQ(v, P(2));

    map.SetAt(L"\u00c9t\u00e9", P(3));  // the code page's letters fold too
    ASSERT_TRUE(map.Lookup(L"\u00e9T\u00c9", v));
    EXPECT_EQ(v, P(3));
    // A prefix of a stored key does not match it.
    EXPECT_FALSE(map.Lookup(L"Alph", v));
}

TEST(StringMap, IndexInsertsNull) {
    TMapStringToPtr map;
    EXPECT_TRUE(map.IsEmpty());
    // Indexing a missing key inserts it with a null value and returns a reference into the entry,
    // so the assignment below changes the stored value.
    void*& ref = map[L"new"];
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(map.GetCount(), 1);
    // GetSize reports the same number as GetCount.
    EXPECT_EQ(map.GetSize(), 1);
    ref = P(7);
    void* v = nullptr;
    ASSERT_TRUE(map.Lookup(L"NEW", v));
    EXPECT_EQ(v, P(7));
    EXPECT_EQ(map[L"New"], P(7));
    EXPECT_EQ(map.GetCount(), 1);
}

TEST(StringMap, BlocksAndTableComeAndGo) {
    // With a block size of 10, ten entries fit in one block before another is allocated.
    ProbeMap map(10);
    EXPECT_FALSE(map.RemoveKey(L"none"));  // never had an entry: allocates nothing
    EXPECT_FALSE(map.HasTable());
    EXPECT_EQ(map.Blocks(), 0);

    for (int i = 0; i < 10; ++i) map.SetAt(CString(std::to_wstring(i)), P(i + 1));
    EXPECT_EQ(map.Blocks(), 1);
    // The eleventh entry does not fit the first block, so a second one is added.
    map.SetAt(L"10", P(11));
    EXPECT_EQ(map.Blocks(), 2);
    EXPECT_EQ(map.GetCount(), 11);

    // Removing a missing key reports false and leaves the count unchanged.
    EXPECT_FALSE(map.RemoveKey(L"absent"));
    EXPECT_EQ(map.GetCount(), 11);
    for (int i = 0; i < 11; ++i) {
        EXPECT_TRUE(map.RemoveKey(CString(std::to_wstring(i))));
        if (i < 10) {
            EXPECT_EQ(map.Blocks(), 2);  // nothing freed until empty
        }
    }
    // Once the last entry goes, both blocks and the bucket table are freed and iteration has no
    // start.
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_EQ(map.Blocks(), 0);
    EXPECT_FALSE(map.HasTable());
    EXPECT_EQ(map.GetStartPosition(), nullptr);

    // Usable again afterwards, and freed entries are reused before a new block.
    map.SetAt(L"a", P(1));
    map.SetAt(L"b", P(2));
    map.RemoveKey(L"a");
    map.SetAt(L"c", P(3));
    // One block is enough here: the entry freed by removing "a" is reused for "c".
    EXPECT_EQ(map.Blocks(), 1);
}

// A size of zero or below acts as ten: ten entries fill one block and the eleventh opens a second.
TEST(StringMap, BlockSizeBelowOneMeansTen) {
    for (int size : {0, -5}) {
        ProbeMap map(size);
        for (int i = 0; i < 10; ++i) map.SetAt(CString(std::to_wstring(i)), P(1));
        EXPECT_EQ(map.Blocks(), 1);
        map.SetAt(L"x", P(1));
        EXPECT_EQ(map.Blocks(), 2);
    }
}

// Bucket by bucket, and within a bucket the latest insertion first.
TEST(StringMap, IterationOrderFollowsBuckets) {
    for (UINT buckets : {17u, 5u, 1u}) {
        TMapStringToPtr map;
        // The table is sized before any insertion, so every key is placed with this bucket count.
        map.InitHashTable(buckets, false);
        EXPECT_EQ(map.GetHashTableSize(), buckets);
        std::vector<std::wstring> inserted;
        for (int i = 0; i < 40; ++i) inserted.push_back(L"Key" + std::to_wstring(i * 7));
        std::map<UINT, std::vector<std::wstring>> byBucket;
        for (const auto& k : inserted) {
            map.SetAt(k.c_str(), P(1));
            // The expected bucket is the hash modulo the table size, and each new key goes to the
            // front of its chain, matching the newest-first order within a bucket.
            auto& chain = byBucket[map.HashKey(k.c_str()) % buckets];
            chain.insert(chain.begin(), k);
        }
        std::vector<std::wstring> expected;
        // std::map visits buckets in ascending index, which is the order the map's iteration must
        // follow.
        for (auto& [bucket, chain] : byBucket) expected.insert(expected.end(), chain.begin(), chain.end());
        EXPECT_EQ(Keys(map), expected) << buckets;
    }

    // 'ab' (2211 % 17 = 1) comes before 'a' (65 % 17 = 14), whatever the insertion order.
    TMapStringToPtr map;
    // The default table has 17 buckets, so the bucket indexes traced in the comment above apply.
    map.SetAt(L"a", P(1));
    map.SetAt(L"ab", P(2));
    EXPECT_EQ(Keys(map), (std::vector<std::wstring>{L"ab", L"a"}));
}

TEST(StringMap, IterationYieldsEachKeyOnceWithItsValue) {
    TMapStringToPtr map;
    // An empty map has no start position.
    EXPECT_EQ(map.GetStartPosition(), nullptr);
    std::map<std::wstring, void*> want;
    for (int i = 0; i < 100; ++i) {
        std::wstring k = L"k" + std::to_wstring(i);
        map.SetAt(k.c_str(), P(i + 1));
        want[k] = P(i + 1);
    }
    for (int i = 0; i < 100; i += 3) {
        std::wstring k = L"K" + std::to_wstring(i);
        // Removal uses an upper-case "K", so it also checks that removal folds case; indexes 0, 3,
        // ..., 99 remove 34 keys and leave 66.
        EXPECT_TRUE(map.RemoveKey(k.c_str()));
        want.erase(L"k" + std::to_wstring(i));
    }
    std::map<std::wstring, void*> got;
    POSITION pos = map.GetStartPosition();
    int n = 0;
    while (pos) {
        CString key;
        void* value = nullptr;
        map.GetNextAssoc(pos, key, value);
        // emplace fails on a repeated key, catching any entry visited twice.
        EXPECT_TRUE(got.emplace(key.str(), value).second) << "twice";
        ++n;
    }
    EXPECT_EQ(n, map.GetCount());
    EXPECT_EQ(got, want);
}

TEST(StringMap, ResizingKeepsEntries) {
    TMapStringToPtr map;
    for (int i = 0; i < 30; ++i) map.SetAt(CString(std::to_wstring(i)), P(i + 1));
    // Resizing a filled map keeps every entry reachable by lookup and by iteration.
    map.InitHashTable(101);
    EXPECT_EQ(map.GetHashTableSize(), 101u);
    EXPECT_EQ(map.GetCount(), 30);
    for (int i = 0; i < 30; ++i) {
        void* v = nullptr;
        ASSERT_TRUE(map.Lookup(CString(std::to_wstring(i)), v));
        EXPECT_EQ(v, P(i + 1));
    }
    EXPECT_EQ(Keys(map).size(), 30u);
    // A requested size of zero falls back to 17 buckets.
    map.InitHashTable(0, true);
    EXPECT_EQ(map.GetHashTableSize(), 17u);
}

TEST(StringMap, NullKeyIsCallerError) {
    TMapStringToPtr map;
    void* v;
    LPCTSTR k;
    // Each keyed call throws CInvalidArgException on a null key instead of reading it.
    EXPECT_THROW(map.Lookup(nullptr, v), CInvalidArgException);
    EXPECT_THROW(map.LookupKey(nullptr, k), CInvalidArgException);
    EXPECT_THROW(map[nullptr], CInvalidArgException);
    EXPECT_THROW(map.SetAt(nullptr, nullptr), CInvalidArgException);
    EXPECT_THROW(map.RemoveKey(nullptr), CInvalidArgException);
    // None of the failed calls, including the index operator and SetAt, inserted an entry.
    EXPECT_EQ(map.GetCount(), 0);
}

}  // namespace
