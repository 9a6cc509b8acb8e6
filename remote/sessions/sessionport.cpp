// A session's port by kind: opening it (line settings, UART mode, time-outs, retries, the line
// control of the kind, the terminal banner and the modem's answer set-up), closing it, writing a
// frame with the line keyed around it, the hang-up, the login hook, and the serial settings
// parser of the shell's pass-through.
#include <string>
#include <vector>

#include "base/ports/serialport.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/text/errors.h"
#include "platform/text/format.h"
#include "remote/sessions/remotesession.h"
#include "remote/sessions/sessionmessages.h"
#include "remote/startup/debugout.h"
#include "remote/startup/identity.h"

namespace {

// The codes Escape passes to EscapeCommFunction, the same values as Win32's SETRTS, CLRRTS, SETDTR
// and CLRDTR.
constexpr DWORD kSetRts = 3, kClrRts = 4, kSetDtr = 5, kClrDtr = 6;
// OpenPort reports only every 32nd failed open; with its wait of up to one second between
// attempts, that is about one message every 32 seconds.
constexpr int kFailuresPerMessage = 32;
// The pause after each modem command, before the modem's reply is dropped with DropInput.
constexpr DWORD kModemPauseMs = 250;
// Sent only to a voice modem, and only when neither the port's board file nor com.ini could be
// read; the size minus one leaves out the terminating zero.
const char kVoiceModemString[] = "ATS0=1 S38=1 E0V0Q1&D2&C1&W0\r";
const wchar_t kBannerNotice[] = L"- authorised users only";

// The whole of a small board file; false when it does not open. A read error ends it early.
bool ReadBoardFile(const CString& path, std::string& bytes) {
    CFile file;
    // Deny-none sharing lets the file be read while it is open elsewhere; binary mode keeps the
    // carriage returns that SetUpModemAnswer treats as command ends.
    if (!file.Open(path.GetString(), CFile::modeRead | CFile::shareDenyNone | CFile::typeBinary)) return false;
    try {
        char buf[512];
        for (;;) {
            const UINT n = file.Read(buf, sizeof buf);
            if (n == 0) break;
            bytes.append(buf, n);
        }
    } catch (const CFileException&) {
    }
    // Abort closes without throwing, so nothing escapes after a read error; true still comes back,
    // with the bytes read before the error.
    file.Abort();
    return true;
}

}  // namespace

void TRemoteSession::Escape(DWORD function) {
    if (Port) Port->EscapeCommFunction(function);
}

DWORD TRemoteSession::ModemStatus() {
    ULONG status = 0;
    // With no port the status stays 0, so LinePresent reports no carrier.
    if (Port) Port->GetCommModemStatus(&status);
    return status;
}

bool TRemoteSession::LinePresent() { return (ModemStatus() & CarrierMask) != 0; }

// Both the session's buffered-input counters and the driver's receive queue are emptied, so modem
// replies during set-up never reach the parser.
void TRemoteSession::DropInput() {
    InputCount = InputPos = 0;
    if (Port) Port->FlushInput();
}

bool TRemoteSession::OpenPort() {
    // Both flags stay false until their step succeeds; PortReady is set only at step 7, after the
    // line control and the banner.
    PortReady = false;
    PortOpen = false;
    // What an earlier opening left unserved is not for this one.
    while (Inbox.Queue.Take()) {
    }
    AddListener(&Inbox);
    // A stop that came before this thread got here has already taken the inbox out: it stays
    // out, or the receive loop would wait for ever for its last listener to go.
    if (TPacketLink::IsStopping()) RemoveListener(&Inbox);
    // Null for a port that is not a CSerialPort; every serial-only step (power, line settings,
    // UART mode, time-outs) is then skipped.
    auto* serial = dynamic_cast<CSerialPort*>(Port.get());
    // 1. COM1 is powered up while it opens.
    if (PortNumber == 1 && serial) {
        serial->SetPower(SERIAL_POWER_ON);
        Sleep(1);
    }
    {
        // The login and mode fields are reset together under StateLock, so other threads never see
        // a mix of old and new values.
        TCriticalLock state(StateLock);
        FrameBuffer.clear();
        IdleTimeoutMs = 0;
        // 2. A packet port starts logged in.
        LoggedIn = IsPacketPort;
        UserLevel = IsPacketPort ? 1 : 0;
        PromptOn = CommandInput = !IsPacketPort;
        NoCarrierCheck = IsPacketPort;
        PacketDetect = PacketMode = true;
        UserRights = 0;
    }
    // 3. Handshake.
    if ((IsRadio || IsRS485 || IsPacketPort || HandshakeOff) && !HandshakeOn) {
        NoLineControl = false;
        if (serial) serial->SetConfiguration(BaudRate, 8, NOPARITY, ONESTOPBIT, 0);
    } else {
        NoLineControl = true;
    }
    // 4. UART mode and time-outs.
    if (serial) {
        // Draining the transmitter first keeps the last bytes of an earlier opening from being cut
        // by the mode change.
        if (serial->IsOpen()) serial->WaitForTxEmpty();
        serial->SetUartMode(IsRS485 ? 4 : 1);
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = 50;
        t.ReadTotalTimeoutMultiplier = 3;
        t.ReadTotalTimeoutConstant = 500;
        // Below 4800 baud the time allowed per written character grows as the line slows: at 1200
        // baud it is 10000/1200+1 = 9 ms, at 2400 baud 5 ms. From 4800 baud up, and for a baud
        // rate of 0, which would otherwise divide by zero, it is 3 ms.
        t.WriteTotalTimeoutMultiplier = BaudRate < 4800 && BaudRate > 0 ? 10000 / BaudRate + 1 : 3;
        t.WriteTotalTimeoutConstant = 5000;
        serial->SetTimeouts(t);
    }
    // 5. Open, retrying every second until the session stops.
    int failures = 0;
    while (!Port->OpenComm()) {
        const DWORD error = GetLastError();
        if (++failures % kFailuresPerMessage == 0) {
            const CString text(WFormat(L"Error! Remote cannot open port %s (ERR=%d)\r\n", PortName, error).c_str());
            RemoteDebug(L"%s", text.GetString());
            PostToSessions(8, text);
        }
        // Either stop handle ends the retries at once; when neither is signalled, the same wait is
        // the one-second pause between attempts.
        HANDLE stops[] = {StopEvent(), StopEventHandle.get()};
        if (IsStopping() || WaitForMultipleObjects(2, stops, FALSE, 1000) != WAIT_TIMEOUT) {
            // COM1 goes back to standby on this early return as well as after a successful open.
            if (PortNumber == 1 && serial) serial->SetPower(SERIAL_POWER_STANDBY);
            return false;
        }
    }
    // 6. Line control by kind.
    PortOpen = true;
    // A modem gets DTR, and RTS when handshake is off, a second before its answer set-up; a voice
    // modem then drops both lines again.
    if (IsModem) {
        Escape(kSetDtr);
        if (HandshakeOff) Escape(kSetRts);
        Sleep(1000);
        SetUpModemAnswer();
        if (IsVoice) {
            Sleep(100);
            Escape(kClrDtr);
            if (HandshakeOff) Escape(kClrRts);
        }
    } else if (IsRS485) {
        // RS-485 idles with RTS low and DTR high, the same state ReleaseLine restores after every
        // frame.
        Escape(kClrRts);
        Escape(kSetDtr);
    } else if (IsPacketPort) {
        if (!HandshakeOn) Escape(kClrRts);
        Escape(DtrOn ? kSetDtr : kClrDtr);
    } else {
        // A direct line sends its banner with DTR high unless DtrOff is set, then moves DTR to its
        // configured idle state once the banner has gone.
        Escape(DtrOff ? kClrDtr : kSetDtr);
        if (HandshakeOff) Escape(kSetRts);
        if (serial) Sleep(100);
        Write(CString(WFormat(L"\r\nRemote Graphic Terminal Server v%s %s\r\n[%s%d]\r", g_remoteVersion,
                              kBannerNotice, PortName, BaudRate)
                          .c_str()));
        // The line states change only after the banner has left the port.
        Port->WaitForTxEmpty(L'\n');
        Escape(DtrOn ? kSetDtr : kClrDtr);
        if (HandshakeOff) Escape(kClrRts);
    }
    // 7.
    PortReady = true;
    Port->SetCommMask(EVENT_MASK);
    if (PortNumber == 1 && serial) serial->SetPower(SERIAL_POWER_STANDBY);
    return true;
}

// Puts the line into its transmit state before a frame; WriteFrame calls it under PortWriteLock,
// and ReleaseLine undoes it afterwards.
void TRemoteSession::KeyLine() {
    if (IsRadio) {
        // The channel is busy while the carrier is on.
        while (!IsStopping() && (ModemStatus() & CarrierMask)) Sleep(10);
        Escape(kSetDtr);
        if (!HandshakeOn) Escape(kSetRts);
        Sleep(KeyDelayMs);
    } else if (IsRS485) {
        Escape(kClrDtr);
        Escape(kSetRts);
    } else if (IsPacketPort || (IsDirect && !LoggedIn)) {
        // DtrOn and DtrOff fix DTR, so DTR is raised here only when neither is set. At 9600 baud
        // or less the code then waits up to 10 × 10 ms for carrier, ending early as soon as
        // carrier appears.
        if (!DtrOn && !DtrOff) Escape(kSetDtr);
        if (!HandshakeOn) Escape(kSetRts);
        if (BaudRate <= 9600)
            for (int i = 0; i < 10 && !IsStopping() && !(ModemStatus() & CarrierMask); ++i) Sleep(10);
    }
}

void TRemoteSession::ReleaseLine() {
    if (IsRadio) {
        Escape(kClrDtr);
        if (!HandshakeOn) Escape(kClrRts);
    } else if (IsRS485) {
        Escape(kClrRts);
        Escape(kSetDtr);
    } else if (IsPacketPort) {
        if (!DtrOn && !DtrOff) Escape(kClrDtr);
        if (!HandshakeOn) Escape(kClrRts);
    }
}

// Rewrites a SetClock request whose first field is empty so that it carries the current UTC time.
// Any other frame, and any frame that cannot be parsed or rebuilt, stays as it is, and false is
// returned.
bool TRemoteSession::FillClock(TBXPPacket& frame) {
    const TData bytes = frame.Get();
    if (bytes.GetLength() < 18) return false;
    CString destination, source;
    unsigned int flagSeq = 0;
    TBXPData data;
    if (!frame.Read(destination, source, flagSeq, data)) return false;
    if (data.GetFirstOpcode() != TProtoOpcode::SetClock || data.GetFirstLen() != 0) return false;
    SYSTEMTIME now{};
    GetSystemTime(&now);
    TBXPData filled;
    filled.Write(TProtoOpcode::SetClock);
    // The year travels as its offset from 1900 in one byte, so only offsets up to 255 fit.
    filled.Write(static_cast<unsigned char>(now.wYear - 1900));
    filled.Write(static_cast<unsigned char>(now.wMonth));
    filled.Write(static_cast<unsigned char>(now.wDay));
    filled.Write(static_cast<unsigned char>(now.wHour));
    filled.Write(static_cast<unsigned char>(now.wMinute));
    filled.Write(static_cast<unsigned char>(now.wSecond));
    // The fields after the empty one go on unchanged.
    const TData all = data.Get();
    constexpr int kFieldHeader = 3;
    // The empty first field takes the first kFieldHeader bytes of the data; everything after them
    // is copied behind the new time.
    if (all.GetLength() > kFieldHeader) filled.Write(all(kFieldHeader), all.GetLength() - kFieldHeader);
    TBXPPacket replaced;
    if (!replaced.Write(destination, source, flagSeq, filled)) return false;
    // The frame is replaced only when the rebuilt packet was written successfully.
    frame = replaced;
    return true;
}

int TRemoteSession::WriteFrame(TBXPPacket& frame) {
    // No line is keyed when packet detection is off or there is no port. A non-radio port that
    // checks carrier and has none also gets PACKET_ABORT; a failed Put gives PACKET_TIMEOUT.
    if (!PacketDetect || !Port) return PACKET_ABORT;
    if (!IsRadio && !NoCarrierCheck && !LinePresent()) return PACKET_ABORT;
    // PortWriteLock keeps one frame's keying, write and release from interleaving with another
    // writer.
    TCriticalLock hold(PortWriteLock);
    KeyLine();
    LastActivityTick = GetTickCount();
    // The time is filled in after keying, so a radio's wait for a free channel does not leave it
    // stale.
    FillClock(frame);
    const TData bytes = frame.Get();
    const bool written = Port->Put(bytes(), bytes.GetLength());
    // The key is released only once the frame has left the port: a write returns while the
    // last characters are still on their way.
    if (IsRadio || IsPacketPort) Port->WaitForTxEmpty();
    ReleaseLine();
    LastActivityTick = GetTickCount();
    return written ? PACKET_OK : PACKET_TIMEOUT;
}

void TRemoteSession::HangUp() {
    if (!Port) return;
    // Pending output drains first; DTR then falls unless DtrOn keeps it high. A data modem gets
    // DTR back after a second, while a voice modem stays dropped.
    Port->WaitForTxEmpty();
    Escape(DtrOn ? kSetDtr : kClrDtr);
    if (HandshakeOff) Escape(kClrRts);
    if (IsModem && !IsVoice) {
        Sleep(1000);
        Escape(kSetDtr);
        if (HandshakeOff) Escape(kSetRts);
    }
}

// The caller holds PortWriteLock: it is released for the round trip to the main program and taken
// back before returning. Anything but an Ack, or a failed open, send or receive (which also closes
// the link), resets the session.
void TRemoteSession::RunLoginHook(const CString& text1, const CString& text2) {
    PromptOn = false;
    TBXPData request;
    request.Write(TProtoOpcode::ComRunHook);
    request.Write(text1.GetString());
    request.Write(text2.GetString());
    request.Write(PortName.GetString());
    bool allowed = false;
    // The port stays free for others while the main program decides.
    PortWriteLock.Unlock();
    {
        TMainLinkHold hold(&MainLink);
        TBXPData reply;
        if (hold.Open() && MainLink.Send(request, NOTICE_MS) && MainLink.Receive(reply, NOTICE_MS))
            allowed = reply.GetFirstOpcode() == TProtoOpcode::Ack;
        else
            MainLink.Close(false);
    }
    PortWriteLock.Lock();
    if (!allowed) Reset(false);
}

void TRemoteSession::SetUpModemAnswer() {
    // A voice modem gets 3 s before the first command.
    if (IsVoice) Sleep(3000);
    TCriticalLock hold(PortWriteLock);
    auto send = [this](const char* bytes, int n) { Write(bytes, n); };
    // The same command goes twice; the first copy is led by a carriage return that ends any
    // partial line already sent.
    send("\rATS0=1\r", 8);
    Sleep(kModemPauseMs);
    send("ATS0=1\r", 7);
    Sleep(kModemPauseMs);
    DropInput();
    std::string file;
    // The file name is the port name without its last character: a port named COM2: reads \flash
    // disk\sCOM2.ini, and com.ini serves every port as the fallback.
    const CString portFile = L"\\flash disk\\s" + PortName.Left(PortName.GetLength() - 1) + L".ini";
    if (ReadBoardFile(portFile, file) || ReadBoardFile(L"\\flash disk\\com.ini", file)) {
        // Line feeds are dropped. After each carriage return the output drains, the modem gets its
        // pause, and its reply is discarded.
        for (char c : file) {
            if (c == '\n') continue;
            send(&c, 1);
            if (c == '\r') {
                Port->WaitForTxEmpty();
                Sleep(kModemPauseMs);
                DropInput();
            }
        }
    } else if (IsVoice) {
        send(kVoiceModemString, static_cast<int>(sizeof kVoiceModemString - 1));
    }
    Sleep(kModemPauseMs);
    DropInput();
}

// Text such as COM2:9600,E,7,1 is upper-cased and split at each colon and comma, giving port 2,
// name COM2:, 9600 baud, parity 2, 7 data bits and stop bits 0. Parity and stop bits follow the
// Win32 NOPARITY..SPACEPARITY and ONESTOPBIT/ONE5STOPBITS/TWOSTOPBITS numbering.
bool ParseSerialSettings(const CString& text, int& portNumber, CString& portName, DWORD& baud, int& dataBits,
                         int& parity, int& stopBits) {
    CString upper = text;
    upper.MakeUpper();
    std::vector<std::wstring> parts;
    std::wstring part;
    for (wchar_t c : upper.str()) {
        if (c == L':' || c == L',') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    // An empty first part (empty text, or text starting with a colon or comma) is rejected; the
    // function never fails otherwise.
    if (parts[0].empty()) return false;
    auto number = [](const std::wstring& s, long fallback) {
        if (s.empty()) return fallback;
        wchar_t* end = nullptr;
        const long v = std::wcstol(s.c_str(), &end, 10);
        return end == s.c_str() ? fallback : v;
    };
    // The characters after the first three are read as the port number; three characters or fewer,
    // or no digits there, give 0.
    portNumber = parts[0].size() > 3 ? static_cast<int>(number(parts[0].substr(3), 0)) : 0;
    portName = CString((parts[0] + L":").c_str());
    // Missing or non-numeric fields fall back to 115200 baud, no parity, 8 data bits and one stop
    // bit.
    baud = static_cast<DWORD>(number(parts.size() > 1 ? parts[1] : std::wstring(), 115200));
    parity = 0;
    if (parts.size() > 2 && !parts[2].empty()) {
        switch (parts[2][0]) {
        case L'E': parity = 2; break;
        case L'O': parity = 1; break;
        case L'M': parity = 3; break;
        case L'S': parity = 4; break;
        default: parity = 0;
        }
    }
    dataBits = static_cast<int>(number(parts.size() > 3 ? parts[3] : std::wstring(), 8));
    const std::wstring stop = parts.size() > 4 ? parts[4] : std::wstring();
    // Only text starting with "1." means 1.5 stop bits, and only "2" means two; "1", like anything
    // else, gives one stop bit.
    stopBits = stop.rfind(L"1.", 0) == 0 ? 1 : stop == L"2" ? 2 : 0;
    return true;
}
