// The value's kinds, ownership, arrays and conversions.
#include "basic/backend/value.h"

#include <bit>
#include <cmath>
#include <limits>

#include "base/values/value.h"

TBasicObject::~TBasicObject() = default;

// ---- arrays ----


void TBasicArray::Reserve(int count) {
    // Adds chunks until there is room for count cells; chunk k holds ChunkSize(k) cells, and
    // existing chunks never move, so cell addresses stay valid as the array grows.
    while (m_nCapacity < count) {
        const int k = static_cast<int>(m_Chunks.size());
        m_Chunks.push_back(new TBasicValue[static_cast<size_t>(ChunkSize(k))]);
        m_nCapacity += ChunkSize(k);
    }
}

TBasicValue* TBasicArray::Grow(int index) {
    // A negative index is treated as index 0.
    if (index < 0) index = 0;
    // Index MaxElements or beyond returns null and leaves the array unchanged.
    if (index >= MaxElements) return nullptr;
    // Cells between the old count and index become default values; cells below the old count keep
    // their values.
    if (index >= m_nCount) {
        Reserve(index + 1);
        m_nCount = index + 1;
    }
    return Cell(index);
}

TBasicArray::TBasicArray(const TBasicArray& other) {
    // Capacity is reserved for the source's count only, which can be less than the source's
    // capacity.
    Reserve(other.m_nCount);
    m_nCount = other.m_nCount;
    for (int i = 0; i < m_nCount; ++i) Cell(i)->Assign(*other.Cell(i));
}

TBasicArray::~TBasicArray() {
    // Each chunk came from new[], so delete[] runs the destructor of every cell.
    for (TBasicValue* chunk : m_Chunks) delete[] chunk;
}

// ---- the value ----

const TBasicValue& TBasicValue::Empty() {
    // A shared read-only value answered for a read past the end or of a non-array.
    static const TBasicValue empty;
    return empty;
}

// Frees the owned payload by kind: a string's in-place TData is destroyed explicitly (it was
// constructed with placement new), while arrays and objects are deleted. The value is then Integer
// 0.
void TBasicValue::Release() {
    switch (GetType()) {
    case EBasicValueTypes::String:
        m_Str.~TData();
        break;
    case EBasicValueTypes::Array:
        delete m_pArray;
        break;
    case EBasicValueTypes::Object:
        delete m_pObj;
        break;
    default:
        break;
    }
    SetKind(EBasicValueTypes::Integer);
    m_Raw = 0;
}

void TBasicValue::SetObject(TBasicObject* object) {
    // A null object leaves the value cleared; a non-null one is owned from here on and deleted by
    // Release.
    Clear();
    if (!object) return;
    SetKind(EBasicValueTypes::Object);
    m_pObj = object;
}

void TBasicValue::SetString(const TData& bytes) {
    TData copy(bytes);  // the bytes may be this value's own
    Clear();
    SetKind(EBasicValueTypes::String);
    // m_Str shares storage with the other payloads, so it is constructed in place.
    new (&m_Str) TData(std::move(copy));
}

// A null pointer gives the empty string.
void TBasicValue::SetString(const char* s) { SetString(TData(s ? s : "")); }

// A null pointer or a count of 0 or less gives the empty string.
void TBasicValue::SetString(const char* p, int n) { SetString(TData(p, p && n > 0 ? n : 0)); }

void TBasicValue::SetString(const CString& text) { SetString(BasicNarrow(text)); }

void TBasicValue::SetString(char c) { SetString(TData(&c, 1)); }

void TBasicValue::SetArray() {
    // Allocated before Clear, so an allocation that throws leaves the old value unchanged.
    TBasicArray* array = new TBasicArray;
    Clear();
    SetKind(EBasicValueTypes::Array);
    m_pArray = array;
}

void TBasicValue::AssignOwned(const TBasicValue& other) {
    if (this == &other) return;
    switch (other.GetType()) {
    case EBasicValueTypes::Integer:
    case EBasicValueTypes::Double:
    case EBasicValueTypes::Time:
    case EBasicValueTypes::TimeSpan:
    // A Reference copies only its raw word, so both values refer to the same target.
    case EBasicValueTypes::Reference: {
        // The source may be an element of this value: read it before clearing.
        const EBasicValueTypes t = other.GetType();
        const uint64_t raw = other.m_Raw;
        if (Owns()) Release();
        SetKind(t);
        m_Raw = raw;
        return;
    }
    case EBasicValueTypes::String:
        // SetString copies the bytes before clearing, so a source string inside this value still
        // comes through.
        SetString(other.m_Str);
        return;
    case EBasicValueTypes::Array: {
        // The copy is made before Clear because other may be an element of this very array, which
        // Clear would free.
        TBasicArray* copy = new TBasicArray(*other.m_pArray);
        Clear();
        SetKind(EBasicValueTypes::Array);
        m_pArray = copy;
        return;
    }
    case EBasicValueTypes::Object:
        // An object is cloned; a null object leaves the value cleared.
        SetObject(other.m_pObj ? other.m_pObj->Clone() : nullptr);
        return;
    }
    Clear();  // a kind byte past the eight
}

// ---- arrays through the value ----

TBasicValue* TBasicValue::Element(int index) {
    // A non-array becomes an empty array, which discards its old contents, except when the index
    // is out of range: then it is left unchanged and null is returned.
    if (!IsArray()) {
        if (index >= TBasicArray::MaxElements) return nullptr;
        SetArray();
    }
    return m_pArray->Make(index);
}

const TBasicValue& TBasicValue::ElementRef(int index) const {
    // Reading never grows the array: a non-array or a missing cell gives the shared empty value.
    if (!IsArray()) return Empty();
    const TBasicValue* cell = m_pArray->At(index);
    return cell ? *cell : Empty();
}

void TBasicValue::ElementValue(int index, TBasicValue& result) const {
    const TBasicValue& cell = ElementRef(index);
    // A result that is the cell itself, the shared empty value included, needs no assignment.
    if (&cell == &result) return;
    result.Assign(cell);
}

// A non-array and an empty array both answer -1.
int TBasicValue::UBound() const { return IsArray() ? m_pArray->GetCount() - 1 : -1; }

// ---- conversions ----

namespace {

// A double to 32 bits, truncated toward zero: saturated past the range, NaN 0.
int TruncToInt(double x) {
    // For example, 3e9 gives 2147483647 and -2.7 gives -2.
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<int>::max();
    if (x <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(x);
}

int64_t TruncToInt64(double x) {
    if (std::isnan(x)) return 0;
    // The literal rounds to 2^63 as a double, so the test also catches every value the cast would
    // overflow.
    if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// Half away from zero, as x + 0.5 truncated (x - 0.5 below zero).
int RoundToInt(double x) { return TruncToInt(x >= 0 ? x + 0.5 : x - 0.5); }

// Seconds since 1970 of a time's local calendar fields, low 32 bits.
int TimeSeconds(int64_t ticks) {
    const int64_t seconds = TTime(ticks).GetCTime().GetTime();
    // Only the low 32 bits are kept, so a seconds count of 2^31 or more turns negative.
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(seconds)));
}

}  // namespace

// Differs from ArgInteger: a double is rounded (2.5 gives 3 here and 2 there) and a Time becomes
// its seconds instead of 0.
int TBasicValue::OpInteger() const {
    const TBasicValue& v = Deref();
    switch (v.GetType()) {
    case EBasicValueTypes::Integer:
        return v.m_Int;
    case EBasicValueTypes::Double:
        return RoundToInt(v.m_Dbl);
    case EBasicValueTypes::Time:
        return TimeSeconds(v.m_Ticks);
    case EBasicValueTypes::TimeSpan: {
        // TimeSpan ticks are milliseconds; the division truncates toward zero, so 1500 gives 1 and
        // -1500 gives -1.
        const int64_t s = v.m_Ticks / 1000;
        return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
    }
    default:
        // Every other kind, strings included, gives 0.
        return 0;
    }
}

double TBasicValue::OpDouble() const {
    const TBasicValue& v = Deref();
    switch (v.GetType()) {
    case EBasicValueTypes::Integer:
        return v.m_Int;
    case EBasicValueTypes::Double:
        return v.m_Dbl;
    case EBasicValueTypes::Time:
        return TimeSeconds(v.m_Ticks);
    case EBasicValueTypes::TimeSpan:
        // Keeps the fraction: 1500 ms gives 1.5, where ArgDouble gives 1.0.
        return static_cast<double>(v.m_Ticks) * 0.001;
    default:
        return 0.0;
    }
}

int64_t TBasicValue::OpMilliseconds() const {
    const TBasicValue& v = Deref();
    switch (v.GetType()) {
    case EBasicValueTypes::Integer:
        // Integer seconds become milliseconds in 64 bits, so 3,000,000 s gives 3e9 ms without
        // wrapping.
        return static_cast<int64_t>(v.m_Int) * 1000;
    case EBasicValueTypes::Double:
        // Double seconds are rounded to whole milliseconds within the 32-bit range: 0.0015 gives
        // 2, and 2.5e6 s saturates at 2147483647.
        return RoundToInt(v.m_Dbl * 1000.0);
    case EBasicValueTypes::TimeSpan:
        return v.m_Ticks;
    default:
        // A Time, like any other non-numeric kind, gives 0.
        return 0;
    }
}

int TBasicValue::ArgInteger() const {
    const TBasicValue& v = Deref();
    switch (v.GetType()) {
    case EBasicValueTypes::Integer:
        return v.m_Int;
    case EBasicValueTypes::Double:
        return TruncToInt(v.m_Dbl);
    case EBasicValueTypes::TimeSpan: {
        const int64_t s = v.m_Ticks / 1000;
        return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
    }
    default:
        return 0;
    }
}

int64_t TBasicValue::ArgInt64() const {
    const TBasicValue& v = Deref();
    switch (v.GetType()) {
    case EBasicValueTypes::Integer:
        return v.m_Int;
    case EBasicValueTypes::Double:
        return TruncToInt64(v.m_Dbl);
    case EBasicValueTypes::TimeSpan:
        // In 64 bits the seconds are not cut to their low 32 bits as they are in ArgInteger.
        return v.m_Ticks / 1000;
    default:
        return 0;
    }
}

double TBasicValue::ArgDouble() const {
    const TBasicValue& v = Deref();
    switch (v.GetType()) {
    case EBasicValueTypes::Integer:
        return v.m_Int;
    case EBasicValueTypes::Double:
        return v.m_Dbl;
    case EBasicValueTypes::TimeSpan:
        // The integer division comes first, so 1999 ms gives 1.0.
        return static_cast<double>(v.m_Ticks / 1000);
    default:
        return 0.0;
    }
}

int64_t TBasicValue::GetTime() const {
    const TBasicValue& v = Deref();
    return v.IsTime() ? v.m_Ticks : 0;
}

int64_t TBasicValue::GetTimeSpan() const {
    const TBasicValue& v = Deref();
    return v.IsTimeSpan() ? v.m_Ticks : 0;
}

TData TBasicValue::GetBytes() const {
    const TBasicValue& v = Deref();
    // A non-string gives empty bytes; nothing is converted.
    return v.IsString() ? v.m_Str : TData();
}

unsigned char TBasicValue::ArgByte() const {
    const TBasicValue& v = Deref();
    // Only the low byte is kept, so 300 gives 44; a double gives 0.
    return v.IsInteger() ? static_cast<unsigned char>(v.m_Int & 0xFF) : 0;
}

// ---- the station's variant value ----

TValue TBasicValue::ToTValue() const {
    const TBasicValue& v = Deref();
    switch (v.GetType()) {
    case EBasicValueTypes::Integer:
        return TValue(v.m_Int);
    case EBasicValueTypes::Double:
        return TValue(v.m_Dbl);
    case EBasicValueTypes::String:
        return TValue(BasicWiden(v.m_Str));
    case EBasicValueTypes::Time:
    case EBasicValueTypes::TimeSpan:
        // Time and TimeSpan become integer seconds through OpInteger; arrays and objects become 0.
        return TValue(v.OpInteger());
    default:
        return TValue(0);
    }
}

void TBasicValue::FromTValue(const TValue& v) {
    if (v.IsDouble()) {
        SetDouble(v.AsDouble());
    } else if (v.IsString()) {
        SetString(v.AsCString());
    } else {
        // Every kind that is neither double nor string is read as an integer.
        SetInteger(v.AsInteger());
    }
}
