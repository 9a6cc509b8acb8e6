// TOutputDCTag: an output's entry in the station's list of current-data tags. It carries the
// output's name (made unique among all tags) and answers from the output's current reading:
//   index 0  the value, typed 4 (integer), 8 (real), 9 (text) or 12 (none), with its quality
//   index 1  the alarm word, typed 11, quality 0
//   index 2  as index 0, after starting a live run of the measurement (the answer is the
//            reading from before that run)
// The output creates it with itself and deletes it when it goes.
#pragma once
#include "base/services/dctag.h"
#include "engine_api.h"

class TOutput;

class ENGINE_API TOutputDCTag : public TDCTag {
public:
    explicit TOutputDCTag(TOutput& output);
    ~TOutputDCTag() override;

    // The output's Name takes the name the tag actually got.
    void SetName(CString name) override;
    int GetNumValues() override { return 3; }
    int GetAlarm() override;
    void SetAlarm(int alarm) override;
    bool GetTag(int index, int& type, TValue& value, int& quality) override;
    // Only where the measurement can write a value back to its input.
    bool SetTag(int index, int type, TValue value, int quality) override;
    bool StartTag() override { return true; }
    bool StopTag() override { return true; }
    // A live run of an enabled measurement that has live runs, in the caller's thread.
    bool EvalTag() override;
    bool IsCurDataTag() override;
    bool IsViewableTag() override;
    bool GetSource(int& measurement, int& output) override;

    // The station protocol's value types.
    enum : int { eTypeLong = 4, eTypeReal = 8, eTypeString = 9, eTypeAlarm = 11, eTypeNil = 12 };

private:
    TOutput& m_Output;
};
