// "Diagnostics": the service corner of the main menu. It gathers the communication diagnostics,
// the live inputs and outputs, the I/O modules, the SDI-12 tools, the system status, the
// self-test, the Basic run state, the clearing of calibration data, the debug-to-system-log
// switch, manual mux selection, the firmware upgrade and the exit of the main program.
//
// A user without Setup rights logs in as a Setup user first (when one exists). Leaving the menu
// after Basic, which ran on entry, was stopped offers "Restart Basic?". The items are built on the
// first run and kept; the sub-menus of live objects build their contents on every entry.
// Front-panel thread only.
#pragma once
#include "frontpanel/displaymenu.h"
#include "mainprogram/menus/communications.h"
#include "mainprogram/menus/iomodules.h"
#include "mainprogram/menus/sditools.h"
#include "mainprogram/menus/systemstatus.h"
#include "setup/property.h"

class TEditProperty;
class TMuxSelectItem;


// The two texts of the Basic item for a state of Basic.
struct TBasicStatusTexts {
    const wchar_t* line1;
    const wchar_t* hint;
};
TBasicStatusTexts BasicStatusTexts(bool running, bool changed, bool noPrograms, bool ready);

// "Basic Status: RUN" or "STOP": SET stops the programs, or compiles and runs them; a program
// that does not compile shows the compiler's message.
class TBasicStatusItem : public TDisplayItem {
public:
    TBasicStatusItem();
    void UpdateText() override;
    EDisplayEvents OnSet() override;
};

// "Clear Cal Data": after "Are you sure?" every input's calibration is reset and the stored
// calibrations that no input uses are deleted. Answers the answer itself, so that CANCEL leaves
// the Diagnostics menu too.
class TClearCalDataItem : public TDisplayItem {
public:
    TClearCalDataItem();
    void UpdateText() override;
    EDisplayEvents OnSet() override;
};

// "Upgrade Firmware": the upgrade, while upgrade files lie on the SD card or the flash disk.
class TUpgradeFirmwareItem : public TDisplayItem {
public:
    TUpgradeFirmwareItem();
    void UpdateText() override;
    EDisplayEvents OnSet() override;
};

// "Exit application": after a warning and "Continue with exit?", 512, which ends the main
// program.
class TExitApplicationItem : public TDisplayItem {
public:
    TExitApplicationItem();
    EDisplayEvents OnSet() override;
};

class TDiagnosticsMenu : public TDisplayMenu {
public:
    TDiagnosticsMenu();
    ~TDiagnosticsMenu() override;

    EDisplayEvents Run() override;
    void BuildMenu() override;
    // The debug item follows the switch; the mux item shows only while a mux exists.
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

    TEditProperty* GetDebugItem() const { return m_pDebugItem; }
    TMuxSelectItem* GetMuxItem() const { return m_pMuxItem; }

private:
    // Only a mirror of the log manager's switch, which keeps it.
    TProperty m_DebugToSystemLog;
    TEditProperty* m_pDebugItem = nullptr;
    TMuxSelectItem* m_pMuxItem = nullptr;
};
