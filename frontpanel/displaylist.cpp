/*
 * Implements the front panel's scrolling lists. TVirtualDisplayList keeps an index over GetCount
 * entries: an optional head entry first, then the base entries, then an optional end entry. Its
 * Run turns navigation events into index changes until CANCEL, LEFT or a system event; idle in a
 * menu, it shows only its title. TDisplayList keeps the entries in a vector. TSelectList shows one
 * entry at a time and records SET as a choice. TSelectItem picks its value from its choices in
 * place.
 */
#include "frontpanel/displaylist.h"

#include <algorithm>

#include "base/services/report.h"
#include "frontpanel/dorsel.h"

// The list whose Run is in progress. Run swaps itself in and puts the previous list back when
// leaving, so a list run inside another restores the outer one.
std::atomic<TVirtualDisplayList*> TVirtualDisplayList::s_pCurrentList{nullptr};

namespace {

constexpr int kPage = 21;               // entries a typed space or backspace moves
constexpr int kAlternateTime = 4000;    // ms of text before the hint shows
constexpr unsigned long kHintTime = 1000;
constexpr EDisplayEvents kTypedSpace = KeyEvent(L' ');
constexpr EDisplayEvents kTypedBackspace = EDisplayEvents(0xFF08);


}  // namespace

// ---- TVirtualDisplayList ----

TVirtualDisplayList::TVirtualDisplayList() : m_strTitle(L"Untitled list") {
    m_strName = m_strTitle;
    m_strValue = L"RIGHT shows details";
    m_bValueShown = false;
}

// A titled list also shows an end entry reading "End " followed by the title.
TVirtualDisplayList::TVirtualDisplayList(const CString& title)
    : m_strTitle(title), m_bShowEnd(true), m_strEndText(L"End " + title) {
    m_strName = title;
    m_strValue = L"RIGHT shows details";
    m_bValueShown = false;
}

EDisplayEvents TVirtualDisplayList::ShowNow() { return Run(); }

void TVirtualDisplayList::SetTitle(const CString& title) {
    m_strTitle = title;
    m_strName = title;
    m_strEndText = L"End " + title;
}

int TVirtualDisplayList::GetCount() { return GetBaseCount() + (m_bShowEnd ? 1 : 0) + (m_bHeadShown ? 1 : 0); }

// With a head, 3 entries and an end entry, index 0 is the head, 1 to 3 are the entries and 4 is
// the end text.
CString TVirtualDisplayList::GetItem(int index) {
    if (m_bHeadShown) {
        if (index == 0) return m_strHeadText;
        --index;
    }
    if (m_bShowEnd && index >= GetBaseCount()) return m_strEndText;
    return GetBaseItem(index);
}

// Raises first to 0 and lowers last to count − 1, answering true only when neither needed
// changing. With no entries, last becomes −1.
bool TVirtualDisplayList::GetValidRange(int& first, int& last) {
    const int n = GetCount();
    const bool firstValid = first >= 0;
    if (first < 0) first = 0;
    if (last < n) return firstValid;
    last = n - 1;
    return false;
}

void TVirtualDisplayList::UpdateText() {
    if (!m_bRunning) {
        m_strName = m_strTitle;
        m_strValue = L"RIGHT shows details";
        return;
    }
    // An index past the end falls back to the last entry, and an empty list to 0. Row 0 shows the
    // current entry and row 1 the next one, empty on the last.
    int first = m_nIndex, last = m_nIndex;
    GetValidRange(first, last);
    m_nIndex = std::min(first, last);
    if (m_nIndex < 0) m_nIndex = 0;
    m_strName = GetItem(m_nIndex);
    m_strValue = m_nIndex + 1 < GetCount() ? GetItem(m_nIndex + 1) : CString();
}

EDisplayEvents TVirtualDisplayList::OnDown() {
    if (!m_bRunning) return DOWN;
    // Idle, the event goes back to the menu. Running, the index wraps from the last entry to 0,
    // and EVENT_REFRESH makes Run redraw.
    m_nIndex = m_nIndex + 1 < GetCount() ? m_nIndex + 1 : 0;
    return EVENT_REFRESH;
}

EDisplayEvents TVirtualDisplayList::OnUp() {
    if (!m_bRunning) return UP;
    // From 0 the index wraps to the last entry, or stays 0 when the list is empty.
    m_nIndex = m_nIndex - 1 >= 0 ? m_nIndex - 1 : std::max(GetCount() - 1, 0);
    return EVENT_REFRESH;
}

// Idle, SET or RIGHT runs the list from inside OnEvent. Running, both are answered, and Run keeps
// showing the list.
EDisplayEvents TVirtualDisplayList::OnSet() { return m_bRunning ? SET : ShowNow(); }

EDisplayEvents TVirtualDisplayList::OnRight() { return m_bRunning ? RIGHT : ShowNow(); }

EDisplayEvents TVirtualDisplayList::Run() {
    TVirtualDisplayList* const saved = s_pCurrentList.exchange(this);
    m_strHint = L"UP|DOWN scrolls list";
    m_nNormalTime = kAlternateTime;
    m_dwHintTime = kHintTime;
    m_bValueShown = true;
    m_bRunning = true;
    // The restore index is used once; a later run starts at entry 0 unless it is set again.
    m_nIndex = m_nRestoreIndex;
    m_nRestoreIndex = 0;

    EDisplayEvents event = EVENT_REFRESH;
    // An empty list is not shown and answers EVENT_REFRESH.
    if (GetCount() >= 1) {
        for (;;) {
            event = OnEvent(Show(EVENT_REFRESH));
            // Paging stops at the last entry, not on the end entry.
            const int last = std::max(GetCount() - 1 - (m_bShowEnd ? 1 : 0), 0);
            // With 30 entries and an end entry, the count is 31 and last is 29. A space at 20 goes
            // to 29, and a backspace at 15 goes to 0.
            if (event == kTypedSpace)
                m_nIndex = std::min(m_nIndex + kPage, last);
            else if (event == kTypedBackspace)
                m_nIndex = std::max(m_nIndex - kPage, 0);
            // System events are answered as they are. CANCEL and LEFT become EVENT_REFRESH, so the
            // owning menu only redraws.
            if (Dorsel::IsSystemEvent(event)) break;
            if (event == CANCEL || event == LEFT) {
                event = EVENT_REFRESH;
                break;
            }
        }
    }

    // Back to idle: value hidden and no alternation, so the menu shows the title line again.
    m_bRunning = false;
    m_bValueShown = false;
    m_nNormalTime = 0;
    s_pCurrentList = saved;
    return event;
}

// ---- TDisplayList ----

TDisplayList::TDisplayList() = default;

TDisplayList::TDisplayList(const CString& title) : TVirtualDisplayList(title) {}

TDisplayList::TDisplayList(const CString& title, const wchar_t* const* entries, int count)
    : TVirtualDisplayList(title) {
    TDisplayList::Set(entries, count);
}

TDisplayList::TDisplayList(const CString& title, const CString* entries, int count) : TVirtualDisplayList(title) {
    TDisplayList::Set(entries, count);
}

TDisplayList::TDisplayList(const CString& title, const wchar_t* text) : TVirtualDisplayList(title) {
    TDisplayList::Set(text);
}

TDisplayList::TDisplayList(const CString& title, const TStringArray& entries) : TVirtualDisplayList(title) {
    TDisplayList::Set(entries);
}

void TDisplayList::Init(int growBy) {
    m_Entries.clear();
    // Clears the entries; a positive growBy only reserves room.
    if (growBy > 0) m_Entries.reserve(static_cast<size_t>(growBy));
}

void TDisplayList::Add(const CString& entry) { m_Entries.push_back(entry); }

void TDisplayList::Add(const wchar_t* entry) { m_Entries.emplace_back(entry); }

void TDisplayList::Insert(const CString& entry, int index) {
    // The position is clamped. A negative index inserts at the front, and index 10 on 3 entries
    // appends at 3.
    index = std::clamp(index, 0, static_cast<int>(m_Entries.size()));
    m_Entries.insert(m_Entries.begin() + index, entry);
}

void TDisplayList::Insert(const wchar_t* entry, int index) { Insert(CString(entry), index); }

// Splits at each CR and keeps only characters 32 to 126, so LF and tabs vanish: "A\r\nB" gives A
// and B. A final CR adds no empty entry, but two CRs in a row do.
void TDisplayList::Set(const wchar_t* text) {
    m_Entries.clear();
    if (!text) return;
    CString entry;
    for (; *text; ++text) {
        if (*text == 13) {
            m_Entries.push_back(entry);
            entry.Empty();
        } else if (*text >= 32 && *text <= 126) {
            entry += *text;
        }
    }
    if (!entry.IsEmpty()) m_Entries.push_back(entry);
}

void TDisplayList::Set(const CString* entries, int count) {
    m_Entries.clear();
    // A null array gives an empty list.
    for (int i = 0; entries && i < count; ++i) m_Entries.push_back(entries[i]);
}

void TDisplayList::Set(const wchar_t* const* entries, int count) {
    m_Entries.clear();
    for (int i = 0; entries && i < count; ++i) m_Entries.emplace_back(entries[i]);
}

void TDisplayList::Set(const TStringArray& entries) { m_Entries = entries; }

int TDisplayList::GetBaseCount() { return static_cast<int>(m_Entries.size()); }

CString TDisplayList::GetBaseItem(int index) {
    // An out-of-range index gives an empty string.
    if (index < 0 || index >= GetBaseCount()) return CString();
    return m_Entries[static_cast<size_t>(index)];
}

// ---- TSelectList ----

TSelectList::TSelectList() { Init(); }
TSelectList::TSelectList(const CString& title) : TDisplayList(title) { Init(); }
TSelectList::TSelectList(const CString& title, const wchar_t* const* entries, int count)
    : TDisplayList(title, entries, count) {
    Init();
}
TSelectList::TSelectList(const CString& title, const CString* entries, int count)
    : TDisplayList(title, entries, count) {
    Init();
}
TSelectList::TSelectList(const CString& title, const wchar_t* text) : TDisplayList(title, text) { Init(); }
TSelectList::TSelectList(const CString& title, const TStringArray& entries) : TDisplayList(title, entries) { Init(); }

// A select list has no end entry, so the last entry is a real choice.
void TSelectList::Init() {
    m_bTermValueLine = true;
    m_bTermBothLines = false;
    m_bShowEnd = false;
    m_bSelected = false;
}

// The index stays −1 and Run's own answer is returned unless SET chose an entry. Only then are the
// chosen index and SET answered.
EDisplayEvents TSelectList::Select(int& index) {
    index = -1;
    m_bSelected = false;
    m_AltHints = {L"SET to select", L"UP|DOWN scrolls list"};
    const EDisplayEvents result = ShowNow();
    if (!m_bSelected) return result;
    index = m_nIndex;
    return SET;
}

void TSelectList::UpdateText() {
    // Unlike the base list, the title stays on row 0 and row 1 shows only the current entry.
    m_strName = m_strTitle;
    if (!m_bRunning) {
        m_strValue = L"RIGHT shows details";
        return;
    }
    const int index = m_nIndex, count = GetCount();
    if (index < 0 || index >= count) {
        m_strValue.Format(L"Idx out of range %d", index);
        Report.Debug(L"Index %d out of range %d in DisplayList", index, count);
        return;
    }
    m_strValue = GetItem(index);
}

EDisplayEvents TSelectList::OnSet() {
    // Idle in a menu, SET runs the list as any list does.
    if (!m_bRunning) return TDisplayList::OnSet();
    // Marks the choice and answers LEFT, which ends Run. Select reads m_bSelected because Run
    // turns LEFT into EVENT_REFRESH.
    m_bSelected = true;
    return LEFT;
}

// LEFT answers CANCEL whether or not the list runs. While running, it ends Run without a choice.
EDisplayEvents TSelectList::OnLeft() { return CANCEL; }

// ---- TSelectItem ----

TSelectItem::TSelectItem() { Init(); }

TSelectItem::TSelectItem(const CString& label) {
    Init();
    m_strName = label;
}

TSelectItem::TSelectItem(const CString& label, const wchar_t* const* choices, int count) {
    Init();
    for (int i = 0; choices && i < count; ++i) m_Choices.emplace_back(choices[i]);
    m_strName = label;
}

TSelectItem::TSelectItem(const CString& label, const CString* choices, int count) {
    Init();
    for (int i = 0; choices && i < count; ++i) m_Choices.push_back(choices[i]);
    m_strName = label;
}

TSelectItem::TSelectItem(const CString& label, const TStringArray& choices) {
    Init();
    m_Choices = choices;
    m_strName = label;
}

// A new item has no choices and no selection. It has rollover on and an end entry after the
// choices, and its hint alternates with the value every 4000 ms.
void TSelectItem::Init() {
    m_strName = L"Label goes here";
    m_strValue.Empty();
    m_strHint = L"Press SET to change";
    m_dwHintTime = kHintTime;
    m_nNormalTime = kAlternateTime;
    m_Choices.clear();
    m_Choices.reserve(6);
    m_nSelection = -1;
    m_bChoosing = false;
    m_nCursor = 0;
    m_bRollover = true;
    m_bShowEnd = true;
}

void TSelectItem::AddItem(const CString& choice) { m_Choices.push_back(choice); }

// Matches exactly, case included. Text not among the choices is appended and selected.
void TSelectItem::Select(const CString& text) {
    for (size_t i = 0; i < m_Choices.size(); ++i) {
        if (m_Choices[i] == text) {
            m_nSelection = static_cast<int>(i);
            return;
        }
    }
    AddItem(text);
    m_nSelection = static_cast<int>(m_Choices.size()) - 1;
}

void TSelectItem::Select(int index) {
    // A bad index leaves the selection as it was.
    if (index < 0 || index >= static_cast<int>(m_Choices.size())) {
        Report.Debug(L"Bad index in set selection");
        return;
    }
    m_nSelection = index;
}

CString TSelectItem::GetSelection() {
    if (m_nSelection < 0 || m_nSelection >= static_cast<int>(m_Choices.size())) {
        Report.Debug(L"Bad index in set selection");
        return CString();
    }
    return m_Choices[static_cast<size_t>(m_nSelection)];
}

void TSelectItem::UpdateText() {
    const int count = static_cast<int>(m_Choices.size());
    // Outside Run the cursor follows the selection. While choosing, it stays where UP and DOWN put
    // it.
    if (!m_bChoosing && m_nSelection >= 0 && m_nSelection < count) m_nCursor = m_nSelection;
    // When the cursor is neither a choice nor an accepted end position, the value keeps its
    // previous text.
    if (m_nCursor >= 0 && m_nCursor < count)
        m_strValue = m_Choices[static_cast<size_t>(m_nCursor)];
    else if (m_bShowEnd && IsEndList(m_nCursor))
        m_strValue = L"End List";
    else
        Report.Debug(L"Bad index in TSelectItem::UpdateText(), %d", m_nCursor);
}

EDisplayEvents TSelectItem::Run() {
    m_strHint = L"UP|DOWN scrolls list";
    m_nNormalTime = kAlternateTime;
    m_dwHintTime = kHintTime;
    m_bChoosing = true;

    EDisplayEvents event = EVENT_REFRESH;
    const int count = static_cast<int>(m_Choices.size());
    // With no choices nothing is shown and EVENT_REFRESH is answered. The idle hint and timings
    // are still restored below.
    if (count > 0) {
        if (m_nSelection >= 0 && m_nSelection < count) m_nCursor = m_nSelection;
        dorsel.ShowCursor(1, 0, true);
        for (;;) {
            event = OnEvent(Show(EVENT_REFRESH));
            if (event == LEFT || event == SET || event == CANCEL || Dorsel::IsSystemEvent(event)) break;
        }
        dorsel.HideCursor(true);
        // LEFT and CANCEL end the choice as EVENT_REFRESH; system events are answered as they are.
        if (event == LEFT || event == CANCEL) event = EVENT_REFRESH;
    }

    m_bChoosing = false;
    m_strHint = L"Press SET to change";
    m_nNormalTime = kAlternateTime;
    m_dwHintTime = kHintTime;
    return event;
}

EDisplayEvents TSelectItem::OnDown() {
    if (!m_bChoosing) return DOWN;
    const int count = static_cast<int>(m_Choices.size());
    // The end entry adds one position. With 3 choices the cursor runs 0 to 3, then returns to 0
    // under rollover; without rollover it stays at 3.
    if (m_nCursor + 1 < count + (m_bShowEnd ? 1 : 0))
        ++m_nCursor;
    else if (m_bRollover)
        m_nCursor = 0;
    return EVENT_REFRESH;
}

EDisplayEvents TSelectItem::OnUp() {
    if (!m_bChoosing) return UP;
    const int count = static_cast<int>(m_Choices.size());
    if (m_nCursor - 1 >= 0)
        --m_nCursor;
    else if (m_bRollover)
        m_nCursor = count - 1 + (m_bShowEnd ? 1 : 0);
    return EVENT_REFRESH;
}

EDisplayEvents TSelectItem::OnSet() {
    // Idle, SET starts the choice. While choosing, a real choice becomes the selection and LEFT
    // ends Run.
    if (!m_bChoosing) return Run();
    const int count = static_cast<int>(m_Choices.size());
    if (m_nCursor >= 0 && m_nCursor < count) {
        m_nSelection = m_nCursor;
        return LEFT;
    }
    // On the end position, SET steps on as DOWN does, and the choice continues.
    if (IsEndList(m_nCursor)) return OnDown();
    Report.Debug(L"Bad index in TSelectItem::OnSet() %d", m_nCursor);
    return LEFT;
}
