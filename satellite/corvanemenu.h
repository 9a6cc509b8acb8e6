// The transmitter's two front-panel menus, which the port registry shows under the port's entry.
//
// TCorvaneMenu ("Corvane COM%d"): the transmitter's settings (SatID, InitCorvane,
// LocalTimeOffset, Antenna on a CV2 only) and the messengers' settings menus. A transmitter that
// the station configures (InitCorvane) is stopped before a change; leaving the menu while
// recording runs starts it again. Opening the menu asks the transmitter for its model.
//
// TCorvaneTestMenu ("Corvane COM%d Test"): the messengers' message menus, "Send to Brenik", the
// status and its clearing, the failsafe reset, the reset and the factory defaults.
//
// TCorvaneSendTestMenu ("Send to Brenik"): one test transmission with a chosen platform ID,
// channel and type; recording is stopped first and may be restarted afterwards.
#pragma once
#include <atomic>

#include "corvane_api.h"
#include "frontpanel/displaymenu.h"
#include "platform/kernel/handles.h"
#include "platform/text/strings.h"

class TCorvane;
class TSelfTimedSettingsMenu;
class TRandomSettingsMenu;

class CORVANE_API TCorvaneMenu : public TDisplayMenu {
public:
    explicit TCorvaneMenu(TCorvane& transmitter);
    // Waits for a model query still under way.
    ~TCorvaneMenu() override;

    EDisplayEvents Run() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

private:
    static DWORD QueryModelProc(LPVOID param);

    TCorvane& m_Corvane;
    TSelfTimedSettingsMenu* m_pSelfTimedMenu = nullptr;
    TRandomSettingsMenu* m_pRandomMenu = nullptr;
    platform::UniqueHandle m_hQueryThread;
};

class CORVANE_API TCorvaneTestMenu : public TDisplayMenu {
public:
    explicit TCorvaneTestMenu(TCorvane& transmitter);

    void BuildMenu() override;
    void UpdateEnd() override;
    EDisplayEvents OnSetSubItem() override;
    EDisplayEvents OnRightSubItem() override;

private:
    enum EItems { eSelfTimedMessage, eRandomMessage, eSendTest, eStatus, eClearStatus, eResetFailsafe, eReset,
                  eFactoryDefaults };
    EDisplayEvents Status();
    // "Are you sure?", then the exchange; a failure says so.
    EDisplayEvents Confirmed(uint16_t opcode, DWORD lockTimeout);
    EDisplayEvents FactoryDefaults();

    TCorvane& m_Corvane;
};

class CORVANE_API TCorvaneSendTestMenu : public TDisplayMenu {
public:
    explicit TCorvaneSendTestMenu(TCorvane& transmitter);

    EDisplayEvents Run() override;
    void BuildMenu() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

private:
    enum EItems { eSatID, eChannel, eType, eSend };
    // The platform ID, channel and type back to where every run starts.
    void Reset();
    int TypeCount() const;
    EDisplayEvents Send();

    TCorvane& m_Corvane;
    TDisplayItem* m_pItems[4] = {};
    CString m_strSatID;
    int m_nChannel = 0;
    int m_nType = 0;
    CString m_Types[3];
};
