/*
 * Shows and edits the Basic function chosen as the formatter for each telemetry medium. A table
 * pairs each menu label with TBasic getter and setter member pointers, the function that lists the
 * candidate names, and the prompt. BuildMenu keeps each item's pointer so that later calls can
 * find the table entry from the item the menu reports.
 */
#include "mainprogram/menus/basicformatters.h"

#include "basic/host/basic.h"
#include "engine/core/engine.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/menus/advancedsettings.h"
#include "mainprogram/menus/login.h"

namespace {

struct TFormatter {
    const wchar_t* label;
    CString (TBasic::*get)();
    void (TBasic::*set)(const CString&);
    void (*list)(TStringArray&);
    const wchar_t* prompt;
};

const TFormatter kFormatters[TBasicFormattersMenu::FORMATTERS] = {
    {L"Corvane Selftimed", &TBasic::GetGoesSelfTimedFunction, &TBasic::SetGoesSelfTimedFunction,
     &TBasic::GetSelfTimedFunctionList, L"SelfTimed Formatter"},
    {L"Corvane Random", &TBasic::GetGoesRandomFunction, &TBasic::SetGoesRandomFunction,
     &TBasic::GetRandomFunctionList, L"Random Formatter"},
    {L"GPRS Selftimed", &TBasic::GetGPRSSelfTimedFunction, &TBasic::SetGPRSSelfTimedFunction,
     &TBasic::GetSelfTimedFunctionList, L"SelfTimed Formatter"},
    {L"GPRS Alarm", &TBasic::GetGPRSAlarmFunction, &TBasic::SetGPRSAlarmFunction, &TBasic::GetAlarmFunctionList,
     L"Alarm Formatter"},
    {L"LAN Selftimed", &TBasic::GetLANSelfTimedFunction, &TBasic::SetLANSelfTimedFunction,
     &TBasic::GetSelfTimedFunctionList, L"SelfTimed Formatter"},
    {L"LAN Alarm", &TBasic::GetLANAlarmFunction, &TBasic::SetLANAlarmFunction, &TBasic::GetAlarmFunctionList,
     L"Alarm Formatter"},
    {L"Iridium Selftimed", &TBasic::GetIridiumSelfTimedFunction, &TBasic::SetIridiumSelfTimedFunction,
     &TBasic::GetSelfTimedFunctionList, L"SelfTimed Formatter"},
    {L"Iridium Alarm", &TBasic::GetIridiumAlarmFunction, &TBasic::SetIridiumAlarmFunction,
     &TBasic::GetAlarmFunctionList, L"Alarm Formatter"},
};

}  // namespace

TBasicFormattersMenu::TBasicFormattersMenu() { SetTitle(L"Basic"); }

void TBasicFormattersMenu::BuildMenu() {
    for (int i = 0; i < FORMATTERS; ++i) {
        const TFormatter& f = kFormatters[i];
        // The index in m_pItems is the index in kFormatters, which FormatterOf relies on.
        m_pItems[i] = new TDisplayItem(f.label, (Basic.*f.get)(), L"SET to change");
        AddItem(*m_pItems[i]);
    }
}

int TBasicFormattersMenu::FormatterOf(const TDisplayItem* item) const {
    // Matched by pointer identity; a null item never matches.
    for (int i = 0; i < FORMATTERS; ++i)
        if (item && m_pItems[i] == item) return i;
    return -1;
}

void TBasicFormattersMenu::UpdateItem(int index) {
    TDisplayItem* item = GetItem(index);
    const int f = FormatterOf(item);
    if (f >= 0) item->m_strValue = (Basic.*kFormatters[f].get)();
}

EDisplayEvents TBasicFormattersMenu::OnSetSubItem() {
    const int f = FormatterOf(GetItem(m_nIndex));
    if (f < 0) return TDisplayMenu::OnSetSubItem();
    // Programs changed on disk are loaded first, so that their functions are offered.
    if (Engine.m_lpfnCheckPrograms) Engine.m_lpfnCheckPrograms();
    const TFormatter& formatter = kFormatters[f];
    TStringArray names;
    formatter.list(names);
    // -1 when the current function is not among the candidates.
    int choice = FindStringInArray(names, (Basic.*formatter.get)());
    const EDisplayEvents answer = dorsel.EditSelection(names, choice, formatter.prompt, false);
    // Applied only on SET with an index inside the list, so a cancel or an empty list changes
    // nothing.
    if (answer == SET && choice >= 0 && choice < static_cast<int>(names.size()))
        (Basic.*formatter.set)(names[static_cast<size_t>(choice)]);
    // Refreshed from Basic whatever the answer, so the item shows the value Basic holds after the
    // edit.
    UpdateItem(m_nIndex);
    return MenuAnswer(answer);
}
