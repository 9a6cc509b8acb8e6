/*
 * Finds the reading a message line asks for. It looks first in a tag's buffer of readings and
 * then, if the output is logged, through the log look-ups passed in. ReadLine chooses by time grid
 * or by position, FindReadingAt and FindReadingBack search the buffer, and ReportLineRead writes a
 * Debug line on the outcome.
 */
#include "engine/outputs/linereading.h"

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"

bool FindReadingAt(const std::deque<CSensorData>& buffer, const TTime& t, CSensorData& reading) {
    // Searches from the back of the deque, so with duplicate stamps the entry nearest the back
    // wins.
    for (auto it = buffer.rbegin(); it != buffer.rend(); ++it) {
        if (it->m_TimeStamp == t) {
            reading = *it;
            return true;
        }
    }
    return false;
}

bool FindReadingBack(const std::deque<CSensorData>& buffer, int index, CSensorData& reading, const TTime& tRef) {
    if (index < 0) return false;
    int64_t newest = static_cast<int64_t>(buffer.size()) - 1;
    while (newest >= 0 && buffer[static_cast<size_t>(newest)].m_TimeStamp > tRef) --newest;
    if (newest < index) return false;
    reading = buffer[static_cast<size_t>(newest - index)];
    return true;
}

bool ReadLine(TOutput& output, const std::deque<CSensorData>& buffer, bool byTime, int64_t offset, int64_t interval,
              int line, const TTime& tRef, CSensorData& reading, int& rightDigits,
              const std::function<CString()>& caller, const TLineLogLookups& log) {
    bool found;
    // Without a grid the readings are taken by position.
    if (byTime && interval > 0) {
        const int64_t k = (tRef.GetTicks() - offset) / interval;
        int64_t target = offset + (k - line) * interval;
        TMeasurement& m = output.GetMeasurement();
        if (m.CenterTimestamp())
            target -= StrToTimeSpan(CString(m.m_SampleDuration.AsCString())).GetTicks() / 2000 * 1000;
        found = FindReadingAt(buffer, TTime(target), reading);
        if (!found && output.IsLogged())
            found = log.atTimestamp(TTime(target), reading, output.m_Log.AsCString(), output.m_Name.AsCString(),
                                    caller());
    } else {
        found = FindReadingBack(buffer, line, reading, tRef);
        if (!found && output.IsLogged())
            found = log.atIndex(line, reading, output.m_Log.AsCString(), output.m_Name.AsCString(), caller(), tRef);
    }
    // A reading found but not good still returns false, and reading keeps what was found.
    const bool good = found && reading.IsGood();
    if (good) {
        rightDigits = output.m_RightDigits.AsInteger();
        if (reading.m_Value.GetType() & (TValue::TypeInt | TValue::TypeDouble)) reading.SetRightDigits(rightDigits);
    }
    return good;
}

void ReportLineRead(const CString& label, int line, bool found, const CSensorData& reading, const TTime& tRef) {
    // Nothing is formatted unless the filter lets Debug lines through.
    if (!(Report.GetFilter() & REPORT_DEBUG)) return;
    if (found)
        Report.Debug(L"GSTD found: lbl %s, line %d, val %s, tm %02d:%02d:%02d", label, line, reading.FormatData(),
                     reading.m_TimeStamp.GetHour(), reading.m_TimeStamp.GetMinute(), reading.m_TimeStamp.GetSecond());
    else
        Report.Debug(L"GSTD NOT found: lbl %s, line %d, tRef %02d:%02d:%02d", label, line, tRef.GetHour(),
                     tRef.GetMinute(), tRef.GetSecond());
}
