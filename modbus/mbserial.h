// The Modbus serial line as master and slave both drive it: the port set up from the serial
// settings, the character times, RTU and ASCII reception, the wait for a silent line before
// sending, and transmission with RTS raised by the program for RS-485 converters that need it.
//
// Character times are derived from the baud rate (11 bits per RTU character, 10 per ASCII) and
// rounded to whole milliseconds. A frame longer than the standard allows (256 bytes RTU, 513
// characters ASCII) is dropped as a framing error, so a babbling device cannot grow it.
#pragma once
#include "base/ports/serialcomm.h"
#include "modbus/mbdata.h"
#include "modbus_api.h"
#include "platform/text/strings.h"

// The settings of a Modbus serial port.
struct TMBSerialSettings {
    int baudRate = 19200;
    int parity = 0;    // 0 none, 1 odd, 2 even
    int protocol = 0;  // mbRTU or mbASCII
    bool waitForDSR = false;
    bool waitForCTS = false;
    int rtsPreDataMS = 0;
    int rtsPostDataMS = 0;
    bool rs485 = false;

    unsigned char DataBits() const { return protocol == mbRTU ? 8 : 7; }
    // Two stop bits without parity, one with it (the codes SetConfiguration takes).
    unsigned char StopBitsCode() const { return parity == 0 ? 2 : 0; }
    int CharBits() const { return protocol == mbRTU ? 11 : 10; }
    // The program raises RTS around a frame: not in RS-485 mode, and only with a delay set.
    bool RTSDriven() const { return !rs485 && (rtsPreDataMS >= 1 || rtsPostDataMS >= 1); }
    // UART mode for the board: 4 RS-485, 1 RS-232 with RTS driven, else 5.
    int UartMode() const { return rs485 ? 4 : RTSDriven() ? 1 : 5; }
};

// n character times of the given bits at the baud rate, in whole ms (rounded half up).
MODBUS_API int MBCharTimes(double n, int bits, int baud);

struct TMBLineTimes {
    int t15;
    int t35;
};
// RTU end-of-frame times; a slave never goes below 1 ms.
MODBUS_API TMBLineTimes MBRtuTimes(int baud, bool slave);

// Assembles ASCII frames character by character: ":" starts a frame afresh, the pair CR LF ends
// it; a frame with a wrong LRC is passed over and reading goes on.
class MODBUS_API TMBAsciiFramer {
public:
    enum EResult {
        more,     // keep reading
        frame,    // the ADU holds a frame with a valid LRC
        noStart,  // CR LF without a ":" before it
        tooLong,  // beyond the longest frame: dropped
    };
    void Reset();
    EResult Put(char c, TMBSerialADU& adu);
    bool Started() const { return m_started; }

private:
    bool m_started = false;
    bool m_cr = false;
};

class MODBUS_API TMBSerialLine {
public:
    static constexpr int kMaxRtuFrame = 256;
    static constexpr int kMaxAsciiFrame = 513;

    // The master and the slave differ in their RTU times and their ASCII warnings.
    explicit TMBSerialLine(bool slave);
    TMBSerialLine(const TMBSerialLine&) = delete;
    TMBSerialLine& operator=(const TMBSerialLine&) = delete;

    CSerialComm& Comm() { return m_comm; }
    const TMBSerialSettings& Settings() const { return m_settings; }

    // Sets the port up and opens it; false with the port closed.
    bool Open(const CString& portName, const TMBSerialSettings& settings);
    void Close() { m_comm.CloseComm(); }

    // One frame into the ADU (empty on entry); true for a frame whose check holds. The owner's
    // name begins every warning.
    bool RecvRTU(TMBSerialADU& adu, const CString& owner);
    bool RecvASCII(TMBSerialADU& adu, const CString& owner);
    // Waits until the line has been silent for t3.5, discarding what comes meanwhile.
    void WaitForIdle(const CString& owner);
    // Sends the ADU and waits until it has left; "sent" (master) or "wrote" (slave) in the dump.
    bool Transmit(TMBSerialADU& adu, const CString& owner, const wchar_t* verb);

private:
    bool Waiting() { return m_comm.NumberBytesInputBuffer() > 0; }
    // After an oversized frame: input is dropped until t3.5 of silence (within a frame's time).
    void Resynchronise(int t35);

    bool m_slave;
    CSerialComm m_comm;
    TMBSerialSettings m_settings;
};
