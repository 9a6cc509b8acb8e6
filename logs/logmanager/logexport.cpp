/*
 * Exports a log as text. ExportLog walks the log with a cursor from its top, skips entries outside
 * start .. end, formats each remaining entry as a line of the chosen layout and hands it to
 * ExportLine. ExportLine sends the line to one of three destinations: FileData fields on a
 * remote-operations connection, an XMODEM transfer, or a temporary file beside the target. After
 * the walk, ExportLog always finishes the destination it chose. Only a fully delivered export
 * moves the time of last download and saves it to the registry.
 */
#include <string>

#include "base/values/bxpdata.h"
#include "base/users/remoteops.h"
#include "base/services/report.h"
#include "base/net/socket.h"
#include "base/transfer/xmodem.h"
#include "logs/logmanager/logdesc.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"
#include "platform/text/errors.h"
#include "setup/sensordata.h"
#include "setup/station.h"

namespace {

// Field data is sent in chunks of under kFieldBytes, and a single line is cut to kLineBytes bytes
// after the ANSI conversion.
constexpr unsigned long kNoConnection = CLogDesc::NO_CONNECTION;
constexpr int kSocketMs = 30000;
constexpr size_t kLineBytes = 2048;
constexpr int kFieldBytes = 5120;

// Lines by layout (comma-separated, tab-separated, fixed columns) and kind.
const wchar_t* const kNoteLine[] = {L"%s,%s,%s,,,\r\n", L"%s \t%s \t%s \t\t\t\r\n", L"%s %s %32.32s\r\n"};
const wchar_t* const kRecordLine[] = {L"%s,%s,%s,%s\r\n", L"%s \t%s \t%s \t%s\r\n", L"%s %s %32.32s %s\r\n"};
const wchar_t* const kSensorLine[] = {L"%s,%s,%s,%s,%s,%s\r\n", L"%s \t%s \t%s \t%s \t%s \t%s\r\n",
                                      L"%s %s %32.32s %12.12s %10.10s %s\r\n"};

// A reply of the client to a field of file data.
void ReadReply(TSocket& socket) {
    TBXPData reply;
    socket.Read(reply, kSocketMs);
}

// The handle is unset on the TSocket before the client is unlocked, and the unlock is skipped when
// there is no remote-operations server.
void GiveBack(TSocket& socket, unsigned long connection) {
    socket.SetSocket(INVALID_SOCKET);
    if (RemoteOps) RemoteOps->UnLockClient(static_cast<unsigned int>(connection));
}

}  // namespace

bool CLogDesc::ExportLine(LPCTSTR text, CFile& file, bool toConnection, TSocket& socket, TBXPData& data,
                          unsigned long& connection, bool& replyPending, XMODEM* xmodem) {
    std::string bytes = WideToAnsi(std::wstring_view(text ? text : L""));
    if (bytes.size() > kLineBytes) bytes.resize(kLineBytes);
    const int n = static_cast<int>(bytes.size());
    if (toConnection) {
        // A line that would bring the field to 5120 bytes or more sends the field first and starts
        // a new FileData field.
        if (n + data.GetFirstLen() >= kFieldBytes) {
            // At most one field waits for its answer.
            socket.Write(data, kSocketMs);
            // The first field sent does not wait for a reply. Each later one reads one reply
            // first, so no more than one reply is ever waiting.
            if (replyPending) ReadReply(socket);
            else replyPending = true;
            if (socket.Closed()) {
                GiveBack(socket, connection);
                return false;
            }
            data.Clear();
            data.Write(TProtoOpcode::FileData);
        }
        data.Write(bytes.data(), n);
        return true;
    }
    if (xmodem) {
        xmodem->WriteXmodem(bytes.data(), static_cast<DWORD>(n));
        // A cancelled transfer makes the line count as failed, which stops the export.
        return !xmodem->GetCancel();
    }
    try {
        file.Write(bytes.data(), static_cast<UINT>(n));
    } catch (const CFileException& e) {
        Report.Error(L"Export error %d", e.m_cause);
        Report.Debug(L"Failed file Write in CLogDesc::ExportLog(), errcode: %d", e.m_cause);
        return false;
    }
    return true;
}

bool CLogDesc::ExportLog(LPCTSTR fileName, int layout, unsigned long connection, TTime start, TTime end,
                         ExportProgress progress, XMODEM* xmodem) {
    CFile file;
    // The file is written beside its target and put in its place only when whole: a failed or
    // stopped export leaves the file that was there as it was.
    CString temp;
    TSocket socket(INVALID_SOCKET);
    TBXPData data;
    const bool toConnection = connection != kNoConnection;
    // Any layout other than 0, 1 or 2 falls back to comma-separated.
    if (layout < 0 || layout > 2) layout = 0;
    if (toConnection) {
        socket.SetSocket(static_cast<SOCKET>(connection));
        data.Clear();
        data.Write(TProtoOpcode::FileData);
    } else if (!xmodem) {
        temp = CString(fileName) + L"~";
        if (!file.Open(temp, CFile::modeCreate | CFile::modeWrite)) {
            Report.Error(L"Export open err");
            Report.Debug(L"ExportLog: failed on file.Open()");
            return false;
        }
    }
    bool replyPending = false;
    bool ok = true;       // every line went where it was to go
    bool gone = false;    // the connection closed or the transfer was cancelled
    bool any = false;     // an entry's delivery was attempted
    LONGLONG newest = 0;
    auto deliver = [&](const CString& line) {
        if (ExportLine(line, file, toConnection, socket, data, connection, replyPending, xmodem)) return true;
        ok = false;
        gone = toConnection || xmodem;
        return false;
    };
    {
        LOGCURSOR cursor(m_Log);
        // The loop stops after limit + 1 cursor steps. Skipped entries count too, because continue
        // in a do-while still runs the condition.
        const int limit = m_Log.GetLineCount() + 100;
        if (AddHeaderOnExport()) {
            CString header;
            header.Format(L"Station Name\r\n%s\r\n", Station.GetStationName());
            // When the header cannot be delivered, ok is false and the entry loop never starts.
            deliver(header);
        }
        const bool replace = ReplaceBadVaOnExport();
        const CString bad = BadValOnExport();
        LOGENTRY e;
        int visited = 0;
        if (ok && cursor.GotoTop()) {
            do {
                const LONGLONG t = cursor.ReadTime();
                if ((start.GetTicks() != 0 && t < start.GetTicks()) || (end.GetTicks() != 0 && t > end.GetTicks()))
                    continue;
                any = true;
                if (t > newest) newest = t;
                // When progress answers false, ok becomes false, so the file is not replaced and
                // the time of last download stays.
                if (progress && !progress(TTime(t))) {
                    ok = false;
                    break;
                }
                // A negative time is shown as time 0; the filter and newest still use the real
                // value.
                const TTime shown(t < 0 ? 0 : t);
                CString date, time;
                date.Format(L"%02d/%02d/%4d", shown.GetMonth(), shown.GetDay(), shown.GetYear());
                time.Format(L"%02d:%02d:%02d", shown.GetHour(), shown.GetMinute(), shown.GetSecond());
                // An entry that cannot be read still goes out, with empty fields.
                cursor.ReadEntry(e);
                CString line;
                if (e.kind == LOGENTRY::NOTE) {
                    line.Format(kNoteLine[layout], date, time, e.text);
                } else if (e.kind == LOGENTRY::RECORD) {
                    line.Format(kRecordLine[layout], date, time, e.name, e.text);
                } else {
                    const BYTE q = e.quality;
                    const CString value = (q == qualityBad || q == qualityUndefined) && replace ? bad : CString(e.text);
                    line.Format(kSensorLine[layout], date, time, e.name, value, e.units, CSensorData::QualityToStr(q));
                }
                if (!deliver(line)) break;
            } while (++visited <= limit && cursor.MoveNext());
        }
    }
    // Finish the destination, also after a failure.
    if (toConnection) {
        // After a close no FileEnd is sent. Otherwise one reply is read for the final field if it
        // held data, and one more if a reply was still waiting.
        if (!gone) {
            const bool holds = data.GetFirstLen() > 0;
            data.Write(TProtoOpcode::FileEnd);
            socket.Write(data, kSocketMs);
            if (holds) ReadReply(socket);
            if (replyPending) ReadReply(socket);
            if (socket.Closed()) {
                ok = false;
                gone = true;
            }
        }
        // ExportLine already gives back the connection on a close and unsets the handle, so this
        // runs only when it has not happened.
        if (socket.GetSocket() != INVALID_SOCKET) GiveBack(socket, connection);
    } else if (xmodem) {
        if (xmodem->GetCancel()) {
            ok = false;
            gone = true;
        }
    } else {
        try {
            file.Close();
        } catch (const CFileException& e) {
            Report.Error(L"Export error %d", e.m_cause);
            file.Abort();
            ok = false;
        }
        // The target is replaced only after a clean close; on any failure the temporary file is
        // deleted and the old target stays.
        if (ok && !ReplaceBoardFileWith(temp, fileName)) {
            Report.Error(L"Export error %d", static_cast<int>(GetLastError()));
            ok = false;
        }
        if (!ok) DeleteFile(temp);
    }
    // Only an export that delivered every line moves the time of last download: a later
    // download from that time would otherwise miss what did not arrive.
    if (ok && any && newest != m_LastExportEnd.load()) {
        m_LastExportEnd.store(newest);
        SaveTimeOfLastDownload();
    }
    return ok;
}
