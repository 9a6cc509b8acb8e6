/*
 * Chooses an input's mux by name and edits that mux from the input's menus. SelectMuxName offers
 * the defined muxes, "None" and one "<new>" entry in one case-blind sorted list, and asks for the
 * name when the new entry is taken. TMuxDetailsMenu edits a copy of the chosen setting and stores
 * it only while both the setup-write and execute locks are held. TMuxMenu holds that sub-menu with
 * MuxChannel, and its OnCreate runs the same choice for a new input. All of them share muxMgr, and
 * m_strLastMux remembers the last choice for the next new input.
 */
#include "setupmenus/muxmenu.h"

#include <algorithm>

#include "base/services/module.h"
#include "buses/i2c/iomodlist.h"
#include "engine/inputs/input.h"
#include "engine/inputs/mux.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "setupmenus/editprotocol.h"

namespace {

constexpr const wchar_t* kNone = L"None";
constexpr const wchar_t* kNewMark = L" <new>";

// A mux's module is asked for only where there is a choice (or the setup is made offline).
bool OffersDIOModule() { return IOModList.GetDigitalCount() >= 2 || OfflineSetupIsActive(); }

CString TitleFor(const wchar_t* title, const TInput& input) {
    const CString name = input.m_InputName.AsCString();
    if (name.IsEmpty()) return title;
    CString text;
    text.Format(L"%s (%s)", title, name);
    return text;
}

// A new mux with the defaults (module 1, enable line 2, clock line 3), not yet in the list.
TMux* NewMux(const CString& name) {
    CString text = name;
    return new TMux(text, 1, 2, 3);
}

}  // namespace

EDisplayEvents SelectMuxName(TProperty& mux, TInput& input) {
    // An input still on "None" starts from the mux chosen last, so a run of new inputs lands on
    // the same mux.
    if (mux.AsCString() == kNone) mux = muxMgr.m_strLastMux;
    const CString current = mux.AsCString();
    TStringArray names;
    muxMgr.GetListOfMuxNames(names);
    names.emplace_back(kNone);
    // A mux named but not yet defined is the one offered as new.
    CString suggestion = muxMgr.SuggestNameForNewMux();
    // A name that is set but not defined, such as "MuxC" when only MuxA exists, becomes the
    // suggestion, so the entry "MuxC <new>" stands for it.
    if (std::find(names.begin(), names.end(), current) == names.end() && current != kNone) suggestion = current;
    const CString newEntry = suggestion + kNewMark;
    names.push_back(newEntry);
    // The stable sort puts "None" and the new entry among the names, so the current name's index
    // is found only after sorting.
    std::stable_sort(names.begin(), names.end(),
                     [](const CString& a, const CString& b) { return a.CompareNoCase(b) < 0; });
    int index = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        // An exact match ends the search. The new entry is kept only when the current name is the
        // undefined suggestion, and otherwise the first entry stays selected.
        if (names[i] == current || (names[i] == newEntry && current == suggestion)) {
            index = static_cast<int>(i);
            if (names[i] == current) break;
        }
    }
    EDisplayEvents event = dorsel.EditSelection(names, index, TitleFor(L"Mux", input), false);
    // A cancelled choice, or an index outside the list, leaves the property as it was.
    if (event != SET || index < 0 || index >= static_cast<int>(names.size())) return event;
    CString chosen = names[static_cast<size_t>(index)];
    // The new entry gives the suggestion as the starting text, and the user may still type another
    // name.
    if (chosen.Find(kNewMark) >= 0) {
        chosen = suggestion;
        event = dorsel.EditString(chosen, L"Mux Name", nullptr);
        if (event != SET) return event;
    }
    // Only the name is stored. A name with no mux yet is made into a mux by the caller
    // (OnSetSubItem or OnCreate).
    mux = chosen;
    return event;
}

// ======================= TMuxDetailsMenu =======================

TMuxDetailsMenu::TMuxDetailsMenu(TInput* input) : m_pInput(input) {
    m_strName = L"Mux Details";
    m_strValue = m_pInput->m_Mux.AsCString();
    m_bValueShown = true;
    m_nNormalTime = 4000;
    SetAlwaysBuild(true);
    TMuxDetailsMenu::UpdateText();
}

void TMuxDetailsMenu::UpdateText() {
    SetTitle(L"Mux");
    m_strValue = m_pInput->m_Mux.AsCString();
}

void TMuxDetailsMenu::BuildMenu() {
    // Item 0 is the mux's Name when the mux is defined, or else the input's Mux. OnSetSubItem
    // treats both as the choice of the input's mux.
    if (TMux* mux = muxMgr.GetMuxByName(m_pInput->m_Mux.AsCString())) {
        for (TProperty* p :
             {&mux->m_Name, &mux->m_DIOModule, &mux->m_EnableChannel, &mux->m_ClockChannel, &mux->m_SettlingTimeMS})
            AddItem(*new TEditProperty(*p));
        // The module line is hidden unless there is a choice of digital module or the setup is
        // made offline.
        mux->m_DIOModule.Show(OffersDIOModule());
    } else {
        AddItem(*new TEditProperty(m_pInput->m_Mux));
    }
    const CString prefix = m_pInput->GetQualifiedMoniker() + L": ";
    for (TDisplayItem* item : m_Items) item->m_strNamePrefix = prefix;
}

EDisplayEvents TMuxDetailsMenu::OnSetSubItem() {
    // Items that are not property editors go to the default handling.
    auto* item = dynamic_cast<TEditProperty*>(GetItem(m_nIndex));
    if (!item) return vessa::MenuResult(TDisplayMenu::OnSetSubItem());
    const bool first = m_nIndex == 0;
    TInput& input = *m_pInput;
    // The edit works on a copy, so nothing changes until the locks are held.
    TProperty copy(item->GetProperty());
    EDisplayEvents event = first ? SelectMuxName(copy, input) : dorsel.EditProperty(copy);
    if (event != SET) return vessa::MenuResult(event);

    bool rebuild = false;
    bool muxBusy = false;
    {
        // Both locks go on every path: the input's execute lock first, then the setup's.
        vessa::TSetupWriteLock setupLock;
        vessa::TExecuteLock<TInput> executeLock;
        // When the update cannot begin, the copy is dropped and the event from BeginInputUpdate is
        // passed on.
        if (!vessa::BeginInputUpdate(setupLock, executeLock, input, event)) return vessa::MenuResult(event);
        if (first) {
            const CString name = copy.AsCString();
            // The first item switches the input to another mux and never renames the mux it had.
            input.m_Mux = name;
            input.m_strSampleKey.Empty();
            // A new name gets a mux with the defaults. "None" never makes a mux.
            if (name != kNone && !muxMgr.GetMuxByName(name)) muxMgr.Add(NewMux(name));
            rebuild = true;
        } else if (TMux* mux = muxMgr.GetMuxByName(input.m_Mux.AsCString())) {
            // The mux waits up to 2 seconds for the engine to give it up.
            muxBusy = mux->SetProperty(item->GetProperty(), copy) != SPE_OK;
        }
    }
    // The message waits for a key: no lock is held meanwhile.
    if (muxBusy) return vessa::MenuResult(dorsel.Message(L"Failed to update:", L"Mux in use"));
    // The items are rebuilt because another mux, or none, brings other items.
    if (rebuild) vessa::RefreshMenu(*this, false);
    return EVENT_REFRESH;
}

// ======================= TMuxMenu =======================

TMuxMenu::TMuxMenu(TInput* input) : m_pInput(input) { SetAlwaysBuild(true); }

void TMuxMenu::BuildMenu() {
    m_pDetails = new TMuxDetailsMenu(m_pInput);
    AddItem(*m_pDetails);
    AddItem(*new TEditProperty(m_pInput->m_MuxChannel));
    m_pInput->m_MuxChannel.Show(m_pInput->m_Mux.AsCString() != kNone);
    const CString prefix = m_pInput->GetQualifiedMoniker() + L": ";
    for (TDisplayItem* item : m_Items) item->m_strNamePrefix = prefix;
}

EDisplayEvents TMuxMenu::OnSetSubItem() {
    const bool channel = m_nIndex == 1;
    const EDisplayEvents result = TDisplayMenu::OnSetSubItem();
    // The shared-reading key names the channel: it is made again for the new one.
    if (channel) m_pInput->m_strSampleKey.Empty();
    return vessa::MenuResult(result);
}

EDisplayEvents TMuxMenu::OnCreate() {
    // Yes/no settings are asked for, not flipped, while a new input is set up.
    const bool toggled = dorsel.ToggleBools(false);
    TInput& input = *m_pInput;
    // The choice goes straight into the input's Mux, so a cancel keeps the earlier name.
    EDisplayEvents event = SelectMuxName(input.m_Mux, input);
    if (event == SET) {
        const CString name = input.m_Mux.AsCString();
        muxMgr.m_strLastMux = name;
        if (name != kNone) {
            TMux* mux = muxMgr.GetMuxByName(name);
            // Only a defined mux presets its next free channel. A new one keeps the channel the
            // input had.
            if (mux) input.m_MuxChannel = TMuxMgr::FindNextFreeChannel(name);
            int channel = input.m_MuxChannel.AsInteger();
            event = dorsel.EditInt(channel, TitleFor(L"MuxChannel", input), 10);
            if (event == SET) input.m_MuxChannel = channel;
            if (!mux) {
                TMux* added = NewMux(name);
                // The new mux's settings are asked one after another. After the first unconfirmed
                // answer the rest keep their defaults, but the mux is still added.
                for (TProperty* p : {&added->m_DIOModule, &added->m_EnableChannel, &added->m_ClockChannel,
                                     &added->m_SettlingTimeMS}) {
                    if (event != SET) break;
                    if (p == &added->m_DIOModule && !OffersDIOModule()) continue;
                    int value = p->AsInteger();
                    event = dorsel.EditInt(value, name + L" " + p->GetName(), 10);
                    if (event == SET) *p = value;
                }
                muxMgr.Add(added);
            }
        }
    }
    // The yes/no mode in force before the prompts is restored on every path.
    dorsel.ToggleBools(toggled);
    return event;
}
