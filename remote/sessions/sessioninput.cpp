// A session's input: the wait for the line, the connection's start, frames separated from typed
// text, the line editor with its history, and the hang-up on a lost line or an idle time-out.
#include <memory>

#include "base/users/users.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "remote/sessions/remotesession.h"
#include "remote/startup/identity.h"

namespace {

// ASCII control codes: a frame opens with DLE SOH and ends with DLE ETX plus two more bytes, and
// BS, ESC and CR drive the line editor.
constexpr unsigned char kDle = 16, kSoh = 1, kEtx = 3, kDc1 = 17, kAck = 6, kBs = 8, kEsc = 27, kCr = 13;
constexpr unsigned char kComData = 86, kComPacket = 88, kComStatus = 92;
// A partial frame that stays idle longer than this is given up and passed on as plain data.
constexpr DWORD kStaleFrameMs = 9999;
constexpr DWORD kEscapeWaitMs = 20;
const char kErase[] = "\b \b";
const char kLoginPrompt[] = "\r\nLogin user: ";

// Either users file name counts, and StartConnection uses the answer to choose between a login
// prompt and an open login.
bool UsersFileExists() {
    return GetFileAttributes(TUsers::FileName) != INVALID_FILE_ATTRIBUTES ||
           GetFileAttributes(TUsers::OldFileName) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool TRemoteSession::InputAvailable() { return InputPos < InputCount || (Port && Port->KeyPressed()); }

// Refills only when the buffer is drained. It reads every byte the port reports waiting, capped at
// INPUT_BUFFER, or asks for one byte when none are reported, so 5 waiting bytes come in with one
// Get. A failed or empty read returns false.
bool TRemoteSession::NextInputByte(unsigned char& c) {
    if (InputPos >= InputCount) {
        InputPos = InputCount = 0;
        if (!Port) return false;
        const int waiting = Port->NumberBytesInputBuffer();
        const int want = waiting > 0 ? (waiting < INPUT_BUFFER ? waiting : INPUT_BUFFER) : 1;
        const int got = Port->Get(InputBuffer, want);
        if (got <= 0) return false;
        InputCount = got;
    }
    c = InputBuffer[InputPos++];
    return true;
}

// There is no connection before a login or a login prompt, and with NoCarrierCheck set the carrier
// is not consulted.
bool TRemoteSession::IsConnected() {
    if (!LoggedIn && !LoginPending) return false;
    if (NoCarrierCheck) return true;
    return LinePresent();
}

void TRemoteSession::ForwardToCapture(unsigned char opcode, const void* data, int length) {
    if (CaptureCount == 0 || !CaptureForwarder) return;
    CaptureForwarder(*this, opcode, data, length);
}

// The queue is swapped out under StateLock so QueueMessage can add text meanwhile, and the writes
// hold PortWriteLock so they do not interleave with echoes.
void TRemoteSession::WritePendingMessages() {
    if (!MessagesPending) return;
    std::vector<CString> messages;
    {
        TCriticalLock state(StateLock);
        messages.swap(PendingMessages);
        MessagesPending = false;
    }
    TCriticalLock hold(PortWriteLock);
    for (const CString& m : messages) Write(m);
}

// A zero timeout turns the hang-up off. Example: with a timeout of 60000 and the last activity at
// tick 1000, it has expired from tick 61000 on.
bool TRemoteSession::IdleExpired() {
    return IdleTimeoutMs != 0 && GetTickCount() - LastActivityTick.load() >= IdleTimeoutMs;
}

// Step 3 of the input, once the line is there.
void TRemoteSession::StartConnection() {
    LastActivityTick = GetTickCount();
    InputLine.Empty();
    if (!DtrOff) Escape(5);
    if (HandshakeOff) Escape(3);
    // Dropping the input twice, a second apart, also discards text the modem sends after the first
    // drop, so that text is not taken as a login name.
    if (IsModem) {
        // The modem's connect message.
        DropInput();
        Sleep(1000);
        DropInput();
    }
    TCriticalLock hold(PortWriteLock);
    // AUTO with an empty password is tried first, and if that login fails the users-file check
    // below still runs.
    if (g_remoteOptions.AutoLogon && Login(L"AUTO", CString())) {
        RunLoginHook(L"AUTO", CString());
    } else if (UsersFileExists()) {
        TCriticalLock state(StateLock);
        PasswordPhase = false;
        Write(kLoginPrompt, static_cast<int>(sizeof kLoginPrompt - 1));
        IdleTimeoutMs = LOGIN_PROMPT_MS;
        LoginAttempts = 0;
        LoginPending = true;
    } else {
        Login(CString(), CString());
        ShowPrompt();
    }
}

// Returns PACKET_OK only for a complete frame in PacketMode, and PACKET_TIMEOUT for every other
// outcome.
int TRemoteSession::ReadFrame(TBXPPacket& frame) {
    TCriticalLock input(InputLock);
    if (!Port) return PACKET_TIMEOUT;
    // 1. The wait.
    while (!InputAvailable()) {
        ULONG events = 0;
        Port->WaitCommEvent(&events);
        if (events != 0) break;
        if (PassthruHold || IsStopping()) {
            if (PassthruHold) {
                input.Unlock();
                Sleep(100);
            }
            return PACKET_TIMEOUT;
        }
        WritePendingMessages();
        if (!IsRadio && (LoggedIn || LoginPending) && IdleExpired()) Reset(false);
        Port->SetCommMask(EVENT_MASK);
    }
    // 2. The modem lines.
    const DWORD status = ModemStatus();
    if (status != LastModemStatus) {
        LastModemStatus = status;
        ForwardToCapture(kComStatus, &status, 4);
    }
    // 3. The connection's start.
    if (!LoggedIn && !LoginPending) {
        // A packet port needs no login: it is logged in at level 1, with no idle time-out, no
        // carrier check and no prompt.
        if (IsPacketPort) {
            TCriticalLock state(StateLock);
            LoggedIn = true;
            UserLevel = 1;
            UserRights = 0;
            IdleTimeoutMs = 0;
            NoCarrierCheck = true;
            PromptOn = CommandInput = false;
        } else {
            PromptOn = CommandInput = true;
            const bool present = (status & CarrierMask) != 0;
            // A direct line that sends bytes without carrier is accepted, and its carrier is not
            // checked after that.
            if (!present && IsDirect && InputAvailable()) {
                NoCarrierCheck = true;
            } else if (!present) {
                // No call yet: what the line brings meanwhile (a modem's RING) is no input.
                unsigned char c = 0;
                while (InputAvailable() && NextInputByte(c)) ForwardToCapture(kComData, &c, 1);
                return PACKET_TIMEOUT;
            }
            ModemConnected = present && IsModem;
            StartConnection();
        }
    }
    // 4. A frame that never completed.
    if (!FrameBuffer.empty() && GetTickCount() - LastActivityTick.load() > kStaleFrameMs) {
        ForwardToCapture(kComData, FrameBuffer.data(), static_cast<int>(FrameBuffer.size()));
        FrameBuffer.clear();
    }
    // 5. An RS-485 bus is not written while it is read.
    std::unique_ptr<TCriticalLock> busHold;
    if (IsRS485 && InputAvailable()) busHold = std::make_unique<TCriticalLock>(PortWriteLock);
    // 6. The bytes.
    if (IsStopping()) return PACKET_TIMEOUT;
    // Taken once per call, so bytes that arrive before a connection go only to capture.
    const bool connected = IsConnected();
    unsigned char c = 0;
    while (InputAvailable() && NextInputByte(c)) {
        LastActivityTick = GetTickCount();
        int result = PACKET_TIMEOUT;
        if (!connected) {
            ForwardToCapture(kComData, &c, 1);
        } else if (!FrameBuffer.empty()) {
            if (CollectFrame(c, frame, result)) return result;
        } else if (PacketDetect && c == kDle) {
            FrameBuffer.assign(1, static_cast<char>(kDle));
            InputLine.Empty();
        } else {
            ForwardToCapture(kComData, &c, 1);
            if (!IsRadio) {
                if (LoggedIn && PacketDetect && c == kDc1) Write(reinterpret_cast<const char*>(&kAck), 1);
                if (CommandInput) {
                    TCriticalLock hold(PortWriteLock);
                    EditLine(c);
                }
            }
        }
        if (IsStopping()) return PACKET_TIMEOUT;
    }
    busHold.reset();
    // 7. A lost line or an idle time-out hangs up.
    if (!IsRadio) {
        const bool lost = !NoCarrierCheck && !LinePresent();
        if (lost || ((LoggedIn || LoginPending) && IdleExpired())) Reset(false);
    }
    return PACKET_TIMEOUT;
}

// One byte of a frame being collected; true when the read ends here with the status.
bool TRemoteSession::CollectFrame(unsigned char c, TBXPPacket& frame, int& status) {
    // The second byte decides: DLE SOH goes on as a frame, while DLE 'x' is passed to capture as
    // two data bytes.
    if (FrameBuffer.size() == 1) {
        FrameBuffer += static_cast<char>(c);
        if (c != kSoh) {
            // A DLE that starts no frame is plain data.
            ForwardToCapture(kComData, FrameBuffer.data(), static_cast<int>(FrameBuffer.size()));
            FrameBuffer.clear();
        }
        PrevByte = 0;
        FrameTail = 0;
        return false;
    }
    FrameBuffer += static_cast<char>(c);
    if (FrameBuffer.size() > static_cast<size_t>(MAX_FRAME)) {
        ForwardToCapture(kComData, FrameBuffer.data(), static_cast<int>(FrameBuffer.size()));
        FrameBuffer.clear();
        PrevByte = 0;
        FrameTail = 0;
        return false;
    }
    // At ETX FrameTail is 1. The next byte makes it 2, and the one after makes it 3, which
    // completes the frame.
    if (FrameTail > 0) {
        if (++FrameTail < 3) return false;
    } else {
        // In DLE DLE ETX the second DLE clears PrevByte, so that ETX stays data.
        if (PrevByte == kDle) {
            if (c == kEtx) {
                FrameTail = 1;
            } else if (c == kSoh) {
                FrameBuffer.assign("\x10\x01", 2);
            } else if (c == kDle) {
                c = 0;  // a doubled DLE starts no pair
            }
        }
        PrevByte = c;
        return false;
    }
    // Complete.
    std::string whole;
    whole.swap(FrameBuffer);
    FrameTail = 0;
    PrevByte = 0;
    // QueueMessage queues nothing more until a typed line clears this.
    PacketTraffic = true;
    ForwardToCapture(kComPacket, whole.data(), static_cast<int>(whole.size()));
    const TData bytes(whole.data(), static_cast<int>(whole.size()));
    if (PacketMode) {
        m_LastFrame = bytes;
        frame.Set(bytes);
        status = PACKET_OK;
        return true;
    }
    // Outside PacketMode the frame is only counted, as a total, as unreadable, or as addressed to
    // this station.
    Bump(LINK_STAT_TOTAL);
    TBXPPacket p;
    p.Set(bytes);
    CString destination, source;
    unsigned int flagSeq = 0;
    TBXPData data;
    if (!p.Read(destination, source, flagSeq, data))
        Bump(LINK_STAT_BAD);
    else if (TBXPPacket::IsMine(bytes, g_stationName))
        Bump(LINK_STAT_RX);
    status = PACKET_TIMEOUT;
    return true;
}

// History keeps the newest line at the front, and a cursor of -1 is the user's own line, kept in
// m_SavedLine. Up stops at the oldest entry, and down past the newest restores the user's own
// line. Example with 3 entries: four presses of up give cursors 0, 1, 2, 2.
void TRemoteSession::RecallHistory(bool up) {
    const int entries = static_cast<int>(History.size());
    bool restore = false;
    if (up) {
        if (entries == 0) return;
        if (HistoryCursor < 0) {
            m_SavedLine = InputLine;
            HistoryCursor = 0;
        } else if (HistoryCursor < entries - 1) {
            ++HistoryCursor;
        }
    } else if (HistoryCursor <= 0) {
        restore = true;
        HistoryCursor = -1;
    } else {
        --HistoryCursor;
    }
    if (restore) {
        InputLine = m_SavedLine;
    } else {
        auto it = History.begin();
        std::advance(it, HistoryCursor);
        InputLine = *it;
    }
    Write(InputLine);
}

void TRemoteSession::EditLine(unsigned char c) {
    const int length = InputLine.GetLength();
    if (c == kBs) {
        if (length > 0) {
            InputLine.Truncate(length - 1);
            Write(kErase, 3);
        }
    } else if (c == kEsc) {
        const CString typed = InputLine;
        for (int i = 0; i < length; ++i) Write(kErase, 3);
        InputLine.Empty();
        Sleep(kEscapeWaitMs);
        if (!LoggedIn) return;
        // The cursor keys: ESC [ A and ESC [ B. Bytes that are not one are left as input.
        unsigned char a = 0, b = 0;
        if (!InputAvailable() || !NextInputByte(a)) return;
        if (a != '[' || !InputAvailable() || !NextInputByte(b) || (b != 'A' && b != 'B')) {
            // Stepping back lets the bytes already taken be read again as typed input.
            --InputPos;
            if (a == '[' && b != 0) --InputPos;
            if (InputPos < 0) InputPos = 0;
            return;
        }
        // Going down from the user's own line restores what was typed, so it is saved here.
        if (HistoryCursor < 0) m_SavedLine = typed;
        InputLine = typed;
        RecallHistory(b == 'A');
    } else if (c == '!' && length == 0) {
        // A leading '!' is not stored. It starts machine mode, which stops the echo and keeps the
        // line out of the history.
        MachineMode = 1;
    } else if (c >= 32 && c <= 126) {
        if (length >= MAX_LINE) return;
        // Machine mode lasts one line: the first character after '!' sets it to 2, and the first
        // character of a later line typed without '!' sets it back to 0.
        if (MachineMode == 2 && length == 0) MachineMode = 0;
        InputLine.AppendChar(static_cast<wchar_t>(c));
        if (MachineMode != 0) {
            MachineMode = 2;
        } else {
            const char echo = !LoggedIn && PasswordPhase ? '*' : static_cast<char>(c);
            Write(&echo, 1);
        }
    } else if (c == kCr) {
        const CString line = InputLine;
        if (line.IsEmpty()) {
            MachineMode = 0;
        } else if (LoggedIn && MachineMode == 0 && (History.empty() || History.front() != line)) {
            History.push_front(line);
            if (static_cast<int>(History.size()) > HISTORY) History.pop_back();
        }
        HistoryCursor = -1;
        PacketTraffic = false;
        InputLine.Empty();
        ProcessLine(line);
    }
}
