// The messengers' front-panel menus, held by the transmitter's menus.
//
// TSelfTimedSettingsMenu, TRandomSettingsMenu: a messenger's settings, then its outputs menu.
// Only the settings that the chosen type and format use are shown. A change to a messenger that
// sends (or is being switched on) stops the transmitter first; the menu leaves it stopped.
//
// TSelfTimedOutputsMenu, TRandomOutputsMenu ("Select outputs"): one line per output; SET or RIGHT
// opens the output's tag menu, SET on a self-timed output straight into editing its content.
//
// TSelfTimedMessageMenu, TRandomMessageMenu: the message as it would be sent now, its count of
// characters and its air time in seconds; SET on the message sends it as a test transmission.
// The menu is built at most once a second.
#pragma once
#include "corvane_api.h"
#include "frontpanel/displaymenu.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"

class TCorvane;
class TProperty;
class TRandomMsgr;
class TSelfTimedMsgr;

class CORVANE_API TSelfTimedSettingsMenu : public TDisplayMenu {
public:
    // The transmitter's self-timed messenger.
    explicit TSelfTimedSettingsMenu(TCorvane& transmitter);

    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

private:
    void ShowHideProperties();

    TCorvane& m_Corvane;
    TSelfTimedMsgr& m_Messenger;
    TDisplayMenu* m_pOutputsMenu = nullptr;
};

class CORVANE_API TRandomSettingsMenu : public TDisplayMenu {
public:
    // The transmitter's random messenger.
    explicit TRandomSettingsMenu(TCorvane& transmitter);

    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

private:
    void ShowHideProperties();

    TCorvane& m_Corvane;
    TRandomMsgr& m_Messenger;
    TDisplayMenu* m_pOutputsMenu = nullptr;
};

class CORVANE_API TSelfTimedOutputsMenu : public TDisplayMenu {
public:
    explicit TSelfTimedOutputsMenu(TSelfTimedMsgr& messenger);

    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;
    EDisplayEvents OnRightSubItem() override;

private:
    EDisplayEvents OpenTag(bool edit);

    TSelfTimedMsgr& m_Messenger;
};

class CORVANE_API TRandomOutputsMenu : public TDisplayMenu {
public:
    explicit TRandomOutputsMenu(TRandomMsgr& messenger);

    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;
    EDisplayEvents OnRightSubItem() override;

private:
    EDisplayEvents OpenTag();

    TRandomMsgr& m_Messenger;
};

// The common part of the two message menus: the items, the once-a-second build and the
// statistics of a message text.
class CORVANE_API TMessageMenu : public TDisplayMenu {
public:
    void BuildMenu() override;
    void RebuildMenu() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

    // The count of characters and the seconds on air of a message of n characters of the type.
    static void Statistics(int n, const CString& type, bool insat, bool v2, CString& chars, CString& seconds);

protected:
    TMessageMenu(TCorvane& transmitter, const wchar_t* title);
    // The message text of the messenger, its type's text, whether it is an INSAT type.
    virtual bool BuildMessageText(CString& text) = 0;
    virtual CString GetTypeText() = 0;
    virtual bool IsInsat() { return false; }
    // Only the self-timed menu puts the new text into the message item for that item alone.
    virtual bool RefreshesMessageFor(int index) = 0;
    virtual EDisplayEvents TestTransmission() = 0;

    TCorvane& m_Corvane;
    CString m_strMessage = L"?";
    CString m_strChars = L"?";
    CString m_strSeconds = L"?";

private:
    void Compute();
    void WriteStatistics();

    TDisplayItem* m_pMessageItem = nullptr;
    TDisplayItem* m_pStatsItem = nullptr;
    ULONGLONG m_nLastBuild = 0;
    bool m_bBuilt = false;
};

class CORVANE_API TSelfTimedMessageMenu : public TMessageMenu {
public:
    explicit TSelfTimedMessageMenu(TCorvane& transmitter);

protected:
    bool BuildMessageText(CString& text) override;
    CString GetTypeText() override;
    bool IsInsat() override;
    bool RefreshesMessageFor(int index) override { return index == 0; }
    EDisplayEvents TestTransmission() override;
};

class CORVANE_API TRandomMessageMenu : public TMessageMenu {
public:
    explicit TRandomMessageMenu(TCorvane& transmitter);

protected:
    bool BuildMessageText(CString& text) override;
    CString GetTypeText() override;
    bool RefreshesMessageFor(int) override { return true; }
    EDisplayEvents TestTransmission() override;
};
