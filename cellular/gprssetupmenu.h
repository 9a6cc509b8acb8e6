// TGPRSSetupMenu: the setup menu of one cellular device: the common telemetry settings, the
// server list ("TxServers (n)"), the cellular settings (passwords and the PIN masked), the
// output list. The radio settings show only where they take effect, and leaving the menu warns
// of a 2G band that AT&T does not allow.
//
// Runs on the front-panel thread.
#pragma once
#include "gprs_api.h"
#include "telemetry/telemetrymenus.h"

class TGPRS;
class TTxServersMenu;

class GPRS_API TGPRSSetupMenu : public TTelemetryDeviceMenu {
public:
    explicit TGPRSSetupMenu(TGPRS& device);

    EDisplayEvents OnRunExit(EDisplayEvents event) override;
    void AddCustomProperties() override;
    void ShowHideProperties() override;
    bool IsAProperty(TDisplayItem* item) override;

private:
    TGPRS& m_GPRS;
    TTxServersMenu* m_pTxServers = nullptr;
};
