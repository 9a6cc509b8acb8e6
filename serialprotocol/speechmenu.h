// The speech message editor: a voice port's DialInMsg or DialOutMsg as a submenu with one item
// per step (the command as the name line, its argument as the value, with the choices that suit
// the command: phrases of the step's language, tags, labels, languages), then "<Add Step>".
// RIGHT on a step moves it or deletes it. LEFT stores the message; CANCEL asks first when it
// changed. A key sequence ("WaitForPass") shows as "****" except in its editor.
#pragma once
#include "frontpanel/displaymenu.h"
#include "frontpanel/editproperty.h"
#include "halvet_api.h"
#include "setup/property.h"

class TSpeechMessageMenu;

// An edit item whose name line begins with "%d: " and its 1-based position in its menu.
class HALVET_API TNumberedEditItem : public TEditProperty {
public:
    TNumberedEditItem(TProperty& property, TDisplayMenu& menu) : TEditProperty(property), m_Menu(menu) {}
    void UpdateText() override;

protected:
    TDisplayMenu& m_Menu;
};

class HALVET_API TSpeechStepItem : public TNumberedEditItem {
public:
    // The step's text as it stood: a read-only step is written back as it came.
    TSpeechStepItem(TSpeechMessageMenu& menu, const CString& command, const CString& argument,
                    const CString& original);

    // The choices and the default of the command, for a "SpeakPhrase" step from that language.
    void SetChoices(const CString& language);
    int GetCommand() const { return m_nCommand; }
    CString GetCommandText() const { return m_strCommand; }
    CString GetArgument() const { return m_Step.AsCString(); }
    // The step as the message holds it.
    CString GetText() const;

    void UpdateText() override;
    EDisplayEvents OnRight() override;

protected:
    EDisplayEvents EditProperty() override;

private:
    TSpeechMessageMenu& m_Owner;
    TProperty m_Step;
    CString m_strCommand;
    CString m_strOriginal;
    int m_nCommand;
};

// The last item: SET picks a command and adds a step of it before this item.
class HALVET_API TAddStepItem : public TEditProperty {
public:
    explicit TAddStepItem(TSpeechMessageMenu& menu);
    EDisplayEvents OnSet() override;

private:
    TSpeechMessageMenu& m_Owner;
    TProperty m_Command;
};

class HALVET_API TSpeechMessageMenu : public TDisplayMenu {
public:
    // The message property, and the property whose text is the default language.
    TSpeechMessageMenu(TProperty& message, TProperty& languageSource);

    void BuildMenu() override;
    EDisplayEvents OnSet() override;
    EDisplayEvents OnCancel() override;
    EDisplayEvents OnLeft() override;
    EDisplayEvents OnRunExit(EDisplayEvents event) override;

    // The choices of the "SpeakPhrase" steps follow the languages chosen before them.
    void Refresh();
    // The message the items make.
    CString BuildText() const;
    // The steps (the items before "<Add Step>").
    int GetStepCount() const;
    TSpeechStepItem* GetStep(int index) const;
    // A new step before "<Add Step>".
    void AddStep(const CString& command);
    // Moves a step one place up (-1) or down (+1), or deletes it (0); the cursor follows.
    void MoveStep(int index, int direction);

private:
    TProperty& m_Message;
    TProperty& m_LanguageSource;
    CString m_strLanguage;
};
