// A map from text keys to untyped pointers, keys matched without regard to case. Built like
// the class library's hash maps: a fixed array of buckets, entries taken from blocks and kept
// on a free list, iteration through opaque positions. Typed maps forward to it and only cast.
// The map has no lock: its owner guards it.
#pragma once
#include "utils_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// The position before the first entry (all bits set).
inline POSITION const BEFORE_START_POSITION = reinterpret_cast<POSITION>(~uintptr_t(0));

class UTILS_API TMapStringToPtr {
public:
    explicit TMapStringToPtr(int blockSize = 10);
    virtual ~TMapStringToPtr();
    TMapStringToPtr(const TMapStringToPtr&) = delete;
    TMapStringToPtr& operator=(const TMapStringToPtr&) = delete;

    int GetCount() const { return m_nCount; }
    int GetSize() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }
    UINT GetHashTableSize() const { return m_nHashTableSize; }

    // Meant for an empty map: entries still in it are not moved. 0 buckets means 17.
    void InitHashTable(UINT hashSize, bool allocNow = true);
    UINT HashKey(LPCTSTR key) const;

    bool Lookup(LPCTSTR key, void*& value) const;
    // The map's own copy of the key, in the case of its first insertion.
    bool LookupKey(LPCTSTR key, LPCTSTR& storedKey) const;
    void*& operator[](LPCTSTR key);
    void SetAt(LPCTSTR key, void* value) { (*this)[key] = value; }
    bool RemoveKey(LPCTSTR key);
    void RemoveAll();

    POSITION GetStartPosition() const { return m_nCount == 0 ? nullptr : BEFORE_START_POSITION; }
    void GetNextAssoc(POSITION& pos, CString& key, void*& value) const;

protected:
    struct CAssoc {
        CAssoc* pNext;
        UINT nHashValue;
        CString key;
        void* value;
    };
    struct CBlock {
        CBlock* pNext;
    };

    CAssoc* NewAssoc();
    void FreeAssoc(CAssoc* assoc);
    CAssoc* GetAssocAt(LPCTSTR key, UINT& bucket, UINT& hash) const;

    CAssoc** m_pHashTable = nullptr;
    UINT m_nHashTableSize = 17;
    int m_nCount = 0;
    CAssoc* m_pFreeList = nullptr;
    CBlock* m_pBlocks = nullptr;
    int m_nBlockSize;
};
