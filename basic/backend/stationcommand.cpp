// The station-command bridge to the main program's local BXP server.
#include "basic/backend/stationcommand.h"

#include <string>

#include "base/net/socketserver.h"
#include "base/services/report.h"
#include "base/values/bxpdata.h"
#include "basic/backend/errors.h"

namespace {

// Each write and each read of the exchange waits at most this long.
constexpr int kExchangeMs = 60000;

}  // namespace

const wchar_t* const g_BasicStationCommands[BASIC_STATION_COMMANDS] = {
    L"station", L"recording", L"shutdown", L"about", L"info", L"show",
    L"measure", L"get",       L"set",      L"cal",   L"list", L"sms",
};

// Example: "show" temp gives the word show and the arguments temp; "show"temp gives the word show
// and no arguments, because no space follows the closing quote.
int SplitStationCommand(const CString& line, CString& word, CString& arguments) {
    word.Empty();
    arguments.Empty();
    if (!line.IsEmpty() && line[0] == L'"') {
        const int close = line.Find(L'"', 1);
        if (close >= 0) {
            word = line.Mid(1, close - 1);
            if (close + 1 < line.GetLength() && line[close + 1] == L' ') arguments = line.Mid(close + 2);
        }
    } else {
        const int space = line.Find(L' ');
        // A line that starts with a space is taken whole as the word.
        if (space > 0) {
            word = line.Left(space);
            arguments = line.Mid(space + 1);
        } else {
            word = line;
        }
    }
    arguments.Trim(L' ');
    word.MakeLower();
    for (int i = 0; i < BASIC_STATION_COMMANDS; ++i)
        if (word == g_BasicStationCommands[i]) return i;
    return -1;
}

bool AppendStationReply(TBXPData& message, CString& reply) {
    TProtoOpcode op;
    int len = 0;
    while (message.Read(op, len)) {
        // The first field of another kind ends the reply parts and tells the caller to stop
        // asking.
        if (op != TProtoOpcode::OpSpecialCmd && op != TProtoOpcode::OpSpecialData) return true;
        // The field's zero-terminated text (a text without its zero ends with the field).
        std::string text;
        char c = 0;
        while (message.Read(c) && c != '\0') text += c;
        // A command field's text is read past and dropped; only data fields add to the reply.
        if (op == TProtoOpcode::OpSpecialData) reply += CString(text.data(), static_cast<int>(text.size()));
    }
    return false;
}

bool RunStationCommand(const CString& line, CString& reply, int& error) {
    reply.Empty();
    error = BASIC_ERR_OK;
    CString word, arguments;
    const int index = SplitStationCommand(line, word, arguments);
    if (index < 0) return false;

    // The request holds the opcode, the command index, the argument text and then the user name.
    TBXPData request;
    request.Write(TProtoOpcode::OpSpecialCmd);
    request.Write(index);
    request.Write(arguments.GetString());
    request.Write("Basic");

    TSocketClient client;
    // A failed connect still returns true: the word was a command, and error says why no reply
    // came.
    if (client.Connect(L"localhost", BXP_PORT, TCPSocket) != 0) {
        error = BASIC_ERR_REMOTE_COMM_ERROR;
        return true;
    }
    for (;;) {
        TBXPData answer;
        if (!client.Write(request, kExchangeMs) || !client.Read(answer, kExchangeMs)) {
            error = BASIC_ERR_REMOTE_COMM_ERROR;
            break;
        }
        // False means the message ran out without an ending field, so another part is asked for.
        if (AppendStationReply(answer, reply)) break;
        // More follows once this part is acknowledged.
        request.Clear();
        request.Write(TProtoOpcode::Ack);
        request.Write(static_cast<unsigned char>(TProtoOpcode::OpSpecialData));
        if (!client.IsConnected()) {
            error = BASIC_ERR_REMOTE_COMM_ERROR;
            break;
        }
    }
    client.Close(true);
    return true;
}
