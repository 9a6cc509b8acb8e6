#include "modbus/mbtransfer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "base/values/ttime.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/pentar.h"
#include "modbus/mbmgr.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "setup/sensordata.h"
#include "setup/station.h"

namespace {

enum EStatus { stOk = 0, stNotFound = 1, stOutside = 2, stWrite = 3, stGap = 4, stOpen = 5, stNoEntry = 6, stFormat = 7 };

// Fields from the fourth character on (the two letters and one separator are not examined):
// each up to the next comma, the last up to the next comma or the end. False when a comma is
// missing before the last field.
bool SplitFields(const CString& text, int count, std::vector<CString>& fields) {
    fields.clear();
    int start = 3;
    for (int i = 0; i < count; ++i) {
        const int comma = start <= text.GetLength() ? text.Find(L',', start) : -1;
        if (comma < 0) {
            if (i < count - 1) return false;
            fields.push_back(start <= text.GetLength() ? text.Mid(start) : CString());
            return true;
        }
        fields.push_back(text.Mid(start, comma - start));
        start = comma + 1;
    }
    return true;
}

CString BoardPath(const CString& field) {
    if (field.GetLength() > 0 && field[0] == L'\\') return field;
    return CString(L"\\Flash Disk\\") + field;
}

// "*" is the rest; -1 written out means the same.
int CountField(const CString& field) { return field == L"*" ? -1 : _wtoi(field); }

// The largest count, at most count, whose reply (the function code, the header made for that
// count, the content) fits room bytes.
template <class Header>
int FitCount(int count, int maxPdu, Header header) {
    const int wanted = std::min(count, TMBTransfer::kMaxContent);
    const int room = maxPdu - 1;
    auto fits = [&](int n) { return header(n).GetLength() + n <= room; };
    count = wanted;
    while (count > 0 && !fits(count)) count = std::max(0, std::min(count - 1, room - header(count).GetLength()));
    // A shorter count can have a shorter header: take what that leaves room for.
    while (count < wanted && fits(count + 1)) ++count;
    return count;
}

CString FormatStamp(const TTime& t, const wchar_t* format) {
    CString s;
    s.Format(format, t.GetMonth(), t.GetDay(), t.GetYear(), t.GetHour(), t.GetMinute(), t.GetSecond());
    return s;
}

void Reply(TMBPDU& reply, const wchar_t* format, int status) {
    CString text;
    text.Format(format, status);
    TMBTransfer::AppendReply(reply, text);
}

// A generated text or a folder listing, count characters from offset.
void ServeText(const CString& content, int offset, int count, TMBPDU& reply, int maxPdu) {
    const int length = content.GetLength();
    if (offset < 0 || offset >= length) {
        Report.Debug(L"Modbus: GF request outside file range.");
        return Reply(reply, L"GFR,%d,0,0,0", stOutside);
    }
    if (count < 0 || count > length - offset) count = length - offset;
    auto header = [&](int n) {
        CString h;
        h.Format(L"GFR,%d,%d,%d,%d,", stOk, length, offset, n);
        return h;
    };
    count = FitCount(count, maxPdu, header);
    TMBTransfer::AppendReply(reply, header(count) + content.Mid(offset, count));
}

// One line per entry of the folder: name, size, last write.
CString Listing(const CString& folder) {
    CString pattern = folder;
    if (pattern.GetLength() == 0 || pattern[pattern.GetLength() - 1] != L'\\') pattern += L"\\";
    pattern += L"*.*";
    CString text;
    WIN32_FIND_DATA data{};
    HANDLE find = FindFirstFile(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return text;
    do {
        const CString stamp = FormatStamp(TTime(data.ftLastWriteTime), L"%02d/%02d/%04d %02d:%02d:%02d");
        text.AppendFormat(L"%s,%d,%s\r\n", data.cFileName, data.nFileSizeLow, stamp);
    } while (FindNextFile(find, &data));
    FindClose(find);
    return text;
}

void ServeFile(const CString& path, int offset, int count, TMBPDU& reply, int maxPdu) {
    CFile file;
    if (!file.Open(path, CFile::modeRead | CFile::shareDenyNone)) {
        Report.Warning(L"Modbus: GF request for file that does not exist.");
        return Reply(reply, L"GFR,%d,0,0,0", stNotFound);
    }
    const ULONGLONG size = file.GetLength();
    if (offset < 0 || static_cast<ULONGLONG>(offset) >= size) {
        file.Abort();
        return Reply(reply, L"GFR,%d,0,0,0", stOutside);
    }
    const ULONGLONG rest = size - static_cast<ULONGLONG>(offset);
    if (count < 0 || static_cast<ULONGLONG>(count) > rest) count = static_cast<int>(std::min<ULONGLONG>(rest, 0x7FFFFFFF));
    // The size as the reply states it: 32 bits, as the master reads it.
    const int shown = static_cast<int>(size);
    auto header = [&](int n) {
        CString h;
        h.Format(L"GFR,%d,%d,%d,%d,", stOk, shown, offset, n);
        return h;
    };
    count = FitCount(count, maxPdu, header);
    // What cannot be read stays 0: the reply carries the count it announces.
    std::vector<unsigned char> bytes(static_cast<size_t>(count), 0);
    try {
        file.ReadAt(static_cast<ULONGLONG>(offset), bytes.data(), static_cast<UINT>(count));
    } catch (const CFileException&) {
    }
    file.Abort();
    TMBTransfer::AppendReply(reply, header(count));
    reply.AddData(bytes.data(), count);
}

// The entry at the cursor as a line of the GL reply; false when it cannot be read.
bool EntryLine(LOGCURSOR& cursor, CString& line) {
    LOGENTRY e;
    if (!cursor.ReadEntry(e)) return false;
    CString rest;
    if (e.kind == LOGENTRY::NOTE)
        rest = e.text;
    else if (e.kind == LOGENTRY::RECORD)
        rest.Format(L"%s,%s", e.name, e.text);
    else
        rest.Format(L"%s,%s,%s,%s", e.name, e.text, e.units, CSensorData::QualityToStr(e.quality));
    line = FormatStamp(TTime(e.time), L"%02d/%02d/%04d,%02d:%02d:%02d,") + rest;
    return true;
}

}  // namespace

void TMBTransfer::AppendReply(TMBPDU& reply, const CString& text) {
    const std::string bytes = WideToAnsi(text.c_str(), static_cast<size_t>(text.GetLength()));
    reply.AddData(bytes.data(), static_cast<int>(bytes.size()));
    if ((Report.GetFilter() & REPORT_DEBUG) != 0) Report.Debug(L"%s", text);
}

void TMBTransfer::GetFile(const CString& text, TMBPDU& reply, int maxPdu) {
    std::vector<CString> fields;
    if (!SplitFields(text, 3, fields)) {
        Report.Warning(L"Modbus: Received packet has GF command format error.");
        return Reply(reply, L"GFR,%d,0,0,0", stFormat);
    }
    const int offset = _wtoi(fields[1]);
    const int count = CountField(fields[2]);
    // Any other negative count is no count at all.
    if (count < -1) {
        Report.Warning(L"Modbus: Received packet has GF command format error.");
        return Reply(reply, L"GFR,%d,0,0,0", stFormat);
    }
    const CString& name = fields[0];
    if (name.CompareNoCase(L"curdata.txt") == 0) return ServeText(MBMgr.GetCurData(), offset, count, reply, maxPdu);
    if (name.CompareNoCase(L"status.txt") == 0) return ServeText(Station.GetStatus(), offset, count, reply, maxPdu);
    if (name.CompareNoCase(L"sensors.txt") == 0)
        return ServeText(MBMgr.GetSensorsData(), offset, count, reply, maxPdu);
    const CString path = BoardPath(name);
    const DWORD attributes = GetFileAttributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        Report.Warning(L"Modbus: GF request for file that does not exist.");
        return Reply(reply, L"GFR,%d,0,0,0", stNotFound);
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ServeText(Listing(path), offset, count, reply, maxPdu);
    ServeFile(path, offset, count, reply, maxPdu);
}

void TMBTransfer::SetFile(const unsigned char* bytes, int count, TMBPDU& reply) {
    // Three fields from the fourth byte on, one character per byte; the data follow the third.
    CString fields[3];
    int at = 3;
    bool closed = true;
    for (CString& field : fields) {
        closed = false;
        while (at < count) {
            const unsigned char b = bytes[at++];
            if (b == ',') {
                closed = true;
                break;
            }
            field += AnsiCharToWide(b);
        }
    }
    const int dataBytes = closed ? count - at : 0;
    const int offset = _wtoi(fields[1]), announced = _wtoi(fields[2]);
    if (fields[0].IsEmpty() || fields[1].IsEmpty() || fields[2].IsEmpty() || dataBytes <= 0 || dataBytes != announced) {
        Report.Warning(L"Modbus: Received packet has SF command format error.");
        return Reply(reply, L"SFR,%d,0,0", stFormat);
    }
    const CString path = BoardPath(fields[0]);
    CFile file;
    const UINT mode = CFile::modeWrite | CFile::shareDenyWrite | (offset == 0 ? CFile::modeCreate : 0u);
    if (!file.Open(path, mode)) {
        Report.Warning(L"Modbus: File open on SF command failed.");
        return Reply(reply, L"SFR,%d,0,0", stOpen);
    }
    if (offset < 0 || static_cast<ULONGLONG>(offset) > file.GetLength()) {
        file.Abort();
        Report.Warning(L"Modbus: SF command write gap at end of file.");
        return Reply(reply, L"SFR,%d,0,0", stGap);
    }
    try {
        file.WriteAt(static_cast<ULONGLONG>(offset), bytes + at, static_cast<UINT>(dataBytes));
        // The reply says the slice is stored: it is on the disk first.
        file.FlushData();
        file.Close();
    } catch (const CFileException&) {
        file.Abort();
        Report.Warning(L"Modbus: SF seek before write threw exception.");
        return Reply(reply, L"SFR,%d,0,0", stWrite);
    }
    CString text;
    text.Format(L"SFR,%d,%d,%d", stOk, offset, dataBytes);
    AppendReply(reply, text);
}

void TMBTransfer::GetLog(const CString& text, TMBPDU& reply, int maxPdu) {
    std::vector<CString> fields;
    if (!SplitFields(text, 4, fields)) {
        Report.Warning(L"Modbus: Received packet has GL command format error.");
        return Reply(reply, L"GLR,%d,0,0", stFormat);
    }
    const LONGLONG time = StrToTime(fields[1]).GetTicks();
    const int offset = _wtoi(fields[2]);
    const int count = CountField(fields[3]);
    CLogDesc* log = Pentar.GetByPartialMatch(fields[0]);
    if (!log) {
        Report.Warning(L"Modbus: Logfile in GL command not found.");
        return Reply(reply, L"GLR,%d,0,0", stNotFound);
    }
    std::unique_ptr<LOGCURSOR> cursor(log->CreateCursor());
    bool found = cursor != nullptr;
    if (found) {
        cursor->Search(time);
        if (cursor->ReadTime() < time) found = cursor->MoveNext();
        if (found) found = cursor->MoveBy(offset);
    }
    if (!found) {
        Report.Debug(L"Modbus: Requested record in GL command not found.");
        return Reply(reply, L"GLR,%d,0,0", stNoEntry);
    }
    CString out;
    out.Format(L"GLR,%d,%d,", stOk, offset);
    // The whole reply stays within the transport: the function code, the text, and "0" when
    // not one entry fits.
    const int room = maxPdu - 1;
    int total = 0;
    for (;;) {
        CString line;
        if (EntryLine(*cursor, line)) {
            const int length = line.GetLength();
            CString entry;
            entry.Format(L"%d,%s", length, line);
            if ((count != -1 && length > count - total) || total + length >= kMaxContent ||
                out.GetLength() + entry.GetLength() > room) {
                if (total == 0) out += L"0";
                break;
            }
            total += length;
            out += entry;
        }
        if (!cursor->MoveNext()) break;
    }
    cursor.reset();
    AppendReply(reply, out);
}
