/*
 * Implements TDisplay's default hint handling and the horizontal scrolling of lines wider than the
 * display. ScrollReset puts the lines at offset 0 in speed state 5. Each later ScrollStep either
 * changes the speed state or adds elapsed milliseconds. Once a state's period has passed, the
 * window moves one character, and both rows are rewritten only if the offset changed. Forward
 * scrolling stops at the end of the longest line, and backward scrolling pauses at offset 0.
 */
#include "frontpanel/display.h"

namespace {

// By speed state: characters and milliseconds per step.
const int kScrollChars[7] = {-1, -1, -1, 0, 1, 1, 1};
// States 0 to 2 move back one character every 50, 100 or 250 ms. State 3 holds still for 1000 ms.
// States 4 to 6 move forward every 250, 100 or 50 ms.
const int kScrollMs[7] = {50, 100, 250, 1000, 250, 100, 50};
constexpr int kStopped = -1;
constexpr int kPause = 3;
// A line's window never starts later than this many blanks after its end.
constexpr int kEndBlanks = 5;

}  // namespace

TDisplay::~TDisplay() = default;

bool TDisplay::IsDisplayOn() { return m_bOn; }

void TDisplay::WriteHint(const wchar_t* hint, int row) { Write(hint, row, 0, false); }

void TDisplay::ClearHint() {}

int TDisplay::ScrollStep(CString line1, CString line2, const wchar_t* hint, int step) {
    if (step == -1) {
        // From stopped, slowing down jumps to state 1 (backwards every 100 ms) and speeding up
        // jumps to state 5. Otherwise the state moves one place, kept within 0 to 6.
        m_nScrollState = m_nScrollState == kStopped ? 1 : (m_nScrollState > 0 ? m_nScrollState - 1 : 0);
        return SCROLL_RUNNING;
    }
    if (step == 1) {
        m_nScrollState = m_nScrollState == kStopped ? 5 : (m_nScrollState < 6 ? m_nScrollState + 1 : 6);
        return SCROLL_RUNNING;
    }
    if (step > 1 && m_nScrollState != kStopped) {
        m_nScrollTime += step;
        if (m_nScrollTime >= kScrollMs[m_nScrollState]) {
            m_nScrollTime = 0;
            const int chars = kScrollChars[m_nScrollState];
            const int before = m_nScrollOffset;
            if (chars > 0) {
                const int longest = line1.GetLength() > line2.GetLength() ? line1.GetLength() : line2.GetLength();
                // With a 30-character longest line and width 20, the offset can reach 10. The next
                // forward step would pass the end, so the state becomes stopped instead.
                if (m_nScrollOffset + m_nWidth + chars > longest)
                    m_nScrollState = kStopped;
                else
                    m_nScrollOffset += chars;
            } else if (chars < 0) {
                if (m_nScrollOffset > -chars) {
                    m_nScrollOffset += chars;
                } else {
                    m_nScrollOffset = 0;
                    m_nScrollState = kPause;
                }
            }
            if (m_nScrollOffset != before) {
                auto cut = [this](const CString& line) {
                    if (line.GetLength() <= m_nWidth) return line;
                    int start = m_nScrollOffset;
                    // A shorter line's window starts at most 5 characters past its last full
                    // window. For example, a 22-character line shows from 7 even at offset 10.
                    const int latest = line.GetLength() - m_nWidth + kEndBlanks;
                    if (start > latest) start = latest;
                    return line.Mid(start, m_nWidth);
                };
                Write(cut(line1), 0, 0, false);
                if (hint) WriteHint(hint, 1);
                Write(cut(line2), 1, 0, false);
            }
        }
    }
    if (m_nScrollState == kPause && m_nScrollOffset == 0) return SCROLL_AT_START;
    if (m_nScrollState == kStopped) return SCROLL_AT_END;
    return SCROLL_RUNNING;
}

void TDisplay::ScrollReset(CString line1, CString line2, const wchar_t* hint) {
    m_nScrollOffset = 0;
    m_nScrollState = 5;
    m_nScrollTime = 0;
    Write(line1, 0, 0, false);
    if (hint) WriteHint(hint, 1);
    Write(line2, 1, 0, false);
}
