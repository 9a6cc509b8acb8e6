/*
 * Buffers a stream device's bytes for the line, field and pattern reads: NextByte calls Receive
 * only once every buffered byte is used, so these reads and TakeBuffered share one read-ahead.
 * Receive's counts become NextByte's codes, and LineInput and MatchPattern turn a missing byte
 * into the timed-out flag, while ReadField reports it through its argument.
 */
#include "basic/backend/streamhandle.h"

#include <algorithm>

#include "platform/kernel/clock.h"

int TBasicStreamHandle::NextByte(DWORD ms) {
    if (m_nInPos >= m_In.size()) {
        m_In.resize(static_cast<size_t>(BufferSize()));
        m_nInPos = 0;
        const int got = Receive(m_In.data(), BufferSize(), ms);
        // Nothing received leaves the buffer empty, so the next call reads again; Receive's -1
        // (closed) becomes -2 and its 0 becomes -1.
        m_In.resize(static_cast<size_t>(got > 0 ? got : 0));
        if (got <= 0) return got < 0 ? -2 : -1;
    }
    return static_cast<unsigned char>(m_In[m_nInPos++]);
}

int TBasicStreamHandle::TakeBuffered(TData& out, int n) {
    const int take = std::min(n, Buffered());
    if (take <= 0) return 0;
    out.AddData(m_In.data() + m_nInPos, take);
    m_nInPos += static_cast<size_t>(take);
    return take;
}

bool TBasicStreamHandle::LineInput(TData& bytes) {
    bytes.SetLength(0);
    std::string line;
    bool fits = true;
    while (fits) {
        const int c = NextByte(static_cast<DWORD>(m_nTimeout));
        if (c < 0) {
            m_bTimedOut = true;
            break;
        }
        if (c == '\r') break;
        if (c != '\n') fits = BasicLineGrows(line, c);
    }
    bytes = TData(line.data(), static_cast<int>(line.size()));
    return fits;
}

bool TBasicStreamHandle::ReadField(std::string& field, bool& timedOut) {
    field.clear();
    timedOut = false;
    for (;;) {
        const int c = NextByte(static_cast<DWORD>(m_nTimeout));
        if (c < 0) {
            timedOut = true;
            return true;
        }
        if (c == ',' || c == '\r') return true;
        if (c != '\n' && !BasicLineGrows(field, c)) return false;
    }
}

bool TBasicStreamHandle::MatchPattern(const TData& pattern, bool perRead) {
    m_bTimedOut = false;
    TBasicPatternMatcher matcher(std::string_view(pattern(), static_cast<size_t>(pattern.GetLength())));
    const DWORD start = GetTickCount();
    // A negative time-out allows no waiting at all.
    const DWORD limit = static_cast<DWORD>(m_nTimeout < 0 ? 0 : m_nTimeout);
    for (;;) {
        DWORD wait = limit;
        if (!perRead) {
            const DWORD spent = GetTickCount() - start;
            if (spent >= limit) break;
            // Example: a time-out of 1000 with 400 ms already spent waits at most 600 ms for the
            // next byte.
            wait = limit - spent;
        }
        const int c = NextByte(wait);
        if (c == -2) break;  // closed: nothing more comes
        if (c < 0) {
            if (perRead) break;
            // With one shared time-out an empty read only loops back to the check of the time
            // spent.
            continue;  // the time left decides
        }
        if (matcher.Step(static_cast<unsigned char>(c))) return true;
    }
    m_bTimedOut = true;
    return false;
}
