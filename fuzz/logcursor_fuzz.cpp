// A log cursor on a damaged file (a card that lost power, a copy cut short): the harness puts
// the magic and version right so that inputs reach the engine behind them. The input's tail
// drives the cursor: moves, searches and reads, with entries appended between them. A cursor
// that reads an entry after a move stands on a line of the log (after an append or a save it
// keeps its line until it next moves or syncs), and reads never run past their buffers.
// fuzz-links: Logger Utils Platform
// fuzz-options: -max_len=16384
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzzsupport.h"
#include "logimage.h"
#include "logs/logfile/log.h"
#include "logs/logfile/logcursor.h"
#include "platform/files/boardpath.h"

namespace {

const wchar_t* const kPath = L"\\Flash Disk\\cursor.log";
constexpr size_t kMoves = 64;

template <class T>
std::unique_ptr<T[]> Exact(size_t n) {
    return std::unique_ptr<T[]>(new T[n]);
}

void ReadHere(LOGCURSOR& c, LOG& log, bool followed) {
    LONGLONG t = 0;
    const BYTE* p = nullptr;
    int n = 0;
    if (c.Read(t, p, n)) {
        if (followed) FUZZ_CHECK(c.GetCurrentLine() >= 0 && c.GetCurrentLine() < log.GetLineCount());
        FUZZ_CHECK(n >= 0);
    }
    auto name = Exact<wchar_t>(LOG_NAME_CHARS), units = Exact<wchar_t>(LOG_NAME_CHARS);
    auto text = Exact<wchar_t>(LOG_TEXT_CHARS);
    BYTE q = 0;
    double v = 0;
    if (c.IsNote()) (void)c.ReadNote(t, text.get());
    else if (c.IsRecord()) (void)c.ReadRecord(t, name.get(), text.get());
    else {
        (void)c.ReadSensor(t, name.get(), units.get(), q, text.get());
        (void)c.ReadSensor(t, name.get(), units.get(), q, v);
    }
    (void)c.ReadTimeSec();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < LOG_HEADER_SIZE + kMoves || size > 16384) return -1;
    const size_t fileSize = size - kMoves;
    const uint8_t* moves = data + fileSize;
    fuzz::WriteLogImage(kPath, data, fileSize);
    LOG log;
    if (!log.Open(kPath)) return 0;
    {
        LOGCURSOR c(log);
        for (size_t i = 0; i < kMoves; ++i) {
            const int m = moves[i];
            bool followed = true;
            switch (m % 10) {
                case 0: c.GotoTop(); break;
                case 1: c.GotoBottom(); break;
                case 2: c.MoveNext(); break;
                case 3: c.MovePrev(); break;
                case 4: c.MoveBy(m / 10 - 12); break;
                case 5: c.MoveTo(m / 10); break;
                case 6: c.Search(static_cast<LONGLONG>(m) * 1000 - 100000); break;
                case 7: c.Sync(); break;
                case 8:
                    (void)log.AppendNote(static_cast<LONGLONG>(m) * 997, L"appended");
                    followed = false;
                    break;
                default:
                    log.SaveState();
                    followed = false;
                    break;
            }
            ReadHere(c, log, followed);
        }
    }
    log.Close();
    return 0;
}
