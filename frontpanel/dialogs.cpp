// Dorsel's modal dialogs: messages, questions, choices among entries, paged text and the choice
// of a data log. Each runs on its caller's thread and answers the event that ended it.
#include <cwctype>
#include <string>
#include <vector>

#include "base/services/report.h"
#include "frontpanel/displayitem.h"
#include "frontpanel/displaylist.h"
#include "frontpanel/dorsel.h"
#include "logs/logmanager/pentar.h"

namespace {

// Widest line TPage::Line returns. A paged text is cut into lines of at most this many characters.
constexpr int kLineWidth = 20;
constexpr int kAlternateTime = 4000;
constexpr unsigned long kHintTime = 1000;
// How long RunSelection shows its no-items message before answering CANCEL.
constexpr unsigned long kNoItemsTime = 2000;
constexpr int kWordLookBack = 11;  // characters a page line looks back for a space
constexpr wchar_t kBreak = L'\n';  // a run of line ends in a paged text
// The extra last entry SelectLog offers under allowNone. Choosing it empties the log name.
const wchar_t* const kNone = L"<None>";

// Case-folds a character, so typed letters match entries and the Y/N answers in either case.
wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); }


// ---- paged text ----

class TPage {
public:
    // Each run of CR and LF characters becomes one kBreak, and each tab becomes a space, so blank
    // lines vanish. For example, "a\r\n\r\nb" becomes a, one break, then b.
    explicit TPage(const CString& text) {
        bool inBreak = false;
        for (int i = 0; i < text.GetLength(); ++i) {
            const wchar_t c = text[i];
            if (c == L'\r' || c == L'\n') {
                if (!inBreak) m_Text += kBreak;
                inBreak = true;
                continue;
            }
            inBreak = false;
            m_Text += c == L'\t' ? L' ' : c;
        }
    }

    bool IsEmpty() const { return m_Text.empty(); }

    // Where the next line starts from pos: after spaces and breaks.
    size_t Skip(size_t pos) const {
        while (pos < m_Text.size() && IsBlank(m_Text[pos])) ++pos;
        return pos;
    }
    // True when anything other than spaces and breaks remains from pos. DisplayPage uses it so
    // DOWN never moves past the last line.
    bool TextFrom(size_t pos) const { return Skip(pos) < m_Text.size(); }

    // The line from pos (blanks skipped): at most 20 characters, ended by a break, and moved
    // back to a space when it would end inside a word. end is where it stopped.
    CString Line(size_t pos, size_t& end) const {
        const size_t p = Skip(pos), n = m_Text.size();
        size_t e = p;
        while (e < n && e - p < static_cast<size_t>(kLineWidth) && m_Text[e] != kBreak) ++e;
        // A cut inside a word is possible only when the line filled all 20 characters, text
        // follows, and neither the last kept character nor the next one is blank.
        if (e - p == static_cast<size_t>(kLineWidth) && e < n && !IsBlank(m_Text[e]) && !IsBlank(m_Text[e - 1])) {
            // Looks back over at most 11 positions (never before p) for a space, and ends the line
            // just after it. If p is 0 and the nearest space is at 14, e becomes 15 and the word
            // starting at 15 moves to the next line. With no space that close, the word is split
            // at 20.
            for (size_t k = e - 1; k-- > p && e - 1 - k <= static_cast<size_t>(kWordLookBack);) {
                if (m_Text[k] == L' ') {
                    e = k + 1;
                    break;
                }
            }
        }
        end = e;
        std::wstring line = m_Text.substr(p, e - p);
        for (wchar_t& c : line)
            if (c == kBreak) c = L' ';
        return CString(line);
    }

private:
    static bool IsBlank(wchar_t c) { return c == L' ' || c == kBreak; }
    std::wstring m_Text;
};

}  // namespace

// ---- messages and questions ----

EDisplayEvents Dorsel::Message(const CString& line1, const CString& line2) { return Message(line1, line2, CString()); }

// With a second line, the hint alternates with it. With an empty second line, the hint takes the
// value's place on row 1 and never alternates.
EDisplayEvents Dorsel::Message(const CString& line1, const CString& line2, const CString& hint) {
    TDisplayItem item(line1, line2, hint);
    return item.Show(EVENT_REFRESH);
}

EDisplayEvents Dorsel::Message(const CString& line1, const CString& line2, const CString& hint1,
                               const CString& hint2) {
    // No single hint is given. The two alternate hints flash in turn on row 1, between 4000 ms
    // spells of line2.
    TDisplayItem item(line1, line2, CString());
    item.m_AltHints = {hint1, hint2};
    item.m_nNormalTime = kAlternateTime;
    return item.Show(EVENT_REFRESH);
}

EDisplayEvents Dorsel::MessageFlash(const CString& line1, const CString& line2, int ms) {
    // A negative ms uses GetFlashDuration's time; 0 or more is used as given.
    const unsigned long wait = ms < 0 ? GetFlashDuration() : static_cast<unsigned long>(ms);
    const EDisplayEvents event = WriteScroll(line1, line2, nullptr, wait);
    // A flash that runs out answers EVENT_REFRESH, not TIMEOUT, so callers see expiry as a normal
    // end.
    return event == TIMEOUT ? EVENT_REFRESH : event;
}

EDisplayEvents Dorsel::YesNo(const wchar_t* question, unsigned long ms) {
    // Repeats until SET, CANCEL or a system event. A typed Y or N, in either case, counts as SET
    // or CANCEL; every other event shows the question again.
    for (;;) {
        EDisplayEvents event = WriteScroll(question, nullptr, L"SET=YES, CANCEL=NO", ms);
        if (IsKeyEvent(event)) {
            const wchar_t c = Upper(KeyChar(event));
            if (c == L'Y') event = SET;
            if (c == L'N') event = CANCEL;
        }
        if (event == SET || event == CANCEL || Dorsel::IsSystemEvent(event)) return event;
    }
}

// ---- choices ----

EDisplayEvents Dorsel::EditSelection(const TStringArray& entries, int& index, const CString& title,
                                     bool rightToEdit) {
    return RunSelection(entries, nullptr, index, title, rightToEdit);
}

EDisplayEvents Dorsel::EditSelection(const wchar_t* const* entries, int count, int& index, const CString& title,
                                     bool rightToEdit) {
    TStringArray list;
    // A null array or a count of 0 gives an empty list, which RunSelection answers with its
    // no-items message and CANCEL.
    for (int i = 0; entries && i < count; ++i) list.emplace_back(entries[i]);
    return RunSelection(list, nullptr, index, title, rightToEdit);
}

EDisplayEvents Dorsel::EditSelection(const TStringArray& values, int& index, const TStringArray& labels,
                                     bool rightToEdit) {
    if (values.size() != labels.size()) {
        Report.Debug(L"Value and label arrays different sizes (%d and %d)", static_cast<int>(values.size()),
                     static_cast<int>(labels.size()));
        return CANCEL;
    }
    // Unlike the other overloads, an empty list or an out-of-range index answers CANCEL at once,
    // showing nothing.
    if (values.empty() || index < 0 || index >= static_cast<int>(values.size())) return CANCEL;
    return RunSelection(values, &labels, index, CString(), rightToEdit);
}

EDisplayEvents Dorsel::RunSelection(const TStringArray& values, const TStringArray* labels, int& index,
                                    const CString& title, bool rightToEdit) {
    const int count = static_cast<int>(values.size());
    // An index outside the list starts the choice at entry 0.
    int current = index >= 0 && index < count ? index : 0;
    if (count == 0) {
        WriteScroll(L"No items found", L"to choose from!", nullptr, kNoItemsTime);
        return CANCEL;
    }

    ShowCursor(1, 0, true);
    TDisplayItem item(title, CString(), CString());
    item.m_AltHints.push_back(L"UP|DOWN scrolls list");
    if (rightToEdit) item.m_AltHints.push_back(L"RIGHT to edit");
    item.m_AltHints.push_back(L"LEFT for top");
    item.m_nNormalTime = kAlternateTime;
    item.m_dwHintTime = kHintTime;

    EDisplayEvents event;
    for (;;) {
        item.m_strName = labels ? (*labels)[static_cast<size_t>(current)] : title;
        item.m_strValue = values[static_cast<size_t>(current)];
        event = item.Show(EVENT_REFRESH);
        if (event == UP) {
            // UP moves to the next entry and DOWN to the previous, both wrapping. With 3 entries,
            // UP from 2 gives 0 and DOWN from 0 gives 2.
            current = current + 1 < count ? current + 1 : 0;
        } else if (event == DOWN) {
            current = current > 0 ? current - 1 : count - 1;
        } else if (event == LEFT) {
            current = 0;
        } else if (IsKeyEvent(event)) {
            // The next entry that begins with the letter, around the list.
            const wchar_t k = Upper(KeyChar(event));
            // Searches from the entry after current, wrapping, and stops before returning to it.
            // If no entry starts with that letter, current stays.
            for (int i = (current + 1) % count; i != current; i = (i + 1) % count) {
                if (Upper(values[static_cast<size_t>(i)].GetAt(0)) == k) {
                    current = i;
                    break;
                }
            }
        } else if ((event == RIGHT && !rightToEdit) || event == EVENT_CARDCHANGE) {
            // ignored
        } else {
            break;
        }
    }
    HideCursor(true);
    // Only SET, or RIGHT when editing is allowed, writes the position back. Any other ending
    // leaves the caller's index unchanged.
    if (event == SET || (event == RIGHT && rightToEdit)) index = current;
    return event;
}

// ---- paged text ----

EDisplayEvents Dorsel::DisplayPage(const CString& text) {
    const TPage page(text);
    // Only an empty text answers CANCEL without drawing.
    if (page.IsEmpty()) return CANCEL;

    // The starts of the views that DOWN moved to; UP goes back to the one before.
    std::vector<size_t> history;
    size_t start = 0;
    for (;;) {
        size_t end1 = 0, end2 = 0;
        const CString line1 = page.Line(start, end1);
        // Row 1 starts where row 0 stopped, past its blanks, so each view shows two consecutive
        // lines.
        const size_t start2 = page.Skip(end1);
        const CString line2 = page.Line(start2, end2);
        Write(line1, L"");
        Write(line2, 1, 0, false);

        EDisplayEvents event;
        // RIGHT neither changes nor redraws the view.
        do event = Read();
        while (event == RIGHT);

        if (event == DOWN) {
            // DOWN scrolls one line, so the old row 1 becomes row 0. It does this only while text
            // remains after row 1.
            if (page.TextFrom(end2)) {
                history.push_back(start2);
                start = start2;
            }
        } else if (event == UP) {
            if (!history.empty()) history.pop_back();
            // UP drops the current view's start and returns to the previous one, or to the top
            // once the history is empty.
            start = history.empty() ? 0 : history.back();
        } else if (IsKeyEvent(event) || event == EVENT_CARDCHANGE) {
            // A typed key or card change turns a whole two-line view. It records the new start so
            // UP can come back to it.
            if (page.TextFrom(end2)) {
                start = page.Skip(end2);
                history.push_back(start);
            }
        } else {
            return event;
        }
    }
}

// ---- the choice of a data log ----

EDisplayEvents Dorsel::SelectLog(CString& logName, bool allowNone) {
    TStringArray names;
    int current = -1;
    // The read lock is held only while names are copied, and is released before the dialog waits
    // on the user.
    Pentar.LockRead(INFINITE);
    for (POSITION pos = Pentar.GetHeadPosition(); pos;) {
        CLogDesc* log = Pentar.GetNext(pos);
        if (!log) continue;
        names.emplace_back(log->GetName());
        // The first log matching logName, ignoring case, becomes the starting entry.
        if (current < 0 && logName.CompareNoCase(log->GetName()) == 0) current = static_cast<int>(names.size()) - 1;
    }
    Pentar.UnlockRead();
    if (allowNone) {
        names.emplace_back(kNone);
        if (current < 0) current = static_cast<int>(names.size()) - 1;
    }

    TSelectList list(L"Select Log", names);
    list.SetRestoreIndex(current < 0 ? 0 : current);
    int chosen = -1;
    const EDisplayEvents event = list.Select(chosen);
    // Only SET with an index inside the list changes logName. The last entry under allowNone
    // empties it; any other entry sets that log's name.
    if (event == SET && chosen >= 0 && chosen < static_cast<int>(names.size())) {
        const bool none = allowNone && chosen == static_cast<int>(names.size()) - 1;
        logName = none ? CString() : names[static_cast<size_t>(chosen)];
    }
    return event;
}
