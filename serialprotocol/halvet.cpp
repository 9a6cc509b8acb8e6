/*
 * Runs the BXP manager: it owns the nine port settings and their handlers, reads and writes them
 * as a setup section, and keeps them in step with the port registry (Coms) and with Remote.
 * Changes from the setup, the registry and the menus are made under m_Lock and then trigger a
 * background restart, which waits for the setup lock before calling Stop and Start. Start makes a
 * handler per connected port and the alarm thread, which waits on five events and sends alerts or
 * self-timed reports. Handlers are shared references whose deleter signals a per-port event.
 */
#include "serialprotocol/halvet.h"

#include <algorithm>
#include <climits>

#include "base/net/remoteclients.h"
#include "base/services/boardapi.h"
#include "base/services/formattedfile.h"
#include "base/services/module.h"
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "frontpanel/displaymenu.h"
#include "platform/files/module.h"
#include "platform/kernel/sync.h"
#include "ports/coms.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"
#include "serialprotocol/portmenus.h"
#include "serialprotocol/porttestmenu.h"
#include "serialprotocol/speechmacro.h"
#include "serialprotocol/speechmodem.h"

// Indexed by connection number. These are also the names that fixed port purposes are matched
// against, ignoring case.
const wchar_t* const ConnectionNames[HALVET_CONNECTIONS] = {L"None", L"Direct", L"Radio", L"Modem",
                                                            L"Voice", L"BXP", L"RS485"};
const wchar_t* const PortNames[HALVET_PORTS] = {L"COM1:", L"COM2:", L"COM3:", L"COM4:", L"COM5:",
                                                L"COM6:", L"COM7:", L"COM8:", L"COM9:"};
// The prefix of each port's entry in the text sent to Remote, and the prefixes ParseRemotePort
// matches. None and Direct share "COM".
const wchar_t* const RemoteNames[HALVET_CONNECTIONS] = {L"COM", L"COM", L"RADIO", L"MODEM", L"VOICE", L"BXP", L"RS"};
// BaudRateNames and BaudRateValues are parallel: the same index gives the same speed.
const wchar_t* const BaudRateNames[9] = {L"300",   L"1200",  L"2400",  L"4800",  L"9600",
                                         L"19200", L"38400", L"57600", L"115200"};
const int BaudRateValues[9] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
const wchar_t* const AnswerModeNames[3] = {L"Data", L"Voice", L"Voice&Data"};
const wchar_t* const SpeechMacroNames[25] = {
    L"SpeakPhrase",  L"SpeakTag",      L"SpeakData",   L"SpeakNum",      L"Pause",        L"AckAlarms",
    L"SpeakAlarms",  L"SpeakAllTags",  L"WaitForPass", L"Hangup",        L"Label",        L"BranchDTMF",
    L"Branch",       L"BranchNoDTMF",  L"SpeakLiveTag", L"SpeakLiveData", L"InputManual", L"SpeakManual",
    L"StoreManual",  L"EnableAlarms",  L"DisableAlarms", L"Language",     L"AnswerData",   L"Call",
    L"Return"};

// init_priority is a GCC/Clang attribute that orders this global's construction among prioritized
// globals; lower numbers are constructed earlier.
THalvet Halvet __attribute__((init_priority(2000)));

LPCTSTR GetHalvetPath() { return GetModulePath(GetModuleHandle(L"Halvet")); }
LPCTSTR GetHalvetVersion() { return GetModuleVersion(GetModuleHandle(L"Halvet")); }

namespace {

// The kinds registered with the port registry, by connection number.
const wchar_t* const KindNames[HALVET_CONNECTIONS] = {nullptr, L"DIRECT", L"RADIO", L"MODEM", L"VOICE", L"BXP",
                                                      L"RS485"};

// The request codes that RunInBackground passes to BackgroundThread.
enum EBackground { bgStart = 1, bgStop = 2, bgRestart = 3 };

// Allocated on the heap by RunInBackground. The thread deletes it after copying its fields, or
// RunInBackground deletes it when the thread cannot start.
struct TBackgroundWork {
    THalvet* halvet;
    int what;
};

// True only for a non-null handle that is already signalled; the zero timeout makes this a test
// that never blocks.
bool IsSet(HANDLE h) { return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// A manual-reset event stays signalled until ResetEvent, so every waiter and every later IsSet
// sees the state.
HANDLE ManualEvent(bool set) { return CreateEvent(nullptr, TRUE, set ? TRUE : FALSE, nullptr); }

// These forward the registry's calls to the global Halvet; registry port numbers are 1-based.
EDisplayEvents RegisterKind(int port, int kind) { return Halvet.Register(port, kind); }
EDisplayEvents UnRegisterKind(int port, int kind, bool deferred) { return Halvet.UnRegister(port, kind, deferred); }
CString ShortStatus(int port, int) { return Halvet.GetShortStatus(port); }
CString LongStatus(int port, int) { return Halvet.GetLongStatus(port); }

// The setup service's init, read and write callbacks, installed in OnAppInit.
bool SetupInit() { return Halvet.InitSetup(); }
bool SetupRead(CXMLSetup& xml) { return Halvet.ReadSetup(xml); }
bool SetupWrite(CXMLSetup& xml) { return Halvet.WriteSetup(xml); }

void DeleteMenu(TDisplayMenu* menu) { delete menu; }
EDisplayEvents RunMenu(TDisplayMenu* menu) { return menu->Run(); }

// The registry runs and, when it lets a port go, deletes the menus handed to it.
void HandMenusToRegistry() { TComs::SetMenuCalls(&RunMenu, &DeleteMenu); }

// Skips what is left of depth elements that are open (a container element among attributes).
void SkipOpenElements(CXMLSetup& xml, int depth) {
    CXMLToken token;
    while (depth > 0 && !xml.IsExhausted()) {
        xml.ReadNextToken(token);
        // A token opens a level only when its kind equals tokStartTag exactly; any kind carrying
        // the tokEndTag bit closes one. The loop also ends when the input runs out.
        if (token.GetKind() == CXMLToken::tokStartTag)
            ++depth;
        else if (token.GetKind() & CXMLToken::tokEndTag)
            --depth;
    }
}

}  // namespace

// ======================= construction =======================

THalvet::THalvet()
    : m_strDefaultLanguage(L"English"),
      m_hStopped(ManualEvent(true)),
      m_hAlarmThreadEnded(ManualEvent(true)),
      m_hReschedule(ManualEvent(true)),
      m_hAlert(ManualEvent(false)),
      m_hAlarmChanged(ManualEvent(false)),
      m_hBackgroundIdle(ManualEvent(true)) {
    // Ports are indexed 0..8 here and 1..9 in the registry. Each port's gone event starts
    // signalled, because no handler exists yet.
    for (int i = 0; i < HALVET_PORTS; ++i) {
        m_ComSetup[i].SetPort(i);
        m_hHandlerGone[i].reset(ManualEvent(true));
    }
    MasterID.SetName(L"MasterID");
    MasterID = L"BASE";
    m_Settings.Add(L"MasterID", MasterID);

    // The kinds run from Direct up to BXP, or up to RS485 when API_IsVelk is false. The destructor
    // removes the same range.
    const int kinds = API_IsVelk() ? connBXP : connRS485;
    for (int k = connDirect; k <= kinds; ++k)
        Coms.AddSupport(KindNames[k], k, &RegisterKind, &UnRegisterKind, &ShortStatus, &LongStatus, true);

    ReserveFirstPort();
}

THalvet::~THalvet() {
    Stop();
    WaitBackground(INFINITE);
    // A background start may have run after the first stop.
    Stop();
    const int kinds = API_IsVelk() ? connBXP : connRS485;
    for (int k = connDirect; k <= kinds; ++k) Coms.RemoveSupport(KindNames[k]);
    for (int i = 0; i < HALVET_PORTS; ++i) DeleteHandler(i);
    Coms.ReleasePort(1);
}

void THalvet::ReserveFirstPort() {
    // COM1: is always Direct. Its connection is set before the menus are made, because
    // CreateTestMenu gives null for a port without a connection.
    m_ComSetup[0].SetConnection(connDirect);
    TDisplayMenu* setup = CreateSettingsMenu(0);
    TDisplayMenu* test = CreateTestMenu(0);
    HandMenusToRegistry();
    // On success the registry takes both menus. On failure nothing else frees them, so they are
    // deleted here.
    const bool ok = Coms.IsPort(1) ? Coms.ReservePort(1, ConnectionNames[connDirect], setup, test)
                                   : Coms.AddPort(1, ConnectionNames[connDirect], setup, test);
    if (!ok) {
        DeleteMenu(setup);
        DeleteMenu(test);
    }
}

TDisplayMenu* THalvet::CreateSettingsMenu(int index) { return CreatePortSettingsMenu(m_ComSetup[index], index); }
TDisplayMenu* THalvet::CreateTestMenu(int index) {
    return m_ComSetup[index].GetConnection() == connNone ? nullptr : new TPortTestMenu(m_ComSetup[index], index);
}

// ======================= the main program =======================

void THalvet::OnAppInit() { Setup.AddHandler(&SetupInit, &SetupRead, &SetupWrite, GetSetupTag()); }

void THalvet::OnAppExit() {
    Stop();
    // This is the same order as the destructor: a background start queued before the exit can run
    // after the first Stop, so a second Stop follows the wait.
    WaitBackground(INFINITE);
    Stop();
}

// The engine's exit event stays set once raised, so this can be tested at any time.
bool THalvet::IsAppExiting() { return IsSet(Engine.m_hExitEvent); }

CString THalvet::GetDefaultLanguage() {
    // The language has its own mutex, apart from m_Lock.
    std::lock_guard<std::mutex> g(m_LanguageLock);
    return m_strDefaultLanguage;
}

void THalvet::SetDefaultLanguage(const CString& language) {
    std::lock_guard<std::mutex> g(m_LanguageLock);
    m_strDefaultLanguage = language;
}

void THalvet::ClearModifiedMarks() {
    for (TComSetup& s : m_ComSetup) s.GetPropertyList().ClearModified();
}

// ======================= the setup section =======================

bool THalvet::InitSetup() {
    m_Lock.LockWrite(INFINITE);
    MasterID = L"BASE";
    // Each Init sets connection 0 first, which deletes that port's tags. COM1: is then put back to
    // Direct.
    for (TComSetup& s : m_ComSetup) s.Init();
    m_ComSetup[0].SetConnection(connDirect);
    ClearModifiedMarks();
    // Ports that Remote already runs but that have no connection here are taken over from Remote's
    // list.
    SyncComsToRemote();
    // Indices 1 and 2 (COM2: and COM3:) then take any fixed purpose the hardware gives them.
    HandleFixedPurpose(1);
    HandleFixedPurpose(2);
    m_Lock.UnlockWrite();
    // Call-outs go to the master of the setup in force from the start.
    BXP.SetMasterID(MasterID.AsCString());
    // The restart runs on another thread after the lock is released, because Start takes m_Lock
    // itself.
    BackGroundRestart();
    return true;
}

// Reads one element's attributes as name/value pairs into list. With no list (an unknown element),
// each attribute is reported and dropped. A value without '#' is assigned as text. With '#', the
// digits after the last '#' give the type code and the text before it gives the value.
void THalvet::ReadElement(CXMLSetup& xml, TPropertyList* list, int portIndex) {
    // Once set, locked stays set for the rest of the element. A refused Connection therefore also
    // skips the typed values after it, while untyped values are still assigned.
    bool locked = false;
    CXMLToken token;
    xml.ReadNextToken(token);
    while (token.GetKind() == CXMLToken::tokAttrName) {
        const CString name = token.m_strText;
        xml.ReadNextToken(token);
        if (!(token.GetKind() & CXMLToken::tokAttrText)) break;  // cut short: nothing more here
        const CString text = token.m_strText;
        // The tokEndTag bit on a value marks the element's last attribute.
        const bool last = (token.GetKind() & CXMLToken::tokEndTag) != 0;

        TProperty* p = nullptr;
        if (!list || !list->Get(name, p) || !p) {
            Report.Warning(L"THalvet::ReadSetup eating unknown token: %s.", name);
        } else {
            // ReverseFind is used so that a '#' inside the value stays part of it.
            const int hash = text.ReverseFind(L'#');
            const CString value = hash < 0 ? text : text.Left(hash);
            if (portIndex >= 0 && p == &m_ComSetup[portIndex].Connection) {
                // The connection changes only through SetConnection (the port's tags and its
                // place in the registry go with it), typed or not.
                const int c = _wtoi(value.c_str());
                const bool known = c >= connNone && c < HALVET_CONNECTIONS;
                // With fixed internal ports, a port that has a fixed purpose takes only a
                // connection of that name. COM2: and COM3: without a purpose take no connection
                // from the file.
                if (TComs::FixedInternalPorts()) {
                    const CString purpose = TComs::GetFixedPurpose(portIndex + 1);
                    if (!purpose.IsEmpty()) {
                        if (!known || purpose.CompareNoCase(ConnectionNames[c]) != 0) locked = true;
                    } else if (portIndex == 1 || portIndex == 2) {
                        locked = true;
                    }
                }
                if (!known) {
                    Report.Warning(L"THalvet::ReadSetup eating unknown token: %s.", text);
                } else if (!locked) {
                    // SetConnection remakes the tags, and ConnectionChanged moves the port's
                    // registry reservation to the new kind.
                    m_ComSetup[portIndex].SetConnection(c);
                    ConnectionChanged(portIndex);
                }
            } else if (hash < 0) {
                *p = text;
            } else if (!locked) {
                // Digits after '#' form the code up to the first other character; for example
                // "#12x" gives 12.
                unsigned int code = 0;
                for (int i = hash + 1; i < text.GetLength() && text[i] >= L'0' && text[i] <= L'9'; ++i)
                    code = code * 10 + static_cast<unsigned int>(text[i] - L'0');
                // The property lock keeps type and value together, so a reader never sees the new
                // type with the old value.
                p->Lock();
                p->SetType(code);
                // The code's bits choose how the text before '#' is converted. A code with neither
                // the int bit nor the double bit assigns it as text.
                if (code & TValue::TypeInt)
                    *p = _wtoi(value.c_str());
                else if (code & TValue::TypeDouble)
                    *p = WcsToD(value.c_str(), nullptr);
                else
                    *p = value;
                p->Unlock();
            }
        }
        if (last) return;
        xml.ReadNextToken(token);
    }
    // An element that holds elements of its own: none of them is ours.
    if (token.GetKind() == CXMLToken::tokStartTag) SkipOpenElements(xml, 2);
}

// Reads the section's child elements: Settings goes to the manager's list, ComN goes to port N-1's
// list, and anything else is read into no list and dropped. Reading stops at the first token that
// is not a start tag.
bool THalvet::ReadSetup(CXMLSetup& xml) {
    m_Lock.LockWrite(INFINITE);
    CXMLToken token;
    xml.ReadNextToken(token);
    while (token.GetKind() == CXMLToken::tokStartTag) {
        const CString name = token.m_strText;
        TPropertyList* list = nullptr;
        int port = -1;
        if (name == L"Settings") {
            list = &m_Settings;
        } else if (name.GetLength() >= 4 && name.Left(3) == L"Com" && name[3] >= L'1' && name[3] <= L'9') {
            port = name[3] - L'1';
            list = &m_ComSetup[port].GetPropertyList();
        }
        ReadElement(xml, list, port);
        xml.ReadNextToken(token);
    }
    // Whatever the file says, COM1: ends up Direct.
    m_ComSetup[0].SetConnection(connDirect);
    m_Lock.UnlockWrite();
    // As in InitSetup, the master ID and the restart follow the release of the lock.
    BXP.SetMasterID(MasterID.AsCString());
    BackGroundRestart();
    return true;
}

// Connection is written first for each port, with its type code after '#', in the form ReadElement
// parses. The port's other properties follow through WriteProperty.
bool THalvet::WriteSetup(CXMLSetup& xml) {
    m_Lock.LockRead(INFINITE);
    xml.WriteStartTag(L"<Halvet>");
    xml.WriteStartTag(L"<Settings");
    m_Settings.WriteSetup(xml);
    xml.WriteEndTag(L"/>");
    for (int i = 0; i < HALVET_PORTS; ++i) {
        if (i == 4) continue;  // COM5: is never written
        CString tag;
        tag.Format(L"<Com%d", i + 1);
        xml.WriteStartTag(tag);
        TComSetup& s = m_ComSetup[i];
        // The property lock keeps the name, the value and the type read together.
        s.Connection.Lock();
        CString line;
        line.Format(L"%s = \"%s#%d\"", s.Connection.GetName(), s.Connection.AsCString(),
                    static_cast<int>(s.Connection.GetType()));
        s.Connection.Unlock();
        xml.WriteText(line);
        TPropertyList& list = s.GetPropertyList();
        POSITION pos = list.GetStartPosition();
        while (pos) {
            CString name;
            TProperty* p = nullptr;
            list.GetNextAssoc(pos, name, p);
            // Connection is skipped here, because it was written above.
            if (p && p != &s.Connection) xml.WriteProperty(p);
        }
        // Only the setup-changed marks are cleared; the modified marks that
        // OnCommunicationsMenuExit tests are left.
        list.ClearSetupChanged();
        xml.WriteEndTag(L"/>");
    }
    xml.WriteEndTag(L"</Halvet>");
    m_Lock.UnlockRead();
    return true;
}

// ======================= running =======================

bool THalvet::IsStopped() { return IsSet(m_hStopped.get()); }

// Radio, BXP and RS485 share TRadioHandler. Direct and any other number get TDirectHandler.
void THalvet::CreateHandler(int index, int connection) {
    TPortHandler* h = nullptr;
    switch (connection) {
        case connRadio:
        case connBXP:
        case connRS485: h = new TRadioHandler(m_ComSetup[index], index); break;
        case connModem: h = new TDataModemHandler(m_ComSetup[index], index); break;
        case connVoice: h = new TSpeechModem(m_ComSetup[index], index); break;
        default: h = new TDirectHandler(m_ComSetup[index], index); break;
    }
    // The gone event is reset before the reference exists. It is set again only by the deleter,
    // after the handler is freed, so DeleteHandler's wait lasts until then.
    HANDLE gone = m_hHandlerGone[index].get();
    ResetEvent(gone);
    THandlerRef ref(h, [gone](TPortHandler* p) {
        delete p;
        SetEvent(gone);
    });
    // The table lock covers only the store; nothing is deleted while it is held.
    std::lock_guard<std::mutex> g(m_TableLock);
    m_Handlers[index] = std::move(ref);
}

// The handler is swapped out under the table lock and the reference is dropped outside it, so the
// deleter never runs while that lock is held.
void THalvet::DeleteHandler(int index) {
    THandlerRef ref;
    {
        std::lock_guard<std::mutex> g(m_TableLock);
        ref.swap(m_Handlers[index]);
    }
    if (!ref) return;
    // If another thread still holds a reference, the wait below lasts until that thread lets it
    // go.
    ref.reset();
    // Whoever still uses it lets it go when done; it is freed then.
    WaitForSingleObject(m_hHandlerGone[index].get(), INFINITE);
}

// Callers get a shared reference, which keeps the handler alive while they use it; an index
// outside 0..8 gives null.
THandlerRef THalvet::GetHandler(int index) {
    if (index < 0 || index >= HALVET_PORTS) return nullptr;
    std::lock_guard<std::mutex> g(m_TableLock);
    return m_Handlers[index];
}

void THalvet::Start() {
    // m_RunLock makes Start and Stop run one at a time; the lock object releases it when the
    // function returns.
    TSingleLock run(m_RunLock, true);
    run.Lock(INFINITE);
    // Under the manager lock: the settings in force. Telling Remote of them and opening a port
    // (its retries take 10 s) come after the lock is let go: status pages, the setup and the
    // menus read the manager meanwhile.
    int connections[HALVET_PORTS] = {};
    m_Lock.LockWrite(INFINITE);
    // Start does nothing when already running or while the engine exits. m_hStopped is reset under
    // the lock that Stop also takes to test it.
    const bool start = IsStopped() && !IsAppExiting();
    if (start) {
        ClearModifiedMarks();
        Report.Debug(L"BXP: Starting");
        ResetEvent(m_hStopped.get());
        for (int i = 0; i < HALVET_PORTS; ++i) connections[i] = m_ComSetup[i].GetConnection();
    }
    m_Lock.UnlockWrite();
    if (!start) return;
    // Remote gets the current port list before any handler opens its port.
    SyncRemoteToComs();

    // Indexed by connection number. None has no text because unconnected ports are skipped before
    // the table is used.
    static const wchar_t* const starting[HALVET_CONNECTIONS] = {
        nullptr,
        L"Starting Direct Connect on %s",
        L"Starting LOS Radio on %s",
        L"Starting Data Modem on %s",
        L"Starting Speech/Voice Modem on %s",
        L"Starting BXP Connect on %s",
        L"Starting RS485 Connect on %s"};
    bool any = false;
    for (int i = 0; i < HALVET_PORTS && !IsAppExiting(); ++i) {
        const int c = connections[i];
        THandlerRef h = GetHandler(i);
        // A handler kept from a failed start serves only the kind it was made for.
        if (h && (c <= connNone || c >= HALVET_CONNECTIONS || h->GetConnection() != c)) {
            // The local reference is dropped first: DeleteHandler waits until every reference is
            // gone and would wait on this one forever.
            h.reset();
            DeleteHandler(i);
        }
        if (c <= connNone || c >= HALVET_CONNECTIONS) continue;
        Report.Status(starting[c], PortNames[i]);
        if (!h) {
            CreateHandler(i, c);
            h = GetHandler(i);
        }
        // A port that fails keeps its handler for the next start, which reuses it when the kind is
        // unchanged. The registry is told the port is ready either way.
        if (h->Start())
            any = true;
        else
            Report.Error(L"Unable to open and start %s, make sure Remote is controlling it. Disabling port for now.",
                         PortNames[i]);
        Coms.SetReadyState(i + 1);
    }
    // When no port started, or the exit began, m_hStopped is set again so the manager counts as
    // stopped.
    if (!any || IsAppExiting()) {
        SetEvent(m_hStopped.get());
        Report.Debug(L"BXP: Stopped");
    } else {
        // A new alarm thread starts only after the previous one has ended. Its ended event is
        // reset before the thread starts and set again when the start fails, so Stop never waits
        // on a thread that does not exist.
        if (IsSet(m_hAlarmThreadEnded.get())) {
            ResetEvent(m_hAlarmThreadEnded.get());
            m_hAlarmThread.reset(StartWorkerThread(&THalvet::AlarmThread, this, THREAD_PRIORITY_NORMAL));
            if (!m_hAlarmThread) SetEvent(m_hAlarmThreadEnded.get());
        }
        Report.Debug(L"BXP: Started");
    }
}

void THalvet::Stop() {
    TSingleLock run(m_RunLock, true);
    run.Lock(INFINITE);
    m_Lock.LockWrite(INFINITE);
    const bool running = !IsStopped();
    if (running) {
        Report.Debug(L"BXP: Stopping");
        // The stop event wakes the alarm thread, which sets m_hAlarmThreadEnded as it leaves.
        SetEvent(m_hStopped.get());
    }
    m_Lock.UnlockWrite();
    if (!running) return;
    // The port threads and the alarm thread end their current exchange first; readers of the
    // manager are not held up meanwhile, and a handler is freed once its last user lets go.
    for (int i = 0; i < HALVET_PORTS; ++i)
        if (THandlerRef h = GetHandler(i)) h->Stop();
    WaitForSingleObject(m_hAlarmThreadEnded.get(), INFINITE);
    if (m_hAlarmThread) WaitForSingleObject(m_hAlarmThread.get(), INFINITE);
    m_hAlarmThread.reset();
    // Handlers go last. Each DeleteHandler waits until an alarm or status call that holds a
    // reference has let it go.
    for (int i = 0; i < HALVET_PORTS; ++i) DeleteHandler(i);
    Report.Debug(L"BXP: Stopped");
}

void THalvet::Restart() {
    Stop();
    // Stop always runs; Start is skipped during exit.
    if (!IsAppExiting()) Start();
}

bool THalvet::IsAlarmThreadRunning() { return !IsSet(m_hAlarmThreadEnded.get()); }

void THalvet::BackGroundStart() { RunInBackground(bgStart); }
void THalvet::BackGroundStop() { RunInBackground(bgStop); }
void THalvet::BackGroundRestart() { RunInBackground(bgRestart); }

// m_nBackground counts requests not yet done. The idle event is reset on the first request and set
// when the count is back at 0, either by the thread or here when the thread cannot start. Example:
// two quick restarts give a count of 2, and the event is set only after both end. The thread
// handle is closed at once, because nothing waits on it.
void THalvet::RunInBackground(int what) {
    {
        std::lock_guard<std::mutex> g(m_BackgroundLock);
        if (m_nBackground++ == 0) ResetEvent(m_hBackgroundIdle.get());
    }
    auto* work = new TBackgroundWork{this, what};
    HANDLE h = StartWorkerThread(&THalvet::BackgroundThread, work, THREAD_PRIORITY_NORMAL);
    if (h) {
        CloseHandle(h);
        return;
    }
    delete work;
    std::lock_guard<std::mutex> g(m_BackgroundLock);
    if (--m_nBackground == 0) SetEvent(m_hBackgroundIdle.get());
}

DWORD THalvet::BackgroundThread(LPVOID param) {
    auto* work = static_cast<TBackgroundWork*>(param);
    THalvet* self = work->halvet;
    const int what = work->what;
    // The work item is freed before the long work starts.
    delete work;
    // A setup being loaded or imported first: the ports go as the whole setup has them. A restart
    // on the defaults between the reset and the read would tell Remote to drop the lines the
    // file names, and a PC's session on one of them with it.
    if (what != bgStop && Setup.LockRead(INFINITE)) Setup.UnlockRead();
    if (what == bgStart)
        self->Start();
    else if (what == bgStop)
        self->Stop();
    else
        self->Restart();
    // The last touch of the manager: whoever waits for the idle event takes this lock once
    // before the manager goes.
    std::lock_guard<std::mutex> g(self->m_BackgroundLock);
    if (--self->m_nBackground == 0) SetEvent(self->m_hBackgroundIdle.get());
    return 0;
}

bool THalvet::WaitBackground(DWORD ms) {
    // Returns false on timeout.
    if (WaitForSingleObject(m_hBackgroundIdle.get(), ms) != WAIT_OBJECT_0) return false;
    // The last thread has let go of the lock too.
    std::lock_guard<std::mutex> g(m_BackgroundLock);
    return true;
}

// ======================= the port registry =======================

EDisplayEvents THalvet::Register(int port, int kind) {
    // Port 1 (COM1:), ports out of range and kinds out of range are refused with event 0. The same
    // kind again returns SET without a restart.
    if (port <= 1 || port > HALVET_PORTS || kind <= connNone || kind >= HALVET_CONNECTIONS) return EDisplayEvents(0);
    TComSetup& s = m_ComSetup[port - 1];
    if (s.GetConnection() == kind) return SET;
    m_Lock.LockWrite(INFINITE);
    s.SetConnection(kind);
    ConnectionChanged(port - 1);
    m_Lock.UnlockWrite();
    // The settings change under the lock; the restart then runs on another thread.
    BackGroundRestart();
    return SET;
}

EDisplayEvents THalvet::UnRegister(int port, int, bool deferred) {
    if (port <= 1 || port > HALVET_PORTS) return EDisplayEvents(0);
    TComSetup& s = m_ComSetup[port - 1];
    if (s.GetConnection() == connNone) return SET;
    m_Lock.LockWrite(INFINITE);
    s.SetConnection(connNone);
    ConnectionChanged(port - 1);
    m_Lock.UnlockWrite();
    // When deferred, the restart runs in the background. Otherwise Stop and Start run on the
    // caller's thread before this returns.
    if (deferred) {
        BackGroundRestart();
    } else {
        Stop();
        if (!IsAppExiting()) Start();
    }
    return SET;
}

CString THalvet::GetShortStatus(int port) {
    if (port < 1 || port > HALVET_PORTS) return CString();
    // COM1: is never reported Disabled, because GetEnabled refuses index 0. An enabled port
    // without a handler reads Inactive.
    if (port != 1 && !GetEnabled(port - 1)) return L"Disabled";
    THandlerRef h = GetHandler(port - 1);
    if (!h) return L"Inactive";
    return h->GetStatusText();
}

CString THalvet::GetLongStatus(int port) {
    if (port < 1 || port > HALVET_PORTS) return CString();
    m_Lock.LockRead(INFINITE);
    CString text;
    if (THandlerRef h = GetHandler(port - 1)) {
        text = h->GetMoniker();
        TTime next;
        // NextST appears only when the handler has a self-timed time. LastAlarm and LastST always
        // appear, as --:--:-- while unset.
        if (h->GetNextSelfTimed(next)) text += FormatTime(next, L"NextST");
        text += FormatTime(h->GetLastAlarm(), L"LastAlarm");
        text += FormatTime(h->GetLastSelfTimed(), L"LastST");
        text += L"\r\n";
    }
    m_Lock.UnlockRead();
    return text;
}

CString THalvet::FormatTime(TTime t, CString label) {
    CString s;
    // A zero time prints dashes. Otherwise the label gets hours, minutes and seconds; for example
    // LastST at 14:05:09 gives " LastST:14:05:09".
    if (t.GetTicks() == 0)
        s.Format(L" %s:--:--:--", label);
    else
        s.Format(L" %s:%02d:%02d:%02d", label, t.GetHour(), t.GetMinute(), t.GetSecond());
    return s;
}

// ======================= ports =======================

bool THalvet::GetEnabled(int index) {
    // Index 0 (COM1:) and indices out of range give false.
    if (index <= 0 || index >= HALVET_PORTS) return false;
    m_Lock.LockRead(INFINITE);
    const bool enabled = m_ComSetup[index].Enabled.AsInteger() != 0;
    m_Lock.UnlockRead();
    return enabled;
}

// One entry per connected port, separated by spaces. At 115200 baud, or with ack 3, retries 3,
// reply 10 and carrier 1, only name, port and speed go out. Example: a Radio port at index 1, at
// 9600 baud with the default delays, gives "RADIO2:9600,10.0,3,30.0,1.0"; at 115200 it gives
// "RADIO2:115200".
CString THalvet::BuildRemoteConfiguration() {
    CString text;
    for (int i = 0; i < HALVET_PORTS; ++i) {
        TComSetup& s = m_ComSetup[i];
        const int c = s.GetConnection();
        if (c <= connNone || c >= HALVET_CONNECTIONS) continue;
        const int baud = s.BaudRate.AsInteger();
        const double ack = s.AckDelay.AsDouble(), reply = s.ReplyDelay.AsDouble(), carrier = s.CarrierDelay.AsDouble();
        const int retries = s.NumRetries.AsInteger();
        CString entry;
        if (baud == 115200 || (ack == 3.0 && retries == 3 && reply == 10.0 && carrier == 1.0))
            entry.Format(L"%s%d:%d", RemoteNames[c], i + 1, baud);
        else
            entry.Format(L"%s%d:%d,%1.1f,%d,%1.1f,%1.1f", RemoteNames[c], i + 1, baud, ack, retries, reply, carrier);
        if (!text.IsEmpty()) text += L" ";
        text += entry;
    }
    return text;
}

void THalvet::SyncRemoteToComs() {
    m_Lock.LockWrite(INFINITE);
    const CString text = BuildRemoteConfiguration();
    m_Lock.UnlockWrite();
    // Remote may take up to a minute to set its ports up; the settings are not held meanwhile.
    if (!RemoteRestart(text)) Report.Error(L"Unable to inform Remote of port changes");
}

// The first prefix from Direct on that matches, ignoring case, gives the kind, so "COM" entries
// read as Direct. The speed starts two characters after the prefix, past a one-digit port and the
// colon, stops at the first non-digit and is clamped to INT_MAX. Example: "radio3:9600,3.0" gives
// Radio and 9600; "MODEM4:" gives 0.
int THalvet::ParseRemotePort(const CString& text, int& baud) {
    baud = 0;
    int kind = 0;
    for (int k = connDirect; k < HALVET_CONNECTIONS && !kind; ++k) {
        const CString prefix = RemoteNames[k];
        if (text.GetLength() >= prefix.GetLength() && text.Left(prefix.GetLength()).CompareNoCase(prefix) == 0)
            kind = k;
    }
    if (!kind) return 0;
    // The name, the port digit and the colon, then the line speed.
    int64_t speed = 0;
    for (int at = CString(RemoteNames[kind]).GetLength() + 2; at < text.GetLength(); ++at) {
        if (text[at] < L'0' || text[at] > L'9') break;
        speed = std::min<int64_t>(speed * 10 + (text[at] - L'0'), INT_MAX);
    }
    if (speed == 0) return 0;
    baud = static_cast<int>(speed);
    return kind;
}

void THalvet::SyncComsToRemote() {
    CString ports[HALVET_PORTS];
    if (!GetRemotePortList(ports)) return;
    m_Lock.LockWrite(INFINITE);
    for (int i = 0; i < HALVET_PORTS; ++i) {
        const CString& text = ports[i];
        // Only ports with no connection here take Remote's entry; a connection already set wins.
        if (text.IsEmpty() || m_ComSetup[i].GetConnection() != connNone) continue;
        int baud = 0;
        const int kind = ParseRemotePort(text, baud);
        if (!kind) continue;
        m_ComSetup[i].BaudRate = baud;
        // COM2: and COM3: get only the speed and a registry entry without a name, and no
        // connection. The other ports also take Remote's kind.
        if (i == 1 || i == 2) {
            Coms.AddPort(i + 1, L"", nullptr, nullptr);
        } else {
            Coms.AddPort(i + 1, ConnectionNames[kind], nullptr, nullptr);
            m_ComSetup[i].SetConnection(kind);
            ConnectionChanged(i);
        }
    }
    m_Lock.UnlockWrite();
}

void THalvet::ConnectionChanged(int index) {
    // Index 0 is skipped, so COM1: keeps the reservation made in ReserveFirstPort.
    if (index <= 0 || index >= HALVET_PORTS) return;
    // The old reservation is released first; a port whose new kind is None stays released.
    Coms.ReleasePort(index + 1);
    const int c = m_ComSetup[index].GetConnection();
    if (c <= connNone || c >= HALVET_CONNECTIONS) return;
    TDisplayMenu* setup = CreateSettingsMenu(index);
    TDisplayMenu* test = CreateTestMenu(index);
    HandMenusToRegistry();
    // As in ReserveFirstPort, the menus are deleted here only when the registry refuses them.
    if (!Coms.ReservePort(index + 1, ConnectionNames[c], setup, test)) {
        DeleteMenu(setup);
        DeleteMenu(test);
    }
}

// The purpose is matched by name against the connection names. A purpose that names no kind, or
// the kind the port already has, changes nothing.
void THalvet::HandleFixedPurpose(int index) {
    if (index < 0 || index >= HALVET_PORTS || !TComs::FixedInternalPorts()) return;
    const CString purpose = TComs::GetFixedPurpose(index + 1);
    if (purpose.IsEmpty()) return;
    for (int k = 0; k < HALVET_CONNECTIONS; ++k) {
        if (purpose.CompareNoCase(ConnectionNames[k]) != 0) continue;
        if (k != m_ComSetup[index].GetConnection()) {
            m_ComSetup[index].SetConnection(k);
            // The port is first added to the registry when it is absent.
            if (!Coms.IsPort(index + 1)) Coms.AddPort(index + 1, ConnectionNames[k], nullptr, nullptr);
            ConnectionChanged(index);
        }
        return;
    }
}

void THalvet::OnCommunicationsMenuExit() {
    bool restart = false, reschedule = false;
    for (TComSetup& s : m_ComSetup) {
        // These four are the line settings that BuildRemoteConfiguration sends to Remote, so any
        // change needs a restart. Rate changes alone only wake the alarm thread to work out its
        // wait again.
        if (s.BaudRate.IsModified() || s.CarrierDelay.IsModified() || s.ReplyDelay.IsModified() ||
            s.AckDelay.IsModified())
            restart = true;
        // The marks of the rates are taken here; Start takes the others.
        if (s.TxNormalRate.ClearModified() || s.TxAlarmRate.ClearModified()) reschedule = true;
    }
    const CString master = MasterID.AsCString();
    // The master ID is passed to BXP only when it differs.
    if (master.Compare(BXP.GetMasterID()) != 0) BXP.SetMasterID(master);
    if (restart)
        BackGroundRestart();
    else if (reschedule)
        SetEvent(m_hReschedule.get());
}

// ======================= the setup listing =======================

bool THalvet::WriteFormattedSetup(TFormattedFile& f, int port) {
    // A port out of range writes nothing and still reports success.
    if (port < 1 || port > HALVET_PORTS) return true;
    m_Lock.LockRead(INFINITE);
    f.SetPairWidth(30);
    f.SetColumnWidth(16);
    TComSetup& p = m_ComSetup[port - 1];
    const int c = p.GetConnection();
    CString line;
    // An unknown connection number prints as None.
    line.Format(L"COM%d: SETUP (%s)", port, ConnectionNames[c >= 0 && c < HALVET_CONNECTIONS ? c : 0]);
    f.WriteLine(line);
    auto pair = [&](LPCTSTR label, const TProperty& value) { f.WriteLinePair(label, value.AsCString()); };
    pair(L" BaudRate: ", p.BaudRate);
    pair(L" MasterID: ", MasterID);
    // COM1: has no Enabled line and no rate lines.
    if (port != 1) {
        f.WriteLinePair(L" Enabled: ", p.Enabled.AsInteger() != 0 ? L"Yes" : L"No");
        pair(L" TxNormalRate: ", p.TxNormalRate);
        pair(L" TxAlarmRate: ", p.TxAlarmRate);
    }
    pair(L" CarrierDelay: ", p.CarrierDelay);
    pair(L" ReplyDelay: ", p.ReplyDelay);
    pair(L" AckDelay: ", p.AckDelay);
    pair(L" NumRetries: ", p.NumRetries);
    pair(L" RetryDelay: ", p.RetryDelay);
    if (c == connModem || c == connVoice) {
        if (c == connVoice) {
            const int mode = p.AnswerMode.AsInteger();
            // A mode outside 0..2 prints empty.
            f.WriteLinePair(L" AnswerMode: ", mode >= 0 && mode < 3 ? AnswerModeNames[mode] : L"");
        }
        pair(L" RingToAnswer: ", p.RingToAnswer);
        for (int i = 0; i < 10; ++i) {
            if (p.PhoneNumber(i).AsCString().IsEmpty()) continue;
            CString label;
            label.Format(L" PhoneNumber%d: ", i + 1);
            pair(label, p.PhoneNumber(i));
        }
        pair(L" RedialDelay: ", p.RedialDelay);
        pair(L" NumRedials: ", p.NumRedials);
    }
    if (c == connVoice) {
        pair(L" Language: ", p.Language);
        // Each comma-separated step is numbered and printed through MaskSpeechStep. For example
        // "A,B" gives two lines, numbered 1 and 2; an empty message prints "   None".
        auto messages = [&](LPCTSTR label, const TProperty& msg) {
            f.WriteLine(label);
            const CString text = msg.AsCString();
            if (text.IsEmpty()) {
                f.WriteLine(L"   None");
                return;
            }
            int start = 0, n = 1;
            for (;;) {
                const int comma = text.Find(L',', start);
                const CString entry = comma < 0 ? text.Mid(start) : text.Mid(start, comma - start);
                CString item;
                item.Format(L"   %d. %s", n++, MaskSpeechStep(entry));
                f.WriteLine(item);
                if (comma < 0) break;
                start = comma + 1;
            }
        };
        messages(L" DialInMsg: ", p.DialInMsg);
        messages(L" DialOutMsg: ", p.DialOutMsg);
    }
    f.WriteLine(L"");
    m_Lock.UnlockRead();
    return true;
}

// ======================= alarms =======================

void THalvet::OnRaiseAlert(int) { SetEvent(m_hAlert.get()); }

void THalvet::OnClearAlert(int alert) {
    // Only clearing alert 0 resets the event; clearing a single port's alert leaves it signalled.
    if (alert == 0) ResetEvent(m_hAlert.get());
}

void THalvet::OnChangeAlarm() { SetEvent(m_hAlarmChanged.get()); }
// The alarm thread reads this flag when an alert wakes it.
void THalvet::OnEnableAlarm() { m_bAlarmsEnabled = true; }
void THalvet::OnDisableAlarm() { m_bAlarmsEnabled = false; }

// This variant takes no lock. It keeps the earliest self-timed time over all handlers and returns
// false when none has one.
bool THalvet::GetTimeOfNextAlarmInternal(TTime& next) {
    bool any = false;
    for (int i = 0; i < HALVET_PORTS; ++i) {
        THandlerRef h = GetHandler(i);
        TTime t;
        if (!h || !h->GetNextSelfTimed(t)) continue;
        if (!any || t < next) next = t;
        any = true;
    }
    return any;
}

bool THalvet::GetTimeOfNextAlarm(TTime& next) {
    m_Lock.LockRead(INFINITE);
    const bool any = GetTimeOfNextAlarmInternal(next);
    m_Lock.UnlockRead();
    return any;
}

DWORD THalvet::GetMSUntilAlarm() {
    TTime next;
    // 0xFFFFFFFF is INFINITE for WaitForMultipleObjects, so with no self-timed report pending the
    // thread waits only for events.
    if (!GetTimeOfNextAlarmInternal(next)) return 0xFFFFFFFF;
    return MSTil(next);
}

bool THalvet::SendAlert(int index) {
    THandlerRef h = GetHandler(index);
    if (!h) return false;
    const CString name = Coms.GetDisplayName(index + 1);
    Report.Status(L"BXP: Sending alarm to %s", name);
    const bool sent = h->SendAlarm();
    Report.Status(sent ? L"BXP: Alarm sent to %s" : L"BXP: Alarm failed to %s", name);
    return sent;
}

// Sends the port's self-timed report through SendSelfTimed.
bool THalvet::SendAlarm(int index) {
    THandlerRef h = GetHandler(index);
    if (!h) return false;
    const CString name = Coms.GetDisplayName(index + 1);
    Report.Status(L"BXP: Sending SelfTimed to %s", name);
    const bool sent = h->SendSelfTimed();
    Report.Status(sent ? L"BXP: SelfTimed sent to %s" : L"BXP: SelfTimed failed to %s", name);
    return sent;
}

DWORD THalvet::AlarmThread(LPVOID param) {
    THalvet* self = static_cast<THalvet*>(param);
    // The random generator is seeded from the low 32 bits of the clock's ticks.
    PlatformSrand(static_cast<unsigned>(TTime::GetCurrentTime().GetTicks() & 0xFFFFFFFF));
    Report.Debug(L"Entering BXP AlarmThread");
    while (self->ProcessEvents()) {
    }
    Report.Debug(L"Exiting BXP AlarmThread");
    return 0;
}

bool THalvet::ProcessEvents() {
    // The wait is worked out again on every pass, so waking for a reschedule or an alarm change
    // picks up new times.
    const DWORD wait = GetMSUntilAlarm();
    Report.Debug(L"BXP: Standby - mS until next selftimed: %d", static_cast<int>(wait));
    HANDLE handles[5] = {m_hStopped.get(), m_hAlert.get(), m_hAlarmChanged.get(), Engine.m_hExitEvent,
                         m_hReschedule.get()};
    // With FALSE, the lowest signalled index is returned, so a stop (0) wins over an alert (1)
    // when both are set.
    const DWORD r = WaitForMultipleObjects(5, handles, FALSE, wait);
    switch (r) {
        case WAIT_OBJECT_0:
        // A manager stop and an engine exit both end the thread.
        case WAIT_OBJECT_0 + 3:
            Report.Debug(L"BXP: Stopping");
            SetEvent(m_hAlarmThreadEnded.get());
            return false;
        case WAIT_OBJECT_0 + 1: {
            Report.Debug(L"BXP: Alarm Signaled");
            ResetEvent(m_hAlert.get());
            // With alarms disabled, the event is still consumed, but the BXP alerts stay raised.
            if (!m_bAlarmsEnabled) return true;
            Sleep(250);
            // One pass per kind: the first port that delivers clears every alert, so the ports
            // after it are not called.
            static const int passes[5] = {connBXP, connDirect, connRadio, connVoice, connModem};
            for (int kind : passes) {
                for (int i = 0; i < HALVET_PORTS; ++i) {
                    THandlerRef h = GetHandler(i);
                    if (!h || h->GetConnection() != kind) continue;
                    // Ports that are disabled or have no alert of their own are skipped.
                    if (m_ComSetup[i].Enabled.AsInteger() == 0 || !BXP.InAlert(i + 1)) continue;
                    SendAlert(i);
                    // The port's alert is cleared whether or not the call succeeded, so it is not
                    // called again until a new alert is raised.
                    if (BXP.InAlert(i + 1)) BXP.ClearAlert(i + 1);
                }
            }
            // Alert 0 is cleared only when no new alert arrived during the passes, since the event
            // was reset before them.
            if (BXP.InAlert(0) && !IsSet(m_hAlert.get())) BXP.ClearAlert(0);
            return true;
        }
        case WAIT_OBJECT_0 + 2:
            // Only a wake-up: the next pass works out the wait again.
            ResetEvent(m_hAlarmChanged.get());
            return true;
        case WAIT_OBJECT_0 + 4:
            Report.Debug(L"BXP: Rescheduling");
            ResetEvent(m_hReschedule.get());
            return true;
        case WAIT_TIMEOUT:
            // On timeout, every port whose self-timed report is due sends it.
            for (int i = 0; i < HALVET_PORTS; ++i) {
                THandlerRef h = GetHandler(i);
                if (h && h->IsSelfTimedDue()) SendAlarm(i);
            }
            return true;
        default:
            return true;
    }
}
