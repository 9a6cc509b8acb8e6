// TLoggedDataList: "Logged Data" of the main menu. The user picks a data log and pages through
// all its entries (sensor readings, record lines, notes), newest first: line 1 the entry, line 2
// its date and time. RIGHT on a record line lists its fields ("Log Record"), on any other entry
// it scrolls a text longer than the display.
//
// The log is read through a TLogWindow (setupmenus/logwindow.h), the same window as the one
// output's viewer: a log of millions of entries opens at once and new entries come in while the
// engine writes. Nothing of a log stays in memory between runs.
#pragma once
#include "frontpanel/displaylist.h"
#include "platform/text/strings.h"
#include "setupmenus/logwindow.h"

class TLoggedDataList : public TVirtualDisplayList {
public:
    TLoggedDataList();
    ~TLoggedDataList() override;

    static constexpr const wchar_t* HELP_TEXT =
        L"Special keys for viewing logged data:\r\n\r\n"
        L"space - Page Down       backspace - Page Up\r\n"
        L"    b - Beginning               e - End\r\n"
        L"    h - Hour+                   H - Hour-\r\n"
        L"    d - Day+                    D - Day-\r\n"
        L"    w - Week+                   W - Week-\r\n"
        L"    m - Month+                  M - Month-\r\n"
        L"    y - Year+                   Y - Year-\r\n"
        L"Enter - Find or Export Data\r\n\r\n"
        L"Press Enter to continue: ";

    // While running: SET the action list (find, export), the typed keys of the help page.
    EDisplayEvents OnEvent(EDisplayEvents event) override;
    bool ShowTerminalRightArrow() override { return true; }
    // Running: line 1 the entry, line 2 its date and time; idle: the title over "RIGHT to view log".
    void UpdateText() override;
    EDisplayEvents OnUp() override;
    EDisplayEvents OnDown() override;
    // RIGHT while running: the fields of a record line (LogRecordDetails).
    EDisplayEvents HandleManualScroll() override;
    bool GetValidRange(int& first, int& last) override;
    // Chooses a log ("\Flash Disk\data.log" offered first) and shows it; 0 at once when none is
    // chosen.
    EDisplayEvents Run() override;

    // Nothing of a log: no cursor, an empty window.
    void Reset();
    TLogWindow& GetWindow() { return m_Window; }

    // The cursor's entry: a note's text, a record's name and text, a sensor's name, value,
    // quality and units. False for an entry that cannot be read.
    static bool ReadLogEntry(LOGCURSOR& cursor, TLogWindowEntry& entry);
    // The lines of one record line's fields, after its date and time: by the record's fields
    // when the record is known ("%d: %s", or "%d (%s): %s" when the field's format leaves the
    // name out; a disabled measurement's field is skipped but counted), else one line per
    // comma-separated part ("%s.%d %s").
    static void RecordLines(const CString& record, const CString& text, TStringArray& lines);

    // The time a jump key steps to (h H d D w W m M y Y); false for any other key.
    static bool StepLogTime(TTime& time, wchar_t key, bool snap) { return TLogWindow::StepTime(time, key, snap); }
    // The exports' progress: "Exporting Log..." and the entry time every 500 ms; never stops.
    static bool ShowExportProgress(const TTime& time);

protected:
    int GetBaseCount() override;
    CString GetBaseItem(int index) override;
    // "Log Record": the current record entry's fields in a list.
    EDisplayEvents LogRecordDetails();

private:
    EDisplayEvents ShowHelp();
    // "Select action:": Find, Export SD Card, Export Ymodem (with a terminal), Return to View.
    EDisplayEvents Actions();
    EDisplayEvents Find();
    EDisplayEvents ExportSDCard();
    EDisplayEvents ExportYmodem();
    // "RIGHT shows details" is among the rotating hints while the entry on show is a record.
    void AdjustHints(bool record);

    TLogWindow m_Window;
    CString m_strLine1, m_strLine2, m_strItemHint;
    int m_nKind = 0;
};
