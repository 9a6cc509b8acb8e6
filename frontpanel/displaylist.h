// Lists on the two-line display.
//
//   TVirtualDisplayList  a list that asks its subclass for the number of entries and each entry's
//                        text (long or computed lists need not be held). Idle it shows its title
//                        and "RIGHT shows details"; running it shows the current entry and the
//                        next one, UP and DOWN move (around both ends), a typed space pages 21
//                        entries forward, a typed backspace 21 back, LEFT or CANCEL end it (0).
//   TDisplayList         a list of strings.
//   TSelectList          a list that shows its title and the current entry and answers SET with
//                        the entry chosen (Select).
//   TSelectItem          a menu item whose value is one of its choices; SET on it starts choosing
//                        in place, SET on a choice takes it.
//
// Lists run on the thread that shows them, like menus; the terminal server reads the running
// list (GetCurrentList) and its index while it draws.
#pragma once
#include <atomic>

#include "frontpanel/displayitem.h"

class DORSEL_API TVirtualDisplayList : public TDisplayItem {
public:
    TVirtualDisplayList();
    explicit TVirtualDisplayList(const CString& title);

    // Runs the list.
    virtual EDisplayEvents ShowNow();
    // Title and name line; the end text becomes "End " and the title.
    virtual void SetTitle(const CString& title);
    // Clamps first to 0 and last to the last entry; false when either was outside.
    virtual bool GetValidRange(int& first, int& last);
    // The key loop; answers 0 after LEFT or CANCEL, or 256, 512, 2048.
    virtual EDisplayEvents Run();

    void UpdateText() override;
    EDisplayEvents OnSet() override;
    EDisplayEvents OnUp() override;
    EDisplayEvents OnDown() override;
    EDisplayEvents OnRight() override;

    int GetIndex() const { return m_nIndex; }
    void SetIndex(int index) { m_nIndex = index; }
    int GetRestoreIndex() const { return m_nRestoreIndex; }
    void SetRestoreIndex(int index) { m_nRestoreIndex = index; }

    // The list whose Run is active, or null.
    static TVirtualDisplayList* GetCurrentList() { return s_pCurrentList; }

    CString m_strTitle;
    std::atomic<bool> m_bRunning{false};
    std::atomic<int> m_nIndex{0};
    int m_nRestoreIndex = 0;          // where the next Run starts
    bool m_bShowEnd = false;          // an end entry follows the last entry
    CString m_strEndText = L"End List";
    bool m_bHeadShown = false;        // an extra first entry precedes the entries
    CString m_strHeadText;
    // What the full-screen terminal view shows of the current entry: without the value line the
    // first row; with it and both lines both rows joined (the second first when value first is
    // set and it is not empty); with the value line alone the second row.
    bool m_bTermValueFirst = false;
    bool m_bTermBothLines = true;
    bool m_bTermValueLine = false;

protected:
    // The full-screen terminal view pages through the entries.
    friend class TFPISession;
    // The base entries, plus the head and the end entry when shown.
    virtual int GetCount();
    // The head, the end text or a base entry.
    virtual CString GetItem(int index);
    virtual int GetBaseCount() = 0;
    virtual CString GetBaseItem(int index) = 0;

    static std::atomic<TVirtualDisplayList*> s_pCurrentList;
};

class DORSEL_API TDisplayList : public TVirtualDisplayList {
public:
    TDisplayList();
    explicit TDisplayList(const CString& title);
    TDisplayList(const CString& title, const wchar_t* const* entries, int count);
    TDisplayList(const CString& title, const CString* entries, int count);
    // The entries are the lines of the text (Set).
    TDisplayList(const CString& title, const wchar_t* text);
    TDisplayList(const CString& title, const TStringArray& entries);

    // Empties the entries.
    void Init(int growBy);

    virtual void Add(const CString& entry);
    virtual void Add(const wchar_t* entry);
    // Before the entry at index (clamped to the list).
    virtual void Insert(const CString& entry, int index);
    virtual void Insert(const wchar_t* entry, int index);
    // The entries become the lines of the text: each carriage return ends one (an empty one
    // too), characters 32 to 126 are kept, every other one is dropped, and a rest after the last
    // carriage return is the last entry.
    virtual void Set(const wchar_t* text);
    virtual void Set(const CString* entries, int count);
    virtual void Set(const wchar_t* const* entries, int count);
    virtual void Set(const TStringArray& entries);

    TStringArray m_Entries;

protected:
    int GetBaseCount() override;
    CString GetBaseItem(int index) override;
};

class DORSEL_API TSelectList : public TDisplayList {
public:
    TSelectList();
    explicit TSelectList(const CString& title);
    TSelectList(const CString& title, const wchar_t* const* entries, int count);
    TSelectList(const CString& title, const CString* entries, int count);
    TSelectList(const CString& title, const wchar_t* text);
    TSelectList(const CString& title, const TStringArray& entries);

    using TDisplayList::Init;
    // Shows the entry on the second row, no end entry, nothing selected.
    void Init();

    // Lets the user choose: SET with index the entry chosen, or the run's result (0 after
    // LEFT or CANCEL, 256, 512, 2048) with index -1.
    EDisplayEvents Select(int& index);

    void UpdateText() override;
    EDisplayEvents OnSet() override;
    EDisplayEvents OnLeft() override;

    bool m_bSelected = false;
};

class DORSEL_API TSelectItem : public TDisplayItem {
public:
    TSelectItem();
    explicit TSelectItem(const CString& label);
    TSelectItem(const CString& label, const wchar_t* const* choices, int count);
    TSelectItem(const CString& label, const CString* choices, int count);
    TSelectItem(const CString& label, const TStringArray& choices);

    void EnableRollover(bool on) { m_bRollover = on; }
    void EnableShowEnd(bool on) { m_bShowEnd = on; }
    int GetSelectionIdx() const { return m_nSelection; }
    // The first choice equal to the text (case matters); a new one is appended.
    void Select(const CString& text);
    void Select(int index);
    // Empty when nothing valid is selected.
    CString GetSelection();

    void UpdateText() override;
    EDisplayEvents OnSet() override;
    EDisplayEvents OnUp() override;
    EDisplayEvents OnDown() override;

    TStringArray m_Choices;
    int m_nSelection = -1;
    bool m_bChoosing = false;
    int m_nCursor = 0;                // the entry shown while choosing
    bool m_bRollover = true;
    bool m_bShowEnd = true;           // "End List" follows the last choice

protected:
    void Init();
    virtual void AddItem(const CString& choice);
    // Choosing; answers 0 after a choice, LEFT or CANCEL, or 256, 512, 2048.
    virtual EDisplayEvents Run();
    bool IsEndList(int index) const { return index == static_cast<int>(m_Choices.size()); }
};
