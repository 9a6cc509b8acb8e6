// LOGCURSOR: reads a data log while it is being written. It stands on one entry, moves entry by
// entry or by line, searches by time, and reads the entry at hand as a note, a record or a
// sensor entry. Lines number the entries from 0 (the oldest present) to line count - 1; when the
// oldest chunk is reclaimed every line falls by its entries and the cursor keeps its entry.
//
// Readers call IsNote, then IsRecord, before ReadNote, ReadRecord or ReadSensor on an entry (the
// reads take the entry IsNote or IsRecord cached), and drop the cursor when BeingClosed is true.
// One thread uses a cursor at a time; any number of cursors may read a log that others append
// to. The cursor holds an access on the log for its whole life: destroy it before the log.
#pragma once
#include <memory>

#include "logger_api.h"
#include "logs/logfile/log.h"
#include "platform/kernel/types.h"

struct LOGCURSORSTATE;

// One entry read whole. A note goes by the name "NOTE" (the name
// readers list, filter and send it under); only a sensor entry has units and a quality. The text
// is the note, the record's text or the sensor's value.
struct LOGENTRY {
    enum EKind { NOTE, RECORD, SENSOR };
    EKind kind = SENSOR;
    LONGLONG time = 0;
    wchar_t name[LOG_NAME_CHARS] = {};
    wchar_t units[LOG_NAME_CHARS] = {};
    wchar_t text[LOG_TEXT_CHARS] = {};
    BYTE quality = 0;
};

class LOGGER_API LOGCURSOR {
public:
    // On an open log; stands on the oldest entry (nowhere on an empty log).
    explicit LOGCURSOR(LOG& log);
    ~LOGCURSOR();
    // Copies share one cursor state (the system never copies a cursor).
    LOGCURSOR(const LOGCURSOR&) = default;
    LOGCURSOR& operator=(const LOGCURSOR&) = default;

    // On the oldest / newest readable entry.
    bool GotoTop();
    bool GotoBottom();
    bool MoveTo(int line);
    // False when the target lies outside the log or cannot be read; the cursor then stands on
    // the nearest end (or where a reset put it).
    bool MoveBy(int count);
    // On the next newer / older readable entry; false (and staying) at either end.
    bool MoveNext();
    bool MovePrev();
    bool AtTop();
    bool AtBottom();
    // The first entry, in log order, whose time is at or after t; false stands on the oldest
    // entry (the log starts after t) or the newest one (nothing at or after t).
    bool Search(LONGLONG time);
    int GetCurrentLine();
    // Follows the log's changes: new entries, reclaimed chunks, an erase or a reopen.
    void Sync();

    // The current entry's time, payload and payload length (pointing into the cursor's buffer).
    bool Read(LONGLONG& time, const BYTE*& data, int& length);
    bool IsNote();
    bool IsRecord();
    // The entry cached by IsNote or IsRecord. Names and units: LOG_NAME_CHARS characters;
    // texts: LOG_TEXT_CHARS characters.
    bool ReadNote(LONGLONG& time, LPTSTR text);
    bool ReadRecord(LONGLONG& time, LPTSTR record, LPTSTR text);
    bool ReadSensor(LONGLONG& time, LPTSTR name, LPTSTR units, BYTE& quality, double& value);
    bool ReadSensor(LONGLONG& time, LPTSTR name, LPTSTR units, BYTE& quality, LPTSTR value);
    // The current entry's time; the chunk's time when the entry cannot be read.
    LONGLONG ReadTime();

    // The same with the time cut to a whole second (towards zero).
    bool ReadSec(LONGLONG& time, const BYTE*& data, int& length);
    bool ReadNoteSec(LONGLONG& time, LPTSTR text);
    bool ReadRecordSec(LONGLONG& time, LPTSTR record, LPTSTR text);
    bool ReadSensorSec(LONGLONG& time, LPTSTR name, LPTSTR units, BYTE& quality, double& value);
    bool ReadSensorSec(LONGLONG& time, LPTSTR name, LPTSTR units, BYTE& quality, LPTSTR value);
    LONGLONG ReadTimeSec();

    // The entry at hand as a note, a record or a sensor entry, whichever it is (the entry is
    // cleared first); false when it cannot be read. The second form cuts its time to a whole
    // second.
    bool ReadEntry(LOGENTRY& entry);
    bool ReadEntrySec(LOGENTRY& entry);

    // The log is to be closed: drop the cursor.
    bool BeingClosed();

private:
    std::shared_ptr<LOGCURSORSTATE> state_;
};

// A time cut to a whole second, the remainder taking the sign of the time.
inline LONGLONG LogWholeSecond(LONGLONG t) { return t - t % 1000; }
