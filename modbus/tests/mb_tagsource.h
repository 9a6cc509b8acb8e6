// A register tag's data source for the Modbus tests: one reading, and counts of what the tag
// asked of it.
#pragma once
#include <functional>

#include "modbus/mbdata.h"
#include "modbus/mbtags.h"

namespace mbtest {

// A data source holding one reading and counting what the tag asked of it. A counted one (as
// the station's output tags are) counts its changes for the reads that keep what they took.
class Source : public TMBTagDataSource {
public:
    Source(int reg, int type, int valueType, int msw = mbLowReg, int lo = 0, int hi = 100)
        : reg_(reg), type_(type), valueType_(valueType), msw_(msw), min_(lo), max_(hi) {
        data_.m_Value = 0.0;
    }
    CSensorData GetData() override { return data_; }
    double GetValue() override {
        ++values;
        return data_.m_Value.AsDouble();
    }
    bool SetData(CSensorData& d) override {
        if (refuse) return false;
        data_ = d;
        ++sets;
        ++changes_;
        return true;
    }
    // Every other setting moves changes_; `live` is a plain field, so it goes in as a bit.
    uint64_t GetChangeCount() override { return counted ? 1 + 2 * changes_ + (live ? 1 : 0) : 0; }
    void Execute() override {
        ++executes;
        if (onExecute) onExecute();
    }
    void KickBack(CSensorData&) override { ++kickbacks; }
    int GetRegister() override { return reg_; }
    int GetRegisterType() override { return type_; }
    int GetValueType() override { return valueType_; }
    int GetMSW() override { return msw_; }
    int GetMin() override { return min_; }
    int GetMax() override { return max_; }
    bool IsLiveReading() override { return live; }
    int NumRegistersUsed() override { return ::NumRegistersUsed(static_cast<unsigned>(valueType_)); }

    void Set(double v) {
        data_.m_Value = v;
        ++changes_;
    }
    // As a change of the owner's settings does.
    void Move(int reg) {
        reg_ = reg;
        ++changes_;
    }
    void SetValueType(int valueType) {
        valueType_ = valueType;
        ++changes_;
    }
    void SetMSW(int msw) {
        msw_ = msw;
        ++changes_;
    }
    void SetRange(int lo, int hi) {
        min_ = lo;
        max_ = hi;
        ++changes_;
    }
    double Value() const { return data_.m_Value.AsDouble(); }

    bool live = false;
    bool refuse = false;  // SetData refuses a written reading
    bool counted = countAll;
    std::function<void()> onExecute;  // what a live reading does besides (adds or removes tags)
    int sets = 0, executes = 0, kickbacks = 0, values = 0;
    // Whether sources made from now on count their changes.
    static inline bool countAll = false;

private:
    uint64_t changes_ = 0;
    int reg_, type_, valueType_, msw_, min_, max_;
    CSensorData data_;
};

// A source and its tag.
struct Tagged {
    Tagged(int reg, int type, int valueType, int msw = mbLowReg, int lo = 0, int hi = 100)
        : source(reg, type, valueType, msw, lo, hi), tag(source) {}
    Source source;
    TMBTag tag;
};

}  // namespace mbtest
