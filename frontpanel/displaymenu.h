// TDisplayMenu: an item that holds items and runs the key loop over them: UP and DOWN move
// (past the last item an end line, then around), SET and RIGHT go to the current item (a
// sub-menu runs), a typed letter finds the next item whose name begins with it, and LEFT or
// CANCEL end the menu (result 0). 256, 512 and 2048 end it and every menu above it.
//
// In its parent a menu first shows as an item with its title, entered with SET or RIGHT;
// without a title it runs as soon as its parent reaches it. Items come from BuildMenu, called
// when the menu is built (build needed, or always build); owned items are deleted when the menu
// is rebuilt or destroyed.
//
// TInlineMenu: a menu whose items show as items of the menu that holds it; moving past its
// first or last item continues in the parent.
//
// The current menu (whose Run is active) and the current inline menu are read by the terminal
// server's threads while they draw.
#pragma once
#include <atomic>
#include <vector>

#include "frontpanel/displayitem.h"

class TInlineMenu;

class DORSEL_API TDisplayMenu : public TDisplayItem {
public:
    TDisplayMenu();
    // The count items of the array, in order (not copied: clear their owned marks). They are
    // the menu's content: nothing is built over them.
    TDisplayMenu(TDisplayItem* items, int count);
    ~TDisplayMenu() override;

    // The key loop; answers 0 after LEFT or CANCEL, or 256, 512, 2048.
    virtual EDisplayEvents Run();
    virtual EDisplayEvents OnRunExit(EDisplayEvents event);
    virtual void BuildMenu();
    // Before the end line shows.
    virtual void UpdateEnd();
    // Before the item at index shows or its terminal text is prepared.
    virtual void UpdateItem(int index);
    virtual EDisplayEvents OnSetSubItem();
    virtual EDisplayEvents OnRightSubItem();
    virtual void RebuildMenu();

    EDisplayEvents Show(EDisplayEvents first) override;
    void PrepareTerminalText() override;
    void UpdateText() override;
    EDisplayEvents OnSet() override;
    EDisplayEvents OnUp() override;
    EDisplayEvents OnDown() override;
    EDisplayEvents OnRight() override;

    int AddItem(TDisplayItem& item);
    int AddAuto(TAutoItem& item);
    int GetItemCount() const { return static_cast<int>(m_Items.size()); }
    TDisplayItem* GetItem(int index) const;
    void RemoveItem(int index);
    void RemoveItem(TDisplayItem& item);
    void RemoveItems();

    void SetTitle(const CString& title);
    void EnableRollover(bool on) { m_bRollover = on; }
    void EnableShowEnd(bool on) { m_bShowEnd = on; }
    void EnableTitle(bool on) { m_bTitle = on; }
    void SetBuildNeeded(bool on) { m_bBuildNeeded = on; }
    void SetAlwaysBuild(bool on) { m_bAlwaysBuild = on; }
    int GetIndex() const { return m_nIndex; }
    void SetIndex(int index) { m_nIndex = index; }
    int GetRestoreIndex() const { return m_nRestoreIndex; }
    void SetRestoreIndex(int index) { m_nRestoreIndex = index; }

    // Visible items, an inline menu counting as its visible items.
    int NumVisibleItems();
    // The next position after index (cyclic) that is visible; see the source.
    int NextVisibleItem(int index);
    // Rebuilds the menu, or prepares the terminals' text while a terminal is active.
    void UpdateDisplays();

    // The menu whose Run is active and the inline menu whose Show is active, or null.
    static TDisplayMenu* GetCurrentMenu() { return s_pCurrentMenu; }
    static TInlineMenu* GetCurrentInlineMenu() { return s_pCurrentInlineMenu; }

    std::vector<TDisplayItem*> m_Items;
    std::atomic<bool> m_bRunning{false};
    std::atomic<int> m_nIndex{0};      // 0 to count-1 an item, count the end line
    int m_nRestoreIndex = 0;           // where the next Run starts
    bool m_bRollover = true;
    bool m_bShowEnd = true;
    CString m_strEndText = L"End Menu";
    bool m_bTitle = true;
    bool m_bBuildNeeded = true;
    bool m_bAlwaysBuild = false;
    bool m_bValuesFirst = false;       // terminals show the value before the name

protected:
    // Back to the defaults; the items are forgotten, not deleted.
    void Init();
    bool IsEndList(int index) const { return index == GetItemCount(); }
    EDisplayEvents ShowEnd();
    // Looks for k among the inline menu's items (nested ones too); a match becomes its index.
    bool HandleInlineSearch(TDisplayMenu& menu, wchar_t k);

    static std::atomic<TDisplayMenu*> s_pCurrentMenu;
    static std::atomic<TInlineMenu*> s_pCurrentInlineMenu;

private:
    void UpdateTerminal();
    // The letter search of Run, for the typed character c.
    void SearchLetter(wchar_t c);
    bool IsShownEntry(int index);
    // Clamps the index to the items after a sub-item has run.
    void KeepIndexInItems();
    // SET or RIGHT to the current item.
    EDisplayEvents PassToSubItem(EDisplayEvents key);
};

class DORSEL_API TInlineMenu : public TDisplayMenu {
public:
    TInlineMenu();
    TInlineMenu(TDisplayItem* items, int count);

    // Runs over its items in its parent's loop; answers the event that leaves it, so that the
    // parent moves on in the same direction.
    EDisplayEvents Show(EDisplayEvents first) override;

private:
    void InitInline();
};
