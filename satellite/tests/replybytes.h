// Reply bytes held in memory as the source of CPacketComm::ReadReply, for the tests and the
// fuzz target: each read takes what is left, as a port's read that runs out of time would.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>

#include "satellite/packetcomm.h"

namespace corvanetest {

class ReplyBytes final : public CPacketComm::ByteSource {
public:
    explicit ReplyBytes(std::string bytes) : m_bytes(std::move(bytes)) {}
    bool GetChar(unsigned char& c) override {
        if (m_pos >= m_bytes.size()) return false;
        c = static_cast<unsigned char>(m_bytes[m_pos++]);
        return true;
    }
    int Get(unsigned char* buf, int n) override {
        if (n <= 0) return 0;
        const size_t k = std::min(static_cast<size_t>(n), m_bytes.size() - m_pos);
        if (k) std::memcpy(buf, m_bytes.data() + m_pos, k);
        m_pos += k;
        return static_cast<int>(k);
    }
    size_t Left() const { return m_bytes.size() - m_pos; }

private:
    std::string m_bytes;
    size_t m_pos = 0;
};

}  // namespace corvanetest
