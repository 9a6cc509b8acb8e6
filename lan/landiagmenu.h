// The LAN device's test menu and its four status pages.
//
// TLANDiagnosticMenu: "LAN (<status>)" in the communications diagnostics. Inside: who holds
// Ethernet on, the next task, the pages "SelfTimed status", "Alarm status", "Power status" and
// "LAN status", a test transmission or a BXP mail to a chosen server, and the BXP mailbox.
// The manual transmissions run on the front-panel thread, holding one use of the LAN power.
//
// The pages only read the device; each is built anew at every entry and SET on a line reads it
// again. The self-timed page's preview of the next message is formatted at most once a second
// for all of them together.
//
// Everything here runs on the front-panel thread; the device's values are read as they stand.
#pragma once
#include "base/values/ttime.h"
#include "frontpanel/displaylist.h"
#include "frontpanel/displaymenu.h"
#include "lan_api.h"
#include "telemetry/statuspages.h"
#include "telemetry/telemetrymenus.h"

class TLAN;

// The frame of the four pages: the device beside the common page frame.
class LAN_API TLANStatusPage : public TTelemetryStatusPage {
public:
    TLANStatusPage(TLAN& device, const wchar_t* title) : TTelemetryStatusPage(title), m_LAN(device) {}

protected:
    TLAN& m_LAN;
};

class LAN_API TLANSelfTimedStatusMenu : public TSelfTimedStatusPage {
public:
    explicit TLANSelfTimedStatusMenu(TLAN& device);
};

class LAN_API TLANAlarmStatusMenu : public TAlarmStatusPage {
public:
    explicit TLANAlarmStatusMenu(TLAN& device);
};

class LAN_API TLANPowerStatusMenu : public TPowerStatusPage {
public:
    explicit TLANPowerStatusMenu(TLAN& device);
};

// "Configuration": the station's IP configuration, read when SET opens it.
class LAN_API TLANConfigurationList : public TDisplayList {
public:
    TLANConfigurationList();
    EDisplayEvents OnSet() override;
};

class LAN_API TLANStatusMenu : public TLANStatusPage {
public:
    explicit TLANStatusMenu(TLAN& device);
    void BuildMenu() override;
    void UpdateItem(int index) override;

    // "%d days %02d:%02d:%02d" of a duration in seconds.
    static CString ConnectTimeText(uint64_t seconds);
};

class LAN_API TLANDiagnosticMenu : public TTelemetryDiagnosticMenu {
public:
    explicit TLANDiagnosticMenu(TLAN& device);

    void UpdateText() override;
    EDisplayEvents Run() override;
    void BuildMenu() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

    // A mailbox entry "MM/DD/YYYY HH:MM:SS ..." shortened to "HH:MM ..." ("Mail from: " dropped).
    static CString ShortenMailLine(const CString& line);

private:
    // "Send test tx" (mail: false) or "Send BXP mail" (mail: true) to a chosen server.
    void SendManual(bool mail);

    TLAN& m_LAN;
    TDisplayList* m_pMailList = nullptr;
};
