/*
 * Writes command output to a terminal through a CGenericPort and reads keys from the same port
 * while writing. SERIALIO writes either straight through or paged by WriteMore, which counts
 * lines, wrapping at 80 columns. Once a key or a failure clears m_bWriting, every later write
 * returns false. SUPERIO sends the output as a YMODEM file instead, optionally through YZIP, and
 * starts the transfer on its first write and ends it in its destructor.
 */
#include "base/ports/serialio.h"

#include <cstring>

#include "base/ports/genericport.h"
#include "base/services/paths.h"
#include "base/transfer/xmodem.h"
#include "base/transfer/yzip.h"

namespace {

constexpr unsigned char Esc = 0x1B;
constexpr unsigned char CtrlC = 0x03;
constexpr int ScreenColumns = 80;
const char Prompt[] = "-- More --";
const char Erase[] = "\r          \r";

}  // namespace

SERIALIO::SERIALIO(CGenericPort& port, bool paged) : m_Port(port), m_bPaged(paged) {}

SERIALIO::~SERIALIO() = default;

bool SERIALIO::Write(const CString& text) {
    // Each character is cut to one byte.
    const std::string narrow(text.str().begin(), text.str().end());  // one byte a character
    return Write(narrow.data(), int(narrow.size()));
}

bool SERIALIO::Write(const char* text) { return Write(text, text ? int(std::strlen(text)) : 0); }

bool SERIALIO::Write(const void* data, int length) {
    if (!m_bWriting) return false;
    if (m_bPaged) {
        m_bWriting = WriteMore(data, length);
        return m_bWriting;
    }
    // After each unpaged write, one waiting key is read without waiting: Esc or Ctrl-C stops the
    // output, M switches later writes to paged, and any other key is dropped.
    m_bWriting = length <= 0 || m_Port.Put(data, length);
    if (m_Port.KeyPressed()) {
        unsigned char key = 0;
        if (m_Port.Get(&key, 1, 0) == 1) {
            if (key == Esc || key == CtrlC) m_bWriting = false;
            else if (key == 'M' || key == 'm') m_bPaged = true;
        }
    }
    return m_bWriting;
}

bool SERIALIO::WriteMore(const void* data, int length) {
    const char* p = static_cast<const char*>(data);
    int pos = 0;
    while (pos < length) {
        // At a full page the prompt waits up to KeyWaitMs for space, Enter, Esc, C or Ctrl-C and
        // ignores other keys; a time-out counts as Esc.
        if (m_Lines >= PageLines && m_bPaged) {
            m_Port.Put(Prompt, int(sizeof Prompt - 1));
            unsigned char key = Esc;
            for (;;) {
                unsigned char b = 0;
                if (m_Port.Get(&b, 1, KeyWaitMs) != 1) {
                    key = Esc;  // no key in time
                    break;
                }
                if (b == ' ' || b == '\r' || b == Esc || b == 'C' || b == 'c' || b == CtrlC) {
                    key = b;
                    break;
                }
            }
            m_Port.Put(Erase, int(sizeof Erase - 1));
            if (key == Esc || key == CtrlC) return false;
            // Enter allows one more line, space a new page, and C ends paging.
            if (key == '\r') --m_Lines;
            else m_Lines = 0;
            if (key == 'C' || key == 'c') m_bPaged = false;
        }
        // A key waiting between chunks can also turn paging off or stop the output.
        if (m_Port.KeyPressed()) {
            unsigned char key = 0;
            if (m_Port.Get(&key, 1, 0) == 1) {
                if (key == 'C' || key == 'c') m_bPaged = false;
                else if (key == Esc || key == CtrlC) return false;
            }
        }
        const int start = pos;
        while (pos < length) {
            const char c = p[pos++];
            if (c == '\n') {
                // A wrapped line counts as several: 170 columns add 1 + 170 / 80 = 3 lines.
                m_Lines += 1 + m_Columns / ScreenColumns;
                m_Columns = 0;
                // The chunk ends at the newline that fills the page, so the prompt appears before
                // the next line.
                if (m_Lines >= PageLines) break;
            } else if (c != '\r') {
                ++m_Columns;
            }
        }
        if (!m_Port.Put(p + start, pos - start)) return false;
    }
    return true;
}

SUPERIO::SUPERIO(CGenericPort& port, bool paged, bool ymodem, bool streaming, bool zip, const CString& fileName)
    : SERIALIO(port, paged), m_Port2(port), m_FileName(fileName), m_bStreaming(streaming) {
    // Zipping also needs the YMODEM transfer, since YZIP writes into it; the transfer is created
    // first for that reason.
    if (ymodem || zip) m_pTransfer = std::make_unique<YMODEM>(port);
    if (zip) m_pZip = std::make_unique<YZIP>(*m_pTransfer);
}

SUPERIO::~SUPERIO() {
    if (m_bStarted) {
        // Without this the members would be destroyed in reverse order, the transfer before the
        // archive that refers to it.
        m_pZip.reset();  // completes the archive into the transfer
        if (!m_pTransfer->WriteXmodemEnd()) m_bWriting = false;
        m_pTransfer->CloseXmodem(true);
        // A failed end clears the flag, and the batch is then cancelled after closing.
        if (!m_bWriting) m_pTransfer->CancelXmodem();
    }
    m_pZip.reset();
    m_pTransfer.reset();
}

bool SUPERIO::GetCancel() { return !m_bWriting || (m_pTransfer && m_pTransfer->GetCancel()); }

bool SUPERIO::Write(const void* data, int length) {
    if (!m_bWriting) return false;
    if (!m_pTransfer) return SERIALIO::Write(data, length);
    if (!m_bStarted) {
        m_bStarted = true;
        m_Port2.PutStr("Ready to send YModem file(s) (press ESC to abort)\r\n");
        // When zipping, .zip is added to the name; the name is cut to NameSize - 1 bytes so that a
        // terminator remains.
        const CString name = m_pZip ? Path::AddExt(m_FileName, L".zip") : m_FileName;
        char narrow[XMODEM::NameSize] = {};
        const std::string ansi = name.ToAnsi();
        std::memcpy(narrow, ansi.data(), std::min(ansi.size(), sizeof narrow - 1));
        DWORD size = 0;
        m_bWriting = m_pTransfer->OpenXmodem(true, true, true, true, m_bStreaming, false, narrow, size);
        if (!m_bWriting) return false;
        if (m_pZip) m_pZip->StartDynamic(m_FileName);
    }
    // A zero-length write still starts the transfer.
    if (length <= 0) return m_bWriting;
    if (m_pZip) {
        m_bWriting = m_pZip->WriteDynamic(data, DWORD(length));
    } else {
        m_pTransfer->WriteXmodem(data, DWORD(length));
        if (m_pTransfer->GetCancel()) m_bWriting = false;
    }
    return m_bWriting;
}
