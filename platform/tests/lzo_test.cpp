// LZO: round trips with padding, damaged images, threads and the counters.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/board/lzo.h"
#include "platform/files/module.h"

namespace {

// A linear congruential step per byte; each byte is the low 8 bits of the state shifted right by
// 16. The same seed always gives the same bytes, so every case and thread below is repeatable.
std::vector<BYTE> Noise(size_t n, uint32_t seed) {
    std::vector<BYTE> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<BYTE>(seed >> 16);
    }
    return v;
}

std::vector<BYTE> Compressed(const std::vector<BYTE>& in) {
    // The buffer is one byte longer than the worst case and filled with 0xCD, so a Compress that
    // writes past MaxCompressed changes the last byte and fails the check below.
    std::vector<BYTE> out(static_cast<size_t>(LZO::MaxCompressed(static_cast<int>(in.size()))) + 1, 0xCD);
    int len = -1;
    Lzo.Compress(in.data(), static_cast<int>(in.size()), out.data(), len);
    EXPECT_EQ(out.back(), 0xCD);  // never beyond the worst case
    out.resize(static_cast<size_t>(len));
    return out;
}

TEST(Lzo, RoundTripsWithPadding) {
    std::vector<BYTE> repetitive(2048);
    // The index i % 15 runs over the 15 visible characters of the literal, so its terminator is
    // never copied.
    for (size_t i = 0; i < repetitive.size(); ++i) repetitive[i] = static_cast<BYTE>("Stage,ft,12.5\r\n"[i % 15]);
    struct Case { const char* what; std::vector<BYTE> data; };
    const Case cases[] = {
        {"one byte", {0x42}},
        {"end mark only", {0xFF, 0xFF}},
        {"repetitive", repetitive},
        {"random", Noise(2048, 1)},
        {"random, odd size", Noise(1921, 2)},
        {"large random", Noise(60000, 3)},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> image = Compressed(c.data);
        ASSERT_GT(image.size(), 0u) << c.what;
        EXPECT_LE(static_cast<int>(image.size()), LZO::MaxCompressed(static_cast<int>(c.data.size()))) << c.what;
        // Trailing 0xFF bytes after the image must be ignored: decoding stops at the image's own
        // end and still reports the original length.
        for (size_t pad : {size_t(0), size_t(1), size_t(127), size_t(500)}) {
            std::vector<BYTE> padded = image;
            padded.insert(padded.end(), pad, 0xFF);
            // Sixteen spare bytes mean that a decoder that yields too many bytes shows up in len,
            // instead of being refused for lack of room.
            std::vector<BYTE> out(c.data.size() + 16, 0);
            int len = static_cast<int>(out.size());
            ASSERT_TRUE(Lzo.Decompress(padded.data(), static_cast<int>(padded.size()), out.data(), len)) << c.what << pad;
            ASSERT_EQ(len, static_cast<int>(c.data.size())) << c.what << pad;
            EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), out.begin())) << c.what << pad;
        }
    }
    // Nothing to compress gives an empty image.
    BYTE out[80];
    int len = -1;
    // A length of 0 must still overwrite len, which starts at -1; the same buffer serves as source
    // and destination because nothing is read.
    Lzo.Compress(out, 0, out, len);
    EXPECT_EQ(len, 0);
}

TEST(Lzo, DamagedImagesAreRefusedWithinTheirBuffers) {
    const std::vector<BYTE> data = Noise(2000, 7);
    const std::vector<BYTE> image = Compressed(data);
    std::vector<BYTE> text(2000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<BYTE>('a' + (i * 7) % 13);
    const std::vector<BYTE> textImage = Compressed(text);
    // len carries the room in and the decoded length out. A room of 0 still allocates one byte, so
    // out.data() points at memory while len says there is none. A refusal must leave len at 0.
    auto decode = [](const std::vector<BYTE>& in, int room) {
        // Heap buffer of exactly the room given, so that an overrun is caught.
        std::vector<BYTE> out(static_cast<size_t>(room > 0 ? room : 1));
        int len = room;
        const bool ok = Lzo.Decompress(in.data(), static_cast<int>(in.size()), out.data(), len);
        if (!ok) {
            EXPECT_EQ(len, 0);
        }
        return ok;
    };
    EXPECT_TRUE(decode(image, 2000));
    // The image holds 2000 bytes, so 1999 bytes of room must be refused.
    EXPECT_FALSE(decode(image, 1999));  // room for less than the image holds
    EXPECT_FALSE(decode(std::vector<BYTE>(image.begin(), image.begin() + static_cast<long>(image.size() / 2)), 2048));
    EXPECT_FALSE(decode(std::vector<BYTE>(textImage.begin(), textImage.end() - 3), 2048));
    EXPECT_FALSE(decode(std::vector<BYTE>(300, 0xFF), 2048));
    EXPECT_FALSE(decode({}, 2048));
    EXPECT_FALSE(decode(image, 0));
    // Flipped bytes and garbage never write beyond the buffer (the sanitizer build checks);
    // most are refused.
    int refused = 0;
    for (int i = 0; i < 400; ++i) {
        std::vector<BYTE> bad = (i % 2) ? textImage : image;
        // The byte at i*37 modulo the size is XORed with 1 + i % 255, a value from 1 to 255 that
        // is never 0, so every round changes one byte. For example, i = 3 XORs 4 into byte 111.
        bad[static_cast<size_t>(i * 37) % bad.size()] ^= static_cast<BYTE>(1 + i % 255);
        if (!decode(bad, 2048)) ++refused;
        if (!decode(Noise(static_cast<size_t>(50 + i), static_cast<uint32_t>(i)), 2048)) ++refused;
    }
    // Each round decodes two inputs, 800 in all, so more than 400 refusals means more than half.
    EXPECT_GT(refused, 400);
}

TEST(Lzo, ThreadsMakeTheSameImagesAndTheCountersAddUp) {
    std::vector<std::vector<BYTE>> inputs;
    for (uint32_t i = 0; i < 8; ++i) {
        std::vector<BYTE> v = Noise(1900, i);
        for (size_t j = 0; j < v.size(); j += 3) v[j] = 'x';  // partly compressible
        inputs.push_back(v);
    }
    std::vector<std::vector<BYTE>> expected;
    for (const auto& in : inputs) expected.push_back(Compressed(in));

    // The counters are read before the threads start, and only the differences are checked, so
    // calls from earlier tests do not count. DWORD subtraction still gives the difference if a
    // counter wraps.
    const DWORD calls = Lzo.CompressCount(), in = Lzo.CompressedIn(), out = Lzo.CompressedOut();
    const DWORD dcalls = Lzo.DecompressCount(), din = Lzo.DecompressedIn(), dout = Lzo.DecompressedOut();
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (size_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own buffers; inputs and expected are only read, and
            // mismatches[t] is written only by thread t.
            std::vector<BYTE> buf(static_cast<size_t>(LZO::MaxCompressed(1900)));
            std::vector<BYTE> back(1900);
            for (int r = 0; r < kRounds; ++r) {
                int len = 0;
                Lzo.Compress(inputs[t].data(), 1900, buf.data(), len);
                // The image must match the one made on a single thread, so compressing must not
                // depend on other threads running at the same time.
                if (std::vector<BYTE>(buf.begin(), buf.begin() + len) != expected[t]) ++mismatches[t];
                int dlen = 1900;
                if (!Lzo.Decompress(buf.data(), len, back.data(), dlen) || back != inputs[t]) ++mismatches[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);

    DWORD imageBytes = 0;
    for (const auto& e : expected) imageBytes += static_cast<DWORD>(e.size());
    EXPECT_EQ(Lzo.CompressCount() - calls, 8u * kRounds);
    EXPECT_EQ(Lzo.CompressedIn() - in, 8u * kRounds * 1900);
    // Each thread compresses its input kRounds times, so the output grows by kRounds times the sum
    // of the eight image sizes.
    EXPECT_EQ(Lzo.CompressedOut() - out, kRounds * imageBytes);
    EXPECT_EQ(Lzo.DecompressCount() - dcalls, 8u * kRounds);
    // Decompressing reads exactly the bytes each Compress produced, so its input count matches the
    // compressed output.
    EXPECT_EQ(Lzo.DecompressedIn() - din, kRounds * imageBytes);
    EXPECT_EQ(Lzo.DecompressedOut() - dout, 8u * kRounds * 1900);
}

}  // namespace

TEST(Lzo, ThePathAndVersionOfItsModule) {
    // The LZO library is part of Platform.
    EXPECT_STREQ(L"\\Windows\\libPlatform.so", GetLZOPath());
    // Only the first three version numbers are compared; v[3] is ignored.
    WORD v[4] = {};
    ASSERT_TRUE(GetModuleVersionNumbers(GetModuleHandle(L"Platform"), v));
    EXPECT_EQ(std::to_wstring(v[0]) + L"." + std::to_wstring(v[1]) + L"." + std::to_wstring(v[2]),
              std::wstring(GetLZOVersion()));
}
