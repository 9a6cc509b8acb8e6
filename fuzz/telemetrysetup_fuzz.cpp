// A telemetry device's and a telemetry tag's elements in the setup file (they come from users,
// laptops and damaged cards), and the missed-transmission store's registry values (which may be
// damaged): whatever they hold, the device and the tag read them, write them, read their own
// element back to the same text, and schedule, buffer and look up values without a crash or a
// hang; the store loads at most its bounded number of entries and its times come back in finite
// time.
// fuzz-links: Telemetry Engine Station Utils Platform
#include <cstring>
#include <memory>
#include <string>

#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "fuzzsupport.h"
#include "setupelement.h"
#include "platform/files/registry.h"
#include "platform/text/errors.h"
#include "setup/xmlsetup.h"
#include "telemetry/telemetrydevice.h"

namespace {

class FuzzDevice : public TTelemetryDevice {
public:
    explicit FuzzDevice(int port) : TTelemetryDevice(port) { Create(); }
    ~FuzzDevice() override { Destroy(); }
    CString GetAbbrev() override { return L"F"; }
    CString GetName() override { return L"Fuzz"; }
    void AddCustomProperties() override {}
    TOutputTag* CreateTag(TOutput&) override { return nullptr; }
};

class FuzzTag : public TTelemetryTag {
public:
    FuzzTag(TOutput& output, TTelemetryDevice& device) : TTelemetryTag(output, device, 4) {}
    CString GetSetupTag() override { return L"FuzzTag"; }
};

using fuzz::Element;
using fuzz::ReadElement;

void Use(FuzzDevice& device, FuzzTag& tag) {
    const TTime now = TTime::GetCurrentTime();
    (void)device.GetFormat();
    (void)device.GetAlarmDataSelection();
    (void)device.NextScheduledTxTime(now);
    (void)device.GetBufferStartTime();
    device.SetMissedTxTime(now - int64_t(30) * 86400000, 1);
    (void)device.GetMissedTxTime(1);
    (void)device.GetOldestMissedTxTime();
    TData message;
    device.FormatSelfTimed(message, now, 1);
    device.FormatAlarm(message, now, tsTriggered, tsSentInAlarm);
    tag.OnScheduleChange();
    tag.SetDefaultProperties();
    for (int i = 0; i < 4; ++i) {
        CSensorData r;
        r.m_TimeStamp = now - int64_t(i) * 900000;
        r.m_Value = i;
        r.m_Quality = 0;
        r.m_AlarmBits = 0x10001;
        tag.ProcessData(r, false);
    }
    for (int line = -1; line < 3; ++line) {
        CSensorData r;
        (void)tag.GetData(line, r, now);
        (void)tag.GetTimeStamp(line, now);
        (void)tag.GetAgeInMinutes(line, now);
    }
}

void Setup(const std::wstring& text) {
    TMeasurement m;
    m.m_nIndex = 0;
    auto* output = new TOutput(m, L"Stage");
    m.AddOutput(output);
    CString deviceText, tagText;
    const size_t split = text.find(L'|');
    deviceText = text.substr(0, split).c_str();
    if (split != std::wstring::npos) tagText = text.substr(split + 1).c_str();

    CString writtenDevice, writtenTag;
    {
        FuzzDevice device(3);
        FuzzTag tag(*output, device);
        ReadElement(device, deviceText);
        ReadElement(tag, tagText);
        writtenDevice = Element(device);
        writtenTag = Element(tag);
        Use(device, tag);
        device.ClearMissedTxTimes();
    }
    FuzzDevice again(3);
    FuzzTag tagAgain(*output, again);
    FUZZ_CHECK(ReadElement(again, writtenDevice));
    FUZZ_CHECK(ReadElement(tagAgain, writtenTag));
    FUZZ_CHECK(Element(again) == writtenDevice);
    FUZZ_CHECK(Element(tagAgain) == writtenTag);
}

void Store(FuzzedDataProvider& in) {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"System\\Brenik\\Retransmit\\Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                       &key, nullptr) != ERROR_SUCCESS)
        return;
    for (int i = 0; i < 6 && in.remaining_bytes() > 0; ++i) {
        const std::wstring name = fuzz::Text(in.ConsumeRandomLengthString(300));
        const DWORD type = in.ConsumeBool() ? REG_BINARY : in.ConsumeIntegralInRange<DWORD>(0, 7);
        const std::string data = in.ConsumeRandomLengthString(24);
        RegSetValueEx(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size()));
    }
    RegCloseKey(key);
    FuzzDevice device(3);
    device.TxInterval = fuzz::Text(in.ConsumeRandomLengthString(16)).c_str();
    device.LoadMissedTxTimes();
    const std::vector<TTime> times = device.GetMissedTxTimes();
    FUZZ_CHECK(times.size() <= 1024);
    for (int i = 0; i < static_cast<int>(times.size()); ++i) (void)device.GetMissedTxTime(i);
    (void)device.GetOldestMissedTxTime();
    (void)device.GetBufferStartTime();
    device.ClearMissedTxTimes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] == 'R') {
        FuzzedDataProvider in(data + 1, size - 1);
        Store(in);
        return 0;
    }
    Setup(fuzz::Text(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
