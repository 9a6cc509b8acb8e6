/*
 * Builds, copies and frames the bus messages, and names result codes and opcodes for traces. Each
 * message owns a heap copy of its data, so construction, assignment and SetData all copy and the
 * destructor frees it. Layout turns a message into the outgoing frame with its checksum and stamp,
 * and FromReceived fills a message from a receive buffer's header and data.
 */
#include "buses/i2c/i2cmsg.h"

#include <cstring>

#include "platform/kernel/clock.h"

// Indexed by result code 0 to 12; I2C_WAITFAILED (15) lies past its end.
const LPCTSTR I2CErrorStrings[I2C_CODE_STRINGS] = {
    L"OK", L"NAK", L"TIMEOUT", L"COLLISN", L"OVRFLOW", L"BUSERR", L"RXERROR",
    L"SLAVETX", L"CHKSUM", L"STOP", L"BUSBUSY", L"RESTART", L"BADCHAN",
};

namespace {

// Indexed by request opcode 0 to 58; I2COpcodeName also uses it for replies.
const LPCTSTR kOpcodeNames[59] = {
    L"TEST", L"RESET", L"SENDUNITID", L"READTYPE", L"CHANGEADDRESS", L"RUN", L"STOP", L"READREGISTER",
    L"WRITEREGISTER", L"CONFIGURE", L"READDATALO_MEASVOLT", L"LOADCOUNTER_MEASURECURRENT",
    L"CONFIGUREFILTERS_MEASURE420MA", L"CHANGEDESTINATIONADDRESS", L"CLEARSTATUS", L"SETSENSITIVITY", L"AUXON",
    L"AUXOFF", L"SETSPEED", L"PULSEOUT", L"READDATAHI_SETAUX", L"NA", L"NA", L"NA", L"MEASUREVOLTAGEDOUBLE",
    L"READRMYOUNGCOUNTER", L"MEASURERESISTANCEDC", L"MEASURERESISTANCEAC", L"MEASURETHERMISTOR",
    L"READCALIBRATIONDATA", L"NA", L"NA", L"READCALIBRATIONDATAHI", L"WRITEMODULENO", L"SW5ON", L"SW5OFF",
    L"UPGRADE", L"NA", L"NA", L"NA", L"NA", L"NA", L"NA", L"NA", L"GETKEYSTATUS", L"NA", L"NA", L"NA", L"NA",
    L"NA", L"NA", L"NA", L"SHOWCURSOR", L"HIDECURSOR", L"STARTBLINKINGCURSOR", L"STOPBLINKINGCURSOR",
    L"WRSTRINGTOLCD", L"NA", L"CLEARDISPLAY",
};

}  // namespace

LPCTSTR I2COpcodeName(unsigned char opcode) {
    // Reply names are built in this buffer, so a pointer returned for a reply stays valid only
    // until the same thread calls again.
    static thread_local wchar_t reply[48];
    if (opcode <= 58) return kOpcodeNames[opcode];
    // A reply opcode is its request's opcode | 0x40, so 64 to 122 map back to 0 to 58: 0x45 (69)
    // gives "REPLY-RUN". Opcodes 59 to 63 and 123 upward, apart from the announcement, end as
    // "NA".
    if (opcode >= 64 && opcode <= 122) {
        std::wcscpy(reply, L"REPLY-");
        std::wcscat(reply, kOpcodeNames[opcode - 64]);
        return reply;
    }
    if (opcode == I2C_OP_ANNOUNCE) return L"ANNOUNCE";
    return L"NA";
}

I2CMSG::I2CMSG()
    : tick(0), data(nullptr), len(0), stamp(0), To(0), From(0), Retries(I2C_DEFAULT_RETRIES), OpCode(0),
      result(I2C_OK), link(nullptr), queueRetries(0) {}

I2CMSG::I2CMSG(unsigned char to, unsigned char from, unsigned char opCode, const void* pData, int length) : I2CMSG() {
    tick = GetTickCount();
    // Cut to 16 bits, the stamp counts tens of milliseconds and wraps every 655360 ms.
    stamp = static_cast<uint16_t>(tick / 10);
    To = to;
    From = from;
    OpCode = opCode;
    SetData(pData, length);
}

// Delegating to the default constructor first leaves data null, so operator= frees nothing this
// object does not own.
I2CMSG::I2CMSG(const I2CMSG& other) : I2CMSG() { *this = other; }

I2CMSG& I2CMSG::operator=(const I2CMSG& other) {
    if (this == &other) return *this;
    SetData(other.data, other.len);
    tick = other.tick;
    stamp = other.stamp;
    To = other.To;
    From = other.From;
    Retries = other.Retries;
    OpCode = other.OpCode;
    result = other.result;
    // A copy never takes over the original's place in a manager queue.
    link = nullptr;
    queueRetries = other.queueRetries;
    return *this;
}

I2CMSG::~I2CMSG() { delete[] data; }

void I2CMSG::SetData(const void* pData, int length) {
    unsigned char* copy = nullptr;
    // The cap keeps len within its 16 bits; a null pointer or a length of 0 or less leaves the
    // message empty. The new copy is made before the old data is freed.
    if (length > 0xFFFF) length = 0xFFFF;
    if (pData && length > 0) {
        copy = new unsigned char[length];
        std::memcpy(copy, pData, static_cast<size_t>(length));
    } else {
        length = 0;
    }
    delete[] data;
    data = copy;
    len = static_cast<uint16_t>(length);
}

size_t I2CMSG::Layout(unsigned char* frame, size_t size) const {
    // Six header bytes, the data, two checksum bytes and two stamp bytes; a null or too small
    // buffer yields 0 with nothing written.
    const size_t need = 6 + size_t(len) + 4;
    if (!frame || size < need) return 0;
    frame[0] = To;
    frame[1] = Retries;
    frame[2] = static_cast<unsigned char>(len & 0xFF);
    frame[3] = static_cast<unsigned char>(len >> 8);
    frame[4] = OpCode;
    frame[5] = From;
    if (len) std::memcpy(frame + 6, data, len);
    uint16_t sum = 0;
    for (size_t i = 0; i < 6 + size_t(len); ++i) sum = static_cast<uint16_t>(sum + frame[i]);
    // Header and data plus the checksum add to 0 modulo 65536. Example: To 10, Retries 25, no
    // data, OpCode 5, From 2 sum to 42, so the check is 0xFFD6, sent as 0xD6 then 0xFF.
    const uint16_t check = static_cast<uint16_t>(0u - sum);
    frame[6 + len] = static_cast<unsigned char>(check & 0xFF);
    frame[7 + len] = static_cast<unsigned char>(check >> 8);
    frame[8 + len] = static_cast<unsigned char>(stamp & 0xFF);
    frame[9 + len] = static_cast<unsigned char>(stamp >> 8);
    return need;
}

bool I2CMSG::FromReceived(const unsigned char* buffer, size_t size) {
    if (!buffer || size < 6) return false;
    // Only header and data are read: a checksum or stamp is not checked, and tick, stamp and
    // queueRetries keep their earlier values. Length bytes 0x10, 0x01 claim 272 bytes and are
    // refused.
    const size_t n = size_t(buffer[2]) | (size_t(buffer[3]) << 8);
    if (n > I2C_MAX_DATA || 6 + n > size) return false;
    To = buffer[0];
    Retries = buffer[1];
    OpCode = buffer[4];
    From = buffer[5];
    result = I2C_OK;
    SetData(buffer + 6, static_cast<int>(n));
    return true;
}
