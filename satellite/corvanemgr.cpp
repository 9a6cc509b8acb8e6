/*
 * Owns the list of transmitters, one per registered port, and connects it to the port registry,
 * the setup section and the library's exported functions. Registering a port creates a transmitter
 * with its two menus, reserves the port, appends the transmitter and starts it. Unregistering and
 * setup initialisation take transmitters out of the list under the write lock, then stop, wait for
 * and delete them outside it. Status callbacks, setup passes and exports hold the read lock for as
 * long as they use a transmitter pointer. Exports act on the transmitter at index
 * g_iSelectedCorvane, and their setters change only a stopped transmitter.
 */
#include "satellite/corvanemgr.h"

#include <new>

#include "base/services/module.h"
#include "base/services/report.h"
#include "base/values/sixbit.h"
#include "base/values/timetext.h"
#include "frontpanel/displaymenu.h"
#include "platform/files/module.h"
#include "platform/kernel/clock.h"
#include "ports/coms.h"
#include "satellite/corvanemenu.h"
#include "satellite/randomtag.h"
#include "satellite/selftimedtag.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

// The kind name is given to the port registry and compared with a fixed internal port's purpose.
const LPCTSTR kKind = L"CORVANE";
constexpr int kKindId = 42;

// Plain-function adapters for the registry's callback pointers; each forwards the port to
// CorvaneMgr and ignores the other arguments.
EDisplayEvents RegisterPort(int port, int) { return CorvaneMgr.Register(port); }
EDisplayEvents UnRegisterPort(int port, int, bool) { return CorvaneMgr.UnRegister(port); }
CString ShortStatus(int port, int) { return CorvaneMgr.GetShortStatus(port); }
CString LongStatus(int port, int) { return CorvaneMgr.GetLongStatus(port); }

bool InitSection() { return CorvaneMgr.InitSetup(); }
bool ReadSection(CXMLSetup& xml) { return CorvaneMgr.ReadSetup(xml); }
bool WriteSection(CXMLSetup& xml) { return CorvaneMgr.WriteSetup(xml); }
void AfterReadSection() { CorvaneMgr.AfterReadSetup(); }
void BeforeWriteSection() { CorvaneMgr.BeforeWriteSetup(); }

EDisplayEvents RunMenu(TDisplayMenu* menu) { return menu->Run(); }
void DeleteMenu(TDisplayMenu* menu) { delete menu; }

// A transmitter counts as transmitting only with InitCorvane set and at least one messenger
// enabled.
bool EnabledForTx(TCorvane& c) { return c.InitCorvane && (c.m_SelfTimed.Enabled || c.m_Random.Enabled); }

// "%02d:%02d:%02d": the hours within the day, the minutes, the seconds.
CString SpanText(int seconds) {
    CString text;
    // Days are dropped: 3725 gives "01:02:05", and 90000 (25 h) gives "01:00:00".
    text.Format(L"%02d:%02d:%02d", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
    return text;
}

// StrToMS's milliseconds are divided by 1000 and truncated to whole seconds.
int SpanSeconds(const TProperty& p) { return static_cast<int>(StrToMS(p.AsCString().GetString()) / 1000); }

// The exports read the list under its read lock; f gets the selected transmitter or null.
template <class F>
auto OnSelected(F f) {
    CorvaneMgr.LockRead();
    // The read lock keeps UnRegister and InitSetup from deleting the transmitter while f runs. The
    // selection is an index, so it names whichever transmitter holds that position at the time of
    // the call. An index out of range gives f a null pointer.
    auto result = f(CorvaneMgr.GetAt(g_iSelectedCorvane));
    CorvaneMgr.UnlockRead();
    return result;
}

// A setter: 0 for none or a transmitter that is not stopped.
template <class F>
int SetOnStopped(F f) {
    return OnSelected([&](TCorvane* c) {
        // Returns 1 only after f has run. A transmitter that is running, starting or stopping
        // gives 0 and is left unchanged.
        if (!c || c->GetState() != TCorvane::Stopped) return 0;
        f(*c);
        return 1;
    });
}

}  // namespace

TCorvaneMgr CorvaneMgr;
std::atomic<int> g_iSelectedCorvane{0};

// The test platform ID defaults to eight hex zeros.
TCorvaneMgr::TCorvaneMgr() { TestPlatformID.Init(L"00000000", L"TestPlatformID", TProperty::metaHex); }

TCorvaneMgr::~TCorvaneMgr() {
    m_Lock.LockWrite(INFINITE);
    for (TCorvane* c : m_Transmitters) delete c;
    m_Transmitters.clear();
    m_Lock.UnlockWrite();
}

void TCorvaneMgr::OnAppInit() {
    Setup.AddHandler(&InitSection, &ReadSection, &WriteSection, GetSetupTag(), &AfterReadSection, &BeforeWriteSection);
    Coms.AddSupport(kKind, kKindId, &RegisterPort, &UnRegisterPort, &ShortStatus, &LongStatus, false);
}

void TCorvaneMgr::OnAppExit() {
    m_Lock.LockRead(INFINITE);
    // Every transmitter is signalled before any is waited for, so their stops overlap. All of them
    // share one kExitWait deadline counted from start, polled every kExitPoll ms. One still
    // running at the deadline is only reported.
    for (TCorvane* c : m_Transmitters) c->SignalStop();
    // A messenger held up in a Basic formatter would hold the exit for good: the wait is bounded.
    const ULONGLONG start = GetTickCount64();
    for (TCorvane* c : m_Transmitters) {
        while (c->GetState() != TCorvane::Stopped && GetTickCount64() - start < kExitWait) Sleep(kExitPoll);
        if (c->GetState() != TCorvane::Stopped)
            Report.Error(L"Corvane on COM%d did not shutdown gracefully", c->GetPort());
    }
    m_Lock.UnlockRead();
    Coms.RemoveSupport(kKind);
}

TCorvane* TCorvaneMgr::GetAt(int index) const {
    // A negative index, such as IndexOf's -1, gives null. Find therefore returns null for a port
    // with no transmitter.
    if (index < 0 || index >= GetCount()) return nullptr;
    return m_Transmitters[static_cast<size_t>(index)];
}

int TCorvaneMgr::IndexOf(int port) const {
    // A linear search returning the first match. Every shown caller holds the list lock while
    // calling it.
    for (size_t i = 0; i < m_Transmitters.size(); ++i)
        if (m_Transmitters[i]->GetPort() == port) return static_cast<int>(i);
    return -1;
}

TCorvane* TCorvaneMgr::Find(int port) const { return GetAt(IndexOf(port)); }

TCorvane* TCorvaneMgr::CreateReserved(int port) {
    // Allocation failures give null instead of throwing. If either menu or the port reservation
    // fails, all three objects are deleted and null is returned.
    auto* c = new (std::nothrow) TCorvane(port);
    if (!c) return nullptr;
    TDisplayMenu* settings = new (std::nothrow) TCorvaneMenu(*c);
    TDisplayMenu* test = new (std::nothrow) TCorvaneTestMenu(*c);
    // Set as the registry's menu calls on every creation.
    TComs::SetMenuCalls(&RunMenu, &DeleteMenu);
    if (settings && test && Coms.ReservePort(port, kKind, settings, test)) return c;
    delete settings;
    delete test;
    delete c;
    return nullptr;
}

void TCorvaneMgr::Append(TCorvane* transmitter) {
    m_Lock.LockWrite(INFINITE);
    m_Transmitters.push_back(transmitter);
    m_Lock.UnlockWrite();
}

void TCorvaneMgr::Retire(const std::vector<TCorvane*>& retired) {
    for (TCorvane* c : retired) c->SignalStop();
    for (TCorvane* c : retired) {
        const int port = c->GetPort();
        c->WaitForStop(INFINITE);
        Coms.ReleasePort(port);
        Coms.SetReadyState(port);
        delete c;
    }
}

// ---- the port registry's callbacks ----

EDisplayEvents TCorvaneMgr::Register(int port) {
    TCorvane* c = CreateReserved(port);
    if (!c) return CANCEL;
    Append(c);
    // Started only after it is in the list, so status callbacks and exports can find it.
    c->SignalStart();
    Coms.SetReadyState(port);
    return SET;
}

EDisplayEvents TCorvaneMgr::UnRegister(int port) {
    m_Lock.LockWrite(INFINITE);
    // The lookup and the erase happen under one write lock, so two unregistrations of the same
    // port cannot both find it.
    const int index = IndexOf(port);
    if (index < 0) {
        m_Lock.UnlockWrite();
        Report.Debug(L"Attempt to unregister nonexistant Corvane");
        return CANCEL;
    }
    TCorvane* c = m_Transmitters[static_cast<size_t>(index)];
    m_Transmitters.erase(m_Transmitters.begin() + index);
    m_Lock.UnlockWrite();
    // Out of the list: its thread may still call an export while it is waited for.
    c->SignalStop();
    c->WaitForStop(INFINITE);
    Coms.ReleasePort(port);
    delete c;
    Coms.SetReadyState(port);
    return SET;
}

CString TCorvaneMgr::GetShortStatus(int port) {
    // Returned unchanged when no transmitter uses the port.
    CString text = L"Port not found";
    m_Lock.LockRead(INFINITE);
    if (TCorvane* c = Find(port)) text = c->GetShortStatus();
    m_Lock.UnlockRead();
    return text;
}

CString TCorvaneMgr::GetLongStatus(int port) {
    CString text = L"Port not found";
    m_Lock.LockRead(INFINITE);
    if (TCorvane* c = Find(port)) text = c->GetLongStatus();
    m_Lock.UnlockRead();
    return text;
}

bool TCorvaneMgr::CorvaneTxEnabled() {
    m_Lock.LockRead(INFINITE);
    bool any = false;
    // True as soon as any transmitter is enabled for transmission.
    for (TCorvane* c : m_Transmitters) any = any || EnabledForTx(*c);
    m_Lock.UnlockRead();
    return any;
}

// ---- the setup section ----

bool TCorvaneMgr::InitSetup() {
    m_Lock.LockWrite(INFINITE);
    std::vector<TCorvane*> retired;
    // The swap empties the list while locked. Retiring then stops and deletes the old transmitters
    // without holding the lock.
    retired.swap(m_Transmitters);
    m_Lock.UnlockWrite();
    Retire(retired);

    for (int port : {2, 3}) {
        // At initialisation, transmitters are created only on COM2 and COM3, and only when those
        // are fixed internal ports whose purpose is this kind.
        if (!TComs::FixedInternalPorts() || TComs::GetFixedPurpose(port) != CString(kKind)) continue;
        if (TCorvane* c = CreateReserved(port)) {
            Append(c);
            c->SignalStart();
        } else {
            Report.Warning(L"Failed creating corvane on COM%d", port);
        }
    }
    // The tags' sequence counters restart with every new setup.
    TSelfTimedTag::ResetSequenceCounter();
    TRandomTag::ResetSequenceCounter();
    return true;
}

bool TCorvaneMgr::ReadSetup(CXMLSetup& xml) {
    CXMLToken token;
    xml.ReadNextToken(token);
    while (token.GetKind() == CXMLToken::tokStartTag) {
        const CString name = token.GetText();
        // Each element is named "Corvane" plus a port number; for example, "Corvane5" gives port
        // 5. Shorter names are skipped. The loop ends at the first token that is not a start tag.
        if (name.GetLength() >= 8 && name.Left(7) == L"Corvane") {
            const int port = _wtoi(name.Mid(7).c_str());
            m_Lock.LockRead(INFINITE);
            TCorvane* c = Find(port);
            if (c) c->ReadSetup(xml);
            m_Lock.UnlockRead();
            if (c) {
                // Configured in place.
            } else if ((port == 2 || port == 3) && TComs::FixedInternalPorts()) {
                // Such ports get transmitters only from their fixed purpose.
                Report.Warning(L"%s not found", name);
                // Skips the element's content, since no transmitter reads it.
                xml.SkipToNextStart();
            } else if ((c = CreateReserved(port)) != nullptr) {
                // A new transmitter reads its settings before it is appended and started, so it
                // starts with them.
                c->ReadSetup(xml);
                Append(c);
                c->SignalStart();
            } else {
                Report.Warning(L"Failed creating corvane on COM%d:", port);
                xml.SkipToNextStart();
            }
        } else {
            Report.Debug(L"Unexpected corvane tag \"%s\". Skipping.", name);
            xml.SkipToNextStart();
        }
        xml.ReadNextToken(token);
    }
    return true;
}

bool TCorvaneMgr::WriteSetup(CXMLSetup& xml) {
    CString tag;
    // The section tag wraps the elements that each transmitter writes for itself.
    tag.Format(L"<%s>", GetSetupTag());
    xml.WriteStartTag(tag);
    m_Lock.LockRead(INFINITE);
    for (TCorvane* c : m_Transmitters) c->WriteSetup(xml);
    m_Lock.UnlockRead();
    tag.Format(L"</%s>", GetSetupTag());
    xml.WriteEndTag(tag);
    return true;
}

void TCorvaneMgr::AfterReadSetup() {
    m_Lock.LockRead(INFINITE);
    for (TCorvane* c : m_Transmitters) c->AfterReadSetup();
    m_Lock.UnlockRead();
}

void TCorvaneMgr::BeforeWriteSetup() {
    m_Lock.LockRead(INFINITE);
    for (TCorvane* c : m_Transmitters) c->BeforeWriteSetup();
    m_Lock.UnlockRead();
}

// Thin wrappers that forward to the global helpers of the same names.
void TCorvaneMgr::ConvertTo6BitBinary(double value, int characters, int rightDigits, bool isSigned, char* out) {
    ::ConvertTo6BitBinary(value, characters, rightDigits, isSigned, out);
}

double TCorvaneMgr::Round(double value, int rightDigits) { return ::Round(value, rightDigits); }

// ======================= exported functions =======================

LPCTSTR GetCorvanePath() { return GetModulePath(GetModuleHandle(L"Corvane")); }
LPCTSTR GetCorvaneVersion() { return GetModuleVersion(GetModuleHandle(L"Corvane")); }

int SelectCorvane(int port) {
    CorvaneMgr.LockRead();
    const int index = CorvaneMgr.IndexOf(port);
    // The selection changes only when the port has a transmitter. Returns 1 when it does, 0
    // otherwise.
    if (index >= 0) g_iSelectedCorvane = index;
    CorvaneMgr.UnlockRead();
    return index >= 0 ? 1 : 0;
}

int CorvaneTxEnabled() {
    return OnSelected([](TCorvane* c) { return c && EnabledForTx(*c) ? 1 : 0; });
}

int GetCorvaneStatus(CString* text) {
    return OnSelected([text](TCorvane* c) {
        if (!c || !(c->m_SelfTimed.Enabled || c->m_Random.Enabled)) return 0;
        CPacket request(eOPCODE_GET_ASCII_SYSTEM_STATUS), reply;
        // Gives 0 when both messengers are disabled, when the exchange fails within 5 s, or when
        // the reply is empty. The text is written only when a pointer is given.
        if (!c->Send(request, reply, false, 5000) || reply.GetLength() == 0) return 0;
        if (text) *text = reply.GetText();
        return 1;
    });
}

TSelfTimedMsgr::TFormatHook SetBasicHook(TSelfTimedMsgr::TFormatHook selfTimed, TRandomMsgr::TFormatHook random) {
    // Returns the self-timed hook it was given, whether or not a transmitter is selected.
    return OnSelected([&](TCorvane* c) {
        if (c) {
            c->m_SelfTimed.m_pFormatHook = selfTimed;
            c->m_Random.m_pFormatHook = random;
        }
        return selfTimed;
    });
}

int SignalStart() {
    return OnSelected([](TCorvane* c) {
        if (!c) return 0;
        c->SignalStart();
        return 1;
    });
}

int SignalStop() {
    return OnSelected([](TCorvane* c) {
        if (!c) return 0;
        c->SignalStop();
        return 1;
    });
}

int WaitForStop() {
    return OnSelected([](TCorvane* c) { return c && c->WaitForStop(INFINITE) ? 1 : 0; });
}

LPCTSTR GetCorvaneID() {
    // Kept per calling thread until its next call.
    thread_local CString id;
    id = OnSelected([](TCorvane* c) { return c ? CString(c->SatID.AsCString()) : CString(L"NoCorvane"); });
    return id.GetString();
}

int SetCorvaneID(LPCTSTR id) {
    // A null id is stored as an empty ID.
    return SetOnStopped([id](TCorvane& c) { c.SatID = CString(id ? id : L""); });
}

int IsSelfTimedEnabled() {
    return OnSelected([](TCorvane* c) { return c && c->m_SelfTimed.Enabled ? 1 : 0; });
}

int EnableSelfTimed(int enable) {
    return SetOnStopped([enable](TCorvane& c) { c.m_SelfTimed.Enabled = enable != 0; });
}

int GetSTTxTime() {
    return OnSelected([](TCorvane* c) { return c ? SpanSeconds(c->m_SelfTimed.Time) : -1; });
}

int SetSTTxTime(int seconds) {
    // Values of a day or more wrap, as SpanText keeps only the hours within the day.
    return SetOnStopped([seconds](TCorvane& c) { c.m_SelfTimed.Time = SpanText(seconds); });
}

int GetSTTxInterval() {
    return OnSelected([](TCorvane* c) { return c ? SpanSeconds(c->m_SelfTimed.Interval) : -1; });
}

int SetSTTxInterval(int seconds) {
    return SetOnStopped([seconds](TCorvane& c) { c.m_SelfTimed.Interval = SpanText(seconds); });
}

int GetSTChannel() {
    return OnSelected([](TCorvane* c) { return c ? c->m_SelfTimed.Channel.AsInteger() : -1; });
}

int SetSTChannel(int channel) {
    return SetOnStopped([channel](TCorvane& c) { c.m_SelfTimed.Channel = channel; });
}

int GetSTType() {
    return OnSelected([](TCorvane* c) { return c ? c->m_SelfTimed.GetSatType() : -1; });
}

int SetSTType(unsigned index) {
    return SetOnStopped([index](TCorvane& c) {
        // Indexes 0–12 cover the thirteen self-timed types, and entry 0 is read under its lock. A
        // larger index still returns 1 but changes nothing.
        if (index <= 12) c.m_SelfTimed.Type = GetSelfTimedTypeAt(static_cast<int>(index));
    });
}

int IsRandomEnabled() {
    // Returns -1 when no transmitter is selected, whereas IsSelfTimedEnabled returns 0.
    return OnSelected([](TCorvane* c) { return c ? (c->m_Random.Enabled ? 1 : 0) : -1; });
}

int EnableRandom(int enable) {
    return SetOnStopped([enable](TCorvane& c) { c.m_Random.Enabled = enable != 0; });
}

int GetRTNormalRate() {
    return OnSelected([](TCorvane* c) { return c ? SpanSeconds(c->m_Random.NormalRate) : -1; });
}

int SetRTNormalRate(int seconds) {
    return SetOnStopped([seconds](TCorvane& c) { c.m_Random.NormalRate = SpanText(seconds); });
}

int GetRTAlarmRate() {
    return OnSelected([](TCorvane* c) { return c ? SpanSeconds(c->m_Random.AlarmRate) : -1; });
}

int SetRTAlarmRate(int seconds) {
    return SetOnStopped([seconds](TCorvane& c) { c.m_Random.AlarmRate = SpanText(seconds); });
}

int GetRTChannel() {
    return OnSelected([](TCorvane* c) { return c ? c->m_Random.Channel.AsInteger() : -1; });
}

int SetRTChannel(int channel) {
    return SetOnStopped([channel](TCorvane& c) { c.m_Random.Channel = channel; });
}

int GetRTType() {
    return OnSelected([](TCorvane* c) { return c ? c->m_Random.GetSatType() : -1; });
}

int SetRTType(unsigned index) {
    return SetOnStopped([index](TCorvane& c) {
        // Indexes 0–7 cover the eight random types. A larger index returns 1 without a change.
        if (index <= 7) c.m_Random.Type = g_siRandomTypes.GetAt(static_cast<int>(index));
    });
}
