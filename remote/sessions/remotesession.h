// TRemoteSession: one port that Remote serves, a serial line of a port specification (or the
// default COM1) or one telnet connection. It owns its port, runs the packet link over it, and
// carries the login state, the line editor and a loopback link to the main program.
//
// Its input (ReadFrame) waits for the line, starts a connection (login prompt, automatic logon,
// a packet port logged in from the start), separates station-protocol frames from typed text,
// edits the text into command lines with a history of ten, and hangs up on a lost line or an
// idle time-out. Its output (WriteFrame) keys the line by kind around each frame.
#pragma once
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "base/net/socket.h"
#include "base/ports/genericport.h"
#include "base/services/locks.h"
#include <string>
#include "platform/kernel/handles.h"
#include "platform/text/strings.h"
#include "remote/link/packetlink.h"
#include "remote/service/mainlink.h"
#include "remote/startup/portspecification.h"

class TRemoteSession;
class SUPERIO;
class YMODEM;

// Where a finished command line goes until the shell takes it over.
using TLineHandler = std::function<void(TRemoteSession&, const CString&)>;
// Copies of a captured port's traffic to the service connections that captured it (86 ComData,
// 88 ComPacket, 92 ComStatus).
using TCaptureForwarder = std::function<void(TRemoteSession&, unsigned char, const void*, int)>;

class TRemoteSession : public TPacketLink {
public:
    static constexpr int INPUT_BUFFER = 256;
    static constexpr int MAX_LINE = 1024;
    static constexpr int HISTORY = 10;
    static constexpr int MAX_FRAME = 20479;      // longer frames are dropped
    static constexpr DWORD EVENT_MASK = 0x1F9;
    static constexpr DWORD NOTICE_MS = 60000;
    static constexpr DWORD LOGIN_PROMPT_MS = 60000;
    static constexpr DWORD BUILTIN_IDLE_MS = 600000;
    // A packet field holds at most this many bytes (its length word less the field header and
    // the frame's own overhead).
    static constexpr int MAX_PACKET_SIZE = 65535 - 3 - 75;

    // Slot, session name, device name ("COM2:"), baud rate, the kind and the link's values of a
    // port specification, and the accepted connection for a telnet session (null for a serial
    // one; the session then owns it).
    TRemoteSession(int slot, const CString& description, const CString& portName, unsigned baud, const TPortSpec& kind,
                   TSocket* socket = nullptr);
    ~TRemoteSession() override;

    // ---- the link's operations ----
    void SetStop(bool stop) override;
    bool IsStopping() override;
    bool OpenPort() override;
    void ClosePort() override;
    int ReadFrame(TBXPPacket& frame) override;
    int WriteFrame(TBXPPacket& frame) override;
    // The base operations, each packet traced (a read that timed out is not).
    int SendPacket(TPacketRecord& record) override;
    int ReceivePacket(TPacketRecord& record) override;
    // A SocketOpen on its handler thread: the tunnel (packettunnel.cpp).
    void HandlePacket(TPacketRecord& record) override;

    // ---- the packet tunnel (packettunnel.cpp) ----
    // One tunnel, from the SocketOpen to its end, on the calling thread.
    void RunSocketTunnel(TPacketRecord& request, int length);

    // ---- the packet loop (packetloop.cpp) ----
    // A message to the unit on this session: a Mail packet answered Ack on a packet port (or
    // after packet traffic, or on a direct line nobody logged in to), else a text line for a
    // terminal at its prompt. False when the Mail packet was not acknowledged.
    bool DeliverMessage(const CString& unit, const CString& text);

    // ---- login (sessionlogin.cpp) ----
    bool Login(const CString& name, const CString& password);
    // The description up to its first ":", and the peer's address on a telnet session.
    CString PortText() const;
    bool IsTelnet() const { return Socket != nullptr; }
    CString PeerAddress() const;

    // ---- port control (sessionport.cpp) ----
    // Under the port-write lock.
    void HangUp();
    // Asks the main program whether the login may stay; a refusal hangs up. Called with the
    // port-write lock held.
    void RunLoginHook(const CString& text1, const CString& text2);
    void SetUpModemAnswer();
    // Drops what the port and the input buffer hold.
    void DropInput();
    bool LinePresent();

    // ---- input (sessioninput.cpp) ----
    bool InputAvailable();
    bool NextInputByte(unsigned char& c);
    bool IsConnected();
    void ForwardToCapture(unsigned char opcode, const void* data, int length);
    // "\Flash Disk>" when the prompt is on, a user is logged in and no machine mode.
    void ShowPrompt();
    // ---- the shell (shellline.cpp) ----
    // The whole life of one finished line: the login dialogue, the rights, the main program's
    // words, the session commands, the interpreter, programs and batch files, the prompt.
    // Called with the port-write lock held.
    void ProcessLine(const CString& line);
    // The shell's interpreter: true when it handled the line.
    bool Interpret(const CString& line, const CString& word, const CString& arguments);
    // One of the main program's twelve words sent to it and its reply copied to the output (or,
    // without one, to the port). False when the word is not one of them or the user may not use
    // it so; true otherwise, also when the main program did not answer.
    bool ForwardCommand(SUPERIO* io, const CString& word, const CString& arguments);
    // Lines run from lines (batch files, the main program's commands) nest at most this deep.
    static constexpr int MAX_LINE_NESTING = 8;
    // A batch file's argument is held in this many characters at most.
    static constexpr int MAX_BATCH_ARGUMENT = 127;
    // An update is received whole into this folder before anything installed is touched.
    static const wchar_t* const UPGRADE_STAGING;
    // A RESTART's reconfiguration thread is still at work.
    static bool ReconfigurationRunning();
    // Writes the text to the port (8-bit).
    void Write(const CString& text);
    void Write(const char* bytes, int n);

    // ---- logout and hang-up ----
    void Reset(bool keepLine);
    // Sends the owed logout notice and forgets it.
    void SendLogoutNotice();

    // The packet size from this session's baud rate.
    int PacketSize() const { return m_nPacketSize; }
    static int PacketSizeFor(unsigned baud);

    bool IsConsoleSlot() const { return PortNumber == 1; }

    // ---- fields ----
    std::unique_ptr<CGenericPort> Port;
    CString PortName;
    int PortNumber;
    unsigned BaudRate;
    CString UserName;
    bool PasswordPhase = false;
    int UserLevel = 0;
    DWORD UserRights = 0;
    int LoginAttempts = 0;
    std::atomic<DWORD> IdleTimeoutMs{0};  // read by the session thread too
    CString Description;
    bool NoCarrierCheck = false;
    std::atomic<bool> LoginPending{false};  // read by the loop's idle check too
    std::atomic<bool> LoggedIn{false};  // read by the loop and the tunnels too
    std::atomic<unsigned> LoginCount{0};  // moves on at every reset: the tunnels of a login end
    bool IsModem, IsRadio, IsDirect, IsVoice, IsRS485;
    bool DebugCommands = false;
    bool ClientMode = false;
    std::atomic<bool> ModemConnected{false};  // read by the packet link's writers too
    std::atomic<bool> PacketTraffic{false};  // set by the receive thread and the loop
    bool LoginNotified = false;
    CString NotifiedUser, NotifiedPeer;
    unsigned char NotifiedFlag = 0;
    bool PromptOn = true;
    bool CommandInput = true;
    std::atomic<bool> PacketDetect{true};  // read by the packet link's writers too
    bool PacketMode = true;
    bool IsPacketPort;
    std::atomic<bool> PortReady{false};
    std::atomic<bool> PortOpen{false};
    bool HandshakeOn, HandshakeOff, DtrOn, DtrOff;
    bool NoLineControl = false;
    std::atomic<bool> PassthruHold{false};
    int MachineMode = 0;
    std::unique_ptr<TSocket> Socket;
    DWORD KeyDelayMs;
    CString CurrentDir;
    CString InputLine;
    std::list<CString> History;  // newest first
    int HistoryCursor = -1;      // index into History, -1: none
    CString LastCommand;
    CString ExtendedCommands;
    DWORD CarrierMask;
    std::atomic<int> CaptureCount{0};
    std::atomic<DWORD> ReportFilter{0};
    std::vector<CString> PendingMessages;
    std::atomic<bool> MessagesPending{false};
    platform::UniqueHandle ScreenEvent;
    platform::UniqueHandle StopEventHandle;
    // The packet loop's inbox. Linked in when the port opens, before anything is read, so a
    // packet that comes before the loop runs (a telnet client's login at once) waits for it;
    // unlinked when the session stops.
    TPacketInbox Inbox;
    TCriticalSection InputLock;
    TMainLink MainLink;
    bool LockedByService = false;
    DWORD LastModemStatus = 0;
    unsigned char InputBuffer[INPUT_BUFFER] = {};
    int InputCount = 0;
    int InputPos = 0;
    std::string FrameBuffer;
    unsigned char PrevByte = 0;
    int FrameTail = 0;

    // The port-write lock and the state lock.
    TCriticalSection PortWriteLock;
    TCriticalSection StateLock;

    // ---- process-wide ----
    // The packet size of the session constructed last (kept for the readers that want one
    // value; each session sends with its own).
    static std::atomic<int> DesiredBXPPacketSize;
    // Where finished lines go (the shell, once it exists; the tests).
    static TLineHandler LineHandler;
    static TCaptureForwarder CaptureForwarder;
    // The pauses of the Parts, shortened by no one but the tests of other pieces.
    static DWORD FailedLoginDelayMs;

private:
    void StartConnection();
    void EditLine(unsigned char c);
    void RecallHistory(bool up);
    void WritePendingMessages();
    bool IdleExpired();
    bool CollectFrame(unsigned char c, TBXPPacket& frame, int& status);
    void SendNotice(TBXPData& notice);
    void SendFailedLogin(const CString& name);
    void KeyLine();
    void ReleaseLine();
    bool FillClock(TBXPPacket& frame);
    DWORD ModemStatus();
    void Escape(DWORD function);
    // shellline.cpp
    void RunLine(CString line);
    void RunLoginDialogue(const CString& line, int loginForm);
    void DispatchCommand(const CString& line, bool quiet);
    void EndLine(bool quiet);
    // False when the line ends at once (no end mark, no prompt).
    bool RunExtendedCommand(const CString& line);
    void RunBatch(const CString& path, const CString& arguments);
    void ResetUnlocked(bool keepLine);
    // The user name, CurrentDir and LastCommand change under the state lock: STATUS on other
    // ports reads them.
    void SetStatusText(CString& field, const CString& text);
    // shellcommands.cpp
    void ListFolder(SUPERIO& io, const CString& arguments);
    void SetClockFromText(SUPERIO& io, bool date, const CString& arguments);
    void TypeFile(SUPERIO& io, const CString& path);
    void FileCommand(SUPERIO& io, const CString& word, const CString& arguments);
    void ShowStatus(SUPERIO& io, const CString& arguments);
    void ListTasks(SUPERIO& io, const CString& arguments);
    void RunMail(SUPERIO& io, const CString& arguments);
    void RunUserInterface(const CString& arguments);
    bool HasSetupRights() const { return UserLevel == 1 || UserLevel >= 12; }
    // shellprograms.cpp: the program-control words and the pass-through. none: not one of them
    // (or not allowed here); line: the line ends as usual; now: the line ends at once.
    enum class TCommandEnd { none, line, now };
    TCommandEnd ProgramCommand(const CString& word, const CString& arguments);
    void Reboot();
    void Passthru(CString arguments);
    void RestoreSessionLines();
    // shelldebug.cpp: the debug commands (true: the word was one of them).
    bool DebugCommand(SUPERIO& io, const CString& line, const CString& word, const CString& arguments);
    void PinCommand(SUPERIO& io, const std::string& arguments);
    void RegistryCommand(SUPERIO& io, const CString& word, const std::string& arguments);
    void MemTest(SUPERIO& io, const std::string& arguments);
    void FillMem(SUPERIO& io, const std::string& arguments);
    void RunDebugClient(const std::string& arguments);
    // shelltransfer.cpp: YMODEM and UPGRADE (true: handled).
    bool TransferCommand(const CString& word, CString arguments, const CString& line);
    void ReceiveFiles(YMODEM& transfer, bool update, bool keepFiles, bool restartMain, bool useG, bool ackAhead);
    void SendFiles(YMODEM& transfer, CString arguments, const CString& line, bool useG, bool ackAhead);

    int m_nPacketSize;
    TData m_LastFrame;  // the frame read last, for the trace of a damaged one
    CString m_SavedLine;  // the typed text before a recall
    bool m_bRecallSaved = false;
    int m_nLineDepth = 0;
    int m_nOpenFailures = 0;
};

// The text split as the shell's pass-through wants it: "COM3:9600,E,7,1.5".
bool ParseSerialSettings(const CString& text, int& portNumber, CString& portName, DWORD& baud, int& dataBits,
                         int& parity, int& stopBits);
