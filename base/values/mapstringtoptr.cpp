/*
 * Implements a case-insensitive hash map from text keys to pointers. Keys are hashed after
 * folding, and entries live in CAssoc records carved from CBlock allocations and recycled through
 * a free list. Each bucket is a singly linked chain with new entries at its head. The bucket array
 * is allocated on the first insertion; removing the last entry frees the array and every block,
 * which returns the map to that unallocated state. GetNextAssoc walks the buckets in index order
 * and each chain front to back, and the position it hands back is the address of the next entry.
 */
#include "base/values/mapstringtoptr.h"

#include <new>

#include "platform/files/files.h"

namespace {
constexpr UINT kDefaultHashSize = 17;

// Entries follow the block header, aligned for an entry.
constexpr size_t BlockHeaderSize(size_t align, size_t header) { return (header + align - 1) / align * align; }
}  // namespace

// A block size below 1 becomes 10, so every block holds at least one entry.
TMapStringToPtr::TMapStringToPtr(int blockSize) : m_nBlockSize(blockSize < 1 ? 10 : blockSize) {}

TMapStringToPtr::~TMapStringToPtr() { RemoveAll(); }

void TMapStringToPtr::InitHashTable(UINT hashSize, bool allocNow) {
    CAssoc** old = m_pHashTable;
    const UINT oldSize = m_nHashTableSize;
    m_pHashTable = nullptr;
    m_nHashTableSize = hashSize == 0 ? kDefaultHashSize : hashSize;
    // Entries still in the map are linked into the new table, so none is lost.
    if (allocNow || m_nCount > 0) m_pHashTable = new CAssoc*[m_nHashTableSize]();
    if (old) {
        for (UINT i = 0; i < oldSize; ++i) {
            for (CAssoc* a = old[i]; a;) {
                CAssoc* next = a->pNext;
                CAssoc*& head = m_pHashTable[a->nHashValue % m_nHashTableSize];
                a->pNext = head;
                head = a;
                a = next;
            }
        }
        delete[] old;
    }
}

UINT TMapStringToPtr::HashKey(LPCTSTR key) const {
    if (!key) AfxThrowInvalidArgException();
    // The same folding as the key comparison, so keys that compare equal share a bucket.
    UINT h = 0;
    // Unsigned arithmetic wraps, so long keys cannot overflow. With folded codes 65 and 66 the
    // hash is 65 * 33 + 66 = 2211, which lands in bucket 2211 % 17 = 1.
    for (; *key; ++key) h = h * 33 + static_cast<UINT>(FoldUpper(*key));
    return h;
}

TMapStringToPtr::CAssoc* TMapStringToPtr::GetAssocAt(LPCTSTR key, UINT& bucket, UINT& hash) const {
    hash = HashKey(key);
    // The bucket and hash are computed even when there is no table, so that operator[] can insert
    // with them.
    bucket = hash % m_nHashTableSize;
    if (!m_pHashTable) return nullptr;
    for (CAssoc* a = m_pHashTable[bucket]; a; a = a->pNext)
        if (a->nHashValue == hash && EqualNoCase(a->key.str(), key)) return a;
    return nullptr;
}

bool TMapStringToPtr::Lookup(LPCTSTR key, void*& value) const {
    UINT bucket, hash;
    CAssoc* a = GetAssocAt(key, bucket, hash);
    if (!a) return false;
    value = a->value;
    return true;
}

bool TMapStringToPtr::LookupKey(LPCTSTR key, LPCTSTR& storedKey) const {
    UINT bucket, hash;
    CAssoc* a = GetAssocAt(key, bucket, hash);
    if (!a) return false;
    storedKey = a->key.GetString();
    return true;
}

void*& TMapStringToPtr::operator[](LPCTSTR key) {
    UINT bucket, hash;
    CAssoc* a = GetAssocAt(key, bucket, hash);
    if (a) return a->value;
    // The table is created at its current size, so the bucket computed above stays correct.
    if (!m_pHashTable) InitHashTable(m_nHashTableSize, true);
    a = NewAssoc();
    a->nHashValue = hash;
    a->key = key;
    a->pNext = m_pHashTable[bucket];
    m_pHashTable[bucket] = a;
    return a->value;
}

bool TMapStringToPtr::RemoveKey(LPCTSTR key) {
    if (!key) AfxThrowInvalidArgException();
    if (!m_pHashTable) return false;
    UINT hash = HashKey(key);
    CAssoc** link = &m_pHashTable[hash % m_nHashTableSize];
    for (CAssoc* a = *link; a; link = &a->pNext, a = a->pNext) {
        if (a->nHashValue == hash && EqualNoCase(a->key.str(), key)) {
            *link = a->pNext;
            FreeAssoc(a);
            return true;
        }
    }
    return false;
}

void TMapStringToPtr::RemoveAll() {
    if (m_pHashTable) {
        for (UINT i = 0; i < m_nHashTableSize; ++i)
            for (CAssoc* a = m_pHashTable[i]; a; a = a->pNext) a->key.~CString();
        delete[] m_pHashTable;
        m_pHashTable = nullptr;
    }
    m_nCount = 0;
    m_pFreeList = nullptr;
    while (m_pBlocks) {
        CBlock* next = m_pBlocks->pNext;
        ::operator delete(m_pBlocks);
        m_pBlocks = next;
    }
}

TMapStringToPtr::CAssoc* TMapStringToPtr::NewAssoc() {
    if (!m_pFreeList) {
        // The header is rounded up to the entry alignment: a 12-byte header with 8-byte alignment
        // takes 16 bytes.
        const size_t header = BlockHeaderSize(alignof(CAssoc), sizeof(CBlock));
        auto* raw = static_cast<unsigned char*>(::operator new(header + sizeof(CAssoc) * m_nBlockSize));
        auto* block = reinterpret_cast<CBlock*>(raw);
        block->pNext = m_pBlocks;
        m_pBlocks = block;
        // Chain the new entries onto the free list; their keys are not constructed yet.
        auto* entries = reinterpret_cast<CAssoc*>(raw + header);
        // The entries are chained from the last one backwards, so they are handed out in address
        // order, starting with entries[0].
        for (int i = m_nBlockSize - 1; i >= 0; --i) {
            entries[i].pNext = m_pFreeList;
            m_pFreeList = &entries[i];
        }
    }
    CAssoc* a = m_pFreeList;
    m_pFreeList = a->pNext;
    ++m_nCount;
    // A key is constructed only when its entry is taken and is destroyed in FreeAssoc, so entries
    // on the free list hold raw memory.
    new (&a->key) CString();
    a->value = nullptr;
    return a;
}

void TMapStringToPtr::FreeAssoc(CAssoc* assoc) {
    assoc->key.~CString();
    assoc->pNext = m_pFreeList;
    m_pFreeList = assoc;
    --m_nCount;
    // Once the map is empty, all blocks and the table are released, so memory does not stay at its
    // peak.
    if (m_nCount == 0) RemoveAll();
}

void TMapStringToPtr::GetNextAssoc(POSITION& pos, CString& key, void*& value) const {
    CAssoc* a = reinterpret_cast<CAssoc*>(pos);
    if (pos == BEFORE_START_POSITION) {
        a = nullptr;
        for (UINT i = 0; m_pHashTable && i < m_nHashTableSize && !a; ++i) a = m_pHashTable[i];
    }
    if (!a) {  // misuse: a position past the end or on an empty map
        pos = nullptr;
        return;
    }
    CAssoc* next = a->pNext;
    // When the chain ends, the scan moves on to the following buckets; a null next ends the
    // iteration.
    for (UINT i = a->nHashValue % m_nHashTableSize + 1; !next && i < m_nHashTableSize; ++i)
        next = m_pHashTable[i];
    key = a->key;
    value = a->value;
    pos = reinterpret_cast<POSITION>(next);
}
