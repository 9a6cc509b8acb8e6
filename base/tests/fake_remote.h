// FakeRemoteService: a stand-in for the remote communications program's service port, for
// tests only. It listens on 127.0.0.1 at REMOTE_PORT (52733) shifted by the station's port
// offset, where the system's clients look for it, reads one BXP field at a time from each
// connection, records every field, and answers:
//   DebugMessage (108)    no reply; Nak 108 while SetNakDebugMessage(true)
//   GetVersionInfo (113)  VersionInfo (114): the file version text, then the model name
//   StartWatchDog (115)   no reply; WatchDogRequested() becomes true
//   StopWatchDog (116)    no reply; WatchDogRequested() becomes false
//   Login (35)            Ack 35 for a user it knows (AddUser), BadPassword (36) otherwise
//   ComOpen (82)          Ack 82 for a port of its table (COM1: to COM9: unless changed),
//                         Nak 82 otherwise; the connection is attached, capture off
//   ComClose (83), Logout (38), ComUnLock (85)   no reply; the port (its lock) given back
//   ComLock (84)          Ack 84 unless another holds the lock (LockByOther) or no port is open
//   ComData (86), ComPacket (88)                 no reply; the bytes go out on the port's line
//   ComDataWait (87), ComPacketWait (89)         the same, then Ack once they have left the
//                         line (Nak without a port)
//   ComControl (90)       no reply; applied to the port's line (DTR, RTS, break)
//   ComSetExtendedCmds (103), ComRunCommand (104)   recorded; 104 gets Ack and an empty field 104
//   ComGetStatus (91)     ComStatus (92) with the port's modem status, which also goes unasked
//                         to every capturing connection of the port when it changes
//   ComCapture (93)       no reply; while on, bytes the port receives come as ComData (86),
//                         or as ComPacket (88) when they are one whole frame
//   ComGetPortList (94)   ComPortList (95): name and text of every port, then an empty text
//   ComGetOptions (97), ComSetOptions (99)       ComOptions (98); value under mask
//   GetMailBox (111)      MailBox (112) with the entries of SetMailBox
//   GetBXPStat (105)      BXPStat (106): the port's six counters of SetBXPStats (0 when unset)
//   ClearBXPStat (107)    no reply; the port's counters back to 0
//   SendMail (110)        Ack 110 (Nak 110 while SetMailRefused); recorded (SentMail)
//   ComRequest (118) and its field 81    the request's frame goes out on the port (up to its
//                         tries, each waiting its wait; -1: 3 tries of 3000 ms) and is answered
//                         with ComReply (120) and, for a match, a field 81 with the reply
//                         packet's fields; frames received after the frame was sent count
//   ComWaitMessage (119)  the same without sending: frames received on the port since the last
//                         request or wait of the port, then those arriving within its wait (-1:
//                         10000 ms), are matched against the patterns
//   ComRestart (125)      Ack 125
//   anything else         Nak and that opcode, unless a handler is set for the opcode
// Waits take the platform clock; under the virtual clock the test moves it (Waiting() tells
// when the fake waits).
//
// Behind each port stands a simulated serial line: the fake opens the platform port
// LinePortName(n) (mapped to "sim:<line>" when first used; settings from the port's name in the
// table, "COM1: 9600,N,8,1", else 115200 8N1) and moves the bytes between it and the service
// connections: the station's bytes are written to it (ComDataWait and ComPacketWait answered once
// they have left the line), what it receives goes to the capturing connections (a whole frame
// as ComPacket, other bytes as ComData), its modem lines answer ComGetStatus and go out as
// ComStatus when they change, ComControl drives its DTR, RTS and break. Bytes take their line
// time on the platform clock. At the far end of each line stands the fake's own device, a
// scripted peer (SetPeer: it answers what the station sent once the station's bytes stop
// arriving), which ReceiveOnPort, SetModemStatus and SentOnPort work through; or any device
// simulator a test attaches instead (AttachDevice, e.g. a sim::HayesModem).
//
// The fake command shell (StartShell) listens on port 24 shifted the same way: it offers
// "\r\nLogin user: ", takes a text login (name CR, password CR; a refused one closes the
// connection) or a framed Login packet (answered by a framed Ack 35 or BadPassword under the
// same flag sequence), answers other framed requests (PleaseLogin before a login) and runs text
// commands ("echo x" writes x; others through SetShellCommand) with the prompt "\r\n\Flash Disk>";
// a line that begins with "!" is quiet (no prompt) and its output ends with 0x03. It answers the
// telnet offer to suppress go-ahead and takes telnet commands out of its input. It knows the
// internal accounts with their default passwords, from 127.0.0.1 only, and the users of AddUser.
// It can go silent (reads and answers nothing, connections stay open), or drop (Stop: every
// connection closed, nothing listens) and come back (Start again, same port).
//
// The fake is written on plain host sockets and the platform's serial ports, independent of the
// code under test. Port offset: unless ZAVO_PORT_OFFSET is set already, the first Start of a
// process picks one whose port is free and sets it, so that tests running in parallel never
// meet. Start the fake before the code under test looks for the port. Use it in another folder's tests by adding this file to that
// test executable (zavo_tests(... EXTRA_SOURCES ${PROJECT_SOURCE_DIR}/base/tests/fake_remote.cpp))
// and including "base/tests/fake_remote.h".
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/kernel/handles.h"
#include "platform/kernel/types.h"
#include "platform/serial/simline.h"

class FakeRemoteService {
public:
    struct Field {
        uint8_t opcode = 0;
        std::vector<uint8_t> data;
        int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
    };
    // Answers a field with raw bytes: zero, one or more whole fields (see MakeField).
    using Handler = std::function<std::vector<uint8_t>(const Field&)>;

    // Answers what the station sent on a port (the bytes of one burst on the line) with the bytes
    // the port then receives. It runs on the line: it must not block.
    using LinePeer = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& sent)>;
    // Answers a text command of the shell with its output.
    using ShellCommand = std::function<std::string(const std::string& line)>;
    // Answers the fields of a framed request to the shell with the reply's fields.
    using ShellPacket = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& fields)>;

    FakeRemoteService();
    ~FakeRemoteService();
    FakeRemoteService(const FakeRemoteService&) = delete;
    FakeRemoteService& operator=(const FakeRemoteService&) = delete;

    // Listens (again); false when the port cannot be had.
    bool Start();
    // Closes every connection and stops listening.
    void Stop();
    bool IsRunning() const;
    // The host port it listens on (REMOTE_PORT + offset).
    int Port() const { return m_port; }

    void SetNakDebugMessage(bool nak) { m_nakDebug = nak; }
    // While silent, nothing is read from any connection and nothing is answered.
    void SetSilent(bool silent);
    void SetVersion(const std::string& fileVersion, const std::string& model);
    // Receive buffer of connections accepted from now on (0: the host's default).
    void SetReceiveBuffer(int bytes) { m_rcvBuf = bytes; }
    void SetHandler(uint8_t opcode, Handler handler);

    // Every field received so far, in order of arrival; or those of one opcode. A field is
    // listed once its answer has been sent, so a test that has seen it may rely on the answer
    // being on its way.
    std::vector<Field> Fields() const;
    std::vector<Field> Fields(uint8_t opcode) const;
    void ClearFields();
    // Waits until at least count fields have arrived (all fields, or those of one opcode).
    bool WaitForFields(size_t count, DWORD ms = 10000);
    bool WaitForOpcode(uint8_t opcode, size_t count, DWORD ms = 10000);
    // Waits for a DebugMessage whose text holds part.
    bool WaitForText(const std::string& part, DWORD ms = 10000);
    // Waits until at least count connections have been accepted since construction.
    bool WaitForConnections(int count, DWORD ms = 10000);
    int Connections() const;
    bool WatchDogRequested() const { return m_watchDog; }
    // Bytes sent unasked to every open connection; false when there is none.
    bool SendToAll(const std::vector<uint8_t>& bytes);

    // ---- ports ----
    // Replaces the port table (number, name such as "COM3: 9600,N,8,1", second text).
    void SetPorts(const std::vector<std::tuple<int, std::string, std::string>>& ports);
    void SetPeer(int number, LinePeer peer);
    // Bytes the device sends to the port (they arrive over the line, each in its line time).
    void ReceiveOnPort(int number, const std::vector<uint8_t>& bytes);
    // The device's lines (MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON); returns once the port
    // has seen them (and sent ComStatus to the capturing connections).
    void SetModemStatus(int number, uint32_t status);
    uint32_t Options(int number);
    // Whether another client holds the port's lock.
    void LockByOther(int number, bool locked);
    // Everything of the station's that arrived at the port's own device so far.
    std::vector<uint8_t> SentOnPort(int number);
    // The platform port behind a port of the table ("RMT3-1:"), for the port map and sim calls.
    std::wstring LinePortName(int number) const;
    // Puts a device simulator at the far end of the port's line in place of the fake's own
    // device (until the fake goes; declare the device before the fake). False when it cannot.
    bool AttachDevice(int number, sim::Device* device);
    // ComRequest and ComWaitMessage waits in progress.
    int Waiting() const;
    bool WaitForWaiting(int count, DWORD ms = 10000);
    void SetMailBox(const std::vector<std::string>& entries);
    void SetBXPStats(int number, const std::array<uint32_t, 6>& counters);
    struct Mail {
        int port = 0;
        std::string destination, text;
    };
    std::vector<Mail> SentMail() const;
    void SetMailRefused(bool refused) { m_mailRefused = refused; }
    // While on, the shell takes a framed Mail (41), logged in or not, answers Ack 41 and files it
    // at the front of the mailbox as "MM/DD/YYYY HH:MM:SS Mail from: <source>, <text>" (the
    // platform clock's UTC time), where GetMailBox finds it.
    void SetFileShellMail(bool on) { m_fileShellMail = on; }
    void AddUser(const std::string& name, const std::string& password);

    // ---- the command shell ----
    bool StartShell();
    void StopShell();
    int ShellPort() const { return m_shellPort; }
    void SetShellCommand(ShellCommand command);
    void SetShellPacket(ShellPacket handler);
    // Text lines the shell received (logins' passwords left out), and its connections so far.
    std::vector<std::string> ShellLines() const;
    int ShellConnections() const;
    bool WaitForShellLine(const std::string& line, DWORD ms = 10000);

    // ---- BXP frames, built and taken apart here (independent of the code under test) ----
    static std::vector<uint8_t> MakeFrame(const std::string& dest, const std::string& src, uint32_t flagSeq,
                                          const std::vector<uint8_t>& fields);
    struct Frame {
        std::string dest, src;
        uint32_t flagSeq = 0;
        std::vector<uint8_t> fields;
    };
    // False when the bytes are not one whole frame with a good checksum.
    static bool ParseFrame(const std::vector<uint8_t>& bytes, Frame& frame);

    // One field: opcode, 16-bit length low byte first, data.
    static std::vector<uint8_t> MakeField(uint8_t opcode, const std::vector<uint8_t>& data = {});
    // The level (32-bit little-endian) and the text item of a DebugMessage field.
    static int DebugLevel(const Field& f);
    static std::string DebugText(const Field& f);

private:
    struct Conn;
    struct Received {
        uint64_t seq = 0;
        std::vector<uint8_t> bytes;
    };
    struct LinePort {
        std::string name, about;
        uint32_t options = 0;
        bool lockedByOther = false;
        int lockOwner = 0;
        std::deque<Received> frames;  // whole frames received lately, for the waits
        uint64_t nextSeq = 0;         // the number of the next frame received
        uint64_t waitFrom = 0;        // the first frame a ComWaitMessage looks at
    };
    class PeerDevice;
    struct Line;
    Line* EnsureLine(int number);
    void CloseLines();
    void LineLoop(Line* line);
    void ForwardStatus(Line* line, uint32_t status);
    bool WriteToPort(int number, const std::vector<uint8_t>& bytes, bool wait);
    struct ShellConn;
    void ShellListenLoop();
    void ShellLoop(std::shared_ptr<ShellConn> c);
    bool CheckUser(const std::string& name, const std::string& password, bool loopback);
    void DeliverFromPort(int number, const std::vector<uint8_t>& bytes, bool frame);
    std::vector<uint8_t> ServePort(Conn& c, const Field& f);
    std::vector<uint8_t> ComReply(Conn& c, const std::vector<uint8_t>& head, const std::vector<uint8_t>* body);
    void Release(Conn& c);
    void ListenLoop();
    void ConnLoop(std::shared_ptr<Conn> c);
    void Serve(Conn& c, const Field& f);
    bool WaitFor(const std::function<bool()>& done, DWORD ms);
    void Notify();
    static bool SendAll(int fd, const std::vector<uint8_t>& bytes);

    mutable std::mutex m_mu;
    std::vector<Field> m_fields;
    std::map<uint8_t, Handler> m_handlers;
    std::vector<std::shared_ptr<Conn>> m_conns;
    std::string m_version = "1.2.3";
    std::string m_model = "Zavo";
    int m_accepted = 0;

    int m_port = 0;
    int m_listenFd = -1;
    int m_wake[2] = {-1, -1};  // wakes the listen loop on Stop
    std::thread m_listener;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_nakDebug{false};
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_watchDog{false};
    std::atomic<int> m_rcvBuf{0};
    HANDLE m_changed = nullptr;  // set whenever a field or a connection arrives

    std::map<int, LinePort> m_ports;
    std::mutex m_lineMu;  // creating and closing lines; before m_mu
    std::map<int, std::unique_ptr<Line>> m_lines;
    int m_instance = 0;
    int m_waiting = 0;
    std::condition_variable m_statusSeen;
    std::vector<std::string> m_mail;
    std::map<int, std::array<uint32_t, 6>> m_stats;
    std::vector<Mail> m_sentMail;
    std::atomic<bool> m_mailRefused{false};
    std::atomic<bool> m_fileShellMail{false};
    std::map<std::string, std::string> m_users;

    int m_shellPort = 0;
    int m_shellFd = -1;
    int m_shellWake[2] = {-1, -1};
    std::thread m_shellListener;
    std::atomic<bool> m_shellRunning{false};
    std::vector<std::shared_ptr<ShellConn>> m_shellConns;
    std::vector<std::string> m_shellLines;
    int m_shellAccepted = 0;
    ShellCommand m_shellCommand;
    ShellPacket m_shellPacket;
};

// A small server of the kind TcpSession talks to: it listens on 127.0.0.1 at a free port,
// takes a connection, reads the station's line (up to the 0x03 and the three check
// characters) and then answers and reads as the test says; Accept again takes the next
// connection in turn. Reads give up after 10 s.
class FakeSessionServer {
public:
    FakeSessionServer();
    FakeSessionServer(const FakeSessionServer&) = delete;
    FakeSessionServer& operator=(const FakeSessionServer&) = delete;

    // Takes the next connection and reads its line into `line` (and appends it to `lines`);
    // false when none came whole.
    bool Accept();
    void Send(const std::string& s);
    // Reads until the text holds part (or the connection ends); answers what was read.
    std::string ReadUntil(const std::string& part);

    int port = 0;
    std::string line;
    std::vector<std::string> lines;

private:
    platform::UniqueFd m_listen, m_conn;
};
