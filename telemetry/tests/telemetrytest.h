// Shared by the telemetry tests: a small concrete device (name "X", abbreviation "Y") and its tag
// on the engine's real outputs, recording format writers, and fakes of the data-log look-ups.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tests/outputtest.h"
#include "platform/kernel/sync.h"
#include "telemetry/internal/loglookups.h"
#include "telemetry/telemetryapi.h"
#include "telemetry/telemetrydevice.h"
#include "testsupport/reportlines.h"
#include "testsupport/vclockrun.h"

namespace telemetrytest {

using enginetest::At;
using outputtest::Reading;

class XDevice;

// The tag XDevice::CreateTag attaches to each output. The using-declarations make the base's
// protected default setters callable from tests.
class XTag : public TTelemetryTag {
public:
    XTag(TOutput& output, TTelemetryDevice& device) : TTelemetryTag(output, device, 4) {}
    CString GetSetupTag() override { return L"XTag"; }
    // The readings held, oldest first.
    std::vector<TTime> Stamps() {
        // Copies each buffered reading's timestamp in the order GetBuffer yields them, so a test
        // can check what the tag kept without touching the readings.
        std::vector<TTime> out;
        for (const CSensorData& d : GetBuffer()) out.push_back(d.m_TimeStamp);
        return out;
    }
    using TTelemetryTag::SetDefaultFilterProperties;
    using TTelemetryTag::SetDefaultNumValues;
};

// The device's steps are the test's: each one runs the function set for it, else the base's.
class XDevice : public TTelemetryDevice {
public:
    // With create false, a test can set hooks or properties before calling CreateNow. m_bCreated
    // records whether Create ran, so the destructor calls Destroy only in that case.
    explicit XDevice(int port = 3, bool create = true) : TTelemetryDevice(port) {
        if (create) Create();
        m_bCreated = create;
    }
    ~XDevice() override {
        if (m_bCreated) Destroy();
    }
    void CreateNow() {
        Create();
        m_bCreated = true;
    }

    CString GetAbbrev() override { return L"Y"; }
    CString GetName() override { return L"X"; }
    void AddCustomProperties() override {}
    TOutputTag* CreateTag(TOutput& output) override { return new XTag(output, *this); }

    // Each state is appended under m_lock before the base handles it, so States lists every state
    // set, in call order, duplicates included.
    void SetState(const CString& state) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            states.push_back(state);
        }
        TTelemetryDevice::SetState(state);
    }
    // Returns a copy taken under the lock, so the test can inspect it while SetState keeps
    // appending.
    std::vector<CString> States() {
        std::lock_guard<std::mutex> g(m_lock);
        return states;
    }

    // Counts every call before the base runs. The counters are atomic, so a test may read them
    // without taking m_lock.
    void EnableAlarm() override {
        ++enableCalls;
        TTelemetryDevice::EnableAlarm();
    }
    void DisableAlarm() override {
        ++disableCalls;
        TTelemetryDevice::DisableAlarm();
    }

    // Finds the tag this device made on the output by comparing each tag's provider with this. The
    // static_cast holds because CreateTag only makes XTag. Returns nullptr when the output carries
    // no tag of this device.
    XTag* TagOf(TOutput& output) {
        for (TOutputTag* t : output.m_OutputTags)
            if (&t->GetProvider() == this) return static_cast<XTag*>(t);
        return nullptr;
    }

    // An empty hook falls through to the base's step. A set onStart or onStop alone decides that
    // step's result.
    std::function<bool()> onStart;
    std::function<void()> onRun;
    std::function<bool()> onStop;
    std::atomic<int> enableCalls{0}, disableCalls{0};

    using TTelemetryDevice::FormatAllSensors;

protected:
    bool OnStart() override { return onStart ? onStart() : TTelemetryDevice::OnStart(); }
    void OnRun() override {
        if (onRun)
            onRun();
        else
            TTelemetryDevice::OnRun();
    }
    bool OnStop() override { return onStop ? onStop() : TTelemetryDevice::OnStop(); }

private:
    // True once Create has run, either in the constructor or in CreateNow. It guards the Destroy
    // in the destructor.
    bool m_bCreated = false;
    std::mutex m_lock;
    std::vector<CString> states;
};

// ---- recording format writers ----

// Every call of a writer: its name and its arguments as text ("group=1 numVals=4 ...").
struct WriterCall {
    // The writer's name as the table entry is called, e.g. "FormatSHEF".
    std::string writer;
    std::string args;
};

// One process-wide recorder. Install points every entry of g_TelemetryWriters at a lambda that
// forwards through Get(), so the lambdas capture nothing and all writers share one call list, one
// output and one result.
class Writers {
public:
    // A function-local static is built once on first use, even when threads race to make the first
    // call.
    static Writers& Get() {
        static Writers w;
        return w;
    }
    // Every entry of the table records its call and answers `result` with `output` as the message.
    void Install() {
        TTelemetryWriters& t = g_TelemetryWriters;
        // Each lambda turns only its group, count, flag, opcode and select/mark parameters into
        // the args text. Tags and timestamps are not recorded.
        t.FormatPseudoBinaryB = [](TData& m, TTelemetryTags&, int g, int n, TTime) {
            return Get().Call(m, "FormatPseudoBinaryB", "group=" + std::to_string(g) + " numVals=" + std::to_string(n));
        };
        t.FormatPseudoBinaryBNonInt = [](TData& m, TTelemetryTags&, int g, TTime) {
            return Get().Call(m, "FormatPseudoBinaryBNonInt", "group=" + std::to_string(g));
        };
        t.FormatPseudoBinaryC = [](TData& m, TTelemetryTags&, int g, TTime) {
            return Get().Call(m, "FormatPseudoBinaryC", "group=" + std::to_string(g));
        };
        t.FormatPseudoBinaryD = [](TData& m, TTelemetryTags&, int g, TTime) {
            return Get().Call(m, "FormatPseudoBinaryD", "group=" + std::to_string(g));
        };
        t.FormatSHEF = [](TData& m, TTelemetryTags&, bool fixed, TTime) {
            return Get().Call(m, "FormatSHEF", std::string("fixed=") + (fixed ? "1" : "0"));
        };
        t.BuildFireWXMsg = [](TData& m, TTelemetryTags&, bool nfdrs, TTime) {
            return Get().Call(m, "BuildFireWXMsg", std::string("nfdrs=") + (nfdrs ? "1" : "0"));
        };
        t.FormatHandar = [](TData& m, TTelemetryTags&, TTime) { return Get().Call(m, "FormatHandar", ""); };
        // The opcode is written as its integer value, e.g. "opcode=3 alarm=1 select=5 mark=0".
        t.FormatBXP = [](TData& m, TProtoOpcode op, TTelemetryTags&, TTime, bool alarm, uint32_t s, uint32_t k) {
            return Get().Call(m, "FormatBXP",
                              "opcode=" + std::to_string(int(op)) + " alarm=" + (alarm ? "1" : "0") +
                                  " select=" + std::to_string(s) + " mark=" + std::to_string(k));
        };
        t.FormatText = [](TData& m, TTelemetryTags&, TTime) { return Get().Call(m, "FormatText", ""); };
        t.FormatASCIIColumn = [](TData& m, TTelemetryTags&, int n, TTime) {
            return Get().Call(m, "FormatASCIIColumn", "numVals=" + std::to_string(n));
        };
        t.FormatCSV = [](TData& m, TTelemetryTags&, TTime) { return Get().Call(m, "FormatCSV", ""); };
        t.FormatPseudoBinaryCAlarmTriggers = [](TData& m, TTelemetryTags&, int g, uint32_t s, uint32_t k) {
            return Get().Call(m, "FormatPseudoBinaryCAlarmTriggers", Args(g, s, k));
        };
        t.FormatPseudoBinaryDAlarmTriggers = [](TData& m, TTelemetryTags&, int g, uint32_t s, uint32_t k) {
            return Get().Call(m, "FormatPseudoBinaryDAlarmTriggers", Args(g, s, k));
        };
        t.FormatSHEFAlarmTriggers = [](TData& m, TTelemetryTags&, bool fixed, uint32_t s, uint32_t k) {
            return Get().Call(m, "FormatSHEFAlarmTriggers", std::string("fixed=") + (fixed ? "1 " : "0 ") + Args(s, k));
        };
        t.FormatHandarAlarmTriggers = [](TData& m, TTelemetryTags&, uint32_t s, uint32_t k) {
            return Get().Call(m, "FormatHandarAlarmTriggers", Args(s, k));
        };
        t.FormatBXPAlarmTriggers = [](TData& m, TTelemetryTags&, uint32_t s, uint32_t k) {
            return Get().Call(m, "FormatBXPAlarmTriggers", Args(s, k));
        };
        t.FormatTextAlarmTriggers = [](TData& m, TTelemetryTags&, uint32_t s, uint32_t k) {
            return Get().Call(m, "FormatTextAlarmTriggers", Args(s, k));
        };
        t.FormatASCIIColumnAlarmTriggers = [](TData& m, TTelemetryTags&, uint32_t s, uint32_t k) {
            return Get().Call(m, "FormatASCIIColumnAlarmTriggers", Args(s, k));
        };
        t.FormatCSVAlarmTriggers = [](TData& m, TTelemetryTags&, uint32_t s, uint32_t k) {
            return Get().Call(m, "FormatCSVAlarmTriggers", Args(s, k));
        };
        // Clearing last means a fresh install starts with no calls, an empty message and writers
        // that succeed.
        Clear();
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_lock);
        calls.clear();
        output.clear();
        result = true;
    }
    std::vector<WriterCall> Calls() {
        std::lock_guard<std::mutex> g(m_lock);
        return calls;
    }
    // The one call made; empty when there were none or several.
    WriterCall Only() {
        std::lock_guard<std::mutex> g(m_lock);
        return calls.size() == 1 ? calls[0] : WriterCall{};
    }

    // Read at each call, so changing it between calls changes only the later messages.
    std::string output;  // the message a writer leaves
    // What every writer returns. A test sets it false to make the next format fail, and Clear
    // restores true.
    bool result = true;

private:
    // Args(2, 5, 1) gives "group=2 select=5 mark=1". The two-argument form leaves out the group
    // part.
    static std::string Args(uint32_t s, uint32_t k) { return "select=" + std::to_string(s) + " mark=" + std::to_string(k); }
    static std::string Args(int g, uint32_t s, uint32_t k) { return "group=" + std::to_string(g) + " " + Args(s, k); }
    // Appends the call, fills the message from output and answers result, all under m_lock, so
    // Calls and Only see whole entries even when writers run on another thread.
    bool Call(TData& m, const char* writer, const std::string& args) {
        std::lock_guard<std::mutex> g(m_lock);
        calls.push_back({writer, args});
        m = output.c_str();
        return result;
    }
    std::mutex m_lock;
    std::vector<WriterCall> calls;
};

// Builds the string from GetLength bytes instead of stopping at a zero byte, so a message with
// embedded zeros is compared whole.
inline std::string Text(const TData& d) { return std::string(static_cast<const char*>(d), static_cast<size_t>(d.GetLength())); }

// ---- fake data-log look-ups ----

// Readings only "the log" holds, by sensor name; each look-up is recorded.
class FakeLog {
public:
    static FakeLog& Get() {
        static FakeLog f;
        return f;
    }
    // Each installed look-up records the caller's name in callers, then answers from readings
    // through At or Index.
    void Install() {
        g_TelemetryLogLookups.atTimestamp = [](TTime t, CSensorData& r, CString log, CString sensor, CString caller) {
            Get().callers.push_back(caller.GetString());
            return Get().At(t, r, log, sensor);
        };
        g_TelemetryLogLookups.atIndex = [](int index, CSensorData& r, CString log, CString sensor, CString caller,
                                           TTime t) {
            Get().callers.push_back(caller.GetString());
            return Get().Index(index, r, log, sensor, t);
        };
    }
    std::vector<CSensorData> readings;  // oldest first
    // One line per look-up: "time <log> <sensor> <formatted time>" or "index <log> <sensor>
    // <index>".
    std::vector<std::wstring> lookups;
    std::vector<std::wstring> callers;  // the name each look-up reports under

private:
    // Matches the exact timestamp. The first equal reading wins, and r is left untouched when none
    // matches.
    bool At(TTime t, CSensorData& r, const CString& log, const CString& sensor) {
        lookups.push_back(std::wstring(L"time ") + log.GetString() + L" " + sensor.GetString() + L" " +
                          t.FormatTime().GetString());
        for (const CSensorData& d : readings)
            if (d.m_TimeStamp == t) {
                r = d;
                return true;
            }
        return false;
    }
    // Finds the last position whose stamp is at or before t, then counts index back from it. With
    // readings at 10, 20 and 30 and t at 25, last is 1: index 0 gives 20, index 1 gives 10, and
    // index 2 fails. With no reading at or before t, last is -1 and every index from 0 up fails.
    bool Index(int index, CSensorData& r, const CString& log, const CString& sensor, TTime t) {
        lookups.push_back(std::wstring(L"index ") + log.GetString() + L" " + sensor.GetString() + L" " +
                          std::to_wstring(index));
        int last = -1;
        for (size_t i = 0; i < readings.size(); ++i)
            if (readings[i].m_TimeStamp <= t) last = static_cast<int>(i);
        if (last < index) return false;
        r = readings[static_cast<size_t>(last - index)];
        return true;
    }
};

// A reading with an alarm word.
inline CSensorData AlarmReading(double value, const TTime& stamp, DWORD alarm) {
    // Starts from outputtest's Reading and sets only the alarm word.
    CSensorData r = Reading(value, stamp);
    r.m_AlarmBits = alarm;
    return r;
}

}  // namespace telemetrytest
