// CIOModList (global IOModList): the station's list of I/O modules on the I2C bus.
//
// After the bus manager has given the modules their addresses, the list asks each for its
// type, creates a CIOMod with the right driver (analog, digital, display), names it by kind and
// module number (AIO1, DIO2, DSP1), writes new firmware into it when an image waits on the
// flash disk, and keeps watching for modules that announce themselves later: a module that
// comes back after a reset is known by its serial number and brought back to the state the
// system expects; a new one is added. Each digital module has an event thread that passes its
// alarm and overspeed events to the handlers registered for its lines.
//
// Modules are never removed while the station runs, so a driver got from the list stays valid
// until OnAppExit. Lock order: the list lock, then a module's lock (through its driver).
#pragma once
#include <set>
#include <string>
#include <vector>

#include "i2c_api.h"
#include "base/services/locks.h"
#include "buses/i2c/analogio.h"
#include "buses/i2c/digitalio.h"
#include "buses/i2c/displayio.h"
#include "buses/i2c/i2cmgr.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

enum CIODeviceType : int { IODEVICE_ANALOG = 0, IODEVICE_DIGITAL = 1, IODEVICE_DISPLAY = 2 };

// events: 1 alarm, 2 overspeed (both may be set); moduleTime: the module's 32,768 Hz clock.
typedef void (*I2CEVENTCALLBACK)(unsigned char events, unsigned int moduleTime, void* user);

// One user's interest in the events of one digital line. The owner keeps it alive until it has
// cleared it from its module.
class I2CEVENTHANDLER {
public:
    I2CEVENTHANDLER(const CDigitalChannel& line, void* user, I2CEVENTCALLBACK callback)
        : m_Line(line), m_pUser(user), m_pCallback(callback) {}
    virtual ~I2CEVENTHANDLER() = default;

    CDigitalChannel m_Line;
    void* m_pUser;
    I2CEVENTCALLBACK m_pCallback;
};

// Queues a copy of every event message (opcode 144) of one module.
class I2C_API I2CEVENTDEVICE : public I2CDEVICE {
public:
    void Notify(const I2CMSG& msg) override;
    I2CMSGQUEUE m_Queue;
};

// The listener on address 254: the announcements the bus manager has answered, by the address
// it gave (already in the announcement's From).
class I2C_API NEWI2CDEVICE : public I2CDEVICE {
public:
    NEWI2CDEVICE();
    ~NEWI2CDEVICE() override;
    NEWI2CDEVICE(const NEWI2CDEVICE&) = delete;
    NEWI2CDEVICE& operator=(const NEWI2CDEVICE&) = delete;
    void Notify(const I2CMSG& msg) override;

    // Answers whether the address's flag was set, and clears it.
    bool TakeFlag(unsigned char address);
    void ClearFlags();

    HANDLE m_hEvent;  // auto reset
    bool m_bNew[I2CMGR::SLOTS];
    TCriticalSection m_Lock;
};

class I2C_API CIOMod {
public:
    CIOMod(unsigned char address, CIODeviceType type);
    virtual ~CIOMod();
    CIOMod(const CIOMod&) = delete;
    CIOMod& operator=(const CIOMod&) = delete;

    // Digital: the event thread and the event listener; analog: the calibration read again.
    void Start();
    // Ends the event thread and stops listening, then the driver's OnStop.
    void Stop();

    void SetEventHandler(I2CEVENTHANDLER& handler);
    void ClearEventHandler(I2CEVENTHANDLER& handler);
    // Passes an event message to the handlers of the lines it names (the event thread).
    void CallEventHandlers(const I2CMSG& msg);

    // Writes the module number into the module; true when the module took it.
    bool ChangeModuleNumber(unsigned char number);

    CIODeviceType GetDeviceType() const { return m_Type; }
    void SetDeviceType(CIODeviceType type) { m_Type = type; }
    unsigned char GetAddress() const { return m_Address; }
    int GetModuleNumber() const { return m_nModuleNumber; }
    CString GetSerialNo() const { return CString(m_SerialNo); }
    CString GetTypeString() const { return m_TypeText; }
    CString GetDescription() const;
    IODevice* GetDriver() const { return m_pDriver; }
    AnalogIO* GetAnalogPtr() const;
    DigitalIO* GetDigitalPtr() const;
    DisplayIO* GetDisplayPtr() const;

private:
    friend class CIOModList;
    static DWORD EventThreadProc(LPVOID self);
    void EventThread();

    I2CEVENTDEVICE m_EventDevice;
    HANDLE m_hStopEvent;     // manual reset
    HANDLE m_hThreadStopped; // manual reset, set while the event thread does not run
    CIODeviceType m_Type;
    unsigned char m_Address;
    wchar_t m_SerialNo[8];
    int32_t m_nModuleNumber;
    CString m_TypeText;
    IODevice* m_pDriver;
    TCriticalSection m_HandlerLock;
    std::vector<I2CEVENTHANDLER*> m_Handlers;
    bool m_bListening = false;
};

class I2C_API CIOModList {
public:
    static constexpr int MAX_MODULES = 20;
    static constexpr int ANALOG_CHANNELS = 16;
    static constexpr int DIGITAL_LINES = 8;

    CIOModList();
    ~CIOModList();
    CIOModList(const CIOModList&) = delete;
    CIOModList& operator=(const CIOModList&) = delete;

    // Lists the modules the bus manager has addressed and starts watching for more.
    void OnAppInit();
    // Stops every module and the watching, then frees the modules.
    void OnAppExit();
    // Brings the list up to date with the bus: every module (all) or those announced since.
    void UpdateList(bool all);

    int GetSize();
    CIOMod& GetAt(int index);
    void LockList() { m_ListLock.Lock(); }
    void UnlockList() { m_ListLock.Unlock(); }

    CIOMod* GetIOMod(CIODeviceType type, int number);
    AnalogIO* GetAnalogIO(int number);
    DigitalIO* GetDigitalIO(int number);
    DisplayIO* GetDisplayIO(int number);
    int GetAnalogCount();
    int GetDigitalCount();
    // A Basic program ended: every module's Basic run request goes.
    void StopRequestBasic();

    // "AIO3", "DIO1", "DSP1"; "AIO?" for number 0.
    static CString GetDescription(CIODeviceType type, int number);
    // "AIO3 Ch: 5"; "Unassigned" (false) for number or channel 0.
    static bool GetIOAddrAsString(CIODeviceType type, int number, int channel, CString& text);

    // Writes the module's firmware image ("\Flash Disk\AIO.ROM", "DIO.ROM", "LCD.ROM") into it
    // when one waits. The image goes only after the module restarted and answered its type; a
    // module that failed is not tried again before the next OnAppInit.
    void TryUpgrade(unsigned char address, const wchar_t* typeText);

    // Channels counted in use by the setup: analog modules 1-20, channels 1-16; digital modules
    // 1-20, lines 1-8. Other arguments are ignored.
    bool IsChannelInUse(CIODeviceType type, int number, int channel);
    void SetChannelInUse(CIODeviceType type, int number, int channel);
    void ClearChannelInUse(CIODeviceType type, int number, int channel);
    void ClearAllChannelsInUse();
    // The first free channel of all modules, which is then counted in use and the caller's old
    // one released; nothing changes when none is free.
    void FindChannel(CIODeviceType type, int& number, int& channel);
    // One entry per channel of the module: "%d *" when taken by another (or excluded), "%d"
    // when free; the first free one becomes current when current is 0.
    void SetAnalogInputList(TStringArray& list, int unused, int number, int currentNumber, int& current,
                            int exclude1, int exclude2);
    void SetDigitalInputList(TStringArray& list, int unused, int number, int currentNumber, int& current,
                             int exclude1, int exclude2);

    // Every module numbered 1-20, every channel in use on a module that exists, no two modules of
    // one kind and number. The findings are reported.
    bool ValidateConfig();

private:
    static DWORD UpdateThreadProc(LPVOID self);
    void UpdateThread();
    void Reconnect(CIOMod& mod, int number);
    void Add(unsigned char address, const CString& serial, int number);
    unsigned char* Counts(CIODeviceType type, int number, int channel);
    void SetInputList(CIODeviceType type, int channels, TStringArray& list, int number, int currentNumber,
                      int& current, int exclude1, int exclude2);

    NEWI2CDEVICE m_NewDevice;
    HANDLE m_hStopEvent;        // manual reset
    HANDLE m_hUpdateStopped;    // manual reset, set while the update thread does not run
    int m_nDigital;
    int m_nAnalog;
    int m_nDisplay;
    unsigned char m_AnalogInUse[MAX_MODULES][ANALOG_CHANNELS];
    unsigned char m_DigitalInUse[MAX_MODULES][DIGITAL_LINES];
    TCriticalSection m_ListLock;
    std::vector<CIOMod*> m_Modules;
    bool m_bListening = false;
    // Serial numbers of the modules whose upgrade failed since OnAppInit.
    std::set<std::wstring> m_UpgradeFailed;
};

extern I2C_API CIOModList IOModList;
