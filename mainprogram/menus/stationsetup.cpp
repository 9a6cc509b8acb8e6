/*
 * Builds Station Setup and runs its whole-setup actions. TStationSetupMenu builds the submenus and
 * records each one's item index in m_Positions. Its Run checks setup rights, runs the menu, may
 * offer to restart recording, and requests an asynchronous save on every exit past the rights
 * check. TSetupFileMenu routes SET on its four items to the free action functions. Each action
 * checks rights and takes the setup lock with a one-second wait: read to write a file out, write
 * to import or clear. Each releases the lock on every path once it is taken.
 */
#include "mainprogram/menus/stationsetup.h"

#include "base/services/boardapi.h"
#include "base/services/paths.h"
#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/core/setuplisting.h"
#include "mainprogram/core/sntp.h"
#include "mainprogram/menus/advancedsettings.h"
#include "mainprogram/menus/basicformatters.h"
#include "mainprogram/menus/communications.h"
#include "mainprogram/menus/login.h"
#include "mainprogram/menus/logrecordsmenu.h"
#include "mainprogram/menus/logsmenu.h"
#include "mainprogram/menus/usersmenu.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"
#include "setup/setup.h"
#include "setup/station.h"
#include "setupmenus/editprotocol.h"
#include "setupmenus/measurementsmenu.h"

namespace {

// Wait in milliseconds for the setup lock before the user is told the setup is locked.
constexpr DWORD SETUP_LOCK_MS = 1000;

bool EndsRun(EDisplayEvents event) { return MenuAnswer(event) != 0; }

// Writes a file beside the target and puts it in place in one step, so that a power cut leaves
// the old file or the new one, never a part.
bool ReplaceWithWritten(const CString& target, bool (*write)(const CString& path)) {
    const CString temp = target + L".tmp";
    DeleteFile(temp);
    // If either the write or the replace fails, the temporary is removed and false returned; the
    // writer only ever sees the temporary path.
    if (!write(temp) || !ReplaceBoardFileWith(temp, target)) {
        DeleteFile(temp);
        return false;
    }
    return true;
}

bool ExportSetup(const CString& path) { return Setup.Export(path); }
bool WriteListing(const CString& path) { return WriteSetupListingFile(path); }

}  // namespace

namespace {
// Under the setup's read lock: the save-file dialogue over the first free name of the station
// in the default folder, then the whole setup written by write.
EDisplayEvents WriteWholeSetup(const wchar_t* lockedLine2, const CString& ext, const wchar_t* busyLine1,
                               const wchar_t* failedLine1, bool (*write)(const CString& path)) {
    EDisplayEvents answer = SetupRightsGate();
    if (!GatePassed(answer)) return MenuAnswer(answer);
    // Writing a file only reads the setup, so the read lock suffices; lockedLine2 is the second
    // line shown when it isn't had within a second.
    if (!Setup.LockRead(SETUP_LOCK_MS)) return MenuAnswer(dorsel.Message(L"Setup locked", lockedLine2));

    CString path = FreeSetupFileName(DefaultSetupFolder(), Station.GetStationName(), ext);
    answer = dorsel.GetSaveFileNameW(path, L"*" + ext, true);
    // The dialogue can return an existing name; overwriting it needs SET again at the Yes/No
    // question.
    if (answer == SET && Path::FileExists(path)) answer = dorsel.YesNo(L"Overwrite file?");
    if (answer == SET) {
        Report.Debug(L"File \"%s\" selected for export", path.GetString());
        dorsel.Write(busyLine1, L"Please wait...");
        if (!ReplaceWithWritten(path, write)) answer = dorsel.Message(failedLine1, L"See system.log");
    }
    // Reached on every path after LockRead succeeded, including a cancelled dialogue or a failed
    // write.
    Setup.UnlockRead();
    return MenuAnswer(answer);
}
}  // namespace

CString DefaultSetupFolder() {
    CString folder = L"\\SD Card\\" + API_GetApp() + L"\\";
    // Creation is tried once and the folder checked again, since CreateDirectory can fail; then
    // the flash disk, then the root.
    if (!Path::DirExists(folder)) CreateDirectory(folder, nullptr);
    if (Path::DirExists(folder)) return folder;
    if (Path::DirExists(L"\\Flash Disk\\")) return L"\\Flash Disk\\";
    return L"\\";
}

CString FreeSetupFileName(const CString& folder, const CString& name, const CString& ext) {
    CString path = folder + name + ext;
    if (!Path::FileExists(path)) return path;
    // Tries "-01" to "-98" after the plain name, e.g. name "ST1", ext ".txt": with ST1.txt and
    // ST1-01.txt present, ST1-02.txt is returned if free.
    for (int n = 1; n <= 98; ++n) {
        path.Format(L"%s%s-%02d%s", folder.GetString(), name.GetString(), n, ext.GetString());
        if (!Path::FileExists(path)) break;
    }
    return path;
}

// ---- the actions ----

EDisplayEvents ReadSetupFromFile() {
    EDisplayEvents answer = SetupRightsGate();
    if (!GatePassed(answer)) return MenuAnswer(answer);
    if (!Setup.LockWrite(SETUP_LOCK_MS)) return MenuAnswer(dorsel.Message(L"Setup locked", L"Please try again"));

    // Taken before the prompt, so the restart offered after import depends on whether recording
    // ran on entry, not on the state after import.
    const bool wasRunning = Engine.IsRunning();
    if (wasRunning) {
        answer = PromptRecordingOff();
        // Any nonzero answer from the prompt abandons the import, after releasing the write lock.
        if (answer != 0) {
            Setup.UnlockWrite();
            return MenuAnswer(answer);
        }
    }
    CString path = L"\\SD Card\\" + API_GetApp() + L"\\" + Setup.GetStationSetupName();
    answer = dorsel.GetOpenFileNameW(path, TSetup::GetFileWildExt());
    if (answer == SET) {
        Report.Debug(L"File \"%s\" selected for import", path.GetString());
        dorsel.Write(L"Reading setup file", L"Please wait...");
        if (!Setup.Import(path)) {
            answer = dorsel.Message(L"Read file failed!", L"See system.log");
        } else if (wasRunning) {
            answer = dorsel.YesNo(L"Restart recording?");
            if (answer == SET) {
                dorsel.Write(L"Starting recording...", L"Please wait");
                Engine.Start(false);
            }
        }
    }
    Setup.UnlockWrite();
    return MenuAnswer(answer);
}

EDisplayEvents WriteSetupToFile() {
    return WriteWholeSetup(L"Please try again", TSetup::GetFileDotExt(), L"Writing setup file", L"File write failed!",
                           &ExportSetup);
}

EDisplayEvents ClearSetup() {
    EDisplayEvents answer = SetupRightsGate();
    if (!GatePassed(answer)) return MenuAnswer(answer);
    if (!Setup.LockWrite(SETUP_LOCK_MS)) return MenuAnswer(dorsel.Message(L"Setup locked", L"Can't set defaults"));

    answer = dorsel.YesNo(L"Are you sure?");
    if (answer == SET) {
        answer = PromptRecordingOff();
        // Defaults are set only if the prompt did not end the run and the engine's record state
        // reads 0 afterwards; if recording stays on, the setup is left as it is.
        if (!EndsRun(answer) && static_cast<int>(Engine.GetRecState()) == 0) {
            Report.Debug(L"Setting setup to defaults");
            Setup.Init();
        }
    }
    Setup.UnlockWrite();
    return MenuAnswer(answer);
}

EDisplayEvents SaveFormattedSetup() {
    return WriteWholeSetup(L"Can't save", L".txt", L"Saving setup", L"Save failed!", &WriteListing);
}

// ---- TSetupFileMenu ----

namespace {
TDisplayItem* ActionItem(const wchar_t* name, const wchar_t* hint) {
    auto* item = new TDisplayItem();
    item->m_strName = name;
    item->m_strValue = hint;
    item->m_strHint.Empty();
    item->m_bValueShown = false;
    return item;
}
}  // namespace

TSetupFileMenu::TSetupFileMenu() { SetBuildNeeded(true); }

void TSetupFileMenu::BuildMenu() {
    m_pRead = ActionItem(L"Read setup from file", L"SET to select file");
    m_pWrite = ActionItem(L"Write setup to file", L"SET to select file");
    m_pClear = ActionItem(L"Clear setup", L"SET clears setup");
    m_pListing = ActionItem(L"Save formatted setup", L"SET to save");
    AddItem(*m_pRead);
    AddItem(*m_pWrite);
    AddItem(*m_pClear);
    AddItem(*m_pListing);
}

EDisplayEvents TSetupFileMenu::OnSetSubItem() {
    // Dispatch is by item pointer, not by index, so it follows whatever order BuildMenu used; any
    // other item goes to the inline menu's default handling.
    TDisplayItem* item = GetItem(m_nIndex);
    if (item && item == m_pRead) return ReadSetupFromFile();
    if (item && item == m_pWrite) return WriteSetupToFile();
    if (item && item == m_pClear) return ClearSetup();
    if (item && item == m_pListing) return SaveFormattedSetup();
    return TInlineMenu::OnSetSubItem();
}

// ---- TStationSetupMenu ----

TStationSetupMenu::TStationSetupMenu() {
    SetTitle(L"Station Setup");
    m_Positions.fill(-1);
}

void TStationSetupMenu::BuildMenu() {
    // Reset on every build so a rebuild never keeps an index from an earlier one; AddItem's return
    // becomes the index IndexOf reads.
    m_Positions.fill(-1);
    m_Positions[ssMeasurements] = AddItem(*new TMeasurementsMenu());
    m_Positions[ssBasic] = AddItem(*new TBasicFormattersMenu());
    m_Positions[ssCommunications] = AddItem(*new TCommunicationsMenu());
    m_Positions[ssLogs] = AddItem(*new TLogsMenu());
    m_Positions[ssLogRecords] = AddItem(*new TLogRecordsMenu());
    m_Positions[ssSNTP] = AddItem(*new TSNTPMenu());
    m_Positions[ssUsers] = AddItem(*new TUsersMenu());
    m_Positions[ssAdvanced] = AddItem(*new TAdvancedSettingsMenu());
    m_Positions[ssSetupFile] = AddItem(*new TSetupFileMenu());
}

EDisplayEvents TStationSetupMenu::Run() {
    const EDisplayEvents gate = SetupRightsGate();
    if (!GatePassed(gate)) return MenuAnswer(gate);
    const bool wasRunning = Engine.IsRunning();
    EDisplayEvents result = TDisplayMenu::Run();
    // Restart is offered only if recording ran on entry, stopped during the edits, the run did not
    // end, and at least one measurement is active.
    if (!EndsRun(result) && wasRunning && !Engine.IsRunning() && TMeasurement::GetNumberOfActiveMeasurements() > 0) {
        result = dorsel.YesNo(L"Start recording?");
        if (result == SET) Engine.Start(true);
    }
    Report.Debug(L"Signaling save on setup menu exit");
    // Requested whether or not anything was edited.
    Setup.SaveAsync();
    return MenuAnswer(result);
}
