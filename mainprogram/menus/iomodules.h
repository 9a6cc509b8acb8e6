// "I/O Modules" of the Diagnostics menu: the modules the I2C bus manager has found, each with
// its serial number, bus address, module number and type text, a new module number given by
// hand, and a reset of the whole module bus.
//
// The menus never hold a module across key presses: a module menu keeps its module's serial
// number and finds the module again under the module list's lock on every use. The number
// editor runs with the lock free; the lock is taken again only for the final check and change.
#pragma once
#include "frontpanel/displaymenu.h"
#include "platform/text/strings.h"

class TIOModuleMenu : public TDisplayMenu {
public:
    static constexpr int MAX_NUMBER = 20;

    explicit TIOModuleMenu(const CString& serial);

    void UpdateText() override;
    void BuildMenu() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

    // Fills the name and the detail items from the module; false when it is gone.
    bool RefreshModuleDetails();
    EDisplayEvents EditModuleNumber();

    const CString& GetSerial() const { return m_strSerial; }

private:
    // "Module disconnected" / "Refreshing menu", then LEFT queued count times.
    static void BackOut(int count);

    CString m_strSerial;
    TDisplayItem* m_pSerialItem = nullptr;
    TDisplayItem* m_pAddressItem = nullptr;
    TDisplayItem* m_pNumberItem = nullptr;
    TDisplayItem* m_pTypeItem = nullptr;
};

class TIOModulesMenu : public TDisplayMenu {
public:
    TIOModulesMenu();

    void UpdateText() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

private:
    TDisplayItem* m_pResetItem = nullptr;
};

// Stops and starts the bus manager and the module list, recording stopped meanwhile.
EDisplayEvents ResetModuleBus();
