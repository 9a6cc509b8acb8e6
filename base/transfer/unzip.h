// TUnzip: unpacks a zip archive that arrives as pieces of any size, without seeing the whole
// archive and without seeking. It reads local headers and entry data in order, checks each file's
// CRC-32, and stops at the first central directory header. Everything it makes goes through five
// output operations of a subclass (YUNZIP writes real files); the paths it hands them are the
// base folder and the entry name joined with "\".
#pragma once
#include <memory>

#include "utils_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

struct SECURITY_ATTRIBUTES;

class UTILS_API TUnzip {
public:
    // Result codes; 0 is success (also at the end of the entries).
    enum : unsigned long {
        UZ_OK = 0,
        UZ_REFUSED = static_cast<unsigned long>(-1),      // create failed, or a name was refused
        UZ_NOSTATE = static_cast<unsigned long>(-102),    // no decompression state
        UZ_SIGNATURE = static_cast<unsigned long>(-103),  // not a header, or a descriptor without signature
        UZ_NOMEMORY = static_cast<unsigned long>(-104),
        UZ_CRC = static_cast<unsigned long>(-105),
        UZ_WRITE = 0x00000400,
        UZ_STATE = 0x00000700,
        UZ_FLATE = 0x05000000,
    };
    static constexpr DWORD BufferSize = 16384;
    static constexpr int MaxPath = 259;

    TUnzip();
    virtual ~TUnzip();
    TUnzip(const TUnzip&) = delete;
    TUnzip& operator=(const TUnzip&) = delete;

    // An absolute folder; "\" is added when missing. A folder too long to hold a name is refused.
    unsigned long SetUnzipBaseDir(const CString& dir);
    const CString& GetUnzipBaseDir() const { return m_BaseDir; }
    // Feeds a piece and runs every step it allows. more: unprocessed bytes remain that can go on
    // without new input (call again with length 0). A call with length 0 while an entry is begun
    // and cannot go on means the input ended inside it: an error (-103). done: the entries are
    // all unpacked; every later call answers 0 at once.
    unsigned long UnzipBytes(const void* data, DWORD length, bool& more, bool& done);

protected:
    virtual bool User_CreateDirectory(const CString& path, SECURITY_ATTRIBUTES* sa) = 0;
    virtual bool User_CreateFile(const CString& path, DWORD attributes) = 0;
    virtual bool User_WriteFile(const void* data, DWORD length) = 0;
    virtual bool User_SetFileTime(const FILETIME& creation, const FILETIME& access, const FILETIME& modification) = 0;
    virtual bool User_CloseFile() = 0;

private:
    struct Inflate;
    unsigned long Step(bool& finished);
    unsigned long ProcessHeader(bool& finished);
    unsigned long ProcessInitFile();
    unsigned long ProcessFileData();
    unsigned long ProcessCloseFile();
    void EnsureDirectory(const CString& relative);
    void Drop(DWORD n);
    void FreeState();

    CString m_BaseDir = L"\\";
    DWORD m_State = 0;
    BYTE m_Buffer[BufferSize] = {};
    DWORD m_Fill = 0;
    CString m_Name;
    DWORD m_Attributes = 0;
    FILETIME m_Access{}, m_Creation{}, m_Modification{};
    DWORD m_Compressed = 0;
    DWORD m_Remaining = 0;
    WORD m_Version = 0, m_Flags = 0, m_Method = 0, m_DosTime = 0, m_DosDate = 0;
    DWORD m_Crc = 0, m_CompressedSize = 0, m_UncompressedSize = 0;
    WORD m_NameLength = 0, m_ExtraLength = 0;
    std::unique_ptr<Inflate> m_pInflate;
    bool m_bDone = false;
    // The current piece has run out: a step that needs more input says so.
    bool m_bStarved = false;
};
