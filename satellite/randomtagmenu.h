// TRandomTagMenu: one random tag's settings under the title "Corvane COM%d" / "Random Settings":
// TxContent, Sequence, NumVals (only for "Bin Non-Int"), TxAlarmMode, and DataInterval and
// DataTime of an included output, which may be set back to the measurement's own schedule.
// Every change holds the setup's write lock; the trigger mode changes only with recording stopped.
#pragma once
#include "corvane_api.h"
#include "frontpanel/displaymenu.h"

class TRandomTag;

// Recording out of the way: 0 when it is stopped (or was stopped here), otherwise the event
// that ended the prompt.
CORVANE_API EDisplayEvents PromptRecordingStop(bool wait);

class CORVANE_API TRandomTagMenu : public TDisplayMenu {
public:
    explicit TRandomTagMenu(TRandomTag& tag);

    void UpdateText() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

protected:
    void ShowHideProperties();

private:
    TRandomTag& m_Tag;
};
