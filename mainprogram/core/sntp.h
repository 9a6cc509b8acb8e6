// SNTP time synchronisation: six settings in the station setup (section "SNTP"), written into
// the registry values that the platform's time service reads (HKLM\Services\TIMESVC), with a
// refresh request to the service ("NTP0:") after each change; while synchronisation is wanted
// with TurnLANOn the Ethernet interface is held powered. The "SNTP (time-sync)" menu edits them.
#pragma once
#include "frontpanel/displaymenu.h"
#include "mainprogram/core/selftestmenu.h"
#include "platform/kernel/types.h"
#include "setup/property.h"

class CXMLSetup;

class TSNTPSettings {
public:
    // The menu's range of the interval in minutes; its milliseconds fit 32 bits up to the top.
    static constexpr int MIN_INTERVAL_MINUTES = 5;
    static constexpr int MAX_INTERVAL_MINUTES = 71582;
    static constexpr int DEFAULT_INTERVAL_MINUTES = 20160;  // 14 days
    static constexpr DWORD MAX_RECOVERY_MS = 3600000;
    // The default time servers: public pool names, the one place for them.
    static constexpr const wchar_t* DEFAULT_SERVER1 = L"0.pool.ntp.org";
    static constexpr const wchar_t* DEFAULT_SERVER2 = L"1.pool.ntp.org";
    static constexpr const wchar_t* REGISTRY_KEY = L"Services\\TIMESVC";
    static constexpr const wchar_t* DEVICE = L"NTP0:";
    static constexpr DWORD REFRESH_CONTROL = 0x0104000C;
    static constexpr const wchar_t* SETUP_TAG = L"SNTP";

    // The settings from the time service's registry values, where they are.
    TSNTPSettings();
    ~TSNTPSettings();
    TSNTPSettings(const TSNTPSettings&) = delete;
    TSNTPSettings& operator=(const TSNTPSettings&) = delete;

    // The Ethernet request, the registry and the service in line with the settings.
    bool Apply();

    // The setup section: defaults (then Apply), read (then Apply), write.
    bool InitSetup();
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);

    // Whether an Ethernet request is held.
    bool HoldsLan() const { return m_hLan != INVALID_HANDLE_VALUE; }

    TProperty Enable;
    TProperty TurnLANOn;
    TProperty RefreshIntervalMinutes;
    TProperty Server1;
    TProperty Server2;
    TProperty Server3;

private:
    void ReadSettingsElement(CXMLSetup& xml, class CXMLToken& token);

    HANDLE m_hLan = INVALID_HANDLE_VALUE;
};

extern TSNTPSettings theSNTPSettings;

// The section's handlers for TSetup::AddHandler.
bool SNTPInitSetup();
bool SNTPReadSetup(CXMLSetup& xml);
bool SNTPWriteSetup(CXMLSetup& xml);

// "SNTP (time-sync)": the two switches, the interval (edited as a number in the menu's range)
// and the three servers. Every change, and every edit left, applies the settings.
class TSNTPMenu : public TSetupSavingMenu {
public:
    TSNTPMenu();
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

private:
    TDisplayItem* m_pInterval = nullptr;
};
