// The full-screen terminal view: the running menu or list, one row per item inside a titled box,
// the current row highlighted (or the display lines on the prompt line below the box when the
// prompt goes to the hint area), the hint on the prompt line. Only rows whose text changed are
// sent again.
#include <algorithm>

#include "frontpanel/displaylist.h"
#include "frontpanel/displaymenu.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/fpiserver.h"

namespace {

// A list box is at least 40 and at most 74 columns wide; in between, it is as wide as its title or
// its widest shown entry.
constexpr int kListMinWidth = 40;
constexpr int kListMaxWidth = 74;

// Counts of zero or less give an empty string, so callers may pass a width the text already
// exceeds.
CString Spaces(int n) { return n > 0 ? CString(L' ', n) : CString(); }

}  // namespace

// A text with the position of the blinking cursor's character in it (-1: none), so that the
// blink sequences go in after the text has been cut, padded and aligned.
struct TFPISession::Cell {
    CString text;
    int cursor = -1;

    Cell() = default;
    // Control characters become spaces. A cursor at or past the end pads the text so that it has a
    // character to blink: "AB" with cursor 4 becomes "AB   ", five characters.
    explicit Cell(const CString& t, int c = -1) : text(t), cursor(c) {
        for (int i = 0; i < text.GetLength(); ++i)
            if (text[i] < L' ') text.SetAt(i, L' ');
        if (cursor >= text.GetLength()) {
            // The cursor stands after the text: show it on a blank.
            text += Spaces(cursor + 1 - text.GetLength());
        }
    }
    Cell& Cut(int width) {
        if (text.GetLength() > width) text = text.Left(std::max(width, 0));
        // A cursor cut off the end is dropped, so Render never blinks outside the text.
        if (cursor >= text.GetLength()) cursor = -1;
        return *this;
    }
    Cell& PadCut(int width) {
        Cut(width);
        // Cuts and then pads, so the text is exactly width characters.
        text += Spaces(width - text.GetLength());
        return *this;
    }
    Cell& RightAlign(int width) {
        const int pad = width - text.GetLength();
        if (pad > 0) {
            text = Spaces(pad) + text;
            // The cursor moves with the padding: "AB" with cursor 1 in width 5 becomes "   AB"
            // with cursor 4.
            if (cursor >= 0) cursor += pad;
        }
        return *this;
    }
    Cell& Trim() {
        const int before = text.GetLength();
        text.TrimLeft();
        // The cursor moves left by the characters removed, and a cursor that stood on a removed
        // space ends outside the text and is dropped: "  AB " with cursor 3 becomes "AB" with
        // cursor 1.
        if (cursor >= 0) cursor -= before - text.GetLength();
        text.TrimRight();
        if (cursor < 0 || cursor >= text.GetLength()) cursor = -1;
        return *this;
    }
    friend Cell operator+(const Cell& a, const Cell& b) {
        Cell r;
        r.text = a.text + b.text;
        // The first operand's cursor wins; otherwise the second's is shifted by the first's
        // length, so a join keeps at most one blinking character.
        r.cursor = a.cursor >= 0 ? a.cursor : (b.cursor >= 0 ? a.text.GetLength() + b.cursor : -1);
        return r;
    }
};

CString TFPISession::Render(const Cell& cell, bool inHighlight) const {
    // The blink sequences are spliced in after all cutting, padding and aligning, so escape codes
    // never count toward a column width.
    if (cell.cursor < 0 || cell.cursor >= cell.text.GetLength()) return cell.text;
    const int f = m_nForeground, b = m_nBackground;
    // In a highlighted row the blinking character takes the normal colours, on the prompt line
    // the inverted ones.
    const CString on = inHighlight ? BlinkOn(f, b) : BlinkOn(b, f);
    const CString off = inHighlight ? BlinkOff(b, f) : BlinkOff(f, b);
    return cell.text.Left(cell.cursor) + on + cell.text.Mid(cell.cursor, 1) + off + cell.text.Mid(cell.cursor + 1);
}

CString TFPISession::Marker(TDisplayItem& item) const {
    // Always kMarkerWidth characters, so values line up whether or not an arrow is shown.
    if (!item.ShowTerminalRightArrow()) return Spaces(kMarkerWidth);
    return m_bAnsi ? CString(L" \x10 ") : CString(L" > ");
}

CString TFPISession::ItemRow(TDisplayItem& item, bool valuesFirst, const CString& marker) const {
    CString name, value;
    item.GetTerminalText(name, value);
    if (valuesFirst) std::swap(name, value);
    CString row;
    // Name and value are cleaned through Cell. The name is left-aligned and the value
    // right-aligned, each cut to its width, so with widths 20 and 20 every row is 43 characters.
    // With values first the two swap columns.
    row.Format(L"%-*.*s%s%*.*s", m_nNameWidth, m_nNameWidth, Cell(name).text, marker, m_nValueWidth, m_nValueWidth,
               Cell(value).text);
    return row;
}

CString TFPISession::Highlight(const CString& text) const {
    return AnsiColor(m_nBackground, m_nForeground) + text + AnsiColor(m_nForeground, m_nBackground);
}

void TFPISession::HandleInline(const Cell& line1, const Cell& line2, int& current, std::vector<CString>& rows,
                               TDisplayMenu* inlineMenu, bool& highlighted) {
    // Only the running inline menu may claim the current row. Nested inline menus recurse into the
    // same row list, and current becomes a row position, not an item index.
    const bool running = TDisplayMenu::GetCurrentInlineMenu() == inlineMenu;
    const bool flag = dorsel.GetPromptInHintArea();
    for (int i = 0; i < inlineMenu->GetItemCount(); ++i) {
        TDisplayItem* item = inlineMenu->GetItem(i);
        if (!item) continue;
        if (item->m_bInline) {
            HandleInline(line1, line2, current, rows, static_cast<TDisplayMenu*>(item), highlighted);
            continue;
        }
        if (!item->m_bVisible) continue;
        const CString marker = Marker(*item);
        if (running && i == inlineMenu->GetIndex()) {
            current = static_cast<int>(rows.size());
            // When the prompt goes to the hint area, the current item is drawn as an ordinary row
            // and the display lines appear on the prompt line instead.
            if (!flag) {
                rows.push_back(Highlight(Render(line1 + Cell(marker) + line2, true)));
                highlighted = true;
                continue;
            }
        }
        rows.push_back(ItemRow(*item, inlineMenu->m_bValuesFirst, marker));
    }
}

void TFPISession::FullScreenUpdateText(bool full) {
    TVirtualDisplayList* list = TVirtualDisplayList::GetCurrentList();
    TDisplayMenu* menu = TDisplayMenu::GetCurrentMenu();
    const bool flag = dorsel.GetPromptInHintArea();
    const TFPIPicture& p = m_Last;

    // The cursor belongs to line1 on row 0 and to line2 on any other row.
    Cell line1(p.line1, !p.cursorHidden && p.cursorRow == 0 ? p.cursorColumn : -1);
    Cell line2(p.line2, !p.cursorHidden && p.cursorRow != 0 ? p.cursorColumn : -1);
    // In a menu the name line is exactly the name width and the value line at most the value
    // width; a list keeps the lines whole until they are fitted to its width.
    if (!list) {
        line1.PadCut(m_nNameWidth);
        line2.Cut(m_nValueWidth);
    }
    // The display lines go on the prompt line only when the prompt is in the hint area; an empty
    // prompt lets BuildScreen show the hint alone.
    auto prompt = [&] { return flag ? Render(line1 + Cell(L" ") + line2, false) : CString(); };
    auto displayOffToOn = [&] {
        int on = 2;
        // Changes the display state from 2 to 0 only when it is 2; any other value stays.
        m_FPIServer.m_nDisplayState.compare_exchange_strong(on, 0);
    };

    if (list) {
        displayOffToOn();
        const CString title = L" " + list->m_strTitle + L" ";
        const int index = list->GetIndex();
        // The page holding the index: with 21 rows and index 45 the page runs from 42 to 62.
        // GetValidRange receives both bounds and can change them.
        int first = index - index % std::max(m_nRowsShown, 1);
        int last = first + m_nRowsShown - 1;
        list->GetValidRange(first, last);
        // A 10-character title and entries up to 50 characters give width 50; a 90-character entry
        // is capped at 74.
        int width = std::max(kListMinWidth, title.GetLength());
        for (int i = first; i <= last; ++i) width = std::max(width, list->GetItem(i).GetLength());
        width = std::min(width, kListMaxWidth);

        std::vector<CString> rows;
        bool highlighted = false;
        for (int i = first; i <= last; ++i) {
            // The current entry shows the display lines instead of its stored text: line1 alone,
            // line2 alone, or both joined by a space, with the value line first when
            // m_bTermValueFirst is set and line2 is not empty.
            if (i == index && !flag) {
                Cell shown;
                if (!list->m_bTermValueLine)
                    shown = line1;
                else if (!list->m_bTermBothLines)
                    shown = line2;
                else if (list->m_bTermValueFirst && !line2.text.IsEmpty())
                    shown = line2 + Cell(L" ") + line1;
                else
                    shown = line1 + Cell(L" ") + line2;
                rows.push_back(Highlight(Render(shown.PadCut(width), true)));
                highlighted = true;
            } else {
                rows.push_back(FormatForWidth(list->GetItem(i), width));
            }
        }
        // Nothing is written unless a row was highlighted or the prompt line carries the display
        // lines.
        if (highlighted || flag) {
            // Width 40 gives left 19 and right 62: the box is centred on column 40, with width + 2
            // columns between its sides.
            Write(BuildScreen(full, rows, index - first, title, m_nRowsShown, 39 - width / 2, 40,
                              width - width / 2 + 42, m_nVertical, prompt()));
            m_bOffScreenShown = false;
            m_bPanelShown = false;
        }
        return;
    }

    if (menu) {
        // Right-aligned only for menus, so a value meets the value column's right edge.
        line2.RightAlign(m_nValueWidth);
        displayOffToOn();
        const CString title = L" " + menu->m_strName + L" ";
        TInlineMenu* runningInline = TDisplayMenu::GetCurrentInlineMenu();
        std::vector<CString> rows;
        int current = -1;
        bool highlighted = false;
        const int count = menu->GetItemCount();
        for (int i = 0; i < count; ++i) {
            TDisplayItem* item = menu->GetItem(i);
            if (!item) continue;
            if (item->m_bInline) {
                HandleInline(line1, line2, current, rows, static_cast<TDisplayMenu*>(item), highlighted);
                continue;
            }
            if (!item->m_bVisible) continue;
            const CString marker = Marker(*item);
            // An item is current only while no inline menu is running; otherwise HandleInline
            // places the current row.
            if (i == menu->GetIndex() && !runningInline) {
                current = static_cast<int>(rows.size());
                if (!flag) {
                    Cell shown = line1 + Cell(marker) + line2;
                    // With values first, the trimmed value line fills the name column and the
                    // trimmed name line is right-aligned in the value column, matching ItemRow's
                    // swap.
                    if (menu->m_bValuesFirst) {
                        Cell value = line2, name = line1;
                        shown = value.Trim().PadCut(m_nNameWidth) + Cell(marker) +
                                name.Trim().Cut(m_nValueWidth).RightAlign(m_nValueWidth);
                    }
                    rows.push_back(Highlight(Render(shown, true)));
                    highlighted = true;
                    continue;
                }
            }
            rows.push_back(ItemRow(*item, menu->m_bValuesFirst, marker));
        }
        if (menu->m_bShowEnd) {
            const int width = m_nNameWidth + kMarkerWidth + m_nValueWidth;
            // The end entry becomes current when the index is past the items or no item was
            // current. It shows the display lines if nothing is highlighted yet and the prompt is
            // not in the hint area; otherwise it shows its end text padded to the full width.
            if (menu->GetIndex() >= count || current < 0) current = static_cast<int>(rows.size());
            if (!highlighted && !flag) {
                rows.push_back(Highlight(Render(line1 + Cell(Spaces(kMarkerWidth)) + line2, true)));
                highlighted = true;
            } else {
                CString row;
                row.Format(L"%-*.*s", width, width, Cell(menu->m_strEndText).text);
                rows.push_back(row);
            }
        }
        // With no current row, the window starts at the top.
        if (current < 0) current = 0;
        if (highlighted || flag) {
            Write(BuildScreen(full, rows, current, title, m_nRowsShown, m_nLeft, m_nCentre, m_nRight, m_nVertical,
                              prompt()));
            m_bOffScreenShown = false;
            m_bPanelShown = false;
        }
        return;
    }

    // Neither list nor menu: the panel picture, or the screen of the dark display.
    if (m_FPIServer.m_nDisplayState != 0) {
        if (!p.line1.IsEmpty() || !p.line2.IsEmpty())
            DrawPanel(full);
        else if (full)
            m_bRedrawRequested = true;
        m_bOffScreenShown = false;
    } else if (!m_bOffScreenShown) {
        Write(InitScreen() + AnsiColor(m_nForeground, m_nBackground) + ClrScr() + CursorOff() + GotoXY(20, 12) +
              L"Display is OFF. Press Enter to turn it ON\r\n\r\n");
        m_bRedrawRequested = true;
        m_bOffScreenShown = true;
        m_bPanelShown = false;
        ForgetView();
    }
}

CString TFPISession::BuildScreen(bool full, const std::vector<CString>& rows, int current, const CString& title,
                                 int rowsShown, int left, int centre, int right, int vertical, const CString& prompt) {
    const int total = static_cast<int>(rows.size());
    rowsShown = std::max(rowsShown, 1);
    // Without a usable earlier window, the window is the first rows or ends at the current row:
    // current 25 with 21 rows gives rows 5 to 25.
    int first = current < rowsShown ? 0 : current - rowsShown + 1;
    int last = std::min(first + rowsShown - 1, total - 1);
    // The earlier window is reused only when the row count is unchanged and that window still lies
    // within the rows.
    if (total == m_nRowTotal && m_nLastShown <= total - 1 && m_nFirstShown <= m_nLastShown) {
        // The window stays put while the current row is in it, and moves only as far as needed.
        if (current < m_nFirstShown) {
            first = current;
            last = std::min(first + rowsShown - 1, total - 1);
        } else if (current <= m_nLastShown) {
            first = m_nFirstShown;
            last = m_nLastShown;
        } else {
            last = current;
            first = std::max(last - rowsShown + 1, 0);
        }
    }
    m_nFirstShown = first;
    m_nLastShown = last;
    m_nRowTotal = total;

    const int shown = std::max(last - first + 1, 0);
    // A positive vertical centres the box on that row: 5 rows shown at vertical 13 put the top
    // border at 13 - 3 = 10. Zero or a negative value gives a fixed top row of -vertical.
    const int top = vertical <= 0 ? -vertical : vertical - (shown + 2) / 2;
    const int width = right - left - 1;
    CString s;
    // The screen is cleared and the box redrawn on a full draw, or when the title, the row count
    // or the inner width has changed. The rows sent and the prompt position are forgotten then,
    // since the cleared screen no longer holds them.
    if (full || title != m_strLastTitle || shown != m_nLastRows || width != m_nLastWidth) {
        s += CursorOff() + AnsiColor(m_nForeground, m_nBackground) + ClrScr();
        s += DrawBox(left, top, right, top + shown + 1);
        s += GotoXY(centre - title.GetLength() / 2, top) + title;
        m_strLastTitle = title;
        m_nLastRows = shown;
        m_nLastWidth = width;
        m_RowsSent.clear();
        m_nPromptColumn = -1;
    }
    if (static_cast<int>(m_RowsSent.size()) < shown) m_RowsSent.resize(static_cast<size_t>(shown));
    for (int i = 0; i < shown; ++i) {
        const CString& row = rows[static_cast<size_t>(first + i)];
        // A row is sent only when it differs from what that screen row last received.
        if (m_RowsSent[static_cast<size_t>(i)] == row) continue;
        s += GotoXY(left + 2, top + 1 + i) + row;
        m_RowsSent[static_cast<size_t>(i)] = row;
    }

    // The prompt line is one row below the bottom border.
    const int promptRow = top + shown + 2;
    // Prompt text left on the screen is erased first, from the column where it started.
    if (m_nPromptColumn >= 0) {
        s += GotoXY(m_nPromptColumn, promptRow) + ClrEol();
        m_nPromptColumn = -1;
    }
    const bool hint = m_Last.hintRow >= 0 && !m_Last.hint.IsEmpty();
    if (prompt.IsEmpty()) {
        if (hint) {
            // A hint alone is centred on the box's centre column. With a prompt, the prompt starts
            // at left - 2, kept within 0 to 22 (14 for left 16), and the hint follows in
            // parentheses.
            m_nPromptColumn = std::max(centre - m_Last.hint.GetLength() / 2, 0);
            s += GotoXY(m_nPromptColumn, promptRow) + FormatForWidth(m_Last.hint, m_Last.hint.GetLength());
        }
    } else {
        m_nPromptColumn = std::clamp(left - 2, 0, 22);
        s += GotoXY(m_nPromptColumn, promptRow) + prompt;
        if (hint) s += L"  (" + FormatForWidth(m_Last.hint, m_Last.hint.GetLength()) + L")";
    }
    return s;
}
