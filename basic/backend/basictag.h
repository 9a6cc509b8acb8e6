// TBasicTag: a current-data tag that a Basic module declares (DECLARE TAG name(count)). Its values,
// alarm word and start, stop and evaluate requests are the module's routines GET_name (the
// 1-based index; the value as result), SET_name (index, value), START_name, STOP_name and
// EVAL_name, run on the thread that asks. It lives as long as its module.
#pragma once
#include "base/services/dctag.h"
#include "basic_api.h"

class TBasicProgram;

class BASIC_API TBasicTag : public TDCTag {
public:
    // Not listed until SetName.
    TBasicTag(TBasicProgram* module, int values) : m_pModule(module), m_nValues(values) {}
    ~TBasicTag() override;

    int GetNumValues() override { return m_nValues; }
    // Value 1 as an integer (0 when GET_ fails).
    int GetAlarm() override;
    void SetAlarm(int alarm) override;
    // GET_name with index + 1: a text has type 9, a double 8, any other result is an integer of
    // type 11 for index 1 (the alarm word) and 4 otherwise. True when the call had no error.
    bool GetTag(int index, int& type, TValue& value, int& flags) override;
    // SET_name with index + 1 and the value; type and flags are not passed on.
    bool SetTag(int index, int type, TValue value, int flags) override;
    bool StartTag() override;
    bool StopTag() override;
    bool EvalTag() override;
    bool IsCurDataTag() override { return m_nValues > 0; }
    bool IsViewableTag() override { return m_nValues > 0; }

    TBasicProgram* GetModule() const { return m_pModule; }

private:
    // Calls the SUB prefix + the tag's name without arguments; true without an error.
    bool CallRequest(const wchar_t* prefix);

    TBasicProgram* m_pModule;
    int m_nValues;
};
