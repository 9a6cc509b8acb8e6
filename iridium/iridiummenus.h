// The front-panel menus of one Iridium device, made by the manager with the device and owned by
// the port registry.
//
// TIridiumSetupMenu: the common telemetry settings, then the Iridium settings (the two passwords
// masked) and the output list. IncludeStationName, MaxDailyBytes and LocalTimeOffset show only
// under the setting they depend on; with TxRetransmit on the device sends everything itself, so
// TxOnGPRSFailOnly is turned off and hidden with MaxDailyBytes.
//
// TIridiumDiagnosticMenu: the schedule, counters, received commands and signal quality, with a
// manual transmission, a message check and a signal reading. The estimate of the next message
// is formatted at most once a second for all Iridium test menus together.
//
// Runs on the front-panel thread; the manual actions run their SBD sessions there too, under the
// device's session lock.
#pragma once
#include "base/values/ttime.h"
#include "iridium_api.h"
#include "telemetry/telemetrymenus.h"

class TIridium;
class TDisplayList;

class IRIDIUM_API TIridiumSetupMenu : public TTelemetryDeviceMenu {
public:
    explicit TIridiumSetupMenu(TIridium& device);

    void AddCustomProperties() override;
    void ShowHideProperties() override;

private:
    TIridium& m_Iridium;
};

class IRIDIUM_API TIridiumDiagnosticMenu : public TTelemetryDiagnosticMenu {
public:
    explicit TIridiumDiagnosticMenu(TIridium& device);

    void BuildMenu() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

    // Items 9 to 11 (from 1) formatted anew, unless that was done less than a second ago.
    void UpdateNextTx();
    // (Days of now's month x one day) / TxInterval, times the length; false without an interval.
    static bool MonthEstimate(const TTime& now, const CString& interval, int length, int& bytes);

private:
    void SetValue(int index, const CString& text);
    void SetCount(int index, int count);

    static TTime s_LastEstimate;
    TIridium& m_Iridium;
    TDisplayList* m_pHistory = nullptr;
};
