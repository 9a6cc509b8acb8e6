// The Modbus master: TMBClient builds the requests of functions 1-6, 15 and 16, checks the
// replies, retries and reports slave exceptions; TMBSerialClient carries them over a serial port
// (RTU or ASCII), TMBTcpClient over TCP with the MBAP header.
//
// Register numbers are 1-based. A master serves one thread at a time: its users hold Lock()
// around their requests. Every operation answers true only for a complete, matching reply.
#pragma once
#include "base/services/locks.h"
#include "base/net/socketserver.h"
#include "modbus/mbdata.h"
#include "modbus/mbserial.h"
#include "modbus_api.h"
#include "platform/text/strings.h"

class TPropertyList;

class MODBUS_API TMBClient {
public:
    TMBClient();
    virtual ~TMBClient();
    TMBClient(const TMBClient&) = delete;
    TMBClient& operator=(const TMBClient&) = delete;

    virtual CString GetName() = 0;

    void SetSlaveTimeout(int ms) { m_slaveTimeout = static_cast<DWORD>(ms); }
    void SetNumRetries(int retries) { m_retries = retries; }
    virtual void SetDeviceID(int id) { m_deviceID = static_cast<unsigned char>(id & 0xFF); }
    int GetDeviceID() const { return m_deviceID; }
    // The code of the last exception reply; nothing resets it.
    int GetLastException() const { return m_lastException; }

    bool Lock(unsigned long ms);
    void Unlock();

    // Function 3 (holding) or 4.
    virtual bool ReadRegisters(int start, int count, unsigned short* values, bool holding);
    // Function 1 (coils) or 2; (count + 7) / 8 bytes, the first discrete in bit 0.
    virtual bool ReadDiscretes(int start, int count, unsigned char* bits, bool coils);
    // Function 6 with the first value for a count below 2, else 16.
    virtual bool WriteRegisters(int start, int count, unsigned short* values);
    // Function 5: any non-zero value switches the coil on.
    virtual bool WriteCoil(int address, unsigned short value);
    // Function 15 with packed coil states.
    virtual bool WriteCoils(int start, int count, int byteCount, unsigned char* bytes);

protected:
    // Send, then Recv, up to retries + 1 times, until a Recv succeeds.
    virtual bool ProcessCommand(TMBPDU& request, TMBPDU& response);
    virtual bool Send(TMBPDU& request) = 0;
    virtual bool Recv(TMBPDU& response) = 0;
    void ProcessException(unsigned char code);

    DWORD m_slaveTimeout = 1000;
    int m_retries = 0;
    unsigned char m_deviceID = 1;
    int m_lastException = 0;
    unsigned short m_transID = 0;

private:
    // The reply's function is one of the two expected and it is long enough; else its line.
    bool Check(TMBPDU& response, unsigned char f1, unsigned char f2, int minSize, const wchar_t* badFunction,
               const wchar_t* badSize);

    TSemaphore m_lock;
};

class MODBUS_API TMBSerialClient : public TMBClient {
public:
    TMBSerialClient();
    ~TMBSerialClient() override;

    CString GetName() override { return m_portName; }
    // "Port", "BaudRate", "Parity", "Protocol", "WaitForDSR", "WaitForCTS", "RTSPreDataMS",
    // "RTSPostDataMS" and "RS485", each when present.
    void LoadSerialSettings(const TPropertyList& properties);

    void SetPortName(const CString& name) { m_portName = name; }
    TMBSerialSettings& Settings() { return m_settings; }

protected:
    bool OpenPort();
    bool Send(TMBPDU& request) override;
    bool Recv(TMBPDU& response) override;
    bool RecvRTU(TMBSerialADU& adu);
    bool RecvASCII(TMBSerialADU& adu);
    void WaitForIdle() { m_line.WaitForIdle(GetName()); }

private:
    TMBSerialLine m_line;
    CString m_portName = L"COM4:";
    TMBSerialSettings m_settings;
    TMBSerialADU m_adu;
    unsigned char m_requestAddress = 1;
};

class MODBUS_API TMBTcpClient : public TSocketClient, public TMBClient {
public:
    TMBTcpClient();
    ~TMBTcpClient() override;

    // "address:port-instance".
    CString GetName() override;
    void SetIPAddress(const CString& address);
    void SetIPPort(int port);
    void SetEnableLAN(bool enable);

    static int m_id;            // the next instance number
    static int m_iActiveCount;  // TCP masters alive
    static HANDLE m_hLan;       // the LAN user "Modbus master(s)" of them all

protected:
    bool Send(TMBPDU& request) override;
    bool Recv(TMBPDU& response) override;

private:
    // Drops the body of a reply to another request, so the next header is a header.
    void DropBody(unsigned short length);

    int m_port = 502;
    CString m_ipAddress = L"192.168.0.1";
    int m_instance = 0;
    TSemaphore* m_pSem = nullptr;
    bool m_bEnableLAN = true;
    bool m_bLanOn = false;
};
