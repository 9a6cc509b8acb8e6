// The engine's Basic blocks: input types, processing steps, measurement types and outputs found by
// the names of public routines, and the calls that run them on a reading. A reading crosses into
// Basic as an array of eight elements (.Type, .Time, .ID, .Data, .Quality, .Units, .Alarm,
// .Digits) and comes back the same way.
#include "base/services/report.h"
#include "basic/backend/errors.h"
#include "basic/backend/runtime.h"
#include "basic/frontend/symbols.h"
#include "basic/host/basic.h"
#include "basic/host/internal/manager.h"
#include "engine/core/engine.h"
#include "setup/sensordata.h"

namespace {

// Every block call reaches the one run-time that the manager owns.
TBasicRuntime& Runtime() { return TBasicMgr::Get().m_Runtime; }

// Appends the names of the public routines of the map that start with the prefix and take
// exactly args arguments: the rest of the name, lower case with a capital first letter.
void ListBlocks(TStringArray& names, bool functions, const wchar_t* prefix, int args) {
    TBasicRuntime& runtime = Runtime();
    const CString pre(prefix);
    const int n = pre.GetLength();
    const int kind = functions ? SYMBOL_PUBLIC_FUNCTION : SYMBOL_PUBLIC_SUB;
    runtime.m_ModulesLock.LockRead();
    // The walk runs under the read lock, so LoadPrograms cannot change the maps during the
    // listing.
    for (const auto& e : functions ? runtime.m_Functions : runtime.m_Subs) {
        const TSymbol* s = e.value.get();
        if (!s || s->m_nKind != kind || s->m_nMinArgs != args || s->m_nMaxArgs != args) continue;
        // A name must be longer than the prefix; "INPUT_WIND_SPEED" gives "Wind_speed", and
        // "INPUT_" alone is skipped.
        if (e.name.GetLength() <= n || e.name.Left(n).CompareNoCase(pre) != 0) continue;
        CString rest = e.name.Mid(n);
        rest.MakeLower();
        CString first = rest.Left(1);
        first.MakeUpper();
        names.push_back(first + rest.Mid(1));
    }
    runtime.m_ModulesLock.UnLockRead();
}

// The element numbers of a reading array that ToValue and FromValue share.
enum EReadingElements { elType = 0, elTime, elID, elData, elQuality, elUnits, elAlarm, elDigits };

void ToValue(const CSensorData& reading, TBasicValue& v) {
    v.SetArray();
    // The type element is always "D" going in; FromValue does not read it back.
    v.Element(elType)->SetString("D");
    v.Element(elTime)->SetTime(reading.m_TimeStamp);
    v.Element(elID)->SetString(reading.m_ID);
    v.Element(elData)->FromTValue(reading.m_Value);
    v.Element(elQuality)->SetString(reading.GetQualStr());
    v.Element(elUnits)->SetString(reading.m_Units);
    v.Element(elAlarm)->SetInteger(static_cast<int>(reading.m_AlarmBits));
    // The digits come from the value's right digits and are set back on the value in FromValue.
    v.Element(elDigits)->SetInteger(reading.m_Value.GetRightDigits());
}

void FromValue(const TBasicValue& value, CSensorData& reading) {
    // Every element is dereferenced first, so it makes no difference whether the routine stored a
    // value or a reference.
    const TBasicValue& v = value.Deref();
    const TBasicValue& time = v.ElementRef(elTime).Deref();
    // A time element that does not hold a time gives TTime(0).
    reading.m_TimeTaken = time.IsTime() ? TTime(time.GetTime()) : TTime(0);
    reading.m_ID = v.ElementRef(elID).Deref().ToText();
    reading.m_Value = v.ElementRef(elData).Deref().ToTValue();
    reading.SetQualStr(v.ElementRef(elQuality).Deref().ToText());
    reading.m_Units = v.ElementRef(elUnits).Deref().ToText();
    reading.m_AlarmBits = static_cast<DWORD>(v.ElementRef(elAlarm).Deref().ArgInteger());
    reading.m_Value.SetRightDigits(v.ElementRef(elDigits).Deref().ArgInteger());
}

// A withdrawn symbol has no program and an entry of -1, so it never counts as runnable.
bool IsRunnableSub(const TSymbol* s) {
    return s && s->m_nKind == SYMBOL_PUBLIC_SUB && s->m_pProgram && s->m_nEntry >= 0;
}

}  // namespace

void TBasic::GetInputList(TStringArray& names) { ListBlocks(names, true, L"INPUT_", 1); }
void TBasic::GetProcList(TStringArray& names) { ListBlocks(names, true, L"PROC_", 1); }
void TBasic::GetMeasList(TStringArray& names) { ListBlocks(names, false, L"MEAS_", 0); }
void TBasic::GetOutputList(TStringArray& names) { ListBlocks(names, false, L"OUTPUT_", 1); }

void TBasic::Call(unsigned long& error, const CString& name, CSensorData* in, CSensorData* out) {
    // The error stays "not ready" when EnterRun fails or no routine is found; otherwise it becomes
    // the call's own code.
    error = BASIC_ERR_BASIC_NOT_READY;
    TBasicValue reading;
    if (in) ToValue(*in, reading);
    TBasicRuntime& runtime = Runtime();
    if (!runtime.EnterRun()) return;
    CString upper(name);
    upper.MakeUpper();
    bool found = false;
    runtime.m_ModulesLock.LockRead();
    // A function is looked up only when the programs are ready and no abort is set; for a sub,
    // IsRunnableSub decides.
    if (out) {
        const TSymbol* s = TBasicMgr::Get().m_bReady.load() && !runtime.IsAbortFlagSet() ? runtime.m_Functions.Lookup(upper)
                                                                                          : nullptr;
        found = s != nullptr;
    } else {
        found = IsRunnableSub(runtime.m_Subs.Lookup(upper));
    }
    // The lock is released before the call, so a running routine does not hold the read lock.
    runtime.m_ModulesLock.UnLockRead();
    if (found) {
        TBasicValue args;
        args.SetArray();
        // The reading goes in element 1; a function's result is read from element 0, and only when
        // the call returns OK.
        args.Element(1)->Assign(reading);
        int e = 0;
        if (out)
            runtime.CallFunction(e, upper, args, TTime::GetCurrentTime());
        else
            runtime.CallSub(e, upper, args, TTime::GetCurrentTime());
        error = static_cast<unsigned long>(e);
        if (e == BASIC_ERR_OK && out) FromValue(args.ElementRef(0), *out);
    }
    // Each EnterRun that succeeds is paired with this LeaveRun, on the found and the not-found
    // path alike.
    runtime.LeaveRun();
}

void TBasic::CallInput(unsigned long& error, CString name, CSensorData& in, CSensorData& out) {
    // The name is given without its prefix; Call turns the whole name to upper case before the
    // lookup.
    Call(error, L"INPUT_" + name, &in, &out);
}

void TBasic::CallProc(unsigned long& error, CString name, CSensorData& in, CSensorData& out) {
    Call(error, L"PROC_" + name, &in, &out);
}

void TBasic::CallOutput(unsigned long& error, CString name, CSensorData& reading) {
    Call(error, L"OUTPUT_" + name, &reading, nullptr);
}

// A measurement sub takes no arguments, so the measurement is not passed into Basic.
void TBasic::CallMeas(unsigned long& error, CString name, TMeasurement&) {
    CString upper = L"MEAS_" + name;
    upper.MakeUpper();
    error = BASIC_ERR_BASIC_NOT_READY;
    TBasicRuntime& runtime = Runtime();
    if (!runtime.EnterRun()) return;
    runtime.m_ModulesLock.LockRead();
    const bool found = TBasicMgr::Get().m_bReady.load() && !runtime.IsAbortFlagSet() &&
                       IsRunnableSub(runtime.m_Subs.Lookup(upper));
    runtime.m_ModulesLock.UnLockRead();
    if (found) {
        TBasicValue args;
        args.SetArray();
        int e = 0;
        runtime.CallSub(e, upper, args, TTime::GetCurrentTime());
        error = static_cast<unsigned long>(e);
    }
    runtime.LeaveRun();
}

// The name may equal the whole routine name (>=), unlike the lists; the input and output lists are
// left empty.
bool TBasic::GetIOLists(CString name, TStringArray&, TStringArray&) {
    TBasicRuntime& runtime = Runtime();
    const CString pre = L"MEAS_" + name;
    const int n = pre.GetLength();
    bool found = false;
    runtime.m_ModulesLock.LockRead();
    for (const auto& e : runtime.m_Subs) {
        const TSymbol* s = e.value.get();
        if (s && s->m_nKind == SYMBOL_PUBLIC_SUB && s->m_nMinArgs == 0 && s->m_nMaxArgs == 0 &&
            e.name.GetLength() >= n && e.name.Left(n).CompareNoCase(pre) == 0) {
            found = true;
            break;
        }
    }
    runtime.m_ModulesLock.UnLockRead();
    return found;
}

CString TBasic::GetErrorString(unsigned long error) {
    // Codes from 0 up to "not ready" have names; any larger code gives "UNKNOWN ERROR".
    return error <= BASIC_ERR_BASIC_NOT_READY ? CString(BasicErrorName(static_cast<int>(error)))
                                              : CString(L"UNKNOWN ERROR");
}

// Sets the engine's thirteen hooks; ClearEngineHooks clears them at exit.
void InstallEngineHooks() {
    Engine.m_lpfnOnEngineStart = &::OnEngineStart;
    Engine.m_lpfnOnEngineStop = &::OnEngineStop;
    Engine.m_lpfnGetInputList = &TBasic::GetInputList;
    Engine.m_lpfnGetMeasList = &TBasic::GetMeasList;
    Engine.m_lpfnGetProcList = &TBasic::GetProcList;
    Engine.m_lpfnGetOutputList = &TBasic::GetOutputList;
    Engine.m_lpfnCallInput = &TBasic::CallInput;
    Engine.m_lpfnCallMeas = &TBasic::CallMeas;
    Engine.m_lpfnCallProc = &TBasic::CallProc;
    Engine.m_lpfnCallOutput = &TBasic::CallOutput;
    Engine.m_lpfnGetIOLists = &TBasic::GetIOLists;
    Engine.m_lpfnCheckPrograms = &TBasic::CheckPrograms;
    Engine.m_lpfnGetErrorString = &TBasic::GetErrorString;
}

void ClearEngineHooks() { Engine.ClearHooks(); }
