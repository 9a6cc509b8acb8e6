// The time service of the station (the service behind "NTP0:"): it sets the station clock from
// the SNTP servers (version 4, client mode) named in HKLM\Services\TIMESVC, value `server`, each
// a host name or dotted address, optionally followed by ":port" (123 otherwise). The servers are
// asked in order, one request each with a bounded wait, and the first good answer sets the
// station clock (which wakes every time-change registration). The host clock is never touched.
//
// The device "NTP0:" opens with CreateFile (platform/files/handleio.h); DeviceIoControl with
// IOCTL_SERVICE_REFRESH on it runs one refresh. With `AutoUpdate` 1 the boot launcher refreshes
// every `refresh` ms, and `recoveryrefresh` ms after a failure (TimeServiceSchedule).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform_api.h"
#include "platform/files/handleio.h"
#include "platform/kernel/types.h"

constexpr DWORD IOCTL_SERVICE_REFRESH = 0x0104000C;

// The time service's device takes IOCTL_SERVICE_REFRESH without data (DeviceIoControl,
// platform/files/handleio.h); other codes fail with 50.

namespace timesvc {

constexpr const wchar_t* kKey = L"Services\\TIMESVC";
constexpr const wchar_t* kDevice = L"NTP0:";
constexpr int kDefaultPort = 123;
// The wait for one server's answer.
constexpr DWORD kReplyWaitMs = 5000;
constexpr size_t kPacketSize = 48;
// Seconds from 1601-01-01 (the station's time count) to 1900-01-01 (NTP's era 0).
constexpr int64_t kNtpEpochFrom1601 = 9435484800LL;

// What a reply says, once checked.
enum class Reply { Good, Short, NotServer, Version, Unsynchronised, Stratum, Origin, NoTime };

struct ServerTimes {
    int64_t receiveMs = 0;   // when the server received the request (ms since 1601, UTC)
    int64_t transmitMs = 0;  // when it sent the reply
};

// NTP timestamps (seconds since 1900 in the high 32 bits, the fraction below) <-> ms since 1601.
// Seconds with the high bit clear belong to the era from 2036 on.
PLATFORM_API uint64_t MsToNtp(int64_t ms1601);
PLATFORM_API int64_t NtpToMs(uint64_t ntp);

// The request: LI 0, version 4, mode 3 (client), the transmit timestamp given.
PLATFORM_API std::vector<uint8_t> MakeRequest(uint64_t transmit);
// Checks any datagram as the answer to the request with that transmit timestamp: at least 48
// bytes, mode 4 (server), version 3 or 4, a synchronised clock (LI not 3), stratum 1 to 15 (0 is
// a kiss-o'-death), its originate timestamp equal to the request's transmit timestamp, and a
// transmit timestamp. Good fills times.
PLATFORM_API Reply CheckReply(const uint8_t* data, size_t size, uint64_t sentTransmit, ServerTimes* times);

// "name" or "name:port"; false for an empty name or a port outside 1..65535.
PLATFORM_API bool ParseServer(const std::string& text, std::string& host, int& port);

// One exchange with one server; true and the station's offset (ms to add to its clock) on a
// good answer; false with the last error set (11001 unknown host, 10061 refused, 1460 no answer
// in time, 13 a bad answer).
PLATFORM_API bool Query(const std::string& server, DWORD waitMs, int64_t& offsetMs);

// The servers of the registry in order, the first good answer setting the station clock; false
// with the last error of the last server tried (87 when none is listed). With AutoUpdate 0 no
// server is asked and the clock stays as it is (true).
PLATFORM_API bool Refresh();

struct Settings {
    bool autoUpdate = false;
    DWORD refreshMs = 0;
    DWORD recoveryMs = 0;
};
// The schedule's values from the registry (AutoUpdate 0, and the seed's intervals, when missing).
PLATFORM_API Settings ReadSettings();

// A handle to the service's device (CreateFile of "NTP0:").
HANDLE OpenDevice();

}  // namespace timesvc

// The launcher's periodic refresh: a platform thread that, while AutoUpdate is 1, refreshes
// every `refresh` ms, and `recoveryrefresh` ms after a failure; the registry is read again
// before every wait, so changed values apply from the next interval. While AutoUpdate is 0 it
// looks again every minute.
class PLATFORM_API TimeServiceSchedule {
public:
    static constexpr DWORD kIdleLookMs = 60000;

    TimeServiceSchedule();
    ~TimeServiceSchedule();
    TimeServiceSchedule(const TimeServiceSchedule&) = delete;
    TimeServiceSchedule& operator=(const TimeServiceSchedule&) = delete;

    bool Start();
    void Stop();
    // Refreshes so far, and how many of them failed.
    int Refreshes() const;
    int Failures() const;

private:
    static DWORD Main(void* self);
    void Loop();

    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
    struct Counts;
    Counts* counts_;
};
