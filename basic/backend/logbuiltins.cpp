// The built-ins of readings and data logs: READING builds a reading, LOG appends readings to a
// data log, LOGREADING reads a run of them back. The log is a file number open FOR LOG, or a
// log's name, opened on the lowest free number for the one statement.
#include <memory>

#include "base/services/report.h"
#include "basic/backend/errors.h"
#include "basic/backend/filetable.h"
#include "basic/backend/internal/logbuiltins.h"
#include "basic/backend/loghandle.h"
#include "basic/backend/runtime.h"
#include "logs/logmanager/logdesc.h"

namespace basiclogs {

namespace {

struct IoWait : TBasicWaitState {
    explicit IoWait(TBasicBuiltinFrame& f) : TBasicWaitState(f.GetRunState(), TBasicRunState::PerformingIO) {}
};

// The kind of reading a count of values makes ("B": none).
const char* KindOf(int values) {
    switch (values) {
    case 2: return "N";
    case 3: return "R";
    case 5: return "D";
    default: return "B";
    }
}

// The log argument as a file number: a name is opened FOR LOG on the lowest free number, which
// the statement closes again (opened then true).
class LogNumber {
public:
    LogNumber(TBasicBuiltinFrame& f, const TBasicValue& log) : m_Table(f.GetRuntime().GetFileTable()), m_Error(f.Error()) {
        m_Error = BASIC_ERR_OK;
        if (log.IsString()) {
            m_Table->Open(m_Error, log.ToText(), m_nNumber, BASIC_MODE_LOG, true, true);
            m_bOpened = m_Error == BASIC_ERR_OK;
        } else {
            m_nNumber = log.ArgInteger();
        }
    }
    ~LogNumber() {
        if (!m_bOpened) return;
        int error = BASIC_ERR_OK;
        m_Table->Close(error, m_nNumber);
        if (m_Error == BASIC_ERR_OK) m_Error = error;
    }
    LogNumber(const LogNumber&) = delete;
    LogNumber& operator=(const LogNumber&) = delete;

    bool Ok() const { return m_Error == BASIC_ERR_OK; }
    int Number() const { return m_nNumber; }
    TBasicFileTable& Table() { return *m_Table; }

    // The name of the log behind the number, for report lines.
    CString LogName() {
        auto h = std::dynamic_pointer_cast<TBasicLogHandle>(m_Table->Find(m_nNumber));
        if (h && h->GetLog()) return h->GetLog()->GetName();
        return CString(L"#") + CString(std::to_wstring(m_nNumber));
    }

private:
    std::shared_ptr<TBasicFileTable> m_Table;
    int& m_Error;
    int m_nNumber = 0;
    bool m_bOpened = false;
};

// One reading to the log; a reading the log did not take is reported, the error word is not
// changed by it.
void WriteOne(LogNumber& log, int& error, const TBasicValue& reading) {
    if (log.Table().LogWrite(error, log.Number(), reading) || error != BASIC_ERR_OK) return;
    const TBasicValue& kind = reading.ElementRef(0).Deref();
    const char k = kind.IsString() && kind.GetString().GetLength() > 0 ? kind.GetString()()[0] : 0;
    if (k == 'N' || k == 'R' || k == 'D')
        Report.Warning(L"Basic: %s refused a logged entry.", static_cast<LPCTSTR>(log.LogName()));
    else
        Report.Warning(L"Basic: LOG made no entry to write to %s.", static_cast<LPCTSTR>(log.LogName()));
}

}  // namespace

void Reading(TBasicBuiltinFrame& f) {
    const int c = f.GetCount();
    const char* kind = KindOf(c);
    if (kind[0] == 'B') {
        f.SetError(BASIC_ERR_INVALID_ARGUMENT);
        return;
    }
    TBasicValue r;
    r.SetArray();
    r.Element(0)->SetString(kind);
    for (int i = 0; i < c; ++i) r.Element(i + 1)->Assign(f.Arg(i));
    r.Element(6)->SetInteger(0);
    r.Element(7)->SetInteger(-13);
    f.SetResult(std::move(r));
}

void Log(TBasicBuiltinFrame& f) {
    IoWait wait(f);
    const int c = f.GetCount();
    TBasicValue values;
    values.SetArray();
    values.Element(0)->SetString(KindOf(c - 1));
    for (int i = 1; i < c; ++i) values.Element(i)->Assign(f.Arg(i));

    LogNumber log(f, f.Arg(0));
    if (!log.Ok()) return;
    int& error = f.Error();
    if (c > 1 && values.ElementRef(1).IsArray()) {
        for (int j = 1; j < c && error == BASIC_ERR_OK; ++j) {
            const TBasicValue& reading = values.ElementRef(j);
            if (!reading.IsArray()) {
                error = BASIC_ERR_INVALID_ARGUMENT;
                break;
            }
            WriteOne(log, error, reading);
        }
    } else {
        WriteOne(log, error, values);
    }
}

void LogReading(TBasicBuiltinFrame& f) {
    IoWait wait(f);
    const TBasicValue& start = f.Arg(1);
    const TBasicValue& filterArg = f.Arg(2);
    const bool filtered = filterArg.IsString();
    const CString filter = filtered ? filterArg.ToText() : CString();
    int max = f.ArgInteger(3);

    LogNumber log(f, f.Arg(0));
    if (!log.Ok()) return;
    int& error = f.Error();
    TBasicFileTable& table = log.Table();
    const int n = log.Number();

    bool backwards = false;
    if (start.IsString()) {
        const CString s = start.ToText();
        if (s.CompareNoCase(L"T") == 0) {
            table.Seek(error, n, 1, TBasicValue(0));
        } else if (s.CompareNoCase(L"B") == 0) {
            table.Seek(error, n, 2, TBasicValue(0));
            backwards = true;
        }
    } else {
        table.Seek(error, n, 0, start);
    }
    if (error != BASIC_ERR_OK) return;

    TBasicValue result;
    int kept = 0;
    while (max > 0 && kept < max && error == BASIC_ERR_OK && !table.Eof(error, n)) {
        TBasicValue reading;
        reading.SetArray();
        table.Input(error, n, reading, -1);
        if (error != BASIC_ERR_OK) break;
        const TBasicValue& name = reading.ElementRef(2);
        if (!filtered || (name.IsString() && name.ToText().CompareNoCase(filter) == 0)) {
            if (kept == 0) result.SetArray();
            *result.Element(kept++) = std::move(reading);
        }
        table.Seek(error, n, backwards ? 4 : 3, TBasicValue(1));
    }
    f.SetResult(std::move(result));
}

}  // namespace basiclogs
