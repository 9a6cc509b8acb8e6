// The twelve shell words that the main program carries out: sent over the session's loopback
// link as one OpSpecialCmd request, the reply copied piece by piece, each further piece asked for
// with an Ack and the rest refused with a Nak when the user cancels or the session goes.
#include <algorithm>
#include <string>

#include "base/ports/serialio.h"
#include "platform/kernel/clock.h"
#include "remote/sessions/remotesession.h"
#include "remote/sessions/shellcommands.h"

namespace {

const wchar_t* const kForwarded[] = {L"station", L"recording", L"shutdown", L"about", L"info", L"show",
                                     L"measure",  L"get",       L"set",      L"cal",   L"list", L"sms"};
// Without Setup rights: 0 refused, 1 allowed, 2 only without arguments.
const int kRetrieval[] = {2, 2, 0, 1, 1, 1, 0, 1, 0, 1, 0, 0};
constexpr int kSendMs = 60000;
constexpr int kNakMs = 1000;
const wchar_t* const kNoMain = L"Main app must be running.\r\n";

// The text of the current field: up to its zero byte or the field's end.
std::string FieldText(TBXPData& reply) {
    std::string text;
    char c = 0;
    while (reply.Read(c) && c != '\0') text += c;
    return text;
}

TBXPData FlowField(TProtoOpcode op) {
    TBXPData field;
    field.Write(op);
    field.Write(static_cast<unsigned char>(TProtoOpcode::OpSpecialData));
    return field;
}

}  // namespace

int ForwardedWordIndex(const CString& word) {
    for (int i = 0; i < 12; ++i)
        if (word == kForwarded[i]) return i;
    return -1;
}

bool ForwardAllowed(int index, int userLevel, bool hasArguments) {
    if (index < 0 || index >= 12) return false;
    if (userLevel == 1 || userLevel >= 12) return true;
    return kRetrieval[index] == 1 || (kRetrieval[index] == 2 && !hasArguments);
}

bool TRemoteSession::ForwardCommand(SUPERIO* io, const CString& word, const CString& arguments) {
    const int index = ForwardedWordIndex(word);
    if (!ForwardAllowed(index, UserLevel, !arguments.IsEmpty())) return false;
    TBXPData request;
    request.Write(TProtoOpcode::OpSpecialCmd);
    request.Write(index);
    request.Write(WideToAnsi(arguments.GetString(), static_cast<size_t>(arguments.GetLength())).c_str());
    request.Write(WideToAnsi(UserName.GetString(), static_cast<size_t>(UserName.GetLength())).c_str());
    auto out = [&](const CString& text) {
        if (io)
            io->Write(text);
        else
            Write(text);
    };
    TMainLinkHold hold(&MainLink);
    bool open = hold.Open();
    for (;;) {
        TBXPData reply;
        if (!open || MainLink.Closed() || !MainLink.Send(request, kSendMs) || !MainLink.Receive(reply, kSendMs)) {
            out(CString(kNoMain));
            // A late answer is never taken for the next request.
            MainLink.Close(false);
            break;
        }
        bool complete = false;
        TProtoOpcode op = TProtoOpcode::EOT;
        int length = 0;
        while (reply.Read(op, length)) {
            if (op == TProtoOpcode::OpSpecialData) {
                const std::string text = FieldText(reply);
                if (io)
                    io->Write(text.data(), static_cast<int>(text.size()));
                else if (!text.empty())
                    Write(text.data(), static_cast<int>(text.size()));
            } else if (op == TProtoOpcode::OpSpecialCmd) {
                const std::string name = FieldText(reply);
                if (io) io->SetFileName(CString(AnsiToWide(name).c_str()));
            } else {
                complete = true;
            }
        }
        if (complete) break;
        if ((io && io->GetCancel()) || !IsConnected()) {
            TBXPData nak = FlowField(TProtoOpcode::Nak);
            MainLink.Send(nak, kNakMs);
            break;
        }
        request = FlowField(TProtoOpcode::Ack);
        LastActivityTick = GetTickCount();
    }
    if (!MainLink.Closed()) MainLink.FlushInput();
    return true;
}
