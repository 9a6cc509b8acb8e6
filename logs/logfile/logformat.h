// The bytes of a data log file: a 128-byte header, then a ring of equal blocks that hold
// compressed chunks of up to 128 entries. The engine (log.h) is the only writer; the engine's
// open scan and the log cursor are the readers. All integers are little-endian.
#pragma once
#include "logger_api.h"
#include "platform/kernel/types.h"

// ---- header ----
constexpr int LOG_HEADER_SIZE = 128;
constexpr int LOG_MAGIC_LEN = 8;
extern LOGGER_API const char LOG_MAGIC[LOG_MAGIC_LEN];  // "NORVOLOG", no terminator
constexpr BYTE LOG_VERSION = 1;
constexpr int LOG_MEMO_MAX = 64;

// Header offsets.
constexpr int LOGH_MAGIC = 0;
constexpr int LOGH_COLON = 8;
constexpr int LOGH_SPACE = 9;
constexpr int LOGH_MEMO = 10;
constexpr int LOGH_EOF = 74;  // 0x1A
constexpr int LOGH_VERSION = 75;
constexpr int LOGH_ONE = 76;
constexpr int LOGH_FLAGS = 77;
constexpr int LOGH_BLOCK_SIZE = 78;
constexpr int LOGH_CHUNK_SIZE = 80;
constexpr int LOGH_FILL_LIMIT = 82;
constexpr int LOGH_BLOCKS16 = 84;
constexpr int LOGH_STATE = 86;
constexpr int LOGH_BLOCKS = 88;
constexpr int LOGH_OLDEST = 92;
constexpr int LOGH_NEWEST = 96;
constexpr int LOGH_IN_USE = 100;
constexpr int LOGH_ENTRIES = 104;
constexpr int LOGH_POSITIONS_END = 108;  // the block counts, state and positions end here

// Header states: closed cleanly (the positions are valid) and open for writing.
constexpr WORD LOG_STATE_CLEAN = 2;
constexpr WORD LOG_STATE_OPEN = 1;

// Flags.
constexpr DWORD LOG_FLAG_WRAP = 0x01;        // reclaim the oldest chunk when full
constexpr DWORD LOG_FLAG_IGNORE_BAD = 0x02;  // sensor entries of a quality other than 0 are not stored

// Default sizes.
constexpr WORD LOG_DEFAULT_BLOCK_SIZE = 128;
constexpr WORD LOG_DEFAULT_CHUNK_SIZE = 2048;
constexpr WORD LOG_DEFAULT_FILL_LIMIT = 1910;

// ---- blocks ----
constexpr BYTE LOG_BLOCK_EMPTY = 0xFF;
constexpr BYTE LOG_BLOCK_START = 0x01;
constexpr BYTE LOG_BLOCK_CONT = 0x02;
constexpr BYTE LOG_BLOCK_LAST = 0x80;
constexpr int LOG_START_DATA = 8;  // data area of a chunk-start block begins here
constexpr int LOG_CONT_DATA = 1;   // and of a continuation block here

inline bool IsChunkStart(BYTE kind) { return kind != LOG_BLOCK_EMPTY && (kind & 0x7F) == LOG_BLOCK_START; }
inline bool IsContinuation(BYTE kind) { return kind != LOG_BLOCK_EMPTY && (kind & 0x7F) == LOG_BLOCK_CONT; }
inline bool IsLastOfChunk(BYTE kind) { return kind != LOG_BLOCK_EMPTY && (kind & LOG_BLOCK_LAST) != 0; }

// ---- chunks and entries ----
constexpr int LOG_MAX_CHUNK_ENTRIES = 128;
constexpr int LOG_ENTRY_HEADER = 8;  // 16-bit length, 48-bit time
constexpr int LOG_END_MARK = 2;      // 0xFF 0xFF after the last entry
constexpr WORD LOG_END_MARK_WORD = 0xFFFF;
// The shortest entry a reader accepts: the header and the payload's kind byte.
constexpr int LOG_MIN_ENTRY = LOG_ENTRY_HEADER + 1;

// Typed payloads.
constexpr BYTE LOG_NOTE = 0x00;
constexpr BYTE LOG_RECORD = 0x01;
constexpr int LOG_MAX_NAME = 129;   // record, sensor and units names, in bytes
constexpr int LOG_MAX_TEXT = 1001;  // note, record and value texts, in bytes
constexpr int LOG_PAYLOAD_AREA = 2048;
// Caller buffers for the readers, in characters (terminator included).
constexpr int LOG_NAME_CHARS = LOG_MAX_NAME + 1;
constexpr int LOG_TEXT_CHARS = LOG_MAX_TEXT + 1;

// ---- little-endian fields ----
inline WORD GetLogU16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD GetLogU32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}
inline void PutLogU16(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
inline void PutLogU32(BYTE* p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// 48-bit time: the low six bytes of the millisecond count; reads back sign-extended.
LOGGER_API void PutLogTime(BYTE* p, LONGLONG t);
LOGGER_API LONGLONG GetLogTime(const BYTE* p);

// A header as Create writes it: magic, memo (cut to 64 bytes), version, flags, sizes, the block
// count in both fields, the given state and all positions 0.
LOGGER_API void BuildLogHeader(BYTE header[LOG_HEADER_SIZE], LPCTSTR memo, DWORD flags, WORD blockSize, WORD chunkSize,
                    WORD fillLimit, int blockCount, WORD state);
// Magic and version: what makes a file a log file.
LOGGER_API bool IsLogHeader(const BYTE header[LOG_HEADER_SIZE]);
// Sizes the engine can work with: a block has a data area, fits the 16 KB caches, and a
// chunk buffer holds at least one block's data area and an entry.
LOGGER_API bool UsableLogSizes(int blockSize, int chunkSize, int fillLimit);

// The largest compressed image whose chunk can be gathered back: the start block's data area
// and as many continuation areas as keep the total within the chunk buffer.
LOGGER_API int ReadableImageSize(int blockSize, int chunkSize);
// Blocks a chunk image of len bytes occupies.
LOGGER_API int BlocksForImage(int blockSize, int len);

// ---- payloads ----
// Build the typed payloads into out (LOG_PAYLOAD_AREA bytes), texts converted to 8-bit and cut
// at their maxima; each answers the payload length.
LOGGER_API int BuildNotePayload(BYTE* out, LPCTSTR text);
LOGGER_API int BuildRecordPayload(BYTE* out, LPCTSTR record, LPCTSTR text);
LOGGER_API int BuildSensorPayload(BYTE* out, LPCTSTR name, LPCTSTR units, BYTE quality, LPCTSTR value);
LOGGER_API int BuildSensorPayload(BYTE* out, LPCTSTR name, LPCTSTR units, BYTE quality, double value);

// Read payloads into caller buffers (names and units LOG_NAME_CHARS, texts LOG_TEXT_CHARS
// characters). Every field stops at a zero byte, its maximum or the payload's end, so a damaged
// or crafted payload never writes past the buffers; a missing field reads as empty. False only
// for a missing payload (and, for the numeric form, a payload too short for the value).
LOGGER_API bool ReadNotePayload(const BYTE* payload, int len, LPTSTR text);
LOGGER_API bool ReadRecordPayload(const BYTE* payload, int len, LPTSTR record, LPTSTR text);
LOGGER_API bool ReadSensorPayload(const BYTE* payload, int len, LPTSTR name, LPTSTR units, BYTE& quality, LPTSTR value);
LOGGER_API bool ReadSensorPayload(const BYTE* payload, int len, LPTSTR name, LPTSTR units, BYTE& quality, double& value);

// Walks the entries of a decoded chunk: each starts where the previous one ended; the walk stops
// at the end mark, after maxEntries, at the end of the bytes, or at an entry whose length is
// below LOG_MIN_ENTRY or runs past the bytes. Fills index (maxEntries pointers) with the entry
// starts and answers how many were found; *end (optional) gets the offset after the last one.
LOGGER_API int IndexLogEntries(const BYTE* chunk, int len, int maxEntries, const BYTE** index, int* end = nullptr);
