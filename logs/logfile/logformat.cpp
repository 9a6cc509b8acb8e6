/*
 * Builds and checks the log file's header, checks block and chunk sizes, maps compressed chunk
 * images onto blocks, and builds and parses the typed entry payloads. Builders write text as 8-bit
 * bytes with zero separators. Readers walk the same layout but stop at each field's maximum and at
 * the payload's end, so a short payload yields empty fields. IndexLogEntries then finds the
 * length-prefixed entries inside a decoded chunk.
 */
#include "logs/logfile/logformat.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "platform/text/strings.h"

const char LOG_MAGIC[LOG_MAGIC_LEN] = {'N', 'O', 'R', 'V', 'O', 'L', 'O', 'G'};

// Only the low six bytes are stored, little-endian; bits above 48 are dropped.
void PutLogTime(BYTE* p, LONGLONG t) {
    const uint64_t u = static_cast<uint64_t>(t);
    for (int i = 0; i < 6; ++i) p[i] = static_cast<BYTE>(u >> (8 * i));
}

LONGLONG GetLogTime(const BYTE* p) {
    const uint64_t low = GetLogU16(p);
    // The upper four bytes are read as signed so negative times survive: six 0xFF bytes give upper
    // -1 and low 65535, so the result is -65536 + 65535 = -1.
    const int32_t upper = static_cast<int32_t>(GetLogU32(p + 2));
    return static_cast<LONGLONG>(upper) * 65536 + static_cast<LONGLONG>(low);
}

void BuildLogHeader(BYTE header[LOG_HEADER_SIZE], LPCTSTR memo, DWORD flags, WORD blockSize, WORD chunkSize,
                    WORD fillLimit, int blockCount, WORD state) {
    // Zeroing first leaves the oldest, newest, in-use and entry positions at 0 and pads a short
    // memo.
    std::memset(header, 0, LOG_HEADER_SIZE);
    std::memcpy(header + LOGH_MAGIC, LOG_MAGIC, LOG_MAGIC_LEN);
    header[LOGH_COLON] = ':';
    header[LOGH_SPACE] = ' ';
    if (memo) {
        const std::string m = WideToAnsi(std::wstring_view(memo));
        // The memo fills bytes 10..73 at most; a 64-byte memo has no terminator and runs straight
        // into the 0x1A at LOGH_EOF.
        std::memcpy(header + LOGH_MEMO, m.data(), m.size() < LOG_MEMO_MAX ? m.size() : LOG_MEMO_MAX);
    }
    header[LOGH_EOF] = 0x1A;
    header[LOGH_VERSION] = LOG_VERSION;
    header[LOGH_ONE] = 1;
    // Only the wrap and ignore-bad bits are kept; any other flag bits are dropped.
    header[LOGH_FLAGS] = static_cast<BYTE>(flags & (LOG_FLAG_WRAP | LOG_FLAG_IGNORE_BAD));
    PutLogU16(header + LOGH_BLOCK_SIZE, blockSize);
    PutLogU16(header + LOGH_CHUNK_SIZE, chunkSize);
    PutLogU16(header + LOGH_FILL_LIMIT, fillLimit);
    // The 16-bit field keeps only the low bits of a large count; LOGH_BLOCKS holds the full 32-bit
    // value.
    PutLogU16(header + LOGH_BLOCKS16, static_cast<WORD>(blockCount));
    PutLogU16(header + LOGH_STATE, state);
    PutLogU32(header + LOGH_BLOCKS, static_cast<DWORD>(blockCount));
}

bool IsLogHeader(const BYTE header[LOG_HEADER_SIZE]) {
    return std::memcmp(header + LOGH_MAGIC, LOG_MAGIC, LOG_MAGIC_LEN) == 0 && header[LOGH_VERSION] == LOG_VERSION;
}

bool UsableLogSizes(int blockSize, int chunkSize, int fillLimit) {
    if (blockSize <= LOG_START_DATA || blockSize > 16384) return false;
    // With the defaults, 2048 covers the start block's 120 data bytes and the 11-byte floor of one
    // minimal entry plus the end mark.
    if (chunkSize < blockSize - LOG_START_DATA || chunkSize < LOG_MIN_ENTRY + LOG_END_MARK) return false;
    return fillLimit > 0;
}

int ReadableImageSize(int blockSize, int chunkSize) {
    if (blockSize <= LOG_START_DATA) return 0;
    int total = blockSize - LOG_START_DATA;
    if (total > chunkSize) return 0;
    const int cont = blockSize - LOG_CONT_DATA;
    // Block 128, chunk 2048: the start area is 120, each continuation holds 127, and (2048 - 120)
    // / 127 = 15 whole continuations, so 120 + 1905 = 2025.
    total += (chunkSize - total) / cont * cont;
    return total;
}

int BlocksForImage(int blockSize, int len) {
    const int first = blockSize - LOG_START_DATA;
    if (len <= first) return 1;
    const int cont = blockSize - LOG_CONT_DATA;
    // Continuations are rounded up: block 128, len 2025 gives (1905 + 126) / 127 = 15, so 16
    // blocks.
    return 1 + (len - first + cont - 1) / cont;
}

// ---- payloads ----
namespace {

// Appends text as 8-bit characters (one byte per character), cut at max bytes.
int PutText(BYTE* out, LPCTSTR text, int max) {
    int n = 0;
    if (!text) return 0;
    // Plain ASCII is copied as it is; the code page is asked only for the other characters.
    for (; n < max; ++n) {
        const wchar_t c = text[n];
        if (c == 0) break;
        // No terminator is written; callers add their own separator.
        out[n] = static_cast<unsigned>(c) < 0x80 ? static_cast<BYTE>(c) : static_cast<BYTE>(WideCharToAnsi(c));
    }
    return n;
}

// Reads a field of at most max bytes from p..end, stopping at a zero byte; writes the text
// with a terminator and answers the bytes taken (the separator not included).
int GetText(const BYTE* p, const BYTE* end, int max, LPTSTR out) {
    int n = 0;
    while (p + n < end && n < max && p[n] != 0) ++n;
    for (int i = 0; i < n; ++i) out[i] = AnsiCharToWide(p[i]);
    out[n] = 0;
    return n;
}

}  // namespace

int BuildNotePayload(BYTE* out, LPCTSTR text) {
    out[0] = LOG_NOTE;
    // A note has no trailing zero; its reader stops at the payload's end instead.
    return 1 + PutText(out + 1, text, LOG_MAX_TEXT);
}

// Layout: kind, record name, 0, text, 0; at most 1133 bytes, within LOG_PAYLOAD_AREA.
int BuildRecordPayload(BYTE* out, LPCTSTR record, LPCTSTR text) {
    int n = 0;
    out[n++] = LOG_RECORD;
    n += PutText(out + n, record, LOG_MAX_NAME);
    out[n++] = 0;
    n += PutText(out + n, text, LOG_MAX_TEXT);
    out[n++] = 0;
    return n;
}

static int SensorHead(BYTE* out, LPCTSTR name, LPCTSTR units, BYTE quality) {
    int n = PutText(out, name, LOG_MAX_NAME);
    out[n++] = 0;
    n += PutText(out + n, units, LOG_MAX_NAME);
    out[n++] = 0;
    out[n++] = quality;
    return n;
}

int BuildSensorPayload(BYTE* out, LPCTSTR name, LPCTSTR units, BYTE quality, LPCTSTR value) {
    int n = SensorHead(out, name, units, quality);
    n += PutText(out + n, value, LOG_MAX_TEXT);
    out[n++] = 0;
    return n;
}

int BuildSensorPayload(BYTE* out, LPCTSTR name, LPCTSTR units, BYTE quality, double value) {
    int n = SensorHead(out, name, units, quality);
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // The double's bits go out little-endian after the quality byte, with no separator after them.
    for (int i = 0; i < 8; ++i) out[n++] = static_cast<BYTE>(bits >> (8 * i));
    return n;
}

bool ReadNotePayload(const BYTE* payload, int len, LPTSTR text) {
    text[0] = 0;
    if (!payload || len <= 0) return false;
    // The kind byte is skipped without being checked.
    GetText(payload + 1, payload + len, LOG_MAX_TEXT, text);
    return true;
}

bool ReadRecordPayload(const BYTE* payload, int len, LPTSTR record, LPTSTR text) {
    record[0] = 0;
    text[0] = 0;
    if (!payload || len <= 0) return false;
    const BYTE* end = payload + len;
    const BYTE* p = payload + 1;
    p += GetText(p, end, LOG_MAX_NAME, record) + 1;
    if (p < end) GetText(p, end, LOG_MAX_TEXT, text);
    return true;
}

static const BYTE* SensorFields(const BYTE* payload, const BYTE* end, LPTSTR name, LPTSTR units, BYTE& quality) {
    const BYTE* p = payload;
    p += GetText(p, end, LOG_MAX_NAME, name) + 1;
    if (p < end) p += GetText(p, end, LOG_MAX_NAME, units) + 1;
    // A missing quality byte reads as 0; the pointer returned may then be one past end, so callers
    // compare it with end before use.
    quality = p < end ? *p : 0;
    return p + 1;
}

bool ReadSensorPayload(const BYTE* payload, int len, LPTSTR name, LPTSTR units, BYTE& quality, LPTSTR value) {
    name[0] = units[0] = value[0] = 0;
    quality = 0;
    if (!payload || len <= 0) return false;
    const BYTE* end = payload + len;
    const BYTE* p = SensorFields(payload, end, name, units, quality);
    if (p < end) GetText(p, end, LOG_MAX_TEXT, value);
    return true;
}

bool ReadSensorPayload(const BYTE* payload, int len, LPTSTR name, LPTSTR units, BYTE& quality, double& value) {
    name[0] = units[0] = 0;
    quality = 0;
    value = 0;
    if (!payload || len <= 0) return false;
    const BYTE* end = payload + len;
    const BYTE* p = SensorFields(payload, end, name, units, quality);
    // p > end is tested first because p may be end + 1 when the quality byte was absent.
    if (p > end || end - p < 8) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p[i]) << (8 * i);
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

int IndexLogEntries(const BYTE* chunk, int len, int maxEntries, const BYTE** index, int* end) {
    int pos = 0, found = 0;
    // Two bytes are needed to read a length; fewer left ends the walk.
    while (found < maxEntries && pos + 2 <= len) {
        const int entryLen = GetLogU16(chunk + pos);
        if (entryLen == LOG_END_MARK_WORD) break;
        if (entryLen < LOG_MIN_ENTRY || entryLen > len - pos) break;
        // A null index only counts the entries.
        if (index) index[found] = chunk + pos;
        ++found;
        pos += entryLen;
    }
    // On a whole chunk this is the end mark's offset; otherwise it is where the walk stopped.
    if (end) *end = pos;
    return found;
}
