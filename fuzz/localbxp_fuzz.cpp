// The local BXP server's requests as a peer sends them: any run of messages (every opcode with
// any field data) handled by one connection's session, and whole-setup transfers of any payload.
// Every answer is a well-formed message within the field lengths; a transfer whose payload is
// not a whole setup is refused and leaves the programs on the flash disk as they were.
// fuzz-links: ZavoCore
// fuzz-options: -max_len=4096
#include <map>
#include <string>
#include <vector>

#include "base/values/bxpdata.h"
#include "base/services/report.h"
#include "base/net/socket.h"
#include "fuzzsupport.h"
#include "mainprogram/core/localbxpserver.h"
#include "mainprogram/core/setuptransfer.h"
#include "mainprogram/core/textcommands.h"
#include "platform/files/atomicfile.h"
#include "platform/files/files.h"

namespace {

TLocalBXPServer& Server() {
    static TLocalBXPServer* server = [] {
        Report.SetBypass(true);
        Report.SetSerialDebugFilter(0);
        // The command line's shutdown must not end the run.
        CommandShutdownAction = [](bool) {};
        return new TLocalBXPServer(0);
    }();
    return *server;
}

TBXPData Message(const std::string& bytes) {
    TData data;
    data.AddData(bytes.data(), static_cast<int>(bytes.size()));
    TBXPData msg;
    msg.Set(data);
    return msg;
}

// The reply is one Data field whose fields fill it exactly.
void CheckReply(TBXPData& reply) {
    const TData all = reply.Get();
    const int size = all.GetLength();
    FUZZ_CHECK(size >= 3 && static_cast<unsigned char>(all[0]) == 81);
    FUZZ_CHECK(size - 3 < 65536);
    FUZZ_CHECK((static_cast<unsigned char>(all[1]) | (static_cast<unsigned char>(all[2]) << 8)) == size - 3);
    int pos = 3;
    while (pos < size) {
        FUZZ_CHECK(size - pos >= 3);
        const int len = static_cast<unsigned char>(all[pos + 1]) | (static_cast<unsigned char>(all[pos + 2]) << 8);
        pos += 3 + len;
    }
    FUZZ_CHECK(pos == size);
}

std::string ReadFile(const wchar_t* path) {
    CFile f;
    if (!f.Open(path, CFile::modeRead)) return "<none>";
    std::string s(static_cast<size_t>(f.GetLength()), '\0');
    if (!s.empty()) s.resize(f.ReadAt(0, s.data(), static_cast<UINT>(s.size())));
    f.Abort();
    return s;
}

void Requests(FuzzedDataProvider& in) {
    TSocket socket(INVALID_SOCKET);
    TLocalBXPSession session(Server(), nullptr);
    while (in.remaining_bytes() > 0) {
        TBXPData msg = Message(in.ConsumeRandomLengthString(1024));
        session.BeforeMessage();
        const TLocalBXPSession::TOutcome out = session.HandleMessage(msg, socket);
        if (out.sendReply) CheckReply(session.Reply());
        FUZZ_CHECK(session.GetPacketSize() >= BXP_MIN_PACKET_SIZE && session.GetPacketSize() <= BXP_MAX_PACKET_SIZE);
    }
    StopSetupReloads();
}

// A name the flash disk takes: letters only.
std::string ProgramName(FuzzedDataProvider& in) {
    std::string name;
    for (char c : in.ConsumeRandomLengthString(8)) name += static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    return name.empty() ? std::string() : name + ".bas";
}

void WholeSetup(FuzzedDataProvider& in) {
    static const char kOld[] = "PRINT \"old\"";
    ReplaceBoardFile(L"\\Flash Disk\\keepold.bas", kOld, sizeof kOld - 1);
    // A payload built of parts, each part sometimes cut or left without its zero.
    std::string payload;
    const bool raw = in.ConsumeBool();
    if (raw) {
        payload = in.ConsumeRandomLengthString(2048);
    } else {
        payload = in.ConsumeRandomLengthString(256);
        payload.push_back('\0');
        const int programs = in.ConsumeIntegralInRange(0, 4);
        for (int i = 0; i < programs; ++i) {
            payload += ProgramName(in);
            payload.push_back('\0');
            payload += in.ConsumeRandomLengthString(128);
            payload.push_back('\0');
        }
        payload.push_back('\0');
    }
    std::string setupText;
    std::vector<TSetupProgram> parsed;
    const bool whole = ParseSetupPayload(payload, setupText, parsed);

    TSetupTransfer transfer;
    TBXPData reply;
    const std::string header = BuildSetupHeader(SETUP_TAG_ALL, static_cast<int>(payload.size()) + 1);
    transfer.OnTagInfo(reply, header.data(), static_cast<int>(header.size()));
    size_t pos = 0;
    unsigned char block = 1;
    bool refused = false;
    do {
        const size_t n = std::min(payload.size() - pos, static_cast<size_t>(in.ConsumeIntegralInRange(1, 900)));
        std::string data(1, static_cast<char>(block++));
        if (block == 2) data.push_back('\0');
        data += payload.substr(pos, n);
        pos += n;
        reply.Clear();
        refused = transfer.OnTagData(reply, data.data(), static_cast<int>(data.size())) == TSetupTransfer::eEnded;
    } while (!refused && pos < payload.size());
    FUZZ_CHECK(!refused);
    reply.Clear();
    const TSetupTransfer::EResult end = transfer.OnTagEnd(reply);
    StopSetupReloads();
    const bool accepted = end == TSetupTransfer::eReplaced;
    // What is no whole setup is refused (an empty payload as nothing received); a whole one may
    // still be refused when a program's name is no file the disk takes.
    if (!whole || payload.empty()) FUZZ_CHECK(!accepted);
    if (!accepted) FUZZ_CHECK(ReadFile(L"\\Flash Disk\\keepold.bas") == kOld);
    if (accepted) {
        // A program named twice ends with its later text; the disk's names know no case, so
        // names that differ only in case are one file.
        std::map<std::wstring, std::pair<std::wstring, std::string>> last;
        for (const TSetupProgram& p : parsed) {
            // A name that begins with a backslash is the program's whole path.
            const std::wstring name = AnsiToWide(p.name);
            const std::wstring path = name[0] == L'\\' ? name : L"\\Flash Disk\\" + name;
            CString key(path.c_str());
            key.MakeUpper();
            last[key.GetString()] = {path, p.text};
        }
        for (const auto& [key, file] : last) FUZZ_CHECK(ReadFile(file.first.c_str()) == file.second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        Requests(in);
    else
        WholeSetup(in);
    return 0;
}
