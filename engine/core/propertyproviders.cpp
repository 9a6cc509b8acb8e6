// The engine's two property providers, "M" (measurements, inputs, outputs, steps) and "MUX".
#include "engine/core/propertyproviders.h"

#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/output.h"
#include "engine/outputs/procstep.h"
#include "setup/setup.h"

namespace {

// The value text a listing shows: a password is never shown as stored.
CString ShownValue(const TProperty& property) {
    // The name is matched without regard to case. An empty password shows as empty, and any other
    // shows as eight stars whatever its length.
    if (property.GetName().CompareNoCase(L"Password") == 0)
        return property.AsCString().IsEmpty() ? CString() : CString(L"********");
    return property.AsCString();
}

// The comparison ignores case, and an empty beginning matches every name, so an empty rest lists
// all of a container's properties.
bool BeginsWith(const CString& name, const CString& begin) {
    return name.GetLength() >= begin.GetLength() && name.Left(begin.GetLength()).CompareNoCase(begin) == 0;
}

// Lists the container's properties whose names begin with the text; true when one was listed.
bool ListProperties(const TPropertyContainer& container, const CString& begin, TStringArray& names,
                    TStringArray& values) {
    // Properties come in the order the list's map yields them; null entries are skipped.
    bool any = false;
    const TPropertyList& list = container.GetPropertyList();
    POSITION pos = list.GetStartPosition();
    while (pos) {
        CString key;
        TProperty* property = nullptr;
        list.GetNext(pos, key, property);
        if (!property || !BeginsWith(property->GetName(), begin)) continue;
        names.push_back(property->GetName());
        values.push_back(ShownValue(*property));
        any = true;
    }
    return any;
}

TProperty* Find(const TPropertyContainer& container, const CString& name) {
    TProperty* property = nullptr;
    return container.GetProperty(name, property) ? property : nullptr;
}

void Split(const CString& path, CString& prefix, CString& index, CString& rest) {
    TSetupPropertyManager::Parse(path, prefix, index, rest);
}

// A rest goes one level further when it has a point that is not its first character.
bool HasFurtherLevel(const CString& rest) { return rest.Find(L'.') > 0; }

// The number in the path counts from 1. _wtoi yields 0 for text that is not a number, so "x" and
// "0" give null, "3" gives the third item (list[2]), and a number past the end gives null.
template <class T>
T* AtNumber(const std::vector<T*>& list, const CString& index) {
    const int n = _wtoi(index.c_str());
    return n >= 1 && n <= static_cast<int>(list.size()) ? list[static_cast<size_t>(n - 1)] : nullptr;
}

// The input's calibration value of that name, or null.
double* CalibrationValue(TInput& input, const CString& name) {
    // Each name is matched without regard to case. The pointer refers to the input's field itself,
    // so callers read it only while holding the input's calibration lock.
    if (name.CompareNoCase(L"CalOffset") == 0) return &input.m_dOffset;
    if (name.CompareNoCase(L"CalSlope") == 0) return &input.m_dSlope;
    if (name.CompareNoCase(L"CalRt_adj") == 0) return &input.m_dRtAdj;
    if (name.CompareNoCase(L"CalR1_adj") == 0) return &input.m_dR1Adj;
    return nullptr;
}

// Copies only the value part of the property into the caller's value.
void Take(TValue& value, const TProperty& property) { value = static_cast<const TValue&>(property); }

// The calibration values a listing of an input shows, in this order.
constexpr LPCTSTR kListedCalibration[2] = {L"CalSlope", L"CalOffset"};

}  // namespace

// ---- "M" ----

namespace {

// Output o of the measurement, the rest behind "O<o>.". A further level other than a step
// ("M1.O1.Q1.Units") sets the name behind it in the output.
ESetupPropertyError SetOutputProperty(TMeasurement& m, const CString& index, const CString& rest, TValue& value) {
    // A name the step does not have is looked up in the output and then in the measurement, so an
    // output's or measurement's setting may also be reached through a step path. Changes to the
    // measurement pass flags -1.
    TOutput* output = AtNumber(m.m_Outputs, index);
    if (!output) return SPE_NoSuchOutput;
    CString name = rest;
    if (HasFurtherLevel(rest)) {
        CString level, step;
        name.Empty();
        Split(rest, level, step, name);
        if (level.CompareNoCase(L"P") == 0) {
            TProcStep* procStep = AtNumber(output->m_ProcSteps, step);
            if (!procStep) return SPE_NoSuchProcStep;
            if (TProperty* p = Find(*procStep, name)) return procStep->SetProperty(*p, value);
            if (TProperty* p = Find(*output, name)) return output->SetProperty(*p, value);
            if (TProperty* p = Find(m, name)) return m.SetProperty(*p, value, -1);
            return SPE_NoSuchProcStep;
        }
    }
    if (TProperty* p = Find(*output, name)) return output->SetProperty(*p, value);
    if (TProperty* p = Find(m, name)) return m.SetProperty(*p, value, -1);
    return SPE_NoSuchOutput;
}

}  // namespace

// With no further level, rest names a property of the measurement itself. Otherwise it is split
// into a level ("I" or "O"), its number and what follows.
ESetupPropertyError TMeasurementPropertyProvider::Get(CString index, CString rest, TValue& value) {
    TMeasurement* m = AtNumber(Measurements, index);
    if (!m) return SPE_NoSuchMeasurement;
    if (!HasFurtherLevel(rest)) {
        TProperty* p = Find(*m, rest);
        if (!p) return SPE_NoSuchMeasurement;
        Take(value, *p);
        return SPE_OK;
    }
    CString sub, subIndex, further;
    Split(rest, sub, subIndex, further);
    // A name is looked up as a property of the input, then as one of the four calibration values,
    // then as a property of the measurement. The first match wins.
    if (sub.CompareNoCase(L"I") == 0) {
        TInput* input = AtNumber(m->m_Inputs, subIndex);
        if (!input) return SPE_NoSuchInput;
        if (HasFurtherLevel(further)) {
            CString level, step, name;
            Split(further, level, step, name);
            if (level.CompareNoCase(L"P") != 0) return SPE_NoSuchInput;
            // The input has a single processing step, so the number after "P" is parsed but not
            // used.
            TProperty* p = Find(input->m_ProcStep, name);
            if (!p) p = Find(*input, name);
            if (!p) p = Find(*m, name);
            if (!p) return SPE_NoSuchProcStep;
            Take(value, *p);
            return SPE_OK;
        }
        if (TProperty* p = Find(*input, further)) {
            Take(value, *p);
            return SPE_OK;
        }
        if (double* cal = CalibrationValue(*input, further)) {
            input->LockCalData();
            value = *cal;
            input->UnlockCalData();
            return SPE_OK;
        }
        if (TProperty* p = Find(*m, further)) {
            Take(value, *p);
            return SPE_OK;
        }
        return SPE_NoSuchInput;
    }
    // Unlike Set, here a further level other than "P" under an output returns SPE_NoSuchOutput.
    if (sub.CompareNoCase(L"O") == 0) {
        TOutput* output = AtNumber(m->m_Outputs, subIndex);
        if (!output) return SPE_NoSuchOutput;
        TProperty* p = nullptr;
        if (HasFurtherLevel(further)) {
            CString level, step, name;
            Split(further, level, step, name);
            if (level.CompareNoCase(L"P") != 0) return SPE_NoSuchOutput;
            TProcStep* procStep = AtNumber(output->m_ProcSteps, step);
            if (!procStep) return SPE_NoSuchProcStep;
            if (!(p = Find(*procStep, name)) && !(p = Find(*output, name)) && !(p = Find(*m, name)))
                return SPE_NoSuchProcStep;
        } else if (!(p = Find(*output, further)) && !(p = Find(*m, further))) {
            return SPE_NoSuchOutput;
        }
        Take(value, *p);
        return SPE_OK;
    }
    return SPE_PropertyNotFound;
}

// A change goes to its owner with flags -1, so every flag of TMeasurement::SetProperty applies.
// The setup is saved asynchronously only when the change succeeded.
ESetupPropertyError TMeasurementPropertyProvider::Set(CString index, CString rest, TValue& value) {
    ESetupPropertyError result = SPE_PropertyNotFound;
    TMeasurement* m = AtNumber(Measurements, index);
    if (!m) {
        result = SPE_NoSuchMeasurement;
    } else if (!HasFurtherLevel(rest)) {
        TProperty* p = Find(*m, rest);
        result = p ? m->SetProperty(*p, value, -1) : SPE_NoSuchMeasurement;
    } else {
        CString sub, subIndex, further;
        Split(rest, sub, subIndex, further);
        if (sub.CompareNoCase(L"I") == 0) {
            TInput* input = AtNumber(m->m_Inputs, subIndex);
            if (!input) {
                result = SPE_NoSuchInput;
            } else if (HasFurtherLevel(further)) {
                CString level, step, name;
                Split(further, level, step, name);
                if (level.CompareNoCase(L"P") != 0) {
                    result = SPE_NoSuchInput;
                } else if (TProperty* p = Find(input->m_ProcStep, name)) {
                    result = input->m_ProcStep.SetProperty(*p, value);
                } else if ((p = Find(*input, name))) {
                    result = input->SetProperty(*p, value, -1);
                } else if ((p = Find(*m, name))) {
                    result = m->SetProperty(*p, value, -1);
                } else {
                    result = SPE_NoSuchProcStep;
                }
            } else if (TProperty* p = Find(*input, further)) {
                result = input->SetProperty(*p, value, -1);
            } else if (further.CompareNoCase(L"CalOffset") == 0 || further.CompareNoCase(L"CalSlope") == 0) {
                // The input stores the value and its calibration when handed a property of that name.
                TProperty calibration(further);
                result = input->SetProperty(calibration, value, -1);
            } else if ((p = Find(*m, further))) {
                result = m->SetProperty(*p, value, -1);
            } else {
                result = SPE_NoSuchInput;
            }
        } else if (sub.CompareNoCase(L"O") == 0) {
            // A level other than "I" or "O" leaves the result at SPE_PropertyNotFound.
            result = SetOutputProperty(*m, subIndex, further, value);
        }
    }
    if (result == SPE_OK) Setup.SaveAsync();
    return result;
}

ESetupPropertyError TMeasurementPropertyProvider::Show(CString index, CString rest, TStringArray& names,
                                                       TStringArray& values) {
    TMeasurement* m = AtNumber(Measurements, index);
    if (!m) return SPE_NoSuchMeasurement;
    // The measurement's properties that begin with rest are listed first. For an input or output
    // path the result is then replaced, but names already listed stay in the lists.
    ESetupPropertyError result = ListProperties(*m, rest, names, values) ? SPE_OK : SPE_PropertyNotFound;
    CString sub, subIndex, further;
    Split(rest, sub, subIndex, further);
    if (sub.CompareNoCase(L"I") == 0) {
        result = SPE_NoSuchInput;
        TInput* input = AtNumber(m->m_Inputs, subIndex);
        if (!input) return result;
        if (ListProperties(*input, further, names, values)) result = SPE_OK;
        // Slope and offset are listed, in that order, when their names begin with the text; an
        // empty text lists both.
        for (LPCTSTR name : kListedCalibration) {
            if (!BeginsWith(name, further)) continue;
            TValue v;
            input->LockCalData();
            v = *CalibrationValue(*input, name);
            input->UnlockCalData();
            names.push_back(name);
            values.push_back(v.AsCString());
            result = SPE_OK;
        }
        CString level, step, last;
        Split(further, level, step, last);
        // A "P" level resets the result, so it reports the step's listing alone, even when input
        // properties were already listed. The step number is not used.
        if (level.CompareNoCase(L"P") == 0) {
            result = SPE_NoSuchProcStep;
            if (ListProperties(input->m_ProcStep, last, names, values)) result = SPE_OK;
        }
    } else if (sub.CompareNoCase(L"O") == 0) {
        result = SPE_NoSuchOutput;
        TOutput* output = AtNumber(m->m_Outputs, subIndex);
        if (!output) return result;
        if (ListProperties(*output, further, names, values)) result = SPE_OK;
        CString level, step, last;
        Split(further, level, step, last);
        if (level.CompareNoCase(L"P") == 0) {
            result = SPE_NoSuchProcStep;
            TProcStep* procStep = AtNumber(output->m_ProcSteps, step);
            if (!procStep) return result;
            if (ListProperties(*procStep, last, names, values)) result = SPE_OK;
        }
    }
    return result;
}

// ---- "MUX" ----

namespace {

// The mux named "Mux" and the letters in capitals: a mux with a small letter after "Mux" is not
// reached this way.
TMux* MuxOfIndex(CString index) {
    // Example: an index of "a" looks up "MuxA".
    index.MakeUpper();
    return muxMgr.GetMuxByName(L"Mux" + index);
}

}  // namespace

ESetupPropertyError TMuxPropertyProvider::Get(CString index, CString rest, TValue& value) {
    TMux* mux = MuxOfIndex(index);
    if (!mux) return SPE_NoSuchMux;
    TProperty* p = Find(*mux, rest);
    if (!p) return SPE_NoSuchMux;
    Take(value, *p);
    return SPE_OK;
}

// A name the mux itself does not have is applied to every input on the mux, in measurement order,
// through the input's property or else the measurement's. A measurement with several inputs on the
// mux gets the same setting once per input.
ESetupPropertyError TMuxPropertyProvider::Set(CString index, CString rest, TValue& value) {
    TMux* mux = MuxOfIndex(index);
    if (!mux) return SPE_NoSuchMux;
    ESetupPropertyError result = SPE_NoSuchMux;
    if (TProperty* p = Find(*mux, rest)) {
        result = mux->SetProperty(*p, value);
    } else {
        // A setting of the inputs on the mux (or their measurements), given to each of them.
        const CString name = mux->GetName();
        for (TMeasurement* m : Measurements) {
            for (TInput* input : m->m_Inputs) {
                if (!input || input->m_Mux.AsCString() != name) continue;
                ESetupPropertyError one = SPE_PropertyNotFound;
                if (TProperty* ip = Find(*input, rest))
                    one = input->SetProperty(*ip, value, -1);
                else if (TProperty* mp = Find(*m, rest))
                    one = m->SetProperty(*mp, value, -1);
                // The first input's result replaces SPE_NoSuchMux, and after that any failure
                // overwrites it. So the result is the last failure, or SPE_OK when every input
                // succeeded, and a mux with no inputs returns SPE_NoSuchMux.
                if (one != SPE_OK || result == SPE_NoSuchMux) result = one;
            }
        }
    }
    // The setup is saved once, after all inputs have been changed.
    if (result == SPE_OK) Setup.SaveAsync();
    return result;
}

ESetupPropertyError TMuxPropertyProvider::Show(CString index, CString rest, TStringArray& names,
                                               TStringArray& values) {
    TMux* mux = MuxOfIndex(index);
    if (!mux) return SPE_NoSuchMux;
    // Only the mux's own properties are listed, not those of its inputs.
    return ListProperties(*mux, rest, names, values) ? SPE_OK : SPE_PropertyNotFound;
}
