// TReport: the one report log of the station. Every library and program reports through the
// global `Report`:
//
//     Report.Error(L"Failed opening %s, errcode: %d", name, GetLastError());
//
// A line whose level passes the serial debug filter is time-stamped (UTC) and sent to the
// remote communications program as a DebugMessage field on its service port (or written to
// the debug output once bypassed); every line is also offered, without time stamp, to the
// hooked handlers whose mask holds its level. Test the combined filter (GetFilter()) against
// a level before building costly trace text.
//
// The same object asks the remote communications program to supervise the main program with
// its watchdog, fetches that program's version, and owns the error LED's state.
#pragma once
#include <atomic>

#include "utils_api.h"
#include "base/services/locks.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class TSocketClient;
enum class TProtoOpcode : unsigned char;

// The remote communications program's service port on "localhost" (shifted by the station's
// port offset, as every well-known port).
constexpr int REMOTE_PORT = 52733;
// The main program's local BXP server on "localhost" (shifted the same way).
constexpr int BXP_PORT = 52734;

// Level bits; masks are ORs of them.
enum TReportLevel : int {
    REPORT_DEBUG = 1,
    REPORT_STATUS = 2,
    REPORT_WARNING = 4,
    REPORT_ERROR = 8,
    REPORT_FATAL = 16,
    REPORT_NOTE = 32,
    REPORT_MAINTENANCE = 64,
    REPORT_BXP = 128,
    REPORT_I2C = 256,
};

// A hooked handler gets its context, the level bit and the text without time stamp or line end.
// It runs on the logging thread with the report log's lock held: it may log itself, but must
// not wait for another thread that logs.
using TReportHandler = void (*)(void* context, int level, LPCTSTR text);

class UTILS_API TReport {
public:
    TReport();
    ~TReport();
    TReport(const TReport&) = delete;
    TReport& operator=(const TReport&) = delete;

    // printf-style level functions; nothing is formatted when the combined filter lacks the bit.
    template <class... A> void Debug(LPCTSTR fmt, const A&... a) { Level(REPORT_DEBUG, fmt, a...); }
    template <class... A> void Status(LPCTSTR fmt, const A&... a) { Level(REPORT_STATUS, fmt, a...); }
    template <class... A> void Warning(LPCTSTR fmt, const A&... a) { Level(REPORT_WARNING, fmt, a...); }
    template <class... A> void Error(LPCTSTR fmt, const A&... a) { Level(REPORT_ERROR, fmt, a...); }
    template <class... A> void Fatal(LPCTSTR fmt, const A&... a) { Level(REPORT_FATAL, fmt, a...); }
    template <class... A> void Note(LPCTSTR fmt, const A&... a) { Level(REPORT_NOTE, fmt, a...); }
    template <class... A> void Maintenance(LPCTSTR fmt, const A&... a) { Level(REPORT_MAINTENANCE, fmt, a...); }
    template <class... A> void BXP(LPCTSTR fmt, const A&... a) { Level(REPORT_BXP, fmt, a...); }
    template <class... A> void I2C(LPCTSTR fmt, const A&... a) { Level(REPORT_I2C, fmt, a...); }

    // Text already formatted: sent as it stands ("%" included), time-stamped and ended with
    // "\r\n"; RawHandler adds neither.
    void DefaultHandler(int level, LPCTSTR text);
    void RawHandler(int level, LPCTSTR text);

    // Hook adds the handler with mask Status|Warning|Error. A handler hooked twice has two
    // entries; UnHook removes the newest and leaves the older with mask 0.
    void Hook(TReportHandler handler, void* context);
    void UnHook(TReportHandler handler);
    void SetFilter(TReportHandler handler, int mask);
    // The newest entry's mask, 0 when the handler is not hooked.
    int GetFilter(TReportHandler handler);
    // The combined filter the level functions test.
    int GetFilter() const { return m_nFilter.load(std::memory_order_relaxed); }

    void SetSerialDebugFilter(int mask);
    int GetSerialDebugFilter();
    // Lines go to the debug output instead of the remote communications program.
    void SetBypass(bool bypass);

    // Supervision by the remote communications program's watchdog. The request is repeated
    // whenever the link to that program is made again, until StopWatchDog.
    void StartWatchDog();
    void StopWatchDog();
    // The remote communications program's file version; false (version unchanged) without
    // a link or an answer.
    bool GetRemoteFileVersion(CString& version);

    void SetErrorLED(bool on);
    // Shows the stored state XOR invert, leaving the stored state alone.
    void FlashErrorLED(bool invert);

private:
    struct HookEntry {
        TReportHandler handler;
        void* context;
        int mask;
        HookEntry* next;
    };

    template <class... A>
    void Level(int level, LPCTSTR fmt, const A&... a) {
        if (!(GetFilter() & level)) return;
        const std::wstring text = WFormat(fmt, a...);
        DefaultHandler(level, text.c_str());
    }
    void Handle(int level, LPCTSTR text, bool stamp);
    void SendOut(int level, const CString& line);
    void CallHooks(int level, LPCTSTR text);
    void RecomputeFilter();
    bool GetConnected();
    bool WriteOpcode(TProtoOpcode opcode);
    void CloseLink();
    static void SwitchErrorLED(bool on);
    static void DebugOutput(const CString& line);
    void LockLED();
    void UnlockLED() { m_ledGuard.store(0, std::memory_order_release); }

    int m_nSerialFilter = -258;
    std::atomic<int> m_nFilter{-2};
    bool m_bBypass = false;
    bool m_bWatchDog = false;
    HookEntry* m_pHooks = nullptr;
    TCriticalSection m_lock;
    TSocketClient* m_pLink = nullptr;
    bool m_bErrorLED = false;
    std::atomic<LONG> m_ledGuard{0};
};

extern UTILS_API TReport Report;
