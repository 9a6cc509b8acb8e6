// The service port's requests from any bytes: Login fields and every other request through the
// access gate, with the main program away. The input is a run of messages, each a 16-bit length
// and that many bytes. Whatever they hold: a request before login gets PleaseLogin, a login gets
// Ack [35] or BadPassword, a request the gate refuses gets PleaseLogin, and nothing reads past
// a message. The file requests stay inside the scratch root; a download answers FileStart or
// Nak [69], a listing ends with FileEnd, and no program is run. A screen request without data
// answers the screen or its changes; keys, mouse events and ScreenDetect of any length answer
// nothing.
// fuzz-links: RemoteCore
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/users/users.h"
#include "base/values/bxpdata.h"
#include "fuzzsupport.h"
#include "platform/kernel/sync.h"
#include "platform/files/files.h"
#include "remote/service/serviceaccess.h"
#include "remote/service/servicesession.h"

namespace {

// Accounts in the old plain form: compared as text, so no hashing per input.
void WriteUsers() {
    std::string bytes;
    for (const wchar_t* line : {L"retr|pw|0|0|0", L"setup|pw|1|0|0", L"custom|pw|12|0|2", L"noboth|pw|1|0|10",
                                L"notcp|pw|1|0|4", L"ui|pw|2|0|8"}) {
        CString c(line);
        UsersFileEncode(c);
        bytes += c.ToAnsi() + "\r\n";
    }
    CFile f(TUsers::FileName, CFile::modeCreate | CFile::modeWrite);
    f.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    f.Close();
}

class TFuzzSession : public TServiceSession {
public:
    TFuzzSession() : TServiceSession(nullptr) {
        FailedLoginDelayMs = 0;
        ScreenDeltaWaitMs = 0;
    }
    bool Send(TBXPData& message) override {
        Sent.push_back(message);
        return true;
    }
    bool Receive(TBXPData&, DWORD) override { return false; }
    std::vector<TBXPData> Sent;
};

bool Skipped(unsigned int op) {
    // Requests that act on the board, the clock or the station's programs.
    return op == 17 || op == 18 || op == 77 || op == 115 || op == 125 || op == 116 || op == 132 || op == 133;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A run by hand writes into a fresh root, never into the current folder's station.
    if (!std::getenv("ZAVO_ROOT")) setenv("ZAVO_ROOT", "/tmp/zavo-fuzz-XXXXXX", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each input starts from the same accounts: an earlier one may have deleted or replaced them.
    WriteUsers();
    TFuzzSession session;
    session.Start(false, L"192.0.2.1");
    FUZZ_CHECK(!session.LoggedIn());
    size_t at = 0;
    for (int n = 0; n < 32 && at + 2 <= size; ++n) {
        const size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        at += 2;
        TData bytes;
        bytes.SetLength(static_cast<int>(length));
        if (length) std::memcpy(bytes(), data + at, length);
        at += length;
        TBXPData message;
        message.Set(bytes);
        const unsigned int op = length ? data[at - length] : 16;
        if (length >= 3 && Skipped(op)) continue;
        const bool wasIn = session.LoggedIn();
        const bool allowed = CheckServiceAccess(length >= 3 ? op : 16, session.Level(), session.Rights());
        const size_t before = session.Sent.size();
        session.HandleMessage(message);
        const size_t replies = session.Sent.size() - before;
        const int first = replies ? static_cast<unsigned char>(session.Sent[before].GetFirstOpcode()) : -1;
        if (length >= 3 && op == 35 && (!wasIn || allowed)) {
            // A first login whose rights the gate then refuses hears PleaseLogin after its Ack.
            const bool gated = !wasIn && session.LoggedIn() &&
                               !CheckServiceAccess(16, session.Level(), session.Rights());
            FUZZ_CHECK(replies == (gated ? 2u : 1u));
            FUZZ_CHECK(first == (session.LoggedIn() ? 0 : 36));
            if (gated) FUZZ_CHECK(static_cast<unsigned char>(session.Sent[before + 1].GetFirstOpcode()) == 37);
        } else if (!wasIn) {
            FUZZ_CHECK(replies == 1 && first == 37);
            FUZZ_CHECK(!session.LoggedIn());
        } else if (!allowed) {
            FUZZ_CHECK(replies == 1 && first == 37);
        } else if (length == 3 && (op == 56 || op == 58) && data[at - 2] == 0 && data[at - 1] == 0) {
            // The whole screen or its changes, always coded whole.
            FUZZ_CHECK(replies == 1 && first == (op == 56 ? 57 : 59));
        } else if (length >= 3 && (op == 60 || op == 61 || op == 122)) {
            FUZZ_CHECK(replies == 0);
        } else if (length >= 3 && op == 69) {
            FUZZ_CHECK(replies >= 1 && (first == 70 || first == 1));
        } else if (length >= 3 && op == 73) {
            FUZZ_CHECK(replies >= 1);
            TBXPData last = session.Sent.back();
            TProtoOpcode field;
            int fieldLength = 0;
            bool ended = false;
            while (last.Read(field, fieldLength)) ended = field == TProtoOpcode::FileEnd;
            FUZZ_CHECK(ended);
        }
        if (session.LoggedIn()) FUZZ_CHECK((session.Rights() & RIGHT_NO_TCPIP) == 0);
    }
    session.CleanUp();
    FUZZ_CHECK(!session.LoggedIn());
    // The screen watcher that a screen request started is gone before the leak check.
    WaitEndedThreadsGone(10000);
    return 0;
}
