// A measurement menu whose inputs and outputs sub-menus hold one plain entry per input ("Input
// <n>") and per output ("Output <n>"), and without the simulation menu, for the tests that look at
// the entries the measurement's own settings make.
#pragma once
#include "engine/inputs/input.h"
#include "engine/outputs/output.h"
#include "frontpanel/displayitem.h"
#include "setupmenus/measurementmenu.h"

namespace measurementmenutest {

class TTestMeasurementMenu : public TMeasurementMenu {
public:
    using TMeasurementMenu::TMeasurementMenu;
    using TMeasurementMenu::CorrectOutputReferences;
    using TMeasurementMenu::EditInterval;
    using TMeasurementMenu::EditSampleDuration;
    using TMeasurementMenu::EditSampleInterval;
    using TMeasurementMenu::PopulateDevicePort;
    using TMeasurementMenu::ShowHideProperties;

protected:
    TDisplayItem* CreateInputMenu(TInput& input) override { return Entry(L"Input %d", input.m_nIndex); }
    TDisplayItem* CreateOutputMenu(TOutput& output) override { return Entry(L"Output %d", output.m_nIndex); }
    TDisplayItem* CreateSimulateMenu() override { return nullptr; }

private:
    static TDisplayItem* Entry(const wchar_t* format, int index) {
        CString name;
        name.Format(format, index + 1);
        return new TDisplayItem(name, L"", L"");
    }
};

}  // namespace measurementmenutest
