/*
 * Implements the shared-sample cache as a hash map from key to item. Each item holds its latest
 * sample, a claimed flag, and its waiters' events and reading pointers. GetSample claims the item,
 * queues a waiter or copies the sample. SetSample or AbortSample ends a claim through Release,
 * which copies a reading to each waiter and sets its event. ClearKey and ClearAll drop items,
 * releasing their waiters with a reset reading.
 */
#include "setup/samplecache.h"

#include "base/values/value.h"
#include "platform/kernel/sync.h"
#include "setup/property.h"

namespace {

// Every operation holds the cache lock for writing, for its whole run.
class TWriteHold {
public:
    // The destructor unlocks on every return path of the operation.
    explicit TWriteHold(TRWLock& lock) : m_lock(lock) { m_lock.LockWrite(INFINITE); }
    ~TWriteHold() { m_lock.UnlockWrite(); }
    TWriteHold(const TWriteHold&) = delete;
    TWriteHold& operator=(const TWriteHold&) = delete;

private:
    TRWLock& m_lock;
};

}  // namespace

TSampleCacheItem::TSampleCacheItem(const CSensorData& sample, bool inProgress)
    : m_Sample(sample), m_bInProgress(inProgress) {}

TSampleCacheItem::~TSampleCacheItem() = default;

void TSampleCacheItem::Release(const CSensorData& reading) {
    for (size_t i = 0; i < m_Events.size(); ++i) {
        // The reading is copied before the event is set, so a woken waiter already finds it; a
        // null reading pointer is skipped.
        if (m_Readings[i]) *m_Readings[i] = reading;
        SetEvent(m_Events[i]);
    }
    // Clearing the lists stops a later Release from setting the same events again.
    m_Events.clear();
    m_Readings.clear();
}

// Enough buckets that a station's many sensors keep their chains short.
TSampleCache::TSampleCache() : m_Items(10) { m_Items.InitHashTable(1021, false); }

TSampleCache::~TSampleCache() { ClearAll(); }

CString TSampleCache::MakeKey(const CString& kind) { return kind; }

CString TSampleCache::JoinKey(const CString& kind, std::initializer_list<const TValue*> settings) {
    CString key = kind;
    for (const TValue* v : settings) {
        key += L",";
        key += v->AsCString();
    }
    return key;
}

CString TSampleCache::MakeKey(const CString& kind, const TPropertyContainer& settings) {
    CString key = kind;
    const TPropertyList& list = settings.GetPropertyList();
    POSITION pos = list.GetStartPosition();
    CString name;
    TProperty* p = nullptr;
    while (list.GetNext(pos, name, p)) {
        key += L",";
        // A null property still adds its comma, so the number of fields matches the list's size.
        if (p) key += p->AsCString();
    }
    return key;
}

TSampleCacheItem* TSampleCache::Find(const CString& key) const {
    void* p = nullptr;
    return m_Items.Lookup(key, p) ? static_cast<TSampleCacheItem*>(p) : nullptr;
}

bool TSampleCache::GetSample(const CString& key, CSensorData& reading, HANDLE& event) {
    TWriteHold hold(m_Lock);
    TSampleCacheItem* item = Find(key);
    if (!item) {
        // The caller's reading is stored as the claimed sample, and this is what AbortSample(key,
        // nullptr) later hands to waiters.
        m_Items.SetAt(key, new TSampleCacheItem(reading, true));
        return false;
    }
    if (item->m_bInProgress) {
        // A manual-reset event starts unset. The stored pointer means the caller's reading must
        // outlive the wait, or be taken back with AbortSample(key, ev).
        HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        item->m_Events.push_back(ev);
        item->m_Readings.push_back(&reading);
        event = ev;
        return false;
    }
    // A finished sample of another time is claimed by storing the caller's reading, which carries
    // the new time stamp.
    if (item->m_Sample.m_TimeStamp != reading.m_TimeStamp) {
        item->m_Sample = reading;
        item->m_bInProgress = true;
        return false;
    }
    reading = item->m_Sample;
    return true;
}

void TSampleCache::SetSample(const CString& key, const CSensorData& reading) {
    TWriteHold hold(m_Lock);
    TSampleCacheItem* item = Find(key);
    if (!item) {
        m_Items.SetAt(key, new TSampleCacheItem(reading, false));
        return;
    }
    // A matching time stamp completes the claim, and the waiters receive the stored copy.
    if (item->m_Sample.m_TimeStamp == reading.m_TimeStamp) {
        item->m_Sample = reading;
        if (item->m_bInProgress) {
            item->Release(item->m_Sample);
            item->m_bInProgress = false;
        }
    } else if (!item->m_bInProgress) {
        item->m_Sample = reading;
    }
}

void TSampleCache::AbortSample(const CString& key, HANDLE event) {
    TWriteHold hold(m_Lock);
    TSampleCacheItem* item = Find(key);
    if (!item || !item->m_bInProgress) return;
    if (!event) {
        // Waiters get the reading the claimer passed to GetSample.
        item->Release(item->m_Sample);
        item->m_bInProgress = false;
        return;
    }
    // Only that waiter is removed; its handle is not closed here, because the waiter owns it.
    for (size_t i = 0; i < item->m_Events.size(); ++i) {
        if (item->m_Events[i] == event) {
            item->m_Events.erase(item->m_Events.begin() + static_cast<std::ptrdiff_t>(i));
            item->m_Readings.erase(item->m_Readings.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
}

void TSampleCache::CheckAndUpdateSampleTimestamp(const CString& key, const TTime& time) {
    TWriteHold hold(m_Lock);
    TSampleCacheItem* item = Find(key);
    if (item && time > item->m_Sample.m_TimeStamp) item->m_Sample.m_TimeStamp = time;
}

void TSampleCache::Drop(TSampleCacheItem* item) {
    // Waiters are woken with a default reading before the item is deleted.
    item->Release(CSensorData());
    delete item;
}

void TSampleCache::ClearKey(const CString& key) {
    TWriteHold hold(m_Lock);
    if (TSampleCacheItem* item = Find(key)) Drop(item);
    m_Items.RemoveKey(key);
}

void TSampleCache::ClearAll() {
    TWriteHold hold(m_Lock);
    POSITION pos = m_Items.GetStartPosition();
    while (pos) {
        CString key;
        void* p = nullptr;
        m_Items.GetNextAssoc(pos, key, p);
        Drop(static_cast<TSampleCacheItem*>(p));
    }
    // The map entries are removed only after every item has been dropped during the walk.
    m_Items.RemoveAll();
}
