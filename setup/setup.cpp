/*
 * Keeps the station's settings in one XML file on the flash disk, built from sections that
 * registered handlers read and write by tag. At start-up OnAppInit repairs the file from its .new
 * or .bak copy if needed, runs every handler's defaults, loads the file and starts a thread that
 * turns bursts of SaveAsync requests into single saves. Save writes a .new file, checks it, moves
 * the current file to .bak and puts the new one in its place, so an interruption at any step
 * leaves a file RestoreFile can recover. A reader-writer lock guards the settings: loading and
 * importing take it for writing, exporting and saving for reading.
 */
#include "setup/setup.h"

#include "base/services/report.h"
#include "platform/files/atomicfile.h"
#include "platform/kernel/clock.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "base/services/boardapi.h"
#include "base/services/paths.h"
#include "setup/station.h"
#include "setup/xmlsetup.h"

namespace {

constexpr DWORD kSaveDelay = 5000;      // a save follows the last request after this
constexpr DWORD kSaveMaxDelay = 30000;  // requests that keep coming delay it no longer than this
constexpr DWORD kStopTimeout = 10000;

const wchar_t kRootTag[] = L"SetupFile";
// ValidateFile compares the file's first and last bytes with these exact texts, so a file lacking
// the final CR LF is rejected.
const char kHead[] = "<SetupFile>";
const char kTail[] = "</SetupFile>\r\n";

bool Exists(const CString& path) { return Path::FileExists(path); }

#if ZAVO_TEST_HOOKS
void (*g_pfnTestStep)(int) = nullptr;
#endif

}  // namespace

// ---- TSetupHandler ----

TSetupHandler::TSetupHandler(TSetupInitFunc init, TSetupReadFunc read, TSetupWriteFunc write, const CString& tag,
                             TSetupAfterReadFunc afterRead, TSetupBeforeWriteFunc beforeWrite)
    : m_strTag(tag),
      m_pfnInit(init),
      m_pfnRead(read),
      m_pfnWrite(write),
      m_pfnAfterRead(afterRead),
      m_pfnBeforeWrite(beforeWrite) {}

TSetupHandler::~TSetupHandler() = default;

// ---- names ----

CString TSetup::GetFileName() { return API_GetApp() + GetFileDotExt(); }
CString TSetup::GetFileExt() { return L"ett"; }
CString TSetup::GetFileDotExt() { return L".ett"; }
CString TSetup::GetFileWildExt() { return L"*.ett"; }
CString TSetup::GetFileDir() { return L"\\flash disk\\"; }
// The .bak and .new copies add a second extension to this path, so all three sit in the same
// folder.
CString TSetup::GetFilePath() { return GetFileDir() + GetFileName(); }
CString TSetup::GetFilePathBak() { return GetFilePath() + L".bak"; }
CString TSetup::GetFilePathNew() { return GetFilePath() + L".new"; }

CString TSetup::GetStationSetupName() { return Station.GetStationName() + GetFileDotExt(); }

// ---- life ----

TSetup::TSetup()
    : m_hSaveEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_hStopEvent(CreateEvent(nullptr, TRUE, TRUE, nullptr)) {}

TSetup::~TSetup() {
    // A thread still running would outlive the object it works on.
    Stop();
    // Handlers OnAppExit did not release (a setup that never ran) go with the object.
    for (TSetupHandler* h : m_Handlers) delete h;
}

void TSetup::AddHandler(TSetupInitFunc init, TSetupReadFunc read, TSetupWriteFunc write, const CString& tag,
                        TSetupAfterReadFunc afterRead, TSetupBeforeWriteFunc beforeWrite) {
    // Handlers keep their registration order, which is the order their defaults run, their
    // sections are written and their after-read calls run; each is owned here until OnAppExit or
    // the destructor deletes it.
    m_Handlers.push_back(new TSetupHandler(init, read, write, tag, afterRead, beforeWrite));
}

void TSetup::AddHandler(TSetupInitFunc init, TSetupReadFunc read, TSetupWriteFunc write, const CString& tag) {
    AddHandler(init, read, write, tag, nullptr, nullptr);
}

bool TSetup::OnAppInit() {
    // The file is repaired before anything reads it, so Load below sees the restored copy.
    RestoreFile();
    // The defaults and the file under one hold, as an import does: a reader of the settings (a
    // manager's background restart started by its init) sees the loaded setup, never the
    // defaults in between.
    LockWrite(INFINITE);
    Init();
    TestStep(stepDefaultsSet);
    Load();
    UnlockWrite();
    if (!Start()) {
        Report.Warning(L"Failed starting setup thread");
        return false;
    }
    return true;
}

// Stop lets a pending save run first, and that save calls every handler's write, so the handlers
// are deleted only afterwards.
void TSetup::OnAppExit() {
    if (!Stop()) Report.Warning(L"Failed stopping setup thread");
    for (TSetupHandler* h : m_Handlers) delete h;
    m_Handlers.clear();
}

void TSetup::RestoreFile() {
    const CString file = GetFilePath();
    if (ValidateFile(file)) return;
    // damaged records whether an invalid file exists; if so, an invalid .new is passed over
    // without a warning.
    const bool damaged = Exists(file);
    const CString newFile = GetFilePathNew();
    const CString bakFile = GetFilePathBak();

    if (Exists(newFile)) {
        if (ValidateFile(newFile)) {
            // If the replacement fails, the .bak copy is still tried below.
            if (ReplaceBoardFileWith(newFile, file)) {
                Report.Warning(L"Setup restored from .new");
                return;
            }
            Report.Warning(L"Failed restoring setup from .new");
        } else if (!damaged) {
            Report.Warning(L"Setup restore failed due to invalid .new");
        }
    }
    // Neither the file nor a new one: the backup holds the setup saved before them.
    if (ValidateFile(bakFile)) {
        if (ReplaceBoardFileWith(bakFile, file))
            Report.Warning(L"Setup restored from .bak");
        else
            Report.Warning(L"Failed restoring setup from .bak");
    }
}

// Takes the write lock around the defaults; InitSetup is the unlocked form that Import calls while
// it already holds the lock.
bool TSetup::Init() {
    LockWrite(INFINITE);
    const bool result = InitSetup();
    UnlockWrite();
    return result;
}

bool TSetup::InitSetup() {
    bool result = true;
    for (TSetupHandler* h : m_Handlers)
        if (h->m_pfnInit && !h->m_pfnInit()) result = false;
    return result;
}

bool TSetup::Load() {
    LockWrite(INFINITE);
    bool result = false;
    CXMLSetup xml;
    if (xml.OpenRead(GetFilePath()) == 1) {
        result = ReadSetup(xml);
        xml.Close();
    }
    UnlockWrite();
    return result;
}

// ---- reading and writing ----

bool TSetup::ReadSetup(CXMLSetup& xml) {
    CXMLToken token;
    if (xml.ReadNextToken(token) != kRootTag) {
        Report.Warning(L"Invalid setup file. Missing root node.");
        return false;
    }
    bool result = true;
    xml.ReadNextToken(token);
    // Each pass handles one child of the root, matched to a handler by tag without regard to case,
    // until the root's end tag.
    while (token.GetKind() != CXMLToken::tokEndTag) {
        TSetupHandler* handler = nullptr;
        for (TSetupHandler* h : m_Handlers) {
            if (EqualNoCase(h->m_strTag.str(), token.m_strText.str())) {
                handler = h;
                break;
            }
        }
        if (handler) {
            Report.Debug(L"Reading %s setup", handler->m_strTag);
            if (handler->m_pfnRead && !handler->m_pfnRead(xml)) result = false;
            if (!handler->m_pfnRead) xml.SkipToNextStart();
        } else if (token.m_strText == L"Setup") {
            // The Setup element's attributes arrive as name and value tokens; Version is consumed
            // silently, and any other attribute is logged and dropped.
            xml.ReadNextToken(token);
            while (token.GetKind() == CXMLToken::tokAttrName) {
                const CString name = token.m_strText;
                xml.ReadNextToken(token);
                if (name != L"Version") Report.Debug(L"Discarding Setup token: %s.", name);
                xml.ReadNextToken(token);
            }
        } else {
            Report.Debug(L"Skipping section %s", token.m_strText);
            // An unknown section is skipped by counting nesting: each start tag adds a level and
            // each token whose kind has the end-tag bit removes one, until the section's own end.
            int depth = 1;
            while (depth > 0) {
                xml.ReadNextToken(token);
                if (token.GetKind() == CXMLToken::tokStartTag)
                    ++depth;
                else if (token.GetKind() & CXMLToken::tokEndTag)
                    --depth;
            }
        }
        xml.ReadNextToken(token);
    }
    // After-read callbacks run for every handler once the whole file is read, even when a section
    // failed.
    for (TSetupHandler* h : m_Handlers)
        if (h->m_pfnAfterRead) h->m_pfnAfterRead();
    return result;
}

bool TSetup::WriteSetup(CXMLSetup& xml) {
    for (TSetupHandler* h : m_Handlers)
        if (h->m_pfnBeforeWrite) h->m_pfnBeforeWrite();
    xml.WriteStartTag(L"<SetupFile>");
    xml.WriteStartTag(L"<Setup");
    xml.WriteText(L"Version = \"" + GetStationVersion() + L"\"");
    xml.WriteEndTag(L"/>");
    bool result = true;
    // Every handler writes even after one fails, so the file stays complete; the result is false
    // if any failed.
    for (TSetupHandler* h : m_Handlers)
        if (h->m_pfnWrite && !h->m_pfnWrite(xml)) result = false;
    xml.WriteEndTag(L"</SetupFile>");
    return result;
}

// Accepts only a root start tag whose children are all start tags, each skipped to the next start,
// followed by the root's end tag. Import uses it to reject a file before any setting changes.
bool TSetup::CheckStructure(CXMLSetup& xml) {
    CXMLToken token;
    if (xml.ReadNextToken(token) != kRootTag || token.GetKind() != CXMLToken::tokStartTag) return false;
    for (;;) {
        xml.ReadNextToken(token);
        if (token.GetKind() == CXMLToken::tokEndTag) return token.m_strText == kRootTag;
        if (token.GetKind() != CXMLToken::tokStartTag) return false;
        xml.SkipToNextStart();
    }
}

// Checks the envelope only: the first 11 bytes must be "<SetupFile>" and the last 14
// "</SetupFile>\r\n", so the file must exceed 25 bytes. A file exception also counts as invalid.
bool TSetup::ValidateFile(const CString& path) {
    CFile file;
    if (!file.Open(path, CFile::modeRead | CFile::shareDenyNone)) return false;
    try {
        const ULONGLONG length = file.GetLength();
        const size_t head = sizeof kHead - 1, tail = sizeof kTail - 1;
        if (length <= head + tail) return false;
        std::string a(head, '\0'), b(tail, '\0');
        if (file.Read(&a[0], static_cast<UINT>(head)) != head) return false;
        file.Seek(-static_cast<LONGLONG>(tail), CFile::end);
        if (file.Read(&b[0], static_cast<UINT>(tail)) != tail) return false;
        return a == kHead && b == kTail;
    } catch (const CFileException&) {
        return false;
    }
}

// written tells whether Close succeeded and the result whether every handler wrote its section;
// Save needs both.
bool TSetup::ExportFile(const CString& path, bool& written) {
    Report.Debug(L"Exporting setup %s", path);
    const DWORD start = GetTickCount();
    written = false;
    bool result = false;
    LockRead(INFINITE);
    CXMLSetup xml;
    if (xml.OpenWrite(path) == 1) {
        TestStep(stepExportOpened);
        result = WriteSetup(xml);
        written = xml.Close();
    }
    UnlockRead();
    Report.Debug(L"Duration of setup write %d ms", GetTickCount() - start);
    return result;
}

bool TSetup::Export(const CString& path) {
    bool written = false;
    const bool result = ExportFile(path, written);
    return result && written;
}

// The read lock keeps the settings still during the write. Read-lock holders can overlap, so
// m_SaveLock lets only one Save work on the .new and .bak files at a time.
bool TSetup::Save() {
    LockRead(INFINITE);
    const DWORD start = GetTickCount();
    TCriticalLock saving(m_SaveLock);
    const CString file = GetFilePath(), newFile = GetFilePathNew(), bakFile = GetFilePathBak();

    bool written = false;
    bool result = ExportFile(newFile, written);
    if (!written || !ValidateFile(newFile)) {
        // The file in place stays the station's setup.
        DeleteFile(newFile);
        Report.Warning(L"Failed saving setup");
        result = false;
    } else {
        TestStep(stepNewWritten);
        // The steps run in order: the old backup is removed, the current file becomes the backup,
        // then .new takes its place. An interruption between them leaves a .new or .bak for
        // RestoreFile.
        DeleteFile(bakFile);
        TestStep(stepBackupDeleted);
        // If the current file cannot become the backup, the new file is still moved in, but the
        // save reports failure.
        if (Exists(file) && !MoveFile(file, bakFile)) {
            Report.Warning(L"Failed backing up setup");
            result = false;
        }
        TestStep(stepFileBackedUp);
        // Both moves become durable with this one (one folder).
        if (!ReplaceBoardFileWith(newFile, file)) {
            Report.Warning(L"Failed saving setup");
            result = false;
        }
        TestStep(stepNewMoved);
    }
    saving.Unlock();
    UnlockRead();
    Report.Debug(L"Duration of save procedure %d ms", GetTickCount() - start);
    return result;
}

bool TSetup::Import(const CString& path) {
    Report.Debug(L"Importing setup %s", path);
    LockWrite(INFINITE);
    CXMLSetup check;
    if (!ValidateFile(path) || check.OpenRead(path) != 1 || !CheckStructure(check)) {
        Report.Warning(L"Invalid setup file %s", path);
        UnlockWrite();
        return false;
    }
    // The running setup, to go back to when a section refuses the file.
    CXMLSetup snapshot;
    // The snapshot is taken in memory before the defaults reset the settings.
    WriteSetup(snapshot);
    const CString running = snapshot.GetOutput();

    InitSetup();
    CXMLSetup xml;
    xml.OpenRead(path);
    const bool result = ReadSetup(xml);
    xml.Close();
    if (result) {
        Save();
    } else {
        // On failure the defaults are restored and the snapshot read back, so the station returns
        // to its settings from before the import, and nothing is saved.
        InitSetup();
        CXMLSetup back;
        back.OpenText(running);
        ReadSetup(back);
    }
    UnlockWrite();
    return result;
}

// ---- the save thread ----

void TSetup::SaveAsync() { SetEvent(m_hSaveEvent.get()); }

// The stop event is created signaled, so it is cleared here before the thread waits on it and set
// again when the thread cannot be started.
bool TSetup::Start() {
    if (m_hThread) return true;
    ResetEvent(m_hStopEvent.get());
    m_hThread.reset(StartWorkerThread(&TSetup::ThreadMain, this, THREAD_PRIORITY_NORMAL));
    if (!m_hThread) {
        SetEvent(m_hStopEvent.get());
        return false;
    }
    return true;
}

DWORD TSetup::ThreadMain(void* param) {
    Report.Debug(L"Starting setup thread.");
    static_cast<TSetup*>(param)->ProcessEvents();
    return 0;
}

// The first request starts a 5 s wait, each later request restarts it, and a save follows when a
// wait runs out. Requests at 0, 3 and 6 s give one save at 11 s; if requests keep coming less than
// 5 s apart, the first one more than 30 s after the first request saves at once.
void TSetup::ProcessEvents() {
    const HANDLE events[2] = {m_hSaveEvent.get(), m_hStopEvent.get()};
    bool pending = false;
    DWORD first = 0;
    for (;;) {
        const DWORD r = WaitForMultipleObjects(2, events, FALSE, pending ? kSaveDelay : INFINITE);
        if (r == WAIT_OBJECT_0) {
            // The save event is manual-reset, so it must be cleared here or the next wait would
            // return at once.
            ResetEvent(m_hSaveEvent.get());
            if (!pending) {
                pending = true;
                first = GetTickCount();
            } else if (GetTickCount() - first > kSaveMaxDelay) {
                Save();
                pending = false;
            }
        } else if (r == WAIT_TIMEOUT) {
            Save();
            pending = false;
        } else {
            if (pending) Save();
            return;
        }
    }
}

// The handle is dropped even when the thread has not ended within 10 s; false then reports it.
bool TSetup::Stop() {
    if (!m_hThread) return true;
    SetEvent(m_hStopEvent.get());
    const bool ended = WaitForSingleObject(m_hThread.get(), kStopTimeout) == WAIT_OBJECT_0;
    if (!ended) Report.Debug(L"Setup thread failed to shutdown.");
    m_hThread.reset();
    return ended;
}

// ---- the lock ----

bool TSetup::LockRead(DWORD ms) { return m_Lock.LockRead(ms); }
void TSetup::UnlockRead() { m_Lock.UnlockRead(); }
bool TSetup::LockWrite(DWORD ms) { return m_Lock.LockWrite(ms); }
void TSetup::UnlockWrite() { m_Lock.UnlockWrite(); }

// ---- test hooks ----

void TSetup::TestStep([[maybe_unused]] int step) {
#if ZAVO_TEST_HOOKS
    if (g_pfnTestStep) g_pfnTestStep(step);
#endif
}

#if ZAVO_TEST_HOOKS
void TSetup::SetTestStepHook(void (*hook)(int step)) { g_pfnTestStep = hook; }
#endif
