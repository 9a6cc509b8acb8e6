// "Simulate", the last entry of a measurement's menu: for every input the user enters a raw value
// (run through the input's processing steps and calibration) or a processed value, the
// measurement runs once in simulation mode with these values in place of sensor readings, and the
// outputs it computes show in the same menu.
//
// A worker thread runs the passes; it and the front-panel thread hand the measurement back and
// forth through two flags. A pass: the go event (the first build, or an edit) -> the worker takes
// the measurement's execute lock and wants the inputs -> the front panel's next refresh stores
// them -> the worker executes -> the next refresh shows the outputs -> the worker lets go. The
// values entered stay in g_SimulatedInputs for the life of the program and are offered again.
#pragma once
#include <atomic>
#include <unordered_map>

#include "frontpanel/displaymenu.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"
#include "vessa_api.h"

class TInput;
class TMeasurement;
class TOutput;
class TSimulateMenu;

// Item display name -> value text; "N/A" in a raw entry: the processed value was entered.
using TSimulatedInputs = std::unordered_map<CString, CString>;
extern VESSA_API TSimulatedInputs g_SimulatedInputs;

class VESSA_API TSimulateItem : public TDisplayItem {
public:
    // An input item (raw or processed) or an output item.
    TSimulateItem(TSimulateMenu& menu, TInput* input, TOutput* output, bool raw);
    // The name line again, then the menu's half of the hand-over.
    void UpdateText() override;
    // The display name: an input's key in g_SimulatedInputs, or an output's title.
    CString DisplayName() const;
    // An input item's display name: "M1.I2: Level", with " (Raw)" for the raw value.
    static CString InputName(TInput& input, bool raw);

    TInput* m_pInput;
    TOutput* m_pOutput;
    bool m_bRaw;

private:
    TSimulateMenu& m_Menu;
};

class VESSA_API TSimulateMenu : public TDisplayMenu {
public:
    explicit TSimulateMenu(TMeasurement& measurement);
    // Stops the worker, waiting up to 60000 ms for it.
    ~TSimulateMenu() override;
    TSimulateMenu(const TSimulateMenu&) = delete;
    TSimulateMenu& operator=(const TSimulateMenu&) = delete;

    // The entry shows only for a measurement that measures on request and has outputs.
    void UpdateText() override;
    EDisplayEvents OnSet() override;
    // The worker runs while the menu does; leaving stops it (2000 ms at most).
    EDisplayEvents Run() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

    // The front panel's half of the hand-over; does nothing when entered from within itself.
    void UpdateSimulation();
    // The worker.
    void SimulateThread();
    bool IsSimulating() const { return m_bPassRunning.load(); }
    // Waits up to ms for the stop event; true when it is set.
    bool IsStop(DWORD ms);

    TMeasurement& GetMeasurement() const { return m_Measurement; }

private:
    TSimulateItem* ItemAt(int index) const;
    // The value line of an output item: value, units and quality letter.
    static CString OutputText(TOutput& output);

    TMeasurement& m_Measurement;
    std::atomic<bool> m_bOutputsReady{false};   // the worker sets it, the front panel clears it
    std::atomic<bool> m_bInputsWanted{false};   // the worker sets it, the front panel clears it
    HANDLE m_hDone;                             // manual, signalled: the worker has ended
    HANDLE m_hStop;                             // manual, signalled: the worker is to end
    HANDLE m_hGo;                               // manual, not signalled: one pass wanted
    std::atomic<bool> m_bPassRunning{false};    // the worker holds the measurement for a pass
    int m_nUpdateDepth = 0;
};
