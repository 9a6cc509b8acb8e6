// Current-data tags: named sources of current values (engine outputs, Basic variables, ...)
// that the station protocol, the front panel and Basic read, set, start, stop and evaluate by
// name. Every named tag is in the process-wide DCTagList under DCTagLock; a name that is taken
// (without regard to case) is changed until it is unique, so GetName may differ from the name
// set.
//
// Looking tags up by name:
//     DCTagLock.LockRead();
//     TDCTag* tag = nullptr;
//     if (DCTagList.Lookup(name, tag)) ...use tag...
//     DCTagLock.UnlockRead();
#pragma once
#include "utils_api.h"
#include "base/services/locks.h"
#include "base/values/mapstringtoptr.h"
#include "platform/text/strings.h"

class TValue;

class UTILS_API TDCTag {
public:
    // A tag without a name is not in the list. Readers on other threads may find a tag as soon as
    // it is listed: a derived tag with state of its own lists itself at the end of its own
    // constructor (SetName) and unlists itself (Unlist) first thing in its destructor.
    TDCTag();
    explicit TDCTag(CString name);
    virtual ~TDCTag();
    TDCTag(const TDCTag&) = delete;
    TDCTag& operator=(const TDCTag&) = delete;

    // Renames; a taken name is made unique, the empty name takes the tag out of the list.
    virtual void SetName(CString name);
    virtual CString GetName();

    virtual int GetNumValues() = 0;
    virtual int GetAlarm() = 0;
    virtual void SetAlarm(int alarm) = 0;
    virtual bool GetTag(int index, int& type, TValue& value, int& second) = 0;
    virtual bool SetTag(int index, int type, TValue value, int second) = 0;
    virtual bool StartTag() = 0;
    virtual bool StopTag() = 0;
    virtual bool EvalTag() = 0;
    virtual bool IsCurDataTag() = 0;
    virtual bool IsViewableTag() = 0;
    // The engine's output tags answer their measurement and output index (0-based).
    virtual bool GetSource(int& measurement, int& output);

    // False for the empty name and for a name held by another tag.
    bool IsNameUnique(const CString& name);
    // Changes name until IsNameUnique accepts it: 'Level' -> 'Level01' -> 'Level02' ...,
    // 'T5' -> 'T501', 'Level99' -> 'Level100'.
    void SuggestUniqueName(CString& name);

protected:
    // Takes the tag out of the list; the name stays.
    void Unlist();

    TRWLock m_lock;  // guards the derived tag's values

private:
    CString m_name;
};

// DCTagList: tag name -> tag, names matched without regard to case.
class TDCTagMap : public TMapStringToPtr {
public:
    TDCTagMap() : TMapStringToPtr(10) {}
    ~TDCTagMap() override { RemoveAll(); }

    bool Lookup(LPCTSTR key, TDCTag*& tag) const {
        void* p = nullptr;
        const bool found = TMapStringToPtr::Lookup(key, p);
        tag = static_cast<TDCTag*>(p);
        return found;
    }
    void SetAt(LPCTSTR key, TDCTag* tag) { TMapStringToPtr::SetAt(key, tag); }
    void GetNextAssoc(POSITION& pos, CString& key, TDCTag*& tag) const {
        void* p = nullptr;
        TMapStringToPtr::GetNextAssoc(pos, key, p);
        tag = static_cast<TDCTag*>(p);
    }
};

extern UTILS_API TDCTagMap DCTagList;
extern UTILS_API TRWLock DCTagLock;
