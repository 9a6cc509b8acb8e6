// Taking a data log off the station as a CSV file on the SD card: the range dialog ("Select
// download type"), the download into the card's model folder with its progress display and abort
// key, the "Download log to card" action and the automatic download of data.log after a
// ten-second countdown when a card is inserted. The range dialog and the progress display also
// serve the viewer's exports and the terminal's log download.
#pragma once
#include "base/services/displayevents.h"
#include "base/values/ttime.h"
#include "logs/logmanager/logdesc.h"
#include "platform/text/strings.h"

class CLogDesc;

// The log (data.log offered first), then the download type and its times. SET with the log and
// the range (0: no bound on that side); anything else ends the dialog with that event.
EDisplayEvents SelectDownloadRange(CLogDesc*& log, TTime& start, TTime& end);
// The download type of the log and its times: "Since last download", "Start - end dates",
// "Last # days", "Whole log". SET with the range.
EDisplayEvents SelectDownloadType(CLogDesc& log, TTime& start, TTime& end);
// Where "Since last download" starts: just after the newest entry an export sent (the bounds
// are inclusive and entries carry milliseconds).
TTime SinceLastDownload(CLogDesc& log);

// "<station>_<log base name>_<YYYYMMDD>" of today, without folder or extension.
CString DownloadBaseName(CLogDesc& log);
// folder\base + ".csv", or with "_01", "_02", ... before ".csv" while the name exists.
CString FreeCsvName(const CString& base);

// Every 500 ms the entry time and "press a key to abort"; a key sets aborted and stops the
// export.
bool ShowDownloadProgress(const TTime& time, bool& aborted);
// ShowDownloadProgress with the card downloads' abort flag.
bool CardDownloadProgress(const TTime& time);
// The last card download was stopped by a key.
bool CardDownloadAborted();
// The card's model folder, "\SD Card\" + model, without a trailing backslash.
CString CardModelFolder();

// The download of the range into the card's model folder, then the outcome ("Download
// complete", "Download aborted", "Download failed!") over the file's path (its name alone with
// nameOnly). A stopped or failed download leaves no file. Answers the message's event.
EDisplayEvents DownloadToCard(CLogDesc& log, TTime start, TTime end, bool nameOnly,
                              CLogDesc::ExportProgress progress = &CardDownloadProgress);
// "Download log to card": the range dialog, then the download.
EDisplayEvents DownloadLogToCard();
// A card was inserted: "Auto download" counts ten seconds down, then data.log goes to the card
// from its time of last download on. CANCEL during the countdown answers CANCEL (32); any other
// key starts at once.
EDisplayEvents AutoDownloadLog();
