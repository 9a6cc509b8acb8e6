// TViewLoggedOutputsItem: the entries one output wrote into its data log, newest first: its
// sensor entries (by its Name, case counting) and its field of the lines of its log record (by
// the record's ID, case not counting). Line 1 shows the value, line 2 the date and time. Opened
// with RIGHT on a live output value, run once and destroyed.
//
// The log is read through a TLogWindow, so a log of millions of entries opens at once and new
// entries come in while the engine writes. UP before the oldest entry goes to "End of log", DOWN
// after the newest to "Beginning of log"; space and backspace page by 21 entries. Terminals have
// keys: b and e for the beginning and the end, h H d D w W m M y Y to jump by hours, days, weeks,
// months and years, and "?" for a help page.
#pragma once
#include "frontpanel/displaylist.h"
#include "setupmenus/logwindow.h"
#include "vessa_api.h"

class TOutput;

class VESSA_API TViewLoggedOutputsItem : public TVirtualDisplayList {
public:
    explicit TViewLoggedOutputsItem(TOutput& output);
    ~TViewLoggedOutputsItem() override;

    // The terminal keys while the list runs; everything else as any item.
    EDisplayEvents OnEvent(EDisplayEvents event) override;
    // Running: line 1 the entry's value, line 2 its date and time; idle: the title.
    void UpdateText() override;
    EDisplayEvents OnUp() override;
    EDisplayEvents OnDown() override;
    bool GetValidRange(int& first, int& last) override;
    // 0 at once (after "Failed loading log!" / "Log not found!") when the output's log is not
    // known.
    EDisplayEvents Run() override;

    // The cursor's entry as this output's: false when it is not one of the output's.
    bool ReadData(LOGCURSOR& cursor, TLogWindowEntry& entry);
    // This output's field of a line of its record, false when the line holds none.
    bool GetSensor(const CString& text, CString& name, CString& field);

    TLogWindow& GetWindow() { return m_Window; }

    static constexpr const wchar_t* HELP_TEXT =
        L"Special keys for viewing logged data:\r\n\r\nspace - Page Down       backspace - Page Up\r\n"
        L"    b - Beginning               e - End\r\n    h - Hour+                   H - Hour-\r\n"
        L"    d - Day+                    D - Day-\r\n    w - Week+                   W - Week-\r\n"
        L"    m - Month+                  M - Month-\r\n    y - Year+                   Y - Year-\r\n"
        L"\r\nPress Enter to continue: ";

protected:
    int GetBaseCount() override;
    CString GetBaseItem(int index) override;

private:
    // The help page on the terminals until the next event.
    EDisplayEvents ShowHelp();

    TOutput& m_Output;
    TLogWindow m_Window;
    CString m_strLine1, m_strLine2, m_strItemHint;
};
