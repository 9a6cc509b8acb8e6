// The telemetry formatters: a public FUNCTION SELFTIMED_name, ALARM_name or RANDOM_name that the
// "BasicMgr" setup names for a medium rewrites that medium's outgoing message. The telemetry
// devices ask through g_PerformBasicFormat, the first satellite transmitter's messengers through
// their own two hooks; both exist only while the programs run.
#include "base/services/report.h"
#include "basic/backend/runtime.h"
#include "basic/frontend/symbols.h"
#include "basic/host/basic.h"
#include "basic/host/internal/manager.h"
#include "satellite/corvane.h"
#include "satellite/corvanemgr.h"
#include "telemetry/telemetrydevice.h"

namespace {

const wchar_t kNone[] = L"<None>";

TBasicMgr& Mgr() { return TBasicMgr::Get(); }

// "<None>", then the rest of the name of every public function of the prefix that takes at most
// two arguments.
void ListFormatters(TStringArray& names, const wchar_t* prefix) {
    names.push_back(kNone);
    TBasicRuntime& runtime = Mgr().m_Runtime;
    const CString pre(prefix);
    const int n = pre.GetLength();
    runtime.m_ModulesLock.LockRead();
    for (const auto& e : runtime.m_Functions) {
        const TSymbol* s = e.value.get();
        if (!s || s->m_nMaxArgs < 0 || s->m_nMaxArgs > 2) continue;
        if (e.name.GetLength() <= n || e.name.Left(n).CompareNoCase(pre) != 0) continue;
        names.push_back(e.name.Mid(n));
    }
    runtime.m_ModulesLock.UnLockRead();
}

// g_PerformBasicFormat while the programs run: under the program lock for reading.
bool PerformBasicFormat(bool* result, const CString& device, const CString& kind, TData& message, int port,
                        int second) {
    TBasicRuntime& runtime = Mgr().m_Runtime;
    bool ignored = false;
    runtime.m_ModulesLock.LockRead();
    const bool named = Mgr().FormatMessage(result ? *result : ignored, device, kind, message, port, second);
    runtime.m_ModulesLock.UnLockRead();
    return named;
}

// The first transmitter's messengers: the formatter's result, true when none is named.
bool GoesSelfTimedHook(TData& message, int first, int second) {
    bool result = true;
    Mgr().FormatMessage(result, L"GOES", L"SELFTIMED", message, first, second);
    return result;
}

bool GoesRandomHook(TData& message, int first, int second) {
    bool result = true;
    Mgr().FormatMessage(result, L"GOES", L"RANDOM", message, first, second);
    return result;
}

}  // namespace

bool TBasicMgr::FormatMessage(bool& result, const CString& medium, const CString& type, TData& message, int first,
                              int second) {
    if (!m_bReady.load()) return false;
    const CString device = medium.CompareNoCase(L"CORVANE") == 0 ? CString(L"GOES") : medium;
    const CString property = device + type + L"Function";
    CString name;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_SetupMutex);
        for (TProperty& p : m_Formatters) {
            if (p.GetName().CompareNoCase(property) != 0) continue;
            name = p.AsCString();
            found = true;
            break;
        }
    }
    if (!found || name.IsEmpty() || name == kNone) return false;

    // The formatter's result starts as the message; its parameters are the hook's integers in
    // reverse order.
    TBasicValue locals;
    locals.SetArray();
    locals.Element(0)->SetString(message);
    locals.Element(1)->SetInteger(second);
    locals.Element(2)->SetInteger(first);
    int error = 0;
    m_Runtime.CallFunction(error, type + L"_" + name, locals, TTime::GetCurrentTime());
    if (error != 0) {
        result = false;
        return true;
    }
    message = locals.ElementRef(0).Deref().ToBytes();
    result = true;
    return true;
}

void TBasicMgr::SetGoesHooks(bool install) {
    const bool selfTimed = install && GetFormatter(kGoesSelfTimed) != kNone;
    const bool random = install && GetFormatter(kGoesRandom) != kNone;
    CorvaneMgr.LockRead();
    if (CorvaneMgr.GetCount() > 0) {
        if (TCorvane* first = CorvaneMgr.GetAt(0)) {
            first->m_SelfTimed.m_pFormatHook = selfTimed ? &GoesSelfTimedHook : nullptr;
            first->m_Random.m_pFormatHook = random ? &GoesRandomHook : nullptr;
        }
    }
    CorvaneMgr.UnlockRead();
}

void TBasicMgr::InstallFormatHooks() {
    g_PerformBasicFormat.store(&PerformBasicFormat);
    SetGoesHooks(true);
}

void TBasicMgr::RemoveFormatHooks() {
    g_PerformBasicFormat.store(nullptr);
    SetGoesHooks(false);
}

void TBasic::GetRandomFunctionList(TStringArray& names) { ListFormatters(names, L"RANDOM_"); }
void TBasic::GetSelfTimedFunctionList(TStringArray& names) { ListFormatters(names, L"SELFTIMED_"); }
void TBasic::GetAlarmFunctionList(TStringArray& names) { ListFormatters(names, L"ALARM_"); }
