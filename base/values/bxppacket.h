// BXP packets: the frame a BXP message travels in on serial lines, radios and modems.
//
//   10 01  destination '/' source  10 02  control  flag sequence (3)  fields  10 03  CRC (2)
//
// Names are 8-bit text, neither escaped nor terminated. In the control byte, the flag
// sequence and the fields every 0x10 is sent twice. The CRC (CRC-16/ARC, low byte first)
// covers the destination's first byte through the 0x03 of the end marker as sent.
#pragma once
#include "utils_api.h"
#include "base/values/bxpdata.h"
#include "base/values/data.h"
#include "platform/text/strings.h"

// CRC-16/ARC: reflected, polynomial 0x8005, initial 0, no final inversion; 0 for no bytes.
extern "C" UTILS_API unsigned short DoCRC16(const void* p, int n);

// A new flag sequence, 0 to 16,777,215: the tick count modulo 16,777,215, moved on by one while
// it equals the value handed out last. Two calls in a row, from any threads, never give the
// same value.
extern "C" UTILS_API unsigned int GetFlagSeq();

class UTILS_API TBXPPacket {
public:
    TBXPPacket();
    TBXPPacket(const TBXPPacket& other);
    TBXPPacket& operator=(const TBXPPacket& other);
    virtual ~TBXPPacket();

    // Builds the frame from the names, the low three bytes of the flag sequence and the fields.
    bool Write(const CString& destination, const CString& source, unsigned int flagSeq, const TBXPData& data);
    // Checks the CRC and takes the frame apart; false, with nothing changed, when the frame is
    // damaged or too short to be one.
    bool Read(CString& destination, CString& source, unsigned int& flagSeq, TBXPData& data) const;

    TData Get() const { return m_Frame; }
    void Set(const TData& frame) { m_Frame = frame; }

    // The checksum test of Read.
    static bool IsValid(const TData& frame);
    // Whether the frame's destination is this station or everybody ("*").
    static bool IsMine(const TData& frame, const CString& name);
    static bool MyMessage(const CString& destination, const CString& name);
    // Whether the unit id before a route names this station: a packet to pass on.
    static bool RepeatMessage(const CString& destination, const CString& name);
    // Station names with a repeat route: "UNIT_12:TARGET" (unit id, repeat port, path).
    static CString GetUnitID(const CString& name);
    static CString GetRepeatToPath(const CString& name);
    static int GetRepeatToPort(const CString& name);
    static CString GetRepeatFromPath(const CString& path, const CString& source, const CString& prefix);

    // Bytes of the smallest frame: markers, '/', control, flag sequence and CRC.
    static constexpr int MinFrameSize = 13;

private:
    TData m_Frame;
};
