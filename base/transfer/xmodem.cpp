#include "base/transfer/xmodem.h"

#include <array>
#include <cstring>

#include "base/ports/genericport.h"
#include "base/net/socket.h"
#include "platform/kernel/sync.h"

namespace {

constexpr DWORD kInitiateMs = 2000;
constexpr DWORD kRequestMs = 60000;
constexpr DWORD kAnswerMs = 100000;
constexpr DWORD kStreamAnswerMs = 10;
constexpr DWORD kEotAnswerMs = 10000;
constexpr DWORD kBlockMs = 10000;
constexpr DWORD kSilenceMs = 100;
constexpr int kMaxAttempts = 10;
constexpr int kMaxEots = 10;
constexpr int kCancelsToStop = 3;
constexpr DWORD kHeaderSize = 128;

constexpr std::array<WORD, 256> MakeCrcTable() {
    std::array<WORD, 256> t{};
    for (int i = 0; i < 256; ++i) {
        WORD crc = static_cast<WORD>(i << 8);
        for (int k = 0; k < 8; ++k) crc = static_cast<WORD>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        t[static_cast<size_t>(i)] = crc;
    }
    return t;
}
constexpr std::array<WORD, 256> kCrcTable = MakeCrcTable();

}  // namespace

WORD XMODEM::DoXCRC(WORD crc, BYTE b) {
    return static_cast<WORD>(kCrcTable[crc >> 8] ^ static_cast<WORD>(crc << 8) ^ b);
}

XMODEM::XMODEM() = default;
XMODEM::~XMODEM() = default;

void XMODEM::FlushInput() {
    BYTE b;
    while (KeyPressed()) Read(b, 10);
}

// A CAN or ESC counts toward the peer's cancel; any other byte resets the count. True when
// this was the third in a row (the transfer is then cancelled).
bool XMODEM::CountCancel(BYTE b) {
    if (b != CAN && b != ESC) {
        m_CanCount = 0;
        return false;
    }
    if (++m_CanCount < kCancelsToStop) return false;
    m_bCancel = true;
    return true;
}

bool XMODEM::InitiateXmodem(bool useG, bool, bool& sending, bool& crc, bool& oneK) {
    m_bAckSent = false;
    for (;;) {
        Write(useG ? WANTG : WANTCRC);
        // Erases the letter on a terminal screen.
        Write(0x08);
        Write(0x20);
        Write(0x08);
        WriteDone();
        BYTE b = 0;
        if (!Read(b, kInitiateMs)) continue;
        switch (b) {
            case SOH:
            case STX:
                sending = false;
                crc = true;
                oneK = b == STX;
                m_bStreaming = false;
                m_bBlockStarted = true;
                m_bEchoedRequest = true;
                return true;
            case NAK:
                sending = true;
                crc = false;
                m_bStartRequest = true;
                m_bStreaming = false;
                return true;
            case WANTCRC:
            case WANTG:
                sending = true;
                crc = true;
                m_bStartRequest = true;
                m_bStreaming = b == WANTG;
                return true;
            case CAN:
            case ESC:
                m_bCancel = true;
                return false;
            default:
                break;
        }
    }
}

bool XMODEM::OpenXmodem(bool sending, bool crc, bool oneK, bool ymodem, bool streaming, bool ackAhead, char* name,
                        DWORD& size) {
    const bool blockStarted = m_bBlockStarted;
    // A peer that asked with "G" acknowledges nothing: its request keeps the stream on.
    if (sending && m_bStartRequest && m_bStreaming) streaming = true;
    m_bBlockStarted = false;
    m_bSending = sending;
    m_bCRC = crc;
    m_bYmodem = ymodem;
    m_bStreaming = streaming;
    m_bAckAhead = ackAhead;
    m_FileSize = ymodem ? 0 : 0xFFFFFFFF;
    m_CRC = 0;
    m_Pos = 0;
    m_Count = 0;
    m_CanCount = 0;
    m_bCancel = false;
    m_bEOF = false;
    m_bEndWritten = false;
    m_bAckSent = false;
    m_bClosing = false;
    std::memset(m_Name, 0, sizeof m_Name);
    m_BlockNum = 1;

    if (sending) {
        m_bEchoedRequest = false;
        if (ymodem) {
            if (!WriteYmodemHeader(name ? name : "", size)) return false;
            m_BlockSize = size >= 1 && size <= 768 ? 128 : 1024;
            if (!ReInitiateXmodem()) return false;
        } else {
            m_BlockSize = oneK ? 1024 : 128;
        }
        m_Count = 0;
        return true;
    }

    m_BlockSize = oneK ? 1024 : 128;
    m_bBlockStarted = blockStarted;
    bool got = ReadXBuffer();
    // An empty file: its header came, then its end at once. Only the empty header ends a batch.
    if (!got && ymodem && m_bEOF && !m_bCancel && m_Name[0] != '\0') got = true;
    if (name) {
        std::memcpy(name, m_Name, NameSize - 1);
        name[NameSize - 1] = '\0';
    }
    size = m_FileSize;
    return got;
}

// ---- sending ----

void XMODEM::SendBlockHeader() {
    // What the receiver sent since its last answer goes, but a cancel among it still counts.
    BYTE b;
    while (!m_bCancel && KeyPressed() && Read(b, 10)) CountCancel(b);
    if (m_bCancel) return;
    FlushInput();
    Write(m_BlockSize == 128 ? SOH : STX);
    Write(static_cast<BYTE>(m_BlockNum));
    Write(static_cast<BYTE>(~m_BlockNum));
}

void XMODEM::FinishBlock() {
    if (m_bCRC) {
        const WORD crc = DoXCRC(DoXCRC(m_CRC, 0), 0);
        Write(static_cast<BYTE>(crc >> 8));
        Write(static_cast<BYTE>(crc));
    } else {
        Write(static_cast<BYTE>(m_CRC));
    }
    WriteDone();
}

void XMODEM::SendBlock() {
    SendBlockHeader();
    if (m_bCancel) return;
    m_CRC = 0;
    for (DWORD i = 0; i < m_BlockSize; ++i) {
        Write(m_Block[i]);
        m_CRC = m_bCRC ? DoXCRC(m_CRC, m_Block[i]) : static_cast<WORD>((m_CRC + m_Block[i]) & 0xFF);
    }
    FinishBlock();
}

// Waits for ACK or NAK of the block just sent; NAK sends it again.
void XMODEM::WaitAnswer() {
    m_CanCount = 0;
    for (;;) {
        if (m_bCancel) return;
        if (m_bStreaming) {
            // Without acknowledgements only a waiting NAK or cancel counts.
            if (!KeyPressed()) return;
            BYTE b = 0;
            while (!m_bCancel) {
                if (!Read(b, kStreamAnswerMs)) return;
                if (b == ACK || CountCancel(b)) return;
                if (b == NAK) break;
            }
            if (m_bCancel) return;
        } else {
            BYTE b = 0;
            for (;;) {
                if (!Read(b, m_bEndingBatch ? kEotAnswerMs : kAnswerMs)) {
                    // The empty header that ends a batch: every file's end was acknowledged, and
                    // a receiver often leaves as soon as it answers (its last ACK lost with it).
                    // Silence then ends the batch, without a cancel the receiver no longer hears.
                    if (!m_bEndingBatch) CancelXmodem();
                    return;
                }
                if (b == ACK || CountCancel(b)) return;
                // A receiver that heard nothing of a file's first block (or header) asks
                // again with its request.
                if (b == NAK || ((b == WANTCRC || b == WANTG) && m_BlockNum <= 1 && m_bCRC)) break;
            }
        }
        SendBlock();
    }
}

void XMODEM::WriteX(BYTE b) {
    ++m_Count;
    if (m_bCancel) return;
    if (m_Pos == 0) {
        SendBlockHeader();
        if (m_bCancel) return;
        m_CRC = 0;
    }
    m_Block[m_Pos++] = b;
    Write(b);
    m_CRC = m_bCRC ? DoXCRC(m_CRC, b) : static_cast<WORD>((m_CRC + b) & 0xFF);
    if (m_Pos < m_BlockSize) return;
    FinishBlock();
    WaitAnswer();
    ++m_BlockNum;
    m_Pos = 0;
}

void XMODEM::WriteXmodem(const void* data, DWORD length) {
    const BYTE* p = static_cast<const BYTE*>(data);
    for (DWORD i = 0; i < length; ++i) WriteX(p[i]);
}

bool XMODEM::WriteXmodemEnd() {
    const DWORD count = m_Count;
    while (m_Pos != 0 && !m_bCancel) WriteX(SUB);
    m_Count = count;
    m_Pos = 0;
    m_bEndWritten = false;
    if (m_bCancel) return false;
    m_CanCount = 0;
    for (int i = 0; i < kMaxEots; ++i) {
        Write(EOT);
        WriteDone();
        BYTE b = 0;
        if (!Read(b, kEotAnswerMs)) {
            CancelXmodem();
            return false;
        }
        if (b == ACK) {
            m_bEndWritten = true;
            return true;
        }
        if (CountCancel(b)) return false;
    }
    return false;
}

bool XMODEM::ReInitiateXmodem() {
    m_bAckSent = false;
    if (m_bStartRequest) {
        m_bStartRequest = false;
        return !m_bCancel;
    }
    for (;;) {
        BYTE b = 0;
        if (!Read(b, kRequestMs) && b != ESC) b = ESC;  // a minute of silence cancels
        switch (b) {
            case NAK:
                m_bCRC = false;
                return true;
            case WANTCRC:
                m_bCRC = true;
                return true;
            case WANTG:
                // The peer will not acknowledge blocks: send as a stream.
                m_bCRC = true;
                m_bStreaming = true;
                return true;
            case CAN:
            case ESC:
                m_bCancel = true;
                return false;
            default:
                break;
        }
    }
}

bool XMODEM::WriteYmodemHeader(const char* name, DWORD size) {
    char digits[16] = {};
    int nd = 0;
    if (size != 0) {
        char rev[16];
        for (DWORD s = size; s; s /= 10) rev[nd++] = static_cast<char>('0' + s % 10);
        for (int i = 0; i < nd; ++i) digits[i] = rev[nd - 1 - i];
    }
    const size_t nameLen = std::strlen(name);
    const size_t need = nameLen + 1 + (nd ? static_cast<size_t>(nd) + 1 : 0);
    // A header must fit one 128-byte block; a longer one is refused before anything is sent.
    if (need > kHeaderSize) return false;
    if (!ReInitiateXmodem()) return false;
    // The header's bytes are not the file's.
    const DWORD count = m_Count;
    m_BlockSize = kHeaderSize;
    m_BlockNum = 0;
    m_Pos = 0;
    for (size_t i = 0; i < nameLen; ++i) WriteX(static_cast<BYTE>(name[i]));
    WriteX(0);
    if (nd) {
        for (int i = 0; i < nd; ++i) WriteX(static_cast<BYTE>(digits[i]));
        WriteX(0);
    }
    while (m_Pos != 0 && !m_bCancel) WriteX(0);
    m_Pos = 0;
    m_BlockNum = 1;
    m_Count = count;
    return !m_bCancel;
}

// ---- receiving ----

void XMODEM::WaitForSilence() {
    BYTE b = 0;
    m_CanCount = 0;
    while (!m_bCancel && Read(b, kSilenceMs)) {
        if (CountCancel(b)) break;
        FlushInput();
    }
}

// The rest of a block after its SOH or STX; false for a bad block.
bool XMODEM::ReadBlockBody(BYTE& num) {
    BYTE comp = 0;
    if (!Read(num, kBlockMs) || !Read(comp, kBlockMs) || static_cast<BYTE>(~num) != comp) return false;
    WORD crc = 0;
    for (DWORD i = 0; i < m_BlockSize; ++i) {
        if (!Read(m_Block[i], kBlockMs)) return false;
        crc = DoXCRC(crc, m_Block[i]);
    }
    BYTE hi = 0, lo = 0;
    if (!Read(hi, kBlockMs) || !Read(lo, kBlockMs)) return false;
    crc = DoXCRC(DoXCRC(crc, hi), lo);
    return crc == 0;
}

// Takes a header (block 0): name and size. False when the header must be refused.
bool XMODEM::TakeHeader() {
    m_bYmodem = true;
    size_t n = 0;
    while (n < m_BlockSize && n < NameSize - 1 && m_Block[n] != 0) ++n;
    if (n == m_BlockSize || n == NameSize - 1) return false;  // no end to the name
    std::memcpy(m_Name, m_Block, n);
    m_Name[n] = '\0';
    if (n == 0) return true;
    size_t p = n + 1;
    if (p < m_BlockSize && m_Block[p] >= '0' && m_Block[p] <= '9') {
        uint64_t size = 0;
        while (p < m_BlockSize && m_Block[p] >= '0' && m_Block[p] <= '9') {
            size = size * 10 + (m_Block[p] - '0');
            if (size > 0xFFFFFFFFull) return false;
            ++p;
        }
        m_FileSize = static_cast<DWORD>(size);
    } else {
        m_FileSize = 0xFFFFFFFF;
    }
    // Name and size must fit one 128-byte header, whatever the block that carried them.
    if (p >= kHeaderSize) return false;
    return true;
}

bool XMODEM::ReadXBuffer() {
    int attempts = 0;
    bool bad = false;
    bool headerTaken = false;
    bool started = m_bBlockStarted;
    m_bBlockStarted = false;
    for (;;) {
        if (!started) {
            if (attempts >= (m_bStreaming ? 1 : kMaxAttempts)) CancelXmodem();
            if (m_bCancel) return false;
            // A sender may have taken the bytes that erase the request for a bad answer to
            // its first block: some then send it again at once, others wait for a NAK. Once
            // the line is silent, a NAK asks for it again, and each copy that follows is
            // answered as a repeat.
            const bool askAgain = m_bEchoedRequest && !m_bStreaming && m_BlockNum != 0;
            m_bEchoedRequest = false;
            if (askAgain) {
                WaitForSilence();
                if (m_bCancel) return false;
                Write(NAK);
            } else if (m_BlockNum == 0) {
                Write(m_bStreaming ? WANTG : WANTCRC);
                m_BlockNum = 1;
            } else if (bad) {
                Write(NAK);
            } else {
                if (m_bStreaming || m_bAckSent) m_bAckSent = false;
                else Write(ACK);
                if (headerTaken) Write(m_bStreaming ? WANTG : WANTCRC);
            }
            if (m_bAckAhead) {
                Write(ACK);
                m_bAckSent = true;
            }
            WriteDone();
            bad = false;
            headerTaken = false;

            BYTE b = 0;
            m_CanCount = 0;
            bool gotStart = false;
            for (;;) {
                if (!Read(b, kBlockMs)) break;
                if (CountCancel(b)) return false;
                if (b == SOH || b == STX || b == EOT) {
                    gotStart = true;
                    break;
                }
            }
            if (!gotStart) {
                ++attempts;
                continue;
            }
            if (b == EOT) {
                if (m_bAckSent) {
                    m_bAckSent = false;
                } else {
                    Write(ACK);
                    WriteDone();
                }
                m_bEOF = true;
                return false;
            }
            m_BlockSize = b == SOH ? 128 : 1024;
        }
        started = false;

        BYTE num = 0;
        if (!ReadBlockBody(num)) {
            WaitForSilence();
            bad = true;
            ++attempts;
            continue;
        }
        if (num == static_cast<BYTE>(m_BlockNum)) {
            ++m_BlockNum;
            m_Pos = m_BlockSize;
            return true;
        }
        if (num == static_cast<BYTE>(m_BlockNum - 1)) {
            if (num == 0 && m_BlockNum == 1) {
                const bool closing = m_bClosing;
                char before[NameSize];
                std::memcpy(before, m_Name, NameSize);
                if (!TakeHeader() || (closing && m_Name[0] != '\0')) {
                    if (closing) std::memcpy(m_Name, before, NameSize);
                    CancelXmodem();
                    return false;
                }
                if (m_Name[0] == '\0') {
                    // The empty header ends the batch (asked for again first when it
                    // followed the erasing bytes, so that the sender hears its ACK).
                    if (m_bEchoedRequest && !m_bStreaming) {
                        attempts = 0;
                        continue;
                    }
                    if (m_bAckSent) {
                        m_bAckSent = false;
                    } else {
                        Write(ACK);
                        WriteDone();
                    }
                    m_bEOF = true;
                    return false;
                }
                headerTaken = true;
                attempts = 0;
                continue;
            }
            // A repeat whose ACK was lost: acknowledged again, not delivered.
            ++attempts;
            continue;
        }
        CancelXmodem();
        return false;
    }
}

bool XMODEM::ReadXmodem(void* buffer, DWORD length, DWORD& count) {
    BYTE* out = static_cast<BYTE*>(buffer);
    count = 0;
    if (m_bEOF) {
        if (out) std::memset(out, 0, length);
        return false;
    }
    for (DWORD i = 0; i < length; ++i) {
        if (m_Pos == 0 && !m_bCancel && !m_bEOF) ReadXBuffer();
        if (m_bCancel || m_bEOF || m_Pos == 0) {
            std::memset(out + i, 0, length - i);
            break;
        }
        out[i] = m_Block[m_BlockSize - m_Pos];
        --m_Pos;
        ++m_Count;
        if (m_Count <= m_FileSize) ++count;
    }
    return !m_bCancel && count > 0;
}

bool XMODEM::ReadXmodemEnd() {
    while (!m_bEOF && !m_bCancel) {
        m_Pos = 0;
        if (!ReadXBuffer() && !m_bEOF && !m_bCancel) break;
    }
    m_Pos = 0;
    return m_bEOF && !m_bCancel;
}

void XMODEM::CloseXmodem(bool finish) {
    if (m_bCancel || !finish || !m_bYmodem) return;
    if (m_bSending) {
        if (m_bEndWritten) {
            m_bEndingBatch = true;
            WriteYmodemHeader("", 0);
            m_bEndingBatch = false;
        }
        return;
    }
    if (m_Name[0] == '\0') return;
    // The next header must be the empty one.
    m_bClosing = true;
    m_bEOF = false;
    m_BlockNum = 0;
    m_Pos = 0;
    ReadXBuffer();
    if (!m_bEOF && !m_bCancel) CancelXmodem();
    m_bClosing = false;
}

void XMODEM::CancelXmodem() {
    m_bCancel = true;
    for (int i = 0; i < 5; ++i) Write(CAN);
    WriteDone();
    FlushInput();
}

// ---- XMODEM_BUFFERED ----

void XMODEM_BUFFERED::Write(BYTE b) {
    m_Out[m_nOut++] = b;
    if (m_nOut == BufferSize) WriteDone();
}

void XMODEM_BUFFERED::WriteDone() {
    if (m_nOut > 0) Send(m_Out, m_nOut);
    m_nOut = 0;
}

bool XMODEM_BUFFERED::Read(BYTE& b, DWORD ms) {
    if (m_nInPos >= m_nIn) {
        m_nInPos = m_nIn = 0;
        bool gone = false;
        const int got = Fetch(m_In, BufferSize, ms, gone);
        if (got > 0) m_nIn = got;
        if (m_nIn == 0) {
            b = ESC;
            return gone;
        }
    }
    b = m_In[m_nInPos++];
    return true;
}

void XMODEM_BUFFERED::Sleep(DWORD ms) { ::Sleep(ms); }

// ---- XMODEM_SOCKET ----

void XMODEM_SOCKET::Send(const BYTE* bytes, int n) { m_Socket.Write(reinterpret_cast<const char*>(bytes), n, 0); }

int XMODEM_SOCKET::Fetch(BYTE* bytes, int n, DWORD ms, bool& gone) {
    int waiting = m_Socket.GetInputCount(ms);
    int got = 0;
    if (waiting != 0) {
        if (waiting < 0 || waiting > n) waiting = n;
        got = m_Socket.Read(reinterpret_cast<char*>(bytes), waiting, static_cast<int>(ms));
    }
    // A socket that is gone reads as a cancel, at once.
    if (got <= 0) gone = waiting < 0 || m_Socket.Closed();
    return got;
}

bool XMODEM_SOCKET::KeyPressed() { return HasBuffered() || m_Socket.GetInputCount(0) > 0; }

void XMODEM_SOCKET::FlushInput() {
    DropBuffered();
    m_Socket.FlushInput();
}

// ---- YMODEM ----

void YMODEM::Send(const BYTE* bytes, int n) { m_Port.Put(bytes, n); }

int YMODEM::Fetch(BYTE* bytes, int n, DWORD ms, bool& gone) {
    int want = m_Port.NumberBytesInputBuffer();
    if (want <= 0) want = 1;
    if (want > n) want = n;
    const int got = m_Port.Get(bytes, want, ms);
    // A port that is gone reads as a cancel.
    if (got <= 0) gone = !m_Port.IsOpen();
    return got;
}

bool YMODEM::KeyPressed() { return HasBuffered() || (m_Port.IsOpen() && m_Port.KeyPressed()); }

void YMODEM::FlushInput() {
    do {
        m_Port.FlushInput();
        DropBuffered();
        ::Sleep(10);
    } while (m_Port.IsOpen() && m_Port.KeyPressed());
}
