// The serial-port handle: a COMn: (GPRn:, SMSn:, MSCn:) line of the station opened as a file,
// 115200 8N1 without handshake until SETPORT says otherwise, with one time-out for every read
// and write.
#pragma once
#include "base/ports/serialport.h"
#include "basic/backend/streamhandle.h"

class BASIC_API TBasicSerialHandle : public TBasicStreamHandle {
public:
    TBasicSerialHandle();
    ~TBasicSerialHandle() override;

    // With wait, tries again every time-out / 10 ms until the time-out has passed.
    bool Open(const CString& name, int mode, bool wait) override;
    void Close() override;
    bool Eof() override;
    int Loc() override;
    bool Seek(int type, int value) override;
    int SeekPos() override;
    void Flush() override;
    int ReadB(TData& bytes, int count) override;
    int Write(int& error, const char* bytes, int count) override;
    // Fields up to "," or CR; an empty field sets the flag and ends the input.
    bool Input(TBasicValue& values, int count) override;
    void WriteFields(int& error, const TBasicValue& values, int count) override;
    void FlushInput() override;
    void SetTimeout(int32_t ms) override;
    // Each read waits up to the time-out.
    bool WaitFor(const TData& pattern) override;
    bool SetPort(int baud, int parity, int dataBits, int stopBits, int type) override;
    void SetDtr(bool on) override;
    void SetRts(bool on) override;
    bool Cd() override;
    bool Cts() override;
    bool Ri() override;
    bool Dsr() override;

protected:
    int Receive(char* buf, int cap, DWORD ms) override;

private:
    bool ModemLine(ULONG bit);

    CSerialPort m_Port;
};
