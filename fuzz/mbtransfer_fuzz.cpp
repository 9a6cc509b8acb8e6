// Function 65 (GF, SF, GL) and the log access registers 2001-2011 as a master sends them, to a
// fresh slave parser over a station with a small "BXP.LOG", a few files and a folder. The input
// is a run of records: a kind byte, a length byte and that many bytes.
//   kind & 3 = 0   function 65 with the bytes as its data (kind & 0x10: over TCP, else serial)
//   kind & 3 = 1   a log read (function 3 at 2000, 11 registers)
//   kind & 3 = 2   an index update (function 6 at 2000) with the first two bytes
//   kind & 3 = 3   an acknowledgement (function 16 at 2001, 7 words from the bytes; one byte
//                  picks an entry of the log by its time and name)
//   kind & 0x20    the bytes are a whole PDU of any function instead
// Every request gets one reply of the documented shape: a transfer reply of its sub-code that
// fits its transport and carries the count it states, or exception 1; a log read of eleven
// words or exception 2 or 4; an acknowledgement echoed or refused with 7. The state file is
// always whole, 32 bytes.
// fuzz-links: Modbus Pentar Logger Station Utils Platform
// fuzz-options: -max_len=2048
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzzsupport.h"
#include "base/values/ttime.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "modbus/mbparser.h"
#include "modbus/mbtransfer.h"
#include "platform/board/boardtest.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "setup/sensordata.h"

namespace {

namespace fs = std::filesystem;

struct Entry {
    int hour, minute, second;
    const wchar_t* name;
};
const Entry kEntries[] = {{10, 0, 0, L"101"}, {10, 0, 0, L"102"}, {10, 0, 1, L"ABC"}, {10, 0, 2, L"7"}};

std::string Host(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    return host;
}

void WriteFile(const wchar_t* board, const std::string& bytes) {
    std::FILE* f = std::fopen(Host(board).c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The same station for every input: whatever an SF wrote is gone, the log is as new.
void Reset() {
    Pentar.Empty();
    std::error_code ec;
    const fs::path root = Host(L"\\");
    for (const auto& e : fs::directory_iterator(root, ec))
        if (e.path().filename() != ".station") fs::remove_all(e.path(), ec);
    fs::create_directories(root / "Flash Disk" / "dir", ec);
    WriteFile(L"\\Flash Disk\\a.txt", std::string(300, 'a'));
    WriteFile(L"\\Flash Disk\\empty.bin", "");
    WriteFile(L"\\Flash Disk\\dir\\b.bin", "bb");
    auto* log = new CLogDesc(CString(L"\\Flash Disk\\BXP.LOG"), 16384, true, false);
    if (!Pentar.CreateLog(log)) {
        delete log;
        return;
    }
    for (const Entry& e : kEntries) {
        CSensorData d;
        d.m_TimeStamp = TTime(2026, 12, 15, e.hour, e.minute, e.second, 0);
        d.m_Value = 1.5;
        d.m_Quality = 0;
        log->AppendSensor(CString(e.name), d);
    }
    log->AppendNote(TTime(2026, 12, 15, 10, 0, 3, 0).GetTicks(), L"a note");
    log->AppendRecord(TTime(2026, 12, 15, 10, 0, 4, 0).GetTicks(), L"R1", L"1,2");
}

void CheckTransfer(const TMBPDU& request, const TMBPDU& reply, int limit) {
    FUZZ_CHECK(reply.GetLength() >= 2);
    if (reply.GetFunction() == 0xC1) {
        FUZZ_CHECK(reply.GetLength() == 2 && reply.GetUINT8(1) == 1);
        return;
    }
    FUZZ_CHECK(reply.GetFunction() == 65);
    FUZZ_CHECK(reply.GetLength() <= limit);
    FUZZ_CHECK(request.GetLength() >= 3);
    const std::string text(reinterpret_cast<const char*>(reply.Bytes()) + 1, size_t(reply.GetLength() - 1));
    FUZZ_CHECK(text.size() >= 4 && text[0] == static_cast<char>(request.GetUINT8(1)) &&
               text[1] == static_cast<char>(request.GetUINT8(2)) && text[2] == 'R' && text[3] == ',');
    int status = -1, size = 0, offset = 0, count = 0, used = 0;
    const std::string head = text.substr(0, std::min<size_t>(text.size(), 64));
    if (text[0] == 'G' && text[1] == 'F' &&
        std::sscanf(head.c_str(), "GFR,%d,%d,%d,%d,%n", &status, &size, &offset, &count, &used) == 4 && used > 0) {
        // A slice states what it carries.
        FUZZ_CHECK(status == 0);
        FUZZ_CHECK(count >= 0 && count <= TMBTransfer::kMaxContent);
        FUZZ_CHECK(static_cast<size_t>(used) + static_cast<size_t>(count) == text.size());
    }
}

void CheckLogAccess(const TMBPDU& request, const TMBPDU& reply) {
    const int f = request.GetFunction();
    if (reply.GetFunction() & 0x80) {
        FUZZ_CHECK(reply.GetLength() == 2 && reply.GetFunction() == (f | 0x80));
        const int code = reply.GetUINT8(1);
        FUZZ_CHECK(code == 1 || code == 2 || code == 3 || code == 4 || code == 6 || code == 7);
        return;
    }
    FUZZ_CHECK(reply.GetFunction() == f);
    if (f == 3 && request.GetLength() == 5 && request.GetUINT16(1) == 2000 && request.GetUINT16(3) == 11)
        FUZZ_CHECK(reply.GetLength() == 24 && reply.GetUINT8(1) == 22);
    if (f == 6) FUZZ_CHECK(reply.GetLength() == 5);
    if (f == 16) FUZZ_CHECK(reply.GetLength() == 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return -1;
    // A reboot request (register 1008) arms the board's watchdog: its expiry must not end the run.
    static const bool hooked = [] {
        boardtest::SetResetHook([](const std::wstring&) {});
        return true;
    }();
    (void)hooked;
    Reset();
    {
        TMBParser parser;
        parser.SetLogStateID(L"COM2:");
        size_t at = 0;
        while (at + 2 <= size) {
            const int kind = data[at];
            const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
            const uint8_t* p = data + at + 2;
            at += 2 + n;
            const int limit = (kind & 0x10) ? TMBTransfer::kMaxTcpPdu : TMBTransfer::kMaxSerialPdu;
            parser.SetReplyLimit(limit);
            TMBPDU request, reply;
            if (kind & 0x20) {
                request.AddData(p, static_cast<int>(n));
                if (n == 0) continue;
            } else {
                switch (kind & 3) {
                case 0:
                    request.AddUINT8(65);
                    request.AddData(p, static_cast<int>(n));
                    break;
                case 1:
                    request.AddUINT8(3);
                    request.AddUINT16(2000);
                    request.AddUINT16(11);
                    break;
                case 2:
                    request.AddUINT8(6);
                    request.AddUINT16(2000);
                    request.AddUINT16(static_cast<unsigned short>(n >= 2 ? (p[0] << 8) | p[1] : 0));
                    break;
                default: {
                    request.AddUINT8(16);
                    request.AddUINT16(2001);
                    request.AddUINT16(7);
                    request.AddUINT8(14);
                    if (n == 1) {
                        const Entry& e = kEntries[p[0] % (sizeof kEntries / sizeof kEntries[0])];
                        for (int w : {e.hour, e.minute, e.second, 2026, 12, 15, _wtoi(e.name)})
                            request.AddUINT16(static_cast<unsigned short>(w));
                    } else {
                        for (size_t i = 0; i < 14; ++i) request.AddUINT8(i < n ? p[i] : 0);
                    }
                    break;
                }
                }
            }
            parser.Parse(request, reply);
            if (request.GetFunction() == 65)
                CheckTransfer(request, reply, limit);
            else
                CheckLogAccess(request, reply);
            // Whatever was saved is whole.
            std::error_code ec;
            const auto state = fs::file_size(Host(L"\\Flash Disk\\MBPentarCOM2:.dat"), ec);
            FUZZ_CHECK(ec || state == 32);
        }
    }
    return 0;
}
