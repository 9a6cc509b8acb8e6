// What a message line of an output tag reads: the reading a line asks for, from the tag's buffer
// of the output's readings or, once the buffer no longer holds it, from the output's data log.
// Line 0 is the newest value for a message made at tRef, line 1 the one before, and so on.
//
// The telemetry tags and the satellite self-timed tags share it; each holds its own buffer lock
// around the call.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>

#include "base/values/ttime.h"
#include "engine_api.h"
#include "platform/text/strings.h"
#include "setup/sensordata.h"

class TOutput;

// The data-log look-ups; the tags' own tables hold the log library's by default, and tests put
// fakes in their place while no tag looks.
using TLogAtTimestamp = bool (*)(TTime t, CSensorData& reading, CString logName, CString sensorName, CString caller);
using TLogAtIndex = bool (*)(int index, CSensorData& reading, CString logName, CString sensorName, CString caller,
                             TTime t);
struct TLineLogLookups {
    TLogAtTimestamp atTimestamp;
    TLogAtIndex atIndex;
};

// The newest buffered reading stamped exactly t.
ENGINE_API bool FindReadingAt(const std::deque<CSensorData>& buffer, const TTime& t, CSensorData& reading);
// The reading index entries older than the newest one not later than tRef.
ENGINE_API bool FindReadingBack(const std::deque<CSensorData>& buffer, int index, CSensorData& reading,
                                const TTime& tRef);

// The line's reading: on the grid offset + k x interval (ms) when byTime (the output's measurement
// may centre its stamps), else by position; then the log when the output is logged. True when
// found and good; then rightDigits is the output's and a number takes it too. caller gives the
// name the log's look-up reports under; it is asked only when the log is.
ENGINE_API bool ReadLine(TOutput& output, const std::deque<CSensorData>& buffer, bool byTime, int64_t offset,
                         int64_t interval, int line, const TTime& tRef, CSensorData& reading, int& rightDigits,
                         const std::function<CString()>& caller, const TLineLogLookups& log);

// The Debug line of a look-up ("GSTD found: ..." or "GSTD NOT found: ...").
ENGINE_API void ReportLineRead(const CString& label, int line, bool found, const CSensorData& reading,
                               const TTime& tRef);
