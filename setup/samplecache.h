// TSampleCache: readings shared by inputs that read the same sensor for the same time. The first
// input that asks for a key and time claims the sample and makes the reading; inputs asking
// meanwhile wait on an event and then hold a copy; inputs asking later take the copy at once.
//
//     HANDLE ev = nullptr;
//     reading.m_TimeStamp = scheduled;
//     if (cache.GetSample(key, reading, ev)) ...hit: reading holds the sample...
//     else if (!ev) ...claimed: read the sensor, then SetSample(key, reading),
//                      or AbortSample(key, nullptr) when that fails...
//     else ...wait on ev; reading then holds the result (AbortSample(key, ev) when giving up);
//             close ev...
//
// Every operation holds the cache lock for writing for its whole run and never waits on an
// event under it. The events belong to the waiters: the cache makes and sets them, the waiter
// closes its own.
#pragma once
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "station_api.h"
#include "base/services/locks.h"
#include "base/values/mapstringtoptr.h"
#include "base/values/ttime.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"
#include "setup/sensordata.h"

class TValue;
class TPropertyContainer;

class STATION_API TSampleCacheItem {
public:
    TSampleCacheItem(const CSensorData& sample, bool inProgress);
    virtual ~TSampleCacheItem();
    TSampleCacheItem(const TSampleCacheItem&) = delete;
    TSampleCacheItem& operator=(const TSampleCacheItem&) = delete;

    // Hands every waiter a copy of reading, sets their events and forgets them.
    void Release(const CSensorData& reading);

    CSensorData m_Sample;  // its time stamp is the time the item stands for
    bool m_bInProgress;    // claimed: one input is making the reading
    std::vector<HANDLE> m_Events;          // one per waiting input
    std::vector<CSensorData*> m_Readings;  // the waiting inputs' readings, parallel to m_Events
};

class STATION_API TSampleCache {
public:
    TSampleCache();
    ~TSampleCache();
    TSampleCache(const TSampleCache&) = delete;
    TSampleCache& operator=(const TSampleCache&) = delete;

    // The kind alone, or the kind and the text forms of 1 to 12 settings joined with ",":
    // ("SDI", port "COM5:", address 2) gives "SDI,COM5:,2".
    static CString MakeKey(const CString& kind);
    template <class... P>
        requires(sizeof...(P) >= 1 && sizeof...(P) <= 12 && (std::is_base_of_v<TValue, P> && ...))
    static CString MakeKey(const CString& kind, const P&... settings) {
        return JoinKey(kind, {static_cast<const TValue*>(&settings)...});
    }
    // The kind and the text form of every property of the container, in its list order.
    static CString MakeKey(const CString& kind, const TPropertyContainer& settings);

    // The caller's reading carries the time stamp it wants; event is null on the call.
    //   false, event null: the caller has claimed the sample (a new key, or a finished sample
    //                      of another time) and must SetSample or AbortSample(key, nullptr);
    //   false, event set:  another input is making it; wait on the event, then the reading
    //                      holds the result;
    //   true:              the sample of that time, copied into the reading.
    bool GetSample(const CString& key, CSensorData& reading, HANDLE& event);
    // Stores a reading. For the time claimed, the waiters get copies and their events are set;
    // an item claimed for another time is left alone.
    void SetSample(const CString& key, const CSensorData& reading);
    // event null: the claimer gives up, and its waiters get the reading it passed when claiming.
    // An event: that waiter gives up; the others keep waiting.
    void AbortSample(const CString& key, HANDLE event);
    // Moves the item's time stamp forward to time, never back.
    void CheckAndUpdateSampleTimestamp(const CString& key, const TTime& time);
    // Drop items; their waiters get reset readings and their events are set.
    void ClearKey(const CString& key);
    void ClearAll();

private:
    static CString JoinKey(const CString& kind, std::initializer_list<const TValue*> settings);
    TSampleCacheItem* Find(const CString& key) const;
    static void Drop(TSampleCacheItem* item);

    TMapStringToPtr m_Items;  // key -> TSampleCacheItem, keys without regard to case
    TRWLock m_Lock;
};
