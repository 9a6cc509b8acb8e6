// The log engine opening a damaged file (a card that lost power, a copy cut short): the harness
// puts the magic and version right so that inputs reach the engine behind them. Every chunk is
// decoded and every entry read into buffers of their exact sizes; then entries are appended and
// saved, and the log reopens holding as many entries as it said it held.
// fuzz-links: Logger Utils Platform
// fuzz-options: -max_len=16384
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzzsupport.h"
#include "logimage.h"
#include "logs/logfile/log.h"
#include "logs/logfile/logengine.h"
#include "platform/files/boardpath.h"

namespace {

const wchar_t* const kPath = L"\\Flash Disk\\fuzz.log";

template <class T>
std::unique_ptr<T[]> Exact(size_t n) {
    return std::unique_ptr<T[]>(new T[n]);
}

void ReadEntry(const BYTE* entry) {
    const int len = GetLogU16(entry);
    const BYTE* payload = entry + LOG_ENTRY_HEADER;
    const int plen = len - LOG_ENTRY_HEADER;
    (void)GetLogTime(entry + 2);
    auto name = Exact<wchar_t>(LOG_NAME_CHARS), units = Exact<wchar_t>(LOG_NAME_CHARS);
    auto text = Exact<wchar_t>(LOG_TEXT_CHARS), record = Exact<wchar_t>(LOG_NAME_CHARS);
    BYTE quality = 0;
    double value = 0;
    (void)ReadNotePayload(payload, plen, text.get());
    (void)ReadRecordPayload(payload, plen, record.get(), text.get());
    (void)ReadSensorPayload(payload, plen, name.get(), units.get(), quality, text.get());
    (void)ReadSensorPayload(payload, plen, name.get(), units.get(), quality, value);
}

void ReadEverything(LOG& log) {
    LOGSTATE& s = *log.GetState();
    LogAccess access(s);
    std::vector<BYTE> chunk(s.chunkSize);
    for (int b = 0; b < s.blockCount; ++b) {
        LogChunkInfo info;
        if (!s.DecodeChunk(b, chunk.data(), info)) continue;
        FUZZ_CHECK(info.length >= 0 && info.length <= s.chunkSize);
        FUZZ_CHECK(info.firstBlock <= b);
        const BYTE* index[LOG_MAX_CHUNK_ENTRIES];
        int end = 0;
        const int n = IndexLogEntries(chunk.data(), info.length, LOG_MAX_CHUNK_ENTRIES, index, &end);
        FUZZ_CHECK(end <= info.length);
        for (int i = 0; i < n; ++i) ReadEntry(index[i]);
        if (info.lastBlock > b) b = info.lastBlock;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < LOG_HEADER_SIZE || size > 16384) return -1;
    fuzz::WriteLogImage(kPath, data, size);
    LOG log;
    if (!log.Open(kPath)) return 0;
    ReadEverything(log);
    wchar_t memo[LOG_MEMO_MAX + 1];
    log.GetMemo(memo);
    (void)log.GetLineCount();
    // A full log that does not wrap refuses them.
    (void)log.AppendNote(1700000000000LL, L"note");
    (void)log.AppendRecord(1700000001000LL, L"Record", L"1,2,3");
    (void)log.AppendSensor(1700000002000LL, L"Stage", L"ft", 0, 3.25);
    log.SaveState();
    ReadEverything(log);
    const int lines = log.GetLineCount();
    log.Close();
    FUZZ_CHECK(log.Open(kPath));
    FUZZ_CHECK(log.GetLineCount() == lines);
    ReadEverything(log);
    log.Close();
    return 0;
}
