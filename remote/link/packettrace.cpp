/*
 * Turns a packet's fields into the text of one trace line. DecodePacketBody walks the fields,
 * writing each opcode's name and length, and passes each body to DecodeBody. DecodeBody picks a
 * layout by opcode and appends comma-led items through the small Put helpers, with typed values
 * going to DecodeTypedValue and six-byte stamps to FormatPacketTime. Each helper returns false on
 * a short read, so a chain joined by && stops at the first one and keeps what it already wrote.
 * Text is built in a std::wstring and becomes a CString only at the end.
 */
#include "remote/link/packettrace.h"

#include <string>

#include "platform/text/format.h"

namespace {

// Indexed directly by opcode, so entry n must be the name of opcode n; GetOpcodeName keeps the
// index within the table.
const wchar_t* const kOpcodeNames[LAST_NAMED_OPCODE + 1] = {
    L"Ack", L"Nak", L"CurdataReq", L"Curdata", L"TimeTagReq", L"TimeTag", L"TimeTagEnd", L"SelfTest",
    L"ClearStatus", L"GetStatus", L"SystemStatus", L"StartSDL", L"StopSDL", L"StartTag", L"EvalTag",
    L"StopTag", L"EOT", L"SetClock", L"Reset", L"EraseSetup", L"SetupReq", L"SetupInvalid",
    L"SetupChanged", L"TagInfo", L"TagData", L"TagEnd", L"SetupEnd", L"ValueReq", L"Value", L"Alarm",
    L"SelectControl", L"BeginControl", L"SWTableReady", L"Illegal", L"Restricted", L"Login",
    L"BadPassword", L"PleaseLogin", L"Logout", L"AllValueReq", L"AllValue", L"Mail", L"Stopped",
    L"DDEPoke", L"DDERequest", L"DDEExecute", L"DDEInitiate", L"DDETerminate", L"DDEAdvise",
    L"DDEUnAdvise", L"BertStatusReq", L"BertStatus", L"BertClear", L"BertReq", L"Bert", L"Alert",
    L"ScreenReq", L"Screen", L"ScreenDeltaReq", L"ScreenDelta", L"SendKey", L"SendMouse",
    L"SocketOpen", L"SocketOpenAck", L"SocketOpenNak", L"SocketWrite", L"SocketWriteAck",
    L"SocketWriteNak", L"SocketClose", L"FileReq", L"FileStart", L"FileData", L"FileEnd", L"Dir",
    L"Ping", L"DeleteFile", L"RemoveDir", L"Run", L"MakeDir", L"Rename", L"Packet", L"Data",
    L"ComOpen", L"ComClose", L"ComLock", L"ComUnLock", L"ComData", L"ComDataWait", L"ComPacket",
    L"ComPacketWait", L"ComControl", L"ComGetStatus", L"ComStatus", L"ComCapture", L"ComGetPortList",
    L"ComPortList", L"ComRunHook", L"ComGetOptions", L"ComOptions", L"ComSetOptions",
    L"ComGetCommState", L"ComCommState", L"ComSetCommState", L"ComSetExtendedCmds", L"ComRunCommand",
    L"GetBXPStat", L"BXPStat", L"ClearBXPStat", L"DebugMessage", L"SetDebugFilter", L"SendMail",
    L"GetMailBox", L"MailBox", L"GetVersionInfo", L"VersionInfo", L"StartWatchDog", L"StopWatchDog",
    L"CheckWatchDog", L"ComRequest", L"ComWaitMessage", L"ComReply", L"SaveSetup", L"ScreenDetect",
    L"Screen2", L"ScreenDelta2", L"ComRestart", L"SetPacketSize", L"OpGetAccessLevel",
    L"OpAccessLevel", L"OpSpecialCmd", L"OpSpecialData", L"OpSpecialDataEnd", L"Shutdown", L"Startup",
    L"Paste",
};

// Type names of typed values, with their leading comma.
const wchar_t* const kTypeNames[] = {
    L",Boolean", L",Char", L",Cardinal", L",Integer", L",Long", L",Address", L",Schedule", L",Time",
    L",Real", L",String", L",Pointer", L",Alarm", L",Nil", L",LogPtr", L",LongStr",
};
constexpr int kLastType = 14;

// Written in place of a non-empty password, whatever its length.
constexpr const wchar_t* kPasswordShown = L"********";

// Every item carries its own leading comma, so items join as ",a,b". A long long holds unsigned
// bytes and words as well as signed 32-bit values.
void PutNumber(std::wstring& out, long long v) {
    out += L',';
    out += std::to_wstring(v);
}

// A signed 32-bit number as "%d" prints it.
void PutInt(std::wstring& out, DWORD v) { PutNumber(out, static_cast<int32_t>(v)); }

void PutText(std::wstring& out, const std::string& s) {
    out += L',';
    out += AnsiToWide(s);
}

// A zero-terminated 8-bit string of the current field; false (with what was there) when the
// field ends first.
bool ReadText(TBXPData& d, std::string& s) {
    // Cleared first so that, on a short read, s holds only this string's bytes.
    s.clear();
    unsigned char c = 0;
    while (d.Read(c)) {
        if (c == 0) return true;
        s += static_cast<char>(c);
    }
    return false;
}

// A string item; one cut short by the field's end shows what it holds, unless only a whole
// string counts (a list's next name).
bool PutTextItem(TBXPData& d, std::wstring& out, bool wholeOnly = false) {
    std::string s;
    const bool ok = ReadText(d, s);
    // Example: the field ends after "abc" with no terminator. ok is false and s is "abc", so
    // ",abc" is written unless wholeOnly is set. False is still returned so the caller stops.
    if (ok || (!wholeOnly && !s.empty())) PutText(out, s);
    return ok;
}

// Bytes and words print unsigned.
bool PutByte(TBXPData& d, std::wstring& out) {
    unsigned char v = 0;
    if (!d.Read(v)) return false;
    PutNumber(out, v);
    return true;
}

bool PutWord(TBXPData& d, std::wstring& out) {
    unsigned short v = 0;
    if (!d.Read(v)) return false;
    PutNumber(out, v);
    return true;
}

// Unlike bytes and words, a dword prints signed: 0xFFFFFFFF gives ",-1".
bool PutDword(TBXPData& d, std::wstring& out) {
    DWORD v = 0;
    if (!d.Read(v)) return false;
    PutInt(out, v);
    return true;
}

bool PutTime(TBXPData& d, std::wstring& out) {
    unsigned char stamp[6];
    // Fewer than six bytes left writes nothing and stops the caller's chain.
    if (!d.Read(stamp, 6)) return false;
    out += FormatPacketTime(stamp).GetString();
    return true;
}

// Zero gives "OK". Otherwise one letter is written for each set bit among the low count bits, in
// bit order, plus 'A' when extra is set. Example: 0x5 with "HLR+-" gives "HR".
std::wstring Flags(DWORD bits, const wchar_t* letters, int count, bool extra) {
    if (bits == 0) return L"OK";
    std::wstring text;
    for (int i = 0; i < count; ++i)
        if (bits & (1u << i)) text += letters[i];
    if (extra) text += L'A';
    return text;
}

// Name, count, then count items of (byte, typed value): the lists of Curdata, Alarm, Value.
bool PutNamedValues(TBXPData& d, std::wstring& out) {
    // A cut-short name ends the list without showing a partial name. Any short read returns false,
    // which ends the Curdata/Alarm loop.
    if (!PutTextItem(d, out, true)) return false;
    unsigned char count = 0;
    if (!d.Read(count)) return false;
    PutNumber(out, count);
    for (int i = 0; i < count; ++i) {
        if (!PutByte(d, out)) return false;
        const CString value = DecodeTypedValue(d);
        // An empty string means not even a type byte was left, so the list stops here.
        if (value.IsEmpty()) return false;
        out += value.GetString();
    }
    return true;
}

// op is at most LAST_NAMED_OPCODE and len is the field length from its header. Opcodes with no
// case show only the name and length already written.
void DecodeBody(unsigned int op, int len, TBXPData& d, std::wstring& out) {
    switch (op) {
    case 0:  // Ack
    case 1: {  // Nak
        unsigned char answered = 0;
        // The byte is the opcode being answered, shown by name.
        if (d.Read(answered)) {
            out += L',';
            out += GetOpcodeName(answered);
        }
        return;
    }
    case 3:   // Curdata
    case 29:  // Alarm
        // Lists repeat until one of them reads short.
        while (PutNamedValues(d, out)) {
        }
        return;
    case 4:  // TimeTagReq
        // Less than the twelve bytes of two stamps means no range is given.
        if (len < 12) {
            out += L",Newest Data";
            return;
        }
        if (!PutTime(d, out) || !PutTime(d, out)) return;
        if (len > 12) {
            const CString value = DecodeTypedValue(d);
            out += value.GetString();
            std::string s;
            // The trailing string is written when it ends with a zero, even if empty, or when a
            // cut-short part is non-empty.
            if (ReadText(d, s) || !s.empty()) PutText(out, s);
        }
        return;
    case 5:  // TimeTag
        if (!PutTime(d, out)) return;
        // Typed values follow the stamp until the field is used up.
        for (;;) {
            const CString value = DecodeTypedValue(d);
            if (value.IsEmpty()) return;
            out += value.GetString();
        }
    case 10:  // SystemStatus
    case 55:  // Alert
        // The second word is read only when the first one was.
        PutWord(d, out) && PutWord(d, out);
        return;
    case 13: case 14: case 15: case 35: case 39: case 40: case 41: case 44: case 45: case 46: case 47:
    case 48: case 49: case 73: case 75: case 76: case 77: case 78: case 103: case 125: case 134:
        // One string; for Login the user name, never the password behind it.
        PutTextItem(d, out);
        return;
    case 17:  // SetClock
        PutTime(d, out);
        return;
    case 23: {  // TagInfo: a 10-byte name, then words at 10, 12, (14), 16 and 18
        char name[10];
        if (!d.Read(name, 10)) return;
        int n = 0;
        while (n < 10 && name[n] != 0) ++n;
        PutText(out, std::string(name, static_cast<size_t>(n)));
        unsigned short skipped = 0;
        // The word at offset 14 is read into skipped so the next reads line up, and it is never
        // shown.
        PutWord(d, out) && PutWord(d, out) && d.Read(skipped) && PutWord(d, out) && PutWord(d, out);
        return;
    }
    case 24: {  // TagData
        unsigned char block = 0;
        if (!d.Read(block)) return;
        out += L",Block";
        PutNumber(out, block);
        return;
    }
    case 27: {  // ValueReq
        if (!PutTextItem(d, out)) return;
        unsigned char count = 0;
        if (!d.Read(count)) return;
        PutNumber(out, count);
        // Writes up to count bytes and stops early when the field ends.
        for (int i = 0; i < count && PutByte(d, out); ++i) {
        }
        return;
    }
    case 28:  // Value
    case 30:  // SelectControl
        PutNamedValues(d, out);
        return;
    case 43: {  // DDEPoke
        unsigned char c = 0;
        // A byte, a string, one character, then a string; any short read before the character
        // stops the output.
        if (!PutByte(d, out) || !PutTextItem(d, out) || !d.Read(c)) return;
        out += L',';
        out += AnsiToWide(std::string(1, static_cast<char>(c)));
        PutTextItem(d, out);
        return;
    }
    case 51:  // BertStatus
        PutDword(d, out) && PutDword(d, out) && PutDword(d, out);
        return;
    case 60: {  // SendKey: byte 0, and the 32-bit value at byte 2
        unsigned char key[10];
        if (!d.Read(key, 10)) return;
        PutNumber(out, key[0]);
        // Bytes 2 to 5 are put together little-endian and printed signed; bytes 2..5 = 01 00 00 00
        // gives ",1". The remaining bytes are read but not shown.
        PutInt(out, DWORD(key[2]) | DWORD(key[3]) << 8 | DWORD(key[4]) << 16 | DWORD(key[5]) << 24);
        return;
    }
    case 61:  // SendMouse: the first three of five
        PutDword(d, out) && PutDword(d, out) && PutDword(d, out);
        return;
    case 62: case 63: case 99:
        PutDword(d, out) && PutDword(d, out);
        return;
    case 64: case 65: case 66: case 67: case 68: case 71: case 90: case 92: case 98: case 109: case 123:
    case 124: case 126:
        PutDword(d, out);
        return;
    case 69: case 70:  // FileReq, FileStart
        PutTextItem(d, out) && PutDword(d, out);
        return;
    case 74:  // Ping
        PutDword(d, out) && PutTextItem(d, out);
        return;
    case 79:  // Rename
        PutTextItem(d, out) && PutTextItem(d, out);
        return;
    case 82: case 93: case 105: case 107: case 111:
        PutByte(d, out);
        return;
    case 95: case 112: {  // ComPortList, MailBox: strings until an empty one
        std::string s;
        while (ReadText(d, s) && !s.empty()) PutText(out, s);
        return;
    }
    case 96: {  // ComRunHook: the second text is the password of a login hook
        if (!PutTextItem(d, out)) return;
        std::string secret;
        // The comma is always written, but asterisks only when the password is non-empty. The
        // third string is read only when the password ended with its zero byte.
        const bool whole = ReadText(d, secret);
        out += L',';
        if (!secret.empty()) out += kPasswordShown;
        if (whole) PutTextItem(d, out);
        return;
    }
    case 104:  // ComRunCommand
        PutTextItem(d, out) && PutTextItem(d, out) && PutTextItem(d, out);
        return;
    case 101: case 102: {  // the serial settings record: its baud rate
        DWORD length = 0;
        // The first dword is read past and not shown; only the one after it is printed.
        if (d.Read(length)) PutDword(d, out);
        return;
    }
    case 106:  // BXPStat
        // Up to six counters, stopping at the first short read.
        for (int i = 0; i < 6 && PutDword(d, out); ++i) {
        }
        return;
    case 108:  // DebugMessage
        PutDword(d, out) && PutTextItem(d, out);
        return;
    case 110:  // SendMail
        PutByte(d, out) && PutTextItem(d, out) && PutTextItem(d, out);
        return;
    case 114: {  // VersionInfo: one string, or two
        if (!PutTextItem(d, out)) return;
        std::string s;
        if (ReadText(d, s) || !s.empty()) PutText(out, s);
        return;
    }
    case 118: {  // ComRequest: both strings, the first, second and fourth numbers
        DWORD third = 0;
        // The third number is read into third only to reach the fourth, and is never shown.
        PutTextItem(d, out) && PutTextItem(d, out) && PutDword(d, out) && PutDword(d, out) && d.Read(third) &&
            PutDword(d, out);
        return;
    }
    case 119:  // ComWaitMessage
        PutTextItem(d, out) && PutTextItem(d, out) && PutDword(d, out) && PutDword(d, out);
        return;
    case 120:  // ComReply
        PutDword(d, out) && PutTextItem(d, out) && PutTextItem(d, out) && PutDword(d, out);
        return;
    case 122:  // ScreenDetect
        PutDword(d, out) && PutByte(d, out);
        return;
    default:
        return;
    }
}

}  // namespace

const wchar_t* GetOpcodeName(unsigned int opcode) {
    // The unsigned compare means no value can index before the table.
    return opcode <= static_cast<unsigned int>(LAST_NAMED_OPCODE) ? kOpcodeNames[opcode] : L"???";
}

CString FormatPacketTime(const unsigned char* stamp) {
    // Prints month and day first, then 1900 plus stamp[0], then the time, as zero-padded two-digit
    // fields with a four-digit year.
    return CString(WFormat(L",%02d/%02d/%04d %02d:%02d:%02d", stamp[1], stamp[2], 1900 + stamp[0], stamp[3], stamp[4],
                           stamp[5])
                       .c_str());
}

CString DecodeTypedValue(TBXPData& d) {
    unsigned char type = 0;
    if (!d.Read(type)) return CString();
    // Only the type byte is consumed here; the value's bytes stay unread.
    if (type > kLastType) return CString(L",???");
    // The type name is written even when the value that follows reads short.
    std::wstring out = kTypeNames[type];
    switch (type) {
    case 0:  // Boolean
    case 1:  // Char
        PutByte(d, out);
        break;
    case 2:  // Cardinal
    case 3:  // Integer
        PutWord(d, out);
        break;
    case 4:  // Long
        PutDword(d, out);
        break;
    case 5: {  // Address: the address, then its flags
        unsigned short address = 0, bits = 0;
        if (d.Read(address) && d.Read(bits)) {
            out += L',';
            // The address is read but not shown; only its flag bits are. Either bit of 0x180 adds
            // 'A'.
            out += Flags(bits, L"HLR+-", 5, (bits & 0x180) != 0);
        }
        break;
    }
    case 8: {  // Real: the short real
        DWORD v = 0;
        // The 32-bit short real is converted by TBXPData::LongR and printed with %f.
        if (d.Read(v)) out += WFormat(L",%f", TBXPData::LongR(v));
        break;
    }
    case 9:   // String
    case 14:  // LongStr
        PutTextItem(d, out);
        break;
    case 11: {  // Alarm
        DWORD bits = 0;
        if (d.Read(bits)) {
            out += L',';
            // Ten letters for the low ten bits, and any bit in the high half adds 'A'. Example:
            // 0x10001 gives "HA". Bits 10 to 15 are not shown.
            out += Flags(bits, L"HLhlTFSCDI", 10, (bits & 0xFFFF0000u) != 0);
        }
        break;
    }
    case 12:  // Nil
        break;
    default:  // Schedule, Time, Pointer, LogPtr: not decoded, nothing consumed
        out += L",???";
        break;
    }
    return CString(out.c_str());
}

CString DecodePacketBody(TBXPData& data) {
    data.Rewind();
    std::wstring out;
    TProtoOpcode op;
    int len = 0;
    // The loop ends when no further whole field header can be read.
    while (data.Read(op, len)) {
        // Only the low byte of the opcode is kept, so the code is 0..255 before the range check.
        const unsigned int code = static_cast<unsigned char>(op);
        if (!out.empty()) out += L" | ";
        out += GetOpcodeName(code);
        PutNumber(out, len);
        if (len == 0 || code > static_cast<unsigned int>(LAST_NAMED_OPCODE)) continue;
        DecodeBody(code, len, data, out);
    }
    data.Rewind();
    return CString(out.c_str());
}
