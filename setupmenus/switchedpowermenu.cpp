/*
 * Edits an input's switched-power settings from the front panel. The value line shows the current
 * Source. BuildMenu adds a property editor for the Source and, depending on it, editors for the
 * warm-up time, module and channel. OnSetSubItem edits a copy of a property and writes it back
 * only under the setup's write lock and the input's execute lock. OnCreate asks for the same
 * values one after another as prompts for a new input.
 */
#include "setupmenus/switchedpowermenu.h"

#include "buses/i2c/iomodlist.h"
#include "engine/core/selections.h"
#include "engine/inputs/input.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "setupmenus/editprotocol.h"

TSwitchedPowerMenu::TSwitchedPowerMenu(TInput* input) : m_pInput(input) {
    m_bValueShown = true;
    m_nNormalTime = 4000;
    SetAlwaysBuild(true);
    // Called qualified so the value line is filled at construction; inside a constructor the call
    // would resolve to this class's version anyway.
    TSwitchedPowerMenu::UpdateText();
}

void TSwitchedPowerMenu::UpdateText() {
    SetTitle(L"SwitchedPwr");
    m_strValue = m_pInput->m_SwitchedPower.m_Source.AsCString();
}

void TSwitchedPowerMenu::BuildMenu() {
    TSwitchedPower& power = m_pInput->m_SwitchedPower;
    AddItem(*new TEditProperty(power.m_Source));
    const CString source = power.m_Source.AsCString();
    // Warm-up and module are offered for any source but the one at eSwPwrNone, and the channel
    // only for the eSwPwrDigOut source.
    if (source != g_siSwPwr.GetAt(eSwPwrNone)) {
        AddItem(*new TEditProperty(power.m_WarmupMS));
        AddItem(*new TEditProperty(power.m_Module));
    }
    if (source == g_siSwPwr.GetAt(eSwPwrDigOut)) AddItem(*new TEditProperty(power.m_Channel));
    // Every item's name carries the input's qualified moniker and ": ", so each row names the
    // input it belongs to.
    const CString prefix = m_pInput->GetQualifiedMoniker() + L": ";
    for (TDisplayItem* item : m_Items) item->m_strNamePrefix = prefix;
}

EDisplayEvents TSwitchedPowerMenu::OnSetSubItem() {
    // Items that are not property editors get the base menu's handling.
    auto* item = dynamic_cast<TEditProperty*>(GetItem(m_nIndex));
    if (!item) return vessa::MenuResult(TDisplayMenu::OnSetSubItem());
    TProperty& property = item->GetProperty();
    // The edit works on a copy, so a cancelled edit or a refused lock leaves the property as it
    // was.
    TProperty copy(property);
    EDisplayEvents event = dorsel.EditProperty(copy);
    if (event != SET) return vessa::MenuResult(event);
    {
        // The locks live only in this block, so they are released before the menu is rebuilt
        // below.
        vessa::TSetupWriteLock setupLock;
        vessa::TExecuteLock<TInput> executeLock;
        if (!vessa::BeginInputUpdate(setupLock, executeLock, *m_pInput, event)) return vessa::MenuResult(event);
        property.Update(copy);
    }
    // Another source offers other settings.
    if (&property == &m_pInput->m_SwitchedPower.m_Source) vessa::RefreshMenu(*this, true);
    return EVENT_REFRESH;
}

EDisplayEvents TSwitchedPowerMenu::OnCreate() {
    // Yes/no settings are asked for, not flipped, while a new input is set up.
    const bool toggled = dorsel.ToggleBools(false);
    TSwitchedPower& power = m_pInput->m_SwitchedPower;
    int index = g_siSwPwr.FindIndex(power.m_Source.AsCString());
    // A source text not found in the list starts the selection at None.
    if (index < 0) index = eSwPwrNone;
    EDisplayEvents event = dorsel.EditSelection(g_siSwPwr, index, L"SwitchedPwr Source", false);
    if (event == SET && index >= 0 && index < g_siSwPwr.GetCount()) {
        power.m_Source = g_siSwPwr.GetAt(index);
        auto editInt = [&event](TProperty& p, const wchar_t* title) {
            int value = p.AsInteger();
            event = dorsel.EditInt(value, title, 10);
            if (event == SET) p = value;
        };
        if (index != eSwPwrNone) {
            editInt(power.m_WarmupMS, L"SwitchedPwr WarmupMS");
            // The module is asked for only when there are at least two analog or at least two
            // digital modules; otherwise the stored module stays.
            if (event == SET && (IOModList.GetAnalogCount() >= 2 || IOModList.GetDigitalCount() >= 2))
                editInt(power.m_Module, L"SwitchedPwr Module");
        }
        // The channel is asked for only for DigOut and only when every earlier prompt ended with
        // SET.
        if (index == eSwPwrDigOut && event == SET) editInt(power.m_Channel, L"SwitchedPwr Channel");
    }
    dorsel.ToggleBools(toggled);
    // The last prompt's event is returned, so a CANCEL at any step shows, while the Source and any
    // values confirmed before it stay set.
    return event;
}
