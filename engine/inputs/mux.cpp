/*
 * Drives a clocked multiplexer through two lines of a digital module. Switching the enable line on
 * puts the mux at channel 0, each clock pulse steps it one channel up, and so a lower channel
 * needs an off-and-on first. An input's SelectChannel posts its channel, takes the mux semaphore
 * and proceeds only when its channel is the next one chosen; otherwise it releases the semaphore
 * and sleeps until the mux changes hands. A successful select keeps the semaphore until
 * ReleaseChannel, which switches the mux off once no requests remain. TMuxMgr owns the muxes,
 * names new ones, and saves only those some input names.
 */
#include "engine/inputs/mux.h"

#include <algorithm>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "buses/i2c/digitalio.h"
#include "buses/i2c/iomodlist.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

// How long SetProperty waits for the setup write lock and for the mux.
constexpr DWORD kPropertyLockWait = 2000;
// The shortest time the mux is left switched off or waits after switching on.
constexpr int kMinSwitchMs = 20;

}  // namespace

// ---- TMux ----

TMux::TMux() { AddProperties(muxMgr.SuggestNameForNewMux(), 1, 2, 3); }

TMux::TMux(CString& name, int module, int enableChannel, int clockChannel) {
    // The caller's string is changed too, since `name` is taken by reference.
    if (name == L"None") name = muxMgr.SuggestNameForNewMux();
    AddProperties(name, module, enableChannel, clockChannel);
}

void TMux::AddProperties(const CString& name, int module, int enableChannel, int clockChannel) {
    m_Name.Init(name.c_str(), L"Name");
    m_DIOModule.Init(module, L"DIOModule");
    m_EnableChannel.Init(enableChannel, L"EnableChannel");
    m_ClockChannel.Init(clockChannel, L"ClockChannel");
    // Settling and clock times both default to 20 ms.
    m_SettlingTimeMS.Init(20, L"SettlingTimeMS");
    m_ClockTimeMS.Init(20, L"ClockTimeMS");
    AddProperty(m_Name);
    AddProperty(m_DIOModule);
    AddProperty(m_EnableChannel);
    AddProperty(m_ClockChannel);
    AddProperty(m_SettlingTimeMS);
    AddProperty(m_ClockTimeMS);
}

TMux::~TMux() {
    m_csRequests.Lock();
    m_Requests.clear();
    m_csRequests.Unlock();
}

// m_tmLastChannel holds the ticks of the last clock pulse that moved the mux.
TTime TMux::GetLastChannelTime() { return TTime(m_tmLastChannel.load()); }

int TMux::GetPendingRequestCount() {
    m_csRequests.Lock();
    const int n = static_cast<int>(m_Requests.size());
    m_csRequests.Unlock();
    return n;
}

DigitalIO* TMux::GetModule() {
    const int module = m_DIOModule.AsInteger();
    DigitalIO* dio = IOModList.GetDigitalIO(module);
    // The warning is repeated on every failed lookup, since each switching step looks the module
    // up again.
    if (!dio) Report.Warning(L"%s: failed getting handle to DIO%d", GetName(), module);
    return dio;
}

bool TMux::SetLine(DigitalIO* dio, int line, bool high) {
    if (!dio) return false;
    // One output is changed, then the module's outputs are written; the result is false for a null
    // module or an I2C error.
    dio->SetOutputData(CDigitalChannel(line), high);
    return dio->Configure(false) == I2C_OK;
}

bool TMux::Initialize() {
    Report.Debug(L"%s: initializing mux", GetName());
    bool ok = false;
    if (DigitalIO* dio = GetModule()) {
        dio->SetOutputData(CDigitalChannel(m_EnableChannel.AsInteger()), false);
        dio->SetOutputData(CDigitalChannel(m_ClockChannel.AsInteger()), false);
        ok = dio->Configure(false) == I2C_OK;
        if (!ok) Report.Warning(L"%s: output init failed to DIO%d", GetName(), m_DIOModule.AsInteger());
    }
    // The state is set to off at channel 0 even if writing the lines failed.
    m_bEnabled = false;
    m_nCurrentChannel = 0;
    return ok;
}

bool TMux::Enable(bool on, int delayMs) {
    if (on) {
        // Switching on is skipped when already on, so the wait and the reset to channel 0 happen
        // only on a real switch.
        if (m_bEnabled) return true;
        if (!SetLine(GetModule(), m_EnableChannel.AsInteger(), true)) {
            Report.Debug(L"%s: enable failed", GetName());
            return false;
        }
        // The wait is at least 20 ms: a `delayMs` of 100 waits 100 ms, and 0 waits 20 ms.
        Sleep(static_cast<DWORD>(std::max(delayMs, kMinSwitchMs)));
        m_bEnabled = true;
        m_nCurrentChannel = 0;
        if (Report.GetFilter() & REPORT_DEBUG)
            Report.Debug(L"%s: enabled; pending channels: %s", GetName(), GetChannelRequests());
        return true;
    }
    // Switching off always drives the line low, even if the mux is already off.
    if (!SetLine(GetModule(), m_EnableChannel.AsInteger(), false)) {
        Report.Debug(L"%s: disable failed", GetName());
        return false;
    }
    m_bEnabled = false;
    Sleep(kMinSwitchMs);
    Report.Debug(L"%s: disabled", GetName());
    return true;
}

void TMux::PostChannelRequest(int channel) {
    Report.Debug(L"%s: posting channel request %d", GetName(), channel);
    m_csRequests.Lock();
    // Duplicates are kept; RemoveChannelRequest erases only the first match.
    m_Requests.push_back(channel);
    m_csRequests.Unlock();
}

void TMux::RemoveChannelRequest(int channel) {
    Report.Debug(L"%s: removing channel request %d", GetName(), channel);
    m_csRequests.Lock();
    auto it = std::find(m_Requests.begin(), m_Requests.end(), channel);
    if (it != m_Requests.end()) m_Requests.erase(it);
    m_csRequests.Unlock();
}

CString TMux::GetChannelRequests() {
    CString text;
    m_csRequests.Lock();
    for (int channel : m_Requests) {
        CString one;
        one.Format(L"%d ", channel);
        text += one;
    }
    m_csRequests.Unlock();
    return text;
}

int TMux::GetNextChannel() {
    m_csRequests.Lock();
    // 0 means nothing is pending; ReleaseChannel and ExitTestMode switch the mux off on it.
    if (m_Requests.empty()) {
        m_csRequests.Unlock();
        return 0;
    }
    const int current = m_nCurrentChannel;
    int next = m_Requests.front();
    // The front request is the starting choice, replaced by any smaller request at or above the
    // current channel: at channel 3 with requests 5, 2, 4 the result is 4, as 2 lies below the
    // current channel.
    for (size_t i = 1; i < m_Requests.size(); ++i)
        if (m_Requests[i] >= current && m_Requests[i] < next) next = m_Requests[i];
    m_csRequests.Unlock();
    Report.Debug(L"%s: next channel request %d", GetName(), next);
    return next;
}

// SelectChannel reads this before giving up the mux, so a WakeWaiters that runs between the unlock
// and WaitForTurn changes the generation and the wait ends at once instead of missing the wake.
unsigned long TMux::WaitGeneration() {
    m_csRequests.Lock();
    const unsigned long seen = m_nGeneration;
    m_csRequests.Unlock();
    return seen;
}

void TMux::WaitForTurn(unsigned long seen) {
    // The auto-reset event belongs to this waiter and is closed on return; if it can't be made,
    // the call returns at once and SelectChannel simply tries again.
    platform::UniqueHandle event(CreateEvent(nullptr, FALSE, FALSE, nullptr));
    m_csRequests.Lock();
    if (m_nGeneration != seen || !event) {
        m_csRequests.Unlock();
        return;
    }
    m_Waiters.push_back(event.get());
    m_csRequests.Unlock();
    WaitForSingleObject(event.get(), INFINITE);
}

void TMux::WakeWaiters() {
    m_csRequests.Lock();
    // Bumping the generation under the same lock as the waiter list lets a late waiter see the
    // change and not sleep.
    ++m_nGeneration;
    for (HANDLE event : m_Waiters) SetEvent(event);
    m_Waiters.clear();
    m_csRequests.Unlock();
}

bool TMux::SelectChannel(int channel) {
    // The request is posted before taking the mux, so a holder already switching channels counts
    // it when choosing what comes next and when deciding to switch off.
    PostChannelRequest(channel);
    for (;;) {
        if (!m_semMux.Lock(INFINITE)) {
            Report.Debug(L"%s: aborting wait for mutex", GetName());
            RemoveChannelRequest(channel);
            WakeWaiters();
            return false;
        }
        // Enabling happens on every round, but the 100 ms wait happens only when the mux was off.
        Enable(true, 100);
        // Test mode skips the ordering: the channel is clocked in straight away.
        if (m_bTestMode || GetNextChannel() == channel) {
            RemoveChannelRequest(channel);
            if (!ClockChannel(channel)) {
                // On a failed clock-in the mux is given back through ReleaseChannel, so a false
                // result never holds the semaphore.
                ReleaseChannel(channel);
                return false;
            }
            // The semaphore stays held; the caller must call ReleaseChannel when its read is done.
            return true;
        }
        // Not this request's turn: the mux goes to the others, and this one sleeps until it
        // changes hands again.
        const unsigned long seen = WaitGeneration();
        m_semMux.Unlock();
        WaitForTurn(seen);
    }
}

bool TMux::ClockChannel(int channel) {
    Report.Debug(L"%s: clocking channel %d", GetName(), channel);
    DigitalIO* dio = GetModule();
    if (!dio) return false;

    // A negative clock time counts as 0.
    const int clockTime = std::max(m_ClockTimeMS.AsInteger(), 0);
    // A mux that could not be switched off and on again, or is not on at all, stands where it
    // stood: pulses would take it to another sensor than the one asked for.
    bool ok = true;
    // From channel 5 to 2: off, then on again at channel 0 (waiting at least 20 ms), then two
    // pulses.
    if (channel < m_nCurrentChannel) {
        Report.Debug(L"%s: muxing to lower channel!!!", GetName());
        ok = Enable(false, 0) && Enable(true, clockTime);
    }
    ok = ok && m_bEnabled;

    TTime lastPulse(m_tmLastChannel.load());
    // Each step is one pulse, high then low, with `clockTime` ms in each state; from 0 to channel
    // 3 that is three pulses taking about six clock times. The pulse time is taken as the high
    // phase ends.
    for (int step = m_nCurrentChannel; ok && step < channel; ++step) {
        if (!(ok = SetLine(dio, m_ClockChannel.AsInteger(), true))) break;
        Sleep(static_cast<DWORD>(clockTime));
        lastPulse = TTime::GetCurrentTime();
        if (!(ok = SetLine(dio, m_ClockChannel.AsInteger(), false))) break;
        Sleep(static_cast<DWORD>(clockTime));
    }
    if (!ok) {
        Report.Warning(L"%s: channel %d clock-in failed; attempting mux reset", GetName(), channel);
        // The mux is switched off, so the next select starts again from channel 0 with a fresh
        // enable.
        Enable(false, 0);
        return false;
    }
    // A select of the channel already in place sends no pulse and doesn't wait to settle again.
    if (channel != m_nCurrentChannel) {
        m_tmLastChannel = lastPulse.GetTicks();
        m_nCurrentChannel = channel;
        // Settled a fixed time after the last clock pulse: a sleep until then.
        const TTime settled = lastPulse + static_cast<int64_t>(std::max(m_SettlingTimeMS.AsInteger(), 0));
        WaitForMultipleObjectsUntil(0, nullptr, FALSE, settled.GetTicks());
    }
    Report.Debug(L"%s: channel %d clocked-in", GetName(), channel);
    return true;
}

bool TMux::ReleaseChannel(int channel) {
    Report.Debug(L"%s: releasing channel %d", GetName(), channel);
    // The mux stays on while requests remain, so a later higher channel needs only more pulses;
    // test mode never switches it off here.
    if (!m_bTestMode && GetNextChannel() == 0) Enable(false, 0);
    const bool released = m_semMux.Unlock();
    // Waiters are woken after the semaphore is free, so each retries its turn with the new channel
    // in place.
    WakeWaiters();
    return released;
}

bool TMux::EnterTestMode(DWORD timeoutMs) {
    // On success the caller keeps the semaphore until ExitTestMode.
    if (!m_semMux.Lock(timeoutMs)) return false;
    Report.Debug(L"%s: entering test mode", GetName());
    m_bTestMode = true;
    return true;
}

void TMux::ExitTestMode() {
    // Without test mode on, nothing is released.
    if (!m_bTestMode) return;
    Report.Debug(L"%s: exiting test mode", GetName());
    m_bTestMode = false;
    if (GetNextChannel() == 0) Enable(false, 0);
    m_semMux.Unlock();
    WakeWaiters();
}

bool TMux::Lock(DWORD timeoutMs) { return m_semMux.Lock(timeoutMs); }

// The plain unlock also wakes queued selects so they retry.
bool TMux::Unlock() {
    const bool released = m_semMux.Unlock();
    WakeWaiters();
    return released;
}

ESetupPropertyError TMux::SetProperty(TProperty& property, const TValue& value) {
    // The name can't be changed here, since inputs find their mux by it.
    if (property.GetName().CompareNoCase(L"Name") == 0) return SPE_SetRejected;
    // The setup write lock is taken before the mux and released after it; either wait gives up
    // after 2000 ms with its own error.
    if (!Setup.LockWrite(kPropertyLockWait)) return SPE_SetupLocked;
    if (!m_semMux.Lock(kPropertyLockWait)) {
        Setup.UnlockWrite();
        return SPE_CannotLockExecution;
    }
    property.Update(value);
    // Changing the module or either line re-runs Initialize while the mux is held, so no select is
    // mid-clock when the lines are reset low.
    if (&property == &m_DIOModule || &property == &m_EnableChannel || &property == &m_ClockChannel) Initialize();
    m_semMux.Unlock();
    WakeWaiters();
    Setup.UnlockWrite();
    return SPE_OK;
}

// ---- TMuxMgr ----

TMuxMgr::TMuxMgr() : m_strLastMux(L"None") {}

TMuxMgr::~TMuxMgr() { DeleteAll(); }

void TMuxMgr::DeleteAll() {
    // The manager owns each mux and deletes it here.
    for (TMux* mux : m_Muxes) delete mux;
    m_Muxes.clear();
}

TMux* TMuxMgr::GetAt(int index) const {
    // An index out of range gives null.
    return index >= 0 && index < GetCount() ? m_Muxes[static_cast<size_t>(index)] : nullptr;
}

void TMuxMgr::Add(TMux* mux) {
    if (!mux) return;
    Report.Debug(L"Adding mux %s", mux->GetName());
    // Each mux is initialized (lines low, off) before it is listed; a null mux is ignored.
    mux->Initialize();
    m_Muxes.push_back(mux);
}

TMux* TMuxMgr::GetMuxByName(const CString& name) const {
    if (name == L"None") return nullptr;
    for (TMux* mux : m_Muxes)
        if (mux->GetName() == name) return mux;
    return nullptr;
}

void TMuxMgr::GetListOfMuxNames(TStringArray& names) const {
    for (TMux* mux : m_Muxes) names.push_back(mux->GetName());
}

CString TMuxMgr::SuggestNameForNewMux() const {
    // The first of MuxA to MuxZ not yet used, ignoring case; with all 26 taken, "MuxZ" is returned
    // even though it is already in use.
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        CString candidate;
        candidate.Format(L"Mux%c", letter);
        const bool taken = std::any_of(m_Muxes.begin(), m_Muxes.end(),
                                       [&](TMux* mux) { return mux->GetName().CompareNoCase(candidate) == 0; });
        if (!taken) return candidate;
    }
    return L"MuxZ";
}

bool TMuxMgr::InitSetup() {
    Report.Debug(L"Emptying mux list");
    DeleteAll();
    return true;
}

bool TMuxMgr::ReadSetup(CXMLSetup& xml) {
    CXMLToken token;
    xml.ReadNextToken(token);
    // Each start tag is read as one mux; the first other token ends the list.
    while (token.GetKind() == CXMLToken::tokStartTag) {
        auto* mux = new TMux();
        mux->ReadSetup(xml);
        Add(mux);
        xml.ReadNextToken(token);
    }
    return true;
}

namespace {

// Names are compared with case, unlike SuggestNameForNewMux.
bool MuxInUse(const CString& name) {
    for (TMeasurement* m : Measurements)
        for (TInput* input : m->m_Inputs)
            if (input && input->m_Mux.AsCString() == name) return true;
    return false;
}

}  // namespace

bool TMuxMgr::WriteSetup(CXMLSetup& xml) {
    xml.WriteStartTag(L"<Muxes>");
    for (TMux* mux : m_Muxes) {
        // A mux that no input names is left out of the saved setup and so is absent after the next
        // load.
        if (MuxInUse(mux->GetName()))
            mux->WriteSetup(xml);
        else
            Report.Debug(L"Skipping save of mux %s", mux->GetName());
    }
    xml.WriteEndTag(L"</Muxes>");
    return true;
}

int TMuxMgr::FindNextFreeChannel(const CString& muxName) {
    int highest = 0;
    for (TMeasurement* m : Measurements)
        for (TInput* input : m->m_Inputs)
            if (input && input->m_Mux.AsCString() == muxName)
                highest = std::max(highest, input->m_MuxChannel.AsInteger());
    // The channel after the highest in use: channels 1 and 3 give 4, and none gives 1; gaps are
    // never reused.
    return highest + 1;
}
