// A session's input from any bytes: frames, typed text, escape sequences and DLE bytes mixed,
// fed in pieces to the frame reader; and the serial settings text of the shell's pass-through.
// The first byte picks the kind and the state (logged in, packet mode, DSR); then a settings
// text; the rest is the line's input. Whatever comes: the typed line stays within 1,024
// characters, the history within ten lines, a frame being collected within 20,480 bytes, and
// every frame handed on starts with DLE SOH.
// fuzz-links: RemoteCore
#include <thread>

#include "base/users/users.h"
#include "fuzzsupport.h"
#include "platform/files/files.h"
#include "platform/kernel/vclock.h"
#include "remote/sessions/remotesession.h"
#include "remote/tests/sessiontest.h"

namespace {

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    // The escape key's pause and the hang-up's pauses pass on a clock that always runs.
    fuzz::RunVirtualClock();
    // A users file: no login runs by itself, so nothing is sent to a main program.
    CString line(L"op|pw|0|1|0");
    UsersFileEncode(line);
    const std::string bytes = line.ToAnsi() + "\r\n";
    CFile f(TUsers::FileName, CFile::modeCreate | CFile::modeWrite);
    f.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    f.Close();
    TRemoteSession::LineHandler = [](TRemoteSession&, const CString& l) { FUZZ_CHECK(l.GetLength() <= 1024); };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    FuzzedDataProvider in(data, size);
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    static const wchar_t* const kinds[] = {L"COM", L"BXP", L"RADIO", L"RS", L"MODEM", L"COM"};
    const std::wstring settings = fuzz::Text(in.ConsumeRandomLengthString(40));
    int port = 0, dataBits = 0, parity = 0, stopBits = 0;
    CString name;
    DWORD baud = 0;
    if (ParseSerialSettings(settings.c_str(), port, name, baud, dataBits, parity, stopBits)) {
        FUZZ_CHECK(parity >= 0 && parity <= 4);
        FUZZ_CHECK(stopBits >= 0 && stopBits <= 2);
        FUZZ_CHECK(name.GetLength() >= 2 && name[name.GetLength() - 1] == L':');
    }
    sessiontest::TMemorySession t(kinds[mode % 6], 9600);
    TRemoteSession& s = *t.Session;
    t.Port->Status = (mode & 0x40) ? 0xB0 : 0;
    if (mode & 0x80) {
        s.LoggedIn = true;
        s.NoCarrierCheck = true;
    }
    s.PacketMode = (mode & 0x20) == 0;
    while (in.remaining_bytes() > 0) {
        const std::string piece = in.ConsumeRandomLengthString(300);
        t.Port->Type(piece);
        TBXPPacket frame;
        for (int i = 0; i < 4 && s.InputAvailable(); ++i) {
            if (s.ReadFrame(frame) == PACKET_OK) {
                const TData f = frame.Get();
                FUZZ_CHECK(f.GetLength() >= 2 && f()[0] == 0x10 && f()[1] == 0x01);
            }
        }
        FUZZ_CHECK(s.InputLine.GetLength() <= TRemoteSession::MAX_LINE);
        FUZZ_CHECK(s.History.size() <= static_cast<size_t>(TRemoteSession::HISTORY));
        FUZZ_CHECK(s.FrameBuffer.size() <= static_cast<size_t>(TRemoteSession::MAX_FRAME) + 1);
    }
    s.LoggedIn = s.LoginPending = false;  // no hang-up at the end
    return 0;
}
