// The ALERT library's front-panel menus:
//
// TALERTSetupMenu: a transmitter's settings (Enabled, TxTime, BaudRate) and its output list; the
// port registry shows it as the port's setup menu. Leaving it starts a stopped transmitter.
// TALERTSelectTagsMenu: one line per output, "Event ON/OFF, Timed ON/OFF"; SET opens the output's
// settings straight into editing, RIGHT opens them to look.
// TALERTTagMenu: an output's ten ALERT settings and "Tx Now"; also the tag's menu in the output's
// own menu. What shows follows the event rule.
// TALERTDiagnosticMenu: the transmitter's state, plan and counters, and a test report with an ID
// and a value typed in.
//
// Settings change under the setup's write lock (1000 ms); the menus signal the changes that
// alter the schedule.
#pragma once
#include "alert_api.h"
#include "frontpanel/displaymenu.h"

class TALERT;
class TALERTTag;
class TALERTTags;

class ALERT_API TALERTSetupMenu : public TDisplayMenu {
public:
    explicit TALERTSetupMenu(TALERT& transmitter);
    ~TALERTSetupMenu() override;

    // The menu, then a start of the transmitter when it is not running.
    EDisplayEvents Run() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;
    // Every item but the output list edits a setting.
    virtual bool IsAProperty(TDisplayItem* item);

private:
    TALERT& m_Transmitter;
    TDisplayMenu* m_pSelectTagsItem = nullptr;
};

class ALERT_API TALERTSelectTagsMenu : public TDisplayMenu {
public:
    explicit TALERTSelectTagsMenu(TALERTTags& tags);
    ~TALERTSelectTagsMenu() override;

    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;
    EDisplayEvents OnRightSubItem() override;

private:
    EDisplayEvents OpenTag(bool edit);

    TALERTTags& m_Tags;
};

class ALERT_API TALERTTagMenu : public TDisplayMenu {
public:
    explicit TALERTTagMenu(TALERTTag& tag);
    ~TALERTTagMenu() override;

    void UpdateText() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;
    virtual void ShowHideProperties();

private:
    EDisplayEvents TxNow();

    TALERTTag& m_Tag;
    TDisplayItem* m_pTxNowItem = nullptr;
};

class ALERT_API TALERTDiagnosticMenu : public TDisplayMenu {
public:
    explicit TALERTDiagnosticMenu(TALERT& transmitter);
    ~TALERTDiagnosticMenu() override;

    void UpdateText() override;
    void BuildMenu() override;
    void UpdateEnd() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

private:
    EDisplayEvents SendTest();

    TALERT& m_Transmitter;
};
