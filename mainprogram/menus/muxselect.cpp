/*
 * Runs the front-panel dialogue for selecting mux channels by hand. SelectMuxChannel asks for a
 * mux from the manager's list and for a first channel, then puts that mux into test mode.
 * StepThroughChannels then selects one channel after another, showing the measurement wired to
 * each and releasing each channel before the next. Every path that entered test mode leaves it
 * before returning. TMuxSelectItem::OnSet runs the dialogue and passes its last event through
 * MenuAnswer.
 */
#include "mainprogram/menus/muxselect.h"

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "engine/inputs/mux.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/menus/login.h"

namespace {

// A measurement holding a mux for longer than this makes the mux "in use".
constexpr DWORD kTestModeWaitMs = 5000;
constexpr const wchar_t* kPressAKey = L"Press a key";

// The full name of the first measurement with an input on that channel of the mux; empty when
// none has one.
CString MeasurementOnChannel(const CString& mux, int channel) {
    // Measurements are scanned in order and each one's inputs in order, so the first match wins;
    // null measurements and null inputs are skipped.
    for (TMeasurement* m : Measurements) {
        if (!m) continue;
        for (TInput* input : m->m_Inputs)
            if (input && input->m_Mux.AsCString() == mux && input->m_MuxChannel.AsInteger() == channel)
                return m->GetFullName();
    }
    return CString();
}

// From the channel on, one channel after the other until CANCEL, a system event or a failed
// selection; the last event.
EDisplayEvents StepThroughChannels(TMux& mux, int channel) {
    const CString name = mux.GetName();
    // The channel number has no upper bound here: the walk ends only on CANCEL, a system event, or
    // the first channel that SelectChannel refuses.
    for (;; ++channel) {
        dorsel.Write(L"Selecting channel", L"Please wait...");
        CString measurement = MeasurementOnChannel(name, channel);
        if (!mux.SelectChannel(channel))
            return dorsel.Message(L"Selection failed!", L"Please try again", kPressAKey);
        CString selected;
        selected.Format(L"%s:%d", name.GetString(), channel);
        if (Engine.IsRunning()) Report.Status(L"Manual mux selection: %s", selected.GetString());
        // Removes the "name:channel" text from the measurement's name, so it is not shown twice;
        // for example, mux M1 on channel 3 removes "M1:3".
        measurement.Replace(selected.GetString(), L"");
        const EDisplayEvents event =
            dorsel.Message(selected + L" selected", measurement, L"Press key for next", L"CANCEL to end");
        // The channel is released after every message, whatever key ended it, before the loop ends
        // or selects channel + 1.
        mux.ReleaseChannel(channel);
        if (Engine.IsRunning()) Report.Status(L"Manual mux selection ending: %s", selected.GetString());
        if (event == CANCEL || Dorsel::IsSystemEvent(event)) return event;
    }
}

EDisplayEvents SelectMuxChannel() {
    TStringArray names;
    muxMgr.GetListOfMuxNames(names);
    if (names.empty()) return dorsel.Message(L"No muxes have been", L"defined.", kPressAKey);

    int index = 0;
    EDisplayEvents event = dorsel.EditSelection(names, index, L"Select Mux", false);
    // Any answer but SET ends here, before the mux is touched.
    if (event != SET) return event;
    int channel = 1;
    event = dorsel.EditInt(channel, L"Enter channel", 3);
    if (event != SET) return event;
    // Entries below 1 are raised to 1; for example, 0 starts the walk at channel 1.
    if (channel < 1) channel = 1;

    TMux* mux = muxMgr.GetMuxByName(names[static_cast<size_t>(index)]);
    // A name that no longer finds a mux and a mux that cannot enter test mode within
    // kTestModeWaitMs both get the same "in use" message.
    if (!mux || !mux->EnterTestMode(kTestModeWaitMs))
        return dorsel.Message(L"Mux is in use", L"try again later", kPressAKey);

    event = dorsel.Message(L"You may connect your", L"meter now...", kPressAKey);
    // CANCEL or a system event at the meter prompt skips the walk but still reaches ExitTestMode
    // below.
    if (event != CANCEL && !Dorsel::IsSystemEvent(event)) {
        event = StepThroughChannels(*mux, channel);
        // A system event skips the reconnect prompt, so that event is returned as it is.
        if (!Dorsel::IsSystemEvent(event)) event = dorsel.Message(L"You should reconnect", L"the logger now...", kPressAKey);
    }
    mux->ExitTestMode();
    return event;
}

}  // namespace

TMuxSelectItem::TMuxSelectItem() {
    m_nRefreshPeriod = 1000;
    m_bValueShown = false;
    m_strHint.Empty();
    TMuxSelectItem::UpdateText();
}

void TMuxSelectItem::UpdateText() {
    m_strName = L"Select mux channel";
    m_strValue = L"SET to select mux";
}

EDisplayEvents TMuxSelectItem::OnSet() { return MenuAnswer(SelectMuxChannel()); }
