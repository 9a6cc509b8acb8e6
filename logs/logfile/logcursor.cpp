#include "logs/logfile/logcursor.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "logs/logfile/logengine.h"

// The cursor's own state. The lines first line .. last line are the entries of the chunk whose
// start block is chunk block (last line = first line + chunk entries - 1). A cursor that holds no
// chunk stands before logical block 0: chunk block -1, first line 0, last line -1. On an empty
// log it stands nowhere, before the first entry: line -1, line count 0.
struct LOGCURSORSTATE {
    std::shared_ptr<LOGSTATE> log;
    ULONGLONG reclaimedSnap = 0;
    int chunkBlock = -1;
    int currentLine = 0;
    int firstLine = 0;
    int lastLine = -1;
    int chunkEntries = 0;
    int chunkFirstBlock = 0;
    int chunkLastBlock = 0;
    std::vector<BYTE> buf;
    int chunkLength = 0;
    const BYTE* index[LOG_MAX_CHUNK_ENTRIES] = {};
    int found = 0;  // entries present in the index
    DWORD changeSnap = 0;
    DWORD droppedSnap = 0;
    DWORD generationSnap = 0;
    LONGLONG cachedTime = 0;
    const BYTE* cachedPayload = nullptr;
    int cachedLen = 0;
    bool decoded = false;
    int lineCount = 0;
    LONGLONG chunkTime = 0;
    bool reset = false;  // the last Sync put the cursor on the top: its entry was gone

    explicit LOGCURSORSTATE(std::shared_ptr<LOGSTATE> s) : log(std::move(s)) { log->accessCount.fetch_add(1); }
    ~LOGCURSORSTATE() { log->accessCount.fetch_sub(1); }
    LOGCURSORSTATE(const LOGCURSORSTATE&) = delete;
    LOGCURSORSTATE& operator=(const LOGCURSORSTATE&) = delete;

    // Everything below runs with the log's lock held.
    bool Open() const { return log->IsOpen() && log->blockCount > 0; }
    void Flush() {
        if (Open()) log->LayOut(true, false);
    }
    const BYTE* Block(int b) { return log->PeekBlock(b); }
    static int Count(const BYTE* blk) { return IsChunkStart(blk[0]) ? blk[1] : 0; }
    void Snapshot();
    void HoldNothing();
    bool Decode();
    bool Present() const;
    bool GotoTop();
    bool GotoBottom();
    bool Nowhere() const { return chunkBlock < 0 && lineCount == 0; }
    // settle: a cursor that stood nowhere goes to the top once the log has entries (a move
    // counts its lines from before the first entry instead).
    void Sync(bool settle = true);
    bool MoveBy(int n);
    bool MoveNext();
    bool MovePrev();
    bool Search(LONGLONG t);
    bool Read(LONGLONG& time, const BYTE*& data, int& length) const;
    void Cache();
};

void LOGCURSORSTATE::Snapshot() {
    reclaimedSnap = log->reclaimedBlocks;
    changeSnap = log->changeCounter;
    droppedSnap = log->droppedEntries;
    generationSnap = log->generation;
    cachedPayload = nullptr;
    cachedLen = 0;
    chunkEntries = 0;
    lineCount = Open() ? log->entryCount : 0;
    chunkTime = 0;
    decoded = false;
    found = 0;
}

void LOGCURSORSTATE::HoldNothing() {
    chunkBlock = -1;
    firstLine = 0;
    lastLine = -1;
    chunkEntries = 0;
    decoded = false;
    found = 0;
}

bool LOGCURSORSTATE::Decode() {
    decoded = false;
    found = 0;
    chunkLength = 0;
    chunkTime = 0;
    if (!Open() || chunkBlock < 0) return false;
    if (buf.size() != log->chunkSize) {
        buf.assign(log->chunkSize, 0xFF);
        cachedPayload = nullptr;
        cachedLen = 0;
    }
    LogChunkInfo info;
    const bool ok = log->DecodeChunk(chunkBlock, buf.data(), info) && info.firstBlock == chunkBlock;
    chunkFirstBlock = info.firstBlock;
    chunkLastBlock = info.lastBlock;
    if (!ok) return false;
    chunkTime = info.time;
    chunkLength = info.length;
    decoded = true;
    if (chunkEntries > 0) {
        const int max = chunkEntries < LOG_MAX_CHUNK_ENTRIES ? chunkEntries : LOG_MAX_CHUNK_ENTRIES;
        found = IndexLogEntries(buf.data(), chunkLength, max, index);
    }
    return true;
}

bool LOGCURSORSTATE::Present() const {
    const int i = currentLine - firstLine;
    return decoded && chunkEntries != 0 && i >= 0 && i < found;
}

bool LOGCURSORSTATE::GotoTop() {
    Flush();
    Snapshot();
    HoldNothing();
    currentLine = lineCount - 1;
    if (!Open()) return false;
    int first = 0, lastStart = -1, lastCount = 0;
    for (int b = 0; b <= log->newestChunk; ++b) {
        const int c = Count(Block(b));
        if (c == 0) continue;
        chunkBlock = b;
        firstLine = currentLine = first;
        lastLine = first + c - 1;
        chunkEntries = c;
        if (Decode()) return true;
        first += c;
        lastStart = b;
        lastCount = c;
    }
    // Nothing decodes: the cursor holds the newest chunk, on the newest line.
    HoldNothing();
    currentLine = lineCount - 1;
    if (lastStart >= 0) {
        chunkBlock = lastStart;
        lastLine = first - 1;
        firstLine = first - lastCount;
        chunkEntries = lastCount;
    }
    return false;
}

bool LOGCURSORSTATE::GotoBottom() {
    Flush();
    Snapshot();
    HoldNothing();
    // On an empty log the next entry appended is line 0: the cursor stands before it.
    currentLine = lineCount > 0 ? 0 : -1;
    if (!Open()) return false;
    int last = lineCount - 1;
    for (int b = log->newestChunk; b >= 0; --b) {
        const int c = Count(Block(b));
        if (c == 0) continue;
        chunkBlock = b;
        lastLine = currentLine = last;
        firstLine = last - c + 1;
        chunkEntries = c;
        if (Decode()) return true;
        last -= c;
    }
    HoldNothing();
    currentLine = lineCount > 0 ? 0 : -1;
    return false;
}

void LOGCURSORSTATE::Sync(bool settle) {
    reset = false;
    if (log->changeCounter != changeSnap) Flush();
    if (log->generation != generationSnap || !Open()) {
        GotoTop();
        reset = true;
        return;
    }
    // The log was empty when the cursor last looked and has entries now: the oldest is the
    // cursor's next entry, and the cursor stands on it (a reader that only follows the log would
    // otherwise stay nowhere, and one that steps back would see nothing).
    if (settle && Nowhere() && log->entryCount > 0) {
        GotoTop();
        reset = true;
        return;
    }
    const ULONGLONG reclaimed = log->reclaimedBlocks - reclaimedSnap;
    if (reclaimed) {
        reclaimedSnap = log->reclaimedBlocks;
        if (chunkBlock >= 0) {
            // The chunk under the cursor was reclaimed.
            if (reclaimed > static_cast<ULONGLONG>(chunkBlock)) {
                GotoTop();
                reset = true;
                return;
            }
            chunkBlock -= static_cast<int>(reclaimed);
        }
    }
    if (log->newestChunk < chunkBlock) {
        GotoBottom();
        return;
    }
    if (log->changeCounter == changeSnap && log->droppedEntries == droppedSnap) return;
    changeSnap = log->changeCounter;
    lineCount = log->entryCount;
    const DWORD dropped = log->droppedEntries - droppedSnap;
    if (dropped) {
        droppedSnap = log->droppedEntries;
        const int d = static_cast<int>(dropped);
        currentLine -= d;
        if (chunkBlock >= 0) {
            firstLine -= d;
            lastLine -= d;
        }
        if (currentLine < 0) {
            GotoTop();
            reset = true;
            return;
        }
        if (currentLine >= lineCount) {
            GotoBottom();
            return;
        }
    }
    if (chunkBlock >= 0) {
        // The open chunk grew (or was closed early): decode it again.
        const int c = Count(Block(chunkBlock));
        if (c != chunkEntries) {
            chunkEntries = c;
            lastLine = firstLine + c - 1;
            Decode();
        }
    }
}

bool LOGCURSORSTATE::MoveBy(int n) {
    currentLine += n;
    Sync(false);
    bool ok = true;
    if (currentLine >= lineCount) {
        GotoBottom();
        ok = false;
    } else if (currentLine < 0) {
        GotoTop();
        ok = false;
    }
    if (currentLine >= firstLine && currentLine <= lastLine) return ok && Present();
    if (!Open()) return false;
    if (currentLine < firstLine) {
        for (;;) {
            if (chunkBlock <= 0) {
                GotoTop();
                return false;
            }
            const int c = Count(Block(--chunkBlock));
            if (c == 0) continue;
            lastLine = firstLine - 1;
            firstLine -= c;
            chunkEntries = c;
            if (currentLine >= firstLine) break;
        }
    } else {
        for (;;) {
            if (chunkBlock >= log->newestChunk) {
                GotoBottom();
                return false;
            }
            const int c = Count(Block(++chunkBlock));
            if (c == 0) continue;
            firstLine = lastLine + 1;
            lastLine += c;
            chunkEntries = c;
            if (currentLine <= lastLine) break;
        }
    }
    if (!Decode()) return false;
    return ok && Present();
}

bool LOGCURSORSTATE::MoveNext() {
    Sync();
    // The entry the cursor stood on is gone: the oldest entry is the next one.
    if (reset && Present()) return true;
    for (;;) {
        if (currentLine + 1 >= lineCount) return false;
        if (MoveBy(1)) return true;
        // Reset to the top: the entry the cursor stood on is gone.
        if (currentLine <= 0) return false;
    }
}

bool LOGCURSORSTATE::MovePrev() {
    Sync();
    if (currentLine <= 0) return false;
    for (;;) {
        if (MoveBy(-1)) return true;
        if (currentLine <= 0 || currentLine + 1 >= lineCount) return false;
    }
}

// From the newest chunk back to the newest one that began before t, then forward to the first
// entry at or after t. Entries stored before their chunk's earliest entry (the clock was set
// back while the chunk filled) match only on an equal time.
bool LOGCURSORSTATE::Search(LONGLONG t) {
    Flush();
    Snapshot();
    HoldNothing();
    currentLine = lineCount - 1;
    if (!Open()) return false;
    int b = log->newestChunk;
    int first = lineCount;
    const int n = log->blockCount, g = log->groupBlocks;
    for (;;) {
        if (log->searchGroups && g > 0) {
            // At the last block of a group that lies wholly above logical block 0: a group
            // without a chunk that began before t is passed over as the walk would pass it,
            // block by block, counting its entries.
            const int phys = static_cast<int>((static_cast<LONGLONG>(log->oldestBlock) + b) % n);
            const int groupFirst = b - phys % g;
            if (((phys + 1) % g == 0 || phys == n - 1) && groupFirst >= 1) {
                const LOGSTATE::BlockGroup& grp = log->Group(phys);
                if (!grp.anyStart || grp.minTime >= t) {
                    first -= static_cast<int>(grp.entries);
                    b = groupFirst - 1;
                    continue;
                }
            }
        }
        const BYTE* blk = Block(b);
        if (IsChunkStart(blk[0])) {
            first -= blk[1];
            if (b == 0 || GetLogTime(blk + 2) < t) break;
        } else if (b == 0) {
            GotoTop();
            return false;
        }
        --b;
    }
    for (;;) {
        const BYTE* blk = Block(b);
        const int c = blk[1];
        const LONGLONG ct = GetLogTime(blk + 2);
        if (b == 0 && t < ct) {
            GotoTop();
            return false;
        }
        chunkBlock = b;
        firstLine = currentLine = first;
        chunkEntries = c;
        lastLine = first + c - 1;
        if (c > 0 && Decode()) {
            bool reached = false;
            for (int i = 0; i < found; ++i) {
                const LONGLONG et = GetLogTime(index[i] + 2);
                if (et == ct) reached = true;
                if (reached ? et >= t : et == t) {
                    currentLine = first + i;
                    return true;
                }
            }
        }
        first += c;
        do {
            ++b;
        } while (b <= log->newestChunk && !IsChunkStart(Block(b)[0]));
        if (b > log->newestChunk) {
            GotoBottom();
            return false;
        }
    }
}

bool LOGCURSORSTATE::Read(LONGLONG& time, const BYTE*& data, int& length) const {
    if (!Present()) {
        time = 0;
        data = nullptr;
        length = 0;
        return false;
    }
    const BYTE* e = index[currentLine - firstLine];
    time = GetLogTime(e + 2);
    data = e + LOG_ENTRY_HEADER;
    length = GetLogU16(e) - LOG_ENTRY_HEADER;
    return true;
}

void LOGCURSORSTATE::Cache() {
    if (!Read(cachedTime, cachedPayload, cachedLen)) {
        cachedTime = 0;
        cachedPayload = nullptr;
        cachedLen = 0;
    }
}

// ======================= LOGCURSOR =======================

LOGCURSOR::LOGCURSOR(LOG& log) : state_(std::make_shared<LOGCURSORSTATE>(log.state_)) {
    LogAccess a(*state_->log);
    state_->buf.assign(state_->log->chunkSize, 0xFF);
    state_->GotoTop();
}

LOGCURSOR::~LOGCURSOR() = default;

bool LOGCURSOR::GotoTop() {
    LogAccess a(*state_->log);
    return state_->GotoTop();
}

bool LOGCURSOR::GotoBottom() {
    LogAccess a(*state_->log);
    return state_->GotoBottom();
}

bool LOGCURSOR::MoveTo(int line) {
    LogAccess a(*state_->log);
    return state_->MoveBy(line - state_->currentLine);
}

bool LOGCURSOR::MoveBy(int count) {
    LogAccess a(*state_->log);
    return state_->MoveBy(count);
}

bool LOGCURSOR::MoveNext() {
    LogAccess a(*state_->log);
    return state_->MoveNext();
}

bool LOGCURSOR::MovePrev() {
    LogAccess a(*state_->log);
    return state_->MovePrev();
}

bool LOGCURSOR::AtTop() { return state_->currentLine <= 0; }
bool LOGCURSOR::AtBottom() { return state_->currentLine + 1 >= state_->lineCount; }

bool LOGCURSOR::Search(LONGLONG time) {
    LogAccess a(*state_->log);
    return state_->Search(time);
}

int LOGCURSOR::GetCurrentLine() { return state_->currentLine; }

void LOGCURSOR::Sync() {
    LogAccess a(*state_->log);
    state_->Sync();
}

bool LOGCURSOR::Read(LONGLONG& time, const BYTE*& data, int& length) {
    LogAccess a(*state_->log);
    return state_->Read(time, data, length);
}

bool LOGCURSOR::IsNote() {
    LogAccess a(*state_->log);
    state_->Cache();
    return state_->cachedPayload && state_->cachedLen > 0 && state_->cachedPayload[0] == LOG_NOTE;
}

bool LOGCURSOR::IsRecord() {
    LogAccess a(*state_->log);
    state_->Cache();
    return state_->cachedPayload && state_->cachedLen > 0 && state_->cachedPayload[0] == LOG_RECORD;
}

bool LOGCURSOR::ReadNote(LONGLONG& time, LPTSTR text) {
    const LOGCURSORSTATE& s = *state_;
    time = s.cachedPayload ? s.cachedTime : 0;
    return ReadNotePayload(s.cachedPayload, s.cachedLen, text);
}

bool LOGCURSOR::ReadRecord(LONGLONG& time, LPTSTR record, LPTSTR text) {
    const LOGCURSORSTATE& s = *state_;
    time = s.cachedPayload ? s.cachedTime : 0;
    return ReadRecordPayload(s.cachedPayload, s.cachedLen, record, text);
}

bool LOGCURSOR::ReadSensor(LONGLONG& time, LPTSTR name, LPTSTR units, BYTE& quality, double& value) {
    const LOGCURSORSTATE& s = *state_;
    time = s.cachedPayload ? s.cachedTime : 0;
    value = 0;
    return ReadSensorPayload(s.cachedPayload, s.cachedLen, name, units, quality, value);
}

bool LOGCURSOR::ReadSensor(LONGLONG& time, LPTSTR name, LPTSTR units, BYTE& quality, LPTSTR value) {
    const LOGCURSORSTATE& s = *state_;
    time = s.cachedPayload ? s.cachedTime : 0;
    return ReadSensorPayload(s.cachedPayload, s.cachedLen, name, units, quality, value);
}

LONGLONG LOGCURSOR::ReadTime() {
    const LOGCURSORSTATE& s = *state_;
    if (s.Present()) return GetLogTime(s.index[s.currentLine - s.firstLine] + 2);
    return s.chunkTime;
}

bool LOGCURSOR::ReadSec(LONGLONG& time, const BYTE*& data, int& length) {
    const bool ok = Read(time, data, length);
    time = LogWholeSecond(time);
    return ok;
}

bool LOGCURSOR::ReadNoteSec(LONGLONG& time, LPTSTR text) {
    const bool ok = ReadNote(time, text);
    time = LogWholeSecond(time);
    return ok;
}

bool LOGCURSOR::ReadRecordSec(LONGLONG& time, LPTSTR record, LPTSTR text) {
    const bool ok = ReadRecord(time, record, text);
    time = LogWholeSecond(time);
    return ok;
}

bool LOGCURSOR::ReadSensorSec(LONGLONG& time, LPTSTR name, LPTSTR units, BYTE& quality, double& value) {
    const bool ok = ReadSensor(time, name, units, quality, value);
    time = LogWholeSecond(time);
    return ok;
}

bool LOGCURSOR::ReadSensorSec(LONGLONG& time, LPTSTR name, LPTSTR units, BYTE& quality, LPTSTR value) {
    const bool ok = ReadSensor(time, name, units, quality, value);
    time = LogWholeSecond(time);
    return ok;
}

LONGLONG LOGCURSOR::ReadTimeSec() { return LogWholeSecond(ReadTime()); }

bool LOGCURSOR::ReadEntry(LOGENTRY& entry) {
    entry = LOGENTRY();
    if (IsNote()) {
        entry.kind = LOGENTRY::NOTE;
        wcscpy(entry.name, L"NOTE");
        return ReadNote(entry.time, entry.text);
    }
    if (IsRecord()) {
        entry.kind = LOGENTRY::RECORD;
        return ReadRecord(entry.time, entry.name, entry.text);
    }
    return ReadSensor(entry.time, entry.name, entry.units, entry.quality, entry.text);
}

bool LOGCURSOR::ReadEntrySec(LOGENTRY& entry) {
    const bool ok = ReadEntry(entry);
    entry.time = LogWholeSecond(entry.time);
    return ok;
}

bool LOGCURSOR::BeingClosed() { return state_->log->closing.load(); }
