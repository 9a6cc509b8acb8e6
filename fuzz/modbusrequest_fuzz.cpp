// Modbus requests as the slave receives them: an RTU frame (CRC, the slave's address or a
// broadcast), ASCII characters through the frame assembly, or a TCP ADU with its MBAP header,
// and the PDU inside handed to the server's parser over a small register map (holding and input
// registers, a float pair, coils), the reserved registers and the log access registers (there is
// no "BXP.LOG" here). Every request gets exactly one reply: its function with data, or its
// function with bit 7 set and an exception code of 1, 2, 3 or 6 (4 and 7 from the log access);
// reads answer as many bytes as they announce.
// fuzz-links: Modbus Station Utils Platform
#include <cstring>
#include <memory>
#include <vector>

#include "fuzzsupport.h"
#include "modbus/mbdata.h"
#include "modbus/mbserial.h"
#include "modbus/mbserver.h"
#include "modbus/mbtags.h"
#include "platform/board/boardtest.h"

namespace {

class Source : public TMBTagDataSource {
public:
    Source(int reg, int type, int valueType) : reg_(reg), type_(type), valueType_(valueType) { data_.m_Value = 1.5; }
    CSensorData GetData() override { return data_; }
    bool SetData(CSensorData& d) override {
        data_ = d;
        return true;
    }
    void Execute() override {}
    void KickBack(CSensorData&) override {}
    int GetRegister() override { return reg_; }
    int GetRegisterType() override { return type_; }
    int GetValueType() override { return valueType_; }
    int GetMSW() override { return mbLowReg; }
    int GetMin() override { return 0; }
    int GetMax() override { return 1000; }
    bool IsLiveReading() override { return false; }
    int NumRegistersUsed() override { return ::NumRegistersUsed(static_cast<unsigned>(valueType_)); }
    // Half the map counts its changes (reads keep what they took), half is asked every time.
    uint64_t GetChangeCount() override { return reg_ % 2 ? 1 + uint64_t(data_.m_Value.GetChangeCount()) : 0; }

private:
    int reg_, type_, valueType_;
    CSensorData data_;
};

struct Map {
    Map() {
        for (int n = 1; n <= 10; ++n) add(n, mbHoldingRegister, mbUShort);
        add(20, mbHoldingRegister, mbFloat);
        add(30, mbHoldingRegister, mbInt);
        for (int n = 1; n <= 4; ++n) add(n, mbInputRegister, mbShort);
        for (int n = 1; n <= 12; ++n) add(n, mbCoil, mbDiscrete);
        add(1, mbDiscreteInput, mbDiscrete);
    }
    void add(int reg, int type, int valueType) {
        sources.push_back(std::make_unique<Source>(reg, type, valueType));
        tags.push_back(std::make_unique<TMBTag>(*sources.back()));
    }
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<std::unique_ptr<TMBTag>> tags;
};

// A serial slave never started: its parser and diagnostics, with the protocol word.
TMBSerialServer& Server() {
    static Map* map = new Map;
    static TMBSerialServer* server = [] {
        // A reboot request arms the board's watchdog: its expiry must not end the run.
        boardtest::SetResetHook([](const std::wstring&) {});
        return new TMBSerialServer(2);
    }();
    (void)map;
    return *server;
}

void Answer(const TMBPDU& request) {
    TMBPDU response;
    Server().Parse(request, response);
    const int f = request.GetFunction();
    FUZZ_CHECK(response.GetLength() >= 2);
    if (response.GetFunction() & 0x80) {
        FUZZ_CHECK(response.GetFunction() == (f | 0x80));
        FUZZ_CHECK(response.GetLength() == 2);
        const int code = response.GetUINT8(1);
        FUZZ_CHECK(code == 1 || code == 2 || code == 3 || code == 6 || code == 4 || code == 7);
        return;
    }
    FUZZ_CHECK(response.GetFunction() == f);
    if (f >= 1 && f <= 4) FUZZ_CHECK(response.GetLength() == 2 + response.GetUINT8(1));
    if (f == 65) FUZZ_CHECK(response.GetLength() <= 253);
    if (f == 3 || f == 4) FUZZ_CHECK(response.GetUINT8(1) == 2 * request.GetUINT16(3));
    if (f == 5 || f == 6 || f == 8) FUZZ_CHECK(response.GetLength() == 5);
    if (f == 15 || f == 16) FUZZ_CHECK(response.GetLength() == 5 && response.GetUINT16(3) == request.GetUINT16(3));
    // The protocol word of a serial slave is only ever one of its two protocols.
    FUZZ_CHECK(Server().GetParser().GetParserWord() <= 1);
}

void FromSerial(const TMBSerialADU& adu) {
    // The servlet's check: long enough, its address or a broadcast.
    if (adu.GetLength() < 4 || !adu.IsValidRC(mbRTU)) return;
    if (adu.GetAddress() != 1 && adu.GetAddress() != 0) return;
    TMBPDU request;
    request.AddData(adu.Bytes() + 1, adu.GetLength() - 3);
    Answer(request);
}

void Rtu(const unsigned char* data, int n) {
    if (n > TMBSerialLine::kMaxRtuFrame) return;
    TMBSerialADU adu;
    adu.AddData(data, n);
    FromSerial(adu);
}

void Ascii(const unsigned char* data, int n) {
    TMBAsciiFramer framer;
    TMBSerialADU adu;
    for (int i = 0; i < n; ++i) {
        if (framer.Put(static_cast<char>(data[i]), adu) != TMBAsciiFramer::frame) continue;
        TMBSerialADU rtu = adu;
        rtu.ConvertToRTU();
        FromSerial(rtu);
        adu.Empty();
        framer.Reset();
    }
}

void Tcp(const unsigned char* data, int n) {
    // Several ADUs back to back, as a connection carries them; a bad header ends it.
    while (n >= TMBTcpADU::kHeaderSize) {
        TMBTcpADU header;
        header.AddData(data, TMBTcpADU::kHeaderSize);
        const int length = header.GetMBAPLength();
        if (header.GetProtocol() != 0 || !TMBTcpServlet::BodyFits(length)) return;
        FUZZ_CHECK(length >= 2 && length <= 254);
        const int body = length - 1;
        if (n - TMBTcpADU::kHeaderSize < body) return;
        TMBPDU request;
        request.AddData(data + TMBTcpADU::kHeaderSize, body);
        Answer(request);
        data += TMBTcpADU::kHeaderSize + body;
        n -= TMBTcpADU::kHeaderSize + body;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const unsigned char* p = data + 1;
    const int n = static_cast<int>(size - 1);
    switch (data[0] % 3) {
    case 0: Rtu(p, n); break;
    case 1: Ascii(p, n); break;
    default: Tcp(p, n); break;
    }
    return 0;
}
