#include "cellular/gprsstatusmenus.h"

#include "cellular/gprs.h"
#include "cellular/sms.h"

// ======================= "SelfTimed status" =======================

TTime TSelfTimedStatusMenu::s_LastEstimate;

TSelfTimedStatusMenu::TSelfTimedStatusMenu(TGPRS& device) : TGPRSStatusPage(device, L"SelfTimed status") {}

void TSelfTimedStatusMenu::BuildMenu() {
    AddLine(L"Last Tx", L"None");
    AddLine(L"#Tx today", L"0");
    AddLine(L"First missed ST tx", L"None");
    AddLine(L"Next Tx time", L"None");
    AddLine(L"Next Tx msg", L"None");
    AddLine(L"Next Tx size", L"0 bytes");
    AddLine(L"Est #Tx bytes/day", L"0 bytes");
    AddLine(L"#Tx bytes today", L"0 bytes");
    UpdateAll();
}

void TSelfTimedStatusMenu::UpdateNextTx() {
    if (!m_Estimate.Update(m_GPRS, m_GPRS.GetNextSelfTimedTime(), s_LastEstimate)) return;
    SetLine(4, m_Estimate.message);
    SetLine(5, m_Estimate.size);
    SetLine(6, m_Estimate.perDay);
}

void TSelfTimedStatusMenu::UpdateItem(int index) {
    switch (index) {
        case 0: SetTime(0, m_GPRS.GetLastSelfTimed()); break;
        case 1: SetCount(1, m_GPRS.GetSelfTimedCount()); break;
        case 2: SetTime(2, m_GPRS.GetOldestMissedTxTime()); break;
        case 3: SetTime(3, m_GPRS.GetNextSelfTimedTime()); break;
        case 4:
        case 5:
        case 6: UpdateNextTx(); break;
        case 7: SetCount(7, m_GPRS.GetSelfTimedBytes()); break;
        default: break;
    }
}

EDisplayEvents TSelfTimedStatusMenu::OnSetSubItem() {
    const int index = GetIndex();
    if (index >= 4 && index <= 6) UpdateNextTx();
    return TGPRSStatusPage::OnSetSubItem();
}

// ======================= "Alarm status" =======================

TAlarmStatusMenu::TAlarmStatusMenu(TGPRS& device) : TGPRSStatusPage(device, L"Alarm status") {}

void TAlarmStatusMenu::BuildMenu() {
    AddLine(L"Last Tx", L"None");
    AddLine(L"#Tx today", L"0");
    AddLine(L"#Tx bytes today", L"0 bytes");
    UpdateAll();
}

void TAlarmStatusMenu::UpdateItem(int index) {
    switch (index) {
        case 0: SetTime(0, m_GPRS.GetLastAlarm()); break;
        case 1: SetCount(1, m_GPRS.GetAlarmCount()); break;
        case 2: SetCount(2, m_GPRS.GetAlarmBytes()); break;
        default: break;
    }
}

// ======================= "Power status" =======================

TPowerStatusMenu::TPowerStatusMenu(TGPRS& device) : TGPRSStatusPage(device, L"Power status") {}

void TPowerStatusMenu::BuildMenu() {
    for (const wchar_t* name : {L"Status", L"Last pwr-on", L"Next pwr-on", L"Last pwr-off", L"Next pwr-off"})
        AddLine(name, L"None");
    UpdateAll();
}

void TPowerStatusMenu::UpdateItem(int index) {
    switch (index) {
        case 0: SetLine(0, m_GPRS.IsPowered() ? L"On" : L"Off"); break;
        case 1: SetTime(1, m_GPRS.GetLastPwrOn()); break;
        case 2: SetTime(2, m_GPRS.GetNextPwrOn()); break;
        case 3: SetTime(3, m_GPRS.GetLastPwrOff()); break;
        case 4: SetTime(4, m_GPRS.GetNextPwrOff()); break;
        default: break;
    }
}

// ======================= "GPRS status" =======================

TGPRSStatusMenu::TGPRSStatusMenu(TGPRS& device) : TGPRSStatusPage(device, L"GPRS status") {}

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
    UpdateAll();
}

void TGPRSStatusMenu::UpdateItem(int index) {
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
    if (index == 4) SetLine(4, ConnectTimeText(stats.dwConnectDuration / 1000));
}

// ======================= "SMS status" =======================

TSMSStatusMenu::TSMSStatusMenu(TGPRS& device) : TGPRSStatusPage(device, L"SMS status") {}

void TSMSStatusMenu::BuildMenu() {
    AddLine(L"Status", L"None");
    AddLine(L"Last Rx", L"None");
    for (const wchar_t* name : {L"#Rx today", L"#Tx bytes today", L"#Rx bytes today", L"#Tx/Rx errors"})
        AddLine(name, L"0");
    UpdateAll();
}

void TSMSStatusMenu::UpdateItem(int index) {
    TSMS& sms = m_GPRS.GetSMS();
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
