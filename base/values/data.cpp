/*
 * A reference-counted byte buffer with copy on write. Each block is a TDataInfo header (count,
 * length, room) directly followed by the bytes, and m_pData points at those bytes. Copies share a
 * block by raising its count atomically, and the last release frees it with free. Every change
 * first goes through SetSize or an explicit copy, which gives a shared block's holder a private
 * copy and leaves the other holders their bytes. Instances that are empty point at one static
 * block that is never freed.
 */
#include "base/values/data.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// The one empty block every empty TData points at. Its count is never changed: it is
// recognised by its address, and being above 1 it always counts as shared.
struct EmptyBlock {
    TDataInfo info;
    // This sits exactly where the data area begins, so the empty block's data is a single zero and
    // reads as an empty C string.
    int32_t zero;
};
// Its length and room are 0, so any request for room exceeds it, and because it counts as shared,
// growing always allocates a new block instead of calling realloc on the static one.
alignas(16) EmptyBlock g_EmptyBlock = {{100000, 0, 0}, 0};
static_assert(offsetof(EmptyBlock, zero) == sizeof(TDataInfo), "the data area follows the header");

inline TDataInfo* EmptyInfo() { return &g_EmptyBlock.info; }
inline char* EmptyData() { return EmptyInfo()->data(); }

TDataInfo* NewBlock(int room) {
    // The header is followed by room bytes that are left uninitialised. The block starts with
    // count 1 and length 0.
    void* p = std::malloc(sizeof(TDataInfo) + static_cast<size_t>(room));
    if (!p) throw std::bad_alloc();
    TDataInfo* info = static_cast<TDataInfo*>(p);
    info->nRefs = 1;
    info->nDataLength = 0;
    info->nAllocLength = room;
    return info;
}

inline int32_t AddRef(TDataInfo* info) {
    // Relaxed ordering is enough for the increment because the caller already holds a reference.
    // The decrement is acq_rel so that the thread that frees the block sees every other holder's
    // writes.
    return std::atomic_ref<int32_t>(info->nRefs).fetch_add(1, std::memory_order_relaxed) + 1;
}
inline int32_t DropRef(TDataInfo* info) {
    return std::atomic_ref<int32_t>(info->nRefs).fetch_sub(1, std::memory_order_acq_rel) - 1;
}
inline int32_t Refs(const TDataInfo* info) {
    return std::atomic_ref<int32_t>(const_cast<TDataInfo*>(info)->nRefs).load(std::memory_order_acquire);
}

}  // namespace

int TData::RoomFor(int n) {
    if (n < 0) n = 0;
    // This gives a multiple of 256 plus 240, always at least n + 1. For example, n = 0 and n = 239
    // give 240, and n = 240 gives 496. Sizes that would overflow int together with the header
    // throw bad_alloc.
    const int64_t room = (static_cast<int64_t>(n) + 16) / 256 * 256 + 240;
    if (room > INT_MAX - static_cast<int64_t>(sizeof(TDataInfo))) throw std::bad_alloc();
    return static_cast<int>(room);
}

// ---- private ----

void TData::Init() { m_pData = EmptyData(); }

void TData::AllocBuffer(int n) {
    // A zero or negative size allocates nothing and falls back to the empty block.
    if (n <= 0) {
        Init();
        return;
    }
    m_pData = NewBlock(n)->data();
}

void TData::Release(TDataInfo* info) {
    if (info == EmptyInfo()) return;
    // The empty block is skipped, since its count must never change. Otherwise the count is
    // dropped, and the block is freed when it reaches 0.
    if (DropRef(info) < 1) std::free(info);
}

void TData::Release() {
    Release(GetInfo());
    Init();
}

bool TData::IsShared() const { return Refs(GetInfo()) > 1; }

bool TData::PointsInto(const void* p) const {
    const char* c = static_cast<const char*>(p);
    // SetData and AddData use this to detect a source inside their own block, which a release or
    // realloc could free or move.
    return c >= m_pData && c < m_pData + GetSize();
}

void TData::GrowBuffer(int n) {
    TDataInfo* info = GetInfo();
    if (n <= info->nAllocLength) return;
    // A shared block is never reallocated: the other holders keep the old one, and this instance
    // moves to a fresh copy of the current length.
    if (IsShared()) {
        TDataInfo* fresh = NewBlock(n);
        std::memcpy(fresh->data(), m_pData, static_cast<size_t>(info->nDataLength));
        fresh->nDataLength = info->nDataLength;
        m_pData = fresh->data();
        Release(info);
    } else {
        // realloc may move the block, so m_pData is taken again from the result. On failure the
        // old block remains valid and bad_alloc is thrown.
        void* p = std::realloc(info, sizeof(TDataInfo) + static_cast<size_t>(n));
        if (!p) throw std::bad_alloc();
        info = static_cast<TDataInfo*>(p);
        info->nAllocLength = n;
        m_pData = info->data();
    }
}

// ---- construction ----

TData::TData() { Init(); }

TData::TData(const TData& other) : m_pData(other.m_pData) {
    if (GetInfo() != EmptyInfo()) AddRef(GetInfo());
}

// The source is left empty, so its destructor releases nothing.
TData::TData(TData&& other) noexcept : m_pData(other.m_pData) { other.Init(); }

TData::TData(int n) {
    if (n < 0) n = 0;
    // Length n with the bytes left uninitialised; callers such as TBXPPacket::Write fill them and
    // then cut the length.
    m_pData = NewBlock(RoomFor(n))->data();
    GetInfo()->nDataLength = n;
}

TData::TData(const void* p, int n) {
    if (n < 0 || !p) n = 0;
    m_pData = NewBlock(RoomFor(n))->data();
    if (n) std::memcpy(m_pData, p, static_cast<size_t>(n));
    GetInfo()->nDataLength = n;
}

TData::TData(const char* s) {
    Init();
    *this = s;
}

TData::TData(const CString& s) {
    Init();
    *this = s;
}

TData::TData(char c) {
    Init();
    *this = c;
}

TData::~TData() { Release(GetInfo()); }

// ---- assignment ----

TData& TData::operator=(const TData& other) {
    // Assigning a buffer to itself, or to a copy of the same block, must not release a block that
    // the assignment still needs.
    if (other.m_pData == m_pData) return *this;
    Release();
    m_pData = other.m_pData;
    if (GetInfo() != EmptyInfo()) AddRef(GetInfo());
    return *this;
}

TData& TData::operator=(TData&& other) noexcept {
    if (other.m_pData == m_pData) return *this;
    Release(GetInfo());
    m_pData = other.m_pData;
    other.Init();
    return *this;
}

void TData::SetData(const void* p, int n) {
    if (n < 0 || !p) n = 0;
    // The copy goes into a std::string outside the block, so the recursive call cannot take this
    // branch again.
    if (n && PointsInto(p)) {
        // The source lies in the block about to be released: copy it out first.
        const std::string keep(static_cast<const char*>(p), static_cast<size_t>(n));
        SetData(keep.data(), n);
        return;
    }
    Release();
    // After Release this instance holds the empty block, which always counts as shared, so SetSize
    // gives it a private block of RoomFor(n).
    SetSize(n);
    GetInfo()->nDataLength = n;
    if (n) std::memcpy(m_pData, p, static_cast<size_t>(n));
}

TData& TData::operator=(const char* s) {
    SetData(s, s ? static_cast<int>(std::strlen(s)) : 0);
    return *this;
}

TData& TData::operator=(const CString& s) {
    // One byte a character through the code page.
    const std::string narrow = WideToAnsi(s.str());
    SetData(narrow.data(), static_cast<int>(narrow.size()));
    return *this;
}

TData& TData::operator=(char c) {
    SetData(&c, 1);
    return *this;
}

// ---- size ----

void TData::SetSize(int n) {
    // SetSize is the copy-on-write point. Afterwards the block is private and has room for n
    // bytes, but the length is unchanged; callers set it themselves.
    if (n < 0) n = 0;
    TDataInfo* info = GetInfo();
    if (n > info->nAllocLength) {
        GrowBuffer(RoomFor(n));
    } else if (IsShared()) {
        const int len = info->nDataLength;
        // When unsharing, the room covers whichever is larger, n or the current length, so no
        // bytes are lost.
        TDataInfo* fresh = NewBlock(RoomFor(n > len ? n : len));
        std::memcpy(fresh->data(), m_pData, static_cast<size_t>(len));
        fresh->nDataLength = len;
        m_pData = fresh->data();
        Release(info);
    }
}

void TData::SetLength(int n) {
    if (n < 0) n = 0;
    SetSize(n);
    // Bytes beyond the old length are left as they were in the block, or uninitialised in a new
    // one.
    GetInfo()->nDataLength = n;
}

void TData::Empty() {
    // A shared block is dropped rather than cleared so that the other holders keep their bytes. A
    // private one keeps its room.
    if (IsShared())
        Release();
    else
        GetInfo()->nDataLength = 0;
}

void TData::Clean() { Release(); }

// ---- appending ----

TData& TData::operator+=(char c) {
    const int len = GetLength();
    // SetSize also unshares the block before the byte is written.
    SetSize(len + 1);
    m_pData[len] = c;
    GetInfo()->nDataLength = len + 1;
    return *this;
}

void TData::AddData(const void* p, int n) {
    if (n <= 0 || !p) return;
    if (PointsInto(p)) {
        // Growing may move the block the source lies in.
        const std::string keep(static_cast<const char*>(p), static_cast<size_t>(n));
        AddData(keep.data(), n);
        return;
    }
    const int len = GetLength();
    // The check guards len + n against overflowing int before any room is requested.
    if (n > INT_MAX - len) throw std::bad_alloc();
    SetSize(len + n);
    std::memcpy(m_pData + len, p, static_cast<size_t>(n));
    GetInfo()->nDataLength = len + n;
}

TData& TData::operator+=(const TData& other) {
    if (other.m_pData == m_pData) {
        const TData keep(other);  // appending to itself: hold the bytes while the block changes
        AddData(keep.m_pData, keep.GetLength());
        return *this;
    }
    AddData(other.m_pData, other.GetLength());
    return *this;
}

TData& TData::operator+=(const char* s) {
    if (s) AddData(s, static_cast<int>(std::strlen(s)));
    return *this;
}

TData TData::operator+(const TData& other) const {
    const int a = GetLength(), b = other.GetLength();
    if (b > INT_MAX - a) throw std::bad_alloc();
    // The result is built in a new block, so neither operand is changed or unshared.
    TData r(a + b);
    if (a) std::memcpy(r.m_pData, m_pData, static_cast<size_t>(a));
    if (b) std::memcpy(r.m_pData + a, other.m_pData, static_cast<size_t>(b));
    return r;
}

TData TData::operator+(const char* s) const {
    const int a = GetLength();
    const int b = s ? static_cast<int>(std::strlen(s)) : 0;
    if (b > INT_MAX - a) throw std::bad_alloc();
    TData r(a + b);
    if (a) std::memcpy(r.m_pData, m_pData, static_cast<size_t>(a));
    if (b) std::memcpy(r.m_pData + a, s, static_cast<size_t>(b));
    return r;
}

// ---- access ----

char& TData::operator[](int i) {
    if (i < 0) {
        // Nothing lies before the data; a write there goes nowhere.
        static thread_local char nowhere;
        nowhere = 0;
        return nowhere;
    }
    // i + 1 would overflow, so this index is refused. The block is made private with room for
    // index i, but the length is not extended.
    if (i == INT_MAX) throw std::bad_alloc();
    SetSize(i + 1);
    return m_pData[i];
}

char TData::operator[](int i) const {
    // Out of range yields 0 instead of reading outside the data.
    if (i < 0 || i >= GetLength()) return 0;
    return m_pData[i];
}

TData::operator CString() const {
    return CString(AnsiToWide(m_pData, static_cast<size_t>(GetLength())));
}

// ---- editing and searching ----

int TData::Delete(int index, int count) {
    const int len = GetLength();
    if (index < 0) index = 0;
    if (count < 1 || index >= len) return len;
    if (count > len - index) count = len - index;
    // The block is made private before memmove so that the other holders keep their bytes.
    if (IsShared()) {
        TDataInfo* old = GetInfo();
        TDataInfo* fresh = NewBlock(len);
        std::memcpy(fresh->data(), m_pData, static_cast<size_t>(len));
        fresh->nDataLength = len;
        m_pData = fresh->data();
        Release(old);
    }
    std::memmove(m_pData + index, m_pData + index + count, static_cast<size_t>(len - index - count));
    GetInfo()->nDataLength = len - count;
    // Returns the length before the deletion. For example, "abcdef" with Delete(1, 2) becomes
    // "adef" and returns 6, and a count below 1 or an index at or past the end leaves the data
    // unchanged.
    return len;
}

int TData::Find(char c, int start) const {
    const int len = GetLength();
    // A start equal to the length searches zero bytes and gives -1.
    if (start > len) return -1;
    if (start < 0) start = 0;
    const void* p = std::memchr(m_pData + start, static_cast<unsigned char>(c), static_cast<size_t>(len - start));
    return p ? static_cast<int>(static_cast<const char*>(p) - m_pData) : -1;
}

int TData::FindStr(TData pattern, int start) const {
    const int len = GetLength();
    const int plen = pattern.GetLength();
    if (start < 0) start = 0;
    if (start >= len || len == 0 || plen == 0) return -1;
    // Each candidate is found by the first byte of the pattern and then compared whole. For
    // example, "abcab" searched for "ab" from 1 finds 'a' at 3 and returns 3.
    while (start + plen <= len) {
        const int at = Find(pattern.m_pData[0], start);
        if (at < 0) return -1;
        if (at + plen > len) return -1;
        if (std::memcmp(m_pData + at, pattern.m_pData, static_cast<size_t>(plen)) == 0) return at;
        start = at + 1;
    }
    return -1;
}

TData TData::Left(int n) const {
    if (n < 1) return TData();
    // The whole range returns a copy that shares the block instead of copying its bytes.
    if (n >= GetLength()) return *this;
    return TData(m_pData, n);
}

TData TData::Right(int n) const {
    const int len = GetLength();
    if (n < 0) return TData();
    if (n == 0) return TData(m_pData, 0);
    if (n >= len) return *this;
    return TData(m_pData + len - n, n);
}

TData TData::Mid(int i) const {
    const int len = GetLength();
    if (i < 0) i = 0;
    if (len == 0 || i >= len) return TData();
    if (i == 0) return *this;
    return TData(m_pData + i, len - i);
}

TData TData::Mid(int i, int n) const {
    // Only -1 means "to the end"; any other negative count gives an empty result.
    if (n == -1) return Mid(i);
    const int len = GetLength();
    if (i < 0) i = 0;
    if (n < 0 || len == 0 || i >= len) return TData();
    if (n > len - i) n = len - i;
    if (i == 0 && n == len) return *this;
    return TData(m_pData + i, n);
}

// ---- comparing ----

int TData::Compare(const TData& other) const {
    const int a = GetLength(), b = other.GetLength();
    const int n = a < b ? a : b;
    if (n) {
        const int r = std::memcmp(m_pData, other.m_pData, static_cast<size_t>(n));
        if (r) return r;
    }
    // Once the common prefix is equal, the shorter buffer sorts first. For example, "ab" against
    // "abc" gives -1.
    return a > b ? 1 : (a < b ? -1 : 0);
}

bool TData::operator==(const TData& o) const {
    const int len = GetLength();
    return len == o.GetLength() && (len == 0 || std::memcmp(m_pData, o.m_pData, static_cast<size_t>(len)) == 0);
}
