// Texts the front panel pages and lists: the input's first bytes are keys (DOWN, UP, RIGHT, a
// typed character, a card change), the rest the text. Paging ends on the CANCEL queued after
// the keys, every line shown fits the display, and a list made of the text's lines holds only
// printable characters, one entry per carriage return (and one for a rest after the last).
// fuzz-links: Dorsel Station Utils
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "frontpanel/displaylist.h"
#include "frontpanel/dorsel.h"
#include "fuzzsupport.h"
#include "platform/kernel/sync.h"
#include "testsupport/ports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The terminal server listens from OnAppInit on: a port of the run's own. Its threads are
    // gone before the leak check at exit looks at what they held.
    static const bool started = [] {
        const bool ok = testsupport::ChoosePortOffset(FPI_PORT) >= 0 && dorsel.OnAppInit();
        std::atexit([] {
            dorsel.OnAppExit();
            FUZZ_CHECK(WaitEndedThreadsGone(60000));
        });
        return ok;
    }();
    (void)started;
    FuzzedDataProvider in(data, size);
    dorsel.Flush();
    const int keys = in.ConsumeIntegralInRange(0, 16);
    for (int i = 0; i < keys; ++i) {
        static const EDisplayEvents kKeys[] = {DOWN, UP, RIGHT, KeyEvent(L'x'), EVENT_CARDCHANGE};
        dorsel.Write(kKeys[in.ConsumeIntegralInRange<size_t>(0, 4)]);
    }
    dorsel.Write(CANCEL);
    const CString text(fuzz::Text(in.ConsumeRemainingBytesAsString()));

    const EDisplayEvents result = dorsel.DisplayPage(text);
    FUZZ_CHECK(result == CANCEL);
    CString line1, line2;
    dorsel.GetDisplayText(line1, line2);
    FUZZ_CHECK(line1.GetLength() <= 20 && line2.GetLength() <= 20);

    TDisplayList list(L"Lines", text.GetString());
    int returns = 0;
    for (int i = 0; i < text.GetLength(); ++i) returns += text[i] == L'\r';
    const int last = text.ReverseFind(L'\r');
    bool restKept = false;
    for (int i = last + 1; i < text.GetLength(); ++i) restKept |= text[i] >= 32 && text[i] <= 126;
    FUZZ_CHECK(static_cast<int>(list.m_Entries.size()) == returns + (restKept ? 1 : 0));
    for (const CString& entry : list.m_Entries)
        for (int i = 0; i < entry.GetLength(); ++i) FUZZ_CHECK(entry[i] >= 32 && entry[i] <= 126);
    return 0;
}
