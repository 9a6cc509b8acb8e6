// TCorvaneMgr and the global CorvaneMgr: the station's satellite transmitters, one per com port.
// It registers the setup section "CorvaneMgr" and the device kind "CORVANE" with the com port
// registry, makes a transmitter with its two menus when a port is given the kind, the setup
// names one, or the board fixes COM2 or COM3 to it, and stops every transmitter at exit.
//
// The list lock guards the list; readers are the status callbacks, the setup writer and the
// exported functions (which a Basic formatter on a messenger thread may call). So a transmitter
// is taken out of the list under the write lock and waited for only after the lock is released:
// no thread is waited for while the list is held for writing.
//
// The exported C functions act on the selected transmitter (SelectCorvane); the library's path
// and version are here too, for the main program's module table.
#pragma once
#include <atomic>
#include <vector>

#include "base/services/displayevents.h"
#include "base/services/locks.h"
#include "corvane_api.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"
#include "satellite/corvane.h"
#include "setup/property.h"

class CXMLSetup;
class TDisplayMenu;

class CORVANE_API TCorvaneMgr {
public:
    // How long the exit waits for the transmitters to stop.
    static constexpr DWORD kExitWait = 60000;
    static constexpr DWORD kExitPoll = 250;

    TCorvaneMgr();
    // Deletes the transmitters left in the list.
    virtual ~TCorvaneMgr();
    TCorvaneMgr(const TCorvaneMgr&) = delete;
    TCorvaneMgr& operator=(const TCorvaneMgr&) = delete;

    CString GetSetupTag() const { return L"CorvaneMgr"; }

    // Registers the setup section and the device kind 42 "CORVANE".
    void OnAppInit();
    // Every transmitter told to stop and given up to kExitWait to be Stopped (one that is not is
    // reported), then the device kind removed.
    void OnAppExit();

    // ---- the port registry's callbacks: SET on success, CANCEL on failure ----
    EDisplayEvents Register(int port);
    EDisplayEvents UnRegister(int port);
    // "Port not found" for a port without a transmitter.
    CString GetShortStatus(int port);
    CString GetLongStatus(int port);

    // A transmitter set up by the station with an enabled messenger.
    bool CorvaneTxEnabled();

    // ---- the setup section ----
    bool InitSetup();
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);
    void AfterReadSetup();
    void BeforeWriteSetup();

    // The base library's six-bit encoder and rounding, for the satellite formatters.
    static void ConvertTo6BitBinary(double value, int characters, int rightDigits, bool isSigned, char* out);
    static double Round(double value, int rightDigits);

    // The platform ID every "Send to Brenik" starts with: eight hexadecimal digits.
    TProperty TestPlatformID;

    // ---- the list, for readers outside: under LockRead ----
    void LockRead() { m_Lock.LockRead(INFINITE); }
    void UnlockRead() { m_Lock.UnlockRead(); }
    int GetCount() const { return static_cast<int>(m_Transmitters.size()); }
    TCorvane* GetAt(int index) const;
    // The first transmitter whose Port is the port.
    TCorvane* Find(int port) const;
    int IndexOf(int port) const;

private:
    // A transmitter with its menus and its port reserved; null (nothing left behind) when refused.
    static TCorvane* CreateReserved(int port);
    void Append(TCorvane* transmitter);
    // Stops, releases and deletes transmitters already out of the list (no lock held).
    static void Retire(const std::vector<TCorvane*>& retired);

    std::vector<TCorvane*> m_Transmitters;
    mutable TRWLock m_Lock;
};

extern CORVANE_API TCorvaneMgr CorvaneMgr;
// The index of the transmitter the exported functions act on.
extern CORVANE_API std::atomic<int> g_iSelectedCorvane;

extern "C" {
CORVANE_API LPCTSTR GetCorvanePath();
CORVANE_API LPCTSTR GetCorvaneVersion();
CORVANE_API int SelectCorvane(int port);
CORVANE_API int CorvaneTxEnabled();
// The status text into *text.
CORVANE_API int GetCorvaneStatus(CString* text);
CORVANE_API TSelfTimedMsgr::TFormatHook SetBasicHook(TSelfTimedMsgr::TFormatHook selfTimed,
                                                     TRandomMsgr::TFormatHook random);
CORVANE_API int SignalStart();
CORVANE_API int SignalStop();
CORVANE_API int WaitForStop();
CORVANE_API LPCTSTR GetCorvaneID();
CORVANE_API int SetCorvaneID(LPCTSTR id);
CORVANE_API int IsSelfTimedEnabled();
CORVANE_API int EnableSelfTimed(int enable);
CORVANE_API int GetSTTxTime();
CORVANE_API int SetSTTxTime(int seconds);
CORVANE_API int GetSTTxInterval();
CORVANE_API int SetSTTxInterval(int seconds);
CORVANE_API int GetSTChannel();
CORVANE_API int SetSTChannel(int channel);
CORVANE_API int GetSTType();
CORVANE_API int SetSTType(unsigned index);
CORVANE_API int IsRandomEnabled();
CORVANE_API int EnableRandom(int enable);
CORVANE_API int GetRTNormalRate();
CORVANE_API int SetRTNormalRate(int seconds);
CORVANE_API int GetRTAlarmRate();
CORVANE_API int SetRTAlarmRate(int seconds);
CORVANE_API int GetRTChannel();
CORVANE_API int SetRTChannel(int channel);
CORVANE_API int GetRTType();
CORVANE_API int SetRTType(unsigned index);
}
