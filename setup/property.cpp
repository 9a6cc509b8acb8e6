/*
 * Setup properties are values with a name, meta type, option list and flag bits, each access
 * guarded by the value's own lock. Assigning to a property that already has a type calls
 * MarkChanged when the value differs. TDefaultProperty calls AfterChange after each assignment and
 * ignores assignment from whole properties. TPropertyList maps names to properties, deletes the
 * ones flagged owned, copies values between lists by name, and reads and writes properties as XML
 * attributes. TPropertyContainer wraps one list under its setup tag.
 */
#include "setup/property.h"

#include <functional>
#include <mutex>

#include "base/services/report.h"
#include "setup/xmlsetup.h"

namespace {

// The value's own recursive lock, held for a scope.
class TValueLock {
public:
    // The lock is released when the scope ends, on every return path.
    explicit TValueLock(const TValue& v) : m_v(v) { m_v.Lock(); }
    ~TValueLock() { m_v.Unlock(); }
    TValueLock(const TValueLock&) = delete;
    TValueLock& operator=(const TValueLock&) = delete;

private:
    const TValue& m_v;
};

// Two values' locks, always taken in one order (by address): two threads copying two
// properties into each other at once never wait on each other.
class TValuePairLock {
public:
    // std::less gives a total order even on pointers to unrelated objects, where a raw < would not
    // be specified. When both arguments are the same value it is locked and unlocked only once.
    TValuePairLock(const TValue& a, const TValue& b)
        : m_first(std::less<const TValue*>()(&a, &b) ? a : b), m_second(&m_first == &a ? b : a) {
        m_first.Lock();
        if (&m_second != &m_first) m_second.Lock();
    }
    ~TValuePairLock() {
        if (&m_second != &m_first) m_second.Unlock();
        m_first.Unlock();
    }
    TValuePairLock(const TValuePairLock&) = delete;
    TValuePairLock& operator=(const TValuePairLock&) = delete;

private:
    const TValue& m_first;
    const TValue& m_second;
};

}  // namespace

// ---- TProperty ----

TProperty::TProperty() : m_nFlags(0), m_eMetaType(metaDefault), m_pOptions(nullptr) {}

TProperty::TProperty(const CString& name) : m_nFlags(0), m_eMetaType(metaDefault), m_strName(name), m_pOptions(nullptr) {}

// The TValue part is copied in the initializer list, before `other` is locked. The other fields
// start at defaults and are then read from `other` under its lock.
TProperty::TProperty(const TProperty& other) : TValue(other), m_nFlags(0), m_eMetaType(metaDefault), m_pOptions(nullptr) {
    TValueLock lock(other);
    m_nFlags = other.m_nFlags;
    m_eMetaType = other.m_eMetaType;
    m_strName = other.m_strName;
    m_pOptions = other.m_pOptions;
}

TProperty::~TProperty() = default;

TProperty& TProperty::operator=(const TProperty& other) {
    // Self-assignment returns before any lock or copy.
    if (&other == this) return *this;
    TValuePairLock lock(*this, other);
    TValue::operator=(static_cast<const TValue&>(other));
    m_nFlags = other.m_nFlags;
    m_eMetaType = other.m_eMetaType;
    m_strName = other.m_strName;
    m_pOptions = other.m_pOptions;
    return *this;
}

// A value with no type yet takes its first value unmarked, so initial values do not count as
// changes. A property holding 2.0 assigned 2.0 stays unmarked; assigned 2.5, it is marked.
TProperty& TProperty::operator=(double v) {
    TValueLock lock(*this);
    if (GetType() != 0 && v != AsDouble()) MarkChanged();
    TValue::operator=(v);
    return *this;
}

TProperty& TProperty::operator=(bool v) {
    TValueLock lock(*this);
    // The bool is compared as 0 or 1 with the integer reading: a property holding 5 assigned true
    // compares 1 with 5 and is marked.
    if (GetType() != 0 && (v ? 1 : 0) != AsInteger()) MarkChanged();
    TValue::operator=(v);
    return *this;
}

TProperty& TProperty::operator=(int v) {
    TValueLock lock(*this);
    if (GetType() != 0 && v != AsInteger()) MarkChanged();
    TValue::operator=(v);
    return *this;
}

TProperty& TProperty::operator=(const CString& s) {
    TValueLock lock(*this);
    // The comparison is on text, so 2.0 held as a number and assigned "2" compares the value's
    // text form with "2".
    if (GetType() != 0 && s != CString(AsLPCTSTR())) MarkChanged();
    TValue::operator=(s);
    return *this;
}

// Both pointer overloads go through the CString overload, so they use the same text comparison.
TProperty& TProperty::operator=(const wchar_t* s) { return TProperty::operator=(CString(s)); }

TProperty& TProperty::operator=(wchar_t* s) { return TProperty::operator=(CString(s)); }

TProperty& TProperty::operator=(const TValue& other) {
    if (&other == this) return *this;
    TValuePairLock lock(*this, other);
    if (GetType() != 0 && TValue::operator!=(other)) MarkChanged();
    TValue::operator=(other);
    return *this;
}

void TProperty::Update(const TValue& other) {
    TValuePairLock lock(*this, other);
    // Updating from itself skips the comparison but still calls TValue::Update.
    if (&other != this && GetType() != 0 && TValue::operator!=(other)) MarkChanged();
    TValue::Update(other);
}

// SetArray always marks the value changed, without comparing the elements.
void TProperty::SetArray(int index, const TValue& v) {
    TValuePairLock lock(*this, v);
    TValue::SetArray(index, v);
    MarkChanged();
}

// Yes/no properties read "Yes" for any nonzero value and "No" for zero; log-name properties read
// "<None>" when empty.
TProperty::operator CString() const {
    TValueLock lock(*this);
    switch (m_eMetaType) {
        case metaYesNo: return CString(AsInteger() != 0 ? L"Yes" : L"No");
        case metaLogName: {
            const CString& text = AsCString();
            return text.IsEmpty() ? CString(L"<None>") : text;
        }
        default: return AsCString();
    }
}

// The bool is stored as integer 1 or 0. This method already holds the lock when operator= locks
// again, so the lock must be re-entrant.
void TProperty::Init(bool value, const wchar_t* name) {
    TValueLock lock(*this);
    operator=(value ? 1 : 0);
    m_strName = name;
}

void TProperty::Init(double value, const wchar_t* name) {
    TValueLock lock(*this);
    operator=(value);
    m_strName = name;
}

void TProperty::Init(int value, const wchar_t* name) {
    TValueLock lock(*this);
    operator=(value);
    m_strName = name;
}

// Only the text form of Init sets the meta type; the others keep the one the property has.
void TProperty::Init(const wchar_t* value, const wchar_t* name, EMetaType meta) {
    TValueLock lock(*this);
    operator=(value);
    m_strName = name;
    m_eMetaType = meta;
}

bool TProperty::IsModified() const {
    TValueLock lock(*this);
    return (m_nFlags & attrModified) != 0;
}

bool TProperty::IsSetupChanged() const {
    TValueLock lock(*this);
    return (m_nFlags & attrSetupChanged) != 0;
}

bool TProperty::IsNoCopy() const {
    TValueLock lock(*this);
    return (m_nFlags & attrNoCopy) != 0;
}

namespace {
// Both helpers return the bit's previous state, so SetModified and the other setters report
// whether the flag was already set.
bool SetBit(unsigned int& flags, unsigned int bit) {
    const bool was = (flags & bit) != 0;
    flags |= bit;
    return was;
}
bool ClearBit(unsigned int& flags, unsigned int bit) {
    const bool was = (flags & bit) != 0;
    flags &= ~bit;
    return was;
}
}  // namespace

bool TProperty::SetModified() {
    TValueLock lock(*this);
    return SetBit(m_nFlags, attrModified);
}

bool TProperty::SetSetupChanged() {
    TValueLock lock(*this);
    return SetBit(m_nFlags, attrSetupChanged);
}

bool TProperty::SetNoCopy() {
    TValueLock lock(*this);
    return SetBit(m_nFlags, attrNoCopy);
}

bool TProperty::ClearModified() {
    TValueLock lock(*this);
    return ClearBit(m_nFlags, attrModified);
}

bool TProperty::ClearSetupChanged() {
    TValueLock lock(*this);
    return ClearBit(m_nFlags, attrSetupChanged);
}

bool TProperty::ClearNoCopy() {
    TValueLock lock(*this);
    return ClearBit(m_nFlags, attrNoCopy);
}

void TProperty::Hide() {
    TValueLock lock(*this);
    m_nFlags |= attrHidden;
}

// Show(false) has the same effect as Hide.
void TProperty::Show(bool show) {
    TValueLock lock(*this);
    if (show)
        m_nFlags &= ~attrHidden;
    else
        m_nFlags |= attrHidden;
}

bool TProperty::IsHidden() const {
    TValueLock lock(*this);
    return (m_nFlags & attrHidden) != 0;
}

CString TProperty::GetName() const {
    TValueLock lock(*this);
    return m_strName;
}

void TProperty::SetName(const CString& name) {
    TValueLock lock(*this);
    m_strName = name;
}

TProperty::EMetaType TProperty::GetMetaType() const {
    TValueLock lock(*this);
    return m_eMetaType;
}

void TProperty::SetMetaType(EMetaType meta) {
    TValueLock lock(*this);
    m_eMetaType = meta;
}

TSelectionInfo* TProperty::GetSelectionInfo() const {
    TValueLock lock(*this);
    return m_pOptions;
}

void TProperty::SetSelectionInfo(TSelectionInfo* list) {
    TValueLock lock(*this);
    m_pOptions = list;
}

unsigned int TProperty::GetAttributes() const {
    TValueLock lock(*this);
    return m_nFlags;
}

// Replaces every flag, attrOwned included, which the list's Add reads to decide ownership.
void TProperty::SetAttributes(unsigned int attributes) {
    TValueLock lock(*this);
    m_nFlags = attributes;
}

// ---- TDefaultProperty ----

TDefaultProperty::TDefaultProperty() { m_nFlags = attrNotWritten; }

// New default properties carry attrNotWritten as their only flag.
TDefaultProperty::TDefaultProperty(const CString& name) : TProperty(name) { m_nFlags = attrNotWritten; }

// The TProperty copy keeps the flags of `other`, not attrNotWritten.
TDefaultProperty::TDefaultProperty(const TDefaultProperty& other) : TProperty(other) {}

// The lock is held across both the assignment and AfterChange, so another thread cannot take the
// lock between them. AfterChange runs even when the value did not change.
TDefaultProperty& TDefaultProperty::operator=(double v) {
    TValueLock lock(*this);
    TProperty::operator=(v);
    AfterChange();
    return *this;
}

TDefaultProperty& TDefaultProperty::operator=(bool v) {
    TValueLock lock(*this);
    TProperty::operator=(v);
    AfterChange();
    return *this;
}

TDefaultProperty& TDefaultProperty::operator=(int v) {
    TValueLock lock(*this);
    TProperty::operator=(v);
    AfterChange();
    return *this;
}

TDefaultProperty& TDefaultProperty::operator=(const CString& s) {
    TValueLock lock(*this);
    TProperty::operator=(s);
    AfterChange();
    return *this;
}

TDefaultProperty& TDefaultProperty::operator=(const wchar_t* s) {
    TValueLock lock(*this);
    TProperty::operator=(s);
    AfterChange();
    return *this;
}

TDefaultProperty& TDefaultProperty::operator=(wchar_t* s) {
    TValueLock lock(*this);
    TProperty::operator=(s);
    AfterChange();
    return *this;
}

// As with the other assignments, AfterChange runs whatever the comparison found.
TDefaultProperty& TDefaultProperty::operator=(const TValue& other) {
    TValuePairLock lock(*this, other);
    TProperty::operator=(other);
    AfterChange();
    return *this;
}

void TDefaultProperty::Update(const TValue& other) {
    TValuePairLock lock(*this, other);
    TProperty::Update(other);
    AfterChange();
}

void TDefaultProperty::SetArray(int index, const TValue& v) {
    TValuePairLock lock(*this, v);
    TProperty::SetArray(index, v);
    AfterChange();
}

// The text is wrapped in a temporary TValue; only this property's lock is taken here, and
// TProperty::SetArray then pairs it with the temporary.
TDefaultProperty& TDefaultProperty::SetArray(int index, const wchar_t* text) {
    TValueLock lock(*this);
    TProperty::SetArray(index, TValue(text));
    AfterChange();
    return *this;
}

// Assigning a whole property leaves the value, name and flags of this one as they were.
TDefaultProperty& TDefaultProperty::operator=(const TProperty&) { return *this; }

TDefaultProperty& TDefaultProperty::operator=(const TDefaultProperty&) { return *this; }

// ---- TPropertyList ----

TPropertyList::~TPropertyList() {
    // Only pointers in m_Owned that still carry attrOwned are deleted; other properties belong to
    // whoever created them.
    for (TProperty* p : m_Owned)
        if (p->m_nFlags & TProperty::attrOwned) delete p;
    m_Owned.clear();
    RemoveAll();
}

// Removes the first matching pointer from m_Owned without deleting the property.
void TPropertyList::Forget(TProperty* property) {
    for (auto it = m_Owned.begin(); it != m_Owned.end(); ++it) {
        if (*it == property) {
            m_Owned.erase(it);
            return;
        }
    }
}

// If the name already maps to a different property, that one leaves m_Owned and the destructor no
// longer deletes it. An owned property is removed and then pushed again, so adding it twice leaves
// one entry.
void TPropertyList::Add(TProperty& property) {
    const CString name = property.GetName();
    TProperty* replaced = nullptr;
    if (Lookup(name, replaced) && replaced && replaced != &property) Forget(replaced);
    SetAt(name, property);
    if (property.GetAttributes() & TProperty::attrOwned) {
        Forget(&property);
        m_Owned.push_back(&property);
    }
}

// The name is set on the property itself, so the map key and GetName agree.
void TPropertyList::Add(const CString& name, TProperty& property) {
    property.SetName(name);
    Add(property);
}

// The attributes replace the flags before Add reads attrOwned.
void TPropertyList::Add(TProperty& property, unsigned int attributes) {
    property.SetAttributes(attributes);
    Add(property);
}

void TPropertyList::Add(const CString& name, TProperty& property, unsigned int attributes) {
    property.SetAttributes(attributes);
    Add(name, property);
}

// The property leaves m_Owned before its key goes, so it is not deleted here or later.
bool TPropertyList::Remove(const CString& name) {
    TProperty* p = nullptr;
    if (!Lookup(name, p)) return false;
    if (p) Forget(p);
    return RemoveKey(name);
}

bool TPropertyList::Get(const CString& name, TProperty*& property) const { return Lookup(name, property); }

// Returns false once pos is null, which lets callers loop on the call itself.
bool TPropertyList::GetNext(POSITION& pos, CString& name, TProperty*& property) const {
    if (!pos) return false;
    GetNextAssoc(pos, name, property);
    return true;
}

// Only names present in both lists are copied, and only when the source is not flagged no-copy.
// Names only in `other` are not added. The result is always true.
bool TPropertyList::Copy(const TPropertyList& other) {
    if (&other == this) return true;
    POSITION pos = other.GetStartPosition();
    while (pos) {
        CString name;
        TProperty* source = nullptr;
        other.GetNextAssoc(pos, name, source);
        TProperty* target = nullptr;
        if (source && Lookup(name, target) && target && !source->IsNoCopy()) target->Update(*source);
    }
    return true;
}

bool TPropertyList::AnyFlag(unsigned int bit) const {
    POSITION pos = GetStartPosition();
    while (pos) {
        CString name;
        TProperty* p = nullptr;
        GetNextAssoc(pos, name, p);
        if (p && (p->m_nFlags & bit)) return true;
    }
    return false;
}

// Returns whether any property had the bit before it was cleared.
bool TPropertyList::ClearFlag(unsigned int bit) {
    bool any = false;
    POSITION pos = GetStartPosition();
    while (pos) {
        CString name;
        TProperty* p = nullptr;
        GetNextAssoc(pos, name, p);
        if (p && (p->m_nFlags & bit)) {
            any = true;
            p->m_nFlags &= ~bit;
        }
    }
    return any;
}

bool TPropertyList::IsModified() const { return AnyFlag(TProperty::attrModified); }
bool TPropertyList::IsSetupChanged() const { return AnyFlag(TProperty::attrSetupChanged); }
bool TPropertyList::ClearModified() { return ClearFlag(TProperty::attrModified); }
bool TPropertyList::ClearSetupChanged() { return ClearFlag(TProperty::attrSetupChanged); }

// The setup-changed flags are cleared first, and then every non-null property is passed to
// WriteProperty.
bool TPropertyList::WriteSetup(CXMLSetup& xml) {
    ClearSetupChanged();
    POSITION pos = GetStartPosition();
    while (pos) {
        CString name;
        TProperty* p = nullptr;
        GetNextAssoc(pos, name, p);
        if (p) xml.WriteProperty(p);
    }
    return true;
}

bool TPropertyList::ReadSetup(CXMLSetup& xml) {
    CXMLToken token;
    xml.ReadNextToken(token);
    // Attributes come as name and text pairs; the loop ends at the first token that is not an
    // attribute name.
    while (token.GetKind() == CXMLToken::tokAttrName) {
        const CString name = token.m_strText;
        xml.ReadNextToken(token);
        // A value cut off (a damaged file) leaves the property as it is.
        if (token.GetKind() != CXMLToken::tokAttrText) break;
        const CString text = token.m_strText;

        TProperty* property = nullptr;
        // Unknown names get a new property flagged not-written and owned, so the list deletes it
        // when the list is destroyed.
        if (!Lookup(name, property) || !property) {
            Report.Debug(L"Unrecognized property: %s.", name);
            property = new TProperty(name);
            property->SetAttributes(TProperty::attrNotWritten | TProperty::attrOwned);
            Add(*property);
        }

        // The type code is read from the digits after the last '#', stopping at the first
        // non-digit: "abc#12x" gives value "abc" and code 12. With no digits the code is 0 and the
        // value reads as text. The integer bit is tested before the double bit, so a code with
        // both reads as an integer.
        const int hash = text.ReverseFind(L'#');
        if (hash < 0) {
            *property = text;
        } else {
            unsigned int code = 0;
            for (int i = hash + 1; i < text.GetLength() && text[i] >= L'0' && text[i] <= L'9'; ++i)
                code = code * 10 + static_cast<unsigned int>(text[i] - L'0');
            const CString value = text.Left(hash);
            // The code says how the value reads; the value then goes in by one assignment, which
            // compares it with the property's value as it stood. (The code set on the property
            // first would have that comparison read forms the old value never had: a changed
            // value went unmarked, and a setting left at its default was never saved.)
            TValue read;
            if (code & TValue::TypeInt)
                read = _wtoi(value.c_str());
            else if (code & TValue::TypeDouble)
                read = WcsToD(value.c_str(), nullptr);
            else
                read = value;
            property->Lock();
            *property = read;
            property->Unlock();
        }
        // The next token is read at the end so the loop test sees it.
        xml.ReadNextToken(token);
    }
    return true;
}

// ---- TPropertyContainer ----

TPropertyContainer::TPropertyContainer() = default;
TPropertyContainer::~TPropertyContainer() = default;

bool TPropertyContainer::InitSetup() { return true; }

bool TPropertyContainer::ReadSetup(CXMLSetup& xml) { return m_Properties.ReadSetup(xml); }

// Writing through the list also clears the setup-changed flags.
bool TPropertyContainer::WriteSetup(CXMLSetup& xml) {
    xml.WriteStartTag(L"<" + GetSetupTag());
    m_Properties.WriteSetup(xml);
    xml.WriteEndTag(L"/>");
    return true;
}

bool TPropertyContainer::IsSetupChanged() { return m_Properties.IsSetupChanged(); }
bool TPropertyContainer::ClearSetupChanged() { return m_Properties.ClearSetupChanged(); }
void TPropertyContainer::AfterReadSetup() {}
void TPropertyContainer::BeforeWriteSetup() {}
void TPropertyContainer::Copy(const TPropertyContainer& other) { m_Properties.Copy(other.m_Properties); }

// The meta type and options are set before Add, which keys the property by its current name.
void TPropertyContainer::AddProperty(TProperty& property, TProperty::EMetaType meta, TSelectionInfo* options) {
    property.SetMetaType(meta);
    property.SetSelectionInfo(options);
    m_Properties.Add(property);
}

void TPropertyContainer::AddProperty(const CString& name, TProperty& property, TProperty::EMetaType meta,
                                     TSelectionInfo* options) {
    property.SetName(name);
    AddProperty(property, meta, options);
}

bool TPropertyContainer::RemoveProperty(const CString& name) { return m_Properties.Remove(name); }

bool TPropertyContainer::GetProperty(const CString& name, TProperty*& property) const {
    return m_Properties.Get(name, property);
}

int TPropertyContainer::GetPropertyCount() const { return m_Properties.GetCount(); }

bool TPropertyContainer::IsModified() const { return m_Properties.IsModified(); }
