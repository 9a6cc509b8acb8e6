// YZIP sends a zip archive through a YMODEM transfer while the archive is being made: the caller
// pushes one entry's data from its own thread, a worker thread compresses it, and every archive
// byte goes straight into the transfer. YUNZIP writes unpacked entries to real folders and files.
#pragma once
#include "utils_api.h"
#include "base/transfer/unzip.h"
#include "base/transfer/zip.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"

class XMODEM;

class UTILS_API YZIP : public TZip {
public:
    // The transfer must already be open for sending.
    explicit YZIP(XMODEM& transfer);
    // Ends the entry, waits for the worker and so completes the archive into the transfer.
    ~YZIP() override;

    // Starts the worker on one entry of this name.
    bool StartDynamic(const CString& name);
    // Hands data for the entry to the worker; false when the transfer is cancelled, the worker
    // has ended, or a wait fails.
    bool WriteDynamic(const void* data, DWORD length);

protected:
    unsigned long User_WriteFile(const void* data, DWORD length) override;
    int User_ReadFile(void* buffer, DWORD capacity, DWORD& count) override;

private:
    static DWORD Worker(LPVOID self);

    XMODEM& m_Transfer;
    CString m_Name;
    platform::UniqueHandle m_hFinished;
    CRITICAL_SECTION m_Lock;
    platform::UniqueHandle m_hData;
    platform::UniqueHandle m_hRoom;
    platform::UniqueHandle m_hThread;
    static constexpr DWORD BufferSize = 1024;
    BYTE* m_pBuffer = nullptr;
    DWORD m_ReadPos = 0;
    DWORD m_Fill = 0;
    bool m_bEnd = false;
};

class UTILS_API YUNZIP : public TUnzip {
public:
    YUNZIP();
    ~YUNZIP() override;

protected:
    // Folders and files are reached without following symbolic links below the station root's
    // trusted part (the base folder, or "\" for a path outside it).
    bool User_CreateDirectory(const CString& path, SECURITY_ATTRIBUTES* sa) override;
    // Creates (or replaces) the file for writing and keeps it as the current output.
    bool User_CreateFile(const CString& path, DWORD attributes) override;
    bool User_WriteFile(const void* data, DWORD length) override;
    bool User_SetFileTime(const FILETIME& creation, const FILETIME& access, const FILETIME& modification) override;
    bool User_CloseFile() override;

private:
    platform::UniqueFd m_File;
};
