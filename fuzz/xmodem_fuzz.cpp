// XMODEM and YMODEM blocks and headers as the station receives them, and the answers it gets as
// a sender: the input is what the peer says, byte by byte, and a channel that has nothing more
// to say is gone (read as a cancel). Whatever comes, the transfer ends, counts no more bytes
// than the file size allows, and keeps names within their buffer.
// fuzz-links: Utils
#include <cstring>
#include <string>

#include "base/transfer/xmodem.h"
#include "fuzzsupport.h"

namespace {

class Channel : public XMODEM {
public:
    Channel(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    size_t Written() const { return m_written; }

protected:
    void Write(BYTE) override { ++m_written; }
    void WriteDone() override {}
    bool Read(BYTE& b, DWORD) override {
        b = ESC;
        if (m_pos >= m_size) return true;  // gone: read as a cancel, at once
        b = m_data[m_pos++];
        return true;
    }
    bool KeyPressed() override { return false; }
    void Sleep(DWORD) override {}
    void FlushInput() override {}

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    size_t m_written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 20000) return -1;
    const bool useG = data[0] & 1;
    const bool ackAhead = data[0] & 2;
    // Receiving a batch.
    {
        Channel x(data + 1, size - 1);
        for (int file = 0; file < 8; ++file) {
            bool sending = false, crc = false, oneK = false;
            if (!x.InitiateXmodem(useG, false, sending, crc, oneK)) break;
            if (sending) break;
            char name[XMODEM::NameSize];
            std::memset(name, 'x', sizeof name);
            DWORD total = 0;
            const bool opened = x.OpenXmodem(false, crc, oneK, true, useG, ackAhead, name, total);
            FUZZ_CHECK(std::memchr(name, 0, sizeof name) != nullptr);
            if (!opened) break;
            char buf[700];
            DWORD counted = 0, n = 0;
            while (x.ReadXmodem(buf, sizeof buf, n)) {
                FUZZ_CHECK(n <= sizeof buf);
                counted += n;
            }
            // The end of the data gives nothing more; a cancel may come in the middle of a read,
            // whose bytes then go with the failed transfer.
            FUZZ_CHECK(n == 0 || x.GetCancel());
            FUZZ_CHECK(counted <= x.GetTotal());
            FUZZ_CHECK(counted <= x.GetSize());
            x.ReadXmodemEnd();
            x.CloseXmodem(false);
        }
        x.CloseXmodem(true);
    }
    // Sending, with the input as the peer's answers.
    {
        Channel x(data + 1, size - 1);
        bool sending = false, crc = false, oneK = (data[0] & 4) != 0;
        if (x.InitiateXmodem(useG, false, sending, crc, oneK) && sending) {
            char name[] = "fuzz.bin";
            DWORD total = 3000;
            if (x.OpenXmodem(true, crc, oneK, (data[0] & 8) != 0, false, false, name, total)) {
                static const char payload[3000] = {};
                x.WriteXmodem(payload, sizeof payload);
                x.WriteXmodemEnd();
                x.CloseXmodem(true);
                FUZZ_CHECK(x.GetSize() == sizeof payload);
            }
        }
    }
    return 0;
}
