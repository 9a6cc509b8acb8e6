// TComsDeviceMgr: the manager of one kind of com-port device (the cellular, Iridium and ALERT
// managers are one each). It owns the kind's devices, at most one per com port, and ties them to
// the setup file (the kind's section, one element per device) and to the com port registry (the
// device kind: a port given the kind gets a device with its setup and diagnostic menus, which the
// registry owns from then on; a port taken away loses it). Default devices arise on COM2 and
// COM3 when the board fixes those ports to the kind.
//
// What differs between the kinds is the table TDeviceMgrValues and the kind's own operations:
// how a device and its two menus are made, and what a device whose element is read again is told.
// The registry itself is reached through the derived manager, whose library links it.
//
// Locks: one reader/writer lock over the list, taken without time-out. Waits for device threads
// happen under it (UnRegister, InitSetup, StopDevices), so a device thread never takes it.
#pragma once
#include <vector>

#include "base/services/displayevents.h"
#include "base/services/locks.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"
#include "telemetry/comsdevice.h"
#include "telemetry_api.h"

class CXMLSetup;
class TDisplayMenu;

// The texts and numbers of one kind.
struct TDeviceMgrValues {
    LPCTSTR kind;               // the device kind in the port registry ("GPRS")
    int userValue;              // handed to the registry and back, not used
    bool directHandOver;        // the registry's direct hand-over flag
    LPCTSTR sectionTag;         // the setup section ("GPRSMgr")
    LPCTSTR prefix;             // a device element's name begins with it, exact case ("GPRS")
    int minTagLength;           // and is at least this long
    LPCTSTR unregisterMissing;  // debug line: a port without a device is unregistered
    LPCTSTR defaultFailed;      // warning: a default device (%d: 2 or 3) could not be made
    LPCTSTR createFailed;       // warning: an element's device (%d: its port) could not be made
    LPCTSTR unexpectedTag;      // debug line: an element that names no device (%s: its name)
    DWORD exitWaitMs;           // the wait for each device at application exit
    DWORD unregisterWaitMs;     // the wait for the device of a port taken away
};

class TELEMETRY_API TComsDeviceMgr {
public:
    explicit TComsDeviceMgr(const TDeviceMgrValues& values);
    // Deletes the devices left in the list; one whose thread still runs is reported and left
    // to the end of the process (it must not be freed under its thread).
    virtual ~TComsDeviceMgr();
    TComsDeviceMgr(const TComsDeviceMgr&) = delete;
    TComsDeviceMgr& operator=(const TComsDeviceMgr&) = delete;

    CString GetSetupTag() const { return m_values.sectionTag; }
    const TDeviceMgrValues& GetValues() const { return m_values; }

    // ---- the port registry's callbacks: SET on success, CANCEL on failure ----
    // A new device on the port, its port reserved with its menus, started.
    EDisplayEvents Register(int port);
    // The port's device stopped, its port released, deleted. A device that does not stop within
    // the kind's wait stays (reported), and the answer is CANCEL.
    EDisplayEvents UnRegister(int port);
    // "Port not found" for a port without a device.
    CString GetShortStatus(int port);
    CString GetLongStatus(int port);

    // ---- the setup section ----
    // Every device stopped and deleted, then the default devices of the fixed ports.
    bool InitSetup();
    // The section's elements (its start tag has been read): a device element configures the
    // port's device, or makes one. Never fails.
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);
    void AfterReadSetup();
    void BeforeWriteSetup();

    // Application exit: every device told to stop, then given the kind's wait to end (one that
    // does not is reported). The devices stay in the list.
    void StopDevices();

    // The list, for readers outside (the setup listing): under LockRead.
    void LockRead() { m_lock.LockRead(INFINITE); }
    void UnlockRead() { m_lock.UnlockRead(); }
    int GetCount() const { return static_cast<int>(m_devices.size()); }
    TComsDevice* GetAt(int index) const;
    // The first device whose Port is the port; under a lock of the list.
    TComsDevice* Find(int port) const;

protected:
    // ---- the kind's own operations ----
    // A device on the port with default settings and its tags (not started); null when none.
    virtual TComsDevice* CreateDevice(int port) = 0;
    // Until the kind's own menus are in: titled menus with their end line only, the setup menu
    // titled with the device's full name, the diagnostic menu with it and " Test".
    virtual TDisplayMenu* CreateSetupMenu(TComsDevice& device);
    virtual TDisplayMenu* CreateDiagnosticMenu(TComsDevice& device);
    // A device read its element again: tell it (under the list's read lock).
    virtual void OnReadAgain(TComsDevice& device) = 0;

    // ---- the port registry ----
    virtual bool ReservePort(int port, TDisplayMenu* setup, TDisplayMenu* diagnostics) = 0;
    virtual void ReleasePort(int port) = 0;
    virtual void SetReadyState(int port) = 0;
    virtual bool FixedInternalPorts() = 0;
    virtual CString GetFixedPurpose(int port) = 0;

    // How the registry runs and deletes the menus it is handed (TComs::SetMenuCalls).
    static EDisplayEvents RunMenu(TDisplayMenu* menu);
    static void DeleteMenu(TDisplayMenu* menu);

private:
    // A device with its menus and its port reserved; null (nothing left behind) when refused.
    TComsDevice* CreateReserved(int port);
    void Append(TComsDevice* device);
    // Deletes a device whose thread has ended; reports and keeps one whose thread still runs.
    void Free(TComsDevice* device);

    const TDeviceMgrValues m_values;
    std::vector<TComsDevice*> m_devices;
    mutable TRWLock m_lock;
};
