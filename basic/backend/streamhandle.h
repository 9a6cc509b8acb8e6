// What the serial-port and socket handles share: a device that delivers bytes within a time-out,
// read through a buffer kept with the handle (one system call per burst, not per byte), the
// timed-out flag that TIMEOUT(n) reads, and the line, field and pattern reads on top of it.
#pragma once
#include <cstdint>
#include <vector>

#include "basic/backend/filetable.h"
#include "platform/kernel/types.h"

class BASIC_API TBasicStreamHandle : public TBasicHandle {
public:
    TBasicStreamHandle(uint8_t kind, int32_t timeoutMs) : TBasicHandle(kind), m_nTimeout(timeoutMs) {}

    bool Timeout() override { return m_bTimedOut; }
    // CR ends the line, LF is dropped; a read that brings nothing ends it with the timed-out
    // flag set (what was read is the line).
    bool LineInput(TData& bytes) override;
    int32_t GetTimeout() const { return m_nTimeout; }

protected:
    // One read from the device: up to cap bytes, waiting at most ms for the first; the count,
    // 0 when nothing came, -1 when the device is closed.
    virtual int Receive(char* buf, int cap, DWORD ms) = 0;
    // The read-ahead buffer's size.
    virtual int BufferSize() const { return 4096; }

    // The next byte; -1 when none came within ms, -2 when the device is closed (the flag is not
    // touched).
    int NextByte(DWORD ms);
    int Buffered() const { return static_cast<int>(m_In.size() - m_nInPos); }
    // Up to n buffered bytes appended to out; the count taken.
    int TakeBuffered(TData& out, int n);
    void DropBuffered() {
        m_In.clear();
        m_nInPos = 0;
    }
    // Reads a field up to "," or CR (LF dropped); false past the limit. timedOut: a read
    // brought nothing.
    bool ReadField(std::string& field, bool& timedOut);
    // Reads until the pattern is complete: each read waits the time-out (perRead), or all of
    // them together within one time-out. False with the flag set when time ran out.
    bool MatchPattern(const TData& pattern, bool perRead);

    int32_t m_nTimeout;
    bool m_bTimedOut = false;

private:
    std::vector<char> m_In;
    size_t m_nInPos = 0;
};
