// Modbus sensors and the tags of stations. A Modbus input reads a block of registers or bits of a
// remote device, through the master of one of the Modbus manager's serial ports (borrowed and
// locked for the reading) or through a TCP master of its own; the block is a composite reading
// that inputs with the same block share, each taking its value at TargetRegister. A GetTag input
// asks the station-protocol library for a tag of this station or of another one.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/inputs/internal/mbmaster.h"
#include "engine/inputs/internal/stationport.h"
#include "modbus/mbclient.h"
#include "modbus/mbdata.h"
#include "modbus/mbmgr.h"
#include "modbus/mbtags.h"

namespace {

constexpr int kMaxRegisters = 65535;

}  // namespace

TMBClient* TInput::LoadMBClient() {
    const TMBMasterSetting setting{m_IPAddress, m_IPPort, m_EnableLAN, m_DeviceID, m_Timeout, m_Retries};
    if (m_MBDeviceType.AsCString() != L"Serial") {
        m_pMBSerialClient = nullptr;
        return ConfigureMaster(TcpMaster(m_pMBTcpClient, setting), setting);
    }
    DropTcpMaster(m_pMBTcpClient);
    m_pMBSerialClient = MBMgr.BorrowMaster(m_COMPort.AsCString(), m_pMBSerialPort);
    if (m_pMBSerialClient && !m_pMBSerialClient->Lock(INFINITE))
        Report.Warning(L"%s: failed locking serial client!", GetFullName());
    return ConfigureMaster(m_pMBSerialClient, setting);
}

void TInput::UnloadMBClient() { ReturnSerialMaster(m_pMBSerialClient, m_pMBSerialPort); }

void TInput::ExecuteMBSensor(CSensorData& sample) {
    TMBClient* client = LoadMBClient();
    if (!client) {
        sample.m_Quality = qualityBad;
        if (m_MBDeviceType.AsCString() == L"Serial")
            Report.Error(L"%s: MODBUS on %s not found!", GetFullName(), m_COMPort.AsCString());
        else
            Report.Error(L"%s: Failed creating Tcp client!", GetFullName());
        return;
    }
    const int count = m_NumRegisters.AsInteger();
    const int base = m_BaseRegister.AsInteger();
    const int type = m_RegisterType.AsInteger();
    if (count <= 0 || count > kMaxRegisters) {
        Report.Warning(L"%s: num registers out of range at %d", GetFullName(), count);
        sample.m_Quality = qualityBad;
        UnloadMBClient();
        return;
    }
    CString text;
    sample.m_Value = L"";
    if (type == mbHoldingRegister || type == mbInputRegister) {
        std::vector<unsigned short> words(static_cast<size_t>(count));
        if (client->ReadRegisters(base, count, words.data(), type == mbHoldingRegister)) {
            for (int i = 0; i < count; ++i) {
                text.Format(L"%u", static_cast<unsigned>(words[static_cast<size_t>(i)]));
                sample.m_Value.SetArray(i, text);
                Report.Debug(L"%s: storing %s in cache idx %d", GetFullName(), text, i);
            }
            sample.m_Quality = qualityGood;
        }
    } else {
        // Bits come one to a register of the block: never as a wider value.
        m_ValueType = static_cast<int>(mbDiscrete);
        std::vector<unsigned char> bits(static_cast<size_t>((count + 7) / 8));
        if (client->ReadDiscretes(base, count, bits.data(), type == mbCoil)) {
            for (int i = 0; i < count; ++i) {
                text = ((bits[static_cast<size_t>(i / 8)] >> (i % 8)) & 1) ? L"1" : L"0";
                sample.m_Value.SetArray(i, text);
                Report.Debug(L"%s: storing %s in cache idx %d", GetFullName(), text, i);
            }
            sample.m_Quality = qualityGood;
        }
    }
    if (sample.m_Quality != qualityGood) sample.m_Value = 0.0;
    UnloadMBClient();
}

void TInput::ExtractMBSensorParam(CSensorData& sample) {
    if (sample.m_Quality != qualityGood) return;
    const int target = m_TargetRegister.AsInteger();
    const int count = m_NumRegisters.AsInteger();
    const int64_t o = static_cast<int64_t>(target) - m_BaseRegister.AsInteger();
    if (o < 0 || o >= count) {
        Report.Error(L"%s register %d not found", GetFullName(), target);
        sample.m_Value = 0;
        sample.m_Quality = qualityBad;
        return;
    }
    const int at = static_cast<int>(o);
    const int valueType = m_ValueType.AsInteger();
    auto word = [&](int i) {
        return static_cast<uint16_t>(static_cast<unsigned>(sample.m_Value.GetArray(i).AsInteger()) & 0xFFFF);
    };
    if (NumRegistersUsed(static_cast<unsigned>(valueType)) < 2) {
        const uint16_t w = word(at);
        if (valueType == mbShort)
            sample.m_Value = static_cast<int>(static_cast<int16_t>(w));
        else
            sample.m_Value = static_cast<int>(w);
        return;
    }
    if (at + 1 >= count) {
        Report.Error(L"%s: register %d not read (incorrect value type?)", GetFullName(), target + 1);
        sample.m_Value = 0;
        sample.m_Quality = qualityBad;
        return;
    }
    const uint32_t w0 = word(at), w1 = word(at + 1);
    const uint32_t pattern = m_MSW.AsInteger() == mbHiReg ? w0 + (w1 << 16) : w1 + (w0 << 16);
    if (valueType == mbFloat) {
        float f = 0.0f;
        std::memcpy(&f, &pattern, sizeof f);
        if (!std::isfinite(f)) {
            // A device's pattern that is no number is never a good reading.
            Report.Warning(L"%s: register %d holds no number", GetFullName(), target);
            sample.m_Value = 0.0;
            sample.m_Quality = qualityBad;
            return;
        }
        sample.m_Value = static_cast<double>(f);
    } else {
        sample.m_Value = static_cast<int>(static_cast<int32_t>(pattern));
    }
}

void TInput::ExecuteGetTag(CSensorData& sample) {
    if (!g_lpfnGetTag) return;
    CSensorData copy = sample;
    if (g_lpfnGetTag(copy, StationPortIndex(m_DevicePort.AsCString()), m_PathURL.AsCString(), m_TagName.AsCString(),
                     m_IPPort.AsInteger(), m_UserName.AsCString(), m_Password.AsCString())) {
        sample.m_Value = copy.m_Value;
        sample.m_Quality = copy.m_Quality;
    } else {
        Report.Error(L"%s: get tag failed", GetFullName());
    }
}
