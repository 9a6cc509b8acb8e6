// The boot list "\flash disk\Autoexec.bat", which the station runs at boot: one line starts the
// main program and one starts Remote. Remote keeps both lines pointing at the right copy of
// each program (a copy on the flash disk wins over the one in "\Windows"), adds a missing line,
// and starts the main program with the arguments of its line when asked.
//
// The list is replaced in one step (platform/files/atomicfile.h) under one lock of the process:
// two rewrites never mix, and a failure or a power cut leaves the old list or the new one.
#pragma once
#include <string_view>
#include <vector>

#include "platform/files/files.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// One line of 8-bit text: bytes from 32 to 126 make the line, all others are dropped; a CR
// ends it and the byte after it (the LF) is dropped too. At the end of the file a line with
// characters but no CR is the last line, and the next call reports the end (false).
bool ReadTextLine(CFile& file, CString& line);
// The same over bytes in memory; the bytes read are taken off the front.
bool ReadTextLine(std::string_view& bytes, CString& line);
// The text and CR LF, as 8-bit text; false when the write failed.
bool WriteTextLine(CFile& file, const CString& text);

// What a rewrite makes of the lines of a boot list.
struct TBootListRewrite {
    std::vector<CString> lines;  // the new list, in order
    bool mainFound = false;      // the list had a main-program line (else one was appended)
    bool remoteFound = false;    // the list had a Remote line (else one was appended)
    bool argumentsRefused = false;  // the Remote argument text could not go into the Remote line
    CString mainPath;            // "\Windows\" or "\Flash Disk\" and the main program's file
    CString mainArguments;       // the rest of its line after the path and one blank
};

// The rewrite itself, on lines already read. The Remote argument text replaces the arguments of
// the Remote line only when it holds characters 32 to 126 alone and the line stays within 259
// characters; otherwise the Remote line keeps its arguments and argumentsRefused is set (a CR
// or LF in it would add lines that run at the next boot).
TBootListRewrite RewriteBootLines(const std::vector<CString>& lines, const CString& mainAppFile, bool mainOnFlash,
                                  bool remoteOnFlash, const CString& remoteArguments);

// Whether the text may stand as Remote's arguments in its boot-list line (Remote on the flash disk
// or in \Windows; without the flag, where it is now).
bool RemoteArgumentsFit(const CString& remoteArguments, bool remoteOnFlash);
bool RemoteArgumentsFit(const CString& remoteArguments);

// Rewrites the boot list on the flash disk; with start set and a main-program path known,
// starts the main program with its arguments and answers whether it started; else true. False
// also when the Remote argument text was refused.
bool RewriteBootList(const CString& remoteArguments, bool start);
