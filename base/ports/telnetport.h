// CTelnetPort: the TCP port with the telnet protocol. When opened it finds out whether the peer
// speaks telnet (a peer that does not answer the first offer within 100 ms is served raw, as a
// plain TCP port), negotiates the few options a terminal session needs, and from then on takes
// telnet commands out of the input, answers the peer's negotiations, doubles the byte 255 in
// the output and can agree a terminal type with the peer.
#pragma once
#include "utils_api.h"
#include "base/ports/tcpport.h"

class UTILS_API CTelnetPort : public CTcpPort {
public:
    explicit CTelnetPort(TSocket& socket);

    void SetTelnetMode();
    void SetRawMode();
    // Whether OpenComm probes the peer and negotiates (on at construction).
    void SetNegotiate(bool negotiate) { m_negotiate = negotiate; }
    bool IsTelnet() const { return m_telnet; }
    bool IsRaw() const { return m_raw; }

    bool OpenComm() override;
    // Empties the input buffer; the connection stays.
    bool CloseComm() override;
    int Get(void* buf, int n, ULONG ms) override;
    using CTcpPort::Get;
    bool Put(const void* buf, int n, ULONG ms) override;
    using CTcpPort::Put;
    int NumberBytesInputBuffer() override;
    void FlushInput() override;
    int WaitCommEvent(ULONG* events) override;
    // types: names, each ended by a zero byte, the list ended by an empty name, within 80
    // bytes. The index of the type agreed with the peer, or -1.
    int SetTerminalType(char* types) override;

    // The name the peer reported last.
    const char* CurrentTerminalType() const { return m_current; }

    static constexpr int BufferSize = 4096;
    // The longest terminal-type name kept; the rest of a longer one is dropped.
    static constexpr int MaxTypeName = 35;

protected:
    // Takes in what the socket holds (waiting up to ms for want clean bytes), cleans it of
    // telnet and answers the negotiations. While discarding, plain data is dropped and a
    // terminal-type report that settles the agreement ends the processing.
    void ProcessBuffer(int want, ULONG ms, bool discard);

private:
    // Scans the pending and new bytes; false when a terminal-type report ended the processing.
    bool Scan(int count, bool discard);
    // One complete terminal-type report; false when it ends the processing.
    bool TerminalTypeReport(const char* name, bool discard);
    void Answer(unsigned char command, unsigned char option);
    void SendNegotiation();
    void EmptyBuffer();
    int Clean() const { return m_end - m_read; }

    unsigned char m_buffer[BufferSize];
    int m_end = 0;
    int m_read = 0;
    int m_pending = 0;
    bool m_rescan = false;
    bool m_telnet = false;
    bool m_raw = false;
    bool m_negotiate = true;
    char m_types[80] = {};
    char m_current[40] = {};
    int m_index = -1;
};
