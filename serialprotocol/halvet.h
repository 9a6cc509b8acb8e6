// THalvet, the global Halvet: the manager of the station protocol BXP on the serial ports
// COM1: to COM9:. It keeps one TComSetup per port and, while it runs, one port handler per port
// that has a connection; tells the remote communications program how its ports are configured
// (SyncRemoteToComs) and adopts what that program already serves (SyncComsToRemote); registers
// the six connection kinds with the port registry; keeps the "Halvet" setup section and the
// master ID; and runs the alarm thread, which calls out alerts and self-timed data through the
// handlers.
//
// Locks: the run lock makes Start and Stop one at a time and alone change the handler table and
// the alarm thread; then the manager lock (a TRWLock: its writer may take it again), which guards
// the settings and is held only for moments, never while Remote is asked, a port is opened or a
// thread is waited for; then a handler's own locks. A handler is used through a reference (THandlerRef) taken
// from the table; Stop frees a handler only once the last reference has gone.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "base/services/displayevents.h"
#include "base/services/locks.h"
#include "bxpsupport/bxp.h"
#include "halvet_api.h"
#include "platform/kernel/handles.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/porthandler.h"
#include "setup/property.h"

class CXMLSetup;
class TDisplayMenu;
class TFormattedFile;

// The connection kinds: the value of a port's Connection and the kind number in the registry.
enum EHalvetConnection : int {
    connNone = 0,
    connDirect = 1,
    connRadio = 2,
    connModem = 3,
    connVoice = 4,
    connBXP = 5,
    connRS485 = 6,
};

inline constexpr int HALVET_PORTS = 9;
inline constexpr int HALVET_CONNECTIONS = 7;

extern HALVET_API const wchar_t* const ConnectionNames[HALVET_CONNECTIONS];
extern HALVET_API const wchar_t* const PortNames[HALVET_PORTS];
extern HALVET_API const wchar_t* const RemoteNames[HALVET_CONNECTIONS];
extern HALVET_API const wchar_t* const BaudRateNames[9];
extern HALVET_API const int BaudRateValues[9];
extern HALVET_API const wchar_t* const AnswerModeNames[3];
extern HALVET_API const wchar_t* const SpeechMacroNames[25];

using THandlerRef = std::shared_ptr<TPortHandler>;

class HALVET_API THalvet : public TAlarmMgr {
public:
    THalvet();
    ~THalvet() override;

    // ---- the main program ----
    // Registers the "Halvet" setup section.
    void OnAppInit();
    void OnAppExit();
    // The communications menu closed: a restart for changed line settings, a new schedule for
    // changed rates, and the master ID handed to BXP.
    void OnCommunicationsMenuExit();
    // The port's block of the setup listing (port from 1).
    bool WriteFormattedSetup(TFormattedFile& f, int port);

    // ---- the setup section ----
    CString GetSetupTag() const { return L"Halvet"; }
    bool InitSetup();
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);

    // ---- running ----
    void Start();
    void Stop();
    void Restart();
    bool IsStopped();
    // The same on a thread of their own; they return at once.
    void BackGroundStart();
    void BackGroundStop();
    void BackGroundRestart();
    // Waits until no background start, stop or restart runs; false when ms ran out.
    bool WaitBackground(DWORD ms);

    // ---- the port registry's callbacks (port from 1) ----
    EDisplayEvents Register(int port, int kind);
    EDisplayEvents UnRegister(int port, int kind, bool deferred);
    CString GetShortStatus(int port);
    CString GetLongStatus(int port);
    static CString FormatTime(TTime t, CString label);

    // ---- ports (index from 0) ----
    void SyncComsToRemote();
    void SyncRemoteToComs();
    // The text SyncRemoteToComs sends.
    CString BuildRemoteConfiguration();
    // The connection kind and line speed of one entry of the remote program's port list
    // ("RADIO3:9600"); 0 when the entry names no kind or no speed.
    static int ParseRemotePort(const CString& text, int& baud);
    void ConnectionChanged(int index);
    void HandleFixedPurpose(int index);
    bool GetEnabled(int index);
    TComSetup& GetComSetup(int index) { return m_ComSetup[index < 0 || index >= HALVET_PORTS ? 0 : index]; }
    // A reference to the port's handler, or null; the handler stays alive while it is held.
    THandlerRef GetHandler(int index);

    // ---- alarms ----
    void OnRaiseAlert(int alert) override;
    void OnClearAlert(int alert) override;
    void OnChangeAlarm() override;
    void OnEnableAlarm() override;
    void OnDisableAlarm() override;
    bool AlarmsEnabled() const { return m_bAlarmsEnabled; }
    bool GetTimeOfNextAlarm(TTime& next);
    bool IsAlarmThreadRunning();

    // ---- settings of the whole library ----
    CString GetDefaultLanguage();
    void SetDefaultLanguage(const CString& language);
    HANDLE GetStoppedEvent() const { return m_hStopped.get(); }
    bool IsAppExiting();

    void LockWrite() { m_Lock.LockWrite(INFINITE); }
    void UnlockWrite() { m_Lock.UnlockWrite(); }
    void LockRead() { m_Lock.LockRead(INFINITE); }
    void UnlockRead() { m_Lock.UnlockRead(); }

    TProperty MasterID;

protected:
    bool ProcessEvents();
    bool SendAlert(int index);
    bool SendAlarm(int index);
    DWORD GetMSUntilAlarm();
    bool GetTimeOfNextAlarmInternal(TTime& next);

private:
    static DWORD AlarmThread(LPVOID param);
    static DWORD BackgroundThread(LPVOID param);
    void RunInBackground(int what);
    // Makes the port's handler of the kind (the slot holds none).
    void CreateHandler(int index, int connection);
    // Takes the handler out of its slot and waits until the last reference has gone.
    void DeleteHandler(int index);
    // The port's settings menu and test menu for the registry.
    TDisplayMenu* CreateSettingsMenu(int index);
    TDisplayMenu* CreateTestMenu(int index);
    void ClearModifiedMarks();
    void ReserveFirstPort();
    // Setup reading: one element's attribute lines.
    void ReadElement(CXMLSetup& xml, TPropertyList* list, int portIndex);

    CString m_strDefaultLanguage;
    std::mutex m_LanguageLock;
    TPropertyList m_Settings;
    platform::UniqueHandle m_hStopped;
    platform::UniqueHandle m_hAlarmThreadEnded;
    platform::UniqueHandle m_hReschedule;
    platform::UniqueHandle m_hAlert;
    platform::UniqueHandle m_hAlarmChanged;
    TComSetup m_ComSetup[HALVET_PORTS];
    // The handler table; m_TableLock guards the slots for the moment of a copy.
    THandlerRef m_Handlers[HALVET_PORTS];
    platform::UniqueHandle m_hHandlerGone[HALVET_PORTS];
    std::mutex m_TableLock;
    std::atomic<bool> m_bAlarmsEnabled{true};
    TRWLock m_Lock;
    // Start and Stop, one at a time; taken before m_Lock. A platform mutex: its waits are
    // the platform's.
    TSemaphore m_RunLock;
    platform::UniqueHandle m_hAlarmThread;
    // Background starts and stops under way, and the event set while there are none.
    std::mutex m_BackgroundLock;
    int m_nBackground = 0;
    platform::UniqueHandle m_hBackgroundIdle;
};

extern HALVET_API THalvet Halvet;

HALVET_API LPCTSTR GetHalvetPath();
HALVET_API LPCTSTR GetHalvetVersion();
