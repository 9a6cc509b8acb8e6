// Setup transfer over the local BXP server: the setup file with every Basic program ("ZavoV2"),
// or one file ("ZavoFILE"), sent in numbered TagData blocks after a TagInfo header, and received
// the same way. A received setup is written beside the setup file as ".import" and loaded ten
// seconds later by a reload thread of its own, with recording stopped.
//
// The state belongs to one connection. Every reply is built into the caller's reply buffer; the
// answer tells the connection loop what became of the exchange.
#pragma once
#include <string>
#include <vector>

#include "base/values/bxpdata.h"
#include "platform/text/strings.h"

inline constexpr const char* SETUP_TAG_ALL = "ZavoV2";
inline constexpr const char* SETUP_TAG_FILE = "ZavoFILE";
inline constexpr int SETUP_HEADER_SIZE = 20;
// Five 16-bit parts.
inline constexpr int SETUP_MAX_TRANSFER = 5 * 65535;
// The setup's reload waits this long after the files were written.
inline constexpr DWORD SETUP_RELOAD_DELAY_MS = 10000;

// One program of a whole-setup payload.
struct TSetupProgram {
    std::string name;
    std::string text;
};

// Splits a whole-setup payload (setup text, zero, then name, zero, text, zero pairs ending with
// an empty name). False, with nothing taken, when any text runs past the end, a part is missing
// or bytes follow the final empty name.
bool ParseSetupPayload(const std::string& payload, std::string& setupText, std::vector<TSetupProgram>& programs);

// The 20-byte header: the tag, zero-padded to 10 bytes, and the size in five 16-bit parts.
std::string BuildSetupHeader(const char* tag, int size);
// False when the header is shorter than 20 bytes.
bool ParseSetupHeader(const char* data, int len, std::string& tag, int& size);

class TSetupTransfer {
public:
    enum EResult {
        eNone,     // nothing was written into the reply
        eReplied,  // a reply was added
        eReplaced, // the reply so far was replaced by this one
        eEnded,    // a reply was added and the exchange ends (the loop sends EOT after it)
        eEndedReplaced,
    };

    // 20 SetupReq: data is the request's field (empty for the whole setup).
    EResult OnSetupReq(TBXPData& reply, const char* data, int len, int packetSize);
    // Ack 23 from the peer: the next block, when a sending transfer has data left.
    EResult OnAck(TBXPData& reply, int packetSize);
    bool Sending() const { return m_bSending && m_nCount < static_cast<int>(m_Buffer.size()); }
    // 23 TagInfo, 24 TagData, 25 TagEnd, 26 SetupEnd.
    EResult OnTagInfo(TBXPData& reply, const char* data, int len);
    EResult OnTagData(TBXPData& reply, const char* data, int len);
    EResult OnTagEnd(TBXPData& reply);
    EResult OnSetupEnd(TBXPData& reply);

    // The file written by the last accepted whole or import transfer ("" when none).
    const CString& LastImport() const { return m_strLastImport; }

private:
    void Reset();
    void AddNextBlock(TBXPData& reply, bool first, int packetSize);
    bool WriteWholeSetup(const CString& target);

    std::string m_Buffer;
    int m_nExpected = 0;
    int m_nCount = 0;
    unsigned char m_nBlock = 0;
    bool m_bWhole = false;
    bool m_bSending = false;
    bool m_bNamed = false;  // the first block's name field was read
    std::string m_Name;
    CString m_strLastImport;
};

// Starts the thread that loads the file as the setup after SETUP_RELOAD_DELAY_MS, with
// recording stopped, and then deletes it.
void StartSetupReload(const CString& path);
// Stops the reload threads still waiting (their files are not loaded) and frees all of them.
void StopSetupReloads();
