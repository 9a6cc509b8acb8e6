// CSerialLine: the COMn: device that CSerialComm and CSerialPort drive alike: its handle, name,
// line settings and UART mode, the opening and closing sequences, and the counted reads and
// writes. Each owner keeps its own time-outs, byte counters and power states, and performs the
// steps of the sequences that it does its own way (CSerialPort through its virtual operations).
#pragma once
#include <atomic>
#include <cstring>
#include <vector>

#include "utils_api.h"
#include "platform/serial/serial.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class UTILS_API CSerialLine {
public:
    // The time-out record both owners start with.
    static constexpr COMMTIMEOUTS kDefaultTimeouts = {50, 3, 500, 3, 5000};

    // What an owner does its own way while its line opens and closes.
    class Steps {
    public:
        // Closes the owner's port (an open port before an opening, or a failed opening).
        virtual bool Close() = 0;
        // Switches the device on; answers the state to set again when the opening fails.
        virtual ULONG PowerUp() = 0;
        virtual void RestorePower(ULONG state) = 0;
        virtual void PowerOff() = 0;
        virtual bool GetCommState(DCB* dcb) = 0;
        virtual bool SetCommState(DCB* dcb) = 0;
        virtual bool ApplyTimeouts() = 0;
        virtual void SetCommMask(ULONG mask) = 0;
        virtual void FlushInput() = 0;

    protected:
        ~Steps() = default;
    };

    // The line settings' defaults; the name is cut to 7 characters.
    explicit CSerialLine(const wchar_t* name);
    CSerialLine(const CSerialLine&) = delete;
    CSerialLine& operator=(const CSerialLine&) = delete;

    // Copies the name, line settings and UART mode; the handle stays.
    void CopySettings(const CSerialLine& other);
    void SetName(const wchar_t* name);
    void SetConfiguration(ULONG baud, unsigned char dataBits, unsigned char parity, unsigned char stopBits,
                          int handshake);
    bool IsOpen() const { return handle != INVALID_HANDLE_VALUE; }
    // Stores the mode; on an open line, once the output has drained, sets it on the board.
    void SetUartMode(int mode);

    // Closes an open port, takes the device's named mutex (when takeMutex), powers the device
    // up, opens it, sets 32 KB queues, applies the line settings, UART mode and time-outs,
    // clears the event mask and flushes the input. False with the port closed on failure.
    bool Open(Steps& steps, bool takeMutex);
    // Nothing open: true. Otherwise purges the output, flushes the input, closes the handle
    // and powers the device off; the result of the close.
    bool Close(Steps& steps);

    // One read of up to n bytes within the device's time-outs (0 on a closed line); the count,
    // also added to counter.
    int Read(void* buf, int n, ULONG& counter);
    // As Read, with a zero byte after the bytes read (buf holds n + 1 bytes).
    int ReadStr(unsigned char* buf, int n, ULONG& counter);
    // n below 1: true. Otherwise counts the n bytes, then writes them; true when all were
    // written.
    bool Write(const void* buf, int n, ULONG& counter);
    // The driver's count of waiting bytes; 0 when closed.
    int BytesWaiting();
    void FlushInput();
    // On an open line: flushes the device, then waits one character time.
    void WaitCharacter();

    // Reads up to n bytes through readBytes (a byte GetStr of the owner) and widens them, up
    // to the first zero byte, into buf (which holds n + 1 characters); the number of bytes read.
    template <class ReadBytes>
    static int ReadWide(wchar_t* buf, int n, ReadBytes readBytes) {
        std::vector<unsigned char> bytes(static_cast<size_t>(n > 0 ? n : 0) + 1, 0);
        int got = readBytes(bytes.data(), n);
        int len = static_cast<int>(strnlen(reinterpret_cast<char*>(bytes.data()), static_cast<size_t>(got)));
        for (int i = 0; i < len; ++i) buf[i] = AnsiCharToWide(bytes[size_t(i)]);
        buf[len] = L'\0';
        return got;
    }

    std::atomic<HANDLE> handle;  // another thread may close the port while one waits on it
    wchar_t name[8];
    ULONG baud;
    int handshake;
    unsigned char dataBits;
    unsigned char parity;
    unsigned char stopBits;
    int uartMode;
};
