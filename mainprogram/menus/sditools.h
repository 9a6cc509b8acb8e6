// "SDI Tools" of the Diagnostics menu: a scan of the SDI-12 bus for sensors, the list of those
// found and a command sent by hand. All traffic goes through the SDI-12 driver's SendCmd, which
// owns the port, its timing and the bus lock; without an SDI-12 port every command fails at once.
#pragma once
#include "frontpanel/displaymenu.h"
#include "platform/text/strings.h"

// The 79 addresses the scan tries, in order.
extern const wchar_t* const g_SDIScanAddresses;

class TSDIToolsMenu : public TDisplayMenu {
public:
    TSDIToolsMenu();
    void BuildMenu() override;

    // "a" or "a: <identification>" per sensor found by the last scan; kept until the next.
    TStringArray m_Found;
};

// "Find SDI devices": SET scans every address; any key stops the scan.
class TFindSDIDevicesItem : public TDisplayItem {
public:
    explicit TFindSDIDevicesItem(TStringArray& found);
    void UpdateText() override;
    EDisplayEvents OnSet() override;

private:
    TStringArray& m_Found;
};

// "Show found (%d) SDI": the list of the last scan.
class TFoundSDIDevicesMenu : public TDisplayMenu {
public:
    explicit TFoundSDIDevicesMenu(TStringArray& found);
    void UpdateText() override;
    EDisplayEvents Run() override;

private:
    TStringArray& m_Found;
};

// "Send SDI-12 command": a command chosen or typed, sent, and its reply shown.
class TSendSDICommandItem : public TDisplayItem {
public:
    TSendSDICommandItem();
    void UpdateText() override;
    EDisplayEvents OnSet() override;
};
