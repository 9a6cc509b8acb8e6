/*
 * Keeps the slots in one array whose first Guard entries lie below slot 0, so m_pSlots points
 * Guard values into m_Memory; Settle is the only place that replaces the array, moving every slot,
 * guard slots included.
 */
#include "basic/backend/stack.h"

#include <utility>

TBasicStack::TBasicStack()
    : m_Memory(new TBasicValue[static_cast<size_t>(Guard + InitialSlots + Headroom)]),
      m_pSlots(m_Memory.get() + Guard),
      m_nCapacity(InitialSlots + Headroom) {}

bool TBasicStack::Settle(int& top) {
    if (top < 0) {
        for (int i = -Guard; i < 0; ++i) m_pSlots[i].Clear();
        top = 0;
        return true;
    }
    bool fits = true;
    if (top > MaxSlots) {
        top = MaxSlots;
        fits = false;
    }
    if (Fits(top)) return fits;
    // Doubling, up to MaxSlots and the spare slots above it.
    int capacity = m_nCapacity;
    while (capacity <= top + Headroom) capacity *= 2;
    if (capacity > MaxSlots + 2 * Headroom) capacity = MaxSlots + 2 * Headroom;
    std::unique_ptr<TBasicValue[]> memory(new TBasicValue[static_cast<size_t>(Guard + capacity)]);
    TBasicValue* slots = memory.get() + Guard;
    for (int i = -Guard; i < m_nCapacity; ++i) slots[i] = std::move(m_pSlots[i]);
    m_Memory = std::move(memory);
    m_pSlots = slots;
    m_nCapacity = capacity;
    return fits;
}
