/*
 * Keeps this manager's list of com devices, one per port, guarded by the reader/writer m_lock:
 * writes for adding or removing devices, reads for walking the list. Devices arrive from the port
 * registry's Register, from InitSetup's fixed ports and from ReadSetup. Each arrives through
 * CreateReserved, which gives it a reserved port and setup and diagnostic menus, then is appended
 * and started. Removal signals stop, waits, releases the port and deletes the device; Free never
 * deletes a device whose thread still runs. m_values supplies the texts, wait limits, tag prefix
 * and device kind.
 */
#include "telemetry/devicemgr.h"

#include <cerrno>
#include <climits>
#include <cwchar>
#include <new>

#include "base/services/report.h"
#include "frontpanel/displaymenu.h"
#include "setup/xmlsetup.h"

namespace {

// The decimal number at the start of the text, as the C library reads a long (leading blanks
// and a sign, then digits; none gives 0), kept within int.
int LeadingNumber(const CString& text) {
    errno = 0;
    // For example, "  42x" gives 42, "x" gives 0, and a number beyond int's range is clamped by
    // the two checks below.
    const long n = std::wcstol(text.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

}  // namespace

TComsDeviceMgr::TComsDeviceMgr(const TDeviceMgrValues& values) : m_values(values) {}

TComsDeviceMgr::~TComsDeviceMgr() {
    // The write lock keeps every reader out while devices are freed.
    m_lock.LockWrite(INFINITE);
    for (TComsDevice* device : m_devices) Free(device);
    m_devices.clear();
    m_lock.UnlockWrite();
}

void TComsDeviceMgr::Free(TComsDevice* device) {
    if (!device) return;
    if (device->IsThreadRunning()) {
        // Its thread still uses it: freeing it would pull the device out from under the thread.
        Report.Error(L"%s still running; left in place", device->GetFullName());
        return;
    }
    delete device;
}

TComsDevice* TComsDeviceMgr::GetAt(int index) const {
    // An index outside the list gives null.
    if (index < 0 || index >= GetCount()) return nullptr;
    return m_devices[static_cast<size_t>(index)];
}

// Find does not lock; every caller shown holds m_lock around it. The first device on the port
// wins.
TComsDevice* TComsDeviceMgr::Find(int port) const {
    for (TComsDevice* device : m_devices)
        if (device->Port.AsInteger() == port) return device;
    return nullptr;
}

TComsDevice* TComsDeviceMgr::CreateReserved(int port) {
    TComsDevice* device = CreateDevice(port);
    if (!device) return nullptr;
    TDisplayMenu* setup = CreateSetupMenu(*device);
    TDisplayMenu* diagnostics = CreateDiagnosticMenu(*device);
    // ReservePort is tried only when both menus exist. On any failure all three objects are
    // deleted; deleting a null menu does nothing.
    if (setup && diagnostics && ReservePort(port, setup, diagnostics)) return device;
    // Refused: the device and its menus go, nothing is left behind.
    delete setup;
    delete diagnostics;
    delete device;
    return nullptr;
}

void TComsDeviceMgr::Append(TComsDevice* device) {
    m_lock.LockWrite(INFINITE);
    m_devices.push_back(device);
    m_lock.UnlockWrite();
}

TDisplayMenu* TComsDeviceMgr::CreateSetupMenu(TComsDevice& device) {
    // With nothrow, a failed allocation gives null, and CreateReserved then cleans up.
    auto* menu = new (std::nothrow) TDisplayMenu();
    if (menu) menu->SetTitle(device.GetFullName());
    return menu;
}

TDisplayMenu* TComsDeviceMgr::CreateDiagnosticMenu(TComsDevice& device) {
    auto* menu = new (std::nothrow) TDisplayMenu();
    if (!menu) return nullptr;
    CString title;
    title.Format(L"%s Test", device.GetFullName());
    menu->SetTitle(title);
    return menu;
}

EDisplayEvents TComsDeviceMgr::RunMenu(TDisplayMenu* menu) { return menu->Run(); }

void TComsDeviceMgr::DeleteMenu(TDisplayMenu* menu) { delete menu; }

// ---- the port registry's callbacks ----

EDisplayEvents TComsDeviceMgr::Register(int port) {
    TComsDevice* device = CreateReserved(port);
    if (!device) return CANCEL;
    // The device is in the list before its thread starts, and the ready state is set only after
    // that.
    Append(device);
    device->SignalStart();
    SetReadyState(port);
    return SET;
}

EDisplayEvents TComsDeviceMgr::UnRegister(int port) {
    // The write lock is held across the stop wait, so other list users can be blocked for up to
    // unregisterWaitMs.
    m_lock.LockWrite(INFINITE);
    auto it = m_devices.begin();
    for (; it != m_devices.end(); ++it)
        if ((*it)->Port.AsInteger() == port) break;
    if (it == m_devices.end()) {
        m_lock.UnlockWrite();
        Report.Debug(L"%s", m_values.unregisterMissing);
        return CANCEL;
    }
    TComsDevice* device = *it;
    device->SignalStop();
    if (!device->WaitForStop(m_values.unregisterWaitMs)) {
        // The device keeps its port and its place until its thread has ended; a later request
        // finds it again.
        Report.Error(L"%s did not stop within %u ms; COM%d: stays with it", device->GetFullName(),
                     m_values.unregisterWaitMs, port);
        m_lock.UnlockWrite();
        return CANCEL;
    }
    // The port is released and the device deleted only after its thread has ended.
    ReleasePort(port);
    m_devices.erase(it);
    delete device;
    m_lock.UnlockWrite();
    SetReadyState(port);
    return SET;
}

CString TComsDeviceMgr::GetShortStatus(int port) {
    // This text is returned when no device is on the port.
    CString text = L"Port not found";
    m_lock.LockRead(INFINITE);
    if (TComsDevice* device = Find(port)) text = device->GetShortStatus();
    m_lock.UnlockRead();
    return text;
}

CString TComsDeviceMgr::GetLongStatus(int port) {
    CString text = L"Port not found";
    m_lock.LockRead(INFINITE);
    if (TComsDevice* device = Find(port)) text = device->GetLongStatus();
    m_lock.UnlockRead();
    return text;
}

// ---- the setup section ----

bool TComsDeviceMgr::InitSetup() {
    m_lock.LockWrite(INFINITE);
    // All devices are signalled before any is waited on, so they stop in parallel and the total
    // wait follows the slowest one rather than the sum.
    for (TComsDevice* device : m_devices) device->SignalStop();
    for (TComsDevice* device : m_devices) {
        const int port = device->Port.AsInteger();
        // The wait has no limit, so Free finds no running thread and deletes each device.
        device->WaitForStop(INFINITE);
        ReleasePort(port);
        SetReadyState(port);
        Free(device);
    }
    m_devices.clear();
    m_lock.UnlockWrite();

    // Ports 2 and 3 get a default device only when internal ports are fixed and the port's fixed
    // purpose is this manager's kind.
    for (int port : {2, 3}) {
        if (!FixedInternalPorts() || GetFixedPurpose(port) != m_values.kind) continue;
        if (TComsDevice* device = CreateReserved(port)) {
            Append(device);
            device->SignalStart();
        } else {
            Report.Warning(m_values.defaultFailed, port);
        }
    }
    return true;
}

bool TComsDeviceMgr::ReadSetup(CXMLSetup& xml) {
    const CString prefix = m_values.prefix;
    const int prefixLength = prefix.GetLength();
    CXMLToken token;
    xml.ReadNextToken(token);
    while (token.GetKind() == CXMLToken::tokStartTag) {
        const CString name = token.GetText();
        // Tags shorter than minTagLength, or not starting with the prefix, are skipped. For a tag
        // "<prefix>5", the port is 5.
        if (name.GetLength() >= m_values.minTagLength && name.Left(prefixLength) == prefix) {
            const int port = LeadingNumber(name.Mid(prefixLength));
            m_lock.LockRead(INFINITE);
            TComsDevice* device = Find(port);
            if (device) {
                device->ReadSetup(xml);
                // The port is set again after ReadSetup, so the tag's port wins over any Port
                // setting inside the element.
                device->Port = port;
                OnReadAgain(*device);
            }
            m_lock.UnlockRead();
            if (device) {
                // Configured in place.
            } else if (!FixedInternalPorts() || (port != 2 && port != 3)) {
                if ((device = CreateReserved(port)) != nullptr) {
                    device->ReadSetup(xml);
                    // The element's name chose the port that is reserved: a Port setting
                    // inside it that says otherwise does not move the device.
                    device->Port = port;
                    Append(device);
                    device->SignalStart();
                } else {
                    Report.Warning(m_values.createFailed, port);
                    xml.SkipToNextStart();
                }
            } else {
                Report.Warning(L"Setup load failure, %s not found", name);
                xml.SkipToNextStart();
            }
        } else {
            Report.Debug(m_values.unexpectedTag, name);
            xml.SkipToNextStart();
        }
        xml.ReadNextToken(token);
    }
    return true;
}

bool TComsDeviceMgr::WriteSetup(CXMLSetup& xml) {
    CString tag;
    tag.Format(L"<%s>", GetSetupTag());
    xml.WriteStartTag(tag);
    m_lock.LockRead(INFINITE);
    // Devices write their sections inside this manager's own tag, under the read lock.
    for (TComsDevice* device : m_devices) device->WriteSetup(xml);
    m_lock.UnlockRead();
    tag.Format(L"</%s>", GetSetupTag());
    xml.WriteEndTag(tag);
    return true;
}

void TComsDeviceMgr::AfterReadSetup() {
    m_lock.LockRead(INFINITE);
    for (TComsDevice* device : m_devices) device->AfterReadSetup();
    m_lock.UnlockRead();
}

void TComsDeviceMgr::BeforeWriteSetup() {
    m_lock.LockRead(INFINITE);
    for (TComsDevice* device : m_devices) device->BeforeWriteSetup();
    m_lock.UnlockRead();
}

void TComsDeviceMgr::StopDevices() {
    m_lock.LockRead(INFINITE);
    for (TComsDevice* device : m_devices) device->SignalStop();
    // Each wait is bounded by exitWaitMs. A device that is still running is reported but stays in
    // the list.
    for (TComsDevice* device : m_devices)
        if (!device->WaitForStop(m_values.exitWaitMs))
            Report.Error(L"%s did not stop within %u ms", device->GetFullName(), m_values.exitWaitMs);
    m_lock.UnlockRead();
}
