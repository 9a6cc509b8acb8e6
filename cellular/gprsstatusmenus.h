// The five status pages of a cellular device, opened from its diagnostic menu: "SelfTimed
// status" (with the preview of the next message), "Alarm status", "Power status", "GPRS status"
// and "SMS status". They only read the device; each is built anew every time it is entered, and
// SET on a line reads it again.
//
// Run on the front-panel thread; the values are read without the device's locks (each is
// atomic on its own), so one may be an update old.
#pragma once
#include "base/values/ttime.h"
#include "frontpanel/displaymenu.h"
#include "gprs_api.h"
#include "telemetry/statuspages.h"

class TGPRS;

// The frame of the five: the device beside the common page frame.
class GPRS_API TGPRSStatusPage : public TTelemetryStatusPage {
public:
    TGPRSStatusPage(TGPRS& device, const wchar_t* title) : TTelemetryStatusPage(title), m_GPRS(device) {}

protected:
    TGPRS& m_GPRS;
};

class GPRS_API TSelfTimedStatusMenu : public TSelfTimedStatusPage {
public:
    explicit TSelfTimedStatusMenu(TGPRS& device);
};

class GPRS_API TAlarmStatusMenu : public TAlarmStatusPage {
public:
    explicit TAlarmStatusMenu(TGPRS& device);
};

class GPRS_API TPowerStatusMenu : public TPowerStatusPage {
public:
    explicit TPowerStatusMenu(TGPRS& device);
};

class GPRS_API TGPRSStatusMenu : public TGPRSStatusPage {
public:
    explicit TGPRSStatusMenu(TGPRS& device);
    void BuildMenu() override;
    void UpdateItem(int index) override;

    // "%d days %02d:%02d:%02d" of a duration in seconds.
    static CString ConnectTimeText(DWORD seconds);
};

class GPRS_API TSMSStatusMenu : public TGPRSStatusPage {
public:
    explicit TSMSStatusMenu(TGPRS& device);
    void BuildMenu() override;
    void UpdateItem(int index) override;
};
