/*
 * Serves the register-based log access. A read returns one sensor entry of BXP.LOG, at the line
 * after the baseline plus the relative index. The master can set that index directly, and an
 * acknowledgement moves the baseline to the acknowledged entry and saves it. TStateData carries
 * the baseline to and from its 32-byte file; ReadState runs at construction and on a new path, and
 * WriteState runs after each acknowledgement. Before a read or an acknowledgement, the baseline is
 * checked against the log and searched for by time and name when the log's lines have moved. Each
 * handler takes m_Lock before it touches the cursor or the state, and nested calls take it again.
 */
#include "modbus/mbpentar.h"

#include <cstring>
#include <memory>

#include "base/services/report.h"
#include "base/values/ttime.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/pentar.h"
#include "platform/files/atomicfile.h"
#include "platform/files/files.h"
#include "platform/text/errors.h"

namespace {

// The holding registers' register type, as IsReadRequest compares it; the codes below are the
// exception codes sent in a reply's second byte.
constexpr int kHoldingRegister = 3;
constexpr unsigned char kIllegalAddress = 2;
constexpr unsigned char kDeviceFailure = 4;
constexpr unsigned char kNotFound = 7;
const wchar_t kLogName[] = L"BXP.LOG";

// The master sends whole seconds: an entry matches a time by its whole second.
bool SameSecond(int64_t entryTime, int64_t time) { return LogWholeSecond(entryTime) == time; }

// The sensor name as a number: its leading digits after blanks and a sign, cut to 16 bits.
unsigned short NameWord(const wchar_t* name) { return static_cast<unsigned short>(_wtoi(name) & 0xFFFF); }

// The float's bit pattern through memcpy: 1.0f gives 0x3F800000, which goes out as the words
// 0x3F80 and 0x0000.
uint32_t FloatBits(float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

}  // namespace

// ---- TStateData ----

void TStateData::ToBytes(unsigned char (&out)[kSize]) const {
    // Writes n bytes of v lowest first, so line -1 becomes FF FF FF FF; FromBytes turns those back
    // into -1 through its 32-bit casts.
    auto put = [&](int at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(0, static_cast<uint32_t>(line), 4);
    put(4, static_cast<uint32_t>(padding), 4);
    put(8, static_cast<uint64_t>(time), 8);
    // Each of the 8 name characters takes 2 bytes at offsets 16 to 31, so the record fills exactly
    // kSize bytes.
    for (int i = 0; i < kNameChars; ++i) put(16 + 2 * i, name[i], 2);
}

void TStateData::FromBytes(const unsigned char (&in)[kSize]) {
    auto get = [&](int at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(in[at + i]) << (8 * i);
        return v;
    };
    line = static_cast<int32_t>(static_cast<uint32_t>(get(0, 4)));
    padding = static_cast<int32_t>(static_cast<uint32_t>(get(4, 4)));
    time = static_cast<int64_t>(get(8, 8));
    for (int i = 0; i < kNameChars; ++i) name[i] = static_cast<char16_t>(get(16 + 2 * i, 2));
}

// Reads text only up to its terminator and fills the rest with 0: "12" gives '1', '2' and six
// zeros, while a text of 9 or more characters keeps 8 with no terminator.
void TStateData::SetName(const wchar_t* text) {
    bool ended = false;
    for (int i = 0; i < kNameChars; ++i) {
        if (!ended && text[i] == 0) ended = true;
        name[i] = ended ? u'\0' : static_cast<char16_t>(text[i]);
    }
}

// Stops at the first difference or at a shared terminator, so a shorter text is never read past
// its end. Only 8 characters are compared: "123456789" matches a stored "12345678", while "17"
// does not match "017".
bool TStateData::NameMatches(const wchar_t* text) const {
    for (int i = 0; i < kNameChars; ++i) {
        const char16_t c = static_cast<char16_t>(text[i]);
        if (c != name[i]) return false;
        if (c == 0) return true;
    }
    return true;
}

// ---- TMBPentar ----

TMBPentar::TMBPentar() : m_strStatePath(L"\\Flash Disk\\MBPentar.dat") { ReadState(); }

// The cursor belongs to this object and is made by OpenCursor.
TMBPentar::~TMBPentar() { delete m_pCursor; }

void TMBPentar::SetStateFilePath(const CString& path) {
    // ReadState takes m_Lock again while it is held here, which the recursive lock allows.
    TCriticalLock lock(m_Lock);
    m_strStatePath = path;
    ReadState();
}

CString TMBPentar::GetStateFilePath() {
    TCriticalLock lock(m_Lock);
    return m_strStatePath;
}

void TMBPentar::InitStateData() {
    TCriticalLock lock(m_Lock);
    Report.Debug(L"Pentar: InitStateData");
    m_State = TStateData();
}

TStateData TMBPentar::GetStateData() {
    TCriticalLock lock(m_Lock);
    return m_State;
}

unsigned short TMBPentar::GetRelativeIndex() {
    TCriticalLock lock(m_Lock);
    return m_nRelativeIndex;
}

void TMBPentar::ReadState() {
    TCriticalLock lock(m_Lock);
    // Resets to no baseline first, so a missing, wrong-sized or short file leaves the start of the
    // log.
    InitStateData();
    CFile file;
    if (!file.Open(m_strStatePath, CFile::modeRead | CFile::shareDenyNone)) return;
    try {
        // Only a file of exactly 32 bytes is read; any other size keeps the reset state.
        if (file.GetLength() == TStateData::kSize) {
            unsigned char bytes[TStateData::kSize];
            if (file.Read(bytes, sizeof bytes) == sizeof bytes) m_State.FromBytes(bytes);
        } else {
            Report.Error(L"Pentar: state data file wrong size.");
        }
    } catch (const CFileException&) {
        // An unreadable file leaves the start of the log.
        InitStateData();
    }
    // Abort closes the file without throwing, including after an exception.
    file.Abort();
}

void TMBPentar::WriteState() {
    TCriticalLock lock(m_Lock);
    unsigned char bytes[TStateData::kSize];
    m_State.ToBytes(bytes);
    ReplaceStep failed = ReplaceStep::none;
    // failed names the step that went wrong, so a failure to create the file is reported apart
    // from a write failure, whose OS error is logged as a file exception cause.
    if (ReplaceBoardFile(m_strStatePath, bytes, sizeof bytes, false, &failed)) return;
    if (failed == ReplaceStep::create)
        Report.Error(L"Pentar: Failed creating state data file.");
    else
        Report.Error(L"Pentar: Failed writing in WriteState(), errcode: %d",
                     CFileException::OsErrorToException(static_cast<LONG>(GetLastError())));
}

bool TMBPentar::OpenCursor() {
    TCriticalLock lock(m_Lock);
    // A cursor that its log is closing is dropped and replaced; an open cursor is reused, so its
    // position carries over between requests.
    if (m_pCursor && m_pCursor->BeingClosed()) {
        delete m_pCursor;
        m_pCursor = nullptr;
    }
    if (m_pCursor) return true;
    CLogDesc* log = Pentar.GetByPartialMatch(kLogName);
    if (!log) {
        Report.Warning(L"Pentar: BXP.LOG not found.");
        return false;
    }
    m_pCursor = log->CreateCursor();
    if (!m_pCursor) return false;
    // A new cursor starts at the top of the log.
    m_pCursor->GotoTop();
    Report.Debug(L"Pentar: OpenCursor(): Created cursor.");
    return true;
}

bool TMBPentar::ReadSensorHere(int64_t& time, LVDATAITEM& item, unsigned char& quality) {
    // Note and record entries are not sensor entries, so they never match a baseline or an
    // acknowledgement.
    if (m_pCursor->IsNote() || m_pCursor->IsRecord()) return false;
    LONGLONG t = 0;
    BYTE q = 0;
    if (!m_pCursor->ReadSensor(t, item.name, item.units, q, item.value)) return false;
    time = t;
    quality = q;
    return true;
}

void TMBPentar::ValidateBaselinePointer() {
    TCriticalLock lock(m_Lock);
    // With no baseline (line -1) there is nothing to check, and without a cursor the check waits
    // until OpenCursor has made one.
    if (m_State.line < 0 || !m_pCursor) return;
    LVDATAITEM item;
    int64_t t = 0;
    unsigned char q = 0;
    // The baseline holds when its line still has a sensor entry of the saved second and name;
    // MoveTo must succeed before the entry there is read.
    bool valid = m_pCursor->MoveTo(m_State.line) && ReadSensorHere(t, item, q) && SameSecond(t, m_State.time) &&
                 m_State.NameMatches(item.name);
    if (!valid) {
        Report.Debug(L"Pentar: Line pointer mismatch. Searching for data.");
        // Otherwise the log's lines have moved. Search goes to the saved time, and the walk
        // forward through the entries of that same second takes the first sensor entry with the
        // saved name as the new baseline line.
        if (m_pCursor->Search(m_State.time) && SameSecond(m_pCursor->ReadTime(), m_State.time)) {
            do {
                if (!SameSecond(m_pCursor->ReadTime(), m_State.time)) break;
                if (ReadSensorHere(t, item, q) && m_State.NameMatches(item.name)) {
                    m_State.line = m_pCursor->GetCurrentLine();
                    valid = true;
                    break;
                }
            } while (m_pCursor->MoveNext());
        }
    }
    // When neither check finds the entry, the state goes back to the start of the log with the
    // index at 0, so the master reads from the first entry again.
    if (!valid) {
        InitStateData();
        m_nRelativeIndex = 0;
        Report.Warning(L"Pentar: Failed finding baseline pointer entry in log. Resetting to start of log.");
    }
}

bool TMBPentar::IsReadRequest(const TMBPDU& request, int registerType) const {
    // Register type 3 with address 2000 and quantity 11, that is, the read at register 2001.
    return registerType == kHoldingRegister && request.GetUINT16(1) == kAccessAddress &&
           request.GetUINT16(3) == kReadQuantity;
}

bool TMBPentar::IsAcknowledgement(const TMBPDU& request) const {
    return request.GetUINT16(1) == kAckAddress && request.GetUINT16(3) == kAckQuantity;
}

// The reply keeps just two bytes, the function with bit 7 set (3 becomes 0x83) and the code;
// anything added before is discarded.
void TMBPentar::Exception(const TMBPDU& request, TMBPDU& reply, unsigned char code) {
    reply.Empty();
    reply.AddUINT8(static_cast<unsigned char>(request.GetFunction() | 0x80));
    reply.AddUINT8(code);
}

bool TMBPentar::HandleReadRequest(const TMBPDU& request, TMBPDU& reply) {
    if (request.GetUINT16(1) != kAccessAddress || request.GetUINT16(3) != kReadQuantity) {
        Exception(request, reply, kIllegalAddress);
        return true;
    }
    TCriticalLock lock(m_Lock);
    if (!OpenCursor()) {
        Exception(request, reply, kDeviceFailure);
        Report.Debug(L"Pentar: Failed opening cursor.");
        return true;
    }
    // The baseline is checked first, so the line below counts from where the acknowledged entry is
    // now.
    ValidateBaselinePointer();
    // The index goes out first, even when the entry words after it are zeros.
    reply.AddUINT16(m_nRelativeIndex);
    const int line = m_nRelativeIndex + m_State.line + 1;
    Report.Debug(L"Pentar: Moving to line %d", line);
    // Past the newest entry the reply holds ten zero words and the index stays, so the next read
    // asks for the same line again.
    if (!m_pCursor->MoveTo(line)) {
        for (int i = 0; i < 10; ++i) reply.AddUINT16(0);
        Report.Debug(L"Pentar: MoveTo failed. Sending zeroes.");
        return true;
    }
    if (m_pCursor->IsNote() || m_pCursor->IsRecord()) {
        Exception(request, reply, kDeviceFailure);
        Report.Debug(L"Pentar: Requested log line is not a sensor!");
        return true;
    }
    LVDATAITEM item;
    LONGLONG time = 0;
    BYTE quality = 0;
    if (!m_pCursor->ReadSensor(time, item.name, item.units, quality, item.value)) {
        Exception(request, reply, kDeviceFailure);
        Report.Debug(L"Pentar: ReadSensor failed.");
        return true;
    }
    const TTime t(time);
    const int hour = t.GetHour(), minute = t.GetMinute(), second = t.GetSecond();
    const int year = t.GetYear(), month = t.GetMonth(), day = t.GetDay();
    // The value text is parsed as a double and narrowed to the float that goes out.
    const float value = static_cast<float>(WcsToD(item.value, nullptr));
    const uint32_t bits = FloatBits(value);
    reply.AddUINT16(static_cast<unsigned short>(hour));
    reply.AddUINT16(static_cast<unsigned short>(minute));
    reply.AddUINT16(static_cast<unsigned short>(second));
    reply.AddUINT16(static_cast<unsigned short>(year));
    reply.AddUINT16(static_cast<unsigned short>(month));
    reply.AddUINT16(static_cast<unsigned short>(day));
    reply.AddUINT16(NameWord(item.name));
    reply.AddUINT16(static_cast<unsigned short>(bits >> 16));
    reply.AddUINT16(static_cast<unsigned short>(bits & 0xFFFF));
    reply.AddUINT16(quality);
    Report.Debug(L"Pentar: Read %02d:%02d:%02d %02d/%02d/%04d, %s, %f, Q=%d.", hour, minute, second, month, day,
                 year, item.name, static_cast<double>(value), static_cast<int>(quality));
    ++m_nRelativeIndex;
    Report.Debug(L"Pentar: Read request succeeded.");
    return true;
}

bool TMBPentar::HandleIndexUpdate(const TMBPDU& request, TMBPDU& reply) {
    TCriticalLock lock(m_Lock);
    if (request.GetUINT16(1) != kAccessAddress) {
        Exception(request, reply, kIllegalAddress);
        return true;
    }
    // The written value at bytes 3-4 becomes the index unchanged; an echo of the request is the
    // normal reply of function 6.
    m_nRelativeIndex = request.GetUINT16(3);
    reply = request;
    Report.Debug(L"Pentar: Updating relative index to %d.", static_cast<int>(m_nRelativeIndex));
    return true;
}

int TMBPentar::FindEntry(int64_t time, const wchar_t* name, LVDATAITEM& item, unsigned char& quality) {
    TCriticalLock lock(m_Lock);
    if (!OpenCursor() || !m_pCursor->MoveTo(m_State.line + m_nRelativeIndex)) return -1;
    // Back to the entries of that time, never from the baseline or before it.
    while (!SameSecond(m_pCursor->ReadTime(), time)) {
        const int at = m_pCursor->GetCurrentLine();
        if (at <= m_State.line || at <= 0 || !m_pCursor->MovePrev()) break;
    }
    // The name is cut to 8 characters just as the stored baseline is, so both matches follow the
    // same rule.
    TStateData wanted;
    wanted.SetName(name);
    // The entries of that time, back to the baseline: an entry before the baseline was
    // acknowledged already.
    while (SameSecond(m_pCursor->ReadTime(), time)) {
        const int at = m_pCursor->GetCurrentLine();
        int64_t t = 0;
        // Returns the first match met going back, which is the newest entry of that second with
        // that name.
        if (ReadSensorHere(t, item, quality) && wanted.NameMatches(item.name)) return at;
        if (at <= m_State.line || at <= 0 || !m_pCursor->MovePrev()) break;
    }
    return -1;
}

void TMBPentar::HandleAcknowledgement(const TMBPDU& request, TMBPDU& reply) {
    if (request.GetUINT16(1) != kAckAddress || request.GetUINT16(3) != kAckQuantity) {
        Exception(request, reply, kIllegalAddress);
        return;
    }
    TCriticalLock lock(m_Lock);
    // The seven words after the function, address, quantity and byte count: hour, minute, second,
    // year, month and day at bytes 6 to 16, then the name number at byte 18.
    const int hour = request.GetUINT16(6), minute = request.GetUINT16(8), second = request.GetUINT16(10);
    const int year = request.GetUINT16(12), month = request.GetUINT16(14), day = request.GetUINT16(16);
    // Milliseconds are 0 because FindEntry compares whole seconds, so the entry's own milliseconds
    // need not be known.
    const int64_t t = TTime(year, month, day, hour, minute, second, 0).GetTicks();
    CString name;
    // The name number is turned into decimal text so it can be compared with the sensor name as
    // text: 17 becomes "17".
    name.Format(L"%u", static_cast<unsigned>(request.GetUINT16(18)));
    Report.Debug(L"Pentar: Ack received: %02d:%02d:%02d %02d/%02d/%04d, %s.", hour, minute, second, month, day, year,
                 name);
    // The baseline is checked first, so FindEntry works on the log's current lines.
    if (OpenCursor()) ValidateBaselinePointer();
    LVDATAITEM item;
    unsigned char quality = 0;
    const int r = FindEntry(t, name, item, quality);
    // An entry that is not found leaves the baseline and the index as they were.
    if (r < 0) {
        Exception(request, reply, kNotFound);
        Report.Warning(L"Pentar: Failed to find specified entry during acknowledgement.");
        return;
    }
    const unsigned short points = static_cast<unsigned short>(r - m_State.line);
    m_nRelativeIndex = points < m_nRelativeIndex ? static_cast<unsigned short>(m_nRelativeIndex - points) : 0;
    Report.Debug(L"Pentar: Acknowledging %d points.", static_cast<int>(points));
    m_State.line = r;
    m_State.time = t;
    m_State.SetName(name);
    // Saved at once so the new baseline survives a restart; on success the reply stays the normal
    // reply of function 16.
    WriteState();
}
