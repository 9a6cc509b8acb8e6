// Register tags: the station's register map as a slave. Each TMBTag publishes one value of a data
// source at a base register of one register type, one or two registers wide; every tag stands in
// the global list mbTags from its construction to its destruction. The list also applies the
// value rules of a register read or write (scaling, word order, the two halves of a 32-bit value).
#pragma once
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/services/locks.h"
#include "modbus_api.h"
#include "setup/sensordata.h"

// Codes of a data source (positions in the Modbus selection lists).
enum EMBRegisterType : int { mbDiscreteInput = 0, mbCoil = 1, mbInputRegister = 2, mbHoldingRegister = 3 };
enum EMBValueType : int { mbShort = 0, mbUShort = 1, mbInt = 2, mbUInt = 3, mbFloat = 4, mbDiscrete = 5 };
// 0 "Low Reg": the base register holds the most significant word; 1 "Hi Reg": the one after it.
enum EMBWordOrder : int { mbLowReg = 0, mbHiReg = 1 };

// What the owner of a published value gives its tag.
class MODBUS_API TMBTagDataSource {
public:
    virtual ~TMBTagDataSource();
    virtual CSensorData GetData() = 0;
    // The reading's value alone, which is all a register read needs: a source that can give it
    // without making a whole reading answers here (the default makes the reading).
    virtual double GetValue();
    // A reading written by a master. False refuses it: nothing is stored and the master's write
    // is answered as an unmapped register, before any kick-back or Execute.
    virtual bool SetData(CSensorData& data) = 0;
    // A fresh reading now, when the producer can make one on request.
    virtual void Execute() = 0;
    // A written reading handed back to its producer.
    virtual void KickBack(CSensorData& data) = 0;
    virtual int GetRegister() = 0;  // 1-based base register
    virtual int GetRegisterType() = 0;
    virtual int GetValueType() = 0;
    virtual int GetMSW() = 0;
    virtual int GetMin() = 0;
    virtual int GetMax() = 0;
    virtual bool IsLiveReading() = 0;
    virtual int NumRegistersUsed() = 0;
    // A count that moves whenever anything a register read takes from the source changes: the
    // value and every setting above. While it stands, a read may use what it took last time
    // instead of asking again. 0 (the default): not counted, every read asks.
    virtual uint64_t GetChangeCount();
};

class MODBUS_API TMBTag {
public:
    // Enters the tag in mbTags; the destructor takes it out. The source is not owned.
    explicit TMBTag(TMBTagDataSource& source);
    virtual ~TMBTag();
    TMBTag(const TMBTag&) = delete;
    TMBTag& operator=(const TMBTag&) = delete;

    CSensorData GetData() { return m_source.GetData(); }
    double GetValue() { return m_source.GetValue(); }
    bool SetData(CSensorData& data) { return m_source.SetData(data); }
    void Execute() { m_source.Execute(); }
    void KickBack(CSensorData& data) { m_source.KickBack(data); }
    int GetRegister() { return m_source.GetRegister(); }
    int GetRegisterType() { return m_source.GetRegisterType(); }
    int GetValueType() { return m_source.GetValueType(); }
    int GetMSW() { return m_source.GetMSW(); }
    int GetMin() { return m_source.GetMin(); }
    int GetMax() { return m_source.GetMax(); }
    bool IsLiveReading() { return m_source.IsLiveReading(); }
    int NumRegistersUsed() { return m_source.NumRegistersUsed(); }
    uint64_t GetChangeCount() { return m_source.GetChangeCount(); }

    // What a register read took from the source: its settings as asked, the value once asked.
    struct Taken {
        uint64_t changes = 0;  // the source's change count when taken (0: not counted)
        int reg = 0, type = 0, valueType = 0;
        int msw = -1;  // -1: not asked yet
        bool range = false;
        int lo = 0, hi = 0;  // when range
        int live = -1;       // -1: not asked yet
        bool hasValue = false;
        double value = 0;
        // The pair of a two-register value as read from its base through its second register,
        // for a source that is counted and not live: read again as it is while the count stands.
        bool pair = false;
        unsigned short words[2] = {0, 0};
    };

private:
    friend class TMBTagList;
    TMBTagDataSource& m_source;
    // What the last read took from a counted source, kept while its count stands; the list's
    // lock guards it.
    Taken m_taken;
};

// Outcome of a register rule, as the exception code a slave answers with (0: done).
enum EMBTagResult : int { mbTagDone = 0, mbTagUnmapped = 2, mbTagBadValue = 3 };

class MODBUS_API TMBTagList {
public:
    TMBTagList();
    virtual ~TMBTagList();
    TMBTagList(const TMBTagList&) = delete;
    TMBTagList& operator=(const TMBTagList&) = delete;

    void Add(TMBTag* tag);
    void Remove(TMBTag* tag);
    // The first tag of the type holding the register (either register of a two-register input or
    // holding register), or -1. An index answers; a tag found there is checked to still hold the
    // register, and a register not found brings the index up to date first, so that a tag whose
    // register changes is found at its new one.
    int Find(int reg, int registerType);
    int GetSize() const { return static_cast<int>(m_tags.size()); }
    TMBTag& operator[](int index) { return *m_tags[static_cast<size_t>(index)]; }
    // The list's mutex (recursive, no time-out); a caller that keeps using a tag after Find
    // holds it. Unlock only what this thread locked.
    bool Lock();
    bool Unlock();

    // A request's identity for WriteRegister: the two halves of a 32-bit value are joined only
    // within one request.
    unsigned NewRequest();

    // One input or holding register as a read request sees it.
    EMBTagResult ReadRegister(int reg, int registerType, unsigned short& word);
    // The registers first .. first + count - 1 in turn, each as ReadRegister gives it, under one
    // hold of the lock and with one look-up of each tag's settings. On a register that fails:
    // its result, with `failed` set to the register; the words before it are read.
    EMBTagResult ReadRegisters(int first, int count, int registerType, unsigned short* words, int& failed);
    // One coil or discrete input.
    EMBTagResult ReadBit(int reg, int registerType, bool& bit);
    // One holding register of a write (function 6, or one register of function 16 with `more`
    // while registers follow it in the same request).
    EMBTagResult WriteRegister(int reg, bool more, unsigned short word, unsigned request);
    // A coil: 1 when value > 0, else 0.
    EMBTagResult WriteCoil(int reg, int value);
    EMBTagResult WriteCoil(TMBTag& tag, int value);

private:
    // Stamps the written reading and hands it to the tag's source; mbTagUnmapped when the source
    // refuses it.
    static EMBTagResult Store(TMBTag& tag, CSensorData& reading);
    static bool Holds(TMBTag& tag, int reg, int registerType);
    // What reads keep of a tag.
    static TMBTag::Taken& TakenOf(TMBTag& tag) { return tag.m_taken; }
    // Find, for a caller that holds the list's lock.
    int FindLocked(int reg, int registerType);
    // Brings the index up to date with every tag's register, type and value type.
    void CheckIndex();

    struct Placed {
        int reg;
        int type;
        int valueType;
        bool operator!=(const Placed& o) const { return reg != o.reg || type != o.type || valueType != o.valueType; }
    };
    // The index's entries from the key on, in order of (type, register).
    struct Entry {
        uint64_t key;
        int index;
    };
    std::vector<Entry>::const_iterator Seek(int reg, int registerType) const;

    std::vector<Placed> m_placed;                   // per tag, as the index saw it
    std::unordered_map<uint64_t, int> m_index;      // (type, register) -> first tag holding it
    std::vector<Entry> m_sorted;                    // m_index in key order, for runs of registers
    bool m_indexValid = false;

    std::recursive_mutex m_lock;  // untimed: waits without limit
    std::vector<TMBTag*> m_tags;
    unsigned m_requests = 0;

    // The reading latched by the last read of a two-register (or discrete) base register.
    struct Latch {
        bool valid = false;
        int reg = 0;
        int type = 0;
        double value = 0;  // the reading's value: all a second register needs of it
    } m_latch;
    // The first half of a 32-bit value being written.
    struct Pending {
        bool valid = false;
        unsigned short word = 0;
        TMBTag* tag = nullptr;
        unsigned request = 0;
    } m_pending;
};

// The station's register map.
extern MODBUS_API TMBTagList mbTags;
