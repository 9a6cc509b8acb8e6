/*
 * Reads, writes and sets the clock of tags on one of three kinds of target, chosen by the port
 * number. A port of -1 uses the station's own current-data tag list under its read lock. A port of
 * -2 sends one telnet request per call to a network station. Any other port goes through a serial
 * port's handler. GetTag and SendTag first split the tag reference into a name and an index. A
 * serial handler is held by a THandlerRef for the whole operation, and a handler that should stop
 * counts as none. GetTag always fills the reading's times, identity and units, but sets its value
 * and quality only on a good read.
 */
#include "serialprotocol/tagops.h"

#include "base/net/remoteclients.h"
#include "base/services/dctag.h"
#include "base/values/bxpdata.h"
#include "base/values/bxppacket.h"
#include "base/values/ttime.h"
#include "bxpsupport/bxp.h"
#include "platform/kernel/clock.h"
#include "serialprotocol/halvet.h"
#include "setup/sensordata.h"
#include "setup/station.h"

namespace {

// Two minutes to wait for the reply to a network tag read or write; SendTime passes 0 as its wait
// instead.
constexpr DWORD TELNET_REPLY_MS = 120000;

// The handler of a serial port that may be used now (held for the caller), or null.
THandlerRef UsableHandler(int port) {
    // The negative selectors and any index at or past HALVET_PORTS have no handler, so GetHandler
    // is never asked for them.
    if (port < 0 || port >= HALVET_PORTS) return nullptr;
    THandlerRef h = Halvet.GetHandler(port);
    // A handler that should stop is treated as absent, so the operation fails at once instead of
    // using a port that is going away.
    if (!h || h->ShouldStop()) return nullptr;
    return h;
}

// One request to a station on the network; the connection stays in the pool, a user logs in by
// a Login packet.
bool NetworkRequest(const CString& host, int ipPort, const CString& user, const CString& password,
                    TBXPData& request, TBXPData& reply, DWORD ms) {
    // Only the TELNET_OK result and the reply data matter here; the reply's addressing and flags
    // are read into locals and then dropped.
    CString replyDestination, replySource;
    DWORD replyFlagSeq = 0;
    return TelnetRequest(host, ipPort, user, password, L"*", Station.GetStationName(), GetFlagSeq(), request,
                         replyDestination, replySource, replyFlagSeq, reply, ms, false, false, true) == TELNET_OK;
}

}  // namespace

bool TTagOps::GetTag(CSensorData& reading, int port, CString path, CString tag, int ipPort, CString user,
                     CString password) {
    int type = bxpNil;
    TValue value;
    int quality = 0;
    // Taken before the exchange, so m_TimeTaken marks when the read began and m_TimeStamp when it
    // ended.
    const TTime start = TTime::GetCurrentTime();
    CString name;
    int index = 0;
    // For example, "Stage:2" gives the name Stage and the index 2.
    TPortHandler::SplitTagReference(tag, name, index);
    bool result = false;

    if (port == PortLocal) {
        // The read lock covers both the lookup and the tag's read, because several measurement
        // threads use DCTagList at once.
        DCTagLock.LockRead(INFINITE);
        TDCTag* t = nullptr;
        // A name that is missing, or that maps to null, leaves result false. Only this local path
        // can set quality to something other than 0.
        if (DCTagList.Lookup(name.GetString(), t) && t) result = t->GetTag(index, type, value, quality);
        DCTagLock.UnlockRead();
    } else if (port == PortNetwork) {
        TBXPData request, reply;
        TPortHandler::WriteTagField(request, static_cast<int>(TProtoOpcode::ValueReq), name, index);
        if (NetworkRequest(path, ipPort, user, password, request, reply, TELNET_REPLY_MS))
            result = TPortHandler::ReadValueReply(reply, type, value);
    } else if (THandlerRef h = UsableHandler(port)) {
        // The handler gets the tag reference unsplit, together with the station's name on the
        // line.
        result = h->GetTag(path, tag, type, value);
    }

    reading.m_TimeTaken = start;
    reading.m_TimeStamp = TTime::GetCurrentTime();
    // A local reading is named by the bare tag name; any other reading keeps the full reference,
    // index included.
    reading.m_ID = port == PortLocal ? name : tag;
    reading.m_Units = L"NA";
    // Unless the read succeeded with quality 0 and a non-nil type, the reading keeps whatever
    // value and quality it held before.
    if (result && quality == 0 && type != bxpNil) {
        reading.m_Value = value;
        reading.m_Quality = 0;
    }
    return result;
}

bool TTagOps::SendTime(int port, CString path, int ipPort, CString user, CString password) {
    if (port == PortNetwork) {
        SYSTEMTIME now{};
        GetSystemTime(&now);
        TBXPData request, reply;
        request.Write(TProtoOpcode::SetClock);
        // The year travels as years since 1900 in one byte.
        request.Write(static_cast<unsigned char>((now.wYear & 0xFF) + 148));
        request.Write(static_cast<unsigned char>(now.wMonth));
        request.Write(static_cast<unsigned char>(now.wDay));
        request.Write(static_cast<unsigned char>(now.wHour));
        request.Write(static_cast<unsigned char>(now.wMinute));
        request.Write(static_cast<unsigned char>(now.wSecond));
        // Success here is the telnet result alone; the reply to a clock set is never examined.
        return NetworkRequest(path, ipPort, user, password, request, reply, 0);
    }
    if (THandlerRef h = UsableHandler(port)) return h->SendTime(path);
    return false;
}

bool TTagOps::SendTag(const CSensorData& reading, int port, CString path, CString tag, int ipPort, CString user,
                      CString password) {
    // A reading that is not good is refused before any target is touched.
    if (reading.m_Quality != 0) return false;
    // The value is always sent as a real, whatever type the reading holds.
    const TValue value(reading.m_Value.AsDouble());
    CString name;
    int index = 0;
    TPortHandler::SplitTagReference(tag, name, index);
    if (port == PortLocal) {
        bool result = false;
        DCTagLock.LockRead(INFINITE);
        TDCTag* t = nullptr;
        // Only the read lock is taken, because the list is looked up here, not changed.
        if (DCTagList.Lookup(name.GetString(), t) && t) result = t->SetTag(index, bxpReal, value, 0);
        DCTagLock.UnlockRead();
        return result;
    }
    if (port == PortNetwork) {
        TBXPData request, reply;
        TPortHandler::WriteTagField(request, static_cast<int>(TProtoOpcode::Value), name, index);
        TBXP::WriteValue(request, bxpReal, value);
        if (!NetworkRequest(path, ipPort, user, password, request, reply, TELNET_REPLY_MS)) return false;
        TProtoOpcode op;
        int length = 0;
        unsigned char answered = 0;
        // Success needs an Ack whose first byte names the Value opcode. Any other opcode, or a
        // reply too short to read, gives false.
        return reply.Read(op, length) && op == TProtoOpcode::Ack && reply.Read(answered) &&
               answered == static_cast<unsigned char>(TProtoOpcode::Value);
    }
    if (THandlerRef h = UsableHandler(port)) return h->SendTag(path, tag, bxpReal, value);
    return false;
}
