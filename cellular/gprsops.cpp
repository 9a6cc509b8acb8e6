// The SMS service's hooks (power and bring-up are in power.cpp and bringup.cpp, the link in
// link.cpp, the transmissions in transmit.cpp, the command words and the relay in commands.cpp).
#include "cellular/gprs.h"
#include "cellular/sms.h"
#include "platform/kernel/sync.h"

bool TGPRS::SendSMS(const CString& recipients, const CString& text, DWORD ms) {
    return m_pSMS->SendSMS(recipients, text, ms);
}

void TGPRS::SetSMSStopHold(bool hold) { m_pSMS->SetStopHold(hold); }

void TGPRS::SignalSMSStart() { m_pSMS->SignalStart(); }

void TGPRS::SignalSMSStop() { m_pSMS->SignalStop(); }

bool TGPRS::WaitForSMSStop(DWORD ms) { return m_pSMS->WaitForStop(ms); }

CString TGPRS::GetSMSLongStatus() { return m_pSMS->GetLongStatus(); }

