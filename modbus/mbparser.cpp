/*
 * Answers Modbus requests. Parse dispatches each function code to a handler that checks the
 * request's length and counts, builds the normal response header, then holds the register map lock
 * for the rest of the handler while it reads or writes the map. Any failure becomes an exception
 * response that replaces what was built. Wire addresses are zero-based and become one-based map
 * registers by adding one. Reserved holding registers for the clock, recording, reboot and a
 * parser word are served here instead of from the map, and requests m_LogAccess recognises go to
 * it without the map lock.
 */
#include "modbus/mbparser.h"

#include <bit>

#include "base/services/boardapi.h"
#include "base/services/report.h"
#include "base/values/ttime.h"
#include "modbus/mbmgr.h"
#include "modbus/mbselections.h"
#include "modbus/mbtags.h"
#include "platform/kernel/clock.h"

namespace {

// The register map's lock for the life of one handler.
class TMapLock {
public:
    // Whether the lock was obtained is kept, so the destructor unlocks only what it took; a
    // handler seeing it not held answers busy.
    TMapLock() : m_held(mbTags.Lock()) {}
    ~TMapLock() {
        if (m_held) mbTags.Unlock();
    }
    TMapLock(const TMapLock&) = delete;
    TMapLock& operator=(const TMapLock&) = delete;
    bool Held() const { return m_held; }

private:
    bool m_held;
};

constexpr unsigned char kIllegalFunction = 1;
constexpr unsigned char kIllegalAddress = 2;
constexpr unsigned char kIllegalValue = 3;
constexpr unsigned char kBusy = 6;

}  // namespace

TMBParser::TMBParser() = default;
TMBParser::~TMBParser() = default;

void TMBParser::SetLogStateID(const CString& id) {
    // The id becomes part of the state file's name, and the path is kept and passed to the log
    // access.
    m_logStatePath.Format(L"\\Flash Disk\\MBPentar%s.dat", id);
    m_LogAccess.SetStateFilePath(m_logStatePath);
}

bool TMBParser::Parse(const TMBPDU& request, TMBPDU& response) {
    // Functions 1 and 2 read coils and discrete inputs (types 1 and 0), 3 and 4 holding and input
    // registers (types 3 and 2); every known code answers true even when its handler put an
    // exception in the response.
    switch (request.GetFunction()) {
    case 1: ReadDiscreteStatus(request, response, 1); return true;
    case 2: ReadDiscreteStatus(request, response, 0); return true;
    case 3: ReadRegisters(request, response, 3); return true;
    case 4: ReadRegisters(request, response, 2); return true;
    case 5: WriteSingleCoil(request, response); return true;
    case 6: WriteSingleRegister(request, response); return true;
    case 15: WriteMultipleCoils(request, response); return true;
    case 16: WriteMultipleRegisters(request, response); return true;
    case 65: HandleUserDefinedCode(request, response); return true;
    default:
        Report.Warning(L"Modbus: Unsupported function code in received packet.");
        Exception(request, response, kIllegalFunction);
        // Only an unknown code returns false, with the illegal-function exception already in the
        // response.
        return false;
    }
}

void TMBParser::Exception(const TMBPDU& request, TMBPDU& response, unsigned char code) {
    response.Empty();
    // Function 3 answers 0x83 followed by the code; whatever the response held is discarded.
    response.AddUINT8(static_cast<unsigned char>(request.GetFunction() | 0x80));
    response.AddUINT8(code);
}

void TMBParser::SizeFault(const TMBPDU& request, TMBPDU& response) {
    Report.Warning(L"Modbus: Received packet has unexpected size.");
    Exception(request, response, kIllegalFunction);
}

void TMBParser::ValueFault(const TMBPDU& request, TMBPDU& response) {
    Report.Warning(L"Modbus: Illegal data value in received packet.");
    Exception(request, response, kIllegalValue);
}

void TMBParser::AddressFault(const TMBPDU& request, TMBPDU& response, int reg, int registerType) {
    Report.Warning(L"Modbus: Illegal data address %d (%s) in received packet.", reg,
                   g_siRegisterTypes.GetAt(registerType));
    Exception(request, response, kIllegalAddress);
}

void TMBParser::Fault(const TMBPDU& request, TMBPDU& response, int code, int reg, int registerType) {
    // Illegal value stays a value fault; every other code, illegal address or anything else the
    // map returns, becomes an address fault at reg.
    if (code == kIllegalValue)
        ValueFault(request, response);
    else
        AddressFault(request, response, reg, registerType);
}

void TMBParser::Busy(const TMBPDU& request, TMBPDU& response) {
    Report.Warning(L"Modbus: Unable to lock setup for data retrieval.");
    Exception(request, response, kBusy);
}

void TMBParser::ReadDiscreteStatus(const TMBPDU& request, TMBPDU& response, int registerType) {
    // The request is the function byte, a 16-bit start and a 16-bit count: five bytes.
    if (request.GetLength() != 5) return SizeFault(request, response);
    const int start = request.GetUINT16(1), count = request.GetUINT16(3);
    if (count < 1 || count > 2000) return ValueFault(request, response);
    response.Empty();
    response.AddUINT8(request.GetFunction());
    // The bits rounded up to whole bytes: 10 bits give 2.
    response.AddUINT8(static_cast<unsigned char>((count + 7) / 8));
    // The header is built before the lock; busy or a bad address replaces it with the exception.
    TMapLock lock;
    if (!lock.Held()) return Busy(request, response);
    unsigned char byte = 0;
    for (int i = 0; i < count; ++i) {
        const int reg = start + 1 + i;
        bool bit = false;
        if (mbTags.ReadBit(reg, registerType, bit) != mbTagDone) return AddressFault(request, response, reg, registerType);
        // Bits pack least significant first: bit i = 8 goes to bit 0 of the second byte.
        if (bit) byte = static_cast<unsigned char>(byte | (1u << (i % 8)));
        // A byte goes out every eighth bit and after the last, so a partial last byte is padded
        // with zero bits.
        if (i % 8 == 7 || i == count - 1) {
            response.AddUINT8(byte);
            byte = 0;
        }
    }
}

void TMBParser::ReadRegisters(const TMBPDU& request, TMBPDU& response, int registerType) {
    if (request.GetLength() != 5) return SizeFault(request, response);
    const int start = request.GetUINT16(1), count = request.GetUINT16(3);
    // At most 125 keeps the byte count 2 * count within one byte (250).
    if (count < 1 || count > 125) return ValueFault(request, response);
    response.Empty();
    response.AddUINT8(request.GetFunction());
    response.AddUINT8(static_cast<unsigned char>(2 * count));
    // A read the log access recognises is answered entirely by it after the header; the map is not
    // locked.
    if (m_LogAccess.IsReadRequest(request, registerType)) {
        m_LogAccess.HandleReadRequest(request, response);
        return;
    }
    TMapLock lock;
    if (!lock.Held()) return Busy(request, response);
    // In order; the registers between reserved ones are read from the map as one run.
    unsigned short words[125];
    unsigned short wire[125];  // the words in the wire's byte order
    for (int i = 0; i < count;) {
        const int reg = start + 1 + i;
        // Reserved registers are answered one at a time; one ReadReservedRegister does not know is
        // an address fault.
        if (IsReservedRegister(reg, registerType)) {
            unsigned short value = 0;
            if (!ReadReservedRegister(reg, value)) return AddressFault(request, response, reg, registerType);
            response.AddUINT16(value);
            ++i;
            continue;
        }
        int run = 1;
        while (i + run < count && !IsReservedRegister(reg + run, registerType)) ++run;
        // Starts at the run's first register; the map sets it to the register that failed.
        int failed = reg;
        if (const int code = ReadRegisterRun(reg, run, registerType, words, failed); code != 0)
            return Fault(request, response, code, failed, registerType);
        // High byte first, added in one piece.
        for (int k = 0; k < run; ++k) {
            const unsigned short w = words[k];
            // Swapped only on little-endian hosts so the high byte comes first: 0x1234 is stored
            // as 0x3412, whose bytes in memory are 12 34.
            wire[k] = std::endian::native == std::endian::little ? static_cast<unsigned short>((w >> 8) | (w << 8)) : w;
        }
        response.AddData(wire, 2 * run);
        i += run;
    }
}

void TMBParser::WriteSingleCoil(const TMBPDU& request, TMBPDU& response) {
    if (request.GetLength() != 5) return SizeFault(request, response);
    // Only 0xFF00 (on) and 0x0000 (off) are accepted; anything else is an illegal value.
    const unsigned short value = request.GetUINT16(3);
    if (value != 0xFF00 && value != 0x0000) return ValueFault(request, response);
    // The normal response echoes the request.
    response = request;
    TMapLock lock;
    if (!lock.Held()) return Busy(request, response);
    // The wire address is zero-based; the map's coils start at one.
    const int reg = request.GetUINT16(1) + 1;
    if (mbTags.WriteCoil(reg, value == 0xFF00 ? 1 : 0) != mbTagDone) AddressFault(request, response, reg, 1);
}

void TMBParser::WriteSingleRegister(const TMBPDU& request, TMBPDU& response) {
    if (request.GetLength() != 5) return SizeFault(request, response);
    // The log access address is compared with the zero-based wire address, and such a write goes
    // to the log access without the map lock.
    if (request.GetUINT16(1) == TMBPentar::kAccessAddress) {
        m_LogAccess.HandleIndexUpdate(request, response);
        return;
    }
    response = request;
    TMapLock lock;
    if (!lock.Held()) return Busy(request, response);
    const int reg = request.GetUINT16(1) + 1;
    const unsigned short value = request.GetUINT16(3);
    const int code = IsReservedRegister(reg, 3) ? WriteReservedRegister(reg, value)
                                                : WriteRegister(reg, false, value, mbTags.NewRequest());
    if (code != 0) Fault(request, response, code, reg, 3);
}

void TMBParser::WriteMultipleCoils(const TMBPDU& request, TMBPDU& response) {
    const int length = request.GetLength();
    if (length < 5) return SizeFault(request, response);
    const int start = request.GetUINT16(1), count = request.GetUINT16(3);
    // The byte count is read only when present; otherwise zero fails the check below.
    const int bytes = length >= 6 ? request.GetUINT8(5) : 0;
    // 10 coils need 2 data bytes and a length of 8; 1968 is the largest count accepted.
    if (count < 1 || count > 1968 || bytes != (count + 7) / 8 || length != bytes + 6)
        return ValueFault(request, response);
    response.Empty();
    response.AddUINT8(request.GetFunction());
    response.AddUINT16(static_cast<unsigned short>(start));
    response.AddUINT16(static_cast<unsigned short>(count));
    TMapLock lock;
    if (!lock.Held()) return Busy(request, response);
    for (int i = 0; i < count; ++i) {
        const int reg = start + 1 + i;
        // Coil i is bit i % 8 of data byte i / 8, least significant first.
        const int bit = (request.GetUINT8(6 + i / 8) >> (i % 8)) & 1;
        // Coils before a failing one stay written; the exception replaces only the response.
        if (mbTags.WriteCoil(reg, bit) != mbTagDone) return AddressFault(request, response, reg, 1);
    }
}

void TMBParser::WriteMultipleRegisters(const TMBPDU& request, TMBPDU& response) {
    const int length = request.GetLength();
    if (length < 6) return SizeFault(request, response);
    const int start = request.GetUINT16(1), count = request.GetUINT16(3);
    const int bytes = request.GetUINT8(5);
    // At most 123 registers; 2 registers need 4 bytes and a length of 10.
    if (count < 1 || count > 123 || bytes != 2 * count || length != bytes + 6) return ValueFault(request, response);
    response.Empty();
    response.AddUINT8(request.GetFunction());
    response.AddUINT16(static_cast<unsigned short>(start));
    response.AddUINT16(static_cast<unsigned short>(count));
    // Checked after validation, so an acknowledgement must be a well-formed write.
    if (m_LogAccess.IsAcknowledgement(request)) {
        m_LogAccess.HandleAcknowledgement(request, response);
        return;
    }
    TMapLock lock;
    if (!lock.Held()) return Busy(request, response);
    // One id spans the whole request; more is true for every register but the last.
    const unsigned id = mbTags.NewRequest();
    for (int i = 0; i < count; ++i) {
        const int reg = start + 1 + i;
        const unsigned short value = request.GetUINT16(6 + 2 * i);
        const int code = IsReservedRegister(reg, 3) ? WriteReservedRegister(reg, value)
                                                    : WriteRegister(reg, i < count - 1, value, id);
        // Registers written before a failure stay written.
        if (code != 0) return Fault(request, response, code, reg, 3);
    }
}

void TMBParser::HandleUserDefinedCode(const TMBPDU& request, TMBPDU& response) {
    // n counts the bytes after the function code; the two-letter sub-code needs at least two.
    const int n = request.GetLength() - 1;
    if (n < 2) return SizeFault(request, response);
    const unsigned char* data = request.Bytes() + 1;
    response.Empty();
    response.AddUINT8(request.GetFunction());
    // The text ends at a zero byte, as the request's text buffer does.
    auto text = [&] {
        int length = 0;
        while (length < n && data[length] != 0) ++length;
        // Bytes are taken as narrow characters up to the first zero or the end of the data.
        return CString(reinterpret_cast<const char*>(data), length);
    };
    // GF and GL pass a text and the reply limit m_nMaxReplyPdu; SF takes the raw bytes, sub-code
    // included.
    if (data[0] == 'G' && data[1] == 'F') return TMBTransfer::GetFile(text(), response, m_nMaxReplyPdu);
    if (data[0] == 'S' && data[1] == 'F') return TMBTransfer::SetFile(data, n, response);
    if (data[0] == 'G' && data[1] == 'L') return TMBTransfer::GetLog(text(), response, m_nMaxReplyPdu);
    Report.Warning(L"Modbus: Received packet has unrecognized function sub-code.");
    Exception(request, response, kIllegalFunction);
}

bool TMBParser::ReadReservedRegister(int reg, unsigned short& value) {
    // Each register reads the clock afresh.
    SYSTEMTIME st{};
    // The clock is read only for registers from kHourRegister up to kRecordingRegister; others see
    // the zeroed st.
    if (reg >= kHourRegister && reg < kRecordingRegister) TTime::GetCurrentTime().GetAsSystemTime(st);
    switch (reg) {
    case 1001: value = st.wHour; return true;
    case 1002: value = st.wMinute; return true;
    case 1003: value = st.wSecond; return true;
    case 1004: value = st.wYear; return true;
    case 1005: value = st.wMonth; return true;
    case 1006: value = st.wDay; return true;
    case kRecordingRegister: value = MBMgr.IsRecording() ? 1 : 0; return true;
    // The reboot register always reads zero.
    case kRebootRegister: value = 0; return true;
    case kParserWordRegister: value = m_word.load(); return true;
    // Any other register reads 0xFFFF and fails, becoming an address fault.
    default: value = 0xFFFF; return false;
    }
}

bool TMBParser::SetClockField(int reg, unsigned short value) {
    SYSTEMTIME st{};
    // The other fields keep the current time, so a write of the minute changes only the minute;
    // six writes set the six fields one by one against a running clock.
    TTime::GetCurrentTime().GetAsSystemTime(st);
    switch (reg) {
    case 1001: st.wHour = value; break;
    case 1002: st.wMinute = value; break;
    case 1003: st.wSecond = value; break;
    case 1004: st.wYear = value; break;
    case 1005: st.wMonth = value; break;
    // Every other register of the clock range sets the day.
    default: st.wDay = value; break;
    }
    Report.Status(L"Modbus: Setting system time to %02d/%02d/%04d %02d:%02d:%02d.", static_cast<int>(st.wMonth),
                  static_cast<int>(st.wDay), static_cast<int>(st.wYear), static_cast<int>(st.wHour),
                  static_cast<int>(st.wMinute), static_cast<int>(st.wSecond));
    // The platform refuses an invalid date (hour 99, 30 February) and leaves the clock alone.
    return SetLocalTime(&st) != FALSE;
}

int TMBParser::WriteReservedRegister(int reg, unsigned short value) {
    // A clock value the platform refuses answers illegal value.
    if (reg >= kHourRegister && reg < kRecordingRegister) return SetClockField(reg, value) ? 0 : kIllegalValue;
    switch (reg) {
    case kRecordingRegister:
        // Any nonzero value starts recording; zero stops it.
        if (value != 0)
            MBMgr.StartRecording();
        else
            MBMgr.StopRecording();
        return 0;
    // Only 1 shuts down; other values are accepted and ignored.
    case kRebootRegister:
        // Only signals the shut-down: the reply still goes out.
        if (value == 1) API_Shutdown(L"Modbus", true);
        return 0;
    case kParserWordRegister:
        // With m_bProtocolWord set only 0 and 1 are accepted; otherwise any 16-bit value is stored
        // and read back by ReadReservedRegister.
        if (m_bProtocolWord && value > 1) return kIllegalValue;
        m_word.store(value);
        return 0;
    // An unknown reserved register is an illegal address.
    default: return kIllegalAddress;
    }
}

int TMBParser::ReadRegisterRun(int first, int count, int registerType, unsigned short* values, int& failed) {
    // Answers 0 on success or an exception code, with failed set to the register that failed.
    return mbTags.ReadRegisters(first, count, registerType, values, failed);
}

int TMBParser::WriteRegister(int reg, bool more, unsigned short value, unsigned request) {
    return mbTags.WriteRegister(reg, more, value, request);
}
