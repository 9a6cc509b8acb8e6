/*
 * Fills an inline menu with one entry per output whose display setting is non-zero, across every
 * enabled measurement, and handles each entry's keys. UpdateText rebuilds the entry's alternating
 * hints from the output's state on each refresh. OnSet uses the same CanKickBack test as those
 * hints, so it takes the branch they announce: a value write-back, a live measurement request, or
 * a refusal. A write-back edits a copy of the reading and applies it only while the measurement's
 * execute lock is held. Every key handler's result goes through MenuResult, so only system events
 * leave the menu.
 */
#include "setupmenus/currentoutputs.h"

#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "platform/kernel/sync.h"
#include "setup/property.h"
#include "setup/sensordata.h"
#include "setupmenus/editprotocol.h"
#include "setupmenus/loggedoutputs.h"

namespace {

constexpr DWORD kLiveSettleMs = 250;  // a quick live measurement finishes within it
// How long KickBack waits for the measurement's execute lock before refusing with ShowValueLocked.
constexpr DWORD kKickBackLockWait = 1000;

// UpdateText and OnSet both use this test, so the "SET to change value" hint and the action always
// agree; a reading that is not good never offers a write-back.
bool CanKickBack(TOutput& output) {
    return output.GetMeasurement().SupportsKickBack() && output.GetData().IsGood();
}

}  // namespace

// ---- TCurrentOutputsMenu ----

TCurrentOutputsMenu::TCurrentOutputsMenu() { SetAlwaysBuild(true); }

TCurrentOutputsMenu::~TCurrentOutputsMenu() = default;

// Disabled measurements and outputs whose display setting is zero get no entry, and null pointers
// in either list are skipped.
void TCurrentOutputsMenu::BuildMenu() {
    for (TMeasurement* m : Measurements) {
        if (!m || !m->IsEnabled()) continue;
        for (TOutput* output : m->m_Outputs)
            if (output && output->m_Display.AsInteger() != 0) AddItem(*new TCurrentOutputItem(*output));
    }
}

// ---- TCurrentOutputItem ----

TCurrentOutputItem::TCurrentOutputItem(TOutput& output) : m_Output(output) {
    m_strHint = L"RIGHT to view log";
    m_nNormalTime = 4000;
    m_dwHintTime = 1000;
    m_nRefreshPeriod = 1000;
    m_bLogged = false;
}

TCurrentOutputItem::~TCurrentOutputItem() = default;

bool TCurrentOutputItem::ShowTerminalRightArrow() { return m_bLogged; }

void TCurrentOutputItem::UpdateText() {
    TMeasurement& m = m_Output.GetMeasurement();
    m_bLogged = m_Output.IsLogged();
    m_strName = m_Output.GetTitle();
    m_strValue = m_Output.GetStatusLine();
    m_AltHints.clear();
    if (!m.IsEnabled()) m_AltHints.emplace_back(L"Measurement Disabled");
    if (m_bLogged) m_AltHints.emplace_back(L"RIGHT to view log");
    if (CanKickBack(m_Output))
        m_AltHints.emplace_back(L"SET to change value");
    else if (m.SupportsLiveExecute() && m.IsEnabled())
        m_AltHints.emplace_back(L"SET to measure live");
    // Nothing to tell: no flashing at all.
    m_nNormalTime = m_AltHints.empty() ? 0 : 4000;
    if (m_AltHints.empty()) m_strHint.Empty();
    // The rotating hint index is moved back to the start when the list has shrunk below it; for
    // example, index 2 after the list drops to one hint becomes 0.
    if (m_nNextAltHint >= static_cast<int>(m_AltHints.size())) m_nNextAltHint = 0;
}

// IsLogged is asked again here rather than trusting m_bLogged, which is only as fresh as the last
// refresh.
EDisplayEvents TCurrentOutputItem::OnRight() {
    if (!m_Output.IsLogged()) {
        return vessa::MenuResult(dorsel.MessageFlash(m_Output.GetTitle(), L"Output isn't logged", -1));
    }
    TViewLoggedOutputsItem viewer(m_Output);
    return vessa::MenuResult(viewer.Run());
}

// The editor gets a TProperty built from the reading's ID and seeded with its value. Only on SET
// is the edited value copied back, stored in the output and passed to the measurement's KickBack,
// all while its execute lock is held; a lock not had within kKickBackLockWait shows the refusal,
// and that event becomes the result.
EDisplayEvents TCurrentOutputItem::KickBack() {
    TMeasurement& m = m_Output.GetMeasurement();
    CSensorData reading = m_Output.GetData();
    TProperty value(reading.GetID());
    static_cast<TValue&>(value) = reading.m_Value;
    EDisplayEvents result = dorsel.EditProperty(value);
    if (result == SET) {
        if (m.LockExecute(kKickBackLockWait)) {
            reading.m_Value = static_cast<const TValue&>(value);
            m_Output.SetData(reading);
            m.KickBack(reading);
            m.UnlockExecute();
        } else {
            result = vessa::ShowValueLocked();
        }
    }
    // Runs on every path, so a cancelled or refused edit still redraws the current value.
    Refresh();
    return result;
}

EDisplayEvents TCurrentOutputItem::OnSet() {
    TMeasurement& m = m_Output.GetMeasurement();
    EDisplayEvents result = EVENT_REFRESH;
    if (CanKickBack(m_Output)) {
        result = KickBack();
    } else if (m.SupportsLiveExecute() && m.IsEnabled()) {
        // The live request's handle is closed without waiting on it, and a null handle is skipped;
        // the fixed sleep gives a quick measurement time to finish before the refresh shows it.
        if (HANDLE h = m.RequestLiveExecute()) CloseHandle(h);
        Sleep(kLiveSettleMs);
        Refresh();
    } else {
        result = dorsel.MessageFlash(L"This output doesn't", L"support live measure", -1);
    }
    return vessa::MenuResult(result);
}
