// The option text and its switches. The option text is the command line, in capitals, followed
// (unless the command line holds "/BYPASS") by one blank and the first line of
// "\flash disk\remote.opt" as it stands. Every switch is found by an exact, case-sensitive
// search, so switches in the file count only when written in capitals.
#pragma once
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// The first line of a board file: its bytes up to the first byte below 32 (a byte from 128 up
// ends it too); empty when the file is missing or empty. A read error ends the line read so far.
CString ReadFirstLine(LPCTSTR boardPath);

// " " and the first line of the option file, or empty.
CString ReadOptionFile();
// Replaces the station name with the first line of "\flash disk\station.dat" when it has one.
void ReadStationFile();

// True when the switch occurs in the text; the value starts after the switch and any blanks and
// runs, when it begins with a double quote or an apostrophe, to the next such character (or the
// end), else to the next blank or the end.
bool GetOptionValue(const CString& options, LPCTSTR sw, CString& value);

// /T, /F, /DEBUG, /AUTOLOGON and /NOCOM1 into the identity values and option flags, then the
// station file.
void ParseOptions(const CString& options);

// The option text from the capitalised command line.
CString BuildOptionText(const CString& commandLine);

inline bool HasSwitch(const CString& text, LPCTSTR sw) { return text.Find(sw) >= 0; }
