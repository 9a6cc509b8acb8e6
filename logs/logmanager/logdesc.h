// CLogDesc: one data log of the station. It names the file, its size and flags, the export
// settings and the time up to which the log was last downloaded, and owns the LOG that does the
// file work. Around the engine it adds free-space checks before creating and resizing, the setup
// element of one log, appends from sensor readings with the bad-value text, the registry record
// of the last download and a diagnostic dump.
//
// The log manager (TPentar) creates and owns every descriptor. File work is serialised by the
// LOG; the settings are single values that other threads may change while one appends.
#pragma once
#include <atomic>
#include <mutex>

#include "base/values/ttime.h"
#include "logs/logfile/log.h"
#include "logs/logfile/logcursor.h"
#include "pentar_api.h"
#include "platform/files/files.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class CXMLSetup;
class CXMLToken;
class CSensorData;
class TSocket;
class TBXPData;
class XMODEM;

// The memo the manager writes into the logs it creates.
inline constexpr const wchar_t* LOG_DEFAULT_MEMO = L"This is the default log file memo";
// Free bytes kept back on the flash disk and on other volumes.
constexpr int LOG_FLASH_RESERVE = 196608;
constexpr int LOG_CARD_RESERVE = 32768;
constexpr int LOG_MIN_SIZE = 2048;
constexpr int LOG_MAX_SIZE = 2000000000;

class PENTAR_API CLogDesc {
public:
    static constexpr int NAME_CHARS = 256;

    CLogDesc();
    CLogDesc(CString& name, int size, bool wrap, bool ignoreBadData);
    CLogDesc(const CString& name, int size, bool wrap, bool ignoreBadData);
    // Closes the log.
    ~CLogDesc();
    CLogDesc(const CLogDesc&) = delete;
    CLogDesc& operator=(const CLogDesc&) = delete;

    LPCTSTR GetName() const { return m_szName; }
    // Cut to 255 characters.
    void SetName(LPCTSTR name);
    int GetSize() const { return m_nSize; }
    bool IsWrap() const { return m_bWrap; }
    void SetWrap(bool wrap) { m_bWrap = wrap; }
    bool IsIgnoreBadData() const { return m_bIgnoreBadData; }
    void SetIgnoreBadData(bool ignore) { m_bIgnoreBadData = ignore; }
    LOG& GetLog() { return m_Log; }
    TTime LastExportEnd() const { return TTime(m_LastExportEnd.load()); }
    void LastExportEnd(const TTime& t) { m_LastExportEnd.store(t.GetTicks()); }
    bool AddHeaderOnExport() const { return m_bAddHeaderOnExport; }
    void AddHeaderOnExport(bool on) { m_bAddHeaderOnExport = on; }
    bool ReplaceBadVaOnExport() const { return m_bReplaceBadValOnExport; }
    void ReplaceBadVaOnExport(bool on) { m_bReplaceBadValOnExport = on; }
    CString BadValOnExport() const;
    void BadValOnExport(const CString& text);

    // Straight to the LOG.
    void Close() { m_Log.Close(); }
    void EraseData() { m_Log.EraseData(); }
    int GetLineCount() { return m_Log.GetLineCount(); }
    void SaveState() { m_Log.SaveState(); }
    bool BeingAccessed() { return m_Log.BeingAccessed(); }
    bool BeingClosed() { return m_Log.BeingClosed(); }
    void Closing() { m_Log.Closing(); }
    bool AppendNote(LONGLONG time, LPCTSTR text) { return m_Log.AppendNote(time, text); }
    // Out of line: a library that appends records through Pentar needs no link to Logger.
    bool AppendRecord(LONGLONG time, LPCTSTR record, LPCTSTR text);
    bool IsChanged() { return m_Log.Changed(m_dwChangeCopy); }

    // Creates the file after the free-space check.
    bool Create();
    // Opens the existing file the descriptor names.
    bool Open();
    bool Resize(int size);
    // For -1 (creation) the descriptor's own size is brought within bounds and the free space;
    // for a new size, the size a resize may take. 0 when there is no room.
    int ValidateSize(int size = -1);
    // The free bytes of the descriptor's folder (capped at 2,147,483,647; 0 when the volume
    // cannot tell) and whether that folder is on the flash disk.
    void UpdateFreeSpace(bool& onFlashDisk, int& freeBytes);

    // A note stamped with the current time.
    bool AppendNote(LPCTSTR text);
    // The bad-value text replaces the value of a reading of quality 1 or 2 when the log replaces
    // bad values.
    bool AppendSensor(LONGLONG time, LPCTSTR name, LPCTSTR units, BYTE quality, LPCTSTR value);
    bool AppendSensor(CString name, CSensorData& reading);
    // A cursor on the log, owned by the caller; null when it cannot be made.
    LOGCURSOR* CreateCursor();

    // The attributes of one "Log" element (its start tag already read); always 1.
    int ReadSetup(CXMLSetup& xml, CXMLToken& token);
    int WriteSetup(CXMLSetup& xml);
    // Every entry and the compressor's statistics as debug lines; always true.
    bool DumpLog();

    // The time of last download in the registry, under "System\Brenik\Logs" and the log's path.
    bool SaveTimeOfLastDownload();
    bool RestoreTimeOfLastDownload();
    // Deletes the records of logs the manager no longer lists, below the folder path ("" for all).
    static void DeleteOldTimesOfLastDownload(CString path);

    // The entries as text lines (layout 0 comma-separated, 1 tab-separated, 2 fixed columns),
    // within start .. end (0: open), to a connection of the remote-operations server (-1: none),
    // else to an XMODEM transfer the caller started and ends (null: none), else to the file.
    // progress gets each exported entry's time and stops the export by answering false. A whole
    // export records its newest entry's time as the time of last download.
    using ExportProgress = bool (*)(const TTime& time);
    // The connection argument of an export that goes to no remote-operations client.
    static constexpr unsigned long NO_CONNECTION = 0xFFFFFFFFul;
    bool ExportLog(LPCTSTR fileName, int layout, unsigned long connection, TTime start, TTime end,
                   ExportProgress progress, XMODEM* xmodem);
    // One line of ExportLog to its destination.
    bool ExportLine(LPCTSTR text, CFile& file, bool toConnection, TSocket& socket, TBXPData& data,
                    unsigned long& connection, bool& replyPending, XMODEM* xmodem);

private:
    CString RegistryKey() const;

    wchar_t m_szName[NAME_CHARS];
    int m_nSize;
    std::atomic<bool> m_bWrap;
    std::atomic<bool> m_bIgnoreBadData;
    LOG m_Log;
    DWORD m_dwChangeCopy = 0;
    std::atomic<LONGLONG> m_LastExportEnd{0};
    std::atomic<bool> m_bAddHeaderOnExport{true};
    std::atomic<bool> m_bReplaceBadValOnExport{false};
    CString m_strBadValOnExport;
    mutable std::mutex m_textLock;  // the bad-value text is set by one thread while others append
};
