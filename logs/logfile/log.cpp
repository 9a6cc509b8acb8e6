#include "logs/logfile/log.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <tuple>

#include "logs/logfile/logengine.h"
#include "base/services/report.h"
#include "platform/text/errors.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"
#include "platform/board/lzo.h"
#include "platform/kernel/vclock.h"

namespace {

// Block count for a size in bytes: the blocks that fit beyond the header, rounded up.
LONGLONG BlocksForSize(LONGLONG size, int blockSize) {
    const LONGLONG n = size + blockSize - (LOG_HEADER_SIZE + 1);
    return n < 0 ? 0 : n / blockSize;
}

// Chunk time of the entries in buf: the smallest entry time, 0 when unset (as Append keeps it).
LONGLONG ChunkTimeOf(const BYTE* buf, int len) {
    const BYTE* index[LOG_MAX_CHUNK_ENTRIES];
    const int n = IndexLogEntries(buf, len, LOG_MAX_CHUNK_ENTRIES, index);
    LONGLONG t = 0;
    for (int i = 0; i < n; ++i) {
        const LONGLONG et = GetLogTime(index[i] + 2);
        if (t == 0 || et < t) t = et;
    }
    return t;
}

}  // namespace

// ======================= file access =======================

int LOGSTATE::ReadBytes(LONGLONG offset, BYTE* buf, int len) {
    if (len <= 0) return 0;
    int got = 0;
    if (file.IsOpen() && offset >= 0) {
        try {
            got = static_cast<int>(file.ReadAt(static_cast<ULONGLONG>(offset), buf, static_cast<UINT>(len)));
        } catch (...) {
            got = 0;
        }
    }
    // What the file does not have reads as zeros.
    if (got < len) std::memset(buf + got, 0, static_cast<size_t>(len - got));
    return got;
}

LONGLONG LOGSTATE::WriteBytes(LONGLONG offset, const BYTE* buf, LONGLONG len) {
    // The blocks are mid-move: only the move writes until it is finished.
    if (movePending) return 0;
    return PutBytes(offset, buf, len);
}

LONGLONG LOGSTATE::PutBytes(LONGLONG offset, const BYTE* buf, LONGLONG len) {
    if (!file.IsOpen() || len <= 0) return 0;
    // One try; `wrote` gets the bytes that reached the file, also when the write failed.
    auto attempt = [&](LONGLONG off, const BYTE* p, LONGLONG n, LONGLONG& wrote) {
        wrote = 0;
        size_t done = 0;
        const bool ok = file.TryWriteAt(static_cast<ULONGLONG>(off), p, static_cast<size_t>(n), &done);
        wrote = static_cast<LONGLONG>(done);
        return ok;
    };
    LONGLONG wrote = 0;
    if (attempt(offset, buf, len, wrote)) return len;
    LONGLONG best = wrote;
    FlushFile();
    if (attempt(offset, buf, len, wrote)) return len;
    best = std::max(best, wrote);
    if (len <= blockSize) return best;
    // Piece by piece, so that as much as the disk takes is written.
    LONGLONG done = 0;
    while (done < len) {
        const LONGLONG n = std::min<LONGLONG>(blockSize, len - done);
        if (!attempt(offset + done, buf + done, n, wrote)) {
            done += wrote;
            break;
        }
        FlushFile();
        done += n;
    }
    return std::max(best, done);
}

void LOGSTATE::FlushFile() {
    try {
        file.Flush();
    } catch (...) {
    }
}

void LOGSTATE::FlushData() {
    try {
        file.FlushData();
    } catch (...) {
    }
}

bool LOGSTATE::ReadHeader(BYTE header[LOG_HEADER_SIZE]) {
    return ReadBytes(0, header, LOG_HEADER_SIZE) == LOG_HEADER_SIZE && IsLogHeader(header);
}

void LOGSTATE::PutPositions(BYTE header[LOG_HEADER_SIZE], WORD state) const {
    PutLogU16(header + LOGH_BLOCKS16, static_cast<WORD>(blockCount));
    PutLogU32(header + LOGH_BLOCKS, static_cast<DWORD>(blockCount));
    PutLogU32(header + LOGH_OLDEST, static_cast<DWORD>(oldestBlock));
    PutLogU32(header + LOGH_NEWEST, static_cast<DWORD>(newestChunk));
    PutLogU32(header + LOGH_IN_USE, static_cast<DWORD>(blocksInUse));
    PutLogU32(header + LOGH_ENTRIES, static_cast<DWORD>(entryCount));
    PutLogU16(header + LOGH_STATE, state);
}

// Before the first block written after a clean state: the header says the positions may be
// stale, and it says so on the disk before any block does.
bool LOGSTATE::MarkHeaderOpen() {
    if (!headerClean) return true;
    BYTE h[LOG_HEADER_SIZE];
    if (!ReadHeader(h)) return false;  // never write a header without the magic
    PutPositions(h, LOG_STATE_OPEN);
    if (WriteBytes(LOGH_BLOCKS16, h + LOGH_BLOCKS16, LOGH_POSITIONS_END - LOGH_BLOCKS16) != LOGH_POSITIONS_END - LOGH_BLOCKS16)
        return false;
    FlushData();
    headerClean = false;
    headerUnsynced = false;
    return true;
}

// The positions first, still saying open, then the state alone: a write cut short leaves a
// header that says open (and is rebuilt), never the clean state beside stale positions.
bool LOGSTATE::WriteCleanHeader() {
    BYTE h[LOG_HEADER_SIZE];
    if (!ReadHeader(h)) return false;
    PutPositions(h, LOG_STATE_OPEN);
    if (WriteBytes(LOGH_BLOCKS16, h + LOGH_BLOCKS16, LOGH_POSITIONS_END - LOGH_BLOCKS16) != LOGH_POSITIONS_END - LOGH_BLOCKS16)
        return false;
    PutLogU16(h + LOGH_STATE, LOG_STATE_CLEAN);
    return WriteBytes(LOGH_STATE, h + LOGH_STATE, 2) == 2;
}

// ======================= blocks and caches =======================

LONGLONG LOGSTATE::BlockOffset(int logical) const {
    const LONGLONG n = blockCount;
    LONGLONG phys = (static_cast<LONGLONG>(oldestBlock) + logical) % n;
    if (phys < 0) phys += n;
    return LOG_HEADER_SIZE + phys * blockSize;
}

void LOGSTATE::ReloadReadCache(LONGLONG pos) {
    LONGLONG start = (readLen > 0 && pos < readStart) ? pos + chunkSize - CACHE_SIZE : pos - chunkSize;
    // The window always holds the whole block asked for.
    start = std::max(start, pos + blockSize - CACHE_SIZE);
    start = std::min(start, pos);
    start = std::max<LONGLONG>(start, LOG_HEADER_SIZE);
    LONGLONG len = static_cast<LONGLONG>(fileSize) - start;
    len = std::clamp<LONGLONG>(len, 0, CACHE_SIZE);
    readStart = start;
    readLen = static_cast<int>(len);
    ReadBytes(start, readCache.data(), CACHE_SIZE < len ? CACHE_SIZE : static_cast<int>(len));
    std::memset(readCache.data() + len, 0, static_cast<size_t>(CACHE_SIZE - len));
    // Blocks put but not yet written show through.
    const LONGLONG a = std::max(readStart, writeStart);
    const LONGLONG b = std::min(readStart + readLen, writeStart + writeLen);
    if (writeLen > 0 && a < b)
        std::memcpy(readCache.data() + (a - readStart), writeCache.data() + (a - writeStart), static_cast<size_t>(b - a));
}

const BYTE* LOGSTATE::PeekBlock(int logical) {
    if (blockCount < 1) {
        std::memset(block.data(), LOG_BLOCK_EMPTY, blockSize);
        blockPos = -1;
        return block.data();
    }
    const LONGLONG pos = BlockOffset(logical);
    if (pos == blockPos) return block.data();
    if (writeLen > 0 && pos >= writeStart && pos + blockSize <= writeStart + writeLen)
        return writeCache.data() + (pos - writeStart);
    if (!(readLen > 0 && pos >= readStart && pos + blockSize <= readStart + readLen)) ReloadReadCache(pos);
    return readCache.data() + (pos - readStart);
}

const BYTE* LOGSTATE::ReadBlock(int logical) {
    const BYTE* p = PeekBlock(logical);
    if (p != block.data()) {
        std::memcpy(block.data(), p, blockSize);
        blockPos = BlockOffset(logical);
    }
    return block.data();
}

bool LOGSTATE::PutBlock(int logical) {
    if (blockCount < 1) return false;
    const LONGLONG pos = BlockOffset(logical);
    if (writeLen == 0) {
        writeStart = pos;
        std::memcpy(writeCache.data(), block.data(), blockSize);
        writeLen = blockSize;
    } else if (pos >= writeStart && pos + blockSize <= writeStart + writeLen) {
        std::memcpy(writeCache.data() + (pos - writeStart), block.data(), blockSize);
    } else if (pos == writeStart + writeLen && writeLen + blockSize <= CACHE_SIZE) {
        std::memcpy(writeCache.data() + writeLen, block.data(), blockSize);
        writeLen += blockSize;
    } else {
        // The cache keeps what the file would not take, and the block waits.
        if (!WriteCacheOut()) return false;
        writeStart = pos;
        std::memcpy(writeCache.data(), block.data(), blockSize);
        writeLen = blockSize;
    }
    blockPos = pos;
    ForgetGroup(pos);
    const LONGLONG a = std::max(pos, readStart);
    const LONGLONG b = std::min(pos + blockSize, readStart + readLen);
    if (readLen > 0 && a < b)
        std::memcpy(readCache.data() + (a - readStart), block.data() + (a - pos), static_cast<size_t>(b - a));
    return true;
}

bool LOGSTATE::WriteCacheOut() {
    if (writeLen == 0) return true;
    if (!MarkHeaderOpen()) {
        NoteWriteFailure();
        return false;
    }
    // Reclaimed blocks are empty on the disk before new blocks reach it.
    if (marksUnsynced) {
        FlushData();
        marksUnsynced = false;
    }
    // A saved chunk written over: what the write covers is kept first. Without room for the
    // journal the write still goes (the log keeps taking entries on a full disk), and an earlier
    // rewrite the journal holds is no longer played over it.
    if (rewriting && !JournalRun()) EmptyJournal();
    if (WriteBytes(writeStart, writeCache.data(), writeLen) != writeLen) {
        NoteWriteFailure();
        return false;
    }
    writeLen = 0;
    ++cacheWrites;
    writeFailing = false;
    if (rewriting && !puttingChunk) EndRewrite();
    return true;
}

void LOGSTATE::NoteWriteFailure() {
    if (writeFailing) return;
    // Once per episode: the entries not on the file wait in memory, and new ones are refused
    // until the file takes them.
    writeFailing = true;
    ++writeFailures;
    retryNs = platform::MonotonicNs() + RETRY_SPACING_NS;
    const DWORD err = ErrnoToError(errno);
    // Reported once the log's lock is given back (LogAccess): a report line may come back to a
    // log (the system log is fed by the report log), and a thread that reports while it holds
    // this lock would wait for the report log while the reporting thread waits for this lock.
    pendingReport = WFormat(L"Log %s: writing to the file failed (%s); new entries are refused until it works again.",
                            file.GetFilePath().c_str(), ErrorText(err).c_str());
}

LogAccess::~LogAccess() {
    std::wstring report;
    if (--s_.lockDepth == 0) report.swap(s_.pendingReport);
    s_.lock.unlock();
    s_.accessCount.fetch_sub(1);
    if (!report.empty()) Report.Error(L"%s", report.c_str());
}

bool LOGSTATE::RetryWrites() {
    if (!writeFailing) return true;
    if (movePending) return FinishPendingMove();
    if (writeLen > 0 || dirty) {
        if (!WriteCacheOut()) return false;
        if (dirty) LayOut(true, true);
        return !writeFailing;
    }
    // Only the header waits.
    if (!WriteCleanHeader()) return false;
    headerClean = true;
    writeFailing = false;
    return true;
}
// ======================= block groups =======================

void LOGSTATE::ForgetGroup(LONGLONG pos) {
    if (groups.empty() || groupBlocks < 1) return;
    const LONGLONG g = (pos - LOG_HEADER_SIZE) / blockSize / groupBlocks;
    if (g >= 0 && g < static_cast<LONGLONG>(groups.size())) groups[static_cast<size_t>(g)].valid = false;
}

const LOGSTATE::BlockGroup& LOGSTATE::Group(int phys) {
    const int count = (blockCount + groupBlocks - 1) / groupBlocks;
    if (static_cast<int>(groups.size()) != count) groups.assign(static_cast<size_t>(count), BlockGroup());
    const int g = phys / groupBlocks;
    BlockGroup& grp = groups[static_cast<size_t>(g)];
    if (grp.valid) return grp;
    const int first = g * groupBlocks;
    const int n = std::min(groupBlocks, blockCount - first);
    const LONGLONG start = LOG_HEADER_SIZE + static_cast<LONGLONG>(first) * blockSize;
    const LONGLONG len = static_cast<LONGLONG>(n) * blockSize;
    groupBuf.resize(static_cast<size_t>(len));
    ReadBytes(start, groupBuf.data(), static_cast<int>(len));
    // The blocks put but not yet written are what the group holds.
    const LONGLONG a = std::max(start, writeStart), b = std::min(start + len, writeStart + writeLen);
    if (writeLen > 0 && a < b)
        std::memcpy(groupBuf.data() + (a - start), writeCache.data() + (a - writeStart), static_cast<size_t>(b - a));
    grp = BlockGroup();
    for (int i = 0; i < n; ++i) {
        const BYTE* blk = groupBuf.data() + static_cast<size_t>(i) * blockSize;
        if (!IsChunkStart(blk[0])) continue;
        const LONGLONG t = GetLogTime(blk + 2);
        if (!grp.anyStart || t < grp.minTime) grp.minTime = t;
        grp.anyStart = true;
        grp.entries += blk[1];
    }
    grp.valid = true;
    return grp;
}

// ======================= chunks =======================

int LOGSTATE::UsableRing() const {
    // A wrapping ring keeps one empty block after its newest chunk.
    return Wraps() ? blockCount - 1 : blockCount;
}

int LOGSTATE::ImageLimit() const {
    int limit = ReadableImageSize(blockSize, chunkSize);
    // A ring smaller than a chunk's blocks: the chunk must fit the ring.
    const int usable = UsableRing();
    const LONGLONG ring = usable < 1 ? 0
                                     : static_cast<LONGLONG>(blockSize - LOG_START_DATA) +
                                           static_cast<LONGLONG>(usable - 1) * (blockSize - LOG_CONT_DATA);
    if (ring < limit) limit = static_cast<int>(std::max<LONGLONG>(ring, 0));
    return limit;
}

bool LOGSTATE::EmptyBlocks(int logical, int count) {
    if (count <= 0 || blockCount < 1) return true;
    RetireJournal();
    if (!MarkHeaderOpen()) {
        NoteWriteFailure();
        return false;
    }
    std::vector<BYTE> ff(static_cast<size_t>(count) * blockSize, LOG_BLOCK_EMPTY);
    int done = 0;
    while (done < count) {
        // One write per run of consecutive physical blocks (the ring's end cuts a run).
        const LONGLONG pos = BlockOffset(logical + done);
        const LONGLONG phys = (pos - LOG_HEADER_SIZE) / blockSize;
        const int n = static_cast<int>(std::min<LONGLONG>(count - done, blockCount - phys));
        const LONGLONG len = static_cast<LONGLONG>(n) * blockSize;
        if (WriteBytes(pos, ff.data(), len) != len) {
            NoteWriteFailure();
            return false;
        }
        // The caches show the blocks as they now are on the file.
        for (auto [start, cacheLen, data] : {std::tuple{writeStart, writeLen, writeCache.data()},
                                             std::tuple{readStart, readLen, readCache.data()}}) {
            const LONGLONG a = std::max(pos, start), b = std::min(pos + len, start + cacheLen);
            if (cacheLen > 0 && a < b) std::memset(data + (a - start), LOG_BLOCK_EMPTY, static_cast<size_t>(b - a));
        }
        if (blockPos >= pos && blockPos < pos + len) blockPos = -1;
        for (int i = 0; i < n; ++i) ForgetGroup(pos + static_cast<LONGLONG>(i) * blockSize);
        done += n;
    }
    marksUnsynced = true;
    return true;
}

bool LOGSTATE::MakeRoom() {
    if (blocksInUse < UsableRing()) return true;
    if (!Wraps() || blockCount < 1) return false;
    // The open chunk is never reclaimed to make room for itself.
    if (openChunkStart <= 0) return false;
    const BYTE* b = ReadBlock(0);
    const int n = IsChunkStart(b[0]) ? b[1] : 0;
    // The reclaimed blocks are emptied on the file before anything new is written over them
    // or after them: a write cut short then leaves the empty block after the newest chunk and no
    // chunk start of the reclaimed chunk, so the ring's ends are found again.
    int reclaimed = 0;
    do {
        ++reclaimed;
        b = PeekBlock(reclaimed);
    } while (!IsChunkStart(b[0]) && blocksInUse - reclaimed > 0 && openChunkStart - reclaimed > 0);
    if (!EmptyBlocks(0, reclaimed)) return false;
    entryCount -= n;
    droppedEntries += static_cast<DWORD>(n);
    oldestBlock = (oldestBlock + reclaimed) % blockCount;
    reclaimedBlocks += static_cast<ULONGLONG>(reclaimed);
    openChunkStart -= reclaimed;
    blocksInUse -= reclaimed;
    newestChunk -= reclaimed;
    return true;
}

bool LOGSTATE::PutChunk() {
    // A chunk that cannot get all its blocks is not begun: half a chunk would be counted and
    // unreadable.
    const int need = compressedLen > 0 ? BlocksForImage(blockSize, compressedLen) : 0;
    if (need > (Wraps() ? UsableRing() : blockCount - openChunkStart)) return false;
    newestChunk = openChunkStart;
    blocksInUse = openChunkStart;
    // A chunk rewritten in place reaches the file in one write where the ring allows: its
    // blocks (and the blocks reclaimed for it) are kept in one run of the write cache, and a
    // run cut at the ring's end is written out at once, so that no part of a chunk waits in
    // the cache while another part is already on the file.
    if (blockCount > 0 && compressedLen > 0 && writeLen > 0) {
        const LONGLONG span = static_cast<LONGLONG>(BlocksForImage(blockSize, compressedLen) +
                                                    BlocksForImage(blockSize, ImageLimit())) * blockSize;
        const LONGLONG rel = BlockOffset(openChunkStart) - writeStart;
        if ((rel < 0 || rel > writeLen || rel + span > CACHE_SIZE) && !WriteCacheOut()) return false;
    }
    const DWORD writesBefore = cacheWrites;
    BYTE kind = LOG_BLOCK_START;
    int done = 0;
    while (done < compressedLen) {
        if (!MakeRoom()) return false;
        const int dataOff = kind == LOG_BLOCK_START ? LOG_START_DATA : LOG_CONT_DATA;
        const int area = blockSize - dataOff;
        const int n = std::min(area, compressedLen - done);
        block[0] = kind;
        if (n == compressedLen - done) block[0] |= LOG_BLOCK_LAST;
        if (kind == LOG_BLOCK_START) {
            block[1] = static_cast<BYTE>(openEntries);
            PutLogTime(block.data() + 2, chunkTime);
        }
        std::memcpy(block.data() + dataOff, compressed.data() + done, static_cast<size_t>(n));
        std::memset(block.data() + dataOff + n, LOG_BLOCK_EMPTY, static_cast<size_t>(area - n));
        if (!PutBlock(blocksInUse)) return false;
        ++blocksInUse;
        kind = LOG_BLOCK_CONT;
        done += n;
    }
    // The write that ends the chunk's blocks ends a rewrite.
    puttingChunk = false;
    if (cacheWrites != writesBefore) return WriteCacheOut();
    return true;
}

bool LOGSTATE::LayOut(bool write, bool writeThrough, bool closing) {
    const bool remain = LayOutChunk(write, writeThrough, closing);
    if (rewriting && writeLen == 0) EndRewrite();
    return remain;
}

bool LOGSTATE::LayOutChunk(bool write, bool writeThrough, bool closing) {
    if (!write || (!dirty && writeLen == 0)) return false;
    if (!dirty) {
        if (writeThrough) WriteCacheOut();
        return false;
    }
    const int limit = ImageLimit();
    std::vector<BYTE> tail;
    for (;;) {
        // Entries cut off the end of a chunk whose image would not be readable.
        tail.clear();
        int tailEntries = 0;
        for (;;) {
            chunk[fill] = chunk[fill + 1] = 0xFF;
            if (fill > 0 || replaceNewest) Lzo.Compress(chunk.data(), fill + LOG_END_MARK, compressed.data(), compressedLen);
            else compressedLen = 0;
            if (compressedLen <= limit || openEntries < 2) break;
            const BYTE* index[LOG_MAX_CHUNK_ENTRIES];
            int end = 0;
            const int n = IndexLogEntries(chunk.data(), fill, LOG_MAX_CHUNK_ENTRIES, index, &end);
            if (n != openEntries || end != fill) break;
            const int last = static_cast<int>(index[n - 1] - chunk.data());
            tail.insert(tail.begin(), chunk.begin() + last, chunk.begin() + fill);
            ++tailEntries;
            fill = last;
            --openEntries;
            chunkTime = ChunkTimeOf(chunk.data(), fill);
        }
        // The chunk's saved blocks are written over from here until its new image is on the disk.
        if (openOnFile && compressedLen > 0) rewriting = true;
        puttingChunk = true;
        const bool laid = PutChunk();
        puttingChunk = false;
        if (!laid && writeFailing) {
            // The file refused a write: the entries stay in the open chunk for the next try.
            if (!tail.empty()) std::memcpy(chunk.data() + fill, tail.data(), tail.size());
            fill += static_cast<int>(tail.size());
            openEntries += tailEntries;
            chunkTime = ChunkTimeOf(chunk.data(), fill);
            chunk[fill] = chunk[fill + 1] = 0xFF;
            return closing;
        }
        const bool replacing = replaceNewest;
        replaceNewest = false;
        if (!laid) {
            // No room in a log that does not wrap: the entries are lost, and no longer counted.
            entryCount = std::max(0, entryCount - openEntries - tailEntries);
            fill = openEntries = 0;
            chunkTime = 0;
            // A damaged newest chunk that no empty one could replace (a ring of one block) loses
            // its start instead: its entries are no longer counted, so no cursor may read them.
            if (replacing && IsChunkStart(PeekBlock(openChunkStart)[0])) EmptyBlocks(openChunkStart, 1);
            break;
        }
        if (tail.empty()) break;
        // The entries cut off open the next chunk, in the block after this one.
        openChunkStart = blocksInUse;
        openOnFile = false;
        std::memcpy(chunk.data(), tail.data(), tail.size());
        fill = static_cast<int>(tail.size());
        openEntries = tailEntries;
        chunkTime = ChunkTimeOf(chunk.data(), fill);
        chunk[fill] = chunk[fill + 1] = 0xFF;
        if (closing) {
            if (writeThrough) WriteCacheOut();
            return true;
        }
    }
    dirty = false;
    if (writeThrough && WriteCacheOut()) openOnFile = true;
    return false;
}

void LOGSTATE::ResetOpenChunk() {
    openOnFile = false;
    openEntries = 0;
    openChunkStart = blocksInUse;
    fill = 0;
    chunkTime = 0;
}

bool LOGSTATE::DecodeChunk(int blk, BYTE* out, LogChunkInfo& info) {
    info = LogChunkInfo();
    if (blockCount < 1) return false;
    while (blk >= 0 && !IsChunkStart(ReadBlock(blk)[0])) --blk;
    if (blk < 0) return false;
    const BYTE* b = ReadBlock(blk);
    info.firstBlock = info.lastBlock = blk;
    info.entries = b[1];
    info.time = GetLogTime(b + 2);
    int got = blockSize - LOG_START_DATA;
    if (got > chunkSize) return false;
    std::memcpy(gather.data(), b + LOG_START_DATA, static_cast<size_t>(got));
    if (!IsLastOfChunk(b[0])) {
        for (int i = blk + 1;; ++i) {
            b = ReadBlock(i);
            const int off = IsContinuation(b[0]) ? LOG_CONT_DATA : LOG_START_DATA;
            const int area = blockSize - off;
            if (got + area > chunkSize) break;
            std::memcpy(gather.data() + got, b + off, static_cast<size_t>(area));
            got += area;
            info.lastBlock = i;
            if (IsLastOfChunk(b[0])) break;
        }
    }
    int len = chunkSize;
    if (!Lzo.Decompress(gather.data(), got, out, len)) return false;
    info.length = len;
    return true;
}

// ======================= append =======================

bool LOGSTATE::Append(LONGLONG time, const BYTE* data, int length) {
    if (length == 0) return true;
    if (!IsOpen() || !data || length < 0) return false;
    // While the file refuses writes, an entry could not be kept: the caller hears it. One
    // append in an interval tries the waiting writes again.
    if (writeFailing) {
        const int64_t now = platform::MonotonicNs();
        if (now < retryNs) return false;
        retryNs = now + RETRY_SPACING_NS;
        if (!RetryWrites() || !IsOpen()) return false;
    }
    if (!Wraps() && blocksInUse + chunkSize / blockSize + 1 >= blockCount) return false;
    // An entry that could never be laid out readably, even alone in its chunk.
    const int entryLen = length + LOG_ENTRY_HEADER;
    if (entryLen + LOG_END_MARK > chunkSize || LZO::MaxCompressed(entryLen + LOG_END_MARK) > ImageLimit()) return false;
    while (openEntries > 0 && (fill + length > fillLimit || openEntries >= LOG_MAX_CHUNK_ENTRIES ||
                               fill + entryLen + LOG_END_MARK > chunkSize)) {
        // A chunk already on the file is rewritten at once as it closes: while a later write
        // holds its new blocks back, a cut could tear the entries it had when it was saved.
        const bool remain = LayOut(true, openOnFile, true);
        if (writeFailing) return false;
        if (!remain) ResetOpenChunk();
    }
    BYTE* p = chunk.data() + fill;
    PutLogU16(p, static_cast<WORD>(entryLen));
    PutLogTime(p + 2, time);
    std::memcpy(p + LOG_ENTRY_HEADER, data, static_cast<size_t>(length));
    p[entryLen] = p[entryLen + 1] = 0xFF;
    fill += entryLen;
    ++openEntries;
    ++entryCount;
    ++changeCounter;
    dirty = true;
    if (chunkTime == 0 || time < chunkTime) chunkTime = time;
    return true;
}

// ======================= create, open, erase =======================

void LOGSTATE::Allocate() {
    ForgetGroups();
    block.assign(blockSize, LOG_BLOCK_EMPTY);
    writeCache.assign(CACHE_SIZE, 0);
    readCache.assign(CACHE_SIZE, 0);
    compressed.assign(static_cast<size_t>(LZO::MaxCompressed(chunkSize)), 0);
    chunk.assign(chunkSize, 0xFF);
    gather.assign(chunkSize, 0xFF);
    blockPos = -1;
    writeLen = readLen = 0;
    writeStart = readStart = 0;
}

void LOGSTATE::FreeBuffers() {
    ForgetGroups();
    groupBuf.clear();
    groupBuf.shrink_to_fit();
    for (auto* v : {&block, &writeCache, &readCache, &compressed, &chunk, &gather}) {
        v->clear();
        v->shrink_to_fit();
    }
    // A rewrite not finished (or not yet known to be on the disk): its journal stays for the
    // next open.
    chunkJournal.Abort();
    rewriting = rewriteJournalled = puttingChunk = journalLive = false;
    journalEnd = 0;
    blockPos = -1;
    writeLen = readLen = 0;
    fill = openEntries = compressedLen = 0;
    dirty = false;
}

bool LOGSTATE::Create(LPCTSTR name, LPCTSTR memo, int size, WORD bs, WORD fl, WORD cs, DWORD fg) {
    if (IsOpen()) Close();
    if (!UsableLogSizes(bs, cs, fl)) return false;
    const LONGLONG n = BlocksForSize(size, bs);
    if (n < 1 || n > INT_MAX / 2) return false;
    // The journals of an earlier file of this name must not be played over the new one.
    try {
        for (const CString& journal : {LogMoveJournalName(name), LogChunkJournalName(name)})
            if (GetFileAttributes(journal) != INVALID_FILE_ATTRIBUTES) CFile::Remove(journal);
    } catch (...) {
        return false;
    }
    movePending = false;
    if (!file.Open(name, CFile::modeCreate | CFile::modeReadWrite | CFile::shareDenyWrite)) return false;
    blockSize = bs;
    fillLimit = fl;
    chunkSize = cs;
    flags = fg & (LOG_FLAG_WRAP | LOG_FLAG_IGNORE_BAD);
    blockCount = static_cast<int>(n);
    BYTE h[LOG_HEADER_SIZE];
    BuildLogHeader(h, memo, flags, blockSize, chunkSize, fillLimit, blockCount, LOG_STATE_CLEAN);
    WriteBytes(0, h, LOG_HEADER_SIZE);
    fileSize = LOG_HEADER_SIZE;
    Allocate();
    headerClean = true;
    replaceNewest = false;
    writeFailing = false;
    marksUnsynced = false;
    headerUnsynced = false;
    Erase();
    if (blockCount < 1) {
        file.Abort();
        FreeBuffers();
        return false;
    }
    headerClean = true;
    return true;
}

void LOGSTATE::Erase() {
    ForgetGroups();
    // The chunk a rewrite was writing over goes with the rest.
    EndRewrite();
    RetireJournal();
    MarkHeaderOpen();
    dirty = false;
    const LONGLONG total = static_cast<LONGLONG>(blockCount) * blockSize;
    std::vector<BYTE> ff(static_cast<size_t>(std::min<LONGLONG>(PIECE_SIZE, std::max<LONGLONG>(total, 1))), LOG_BLOCK_EMPTY);
    // The start of a chunk that runs over the ring's end is emptied first; every other chunk
    // starts below its other blocks, so an erase cut short never leaves a chunk start whose
    // later blocks are already empty.
    if (blockCount > 1 && fileSize >= static_cast<ULONGLONG>(LOG_HEADER_SIZE + total)) {
        LONGLONG b = blockCount - 1;
        BYTE kind = 0;
        ReadBytes(LOG_HEADER_SIZE + b * blockSize, &kind, 1);
        const bool crosses = kind != LOG_BLOCK_EMPTY && !IsLastOfChunk(kind);
        while (crosses && IsContinuation(kind) && b > 0) {
            --b;
            ReadBytes(LOG_HEADER_SIZE + b * blockSize, &kind, 1);
        }
        if (crosses && IsChunkStart(kind)) WriteBytes(LOG_HEADER_SIZE + b * blockSize, ff.data(), blockSize);
    }
    LONGLONG written = 0;
    bool full = false;
    while (written < total) {
        const LONGLONG n = std::min<LONGLONG>(static_cast<LONGLONG>(ff.size()), total - written);
        const LONGLONG w = WriteBytes(LOG_HEADER_SIZE + written, ff.data(), n);
        written += w;
        if (w < n) {
            full = true;
            break;
        }
    }
    if (full) {
        // Keep the blocks that were emptied, less a few for the disk's own needs; blocks beyond
        // them (old data of an existing file) are cut off so no scan can bring them back.
        LONGLONG n = written / blockSize;
        if (n > 10) n -= 8;
        blockCount = static_cast<int>(n);
        try {
            file.SetLength(static_cast<ULONGLONG>(LOG_HEADER_SIZE + n * blockSize));
        } catch (...) {
        }
    }
    FlushFile();
    ++changeCounter;
    ++generation;
    blockPos = -1;
    oldestBlock = newestChunk = blocksInUse = entryCount = 0;
    openChunkStart = fill = compressedLen = openEntries = 0;
    openOnFile = false;
    chunkTime = 0;
    dirty = false;
    replaceNewest = false;
    writeLen = readLen = 0;
    readStart = writeStart = 0;
    try {
        fileSize = file.GetLength();
    } catch (...) {
        fileSize = 0;
    }
    SaveState();
}

bool LOGSTATE::Open(LPCTSTR name) {
    if (IsOpen()) Close();
    if (!file.Open(name, CFile::modeReadWrite | CFile::shareDenyWrite)) return false;
    // A rewrite of the open chunk that a power cut left unfinished: the chunk as it was saved.
    if (!RestoreRewrite(name)) {
        file.Abort();
        return false;
    }
    // A resize's move in place that a power cut or a failing write left unfinished.
    const bool moveDone = FinishMove(name);
    movePending = false;
    BYTE h[LOG_HEADER_SIZE];
    ReadBytes(0, h, LOG_HEADER_SIZE);
    const int bs = GetLogU16(h + LOGH_BLOCK_SIZE), cs = GetLogU16(h + LOGH_CHUNK_SIZE),
              fl = GetLogU16(h + LOGH_FILL_LIMIT);
    ULONGLONG size = 0;
    try {
        size = file.GetLength();
    } catch (...) {
    }
    // Sizes this engine cannot work with are refused like a file that is no log.
    if (!IsLogHeader(h) || !UsableLogSizes(bs, cs, fl)) {
        file.Abort();
        return false;
    }
    const ULONGLONG n = size < LOG_HEADER_SIZE ? 0 : (size - LOG_HEADER_SIZE) / static_cast<ULONGLONG>(bs);
    if (n < 1 || n > INT_MAX / 2) {
        file.Abort();
        return false;
    }
    flags = h[LOGH_FLAGS];
    blockSize = static_cast<WORD>(bs);
    chunkSize = static_cast<WORD>(cs);
    fillLimit = static_cast<WORD>(fl);
    blockCount = static_cast<int>(n);
    fileSize = size;
    const bool clean = GetLogU16(h + LOGH_STATE) == LOG_STATE_CLEAN && GetLogU32(h + LOGH_BLOCKS) == n;
    SetUp(h, clean);
    if (!moveDone) {
        // The log is read as it stands and takes no writes until the move is finished.
        movePending = true;
        NoteWriteFailure();
    }
    // A copy a resize left unfinished (the power failed before it took the log's place), and a
    // move's journal that the power failed to finish making (the log was not touched yet).
    try {
        if (GetFileAttributes(CString(name) + L"~") != INVALID_FILE_ATTRIBUTES) CFile::Remove(CString(name) + L"~");
    } catch (...) {
    }
    DropDeadReplaceTemporaries(LogMoveJournalName(name));
    return true;
}

void LOGSTATE::SetUp(const BYTE h[LOG_HEADER_SIZE], bool clean) {
    Allocate();
    writeFailing = false;
    marksUnsynced = false;
    headerUnsynced = false;
    oldestBlock = 0;
    chunkTime = 0;
    dirty = false;
    replaceNewest = false;
    if (clean) {
        oldestBlock = static_cast<int>(GetLogU32(h + LOGH_OLDEST) % static_cast<DWORD>(blockCount));
        newestChunk = static_cast<int>(GetLogU32(h + LOGH_NEWEST));
        blocksInUse = static_cast<int>(GetLogU32(h + LOGH_IN_USE));
        entryCount = static_cast<int>(GetLogU32(h + LOGH_ENTRIES));
        // Positions that cannot be true are rebuilt like those of a log not closed cleanly.
        if (newestChunk < 0 || newestChunk >= blockCount || blocksInUse < newestChunk || blocksInUse > blockCount ||
            entryCount < 0)
            clean = false;
        // So is a log said to hold fewer entries than its newest chunk alone.
        if (clean) {
            const BYTE* newest = ReadBlock(newestChunk);
            if (IsChunkStart(newest[0]) && newest[1] > entryCount) clean = false;
        }
    }
    if (!clean) {
        oldestBlock = 0;
        Scan();
    }
    headerClean = clean;
    compressedLen = 0;
    fill = 0;
    const BYTE* b = ReadBlock(newestChunk);
    const bool isStart = IsChunkStart(b[0]);
    openEntries = isStart ? b[1] : 0;
    const LONGLONG startTime = isStart ? GetLogTime(b + 2) : 0;
    LogChunkInfo info;
    bool ok = isStart && DecodeChunk(newestChunk, chunk.data(), info) && info.firstBlock == newestChunk &&
              info.length >= LOG_END_MARK;
    if (ok) {
        // The open chunk continues: its entries must walk to its end as the writer left them.
        int end = 0;
        const int found = IndexLogEntries(chunk.data(), info.length - LOG_END_MARK, LOG_MAX_CHUNK_ENTRIES, nullptr, &end);
        ok = found == openEntries && end == info.length - LOG_END_MARK &&
             GetLogU16(chunk.data() + end) == LOG_END_MARK_WORD;
    }
    if (ok) {
        fill = info.length - LOG_END_MARK;
        chunkTime = startTime;
        dirty = false;
        openOnFile = true;
        // The scan knows only where the newest chunk starts; a chunk closed before it is laid
        // out again must not be overwritten by the next one.
        blocksInUse = std::min(blockCount, std::max(blocksInUse, info.lastBlock + 1));
    } else {
        fill = 0;
        chunkTime = 0;
        openOnFile = false;
        entryCount = std::max(0, entryCount - openEntries);
        openEntries = 0;
        dirty = true;
        replaceNewest = isStart;
    }
    ++changeCounter;
    ++generation;
    openChunkStart = newestChunk;
}

// Rebuilds the positions of a log not closed cleanly from its blocks: the newest chunk is the
// last chunk start before the gap of empty blocks, the oldest the first one after it (going
// round the ring's end); without a gap, the chunk times decide. One pass over the file in large
// reads: what a second round would find follows from the first.
void LOGSTATE::Scan() {
    const int n = blockCount;
    const int bs = blockSize;
    std::vector<BYTE> counts(static_cast<size_t>(n), 0);  // entry counts of chunk-start blocks
    LONGLONG minTime = (LONGLONG(1) << 47) - 1, maxTime = -(LONGLONG(1) << 47);
    int minIdx = -1, maxIdx = -1, firstStart = -1, lastStart = -1, newestIdx = -1, oldestIdx = -1;
    bool gap = false, emptyFirst = false;  // emptyFirst: an empty block before any chunk start
    const int perPiece = std::max(1, SCAN_PIECE / bs);
    const std::unique_ptr<BYTE[]> piece(new BYTE[static_cast<size_t>(perPiece) * bs]);  // not zeroed: read over
    for (int first = 0; first < n; first += perPiece) {
        const int blocks = std::min(perPiece, n - first);
        const int len = blocks * bs;
        // What the file lacks reads as zeros: neither empty nor a chunk start.
        ReadBytes(LOG_HEADER_SIZE + static_cast<LONGLONG>(first) * bs, piece.get(), len);
        const BYTE* b = piece.get();
        for (int i = first; i < first + blocks; ++i, b += bs) {
            const BYTE kind = b[0];
            if (IsChunkStart(kind)) {
                counts[static_cast<size_t>(i)] = b[1];
                if (oldestIdx >= 0) continue;  // found: only the counts are still needed
                const LONGLONG t = GetLogTime(b + 2);
                if (t < minTime) {
                    minTime = t;
                    minIdx = i;
                }
                if (t >= maxTime) {
                    maxTime = t;
                    maxIdx = i;
                }
                if (firstStart < 0) firstStart = i;
                if (!gap) {
                    lastStart = i;
                } else {
                    oldestIdx = i;
                }
            } else if (kind == LOG_BLOCK_EMPTY && oldestIdx < 0) {
                if (lastStart < 0) emptyFirst = true;
                else if (!gap) {
                    gap = true;
                    newestIdx = lastStart;
                }
            }
        }
    }
    if (oldestIdx < 0 && firstStart >= 0) {
        if (gap) {
            // The first chunk start round the ring's end.
            oldestIdx = firstStart;
        } else if (emptyFirst) {
            // The gap lies before the first chunk start: the newest is the last one.
            newestIdx = lastStart;
            oldestIdx = firstStart;
        } else {
            oldestIdx = minIdx;
            newestIdx = maxIdx;
        }
    }
    if (oldestIdx < 0) oldestIdx = newestIdx = 0;
    oldestBlock = oldestIdx % n;
    newestChunk = ((n - oldestIdx + newestIdx) % n + n) % n;
    blocksInUse = newestChunk + 1;
    LONGLONG sum = 0;
    for (int i = 0; i <= newestChunk; ++i) sum += counts[static_cast<size_t>((oldestBlock + i) % n)];
    entryCount = static_cast<int>(std::min<LONGLONG>(sum, INT_MAX));
    blockPos = -1;
}

void LOGSTATE::SaveState(bool syncHeader) {
    if (!IsOpen()) return;
    if (!headerClean || dirty || writeLen > 0) {
        // Blocks written here mark the header open first, so a stop before the header below is
        // written leaves a log that is rebuilt, never one with stale positions said to be valid.
        LayOut(true, true);
        // A failed write leaves the header open: the blocks it names may not be on the file.
        if (writeFailing || dirty || writeLen > 0) return;
        // The blocks are on the disk before the header says they are valid.
        FlushData();
        if (!WriteCleanHeader()) {
            NoteWriteFailure();
            return;
        }
        headerClean = true;
        headerUnsynced = true;
    }
    // The entries are saved once their blocks are on the disk: a header that has not reached
    // it yet still says open, and the open scan finds them. The next block write's marking the
    // header open, or the close, takes it to the disk.
    if (syncHeader && headerUnsynced) {
        FlushData();
        headerUnsynced = false;
    }
}

void LOGSTATE::Close() {
    if (IsOpen()) {
        SaveState(true);
        RetireJournal(true);
        try {
            file.Close();
        } catch (...) {
            file.Abort();
        }
    }
    FreeBuffers();
}

// ======================= resize =======================

bool LOGSTATE::FillBlocks(LONGLONG from, LONGLONG len) {
    std::vector<BYTE> ff(static_cast<size_t>(std::min<LONGLONG>(PIECE_SIZE, std::max<LONGLONG>(len, 1))), LOG_BLOCK_EMPTY);
    for (LONGLONG done = 0; done < len;) {
        const LONGLONG n = std::min<LONGLONG>(static_cast<LONGLONG>(ff.size()), len - done);
        if (PutBytes(from + done, ff.data(), n) != n) return false;
        done += n;
    }
    return true;
}


// Total free bytes of the volume that holds the folder of a file.
static bool FolderFreeBytes(LPCTSTR name, ULONGLONG& free) {
    free = 0;
    const CString path(name);
    const int cut = std::max(path.ReverseFind(L'\\'), path.ReverseFind(L'/'));
    const CString folder = cut > 0 ? path.Left(cut) : CString(L"\\");
    ULARGE_INTEGER toCaller{}, total{}, totalFree{};
    if (!GetDiskFreeSpaceEx(folder, &toCaller, &total, &totalFree)) return false;
    free = totalFree.QuadPart;
    return true;
}

bool LOGSTATE::ResizeByCopy(LPCTSTR name, const BYTE header[LOG_HEADER_SIZE], LONGLONG n, LONGLONG m, LONGLONG o,
                            LONGLONG l) {
    const int bs = blockSize;
    const CString temp = CString(name) + L"~";
    CFile out;
    if (!out.Open(temp, CFile::modeCreate | CFile::modeReadWrite | CFile::shareDenyWrite)) return false;
    std::vector<BYTE> buf(PIECE_SIZE);
    bool ok = out.TryWriteAt(0, header, LOG_HEADER_SIZE);
    // Blocks of this file, or empty ones, to blocks of the new file.
    auto put = [&](LONGLONG from, LONGLONG to, LONGLONG count, bool empty) {
        const LONGLONG piece = PIECE_SIZE / bs;
        for (LONGLONG done = 0; ok && done < count;) {
            const LONGLONG k = std::min(piece, count - done);
            const int len = static_cast<int>(k * bs);
            if (empty) std::memset(buf.data(), LOG_BLOCK_EMPTY, static_cast<size_t>(len));
            else ok = ReadBytes(LOG_HEADER_SIZE + (from + done) * bs, buf.data(), len) == len;
            ok = ok && out.TryWriteAt(static_cast<ULONGLONG>(LOG_HEADER_SIZE + (to + done) * bs), buf.data(),
                                      static_cast<size_t>(len));
            done += k;
        }
    };
    if (m >= n && o != 0) {
        put(0, 0, o, false);
        put(0, o, m - n, true);
        put(o, o + m - n, n - o, false);
    } else if (m >= n) {
        put(0, 0, n, false);
        put(0, n, m - n, true);
    } else if (l >= m) {
        put(l - m + 1, 0, m, false);
    } else {
        put(0, 0, l + 1, false);
        put(n - (m - l - 1), l + 1, m - l - 1, false);
    }
    if (ok) {
        try {
            out.Flush();
            out.Close();
        } catch (...) {
            ok = false;
        }
    }
    out.Abort();
    if (ok) {
        Close();
        ok = ReplaceBoardFileWith(temp, name);
        if (!Open(name)) return false;
    }
    if (!ok) {
        try {
            CFile::Remove(temp);
        } catch (...) {
        }
        return false;
    }
    SaveState();
    return true;
}

bool LOGSTATE::Resize(LPCTSTR name, LPCTSTR memo, int size, DWORD newFlags) {
    if (!IsOpen() || !FinishPendingMove() || !IsOpen()) return false;
    // Every block on the file, the header clean: a resize cut short leaves the log as it was.
    SaveState();
    if (rewriting) return false;
    RetireJournal();
    const int bs = blockSize;
    const LONGLONG n = blockCount;
    const LONGLONG m = BlocksForSize(size, bs);
    if (m < 1 || m > INT_MAX / 2) return false;
    BYTE h[LOG_HEADER_SIZE];
    BuildLogHeader(h, memo, newFlags | (flags & LOG_FLAG_WRAP), blockSize, chunkSize, fillLimit, static_cast<int>(m),
                   LOG_STATE_OPEN);
    // The last physical block of the newest chunk.
    const LONGLONG o = oldestBlock % n;
    LONGLONG l = (oldestBlock + static_cast<LONGLONG>(newestChunk)) % n;
    for (;;) {
        const LONGLONG next = (l + 1) % n;
        if (next == o) break;
        BYTE kind = 0;
        ReadBytes(LOG_HEADER_SIZE + next * bs, &kind, 1);
        if (!IsContinuation(kind)) break;
        l = next;
    }
    // With room for a whole new file beside this one, the resized log is written apart and
    // then takes this one's place by a rename: a power cut leaves one or the other, whole.
    ULONGLONG room = 0;
    const bool known = FolderFreeBytes(name, room);
    if (known && room >= static_cast<ULONGLONG>(LOG_HEADER_SIZE + m * bs + 1024))
        return ResizeByCopy(name, h, n, m, o, l);
    // Without it the blocks move in place, each piece through a journal beside the log, so a
    // power cut in the middle is finished by the next open.
    const LONGLONG data = LOG_HEADER_SIZE;
    LogMovePlan plan;
    plan.blockSize = blockSize;
    plan.oldLength = static_cast<ULONGLONG>(data + n * bs);
    std::memcpy(plan.header, h, LOG_HEADER_SIZE);
    LONGLONG growth = 0;
    if (m >= n) {
        growth = (m - n) * bs;
        if (!known || room < static_cast<ULONGLONG>(growth + 1024)) return false;
        if (m > n) plan.growTo = static_cast<ULONGLONG>(data + m * bs);
        if (o != 0) {
            plan.src = static_cast<ULONGLONG>(data + o * bs);
            plan.dst = static_cast<ULONGLONG>(data + (o + m - n) * bs);
            plan.len = static_cast<ULONGLONG>((n - o) * bs);
            plan.fillFrom = static_cast<ULONGLONG>(data + o * bs);
        } else {
            plan.fillFrom = static_cast<ULONGLONG>(data + n * bs);
        }
        plan.fillLen = static_cast<ULONGLONG>(growth);
    } else {
        if (l >= m) {
            plan.src = static_cast<ULONGLONG>(data + (l - m + 1) * bs);
            plan.dst = static_cast<ULONGLONG>(data);
            plan.len = static_cast<ULONGLONG>(m * bs);
        } else {
            const LONGLONG keep = m - l - 1;
            plan.src = static_cast<ULONGLONG>(data + (n - keep) * bs);
            plan.dst = static_cast<ULONGLONG>(data + (l + 1) * bs);
            plan.len = static_cast<ULONGLONG>(keep * bs);
        }
        plan.cutTo = static_cast<ULONGLONG>(data + m * bs);
    }
    if (plan.src == plan.dst) plan.len = 0;
    // The journal holds the plan and two pieces; the room a grow keeps to spare is enough for
    // small pieces. A shrink needs no room: on a disk without room for the smallest journal
    // (where shrinking a log is how room is made) its blocks move unjournalled.
    const LONGLONG spare = known ? static_cast<LONGLONG>(room) - growth - MoveJournalSize(0) : 0;
    const LONGLONG piece = std::min<LONGLONG>(movePiece, spare / 2);
    if (piece < MOVE_PIECE_MIN && m > n) return false;
    plan.piece = piece < MOVE_PIECE_MIN ? 0 : static_cast<DWORD>(piece);
    if (!MarkHeaderOpen()) {
        NoteWriteFailure();
        return false;
    }
    ForgetGroups();
    blockPos = -1;
    readLen = 0;
    const int moved = MoveInPlace(name, plan);
    if (moved == 0) {
        // Nothing was touched.
        SaveState();
        return false;
    }
    // The blocks moved: the new header says open, and the reopened log finds its positions
    // from the blocks. A move cut short by a failing write stays in its journal (the open tries
    // it once more); the log then reads as it stands and takes no writes until it is finished.
    FlushFile();
    file.Abort();
    FreeBuffers();
    if (!Open(name) || movePending) return false;
    SaveState();
    return true;
}

// ======================= LOG =======================

LOG::LOG() : state_(std::make_shared<LOGSTATE>()) {}
LOG::~LOG() = default;

bool LOG::Create(LPCTSTR name, LPCTSTR memo, int size, DWORD flags) {
    return Create(name, memo, size, LOG_DEFAULT_BLOCK_SIZE, LOG_DEFAULT_FILL_LIMIT, LOG_DEFAULT_CHUNK_SIZE, flags);
}

bool LOG::Create(LPCTSTR name, LPCTSTR memo, int size, WORD blockSize, WORD fillLimit, WORD chunkSize, DWORD flags) {
    LogAccess a(*state_);
    return state_->Create(name, memo, size, blockSize, fillLimit, chunkSize, flags);
}

bool LOG::Open(LPCTSTR name) {
    LogAccess a(*state_);
    return state_->Open(name);
}

void LOG::Close() {
    LogAccess a(*state_);
    state_->Close();
}

bool LOG::Resize(LPCTSTR name, LPCTSTR memo, int size, DWORD flags) {
    LogAccess a(*state_);
    return state_->Resize(name, memo, size, flags);
}

void LOG::EraseData() {
    LogAccess a(*state_);
    if (state_->IsOpen() && state_->FinishPendingMove() && state_->IsOpen()) state_->Erase();
}

void LOG::Flush(bool write) {
    LogAccess a(*state_);
    if (state_->IsOpen()) state_->LayOut(write, true);
}

void LOG::SaveState() {
    LogAccess a(*state_);
    // The regular save also finishes a move that a failing write left unfinished.
    if (state_->movePending && !state_->FinishPendingMove()) return;
    state_->SaveState(false);
}

bool LOG::Append(LONGLONG time, const BYTE* data, int length) {
    LogAccess a(*state_);
    return state_->Append(time, data, length);
}

bool LOG::AppendNote(LONGLONG time, LPCTSTR text) {
    BYTE area[LOG_PAYLOAD_AREA];
    const int n = BuildNotePayload(area, text);
    LogAccess a(*state_);
    return state_->Append(time, area, n);
}

bool LOG::AppendRecord(LONGLONG time, LPCTSTR record, LPCTSTR text) {
    BYTE area[LOG_PAYLOAD_AREA];
    const int n = BuildRecordPayload(area, record, text);
    LogAccess a(*state_);
    return state_->Append(time, area, n);
}

// A reading given as a number or as text alike.
template <class Value>
static bool AppendSensorEntry(LOGSTATE& s, LONGLONG time, LPCTSTR name, LPCTSTR units, BYTE quality, Value value) {
    LogAccess a(s);
    if ((s.flags & LOG_FLAG_IGNORE_BAD) && quality != 0) return true;
    BYTE area[LOG_PAYLOAD_AREA];
    const int n = BuildSensorPayload(area, name, units, quality, value);
    return s.Append(time, area, n);
}

bool LOG::AppendSensor(LONGLONG time, LPCTSTR name, LPCTSTR units, BYTE quality, double value) {
    return AppendSensorEntry(*state_, time, name, units, quality, value);
}

bool LOG::AppendSensor(LONGLONG time, LPCTSTR name, LPCTSTR units, BYTE quality, LPCTSTR value) {
    return AppendSensorEntry(*state_, time, name, units, quality, value);
}

bool LOG::Changed(DWORD& copy) {
    LogAccess a(*state_);
    const bool changed = copy != state_->changeCounter;
    copy = state_->changeCounter;
    return changed;
}

DWORD LOG::GetWriteFailures() {
    LogAccess a(*state_);
    return state_->writeFailures;
}

int LOG::GetLineCount() {
    LogAccess a(*state_);
    return state_->entryCount;
}

void LOG::GetMemo(LPTSTR memo) {
    LogAccess a(*state_);
    BYTE h[LOG_HEADER_SIZE];
    if (!memo || !state_->ReadHeader(h)) return;
    int n = 0;
    while (n < LOG_MEMO_MAX && h[LOGH_MEMO + n] != 0) {
        memo[n] = AnsiCharToWide(h[LOGH_MEMO + n]);
        ++n;
    }
    memo[n] = 0;
}

void LOG::SetMemo(LPCTSTR memo) {
    LogAccess a(*state_);
    BYTE h[LOG_HEADER_SIZE];
    if (!state_->ReadHeader(h)) return;
    std::memset(h + LOGH_MEMO, 0, LOG_MEMO_MAX);
    if (memo) {
        const std::string m = WideToAnsi(std::wstring_view(memo));
        std::memcpy(h + LOGH_MEMO, m.data(), std::min<size_t>(m.size(), LOG_MEMO_MAX));
    }
    state_->WriteBytes(0, h, LOG_HEADER_SIZE);
}

DWORD LOG::GetFlags() {
    LogAccess a(*state_);
    return state_->flags;
}

DWORD LOG::GetSize() {
    LogAccess a(*state_);
    return static_cast<DWORD>(state_->fileSize);
}

bool LOG::IsValidLogFile(LPCTSTR name) {
    CFile f;
    if (!f.Open(name, CFile::modeReadWrite | CFile::shareDenyNone)) return false;
    BYTE h[LOG_HEADER_SIZE];
    try {
        if (f.Read(h, LOG_HEADER_SIZE) != LOG_HEADER_SIZE) return false;
    } catch (...) {
        return false;
    }
    return IsLogHeader(h);
}

bool LOG::BeingAccessed() { return state_->accessCount.load() != 0; }
void LOG::Closing() { state_->closing.store(true); }
bool LOG::BeingClosed() { return state_->closing.load(); }
