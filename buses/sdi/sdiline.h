// The SDI-12 data line: one of the board's serial ports driven at 1200 baud with seven data bits
// and even parity, a break to wake the sensors and marking before each command, transmit and
// receive switching, and the port's power switch.
//
// The port itself runs 8 data bits without parity; this class makes and checks the parity bit in
// bit 7 of every byte. The board library switches the port's power, its line mode (3 while the
// line transmits) and resets its wake logic.
#pragma once
#include <atomic>

#include "sdi_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// Millisecond timer on the tick count.
class SDI_API CTimer {
public:
    // Starts now, or already expired.
    explicit CTimer(unsigned long intervalMs);
    CTimer(unsigned long intervalMs, bool expired);

    bool Expired() const;
    void Expire();
    void Restart();

private:
    DWORD m_interval;
    DWORD m_start;
};

// Decides whether the next command needs a break: only the character that restarted it, within
// its interval, finds it running. Safe to use from several threads.
class SDI_API CTxTimer {
public:
    explicit CTxTimer(unsigned long intervalMs);
    CTxTimer(unsigned long intervalMs, bool expired);
    CTxTimer(const CTxTimer& o);
    CTxTimer& operator=(const CTxTimer& o);

    bool Expired(wchar_t c) const;
    void Restart(wchar_t c);
    void Expire();

private:
    DWORD m_interval;
    std::atomic<DWORD> m_start;
    std::atomic<BYTE> m_last;  // 255: none
};

// Power state of the line's port: 0 off to 4 fully on.
enum SDIPOWER {
    SDIPOWER_OFF = 0,
    SDIPOWER_1 = 1,
    SDIPOWER_2 = 2,
    SDIPOWER_3 = 3,
    SDIPOWER_ON = 4,
};

class SDI_API CSDIComm {
public:
    CSDIComm();
    explicit CSDIComm(const CString& portName);
    // A copy shares the port handle.
    CSDIComm(const CSDIComm& o) = default;
    CSDIComm& operator=(const CSDIComm& o) = default;

    void SetCommPort(const CString& portName);
    CString GetPortName() const { return m_portName; }
    void SetBaudRate(unsigned long baud);
    void SetConfiguration(unsigned long baud, unsigned char byteSize, unsigned char parity, unsigned char stopBits,
                          int extra);

    // Powers the port, opens it and sets the line; false (and the port closed, unpowered) on
    // any failure.
    bool OpenComm();
    // Drops what is still to be sent and what has come, closes the port and powers it off.
    bool CloseComm();
    bool IsOpen() const { return m_hPort != INVALID_HANDLE_VALUE; }

    int NumberBytesInputBuffer();
    bool KeyPressed();
    void FlushInput();

    // c with bit 7 set when c has an odd number of bits set: the byte then has even parity.
    static unsigned char MakeEvenParity(unsigned char c);
    // One byte with bit 7 removed. False when nothing came, or when the byte had odd parity
    // (then the parity-error flag is set).
    bool GetChar(unsigned char* c);
    // count characters into buffer (which holds count + 1), zero-terminated after each; false
    // at the first failure.
    bool GetStr(unsigned char* buffer, int count);
    // The characters waiting, at most kMaxWaitingChars; buffer holds kMaxWaitingChars + 1.
    static constexpr int kMaxWaitingChars = 80;
    bool GetStr(unsigned char* buffer);
    bool ParityError() const { return m_bParityError; }

    // Sends a command: break (when asked) and marking, then the characters with their parity in
    // UART mode 3; waits until they have left, reads back their echo, and switches the line back
    // to receive. sentAt is the tick at the end of the transmission. Leaves the calling thread
    // at priority 2; the caller sets it back.
    bool PutStr(const CString& command, bool sendBreak, unsigned long breakMs, unsigned long markMs,
                unsigned long& sentAt);

    bool SetRTS();
    bool ClearRTS();
    bool SetDTR();
    bool ClearDTR();
    int SetBreak();
    int ClearBreak();

    // Switches the port's power through the board (only when the state changes and the port is
    // COM1: to COM9:); answers the previous state.
    SDIPOWER SetPower(SDIPOWER state);
    int ResetWake();

private:
    bool m_bParityError = false;
    HANDLE m_hPort = INVALID_HANDLE_VALUE;
    CString m_portName = L"COM1:";
    DWORD m_baud = 1200;
    int m_extra = 0;
    BYTE m_byteSize = 8;
    BYTE m_parity = 0;
    BYTE m_stopBits = 0;
    SDIPOWER m_power = SDIPOWER_OFF;
};
