// What the serial and bus inputs take from outside: a weather station's NMEA line (its fields,
// the PB200 elements it gives and a ZDA date and time), and the value an SDI, Modbus or PB200
// input takes from a shared reading. The first byte chooses. A line never gives more than the
// 16 elements, a ZDA time called valid is a real date and time, and an extracted good reading is
// a number (or the position text).
// fuzz-links: Engine Station Utils Platform
// fuzz-options: -max_len=512
#include <cmath>
#include <string>

#include "base/values/data.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "fuzzsupport.h"

namespace {

void Line(const std::string& bytes) {
    const TData line(bytes.data(), static_cast<int>(bytes.size()));
    TValue elements = L"0.0,B,0.0,B,0.0,B,0.0,B,0.0,B,0.0,B,0.0,B,0.0,B";
    TInput::TGpsTime gps;
    const TInput::EPB200Sentence kind = TInput::ParsePB200Line(line, elements, &gps);
    FUZZ_CHECK(kind >= TInput::ePB200Other && kind <= TInput::ePB200ZDA);
    FUZZ_CHECK(elements.GetArraySize() == 16);
    for (int i = 1; i < 16; i += 2) {
        const CString q = elements.GetArray(i).AsCString();
        FUZZ_CHECK(q == L"B" || q == L"G");
    }
    for (int i = 0; i < 12; i += 2) FUZZ_CHECK(std::isfinite(elements.GetArray(i).AsDouble()));
    if (gps.present && gps.IsValid()) {
        FUZZ_CHECK(gps.hour >= 0 && gps.hour < 24 && gps.minute >= 0 && gps.minute < 60);
        FUZZ_CHECK(gps.second >= 0 && gps.second < 60 && gps.day >= 1 && gps.day <= 31);
        FUZZ_CHECK(gps.month >= 1 && gps.month <= 12);
    }
    for (int field = 0; field < 25; ++field) {
        TData text;
        if (TInput::GetCSVField(line, field, text)) {
            FUZZ_CHECK(text.GetLength() > 0 && text.GetLength() <= line.GetLength());
            FUZZ_CHECK(text.Find(',') < 0);
        }
        float f = 0;
        int n = 0;
        TInput::GetCSVField(line, field, f);
        TInput::GetCSVField(line, field, n);
    }
}

void Extract(unsigned char how, const std::string& bytes) {
    static TMeasurement* m = [] {
        auto* meas = new TMeasurement(L"Instantaneous");
        meas->m_nIndex = 0;
        Measurements.push_back(meas);
        return meas;
    }();
    static const wchar_t* const types[3] = {L"SDI", L"MBSensor", L"PB200"};
    TInput input(*m, types[how % 3], L"");
    input.m_SDIParam = static_cast<int>(how / 3 % 8) - 1;
    input.m_PB200Param = how & 0x40 ? L"LAT" : L"AT";
    input.m_ValueType = static_cast<int>(how / 3 % 6);
    input.m_MSW = how >> 7;
    input.m_NumRegisters = static_cast<int>(how % 5);
    input.m_TargetRegister = static_cast<int>(how % 4);
    CSensorData sample;
    sample.m_Value = CString(fuzz::Text(bytes).c_str());
    sample.m_Quality = qualityGood;
    input.ExtractSampleFromCache(sample);
    if (sample.m_Quality == qualityGood && sample.m_Value.IsDouble())
        FUZZ_CHECK(std::isfinite(sample.m_Value.AsDouble()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        Line(bytes);
    else
        Extract(static_cast<unsigned char>(data[0] >> 1), bytes);
    return 0;
}
