// The SDI-12 bus master: commands to the sensors on one serial port, with the standard's wake
// break, retries and response checks (even parity, CR LF end, the CRC of the CRC variants),
// measurements (start, wait for the time the sensor announces or for its service request, fetch
// the values with send-data commands), continuous measurements, and the values as doubles.
//
// Any thread may use the bus. One exchange is on the line at a time; a sensor that is measuring
// keeps its address marked busy, so that a concurrent measurement of one sensor leaves the bus to
// the others while it waits. SDIAbort ends every wait at once until ClearSDIAbort.
//
//     InitializeSDI(L"COM5:");
//     double v[99];
//     unsigned long n = 0;
//     if (CollectData(L"0M!", v, sizeof v, &n, 999001, 0) == SDI_NONE) ...
#pragma once
#include <atomic>
#include <mutex>
#include <vector>

#include "sdi_api.h"
#include "base/services/locks.h"
#include "buses/sdi/sdiline.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

enum SDIerror {
    SDI_NONE = 0,
    SDI_BAD_DATA = 1,
    SDI_BAD_COMMAND = 2,
    SDI_BUFFER_TOO_SMALL = 3,
    SDI_TIMEOUT = 4,
    SDI_ABORTED = 5,
    SDI_OPEN_FAILED = 6,
    SDI_COMM_ERROR = 7,
    SDI_NO_RESPONSE = 8,
    SDI_WRONG_SENSOR = 9,
    SDI_SENSOR_ABORTED = 10,
    SDI_UNKNOWN_ERROR = 11,
};

// The texts of the codes, indexed by the code.
extern SDI_API const wchar_t* const szSDIError[12];

// The kind of a command by its second character (the first is the address).
enum command_type {
    SDI_CMD_ACKNOWLEDGE = 0,   // a!
    SDI_CMD_IDENTIFY = 1,      // aI!
    SDI_CMD_CHANGE_ADDRESS = 2,  // aAb!
    SDI_CMD_ADDRESS_QUERY = 3,   // ?!
    SDI_CMD_MEASURE = 4,       // aM!
    SDI_CMD_SEND_DATA = 5,     // aD0!
    SDI_CMD_VERIFY = 6,        // aV!
    SDI_CMD_CONCURRENT = 7,    // aC!
    SDI_CMD_CONTINUOUS = 8,    // aR0!
    SDI_CMD_OTHER = 9,         // anything else, or no "!" at the end
};

class SDI_API CSDIcomm {
public:
    explicit CSDIcomm(const CString& portName);
    ~CSDIcomm();
    CSDIcomm(const CSDIcomm&) = delete;
    CSDIcomm& operator=(const CSDIcomm&) = delete;

    // One command and its response (at most size characters with the terminating zero).
    SDIerror SendCmd(const CString& command, wchar_t* response, unsigned long size, unsigned long* count);
    // A measurement (aM!, aC!, aV!, their CRC forms) and its values, or a continuous measurement
    // (aR0!..). size is the values array's size in bytes; longestWait the longest time the sensor
    // may ask for; releaseBus leaves the bus to others while an aM! measurement runs.
    SDIerror CollectData(const CString& command, double* values, unsigned long size, unsigned long* count,
                         unsigned long longestWait, int releaseBus);
    // Whatever has come on the line, at most size - 1 characters, zero-terminated. True when all
    // were read with good parity.
    bool ReadSDIBuffer(unsigned char* buffer, int size);
    void Abort();
    void ClearAbort();
    CString GetPortName() const { return m_line.GetPortName(); }

    // The bus masters made so far.
    static std::vector<CSDIcomm*> m_SDIPorts;
    static std::mutex m_SDIPortsLock;

private:
    static constexpr int kResponseSize = 100;   // the buffer of one response
    static constexpr int kMaxResponseChars = 79;

    bool Initialize();
    bool IsInitialized();
    bool LockBus(wchar_t address);
    void FreeBus(wchar_t address);
    SDIerror Raw(const CString& command, unsigned char* response, bool checkCrc, int& count);
    bool SendCommand(const CString& command, bool sendBreak, unsigned long& sentAt);
    SDIerror GetResponse(unsigned char* response, bool checkCrc, int& count);
    static command_type ParseCommand(const CString& command);
    SDIerror GetData(const unsigned char* text, int limit, double* values, unsigned long maxValues,
                     unsigned long& count, unsigned long wanted);
    SDIerror RequestDataFromSensor(const CString& command, wchar_t address, DWORD& waitMs, unsigned long& n);
    SDIerror RequestDataFromSensorLow(const CString& command, wchar_t address, DWORD& waitMs, unsigned long& n);
    SDIerror GetDataFromSensor(wchar_t address, bool checkCrc, unsigned long n, double* values,
                               unsigned long maxValues, unsigned long& count);
    SDIerror GetDataFromSensorLow(wchar_t address, bool checkCrc, unsigned long n, double* values,
                                  unsigned long maxValues, unsigned long& count);
    SDIerror GetContinuousDataFromSensor(const CString& command, bool checkCrc, double* values,
                                         unsigned long maxValues, unsigned long& count);
    SDIerror GetContinuousDataFromSensorLow(const CString& command, bool checkCrc, double* values,
                                            unsigned long maxValues, unsigned long& count);
    SDIerror WaitOnSensor(wchar_t address, DWORD waitMs, bool acceptServiceRequest);
    static SDIerror ParseMeasurementResponse(const unsigned char* response, int count, wchar_t address, DWORD& waitMs,
                                             unsigned long& n);
    bool IsServiceRequest(wchar_t address);
    static bool IsEndOfResponse(const unsigned char* text, int count);
    static SDIerror str2float(const unsigned char*& p, double& value);

    CSDIComm m_line;
    HANDLE m_hBus;    // set while the bus is free
    HANDLE m_hAbort;
    TSemaphore m_openLock;
    std::atomic<unsigned char> m_busy[256];
    CTxTimer m_cmdTimer{70, true};
    DWORD m_waitSlice = 50;
    std::atomic<SDIerror> m_lastError{SDI_UNKNOWN_ERROR};  // of the last call to end, any thread
    int m_responseCount = 0;
    // Characters of a service request in the making.
    unsigned char m_request[8] = {};
    int m_requestCount = 0;
};

extern "C" {
// Makes the bus master on that port (the first call only).
SDI_API void InitializeSDI(const wchar_t* portName);
// The same operations on it; SDI_OPEN_FAILED before InitializeSDI.
SDI_API SDIerror SendCmd(const CString& command, wchar_t* response, unsigned long size, unsigned long* count);
SDI_API SDIerror CollectData(const CString& command, double* values, unsigned long size, unsigned long* count,
                     unsigned long longestWait, int releaseBus);
SDI_API void SDIAbort();
SDI_API void ClearSDIAbort();
SDI_API bool ReadSDIBuffer(unsigned char* buffer, int size);
}

// The path and version of this library's file.
SDI_API LPCTSTR GetSDIPath();
SDI_API LPCTSTR GetSDIVersion();
