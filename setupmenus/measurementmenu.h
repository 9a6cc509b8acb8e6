// TMeasurementMenu: the front-panel menu of one measurement. As an entry of the measurements list
// it shows the measurement's title and status line; entered, it lists the settings that apply to
// the measurement's type (every entry's line 1 begins with "M<n>: "), then the inputs sub-menu,
// the outputs sub-menu and the simulation menu. Which settings show follows the values of others
// (the show/hide pass), and every edit goes through the edit protocol (editprotocol.h): the
// checking editors of the schedule times, the locks and follow-ups each setting needs, the type
// change with the repair of other inputs' references, and "Reset accum" of an Accumulate
// measurement, which resets the first output while recording runs on.
//
// The menu is rebuilt every time it runs, so that a type change or a change of the inputs shows
// at once. It holds its measurement by reference and owns its items.
#pragma once
#include <vector>

#include "frontpanel/displaymenu.h"
#include "vessa_api.h"

class TEditProperty;
class TInlineMenu;
class TInput;
class TMeasurement;
class TOutput;
class TProperty;

class VESSA_API TMeasurementMenu : public TDisplayMenu {
public:
    explicit TMeasurementMenu(TMeasurement& measurement);
    ~TMeasurementMenu() override;

    bool ShowTerminalRightArrow() override;
    // Line 1 the measurement's title, line 2 its status line.
    void UpdateText() override;
    void BuildMenu() override;
    void UpdateEnd() override;
    EDisplayEvents OnSetSubItem() override;

    TMeasurement& GetMeasurement() const { return m_Measurement; }
    // The editor item of one of the measurement's properties, or null while it is not built.
    TEditProperty* GetPropertyItem(const TProperty& property) const;
    TDisplayItem* GetResetAccumItem() const { return m_pResetAccum; }
    TInlineMenu* GetInputsMenu() const { return m_pInputs; }
    TInlineMenu* GetOutputsMenu() const { return m_pOutputs; }
    TDisplayItem* GetSimulateMenu() const { return m_pSimulate; }

    // The new-measurement dialogue on this menu's new measurement: the few settings it needs, by
    // type, then each input's type and prompts. What is not asked keeps its default. The last
    // event of the prompts.
    EDisplayEvents OnCreate();
    // The input step of the dialogue for input i (0 for I1): its type, its prompts, then its
    // processing, mux and switched power where the type offers them. The last event.
    EDisplayEvents OnCreateInput(int i);
    // The type of input i (step 1 of the input step); the event of the choice.
    EDisplayEvents OnEditInputType(int i);
    // A dew-point measurement's output units: "C", "%", "C" with the first temperature unit,
    // else "F", "%", "F".
    void SetTempUnits();

    // True while the new-measurement dialogue runs on this menu.
    bool m_bBeingCreated = false;

protected:
    // The show/hide pass: which settings and which entries of the sub-menus show, from the values
    // of others; for a VibratingWire measurement it also sets output 3's Display and Log.
    void ShowHideProperties();

    // ---- the sub-menus: steps 3 to 5 of BuildMenu, in this one place ----
    // Step 3: the inputs sub-menu, an inline menu with one entry per input, in input order.
    void BuildInputMenus();
    // Step 4: the outputs sub-menu, an inline menu with one entry per output, in output order.
    void BuildOutputMenus();
    // Step 5: the simulation menu of the measurement.
    void BuildSimulateMenu();
    // The entries themselves: the input's menu (TInputMenu), the output's menu (TOutputMenu);
    // the simulation menu (TSimulateMenu); null adds nothing.
    virtual TDisplayItem* CreateInputMenu(TInput& input);
    virtual TDisplayItem* CreateOutputMenu(TOutput& output);
    virtual TDisplayItem* CreateSimulateMenu();

    // "Reset accum": "Reset accum to 0.0?", then the first output's value to 0.0 under its
    // execute lock (form C), with recording left running.
    EDisplayEvents ResetAccumulation();

    // ---- property edits ----
    // One setting edited through the edit protocol, with its checking editor and follow-ups.
    EDisplayEvents OnTEditProperty(TEditProperty& item);
    // The MeasType entry: a structural edit.
    EDisplayEvents OnEditType();
    // The checking editors; each answers the last editor event (SET when confirmed). A value the
    // user leaves invalid keeps the correction already made.
    EDisplayEvents EditInterval(TProperty& interval, bool checkDuration);
    EDisplayEvents EditSampleInterval(TProperty& sampleInterval);
    EDisplayEvents EditSampleDuration(TProperty& sampleDuration);
    // After a type change: inputs of every measurement that refer to an output this one no
    // longer has are set to its O1 (or to none), with a Warning line and a notice each. The
    // answer to the last notice under the result rule.
    EDisplayEvents CorrectOutputReferences();
    // A SendTime measurement's DevicePort choices: "TCP/IP" and the registered ports whose
    // display names, upper-cased, begin with RADIO, DIRECT, BXP or RS485.
    void PopulateDevicePort();

private:
    TEditProperty* AddPropertyItem(TProperty& property);
    TEditProperty* FindPropertyItem(const TDisplayItem* item) const;
    // The flash of a checking editor; a system event that ends it is kept in event.
    void Flash(const wchar_t* line1, const wchar_t* line2, EDisplayEvents& event);

    TMeasurement& m_Measurement;
    // One editor item per property shown (owned by the menu as its items).
    std::vector<TEditProperty*> m_PropertyItems;
    TDisplayItem* m_pResetAccum = nullptr;
    TInlineMenu* m_pInputs = nullptr;
    TInlineMenu* m_pOutputs = nullptr;
    TDisplayItem* m_pSimulate = nullptr;
};
