// The settings menus of a Halvet port, which the port registry shows for it: titled by the
// connection and the port ("Radio COM3:"), the common settings (Enabled, BaudRate, the master
// ID), the settings of the kind, then the submenu "BXP Settings" of the line timing the remote
// program uses. Phone numbers are taken only as dial strings.
#pragma once
#include "frontpanel/displaymenu.h"
#include "frontpanel/editproperty.h"
#include "halvet_api.h"
#include "setup/property.h"

class TComSetup;

// A phone number's item: an edit that leaves other than dial characters is undone, with a
// warning that names the port.
class HALVET_API TPhoneNumberItem : public TEditProperty {
public:
    TPhoneNumberItem(TProperty& number, int portIndex) : TEditProperty(number), m_nIndex(portIndex) {}

protected:
    EDisplayEvents EditProperty() override;

private:
    int m_nIndex;
};

class HALVET_API TBXPSettingsMenu : public TDisplayMenu {
public:
    explicit TBXPSettingsMenu(TComSetup& setup);
    void BuildMenu() override;

private:
    TComSetup& m_Setup;
};

// The common part: title, end line, the first items and the submenu last.
class HALVET_API TPortSettingsMenu : public TDisplayMenu {
public:
    TPortSettingsMenu(TComSetup& setup, int index);
    void BuildMenu() override;

protected:
    // The items of the kind, between the common ones and the submenu.
    virtual void AddKindItems() {}
    void AddEditor(TProperty& p);
    void AddPhoneNumbers();

    TComSetup& m_Setup;
    int m_nIndex;
};

class HALVET_API TLineSettingsMenu : public TPortSettingsMenu {
public:
    using TPortSettingsMenu::TPortSettingsMenu;

protected:
    void AddKindItems() override;
};

class HALVET_API TModemSettingsMenu : public TPortSettingsMenu {
public:
    using TPortSettingsMenu::TPortSettingsMenu;

protected:
    void AddKindItems() override;
};

// The voice port's menu edits the answer mode and the language through copies of its own, taken
// back when the run ends; a modem left not answering is told about.
class HALVET_API TVoiceSettingsMenu : public TPortSettingsMenu {
public:
    TVoiceSettingsMenu(TComSetup& setup, int index);
    EDisplayEvents OnRunExit(EDisplayEvents event) override;

    TProperty AnswerMode;
    TProperty Language;
    // The language choices of the last build.
    const TStringArray& GetLanguages() const { return m_Languages; }

protected:
    void AddKindItems() override;

private:
    TStringArray m_Languages;
};

// The port's settings menu of its connection kind (null for none).
HALVET_API TDisplayMenu* CreatePortSettingsMenu(TComSetup& setup, int index);
