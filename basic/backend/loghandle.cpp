/*
 * Binds a Basic file handle to one data log of the station. Open finds the log by partial name and
 * creates a cursor on it, SeekTo moves that cursor, Input turns the entry under it into a
 * six-element reading, LogWrite appends a new entry and Flush saves the log's state. The flags
 * m_bEnd and m_bBadRead are set by Open and SeekTo and decide whether Input reports an end marker,
 * an unreadable entry or the entry itself. Close drops the cursor and forgets the log, and the
 * destructor calls it.
 */
#include "basic/backend/loghandle.h"

#include <cwchar>

#include "logs/logfile/logcursor.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "setup/sensordata.h"

namespace {

// The whole text reads as a decimal number (no hexadecimal, infinity or NaN forms).
bool DecimalNumber(const wchar_t* text, double& value) {
    // Any character other than digits, signs, the point, exponent letters and blanks rejects the
    // text before conversion. This keeps out forms such as hexadecimal or infinity that wcstod
    // would accept.
    for (const wchar_t* p = text; *p; ++p)
        if (!std::wcschr(L"0123456789+-.eE \t", *p)) return false;
    wchar_t* end = nullptr;
    value = std::wcstod(text, &end);
    // The whole text must be consumed: "12.5" gives 12.5 and true, but "12.5 " stops at the
    // trailing blank and gives false. An empty text gives false because nothing is converted.
    return end != text && *end == 0;
}

// A value's text for the log: a String's bytes through the station's code page (so that they read
// back as the same bytes), any other value in Basic's own text form.
CString LogText(const TBasicValue& value) {
    const TBasicValue& v = value.Deref();
    if (!v.IsString()) return v.ToText();
    return CString(v.GetString()(), v.GetString().GetLength());
}

}  // namespace

TBasicLogHandle::TBasicLogHandle() : TBasicHandle(BASIC_HANDLE_LOG) {}
TBasicLogHandle::~TBasicLogHandle() { Close(); }

bool TBasicLogHandle::Open(const CString& name, int mode, bool) {
    if (mode != BASIC_MODE_LOG) return false;
    // The previous log and cursor are released first, so a failed open leaves the handle closed
    // rather than still on the old log.
    Close();
    CLogDesc* log = Pentar.GetByPartialMatch(name);
    if (!log) return false;
    std::unique_ptr<LOGCURSOR> cursor(log->CreateCursor());
    if (!cursor) return false;
    m_nMode = mode;
    m_pLog = log;
    m_pCursor = std::move(cursor);
    // An empty log, where GotoTop fails, still opens, but with the end flag set.
    m_bEnd = !m_pCursor->GotoTop();
    m_bBadRead = false;
    return true;
}

void TBasicLogHandle::Close() {
    m_pCursor.reset();
    m_pLog = nullptr;
}

bool TBasicLogHandle::Eof() { return m_bEnd; }

int TBasicLogHandle::Loc() { return m_pCursor ? m_pCursor->GetCurrentLine() : 0; }

int TBasicLogHandle::SeekPos() { return Loc() + 1; }

bool TBasicLogHandle::Seek(int type, int value) { return SeekTo(type, TBasicValue(value)); }

bool TBasicLogHandle::SeekTo(int type, const TBasicValue& value) {
    // Kinds are 0 to a time or line, 1 top, 2 bottom, 3 one entry forward and 4 one entry back;
    // any other kind is refused.
    if (type < 0 || type > 4) return false;
    m_bEnd = false;
    m_bBadRead = false;
    // With no cursor or no lines both flags are set and the seek still succeeds. Input then
    // reports "B" for an empty log, or "E" when there is no cursor.
    if (!m_pCursor || m_pLog->GetLineCount() == 0) {
        m_bEnd = true;
        m_bBadRead = true;
        return true;
    }
    LOGCURSOR& c = *m_pCursor;
    switch (type) {
    case 0: {
        const TBasicValue& v = value.Deref();
        m_bEnd = v.IsTime() ? !c.Search(v.GetTicks()) : !c.MoveTo(v.ArgInteger());
        break;
    }
    case 1: m_bEnd = !c.GotoTop(); break;
    case 2: m_bEnd = !c.GotoBottom(); break;
    case 3:
        c.Sync();
        // At the last entry a forward step only raises the end flag and leaves the cursor where it
        // is; a move that fails raises the bad-read flag instead.
        if (c.AtBottom()) m_bEnd = true;
        else m_bBadRead = !c.MoveBy(1);
        break;
    case 4:
        c.Sync();
        if (c.AtTop()) m_bEnd = true;
        else m_bBadRead = !c.MoveBy(-1);
        break;
    }
    return true;
}

void TBasicLogHandle::Flush() {
    if (m_pLog) m_pLog->SaveState();
}

bool TBasicLogHandle::Input(TBasicValue& values, int) {
    const char* kind = "B";
    LONGLONG time = 0;
    int quality = 2;
    TBasicValue text("");
    TBasicValue value;
    bool hasValue = false;
    CString units;
    // The cursor bounds every field it reads to the entry's buffers, whatever the file holds.
    LOGENTRY entry;
    // The order of the tests decides the kind. No cursor gives "E", a failed step gives "B" with
    // the cursor's time, the end gives "E" and a failed read gives "B"; each keeps quality 2, an
    // empty text and no units.
    if (!m_pCursor) {
        kind = "E";
    } else if (m_bBadRead) {
        time = m_pCursor->ReadTime();
    } else if (m_bEnd) {
        kind = "E";
    } else if (!m_pCursor->ReadEntry(entry)) {
        time = m_pCursor->ReadTime();
    } else {
        time = entry.time;
        switch (entry.kind) {
        case LOGENTRY::NOTE:
            kind = "N";
            text.SetString(CString(entry.text));
            value.SetString("");
            quality = 0;
            break;
        case LOGENTRY::RECORD:
            kind = "R";
            text.SetString(CString(entry.name));
            value.SetString(CString(entry.text));
            quality = 0;
            break;
        case LOGENTRY::SENSOR: {
            kind = "D";
            text.SetString(CString(entry.name));
            double number = 0;
            // A sensor text that is wholly decimal, such as "21.5", becomes a Double; any other
            // text, such as "OPEN", stays a String.
            if (DecimalNumber(entry.text, number)) value.SetDouble(number);
            else value.SetString(CString(entry.text));
            units = entry.units;
            quality = entry.quality;
            break;
        }
        }
        hasValue = true;
    }
    if (time < 0) time = 0;
    values.Element(0)->SetString(kind);
    values.Element(1)->SetTime(TTime(time));
    values.Element(2)->Assign(text);
    // Element 3 is left as it was when no entry was read.
    if (hasValue) values.Element(3)->Assign(value);
    values.Element(4)->SetString(CSensorData::QualityToStr(quality));
    values.Element(5)->SetString(units);
    return true;
}

bool TBasicLogHandle::LogWrite(const TBasicValue& reading, int) {
    if (!m_pLog) return false;
    const TBasicValue& k = reading.ElementRef(0).Deref();
    // Only the first character of element 0 selects the kind, so "Note" counts as a note. An empty
    // or non-String kind is refused.
    if (!k.IsString() || k.GetString().GetLength() < 1) return false;
    const TBasicValue& t = reading.ElementRef(1).Deref();
    // A non-Time element 1 writes the entry at time 0.
    const LONGLONG time = t.IsTime() ? t.GetTicks() : 0;
    auto text = [&reading](int i) { return LogText(reading.ElementRef(i)); };
    switch (k.GetString()()[0]) {
    case 'N': return m_pLog->AppendNote(time, text(2));
    case 'R': return m_pLog->AppendRecord(time, text(2), text(3));
    case 'D': {
        const BYTE quality = static_cast<BYTE>(CSensorData::StrToQuality(text(4)));
        // The elements reach the log as name 2, units 5, quality 4 and value 3, in that order.
        return m_pLog->AppendSensor(time, text(2), text(5), quality, text(3));
    }
    default: return false;
    }
}
