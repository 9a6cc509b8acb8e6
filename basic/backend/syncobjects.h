// The two objects Basic variables hold for synchronisation: a semaphore (a mutex, owned by the
// thread that locked it) and a manual-reset event, each unnamed or named. A named one is the
// station's object of that name, shared with every program and process that uses the name.
#pragma once
#include <memory>

#include "basic_api.h"
#include "base/services/locks.h"
#include "basic/backend/value.h"
#include "platform/kernel/types.h"

class BASIC_API TVariantSemaphore : public TBasicObject {
public:
    // Unnamed with an empty name; else the station's mutex of that name, made when missing.
    explicit TVariantSemaphore(const CString& name = CString());
    ~TVariantSemaphore() override;

    // The same name: for an unnamed one a different mutex.
    TBasicObject* Clone() const override;
    CString GetClassName() const override { return L"TVariantSemaphore"; }

    bool Lock(DWORD ms) { return m_Semaphore.Lock(ms); }
    bool Unlock() { return m_Semaphore.Unlock(); }
    const CString& GetName() const { return m_strName; }

private:
    TSemaphore m_Semaphore;
    CString m_strName;
};

class BASIC_API TVariantEvent : public TBasicObject {
public:
    // A manual-reset event in that state; with a name, the station's event of that name (one that
    // exists keeps its state). Owns its handle.
    explicit TVariantEvent(bool initialState, const CString& name = CString());
    // Around an existing handle, which it borrows and never closes.
    explicit TVariantEvent(HANDLE borrowed);
    ~TVariantEvent() override;

    // A borrowed handle is shared; an owned named event opens the same event, an owned unnamed
    // one is a new event in the first one's initial state.
    TBasicObject* Clone() const override;
    CString GetClassName() const override { return L"TVariantEvent"; }

    HANDLE GetHandle() const { return m_hEvent; }
    const CString& GetName() const { return m_strName; }
    bool OwnsHandle() const { return m_bOwnsHandle; }

private:
    int32_t m_nInitialState = 0;
    HANDLE m_hEvent = nullptr;
    CString m_strName;
    bool m_bOwnsHandle = false;
};

// The object of that class in the value (dereferenced), or null.
BASIC_API TVariantSemaphore* BasicSemaphoreOf(const TBasicValue& value);
BASIC_API TVariantEvent* BasicEventOf(const TBasicValue& value);
