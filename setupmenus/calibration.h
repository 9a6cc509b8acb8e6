// The calibration of an input from the front panel. Every input carries a slope and an offset
// (a reading v becomes v * slope + offset) and, for the gauge inputs of a DiffResistance
// measurement, an Rt and an R1 adjustment; the engine applies them to each reading and keeps them
// in the registry under the input's calibration id, across restarts.
//
// TInputValueItem: the current value of an input ("*Cur Val" once the sensor was read): SET
// reads it live, RIGHT calibrates it (Calibrate).
//
// Calibrate: enter the true value, the input is read, and the offset makes the reading that
// value; with "Two point cal?" a second value and reading give the slope as well. An input of
// type DiffResistance gets its adjustment instead: Rt for the measurement's first input, R1 for
// the others. Readings taken here are live; recording goes on.
//
// The calibration values themselves are also entered directly in the input menu
// (EditCalibrationValue).
#pragma once
#include "frontpanel/displayitem.h"
#include "vessa_api.h"

class TInput;

class VESSA_API TInputValueItem : public TDisplayItem {
public:
    explicit TInputValueItem(TInput* input);

    void UpdateText() override;
    // A live reading; the item shows it a quarter of a second later.
    EDisplayEvents OnSet() override;
    // Calibrate, when the input supports it.
    EDisplayEvents OnRight() override;

    TInput* GetInput() const { return m_pInput; }

private:
    TInput* m_pInput;
};

namespace vessa {

// Which of an input's four calibration values.
enum ECalValue : int { eCalSlope = 0, eCalOffset = 1, eCalRtAdj = 2, eCalR1Adj = 3 };
// "Cal Slope", "Cal Offset", "Cal Rt_adj", "Cal R1_adj".
VESSA_API const wchar_t* CalValueName(ECalValue which);
// The value under the input's calibration-data lock.
VESSA_API double GetCalValue(TInput& input, ECalValue which);
// The direct entry: the value edited ("Cal Slope:" ...); SET stores it and the calibration.
// No setup or execute lock, recording goes on. The result rule of the menus.
VESSA_API EDisplayEvents EditCalibrationValue(TInput& input, ECalValue which);

}  // namespace vessa

// The calibration dialogue of an input: SET once calibrated, otherwise the event that ended it
// (also that of a failure's message).
extern "C" VESSA_API EDisplayEvents Calibrate(TInput* input);
