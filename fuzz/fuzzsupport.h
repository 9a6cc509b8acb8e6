// Helpers shared by the fuzz targets: a check that stops the run with a message (a wrong
// answer is a finding as much as a crash), and the input's bytes as the station would meet them.
#pragma once
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/files/root.h"
#include "platform/kernel/vclock.h"
#include "platform/text/strings.h"

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz {

// Bytes as 8-bit text through the station's code page, as text arrives from files and lines;
// a zero byte ends it, as it ends the text a parser is handed.
inline std::wstring Text(const std::string& bytes) { return AnsiToWide(bytes.substr(0, bytes.find('\0'))); }

// The virtual clock, moved on for ever by a thread of its own: the code's pauses and waits pass
// without real time.
inline void RunVirtualClock() {
    VirtualClock::Select();
    std::thread([] {
        for (;;) {
            VirtualClock::Advance(1);
            std::this_thread::yield();
        }
    }).detach();
}

}  // namespace fuzz

namespace fuzz {

// Replaces a file of the station's state (<root>/.station/<name>) with the bytes, through a
// new file renamed over it, so that a reader that watches the file sees a new one every time.
inline bool ReplaceStateFile(const std::string& name, const std::string& bytes) {
    const std::string path = StationStateDir() + "/" + name;
    const std::string tmp = path + ".fuzz";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) return false;
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace fuzz
