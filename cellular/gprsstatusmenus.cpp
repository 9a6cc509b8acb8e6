/*
 * Builds the five status pages of a cellular device from the common telemetry page types. The
 * self-timed, alarm and power pages only pass the device and their line layout to their base
 * pages. The GPRS and SMS pages add their own lines in BuildMenu and fill each line by index in
 * UpdateItem, so the order of the AddLine calls fixes the indexes that UpdateItem serves. Values
 * come from the device's dial-up object, its failure count and its SMS service.
 */
#include "cellular/gprsstatusmenus.h"

#include "cellular/gprs.h"
#include "cellular/sms.h"

// ======================= "SelfTimed status" and "Alarm status" =======================

namespace {
// It is kept at namespace scope so that each new self-timed page, built on every entry, gets the
// same stamp and the preview estimate carries over between visits.
TTime g_LastEstimate;  // the cellular self-timed pages share one preview stamp
}  // namespace

// Each triple is a line's title, the text shown before a value is known, and the field the base
// page fills the line from.
TSelfTimedStatusMenu::TSelfTimedStatusMenu(TGPRS& device)
    : TSelfTimedStatusPage(device,
                           {{L"Last Tx", L"None", LastTx},
                            {L"#Tx today", L"0", TxCount},
                            {L"First missed ST tx", L"None", FirstMissed},
                            {L"Next Tx time", L"None", NextTime},
                            {L"Next Tx msg", L"None", NextMessage},
                            {L"Next Tx size", L"0 bytes", NextSize},
                            {L"Est #Tx bytes/day", L"0 bytes", BytesPerDay},
                            {L"#Tx bytes today", L"0 bytes", BytesToday}},
                           g_LastEstimate) {}

TAlarmStatusMenu::TAlarmStatusMenu(TGPRS& device) : TAlarmStatusPage(device, L"Last Tx") {}

// ======================= "Power status" =======================

TPowerStatusMenu::TPowerStatusMenu(TGPRS& device)
    : TPowerStatusPage(device, [&device] { return CString(device.IsPowered() ? L"On" : L"Off"); }) {}

// ======================= "GPRS status" =======================

TGPRSStatusMenu::TGPRSStatusMenu(TGPRS& device) : TGPRSStatusPage(device, L"GPRS status") {}

// Splits the seconds into days, then hours, minutes and seconds of the day. Example: 90061 gives 1
// day; 90061/3600 = 25 hours, mod 24 = 1; 1501 minutes, mod 60 = 1; and 1 second. The result is "1
// days 01:01:01".
CString TGPRSStatusMenu::ConnectTimeText(DWORD seconds) {
    CString text;
    text.Format(L"%d days %02d:%02d:%02d", static_cast<int>(seconds / 86400), static_cast<int>((seconds / 3600) % 24),
                static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60));
    return text;
}

void TGPRSStatusMenu::BuildMenu() {
    AddLine(L"Status", L"None");
    AddLine(L"#Tx bytes today", L"0");
    AddLine(L"#Rx bytes today", L"0");
    AddLine(L"#Tx/Rx errors", L"0");
    AddLine(L"Total connect time", L"0 days 00:00:00");
    // Filling every line right after adding them replaces the placeholder texts with current
    // values.
    UpdateAll();
}

void TGPRSStatusMenu::UpdateItem(int index) {
    // Indexes outside the five lines of BuildMenu are ignored.
    if (index < 0 || index > 4) return;
    if (index == 0) {
        SetLine(0, m_GPRS.GetRasDial().GetRasConnectionState());
        return;
    }
    if (index == 3) {
        SetCount(3, m_GPRS.GetFailureCount());
        return;
    }
    RAS_STATS stats{};
    stats.dwSize = sizeof(stats);
    m_GPRS.GetRasDial().GetTotalStatistics(stats);
    if (index == 1) SetCount(1, stats.dwBytesXmited);
    if (index == 2) SetCount(2, stats.dwBytesRcved);
    // The connection duration is in milliseconds, so it is divided before formatting.
    if (index == 4) SetLine(4, ConnectTimeText(stats.dwConnectDuration / 1000));
}

// ======================= "SMS status" =======================

TSMSStatusMenu::TSMSStatusMenu(TGPRS& device) : TGPRSStatusPage(device, L"SMS status") {}

void TSMSStatusMenu::BuildMenu() {
    AddLine(L"Status", L"None");
    AddLine(L"Last Rx", L"None");
    // The four counters all start at "0" and take indexes 2 to 5 in this order, which matches the
    // cases in UpdateItem.
    for (const wchar_t* name : {L"#Rx today", L"#Tx bytes today", L"#Rx bytes today", L"#Tx/Rx errors"})
        AddLine(name, L"0");
    UpdateAll();
}

void TSMSStatusMenu::UpdateItem(int index) {
    TSMS& sms = m_GPRS.GetSMS();
    // The indexes follow the six lines of BuildMenu; any other index leaves the page unchanged.
    switch (index) {
        case 0: SetLine(0, sms.GetShortStatus()); break;
        case 1: SetTime(1, sms.LastRxTime.Get()); break;
        case 2: SetCount(2, sms.RxCount); break;
        case 3: SetCount(3, sms.TxBytes); break;
        case 4: SetCount(4, sms.RxBytes); break;
        case 5: SetCount(5, sms.ErrorCount); break;
        default: break;
    }
}
