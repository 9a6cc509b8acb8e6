/*
 * Gives the byte-stream port the parts that all kinds share. The string writes measure their text
 * and pass it to the pure virtual overloads that take a length. The packet writes send the
 * packet's frame bytes through Put, and the two readers sit on Get and GetChar. Read assembles one
 * DLE-framed packet in m_pFrame, keeping m_prevByte and m_frameState between calls, so a frame cut
 * off by a time-out resumes on the next call. LineInput sets a per-character time-out through the
 * virtual SetCommTimeouts and puts the old constant back before it returns.
 */
#include "base/ports/genericport.h"

#include <cstring>
#include <cwchar>

#include "platform/kernel/clock.h"

namespace {

constexpr unsigned char DLE = 0x10;
constexpr unsigned char SOH = 0x01;
constexpr unsigned char ETX = 0x03;
// LineInput empties a line that grows past this many characters and answers false.
constexpr int kMaxLine = 1048576;

}  // namespace

CGenericPort::CGenericPort()
    : m_timeouts(), m_pFrame(nullptr), m_prevByte(0), m_frameState(0), m_bytesWritten(0), m_bytesRead(0) {}

CGenericPort::~CGenericPort() { delete m_pFrame; }

void CGenericPort::SetTimeouts(COMMTIMEOUTS& timeouts) { m_timeouts = timeouts; }

int CGenericPort::SetCommTimeouts(COMMTIMEOUTS& timeouts) {
    SetTimeouts(timeouts);
    return 1;
}

int CGenericPort::GetPortType() { return PORT_TYPE_NONE; }

bool CGenericPort::PutStr(wchar_t* text) { return PutStr(text, text ? static_cast<int>(wcslen(text)) : 0); }

bool CGenericPort::PutStr(const unsigned char* text) {
    return PutStr(text, text ? static_cast<int>(strlen(reinterpret_cast<const char*>(text))) : 0);
}

bool CGenericPort::PutStr(const char* text, int n) { return PutStr(reinterpret_cast<const unsigned char*>(text), n); }

bool CGenericPort::PutStr(const char* text) { return PutStr(text, text ? static_cast<int>(strlen(text)) : 0); }

bool CGenericPort::Read(TBXPPacket&) { return false; }

// Called only from Read once m_pFrame exists; the buffer object is kept but emptied, and the
// assembler goes back to looking for a start mark.
void CGenericPort::DropFrame() {
    m_pFrame->Empty();
    m_frameState = 0;
}

bool CGenericPort::Read(TBXPPacket& packet, int ms) {
    const DWORD start = GetTickCount();
    bool first = true;
    for (;;) {
        // Later bytes wait for what is left of ms, but at least 100 ms: with ms 500 and 450 ms
        // gone, left is 50 and the wait is 100.
        ULONG wait = static_cast<ULONG>(ms);
        if (!first) {
            // What remains of ms, but at least 100 ms for each further byte.
            int64_t left = int64_t(ms) - int64_t(GetTickCount() - start);
            wait = left > 100 ? static_cast<ULONG>(left) : 100;
        }
        first = false;
        unsigned char b = 0;
        if (Get(&b, 1, wait) != 1) return false;  // the partial frame stays for the next call

        if (!m_pFrame) m_pFrame = new TData;
        TData& f = *m_pFrame;
        bool complete = false;
        // States 1 and 2 take the two bytes after DLE ETX as they come, without escape checks; the
        // second of them completes the frame.
        if (m_frameState == 1) {
            f += static_cast<char>(b);
            m_prevByte = 0;
            m_frameState = 2;
        } else if (m_frameState == 2) {
            f += static_cast<char>(b);
            m_prevByte = 0;
            m_frameState = 0;
            complete = true;
        } else if (m_prevByte == DLE && b == SOH) {
            // A start mark, also inside another frame, whose bytes are dropped.
            f.Empty();
            f += static_cast<char>(DLE);
            f += static_cast<char>(SOH);
            m_prevByte = 0;
        } else if (!f.IsEmpty()) {
            f += static_cast<char>(b);
            if (m_prevByte == DLE) {
                if (b == DLE) {
                    m_prevByte = 0;  // a doubled 0x10 is data and starts no mark
                } else if (b == ETX) {
                    m_frameState = 1;
                    m_prevByte = 0;
                } else {
                    m_prevByte = b;
                }
            } else {
                m_prevByte = b;
            }
            // A frame that never ends (a noisy line, a broken peer) must not grow without
            // limit: past the largest frame a packet can make, it is dropped.
            if (f.GetLength() > MaxFrameBuffer) DropFrame();
        } else {
            // Outside a frame, bytes are only watched for DLE SOH, and a doubled DLE resets the
            // watch, so 10 10 01 starts no frame while 10 01 does.
            m_prevByte = (m_prevByte == DLE && b == DLE) ? 0 : b;
        }
        if (complete) {
            // The packet gets the whole frame, marks included; the buffer is freed so the next
            // call starts with no frame.
            packet.Set(f);
            delete m_pFrame;
            m_pFrame = nullptr;
            m_frameState = 0;
            return true;
        }
    }
}

bool CGenericPort::Write(TBXPPacket& packet) {
    TData frame = packet.Get();
    return Put(frame(), frame.GetLength());
}

bool CGenericPort::Write(TBXPPacket& packet, int ms) {
    TData frame = packet.Get();
    return Put(frame(), frame.GetLength(), static_cast<ULONG>(ms));
}

int CGenericPort::SetTerminalType(char*) { return -1; }

bool CGenericPort::LineInput(CString& line, ULONG ms, ULONG maxChars) {
    const ULONG saved = m_timeouts.ReadTotalTimeoutConstant;
    COMMTIMEOUTS t = m_timeouts;
    t.ReadTotalTimeoutConstant = ms;
    SetCommTimeouts(t);  // ms is now the wait for each character

    line.Empty();
    bool result = false;
    unsigned char b = 0;
    if (GetChar(&b)) {
        ULONG count = 0;
        for (;;) {
            if (b == 13) {
                unsigned char lf = 0;
                // After a CR, up to 100 ms more are given to one byte, which is dropped whatever
                // it is.
                Get(&lf, 1, 100);  // the LF of a CRLF, or whatever follows
                result = true;
                break;
            }
            if (b == 10) {
                result = true;
                break;
            }
            line += AnsiCharToWide(b);
            ++count;
            // With maxChars 3 the loop stops once three characters are kept, and answers false
            // because no line end came.
            if (maxChars != 0 && count == maxChars) break;
            if (line.GetLength() > kMaxLine) {
                line.Empty();
                break;
            }
            if (!GetChar(&b)) break;
        }
    }

    t = m_timeouts;
    t.ReadTotalTimeoutConstant = saved;
    SetCommTimeouts(t);
    return result;
}
