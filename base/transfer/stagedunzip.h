// TStagedUnzip: an archive from outside unpacked whole or not at all. Every entry path is checked
// and the entries go into a staging folder beside the target folder; only when the archive's
// central directory was reached and every entry arrived with its CRC-32 matching are the staged
// files moved into the target folder. Otherwise the staging folder is deleted, so that a cut, a
// cancelled or a damaged archive leaves nothing in the target folder that looks whole.
#pragma once
#include "utils_api.h"
#include "base/transfer/yzip.h"

class UTILS_API TStagedUnzip : public YUNZIP {
public:
    // target: an absolute board folder ("\Flash Disk\Zavo"); its staging folder is the same name
    // followed by ".staging", beside it. The unpacker's base folder starts as the target.
    explicit TStagedUnzip(const CString& target);
    // A staging folder not committed is deleted.
    ~TStagedUnzip() override;

    // A fresh, empty staging folder (one a power cut left behind is deleted first); false when it
    // cannot be made.
    bool BeginStaging();
    // TUnzip::UnzipBytes, remembering an error and the end of the entries.
    unsigned long Unpack(const void* data, DWORD length, bool& more, bool& done);
    // The central directory was reached, no entry was refused and no error came up.
    bool Complete() const { return m_bStarted && m_bDone && !m_bFailed; }
    // Moves the staged files into the target folder (replacing files of the same names, creating
    // its folders) and deletes the staging folder. False, with nothing moved, when the archive
    // is not complete; false too when a move failed.
    bool Commit();
    // Deletes the staging folder and what it holds.
    void Discard();
    // Marks the archive failed (a refused entry, a cancelled transfer).
    void Fail() { m_bFailed = true; }

    const CString& GetTargetFolder() const { return m_Target; }
    const CString& GetStagingFolder() const { return m_Staging; }
    // The number of files staged so far.
    int StagedFiles() const { return m_nFiles; }

    // A relative path whose components are all plain names (Path::IsPlainFileName): not empty, no
    // empty, "." or ".." component, no drive (":"), no leading backslash.
    static bool IsPlainRelativePath(const CString& relative);

protected:
    // The staging operations, by the path an entry would have below the target folder: refused
    // (false, and the archive failed) unless the path lies below the target folder and the rest
    // is a plain relative path. The folder form accepts the target folder itself.
    bool StageDirectory(const CString& targetPath);
    bool StageFile(const CString& targetPath, DWORD attributes);

    // By default an entry's path is its name below the base folder, taken below the target.
    bool User_CreateDirectory(const CString& path, SECURITY_ATTRIBUTES* sa) override;
    bool User_CreateFile(const CString& path, DWORD attributes) override;

private:
    // The staged path of a target path below the target folder ("" when refused).
    CString ToStaging(const CString& targetPath, bool folder) const;
    CString BelowBase(const CString& path) const;
    bool MakeFolders(const CString& folder);

    CString m_Target;
    CString m_Staging;
    bool m_bStarted = false;
    bool m_bDone = false;
    bool m_bFailed = false;
    bool m_bCommitted = false;
    int m_nFiles = 0;
};
