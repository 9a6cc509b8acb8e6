// TSelectionInfo: the list of values offered for a property (alarm types, units, names,
// intervals, SDI-12 commands...). A list tied to an option file on the flash disk takes its
// entries from the file, and every change to the list is written back to it, so a station keeps
// the entries its users added.
//
// Option file: 8-bit text, one entry per line, each ended by CR LF. Reading skips the byte after
// each CR, keeps only the printable characters 0x20..0x7E and drops a last line without CR.
//
// A list has no lock of its own: the exported lists are changed by the front panel's editor.
#pragma once
#include "station_api.h"
#include "platform/text/strings.h"

class STATION_API TSelectionInfo : public TStringArray {
public:
    // An empty list.
    explicit TSelectionInfo(LPCTSTR optionFile = L"", bool canAdd = true, bool sorted = true, bool numeric = false,
                            bool byIndex = false);
    // Built-in entries; the option file's lines replace them when the file exists.
    TSelectionInfo(const LPCTSTR* entries, int count, LPCTSTR optionFile = L"", bool canAdd = true,
                   bool sorted = true, bool numeric = false, bool byIndex = false);
    // Built-in entries as a multi-string: entries separated by NUL characters, ended by an empty one.
    TSelectionInfo(LPCTSTR multiString, LPCTSTR optionFile, bool canAdd = true, bool sorted = true,
                   bool numeric = false, bool byIndex = false);
    TSelectionInfo(const TStringArray& entries, LPCTSTR optionFile = L"", bool canAdd = true, bool sorted = true,
                   bool numeric = false, bool byIndex = false);
    virtual ~TSelectionInfo();

    int GetCount() const { return static_cast<int>(size()); }
    // Empty outside the list.
    CString GetAt(int index) const;
    // The first entry equal to the text without regard to case, or -1.
    int FindIndex(const CString& text) const;

    // Adds the text, or corrects the case of the entry equal to it, and saves the option file.
    // An entry already equal to the text changes nothing and saves nothing.
    bool AddSelection(CString text);
    // Removes the first entry equal without regard to case and saves; false when there was none.
    bool RemoveSelection(CString text);
    // Changes the list only; the next save writes the change.
    bool RemoveAt(int index);
    bool RemoveAll();

    // Built-in entries: used, sorted and saved to the option file unless the file can be read.
    bool SetSelection(const LPCTSTR* entries, int count);
    bool SetSelection(const TStringArray& entries);
    bool SetSelection(LPCTSTR multiString);

    // The option file. LoadFile leaves the list alone when there is no file to read.
    bool LoadFile();
    bool SaveFile();
    // Sorts now (as numbers where both entries are numbers when the list is numeric), whatever
    // the sorted flag says. Equal entries keep their order.
    void Sort();

    // The property stores the index of the chosen entry instead of its text.
    bool IsByIndex() const { return m_bByIndex; }
    bool IsSorted() const { return m_bSorted; }
    // The user may add entries of his own.
    bool CanAdd() const { return m_bCanAdd; }
    bool IsNumeric() const { return m_bNumeric; }
    const CString& GetOptionFile() const { return m_strOptionFile; }

private:
    bool SetBuiltIn(const TStringArray& entries);

    bool m_bByIndex;
    bool m_bSorted;
    bool m_bCanAdd;
    bool m_bNumeric;
    CString m_strOptionFile;
};

// The general-purpose lists of the station.
extern STATION_API TSelectionInfo g_siAlarmTypes;
extern STATION_API TSelectionInfo g_siNames;
extern STATION_API TSelectionInfo g_siIntervals;
extern STATION_API TSelectionInfo g_siTimes;
extern STATION_API TSelectionInfo g_siDurations;
extern STATION_API TSelectionInfo g_siSDICmds;
extern STATION_API TSelectionInfo g_siFieldFormats;
extern STATION_API TSelectionInfo g_siDiffResTypes;
extern STATION_API TSelectionInfo g_siTempUnits;
extern STATION_API TSelectionInfo g_siBPUnits;
extern STATION_API TSelectionInfo g_siSolarUnits;
extern STATION_API TSelectionInfo g_siWindUnits;
extern STATION_API TSelectionInfo g_siETUnits;
extern STATION_API TSelectionInfo g_siETType;
extern STATION_API TSelectionInfo g_siDevicePort;
extern STATION_API TSelectionInfo g_siLoggingIntervals;
extern STATION_API TSelectionInfo g_siVWCalUnits;
extern STATION_API TSelectionInfo g_siTxModes;
extern STATION_API TSelectionInfo g_siTxProtocols;
