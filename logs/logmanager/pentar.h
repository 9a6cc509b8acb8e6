// TPentar, the global `Pentar`: the log manager. It finds the log files on the flash disk and the
// storage card, creates the system log and the data log when they are missing, keeps the list of
// log descriptors with a default log, reads and writes the setup section "Pentar", turns report
// lines into notes of the system log, watches storage cards come and go, saves every log's state
// once a minute and answers look-ups by name.
//
// The list lock guards the list: look-ups take it for reading, changes for writing; callers that
// walk the list (GetHeadPosition, GetNext) hold the read lock themselves. The manager owns every
// descriptor in its lists. A log whose file vanished while a cursor or an operation used it is
// marked closing (BeingClosed) and freed once nobody uses it.
#pragma once
#include <list>

#include "base/services/locks.h"
#include "logs/logmanager/logdesc.h"
#include "pentar_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/types.h"

class CXMLSetup;
class CSensorData;

// The two logs every station has.
inline constexpr const wchar_t* PENTAR_SYSTEM_LOG = L"\\Flash Disk\\system.log";
inline constexpr const wchar_t* PENTAR_DATA_LOG = L"\\Flash Disk\\data.log";
constexpr int PENTAR_BUILTIN_LOG_SIZE = 1048576;
// The system log's report levels: Status, Warning, Error, Fatal, Note, Maintenance.
constexpr int PENTAR_SYSTEM_LOG_MASK = 126;

class PENTAR_API TPentar {
public:
    TPentar();
    ~TPentar();
    TPentar(const TPentar&) = delete;
    TPentar& operator=(const TPentar&) = delete;

    // ---- the list ----
    bool LockRead(DWORD ms = INFINITE);
    void UnlockRead();
    bool LockWrite(DWORD ms = INFINITE);
    void UnlockWrite();
    int GetCount();
    POSITION GetHeadPosition();
    // The descriptor at pos; pos moves on (null after the last).
    CLogDesc* GetNext(POSITION& pos);
    CLogDesc* GetHead();
    CLogDesc* GetAt(POSITION pos);
    POSITION Find(CLogDesc* log);
    POSITION FindIndex(int index);
    // Both take the write lock; neither frees a descriptor.
    void RemoveAt(POSITION pos);
    void RemoveAll();
    // Both insert at the front under the write lock.
    void Add(CLogDesc* log);
    POSITION AddHead(CLogDesc* log);

    bool OnAppInit();
    bool OnAppExit();
    // Creates the log file and lists the descriptor (which the list then owns).
    bool CreateLog(CLogDesc* log);
    // Lists the log files found on the volumes and lets go of one log whose file vanished.
    void FindLogs();
    // The storage-card watcher's body.
    void DetectDeviceChange();
    // Look-ups: the descriptor stays owned by the list.
    CLogDesc* GetByName(LPCTSTR name);
    CLogDesc* GetByPartialMatch(CString name);
    void FlushAll();
    CLogDesc* GetDefault();
    // The default log's name, "\Flash Disk\data.log" when none was chosen.
    CString GetDefaultName();
    void SetDefault(CLogDesc* log);
    void SetDefault(LPCTSTR name);
    void Dump();
    // Saves and frees every log.
    void Empty();
    // The registry switch that sends Debug lines to the system log.
    bool DebugToSystemLog();
    void DebugToSystemLog(bool on);

    bool InitSetup() { return true; }
    CString GetSetupTag() { return L"Pentar"; }
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);

    // Frees the logs of the closing list nobody uses any more; true while some remain.
    bool SweepClosing();

    struct Node;

private:
    // Lookups by a thread that already holds the list lock do not lock it again.
    bool HeldByThisThread() const;
    CLogDesc* FindByName(LPCTSTR name);
    static DWORD WatcherMain(void* param);

    CString m_strDefault;
    Node* m_pHead = nullptr;  // the listed logs, newest first
    Node* m_pTail = nullptr;
    int m_nCount = 0;
    std::list<CLogDesc*> m_Closing;
    platform::UniqueHandle m_hThread;
    platform::UniqueHandle m_hStop;
    TRWLock m_ListLock;
    TCriticalSection m_ScanLock;
};

extern PENTAR_API TPentar Pentar;

// The report log's hook: report lines become notes of the system log.
PENTAR_API void LogMessage(void* context, int level, LPCTSTR text);
// A reading of the sensor logged at exactly time t; false when there is none.
PENTAR_API bool GetDataAtTimestampFromLog(TTime t, CSensorData& reading, CString logName, CString sensorName,
                                          CString caller);
// The reading of the sensor index entries back from the last one logged at or before t.
PENTAR_API bool GetDataAtIndexFromLog(int index, CSensorData& reading, CString logName, CString sensorName,
                                      CString caller, TTime t);
PENTAR_API LPCTSTR GetPentarPath();
PENTAR_API LPCTSTR GetPentarVersion();
