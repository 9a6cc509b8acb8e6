// "Inputs" and "Outputs" of the Diagnostics menu: every input and output of every measurement,
// watched live and opened for setup without entering Station Setup. Both lists are made anew on
// every entry, so that inputs and outputs added or deleted in Station Setup show at once; their
// entries hold plain pointers to the engine's objects only while the list shows.
//
// An input's entry shows its reading ("*" once the input was read since the program started):
// SET reads it live, RIGHT opens its diagnostic menu (calibration, wiring, mux, raw value and
// its setup). An output's entry is the live output item, whose RIGHT opens the output's setup.
// Opening a setup passes the setup-rights gate first and asks for a save of the setup after it.
#pragma once
#include "frontpanel/displaymenu.h"
#include "setupmenus/currentoutputs.h"

class TInput;

class TInputsDiagnosticsMenu : public TDisplayMenu {
public:
    TInputsDiagnosticsMenu();
    // "Inputs (%d)" with every measurement's inputs counted.
    void UpdateText() override;
    void BuildMenu() override;
};

class TInputDiagnosticMenu : public TDisplayMenu {
public:
    explicit TInputDiagnosticMenu(TInput& input);

    void UpdateText() override;
    // As an entry of the list: a live reading; while the menu runs: the current item's SET.
    EDisplayEvents OnSet() override;
    void BuildMenu() override;
    // On the setup item the input's menu, then a save; otherwise the item's own SET.
    EDisplayEvents OnSetSubItem() override;
    // On the setup item the input's menu without a save.
    EDisplayEvents OnRightSubItem() override;

    TInput& GetInput() const { return m_Input; }
    TDisplayItem* GetSetupItem() const { return m_pSetupItem; }

private:
    EDisplayEvents RunSetup(bool save);

    TInput& m_Input;
    TDisplayItem* m_pSetupItem = nullptr;
};

// The items of an input's diagnostic menu; each holds its input and shows it as "M1.I2*: ...".
class TInputItem : public TDisplayItem {
public:
    explicit TInputItem(TInput& input);

protected:
    // The moniker, the read-once mark, ": " and the text.
    CString Line1(const wchar_t* text) const;
    TInput& m_Input;
};

class TInputCalibrateItem : public TInputItem {
public:
    explicit TInputCalibrateItem(TInput& input);
    // Shown only while the input supports calibration.
    EDisplayEvents Show(EDisplayEvents first) override;
    void UpdateText() override;
    EDisplayEvents OnSet() override;
};

class TInputIOConfigItem : public TInputItem {
public:
    explicit TInputIOConfigItem(TInput& input);
    void UpdateText() override;
};

// "Mux" and "MuxChannel": shown only while the input's Mux is not "None".
class TInputMuxItem : public TInputItem {
public:
    explicit TInputMuxItem(TInput& input);
    EDisplayEvents Show(EDisplayEvents first) override;
    void UpdateText() override;
};

class TInputMuxChannelItem : public TInputMuxItem {
public:
    explicit TInputMuxChannelItem(TInput& input);
    void UpdateText() override;
};

class TInputRawValueItem : public TInputItem {
public:
    explicit TInputRawValueItem(TInput& input);
    void UpdateText() override;
    // A live reading; the next refresh shows it.
    EDisplayEvents OnSet() override;
};

class TOutputsDiagnosticsMenu : public TDisplayMenu {
public:
    TOutputsDiagnosticsMenu();
    // "Outputs (%d)" with every measurement's outputs counted.
    void UpdateText() override;
    // Every output, of disabled measurements and not displayed ones too.
    void BuildMenu() override;
};

class TOutputDiagnosticItem : public TCurrentOutputItem {
public:
    explicit TOutputDiagnosticItem(TOutput& output);
    bool ShowTerminalRightArrow() override;
    // The live item's texts, RIGHT leading to the setup instead of the log.
    void UpdateText() override;
    // The output's menu, then a save.
    EDisplayEvents OnRight() override;
};
