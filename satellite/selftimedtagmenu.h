// The front-panel menus of a transmitter's output tags.
//
// TSelfTimedTagMenu: one self-timed tag's settings under the title "Corvane COM%d" /
// "SelfTimed Settings": Content, and (for an included output) DataInterval and DataTime of an
// Individual tag, its NumVals unless the messenger shares one count, and its Sequence unless the
// message places values by label (NIFC, NFDRS). DataInterval and DataTime may be set back to the
// measurement's own schedule. Every change holds the setup's write lock.
//
// TCorvaneTagMenu: the inline menu of a TCorvaneTag: its self-timed tag's menu and its random
// tag's menu.
#pragma once
#include "corvane_api.h"
#include "frontpanel/displaymenu.h"

class TCorvaneTag;
class TSelfTimedTag;

class CORVANE_API TSelfTimedTagMenu : public TDisplayMenu {
public:
    explicit TSelfTimedTagMenu(TSelfTimedTag& tag);

    void UpdateText() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

protected:
    void ShowHideProperties();

private:
    TSelfTimedTag& m_Tag;
};

class CORVANE_API TCorvaneTagMenu : public TInlineMenu {
public:
    explicit TCorvaneTagMenu(TCorvaneTag& tag);

    void BuildMenu() override;

private:
    TCorvaneTag& m_Tag;
};
