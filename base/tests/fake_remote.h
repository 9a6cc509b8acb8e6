// FakeRemoteService: a stand-in for the remote communications program's service port, for
// tests only. It listens on 127.0.0.1 at REMOTE_PORT (52733) shifted by the station's port
// offset, where the system's clients look for it, reads one BXP field at a time from each
// connection, records every field, and answers:
//   DebugMessage (108)    no reply; Nak 108 while SetNakDebugMessage(true)
//   GetVersionInfo (113)  VersionInfo (114): the file version text, then the model name
//   StartWatchDog (115)   no reply; WatchDogRequested() becomes true
//   StopWatchDog (116)    no reply; WatchDogRequested() becomes false
//   anything else         Nak and that opcode, unless a handler is set for the opcode
// It can go silent (reads and answers nothing, connections stay open), or drop (Stop: every
// connection closed, nothing listens) and come back (Start again, same port).
//
// The fake is written on plain host sockets, independent of the code under test. Port offset:
// unless ZAVO_PORT_OFFSET is set already, the first Start of a process picks one whose port is
// free and sets it, so that tests running in parallel never meet. Start the fake before the code
// under test looks for the port. Use it in another folder's tests by adding this file to that
// test executable (zavo_tests(... EXTRA_SOURCES ${PROJECT_SOURCE_DIR}/base/tests/fake_remote.cpp))
// and including "base/tests/fake_remote.h".
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/types.h"

class FakeRemoteService {
public:
    struct Field {
        uint8_t opcode = 0;
        std::vector<uint8_t> data;
        int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
    };
    // Answers a field with raw bytes: zero, one or more whole fields (see MakeField).
    using Handler = std::function<std::vector<uint8_t>(const Field&)>;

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

    // One field: opcode, 16-bit length low byte first, data.
    static std::vector<uint8_t> MakeField(uint8_t opcode, const std::vector<uint8_t>& data = {});
    // The level (32-bit little-endian) and the text item of a DebugMessage field.
    static int DebugLevel(const Field& f);
    static std::string DebugText(const Field& f);

private:
    struct Conn;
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
};
