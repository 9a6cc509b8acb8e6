/*
 * Runs a simulation of one measurement from the front panel: the user enters values for its inputs
 * and sees the outputs one measurement pass produces. Each input gets a raw and a processed entry,
 * in that order, followed by one entry per output. Entered values are kept in g_SimulatedInputs,
 * keyed by the entry's display name. A worker thread started by Run takes the measurement's
 * execute lock, and through m_bInputsWanted and m_bOutputsReady UpdateSimulation writes the inputs
 * and then reads the outputs on the menu side. m_hStop ends the worker, which sets m_hDone as it
 * exits.
 */
#include "setupmenus/simulatemenu.h"

#include <cstdlib>
#include <cwchar>

#include "base/services/report.h"
#include "base/values/ttime.h"
#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "setup/property.h"
#include "setup/sensordata.h"
#include "setupmenus/editprotocol.h"

namespace {

constexpr DWORD kLockStepMs = 100;    // the worker's tries for the measurement and its waits
constexpr DWORD kLeaveWaitMs = 2000;  // leaving waits this long for the worker
constexpr DWORD kEndWaitMs = 60000;   // the menu's end waits this long more
constexpr int kWorkerPriority = 3;
const wchar_t* const kRawMark = L" (Raw)";
const wchar_t* const kNotApplicable = L"N/A";

// A text as a number when it reads whole as one, else as the text.
TValue ValueOfText(const CString& text) {
    const wchar_t* s = text.c_str();
    wchar_t* end = nullptr;
    const double d = std::wcstod(s, &end);
    // Only a text that wcstod reads to its end is a number: "12.5" gives 12.5, while "12.5x" stays
    // text.
    if (end != s && end && *end == 0) return TValue(d);
    return TValue(text);
}

// The processed entry of the input in the map, seeded from its reading when there is none.
CString& ProcessedEntry(TInput& input, const CString& key) {
    auto it = g_SimulatedInputs.find(key);
    // A missing entry is added with the input's present value.
    if (it == g_SimulatedInputs.end()) it = g_SimulatedInputs.emplace(key, input.GetData().m_Value.AsCString()).first;
    return it->second;
}

DWORD SimulateThunk(LPVOID param) {
    // Seeded for the Basic functions a simulated measurement may run.
    std::srand(static_cast<unsigned>(static_cast<uint64_t>(StationLocalMs()) & 0xFFFFFFFFu));
    static_cast<TSimulateMenu*>(param)->SimulateThread();
    return 0;
}

}  // namespace

// ======================= TSimulateItem =======================

TSimulateItem::TSimulateItem(TSimulateMenu& menu, TInput* input, TOutput* output, bool raw)
    : TDisplayItem(L"", L"", L""), m_pInput(input), m_pOutput(output), m_bRaw(raw), m_Menu(menu) {
    // Input entries flash a hint; output entries, which can't be edited, do not.
    if (input) {
        m_strHint = L"SET change input";
        m_nNormalTime = 4000;
        m_dwHintTime = 1000;
    } else {
        m_nNormalTime = 0;  // an output item does not flash
    }
    m_nRefreshPeriod = 500;
    m_strName = DisplayName();
}

CString TSimulateItem::InputName(TInput& input, bool raw) {
    const CString own = input.m_InputName.AsCString();
    CString name =
        input.GetQualifiedMoniker() + L": " + (own.IsEmpty() ? CString(input.m_pMeasurement->m_MeasName.AsCString()) : own);
    if (raw) name += kRawMark;
    return name;
}

CString TSimulateItem::DisplayName() const {
    CString name;
    if (m_pInput) {
        name = InputName(*m_pInput, m_bRaw);
    } else if (m_pOutput) {
        // The mark can change between refreshes, which is why UpdateSimulation compares names each
        // time.
        const wchar_t* mark = m_Menu.IsSimulating() ? L"+" : (m_pOutput->GetMeasurement().IsExecuting() ? L"*" : L"");
        name.Format(L"%s%s: %s", m_pOutput->GetQualifiedMoniker(), mark, m_pOutput->m_Name.AsCString());
    }
    return name;
}

void TSimulateItem::UpdateText() {
    m_strName = DisplayName();
    // Every item refresh also drives the hand-off with the worker.
    m_Menu.UpdateSimulation();
}

// ======================= TSimulateMenu =======================

TSimulateMenu::TSimulateMenu(TMeasurement& measurement)
    : m_Measurement(measurement),
      m_hDone(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      m_hStop(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      m_hGo(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {
    SetTitle(L"Simulate");
    m_strHint = L"RIGHT shows details";
    m_nNormalTime = 4000;
    m_dwHintTime = 1000;
    m_nRefreshPeriod = 1000;
    SetAlwaysBuild(false);
    TSimulateMenu::UpdateText();
}

// Both m_hDone and m_hStop are created signalled, so destroying a menu that never ran doesn't
// wait.
TSimulateMenu::~TSimulateMenu() {
    SetEvent(m_hStop);
    WaitForSingleObject(m_hDone, kEndWaitMs);
    CloseHandle(m_hGo);
    CloseHandle(m_hStop);
    CloseHandle(m_hDone);
}

void TSimulateMenu::UpdateText() {
    // Without live execute or without outputs, the entry is hidden.
    m_bVisible = m_Measurement.SupportsLiveExecute() && !m_Measurement.m_Outputs.empty();
}

EDisplayEvents TSimulateMenu::OnSet() { return TDisplayMenu::OnSet(); }

// Returns true when m_hStop is set; otherwise it waits up to ms, and callers also use it as their
// pause.
bool TSimulateMenu::IsStop(DWORD ms) { return WaitForSingleObject(m_hStop, ms) == WAIT_OBJECT_0; }

// The static_cast holds because BuildMenu adds only TSimulateItem entries.
TSimulateItem* TSimulateMenu::ItemAt(int index) const { return static_cast<TSimulateItem*>(GetItem(index)); }

CString TSimulateMenu::OutputText(TOutput& output) {
    const CSensorData reading = output.GetData();
    return reading.m_Value.AsCString() + L" " + output.m_Units.AsCString() + L" " +
           CSensorData::QualityToStr(reading.m_Quality);
}

void TSimulateMenu::BuildMenu() {
    for (TInput* input : m_Measurement.m_Inputs) {
        // Raw comes before processed, which OnSetSubItem relies on when it finds the partner at
        // index + 1 or index - 1.
        for (bool raw : {true, false}) {
            auto* item = new TSimulateItem(*this, input, nullptr, raw);
            const CString key = item->DisplayName();
            auto it = g_SimulatedInputs.find(key);
            // Raw and processed both start from the input's present value.
            if (it == g_SimulatedInputs.end())
                it = g_SimulatedInputs.emplace(key, input->GetData().m_Value.AsCString()).first;
            item->m_strValue = it->second;
            AddItem(*item);
        }
    }
    for (TOutput* output : m_Measurement.m_Outputs) AddItem(*new TSimulateItem(*this, nullptr, output, false));
    // Setting m_hGo makes the worker run a first pass.
    SetEvent(m_hGo);
}

EDisplayEvents TSimulateMenu::Run() {
    m_strName = L"Simulate " + m_Measurement.GetFullName();
    // The events are reset before the worker starts. When the thread can't be started, m_hDone is
    // set so leaving doesn't wait for it.
    ResetEvent(m_hDone);
    ResetEvent(m_hStop);
    if (HANDLE worker = StartWorkerThread(&SimulateThunk, this, kWorkerPriority)) {
        CloseHandle(worker);
    } else {
        SetEvent(m_hDone);
    }
    const EDisplayEvents result = TDisplayMenu::Run();
    SetEvent(m_hStop);
    // Leaving stops the worker and waits up to kLeaveWaitMs for it.
    WaitForSingleObject(m_hDone, kLeaveWaitMs);
    SetTitle(L"Simulate");
    return result;
}

EDisplayEvents TSimulateMenu::OnSetSubItem() {
    const int index = m_nIndex;
    TSimulateItem* item = ItemAt(index);
    // Output entries and positions past the list can't be edited.
    if (!item || !item->m_pInput) return EVENT_REFRESH;
    TInput& input = *item->m_pInput;
    const CString key = item->DisplayName();
    CString& entry = g_SimulatedInputs[key];

    TProperty value(key);
    static_cast<TValue&>(value) = input.GetData().m_Value;
    // A raw entry reading N/A is edited starting from 0.
    value.Update(ValueOfText(item->m_bRaw && entry == kNotApplicable ? CString(L"0") : entry));
    const EDisplayEvents event = dorsel.EditProperty(value);
    if (event != SET) return vessa::MenuResult(event);

    const CString text = value.AsCString();
    entry = text;
    item->m_strValue = text;
    // A raw value goes through input.Simulate, and the processed entry then shows reading.m_Value
    // as it stands afterwards.
    if (item->m_bRaw) {
        CSensorData reading;
        reading.m_TimeStamp = TTime::GetCurrentTime();
        reading.m_TimeTaken = reading.m_TimeStamp;
        reading.GetID() = input.GetFullName();
        reading.m_Value = ValueOfText(text);
        reading.m_Quality = qualityGood;
        input.Simulate(reading);
        if (TSimulateItem* processed = ItemAt(index + 1)) {
            const CString result = reading.m_Value.AsCString();
            g_SimulatedInputs[processed->DisplayName()] = result;
            processed->m_strValue = result;
        }
    } else if (TSimulateItem* raw = ItemAt(index - 1)) {
        g_SimulatedInputs[raw->DisplayName()] = kNotApplicable;
        raw->m_strValue = kNotApplicable;
    }
    // Each stored value asks the worker for a new pass.
    SetEvent(m_hGo);
    UpdateSimulation();
    return EVENT_REFRESH;
}

void TSimulateMenu::UpdateSimulation() {
    // m_nUpdateDepth stops re-entry, for example through UpdateDisplays refreshing items whose
    // UpdateText calls back here.
    if (m_nUpdateDepth > 0) return;
    ++m_nUpdateDepth;
    bool changed = false;
    for (int i = 0; i < GetItemCount(); ++i) {
        TSimulateItem* item = ItemAt(i);
        const CString name = item->DisplayName();
        if (name != item->m_strName) {
            item->m_strName = name;
            changed = true;
        }
    }
    if (m_bInputsWanted.load()) {
        // The worker holds the measurement's execute lock now.
        for (TInput* input : m_Measurement.m_Inputs) {
            CSensorData reading = input->GetData();
            // Inputs take their processed entries, with the raw ones left out.
            reading.m_Value = ValueOfText(ProcessedEntry(*input, TSimulateItem::InputName(*input, false)));
            reading.m_Quality = qualityGood;
            input->SetData(reading);
        }
        // Clearing the flag releases the worker to execute.
        m_bInputsWanted = false;
    }
    if (m_bOutputsReady.load()) {
        for (int i = 0; i < GetItemCount(); ++i) {
            TSimulateItem* item = ItemAt(i);
            if (!item->m_pOutput) continue;
            const CString text = OutputText(*item->m_pOutput);
            if (text != item->m_strValue) {
                item->m_strValue = text;
                changed = true;
            }
        }
        // Clearing this flag lets the worker unlock the measurement; outputs are read while the
        // worker still holds it.
        m_bOutputsReady = false;
    }
    if (changed) UpdateDisplays();
    --m_nUpdateDepth;
}

void TSimulateMenu::SimulateThread() {
    Report.Debug(L"Spawning simulation thread");
    const HANDLE events[3] = {Engine.m_hExitEvent, m_hStop, m_hGo};
    // The loop runs only while m_hGo is the event that fired. WaitForMultipleObjects reports the
    // lowest signalled index, so the exit and stop events take precedence over m_hGo.
    while (WaitForMultipleObjects(3, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 2) {
        // Busy: the go event stays set, so the next round tries again.
        if (!m_Measurement.LockExecute(kLockStepMs)) continue;
        m_bPassRunning = true;
        // m_hGo is reset only once the lock is held, so an edit made during the pass sets it again
        // and causes another pass.
        ResetEvent(m_hGo);
        m_bInputsWanted = true;
        // The worker waits for the menu thread to clear the flag, checking for stop every
        // kLockStepMs.
        while (m_bInputsWanted.load() && !IsStop(kLockStepMs)) {
        }
        // A stop during the wait skips the pass.
        if (!IsStop(0)) m_Measurement.Execute(TTime::GetCurrentTime(), true, true);
        m_bPassRunning = false;
        m_bOutputsReady = true;
        while (m_bOutputsReady.load() && !IsStop(kLockStepMs)) {
        }
        m_Measurement.UnlockExecute();
    }
    Report.Debug(L"Simulation thread complete");
    // m_hDone is set last, so waiters know the worker has finished with the menu.
    SetEvent(m_hDone);
}
