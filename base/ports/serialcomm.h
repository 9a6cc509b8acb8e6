// CSerialComm: a serial port of the board as a plain object: a COMn: device opened by name
// under its system-wide mutex, with line settings, time-outs, power switch, UART mode and wake
// reset, and byte, character and string reads and writes.
#pragma once
#include "utils_api.h"
#include "base/ports/serialline.h"
#include "platform/serial/serial.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class UTILS_API CSerialComm {
public:
    CSerialComm();
    explicit CSerialComm(const wchar_t* name);
    ~CSerialComm();
    CSerialComm(const CSerialComm&) = delete;
    // Copies the name, line settings, time-outs and UART mode; the handle, power state and
    // counters stay.
    CSerialComm& operator=(const CSerialComm& other);

    void SetCommPort(const wchar_t* name);
    void SetBaudRate(ULONG baud);
    void SetTimeouts(COMMTIMEOUTS& timeouts);
    void SetConfiguration(ULONG baud, unsigned char dataBits, unsigned char parity, unsigned char stopBits,
                          int handshake);
    HANDLE GetHandle() const { return m_line.handle; }
    bool IsOpen() const { return m_line.IsOpen(); }
    int GetUartMode() const { return m_line.uartMode; }

    bool OpenComm();
    bool CloseComm();
    // Device power states: 0 full on .. 4 off. Answers the previous state.
    ULONG SetPower(ULONG state);
    ULONG GetPower();
    int ResetWake();
    // Stores the mode; on an open port, once the output has drained, sets it on the board.
    void SetUartMode(int mode);

    bool GetChar(unsigned char* c);
    bool GetChar(char* c) { return GetChar(reinterpret_cast<unsigned char*>(c)); }
    bool GetChar(wchar_t* c);
    int GetStr(unsigned char* buf, int n);
    int GetStr(char* buf, int n) { return GetStr(reinterpret_cast<unsigned char*>(buf), n); }
    int GetStr(wchar_t* buf, int n);
    int Get(void* buf, int n);
    int Get(void* buf, int n, ULONG ms);

    bool Put(const void* buf, int n);
    bool PutStr(const unsigned char* text, int n) { return Put(text, n); }
    bool PutStr(const char* text, int n) { return Put(text, n); }
    bool PutStr(const char* text);
    bool PutStr(const unsigned char* text);
    bool PutStr(wchar_t* text, int n);
    bool PutStr(wchar_t* text);
    bool PutStr(CString text);
    bool PutChar(unsigned char c) { return Put(&c, 1); }
    bool PutChar(char c) { return Put(&c, 1); }
    bool PutChar(wchar_t c) { return PutChar(static_cast<unsigned char>(c & 0xFF)); }
    bool PutAndWait(const void* buf, int n);

    int NumberBytesInputBuffer();
    bool KeyPressed() { return NumberBytesInputBuffer() != 0; }
    void FlushInput();
    // Waits without limit for the next byte (or until the port is closed).
    void WaitOnRx();
    void WaitForTxEmpty();
    void WaitForTxEmpty(wchar_t c);

    ULONG BytesWritten() const { return m_bytesWritten; }
    ULONG BytesRead() const { return m_bytesRead; }

private:
    class LineSteps;
    bool ApplyTimeouts();

    CSerialLine m_line;  // handle, name, line settings and UART mode
    COMMTIMEOUTS m_timeouts;
    ULONG m_power;
    ULONG m_bytesWritten;
    ULONG m_bytesRead;
};
