// The station's mailbox: at most ten texts, newest first, one list for the whole program.
#pragma once
#include <vector>

#include "base/services/locks.h"
#include "platform/text/strings.h"
#include "remote/sessions/sessionmessages.h"

constexpr int MAILBOX_SIZE = 10;

extern std::vector<CString> MailBox;
extern TCriticalSection MailBoxLock;

// "MM/DD/YYYY hh:mm:ss Mail from: <sender>, <text>" at the system time (UTC) now.
CString MailBoxLine(const CString& sender, const CString& text);
// At the front; the oldest goes when ten are held.
void AddToMailBox(const CString& line);
// The texts, newest first.
std::vector<CString> MailBoxTexts();
