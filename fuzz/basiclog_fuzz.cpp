// A Basic program's log number on a damaged data log (a card that lost power, a copy cut short):
// the harness puts the magic and version right so that inputs reach the entries. The input's
// tail drives the number: SEEK of every kind, INPUT # as a reading and LOG of readings. Every
// reading has a known kind, a one-character quality and texts within the log's limits.
// fuzz-links: Basic Pentar Logger Utils Platform
// fuzz-options: -max_len=16384
#include <cstdio>
#include <cstring>
#include <vector>

#include "basic/backend/loghandle.h"
#include "fuzzsupport.h"
#include "logimage.h"
#include "logs/logfile/logformat.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "platform/files/boardpath.h"

namespace {

const wchar_t* const kPath = L"\\Flash Disk\\basic.log";
constexpr size_t kMoves = 48;

void CheckReading(const TBasicValue& r) {
    const TBasicValue& kind = r.ElementRef(0);
    FUZZ_CHECK(kind.IsString() && kind.GetString().GetLength() == 1);
    const char k = kind.GetString()()[0];
    FUZZ_CHECK(std::strchr("NRDEB", k));
    FUZZ_CHECK(r.ElementRef(1).IsTime());
    FUZZ_CHECK(r.ElementRef(1).GetTicks() >= 0);
    FUZZ_CHECK(r.ElementRef(2).IsString() && r.ElementRef(2).GetString().GetLength() < LOG_TEXT_CHARS);
    FUZZ_CHECK(r.ElementRef(4).IsString() && r.ElementRef(4).GetString().GetLength() == 1);
    FUZZ_CHECK(r.ElementRef(5).IsString() && r.ElementRef(5).GetString().GetLength() < LOG_NAME_CHARS);
    if (k == 'D' || k == 'R') {
        const TBasicValue& v = r.ElementRef(3);
        FUZZ_CHECK(v.IsDouble() || (v.IsString() && v.GetString().GetLength() < LOG_TEXT_CHARS));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < LOG_HEADER_SIZE + kMoves || size > 16384) return -1;
    const size_t fileSize = size - kMoves;
    const uint8_t* moves = data + fileSize;
    fuzz::WriteLogImage(kPath, data, fileSize);
    auto* desc = new CLogDesc(CString(kPath), static_cast<int>(fileSize), true, false);
    if (!desc->Open()) {
        delete desc;
        return 0;
    }
    Pentar.Add(desc);
    {
        TBasicLogHandle h;
        if (h.Open(L"basic", BASIC_MODE_LOG, true)) {
            for (size_t i = 0; i < kMoves; ++i) {
                const int m = moves[i];
                switch (m % 8) {
                    case 0: h.SeekTo(1, TBasicValue(0)); break;
                    case 1: h.SeekTo(2, TBasicValue(0)); break;
                    case 2: h.SeekTo(3, TBasicValue(1)); break;
                    case 3: h.SeekTo(4, TBasicValue(1)); break;
                    case 4: h.SeekTo(0, TBasicValue(m / 8)); break;
                    case 5: h.SeekTo(0, TBasicValue(TTime(static_cast<int64_t>(m) * 1000))); break;
                    case 6: {
                        TBasicValue r;
                        r.SetArray();
                        r.Element(0)->SetString(m & 8 ? "D" : "N");
                        r.Element(1)->SetTime(TTime(static_cast<int64_t>(m) * 997));
                        r.Element(2)->SetString("Level");
                        r.Element(3)->SetDouble(m * 0.5);
                        r.Element(4)->SetString("G");
                        r.Element(5)->SetString("m");
                        (void)h.LogWrite(r, -1);
                        break;
                    }
                    default: h.Flush(); break;
                }
                TBasicValue reading;
                reading.SetArray();
                FUZZ_CHECK(h.Input(reading, -1));
                CheckReading(reading);
                (void)h.Eof();
                FUZZ_CHECK(h.SeekPos() == h.Loc() + 1);
            }
        }
    }
    Pentar.Empty();
    return 0;
}
