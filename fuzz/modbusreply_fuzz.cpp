// Modbus replies as a master receives them: an RTU frame (CRC), ASCII characters through the
// frame assembly (":" .. LRC CR LF), or a TCP ADU (MBAP header), and the PDU inside handed to
// each master operation. A frame is accepted only whole and valid, an operation succeeds only
// on a reply of its function and size, fills no more than it was given, keeps an exception's
// code, and never retries a reply it received.
// fuzz-links: Modbus Station Utils Platform
#include <cstring>
#include <vector>

#include "fuzzsupport.h"
#include "modbus/mbclient.h"
#include "modbus/mbdata.h"
#include "modbus/mbserial.h"

namespace {

// A master whose every request is answered with the same reply.
class ReplayMaster : public TMBClient {
public:
    CString GetName() override { return L"fuzz"; }
    TMBPDU reply;
    int sends = 0;

protected:
    bool Send(TMBPDU&) override {
        ++sends;
        return true;
    }
    bool Recv(TMBPDU& response) override {
        response = reply;
        return true;
    }
};

// Whether an operation expecting f1 or f2 of at least minSize bytes may succeed on the reply.
bool Fits(const TMBPDU& r, int f1, int f2, int minSize) {
    return (r.GetFunction() == f1 || r.GetFunction() == f2) && r.GetLength() >= minSize;
}

void CheckException(ReplayMaster& m, bool ok, int f1, int f2, int before) {
    const TMBPDU& r = m.reply;
    const int f = r.GetFunction();
    if (ok || f == f1 || f == f2) return;
    if ((f & 0x80) && r.GetLength() >= 2)
        FUZZ_CHECK(m.GetLastException() == r.GetUINT8(1));
    else
        FUZZ_CHECK(m.GetLastException() == before);
}

void Operations(const TMBPDU& pdu, int seed) {
    ReplayMaster m;
    m.SetNumRetries(2);
    m.reply = pdu;
    const int count = 1 + seed % 125;
    const int bytes = (count + 7) / 8;

    for (bool holding : {true, false}) {
        const int before = m.GetLastException();
        std::vector<unsigned short> values(static_cast<size_t>(count));
        const bool ok = m.ReadRegisters(1 + seed, count, values.data(), holding);
        const int f = holding ? 3 : 4;
        FUZZ_CHECK(ok == Fits(pdu, f, f, 2 * count + 2));
        if (ok)
            for (int i = 0; i < count; ++i) FUZZ_CHECK(values[size_t(i)] == pdu.GetUINT16(2 + 2 * i));
        CheckException(m, ok, f, f, before);
    }
    for (bool coils : {true, false}) {
        const int before = m.GetLastException();
        std::vector<unsigned char> bits(static_cast<size_t>(bytes));
        const bool ok = m.ReadDiscretes(1, count, bits.data(), coils);
        const int f = coils ? 1 : 2;
        FUZZ_CHECK(ok == Fits(pdu, f, f, bytes + 2));
        CheckException(m, ok, f, f, before);
    }
    std::vector<unsigned short> words(static_cast<size_t>(count), 0x1234);
    int before = m.GetLastException();
    bool ok = m.WriteRegisters(1, count, words.data());
    FUZZ_CHECK(ok == Fits(pdu, 6, 16, 5));
    CheckException(m, ok, 6, 16, before);
    before = m.GetLastException();
    ok = m.WriteCoil(1, 1);
    FUZZ_CHECK(ok == Fits(pdu, 5, 5, 5));
    CheckException(m, ok, 5, 5, before);
    std::vector<unsigned char> states(static_cast<size_t>(bytes), 0xA5);
    before = m.GetLastException();
    ok = m.WriteCoils(1, count, bytes, states.data());
    FUZZ_CHECK(ok == Fits(pdu, 15, 15, 5));
    CheckException(m, ok, 15, 15, before);
    // Every reply was received: no request went out twice.
    FUZZ_CHECK(m.sends == 7);
}

TMBPDU PduOf(const unsigned char* p, int n) {
    TMBPDU pdu;
    if (n > 0) pdu.AddData(p, n);
    return pdu;
}

void Rtu(const unsigned char* data, int n, int seed) {
    TMBSerialADU adu;
    adu.AddData(data, n);
    (void)adu.DebugDump();
    if (!adu.IsValidRC(mbRTU)) return;
    // The CRC is the one a sender would append.
    TMBSerialADU again;
    again.AddData(data, n - 2);
    again.AddCRC();
    FUZZ_CHECK(again.GetLength() == n && std::memcmp(again.Bytes(), data, size_t(n)) == 0);
    Operations(PduOf(data + 1, n - 3), seed);
}

void Ascii(const unsigned char* data, int n, int seed) {
    TMBAsciiFramer framer;
    TMBSerialADU adu;
    for (int i = 0; i < n; ++i) {
        const TMBAsciiFramer::EResult r = framer.Put(static_cast<char>(data[i]), adu);
        FUZZ_CHECK(adu.GetLength() <= TMBSerialLine::kMaxAsciiFrame);
        if (r == TMBAsciiFramer::tooLong) FUZZ_CHECK(adu.GetLength() == 0);
        if (r != TMBAsciiFramer::frame) continue;
        const int len = adu.GetLength();
        FUZZ_CHECK(adu.GetUINT8(0) == ':' && adu.GetUINT8(len - 2) == '\r' && adu.GetUINT8(len - 1) == '\n');
        FUZZ_CHECK(adu.IsValidRC(mbASCII));
        (void)adu.DebugDump();
        TMBSerialADU rtu = adu;
        rtu.ConvertToRTU();
        FUZZ_CHECK(rtu.GetLength() == (len - 5) / 2 + 2);
        FUZZ_CHECK(rtu.IsValidRC(mbRTU));
        Operations(PduOf(rtu.Bytes() + 1, rtu.GetLength() - 3), seed);
        adu.Empty();
        framer.Reset();
    }
}

void Tcp(const unsigned char* data, int n, int seed) {
    TMBTcpADU adu;
    adu.AddData(data, n);
    (void)adu.DebugDump();
    const int length = adu.GetMBAPLength();
    if (n < TMBTcpADU::kHeaderSize) {
        FUZZ_CHECK(adu.GetUnitID() == 0);
        return;
    }
    FUZZ_CHECK(adu.GetTransID() == (data[0] << 8 | data[1]));
    if (adu.GetProtocol() != 0 || length < 1 || length - 1 != n - TMBTcpADU::kHeaderSize) return;
    Operations(PduOf(data + TMBTcpADU::kHeaderSize, n - TMBTcpADU::kHeaderSize), seed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    const int mode = data[0] % 3;
    const int seed = data[1];
    const unsigned char* p = data + 2;
    const int n = static_cast<int>(size - 2);
    if (mode == 0) Rtu(p, n, seed);
    if (mode == 1) Ascii(p, n, seed);
    if (mode == 2) Tcp(p, n, seed);
    return 0;
}
