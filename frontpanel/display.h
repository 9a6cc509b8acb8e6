// TDisplay: one of the front panel's displays, two lines of 20 characters with a cursor and a
// hint. Dorsel calls every operation on each of its displays in turn. The base class also keeps
// the horizontal scrolling of lines longer than the display (ScrollStep, ScrollReset).
#pragma once
#include <atomic>

#include "dorsel_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class DORSEL_API TDisplay {
public:
    // ScrollStep's results.
    enum { SCROLL_RUNNING = 0, SCROLL_AT_START = 1, SCROLL_AT_END = 2 };

    TDisplay() = default;
    virtual ~TDisplay();
    TDisplay(const TDisplay&) = delete;
    TDisplay& operator=(const TDisplay&) = delete;

    virtual bool Initialize() = 0;
    virtual bool Shutdown(unsigned long ms) = 0;
    virtual void ClearDisplay() = 0;
    virtual void DisplayOff() = 0;
    virtual void DisplayOn(bool on) = 0;
    virtual bool IsDisplayOn();
    virtual void ShowCursor(int row, int column, bool blink) = 0;
    virtual void HideCursor(bool blink) = 0;
    // The row (0 or 1) becomes column spaces and the text, or the text centred.
    virtual void Write(const wchar_t* text, int row, int column, bool centre) = 0;
    virtual void Write(wchar_t character, int row, int column) = 0;
    // The hint as the text of that row.
    virtual void WriteHint(const wchar_t* hint, int row);
    virtual void ClearHint();
    // One step of scrolling: step -1 slows down (then runs backwards), +1 speeds up, a larger
    // step is the milliseconds that have passed; 0 only reports. Answers SCROLL_RUNNING,
    // SCROLL_AT_START (paused at offset 0) or SCROLL_AT_END (stopped at the end).
    virtual int ScrollStep(CString line1, CString line2, const wchar_t* hint, int step);
    virtual void ScrollReset(CString line1, CString line2, const wchar_t* hint);

    int GetScrollState() const { return m_nScrollState; }
    int GetScrollOffset() const { return m_nScrollOffset; }
    void SetScrollState(int state) { m_nScrollState = state; }

protected:
    int m_nWidth = 20;
    int m_nScrollState = 4;     // -1 stopped at the end, 0 to 6 (the speed table)
    int m_nScrollTime = 0;      // ms accumulated towards the next step
    std::atomic<bool> m_bOn{false};
    int m_nScrollOffset = 0;
};
