// TValue: the variant value of the station. Settings, current-data tags, protocol values,
// Basic values and menu fields are values or derive from one.
//
// A value has one primary form (integer, double, text) or none, makes its other forms on
// demand and keeps them until it changes. The flag word tells which: the setup file stores
// it, so its bits are fixed. Every operation runs under the value's own recursive lock.
// A value never holds its lock while it takes another value's: copies, assignments,
// comparisons, accumulation and Update read the other value first (under its lock only).
//
// Derived classes keep the virtual operations in this order and append after them.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "utils_api.h"
#include "platform/text/strings.h"

class TValue;

// Writable stand-ins for a value's integer, double and text: the copy is assigned back
// to the owner when the stand-in goes away.
class UTILS_API TIntRef {
public:
    explicit TIntRef(TValue* owner);
    TIntRef(const TIntRef&) = delete;
    TIntRef& operator=(const TIntRef&) = delete;
    ~TIntRef();
    operator int&() { return m_Value; }
    int& Get() { return m_Value; }
    TIntRef& operator=(int v) { m_Value = v; return *this; }

private:
    int m_Value;
    TValue* m_pOwner;
};

class UTILS_API TDblRef {
public:
    explicit TDblRef(TValue* owner);
    TDblRef(const TDblRef&) = delete;
    TDblRef& operator=(const TDblRef&) = delete;
    ~TDblRef();
    operator double&() { return m_Value; }
    double& Get() { return m_Value; }
    TDblRef& operator=(double v) { m_Value = v; return *this; }

private:
    double m_Value;
    TValue* m_pOwner;
};

class UTILS_API TCStrRef {
public:
    explicit TCStrRef(TValue* owner);
    TCStrRef(const TCStrRef&) = delete;
    TCStrRef& operator=(const TCStrRef&) = delete;
    ~TCStrRef();
    operator CString&() { return m_Value; }
    CString& Get() { return m_Value; }
    TCStrRef& operator=(const CString& v) { m_Value = v; return *this; }

private:
    CString m_Value;
    TValue* m_pOwner;
};

class UTILS_API TValue {
public:
    // Bits of the flag word.
    enum : unsigned int {
        TypeInt = 1,     // primary type integer
        TypeDouble = 2,  // primary type double
        TypeString = 4,  // primary type string
        HasInt = 8,      // integer form made
        HasDouble = 16,  // double form made
        HasString = 32,  // text form made
    };
    static constexpr int DefaultRightDigits = -13;

    TValue();
    TValue(wchar_t* s);
    TValue(const wchar_t* s);
    TValue(const CString& s);
    TValue(int v);
    TValue(bool v);
    TValue(double v);
    TValue(const TValue& other);

    // ---- virtual operations, in their fixed order ----
    virtual ~TValue();
    virtual TValue& operator=(double v);
    virtual TValue& operator=(bool v);
    virtual TValue& operator=(int v);
    virtual TValue& operator=(const CString& s);
    virtual TValue& operator=(const wchar_t* s);
    virtual TValue& operator=(wchar_t* s);
    virtual TValue& operator=(const TValue& other);
    virtual void Update(const TValue& other);
    virtual TValue GetArray(int index) const;
    virtual void SetArray(int index, const TValue& v);
    virtual void DeleteArray(int index);
    virtual int GetArraySize() const;
    virtual TValue operator[](int index) const;
    virtual operator int() const;
    virtual operator unsigned int() const;
    virtual operator bool() const;
    virtual operator CString() const;
    virtual operator double() const;
    virtual TValue& operator+=(const CString& s);
    virtual TValue& operator+=(int v);
    virtual TValue& operator+=(double v);
    virtual TValue& operator+=(const TValue& other);
    virtual bool operator==(const CString& s) const;
    virtual bool operator==(int v) const;
    virtual bool operator==(double v) const;
    virtual bool operator==(const TValue& other) const;
    virtual bool operator!=(const CString& s) const;
    virtual bool operator!=(int v) const;
    virtual bool operator!=(double v) const;
    virtual bool operator!=(const TValue& other) const;
    virtual bool operator<(const CString& s) const;
    virtual bool operator<(int v) const;
    virtual bool operator<(double v) const;
    virtual bool operator<(const TValue& other) const;
    virtual bool operator>(const CString& s) const;
    virtual bool operator>(int v) const;
    virtual bool operator>(double v) const;
    virtual bool operator>(const TValue& other) const;
    virtual bool operator<=(const CString& s) const;
    virtual bool operator<=(int v) const;
    virtual bool operator<=(double v) const;
    virtual bool operator<=(const TValue& other) const;
    virtual bool operator>=(const CString& s) const;
    virtual bool operator>=(int v) const;
    virtual bool operator>=(double v) const;
    virtual bool operator>=(const TValue& other) const;
    // The text form's characters and the text form itself stay valid until the value next
    // changes: a caller sharing the value between threads holds Lock while it uses them.
    virtual LPCTSTR AsLPCTSTR() const;
    virtual int AsInteger() const;
    virtual const CString& AsCString() const;
    virtual double AsDouble() const;
    virtual TIntRef AsIntRef();
    virtual TCStrRef AsCStrRef();
    virtual TDblRef AsDblRef();
    virtual bool IsInteger() const;
    virtual bool IsDouble() const;
    virtual bool IsString() const;
    virtual bool IsNull() const;
    virtual void SetRightDigits(int digits);
    virtual int GetRightDigits() const;
    virtual void SetType(unsigned int type);
    virtual unsigned int GetType() const;
    virtual void Lock() const;
    virtual void Unlock() const;
    virtual bool LockTry() const;

    // A plain wide literal is text (without these it could be taken as a CString or a value).
    TValue& operator+=(const wchar_t* s) { return operator+=(CString(s)); }
    bool operator==(const wchar_t* s) const { return operator==(CString(s)); }
    bool operator!=(const wchar_t* s) const { return operator!=(CString(s)); }
    bool operator<(const wchar_t* s) const { return operator<(CString(s)); }
    bool operator>(const wchar_t* s) const { return operator>(CString(s)); }
    bool operator<=(const wchar_t* s) const { return operator<=(CString(s)); }
    bool operator>=(const wchar_t* s) const { return operator>=(CString(s)); }

    // A count that moves on every change of the value (assignment, update, accumulation, type
    // or digits), read without the lock: a reader that keeps what it read may keep it while the
    // count stands. It moves after the change is stored. Each value counts from 0; a copy too.
    uint32_t GetChangeCount() const { return m_Changes.load(std::memory_order_acquire); }

protected:
    void MakeInt() const;
    void MakeDbl() const;
    void MakeStr() const;

private:
    enum class Rel { Eq, Ne, Lt, Gt, Le, Ge };
    template <class T>
    static bool Relate(const T& a, const T& b, Rel r);
    bool CompareText(const CString& s, Rel r) const;
    bool CompareInt(int v, Rel r) const;
    bool CompareDbl(double v, Rel r) const;
    bool CompareValue(const TValue& other, Rel r) const;
    static void ScanElement(const CString& text, int index, int& start, int& end, int& count);
    // Under the lock, after a change is stored.
    void Changed() { m_Changes.store(m_Changes.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // Forms are made inside const reads, so they are kept in mutable storage.
    mutable unsigned int m_Type;
    mutable int m_Int;
    mutable double m_Dbl;
    mutable CString m_Str;
    int m_RightDigits;
    std::atomic<uint32_t> m_Changes{0};
    mutable std::recursive_mutex m_Lock;
};
