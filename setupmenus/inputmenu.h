// TInputMenu: the front-panel menu of one input of a measurement, an inline menu among the
// entries of the measurement's menu: every entry's line 1 begins with the input's path name
// ("M1.I2: Channel"). It shows the input type, the wiring and sensor settings that the type uses
// (a fixed table by type; some show only while others have certain values), then what every
// input has: the mux entries, the switched-power sub-menu, the processing step, the calibration
// values and the current value with its live reading and calibration (calibration.h).
//
// The type and the settings change under the setup's write lock and the input's execute lock (a
// busy input asks to stop recording first); a new type starts without calibration. The
// reference of a Reference input and the calibration values are edited in place.
//
// The menu is rebuilt every time it is shown; it holds its input by reference.
#pragma once
#include <vector>

#include "frontpanel/displaymenu.h"
#include "vessa_api.h"

class TEditProperty;
class TInput;
class TMeasurementMenu;
class TMuxMenu;
class TProcStepMenu;
class TProperty;
class TSelectionInfo;
class TSwitchedPowerMenu;
class TInputValueItem;

class VESSA_API TInputMenu : public TInlineMenu {
public:
    TInputMenu(TInput& input, TMeasurementMenu* parent);
    ~TInputMenu() override;

    void BuildMenu() override;
    // The type item, the reference item and the calibration values take their texts here.
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

    TInput& GetInput() const { return m_Input; }
    TMeasurementMenu* GetParentMenu() const { return m_pParent; }
    // The editor item of one of the input's settings, or null while it is not built.
    TEditProperty* GetPropertyItem(const TProperty& property) const;
    TDisplayItem* GetTypeItem() const { return m_pTypeItem; }
    TDisplayItem* GetReferenceItem() const { return m_pReference; }
    TMuxMenu* GetMuxMenu() const { return m_pMuxMenu; }
    TSwitchedPowerMenu* GetSwitchedPowerMenu() const { return m_pSwitchedPower; }
    TProcStepMenu* GetProcStepMenu() const { return m_pProcStep; }
    TInputValueItem* GetValueItem() const { return m_pValueItem; }

    // The prompts of a new input: the settings its type needs, with the presets that follow from
    // the type. SET when every prompt was confirmed or none was needed, else the event that
    // ended them.
    EDisplayEvents OnCreate();

    // The current-data tags offered for a GetTag input's TagName on this station.
    static TSelectionInfo m_siDCTagList;

protected:
    // SET on the type: the choice among the types (and Basic's input functions); a new type
    // replaces the old one and the calibration with it.
    EDisplayEvents OnEditType();
    // SET on a setting: the edit of a copy, then the change with its follow-ups.
    EDisplayEvents OnTEditProperty(TEditProperty& item);
    // The choices of DevicePort and TagName are made afresh before they are edited. SET.
    EDisplayEvents PreTEditProperty(TProperty& property);
    // The follow-ups of a change; rebuild is set when it changes what shows.
    void PostTEditProperty(TProperty& property, bool& rebuild);
    // The reference of a Reference input: a measurement, then one of its outputs.
    EDisplayEvents OnEditReference();
    // Which settings show, from the values of others (run on every build and after edits).
    void ShowHideProperties();
    // DevicePort's choices: "None" (this station), "TCP/IP" and the station protocol's ports.
    void PopulateDevicePort();
    // TagName's choices: this station's current-data tags, but the measurement's own first
    // output; for a remote station no choices, and the measurement's name.
    void PopulateTagList();
    bool IsTEditProperty(const TDisplayItem* item) const;
    // "None" and every measurement's full name, in list order (the value is the position).
    static TSelectionInfo& BuildMeasurementList();
    // "None" and the full names of the outputs of the measurement at that position (0-based).
    static TSelectionInfo& BuildOutputList(int measurement);

private:
    // The settings shown for the input's type, in the order of the menu.
    std::vector<TProperty*> TypeProperties() const;
    // SET on a calibration value: its direct entry.
    EDisplayEvents EditCalibrationValue(const TDisplayItem* item);

    TInput& m_Input;
    TMeasurementMenu* m_pParent;
    TDisplayItem* m_pTypeItem = nullptr;
    // One editor item per setting shown (owned by the menu as its items).
    std::vector<TEditProperty*> m_PropertyItems;
    TDisplayItem* m_pReference = nullptr;
    TMuxMenu* m_pMuxMenu = nullptr;
    TSwitchedPowerMenu* m_pSwitchedPower = nullptr;
    TProcStepMenu* m_pProcStep = nullptr;
    TDisplayItem* m_pCalOffset = nullptr;
    TDisplayItem* m_pCalSlope = nullptr;
    TDisplayItem* m_pCalRtAdj = nullptr;
    TDisplayItem* m_pCalR1Adj = nullptr;
    TInputValueItem* m_pValueItem = nullptr;
};
