/*
 * Implements TValue. Each setter stores one primary form and marks it as made. Readers fill in the
 * other forms lazily through MakeInt, MakeDbl and MakeStr, which set the matching Has bit so that
 * later reads reuse them. Public operations take the value's recursive mutex, so nested calls on
 * the same value relock freely, as when DeleteArray calls GetArraySize and GetArray. Arrays are
 * comma-separated lists kept in the text form; changes end with Changed, which moves the change
 * count.
 */
#include "base/values/value.h"

#include <climits>
#include <cmath>

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

// Truncated toward zero; values outside the 32-bit range stop at its ends, NaN gives 0.
int DoubleToInt(double d) {
    if (std::isnan(d)) return 0;
    // Example: 3e9 gives INT_MAX, and -2.7 gives -2.
    if (d >= 2147483647.0) return INT_MAX;
    if (d <= -2147483648.0) return INT_MIN;
    return static_cast<int>(d);
}

int WrapAdd(int a, int b) {
    // Adding as unsigned avoids signed overflow; the sum wraps modulo 2^32, so INT_MAX + 1 gives
    // INT_MIN.
    return static_cast<int>(static_cast<unsigned int>(a) + static_cast<unsigned int>(b));
}
}  // namespace

// ---- reference stand-ins ----

TIntRef::TIntRef(TValue* owner) : m_Value(owner->operator int()), m_pOwner(owner) {}
// Writes back through the virtual int assignment, so the owner becomes integer-typed and counts a
// change even when the number is unchanged; TDblRef and TCStrRef do the same with double and text.
TIntRef::~TIntRef() { m_pOwner->operator=(m_Value); }
TDblRef::TDblRef(TValue* owner) : m_Value(owner->operator double()), m_pOwner(owner) {}
TDblRef::~TDblRef() { m_pOwner->operator=(m_Value); }
TCStrRef::TCStrRef(TValue* owner) : m_Value(owner->operator CString()), m_pOwner(owner) {}
TCStrRef::~TCStrRef() { m_pOwner->operator=(m_Value); }

// ---- construction ----

TValue::TValue() : m_Type(0), m_Int(0), m_Dbl(0.0), m_RightDigits(DefaultRightDigits) {}

// The qualified call runs the base assignment directly, not a derived override.
TValue::TValue(wchar_t* s) : TValue() { TValue::operator=(s); }
TValue::TValue(const wchar_t* s) : TValue() { TValue::operator=(s); }
TValue::TValue(const CString& s) : TValue() { TValue::operator=(s); }
TValue::TValue(int v) : TValue() { TValue::operator=(v); }
TValue::TValue(bool v) : TValue() { TValue::operator=(v); }
TValue::TValue(double v) : TValue() { TValue::operator=(v); }

// Fields are copied under the source's lock only; the new value's change count starts at 0 and no
// change is counted.
TValue::TValue(const TValue& other) : m_Type(0), m_Int(0), m_Dbl(0.0), m_RightDigits(DefaultRightDigits) {
    other.Lock();
    m_Type = other.m_Type;
    m_Int = other.m_Int;
    m_Dbl = other.m_Dbl;
    m_Str = other.m_Str;
    m_RightDigits = other.m_RightDigits;
    other.Unlock();
}

TValue::~TValue() = default;

// ---- assignment ----

TValue& TValue::operator=(double v) {
    Guard g(m_Lock);
    // Setting the whole flag word drops every form made for the old content, so later reads remake
    // them from this double.
    m_Type = TypeDouble | HasDouble;
    m_Dbl = v;
    Changed();
    return *this;
}

TValue& TValue::operator=(bool v) {
    Guard g(m_Lock);
    m_Type = TypeInt | HasInt;
    m_Int = v ? 1 : 0;
    Changed();
    return *this;
}

TValue& TValue::operator=(int v) {
    Guard g(m_Lock);
    m_Type = TypeInt | HasInt;
    m_Int = v;
    Changed();
    return *this;
}

TValue& TValue::operator=(const CString& s) {
    Guard g(m_Lock);
    m_Type = TypeString | HasString;
    m_Str = s;
    Changed();
    return *this;
}

TValue& TValue::operator=(const wchar_t* s) { return TValue::operator=(CString(s)); }
TValue& TValue::operator=(wchar_t* s) { return TValue::operator=(CString(s)); }

TValue& TValue::operator=(const TValue& other) {
    // Self-assignment returns at once, leaving the count unchanged.
    if (&other == this) return *this;
    // Read the source under its own lock only, then store under ours.
    other.Lock();
    const unsigned int type = other.m_Type;
    const int i = other.m_Int;
    const double d = other.m_Dbl;
    CString s = other.m_Str;
    const int digits = other.m_RightDigits;
    other.Unlock();

    Lock();
    m_Type = type;
    m_Int = i;
    m_Dbl = d;
    m_Str = std::move(s);
    m_RightDigits = digits;
    Changed();
    Unlock();
    return *this;
}

void TValue::Update(const TValue& other) {
    TValue copy(other);
    Guard g(m_Lock);
    // The value keeps its own primary type and takes the other's content converted into it: an
    // integer updated from the text "12.7" becomes 12.
    if (m_Type & TypeInt) {
        m_Int = copy.AsInteger();
        m_Type = TypeInt | HasInt;
    } else if (m_Type & TypeDouble) {
        m_Dbl = copy.AsDouble();
        m_Type = TypeDouble | HasDouble;
    } else if (m_Type & TypeString) {
        m_Str = copy.AsCString();
        m_Type = TypeString | HasString;
    } else {
        // The assignment counts the change itself.
        operator=(copy);
        return;
    }
    Changed();
}

// ---- making forms ----

void TValue::MakeInt() const {
    Guard g(m_Lock);
    // A form already made is reused. The double form is preferred over the text, so a text value
    // that has also made its double form converts from that.
    if (m_Type & HasInt) return;
    if (m_Type & (TypeDouble | HasDouble))
        m_Int = DoubleToInt(m_Dbl);
    else if (m_Type & (TypeString | HasString))
        m_Int = _wtoi(m_Str.c_str());
    else
        m_Int = 0;
    // Only the Has bit is added and the primary bits stay as they were; a null value gets 0 here
    // and stays null.
    m_Type |= HasInt;
}

void TValue::MakeDbl() const {
    Guard g(m_Lock);
    if (m_Type & HasDouble) return;
    // The integer form is preferred over the text.
    if (m_Type & (TypeInt | HasInt))
        m_Dbl = static_cast<double>(m_Int);
    else if (m_Type & (TypeString | HasString))
        m_Dbl = WcsToD(m_Str.c_str(), nullptr);
    else
        m_Dbl = 0.0;
    m_Type |= HasDouble;
}

void TValue::MakeStr() const {
    Guard g(m_Lock);
    if (m_Type & HasString) return;
    // The double form is checked first, so a double value that has also made its integer form
    // still formats as a double.
    if (m_Type & (TypeDouble | HasDouble)) {
        // Negative digits mean that many significant digits with %g, so the default -13 turns 0.1
        // into "0.1". Zero or more means fixed decimals, so 2 turns 3.14159 into "3.14".
        if (m_RightDigits < 0)
            m_Str = WFormat(L"%.*g", -m_RightDigits, m_Dbl);
        else
            m_Str = WFormat(L"%1.*f", m_RightDigits, m_Dbl);
    } else if (m_Type & (TypeInt | HasInt)) {
        m_Str = WFormat(L"%d", m_Int);
    } else {
        // A null value's text is empty.
        m_Str.Empty();
    }
    m_Type |= HasString;
}

// ---- arrays ----

// Finds element index of a comma-separated list: [start, end) in text, and count, the number
// of elements seen up to it (count > index when the element exists).
void TValue::ScanElement(const CString& text, int index, int& start, int& end, int& count) {
    const int len = text.GetLength();
    int pos = 0;
    // count starts at 1 for element 0, and each comma begins the next element. The scan stops just
    // past the comma that begins element index. Example: "a,b,c" with index 1 stops at position 2,
    // giving [2, 3), "b", with count 2. An index of 0 or below skips the scan.
    count = 1;
    if (index >= 1) {
        while (pos < len) {
            if (text[pos++] == L',' && ++count > index) break;
        }
    }
    start = pos;
    // An index beyond the list leaves start and end at the text's length, an empty run: index 5 of
    // "a,b" ends with count 2.
    end = pos;
    while (end < len && text[end] != L',') ++end;
}

int TValue::GetArraySize() const {
    Guard g(m_Lock);
    MakeStr();
    // An empty text has no element; otherwise the count is commas plus one, so "a,,b" has 3 and
    // the integer 5, as "5", has 1.
    if (m_Str.IsEmpty()) return 0;
    int commas = 0;
    for (wchar_t c : m_Str.str())
        if (c == L',') ++commas;
    return commas + 1;
}

TValue TValue::GetArray(int index) const {
    Guard g(m_Lock);
    MakeStr();
    int start, end, count;
    ScanElement(m_Str, index, start, end, count);
    // An element past the end gives an empty text value.
    return TValue(m_Str.Mid(start, end - start));
}

TValue TValue::operator[](int index) const { return GetArray(index); }

void TValue::SetArray(int index, const TValue& v) {
    // The element is read before this value is locked.
    TValue copy(v);
    const CString element = copy.AsCString();
    Guard g(m_Lock);
    MakeStr();
    int start, end, count;
    ScanElement(m_Str, index, start, end, count);
    // An index of 0 or below replaces element 0.
    if (index <= 0 || count > index) {
        m_Str = m_Str.Left(start) + element + m_Str.Mid(end);
    } else {
        // Pads with commas up to the new index. Example: "a,b" (count 2) set at index 4 to x gains
        // three commas, giving "a,b,,,x".
        for (int n = count; n < index + 1; ++n) m_Str += L',';
        m_Str += element;
    }
    // The edited list lives in the text form alone: the value is a text from now on.
    m_Type = TypeString | HasString;
    Changed();
}

void TValue::DeleteArray(int index) {
    Guard g(m_Lock);
    const int size = GetArraySize();
    // An index out of range leaves the value as it is, with no change counted.
    if (index < 0 || index >= size) return;
    TValue fresh;
    // The surviving elements are rebuilt in order into fresh through SetArray, each after the
    // deleted one moving down by one.
    for (int j = 0; j < size; ++j) {
        if (j < index)
            fresh.SetArray(j, GetArray(j));
        else if (j > index)
            fresh.SetArray(j - 1, GetArray(j));
    }
    // Deleting the only element leaves fresh unset, so the value becomes null.
    operator=(fresh);
}

// ---- conversions ----

TValue::operator int() const { return AsInteger(); }

// The bits of the integer form: -1 gives UINT_MAX.
TValue::operator unsigned int() const { return static_cast<unsigned int>(AsInteger()); }

// Goes through the integer form, so the double 0.5 and the text "abc" both give false.
TValue::operator bool() const { return AsInteger() != 0; }

TValue::operator CString() const {
    Guard g(m_Lock);
    MakeStr();
    return m_Str;
}

TValue::operator double() const { return AsDouble(); }

LPCTSTR TValue::AsLPCTSTR() const {
    Guard g(m_Lock);
    MakeStr();
    return m_Str.c_str();
}

int TValue::AsInteger() const {
    Guard g(m_Lock);
    MakeInt();
    return m_Int;
}

const CString& TValue::AsCString() const {
    Guard g(m_Lock);
    MakeStr();
    return m_Str;
}

double TValue::AsDouble() const {
    Guard g(m_Lock);
    // A value read often (a register map's) has its double form already.
    if (!(m_Type & HasDouble)) MakeDbl();
    return m_Dbl;
}

TIntRef TValue::AsIntRef() { return TIntRef(this); }
TCStrRef TValue::AsCStrRef() { return TCStrRef(this); }
TDblRef TValue::AsDblRef() { return TDblRef(this); }

// ---- accumulation ----

TValue& TValue::operator+=(const CString& s) {
    Guard g(m_Lock);
    MakeStr();
    // The text is made before the flag word is replaced, so the old content's text is the start:
    // the integer 5 plus "x" becomes "5x". The other forms are dropped.
    m_Type = TypeString | HasString;
    m_Str += s;
    Changed();
    return *this;
}

TValue& TValue::operator+=(int v) {
    Guard g(m_Lock);
    // The double 2.7 plus 1 truncates to 2 first and becomes the integer 3.
    MakeInt();
    m_Type = TypeInt | HasInt;
    m_Int = WrapAdd(m_Int, v);
    Changed();
    return *this;
}

TValue& TValue::operator+=(double v) {
    Guard g(m_Lock);
    // Likewise the integer 2 plus 0.5 becomes the double 2.5.
    MakeDbl();
    m_Type = TypeDouble | HasDouble;
    m_Dbl += v;
    Changed();
    return *this;
}

TValue& TValue::operator+=(const TValue& other) {
    // Read the other value first, so no two values' locks are ever held together.
    const TValue copy(other);
    Guard g(m_Lock);
    // Accumulates in this value's primary type; a null value is left as it is, yet a change is
    // still counted.
    if (m_Type & TypeInt) {
        MakeInt();
        m_Int = WrapAdd(m_Int, copy.AsInteger());
        m_Type = TypeInt | HasInt;
    } else if (m_Type & TypeDouble) {
        MakeDbl();
        m_Dbl += copy.AsDouble();
        m_Type = TypeDouble | HasDouble;
    } else if (m_Type & TypeString) {
        MakeStr();
        m_Str += copy.AsCString();
        m_Type = TypeString | HasString;
    }
    Changed();
    return *this;
}

// ---- comparison ----

template <class T>
bool TValue::Relate(const T& a, const T& b, Rel r) {
    switch (r) {
        case Rel::Eq: return a == b;
        case Rel::Ne: return a != b;
        case Rel::Lt: return a < b;
        case Rel::Gt: return a > b;
        case Rel::Le: return a <= b;
        case Rel::Ge: return a >= b;
    }
    // Reached only for a Rel outside the six listed.
    return false;
}

bool TValue::CompareText(const CString& s, Rel r) const {
    Guard g(m_Lock);
    MakeStr();
    // Compares the wide strings by code unit, case-sensitive: "B" sorts before "a".
    const int c = m_Str.str().compare(s.str());
    return Relate(c, 0, r);
}

bool TValue::CompareInt(int v, Rel r) const {
    Guard g(m_Lock);
    MakeInt();
    // This value is taken in integer form, so the double 2.9 equals 2 here.
    return Relate(m_Int, v, r);
}

bool TValue::CompareDbl(double v, Rel r) const {
    Guard g(m_Lock);
    MakeDbl();
    return Relate(m_Dbl, v, r);
}

bool TValue::CompareValue(const TValue& other, Rel r) const {
    // The other value is read into a copy first; only then is this value locked.
    const TValue copy(other);
    Guard g(m_Lock);
    // The comparison runs in this value's primary type; a null value answers false for every
    // relation, != included.
    if (m_Type & TypeInt) return CompareInt(copy.AsInteger(), r);
    if (m_Type & TypeDouble) return CompareDbl(copy.AsDouble(), r);
    if (m_Type & TypeString) return CompareText(copy.AsCString(), r);
    return false;
}

bool TValue::operator==(const CString& s) const { return CompareText(s, Rel::Eq); }
bool TValue::operator==(int v) const { return CompareInt(v, Rel::Eq); }
bool TValue::operator==(double v) const { return CompareDbl(v, Rel::Eq); }
bool TValue::operator==(const TValue& o) const { return CompareValue(o, Rel::Eq); }
bool TValue::operator!=(const CString& s) const { return CompareText(s, Rel::Ne); }
bool TValue::operator!=(int v) const { return CompareInt(v, Rel::Ne); }
bool TValue::operator!=(double v) const { return CompareDbl(v, Rel::Ne); }
bool TValue::operator!=(const TValue& o) const { return CompareValue(o, Rel::Ne); }
bool TValue::operator<(const CString& s) const { return CompareText(s, Rel::Lt); }
bool TValue::operator<(int v) const { return CompareInt(v, Rel::Lt); }
bool TValue::operator<(double v) const { return CompareDbl(v, Rel::Lt); }
bool TValue::operator<(const TValue& o) const { return CompareValue(o, Rel::Lt); }
bool TValue::operator>(const CString& s) const { return CompareText(s, Rel::Gt); }
bool TValue::operator>(int v) const { return CompareInt(v, Rel::Gt); }
bool TValue::operator>(double v) const { return CompareDbl(v, Rel::Gt); }
bool TValue::operator>(const TValue& o) const { return CompareValue(o, Rel::Gt); }
bool TValue::operator<=(const CString& s) const { return CompareText(s, Rel::Le); }
bool TValue::operator<=(int v) const { return CompareInt(v, Rel::Le); }
bool TValue::operator<=(double v) const { return CompareDbl(v, Rel::Le); }
bool TValue::operator<=(const TValue& o) const { return CompareValue(o, Rel::Le); }
bool TValue::operator>=(const CString& s) const { return CompareText(s, Rel::Ge); }
bool TValue::operator>=(int v) const { return CompareInt(v, Rel::Ge); }
bool TValue::operator>=(double v) const { return CompareDbl(v, Rel::Ge); }
bool TValue::operator>=(const TValue& o) const { return CompareValue(o, Rel::Ge); }

// ---- type and digits ----

bool TValue::IsInteger() const {
    Guard g(m_Lock);
    // Only the primary bit counts; a form that has been made does not make a value that type.
    return (m_Type & TypeInt) != 0;
}

bool TValue::IsDouble() const {
    Guard g(m_Lock);
    return (m_Type & TypeDouble) != 0;
}

bool TValue::IsString() const {
    Guard g(m_Lock);
    return (m_Type & TypeString) != 0;
}

bool TValue::IsNull() const {
    Guard g(m_Lock);
    return m_Type == 0;
}

void TValue::SetRightDigits(int digits) {
    Guard g(m_Lock);
    m_RightDigits = digits;
    // A number's text form is dropped so it is remade with the new digits; a text value keeps its
    // text.
    if (m_Type & (TypeInt | TypeDouble)) m_Type &= ~static_cast<unsigned int>(HasString);
    Changed();
}

int TValue::GetRightDigits() const {
    Guard g(m_Lock);
    return m_RightDigits;
}

void TValue::SetType(unsigned int type) {
    Guard g(m_Lock);
    // The whole word is taken as given, Has bits included, and the forms those bits mark are used
    // as they stand.
    m_Type = type;
    Changed();
}

unsigned int TValue::GetType() const {
    Guard g(m_Lock);
    return m_Type;
}

// The mutex is recursive, so a thread holding Lock may call any operation on the same value.
void TValue::Lock() const { m_Lock.lock(); }
void TValue::Unlock() const { m_Lock.unlock(); }
bool TValue::LockTry() const { return m_Lock.try_lock(); }
