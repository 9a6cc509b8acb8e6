// Port specifications of the option text: a word that ends in a colon with one or two digits
// right before it, followed by numbers separated by commas:
//     kind n ":" baud "," reply "," retries "," wait "," key        COM2:9600   RADIO3:1200,5,3,10,2
// The kind is one of COM, BXP, RADIO, RS, MODEM and VOICE (matched at the start of the word, in
// that order, case-sensitive); n is the port number, the session's slot and the device "COMn:".
// Trailing numbers may be left out. No board has a serial port numbered 20 or more (slots 20 to
// 51 belong to telnet connections), so such a specification is refused with a line on the debug
// output and skipped; an unknown kind ends the list.
#pragma once
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

struct TPortSpec {
    CString Kind;               // "COM", "BXP", "RADIO", "RS", "MODEM" or "VOICE"
    bool IsDirect = false;      // COM
    bool IsModem = false;       // MODEM, VOICE
    bool IsRadio = false;       // RADIO
    bool IsVoice = false;       // VOICE
    bool IsPacketPort = false;  // BXP, RADIO, RS
    bool IsRS485 = false;       // RS
    int PortNumber = 0;
    int BaudRate = 115200;
    int ReplyTimeoutMs = 3000;
    int Retries = 3;
    int WaitTimeoutMs = 10000;
    int KeyDelayMs = 1000;
    // Line-control choices: "/HS%d+", "/HS%d-", "/DTR%d+", "/DTR%d-" anywhere in the option text.
    bool HandshakeOn = false;
    bool HandshakeOff = false;
    bool DtrOn = false;
    bool DtrOff = false;
};

// The highest port number a specification may name (the serial ports' part of the session table).
constexpr int MAX_SPEC_PORT = 19;

// Finds the next specification at or after pos and fills the record, the session name
// ("%s%d:%d": kind, port, baud) and the device name ("COM%d:"). False when no colon is left, when
// the character before the colon is not a digit, or when the word begins with no known kind (the
// list ends there). On success pos is moved past the colon.
bool NextPortSpec(const CString& options, int& pos, TPortSpec& spec, CString& name, CString& device);

// The line-control choices of port n in the option text.
void ReadLineControl(const CString& options, TPortSpec& spec);
