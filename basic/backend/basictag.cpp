/*
 * Forwards each tag request to a routine in the owning module's runtime. The routine's name is a
 * prefix plus the tag's name, and arguments and results travel through a fresh array of locals.
 * GET_ receives the 1-based index in element 1 and leaves its result in element 0, which GetTag
 * converts under the write lock. SET_ receives index and value in elements 0 and 1. The START_,
 * STOP_ and EVAL_ requests pass no arguments. Each call reports success when the runtime leaves
 * its error word at 0.
 */
#include "basic/backend/basictag.h"

#include "base/values/value.h"
#include "basic/backend/runtime.h"
#include "basic/contract/program.h"

namespace {

constexpr int kTypeAlarm = 11;
constexpr int kTypeLong = 4;
constexpr int kTypeDouble = 8;
constexpr int kTypeText = 9;

}  // namespace

// Unlist runs before the tag is destroyed, so it does not stay listed once it is gone.
TBasicTag::~TBasicTag() { Unlist(); }

bool TBasicTag::GetTag(int index, int& type, TValue& value, int& flags) {
    TBasicValue locals;
    locals.SetArray();
    // Slot 0 is left for the function's result. The index shifts up by one, so GetTag(0, ...)
    // reaches GET_name as 1.
    locals.Element(1)->SetInteger(index + 1);
    int error = 0;
    m_pModule->m_pRuntime->CallFunction(error, CString(L"GET_") + GetName(), locals, TTime::GetCurrentTime());
    // The result is read and converted even when the call failed, so value and type are only
    // meaningful when GetTag returns true.
    const TBasicValue& result = locals.ElementRef(0).Deref();
    m_lock.LockWrite(INFINITE);
    if (result.IsString()) {
        value = result.ToText();
        type = kTypeText;
    } else if (result.IsDouble()) {
        value = result.GetDouble();
        type = kTypeDouble;
    } else {
        value = result.OpInteger();
        // For example, an integer result for index 1 is reported as the alarm type, and for index
        // 0 or 2 as the long type.
        type = index == 1 ? kTypeAlarm : kTypeLong;
    }
    m_lock.UnlockWrite();
    flags = 0;
    return error == 0;
}

int TBasicTag::GetAlarm() {
    int type = 0, flags = 0;
    TValue value;
    return GetTag(1, type, value, flags) ? value.AsInteger() : 0;
}

bool TBasicTag::SetTag(int index, int, TValue value, int) {
    TBasicValue locals;
    locals.SetArray();
    m_lock.LockRead(INFINITE);
    // A SUB has no result, so the index takes slot 0 here, where GET_ used slot 1.
    locals.Element(0)->SetInteger(index + 1);
    locals.Element(1)->FromTValue(value);
    m_lock.UnlockRead();
    int error = 0;
    m_pModule->m_pRuntime->CallSub(error, CString(L"SET_") + GetName(), locals, TTime::GetCurrentTime());
    return error == 0;
}

// The alarm is value 1, so SetAlarm(5) calls SET_name with 2 and 5.
void TBasicTag::SetAlarm(int alarm) { SetTag(1, kTypeAlarm, TValue(alarm), 0); }

bool TBasicTag::CallRequest(const wchar_t* prefix) {
    TBasicValue locals;
    locals.SetArray();
    int error = 0;
    // On a tag named PUMP, StartTag calls the SUB START_PUMP.
    m_pModule->m_pRuntime->CallSub(error, CString(prefix) + GetName(), locals, TTime::GetCurrentTime());
    return error == 0;
}

bool TBasicTag::StartTag() { return CallRequest(L"START_"); }
bool TBasicTag::StopTag() { return CallRequest(L"STOP_"); }
bool TBasicTag::EvalTag() { return CallRequest(L"EVAL_"); }
