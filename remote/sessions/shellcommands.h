// The shell's built-in commands: the texts and numbers the interpreter works out before it
// writes or sends them.
#pragma once
#include <string>

#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// HELP's list for a user with Setup rights or for any other user.
std::string ShellHelpText(bool setupRights);
// The debug commands' help text, written by DEBUG ON.
std::string DebugHelpText();
// REPORT's filter from its argument text.
DWORD ReportFilterFromText(const CString& arguments);
// CD's new folder from the current one and the argument text (not checked for existence).
CString ChangeDirTarget(const CString& current, const CString& argument);
// The index of a forwarded word (0 to 11), -1 for any other word.
int ForwardedWordIndex(const CString& word);
// Whether a user of that level may forward the word with or without arguments.
bool ForwardAllowed(int index, int userLevel, bool hasArguments);

class TRemoteSession;
class SUPERIO;
// The bits of the value from bit 0 upwards, a blank before bits 8, 16 and 24 (count 8, 16 or 32).
CString FormatBits(DWORD value, int count);
// The module of a station process that holds the address, and the address's offset in its code
// (the code starts 0x1000 after a module's base; a program's base is 0x10000). Found with an
// empty module name when no module holds it; false when no station process has that id.
bool FindModuleOfAddress(int pid, DWORD address, DWORD& offset, CString& processFile, CString& moduleName);
// The "d" command's dump of the board's memory.
void DumpMemory(TRemoteSession& session, SUPERIO& io, DWORD address, DWORD length);
