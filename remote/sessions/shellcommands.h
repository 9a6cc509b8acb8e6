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
