// "Basic" of Station Setup: for each telemetry medium, the Basic function that formats its
// self-timed, random or alarm messages.
#pragma once
#include "frontpanel/displaymenu.h"
#include "platform/text/strings.h"

class TBasic;

class TBasicFormattersMenu : public TDisplayMenu {
public:
    static constexpr int FORMATTERS = 8;

    TBasicFormattersMenu();
    void BuildMenu() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

private:
    // The item of one formatter, or -1.
    int FormatterOf(const TDisplayItem* item) const;

    TDisplayItem* m_pItems[FORMATTERS] = {};
};
