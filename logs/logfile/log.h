// LOG: the engine of one data log file. It creates, opens, resizes, erases and closes the file,
// collects appended entries in the open chunk, compresses a chunk and lays it into ring blocks,
// reclaims the oldest chunk of a wrapping log, and keeps the header's positions and state.
// Times are 64-bit millisecond counts of TTime; text is wide and stored as 8-bit characters.
// Any thread may call any operation; each holds the log's lock for its whole duration.
#pragma once
#include <memory>

#include "logger_api.h"
#include "logs/logfile/logformat.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

struct LOGSTATE;
class LOGCURSOR;

class LOGGER_API LOG {
public:
    LOG();
    // Frees the engine state without closing the file: Close comes first.
    ~LOG();
    // Copies share one engine state (the system never copies a LOG).
    LOG(const LOG&) = default;
    LOG& operator=(const LOG&) = default;

    // Creates (or truncates) the file with the default sizes: block 128, fill limit 1910, chunk 2048.
    bool Create(LPCTSTR name, LPCTSTR memo, int size, DWORD flags);
    bool Create(LPCTSTR name, LPCTSTR memo, int size, WORD blockSize, WORD fillLimit, WORD chunkSize, DWORD flags);
    bool Open(LPCTSTR name);
    // Saves the state and closes the file; the buffers are freed.
    void Close();
    // Changes the number of blocks keeping the newest data; the wrap flag is never cleared.
    bool Resize(LPCTSTR name, LPCTSTR memo, int size, DWORD flags);
    void EraseData();
    // With true lays the open chunk into blocks and writes every cached block to the file.
    void Flush(bool write);
    // A full flush, then the header with the clean state.
    void SaveState();

    bool Append(LONGLONG time, const BYTE* data, int length);
    bool AppendNote(LONGLONG time, LPCTSTR text);
    bool AppendRecord(LONGLONG time, LPCTSTR record, LPCTSTR text);
    bool AppendSensor(LONGLONG time, LPCTSTR name, LPCTSTR units, BYTE quality, double value);
    bool AppendSensor(LONGLONG time, LPCTSTR name, LPCTSTR units, BYTE quality, LPCTSTR value);

    // True when copy differs from the change counter; copy is updated.
    bool Changed(DWORD& copy);
    int GetLineCount();
    // Episodes in which writing to the file failed (a full disk, a write fault); each is
    // reported once, and appends answer false until the file takes the waiting blocks.
    DWORD GetWriteFailures();
    // memo: at least LOG_MEMO_MAX + 1 characters; untouched when the header cannot be read.
    void GetMemo(LPTSTR memo);
    void SetMemo(LPCTSTR memo);
    DWORD GetFlags();
    DWORD GetSize();
    int GetExtraSize() { return 0; }
    bool ReadExtra(void*, int) { return false; }
    bool WriteExtra(const void*, int) { return false; }

    static bool IsValidLogFile(LPCTSTR name);

    bool BeingAccessed();
    void Closing();
    bool BeingClosed();

    // The engine state, for the log cursor of the same library.
    LOGSTATE* GetState() const { return state_.get(); }

private:
    friend class LOGCURSOR;
    std::shared_ptr<LOGSTATE> state_;
};

// The path and version text of the log library's own module (shared static buffers).
LOGGER_API LPCTSTR GetLoggerPath();
LOGGER_API LPCTSTR GetLoggerVersion();
