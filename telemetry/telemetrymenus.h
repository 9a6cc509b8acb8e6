// The front-panel menus every telemetry device library builds its own on.
//
// TTelemetryDeviceMenu: a device's setup menu, run at once when shown (no title item): the
// common settings, the device's own (AddCustomProperties), then "Select outputs". Each change is
// offered to the device first (OnPreChangeProperty), stored under the setup's write lock, then
// told to the device and to every tag of it. Leaving the menu starts a stopped device.
//
// TSelectTagsMenu: the device's outputs, one line each with the tag's content; SET opens the tag's
// menu straight into editing the content, RIGHT opens it to look.
//
// TTelemetryDiagnosticMenu: the frame of a device's test menu; the device library adds the items.
//
// TTelemetryTagMenu: one tag's settings, under the output list and in the output's own menu.
// What shows follows the content: an excluded output only its content; one with its own
// schedule (Individual) also that schedule and (unless the device shares one count) NumVals.
#pragma once
#include "frontpanel/displaymenu.h"
#include "telemetry_api.h"

class TProperty;
class TTelemetryDevice;
class TTelemetryTag;
class TTelemetryTags;

class TELEMETRY_API TTelemetryDeviceMenu : public TDisplayMenu {
public:
    explicit TTelemetryDeviceMenu(TTelemetryDevice& device);

    // The menu, then a start of the device when it is not running.
    EDisplayEvents Run() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

    virtual void AddCommonProperties();
    virtual void AddCustomProperties() = 0;
    virtual void ShowHideProperties();
    virtual bool IsAProperty(TDisplayItem* item);

protected:
    void AddSelectTagsMenu();

    TTelemetryDevice& m_Device;
    TDisplayMenu* m_pSelectTagsItem = nullptr;
};

class TELEMETRY_API TSelectTagsMenu : public TDisplayMenu {
public:
    explicit TSelectTagsMenu(TTelemetryTags& tags);

    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;
    EDisplayEvents OnRightSubItem() override;

private:
    EDisplayEvents OpenTag(bool edit);

    TTelemetryTags& m_Tags;
};

class TELEMETRY_API TTelemetryDiagnosticMenu : public TDisplayMenu {
public:
    explicit TTelemetryDiagnosticMenu(TTelemetryDevice& device);

    void UpdateText() override;
    void UpdateEnd() override;

protected:
    TTelemetryDevice& m_Device;
};

class TELEMETRY_API TTelemetryTagMenu : public TDisplayMenu {
public:
    explicit TTelemetryTagMenu(TTelemetryTag& tag);

    void UpdateText() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

    virtual void ShowHideProperties();

protected:
    TTelemetryTag& m_Tag;
};
