// Measurements that act on other equipment: MBOut writes its input's value, or a block of the
// station's own Modbus registers or coils, to a remote slave; SendTime sends the station's time
// to another station through the station-protocol library.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/inputs/internal/mbmaster.h"
#include "engine/inputs/internal/stationport.h"
#include "engine/core/internal/measops.h"
#include "engine/core/measurement.h"
#include "modbus/mbclient.h"
#include "modbus/mbdata.h"
#include "modbus/mbmgr.h"
#include "modbus/mbtags.h"

// Adapters from the signature that RegisterMeasOperation takes to the measurement's own Execute
// methods. The time and the live and simulated flags pass through unchanged.
struct TMBOutOperations {
    static void MBOut(TMeasurement& m, const TTime& t, bool live, bool simulated) { m.ExecuteMBOut(t, live, simulated); }
    static void SendTime(TMeasurement& m, const TTime& t, bool live, bool simulated) {
        m.ExecuteSendTime(t, live, simulated);
    }
};

namespace {

// The lambda runs once, during static initialization of this file, and maps eMBOut and eSendTime
// to the adapters above. The flag only records that it ran.
const bool g_bRegistered = [] {
    RegisterMeasOperation(eMBOut, &TMBOutOperations::MBOut);
    RegisterMeasOperation(eSendTime, &TMBOutOperations::SendTime);
    return true;
}();

// What one request can carry: function 16's 123 registers, function 15's 1968 coils.
constexpr int kMaxWriteRegisters = 123;
constexpr int kMaxWriteCoils = 1968;

// A value as the 32-bit integer a device receives: whole numbers beyond an int wrap as unsigned.
uint32_t AsWord32(double v) {
    // NaN and the infinities give 0.
    if (!std::isfinite(v)) return 0;
    // Values outside about ±9.2e18 are clamped before the int64 cast, because that cast is
    // undefined out of range. Large positive values become all ones and large negative ones become
    // 0. In range, fractions truncate toward zero (2.7 gives 2) and negatives wrap (-1.0 gives
    // 0xFFFFFFFF).
    if (v >= 9.2e18) return 0xFFFFFFFFu;
    if (v <= -9.2e18) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(v));
}

// Keeps only the low 16 bits of the 32-bit form: 70000 gives 4464, and -1 gives 0xFFFF.
uint16_t AsWord16(double v) { return static_cast<uint16_t>(AsWord32(v) & 0xFFFF); }

// Narrows to float, then copies the float's bit pattern; memcpy reads the bits without breaking
// aliasing rules.
uint32_t FloatBits(double v) {
    const float f = static_cast<float>(v);
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The two registers of a 32-bit pattern: "Hi Reg" puts the low word first.
void Split(uint32_t pattern, int msw, uint16_t& first, uint16_t& second) {
    // For 0x12345678, high is 0x1234 and low is 0x5678. With mbHiReg the words go out as 0x5678,
    // 0x1234; any other msw gives 0x1234, 0x5678.
    const uint16_t high = static_cast<uint16_t>(pattern >> 16), low = static_cast<uint16_t>(pattern & 0xFFFF);
    first = msw == mbHiReg ? low : high;
    second = msw == mbHiReg ? high : low;
}

}  // namespace

// For any device type but "Serial", m_pMBClient is cleared and a TCP master is built from
// m_pMBTcpClient. For serial, any TCP master is dropped first, then the COM port's master is
// borrowed from MBMgr and locked before ConfigureMaster sees it.
TMBClient* TMeasurement::LoadMBClient() {
    const TMBMasterSetting setting{m_IPAddress, m_IPPort, m_EnableLAN, m_DeviceID, m_Timeout, m_Retries};
    if (m_MBDeviceType.AsCString() != L"Serial") {
        m_pMBClient = nullptr;
        return ConfigureMaster(TcpMaster(m_pMBTcpClient, setting), setting);
    }
    DropTcpMaster(m_pMBTcpClient);
    m_pMBClient = MBMgr.BorrowMaster(m_COMPort.AsCString(), m_pMBSerialPort);
    // A port whose lock fails is passed over.
    if (m_pMBClient && !m_pMBClient->Lock(INFINITE)) {
        MBMgr.ReturnMaster(m_pMBSerialPort);
        m_pMBClient = nullptr;
        m_pMBSerialPort = nullptr;
    }
    return ConfigureMaster(m_pMBClient, setting);
}

void TMeasurement::UnloadMBClient() { ReturnSerialMaster(m_pMBClient, m_pMBSerialPort); }

// Live calls write nothing; only scheduled runs act. Without ExtendedWrite, the first input's
// value goes to the target. With it, count local tags starting at LocalBaseRegister are copied to
// the target as one block.
void TMeasurement::ExecuteMBOut(TTime time, bool live, bool simulated) {
    if (live) return;
    const bool extended = m_ExtendedWrite.AsInteger() != 0;
    // Every register type other than "Holding Register" is handled as coils.
    const bool coils = m_RegisterType.AsCString() != L"Holding Register";
    const int count = m_NumRegisters.AsInteger();
    // A block no single request can carry is a setting to mend, not something to send in part.
    if (extended && (count < 1 || count > (coils ? kMaxWriteCoils : kMaxWriteRegisters))) {
        Report.Error(L"%s: NumRegisters %d out of range (1 to %d)", GetFullName(), count,
                     coils ? kMaxWriteCoils : kMaxWriteRegisters);
        return;
    }
    // The single-value path reads m_Inputs.front() below, so it stops here when
    // HasInputsAndOutputs(1, 0) fails.
    if (!extended && !HasInputsAndOutputs(1, 0)) return;

    TMBClient* client = LoadMBClient();
    if (!client) {
        if (m_MBDeviceType.AsCString() == L"Serial")
            Report.Error(L"%s: MODBUS on %s not found!", GetFullName(), m_COMPort.AsCString());
        else
            Report.Error(L"%s: Failed creating Tcp client!", GetFullName());
        // Even on failure, whatever LoadMBClient left set is handed back through the same path
        // used after a write.
        UnloadMBClient();
        return;
    }
    const int target = m_TargetRegister.AsInteger();
    const int valueType = m_ValueType.AsInteger();
    const int msw = m_MSW.AsInteger();

    if (!extended) {
        TInput* input = m_Inputs.front();
        // The input is executed first, with the same time and flags, so the value written is a
        // fresh one.
        input->Execute(time, live, simulated);
        const double value = input->GetData().m_Value.AsDouble();
        // A discrete value writes one coil, with the value as AsWord16 gives it: 1.0 gives 1.
        if (valueType == mbDiscrete) {
            if (!client->WriteCoil(target, AsWord16(value))) Report.Warning(L"%s: coil write failed", GetFullName());
        } else {
            uint16_t words[2] = {};
            // Types that use fewer than two registers send one word; the rest send two. For a
            // float of 1.5, the bits are 0x3FC00000, so without mbHiReg the words are 0x3FC0 and
            // 0x0000.
            const int n = NumRegistersUsed(static_cast<unsigned>(valueType)) < 2 ? 1 : 2;
            if (n == 1)
                words[0] = AsWord16(value);
            else
                Split(valueType == mbFloat ? FloatBits(value) : AsWord32(value), msw, words[0], words[1]);
            if (!client->WriteRegisters(target, n, words)) Report.Warning(L"%s: register write failed", GetFullName());
        }
    } else if (!coils) {
        const int base = m_LocalBaseRegister.AsInteger();
        const bool pairs = valueType == mbInt || valueType == mbUInt;
        // The words start at zero, so a missing local tag leaves 0 in its slot and the block still
        // goes out whole.
        std::vector<uint16_t> words(static_cast<size_t>(count), 0);
        for (int j = 0; j < count; ++j) {
            const int reg = base + j;
            // Menus may delete tags: the list stays locked until the tag's value is read.
            mbTags.Lock();
            const int index = mbTags.Find(reg, mbHoldingRegister);
            bool found = index >= 0;
            int tagType = 0;
            double value = 0.0;
            if (found) {
                TMBTag& tag = mbTags[index];
                tagType = tag.GetValueType();
                value = tag.GetData().m_Value.AsDouble();
            }
            mbTags.Unlock();
            if (!found) {
                Report.Warning(L"%s: missing local holding register %d", GetFullName(), reg);
                continue;
            }
            // Float tags, and every tag when the value type is int or uint, fill two slots, and j
            // skips the second one. A pair that starts at the last slot loses its second word:
            // with count 3, a float at j=2 sends only its first word.
            if (tagType == mbFloat || pairs) {
                uint16_t first = 0, second = 0;
                Split(tagType == mbFloat ? FloatBits(value) : AsWord32(value), msw, first, second);
                words[static_cast<size_t>(j)] = first;
                if (j + 1 < count) words[static_cast<size_t>(++j)] = second;
            } else {
                words[static_cast<size_t>(j)] = AsWord16(value);
            }
        }
        if (!client->WriteRegisters(target, count, words.data()))
            Report.Warning(L"%s: register write failed", GetFullName());
    } else {
        const int base = m_LocalBaseRegister.AsInteger();
        // Coil bits are packed eight to a byte, low bit first. With count 10, bytes is 2, and coil
        // i=9 sets bit 1 of byte 1. A missing coil is reported and sent as off.
        const int bytes = (count + 7) / 8;
        std::vector<unsigned char> bits(static_cast<size_t>(bytes), 0);
        for (int i = 0; i < count; ++i) {
            const int reg = base + i;
            mbTags.Lock();
            const int index = mbTags.Find(reg, mbCoil);
            const bool found = index >= 0;
            const bool on = found && mbTags[index].GetData().m_Value.AsInteger() != 0;
            mbTags.Unlock();
            if (!found) Report.Warning(L"%s: missing local coil %d", GetFullName(), reg);
            if (on) bits[static_cast<size_t>(i / 8)] |= static_cast<unsigned char>(1u << (i % 8));
        }
        if (!client->WriteCoils(target, count, bytes, bits.data())) Report.Warning(L"%s: coil write failed", GetFullName());
    }
    // Every path that got a client ends here, so the client is handed back after each write.
    UnloadMBClient();
}

// Acts only on scheduled runs, and only while g_lpfnSendTime is set. The device port name is
// turned into a station port index; the path, IP port and credentials are passed along, and a
// false result is reported as an error.
void TMeasurement::ExecuteSendTime(TTime /*time*/, bool live, bool /*simulated*/) {
    if (live || !g_lpfnSendTime) return;
    if (!g_lpfnSendTime(StationPortIndex(m_DevicePort.AsCString()), m_PathURL.AsCString(), m_IPPort.AsInteger(),
                        m_UserName.AsCString(), m_Password.AsCString()))
        Report.Error(L"%s: send time failed", GetFullName());
}
