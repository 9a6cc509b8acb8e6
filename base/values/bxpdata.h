// BXP fields: the station protocol's messages are runs of fields, each an opcode byte, a
// 16-bit length (low byte first) and that many data bytes. TBXPData builds a message field
// by field and reads it back field by field. The layout is a wire format, byte for byte.
//
// Reads never go past the buffer: typed reads stop at the end of the current field, string
// reads take the size of their target or return a CString.
#pragma once
#include <cstddef>

#include "utils_api.h"
#include "base/values/data.h"
#include "platform/text/strings.h"

// Opcode numbers of the station protocol; one byte on the wire.
enum class TProtoOpcode : unsigned char {
    Ack = 0, Nak = 1, CurdataReq = 2, Curdata = 3, TimeTagReq = 4, TimeTag = 5, TimeTagEnd = 6,
    SelfTest = 7, ClearStatus = 8, GetStatus = 9, SystemStatus = 10, StartSDL = 11, StopSDL = 12,
    StartTag = 13, EvalTag = 14, StopTag = 15, EOT = 16, SetClock = 17, Reset = 18, EraseSetup = 19,
    SetupReq = 20, SetupInvalid = 21, SetupChanged = 22, TagInfo = 23, TagData = 24, TagEnd = 25,
    SetupEnd = 26, ValueReq = 27, Value = 28, Alarm = 29, SelectControl = 30, BeginControl = 31,
    SWTableReady = 32, Illegal = 33, Restricted = 34, Login = 35, BadPassword = 36, PleaseLogin = 37,
    Logout = 38, AllValueReq = 39, AllValue = 40, Mail = 41, Stopped = 42, DDEPoke = 43,
    DDERequest = 44, DDEExecute = 45, DDEInitiate = 46, DDETerminate = 47, DDEAdvise = 48,
    DDEUnAdvise = 49, BertStatusReq = 50, BertStatus = 51, BertClear = 52, BertReq = 53, Bert = 54,
    Alert = 55, ScreenReq = 56, Screen = 57, ScreenDeltaReq = 58, ScreenDelta = 59, SendKey = 60,
    SendMouse = 61, SocketOpen = 62, SocketOpenAck = 63, SocketOpenNak = 64, SocketWrite = 65,
    SocketWriteAck = 66, SocketWriteNak = 67, SocketClose = 68, FileReq = 69, FileStart = 70,
    FileData = 71, FileEnd = 72, Dir = 73, Ping = 74, DeleteFile = 75, RemoveDir = 76, Run = 77,
    MakeDir = 78, Rename = 79, Packet = 80, Data = 81, ComOpen = 82, ComClose = 83, ComLock = 84,
    ComUnLock = 85, ComData = 86, ComDataWait = 87, ComPacket = 88, ComPacketWait = 89,
    ComControl = 90, ComGetStatus = 91, ComStatus = 92, ComCapture = 93, ComGetPortList = 94,
    ComPortList = 95, ComRunHook = 96, ComGetOptions = 97, ComOptions = 98, ComSetOptions = 99,
    ComGetCommState = 100, ComCommState = 101, ComSetCommState = 102, ComSetExtendedCmds = 103,
    ComRunCommand = 104, GetBXPStat = 105, BXPStat = 106, ClearBXPStat = 107, DebugMessage = 108,
    SetDebugFilter = 109, SendMail = 110, GetMailBox = 111, MailBox = 112, GetVersionInfo = 113,
    VersionInfo = 114, StartWatchDog = 115, StopWatchDog = 116, CheckWatchDog = 117,
    ComRequest = 118, ComWaitMessage = 119, ComReply = 120, SaveSetup = 121, ScreenDetect = 122,
    Screen2 = 123, ScreenDelta2 = 124, ComRestart = 125, SetPacketSize = 126,
    OpGetAccessLevel = 127, OpAccessLevel = 128, OpSpecialCmd = 129, OpSpecialData = 130,
    OpSpecialDataEnd = 131, Shutdown = 132, Startup = 133, Paste = 134,
};

// The largest packet; what senders of long replies fill packets to; what they keep free.
inline constexpr int MaxBXPPacketSize = 20480;
inline constexpr int DesiredBXPPacketSize = 1024;
inline constexpr int BXPSafetyMargin = 75;

class UTILS_API TBXPData {
public:
    TBXPData();
    // Copies share the buffer; positions start again at 0.
    TBXPData(const TBXPData& other);
    TBXPData& operator=(const TBXPData& other);
    virtual ~TBXPData();

    // ---- writing: every write succeeds ----
    // Starts a field; later writes keep its length up to date.
    bool Write(TProtoOpcode op);
    bool Write(unsigned char v);
    bool Write(char v);
    bool Write(unsigned short v);
    bool Write(DWORD v);  // 4 bytes
    bool Write(int v);    // 4 bytes, two's complement
    bool Write(double v); // 4 bytes, the short real
    bool Write(const char* s);     // the characters and a zero byte
    bool Write(const wchar_t* s);  // 8-bit text through the code page, and a zero byte
    bool Write(const void* p, int n);
    // One field 81 wrapping all of the other message (used on an empty buffer).
    bool Write(const TBXPData& other);
    void StartEncapsulate();
    void StopEncapsulate();

    // ---- reading ----
    // Moves to the next field; false (op EOT, len 0) when no whole field header is left.
    bool Read(TProtoOpcode& op, int& len);
    bool Read(void* p, int n);
    bool Read(unsigned char& v);
    bool Read(char& v);
    bool Read(unsigned short& v);
    bool Read(DWORD& v);
    bool Read(int& v);
    bool Read(double& v);
    // The zero-terminated string of the current field, with its terminator; false when it
    // has no terminator within the field or does not fit the target.
    template <size_t N>
    bool Read(char (&p)[N]) {
        return ReadString(p, static_cast<int>(N));
    }
    bool ReadString(char* p, int size);
    // The zero-terminated string at the read position, bounded by the end of the buffer.
    bool Read(CString& s);
    // The bytes at the read position; the read position then moves by n (not past the buffer).
    const char* GetCharPtr(int n);

    // ---- inspecting without moving ----
    // The lengths are the stated ones cut at the buffer's end, so that the data pointer and
    // the length never cover more than the buffer holds.
    TProtoOpcode GetFirstOpcode() const;
    int GetFirstLen() const;
    const char* GetFirstData() const;
    TProtoOpcode GetNextOpcode() const;
    int GetNextLen() const;
    const char* GetNextData() const;

    // ---- the whole buffer ----
    TData Get() const { return m_Data; }
    void Set(const TData& data);
    void Rewind();
    void Clear();

    // The short real: the upper 32 bits of a double, rounded by the top bit of the lower half.
    static DWORD ShortR(double v);
    static double LongR(DWORD v);

private:
    void Append(const void* p, int n);
    void UpdateLength();
    const char* At(int pos) const;

    TData m_Data;
    int m_ReadPos;
    int m_OpenField;  // index of the open field's length; 0 when none is open
    int m_FieldEnd;   // typed reads stop here
};
