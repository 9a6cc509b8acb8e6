// Basic's semaphore and event objects.
#include "basic/backend/syncobjects.h"

#include "platform/kernel/sync.h"

namespace {

template <class T>
T* ObjectOf(const TBasicValue& value, const wchar_t* className) {
    const TBasicValue& v = value.Deref();
    TBasicObject* object = v.IsObject() ? v.GetObject() : nullptr;
    // Matched by the class-name text: only an object whose GetClassName gives exactly this name
    // passes, which is what the static_cast below rests on.
    if (!object || object->GetClassName() != className) return nullptr;
    return static_cast<T*>(object);
}

}  // namespace

TVariantSemaphore::TVariantSemaphore(const CString& name)
    : m_Semaphore(name.IsEmpty() ? static_cast<LPCTSTR>(nullptr) : static_cast<LPCTSTR>(name)), m_strName(name) {}

TVariantSemaphore::~TVariantSemaphore() = default;

TBasicObject* TVariantSemaphore::Clone() const { return new TVariantSemaphore(m_strName); }

TVariantEvent::TVariantEvent(bool initialState, const CString& name)
    : m_nInitialState(initialState ? 1 : 0),
      m_hEvent(CreateEvent(nullptr, TRUE, initialState ? TRUE : FALSE, name.IsEmpty() ? nullptr : static_cast<LPCTSTR>(name))),
      m_strName(name),
      m_bOwnsHandle(true) {}

// m_bOwnsHandle keeps its default false, so the destructor leaves the handle open.
TVariantEvent::TVariantEvent(HANDLE borrowed) : m_hEvent(borrowed) {}

TVariantEvent::~TVariantEvent() {
    // Only an owned handle is closed; each clone of an owned event holds a handle of its own.
    if (m_bOwnsHandle && m_hEvent) CloseHandle(m_hEvent);
}

TBasicObject* TVariantEvent::Clone() const {
    if (!m_bOwnsHandle) return new TVariantEvent(m_hEvent);
    return new TVariantEvent(m_nInitialState != 0, m_strName);
}

TVariantSemaphore* BasicSemaphoreOf(const TBasicValue& value) {
    return ObjectOf<TVariantSemaphore>(value, L"TVariantSemaphore");
}

TVariantEvent* BasicEventOf(const TBasicValue& value) { return ObjectOf<TVariantEvent>(value, L"TVariantEvent"); }
