// TCountedProperty: a setting that counts its changes. A reader that keeps what it made of the
// text (a list position, a parsed span, a window worked out from it) compares the count it saw
// then with the count now, and reads the text again only when they differ. Every way a value
// changes is counted: the assignments, Update (a container's Copy), the array and accumulation
// operations, the type and the right digits (which change a number's text).
#pragma once
#include <atomic>
#include <cstdint>

#include "setup/property.h"
#include "telemetry_api.h"

class TELEMETRY_API TCountedProperty : public TProperty {
public:
    TCountedProperty() = default;
    TCountedProperty(const TCountedProperty&) = delete;
    TCountedProperty& operator=(const TCountedProperty&) = delete;

    // Changes so far. Read it before the text: a change after the read shows next time.
    uint64_t GetChangeCount() const { return m_nChanges.load(std::memory_order_acquire); }

    TCountedProperty& operator=(double v) override;
    TCountedProperty& operator=(bool v) override;
    TCountedProperty& operator=(int v) override;
    TCountedProperty& operator=(const CString& s) override;
    TCountedProperty& operator=(const wchar_t* s) override;
    TCountedProperty& operator=(wchar_t* s) override;
    TCountedProperty& operator=(const TValue& other) override;
    void Update(const TValue& other) override;
    void SetArray(int index, const TValue& v) override;
    void DeleteArray(int index) override;
    TValue& operator+=(const CString& s) override;
    TValue& operator+=(int v) override;
    TValue& operator+=(double v) override;
    TValue& operator+=(const TValue& other) override;
    using TValue::operator+=;
    void SetRightDigits(int digits) override;
    void SetType(unsigned int type) override;

private:
    void Counted() { m_nChanges.fetch_add(1, std::memory_order_acq_rel); }

    std::atomic<uint64_t> m_nChanges{0};
};
