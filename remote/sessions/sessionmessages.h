// Messages to the users of the sessions: report lines, Remote's notices, mail notices and one
// trace line per packet. A message is posted with a mask and queued in every session whose
// report filter shares a bit with it; the session's input writes the queue between frames and
// typed lines.
#pragma once
#include "base/values/bxpdata.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"

class TRemoteSession;

// The trace bit of a port: 0x10000 shifted by the port number up to 10; 0x10000 above (telnet
// connections share port 0's bit, the service socket "SOCK:").
DWORD TraceMask(int portNumber);

// Queues the text in every session whose report filter shares a bit with the mask.
void PostToSessions(DWORD mask, const CString& text);
// Queues the text when the session shows an interactive command line (logged in, no packet
// port, no packet traffic since its last line, prompt and command input on, no machine mode) and
// wakes its input;
// otherwise the text is dropped for this session.
void QueueMessage(TRemoteSession& session, const CString& text);

// The trace line of one packet at the given local time (null: the time cannot be worked out).
CString FormatTraceLine(int portNumber, const CString& source, const CString& destination, DWORD flagSeq, int status,
                        const TBXPData& data, const SYSTEMTIME* local);
// Posts the packet's trace line with the port's trace bit, when a session asked for it.
void TracePacket(int portNumber, const CString& source, const CString& destination, DWORD flagSeq, int status,
                 const TBXPData& data);

// Every post also goes to the hook (the tests' record; null: none).
using TSessionPostHook = void (*)(DWORD mask, const CString& text);
void SetSessionPostHook(TSessionPostHook hook);
