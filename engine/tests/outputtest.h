// Shared by the tests of outputs, output tags and log records: a measurement in the station's
// list with outputs, a data log to read back, and an output tag that records what it receives.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "enginetest.h"
#include "engine/inputs/input.h"
#include "engine/outputs/logrec.h"
#include "engine/outputs/output.h"
#include "engine/outputs/outputtag.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"

namespace outputtest {

using enginetest::At;

// One entry of a data log: a sensor entry (name, units, quality, value) or a record line
// (name = record ID, value = the line).
struct Entry {
    TTime time;
    std::wstring name, units, value;
    int quality = 0;
    bool record = false;
};

inline std::vector<Entry> Entries(const wchar_t* logName) {
    std::vector<Entry> out;
    CLogDesc* log = Pentar.GetByName(logName);
    if (!log) return out;
    LOGCURSOR c(log->GetLog());
    if (!c.GotoTop()) return out;
    do {
        LONGLONG t = 0;
        wchar_t name[LOG_NAME_CHARS] = {}, units[LOG_NAME_CHARS] = {}, text[LOG_TEXT_CHARS] = {};
        BYTE q = 0;
        Entry e;
        if (c.IsNote()) continue;
        if (c.IsRecord()) {
            if (!c.ReadRecord(t, name, text)) continue;
            e.record = true;
        } else if (!c.ReadSensor(t, name, units, q, text)) {
            continue;
        }
        e.time = TTime(t);
        e.name = name;
        e.units = units;
        e.value = text;
        e.quality = q;
        out.push_back(e);
    } while (c.MoveNext());
    return out;
}

// Records every reading it receives, with the live flag.
class FakeTag : public TOutputTag {
public:
    FakeTag(TOutput& output, TOutputTagProvider& provider, CString tag) : TOutputTag(output, provider), m_tag(tag) {
        m_Prefix.Init(L"", L"PrefixPhrase");
        AddProperty(m_Prefix);
        m_Setting.Init(0, L"Setting");
        AddProperty(m_Setting);
    }
    CString GetSetupTag() override { return m_tag; }
    void ProcessData(CSensorData& data, bool live) override {
        readings.push_back(data);
        lives.push_back(live);
    }
    void* CreateMenu() override { return nullptr; }
    void OnRecordingStart() override { ++starts; }

    std::vector<CSensorData> readings;
    std::vector<bool> lives;
    int starts = 0;
    TProperty m_Prefix;
    TProperty m_Setting;

private:
    CString m_tag;
};

// Registered at the end of its constructor; gives no tag to outputs whose name is in `skip`.
class FakeProvider : public TOutputTagProvider {
public:
    explicit FakeProvider(CString tag = L"Fake", CString skip = L"") : m_tag(tag), m_skip(skip) { Register(); }
    ~FakeProvider() override { DeleteTags(); }
    TOutputTag* CreateTag(TOutput& output) override {
        if (!m_skip.IsEmpty() && output.GetName() == m_skip) return nullptr;
        return new FakeTag(output, *this, m_tag);
    }
    FakeTag* TagOf(TOutput& output) {
        for (TOutputTag* t : output.m_OutputTags)
            if (&t->GetProvider() == this) return static_cast<FakeTag*>(t);
        return nullptr;
    }

private:
    CString m_tag, m_skip;
};

// A measurement without the inputs and outputs of its type: the test makes its own, from I1
// and O1 on.
inline void Bare(TMeasurement& m) {
    for (TInput* i : m.m_Inputs) delete i;
    m.m_Inputs.clear();
    for (TOutput* o : m.m_Outputs) delete o;
    m.m_Outputs.clear();
}

// A measurement in Measurements (at `index`) whose outputs are made by the test.
class Station {
public:
    explicit Station(int measurements = 1) {
        for (int i = 0; i < measurements; ++i) {
            list.push_back(std::make_unique<TMeasurement>());
            list.back()->m_nIndex = i;
            Bare(*list.back());
            Measurements.push_back(list.back().get());
        }
    }
    ~Station() {
        Measurements.clear();
        list.clear();
        ForgetRecords();
    }
    // The list does not delete the records it lets go of.
    static void ForgetRecords() {
        LogRecs.LockWrite(INFINITE);
        for (int i = 0; i < LogRecs.GetSize(); ++i) delete LogRecs.GetAt(i);
        LogRecs.RemoveAll();
        LogRecs.UnlockWrite();
    }
    TOutput& Add(const CString& name, int measurement = 0) {
        auto* o = new TOutput(*list[static_cast<size_t>(measurement)], name);
        list[static_cast<size_t>(measurement)]->AddOutput(o);
        return *o;
    }
    TMeasurement& M(int i = 0) { return *list[static_cast<size_t>(i)]; }
    std::vector<std::unique_ptr<TMeasurement>> list;
};

inline CSensorData Reading(double value, const TTime& stamp, int quality = qualityGood) {
    CSensorData r;
    r.m_Value = value;
    r.m_TimeStamp = stamp;
    r.m_TimeTaken = stamp;
    r.m_Quality = quality;
    return r;
}

inline void MakeLog(const wchar_t* name) {
    ASSERT_TRUE(Pentar.CreateLog(new CLogDesc(CString(name), 262144, true, false)));
}

}  // namespace outputtest
