/*
 * Keeps the global list of log descriptors as a hand-made doubly linked list guarded by a
 * reader-writer lock, with a per-thread count so that look-ups made while this thread already
 * holds the lock do not lock again. OnAppInit scans the volumes, makes sure a system log and the
 * data log exist, hooks report lines into the system log and starts a watcher thread. OnAppExit
 * unhooks, stops the thread and frees everything through Empty. The watcher rescans after
 * storage-card events, saves state each minute and frees parked closing logs once unused.
 */
#include "logs/logmanager/pentar.h"

#include <vector>

#include "base/services/module.h"
#include "base/services/paths.h"
#include "base/services/report.h"
#include "platform/kernel/clock.h"
#include "platform/files/fileapi.h"
#include "platform/files/module.h"
#include "platform/text/errors.h"
#include "platform/files/registry.h"
#include "setup/sensordata.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

// The one manager instance; the setup adapters and LogMessage below reach it by name rather than
// through a parameter.
TPentar Pentar;

namespace {

const wchar_t* const kBrenikKey = L"SYSTEM\\BRENIK";
const wchar_t* const kDebugToSystemLog = L"DebugToSystemLog";
// After a storage-card event the watcher rescans every 15 s for 20 passes, about five minutes,
// then wakes only once a minute; state is saved each minute either way, and a changed card gets 2
// s to settle before its scan.
constexpr DWORD kRescanMs = 15000;
constexpr int kRescans = 20;
constexpr DWORD kIdleWaitMs = 60000;
constexpr DWORD kFlushMs = 60000;
constexpr DWORD kSettleMs = 2000;
// OnAppExit gives the watcher 10 s to end before it reports a warning and returns false.
constexpr DWORD kStopWaitMs = 10000;
// A report line waits this long for the list; a writer that waits for a reporting reader would
// otherwise hold both for ever.
constexpr DWORD kHookListWaitMs = 5000;

// List locks this thread holds (read and write): a look-up inside them must not lock again,
// since a writer waiting for the list would stop the second read lock.
thread_local int tl_listLocks = 0;
// A report line that the system log's own append causes is dropped, not appended inside it.
thread_local bool tl_inHook = false;

// Plain functions for Setup.AddHandler, which takes function pointers rather than members; each
// forwards to the global instance.
bool SetupInit() { return Pentar.InitSetup(); }
bool SetupRead(CXMLSetup& xml) { return Pentar.ReadSetup(xml); }
bool SetupWrite(CXMLSetup& xml) { return Pentar.WriteSetup(xml); }

// Case-insensitive suffix test; the length check keeps Right from being asked for more characters
// than the text has, so "a.log" never ends with "\system.log".
bool EndsWithNoCase(const CString& text, const CString& end) {
    return text.GetLength() >= end.GetLength() && text.Right(end.GetLength()).CompareNoCase(end.c_str()) == 0;
}

// The library announces itself once its objects exist.
struct TLibraryEntry {
    // Runs when the library's globals are constructed, reporting its module path and version once.
    TLibraryEntry() { Report.Debug(L"%s ver %s", GetPentarPath(), GetPentarVersion()); }
} g_LibraryEntry;

}  // namespace

// One list cell; a POSITION handed out by the list is the cell's address cast, so it stays usable
// until that cell is removed.
struct TPentar::Node {
    CLogDesc* log;
    Node* prev;
    Node* next;
};

static TPentar::Node* AsNode(POSITION pos) { return reinterpret_cast<TPentar::Node*>(pos); }
static POSITION AsPosition(TPentar::Node* node) { return reinterpret_cast<POSITION>(node); }

// The stop event is manual-reset and created signalled, so the watcher would end at once until
// OnAppInit resets it.
TPentar::TPentar() : m_hStop(CreateEvent(nullptr, TRUE, TRUE, nullptr)) {}

// Frees only the cells; the descriptors are freed by Empty, which OnAppExit calls.
TPentar::~TPentar() {
    for (Node* n = m_pHead; n;) {
        Node* next = n->next;
        delete n;
        n = next;
    }
}

// ======================= the list =======================

bool TPentar::LockRead(DWORD ms) {
    // The per-thread count rises only when the lock was really taken, so a timed-out call leaves
    // HeldByThisThread unchanged.
    if (!m_ListLock.LockRead(ms)) return false;
    ++tl_listLocks;
    return true;
}

void TPentar::UnlockRead() {
    --tl_listLocks;
    m_ListLock.UnlockRead();
}

bool TPentar::LockWrite(DWORD ms) {
    if (!m_ListLock.LockWrite(ms)) return false;
    ++tl_listLocks;
    return true;
}

void TPentar::UnlockWrite() {
    --tl_listLocks;
    m_ListLock.UnlockWrite();
}

// Counts read and write holds alike, so a look-up made inside a write section, a FlushAll walk or
// a reporting thread skips its own lock.
bool TPentar::HeldByThisThread() const { return tl_listLocks > 0; }

int TPentar::GetCount() { return m_nCount; }
POSITION TPentar::GetHeadPosition() { return AsPosition(m_pHead); }

// Returns the descriptor at pos and moves pos to the next cell; a null pos gives null and stays
// null. These calls take no lock, so a walker holds the read lock across the whole walk.
CLogDesc* TPentar::GetNext(POSITION& pos) {
    Node* n = AsNode(pos);
    if (!n) return nullptr;
    pos = AsPosition(n->next);
    return n->log;
}

CLogDesc* TPentar::GetHead() { return m_pHead ? m_pHead->log : nullptr; }
CLogDesc* TPentar::GetAt(POSITION pos) { return pos ? AsNode(pos)->log : nullptr; }

// Takes no lock itself; the match is by pointer, not by name.
POSITION TPentar::Find(CLogDesc* log) {
    for (Node* n = m_pHead; n; n = n->next)
        if (n->log == log) return AsPosition(n);
    return nullptr;
}

// Walks from the head, newest first, so index 0 is the most recently added log; any index out of
// range, and any index on an empty list, gives null.
POSITION TPentar::FindIndex(int index) {
    if (index < 0 || index >= m_nCount) return nullptr;
    Node* n = m_pHead;
    while (index-- > 0) n = n->next;
    return AsPosition(n);
}

// Unlinks the cell and frees it but not the descriptor, which the caller then owns; a null pos
// does nothing.
void TPentar::RemoveAt(POSITION pos) {
    Node* n = AsNode(pos);
    if (!n) return;
    LockWrite();
    (n->prev ? n->prev->next : m_pHead) = n->next;
    (n->next ? n->next->prev : m_pTail) = n->prev;
    --m_nCount;
    delete n;
    UnlockWrite();
}

void TPentar::RemoveAll() {
    LockWrite();
    for (Node* n = m_pHead; n;) {
        Node* next = n->next;
        delete n;
        n = next;
    }
    m_pHead = m_pTail = nullptr;
    m_nCount = 0;
    UnlockWrite();
}

void TPentar::Add(CLogDesc* log) { AddHead(log); }

// The new cell becomes the head; on an empty list it is also the tail, so the first add sets both
// ends.
POSITION TPentar::AddHead(CLogDesc* log) {
    LockWrite();
    Node* n = new Node{log, nullptr, m_pHead};
    (m_pHead ? m_pHead->prev : m_pTail) = n;
    m_pHead = n;
    ++m_nCount;
    UnlockWrite();
    return AsPosition(n);
}

// ======================= start and end =======================

bool TPentar::OnAppInit() {
    // Re-arms the watcher: the stop event is signalled from construction or from a previous
    // OnAppExit.
    ResetEvent(m_hStop.get());
    FindLogs();
    // Any listed log whose name ends in \system.log counts here, so one on a card is enough; the
    // data log below must match its exact name.
    if (!GetByPartialMatch(L"system.log")) {
        auto* log = new CLogDesc(CString(PENTAR_SYSTEM_LOG), PENTAR_BUILTIN_LOG_SIZE, true, false);
        // CreateLog keeps the descriptor only on success, so a failed one is freed here.
        if (!CreateLog(log)) delete log;
    }
    if (!GetByName(PENTAR_DATA_LOG)) {
        auto* log = new CLogDesc(CString(PENTAR_DATA_LOG), PENTAR_BUILTIN_LOG_SIZE, true, false);
        if (!CreateLog(log)) delete log;
    }
    SetDefault(PENTAR_DATA_LOG);
    // The hook is set only after the logs are made, so the status lines CreateLog reported above
    // are not appended as notes; the filter is then adjusted by the registry debug switch, which
    // is written back with its current value.
    Report.Hook(LogMessage, nullptr);
    Report.SetFilter(LogMessage, PENTAR_SYSTEM_LOG_MASK);
    DebugToSystemLog(DebugToSystemLog());
    Setup.AddHandler(SetupInit, SetupRead, SetupWrite, GetSetupTag());
    // The watcher starts last; a true result means only that the thread started.
    m_hThread.reset(StartWorkerThread(WatcherMain, this, THREAD_PRIORITY_NORMAL));
    return m_hThread.valid();
}

bool TPentar::OnAppExit() {
    bool result = true;
    // Unhooked first so the report lines from stopping and emptying are no longer appended to a
    // log that Empty is about to free.
    Report.UnHook(LogMessage);
    if (m_hThread) {
        SetEvent(m_hStop.get());
        // A thread not ended within 10 s makes the result false; the shutdown carries on
        // regardless.
        if (WaitForSingleObject(m_hThread.get(), kStopWaitMs) != WAIT_OBJECT_0) {
            Report.Warning(L"Failed stopping log list monitor thread.");
            result = false;
        }
        m_hThread.reset();
    }
    Empty();
    return result;
}

void TPentar::Empty() {
    // Saved first, under the read lock, so every listed log's state is written before it is freed.
    FlushAll();
    Report.Debug(L"Emptying log list.");
    // Taken out under the lock, freed after it: closing a log may report.
    std::vector<CLogDesc*> logs;
    LockWrite();
    for (Node* n = m_pHead; n;) {
        Node* next = n->next;
        logs.push_back(n->log);
        delete n;
        n = next;
    }
    m_pHead = m_pTail = nullptr;
    m_nCount = 0;
    // Logs parked on the closing list are freed along with the listed ones.
    logs.insert(logs.end(), m_Closing.begin(), m_Closing.end());
    m_Closing.clear();
    UnlockWrite();
    for (CLogDesc* log : logs) delete log;
}

bool TPentar::CreateLog(CLogDesc* log) {
    if (!log) return false;
    // On failure the descriptor stays with the caller and is not listed.
    if (!log->Create()) {
        Report.Error(L"Error creating log: %s.", log->GetName());
        return false;
    }
    Add(log);
    Report.Status(L"New log created: %s.", log->GetName());
    return true;
}

// ======================= volumes =======================

void TPentar::FindLogs() {
    // Serialises scans between OnAppInit and the watcher thread, so two scanners cannot both pass
    // the GetByName check and list the same file twice.
    TCriticalLock scan(m_ScanLock);
    for (const wchar_t* folder : {L"\\Flash Disk\\", L"\\SD Card\\"}) {
        WIN32_FIND_DATA fd;
        HANDLE find = FindFirstFile(CString(folder) + L"*.log", &fd);
        if (find == INVALID_HANDLE_VALUE) continue;
        do {
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            const CString name = CString(folder) + fd.cFileName;
            // BOOTEX.LOG is always skipped, as are files LOG::IsValidLogFile rejects and names
            // already listed; a file that fails to open is dropped.
            if (CString(fd.cFileName).CompareNoCase(L"BOOTEX.LOG") == 0 || !LOG::IsValidLogFile(name)) continue;
            if (GetByName(name)) continue;
            auto* log = new CLogDesc();
            log->SetName(name);
            if (log->Open()) Add(log);
            else delete log;
        } while (FindNextFile(find, &fd));
        FindClose(find);
    }

    // One vanished log per scan.
    CLogDesc* gone = nullptr;
    bool accessed = false;
    // Only the first listed log whose file is missing is taken out per scan; with three logs on a
    // pulled card, the rescans after the event remove them over three passes.
    LockWrite();
    for (Node* n = m_pHead; n; n = n->next) {
        if (GetFileAttributes(n->log->GetName()) != INVALID_FILE_ATTRIBUTES) continue;
        gone = n->log;
        (n->prev ? n->prev->next : m_pHead) = n->next;
        (n->next ? n->next->prev : m_pTail) = n->prev;
        --m_nCount;
        delete n;
        // A log still in use is marked closing and parked for SweepClosing; otherwise it is freed
        // below, after the lock, for the same reason the reports wait in SweepClosing.
        accessed = gone->BeingAccessed();
        if (accessed) {
            gone->Closing();
            m_Closing.push_back(gone);
        }
        break;
    }
    UnlockWrite();
    if (!gone) return;
    Report.Warning(L"Log %s not found!", gone->GetName());
    if (accessed) Report.Debug(L"Log %s was removed while being accessed and will be closed later", gone->GetName());
    else delete gone;
}

bool TPentar::SweepClosing() {
    // The texts wait until the write lock is released: a thread that reports while this one
    // holds the list would wait for the list inside the report log, and this one for the report
    // log.
    std::vector<CLogDesc*> done;
    bool busy = false;
    LockWrite();
    for (auto it = m_Closing.begin(); it != m_Closing.end();) {
        // Busy logs stay parked and make the result true, which keeps the watcher on its 15 s
        // wait.
        if ((*it)->BeingAccessed()) {
            busy = true;
            ++it;
        } else {
            done.push_back(*it);
            it = m_Closing.erase(it);
        }
    }
    UnlockWrite();
    for (CLogDesc* log : done) {
        Report.Debug(L"Log %s was removed earlier and is being closed", log->GetName());
        delete log;
    }
    return busy;
}

DWORD TPentar::WatcherMain(void* param) {
    static_cast<TPentar*>(param)->DetectDeviceChange();
    return 0;
}

void TPentar::DetectDeviceChange() {
    Report.Debug(L"Pentar device detect initializing!");
    // The DeviceChange event is manual-reset, so it is reset by hand after each wake.
    const platform::UniqueHandle device(CreateEvent(nullptr, TRUE, FALSE, L"DeviceChange"));
    if (!device) {
        Report.Warning(L"Pentar DeviceChange event invalid!");
        Report.Debug(L"Pentar device detect terminated!");
        return;
    }
    // A stop already signalled skips the loop entirely.
    if (WaitForSingleObject(m_hStop.get(), 0) != WAIT_OBJECT_0) {
        DWORD wait = kRescanMs;
        int rescans = kRescans;
        // lastScan starts at zero so the first pass rescans once the tick count is past 15 s.
        DWORD lastScan = 0;
        DWORD lastFlush = GetTickCount();
        do {
            const HANDLE handles[2] = {device.get(), m_hStop.get()};
            // Index 0 is the device event; a wake by stop or by timeout falls through to the timed
            // work and the loop test.
            if (WaitForMultipleObjects(2, handles, FALSE, wait) == WAIT_OBJECT_0) {
                ResetEvent(device.get());
                Report.Status(L"Pentar detected device change event.");
                Sleep(kSettleMs);
                FindLogs();
                lastScan = GetTickCount();
                rescans = kRescans;
            }
            // Unsigned tick differences stay correct across the counter's wrap-around.
            if (GetTickCount() - lastFlush >= kFlushMs) {
                FlushAll();
                lastFlush = GetTickCount();
            }
            if (rescans > 0 && GetTickCount() - lastScan >= kRescanMs) {
                FindLogs();
                lastScan = GetTickCount();
                --rescans;
            }
            const bool busy = SweepClosing();
            // After the 20 rescans, with nothing parked, the wait grows to 60 s until the next
            // device event brings back 15 s.
            wait = rescans > 0 || busy ? kRescanMs : kIdleWaitMs;
        } while (WaitForSingleObject(m_hStop.get(), 0) != WAIT_OBJECT_0);
    }
    Report.Debug(L"Pentar device detect terminated!");
}

// ======================= look-ups =======================

CLogDesc* TPentar::FindByName(LPCTSTR name) {
    for (Node* n = m_pHead; n; n = n->next)
        if (CompareNoCase(n->log->GetName(), name) == 0) return n->log;
    return nullptr;
}

CLogDesc* TPentar::GetByName(LPCTSTR name) {
    if (!name) return nullptr;
    if (HeldByThisThread()) return FindByName(name);
    LockRead();
    CLogDesc* log = FindByName(name);
    UnlockRead();
    return log;
}

// "data" becomes "\data.log" and "x.csv" becomes "\x.csv"; the flash-disk path is tried first,
// then the first listed name, newest first, ending in that suffix. A name starting with a
// backslash must match a full name exactly.
CLogDesc* TPentar::GetByPartialMatch(CString name) {
    if (name.GetLength() > 0 && name[0] == L'\\') return GetByName(name);
    CString s = L"\\" + name;
    if (s.Find(L'.') < 0) s += L".log";
    if (CLogDesc* log = GetByName(CString(L"\\Flash Disk") + s)) return log;
    const bool held = HeldByThisThread();
    if (!held) LockRead();
    CLogDesc* found = nullptr;
    for (Node* n = m_pHead; n && !found; n = n->next)
        if (EndsWithNoCase(n->log->GetName(), s)) found = n->log;
    if (!held) UnlockRead();
    return found;
}

// Called by the watcher each minute and by Empty; SaveState runs under the read lock so no log is
// freed during it.
void TPentar::FlushAll() {
    LockRead();
    for (Node* n = m_pHead; n; n = n->next) n->log->SaveState();
    UnlockRead();
}

CLogDesc* TPentar::GetDefault() {
    const CString name = GetDefaultName();
    bool chosen = false;
    LockRead();
    chosen = !m_strDefault.IsEmpty();
    UnlockRead();
    // Once chosen, a default whose log is no longer listed is replaced by the pick below.
    if (chosen)
        if (CLogDesc* log = GetByName(name)) return log;
    // The first log that is not a system log; the name is kept under the write lock.
    CLogDesc* result = nullptr;
    CString picked;
    LockRead();
    for (Node* n = m_pHead; n; n = n->next) {
        result = n->log;
        picked = n->log->GetName();
        if (CString(picked).Find(L"system.log") < 0) break;
    }
    UnlockRead();
    // With only system.log logs listed, the loop ends on the last one and that becomes the
    // default; an empty list returns null and leaves the default unset.
    if (result) {
        LockWrite();
        m_strDefault = picked;
        UnlockWrite();
    }
    return result;
}

CString TPentar::GetDefaultName() {
    LockRead();
    const CString name = m_strDefault;
    UnlockRead();
    // An unset default reads as the data log's name, so SetDefault with null brings back the data
    // log.
    return name.IsEmpty() ? CString(PENTAR_DATA_LOG) : name;
}

void TPentar::SetDefault(CLogDesc* log) { SetDefault(log ? log->GetName() : L""); }

void TPentar::SetDefault(LPCTSTR name) {
    LockWrite();
    m_strDefault = name ? name : L"";
    UnlockWrite();
}

void TPentar::Dump() {
    LockRead();
    for (Node* n = m_pHead; n; n = n->next) n->log->DumpLog();
    UnlockRead();
}

// False when the key or value is missing or the value is not a DWORD; any non-zero DWORD means on.
bool TPentar::DebugToSystemLog() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kBrenikKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD value = 0, type = 0, size = sizeof value;
    const LONG r = RegQueryValueEx(key, kDebugToSystemLog, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_DWORD && value != 0;
}

// The key is created when missing; whatever the registry write returns, the REPORT_DEBUG bit of
// the hook's filter is set or cleared and its other bits are kept.
void TPentar::DebugToSystemLog(bool on) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kBrenikKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition) ==
        ERROR_SUCCESS) {
        const DWORD value = on ? 1 : 0;
        RegSetValueEx(key, kDebugToSystemLog, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
        RegFlushKey(HKEY_LOCAL_MACHINE);
    }
    const int mask = Report.GetFilter(LogMessage);
    Report.SetFilter(LogMessage, on ? (mask | REPORT_DEBUG) : (mask & ~REPORT_DEBUG));
}

// ======================= setup =======================

bool TPentar::WriteSetup(CXMLSetup& xml) {
    // Each listed log writes its own element, in list order (newest first), between the Pentar
    // tags.
    xml.WriteStartTag(L"<Pentar>");
    LockRead();
    for (Node* n = m_pHead; n; n = n->next) n->log->WriteSetup(xml);
    UnlockRead();
    xml.WriteEndTag(L"</Pentar>");
    return true;
}

// Reads Log elements until a token that is not a start tag; other start elements are skipped
// whole.
bool TPentar::ReadSetup(CXMLSetup& xml) {
    CXMLToken token;
    xml.ReadNextToken(token);
    for (;;) {
        if (token.GetKind() == CXMLToken::tokStartTag && token.m_strText != L"Log") {
            // An element this version does not know.
            xml.SkipToNextStart();
            xml.ReadNextToken(token);
            continue;
        }
        if (token.GetKind() != CXMLToken::tokStartTag) break;
        auto* log = new CLogDesc();
        log->ReadSetup(xml, token);
        // For a log already listed only the three export settings come from setup; its size and
        // other settings stay as they are.
        if (CLogDesc* listed = GetByName(log->GetName())) {
            listed->AddHeaderOnExport(log->AddHeaderOnExport());
            listed->ReplaceBadVaOnExport(log->ReplaceBadVaOnExport());
            listed->BadValOnExport(log->BadValOnExport());
            delete log;
        } else if (!Path::VolumeExists(log->GetName())) {
            Report.Error(L"Failed opening %s due to volume not mounted", log->GetName());
            delete log;
        } else if (log->Open()) {
            Report.Debug(L"New log opened from setup: %s.", log->GetName());
            Add(log);
        } else if (CreateLog(log)) {
            Report.Debug(L"New log created from setup: %s.", log->GetName());
        } else {
            Report.Error(L"Failed opening %s!", log->GetName());
            delete log;
        }
        xml.ReadNextToken(token);
    }
    return true;
}

// ======================= free functions =======================

void LogMessage(void*, int, LPCTSTR text) {
    // Reentry on this thread, as when appending the note itself reports, is dropped rather than
    // appended inside the append.
    if (tl_inHook || !text) return;
    tl_inHook = true;
    // The list stays locked while the note is appended, so the log cannot be freed under it.
    const bool held = tl_listLocks > 0;
    // If the list cannot be read-locked within 5 s the line is lost; while this thread holds it,
    // the look-ups below take no lock of their own.
    if (held || Pentar.LockRead(kHookListWaitMs)) {
        CLogDesc* log = Pentar.GetByName(PENTAR_SYSTEM_LOG);
        // Falls back to any listed log ending in \system.log.
        if (!log) log = Pentar.GetByPartialMatch(L"system.log");
        if (log) log->AppendNote(text);
        if (!held) Pentar.UnlockRead();
    }
    tl_inHook = false;
}

namespace {

// Both time fields get the logged time.
void FillReading(CSensorData& reading, LONGLONG t, LPCTSTR name, LPCTSTR units, BYTE quality, LPCTSTR value) {
    reading.m_TimeStamp = t;
    reading.m_TimeTaken = t;
    reading.m_ID = name;
    reading.m_Units = units;
    reading.m_Quality = quality;
    reading.m_Value = CString(value);
}

}  // namespace

// Only an entry whose time equals t counts. From the search position the scan skips notes, records
// and other sensors, and ends at this sensor's first entry at or after t; entries at t-1 and t+1
// give false.
bool GetDataAtTimestampFromLog(TTime t, CSensorData& reading, CString logName, CString sensorName, CString caller) {
    if (logName.IsEmpty() || sensorName.IsEmpty()) return false;
    Report.Debug(L"%s: Searching log for %s, t=%s", caller, sensorName, t.FormatDateTime());
    CLogDesc* log = Pentar.GetByPartialMatch(logName);
    if (!log) {
        Report.Warning(L"%s: Log file not found, %s", caller, logName);
        return false;
    }
    LOGCURSOR* cursor = log->CreateCursor();
    if (!cursor) return false;
    bool found = false;
    if (cursor->Search(t.GetTicks())) {
        wchar_t name[LOG_NAME_CHARS], units[LOG_NAME_CHARS], value[LOG_TEXT_CHARS];
        do {
            if (cursor->IsNote() || cursor->IsRecord()) continue;
            LONGLONG et = 0;
            BYTE q = 0;
            if (!cursor->ReadSensor(et, name, units, q, value) || sensorName.CompareNoCase(name) != 0) continue;
            if (et == t.GetTicks()) {
                FillReading(reading, et, name, units, q, value);
                found = true;
            }
            if (et >= t.GetTicks()) break;
        } while (cursor->MoveNext());
    }
    delete cursor;
    return found;
}

// Index 0 is this sensor's last entry at or before t, 1 the one before it; the backward count
// stops below the line Search landed on, so entries older than that line are not reached.
bool GetDataAtIndexFromLog(int index, CSensorData& reading, CString logName, CString sensorName, CString caller,
                           TTime t) {
    if (logName.IsEmpty() || sensorName.IsEmpty()) return false;
    Report.Debug(L"%s: Searching log for %s, i=%d", caller, sensorName, index);
    CLogDesc* log = Pentar.GetByPartialMatch(logName);
    if (!log) {
        Report.Warning(L"%s: Log file not found, %s", caller, logName);
        return false;
    }
    LOGCURSOR* cursor = log->CreateCursor();
    if (!cursor) return false;
    int lowest = -1;
    // The cursor moves forward past t and steps back one; if Search fails, lowest stays -1 and
    // only MovePrev failing ends the walk.
    if (cursor->Search(t.GetTicks())) {
        lowest = cursor->GetCurrentLine();
        for (;;) {
            if (cursor->ReadTime() > t.GetTicks()) {
                cursor->MovePrev();
                break;
            }
            if (!cursor->MoveNext()) break;
        }
    }
    bool found = false;
    int count = 0;
    wchar_t name[LOG_NAME_CHARS], units[LOG_NAME_CHARS], value[LOG_TEXT_CHARS];
    for (;;) {
        if (!cursor->IsNote() && !cursor->IsRecord()) {
            LONGLONG et = 0;
            BYTE q = 0;
            // Here the sensor name is compared with ==, where the timestamp look-up uses
            // CompareNoCase.
            if (cursor->ReadSensor(et, name, units, q, value) && sensorName == name) {
                if (count == index) {
                    FillReading(reading, et, name, units, q, value);
                    found = true;
                    break;
                }
                ++count;
            }
        }
        if (!cursor->MovePrev() || cursor->GetCurrentLine() < lowest) break;
    }
    delete cursor;
    return found;
}

// The library's own module is found by the file name PENTAR.DLL.
LPCTSTR GetPentarPath() { return GetModulePath(GetModuleHandle(L"PENTAR.DLL")); }
LPCTSTR GetPentarVersion() { return GetModuleVersion(GetModuleHandle(L"PENTAR.DLL")); }
