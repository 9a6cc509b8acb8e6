// TBasicValue: the one value of the Basic language. Every variable, array element, constant,
// stack slot, argument and result of a Basic program is one of these.
//
// Eight kinds: Integer, Double, String, Array, Reference, Object, Time and TimeSpan. Integer,
// Double, Time and TimeSpan live inside the value, so arithmetic on them allocates nothing. A
// String is a TData (8-bit bytes, not text: zero bytes may occur, no terminator; copies share
// the bytes until one of them changes). An Array owns its elements, and an element keeps its
// address while the array grows (a Reference to A(1) stays good while A(20) is made). A
// Reference points at another value and never owns it. An Object owns a run-time object
// (TBasicObject) and copies it with Clone.
//
// The empty value, a cleared value and a missing element are all Integer 0. True is -1,
// false 0. No value operation fails: a combination an operator does not apply to gives 0.
// Values have no lock: one thread uses a value at a time.
#pragma once
#include <bit>
#include <cstdint>
#include <new>
#include <vector>

#include "basic_api.h"
#include "base/values/data.h"
#include "base/values/ttime.h"
#include "platform/text/strings.h"

class TValue;
class TBasicValue;

// The kind byte: native routines see these numbers through a Reference (nativecall.h).
enum class EBasicValueTypes : uint8_t {
    Integer = 0,
    Double = 1,
    String = 2,
    Array = 3,
    Reference = 4,
    Object = 5,
    Time = 6,
    TimeSpan = 7,
};

// What an Object value holds: semaphores, events and the public tables' routine symbols.
class BASIC_API TBasicObject {
public:
    TBasicObject() = default;
    TBasicObject(const TBasicObject&) = delete;
    TBasicObject& operator=(const TBasicObject&) = delete;
    virtual ~TBasicObject();
    // A new object that stands for the same thing (a named kernel object is opened again by name).
    virtual TBasicObject* Clone() const = 0;
    virtual CString GetClassName() const = 0;
};

// The elements of an Array value: cells in chunks of growing size (8, 8, 16, 32, ...), so that a
// cell never moves while the array grows. Elements past the count do not exist; the cells of a
// chunk that lie past it are kept Integer 0.
class BASIC_API TBasicArray {
public:
    // The most elements an array may have; Element refuses an index at or past it.
    static constexpr int MaxElements = 1 << 24;

    TBasicArray() = default;
    TBasicArray(const TBasicArray& other);  // deep copy
    TBasicArray& operator=(const TBasicArray&) = delete;
    ~TBasicArray();

    int GetCount() const { return m_nCount; }
    // The element, or null at or past the count.
    TBasicValue* At(int index) const {
        if (index < 0 || index >= m_nCount) return nullptr;
        return Cell(index);
    }
    // The element, made (as Integer 0, with every element before it) when missing; null for an
    // index at or past MaxElements.
    inline TBasicValue* Make(int index);
    // The number of existing cells from the index on that lie side by side in memory, the first
    // of them in first (0, first untouched, when the index is not a cell).
    // before: how many of those side by side lie below the index.
    int Run(int index, TBasicValue*& first, int& before) const {
        before = 0;
        if (index < 0 || index >= m_nCount) return 0;
        const int k = ChunkOf(index);
        first = Cell(index);
        before = index - ChunkStart(k);
        const int end = ChunkStart(k) + ChunkSize(k);
        return (end < m_nCount ? end : m_nCount) - index;
    }

private:
    // Chunk k holds elements [start(k), start(k) + size(k)): 0..7, 8..15, 16..31, 32..63, ...
    static constexpr int kFirstChunk = 8;
    static int ChunkOf(int index) {
        if (index < kFirstChunk) return 0;
        return static_cast<int>(std::bit_width(static_cast<unsigned>(index))) - 3;
    }
    static int ChunkStart(int k) { return k == 0 ? 0 : kFirstChunk << (k - 1); }
    static int ChunkSize(int k) { return k == 0 ? kFirstChunk : kFirstChunk << (k - 1); }
    inline TBasicValue* Cell(int index) const;
    TBasicValue* Grow(int index);
    void Reserve(int count);

    std::vector<TBasicValue*> m_Chunks;
    int m_nCount = 0;
    int m_nCapacity = 0;
};

class BASIC_API TBasicValue {
public:
    TBasicValue() noexcept {
        SetKind(EBasicValueTypes::Integer);
        m_Raw = 0;
    }
    explicit TBasicValue(int v) noexcept {
        SetKind(EBasicValueTypes::Integer);
        m_Raw = static_cast<uint32_t>(v);
    }
    explicit TBasicValue(double v) noexcept {
        SetKind(EBasicValueTypes::Double);
        m_Dbl = v;
    }
    explicit TBasicValue(const TTime& t) noexcept {
        SetKind(EBasicValueTypes::Time);
        m_Ticks = t.GetTicks();
    }
    explicit TBasicValue(const TTimeSpan& s) noexcept {
        SetKind(EBasicValueTypes::TimeSpan);
        m_Ticks = s.GetTicks();
    }
    explicit TBasicValue(const TData& bytes) {
        SetKind(EBasicValueTypes::String);
        new (&m_Str) TData(bytes);
    }
    explicit TBasicValue(const char* s) {
        SetKind(EBasicValueTypes::String);
        new (&m_Str) TData(s ? s : "");
    }
    TBasicValue(const TBasicValue& other) : TBasicValue() { Assign(other); }
    // Every payload moves by copying its word: the source is left Integer 0.
    TBasicValue(TBasicValue&& other) noexcept {
        CopyKind(other);
        m_Raw = other.m_Raw;
        other.SetKind(EBasicValueTypes::Integer);
        other.m_Raw = 0;
    }
    ~TBasicValue() {
        if (__builtin_expect(Owns(), 0)) Release();
    }
    TBasicValue& operator=(const TBasicValue& other) {
        Assign(other);
        return *this;
    }
    TBasicValue& operator=(TBasicValue&& other) noexcept {
        if (this != &other) {
            // The source may live inside what this value owns (A = A(1)): take it out first.
            const uint32_t head = other.m_Head;
            const uint64_t raw = other.m_Raw;
            other.SetKind(EBasicValueTypes::Integer);
            other.m_Raw = 0;
            if (__builtin_expect(Owns(), 0)) Release();
            m_Head = head;
            m_Raw = raw;
        }
        return *this;
    }

    // The shared empty value (Integer 0) that reads of missing elements give.
    static const TBasicValue& Empty();

    // ---- kind ----
    EBasicValueTypes GetType() const { return static_cast<EBasicValueTypes>(m_Head & 0xFF); }
    bool IsInteger() const { return m_Head == HeadOf(EBasicValueTypes::Integer); }
    bool IsDouble() const { return m_Head == HeadOf(EBasicValueTypes::Double); }
    bool IsString() const { return m_Head == HeadOf(EBasicValueTypes::String); }
    bool IsArray() const { return m_Head == HeadOf(EBasicValueTypes::Array); }
    bool IsReference() const { return m_Head == HeadOf(EBasicValueTypes::Reference); }
    bool IsObject() const { return m_Head == HeadOf(EBasicValueTypes::Object); }
    bool IsTime() const { return m_Head == HeadOf(EBasicValueTypes::Time); }
    bool IsTimeSpan() const { return m_Head == HeadOf(EBasicValueTypes::TimeSpan); }
    // A value that owns nothing (a Reference among them), and one copied as it stands, with
    // nothing of its own to allocate or free.
    bool IsFlat() const { return m_Head < kFirstOwningHead; }
    bool IsSimple() const { return m_Head < kFirstFlatHead; }

    // ---- setting (each clears the old contents first) ----
    [[gnu::always_inline]] void SetInteger(int v) {
        if (__builtin_expect(Owns(), 0)) Release();
        SetKind(EBasicValueTypes::Integer);
        // One store of the whole word: a copy of the value that reads the word soon after then
        // gets it from that store (two stores of its halves would hold the read up).
        m_Raw = static_cast<uint32_t>(v);
    }
    void SetBoolean(bool b) { SetInteger(b ? -1 : 0); }
    [[gnu::always_inline]] void SetDouble(double v) {
        if (__builtin_expect(Owns(), 0)) Release();
        SetKind(EBasicValueTypes::Double);
        m_Dbl = v;
    }
    void SetTime(const TTime& t) { SetTicks(EBasicValueTypes::Time, t.GetTicks()); }
    void SetTimeSpan(const TTimeSpan& s) { SetTicks(EBasicValueTypes::TimeSpan, s.GetTicks()); }
    [[gnu::always_inline]] void SetReference(TBasicValue* target) {
        if (__builtin_expect(Owns(), 0)) Release();
        SetKind(EBasicValueTypes::Reference);
        m_pRef = target;
    }
    // Takes ownership; a null object gives Integer 0.
    void SetObject(TBasicObject* object);
    void SetString(const TData& bytes);
    void SetString(const char* s);
    void SetString(const char* p, int n);
    // Each character narrowed through the station's code page (Basic's widened bytes
    // U+FF80..U+FFFF give their low byte back).
    void SetString(const CString& text);
    void SetString(char c);  // a 1-byte string
    // printf-style arguments formatted as text, then narrowed.
    template <class... A>
    void SetStringFormat(const wchar_t* fmt, const A&... a) {
        SetString(CString(WFormat(fmt, a...)));
    }
    // An empty array (the old contents cleared).
    void SetArray();

    // Deep copy: a Double, Time or TimeSpan is copied, a String shares the bytes, an Array gets
    // copies of every element, an Object a Clone, a Reference the same target.
    [[gnu::always_inline]] void Assign(const TBasicValue& other) {
        // A payload of one word between values that own nothing: copied as it stands.
        if (__builtin_expect(!Owns() && !other.Owns(), 1)) {
            CopyKind(other);
            m_Raw = other.m_Raw;
            return;
        }
        AssignOwned(other);
    }
    // Assign and SetInteger for a value the caller knows to own nothing (nor other, for the
    // copy): nothing to release, the kind and the word written as they stand.
    [[gnu::always_inline]] void AssignFlat(const TBasicValue& other) {
        CopyKind(other);
        m_Raw = other.m_Raw;
    }
    [[gnu::always_inline]] void SetFlatInteger(int v) {
        m_Head = IntegerHead();
        m_Raw = static_cast<uint32_t>(v);
    }
    // For a value the caller knows to be an Integer: the word alone (the head stays).
    [[gnu::always_inline]] void SetIntegerOfInteger(int v) { m_Raw = static_cast<uint32_t>(v); }
    [[gnu::always_inline]] void Clear() {
        if (__builtin_expect(Owns(), 0)) Release();
        SetKind(EBasicValueTypes::Integer);
        m_Raw = 0;
    }
    // The end of a chain of references (this value when it is none).
    [[gnu::always_inline]] TBasicValue& Deref() {
        TBasicValue* v = this;
        while (v->m_Head == HeadOf(EBasicValueTypes::Reference) && v->m_pRef) v = v->m_pRef;
        return *v;
    }
    [[gnu::always_inline]] const TBasicValue& Deref() const { return const_cast<TBasicValue*>(this)->Deref(); }

    // ---- arrays ----
    // The element's cell, made on demand: a value that is not an array is cleared and becomes
    // an empty array first; a negative index is taken as 0. Null only for an index at or past
    // TBasicArray::MaxElements (nothing is changed then). The cell keeps its address until the
    // array is cleared or overwritten.
    TBasicValue* Element(int index);
    // A copy of the element; Integer 0 (nothing made) for a negative index, a value that is
    // not an array, or an index past the end.
    void ElementValue(int index, TBasicValue& result) const;
    // The element without a copy (the empty value when missing).
    const TBasicValue& ElementRef(int index) const;
    // count - 1, or -1 for a value that is not an array.
    int UBound() const;
    TBasicArray* GetArray() const { return IsArray() ? m_pArray : nullptr; }

    // ---- raw payloads (of a value known to be of that kind) ----
    int GetInteger() const { return m_Int; }
    double GetDouble() const { return m_Dbl; }
    int64_t GetTicks() const { return m_Ticks; }
    const TData& GetString() const { return m_Str; }
    TData& GetString() { return m_Str; }
    TBasicValue* GetReference() const { return IsReference() ? m_pRef : nullptr; }

    // ---- conversions for operators (of the dereferenced value) ----
    // Double rounded half away from zero; Time: its seconds since 1970 of the local calendar
    // fields (low 32 bits); TimeSpan: whole seconds. A double past the 32-bit range saturates,
    // NaN gives 0.
    int OpInteger() const;
    double OpDouble() const;
    // Integer n: n * 1000; Double x: OpInteger of x * 1000; TimeSpan: its milliseconds.
    int64_t OpMilliseconds() const;
    // A non-zero Integer or a Double other than 0.0; every other kind is false.
    [[gnu::always_inline]] bool IsTrue() const {
        const TBasicValue& v = Deref();
        if (v.m_Head == HeadOf(EBasicValueTypes::Integer)) return v.m_Int != 0;
        if (v.m_Head == HeadOf(EBasicValueTypes::Double)) return v.m_Dbl != 0.0;
        return false;
    }

    // ---- conversions for arguments, indexes and counts ----
    // Double truncated toward zero (saturating, NaN 0), TimeSpan in whole seconds, others 0.
    int ArgInteger() const;
    int64_t ArgInt64() const;
    double ArgDouble() const;
    int64_t GetTime() const;      // a Time's count, else 0
    int64_t GetTimeSpan() const;  // a TimeSpan's count, else 0
    TBasicObject* GetObject() const {
        const TBasicValue& v = Deref();
        return v.IsObject() ? v.m_pObj : nullptr;
    }
    TData GetBytes() const;       // a String's bytes, else empty
    unsigned char ArgByte() const;

    // ---- text and bytes ----
    CString ToText() const;
    TData ToBytes() const;
    // The station's variant value, and back.
    TValue ToTValue() const;
    void FromTValue(const TValue& v);

    // ---- operators: of the dereferenced operands, always a new value ----
    static TBasicValue Add(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue Subtract(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue Multiply(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue Divide(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue IntDivide(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue Modulo(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue Power(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue Concatenate(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue Negate(const TBasicValue& a);
    static TBasicValue And(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue Or(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue Xor(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue Eqv(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue Not(const TBasicValue& a);
    static TBasicValue ShiftLeft(const TBasicValue& a, const TBasicValue& b);
    static TBasicValue ShiftRight(const TBasicValue& a, const TBasicValue& b);
    static bool Less(const TBasicValue& a, const TBasicValue& b);
    static bool LessEqual(const TBasicValue& a, const TBasicValue& b);
    static bool Greater(const TBasicValue& a, const TBasicValue& b) { return !LessEqual(a, b); }
    static bool GreaterEqual(const TBasicValue& a, const TBasicValue& b) { return !Less(a, b); }
    static bool Equal(const TBasicValue& a, const TBasicValue& b);
    static bool NotEqual(const TBasicValue& a, const TBasicValue& b) { return !Equal(a, b); }

private:
    // The value's head: its kind in the low byte (the byte at offset 0 that native routines
    // read), its rank in the next: 0 copied as it stands, 1 owning nothing (a Reference), 2
    // owning what it holds; the high bytes 0. One comparison of the head tells a kind (the
    // kinds' numbers, which libraries see, do not group them so) and the ranks, and the head
    // is written and copied in one store, as a kind alone would be. Integer's head is 0.
    static constexpr uint32_t HeadOf(EBasicValueTypes t) {
        switch (t) {
        case EBasicValueTypes::String:
        case EBasicValueTypes::Array:
        case EBasicValueTypes::Object:
            return static_cast<uint32_t>(t) | 2u << 8;
        case EBasicValueTypes::Reference:
            return static_cast<uint32_t>(t) | 1u << 8;
        default:
            return static_cast<uint32_t>(t);
        }
    }
    static constexpr uint32_t kFirstOwningHead = 2u << 8;
    static constexpr uint32_t kFirstFlatHead = 1u << 8;  // the first that is not copied as it stands
    [[gnu::always_inline]] void SetKind(EBasicValueTypes t) { m_Head = HeadOf(t); }
    // Integer's head (0) from a register that the stores near each other share: the compiler
    // would make a constant 0 anew in a register of its own for each 32-bit store.
    [[gnu::always_inline]] static uint32_t IntegerHead() {
        uint32_t head = HeadOf(EBasicValueTypes::Integer);
        asm("" : "+r"(head));
        return head;
    }
    [[gnu::always_inline]] void CopyKind(const TBasicValue& other) { m_Head = other.m_Head; }
    bool Owns() const { return m_Head >= kFirstOwningHead; }
    void Release();
    void AssignOwned(const TBasicValue& other);
    void SetTicks(EBasicValueTypes type, int64_t ticks) {
        if (__builtin_expect(Owns(), 0)) Release();
        SetKind(type);
        m_Ticks = ticks;
    }

    // An Integer is the low half of the payload word (SetInteger writes the word).
    static_assert(std::endian::native == std::endian::little);
    uint32_t m_Head;
    union {
        uint64_t m_Raw;  // the whole payload word
        int32_t m_Int;
        double m_Dbl;
        int64_t m_Ticks;  // Time and TimeSpan
        TData m_Str;
        TBasicArray* m_pArray;
        TBasicValue* m_pRef;
        TBasicObject* m_pObj;
    };
};

// ---- Basic's own text of bytes and numbers ----
// Bytes to text: 0x00..0x7F as themselves, 0x80..0xFF as U+FF80..U+FFFF.
inline TBasicValue* TBasicArray::Cell(int index) const {
    const int k = ChunkOf(index);
    return m_Chunks[static_cast<size_t>(k)] + (index - ChunkStart(k));
}

inline TBasicValue* TBasicArray::Make(int index) {
    if (static_cast<unsigned>(index) < static_cast<unsigned>(m_nCount)) return Cell(index);
    return Grow(index);
}

BASIC_API CString BasicWiden(const char* p, int n);
BASIC_API CString BasicWiden(const TData& bytes);
// Text to bytes through the station's code page.
BASIC_API TData BasicNarrow(const CString& text);
// A double as Basic prints it: "%#g", then the zeros at the end taken off when there is no
// exponent (2.0 is "2.", 0.1 "0.1", 123456789.0 "1.23457e+08").
BASIC_API std::string BasicDoubleText(double x);
