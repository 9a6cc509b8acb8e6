// "Logs" of Station Setup: every data log with its settings, and the creation, deletion,
// resizing, export options, bad-value text and notes of the logs.
#pragma once
#include "frontpanel/displaymenu.h"
#include "platform/text/strings.h"

class CLogDesc;

// The smallest size a resize applies.
constexpr int MIN_LOG_SIZE = 2048;

// A typed log name as the file name: trailing full stops dropped, ".log" appended unless the name
// has five or more characters and ends in ".log" (any case).
CString LogFileNameFor(CString name);

class TLogMenu : public TDisplayMenu {
public:
    explicit TLogMenu(CLogDesc& log);
    void BuildMenu() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;
    CLogDesc& GetLog() const { return m_Log; }

private:
    CLogDesc& m_Log;
    TDisplayItem* m_pSize = nullptr;
    TDisplayItem* m_pWrap = nullptr;
    TDisplayItem* m_pIgnoreBad = nullptr;
    TDisplayItem* m_pHeader = nullptr;
    TDisplayItem* m_pBadSwitch = nullptr;
    TDisplayItem* m_pBadText = nullptr;
    TDisplayItem* m_pNote = nullptr;
};

class TLogsMenu : public TDisplayMenu {
public:
    TLogsMenu();
    void UpdateText() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

    EDisplayEvents AddLog();
    EDisplayEvents DeleteLog();

private:
    TDisplayItem* m_pAdd = nullptr;
    TDisplayItem* m_pDelete = nullptr;
};

EDisplayEvents ResizeLog(CLogDesc& log);
EDisplayEvents EditBadDataValue(CLogDesc& log);
EDisplayEvents AddLogNote(CLogDesc& log);
