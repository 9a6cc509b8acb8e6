// The shell's commands on the station's programs: the main program started and stopped, Remote
// ended, relaunched or its ports reconfigured, the station rebooted, and the pass-through that
// connects the terminal straight to another serial port.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/ports/serialport.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/serial/serial.h"
#include "remote/programs/bootlist.h"
#include "remote/programs/processes.h"
#include "remote/programs/selfupdate.h"
#include "remote/programs/supervision.h"
#include "remote/sessions/remotesession.h"
#include "remote/sessions/sessionpaths.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/identity.h"

namespace {

const char kEtx = '\x03';
// Each of the send and the receive of the stop-recording request may take this long.
constexpr DWORD kStopSdlMs = 60000;
// The modem status bits as GetCommModemStatus reports them.
constexpr DWORD kCts = 0x10, kDsr = 0x20, kRi = 0x40, kCd = 0x80;
// At most this many bytes move in each direction per round of the loop.
constexpr int kPassBlock = 128;
constexpr DWORD kPassPauseMs = 10;
// How long the /BREAK option holds the break condition.
constexpr DWORD kBreakMs = 500;

// A reconfiguration thread still at work: a second RESTART waits for it to end.
std::atomic<bool> g_reconfigurationRunning{false};

// Clears the flag only after ReconfigurePorts returns, which allows the next RESTART.
DWORD RestartThread(LPVOID) {
    ReconfigurePorts();
    g_reconfigurationRunning = false;
    return 0;
}

}  // namespace

bool TRemoteSession::ReconfigurationRunning() { return g_reconfigurationRunning; }

// Returns none for any word it does not handle, so DispatchCommand passes that word on to the
// interpreter.
TRemoteSession::TCommandEnd TRemoteSession::ProgramCommand(const CString& word, const CString& arguments) {
    if (word == L"startup") {
        if (IsProcessRunning(g_mainAppFile))
            Write(CString(L"Main app is already running.\r\n"));
        else
            Write(CString(RewriteBootList(CString(), true) ? L"Main app has been started.\r\n"
                                                            : L"Unable to start main app\r\n"));
        return TCommandEnd::line;
    }
    if (word == L"shutdown") {
        if (!IsProcessRunning(g_mainAppFile)) {
            Write(CString(L"Main app is not running\r\n"));
            return TCommandEnd::line;
        }
        // The main program is asked to shut itself down, and the command waits for its process to
        // end.
        ForwardCommand(nullptr, L"shutdown", arguments);
        if (!WaitProcessEnd(g_mainAppFile)) Write(CString(L"Failed to shutdown main app\r\n"));
        return TCommandEnd::line;
    }
    if (word == L"terminate") {
        // TERMINATE exists only after a batch "debug on" or with the Debug option. Otherwise it
        // falls through as an unknown word.
        if (!DebugCommands && !g_remoteOptions.Debug) return TCommandEnd::none;
        if (MachineMode != 0) Write(&kEtx, 1);
        EndProgram();
        return TCommandEnd::now;
    }
    if (word == L"oldupgrade") {
        // Only the flag is set here; EndLine sees it when the line ends and ends the program.
        g_relaunchFlash = true;
        return TCommandEnd::line;
    }
    if (word == L"restart") {
        // The text becomes Remote's arguments in the boot list: one that cannot stand there is
        // refused whole rather than cut.
        if (!RemoteArgumentsFit(arguments)) {
            Write(CString(L"Restart refused: options too long.\r\n"));
            return TCommandEnd::line;
        }
        bool idle = false;
        {
            std::lock_guard<std::mutex> hold(g_identityLock);
            // The check and the claim happen together under g_identityLock. exchange sets the
            // running flag in the same step it reads it, so two sessions cannot both start a
            // reconfiguration.
            if (g_pendingOptions.IsEmpty() && !g_reconfigurationRunning.exchange(true)) {
                g_pendingOptions = arguments;
                idle = true;
            }
        }
        if (!idle) {
            Write(CString(L"Restart already in progress.\r\n"));
            return TCommandEnd::line;
        }
        HANDLE thread = CreateThread(nullptr, 0, RestartThread, nullptr, 0, nullptr);
        if (thread) {
            // The thread runs on its own; its handle is not needed.
            CloseHandle(thread);
        } else {
            std::lock_guard<std::mutex> hold(g_identityLock);
            // When no thread could start, both claims are undone so a later RESTART is not
            // refused.
            g_pendingOptions.Empty();
            g_reconfigurationRunning = false;
        }
        return TCommandEnd::line;
    }
    if (word == L"default") {
        if (MachineMode != 0) Write(&kEtx, 1);
        g_relaunchBuiltIn = true;
        EndProgram();
        return TCommandEnd::now;
    }
    if (word == L"reboot") {
        Reboot();
        return TCommandEnd::now;
    }
    if (word == L"passthru") {
        Passthru(arguments);
        return TCommandEnd::line;
    }
    return TCommandEnd::none;
}

// Asks the main program to stop recording and reboots whether or not it agrees; a link that cannot
// be acquired counts as not stopped.
void TRemoteSession::Reboot() {
    bool stopped = false;
    if (MainLink.Acquire()) {
        TBXPData request;
        request.Write(TProtoOpcode::StopSDL);
        request.Write(static_cast<unsigned char>(1));
        TBXPData reply;
        if (MainLink.Send(request, kStopSdlMs) && MainLink.Receive(reply, kStopSdlMs)) {
            TProtoOpcode op = TProtoOpcode::Ack;
            int length = 0;
            stopped = reply.Read(op, length) && op == TProtoOpcode::Ack;
        }
    }
    Write(CString(stopped ? L"Recording stopped. Rebooting.\r\n" : L"Unable to stop recording. Rebooting.\r\n"));
    MainLink.Release();
    MainLink.Close(false);
    if (MachineMode != 0) Write(&kEtx, 1);
    // The message and end byte must leave the port before the station restarts.
    if (Port) Port->WaitForTxEmpty();
    RebootStation();
}

void TRemoteSession::Passthru(CString arguments) {
    // The options are taken out of the text before the port settings are parsed.
    const bool hw = RemoveOption(arguments, L"/HW");
    const bool echo = RemoveOption(arguments, L"/ECHO");
    const bool sendBreak = RemoveOption(arguments, L"/BREAK");
    const bool control = RemoveOption(arguments, L"/CONTROL");
    arguments.Trim(L' ');
    int number = 0, dataBits = 8, parity = 0, stopBits = 0;
    CString device;
    DWORD baud = 115200;
    if (!ParseSerialSettings(arguments, number, device, baud, dataBits, parity, stopBits)) {
        Write(CString(L"Port not specifed.\r\n"));
        return;
    }
    // The target: the port of the session in that slot, borrowed, or a port of its own.
    TSessionRef borrowed;
    std::unique_ptr<CSerialPort> own;
    CGenericPort* target = nullptr;
    bool handshake = hw;
    // The slot is read and the borrowed session claimed while the table is held.
    g_Sessions.HoldTable();
    if (number >= 1 && number < TSessionTable::SLOTS) borrowed = g_Sessions.Get(number);
    // The session's own slot is never borrowed.
    if (borrowed.get() == this) borrowed.reset();
    if (borrowed && borrowed->Port) {
        {
            // The other session is told it is held and its port event mask is cleared. Its input
            // and write locks are then held for the whole passthrough and released in reverse
            // order at the end.
            TCriticalLock state(borrowed->StateLock);
            borrowed->PassthruHold = true;
            borrowed->Port->SetCommMask(0);
        }
        borrowed->InputLock.Lock();
        borrowed->PortWriteLock.Lock();
        // On a borrowed port the handshake follows that session's NoLineControl, not /HW.
        handshake = borrowed->NoLineControl;
        target = borrowed->Port.get();
    } else {
        borrowed.reset();
    }
    g_Sessions.ReleaseTable();
    if (!target) {
        own = std::make_unique<CSerialPort>(device.GetString());
        own->SetConfiguration(baud, static_cast<unsigned char>(dataBits), static_cast<unsigned char>(parity),
                              static_cast<unsigned char>(stopBits), hw ? 1 : 0);
        // If the port cannot be opened, the session's own lines are set back before returning.
        if (!own->OpenComm()) {
            Write(CString(L"Port could not be opened.\r\n"));
            RestoreSessionLines();
            return;
        }
        target = own.get();
    }
    Write(CString(L"Passthru operation has begun (press ESC ESC ESC to abort)\r\n"));
    if (!handshake) target->EscapeCommFunction(SETRTS);
    if (sendBreak) {
        target->SetCommBreak();
        Sleep(kBreakMs);
        target->ClearCommBreak();
    }
    // haveS and haveT force the first round to copy the line states in both directions.
    bool haveS = false, haveT = false, logout = false;
    ULONG lastS = 0, lastT = 0;
    int escapes = 0;
    unsigned char buffer[kPassBlock];
    while (!IsStopping() && escapes < 3) {
        ULONG s = 0;
        Port->GetCommModemStatus(&s);
        // Lost carrier ends the passthrough and later the session, unless /CONTROL or
        // NoCarrierCheck is in force.
        if (!control && !NoCarrierCheck && !(s & CarrierMask)) {
            logout = true;
            break;
        }
        // The terminal's DSR drives the target's DTR, and its CTS drives the target's RTS unless
        // the target uses hardware handshake. Lines are written only when the status changes.
        if (!haveS || s != lastS) {
            target->EscapeCommFunction((s & kDsr) ? SETDTR : CLRDTR);
            if (!handshake) target->EscapeCommFunction((s & kCts) ? SETRTS : CLRRTS);
            lastS = s;
            haveS = true;
        }
        ULONG t = 0;
        target->GetCommModemStatus(&t);
        if (!haveT || t != lastT) {
            // The target's lines are copied back, except DTR on a modem or a session that keeps
            // DTR fixed, and RTS on a session without line control.
            if (!DtrOn && !DtrOff && !IsModem) Port->EscapeCommFunction((t & kDsr) ? SETDTR : CLRDTR);
            if (!NoLineControl) Port->EscapeCommFunction((t & kCts) ? SETRTS : CLRRTS);
            lastT = t;
            haveT = true;
        }
        int n = 0;
        // Input the session has already buffered is passed on before the port is read again.
        if (InputCount > InputPos) {
            while (n < kPassBlock && InputPos < InputCount) buffer[n++] = InputBuffer[InputPos++];
        } else if (Port->NumberBytesInputBuffer() > 0) {
            n = Port->Get(buffer, kPassBlock);
        }
        if (n > 0) {
            LastActivityTick = GetTickCount();
            // With handshake and the target's CTS low, the block is not sent and a marker is shown
            // in its place.
            if (handshake && !(t & kCts))
                Write("[CTS LOW]", 9);
            else
                target->Put(buffer, n);
            if (echo) Write(reinterpret_cast<const char*>(buffer), n);
            // Escapes count only when a read brings exactly one byte, and the ESC bytes still go
            // to the target. Any other single byte resets the count. ESC ESC followed by "?"
            // prints the target's line states and keeps the count at two.
            if (n == 1) {
                if (escapes == 2 && buffer[0] == '?') {
                    ULONG now = 0;
                    target->GetCommModemStatus(&now);
                    auto level = [now](ULONG bit) { return (now & bit) ? 'H' : 'L'; };
                    char text[64];
                    const int len = std::snprintf(text, sizeof text, "[CTS:%c, DSR:%c, CD:%c, RI:%c]\r\n",
                                                  level(kCts), level(kDsr), level(kCd), level(kRi));
                    Write(text, len);
                } else if (buffer[0] == 27) {
                    ++escapes;
                } else {
                    escapes = 0;
                }
            }
        }
        if (target->NumberBytesInputBuffer() > 0) {
            const int m = target->Get(buffer, kPassBlock);
            if (m > 0) Write(reinterpret_cast<const char*>(buffer), m);
        }
        Sleep(kPassPauseMs);
        // Zero turns the idle limit off. DWORD subtraction keeps the elapsed time right across a
        // wrap of the tick count.
        const DWORD idle = IdleTimeoutMs;
        if (idle != 0 && GetTickCount() - LastActivityTick >= idle) {
            logout = true;
            break;
        }
    }
    // The target's lines are dropped. Then either the port of its own is closed, or the borrowed
    // session gets back its mask and locks under the table hold.
    target->EscapeCommFunction(CLRDTR);
    if (!handshake) target->EscapeCommFunction(CLRRTS);
    if (own) {
        own->CloseComm();
        own.reset();
    } else {
        g_Sessions.HoldTable();
        borrowed->PassthruHold = false;
        borrowed->Port->SetCommMask(EVENT_MASK);
        borrowed->PortWriteLock.Unlock();
        borrowed->InputLock.Unlock();
        g_Sessions.ReleaseTable();
    }
    RestoreSessionLines();
    // The reset comes only after lost carrier or the idle limit; leaving with ESC ESC ESC keeps
    // the session.
    if (logout) ResetUnlocked(false);
}

void TRemoteSession::RestoreSessionLines() {
    if (!Port) return;
    // A modem or direct session raises RTS again unless it has no line control.
    if ((IsModem || IsDirect) && !NoLineControl) Port->EscapeCommFunction(SETRTS);
    // A COM session's DTR is left as its start set it: raised unless the session keeps it low.
    if (IsDirect && !DtrOff) Port->EscapeCommFunction(SETDTR);
}
