/*
 * Keeps the station's list of I2C I/O modules and the threads that watch them. OnAppInit listens
 * on the new-device address, runs a full UpdateList and then a flagged one, and starts an update
 * thread; on each announcement that thread waits for the module to settle and runs UpdateList
 * again. UpdateList matches each bus address to a known module by serial number, then either
 * reconnects it or adds a new CIOMod, offering a firmware upgrade on the way. Each digital CIOMod
 * runs its own event thread that drains its alarm queue into the handlers registered for its
 * lines. OnAppExit, which the destructor also reaches while the update thread runs, stops the
 * threads before freeing the modules; the list lock guards the module vector, the counters and the
 * channel-use tables.
 */
#include "buses/i2c/iomodlist.h"

#include <algorithm>
#include <cwctype>
#include <memory>

#include "base/services/paths.h"
#include "base/services/report.h"
#include "platform/text/errors.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/kernel/sync.h"

namespace {

constexpr DWORD kSettleMs = 5000;          // an announcing module settles, the bus manager answers it
constexpr DWORD kRestartMs = 1000;         // a module restarts out of its loader
constexpr size_t kMaxImage = 128 * 1024;   // what the loader's 16-bit word addresses reach

// Upper-cased first character of a type text, 0 for null or empty; "ERROR", the text left when
// reading the type fails, yields 'E', which no type switch in this file accepts.
int TypeChar(const wchar_t* typeText) { return typeText && typeText[0] ? std::towupper(typeText[0]) : 0; }

}  // namespace

// ---- listeners ----

void I2CEVENTDEVICE::Notify(const I2CMSG& msg) {
    // Only alarm messages are queued; the module's event thread is woken through the queue's event
    // and pops them.
    if (msg.OpCode == DIO_OP_ALARM) m_Queue.Push(msg);
}

// The auto-reset event wakes the update thread once per burst of announcements, while the
// per-address flags record which addresses announced.
NEWI2CDEVICE::NEWI2CDEVICE() : m_hEvent(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {
    std::fill(std::begin(m_bNew), std::end(m_bNew), false);
}

NEWI2CDEVICE::~NEWI2CDEVICE() { CloseHandle(m_hEvent); }

void NEWI2CDEVICE::Notify(const I2CMSG& msg) {
    Report.Debug(L"NEWI2CDEVICE::Notify: New device notification received.");
    {
        TCriticalLock lock(m_Lock);
        // Flags are indexed by address / 2, so addresses 6 and 7 share flag 3; TakeFlag uses the
        // same index.
        m_bNew[msg.From / 2] = true;
    }
    // Set after the flag is stored, so a woken update thread always finds the flag in place.
    SetEvent(m_hEvent);
}

bool NEWI2CDEVICE::TakeFlag(unsigned char address) {
    TCriticalLock lock(m_Lock);
    // Read and clear happen under one lock, so an announcement arriving in between can't be
    // cleared unseen.
    const bool was = m_bNew[address / 2];
    m_bNew[address / 2] = false;
    return was;
}

void NEWI2CDEVICE::ClearFlags() {
    TCriticalLock lock(m_Lock);
    std::fill(std::begin(m_bNew), std::end(m_bNew), false);
}

// ---- one module ----

CIOMod::CIOMod(unsigned char address, CIODeviceType type)
    : m_hStopEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_hThreadStopped(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      m_Type(type),
      m_Address(address),
      m_nModuleNumber(0),
      m_TypeText(L"Error getting type"),
      m_pDriver(nullptr) {
    m_SerialNo[0] = 0;
    // Any other type leaves m_pDriver null, which ChangeModuleNumber and Stop check for.
    switch (type) {
    case IODEVICE_ANALOG: m_pDriver = new AnalogIO(address, I2C_NEW_DEVICE_ADDRESS); break;
    case IODEVICE_DIGITAL: m_pDriver = new DigitalIO(address, I2C_NEW_DEVICE_ADDRESS); break;
    case IODEVICE_DISPLAY: m_pDriver = new DisplayIO(address, I2C_NEW_DEVICE_ADDRESS); break;
    }
}

CIOMod::~CIOMod() {
    // For analog and display modules the stopped event stays set and nothing listens, so the
    // destructor skips Stop for them.
    if (WaitForSingleObject(m_hThreadStopped, 0) != WAIT_OBJECT_0 || m_bListening) Stop();
    delete m_pDriver;
    CloseHandle(m_hStopEvent);
    CloseHandle(m_hThreadStopped);
}

void CIOMod::Start() {
    if (m_Type == IODEVICE_ANALOG) {
        GetAnalogPtr()->InitCalInfo();
    } else if (m_Type == IODEVICE_DIGITAL) {
        // Both events are reset before the thread exists, so Stop can't see a stale stop request
        // or a stale stopped state.
        ResetEvent(m_hStopEvent);
        ResetEvent(m_hThreadStopped);
        const HANDLE h = CreateThread(nullptr, 0, &CIOMod::EventThreadProc, this, 0, nullptr);
        if (h) CloseHandle(h);
        else SetEvent(m_hThreadStopped);
        // Listening starts only after the thread exists, so a queued alarm already has a consumer.
        i2cMgr.Listen(m_EventDevice, m_Address);
        m_bListening = true;
    }
}

void CIOMod::Stop() {
    // The stop event is manual-reset, so the thread still sees it if it is busy in a handler when
    // it is set; Stop then blocks until the thread signals m_hThreadStopped.
    SetEvent(m_hStopEvent);
    WaitForSingleObject(m_hThreadStopped, INFINITE);
    if (m_bListening) {
        i2cMgr.Unlisten(m_EventDevice, m_Address);
        m_bListening = false;
    }
    if (m_pDriver) m_pDriver->OnStop();
}

DWORD CIOMod::EventThreadProc(LPVOID self) {
    static_cast<CIOMod*>(self)->EventThread();
    return 0;
}

void CIOMod::EventThread() {
    for (;;) {
        const HANDLE waits[2] = {m_EventDevice.m_Queue.hEvent, m_hStopEvent};
        // Index 0 is the queue's event, index 1 the stop event; when both are signalled the wait
        // reports the lower index, so a pending message is served before the stop.
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0 + 1) {
            Report.Debug(L"Thread proc unblocked on user stop.");
            break;
        }
        // Any other result, such as WAIT_FAILED, ends the thread as a stop would.
        if (w != WAIT_OBJECT_0) {
            Report.Error(L"Thread proc wait failed: %d.", int(GetLastError()));
            break;
        }
        Report.Debug(L"Thread proc unblocked on event msg in Q.");
        // The popped message is owned here and freed once the handlers ran; a null pop is skipped.
        std::unique_ptr<I2CMSG> msg(m_EventDevice.m_Queue.Pop());
        if (msg) CallEventHandlers(*msg);
    }
    SetEvent(m_hThreadStopped);
}

void CIOMod::SetEventHandler(I2CEVENTHANDLER& handler) {
    TCriticalLock lock(m_HandlerLock);
    // Adding the same handler twice registers it twice; ClearEventHandler removes every copy at
    // once.
    m_Handlers.push_back(&handler);
}

void CIOMod::ClearEventHandler(I2CEVENTHANDLER& handler) {
    TCriticalLock lock(m_HandlerLock);
    m_Handlers.erase(std::remove(m_Handlers.begin(), m_Handlers.end(), &handler), m_Handlers.end());
}

// Bytes: alarm bits of lines 1-8, overspeed bits, module time (low byte first).
void CIOMod::CallEventHandlers(const I2CMSG& msg) {
    // Messages shorter than the six bytes read below are dropped.
    if (msg.len < 6 || !msg.data) return;
    const unsigned char* d = msg.data;
    // Callbacks run while this module's handler lock is held.
    TCriticalLock lock(m_HandlerLock);
    for (I2CEVENTHANDLER* h : m_Handlers) {
        // Time is little-endian in bytes 2-5: 10 27 00 00 gives 0x2710 = 10000 module ticks.
        const unsigned time = unsigned(d[2]) | (unsigned(d[3]) << 8) | (unsigned(d[4]) << 16) | (unsigned(d[5]) << 24);
        const unsigned char alarm = d[0];
        const unsigned char overspeed = d[1];
        const unsigned char bit = h->m_Line.Mask();
        Report.Debug(L"Time: %x, [2]%x, [3]%x, [4]%x, [5]%x ", time, d[2], d[3], d[4], d[5]);
        Report.Debug(L"bChannel: %x, bAlarm: %x.", bit, alarm);
        Report.Debug(L"bOverspeed: %x.", overspeed);
        if (!((alarm | overspeed) & bit) || !h->m_pCallback) continue;
        // Example: alarm 0x05, overspeed 0x04 and line mask 0x04 give events 3; mask 0x01 gives 1
        // (alarm only); mask 0x02 was skipped above.
        const unsigned char events = static_cast<unsigned char>(((alarm & bit) ? 1 : 0) + ((overspeed & bit) ? 2 : 0));
        h->m_pCallback(events, time, h->m_pUser);
    }
}

bool CIOMod::ChangeModuleNumber(unsigned char number) {
    if (!m_pDriver) return false;
    unsigned char stored = 0, error = 0;
    // The module echoes the number it stored; a bus error and a mismatched echo both leave
    // m_nModuleNumber unchanged.
    if (m_pDriver->CmdWriteModuleNo(number, stored, error) != I2C_OK) {
        Report.Debug(L"i2c comm error writing new module number");
        return false;
    }
    if (stored != number) {
        Report.Debug(L"Error writing new module number, code: %d", int(error));
        return false;
    }
    m_nModuleNumber = number;
    // The bus manager's table follows, so the next full update keeps the number.
    i2cMgr.SetModuleNo(m_Address, number);
    return true;
}

CString CIOMod::GetDescription() const { return CIOModList::GetDescription(m_Type, m_nModuleNumber); }

AnalogIO* CIOMod::GetAnalogPtr() const {
    // The cast relies on the constructor having built the driver class that matches m_Type.
    return m_Type == IODEVICE_ANALOG ? static_cast<AnalogIO*>(m_pDriver) : nullptr;
}
DigitalIO* CIOMod::GetDigitalPtr() const {
    return m_Type == IODEVICE_DIGITAL ? static_cast<DigitalIO*>(m_pDriver) : nullptr;
}
DisplayIO* CIOMod::GetDisplayPtr() const {
    return m_Type == IODEVICE_DISPLAY ? static_cast<DisplayIO*>(m_pDriver) : nullptr;
}

// ---- the list ----

CIOModList::CIOModList()
    : m_hStopEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_hUpdateStopped(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      m_nDigital(0),
      m_nAnalog(0),
      m_nDisplay(0) {
    // The channel-use tables start at zero.
    ClearAllChannelsInUse();
}

CIOModList::~CIOModList() {
    // A running update thread means OnAppInit ran without OnAppExit, so the threads are stopped
    // before the modules are freed.
    if (WaitForSingleObject(m_hUpdateStopped, 0) != WAIT_OBJECT_0) OnAppExit();
    for (CIOMod* m : m_Modules) delete m;
    m_Modules.clear();
    CloseHandle(m_hStopEvent);
    CloseHandle(m_hUpdateStopped);
}

void CIOModList::OnAppInit() {
    TCriticalLock lock(m_ListLock);
    // Clearing the failed-upgrade set gives each module one upgrade attempt per OnAppInit.
    m_UpgradeFailed.clear();
    i2cMgr.ClearStats();
    i2cMgr.Listen(m_NewDevice, I2C_NEW_DEVICE_ADDRESS);
    m_bListening = true;
    Report.Debug(L"Updating I2C device list.");
    // The full pass also consumes the announcement flag of every listed address.
    UpdateList(true);
    Report.Debug(L"Starting to listen for new device on I2C.");
    ResetEvent(m_hStopEvent);
    // Announcements during the full pass set the event and may leave flags; the event is dropped
    // and the flagged pass picks those flags up, so the update thread starts without a stale wake.
    ResetEvent(m_NewDevice.m_hEvent);
    UpdateList(false);
    ResetEvent(m_hUpdateStopped);
    const HANDLE h = CreateThread(nullptr, 0, &CIOModList::UpdateThreadProc, this, 0, nullptr);
    if (h) CloseHandle(h);
    else SetEvent(m_hUpdateStopped);
}

void CIOModList::OnAppExit() {
    Report.Debug(L"Releasing i/o mod list.");
    // Set first so the update thread leaves its wait or its settling delay.
    SetEvent(m_hStopEvent);
    {
        TCriticalLock lock(m_ListLock);
        for (CIOMod* m : m_Modules) m->Stop();
        if (m_bListening) i2cMgr.Unlisten(m_NewDevice, I2C_NEW_DEVICE_ADDRESS);
        m_bListening = false;
    }
    // Waited for outside the list lock: UpdateList takes that lock, so waiting while holding it
    // could block both threads.
    WaitForSingleObject(m_hUpdateStopped, INFINITE);
    TCriticalLock lock(m_ListLock);
    for (CIOMod* m : m_Modules) delete m;
    m_Modules.clear();
    m_nAnalog = m_nDigital = m_nDisplay = 0;
}

DWORD CIOModList::UpdateThreadProc(LPVOID self) {
    static_cast<CIOModList*>(self)->UpdateThread();
    return 0;
}

void CIOModList::UpdateThread() {
    for (;;) {
        const HANDLE waits[2] = {m_hStopEvent, m_NewDevice.m_hEvent};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // The stop event (index 0) or a failed wait ends the thread; only the new-device event
        // (index 1) leads to an update.
        if (w != WAIT_OBJECT_0 + 1) break;
        // A stop while the module settles ends the thread at once.
        if (WaitForSingleObject(m_hStopEvent, kSettleMs) == WAIT_OBJECT_0) break;
        UpdateList(false);
    }
    SetEvent(m_hUpdateStopped);
}

void CIOModList::UpdateList(bool all) {
    TCriticalLock lock(m_ListLock);
    unsigned char addresses[I2CMGR::SLOTS];
    i2cMgr.GetDeviceList(addresses);
    for (unsigned char address : addresses) {
        // The address list is zero-terminated; the first 0 ends the scan.
        if (!address) break;
        const int number = i2cMgr.GetModuleNo(address);
        wchar_t serialText[8];
        i2cMgr.GetSerialNo(address, serialText);
        const CString serial(serialText);
        CIOMod* known = nullptr;
        for (CIOMod* m : m_Modules)
            if (m->GetSerialNo() == serial) known = m;
        // TakeFlag runs before the all test, so a full pass clears the flag of each listed address
        // too; a flagged pass skips unflagged addresses.
        if (!m_NewDevice.TakeFlag(address) && !all) continue;
        if (known) Reconnect(*known, number);
        else Add(address, serial, number);
    }
}

// A module seen again after a reset: its driver brings back what the module forgot.
void CIOModList::Reconnect(CIOMod& mod, int number) {
    // Runs with the list lock held by UpdateList; the type is read through the module's own
    // driver.
    mod.m_nModuleNumber = number;
    wchar_t type[IO_TYPE_CHARS] = L"ERROR";
    const I2CCODE code = mod.m_pDriver->CmdReadType(type, IO_TYPE_CHARS);
    if (code != I2C_OK) wcscpy(type, L"ERROR");
    Report.Status(L"I/O Module Reconnect s/n: %s-%d, addr %d, type: %s", mod.GetSerialNo(), number,
                  int(mod.m_Address), type);
    // On a bus error the type is "ERROR", so TryUpgrade returns without writing and the reconnect
    // only logs.
    TryUpgrade(mod.m_Address, type);
    if (code != I2C_OK) {
        Report.Error(L"Failed to reconnect I2C device due to I2C error while trying to retrieve device type.");
        return;
    }
    mod.m_TypeText = type;
    // Each restore step runs only when the type letter agrees with the driver's kind, since the
    // Get...Ptr calls return null otherwise.
    switch (TypeChar(type)) {
    case L'A':
        if (AnalogIO* a = mod.GetAnalogPtr()) {
            Report.Warning(L"Triggering recal of reconnecting module AIO%d.", number);
            a->InitCalInfo();
        }
        break;
    case L'D':
        if (DigitalIO* d = mod.GetDigitalPtr()) d->Configure(true);
        break;
    case L'L':
        if (DisplayIO* d = mod.GetDisplayPtr()) {
            Report.Warning(L"Turning off reconnecting display module LIO%d.", number);
            d->DisplayOff();
        }
        break;
    default: break;
    }
    // Run and aux state are restored for a driver of any kind, after the kind-specific step.
    IODevice* driver = mod.m_pDriver;
    if (driver->IsRunning()) {
        Report.Warning(L"Restarting DIO%d, counts may have been lost.", number);
        driver->CmdRun();
    }
    if (driver->IsAuxOn()) {
        Report.Warning(L"DIO%d: Restoring aux on", number);
        driver->CmdAuxOn();
    }
}

void CIOModList::Add(unsigned char address, const CString& serial, int number) {
    wchar_t type[IO_TYPE_CHARS] = L"ERROR";
    I2CCODE code;
    {
        // A temporary probe reads the type before any driver exists; it is destroyed before
        // TryUpgrade talks to the module.
        IODevice probe(address, I2C_LOGGER_ADDRESS);
        code = probe.CmdReadType(type, IO_TYPE_CHARS);
    }
    if (code != I2C_OK) wcscpy(type, L"ERROR");
    Report.Status(L"I/O Module Add s/n: %s-%d, addr %d, type: %s", serial, number, int(address), type);
    TryUpgrade(address, type);
    if (code != I2C_OK) {
        Report.Error(L"Failed to add new I2C device due to I2C error while trying to retrieve device type.");
        return;
    }
    CIODeviceType kind;
    switch (TypeChar(type)) {
    // The kind counters count added modules; only OnAppExit resets them and Reconnect leaves them
    // alone.
    case L'A': kind = IODEVICE_ANALOG; ++m_nAnalog; break;
    case L'D': kind = IODEVICE_DIGITAL; ++m_nDigital; break;
    case L'L': kind = IODEVICE_DISPLAY; ++m_nDisplay; break;
    // An unknown type letter adds nothing and leaves the counters unchanged.
    default: Report.Error(L"Unknown module type."); return;
    }
    CIOMod* mod = new CIOMod(address, kind);
    // Start runs before the serial, number and type text are filled in; a digital module's event
    // thread is already waiting by then.
    mod->Start();
    // At most 7 characters are copied and the eighth is forced to 0, so a longer serial is cut to
    // 7.
    wcsncpy(mod->m_SerialNo, serial.GetString(), 7);
    mod->m_SerialNo[7] = 0;
    mod->m_nModuleNumber = number;
    mod->m_TypeText = type;
    m_Modules.push_back(mod);
}

// ---- getters ----

int CIOModList::GetSize() {
    TCriticalLock lock(m_ListLock);
    return static_cast<int>(m_Modules.size());
}

CIOMod& CIOModList::GetAt(int index) {
    TCriticalLock lock(m_ListLock);
    // at() throws std::out_of_range for an index outside the list; the reference outlives the lock
    // because modules are deleted only in OnAppExit and the destructor.
    return *m_Modules.at(static_cast<size_t>(index));
}

// Returns the first module of that kind and number; number 0 matches modules not yet numbered.
CIOMod* CIOModList::GetIOMod(CIODeviceType type, int number) {
    TCriticalLock lock(m_ListLock);
    for (CIOMod* m : m_Modules)
        if (m->m_Type == type && m->m_nModuleNumber == number) return m;
    return nullptr;
}

AnalogIO* CIOModList::GetAnalogIO(int number) {
    CIOMod* m = GetIOMod(IODEVICE_ANALOG, number);
    return m ? m->GetAnalogPtr() : nullptr;
}

DigitalIO* CIOModList::GetDigitalIO(int number) {
    CIOMod* m = GetIOMod(IODEVICE_DIGITAL, number);
    return m ? m->GetDigitalPtr() : nullptr;
}

DisplayIO* CIOModList::GetDisplayIO(int number) {
    CIOMod* m = GetIOMod(IODEVICE_DISPLAY, number);
    return m ? m->GetDisplayPtr() : nullptr;
}

int CIOModList::GetAnalogCount() {
    TCriticalLock lock(m_ListLock);
    return m_nAnalog;
}

int CIOModList::GetDigitalCount() {
    TCriticalLock lock(m_ListLock);
    return m_nDigital;
}

void CIOModList::StopRequestBasic() {
    TCriticalLock lock(m_ListLock);
    for (CIOMod* m : m_Modules)
        if (m->m_pDriver) m->m_pDriver->StopRequestBasic();
}

CString CIOModList::GetDescription(CIODeviceType type, int number) {
    const wchar_t* kind = type == IODEVICE_ANALOG ? L"AIO" : type == IODEVICE_DIGITAL ? L"DIO" : type == IODEVICE_DISPLAY ? L"DSP" : L"???";
    // Example: (IODEVICE_ANALOG, 3) gives "AIO3", (IODEVICE_DIGITAL, 0) gives "DIO?".
    return number ? CString(WFormat(L"%s%d", kind, number)) : CString(WFormat(L"%s?", kind));
}

bool CIOModList::GetIOAddrAsString(CIODeviceType type, int number, int channel, CString& text) {
    if (number == 0 || channel == 0) {
        text = L"Unassigned";
        return false;
    }
    text = WFormat(L"%s Ch: %d", GetDescription(type, number), channel);
    return true;
}

// ---- firmware ----

void CIOModList::TryUpgrade(unsigned char address, const wchar_t* typeText) {
    const wchar_t* file = nullptr;
    // The first letter of the type text chooses the image; 'E' from a failed type read and any
    // other letter return at once.
    switch (TypeChar(typeText)) {
    case L'A': file = L"\\Flash Disk\\AIO.ROM"; break;
    case L'D': file = L"\\Flash Disk\\DIO.ROM"; break;
    case L'L': file = L"\\Flash Disk\\LCD.ROM"; break;
    default: return;
    }
    if (!Path::FileExists(file)) return;
    // Called from Add and Reconnect while UpdateList already holds the list lock, so this takes it
    // a second time on the same thread.
    TCriticalLock lock(m_ListLock);
    wchar_t serialText[8];
    i2cMgr.GetSerialNo(address, serialText);
    const std::wstring serial(serialText);
    if (m_UpgradeFailed.count(serial)) return;  // once per start

    std::vector<unsigned char> image;
    int cause = CFileException::none;
    ULONGLONG length = 0;
    try {
        CFile f;
        CFileException error;
        if (!f.Open(file, CFile::modeRead | CFile::typeBinary | CFile::shareDenyWrite, &error)) {
            cause = error.m_cause ? error.m_cause : CFileException::genericException;
        } else if ((length = f.GetLength()) > 0 && length <= kMaxImage) {
            image.resize(static_cast<size_t>(length));
            // A short read counts as end of file.
            if (f.Read(image.data(), static_cast<UINT>(image.size())) != image.size()) cause = CFileException::endOfFile;
        }
    } catch (const CFileException& e) {
        cause = e.m_cause ? e.m_cause : CFileException::genericException;
    }
    if (cause != CFileException::none) {
        Report.Error(L"Failed to reading upgrade file: %s, errcode: %d", file, cause);
        return;
    }
    // An empty image, or one beyond what the loader can address, would leave the module without
    // firmware.
    if (length == 0 || length > kMaxImage) {
        // 131072 bytes pass and 131073 are rejected; the length is clamped to the largest int so
        // %d can print it.
        Report.Error(L"Upgrade file %s has %d bytes; an I/O module takes 1 to %d.", file, static_cast<int>(std::min<ULONGLONG>(length, 0x7FFFFFFF)),
                     static_cast<int>(kMaxImage));
        return;
    }

    I2CCODE code = i2cMgr.UpgradeDevice(address, image.data(), static_cast<int>(image.size()));
    if (code == I2C_OK) {
        // The module restarts and announces itself; the image has done its work once it answers.
        Sleep(kRestartMs);
        wchar_t type[IO_TYPE_CHARS];
        IODevice probe(address, I2C_LOGGER_ADDRESS);
        code = probe.CmdReadType(type, IO_TYPE_CHARS);
    }
    if (code == I2C_OK) {
        // Deleting the image after a verified answer means it is written into one module only; a
        // second module of that kind finds no file.
        DeleteFile(file);
        return;
    }
    // A failed write and a module that doesn't answer after the restart both record the serial;
    // the image file stays.
    m_UpgradeFailed.insert(serial);
    Report.Error(L"Upgrade of I/O module s/n: %s, addr %d failed; %s is kept and not tried on it again before the next start.",
                 serialText, int(address), file);
}

// ---- channels in use ----

unsigned char* CIOModList::Counts(CIODeviceType type, int number, int channel) {
    if (number < 1 || number > MAX_MODULES || channel < 1) return nullptr;
    if (type == IODEVICE_ANALOG && channel <= ANALOG_CHANNELS) return &m_AnalogInUse[number - 1][channel - 1];
    if (type == IODEVICE_DIGITAL && channel <= DIGITAL_LINES) return &m_DigitalInUse[number - 1][channel - 1];
    return nullptr;
}

bool CIOModList::IsChannelInUse(CIODeviceType type, int number, int channel) {
    TCriticalLock lock(m_ListLock);
    const unsigned char* c = Counts(type, number, channel);
    return c && *c != 0;
}

void CIOModList::SetChannelInUse(CIODeviceType type, int number, int channel) {
    TCriticalLock lock(m_ListLock);
    // Counts stop at 255 instead of wrapping to 0.
    if (unsigned char* c = Counts(type, number, channel); c && *c < 255) ++*c;
}

void CIOModList::ClearChannelInUse(CIODeviceType type, int number, int channel) {
    TCriticalLock lock(m_ListLock);
    // Clearing a channel already at 0 does nothing.
    if (unsigned char* c = Counts(type, number, channel); c && *c > 0) --*c;
}

void CIOModList::ClearAllChannelsInUse() {
    TCriticalLock lock(m_ListLock);
    for (auto& m : m_AnalogInUse) std::fill(std::begin(m), std::end(m), 0);
    for (auto& m : m_DigitalInUse) std::fill(std::begin(m), std::end(m), 0);
}

void CIOModList::FindChannel(CIODeviceType type, int& number, int& channel) {
    TCriticalLock lock(m_ListLock);
    // Display uses the digital line count, but Counts returns null for it, so nothing is found.
    const int channels = type == IODEVICE_ANALOG ? ANALOG_CHANNELS : DIGITAL_LINES;
    for (int n = 1; n <= MAX_MODULES; ++n) {
        for (int ch = 1; ch <= channels; ++ch) {
            // Search order is module 1 channel 1, channel 2, and so on; the first channel with
            // count 0 wins.
            unsigned char* c = Counts(type, n, ch);
            if (!c || *c) continue;
            // The caller's old channel is released before the new one is taken; an old pair of 0
            // makes Counts return null, so nothing is released.
            ClearChannelInUse(type, number, channel);
            number = n;
            channel = ch;
            ++*c;
            return;
        }
    }
}

void CIOModList::SetInputList(CIODeviceType type, int channels, TStringArray& list, int number, int currentNumber,
                              int& current, int exclude1, int exclude2) {
    TCriticalLock lock(m_ListLock);
    for (int ch = 1; ch <= channels; ++ch) {
        const unsigned char* c = Counts(type, number, ch);
        const int count = c ? *c : 0;
        const bool own = number == currentNumber && ch == current;
        // Taken means excluded, used twice, or used once by anything but the caller's current
        // selection. Example with current 0: channel 1 used once by another gives "1 *", unused
        // channel 2 gives "2" and current becomes 2.
        if (ch == exclude1 || ch == exclude2 || count > 1 || (count == 1 && !own)) {
            list.push_back(CString(WFormat(L"%d *", ch)));
        } else {
            list.push_back(CString(WFormat(L"%d", ch)));
            if (current == 0) current = ch;
        }
    }
}

void CIOModList::SetAnalogInputList(TStringArray& list, int, int number, int currentNumber, int& current, int exclude1,
                                    int exclude2) {
    SetInputList(IODEVICE_ANALOG, ANALOG_CHANNELS, list, number, currentNumber, current, exclude1, exclude2);
}

void CIOModList::SetDigitalInputList(TStringArray& list, int, int number, int currentNumber, int& current,
                                     int exclude1, int exclude2) {
    SetInputList(IODEVICE_DIGITAL, DIGITAL_LINES, list, number, currentNumber, current, exclude1, exclude2);
}

bool CIOModList::ValidateConfig() {
    TCriticalLock lock(m_ListLock);
    bool ok = true;
    for (CIOMod* m : m_Modules) {
        const int n = m->m_nModuleNumber;
        // This pass reports every badly numbered module before returning; the later passes stop at
        // their first finding.
        if (n == 0) {
            Report.Warning(L"Warning: Device having serial number %s has no module number assigned. This may be corrected "
                           L"using Control Panel. ",
                           m->GetSerialNo());
            ok = false;
        } else if (n < 1 || n > MAX_MODULES) {
            Report.Warning(L"Warning: Device having serial number %s has invalid module number %d assigned. This may be "
                           L"corrected using Control Panel. ",
                           m->GetSerialNo(), n);
            ok = false;
        }
    }
    if (!ok) return false;
    auto exists = [&](CIODeviceType type, int number) {
        for (CIOMod* m : m_Modules)
            if (m->m_Type == type && m->m_nModuleNumber == number) return true;
        return false;
    };
    for (CIODeviceType type : {IODEVICE_ANALOG, IODEVICE_DIGITAL}) {
        const int channels = type == IODEVICE_ANALOG ? ANALOG_CHANNELS : DIGITAL_LINES;
        for (int n = 1; n <= MAX_MODULES; ++n) {
            for (int ch = 1; ch <= channels; ++ch) {
                // Counts can't return null here because n and ch stay inside the table ranges.
                if (!*Counts(type, n, ch) || exists(type, n)) continue;
                Report.Error(L"Error: Setup references IO device %s, which doesn't exist. Use Setup and/or Control Panel to "
                             L"correct the problem. ",
                             GetDescription(type, n));
                return false;
            }
        }
    }
    // Pairwise check: two modules of one kind and number, such as two DIO2, fail.
    for (size_t i = 0; i < m_Modules.size(); ++i) {
        for (size_t j = i + 1; j < m_Modules.size(); ++j) {
            if (m_Modules[i]->m_Type != m_Modules[j]->m_Type ||
                m_Modules[i]->m_nModuleNumber != m_Modules[j]->m_nModuleNumber)
                continue;
            Report.Error(L"Error: More than one IO device named %s exists. Use Control Panel to correct the problem. ",
                         m_Modules[i]->GetDescription());
            return false;
        }
    }
    return true;
}
