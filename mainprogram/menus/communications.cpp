/*
 * Runs the serial-port menus of the front panel: showing and setting which device owns each port,
 * opening a port's own setup or diagnostics, autodetecting a device on a free port and resetting
 * the device of a reserved one. Device dialogues go through TDevicePort, which opens the port
 * directly with short read time-outs. Before a dialogue the port is released from its owner with
 * UnRegisterDevice, and afterwards its kind is registered again with RegisterDevice. When internal
 * ports are fixed, a successful registration from the menu or from autodetection on port 2 or 3 is
 * also stored as its fixed purpose.
 */
#include "mainprogram/menus/communications.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/ports/serialport.h"
#include "base/services/boardapi.h"
#include "frontpanel/dorsel.h"
#include "lan/landevicemgr.h"
#include "mainprogram/menus/login.h"
#include "modbus/mbmgr.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "ports/coms.h"
#include "serialprotocol/halvet.h"

// Sent by AutodetectPort at 9600 baud; IsTransmitterProbeReply judges the answer.
const unsigned char TRANSMITTER_PROBE[8] = {0xAA, 0x00, 0x00, 0x01, 0x00, 0x00, 0x50, 0x1A};

namespace {

// 100 polls of 10 ms, so CTS is waited for at most about a second.
constexpr int kCtsPolls = 100;
constexpr DWORD kCtsPollMs = 10;
constexpr int kModemTries = 10;
constexpr int kRebootTries = 5;
constexpr int kPollPasses = 20;
constexpr DWORD kPassMs = 900;
constexpr DWORD kReadMs = 100;
constexpr int kReplyBytes = 199;

// True when the event, passed through MenuAnswer, is non-zero; callers then hand it back instead
// of their own result.
bool Ends(EDisplayEvents event) { return MenuAnswer(event) != 0; }

CString Upper(CString text) {
    text.MakeUpper();
    return text;
}

// A port's kind as the menus show it: its owner's name in upper case, or "NO CONNECT".
CString KindOf(int port) {
    const CString kind = Upper(Coms.GetPrefix(port));
    return kind.IsEmpty() ? CString(NO_CONNECT) : kind;
}

// Ports 2 and 3 keep their purpose when the board fixes the internal ports' purposes.
void StoreFixedPurpose(int port, const CString& kind) {
    // Only ports 2 and 3, and only while internal ports are fixed; NO_CONNECT is stored as an
    // empty purpose.
    if ((port == 2 || port == 3) && TComs::FixedInternalPorts())
        TComs::SetFixedPurpose(port, kind == NO_CONNECT ? L"" : kind.GetString());
}

EDisplayEvents Flash(const CString& line1, const CString& line2) {
    return MenuAnswer(dorsel.MessageFlash(line1, line2, -1));
}

// A port opened for a dialogue of its own with the device: reads end after their time-out
// however few bytes came.
class TDevicePort {
public:
    TDevicePort(const CString& name, unsigned long baud, bool handshake) : m_Port(name.GetString()) {
        m_Port.SetConfiguration(baud, 8, NOPARITY, ONESTOPBIT, handshake ? 1 : 0);
        COMMTIMEOUTS t{};
        t.ReadTotalTimeoutConstant = kReadMs;
        // A device that holds CTS off under handshake keeps a write only this long.
        t.WriteTotalTimeoutMultiplier = 10;
        // With the multiplier, a write may take 10 ms per byte plus 100 ms: the eight-byte
        // "!REBOOT\r" gets at most 180 ms.
        t.WriteTotalTimeoutConstant = kReadMs;
        m_Port.SetTimeouts(t);
    }
    ~TDevicePort() { m_Port.CloseComm(); }
    TDevicePort(const TDevicePort&) = delete;
    TDevicePort& operator=(const TDevicePort&) = delete;

    bool Open() { return m_Port.OpenComm(); }
    void Raise(DWORD line) { m_Port.EscapeCommFunction(line); }
    // Polls CTS every 10 ms until it is on, at most 100 times.
    void WaitForCts() {
        for (int i = 0; i < kCtsPolls; ++i) {
            ULONG status = 0;
            if (m_Port.GetCommModemStatus(&status) && (status & MS_CTS_ON)) return;
            Sleep(kCtsPollMs);
        }
    }
    void Flush() { m_Port.FlushInput(); }
    void Send(const void* bytes, size_t n) { m_Port.Put(bytes, static_cast<int>(n)); }
    void Send(const char* text) { Send(text, std::strlen(text)); }
    std::string Read(int max) {
        std::vector<char> buf(static_cast<size_t>(max));
        const int n = m_Port.Get(buf.data(), max, kReadMs);
        // A zero or negative count gives an empty string.
        return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
    }
    void Close() { m_Port.CloseComm(); }

private:
    CSerialPort m_Port;
};

// Percent of a polling loop begun at start: ten passes of a second make 110, so it stops at 99.
int LoopPercent(ULONGLONG start) {
    // Elapsed milliseconds times 11 over 1000: 5000 ms gives 55, and from about 9 s on the cap
    // holds it at 99.
    const ULONGLONG percent = (GetTickCount64() - start) * 11 / 1000;
    return percent > 99 ? 99 : static_cast<int>(percent);
}

void ShowProgress(const wchar_t* line1, const CString& name, int percent) {
    CString line2;
    line2.Format(L"%s... [%d%%]", name.GetString(), percent);
    dorsel.Write(line1, line2.GetString());
}

bool Has(const std::string& reply, const char* text) { return reply.find(text) != std::string::npos; }

// Up to 20 passes of 900 ms: progress shown, the input discarded, the command sent and the
// reply read; true once a reply held the answer.
bool PollFor(TDevicePort& port, const wchar_t* line1, const CString& name, const char* command, const char* answer) {
    const ULONGLONG start = GetTickCount64();
    for (int i = 0; i < kPollPasses; ++i) {
        // The sleep comes first, so each pass lasts at least 900 ms plus the read's 100 ms, up to
        // about 20 s in all.
        Sleep(kPassMs);
        ShowProgress(line1, name, LoopPercent(start));
        // Old input is discarded so that only the reply to this command is searched.
        port.Flush();
        port.Send(command);
        if (Has(port.Read(kReplyBytes), answer)) return true;
    }
    return false;
}

// The transmitter is told to reboot, then asked for its prompt until it is back.
EDisplayEvents ResetTransmitter(const CString& name) {
    TDevicePort port(name, 9600, false);
    if (!port.Open()) return Flash(L"Unable to open", name);
    port.Raise(SETRTS);
    for (int i = 0; i < kRebootTries; ++i) {
        Sleep(100);
        port.Send("\r");
        Sleep(100);
        port.Flush();
        port.Send("!REBOOT\r");
        // Up to five tries, each sending a carriage return before the reboot command; the loop
        // stops early on "Resetting." and goes on to the wait either way.
        if (Has(port.Read(kReplyBytes), "Resetting.")) break;
    }
    Sleep(100);
    // Its result is not checked: the reset ends after the wait whether or not ">" came back.
    PollFor(port, L"Resetting Device", name, "\r", ">");
    port.Close();
    return EDisplayEvents(0);
}

// The modem is woken, told to reboot and waited for until it answers again.
EDisplayEvents ResetCellular(const CString& name) {
    // With handshake at 115200 baud. The first poll sends "ATE1V1\r" until the modem answers "OK",
    // then AT#REBOOT is sent up to five times, and the same poll waits for it to answer again.
    TDevicePort port(name, 115200, true);
    if (!port.Open()) return Flash(L"Unable to open", name);
    port.Raise(SETRTS);
    port.Raise(SETDTR);
    PollFor(port, L"Waiting for Device", name, "ATE1V1\r", "OK");
    for (int i = 0; i < kRebootTries; ++i) {
        port.Flush();
        port.Send("AT#REBOOT\r");
        if (Has(port.Read(kReplyBytes), "OK")) break;
    }
    PollFor(port, L"Resetting Device", name, "ATE1V1\r", "OK");
    port.Close();
    return EDisplayEvents(0);
}

// Other devices restart when their owner takes the port again: ten seconds for them to let go.
void WaitForOtherDevice(const CString& name) {
    for (int step = 1; step <= 10; ++step) {
        Sleep(1000);
        // Progress runs from 10 to 100 over ten one-second steps.
        ShowProgress(L"Resetting Device", name, step * 10);
    }
}

}  // namespace

// ---- helpers ----

CString GetPortStatusText(int port) {
    const CString name = Coms.GetDeviceName(port);
    CString text;
    bool opening = false, closing = false;
    // Opening or closing is shown first, and closing wins when both are set; otherwise the short
    // status follows the name when there is one.
    if (Coms.GetReadyState(port, opening, closing) && (opening || closing)) {
        text.Format(L"%s (%s)", name.GetString(), closing ? L"Closing" : L"Opening");
        return text;
    }
    const CString status = Coms.GetShortStatus(port);
    if (status.IsEmpty()) return name;
    text.Format(L"%s (%s)", name.GetString(), status.GetString());
    return text;
}

void SortStringArray(TStringArray& array) {
    // Bubble sort that ignores case. Swapping only on a strictly greater pair keeps equal names in
    // their order, each pass moves the largest to the end, and a pass with no swap stops the sort.
    size_t end = array.size();
    bool swapped = true;
    while (swapped && end > 1) {
        swapped = false;
        for (size_t i = 0; i + 1 < end; ++i) {
            if (array[i].CompareNoCase(array[i + 1]) > 0) {
                std::swap(array[i], array[i + 1]);
                swapped = true;
            }
        }
        --end;
    }
}

CString ClassifyModemReply(const char* reply) {
    if (!reply) return CString();
    auto has = [reply](const char* text) { return std::strstr(reply, text) != nullptr; };
    // Checked in this order, and the first group found wins; a null or unrecognised reply gives an
    // empty kind.
    if (has("V3.400C-V90_2M_DLS") || has("CX8180")) return L"VOICE";
    if (has("Telit") || has("GC864") || has("HE910")) return L"GPRS";
    if (has("TA10003") || has("IRIDIUM")) return L"IRIDIUM";
    return CString();
}

bool IsTransmitterProbeReply(const unsigned char* reply, size_t length) {
    static const unsigned char kFrame[4] = {0x55, 0x00, 0x00, 0x01};
    static const unsigned char kBye[4] = {'B', 'y', 'e', '.'};
    if (!reply) return false;
    // Eight or more bytes beginning with the frame prefix, or exactly six beginning with "Bye.",
    // count as the transmitter's answer.
    if (length >= 8 && std::memcmp(reply, kFrame, 4) == 0) return true;
    return length == 6 && std::memcmp(reply, kBye, 4) == 0;
}

bool ProbeModem(const CString& portName, unsigned long baud, CString& kind) {
    kind.Empty();
    // A 250 ms pause comes before each opening, including between the 19200 and 115200 probes of
    // AutodetectPort.
    Sleep(250);
    TDevicePort port(portName, baud, false);
    if (!port.Open()) return false;
    port.Raise(SETDTR);
    port.Raise(SETRTS);
    port.WaitForCts();
    Sleep(100);
    // Up to ten tries of "ATI3I4\r", stopping at the first reply that ClassifyModemReply
    // recognises.
    for (int i = 0; i < kModemTries && kind.IsEmpty(); ++i) {
        port.Flush();
        port.Send("ATI3I4\r");
        kind = ClassifyModemReply(port.Read(kReplyBytes).c_str());
    }
    port.Close();
    return !kind.IsEmpty();
}

EDisplayEvents AutodetectPort(int port) {
    const CString name = Coms.GetDeviceName(port);
    dorsel.Write(L"Detecting device", (L"on " + name + L"...").GetString());
    CString kind;
    {
        TDevicePort line(name, 9600, false);
        if (!line.Open()) return Flash(L"Unable to open", name);
        line.Raise(SETDTR);
        line.Raise(SETRTS);
        line.WaitForCts();
        Sleep(100);
        line.Send("\r");
        Sleep(100);
        // Whatever came back after the carriage return is discarded, so the read holds only the
        // answer to the probe.
        line.Flush();
        line.Send(TRANSMITTER_PROBE, sizeof TRANSMITTER_PROBE);
        const std::string reply = line.Read(200);
        line.Close();
        if (IsTransmitterProbeReply(reinterpret_cast<const unsigned char*>(reply.data()), reply.size()))
            kind = L"CORVANE";
    }
    // Modems are tried at 19200 baud and then, only if that found nothing, at 115200; when no kind
    // is found the port is left as it was.
    if (kind.IsEmpty() && !ProbeModem(name, 19200, kind)) ProbeModem(name, 115200, kind);
    if (kind.IsEmpty()) return EDisplayEvents(0);

    // A port owned by another device is released first, and a failed release stops before
    // registering.
    if (!Coms.GetPrefix(port).IsEmpty() && Coms.IsReserved(port) && Coms.UnRegisterDevice(port, false) != SET)
        return Flash(L"Unable to release", name);
    const EDisplayEvents result = Coms.RegisterDevice(port, kind);
    if (result == SET) StoreFixedPurpose(port, kind);
    return MenuAnswer(result);
}

EDisplayEvents ResetComDevice() {
    std::vector<unsigned> ports;
    Coms.ListPorts(ports);
    TStringArray entries;
    std::vector<int> choices;
    for (unsigned p : ports) {
        const int port = static_cast<int>(p);
        // Port 1 and unreserved ports are not offered; choices holds the port of each entry at the
        // same index.
        if (port == 1 || !Coms.IsReserved(port)) continue;
        entries.push_back(Coms.GetDeviceName(port) + L" (" + KindOf(port) + L" )");
        choices.push_back(port);
    }
    if (entries.empty()) return EDisplayEvents(0);
    int index = 0;
    const EDisplayEvents chosen = dorsel.EditSelection(entries, index, L"Select Port to Reset", false);
    if (chosen != SET || index < 0 || index >= static_cast<int>(choices.size())) return MenuAnswer(chosen);

    const int port = choices[static_cast<size_t>(index)];
    const CString name = Coms.GetDeviceName(port);
    const CString kind = KindOf(port);
    // A reserved port with an empty prefix shows as NO_CONNECT and is not reset.
    if (kind == NO_CONNECT) return EDisplayEvents(0);
    if (Coms.IsReserved(port) && Coms.UnRegisterDevice(port, false) != SET) return Flash(L"Unable to release", name);

    ShowProgress(L"Resetting Device", name, 0);
    EDisplayEvents ended = EDisplayEvents(0);
    // CORVANE and GPRS get a dialogue of their own; any other kind only waits ten seconds while
    // the port is released.
    if (kind == L"CORVANE")
        ended = ResetTransmitter(name);
    else if (kind == L"GPRS")
        ended = ResetCellular(name);
    else
        WaitForOtherDevice(name);

    // The device was let go: its kind takes the port again whatever the dialogue gave.
    const EDisplayEvents result = Coms.RegisterDevice(port, kind);
    // An ending event from the dialogue takes precedence; a CANCEL from re-registering becomes 0.
    if (Ends(ended)) return ended;
    return result == CANCEL ? EDisplayEvents(0) : result;
}

// ---- TPortPurposeItem ----

TPortPurposeItem::TPortPurposeItem(int port, const TStringArray& kinds)
    : TEditProperty(m_Purpose), m_nPort(port) {
    m_Purpose.SetName(GetPortStatusText(port));
    m_Purpose = KindOf(port);
    SetSelection(kinds);
    ShowKind(KindOf(port));
    m_strHint = L"RIGHT shows details";
    m_nRefreshPeriod = 1000;
    m_bRightAction = true;
    // Qualified, so this class's UpdateText sets the name and hints before the item is first
    // shown.
    TPortPurposeItem::UpdateText();
}

void TPortPurposeItem::ShowKind(const CString& kind) {
    m_Purpose = kind;
    // Case is ignored; a kind not among the choices selects the first choice, or -1 when there are
    // none.
    m_nSelectionIdx = m_Choices.empty() ? -1 : 0;
    for (size_t i = 0; i < m_Choices.size(); ++i) {
        if (m_Choices[i].CompareNoCase(kind) == 0) {
            m_nSelectionIdx = static_cast<int>(i);
            break;
        }
    }
}

void TPortPurposeItem::UpdateText() {
    const CString kind = KindOf(m_nPort);
    // A change made elsewhere (the station protocol, another menu) shows here.
    if (kind != m_Purpose.AsCString()) ShowKind(kind);
    m_Purpose.SetName(GetPortStatusText(m_nPort));
    m_AltHints.clear();
    // Port 1 has no purpose to change, so it gets only the details hint; a free port is offered
    // autodetection.
    if (m_nPort == 1) {
        m_strHint = L"RIGHT shows details";
    } else if (kind != NO_CONNECT) {
        m_AltHints = {L"RIGHT shows details", L"Press SET to change"};
    } else {
        m_AltHints = {L"Press SET to change", L"RIGHT to autodetect"};
    }
    TEditProperty::UpdateText();
}

EDisplayEvents TPortPurposeItem::EditProperty() {
    // COM1 cannot be changed, and a port that is opening or closing is refused until it settles.
    if (m_nPort == 1) return Flash(L"COM1: is always", L"DIRECT connect");
    bool opening = false, closing = false;
    if (Coms.GetReadyState(m_nPort, opening, closing) && (opening || closing)) {
        CString line1;
        line1.Format(L"%s is %s", Coms.GetDeviceName(m_nPort).GetString(), closing ? L"Closing" : L"Opening");
        return Flash(line1, L"Try again later");
    }
    const CString old = m_Purpose.AsCString();
    EDisplayEvents result = TEditProperty::EditProperty();
    const CString chosen = m_Purpose.AsCString();
    // A cancelled or unchanged edit touches nothing.
    if (result != SET || chosen == old) return result;

    bool done = false;
    // Choosing a kind registers it, and choosing NO_CONNECT releases the old owner; chosen and old
    // differ here, so both cannot be NO_CONNECT.
    if (chosen != NO_CONNECT) {
        result = Coms.RegisterDevice(m_nPort, chosen);
        done = result == SET;
    } else if (old != NO_CONNECT) {
        result = Coms.UnRegisterDevice(m_nPort, true);
        done = result == SET;
    }
    // On failure the display goes back to the old kind.
    if (done)
        StoreFixedPurpose(m_nPort, chosen);
    else
        ShowKind(old);
    return result;
}

EDisplayEvents TPortPurposeItem::OnRight() {
    EDisplayEvents result;
    if (Coms.HasSetupMenu(m_nPort)) {
        result = Coms.ShowSetupMenu(m_nPort);
    } else if (Coms.IsReserved(m_nPort)) {
        result = dorsel.MessageFlash(L"This port does ", L"not need setup", -1);
    } else {
        result = dorsel.YesNo(L"Autodetect device?", dorsel.GetTimeout());
        if (result == SET) result = AutodetectPort(m_nPort);
    }
    // Any result that does not end the menu is reported as RIGHT.
    return Ends(result) ? result : RIGHT;
}

// ---- TCommunicationsMenu ----

TCommunicationsMenu::TCommunicationsMenu() {
    SetTitle(L"Communications");
    SetAlwaysBuild(true);
    TCommunicationsMenu::UpdateText();
}

void TCommunicationsMenu::UpdateText() { m_strName.Format(L"Communications (%d)", Coms.GetPortCount() + 1); }

EDisplayEvents TCommunicationsMenu::Run() {
    const EDisplayEvents result = TDisplayMenu::Run();
    // The hook runs whenever the menu is left, except on application shutdown.
    if (result != APPSHUTDOWN) Halvet.OnCommunicationsMenuExit();
    return result;
}

namespace {
TDisplayItem* NoPortsItem() { return new TDisplayItem(L"No serial ports", L"are available.", L""); }
}  // namespace

void TCommunicationsMenu::BuildMenu() {
    std::vector<unsigned> ports;
    Coms.ListPorts(ports);
    TStringArray kinds;
    Coms.ListDevices(kinds);
    // NO_CONNECT is added to the device kinds and sorted with them, so every port's list offers
    // it.
    kinds.push_back(NO_CONNECT);
    SortStringArray(kinds);
    if (ports.empty()) AddItem(*NoPortsItem());
    for (unsigned p : ports) AddItem(*new TPortPurposeItem(static_cast<int>(p), kinds));
    // LAN and TCP menus are added only when API_IsVelk is false, and only when their managers
    // create one.
    if (!API_IsVelk()) {
        if (TDisplayMenu* lan = LANMgr.CreateSetupMenu()) AddItem(*lan);
        if (TDisplayMenu* tcp = MBMgr.CreateTcpSetupMenu()) AddItem(*tcp);
    }
    UpdateText();
}

// ---- TCommsDiagnosticsMenu ----

TCommsDiagnosticsMenu::TCommsDiagnosticsMenu() {
    SetTitle(L"Communications");
    SetAlwaysBuild(true);
    TCommsDiagnosticsMenu::UpdateText();
}

void TCommsDiagnosticsMenu::UpdateText() {
    std::vector<unsigned> ports;
    Coms.ListPorts(ports);
    int count = 0;
    // Only ports with a diagnostics menu are counted, matching the items that BuildMenu adds.
    for (unsigned p : ports) count += Coms.HasDiagnosticsMenu(static_cast<int>(p)) ? 1 : 0;
    m_strName.Format(L"Communications (%d)", count + 1);
}

void TCommsDiagnosticsMenu::BuildMenu() {
    std::vector<unsigned> ports;
    Coms.ListPorts(ports);
    for (unsigned p : ports)
        if (Coms.HasDiagnosticsMenu(static_cast<int>(p))) AddItem(*new TPortDiagnosticsItem(static_cast<int>(p)));
    // Added only when there are no ports at all; ports without diagnostics menus give no items and
    // no notice.
    if (ports.empty()) AddItem(*NoPortsItem());
    if (!API_IsVelk()) {
        if (TDisplayMenu* lan = LANMgr.CreateDiagnosticMenu()) AddItem(*lan);
        if (TDisplayMenu* tcp = MBMgr.CreateTcpDiagnosticMenu()) AddItem(*tcp);
    }
    AddItem(*new TResetComDeviceItem());
    UpdateText();
}

// ---- TPortDiagnosticsItem ----

TPortDiagnosticsItem::TPortDiagnosticsItem(int port) : m_nPort(port) {
    m_strName = GetPortStatusText(port);
    // The raw prefix, not the upper-case kind from KindOf, so it is empty for an unowned port.
    m_strValue = Coms.GetPrefix(port);
    m_strHint = L"RIGHT to Test";
    m_nNormalTime = 4000;
    m_nRefreshPeriod = 1000;
    m_bRightAction = true;
}

void TPortDiagnosticsItem::UpdateText() { m_strName = GetPortStatusText(m_nPort); }

EDisplayEvents TPortDiagnosticsItem::OnRight() {
    if (Coms.HasDiagnosticsMenu(m_nPort)) return Coms.ShowDiagnosticsMenu(m_nPort);
    const EDisplayEvents flashed = dorsel.MessageFlash(L"This port does not", L"support diagnostics.", -1);
    return Ends(flashed) ? flashed : RIGHT;
}

// ---- TResetComDeviceItem ----

TResetComDeviceItem::TResetComDeviceItem() : TDisplayItem(L"Reset Com Device", L"", L"SET to select") {}

EDisplayEvents TResetComDeviceItem::OnSet() { return ResetComDevice(); }
