// TBasicStack: the evaluation stack of one call of the interpreter, a plain array of values.
// Slot 0 stays empty; the first push goes to slot 1. It starts with 101 slots and grows on
// demand up to MaxSlots; past that a call gets 35 "OVERFLOW".
//
// A few guard slots lie below slot 0 and a few spare ones above the usable top, so that an
// instruction of a program whose stack came out short (a RESUME NEXT after a failed call leaves
// it so) or long reads and writes memory of the stack only; the interpreter puts the top back
// into range after every instruction. Nothing refers into the stack: a slot may move when the
// stack grows.
#pragma once
#include <memory>

#include "basic_api.h"
#include "basic/backend/value.h"

class BASIC_API TBasicStack {
public:
    static constexpr int InitialSlots = 101;
    static constexpr int MaxSlots = 1 << 20;
    static constexpr int Guard = 8;     // slots below 0
    static constexpr int Headroom = 8;  // free slots above the top after every instruction

    TBasicStack();
    TBasicStack(const TBasicStack&) = delete;
    TBasicStack& operator=(const TBasicStack&) = delete;

    TBasicValue& operator[](int index) { return m_pSlots[index]; }
    const TBasicValue& operator[](int index) const { return m_pSlots[index]; }
    // Slots 0 .. Capacity() - 1 exist (and the guard slots below 0).
    int GetCapacity() const { return m_nCapacity; }
    // True while the top leaves Headroom slots free and is not below 0.
    bool Fits(int top) const { return static_cast<unsigned>(top) + Headroom < static_cast<unsigned>(m_nCapacity); }
    // Puts the top back into range: below 0 it becomes 0 (the guard slots are emptied); near the
    // end the stack grows. False when the top lies past MaxSlots: it is then set to MaxSlots.
    bool Settle(int& top);
    // Every slot (and guard slot) back to Integer 0.
    void Empty() {
        for (int i = -Guard; i < m_nCapacity; ++i) m_pSlots[i].Clear();
    }
    // The same for a stack whose top never went above high: the slots up to high + Headroom;
    // without low, slot 0 and the guard slots were never written and are left as they are.
    void Empty(int high, bool low) {
        const int end = high + Headroom + 1 < m_nCapacity ? high + Headroom + 1 : m_nCapacity;
        for (int i = low ? -Guard : 1; i < end; ++i) m_pSlots[i].Clear();
    }

private:
    std::unique_ptr<TBasicValue[]> m_Memory;
    TBasicValue* m_pSlots;
    int m_nCapacity;
};
