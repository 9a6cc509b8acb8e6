// CSerialPort: a serial port of the board behind the port interface, so that every protocol
// written against CGenericPort runs on a COMn: line. It opens, configures, reads and writes the
// device as CSerialComm does, with power states counted the other way (SERIALPOWER) and a
// switch that turns power management off.
#pragma once
#include "utils_api.h"
#include "base/ports/genericport.h"
#include "base/ports/serialline.h"

// Power states of a serial port: a value s is the board's device state 4 - s.
enum SERIALPOWER {
    SERIAL_POWER_OFF = 0,
    SERIAL_POWER_SLEEP = 1,
    SERIAL_POWER_STANDBY = 2,
    SERIAL_POWER_LOW = 3,
    SERIAL_POWER_ON = 4,
};

class UTILS_API CSerialPort : public CGenericPort {
public:
    // "COM1:", power state read from the board.
    CSerialPort();
    // The given name and power state off, without asking the board.
    explicit CSerialPort(const wchar_t* name);
    ~CSerialPort() override;
    // Copies the name, line settings, time-outs and UART mode; the handle, power state and
    // counters stay.
    CSerialPort& operator=(const CSerialPort& other);

    void SetTimeouts(COMMTIMEOUTS& timeouts) override;
    // On a closed port: 0, and the record waits for the next opening.
    int SetCommTimeouts(COMMTIMEOUTS& timeouts) override;
    int GetPortType() override;
    bool CloseComm() override;
    bool OpenComm() override;
    bool IsOpen() override;
    int ResetWake() override;
    bool GetChar(wchar_t* c) override;
    bool GetChar(unsigned char* c) override;
    int GetStr(wchar_t* buf, int n) override;
    int GetStr(unsigned char* buf, int n) override;
    int Get(void* buf, int n, ULONG ms) override;
    int Get(void* buf, int n) override;
    bool Put(const void* buf, int n) override;
    bool Put(const void* buf, int n, ULONG ms) override;
    bool PutAndWait(const void* buf, int n) override;
    bool PutAndWait(const void* buf, int n, ULONG ms) override;
    bool PutChar(wchar_t c) override;
    bool PutChar(unsigned char c) override;
    bool PutStr(CString text) override;
    bool PutStr(wchar_t* text, int n) override;
    bool PutStr(const unsigned char* text, int n) override;
    using CGenericPort::PutStr;
    int NumberBytesInputBuffer() override;
    bool KeyPressed() override;
    void FlushInput() override;
    void WaitOnRx() override;
    void WaitForTxEmpty(wchar_t c) override;
    void WaitForTxEmpty() override;
    int SetCommState(DCB* dcb) override;
    int GetCommState(DCB* dcb) override;
    int SetCommMask(ULONG mask) override;
    int GetCommMask(ULONG* mask) override;
    int EscapeCommFunction(ULONG func) override;
    int SetCommBreak() override;
    int ClearCommBreak() override;
    int GetCommModemStatus(ULONG* status) override;
    int WaitCommEvent(ULONG* mask) override;
    using CGenericPort::GetChar;
    using CGenericPort::GetStr;
    using CGenericPort::PutChar;

    void SetCommPort(const wchar_t* name);
    void SetBaudRate(ULONG baud);
    ULONG GetBaudRate() const { return m_line.baud; }
    void SetConfiguration(ULONG baud, unsigned char dataBits, unsigned char parity, unsigned char stopBits,
                          int handshake);
    HANDLE GetHandle() const { return m_line.handle; }
    int GetUartMode() const { return m_line.uartMode; }
    void SetUartMode(int mode);
    // Answers the previous state; switches nothing with power management off.
    SERIALPOWER SetPower(SERIALPOWER state);
    SERIALPOWER GetPower();
    void DisablePowerManagement() { m_powerManagement = false; }
    // Reads for up to ms in blocks of 512 bytes, until a read brings a part of a block;
    // answers the length of text.
    int GetStr(CString& text, ULONG ms);

    ULONG BytesWritten() const { return m_bytesWritten; }
    ULONG BytesRead() const { return m_bytesRead; }

private:
    class LineSteps;

    CSerialLine m_line;  // handle, name, line settings and UART mode
    SERIALPOWER m_power;
    bool m_powerManagement;
};
