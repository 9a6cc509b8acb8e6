/*
 * Implements how a TDisplayItem shows itself through dorsel. Show splits the key-wait time-out
 * into spells of text and hint. RefreshUntilEvent redraws and reads events in slices of the
 * refresh period. OnEvent passes the resulting event to the overridable handlers, which by default
 * answer it unchanged. TAutoItem redraws every second and lets its owner menu rebuild its text.
 */
#include "frontpanel/displayitem.h"

#include "frontpanel/displaymenu.h"
#include "frontpanel/dorsel.h"
#include "platform/kernel/clock.h"

namespace {

constexpr int kLineWidth = 20;
constexpr int kAlternateTime = 4000;  // ms of value before the hint shows

}  // namespace

TDisplayItem::TDisplayItem() = default;

// An empty hint keeps name and value as given. A hint with an empty value takes the value's place
// and is drawn with WriteHint on row 1.
TDisplayItem::TDisplayItem(const CString& name, const CString& value, const CString& hint)
    : m_strName(name), m_strValue(value) {
    if (hint.IsEmpty()) return;
    if (!value.IsEmpty()) {
        m_strHint = hint;
        m_nNormalTime = kAlternateTime;
    } else {
        m_strValue = hint;
        m_bValueShown = false;
    }
}

TDisplayItem::~TDisplayItem() = default;

CString TDisplayItem::GetLine1() const { return m_strNamePrefix + m_strName; }

EDisplayEvents TDisplayItem::Show(EDisplayEvents first) {
    // An invisible item draws nothing, and a refresh request becomes DOWN so the caller moves past
    // it.
    if (!m_bVisible) return first == EVENT_REFRESH ? DOWN : first;
    const ULONGLONG timeout = dorsel.GetTimeout();
    const ULONGLONG start = GetTickCount64();
    auto left = [&]() -> ULONGLONG {
        const ULONGLONG passed = GetTickCount64() - start;
        return passed >= timeout ? 0 : timeout - passed;
    };
    EDisplayEvents result;
    // Shows the text for the normal time (cut short by the time-out), then the hint for the hint
    // time, repeating. With a 10000 ms time-out, normal time 4000 and hint time 1000, the sequence
    // is 4000 text, 1000 hint, 4000 text, 1000 hint, then TIMEOUT.
    if (m_nNormalTime > 0) {
        for (;;) {
            const ULONGLONG normal = static_cast<ULONGLONG>(m_nNormalTime);
            result = RefreshUntilEvent(static_cast<unsigned long>(normal < left() ? normal : left()), false);
            if (left() == 0 || result != TIMEOUT) break;
            result = RefreshUntilEvent(m_dwHintTime, true);
            if (left() == 0 || result != TIMEOUT) break;
        }
    } else {
        result = RefreshUntilEvent(static_cast<unsigned long>(timeout), false);
    }
    if (result == RIGHT) result = HandleManualScroll();
    dorsel.ClearHint();
    return result;
}

EDisplayEvents TDisplayItem::RefreshUntilEvent(unsigned long ms, bool flash) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        UpdateText();
        bool flashed = false;
        if (flash) {
            const CString text = GetNextTextToFlash();
            // Each flashing pass takes the next alternate hint and rewrites the row not holding
            // it. An empty flash text falls back to the normal drawing.
            if (!text.IsEmpty()) {
                dorsel.WriteHint(text, m_nHintRow);
                if (m_nHintRow != 0)
                    dorsel.Write(GetLine1(), 0, 0, false);
                else
                    dorsel.Write(m_strValue, 1, 0, false);
                flashed = true;
            }
        }
        if (!flashed) {
            if (m_bValueShown) {
                dorsel.Write(GetLine1(), m_strValue);
            } else {
                dorsel.Write(GetLine1(), L"");
                dorsel.WriteHint(m_strValue, 1);
            }
        }
        const ULONGLONG passed = GetTickCount64() - start;
        const ULONGLONG left = passed >= ms ? 0 : ms - passed;
        const ULONGLONG period = static_cast<ULONGLONG>(m_nRefreshPeriod);
        // Reads for the refresh period when it is shorter than the time left. A TIMEOUT from such
        // a slice only leads to a redraw and another read.
        const EDisplayEvents event =
            dorsel.Read(static_cast<unsigned long>(m_nRefreshPeriod > 0 && period < left ? period : left));
        if (event != TIMEOUT || GetTickCount64() - start >= ms) return event;
    }
}

CString TDisplayItem::GetNextTextToFlash() {
    if (m_AltHints.empty()) return m_strHint;
    const int count = static_cast<int>(m_AltHints.size());
    // Wraps any stored position into range. With 3 hints and 5 stored, hint 2 shows and the next
    // call shows hint 0.
    const int position = ((m_nNextAltHint % count) + count) % count;
    m_nNextAltHint = position + 1;
    return m_AltHints[static_cast<size_t>(position)];
}

void TDisplayItem::Refresh() { dorsel.Write(EVENT_REFRESH); }

EDisplayEvents TDisplayItem::OnEvent(EDisplayEvents event) {
    switch (event) {
        case LEFT: return OnLeft();
        case RIGHT: return OnRight();
        case UP: return OnUp();
        case DOWN: return OnDown();
        case SET: return OnSet();
        case CANCEL: return OnCancel();
        case TIMEOUT: return OnTimeout();
        case APPSHUTDOWN: return OnAppShutdown();
        default: return OnCombo(event);
    }
}

void TDisplayItem::GetTerminalText(CString& name, CString& value) {
    name = m_strName;
    // A value drawn in the hint position is left out of the terminal text.
    value = m_bValueShown ? m_strValue : CString();
}

void TDisplayItem::PrepareTerminalText() {
    if (dorsel.IsTerminalActive()) UpdateText();
}

bool TDisplayItem::ShowTerminalRightArrow() { return m_bOpens || m_bRightAction; }

void TDisplayItem::UpdateText() {}
EDisplayEvents TDisplayItem::OnSet() { return SET; }
EDisplayEvents TDisplayItem::OnCancel() { return CANCEL; }
EDisplayEvents TDisplayItem::OnUp() { return UP; }
EDisplayEvents TDisplayItem::OnDown() { return DOWN; }
EDisplayEvents TDisplayItem::OnLeft() { return LEFT; }
EDisplayEvents TDisplayItem::OnRight() { return RIGHT; }
EDisplayEvents TDisplayItem::OnTimeout() { return TIMEOUT; }
EDisplayEvents TDisplayItem::OnAppShutdown() { return APPSHUTDOWN; }
EDisplayEvents TDisplayItem::OnCombo(EDisplayEvents event) { return event; }

EDisplayEvents TDisplayItem::HandleManualScroll() {
    const CString line1 = GetLine1();
    // When both lines fit, RIGHT is answered for the caller. Otherwise scrolling runs with no time
    // limit, passing a hidden value as the hint.
    if (line1.GetLength() <= kLineWidth && m_strValue.GetLength() <= kLineWidth) return RIGHT;
    if (m_bValueShown) return dorsel.WriteScroll(line1, m_strValue, nullptr, INFINITE);
    return dorsel.WriteScroll(line1, L"", m_strValue, INFINITE);
}

// ---- TAutoItem ----

TAutoItem::TAutoItem() {
    // The 1000 ms refresh period makes RefreshUntilEvent redraw, and so call UpdateText, every
    // second. Without an owner, UpdateText leaves the text unchanged.
    m_nRefreshPeriod = 1000;
    m_nNormalTime = kAlternateTime;
}

TAutoItem::TAutoItem(const CString& name, const CString& value, const CString& hint)
    : TDisplayItem(name, value, hint) {
    m_nRefreshPeriod = 1000;
    m_nNormalTime = kAlternateTime;
}

void TAutoItem::SetOwner(TDisplayMenu* owner, int index) {
    m_pOwner = owner;
    m_nIndex = index;
}

void TAutoItem::UpdateText() {
    if (m_pOwner) m_pOwner->UpdateItem(m_nIndex);
}
