/*
 * Moves Modbus frames over a serial port. It works out character times for RTU framing, opens and
 * configures the port, and receives one RTU frame by its silences or one ASCII frame character by
 * character. It sends a frame with RTS keyed when the settings drive it. Open stores the settings
 * that every later call reads, so it must come first. An RTU frame ends after 1.5 character times
 * of silence and counts only if 3.5 pass before the next character; an ASCII frame runs from ':'
 * to CR LF through TMBAsciiFramer.
 */
#include "modbus/mbserial.h"

#include <algorithm>

#include "base/services/report.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "platform/kernel/sync.h"

namespace {

// Error flags of the port beyond those the platform names.
constexpr DWORD kTxFull = 0x0100;
constexpr DWORD kIoError = 0x0400;

// The unsigned subtraction keeps working across the tick counter's wrap: since 0xFFFFFFF0 and now
// 0x10 give 32 ms.
DWORD Elapsed(DWORD since) { return GetTickCount() - since; }

}  // namespace

// n characters of the given bits each, in milliseconds rounded to the nearest. At 9600 baud an
// 11-bit character takes 1.146 ms, so 1.5 characters give 2 and 3.5 give 4. A baud of 0 or less
// gives 0 instead of dividing by it.
int MBCharTimes(double n, int bits, int baud) {
    if (baud <= 0) return 0;
    const double charMs = static_cast<double>(bits) * 1000.0 / static_cast<double>(baud);
    return static_cast<int>(n * charMs + 0.5);
}

TMBLineTimes MBRtuTimes(int baud, bool slave) {
    // Both times assume 11 bits per character, whatever the settings' character size.
    TMBLineTimes t{MBCharTimes(1.5, 11, baud), MBCharTimes(3.5, 11, baud)};
    // A slave never times with 0: at 115200 baud t1.5 rounds to 0 and becomes 1 ms.
    if (slave) {
        t.t15 = std::max(t.t15, 1);
        t.t35 = std::max(t.t35, 1);
    }
    return t;
}

TMBSerialLine::TMBSerialLine(bool slave) : m_slave(slave) {}

bool TMBSerialLine::Open(const CString& portName, const TMBSerialSettings& settings) {
    // Kept for the receive, resynchronise, idle and transmit calls.
    m_settings = settings;
    m_comm.SetCommPort(portName.c_str());
    m_comm.SetConfiguration(static_cast<ULONG>(settings.baudRate), settings.DataBits(),
                            static_cast<unsigned char>(settings.parity), settings.StopBitsCode(), 0);
    // RTU reads return once the line stays quiet for t1.5 (at least 1 ms), while ASCII reads wait
    // up to 1000 ms. The same value fills the read interval, both read totals and the write
    // multiplier; the write constant is 100 ms.
    const DWORD t = settings.protocol == mbRTU ? static_cast<DWORD>(std::max(1, MBCharTimes(1.5, 11, settings.baudRate)))
                                               : 1000;
    COMMTIMEOUTS timeouts = {t, t, t, t, 100};
    m_comm.SetTimeouts(timeouts);
    if (!m_comm.OpenComm()) return false;
    // Reads the port's current state, so only the flow bits and the RTS control below change.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(m_comm.GetHandle(), &dcb);
    dcb.fOutxCtsFlow = settings.waitForCTS ? 1 : 0;
    dcb.fOutxDsrFlow = settings.waitForDSR ? 1 : 0;
    // RTS raised by the program is down between frames, or the station's driver holds the bus.
    if (settings.RTSDriven()) dcb.fRtsControl = RTS_CONTROL_DISABLE;
    ::SetCommState(m_comm.GetHandle(), &dcb);
    m_comm.SetUartMode(settings.UartMode());
    return true;
}

bool TMBSerialLine::RecvRTU(TMBSerialADU& adu, const CString& owner) {
    const TMBLineTimes times = MBRtuTimes(m_settings.baudRate, m_slave);
    const DWORD t15 = static_cast<DWORD>(times.t15), t35 = static_cast<DWORD>(times.t35);
    unsigned char buf[kMaxRtuFrame];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(m_comm.GetHandle(), buf, sizeof buf, &got, nullptr)) {
            Report.Warning(L"%s: RTU comm error - ReadFile() failed.", owner);
            return false;
        }
        // The silences are measured from the moment the read returned.
        const DWORD quietFrom = GetTickCount();
        // Polls without waiting: t1.5 is a few ms. A yield lets other threads (and a virtual
        // clock) run.
        bool continues = false;
        for (;;) {
            // Characters waiting within t1.5 continue the frame: the chunk is appended and the
            // port is read again.
            if (Waiting()) {
                continues = true;
                break;
            }
            if (Elapsed(quietFrom) >= t15) break;
            Sleep(0);
        }
        // Checked before appending, so the frame never grows past kMaxRtuFrame; the line is then
        // drained until quiet so the next call starts on a frame boundary.
        if (adu.GetLength() + static_cast<int>(got) > kMaxRtuFrame) {
            Report.Warning(L"%s: RTU framing error.", owner);
            Resynchronise(times.t35);
            return false;
        }
        if (continues) {
            adu.AddData(buf, static_cast<int>(got));
            continue;
        }
        // The frame has ended; a character before t3.5 spoils it.
        for (;;) {
            if (Waiting()) {
                Report.Warning(L"%s: RTU framing error.", owner);
                return false;
            }
            if (Elapsed(quietFrom) >= t35) break;
            Sleep(0);
        }
        // A frame needs at least 4 bytes and a valid check value; a shorter or corrupt frame
        // returns false.
        adu.AddData(buf, static_cast<int>(got));
        return adu.GetLength() >= 4 && adu.IsValidRC(mbRTU);
    }
}

void TMBSerialLine::Resynchronise(int t35) {
    // Waits for t3.5 of silence, flushing the input and restarting the quiet time whenever
    // characters arrive. The wait ends after one longest frame's time plus the silence, even if
    // the line never falls quiet.
    const DWORD silence = static_cast<DWORD>(std::max(1, t35));
    const DWORD most = static_cast<DWORD>(MBCharTimes(kMaxRtuFrame, 11, m_settings.baudRate)) + silence;
    const DWORD begun = GetTickCount();
    DWORD quietFrom = begun;
    while (Elapsed(quietFrom) < silence && Elapsed(begun) < most) {
        if (Waiting()) {
            m_comm.FlushInput();
            quietFrom = GetTickCount();
        }
        Sleep(0);
    }
}

void TMBAsciiFramer::Reset() {
    m_started = false;
    m_cr = false;
}

TMBAsciiFramer::EResult TMBAsciiFramer::Put(char c, TMBSerialADU& adu) {
    // A ':' anywhere restarts the frame and drops what came before it.
    if (c == ':') {
        adu.Empty();
        m_started = true;
        m_cr = false;
    }
    // Checked before adding, so the frame holds at most kMaxAsciiFrame characters.
    if (adu.GetLength() >= TMBSerialLine::kMaxAsciiFrame) {
        adu.Empty();
        Reset();
        return tooLong;
    }
    adu.AddUINT8(static_cast<unsigned char>(c));
    // Only the pair CR LF ends a frame: characters between them would be taken as its own.
    const bool afterCr = m_cr;
    m_cr = c == '\r';
    // A CR LF with no ':' since the last reset gives noStart. A CR LF frame of 6 characters or
    // fewer, or one with a bad check, stays in more, and only a later ':' clears it.
    if (c == '\n' && afterCr) {
        if (!m_started) return noStart;
        if (adu.GetLength() > 6 && adu.IsValidRC(mbASCII)) return frame;
    }
    return more;
}

bool TMBSerialLine::RecvASCII(TMBSerialADU& adu, const CString& owner) {
    const wchar_t* noStart = m_slave ? L"%s ASCII framing error (no start frame)." : L"%s: ASCII framing error (no start frame).";
    const wchar_t* noEnd = m_slave ? L"%s ASCII framing error (no end frame)." : L"%s: ASCII framing error (no end frame).";
    TMBAsciiFramer framer;
    for (;;) {
        char c = 0;
        DWORD got = 0;
        // A read that times out after 1000 ms or fails ends the frame; the missing end is reported
        // only when a ':' had started one.
        if (!ReadFile(m_comm.GetHandle(), &c, 1, &got, nullptr) || got != 1) {
            if (framer.Started()) Report.Warning(noEnd, owner);
            return false;
        }
        switch (framer.Put(c, adu)) {
        case TMBAsciiFramer::frame: return true;
        case TMBAsciiFramer::noStart: Report.Warning(noStart, owner); return false;
        // Longer than any frame: dropped; a later ":" starts afresh.
        case TMBAsciiFramer::tooLong: Report.Warning(noEnd, owner); return false;
        case TMBAsciiFramer::more: break;
        }
    }
}

void TMBSerialLine::WaitForIdle(const CString& owner) {
    // Uses the settings' character size, unlike the RTU timing's fixed 11 bits, and is at least 1
    // ms.
    const DWORD t = static_cast<DWORD>(std::max(1, MBCharTimes(3.5, m_settings.CharBits(), m_settings.baudRate)));
    // Input already waiting is flushed first. The line must then stay quiet for t3.5, and each new
    // arrival is flushed and restarts the wait.
    if (Waiting()) {
        m_comm.FlushInput();
        Report.Warning(L"%s: flushing input chars in WaitForIdle().", owner);
    }
    DWORD from = GetTickCount();
    while (Elapsed(from) < t) {
        if (Waiting()) {
            m_comm.FlushInput();
            Report.Warning(L"%s: flushing input chars in WaitForIdle().", owner);
            from = GetTickCount();
            continue;
        }
        Sleep(0);
    }
}

bool TMBSerialLine::Transmit(TMBSerialADU& adu, const CString& owner, const wchar_t* verb) {
    const HANDLE h = m_comm.GetHandle();
    DWORD status = 0;
    ::GetCommModemStatus(h, &status);
    Report.Debug(L"%s: LineStatus = CTS:%d, DSR:%d, CD:%d, RI:%d", owner, (status & MS_CTS_ON) ? 1 : 0,
                 (status & MS_DSR_ON) ? 1 : 0, (status & MS_RLSD_ON) ? 1 : 0, (status & MS_RING_ON) ? 1 : 0);
    const bool rts = m_settings.RTSDriven();
    // While RTS is up the thread runs at the highest priority, so threads of normal priority
    // cannot stretch the delays around the frame.
    if (rts) {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        ::EscapeCommFunction(h, SETRTS);
        if (m_settings.rtsPreDataMS > 0) Sleep(static_cast<DWORD>(m_settings.rtsPreDataMS));
    }
    // The idle wait comes after RTS is raised and the pre-data delay, so it adds to the time RTS
    // is up before the frame.
    WaitForIdle(owner);
    const bool ok = m_comm.PutAndWait(adu.Bytes(), adu.GetLength());
    if (!ok) {
        DWORD errors = 0;
        COMSTAT stat{};
        ::ClearCommError(h, &errors, &stat);
        CString why;
        if (errors & CE_BREAK) why += L" line break ";
        if (errors & CE_FRAME) why += L" frame error ";
        if (errors & kIoError) why += L" i/o error ";
        if (errors & kTxFull) why += L" tx buf full";
        if (why.IsEmpty()) why = L"unknown error";
        Report.Warning(L"%s: Failed writing to port:%s.", owner, why);
    }
    // RTS drops and the priority returns to normal after a failed write too.
    if (rts) {
        if (m_settings.rtsPostDataMS > 0) Sleep(static_cast<DWORD>(m_settings.rtsPostDataMS));
        ::EscapeCommFunction(h, CLRRTS);
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    }
    // The dump is built only when debug reports pass the filter.
    if (Report.GetFilter() & REPORT_DEBUG) Report.Debug(L"%s: %s: %s", owner, verb, adu.DebugDump());
    return ok;
}
