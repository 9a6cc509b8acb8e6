// The slave at run time. A server (TMBServer) is one configured slave with its settings, state,
// request parser and eight diagnostic counters: a serial port (TMBSerialServer) or a TCP
// listening port (TMBTcpServer). A servlet (TMBServlet) receives requests, has its server parse
// them and sends the replies: one thread per running serial server, one per TCP connection.
//
// Names in the report log: "COM%d:" for a serial slave, "IPPort:%d" for the TCP slave and
// "IPPort:%d-%d" for each of its connections.
#pragma once
#include <atomic>
#include <vector>

#include "base/services/locks.h"
#include "base/net/socketserver.h"
#include "modbus/mbdata.h"
#include "modbus/mbparser.h"
#include "modbus/mbserial.h"
#include "modbus_api.h"
#include "platform/kernel/handles.h"
#include "setup/property.h"

// A property container that writes its properties in the order they were added.
class MODBUS_API TMBPropertyContainer : public TPropertyContainer {
public:
    TMBPropertyContainer();
    ~TMBPropertyContainer() override;
    bool WriteSetup(CXMLSetup& xml) override;

protected:
    friend struct TMBLineSettings;
    void AddOrdered(TProperty& property, TProperty::EMetaType meta = TProperty::metaDefault,
                    TSelectionInfo* options = nullptr);
    std::vector<TProperty*> m_order;
};

// The line settings of a serial port, the same for the port's slave and for the port itself.
struct MODBUS_API TMBLineSettings {
    TProperty m_Port;
    TProperty m_BaudRate;
    TProperty m_Parity;
    TProperty m_Protocol;
    TProperty m_WaitForDSR;
    TProperty m_WaitForCTS;
    TProperty m_RTSPreDataMS;
    TProperty m_RTSPostDataMS;
    TProperty m_RS485;
    TProperty m_DeviceID;

protected:
    // Gives the settings their defaults and adds them to the container, in the file's order.
    void AddLineSettings(TMBPropertyContainer& owner, int port);
};

class MODBUS_API TMBServer : public TMBPropertyContainer {
public:
    enum EState : unsigned char { eStopped = 0, eStarting = 1, eStarted = 2, eStopping = 3 };

    TMBServer();
    ~TMBServer() override;

    virtual bool Start();
    virtual bool Stop();
    unsigned char GetState() const { return m_state.load(); }
    // "Stopped", "Starting", "Started", "Stopping", "Internal Error".
    CString GetShortStatus() const;
    // "name: status".
    CString GetLongStatus();
    virtual CString GetName() = 0;
    virtual CString GetDescrip() = 0;
    virtual CString GetType() = 0;

    // True when the stop event is set within the time.
    virtual bool StopSignaled(unsigned long ms);

    // Function 8 to Diagnostics, everything else to the parser.
    virtual bool Parse(const TMBPDU& request, TMBPDU& response);
    virtual bool Diagnostics(const TMBPDU& request, TMBPDU& response);

    TMBParser& GetParser() { return m_parser; }
    void ClearCounters();

    // Diagnostic sub-functions 11 to 18. Shared by every connection of a TCP server.
    std::atomic<int> BusMsgCount{0};
    std::atomic<int> BusCommErrorCount{0};
    std::atomic<int> SlaveExceptionCount{0};
    std::atomic<int> SlaveMsgCount{0};
    std::atomic<int> BroadcastMsgCount{0};
    std::atomic<int> SlaveNAKCount{0};
    std::atomic<int> SlaveBusyCount{0};
    std::atomic<int> CharOverrunCount{0};

protected:
    virtual bool StartMessageProcessing() = 0;
    virtual bool StopMessageProcessing() = 0;

    std::atomic<unsigned char> m_state{eStopped};
    TMBParser m_parser;
    platform::UniqueHandle m_hStopEvent;  // manual reset, created set: a server that never ran is stopped
    std::atomic<bool> m_bStopSet{true};   // set with the stop event, reset with it
};

class MODBUS_API TMBServlet {
public:
    explicit TMBServlet(TMBServer& server);
    virtual ~TMBServlet();
    TMBServlet(const TMBServlet&) = delete;
    TMBServlet& operator=(const TMBServlet&) = delete;

    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual CString GetName() = 0;
    virtual bool StopSignaled(unsigned long ms);
    // Receive, parse, send, until the stop.
    virtual void ProcessMessages();
    virtual bool Recv(TMBPDU& request) = 0;
    virtual bool Send(const TMBPDU& response) = 0;

protected:
    TMBServer& m_server;
};

class TMBSerialServlet;

class MODBUS_API TMBSerialServer : public TMBServer, public TMBLineSettings {
public:
    explicit TMBSerialServer(int port = 2);
    ~TMBSerialServer() override;

    CString GetName() override;
    CString GetDescrip() override;
    CString GetType() override { return L"Serial"; }
    CString GetSetupTag() override;

    // 0 RTU, 1 ASCII.
    int ProtocolCode() const;
    // The switch of the line protocol also goes to this property (the port setup's own).
    void MirrorProtocolTo(TProperty* property) { m_pProtocolMirror = property; }


protected:
    friend class TMBSerialServlet;
    bool StartMessageProcessing() override;
    bool StopMessageProcessing() override;

    bool OpenPort();
    void ClosePort() { m_line.Close(); }
    // True when a character is waiting or has come; false after a line error alone, a failed
    // wait, or the wake-up by a stop.
    bool WaitForEvent();
    bool WaitCommEvent(unsigned long& eventMask);
    void WaitForIdle() { m_line.WaitForIdle(GetName()); }
    // Closes the port, takes the protocol of the parser word and opens the port again.
    bool SwitchProtocol(unsigned short word);

    TMBSerialLine m_line;
    bool m_bRTSDriven = false;
    TMBSerialServlet* m_pServlet = nullptr;
    TProperty* m_pProtocolMirror = nullptr;
};

class MODBUS_API TMBSerialServlet : public TMBServlet {
public:
    explicit TMBSerialServlet(TMBSerialServer& server);
    ~TMBSerialServlet() override;

    bool Start() override;
    bool Stop() override;
    CString GetName() override { return m_serial.GetName(); }
    bool Recv(TMBPDU& request) override;
    bool Send(const TMBPDU& response) override;

protected:
    virtual bool RecvRTU();
    virtual bool RecvASCII();

private:
    static DWORD ThreadMain(void* param);

    TMBSerialADU m_adu;
    TMBSerialServer& m_serial;
    platform::UniqueHandle m_hThread;
};

class TMBTcpServlet;

class MODBUS_API TMBTcpServer : public TSocketServer, public TMBServer {
public:
    TMBTcpServer();
    ~TMBTcpServer() override;

    bool Start() override;
    bool Stop() override;
    // "IPPort:%d" with the port of the last start.
    CString GetName() override;
    CString GetDescrip() override { return GetName(); }
    CString GetType() override { return L"Tcp"; }
    CString GetSetupTag() override { return L"TcpServer"; }
    bool InitSetup() override;
    // "Disabled" while not enabled, else the server's state.
    virtual CString GetShortStatus();

    void ServerThread(TServerThread* thread, TSocket& socket) override;

    TProperty m_Port;
    TProperty m_Enable;
    TProperty m_EnableLAN;

    static int m_iActiveCount;  // TCP servers alive
    static HANDLE m_hLan;       // the LAN user "Modbus slave(s)" of them all

protected:
    bool StartMessageProcessing() override;
    bool StopMessageProcessing() override;
    TServerThread* CreateServerThread(SOCKET socket) override;

private:
    TSemaphore* m_pSem;
    bool m_bLanOn = false;
};

class MODBUS_API TMBTcpServlet : public TMBServlet, public TServerThread {
public:
    TMBTcpServlet(TMBTcpServer& server, SOCKET socket);
    ~TMBTcpServlet() override;

    bool Start() override { return true; }
    bool Stop() override { return true; }
    // "server name-instance".
    CString GetName() override;
    bool StopSignaled(unsigned long ms) override;
    bool Recv(TMBPDU& request) override;
    bool Send(const TMBPDU& response) override;
    // The connection's loop, on its own thread.
    void Serve();

    static std::atomic<int> id;
    // The MBAP length counts the unit and the PDU: at least the function code, at most the
    // 253 bytes of a PDU.
    static bool BodyFits(int mbapLength) { return mbapLength >= 2 && mbapLength <= 254; }

private:
    // After a failed read: the socket is closed unless it is already.
    void CloseAfterFailure();
    // Reads until the buffer holds want bytes, ms for each piece; false when the socket failed,
    // closed or the time ran out.
    bool Fill(int want, int ms);

    int m_instance;
    CString m_name;  // GetName, fixed for the connection
    TMBTcpADU m_adu;
    TMBTcpServer& m_tcp;
    // What has come and is not yet taken: room for two whole requests.
    char m_in[2 * (TMBTcpADU::kHeaderSize + 253)];
    int m_have = 0;
};
