// Log retrieval over the local BXP server: TimeTagReq names a log, a time range and optionally
// one sensor; the entries go out as TimeTag fields a packet at a time, each packet acknowledged
// with Ack 5, until TimeTagEnd. The time of the last acknowledged entry is kept by the server
// across connections, so that a request without times goes on where the last one stopped.
#pragma once
#include <memory>

#include "base/values/bxpdata.h"
#include "base/values/ttime.h"
#include "platform/text/strings.h"

class CLogDesc;
class LOGCURSOR;
struct LOGENTRY;
class TLocalBXPServer;

// A time field: year - 1900 (modulo 256), month, day, hour, minute, second.
void WriteTimeField(TBXPData& data, const TTime& time);
// False for fields that are no date and time.
bool ReadTimeField(const unsigned char* p, TTime& time);

class TLogRetrieval {
public:
    enum EResult { eNak, eReplied, eEOT };

    TLogRetrieval(TLocalBXPServer& server, const TTime& savedPosition, const TTime& endTime);
    ~TLogRetrieval();
    TLogRetrieval(const TLogRetrieval&) = delete;
    TLogRetrieval& operator=(const TLogRetrieval&) = delete;

    // 4 TimeTagReq with the field's data.
    EResult OnRequest(TBXPData& reply, const char* data, int len, int packetSize);
    // Ack 5: the next packet (EOT when no retrieval is open); Ack 6: the end was received.
    EResult OnAckNext(TBXPData& reply, int packetSize);
    EResult OnAckEnd();
    // Before each message: the cursor goes when its log is being closed.
    void DropCursorOfClosingLog();
    bool Open() const { return m_pCursor != nullptr; }

private:
    // Adds entries to the reply; true when the retrieval is finished (TimeTagEnd added).
    bool WritePacket(TBXPData& reply, int packetSize);
    void AddEntry(TBXPData& reply, const LOGENTRY& entry);
    void DropCursor();

    TLocalBXPServer& m_Server;
    CLogDesc* m_pLog = nullptr;
    LOGCURSOR* m_pCursor = nullptr;
    CString m_strFilter;
    TTime m_tmStart;
    TTime m_tmCurrent;
    TTime m_tmAcknowledged;
    TTime m_tmEnd;
};
