// The data-log handle: OPEN name FOR LOG AS #n, or the number the log statements take by name
// for one statement. It stands a cursor on one of the station's data logs, moves it on request,
// reads the entry under it as a reading and appends new entries to the log.
//
// A reading is an Array: element 0 the kind ("N" note, "R" record, "D" sensor entry, "E" past
// an end of the log, "B" an entry that could not be read), 1 the time, 2 the text, record name
// or sensor name, 3 the record text or the sensor's value, 4 the quality text, 5 the units.
#pragma once
#include <memory>

#include "basic/backend/filetable.h"

class CLogDesc;
class LOGCURSOR;

class BASIC_API TBasicLogHandle : public TBasicHandle {
public:
    TBasicLogHandle();
    ~TBasicLogHandle() override;

    // Mode 4 only; the name by partial match among the station's logs (13 when none).
    bool Open(const CString& name, int mode, bool wait) override;
    void Close() override;
    bool Eof() override;
    int Loc() override;
    bool Seek(int type, int value) override;
    // Kind 0 with a Time goes to the first entry at or after it, with a number to that line.
    bool SeekTo(int type, const TBasicValue& value) override;
    int SeekPos() override;
    // Writes the pending entries and marks the log closed cleanly.
    void Flush() override;
    // The entry under the cursor as elements 0 to 5 of the array; the count is not used.
    bool Input(TBasicValue& values, int count) override;
    // Appends a note, a record or a sensor entry; false for any other kind or when the log
    // refuses the entry.
    bool LogWrite(const TBasicValue& reading, int count) override;

    CLogDesc* GetLog() const { return m_pLog; }

private:
    CLogDesc* m_pLog = nullptr;  // the log manager's
    std::unique_ptr<LOGCURSOR> m_pCursor;
    bool m_bEnd = false;      // beyond either end, or the last move failed
    bool m_bBadRead = false;  // the last step forwards or backwards failed
};
