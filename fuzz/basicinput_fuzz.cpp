// Peer bytes through Basic's file-number input: a disk file and a scripted socket connection
// read with INPUT # (field typing, quotes, the comma split and its line limit), LINE INPUT # and
// WAITFOR with a few fixed patterns. Every read ends in values or an error code, within the
// limits, and a socket's reads end when the peer has closed.
// fuzz-links: Basic Utils
// fuzz-options: -max_len=8192
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "basic/backend/errors.h"
#include "basic/backend/filehandle.h"
#include "basic/backend/filetable.h"
#include "basic/backend/sockethandle.h"
#include "fuzzsupport.h"
#include "platform/files/boardpath.h"

namespace {

// A connection whose peer sends the script in pieces of the given sizes, then closes.
class ScriptedSocket : public TBasicSocketHandle {
public:
    ScriptedSocket(std::string script, unsigned char piece) : m_Script(std::move(script)), m_nPiece(piece) {}

protected:
    int Receive(char* buf, int cap, DWORD) override {
        if (m_nAt >= m_Script.size()) return -1;
        const size_t n = std::min({m_Script.size() - m_nAt, static_cast<size_t>(cap), size_t(m_nPiece % 16 + 1)});
        m_Script.copy(buf, n, m_nAt);
        m_nAt += n;
        return static_cast<int>(n);
    }

private:
    std::string m_Script;
    size_t m_nAt = 0;
    unsigned char m_nPiece;
};

void CheckValues(const TBasicValue& values, int count) {
    FUZZ_CHECK(values.UBound() < count);
    for (int i = 0; i <= values.UBound(); ++i) {
        const TBasicValue& v = values.ElementRef(i);
        FUZZ_CHECK(!v.IsArray() && !v.IsReference() && !v.IsObject());
        if (v.IsString()) FUZZ_CHECK(v.GetString().GetLength() <= kBasicMaxLineBytes);
    }
}

const char* const kPatterns[] = {"OK^M", "*>", "a?c", "\\*x", "ab*", "^M^J", ""};

void ReadAll(TBasicHandle& h, FuzzedDataProvider& p) {
    for (int round = 0; round < 64 && p.remaining_bytes() > 0; ++round) {
        switch (p.ConsumeIntegralInRange(0, 2)) {
        case 0: {
            const int count = p.ConsumeIntegralInRange(1, 6);
            TBasicValue values;
            values.SetArray();
            for (int i = 0; i < count; ++i) values.Element(i)->SetInteger(-7);
            h.Input(values, count);
            CheckValues(values, count);
            break;
        }
        case 1: {
            TData line;
            if (h.LineInput(line)) FUZZ_CHECK(line.GetLength() <= kBasicMaxLineBytes);
            FUZZ_CHECK(line.Find('\r') < 0);
            break;
        }
        default: h.WaitFor(TData(kPatterns[p.ConsumeIntegralInRange<size_t>(0, std::size(kPatterns) - 1)])); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    // The socket: the same bytes, as the peer sent them.
    ScriptedSocket socket(bytes, data[0]);
    socket.SetTimeout(1000);
    FuzzedDataProvider socketPlan(data, size);
    ReadAll(socket, socketPlan);

    // The disk file.
    std::string host;
    if (!MapBoardPath(L"\\Flash Disk\\input.txt", host)) return 0;
    if (std::FILE* f = std::fopen(host.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    TBasicFileHandle file;
    if (!file.Open(L"\\Flash Disk\\input.txt", BASIC_MODE_INPUT, true)) return 0;
    FuzzedDataProvider filePlan(data, size);
    ReadAll(file, filePlan);
    int position = file.Loc();
    FUZZ_CHECK(position >= 0 && static_cast<size_t>(position) <= bytes.size());
    return 0;
}
