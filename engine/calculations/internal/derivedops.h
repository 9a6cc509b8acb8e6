// The operations of the derived measurement types (vector average, evapotranspiration, dew
// point, differential resistance, inclinometer, vibrating wire) and what they share.
#pragma once
#include "base/values/ttime.h"
#include "engine/core/measurement.h"
#include "platform/kernel/types.h"
#include "setup/sensordata.h"

class TInput;

void ExecuteVectorAverage(TMeasurement& m, const TTime& time, bool live, bool simulated);
void ExecuteEvapotranspiration(TMeasurement& m, const TTime& time, bool live, bool simulated);
void ExecuteDewPoint(TMeasurement& m, const TTime& time, bool live, bool simulated);
void ExecuteDiffResistance(TMeasurement& m, const TTime& time, bool live, bool simulated);
void ExecuteInclinometer(TMeasurement& m, const TTime& time, bool live, bool simulated);
void ExecuteVibratingWire(TMeasurement& m, const TTime& time, bool live, bool simulated);

namespace derived {

// False, with an error line, when the measurement lacks inputs or outputs the type needs.
bool HasIO(TMeasurement& m, int inputs, int outputs);

// Executes input i for the time and answers its reading.
CSensorData ReadInput(TMeasurement& m, int i, const TTime& time, bool live, bool simulated);

// Starts input i's reading at the current time on a thread of its own; null when no thread
// could be started (the caller then reads it itself). The caller owns the handle.
HANDLE StartInputRead(TMeasurement& m, int i, bool live, bool simulated);

// A computed reading before it is computed: 0.0 for the time stamp, made now, bad.
CSensorData Computed(const TTime& stamp);

// Sets a computed reading's value: good, made now; a value that is no number leaves it 0.0 and
// bad, with a warning (false).
bool SetComputed(TMeasurement& m, CSensorData& reading, double value);

// The next sample time after now on the grid Time + k * SampleInterval.
TTime NextBoundary(TMeasurement& m);

// Hands each reading to its output, in order, under the schedule lock.
void ProcessOutputs(TMeasurement& m, CSensorData* readings, int count, bool live);

// m_tmSample becomes m_tmNextSample and the waiters are woken (under the schedule lock).
void AdvanceSample(TMeasurement& m);

}  // namespace derived
