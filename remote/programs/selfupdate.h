// Remote's own updates. An update that arrives while Remote runs from a file is written beside
// that file as "<file>.new"; at exit Remote starts the built-in copy with "/NEWREMOTE", which
// puts "remote.exe.new" in place of "\flash disk\remote.exe" and starts the new copy. The flags
// are set by the shell's update and program-control commands and read once, at exit.
#pragma once
#include <atomic>

#include "platform/text/strings.h"

extern std::atomic<bool> g_relaunchBuiltIn;   // at exit: "\windows\remote.exe" "/LAUNCH"
extern std::atomic<bool> g_finishSelfUpdate;  // at exit: the built-in copy finishes the update
extern std::atomic<bool> g_relaunchFlash;     // at exit: the flash copy, else the built-in one
// While an update is unpacked.
extern std::atomic<bool> g_updateMapping;
extern std::atomic<bool> g_newRemotePending;
extern std::atomic<bool> g_flashRemoteReplaced;

// The "/NEWREMOTE" step on the capitalised command line: true when the updated copy has been
// put in place and started, and this copy must end. The switch is taken out of the line.
bool CompleteSelfUpdate(CString& commandLine);

// The name under which an update file is written: while the shell maps update targets, the
// running program's own file becomes "<file>.new".
CString MapUpdateTarget(const CString& path);

// The start of another copy at exit, by the flags. launchPos is where the start-up found
// "/LAUNCH" in the option text (-1: not there); it is taken out first.
void RelaunchAtExit(CString options, int launchPos);
