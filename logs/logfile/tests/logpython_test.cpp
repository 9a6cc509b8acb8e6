// An independent reader: python3 with python-lzo (liblzo2's LZO1X through another binding)
// parses a log file written by the engine, decodes every chunk and lists the entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "logtest.h"
#include "platform/files/root.h"
#include "platform/files/volume.h"

namespace {

// The script walks newest + 1 blocks from the oldest, wrapping modulo n. It skips blocks whose
// first byte is 0xFF or whose low seven bits are not 1, and appends following blocks until one has
// the top bit set. It strips trailing 0xFF fill, decompresses with LZO1X, and prints whether
// level-1 recompression gives the same image. Each entry prints as its time and payload hex, and a
// length of 0xFFFF ends the chunk.
const char* const kReader = R"PY(
import struct, sys, lzo
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'NORVOLOG' and data[75] == 1
bs, cs = struct.unpack_from('<HH', data, 78)
n = (len(data) - 128) // bs
oldest, newest = struct.unpack_from('<II', data, 92)
def block(i):
    p = 128 + ((oldest + i) % n) * bs
    return data[p:p + bs]
for b in range(newest + 1):
    blk = block(b)
    if blk[0] == 0xFF or blk[0] & 0x7F != 1:
        continue
    count = blk[1]
    image = blk[8:]
    i = b
    while not blk[0] & 0x80:
        i += 1
        blk = block(i)
        image += blk[1:] if blk[0] & 0x7F == 2 else blk[8:]
    image = image.rstrip(b'\xff')
    chunk = lzo.decompress(image, False, cs)
    same = lzo.compress(chunk, 1, False) == image
    print('chunk', count, 1 if same else 0)
    pos = 0
    while True:
        length = struct.unpack_from('<H', chunk, pos)[0]
        if length == 0xFFFF:
            break
        low, high = struct.unpack_from('<Hi', chunk, pos + 2)
        print('entry', high * 65536 + low, chunk[pos + 8:pos + length].hex())
        pos += length
)PY";

// Any failure, whether python3 is absent or the module is missing, gives a nonzero status, so the
// test skips rather than fails.
bool PythonLzoAvailable() { return std::system("/usr/bin/python3 -c 'import lzo' >/dev/null 2>&1") == 0; }

// Lowercase, two digits per byte with the high nibble first, matching Python's bytes.hex(), so
// lines compare as plain strings; byte 0xA3 gives "a3".
std::string Hex(const std::vector<BYTE>& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (BYTE b : v) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

TEST(LogIndependentReader, PythonLzoDecodesEveryChunk) {
    if (!PythonLzoAvailable()) GTEST_SKIP() << "python3-lzo is not installed";
    const wchar_t* const name = L"\\Flash Disk\\python.log";
    LOG log;
    ASSERT_TRUE(log.Create(name, L"", 64 * 1024, LOG_FLAG_WRAP));  // wraps: the oldest block is not 0
    std::vector<LogEntry> expected;
    constexpr int kCount = 2500;
    for (int k = 0; k < kCount; ++k) {
        ASSERT_TRUE(AppendStreamEntry(log, k));
        expected.push_back(StreamEntry(k));
    }
    // The wrapped ring grows in place (no room for a copy): its older part moves up.
    ASSERT_NE(log.GetState()->oldestBlock, 0);
    // The limits are cleared right after the resize, so the following appends run without them.
    TestSetVolumeLimits(L"Flash Disk", -1, 16 * 1024 + 4096, -1);
    ASSERT_TRUE(log.Resize(name, L"", 80 * 1024, LOG_FLAG_WRAP));
    TestClearVolumeLimits();
    for (int k = kCount; k < kCount + 200; ++k) {
        ASSERT_TRUE(AppendStreamEntry(log, k));
        expected.push_back(StreamEntry(k));
    }
    // A negative time and a numeric sensor entry too.
    ASSERT_TRUE(log.AppendSensor(-5000, L"Volt", L"V", 0, 12.75));
    LogEntry volt;
    volt.time = -5000;
    BYTE area[LOG_PAYLOAD_AREA];
    // The expected payload comes from the same builder, cut to the length it returns.
    volt.payload.assign(area, area + BuildSensorPayload(area, L"Volt", L"V", 0, 12.75));
    expected.push_back(volt);
    log.Close();

    const std::string script = StationRoot() + "/reader.py";
    std::ofstream(script) << kReader;
    // Both paths are single-quoted so the shell takes each as one argument.
    const std::string cmd = "/usr/bin/python3 '" + script + "' '" + HostPath(name) + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    ASSERT_EQ(pclose(p), 0) << out;

    std::istringstream in(out);
    std::string word;
    std::vector<std::string> entries;
    int chunks = 0, sameImages = 0, counted = 0;
    while (in >> word) {
        if (word == "chunk") {
            int count, same;
            in >> count >> same;
            ++chunks;
            counted += count;
            sameImages += same;
        } else if (word == "entry") {
            // Times can be negative: -5000 prints from high -1 and low 60536, since -65536 + 60536
            // = -5000.
            long long t;
            std::string hex;
            in >> t >> hex;
            entries.push_back(std::to_string(t) + " " + hex);
        }
    }
    ASSERT_GT(chunks, 10);
    EXPECT_EQ(sameImages, chunks);  // the images are LZO1X-1's own
    ASSERT_EQ(static_cast<int>(entries.size()), counted);
    ASSERT_LT(entries.size(), expected.size());
    // Wrapping dropped the oldest entries, so those read must be the tail of expected: 2701
    // expected and 1900 read compare from index 801.
    const size_t first = expected.size() - entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        const LogEntry& e = expected[first + i];
        ASSERT_EQ(entries[i], std::to_string(e.time) + " " + Hex(e.payload)) << i;
    }
}

}  // namespace
