// "SD Card Operations": the card's firmware upgrade, log download, station setup and Basic
// programs both ways, and the card's format. Shown by the main menu while the card is present.
#pragma once
#include "base/services/displayevents.h"
#include "frontpanel/displaymenu.h"

class TSDCardOperationsMenu : public TDisplayMenu {
public:
    TSDCardOperationsMenu();
    void BuildMenu() override;
    // "Upgrade Firmware" is shown only while the card's upgrade folder holds an upgrade.
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

private:
    TDisplayItem* m_pUpgrade = nullptr;
    TDisplayItem* m_pDownloadLog = nullptr;
    TDisplayItem* m_pWriteSetup = nullptr;
    TDisplayItem* m_pReadSetup = nullptr;
    TDisplayItem* m_pWriteBasic = nullptr;
    TDisplayItem* m_pReadBasic = nullptr;
    TDisplayItem* m_pFormat = nullptr;
};

// Each answers 256, 512 or 2048 when that ended it, else 0. Every one needs setup rights.
// The flash disk's programs to the card's model folder, each asked for before it replaces one.
EDisplayEvents WriteBasicToCard();
// The card's programs (its model folder's, else those of "\SD Card\"), each asked for, to the
// flash disk; Basic restarts when one arrived.
EDisplayEvents ReadBasicFromCard();
// Empties the card through its volume device and makes the model folder again.
EDisplayEvents FormatSDCard();
