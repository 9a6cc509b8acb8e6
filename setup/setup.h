// TSetup: the station's one setup file and the lock over the whole in-memory setup.
//
// Every manager registers one section with AddHandler while it starts; OnAppInit then restores a
// lost file, brings every section to its defaults and loads the file. A change follows one
// pattern from any thread:
//
//     if (Setup.LockWrite(2000)) {
//         ... change properties ...
//         Setup.UnlockWrite();
//         Setup.SaveAsync();
//     }
//
// and a reader of settings holds LockRead. The save thread writes the file 5 seconds after the
// last request (at most about 30 seconds after the first of a series). A save writes the new
// file beside the old one, checks it and only then rotates it in (".new" -> file, file -> ".bak"),
// so a power loss at any moment leaves a file that the next start loads.
#pragma once
#include <vector>

#include "station_api.h"
#include "base/services/locks.h"
#include "platform/text/strings.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/handles.h"

class CXMLSetup;

using TSetupInitFunc = bool (*)();
using TSetupReadFunc = bool (*)(CXMLSetup&);
using TSetupWriteFunc = bool (*)(CXMLSetup&);
using TSetupAfterReadFunc = void (*)();
using TSetupBeforeWriteFunc = void (*)();

// One section of the setup file and the functions of its library.
class STATION_API TSetupHandler {
public:
    TSetupHandler(TSetupInitFunc init, TSetupReadFunc read, TSetupWriteFunc write, const CString& tag,
                  TSetupAfterReadFunc afterRead, TSetupBeforeWriteFunc beforeWrite);
    virtual ~TSetupHandler();

    CString m_strTag;
    TSetupInitFunc m_pfnInit;
    TSetupReadFunc m_pfnRead;
    TSetupWriteFunc m_pfnWrite;
    TSetupAfterReadFunc m_pfnAfterRead;
    TSetupBeforeWriteFunc m_pfnBeforeWrite;
};

class STATION_API TSetup {
public:
    TSetup();
    virtual ~TSetup();
    TSetup(const TSetup&) = delete;
    TSetup& operator=(const TSetup&) = delete;

    // The model name + ".ett" in "\flash disk\", its ".new" and its ".bak".
    static CString GetFileName();
    static CString GetFileExt();
    static CString GetFileDotExt();
    static CString GetFileWildExt();
    static CString GetFileDir();
    static CString GetFilePath();
    static CString GetFilePathBak();
    static CString GetFilePathNew();

    // Sections are read and written in registration order.
    void AddHandler(TSetupInitFunc init, TSetupReadFunc read, TSetupWriteFunc write, const CString& tag,
                    TSetupAfterReadFunc afterRead, TSetupBeforeWriteFunc beforeWrite);
    void AddHandler(TSetupInitFunc init, TSetupReadFunc read, TSetupWriteFunc write, const CString& tag);

    // Restore, defaults, load, then the save thread. Once, after every section is registered.
    bool OnAppInit();
    // Makes a pending save, ends the save thread and forgets the handlers.
    void OnAppExit();

    // Every section back to its defaults, under the write lock.
    bool Init();
    // Reads a setup file into the running setup and saves it as the station's file. The file is
    // checked first: when it is not a complete setup file, or a section fails to read it, the
    // running setup stays as it was and nothing is saved.
    bool Import(const CString& path);
    // Writes the whole setup to a file (readable by its owner only).
    bool Export(const CString& path);
    // Asks for a save a few seconds from now; any thread, with or without the lock.
    void SaveAsync();

    // The setup lock; INFINITE waits without limit. False when the time ran out.
    bool LockRead(DWORD ms);
    void UnlockRead();
    bool LockWrite(DWORD ms);
    void UnlockWrite();

    // The station name + ".ett": the name offered for an export of this station's setup.
    CString GetStationSetupName();

#if ZAVO_TEST_HOOKS
    // Points of a save at which a test may stop the process, and of the start.
    enum ETestStep {
        stepExportOpened = 1,  // the new file is created and still empty
        stepNewWritten,        // the new file is complete, flushed and checked
        stepBackupDeleted,
        stepFileBackedUp,      // the setup file has become the backup
        stepNewMoved,          // the new file has become the setup file
        stepDefaultsSet,       // at the start, every section at its defaults, the file not yet read
    };
    static void SetTestStepHook(void (*hook)(int step));
#endif

protected:
    bool Load();
    bool Save();
    bool Start();
    bool Stop();
    void ProcessEvents();
    bool InitSetup();
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);
    bool ValidateFile(const CString& path);

private:
    static DWORD ThreadMain(void* param);
    // The setup file restored from ".new" or ".bak" when it is missing or damaged.
    void RestoreFile();
    // Writes the setup; written tells whether the file was completely written and flushed.
    bool ExportFile(const CString& path, bool& written);
    // True when the text is a setup file whose sections all end before its root does.
    bool CheckStructure(CXMLSetup& xml);
    static void TestStep(int step);

    TRWLock m_Lock;
    platform::UniqueHandle m_hSaveEvent;
    platform::UniqueHandle m_hStopEvent;
    platform::UniqueHandle m_hThread;
    TCriticalSection m_SaveLock;
    std::vector<TSetupHandler*> m_Handlers;
};

extern STATION_API TSetup Setup;
