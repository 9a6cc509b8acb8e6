/*
 * Streams data between a caller's thread and a worker thread so it can be packed and sent through
 * an XMODEM transfer (YZIP), and writes unpacked entries below a base folder (YUNZIP). The caller
 * feeds bytes with WriteDynamic into one shared buffer guarded by m_Lock. The worker, started by
 * StartDynamic, drains that buffer through User_ReadFile and hands its output to WriteXmodem
 * through User_WriteFile. Three manual-reset events pace the two sides: room (buffer free), data
 * (buffer ready) and finished (worker done). YUNZIP opens each target's parent folder with
 * OpenParent, which never follows a symbolic link, then creates, writes, stamps and syncs the
 * file.
 */
#include "base/transfer/yzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/transfer/xmodem.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"

// ---- YZIP ----

YZIP::YZIP(XMODEM& transfer) : m_Transfer(transfer) { InitializeCriticalSection(&m_Lock); }

// Setting m_bEnd and data under the lock wakes a worker blocked in User_ReadFile so it can take
// the last partial buffer and finish; only then are the thread and buffer released.
YZIP::~YZIP() {
    // The worker ends before its events and buffer go.
    if (m_hThread) {
        EnterCriticalSection(&m_Lock);
        m_bEnd = true;
        SetEvent(m_hData.get());
        LeaveCriticalSection(&m_Lock);
        WaitForSingleObject(m_hFinished.get(), INFINITE);
        WaitForSingleObject(m_hThread.get(), INFINITE);
        m_hThread.reset();
    }
    delete[] m_pBuffer;
    DeleteCriticalSection(&m_Lock);
}

// Room starts signalled and data unsignalled, so the first WriteDynamic fills at once while the
// worker waits; the buffer is allocated once and reused. Returns false if a thread handle is
// already held.
bool YZIP::StartDynamic(const CString& name) {
    if (m_hThread) return false;
    m_Name = name;
    m_hFinished.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    m_hData.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    m_hRoom.reset(CreateEvent(nullptr, TRUE, TRUE, nullptr));
    if (!m_pBuffer) m_pBuffer = new BYTE[BufferSize];
    m_ReadPos = m_Fill = 0;
    m_bEnd = false;
    m_hThread.reset(StartWorkerThread(&YZIP::Worker, this));
    return static_cast<bool>(m_hThread);
}

DWORD YZIP::Worker(LPVOID self) {
    auto* z = static_cast<YZIP*>(self);
    z->Add(z->m_Name, static_cast<CFile*>(nullptr));
    z->Close();
    SetEvent(z->m_hFinished.get());
    return 0;
}

bool YZIP::WriteDynamic(const void* data, DWORD length) {
    if (m_Transfer.GetCancel()) return false;
    if (length == 0) return true;
    if (!m_hThread) return false;
    const BYTE* p = static_cast<const BYTE*>(data);
    while (length) {
        // A worker that has ended takes nothing more.
        const HANDLE waits[2] = {m_hFinished.get(), m_hRoom.get()};
        // Index 0 means the worker has finished, so nothing more is taken; only index 1 (room)
        // lets the copy go ahead.
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0 + 1) return false;
        EnterCriticalSection(&m_Lock);
        const DWORD n = std::min(length, BufferSize - m_Fill);
        std::memcpy(m_pBuffer + m_Fill, p, n);
        m_Fill += n;
        p += n;
        length -= n;
        // Data is signalled only for a full buffer; a partial one is read only after the
        // destructor sets the end flag.
        if (m_Fill == BufferSize) {
            ResetEvent(m_hRoom.get());
            SetEvent(m_hData.get());
        }
        LeaveCriticalSection(&m_Lock);
    }
    return true;
}

// Returns 1 with count bytes, or 0 once nothing is left after the end flag or the wait fails.
// Example: with 250 bytes buffered and capacity 100, calls yield 100, 100 and 50; the third
// empties the buffer, resets the indices and signals room.
int YZIP::User_ReadFile(void* buffer, DWORD capacity, DWORD& count) {
    count = 0;
    EnterCriticalSection(&m_Lock);
    bool empty = m_Fill == 0;
    const bool end = m_bEnd;
    LeaveCriticalSection(&m_Lock);
    if (empty && !end) {
        if (WaitForSingleObject(m_hData.get(), INFINITE) != WAIT_OBJECT_0) return 0;
    }
    EnterCriticalSection(&m_Lock);
    empty = m_ReadPos >= m_Fill;
    if (!empty) {
        count = std::min(capacity, m_Fill - m_ReadPos);
        std::memcpy(buffer, m_pBuffer + m_ReadPos, count);
        m_ReadPos += count;
        if (m_ReadPos >= m_Fill) {
            m_ReadPos = m_Fill = 0;
            // After the end flag, data stays set, so later calls find the buffer empty and return
            // 0 at once instead of blocking.
            if (!m_bEnd) ResetEvent(m_hData.get());
            SetEvent(m_hRoom.get());
        }
    }
    LeaveCriticalSection(&m_Lock);
    return empty ? 0 : 1;
}

// Output goes out as XMODEM blocks; 0 tells the caller the transfer was cancelled.
unsigned long YZIP::User_WriteFile(const void* data, DWORD length) {
    if (m_Transfer.GetCancel()) return 0;
    m_Transfer.WriteXmodem(data, length);
    return m_Transfer.GetCancel() ? 0 : 1;
}

// ---- YUNZIP ----

namespace {

using Fd = platform::UniqueFd;

// Opens the folder that holds the path's last component, walking from the trusted folder (the
// base folder when the path lies below it, else "\") without following any symbolic link on the
// way; leaf gets the last component's name as found on disk (or as given when new).
int OpenParent(const CString& base, const CString& path, std::string& leaf) {
    BoardPath resolved;
    if (!ResolveBoardPath(path, resolved) || resolved.isRoot || resolved.names.empty()) return -1;
    CString start = L"\\";
    if (base.GetLength() <= path.GetLength() && EqualNoCase(base.str(), path.Left(base.GetLength()).str())) start = base;
    // Example: base "\files" gives one trusted component; for "\files\a\b.txt" the walk opens "a"
    // below the mapped "\files" folder and leaf becomes "b.txt".
    const size_t trusted = SplitBoardPath(start.str()).size();
    // The path must lie strictly below the start folder; the start folder itself has no parent to
    // open.
    if (trusted >= resolved.names.size()) return -1;
    std::string host;
    if (!MapBoardPath(start, host)) return -1;
    Fd dir(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return -1;
    for (size_t i = trusted; i + 1 < resolved.names.size(); ++i) {
        const std::string name = BoardNameToHost(resolved.names[i]);
        dir.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0) return -1;
    }
    leaf = BoardNameToHost(resolved.names.back());
    return dir.release();
}

}  // namespace

YUNZIP::YUNZIP() = default;

YUNZIP::~YUNZIP() = default;

bool YUNZIP::User_CreateDirectory(const CString& path, SECURITY_ATTRIBUTES*) {
    std::string leaf;
    Fd dir(OpenParent(GetUnzipBaseDir(), path, leaf));
    if (dir.get() < 0) return false;
    return ::mkdirat(dir.get(), leaf.c_str(), 0755) == 0;
}

bool YUNZIP::User_CreateFile(const CString& path, DWORD attributes) {
    m_File.reset();
    std::string leaf;
    Fd dir(OpenParent(GetUnzipBaseDir(), path, leaf));
    if (dir.get() < 0) return false;
    const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
    // A read-only file that exists is replaced as the board replaces it.
    m_File.reset(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    // On EACCES the existing entry is unlinked and the open is tried once more.
    if (!m_File && errno == EACCES && ::unlinkat(dir.get(), leaf.c_str(), 0) == 0)
        m_File.reset(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    return static_cast<bool>(m_File);
}

bool YUNZIP::User_WriteFile(const void* data, DWORD length) {
    return m_File && BoardWriteAll(m_File.get(), data, length);
}

bool YUNZIP::User_SetFileTime(const FILETIME& creation, const FILETIME& access, const FILETIME& modification) {
    return m_File && SetFileTimesFd(m_File.get(), &creation, &access, &modification);
}

bool YUNZIP::User_CloseFile() {
    if (!m_File) return false;
    // An unpacked file is on the disk when its entry is done: an upgrade survives a power cut.
    const bool synced = ::fsync(m_File.get()) == 0;
    // Close runs even when fsync failed; either failure gives false.
    return m_File.Close() && synced;
}
