// TDisplayItem: one screen of the front panel, its name line (row 0) and value line (row 1),
// shown through Dorsel until an event arrives; its key handlers turn that event into a result.
// TAutoItem: an item whose menu writes its text again every second.
//
// Every menu, list and editor of every library derives from these; their data members are
// public and set directly by the subclasses.
//
// Showing: with a normal time, the text shows for the normal time, then the hint (or the next
// alternate hint) for the hint time, in turns, until an event or the key-wait time-out (256).
// RIGHT on a text longer than 20 characters scrolls it instead of being answered.
#pragma once
#include <vector>

#include "dorsel_api.h"
#include "frontpanel/displayevents.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class TDisplayMenu;

class DORSEL_API TDisplayItem {
public:
    TDisplayItem();
    // With a hint and a value, value and hint take turns (4000 ms of value); with a hint and
    // no value, the hint shows in the hint position and never alternates.
    TDisplayItem(const CString& name, const CString& value, const CString& hint);
    virtual ~TDisplayItem();
    TDisplayItem(const TDisplayItem&) = delete;
    TDisplayItem& operator=(const TDisplayItem&) = delete;

    // The name prefix followed by the name line.
    CString GetLine1() const;

    // Shows the item until an event; an invisible item answers first at once (DOWN for 0).
    virtual EDisplayEvents Show(EDisplayEvents first);
    // Hands the event to its handler (OnCombo for those without one).
    virtual EDisplayEvents OnEvent(EDisplayEvents event);
    virtual void GetTerminalText(CString& name, CString& value);
    virtual void PrepareTerminalText();
    virtual bool ShowTerminalRightArrow();
    // Rebuilds the name and value lines from the item's data.
    virtual void UpdateText();
    virtual EDisplayEvents OnSet();
    virtual EDisplayEvents OnCancel();
    virtual EDisplayEvents OnUp();
    virtual EDisplayEvents OnDown();
    virtual EDisplayEvents OnLeft();
    virtual EDisplayEvents OnRight();
    virtual EDisplayEvents OnTimeout();
    virtual EDisplayEvents OnAppShutdown();
    virtual EDisplayEvents OnCombo(EDisplayEvents event);
    // Scrolls a text longer than the display; RIGHT when it fits.
    virtual EDisplayEvents HandleManualScroll();

    CString m_strName = L"Item name/prompt";
    CString m_strValue = L"Press SET to change";
    CString m_strNamePrefix;
    CString m_strHint = L"RIGHT shows details";
    // When not empty, these take the hint's place in turns.
    std::vector<CString> m_AltHints;
    int m_nHintRow = 1;
    int m_nNormalTime = 0;          // ms of text before the hint shows; 0: never by turns
    unsigned long m_dwHintTime = 1000;
    bool m_bVisible = true;
    int m_nRefreshPeriod = 0;       // ms between redraws while waiting; 0: only when shown
    bool m_bOwned = true;           // its menu deletes it
    bool m_bValueShown = true;      // false: the value shows in the hint position
    bool m_bOpens = false;          // leads to another screen
    bool m_bInline = false;         // an inline menu: its items count as its menu's
    bool m_bRightAction = false;
    int m_nNextAltHint = 0;

protected:
    // Draws and reads until an event or ms; with flash, the hint (or next alternate) shows.
    EDisplayEvents RefreshUntilEvent(unsigned long ms, bool flash);
    CString GetNextTextToFlash();
    // Wakes the item that waits, so that it redraws; any thread.
    static void Refresh();
};

class DORSEL_API TAutoItem : public TDisplayItem {
public:
    TAutoItem();
    TAutoItem(const CString& name, const CString& value, const CString& hint);

    void SetOwner(TDisplayMenu* owner, int index);
    // The owner menu writes the text (UpdateItem).
    void UpdateText() override;

    TDisplayMenu* m_pOwner = nullptr;
    int m_nIndex = 0;
};
