/*
 * Moves a setup file over BXP in both directions, optionally bundled with every .bas program in
 * \Flash Disk\, and reloads an imported setup on a background thread after a delay. For sending,
 * OnSetupReq reads the files into m_Buffer and replies with a TagInfo header carrying the total
 * size; AddNextBlock then emits numbered TagData slices, one per OnAck, until TagEnd and SetupEnd.
 * For receiving, OnTagInfo parses the header into m_nExpected, OnTagData checks block numbers and
 * appends slices, and OnTagEnd writes the result. A whole setup goes through WriteWholeSetup, and
 * an import goes through StartSetupReload. A whole payload is the zero-terminated setup text
 * followed by zero-terminated name/text pairs, closed by an empty name.
 */
#include "mainprogram/core/setuptransfer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/services/paths.h"
#include "base/services/report.h"
#include "base/net/thread.h"
#include "engine/core/engine.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/kernel/sync.h"
#include "setup/setup.h"

namespace {

constexpr const wchar_t* kProgramPattern = L"\\Flash Disk\\*.bas";
constexpr const wchar_t* kProgramDir = L"\\Flash Disk\\";
// Beside each new program until all of them are written.
constexpr const wchar_t* kTempExt = L".receiving";

// The file's bytes are appended to out rather than replacing it, which lets OnSetupReq build one
// buffer from several files. Out changes only on success. A file larger than SETUP_MAX_TRANSFER
// fails before anything is read.
bool ReadWholeFile(const CString& path, std::string& out) {
    CFile file;
    if (!file.Open(path.GetString(), CFile::modeRead)) return false;
    const ULONGLONG size = file.GetLength();
    if (size > static_cast<ULONGLONG>(SETUP_MAX_TRANSFER)) return false;
    std::string bytes(static_cast<size_t>(size), '\0');
    // A zero-length file skips ReadAt and counts as fully read.
    const UINT got = size ? file.ReadAt(0, bytes.data(), static_cast<UINT>(size)) : 0;
    file.Abort();
    if (got != size) return false;
    out += bytes;
    return true;
}

// A name containing a backslash is taken as a full path. Any other name is joined to the setup
// directory or the program directory.
bool HasBackslash(const std::string& name) { return name.find('\\') != std::string::npos; }

// The end of the zero-terminated text at pos; npos when it runs past the end.
size_t TextEnd(const std::string& s, size_t pos) { return pos >= s.size() ? std::string::npos : s.find('\0', pos); }

// A program's name, or a path ending in one, that the disk takes as a file.
bool IsProgramName(const std::string& name) {
    // Only the last path component is checked for being empty, "." or "..", while the character
    // checks cover the whole string. For example, "sub\\run.bas" passes, but "C:run.bas" and
    // "dir\\" fail.
    const size_t slash = name.find_last_of('\\');
    const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    if (file.empty() || file == "." || file == "..") return false;
    for (unsigned char ch : name)
        if (ch < 32 || std::strchr("/:*?\"<>|", ch)) return false;
    return true;
}

}  // namespace

// The outputs are set only if the whole payload parses and nothing follows the closing empty name.
// For example, "S\0a.bas\0X\0\0" (11 bytes) gives the setup "S" and one program a.bas with the
// text "X", leaving pos at 11, which equals the size.
bool ParseSetupPayload(const std::string& payload, std::string& setupText, std::vector<TSetupProgram>& programs) {
    std::vector<TSetupProgram> found;
    // The setup text may be empty, but it must still be terminated.
    size_t end = TextEnd(payload, 0);
    if (end == std::string::npos) return false;
    std::string setup = payload.substr(0, end);
    size_t pos = end + 1;
    for (;;) {
        end = TextEnd(payload, pos);
        if (end == std::string::npos) return false;  // the final empty name is missing
        if (end == pos) {                            // the empty name ends the list
            pos = end + 1;
            break;
        }
        TSetupProgram program;
        program.name = payload.substr(pos, end - pos);
        pos = end + 1;
        end = TextEnd(payload, pos);
        if (end == std::string::npos) {
            // An empty program at the very end has no room for its terminator.
            return false;
        }
        program.text = payload.substr(pos, end - pos);
        pos = end + 1;
        found.push_back(std::move(program));
    }
    // Any bytes after the empty name make the payload invalid.
    if (pos != payload.size()) return false;
    setupText = std::move(setup);
    programs = std::move(found);
    return true;
}

// The tag takes at most 9 bytes, so a zero always follows it within the first 10. The size is
// split into five little-endian 16-bit parts of at most 65535 each. For example, 70000 puts 65535
// at offset 10, 4465 at offset 18, and zero elsewhere.
std::string BuildSetupHeader(const char* tag, int size) {
    std::string header(SETUP_HEADER_SIZE, '\0');
    std::memcpy(header.data(), tag, std::min<size_t>(std::strlen(tag), 9));
    // Filled in the order part 1, 2, 3, 4, 5; part 2 sits last in the header.
    static const int offsets[5] = {10, 18, 12, 14, 16};
    for (int offset : offsets) {
        const int part = std::min(size, 65535);
        size -= part;
        header[static_cast<size_t>(offset)] = static_cast<char>(part & 0xFF);
        header[static_cast<size_t>(offset) + 1] = static_cast<char>(part >> 8);
    }
    return header;
}

bool ParseSetupHeader(const char* data, int len, std::string& tag, int& size) {
    if (!data || len < SETUP_HEADER_SIZE) return false;
    // The tag is the bytes before the first zero in the first 10 bytes, or all 10 bytes if none is
    // zero.
    const char* zero = static_cast<const char*>(std::memchr(data, 0, 10));
    tag.assign(data, zero ? static_cast<size_t>(zero - data) : 10);
    size = 0;
    // Every byte pair from offset 10 to the end of the header is added up. The order in which
    // BuildSetupHeader fills the parts therefore does not affect the result.
    for (int offset = 10; offset < SETUP_HEADER_SIZE; offset += 2)
        size += static_cast<unsigned char>(data[offset]) | (static_cast<unsigned char>(data[offset + 1]) << 8);
    return true;
}

// m_bWhole, m_nExpected and m_strLastImport are left as they are; the callers set them after
// Reset.
void TSetupTransfer::Reset() {
    m_Buffer.clear();
    m_nCount = 0;
    m_nBlock = 0;
    m_Name.clear();
    m_bSending = false;
    m_bNamed = false;
}

// ---- sending ----

TSetupTransfer::EResult TSetupTransfer::OnSetupReq(TBXPData& reply, const char* data, int len, int packetSize) {
    // A new request also abandons any send in progress, because Reset clears m_bSending.
    Reset();
    CString path;
    std::string nameField;
    // A missing or empty name asks for the whole setup with its programs. Otherwise the request
    // names a single file.
    if (len <= 0 || !data || data[0] == '\0') {
        m_bWhole = true;
        path = TSetup::GetFilePath();
    } else {
        m_bWhole = false;
        const char* zero = static_cast<const char*>(std::memchr(data, 0, static_cast<size_t>(len)));
        nameField.assign(data, zero ? static_cast<size_t>(zero - data) : static_cast<size_t>(len));
        const CString name(nameField.c_str());
        path = HasBackslash(nameField) ? name : TSetup::GetFileDir() + name;
    }
    bool ok = ReadWholeFile(path, m_Buffer);
    // Only a whole request adds the program list, in the layout that ParseSetupPayload reads back.
    if (ok && m_bWhole) {
        m_Buffer.push_back('\0');
        TStringArray names, paths;
        Path::GetFileDirList(kProgramPattern, names, paths);
        // The first program that cannot be read stops the loop and fails the whole request.
        for (size_t i = 0; ok && i < names.size(); ++i) {
            m_Buffer += names[i].ToAnsi();
            m_Buffer.push_back('\0');
            ok = ReadWholeFile(paths[i], m_Buffer);
            m_Buffer.push_back('\0');
        }
        m_Buffer.push_back('\0');
    }
    // The announced size counts the buffer plus the name field and its zero, the same amount
    // OnTagData subtracts on receipt. A failed read or an oversize buffer is answered with a Nak
    // for SetupReq, and the warning is given only in the oversize case.
    if (!ok || m_Buffer.size() + nameField.size() + 1 > static_cast<size_t>(SETUP_MAX_TRANSFER)) {
        if (ok) Report.Warning(L"Setup file %s may be too big for BXP SetupReq", path.GetString());
        m_Buffer.clear();
        reply.Write(TProtoOpcode::Nak);
        reply.Write(static_cast<unsigned char>(TProtoOpcode::SetupReq));
        return eEnded;
    }
    m_bSending = true;
    m_Name = nameField;
    const int size = static_cast<int>(m_Buffer.size() + nameField.size() + 1);
    reply.Write(TProtoOpcode::TagInfo);
    const std::string header = BuildSetupHeader(m_bWhole ? SETUP_TAG_ALL : SETUP_TAG_FILE, size);
    reply.Write(header.data(), SETUP_HEADER_SIZE);
    m_nBlock = 0;
    m_nCount = 0;
    // The first block carries the name. A buffer that fits in this one reply finishes the transfer
    // at once, so eEnded is returned.
    AddNextBlock(reply, true, packetSize);
    if (!Sending()) return eEnded;
    return eReplied;
}

void TSetupTransfer::AddNextBlock(TBXPData& reply, bool first, int packetSize) {
    // Blocks are numbered from 1 because m_nBlock is zeroed before the first call. The receiver
    // counts the same way in OnTagData.
    ++m_nBlock;
    reply.Write(TProtoOpcode::TagData);
    reply.Write(m_nBlock);
    if (first) reply.Write(m_Name.c_str());
    const int rest = static_cast<int>(m_Buffer.size()) - m_nCount;
    // At least one byte, so that every transfer ends.
    const int room = packetSize - BXPSafetyMargin - reply.Get().GetLength() - 20;
    // For example, with packetSize 1000, a margin of 50 and 100 bytes already in the reply, room
    // is 830, so a remaining 2000 bytes go out as 830. An empty buffer writes no data and ends on
    // the first block.
    const int slice = std::max(1, std::min(rest, room));
    if (rest > 0) reply.Write(m_Buffer.data() + m_nCount, std::min(slice, rest));
    m_nCount += std::min(slice, rest);
    // On the last slice, TagEnd and SetupEnd go into the same reply and the sending state is
    // cleared.
    if (m_nCount >= static_cast<int>(m_Buffer.size())) {
        reply.Write(TProtoOpcode::TagEnd);
        reply.Write(TProtoOpcode::SetupEnd);
        m_Buffer.clear();
        m_nCount = 0;
        m_bSending = false;
    }
}

TSetupTransfer::EResult TSetupTransfer::OnAck(TBXPData& reply, int packetSize) {
    // eNone means the Ack did not belong to a send of this object.
    if (!Sending()) return eNone;
    AddNextBlock(reply, false, packetSize);
    return Sending() ? eReplied : eEnded;
}

// ---- receiving ----

TSetupTransfer::EResult TSetupTransfer::OnTagInfo(TBXPData& reply, const char* data, int len) {
    std::string tag;
    int size = 0;
    const bool parsed = ParseSetupHeader(data, len, tag, size);
    // A bad header is answered with a Nak. Reset is called only after this check, so a bad header
    // leaves any transfer in progress untouched.
    if (!parsed || (tag != SETUP_TAG_ALL && tag != SETUP_TAG_FILE)) {
        Report.Error(L"Illegal Setup received, version %s", CString(tag.c_str()).GetString());
        reply.Write(TProtoOpcode::Nak);
        reply.Write(static_cast<unsigned char>(TProtoOpcode::TagInfo));
        return eReplied;
    }
    Reset();
    m_bWhole = tag == SETUP_TAG_ALL;
    m_nExpected = size;
    // The reply is cleared and encapsulated again, which is why eReplaced is returned rather than
    // eReplied.
    reply.Clear();
    reply.StartEncapsulate();
    reply.Write(TProtoOpcode::Ack);
    reply.Write(static_cast<unsigned char>(TProtoOpcode::TagInfo));
    return eReplaced;
}

TSetupTransfer::EResult TSetupTransfer::OnTagData(TBXPData& reply, const char* data, int len) {
    // fail also clears m_nExpected, so a later TagData cannot continue the broken transfer.
    auto fail = [&](const wchar_t* why) {
        if (why) Report.Error(why);
        Reset();
        m_nExpected = 0;
        reply.Write(TProtoOpcode::Nak);
        reply.Write(static_cast<unsigned char>(TProtoOpcode::TagInfo));
        return eEnded;
    };
    // Data arriving during a send, or an empty packet, fails with no report.
    if (m_bSending || len < 1 || !data) return fail(nullptr);
    ++m_nBlock;
    const unsigned char number = static_cast<unsigned char>(data[0]);
    const char* slice = data + 1;
    int sliceLen = len - 1;
    // m_nBlock is advanced before the comparison, so the first TagData after OnTagInfo must carry
    // 1.
    if (number != m_nBlock) return fail(L"Setup receive failed, bad block number.");
    // Only the first block holds the zero-terminated name field ahead of its data.
    if (!m_bNamed) {
        m_bNamed = true;
        const char* zero = static_cast<const char*>(std::memchr(slice, 0, static_cast<size_t>(sliceLen)));
        if (!zero) return fail(L"Setup receive failed, bad name field.");
        const int nameLen = static_cast<int>(zero - slice);
        // The name field counts in the transfer size: a smaller size cannot be right.
        if (nameLen + 1 > m_nExpected) return fail(L"Setup receive failed, bad transfer size.");
        m_Name.assign(slice, static_cast<size_t>(nameLen));
        m_nExpected -= nameLen + 1;
        slice += nameLen + 1;
        sliceLen -= nameLen + 1;
        // A non-empty name turns off whole mode, even if the tag announced a whole setup.
        if (!m_Name.empty()) m_bWhole = false;
        const CString shown = m_Name.empty() ? TSetup::GetFileName() : CString(m_Name.c_str());
        // An empty name is replaced by the setup file name. That name has no backslash, so
        // OnTagEnd targets TSetup::GetFilePath.
        if (m_Name.empty()) m_Name = shown.ToAnsi();
        Report.BXP(L"Setup is being received %s", shown.GetString());
    }
    // The data must not exceed what remains of the announced size. The sender's name field has
    // already been taken out of m_nExpected.
    if (sliceLen > m_nExpected - m_nCount) return fail(L"Setup receive failed, more data than announced.");
    m_Buffer.append(slice, static_cast<size_t>(sliceLen));
    m_nCount += sliceLen;
    reply.Clear();
    reply.StartEncapsulate();
    reply.Write(TProtoOpcode::Ack);
    reply.Write(static_cast<unsigned char>(TProtoOpcode::TagInfo));
    return eReplaced;
}

bool TSetupTransfer::WriteWholeSetup(const CString& target) {
    std::string setupText;
    std::vector<TSetupProgram> programs;
    if (!ParseSetupPayload(m_Buffer, setupText, programs) ||
        !std::all_of(programs.begin(), programs.end(), [](const TSetupProgram& p) { return IsProgramName(p.name); })) {
        Report.Error(L"Error processing setup file %s during BXP SendSetup", target.GetString());
        return false;
    }
    // Every program goes beside its place first; the old programs stay until all are in place.
    std::vector<CString> finals, temps;
    bool ok = true;
    for (const TSetupProgram& program : programs) {
        const CString name(program.name.c_str());
        // A name starting with a backslash is used as a full path. Any other name is placed in
        // \Flash Disk\.
        const CString path = name.GetAt(0) == L'\\' ? name : CString(kProgramDir) + name;
        const CString temp = path + kTempExt;
        if (!ReplaceBoardFile(temp.GetString(), program.text.data(), program.text.size())) {
            ok = false;
            break;
        }
        // A program named twice: the later text is the one written.
        const bool again = std::any_of(finals.begin(), finals.end(),
                                       [&](const CString& f) { return f.CompareNoCase(path) == 0; });
        if (again) {
            // Its temporary file may differ in case only: the later one replaced it.
            for (size_t i = 0; i < finals.size(); ++i)
                if (finals[i].CompareNoCase(path) == 0 && temps[i] != temp) {
                    DeleteFile(temps[i].GetString());
                    temps[i] = temp;
                    finals[i] = path;
                }
            continue;
        }
        finals.push_back(path);
        temps.push_back(temp);
    }
    // The setup text is written straight to the target, and only after every temporary program
    // file is in place.
    if (ok) ok = ReplaceBoardFile(target.GetString(), setupText.data(), setupText.size()) != FALSE;
    if (!ok) {
        // On failure the temporary files are removed and the old programs are left untouched.
        for (const CString& temp : temps) DeleteFile(temp.GetString());
        Report.Error(L"Error processing setup file %s during BXP SendSetup", target.GetString());
        return false;
    }
    // After the first failed rename, the remaining temporary files are deleted instead of renamed.
    // Programs already renamed stay in place, but the target is deleted.
    for (size_t i = 0; i < finals.size(); ++i) {
        if (ok && ReplaceBoardFileWith(temps[i].GetString(), finals[i].GetString())) continue;
        DeleteFile(temps[i].GetString());
        ok = false;
    }
    if (!ok) {
        DeleteFile(target.GetString());
        Report.Error(L"Error processing setup file %s during BXP SendSetup", target.GetString());
        return false;
    }
    TStringArray names, paths;
    Path::GetFileDirList(kProgramPattern, names, paths);
    // Old .bas files that match none of the new paths, compared case-insensitively, are removed.
    for (const CString& old : paths) {
        const bool kept = std::any_of(finals.begin(), finals.end(),
                                      [&](const CString& f) { return f.CompareNoCase(old) == 0; });
        if (!kept) DeleteFile(old.GetString());
    }
    return ok;
}

TSetupTransfer::EResult TSetupTransfer::OnTagEnd(TBXPData& reply) {
    reply.Clear();
    reply.StartEncapsulate();
    const CString name(m_Name.c_str());
    CString target = HasBackslash(m_Name) ? name : TSetup::GetFilePath();
    // A whole setup, or a file named as the live setup path, is written to that path plus
    // ".import" and reloaded later instead of overwriting the live setup.
    const bool import = m_bWhole || target.CompareNoCase(TSetup::GetFilePath()) == 0;
    if (import) target = TSetup::GetFilePath() + L".import";
    // The transfer counts as complete only when no send is running, data arrived, and the count
    // reached the announced size.
    bool ok = !m_bSending && !m_Buffer.empty() && m_nCount >= m_nExpected;
    if (ok) {
        if (m_bWhole)
            ok = WriteWholeSetup(target);
        else
            ok = ReplaceBoardFile(target.GetString(), m_Buffer.data(), m_Buffer.size()) != FALSE;
    }
    // The buffer is cleared whether the write succeeded or not.
    m_Buffer.clear();
    m_nCount = 0;
    if (!ok) {
        reply.Write(TProtoOpcode::Nak);
        reply.Write(static_cast<unsigned char>(TProtoOpcode::TagInfo));
        return eEndedReplaced;
    }
    if (import) {
        // m_strLastImport records the import file handed to the reload.
        m_strLastImport = target;
        StartSetupReload(target);
    }
    reply.Write(TProtoOpcode::Ack);
    reply.Write(static_cast<unsigned char>(TProtoOpcode::TagInfo));
    return eReplaced;
}

TSetupTransfer::EResult TSetupTransfer::OnSetupEnd(TBXPData& reply) {
    // SetupEnd is acknowledged and the exchange ends, whatever state the transfer is in.
    reply.Write(TProtoOpcode::Ack);
    reply.Write(static_cast<unsigned char>(TProtoOpcode::SetupEnd));
    return eEnded;
}

// ---- the reload ----

namespace {

class TSetupReloadThread : public TThread {
public:
    explicit TSetupReloadThread(const CString& path) : m_strPath(path) {}
    // Destroying the thread object stops the thread first.
    ~TSetupReloadThread() override { Stop(); }

protected:
    void ThreadLoop() override {
        Report.Status(L"Setup download complete. Reloading setup in 10 seconds.");
        // A stop during the delay skips the import and leaves the import file on disk.
        if (WaitForSingleObject(m_hStopEvent, SETUP_RELOAD_DELAY_MS) == WAIT_OBJECT_0) return;
        Report.Status(L"Turning recording OFF and loading new setup.");
        if (Engine.IsRunning()) Engine.Stop(false);
        if (Setup.Import(m_strPath))
            Report.Status(L"New setup has been loaded.");
        else
            Report.Status(L"Failed to load new setup");
        // The import file is deleted whether Setup.Import succeeded or failed.
        DeleteFile(m_strPath.GetString());
    }

private:
    CString m_strPath;
};

std::mutex g_reloadLock;
std::vector<std::unique_ptr<TSetupReloadThread>> g_reloads;

}  // namespace

void StartSetupReload(const CString& path) {
    std::lock_guard<std::mutex> g(g_reloadLock);
    // Finished threads are pruned on each start. Several reloads can still be waiting at once,
    // each with its own path.
    std::erase_if(g_reloads, [](const std::unique_ptr<TSetupReloadThread>& t) { return t->IsDone(); });
    g_reloads.push_back(std::make_unique<TSetupReloadThread>(path));
    g_reloads.back()->Run();
}

void StopSetupReloads() {
    std::vector<std::unique_ptr<TSetupReloadThread>> reloads;
    {
        std::lock_guard<std::mutex> g(g_reloadLock);
        // The list is swapped out under the mutex and stopped outside it, so the mutex is not held
        // while threads stop. Their destructors call Stop again when reloads goes out of scope.
        reloads.swap(g_reloads);
    }
    for (auto& t : reloads) t->Stop();
}
