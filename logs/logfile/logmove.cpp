// A resize without room for a copy of the log moves its blocks in place. Each piece of the move
// is first written, with what it holds, to one of two entries of a journal beside the log, and
// only then over its place in the log: a power cut leaves the journal's newer intact entry, and
// the next open writes that piece again and goes on with the move. The move's sources beyond the
// piece being moved are never written before their own turn, so the rest can always be read
// from the log. The journal is made whole in one step (an atomic replace) before the log is
// touched, and emptied before it is removed once the new header is on the disk. A shrink on a
// disk without room for even a small journal still goes through, its blocks moved unjournalled.
#include <algorithm>
#include <cstring>
#include <vector>

#include "logs/logfile/logengine.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"

namespace {

constexpr char kMagic[8] = {'L', 'O', 'G', 'M', 'O', 'V', 'E', '1'};
constexpr int kPlanArea = 224;   // the plan, its check, padding
constexpr int kPlanCheck = 208;  // the check follows the plan's bytes
constexpr int kEntryHead = 32;   // an entry: number, place, length, check, then the bytes

void PutU64(BYTE* p, ULONGLONG v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
ULONGLONG GetU64(const BYTE* p) {
    ULONGLONG v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// FNV-1a: tells a torn or foreign entry from one written whole.
ULONGLONG Check(const BYTE* p, size_t n, ULONGLONG h = 0xcbf29ce484222325ull) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

ULONGLONG EntryCheck(const BYTE* entry, DWORD len) { return Check(entry + kEntryHead, len, Check(entry, 24)); }

LONGLONG EntryOffset(const LogMovePlan& p, ULONGLONG seq) {
    return kPlanArea + static_cast<LONGLONG>(seq % 2) * (kEntryHead + p.piece);
}

std::vector<BYTE> EncodeJournal(const LogMovePlan& p) {
    std::vector<BYTE> j(static_cast<size_t>(LOGSTATE::MoveJournalSize(p.piece)), 0);
    BYTE* b = j.data();
    std::memcpy(b, kMagic, 8);
    PutLogU32(b + 8, p.blockSize);
    PutLogU32(b + 12, p.piece);
    const ULONGLONG v[] = {p.src, p.dst, p.len, p.fillFrom, p.fillLen, p.growTo, p.cutTo, p.oldLength};
    for (int i = 0; i < 8; ++i) PutU64(b + 16 + 8 * i, v[i]);
    std::memcpy(b + 80, p.header, LOG_HEADER_SIZE);
    PutU64(b + kPlanCheck, Check(b, kPlanCheck));
    return j;
}

bool DecodePlan(const std::vector<BYTE>& j, LogMovePlan& p) {
    if (j.size() < static_cast<size_t>(kPlanArea)) return false;
    const BYTE* b = j.data();
    if (std::memcmp(b, kMagic, 8) != 0 || GetU64(b + kPlanCheck) != Check(b, kPlanCheck)) return false;
    p.blockSize = GetLogU32(b + 8);
    p.piece = GetLogU32(b + 12);
    ULONGLONG* v[] = {&p.src, &p.dst, &p.len, &p.fillFrom, &p.fillLen, &p.growTo, &p.cutTo, &p.oldLength};
    for (int i = 0; i < 8; ++i) *v[i] = GetU64(b + 16 + 8 * i);
    std::memcpy(p.header, b + 80, LOG_HEADER_SIZE);
    return p.piece > 0 && j.size() >= static_cast<size_t>(EntryOffset(p, 1) + kEntryHead + p.piece);
}

}  // namespace

CString LogMoveJournalName(LPCTSTR logName) { return CString(logName) + L"~move"; }

LONGLONG LOGSTATE::MoveJournalSize(LONGLONG piece) { return kPlanArea + 2 * (kEntryHead + piece); }

int LOGSTATE::MoveInPlace(LPCTSTR name, LogMovePlan& plan) {
    if (plan.piece == 0) {
        plan.piece = PIECE_SIZE;
        CFile none;
        return RunMove(none, plan, 0, 1) ? 1 : -1;
    }
    const CString journalName = LogMoveJournalName(name);
    const std::vector<BYTE> journal = EncodeJournal(plan);
    if (!ReplaceBoardFile(journalName, journal.data(), journal.size())) return 0;
    CFile j;
    if (!j.Open(journalName, CFile::modeReadWrite | CFile::shareDenyWrite)) {
        try {
            CFile::Remove(journalName);
        } catch (...) {
        }
        return 0;
    }
    return RunMove(j, plan, 0, 1) ? 1 : -1;
}

bool LOGSTATE::RunMove(CFile& j, const LogMovePlan& p, ULONGLONG done, ULONGLONG seq) {
    try {
        if (p.growTo > 0 && file.GetLength() < p.growTo) file.SetLength(p.growTo);
    } catch (...) {
        return false;
    }
    const bool up = p.dst > p.src;
    std::vector<BYTE> entry(static_cast<size_t>(kEntryHead + p.piece));
    BYTE* data = entry.data() + kEntryHead;
    while (done < p.len) {
        const ULONGLONG n = std::min<ULONGLONG>(p.piece, p.len - done);
        // Upwards from the end backwards, downwards from the start: a piece's sources are
        // written over only by the pieces after it.
        const ULONGLONG off = up ? p.len - done - n : done;
        if (ReadBytes(static_cast<LONGLONG>(p.src + off), data, static_cast<int>(n)) != static_cast<int>(n)) return false;
        PutU64(entry.data(), seq);
        PutU64(entry.data() + 8, p.dst + off);
        PutLogU32(entry.data() + 16, static_cast<DWORD>(n));
        PutLogU32(entry.data() + 20, 0);
        PutU64(entry.data() + 24, EntryCheck(entry.data(), static_cast<DWORD>(n)));
        // The piece is safe in the journal before its place in the log is written over.
        if (j.IsOpen() && !j.TryWriteAt(static_cast<ULONGLONG>(EntryOffset(p, seq)), entry.data(), static_cast<size_t>(kEntryHead + n)))
            return false;
        try {
            if (j.IsOpen()) j.FlushData();
        } catch (...) {
            return false;
        }
        if (PutBytes(static_cast<LONGLONG>(p.dst + off), data, static_cast<LONGLONG>(n)) != static_cast<LONGLONG>(n))
            return false;
        FlushData();
        ++seq;
        done += n;
    }
    if (p.fillLen > 0 && !FillBlocks(static_cast<LONGLONG>(p.fillFrom), static_cast<LONGLONG>(p.fillLen))) return false;
    try {
        if (p.cutTo > 0 && file.GetLength() > p.cutTo) file.SetLength(p.cutTo);
    } catch (...) {
        return false;
    }
    if (PutBytes(0, p.header, LOG_HEADER_SIZE) != LOG_HEADER_SIZE) return false;
    FlushData();
    if (!j.IsOpen()) return true;
    // The move is done: the journal is emptied on the disk before it goes, so a removal that
    // does not reach the disk leaves nothing that could be played again over newer blocks.
    const BYTE none[8] = {};
    if (!j.TryWriteAt(0, none, sizeof none)) return false;
    try {
        j.FlushData();
    } catch (...) {
        return false;
    }
    const CString journalName = j.GetFilePath();
    j.Abort();
    try {
        CFile::Remove(journalName);
    } catch (...) {
    }
    return true;
}

bool LOGSTATE::FinishMove(LPCTSTR name) {
    const CString journalName = LogMoveJournalName(name);
    if (GetFileAttributes(journalName) == INVALID_FILE_ATTRIBUTES) return true;
    CFile j;
    if (!j.Open(journalName, CFile::modeReadWrite | CFile::shareDenyWrite)) return false;
    std::vector<BYTE> bytes;
    try {
        bytes.resize(static_cast<size_t>(std::min<ULONGLONG>(j.GetLength(), 1u << 24)));
        bytes.resize(j.ReadAt(0, bytes.data(), static_cast<UINT>(bytes.size())));
    } catch (...) {
        return false;
    }
    LogMovePlan p;
    BYTE h[LOG_HEADER_SIZE];
    ULONGLONG length = 0;
    try {
        length = file.GetLength();
    } catch (...) {
        return false;
    }
    ReadBytes(0, h, LOG_HEADER_SIZE);
    // A journal emptied at the end of its move, torn while it was made, or not of this file: the
    // file is as the move left it or as it was before, and the journal has nothing to give.
    const bool ours = DecodePlan(bytes, p) && IsLogHeader(h) && GetLogU16(h + LOGH_BLOCK_SIZE) == p.blockSize &&
                      (length == p.oldLength || length == std::max(p.growTo, p.cutTo));
    if (!ours) {
        j.Abort();
        try {
            CFile::Remove(journalName);
        } catch (...) {
        }
        return true;
    }
    try {
        if (p.growTo > 0 && length < p.growTo) file.SetLength(p.growTo);
    } catch (...) {
        return false;
    }
    // The newest whole entry is written again; the move goes on after it.
    ULONGLONG best = 0, done = 0;
    const BYTE* bestEntry = nullptr;
    for (ULONGLONG slot = 0; slot < 2; ++slot) {
        const BYTE* e = bytes.data() + EntryOffset(p, slot);
        const ULONGLONG seq = GetU64(e), at = GetU64(e + 8);
        const DWORD n = GetLogU32(e + 16);
        if (seq == 0 || seq % 2 != slot || n == 0 || n > p.piece || GetU64(e + 24) != EntryCheck(e, n)) continue;
        if (at < p.dst || at + n > p.dst + p.len) continue;
        if (seq > best) {
            best = seq;
            bestEntry = e;
        }
    }
    if (bestEntry) {
        const ULONGLONG at = GetU64(bestEntry + 8);
        const DWORD n = GetLogU32(bestEntry + 16);
        if (PutBytes(static_cast<LONGLONG>(at), bestEntry + kEntryHead, n) != static_cast<LONGLONG>(n)) return false;
        FlushData();
        done = p.dst > p.src ? p.dst + p.len - at : at + n - p.dst;
    }
    return RunMove(j, p, done, best + 1);
}

bool LOGSTATE::FinishPendingMove() {
    if (!movePending) return true;
    const CString name = file.GetFilePath();
    if (!FinishMove(name)) return false;
    // The finished log is found again from its blocks.
    FlushFile();
    file.Abort();
    FreeBuffers();
    movePending = false;
    return Open(name);
}

// ======================= the open chunk's rewrite =======================
// A flush lays the open chunk out again over its blocks on the file. Before each write of the
// cache during that rewrite, the bytes the write covers, as the file holds them, go to the chunk
// journal and on the disk, with a check of the bytes about to be written and a mark on the write
// that ends the rewrite. An open that finds a rewrite not ended, or one whose writes did not all
// reach the file, writes the journal's pieces back, the last one first: the chunk is again as it
// was saved. An ended rewrite stays in the journal (no extra wait on the disk) until the next
// one replaces it, or until blocks it covers are written otherwise: it is emptied on the disk
// first.

namespace {

constexpr char kChunkMagic[8] = {'L', 'O', 'G', 'C', 'H', 'N', 'K', '1'};
constexpr int kChunkHead = 32;       // magic, block size, rewrite number, check of these
constexpr int kChunkEntryHead = 32;  // place, length, last-write mark, check of the new bytes, check
constexpr DWORD kLastWrite = 1;

ULONGLONG PieceCheck(ULONGLONG seq, const BYTE* entry, DWORD len) {
    BYTE n[8];
    PutU64(n, seq);
    return Check(entry + kChunkEntryHead, len, Check(entry, 24, Check(n, 8)));
}

}  // namespace

CString LogChunkJournalName(LPCTSTR logName) { return CString(logName) + L"~chunk"; }

bool LOGSTATE::JournalRun() {
    if (writeLen == 0) return true;
    std::vector<BYTE> e(static_cast<size_t>(kChunkEntryHead + writeLen));
    // What the file holds there now: the write below has not begun.
    ReadBytes(writeStart, e.data() + kChunkEntryHead, writeLen);
    const bool first = !rewriteJournalled;
    const ULONGLONG seq = first ? journalSeq + 1 : journalSeq;
    PutU64(e.data(), static_cast<ULONGLONG>(writeStart));
    PutLogU32(e.data() + 8, static_cast<DWORD>(writeLen));
    PutLogU32(e.data() + 12, puttingChunk ? 0 : kLastWrite);
    PutU64(e.data() + 16, Check(writeCache.data(), static_cast<size_t>(writeLen)));
    PutU64(e.data() + 24, PieceCheck(seq, e.data(), static_cast<DWORD>(writeLen)));
    const size_t head = first ? kChunkHead : 0;
    std::vector<BYTE> out(head + e.size(), 0);
    if (first) {
        std::memcpy(out.data(), kChunkMagic, 8);
        PutLogU32(out.data() + 8, blockSize);
        PutU64(out.data() + 16, seq);
        PutU64(out.data() + 24, Check(out.data(), 24));
    }
    std::memcpy(out.data() + head, e.data(), e.size());
    const ULONGLONG at = first ? 0 : journalEnd;
    if (!chunkJournal.IsOpen()) {
        // Made whole in one step, once while the log is open; later rewrites write over it.
        const CString name = LogChunkJournalName(file.GetFilePath());
        if (!ReplaceBoardFile(name, out.data(), out.size())) return false;
        if (!chunkJournal.Open(name, CFile::modeReadWrite | CFile::shareDenyWrite)) return false;
    } else {
        if (!chunkJournal.TryWriteAt(at, out.data(), out.size())) return false;
        try {
            chunkJournal.FlushData();
        } catch (...) {
            return false;
        }
    }
    journalSeq = seq;
    journalEnd = at + out.size();
    rewriteJournalled = true;
    journalLive = true;
    return true;
}

void LOGSTATE::EndRewrite() {
    rewriting = false;
    rewriteJournalled = false;
}

void LOGSTATE::RetireJournal(bool remove) {
    if (rewriting) return;
    EmptyJournal();
    if (remove && chunkJournal.IsOpen()) {
        const CString name = chunkJournal.GetFilePath();
        chunkJournal.Abort();
        try {
            CFile::Remove(name);
        } catch (...) {
        }
    }
}

void LOGSTATE::EmptyJournal() {
    if (journalLive && chunkJournal.IsOpen()) {
        // The rewrite's blocks are on the disk before its journal stops being played.
        FlushData();
        const BYTE none[8] = {};
        chunkJournal.TryWriteAt(0, none, sizeof none);
        try {
            chunkJournal.FlushData();
        } catch (...) {
        }
    }
    journalLive = false;
}

bool LOGSTATE::RestoreRewrite(LPCTSTR name) {
    const CString journalName = LogChunkJournalName(name);
    DropDeadReplaceTemporaries(journalName);
    if (GetFileAttributes(journalName) == INVALID_FILE_ATTRIBUTES) return true;
    std::vector<BYTE> bytes;
    {
        CFile j;
        if (!j.Open(journalName, CFile::modeReadWrite | CFile::shareDenyWrite)) return false;
        try {
            bytes.resize(static_cast<size_t>(std::min<ULONGLONG>(j.GetLength(), 1u << 24)));
            bytes.resize(j.ReadAt(0, bytes.data(), static_cast<UINT>(bytes.size())));
        } catch (...) {
            return false;
        }
    }
    BYTE h[LOG_HEADER_SIZE];
    ReadBytes(0, h, LOG_HEADER_SIZE);
    ULONGLONG length = 0;
    try {
        length = file.GetLength();
    } catch (...) {
        return false;
    }
    // The pieces of the last rewrite written whole, up to the first one torn (its write to the
    // log had not begun).
    std::vector<size_t> pieces;
    bool ended = false;
    const BYTE* b = bytes.data();
    if (bytes.size() >= static_cast<size_t>(kChunkHead) && std::memcmp(b, kChunkMagic, 8) == 0 &&
        GetU64(b + 24) == Check(b, 24) && IsLogHeader(h) && GetLogU16(h + LOGH_BLOCK_SIZE) == GetLogU32(b + 8)) {
        const ULONGLONG seq = GetU64(b + 16);
        for (size_t at = kChunkHead; at + kChunkEntryHead <= bytes.size();) {
            const ULONGLONG place = GetU64(b + at);
            const DWORD n = GetLogU32(b + at + 8);
            if (n == 0 || n > bytes.size() - at - kChunkEntryHead || place < LOG_HEADER_SIZE || place + n > length ||
                GetU64(b + at + 24) != PieceCheck(seq, b + at, n))
                break;
            pieces.push_back(at);
            ended = (GetLogU32(b + at + 12) & kLastWrite) != 0;
            at += kChunkEntryHead + n;
        }
    }
    // An ended rewrite whose writes all reached the file leaves nothing to put back.
    std::vector<BYTE> now;
    for (size_t at : pieces) {
        const DWORD n = GetLogU32(b + at + 8);
        now.resize(n);
        ReadBytes(static_cast<LONGLONG>(GetU64(b + at)), now.data(), static_cast<int>(n));
        if (Check(now.data(), n) != GetU64(b + at + 16)) ended = false;
    }
    if (!pieces.empty() && !ended) {
        // The header says open: the positions are found again from the blocks put back.
        if (GetLogU16(h + LOGH_STATE) != LOG_STATE_OPEN) {
            PutLogU16(h + LOGH_STATE, LOG_STATE_OPEN);
            if (PutBytes(LOGH_STATE, h + LOGH_STATE, 2) != 2) return false;
            FlushData();
        }
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
            const ULONGLONG place = GetU64(b + *it);
            const DWORD n = GetLogU32(b + *it + 8);
            if (PutBytes(static_cast<LONGLONG>(place), b + *it + kChunkEntryHead, n) != static_cast<LONGLONG>(n))
                return false;
        }
        FlushData();
    }
    chunkJournal.Abort();
    if (!chunkJournal.Open(journalName, CFile::modeReadWrite | CFile::shareDenyWrite)) return false;
    rewriting = false;
    journalLive = true;
    RetireJournal(true);
    return true;
}
