/*
 * Each override forwards the change to TProperty first and counts it afterwards. A reader that
 * took the count before reading the text therefore either sees the new text or sees a later count
 * next time. Every call is counted, including one that leaves the value as it was, and the
 * increment uses acquire-release ordering to pair with GetChangeCount's acquire load.
 */
#include "telemetry/countedproperty.h"

TCountedProperty& TCountedProperty::operator=(double v) {
    TProperty::operator=(v);
    Counted();
    return *this;
}

TCountedProperty& TCountedProperty::operator=(bool v) {
    TProperty::operator=(v);
    Counted();
    return *this;
}

TCountedProperty& TCountedProperty::operator=(int v) {
    TProperty::operator=(v);
    Counted();
    return *this;
}

TCountedProperty& TCountedProperty::operator=(const CString& s) {
    TProperty::operator=(s);
    Counted();
    return *this;
}

// Both pointer forms go through the CString overload, so each assignment is counted once, not
// twice.
TCountedProperty& TCountedProperty::operator=(const wchar_t* s) { return operator=(CString(s)); }

TCountedProperty& TCountedProperty::operator=(wchar_t* s) { return operator=(CString(s)); }

TCountedProperty& TCountedProperty::operator=(const TValue& other) {
    TProperty::operator=(other);
    Counted();
    return *this;
}

void TCountedProperty::Update(const TValue& other) {
    TProperty::Update(other);
    Counted();
}

void TCountedProperty::SetArray(int index, const TValue& v) {
    TProperty::SetArray(index, v);
    Counted();
}

void TCountedProperty::DeleteArray(int index) {
    TProperty::DeleteArray(index);
    Counted();
}

TValue& TCountedProperty::operator+=(const CString& s) {
    TProperty::operator+=(s);
    Counted();
    return *this;
}

TValue& TCountedProperty::operator+=(int v) {
    TProperty::operator+=(v);
    Counted();
    return *this;
}

TValue& TCountedProperty::operator+=(double v) {
    TProperty::operator+=(v);
    Counted();
    return *this;
}

TValue& TCountedProperty::operator+=(const TValue& other) {
    TProperty::operator+=(other);
    Counted();
    return *this;
}

// Right digits change how a number is written, so the text readers see changes too.
void TCountedProperty::SetRightDigits(int digits) {
    TProperty::SetRightDigits(digits);
    Counted();
}

// A type change can change the value's text, so it is counted like an assignment.
void TCountedProperty::SetType(unsigned int type) {
    TProperty::SetType(type);
    Counted();
}
