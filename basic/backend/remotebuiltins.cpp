// The remote-station built-ins: a Basic program reads and writes current-data tags of another
// station, sends it messages, asks it for replies, waits for its messages and sends lines to its
// command line, over a line the remote communications program serves or over telnet.
#include "basic/backend/internal/remotebuiltins.h"

#include <cstdlib>
#include <vector>

#include "base/net/remoteclients.h"
#include "base/values/bxpdata.h"
#include "base/values/bxppacket.h"
#include "base/values/value.h"
#include "basic/backend/errors.h"
#include "basic/backend/remotereplies.h"
#include "basic/backend/remotestation.h"
#include "bxpsupport/bxp.h"
#include "setup/station.h"

// ---- destinations and tag lists ----

TBasicDestination BasicParseDestination(const TBasicValue& destination) {
    // A non-String destination is a serial port number. A String is a telnet target of the form
    // host:port,user,password, in which every part after the host is optional.
    TBasicDestination d;
    if (!destination.IsString()) {
        d.comPort = destination.ArgInteger();
        return d;
    }
    d.telnet = true;
    const CString text = destination.ToText();
    const int colon = text.Find(L':');
    const int comma = text.Find(L',');
    // The host ends at the first colon, else at the first comma, else at the end of the text. For
    // example, "plant:2300,op,pw" gives host "plant", port 2300, user "op" and password "pw".
    const int hostEnd = colon >= 0 ? colon : (comma >= 0 ? comma : text.GetLength());
    d.host = text.Left(hostEnd);
    if (colon >= 0) {
        const CString digits = comma > colon ? text.Mid(colon + 1, comma - colon - 1) : text.Mid(colon + 1);
        // Digits that do not parse give port 0 through wcstol.
        d.port = static_cast<int>(std::wcstol(digits.GetString(), nullptr, 10));
    }
    if (comma >= 0) {
        const CString rest = text.Mid(comma + 1);
        const int second = rest.Find(L',');
        d.user = second >= 0 ? rest.Left(second) : rest;
        // The password takes everything after the second comma, commas included.
        if (second >= 0) d.password = rest.Mid(second + 1);
    }
    return d;
}

bool BasicParseTagList(const std::string& list, int defaultIndex, std::vector<TBasicTagItem>& items) {
    items.clear();
    size_t start = 0;
    // Each comma-separated item is name, name:index or name:first-last, and an item without a
    // colon uses defaultIndex for both ends. With default 1, "TEMP:3-5,FLOW" yields TEMP 3 to 5
    // and FLOW 1 to 1.
    for (;;) {
        const size_t end = list.find(',', start);
        const std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        TBasicTagItem tag;
        const size_t colon = item.find(':');
        tag.name = item.substr(0, colon);
        if (colon == std::string::npos) {
            tag.first = tag.last = defaultIndex;
        } else {
            const std::string range = item.substr(colon + 1);
            const size_t dash = range.find('-');
            tag.first = std::atoi(range.substr(0, dash).c_str());
            tag.last = dash == std::string::npos ? tag.first : std::atoi(range.substr(dash + 1).c_str());
        }
        // One item out of range fails the whole list. A non-numeric index reads as 0 through atoi
        // and fails the first < 1 test.
        if (tag.first < 1 || tag.last > 256 || tag.Count() < 1 || tag.Count() > 255) return false;
        items.push_back(tag);
        // The list ends at the first item with no comma after it, so an empty list is one item
        // with an empty name.
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

int BasicTelnetError(int code) {
    constexpr int kTelnetToError = 43;
    // Telnet codes -1 to -7 map onto consecutive Basic errors 42 down to 36, so -3 gives 40. Every
    // other code becomes the general remote communication error.
    return code >= -7 && code <= -1 ? code + kTelnetToError : BASIC_ERR_REMOTE_COMM_ERROR;
}

namespace basicremote {

namespace {

constexpr DWORD kReportReplyMs = 60000;  // the wait for the reply line of a report
constexpr DWORD kMessageLimitMs = 120000;

struct IoWait : TBasicWaitState {
    // It is built from the frame's run state with PerformingIO. Each built-in creates one just
    // before its exchange and keeps it to the end of the built-in.
    explicit IoWait(TBasicBuiltinFrame& f) : TBasicWaitState(f.GetRunState(), TBasicRunState::PerformingIO) {}
};

DWORD TimeoutMs(TBasicBuiltinFrame& f, int i) {
    const int32_t ms = f.ArgMilliseconds(i);
    // A negative timeout argument becomes 0.
    return ms < 0 ? 0 : static_cast<DWORD>(ms);
}

std::string Bytes(const TBasicValue& v) {
    const TData b = v.ToBytes();
    return std::string(b(), static_cast<size_t>(b.GetLength()));
}

void WriteText(TBXPData& data, const std::string& text) {
    // The bytes are followed by a zero byte, so names travel zero-terminated.
    data.Write(text.data(), static_cast<int>(text.size()));
    data.Write('\0');
}

// The tag list of argument 2 with the default index of argument 3; 29 when it does not fit.
bool TagList(TBasicBuiltinFrame& f, std::vector<TBasicTagItem>& items) {
    if (BasicParseTagList(Bytes(f.Arg(2)), f.ArgInteger(3), items)) return true;
    f.SetError(BASIC_ERR_INVALID_ARGUMENT);
    return false;
}

// One exchange with the station named in argument 1: over telnet (a negative result sets its
// telnet error) or through the served line with the expected replies (the client's result is
// answered; the caller decides what it means).
struct Exchange {
    TBasicDestination destination;
    CString station;
    TBXPData reply;

    int Run(TBasicBuiltinFrame& f, TBXPData& request, const std::vector<TRemotePattern>& patterns, DWORD ms) {
        CString replyDestination, replySource;
        DWORD replyFlagSeq = 0;
        if (destination.telnet) {
            // On telnet the expected patterns are not passed, and the reply is whatever the telnet
            // exchange collects.
            const int code = TelnetRequest(destination.host, destination.port, destination.user, destination.password,
                                           station, Station.GetStationName(), GetFlagSeq(), request, replyDestination,
                                           replySource, replyFlagSeq, reply, ms, false, false, true);
            if (code < 0) f.SetError(BasicTelnetError(code));
            return code;
        }
        // On the served line the client's result is returned without setting any error.
        return RemoteRequest(destination.comPort, station, Station.GetStationName(), GetFlagSeq(), request,
                             static_cast<int>(patterns.size()), patterns.data(), replyDestination, replySource,
                             replyFlagSeq, reply, -1, -1, ms);
    }
};

Exchange Begin(TBasicBuiltinFrame& f) {
    // The error is cleared before the arguments are read, so each built-in starts from OK and only
    // ever sets a failure.
    f.SetError(BASIC_ERR_OK);
    Exchange e;
    e.destination = BasicParseDestination(f.Arg(0));
    e.station = f.ArgText(1);
    return e;
}

constexpr DWORD Op(TProtoOpcode op) { return static_cast<DWORD>(op); }

// A value of SendTag: Integer as type 4, Double as 8, a String, Time or TimeSpan as its text (9).
bool WriteTagValue(TBXPData& data, const TBasicValue& v) {
    if (v.IsInteger()) return TBXP::WriteValue(data, bxpLong, TValue(v.GetInteger()));
    if (v.IsDouble()) return TBXP::WriteValue(data, bxpReal, TValue(v.GetDouble()));
    if (v.IsString() || v.IsTime() || v.IsTimeSpan()) return TBXP::WriteValue(data, bxpString, TValue(v.ToText()));
    return false;
}

// The field of a message: the opcode's low 8 bits holding the value; false (nothing written)
// for an Array or an Object.
bool MessageField(TBXPData& data, int opcode, const TBasicValue& v) {
    if (v.IsArray() || v.IsObject()) return false;
    // Only the low 8 bits of the opcode are written, so 0x134 goes out as 0x34.
    data.Write(static_cast<TProtoOpcode>(opcode & 0xFF));
    if (v.IsDouble()) {
        data.Write(v.GetDouble());
    } else if (v.IsString()) {
        const TData& b = v.GetString();
        data.Write(b(), b.GetLength());
    } else {
        // Any kind other than Double and String, such as an Integer or a Time, is written as the
        // number ArgInteger gives.
        data.Write(v.ArgInteger());
    }
    return true;
}

// The message of arguments 2 (opcode) and 3 (value); 29 for a value that has no field form.
bool MessageRequest(TBasicBuiltinFrame& f, TBXPData& request) {
    if (MessageField(request, f.ArgInteger(2), f.Arg(3))) return true;
    f.SetError(BASIC_ERR_INVALID_ARGUMENT);
    return false;
}

// The first field's data bytes as a String.
TBasicValue FirstFieldData(const TBXPData& reply) {
    TBasicValue v;
    v.SetString(reply.GetFirstData(), reply.GetFirstLen());
    return v;
}

}  // namespace

void GetTag(TBasicBuiltinFrame& f) {
    Exchange e = Begin(f);
    std::vector<TBasicTagItem> items;
    if (!TagList(f, items)) return;
    TBXPData request;
    for (const TBasicTagItem& tag : items) {
        // Each tag is written as ValueReq, its zero-terminated name, the index count and then each
        // index less one. Indexes 1 to 256 therefore fit in one byte as 0 to 255.
        request.Write(TProtoOpcode::ValueReq);
        WriteText(request, tag.name);
        request.Write(static_cast<unsigned char>(tag.Count()));
        for (int i = tag.first; i <= tag.last; ++i) request.Write(static_cast<unsigned char>(i - 1));
    }
    const std::vector<TRemotePattern> patterns = {{0, Op(TProtoOpcode::Value), 0},
                                                  {0, Op(TProtoOpcode::Nak), Op(TProtoOpcode::ValueReq)}};
    IoWait wait(f);
    const int code = e.Run(f, request, patterns, TimeoutMs(f, 4));
    // A negative telnet result has already set its telnet error in Run.
    if (code < 0 && e.destination.telnet) return;
    if (code != 0) {
        f.SetError(BASIC_ERR_REMOTE_COMM_ERROR);
        return;
    }
    // The reply is read from its start. BasicReadValueReply gives one value as the result itself
    // and several values as an Array.
    e.reply.Rewind();
    int count = 0;
    f.SetError(BasicReadValueReply(e.reply, f.Result(), count));
}

void SendTag(TBasicBuiltinFrame& f) {
    Exchange e = Begin(f);
    std::vector<TBasicTagItem> items;
    if (!TagList(f, items)) return;
    const TBasicValue& values = f.Arg(4);
    TBXPData request;
    // next walks the value array across all tags. With "A:1-2,B" and the array (x, y, z), A gets x
    // and y and B gets z; a value that is not an Array is sent for every index.
    int next = 0;
    for (const TBasicTagItem& tag : items) {
        request.Write(TProtoOpcode::Value);
        WriteText(request, tag.name);
        request.Write(static_cast<unsigned char>(tag.Count()));
        for (int i = tag.first; i <= tag.last; ++i) {
            request.Write(static_cast<unsigned char>(i - 1));
            TBasicValue element;
            if (values.IsArray()) values.ElementValue(next++, element);
            // A value with no tag form abandons the whole send with invalid argument before
            // anything has gone out.
            if (!WriteTagValue(request, values.IsArray() ? element : values)) {
                f.SetError(BASIC_ERR_INVALID_ARGUMENT);
                return;
            }
        }
    }
    const std::vector<TRemotePattern> patterns = {{0, Op(TProtoOpcode::Ack), Op(TProtoOpcode::Value)},
                                                  {0, Op(TProtoOpcode::Nak), Op(TProtoOpcode::Value)}};
    IoWait wait(f);
    const int code = e.Run(f, request, patterns, TimeoutMs(f, 5));
    if (code < 0 && e.destination.telnet) return;
    int error = code == 0 ? BASIC_ERR_OK : BASIC_ERR_REMOTE_COMM_ERROR;
    // Every field of the reply acknowledges a Value.
    e.reply.Rewind();
    TProtoOpcode op;
    int len = 0;
    int fields = 0;
    // Checking stops at the first bad field. A login request or refusal gives the login failure,
    // and any field other than a one-byte Ack of Value gives the communication error.
    while (error == BASIC_ERR_OK && e.reply.Read(op, len)) {
        ++fields;
        unsigned char answered = 0;
        if (op == TProtoOpcode::BadPassword || op == TProtoOpcode::PleaseLogin)
            error = BASIC_ERR_TELNET_LOGIN_FAIL;
        else if (op != TProtoOpcode::Ack || len != 1 || !e.reply.Read(answered) ||
                 answered != static_cast<unsigned char>(TProtoOpcode::Value))
            error = BASIC_ERR_REMOTE_COMM_ERROR;
    }
    // A reply with no fields at all is also a failure.
    if (error == BASIC_ERR_OK && fields == 0) error = BASIC_ERR_REMOTE_COMM_ERROR;
    f.SetError(error);
}

void SendMessage(TBasicBuiltinFrame& f) {
    Exchange e = Begin(f);
    TBXPData request;
    if (!MessageRequest(f, request)) return;
    IoWait wait(f);
    // On telnet the message goes out with no patterns and a zero timeout. A negative result still
    // sets its telnet error inside Run.
    if (e.destination.telnet) {
        // Sent without waiting for a reply.
        e.Run(f, request, {}, 0);
        return;
    }
    // On the served line the message is sent without any reply, within the timeout of argument 4.
    if (!RemoteSend(e.destination.comPort, e.station, Station.GetStationName(), GetFlagSeq(), request, TimeoutMs(f, 4)))
        f.SetError(BASIC_ERR_REMOTE_COMM_ERROR);
}

void RequestMessage(TBasicBuiltinFrame& f) {
    Exchange e = Begin(f);
    TBXPData request;
    if (!MessageRequest(f, request)) return;
    // A reply opcode of 0 makes the exchange accept an Ack or a Nak.
    const int replyOpcode = f.ArgInteger(4) & 0xFF;
    std::vector<TRemotePattern> patterns;
    if (replyOpcode != 0) {
        patterns.push_back({0, static_cast<DWORD>(replyOpcode), 0});
    } else {
        patterns.push_back({0, Op(TProtoOpcode::Ack), 0});
        patterns.push_back({0, Op(TProtoOpcode::Nak), 0});
    }
    IoWait wait(f);
    const int code = e.Run(f, request, patterns, TimeoutMs(f, 5));
    if (code < 0 && e.destination.telnet) return;
    if (code != 0) {
        // A result of -1 is a timeout and 1 an illegal opcode; any other nonzero result is a
        // communication error.
        f.SetError(code == -1  ? BASIC_ERR_REMOTE_WAIT_TIMEOUT
                   : code == 1 ? BASIC_ERR_ILLEGAL_OPCODE
                               : BASIC_ERR_REMOTE_COMM_ERROR);
        return;
    }
    // The reply's first field must carry the requested opcode before its data is returned.
    if (e.reply.GetFirstOpcode() != static_cast<TProtoOpcode>(replyOpcode)) {
        f.SetError(BASIC_ERR_ILLEGAL_OPCODE);
        return;
    }
    f.SetResult(FirstFieldData(e.reply));
}

void GetMessage(TBasicBuiltinFrame& f) {
    Exchange e = Begin(f);
    // Waiting for a message needs the served line, so a telnet destination is refused.
    if (e.destination.telnet) {
        f.SetError(BASIC_ERR_UNSUPPORTED_OPERATION);
        return;
    }
    const TRemotePattern expected = {0, static_cast<DWORD>(f.ArgInteger(2) & 0xFF), 0};
    CString replyDestination, replySource;
    DWORD replyFlagSeq = 0;
    IoWait wait(f);
    // The wait listens for one opcode, argument 2 masked to 8 bits, from the station of argument
    // 1, with the timeout of argument 3.
    const int code =
        RemoteWaitMessage(e.destination.comPort, Station.GetStationName(), e.station, 1, &expected, replyDestination,
                          replySource, replyFlagSeq, e.reply, static_cast<int>(TimeoutMs(f, 3)), kMessageLimitMs);
    if (code < 0) {
        f.SetError(code == -1 ? BASIC_ERR_REMOTE_WAIT_TIMEOUT : BASIC_ERR_REMOTE_COMM_ERROR);
        return;
    }
    f.SetResult(FirstFieldData(e.reply));
}

void SendReport(TBasicBuiltinFrame& f) {
    f.SetError(BASIC_ERR_OK);
    const TBasicDestination d = BasicParseDestination(f.Arg(0));
    // Reports go only over telnet; a port number is an invalid argument.
    if (!d.telnet) {
        f.SetError(BASIC_ERR_INVALID_ARGUMENT);
        return;
    }
    // One line of the command line: ended by a carriage return.
    CString line = f.ArgText(1);
    // An empty line becomes a lone carriage return, and a line already ending in one is sent
    // unchanged.
    if (line.IsEmpty() || line[line.GetLength() - 1] != L'\r') line += L"\r";
    CString reply;
    IoWait wait(f);
    const int code = TelnetReport(d.host, d.port, d.user, d.password, line, reply, L"", L"", L"", kReportReplyMs, false,
                                  false);
    // The reply text is not kept; only a negative result changes the error.
    if (code < 0) f.SetError(BasicTelnetError(code));
}

}  // namespace basicremote
