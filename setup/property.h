// Properties and property containers: every configurable object of the station keeps its
// settings as named, typed properties and is a property container.
//
//   TProperty           a TValue with a name, attribute flags, a meta type (how editors edit
//                       it) and an optional list of allowed values. Assignments mark it
//                       modified and setup-changed when a non-null value really changes.
//   TDefaultProperty    a property left out of the setup file while it keeps the value it was
//                       given first (its default).
//   TPropertyList       the name-to-property map of a container (names without regard to case);
//                       it owns only the properties flagged attrOwned.
//   TPropertyContainer  the base of every configurable object, with its setup operations.
//
// Each property is guarded by its value's lock. Lists and containers have no lock of their own:
// they are changed, read, written and walked under the setup lock (TSetup::LockRead/LockWrite).
#pragma once
#include <vector>

#include "station_api.h"
#include "base/values/mapstringtoptr.h"
#include "base/values/value.h"
#include "platform/files/files.h"
#include "platform/text/strings.h"

class TSelectionInfo;
class CXMLSetup;
class TPropertyList;

class STATION_API TProperty : public TValue {
public:
    enum TAttributes : unsigned int {
        attrNotWritten = 0x01,    // not written to the setup file
        attrOwned = 0x08,         // deleted by the property list that holds it
        attrHidden = 0x10,        // no editor item is shown for it
        attrModified = 0x20,      // changed since the flag was last cleared
        attrSetupChanged = 0x40,  // changed since the setup was last written
        attrNoCopy = 0x80,        // left alone by Copy between lists
    };
    enum EMetaType : int {
        metaDefault = 0,     // edited by the value's type, or chosen from the option list
        metaTimeSpan = 1,    // "HH:MM:SS"
        metaDate = 2,        // "MM/DD/YYYY"
        metaDateTime = 3,    // "MM/DD/YYYY HH:MM:SS"
        metaYesNo = 5,       // 0 or 1, shown as "No" or "Yes"
        metaLogName = 6,     // a data log's name, shown as "<None>" when empty
        metaHex = 7,         // hexadecimal text
        metaIPAddress = 8,   // dotted IP address
    };

    TProperty();
    explicit TProperty(const CString& name);
    TProperty(const TProperty& other);
    ~TProperty() override;

    // Change detection, then the value's own assignment.
    TProperty& operator=(double v) override;
    TProperty& operator=(bool v) override;
    TProperty& operator=(int v) override;
    TProperty& operator=(const CString& s) override;
    TProperty& operator=(const wchar_t* s) override;
    TProperty& operator=(wchar_t* s) override;
    TProperty& operator=(const TValue& other) override;
    void Update(const TValue& other) override;
    // Marks the property without comparing.
    void SetArray(int index, const TValue& v) override;
    // The display text: "Yes"/"No" for metaYesNo, "<None>" for an empty metaLogName, else the
    // text form. The setup file stores the text form (AsCString), never this.
    operator CString() const override;

    // Name and default, given once right after construction. The text form also sets the meta type.
    virtual void Init(bool value, const wchar_t* name);
    virtual void Init(double value, const wchar_t* name);
    virtual void Init(int value, const wchar_t* name);
    virtual void Init(const wchar_t* value, const wchar_t* name, EMetaType meta = metaDefault);

    // Flag operations. Set... answers whether the bit was already set, Clear... whether it was set.
    bool IsModified() const;
    bool IsSetupChanged() const;
    bool IsNoCopy() const;
    bool SetModified();
    bool SetSetupChanged();
    bool SetNoCopy();
    bool ClearModified();
    bool ClearSetupChanged();
    bool ClearNoCopy();
    void Hide();
    void Show(bool show);
    bool IsHidden() const;

    CString GetName() const;
    void SetName(const CString& name);
    EMetaType GetMetaType() const;
    void SetMetaType(EMetaType meta);
    // The allowed values, or null; not owned.
    TSelectionInfo* GetSelectionInfo() const;
    void SetSelectionInfo(TSelectionInfo* list);
    unsigned int GetAttributes() const;
    void SetAttributes(unsigned int attributes);

protected:
    unsigned int m_nFlags;
    EMetaType m_eMetaType;
    CString m_strName;
    TSelectionInfo* m_pOptions;

private:
    // Copies the value, flags, meta type, name and option list.
    virtual TProperty& operator=(const TProperty& other);
    void MarkChanged() { m_nFlags |= attrModified | attrSetupChanged; }
    friend class TPropertyList;
};

class STATION_API TDefaultProperty : public TProperty {
public:
    TDefaultProperty();
    explicit TDefaultProperty(const CString& name);
    TDefaultProperty(const TDefaultProperty& other);

    TDefaultProperty& operator=(double v) override;
    TDefaultProperty& operator=(bool v) override;
    TDefaultProperty& operator=(int v) override;
    TDefaultProperty& operator=(const CString& s) override;
    TDefaultProperty& operator=(const wchar_t* s) override;
    TDefaultProperty& operator=(wchar_t* s) override;
    TDefaultProperty& operator=(const TValue& other) override;
    void Update(const TValue& other) override;
    void SetArray(int index, const TValue& v) override;
    // Sets element index to the text.
    virtual TDefaultProperty& SetArray(int index, const wchar_t* text);

private:
    TDefaultProperty& operator=(const TProperty& other) override;
    virtual TDefaultProperty& operator=(const TDefaultProperty& other);
    // Once changed, the property is written for good.
    void AfterChange() {
        if (m_nFlags & attrModified) m_nFlags &= ~attrNotWritten;
    }
};

// A map from names (without regard to case) to objects held by reference; it does not own them.
template <class T>
class TMapStringToRef : public TMapStringToPtr {
public:
    TMapStringToRef() : TMapStringToPtr(10) {}

    bool Lookup(const wchar_t* key, T*& value) const {
        void* p = nullptr;
        if (!TMapStringToPtr::Lookup(key, p)) return false;
        value = static_cast<T*>(p);
        return true;
    }
    // Only for names present in the map; any other name is a caller error.
    T& operator[](const wchar_t* key) {
        T* p = nullptr;
        if (!Lookup(key, p) || !p) AfxThrowInvalidArgException();
        return *p;
    }
    void SetAt(const wchar_t* key, T& value) { TMapStringToPtr::SetAt(key, &value); }
    void GetNextAssoc(POSITION& pos, CString& key, T*& value) const {
        void* p = nullptr;
        TMapStringToPtr::GetNextAssoc(pos, key, p);
        value = static_cast<T*>(p);
    }
};

class STATION_API TPropertyList : public TMapStringToRef<TProperty> {
public:
    TPropertyList() = default;
    // Deletes the properties flagged attrOwned.
    ~TPropertyList() override;

    // Stores the property under its own name, replacing (not deleting) one of the same name.
    void Add(TProperty& property);
    void Add(const CString& name, TProperty& property);
    // The same, with the property's flags replaced by the attributes first.
    void Add(TProperty& property, unsigned int attributes);
    void Add(const CString& name, TProperty& property, unsigned int attributes);
    // The property is not deleted.
    bool Remove(const CString& name);
    bool Get(const CString& name, TProperty*& property) const;
    // A walk starts at GetStartPosition(); false when the position is null.
    bool GetNext(POSITION& pos, CString& name, TProperty*& property) const;
    // Each property of the other list that this list has by name and that is not attrNoCopy is
    // taken over through Update (this property keeps its type). Nothing is added or removed.
    bool Copy(const TPropertyList& other);

    bool IsModified() const;
    bool IsSetupChanged() const;
    bool ClearModified();
    bool ClearSetupChanged();

    // The attribute lines of one element.
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);

private:
    bool AnyFlag(unsigned int bit) const;
    bool ClearFlag(unsigned int bit);
    void Forget(TProperty* property);

    // The properties that were owned when added. A container's member properties are gone
    // before its list is destroyed, so the destructor looks at these only.
    std::vector<TProperty*> m_Owned;
};

class STATION_API TPropertyContainer {
public:
    TPropertyContainer();
    virtual ~TPropertyContainer();
    TPropertyContainer(const TPropertyContainer&) = delete;
    TPropertyContainer& operator=(const TPropertyContainer&) = delete;

    // The element name of the container in the setup file.
    virtual CString GetSetupTag() = 0;
    virtual bool InitSetup();
    // Reads the attribute lines of the element whose start tag was just read, up to its end.
    virtual bool ReadSetup(CXMLSetup& xml);
    // "<" + tag, one line per property, "/>".
    virtual bool WriteSetup(CXMLSetup& xml);
    virtual bool IsSetupChanged();
    virtual bool ClearSetupChanged();
    virtual void AfterReadSetup();
    virtual void BeforeWriteSetup();
    virtual void Copy(const TPropertyContainer& other);

    void AddProperty(TProperty& property, TProperty::EMetaType meta = TProperty::metaDefault,
                     TSelectionInfo* options = nullptr);
    void AddProperty(const CString& name, TProperty& property, TProperty::EMetaType meta = TProperty::metaDefault,
                     TSelectionInfo* options = nullptr);
    bool RemoveProperty(const CString& name);
    bool GetProperty(const CString& name, TProperty*& property) const;
    int GetPropertyCount() const;
    bool IsModified() const;

    TPropertyList& GetPropertyList() { return m_Properties; }
    const TPropertyList& GetPropertyList() const { return m_Properties; }

protected:
    TPropertyList m_Properties;
};
