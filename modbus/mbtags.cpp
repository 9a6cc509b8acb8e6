#include "modbus/mbtags.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/values/ttime.h"

namespace {

bool TwoRegisters(int valueType) { return valueType >= mbInt && valueType <= mbFloat; }

uint64_t Key(int reg, int registerType) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(registerType)) << 32) | static_cast<uint32_t>(reg);
}

// Nearest integer, halves away from zero, held to the range; NaN gives 0.
int64_t RoundInto(double v, double lo, double hi) {
    if (std::isnan(v)) return 0;
    v = std::round(v);
    return static_cast<int64_t>(std::clamp(v, lo, hi));
}

// The 32-bit pattern of a reading for an int, uint or float register pair.
uint32_t Pattern(int valueType, double v) {
    if (valueType == mbFloat) {
        const float f = static_cast<float>(v);
        uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        return bits;
    }
    if (valueType == mbUInt) return static_cast<uint32_t>(RoundInto(v, 0.0, 4294967295.0));
    return static_cast<uint32_t>(static_cast<int32_t>(RoundInto(v, -2147483648.0, 2147483647.0)));
}

// The tag a run of registers is on, with what this read has taken from it: in the tag itself
// for a source that counts its changes (kept for the next read), else in the view.
struct View {
    TMBTag* tag = nullptr;
    TMBTag::Taken* t = nullptr;
    TMBTag::Taken own;
};

bool ViewHolds(const View& view, int reg, int registerType) {
    const TMBTag::Taken& t = *view.t;
    if (t.type != registerType) return false;
    return t.reg == reg || (reg == t.reg + 1 && (registerType == mbInputRegister || registerType == mbHoldingRegister) &&
                            TwoRegisters(t.valueType));
}

int Msw(View& v) {
    if (v.t->msw < 0) v.t->msw = v.tag->GetMSW();
    return v.t->msw;
}

bool Live(View& v) {
    if (v.t->live < 0) v.t->live = v.tag->IsLiveReading() ? 1 : 0;
    return v.t->live != 0;
}

double Value(View& v) {
    if (!v.t->hasValue) {
        v.t->value = v.tag->GetValue();
        v.t->hasValue = true;
    }
    return v.t->value;
}

}  // namespace

TMBTagDataSource::~TMBTagDataSource() = default;

double TMBTagDataSource::GetValue() { return GetData().m_Value.AsDouble(); }

uint64_t TMBTagDataSource::GetChangeCount() { return 0; }

TMBTag::TMBTag(TMBTagDataSource& source) : m_source(source) { mbTags.Add(this); }

TMBTag::~TMBTag() { mbTags.Remove(this); }

TMBTagList::TMBTagList() { m_tags.reserve(10); }

TMBTagList::~TMBTagList() = default;

void TMBTagList::Add(TMBTag* tag) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    if (m_tags.size() == m_tags.capacity()) m_tags.reserve(m_tags.size() + 10);
    m_tags.push_back(tag);
    m_indexValid = false;
}

void TMBTagList::Remove(TMBTag* tag) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    auto it = std::find(m_tags.begin(), m_tags.end(), tag);
    if (it != m_tags.end()) m_tags.erase(it);
    if (m_pending.tag == tag) m_pending.valid = false;
    m_indexValid = false;
}

int TMBTagList::Find(int reg, int registerType) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    return FindLocked(reg, registerType);
}

int TMBTagList::FindLocked(int reg, int registerType) {
    if (!m_indexValid) CheckIndex();
    auto it = m_index.find(Key(reg, registerType));
    if (it != m_index.end() && Holds(*m_tags[static_cast<size_t>(it->second)], reg, registerType)) return it->second;
    // Not there, or the tag has moved: the index is brought up to date and asked again.
    CheckIndex();
    it = m_index.find(Key(reg, registerType));
    return it == m_index.end() ? -1 : it->second;
}

bool TMBTagList::Holds(TMBTag& tag, int reg, int registerType) {
    if (tag.GetRegisterType() != registerType) return false;
    const int base = tag.GetRegister();
    return base == reg || (reg == base + 1 && (registerType == mbInputRegister || registerType == mbHoldingRegister) &&
                           TwoRegisters(tag.GetValueType()));
}

std::vector<TMBTagList::Entry>::const_iterator TMBTagList::Seek(int reg, int registerType) const {
    const uint64_t key = Key(reg, registerType);
    return std::lower_bound(m_sorted.begin(), m_sorted.end(), key,
                            [](const Entry& e, uint64_t k) { return e.key < k; });
}

void TMBTagList::CheckIndex() {
    if (m_indexValid && m_placed.size() == m_tags.size()) {
        size_t i = 0;
        for (; i < m_tags.size(); ++i) {
            TMBTag& t = *m_tags[i];
            if (Placed{t.GetRegister(), t.GetRegisterType(), t.GetValueType()} != m_placed[i]) break;
        }
        if (i == m_tags.size()) return;
    }
    m_placed.resize(m_tags.size());
    for (size_t i = 0; i < m_tags.size(); ++i) {
        TMBTag& t = *m_tags[i];
        m_placed[i] = Placed{t.GetRegister(), t.GetRegisterType(), t.GetValueType()};
    }
    m_index.clear();
    // In list order, so that the first tag holding a register keeps it.
    for (size_t i = 0; i < m_placed.size(); ++i) {
        const Placed& p = m_placed[i];
        m_index.try_emplace(Key(p.reg, p.type), static_cast<int>(i));
        if ((p.type == mbInputRegister || p.type == mbHoldingRegister) && TwoRegisters(p.valueType))
            m_index.try_emplace(Key(p.reg + 1, p.type), static_cast<int>(i));
    }
    m_sorted.clear();
    m_sorted.reserve(m_index.size());
    for (const auto& [key, index] : m_index) m_sorted.push_back(Entry{key, index});
    std::sort(m_sorted.begin(), m_sorted.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    m_indexValid = true;
}

bool TMBTagList::Lock() {
    m_lock.lock();
    return true;
}

bool TMBTagList::Unlock() {
    m_lock.unlock();
    return true;
}

unsigned TMBTagList::NewRequest() {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    if (++m_requests == 0) ++m_requests;
    return m_requests;
}

EMBTagResult TMBTagList::ReadRegister(int reg, int registerType, unsigned short& word) {
    int failed = 0;
    return ReadRegisters(reg, 1, registerType, &word, failed);
}

EMBTagResult TMBTagList::ReadRegisters(int first, int count, int registerType, unsigned short* words, int& failed) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    if (!m_indexValid) CheckIndex();
    // The registers of a run follow each other, and so do their entries in the index: one
    // search finds the first, the rest are the next entries. A tag's settings are asked once
    // for the run, not once per register, and of a source that counts its changes not again
    // (nor its value) until its count moves.
    auto next = Seek(first, registerType);
    View view;
    auto look = [&view](TMBTag& tag, TMBTag::Taken& kept) {
        view.tag = &tag;
        const uint64_t changes = tag.GetChangeCount();
        if (changes != 0) {
            view.t = &kept;
            if (kept.changes == changes) return;
        } else {
            view.t = &view.own;
        }
        // The count first, so that what is taken is never older than the count it is kept at.
        TMBTag::Taken& t = *view.t;
        t = TMBTag::Taken{};
        t.changes = changes;
        t.reg = tag.GetRegister();
        t.type = tag.GetRegisterType();
        t.valueType = tag.GetValueType();
    };
    // The index's entry at `at` gives the register after reg to the tag at index.
    auto secondOf = [&](std::vector<Entry>::const_iterator at, int reg, int index) {
        return at != m_sorted.end() && at->key == Key(reg + 1, registerType) && at->index == index;
    };
    for (int i = 0; i < count; ++i) {
        const int reg = first + i;
        // Most of a long run: a counted tag's pair read whole before, neither it nor the index
        // changed since. It reads as the pair it was, and latches as its base register does.
        if (i + 1 < count && m_indexValid && next != m_sorted.end() && next->key == Key(reg, registerType) &&
            secondOf(next + 1, reg, next->index)) {
            TMBTag& tag = *m_tags[static_cast<size_t>(next->index)];
            TMBTag::Taken& kept = TakenOf(tag);
            if (kept.pair && kept.reg == reg && kept.type == registerType) {
                const uint64_t changes = tag.GetChangeCount();
                if (changes != 0 && changes == kept.changes) {
                    words[i] = kept.words[0];
                    words[i + 1] = kept.words[1];
                    m_latch = Latch{true, reg, registerType, kept.value};
                    view.tag = &tag;
                    view.t = &kept;
                    next += 2;
                    ++i;
                    continue;
                }
            }
        }
        unsigned short& word = words[i];
        word = 0;
        if (!m_indexValid) {
            // A live reading added or removed a tag: the tag in view may be gone.
            CheckIndex();
            next = Seek(reg, registerType);
            view.tag = nullptr;
        }
        int index = -1;
        if (next != m_sorted.end() && next->key == Key(reg, registerType)) {
            index = next->index;
            ++next;
            TMBTag* tag = m_tags[static_cast<size_t>(index)];
            if (view.tag != tag) look(*tag, TakenOf(*tag));
            if (!ViewHolds(view, reg, registerType)) index = -1;
        }
        if (index < 0) {
            // Not in the index, or its tag has moved: the look-up that brings the index up to
            // date, then the run goes on from the entries after this register.
            view.tag = nullptr;
            index = FindLocked(reg, registerType);
            if (index < 0) {
                failed = reg;
                return mbTagUnmapped;
            }
            TMBTag& found = *m_tags[static_cast<size_t>(index)];
            look(found, TakenOf(found));
            next = Seek(reg + 1, registerType);
        }
        TMBTag& tag = *view.tag;
        const bool atBase = reg == view.t->reg;
        if (atBase && Live(view)) {
            tag.Execute();
            // A fresh reading: its value is asked again.
            view.t->hasValue = false;
        }
        const int valueType = view.t->valueType;
        if (valueType == mbShort || valueType == mbUShort) {
            if (!view.t->range) {
                view.t->lo = tag.GetMin();
                view.t->hi = tag.GetMax();
                view.t->range = true;
            }
            const double lo = view.t->lo, hi = view.t->hi;
            // A range of nothing has no scale: the register reads 0.
            if (hi == lo) continue;
            const double v = Value(view);
            const double scaled = (65535.0 / (hi - lo)) * (v - lo);
            word = static_cast<unsigned short>(RoundInto(scaled, -9.0e18, 9.0e18) & 0xFFFF);
            continue;
        }
        if (atBase) {
            m_latch.value = Value(view);
            m_latch.reg = reg;
            m_latch.type = registerType;
            m_latch.valid = true;
            if (valueType == mbDiscrete) continue;
            const uint32_t p = Pattern(valueType, m_latch.value);
            const bool lowFirst = Msw(view) == mbLowReg;
            word = static_cast<unsigned short>(lowFirst ? p >> 16 : p & 0xFFFF);
            // The run goes on to the pair's second register and the index still gives it this
            // tag: its half of the same reading at once, as the latch would give it.
            if (i + 1 < count && m_indexValid && TwoRegisters(valueType) &&
                (registerType == mbInputRegister || registerType == mbHoldingRegister) && secondOf(next, reg, index)) {
                ++next;
                ++i;
                words[i] = static_cast<unsigned short>(lowFirst ? p & 0xFFFF : p >> 16);
                // Kept for the next read of a counted source (a live one reads afresh each time).
                if (view.t != &view.own && view.t->live == 0) {
                    view.t->pair = true;
                    view.t->words[0] = words[i - 1];
                    view.t->words[1] = words[i];
                }
            }
            continue;
        }
        // The second register: the other half of the reading latched with the base register.
        if (!m_latch.valid || m_latch.reg != reg - 1 || m_latch.type != registerType) {
            failed = reg;
            return mbTagUnmapped;
        }
        const uint32_t p = Pattern(valueType, m_latch.value);
        word = static_cast<unsigned short>(Msw(view) == mbLowReg ? p & 0xFFFF : p >> 16);
    }
    return mbTagDone;
}

EMBTagResult TMBTagList::ReadBit(int reg, int registerType, bool& bit) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    bit = false;
    const int index = FindLocked(reg, registerType);
    if (index < 0) return mbTagUnmapped;
    TMBTag& tag = (*this)[index];
    if (tag.IsLiveReading()) tag.Execute();
    // The value as an integer, not 0.
    bit = !(std::fabs(tag.GetData().m_Value.AsDouble()) < 1.0);
    return mbTagDone;
}

EMBTagResult TMBTagList::WriteRegister(int reg, bool more, unsigned short word, unsigned request) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    const int index = FindLocked(reg, mbHoldingRegister);
    if (index < 0) return mbTagUnmapped;
    TMBTag& tag = (*this)[index];
    const int valueType = tag.GetValueType();
    if (valueType == mbShort || valueType == mbUShort) {
        const double lo = tag.GetMin(), hi = tag.GetMax();
        if (hi == lo) return mbTagBadValue;
        CSensorData reading = tag.GetData();
        reading.m_Value = (hi - lo) * (1.0 / 65535.0) * static_cast<double>(word) + lo;
        return Store(tag, reading);
    }
    if (reg == tag.GetRegister()) {
        // The first half waits for the second, within this request only.
        if (!more) return mbTagUnmapped;
        m_pending = Pending{true, word, &tag, request};
        return mbTagDone;
    }
    const Pending first = m_pending;
    m_pending.valid = false;
    if (!first.valid || first.tag != &tag || first.request != request) return mbTagUnmapped;
    const uint32_t p = tag.GetMSW() == mbHiReg ? (uint32_t(word) << 16) | first.word
                                               : (uint32_t(first.word) << 16) | word;
    CSensorData reading = tag.GetData();
    if (valueType == mbFloat) {
        float f = 0;
        std::memcpy(&f, &p, sizeof f);
        reading.m_Value = static_cast<double>(f);
    } else {
        reading.m_Value = static_cast<int>(static_cast<int32_t>(p));
    }
    return Store(tag, reading);
}

EMBTagResult TMBTagList::WriteCoil(int reg, int value) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    const int index = FindLocked(reg, mbCoil);
    if (index < 0) return mbTagUnmapped;
    return WriteCoil((*this)[index], value);
}

EMBTagResult TMBTagList::WriteCoil(TMBTag& tag, int value) {
    CSensorData reading = tag.GetData();
    reading.m_Value = value > 0 ? 1 : 0;
    return Store(tag, reading);
}

EMBTagResult TMBTagList::Store(TMBTag& tag, CSensorData& reading) {
    reading.m_TimeStamp = TTime::GetCurrentTime();
    reading.m_TimeTaken = reading.m_TimeStamp;
    reading.m_Quality = qualityGood;
    if (!tag.SetData(reading)) return mbTagUnmapped;
    tag.KickBack(reading);
    tag.Execute();
    return mbTagDone;
}
