// Multiplexers: several sensors on one analog channel. The station drives a mux with two output
// lines of a digital I/O module, an enable line and a clock line. Switching the enable line on
// puts the mux on channel 0 (no channel); every clock pulse moves it up one channel; the only
// way down is to switch it off and on again and clock up from 0.
//
// An input asks its mux for its channel before it reads (SelectChannel) and gives it back
// afterwards (ReleaseChannel). Schedules run on threads of their own, so requests for several
// channels of one mux meet: they queue in the request list, and whoever holds the mux mutex
// owns the mux and its channel. The next channel served is the oldest request, unless younger
// ones lie between the current channel and it; those go first, lowest first, on the way up.
// A request that is not served yet sleeps until the mux changes hands; it does not spin.
//
// Locks, per mux: the mux mutex (re-entrant for its holder; held from a true SelectChannel to
// ReleaseChannel, in test mode, and briefly by SetProperty after the setup write lock), and the
// request list lock, held only while the list is read or changed.
//
// muxMgr holds every mux of the station, names new ones, finds them by name, keeps them in the
// element "Muxes" of the engine's section and carries the property provider "MUX".
#pragma once
#include <atomic>
#include <vector>

#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "engine_api.h"
#include "platform/kernel/types.h"
#include "setup/property.h"
#include "setup/propertypaths.h"

class CXMLSetup;
class DigitalIO;

class ENGINE_API TMux : public TPropertyContainer {
public:
    // Defaults, named by muxMgr.SuggestNameForNewMux; not yet in the list.
    TMux();
    // A name of "None" is replaced by the suggested name, which the caller's text receives too.
    TMux(CString& name, int module, int enableChannel, int clockChannel);
    ~TMux() override;

    CString GetSetupTag() override { return L"Mux"; }
    CString GetName() const { return m_Name.AsCString(); }
    TTime GetLastChannelTime();

    // Both lines low and sent; the mux is off on channel 0 afterwards whatever the outcome.
    bool Initialize();
    // Queues the request and waits, without a time-out, for its turn; true with the mux on the
    // channel and the caller holding the mux mutex. False when clocking failed or the wait for
    // the mutex failed (the caller then holds nothing).
    bool SelectChannel(int channel);
    // Gives the mux up; it is switched off unless a request waits (or test mode holds it).
    bool ReleaseChannel(int channel);
    // Manual selection: the caller holds the mux until ExitTestMode, and its own selections go
    // to any channel at once.
    bool EnterTestMode(DWORD timeoutMs);
    void ExitTestMode();
    bool Lock(DWORD timeoutMs);
    bool Unlock();

    // Name is rejected (12); otherwise the setup write lock and the mux mutex, each within
    // 2000 ms (7, 8), and a change of the module or a line sets the lines up again.
    ESetupPropertyError SetProperty(TProperty& property, const TValue& value);

    // State, for menus and tests.
    bool IsEnabled() const { return m_bEnabled.load(); }
    int GetCurrentChannel() const { return m_nCurrentChannel.load(); }
    bool IsInTestMode() const { return m_bTestMode.load(); }
    int GetPendingRequestCount();

    TProperty m_Name;
    TProperty m_DIOModule;
    TProperty m_EnableChannel;
    TProperty m_ClockChannel;
    TProperty m_SettlingTimeMS;
    TProperty m_ClockTimeMS;

protected:
    bool ClockChannel(int channel);
    // True when the line went as asked (on: also when the mux was on already).
    bool Enable(bool on, int delayMs);
    void PostChannelRequest(int channel);
    void RemoveChannelRequest(int channel);
    CString GetChannelRequests();
    int GetNextChannel();

private:
    void AddProperties(const CString& name, int module, int enableChannel, int clockChannel);
    // The module of DIOModule, or null with a warning.
    DigitalIO* GetModule();
    // One line to a level and sent; false when the module is missing or the send failed.
    bool SetLine(DigitalIO* dio, int line, bool high);
    // The turn of a waiting request: a sleep until the mux changes hands after the moment
    // `seen` was read.
    unsigned long WaitGeneration();
    void WaitForTurn(unsigned long seen);
    void WakeWaiters();

    TSemaphore m_semMux;
    std::atomic<bool> m_bEnabled{false};
    std::atomic<int> m_nCurrentChannel{0};
    std::atomic<int64_t> m_tmLastChannel{0};  // the time's count; read by menus without the mux
    TCriticalSection m_csRequests;
    std::vector<int> m_Requests;         // oldest first
    std::vector<HANDLE> m_Waiters;       // events of requests waiting for their turn
    unsigned long m_nGeneration = 0;     // counts the changes of hands
    std::atomic<bool> m_bTestMode{false};
};

// The provider of the paths "MUX<letters>.<property>": the mux named "Mux" and the letters in
// capitals.
class ENGINE_API TMuxPropertyProvider : public TSetupPropertyProvider {
public:
    TMuxPropertyProvider() : TSetupPropertyProvider(L"MUX") {}
    ESetupPropertyError Get(CString index, CString rest, TValue& value) override;
    ESetupPropertyError Set(CString index, CString rest, TValue& value) override;
    ESetupPropertyError Show(CString index, CString rest, TStringArray& names, TStringArray& values) override;
};

class ENGINE_API TMuxMgr {
public:
    TMuxMgr();
    ~TMuxMgr();
    TMuxMgr(const TMuxMgr&) = delete;
    TMuxMgr& operator=(const TMuxMgr&) = delete;

    int GetCount() const { return static_cast<int>(m_Muxes.size()); }
    TMux* GetAt(int index) const;
    // Sets the mux's lines up and takes it into the list, which owns it from then on.
    void Add(TMux* mux);
    // "None" gives null; otherwise the first mux of that name, case and all.
    TMux* GetMuxByName(const CString& name) const;
    // Appends the names in list order.
    void GetListOfMuxNames(TStringArray& names) const;
    // "MuxA" to "MuxZ", the first that no mux has (without regard to case); "MuxZ" when all are.
    CString SuggestNameForNewMux() const;

    bool InitSetup();
    // After the "Muxes" start tag: one mux per child element.
    bool ReadSetup(CXMLSetup& xml);
    // Only the muxes that some input uses are written.
    bool WriteSetup(CXMLSetup& xml);

    // One more than the highest channel the inputs on that mux use; 1 when none does.
    static int FindNextFreeChannel(const CString& muxName);

    // The mux last chosen for an input, offered for the next one (the setup menus keep it).
    CString m_strLastMux;
    std::vector<TMux*> m_Muxes;  // owned
    TMuxPropertyProvider m_PropertyProvider;

private:
    void DeleteAll();
};

extern ENGINE_API TMuxMgr muxMgr;
