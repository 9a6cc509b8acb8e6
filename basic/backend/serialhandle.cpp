/*
 * Implements the serial-port file handle over CSerialPort. Reads take bytes from the stream base's
 * buffer first, then from the port. The handle's single time-out is written into the port's
 * COMMTIMEOUTS, so each Get or Put blocks for up to that long. Reads and writes that fall short,
 * and an Open with wait that fails, set m_bTimedOut, which stays set until the next operation that
 * sets it again.
 */
#include "basic/backend/serialhandle.h"

#include <algorithm>

#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"

// Defaults: COM1: at 115200, 8 data bits, no parity, one stop bit, with a 1000 ms time-out in the
// base.
TBasicSerialHandle::TBasicSerialHandle() : TBasicStreamHandle(BASIC_HANDLE_SERIAL, 1000), m_Port(L"COM1:") {
    m_Port.SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 0);
}

TBasicSerialHandle::~TBasicSerialHandle() { m_Port.CloseComm(); }

// The time-out is applied to the port before it opens. With wait, the limit is the time-out
// clamped at 0, and retries come every limit/10 ms (at least 1). For example, 1000 ms gives about
// ten tries 100 ms apart, while a negative time-out gives a single try. Without wait, a failure
// leaves the flag clear.
bool TBasicSerialHandle::Open(const CString& name, int mode, bool wait) {
    m_nMode = mode;
    m_bTimedOut = false;
    SetTimeout(m_nTimeout);
    m_Port.SetCommPort(name);
    const DWORD start = GetTickCount();
    const DWORD limit = static_cast<DWORD>(std::max(m_nTimeout, 0));
    bool open = m_Port.OpenComm();
    while (wait && !open && GetTickCount() - start < limit) {
        Sleep(std::max<DWORD>(limit / 10, 1));
        open = m_Port.OpenComm();
    }
    if (!open && wait) m_bTimedOut = true;
    return open;
}

void TBasicSerialHandle::Close() {
    DropBuffered();
    m_Port.CloseComm();
}

// True when nothing is buffered or waiting in the driver right now, not only at the end of a
// stream.
bool TBasicSerialHandle::Eof() { return Loc() == 0; }

int TBasicSerialHandle::Loc() { return Buffered() + m_Port.NumberBytesInputBuffer(); }

bool TBasicSerialHandle::Seek(int, int) { return false; }

int TBasicSerialHandle::SeekPos() { return Loc() + 1; }

void TBasicSerialHandle::Flush() { m_Port.WaitForTxEmpty(); }

// The ms argument is unused; the port's read time-out sets the wait. A closed port gives -1.
int TBasicSerialHandle::Receive(char* buf, int cap, DWORD) {
    if (!m_Port.IsOpen()) return -1;
    // What waits comes at once; otherwise one byte within the time-out.
    const int waiting = m_Port.NumberBytesInputBuffer();
    return m_Port.Get(buf, waiting > 0 ? std::min(waiting, cap) : 1);
}

// After the buffered bytes, a single Get asks for the rest and waits up to the time-out; a
// negative result counts as 0 bytes. For example, with 4 wanted, 1 buffered and 2 arriving, the
// read returns 3 and sets the flag.
int TBasicSerialHandle::ReadB(TData& bytes, int count) {
    bytes.SetLength(0);
    int got = TakeBuffered(bytes, count);
    if (got < count && m_Port.IsOpen()) {
        TData rest(count - got);
        const int more = m_Port.Get(rest(), count - got);
        if (more > 0) bytes.AddData(rest(), more);
        got += more > 0 ? more : 0;
    }
    m_bTimedOut = got < count;
    return got;
}

int TBasicSerialHandle::Write(int&, const char* bytes, int count) {
    if (count <= 0) return 0;
    if (!m_Port.Put(bytes, count)) {
        m_bTimedOut = true;
        return 0;
    }
    return count;
}

// A negative count reads as many fields as the values hold. An empty field stops the input with
// success, leaving the remaining values unchanged.
bool TBasicSerialHandle::Input(TBasicValue& values, int count) {
    const int want = count < 0 ? BasicValueCount(values, -1) : count;
    std::string field;
    for (int i = 0; i < want; ++i) {
        bool timedOut = false;
        if (!ReadField(field, timedOut)) return false;
        if (field.empty()) {
            m_bTimedOut = true;
            return true;
        }
        if (TBasicValue* v = values.Element(i)) BasicFieldValue(field, *v);
    }
    return true;
}

void TBasicSerialHandle::WriteFields(int& error, const TBasicValue& values, int count) {
    const std::string line = BasicFieldsLine(values, count);
    if (Write(error, line.data(), static_cast<int>(line.size())) < static_cast<int>(line.size())) m_bTimedOut = true;
}

void TBasicSerialHandle::FlushInput() {
    DropBuffered();
    m_Port.FlushInput();
}

// With no interval or per-byte multiplier, a whole read or write waits at most ms, whatever its
// length.
void TBasicSerialHandle::SetTimeout(int32_t ms) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = static_cast<DWORD>(ms);
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = static_cast<DWORD>(ms);
    m_Port.SetCommTimeouts(t);
    m_nTimeout = ms;
}

bool TBasicSerialHandle::WaitFor(const TData& pattern) { return MatchPattern(pattern, true); }

// The port is closed and reopened with the new settings. Note that the configuration takes data
// bits before parity. The UART mode follows type: 0 or 1 give 1, 2 gives 3, 3 gives 4, and any
// other value gives 5.
bool TBasicSerialHandle::SetPort(int baud, int parity, int dataBits, int stopBits, int type) {
    DropBuffered();
    m_Port.CloseComm();
    m_Port.SetConfiguration(static_cast<ULONG>(baud), static_cast<unsigned char>(dataBits),
                            static_cast<unsigned char>(parity), static_cast<unsigned char>(stopBits), type == 1 ? 1 : 0);
    m_Port.SetUartMode(type < 2 ? 1 : type == 2 ? 3 : type == 3 ? 4 : 5);
    return m_Port.OpenComm();
}

void TBasicSerialHandle::SetDtr(bool on) { m_Port.EscapeCommFunction(on ? SETDTR : CLRDTR); }

void TBasicSerialHandle::SetRts(bool on) { m_Port.EscapeCommFunction(on ? SETRTS : CLRRTS); }

// False both when the line is off and when the port is closed or its status cannot be read.
bool TBasicSerialHandle::ModemLine(ULONG bit) {
    ULONG status = 0;
    if (!m_Port.IsOpen() || !m_Port.GetCommModemStatus(&status)) return false;
    return (status & bit) != 0;
}

bool TBasicSerialHandle::Cd() { return ModemLine(MS_RLSD_ON); }
bool TBasicSerialHandle::Cts() { return ModemLine(MS_CTS_ON); }
bool TBasicSerialHandle::Ri() { return ModemLine(MS_RING_ON); }
bool TBasicSerialHandle::Dsr() { return ModemLine(MS_DSR_ON); }
