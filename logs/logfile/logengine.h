// The engine state of one log, shared by LOG and the log cursor of the same library. Every
// member function expects the caller to hold `lock` (LogAccess does both: the access count and
// the lock). Positions are logical block indices: logical block i is physical block
// (oldestBlock + i) mod blockCount.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "logger_api.h"
#include "logs/logfile/logformat.h"
#include "platform/files/files.h"
#include "platform/kernel/types.h"

// The journal beside a log that records a resize's move of blocks in place (the log's name
// followed by "~move"): a power cut in the middle of the move is finished by the next open.
LOGGER_API CString LogMoveJournalName(LPCTSTR logName);

// The journal beside a log that keeps the blocks a rewrite of its open chunk writes over (the
// log's name followed by "~chunk"): a power cut in the middle of the rewrite leaves the chunk as
// it was saved, which the next open puts back.
LOGGER_API CString LogChunkJournalName(LPCTSTR logName);

// A resize's work on the file in place: the bytes moved (up or down, in pieces), the blocks
// emptied after the move, the file's length before and after it, and the new header.
struct LogMovePlan {
    DWORD blockSize = 0;
    DWORD piece = 0;          // bytes moved per journal entry
    ULONGLONG src = 0, dst = 0, len = 0;
    ULONGLONG fillFrom = 0, fillLen = 0;
    ULONGLONG growTo = 0;     // the length the file grows to before the move (0: unchanged)
    ULONGLONG cutTo = 0;      // the file's length after the move (0: unchanged)
    ULONGLONG oldLength = 0;  // the file's length when the resize began
    BYTE header[LOG_HEADER_SIZE] = {};
};

// What decoding a chunk found.
struct LogChunkInfo {
    int firstBlock = 0;  // its chunk-start block
    int lastBlock = 0;   // the last block gathered
    int entries = 0;     // the start block's entry count
    LONGLONG time = 0;   // the start block's chunk time
    int length = 0;      // decompressed bytes (entries and end mark)
};

struct LOGGER_API LOGSTATE {
    static constexpr int CACHE_SIZE = 16384;
    static constexpr int PIECE_SIZE = 65536;
    static constexpr int SCAN_PIECE = 1 << 20;  // the open scan reads the file in pieces this large

    CFile file;
    std::recursive_mutex lock;
    int blockCount = 0;
    int oldestBlock = 0;  // kept below blockCount
    int newestChunk = 0;
    int blocksInUse = 0;
    int entryCount = 0;
    ULONGLONG fileSize = 0;
    DWORD changeCounter = 0;
    DWORD droppedEntries = 0;
    DWORD generation = 0;
    // Blocks reclaimed since the state was created: unlike the oldest block (kept modulo the
    // block count) it tells a cursor exactly how far the ring moved, however far that was.
    ULONGLONG reclaimedBlocks = 0;
    std::vector<BYTE> chunk;  // the open chunk, uncompressed
    int fill = 0;
    int openEntries = 0;
    int openChunkStart = 0;
    bool dirty = false;
    std::vector<BYTE> compressed;
    int compressedLen = 0;
    WORD blockSize = LOG_DEFAULT_BLOCK_SIZE;
    WORD chunkSize = LOG_DEFAULT_CHUNK_SIZE;
    WORD fillLimit = LOG_DEFAULT_FILL_LIMIT;
    std::vector<BYTE> block;
    LONGLONG blockPos = -1;
    DWORD flags = 0;
    LONGLONG chunkTime = 0;
    std::vector<BYTE> writeCache;
    LONGLONG writeStart = 0;
    int writeLen = 0;
    std::vector<BYTE> readCache;
    LONGLONG readStart = 0;
    int readLen = 0;
    bool headerClean = true;
    std::atomic<int> accessCount{0};
    std::atomic<bool> closing{false};

    // A damaged newest chunk found at open: the next lay-out overwrites it even when no entry
    // joins it, so its count is never subtracted twice.
    bool replaceNewest = false;
    std::vector<BYTE> gather;  // data areas of a chunk being decoded
    DWORD cacheWrites = 0;     // write cache runs written out
    bool openOnFile = false;   // the open chunk's blocks have reached the file
    bool marksUnsynced = false;  // emptied blocks written since the last flush to the disk
    bool headerUnsynced = false;  // a clean header written since the last flush to the disk
    bool writeFailing = false;  // the last write to the file failed
    DWORD writeFailures = 0;    // episodes of failing writes
    // Appends do not retry the waiting writes before this (platform monotonic time, ns): while
    // the file refuses writes, one append in an interval tries again.
    int64_t retryNs = 0;
    static constexpr int64_t RETRY_SPACING_NS = 1'000'000'000;
    // A resize's move in place is unfinished: its journal holds the rest, and nothing else is
    // written to the file until the move is finished.
    bool movePending = false;
    int movePiece = PIECE_SIZE;  // the largest piece a move in place journals at once
    static constexpr int MOVE_PIECE_MIN = 256;
    // The size of a move's journal with pieces of this size.
    static LONGLONG MoveJournalSize(LONGLONG piece);
    // The open chunk's blocks on the file are being written over by its new image: every write
    // of the cache puts the file's bytes it covers into the chunk journal first.
    bool rewriting = false;
    bool rewriteJournalled = false;  // this rewrite has its first piece in the journal
    bool puttingChunk = false;  // inside PutChunk: the new image is not all put yet
    bool journalLive = false;   // the journal on the disk may still be played
    CFile chunkJournal;         // made at the first rewrite, removed at the close
    ULONGLONG journalEnd = 0;
    ULONGLONG journalSeq = 0;   // the number of the last rewrite journalled
    std::wstring pendingReport;  // a report line waiting for the lock to be given back
    int lockDepth = 0;           // LogAccess holders on the owning thread

    // Summaries of groups of physical blocks, for the cursor's search: the smallest chunk time
    // and the entries of the chunk-start blocks of the group as the blocks stand (file and
    // write cache). Made on first use; a block put or emptied in a group forgets its summary,
    // and everything that rewrites the file (create, open, erase, close) forgets them all.
    struct BlockGroup {
        bool valid = false;
        bool anyStart = false;
        LONGLONG minTime = 0;
        LONGLONG entries = 0;
    };
    int groupBlocks = 8192;     // 1 MB of 128-byte blocks
    bool searchGroups = true;   // the cursor's search skips whole groups by their summaries
    std::vector<BlockGroup> groups;
    std::vector<BYTE> groupBuf;
    // The summary of the group that holds physical block phys.
    const BlockGroup& Group(int phys);
    void ForgetGroups() { groups.clear(); }
    void ForgetGroup(LONGLONG pos);

    bool IsOpen() const { return file.IsOpen(); }
    bool Wraps() const { return (flags & LOG_FLAG_WRAP) != 0; }

    // Blocks: the block buffer holds the block last read or put.
    LONGLONG BlockOffset(int logical) const;
    const BYTE* ReadBlock(int logical);
    // The block without copying it to the block buffer: valid until the next block call.
    const BYTE* PeekBlock(int logical);
    // False when the write cache had to be written out and the file refused it.
    bool PutBlock(int logical);
    // False when the file refused the cached blocks; they stay in the cache.
    bool WriteCacheOut();
    // While writes fail: writes what waits (cache, open chunk); true when it all went.
    bool RetryWrites();
    // Finishes the move a resize left unfinished and opens the log again; true when no move is
    // pending any more.
    bool FinishPendingMove();

    // Lays the open chunk into blocks (does nothing unless write); with writeThrough every
    // cached block reaches the file. closing: the chunk is being closed for a new entry, and
    // entries cut off because the image would not be readable stay open for it. Answers
    // whether such entries remain in the open chunk.
    bool LayOut(bool write, bool writeThrough, bool closing = false);

    // Decodes the chunk that starts at or before logical block `block` (stepping back to a
    // chunk-start block, never below 0) into out (chunkSize bytes).
    bool DecodeChunk(int block, BYTE* out, LogChunkInfo& info);
    // The largest chunk image that can be laid out readably in this log.
    int ImageLimit() const;
    // Blocks a chunk may use: all of them, less the empty block a wrapping ring keeps.
    int UsableRing() const;
    // Writes count empty blocks from logical block `logical` on straight to the file.
    bool EmptyBlocks(int logical, int count);
    // A write that did not reach the file.
    void NoteWriteFailure();
    // Puts the file's bytes of the write cache's run into the chunk journal (made when missing)
    // and on the disk; false when the journal could not take them.
    bool JournalRun();
    // The rewrite's writes are all made.
    void EndRewrite();
    // Before blocks an ended rewrite covers are written otherwise: its journal is emptied on the
    // disk (and removed with remove).
    void RetireJournal(bool remove = false);
    // The journal on the disk is emptied: nothing in it is played any more.
    void EmptyJournal();

    // Operations of LOG (lock held).
    bool Create(LPCTSTR name, LPCTSTR memo, int size, WORD blockSize, WORD fillLimit, WORD chunkSize, DWORD flags);
    bool Open(LPCTSTR name);
    void Close();
    bool Resize(LPCTSTR name, LPCTSTR memo, int size, DWORD flags);
    void Erase();
    // syncHeader: the clean header reaches the disk before this returns (else with the next
    // block write or the close; the entries are on the disk either way).
    void SaveState(bool syncHeader = true);
    bool Append(LONGLONG time, const BYTE* data, int length);

    // File access: reads fill missing bytes with zeros and answer the bytes read; writes answer
    // the bytes written.
    int ReadBytes(LONGLONG offset, BYTE* buf, int len);
    LONGLONG WriteBytes(LONGLONG offset, const BYTE* buf, LONGLONG len);
    // WriteBytes also while a move is pending: the move's own writes.
    LONGLONG PutBytes(LONGLONG offset, const BYTE* buf, LONGLONG len);
    void FlushFile();
    // The file's data to the disk (the blocks and the header keep the file's size).
    void FlushData();
    bool WriteCleanHeader();
    bool ReadHeader(BYTE header[LOG_HEADER_SIZE]);
    void PutPositions(BYTE header[LOG_HEADER_SIZE], WORD state) const;
    bool MarkHeaderOpen();

private:
    void Allocate();
    void FreeBuffers();
    void SetUp(const BYTE header[LOG_HEADER_SIZE], bool clean);
    void Scan();
    bool MakeRoom();
    bool PutChunk();
    bool LayOutChunk(bool write, bool writeThrough, bool closing);
    void ResetOpenChunk();
    void ReloadReadCache(LONGLONG pos);
    bool ResizeByCopy(LPCTSTR name, const BYTE header[LOG_HEADER_SIZE], LONGLONG n, LONGLONG m, LONGLONG o, LONGLONG l);
    bool FillBlocks(LONGLONG from, LONGLONG len);
    // The move in place: 0 not begun (the file untouched, no journal), 1 done, -1 unfinished
    // (the journal stays for the next open). A plan without a piece size moves unjournalled.
    int MoveInPlace(LPCTSTR name, LogMovePlan& plan);
    // At open: puts back the blocks a rewrite cut short left in the chunk journal; false when
    // they could not be written.
    bool RestoreRewrite(LPCTSTR name);
    // At open: finishes a move found in the journal; false when it is still unfinished.
    bool FinishMove(LPCTSTR name);
    // Runs a journalled move from `done` bytes on; the journal's entries continue at `seq`.
    bool RunMove(CFile& journal, const LogMovePlan& plan, ULONGLONG done, ULONGLONG seq);
};

// Raises the access count, then takes the lock; gives both back in the reverse order.
class LOGGER_API LogAccess {
public:
    explicit LogAccess(LOGSTATE& s) : s_(s) {
        s_.accessCount.fetch_add(1);
        s_.lock.lock();
        ++s_.lockDepth;
    }
    // A report line the operation left waits until the lock is given back.
    ~LogAccess();
    LogAccess(const LogAccess&) = delete;
    LogAccess& operator=(const LogAccess&) = delete;

private:
    LOGSTATE& s_;
};
