/*
 * Takes a log off the station as a CSV file on the card: range selection, file naming, a progress
 * callback with an abort flag, and the export itself. SelectDownloadRange picks a log and then
 * calls SelectDownloadType. DownloadToCard names a free CSV in the card's model folder, clears the
 * shared abort flag, runs ExportLog with a progress callback that may set the flag, and deletes
 * the file unless the export completed. The abort flag and the last progress tick are file-level
 * state shared by every card download.
 */
#include "mainprogram/menus/logdownload.h"

#include "base/services/boardapi.h"
#include "base/services/paths.h"
#include "frontpanel/dorsel.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/menus/login.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/clock.h"
#include "setup/station.h"
#include "setupmenus/logwindow.h"

namespace {
constexpr const wchar_t* kDataLog = L"\\Flash Disk\\data.log";
// Milliseconds in one day; seven days are 604800000 ms.
constexpr int64_t kDayMs = 86400000;
constexpr DWORD kProgressMs = 500;

// Shared by every card download; only the main application thread runs the menus.
bool g_bAborted = false;
// Tick of the last progress write. Because the subtraction on DWORD is unsigned, the 500 ms
// throttle still works when the tick counter wraps.
DWORD g_dwLastProgress = 0;
}  // namespace

TTime SinceLastDownload(CLogDesc& log) { return log.LastExportEnd() + static_cast<int64_t>(1); }

EDisplayEvents SelectDownloadType(CLogDesc& log, TTime& start, TTime& end) {
    static const wchar_t* const kTypes[] = {L"Since last download", L"Start - end dates", L"Last # days",
                                            L"Whole log"};
    // Both bounds start at zero, so "Whole log" exports with no bounds, and "Since last download"
    // and "Last # days" leave the end open.
    start = TTime(0);
    end = TTime(0);
    int type = 0;
    // type starts at 0, so the selection opens on "Since last download".
    EDisplayEvents event = dorsel.EditSelection(kTypes, 4, type, L"Select download type", false);
    if (event != SET) return event;
    const TTime now = TTime::GetCurrentTime();
    switch (type) {
        case 0: start = SinceLastDownload(log); break;
        case 1: {
            // The start defaults to one week back and the end to now; start and end are stored
            // only after both edits return SET.
            TTime from = now - static_cast<int64_t>(7) * kDayMs;
            event = dorsel.EditDateTime(from, L"Enter start time:");
            if (event != SET) return event;
            TTime to = now;
            event = dorsel.EditDateTime(to, L"Enter end time:");
            if (event != SET) return event;
            start = from;
            end = to;
            break;
        }
        case 2: {
            int days = 7;
            event = dorsel.EditInt(days, L"Number of Days", 4);
            if (event != SET) return event;
            // For example, 7 days gives now minus 604800000 ms.
            start = now - static_cast<int64_t>(days) * kDayMs;
            break;
        }
        default: break;
    }
    return SET;
}

EDisplayEvents SelectDownloadRange(CLogDesc*& log, TTime& start, TTime& end) {
    log = nullptr;
    CString name = kDataLog;
    const EDisplayEvents event = dorsel.SelectLog(name, false);
    if (event != SET) return event;
    // An empty name from the selector is treated like a log that is gone.
    CLogDesc* chosen = name.IsEmpty() ? nullptr : Pentar.GetByName(name);
    // A log that is gone ends the dialog as a refusal.
    if (!chosen) return CANCEL;
    const EDisplayEvents type = SelectDownloadType(*chosen, start, end);
    // log is set only on SET, so callers can test the pointer as well as the event.
    if (type == SET) log = chosen;
    return type;
}

CString DownloadBaseName(CLogDesc& log) {
    const TTime today = TTime::GetCurrentTime();
    CString name;
    name.Format(L"%s_%s_%04d%02d%02d", Station.GetStationName(), Path::GetBaseName(log.GetName()), today.GetYear(),
                today.GetMonth(), today.GetDay());
    return name;
}

CString FreeCsvName(const CString& base) {
    CString name = base + L".csv";
    // Tries _01, _02 and so on until a name is free: with base.csv and base_01.csv taken, the
    // result is base_02.csv.
    for (int n = 1; Path::FileExists(name); ++n) name.Format(L"%s_%02d.csv", base, n);
    return name;
}

CString CardModelFolder() { return L"\\SD Card\\" + API_GetApp(); }

bool ShowDownloadProgress(const TTime& time, bool& aborted) {
    const DWORD now = GetTickCount();
    // Inside the 500 ms window the export goes on without checking for a key.
    if (now - g_dwLastProgress < kProgressMs) return true;
    dorsel.Write(TLogWindow::TimeText(time.GetTicks()), L"press a key to abort");
    g_dwLastProgress = now;
    // Read(0) polls without waiting; TIMEOUT means no key was pressed. Any key sets aborted and
    // returns false, which stops ExportLog.
    if (dorsel.Read(0) == TIMEOUT) return true;
    aborted = true;
    return false;
}

bool CardDownloadProgress(const TTime& time) { return ShowDownloadProgress(time, g_bAborted); }

bool CardDownloadAborted() { return g_bAborted; }

EDisplayEvents DownloadToCard(CLogDesc& log, TTime start, TTime end, bool nameOnly,
                              CLogDesc::ExportProgress progress) {
    const CString folder = CardModelFolder();
    // A folder that cannot be made makes the export fail.
    if (!Path::DirExists(folder)) CreateDirectory(folder, nullptr);
    const CString file = FreeCsvName(folder + L"\\" + DownloadBaseName(log));
    dorsel.Write(L"Exporting " + file, L"...");
    // Cleared before each export, because the progress callback only ever sets it.
    g_bAborted = false;
    const bool exported = log.ExportLog(file, 0, CLogDesc::NO_CONNECTION, start, end, progress, nullptr);
    // When a download was both aborted and failed, the abort message wins.
    const CString outcome = g_bAborted ? L"Download aborted" : exported ? L"Download complete" : L"Download failed!";
    const EDisplayEvents event =
        ShowItemMessage(outcome, nameOnly ? Path::GetFileName(file) : file, L"Press OFF/Cancel");
    // The card keeps only complete downloads.
    if (g_bAborted || !exported) DeleteFile(file);
    return event;
}

EDisplayEvents DownloadLogToCard() {
    CLogDesc* log = nullptr;
    TTime start, end;
    const EDisplayEvents event = SelectDownloadRange(log, start, end);
    // A refused dialog, or one that ended without a log, stops here with its event.
    if (event != SET || !log) return MenuAnswer(event);
    return MenuAnswer(DownloadToCard(*log, start, end, false));
}

EDisplayEvents AutoDownloadLog() {
    dorsel.DisplayOn(true);
    int n = 120;
    // n starts at 120 and drops by 10 on each pass, giving twelve passes. n / 12 counts the
    // seconds down from 10 to 0, and when c % 4 == 2 (c at 10, 6 and 2) the CANCEL line shows
    // instead. Nine passes of 850 ms plus three of 800 ms make 10050 ms.
    for (int c = 12; n > 0;) {
        CString line2;
        DWORD wait = 850;
        if (c % 4 == 2) {
            line2 = L"CANCEL to abort";
            wait = 800;
        } else {
            line2.Format(L"since last in %d sec", n / 12);
        }
        dorsel.Write(L"Auto download", line2);
        const EDisplayEvents event = dorsel.Read(wait);
        if (event == CANCEL) return CANCEL;
        // System events end the countdown and are passed on unchanged.
        if (event == APPSHUTDOWN || event == EVENT_DISPLAYTAKEN) return event;
        // Any other key starts the download at once.
        if (event != TIMEOUT) break;
        n -= 10;
        --c;
    }
    // The display stays on through the download and is turned off on both ways out.
    CLogDesc* log = Pentar.GetByName(kDataLog);
    if (!log) {
        dorsel.DisplayOff();
        return EDisplayEvents(0);
    }
    // End 0 means no upper bound; nameOnly is true, so the message shows only the file's name.
    const EDisplayEvents event = DownloadToCard(*log, SinceLastDownload(*log), TTime(0), true);
    dorsel.DisplayOff();
    return MenuAnswer(event);
}
