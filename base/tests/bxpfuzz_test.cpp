// Deterministic random-input runs over field and packet parsing, every read checked against the
// plain model of the field walk (bxpmodel.h).
#include "base/values/bxpdata.h"
#include "base/values/bxppacket.h"
#include "base/tests/bxpmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bxpmodel::Buffer;
using bxpmodel::Bytes;
using bxpmodel::kSlack;
using bxpmodel::Model;

// Bytes drawn mostly from the values that mean something to the parsers.
unsigned char Byte(std::mt19937& rng) {
    // Inputs are drawn from this fixed list two times in three, so the parsers meet these byte
    // values far more often than uniform draws would give them.
    static const unsigned char kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x10, 0x2F, 0x5F, 0x3A, 0x51, 0xFF, 0x80, '1', 'A'};
    // One draw in three is any byte value at all, so that lengths and opcodes outside the list
    // also occur.
    if (rng() % 3 == 0) return static_cast<unsigned char>(rng());
    return kInteresting[rng() % sizeof(kInteresting)];
}

Bytes RandomBytes(std::mt19937& rng, size_t maxLen) {
    // The length is uniform over 0 to maxLen inclusive, so empty inputs occur too.
    Bytes b(rng() % (maxLen + 1));
    for (auto& c : b) c = Byte(rng);
    return b;
}

// Each iteration runs up to 200 random operations over one input of up to 48 bytes. After every
// operation the reader and Model must agree on success and on the values. The model's pos and end
// then predict the string reads and look-ahead in the later cases.
TEST(BXPFuzz, FieldReadsMatchTheModel) {
    // The fixed seed makes the runs repeat exactly, so a failing iteration number printed by the
    // asserts can be replayed.
    std::mt19937 rng(20240611);
    for (int iter = 0; iter < 100000; ++iter) {
        const Bytes input = RandomBytes(rng, 48);
        TBXPData data;
        // Buffer fills the spare room behind the input with kSlack, so a read beyond the input
        // yields marker bytes and a mismatch against the model.
        data.Set(Buffer(input));
        Model model{input};
        for (int step = 0; step < 200; ++step) {
            // Kind 0 reads the next field header and kinds 1 to 8 are typed reads or look-ahead.
            // The first step is always a header read, because typed reads fail before any field is
            // open.
            const unsigned kind = rng() % 9;
            if (kind == 0 || step == 0) {
                TProtoOpcode op;
                int len, mop, mlen;
                const bool ok = data.Read(op, len);
                ASSERT_EQ(ok, model.Next(mop, mlen)) << iter;
                ASSERT_EQ(static_cast<int>(op), mop);
                ASSERT_EQ(len, mlen);
                // Model::Next fails when fewer than 3 bytes follow the current field end, and
                // every later read would fail too, so the input is finished.
                if (!ok) break;
                continue;
            }
            Bytes want;
            switch (kind) {
                case 1: {
                    unsigned char c;
                    const bool ok = data.Read(c);
                    // Take moves model.pos only on success, in step with the reader's rule that a
                    // failed read moves nothing.
                    ASSERT_EQ(ok, model.Take(1, want));
                    if (ok) {
                        ASSERT_EQ(c, want[0]);
                    }
                    break;
                }
                case 2: {
                    unsigned short s;
                    const bool ok = data.Read(s);
                    ASSERT_EQ(ok, model.Take(2, want));
                    if (ok) {
                        // Little-endian: want {0x34, 0x12} gives 0x1234.
                        ASSERT_EQ(s, want[0] | (want[1] << 8));
                    }
                    break;
                }
                case 3: {
                    DWORD u;
                    const bool ok = data.Read(u);
                    ASSERT_EQ(ok, model.Take(4, want));
                    if (ok) {
                        // The top byte is widened to DWORD before the shift by 24, since an
                        // unsigned char promoted to int and shifted that far would overflow int
                        // for values from 0x80 up.
                        ASSERT_EQ(u, want[0] | (want[1] << 8) | (want[2] << 16) | (DWORD(want[3]) << 24));
                    }
                    break;
                }
                case 4: {
                    double d;
                    const bool ok = data.Read(d);
                    // A double takes 4 bytes in the field. Only the byte count is checked here,
                    // not the value.
                    ASSERT_EQ(ok, model.Take(4, want));
                    break;
                }
                case 5: {
                    char s[6];
                    // The target starts filled with the marker, so bytes the reader did not write
                    // cannot pass as a matching string.
                    std::memset(s, kSlack, sizeof s);
                    const int from = model.pos;
                    const bool ok = data.Read(s);
                    // The string and its zero within the field, and within the 6 bytes.
                    int zero = -1;
                    for (int i = from; i < model.end && i >= 0; ++i)
                        if (input[i] == 0) { zero = i; break; }
                    // The string must start inside the field, and its zero must too. String and
                    // zero must fit in 6 bytes: from 3 with the zero at 5 needs 3 bytes and
                    // passes, while 6 characters plus the zero need 7 and fail.
                    const bool fits = from < model.end && zero >= 0 && zero - from + 1 <= 6;
                    ASSERT_EQ(ok, fits) << iter;
                    if (ok) {
                        ASSERT_EQ(std::string(s), std::string(input.begin() + from, input.begin() + zero));
                        // On success the reader stands just past the zero, so the model moves
                        // there as well.
                        model.pos = zero + 1;
                    }
                    break;
                }
                case 6: {
                    CString s;
                    const int from = model.pos;
                    const bool ok = data.Read(s);
                    int zero = -1;
                    // A CString read searches up to the end of the whole input, not the field end,
                    // and has no size limit. This matches the header-less CString read in the data
                    // tests.
                    for (int i = from; i < static_cast<int>(input.size()) && i >= 0; ++i)
                        if (input[i] == 0) { zero = i; break; }
                    ASSERT_EQ(ok, zero >= 0) << iter;
                    if (ok) {
                        // Only the length is compared, one character per byte. The characters
                        // themselves go through the 8-bit conversion and need not equal the input
                        // bytes.
                        ASSERT_EQ(s.GetLength(), zero - from);
                        model.pos = zero + 1;
                    }
                    break;
                }
                case 7: {
                    unsigned char raw[8];
                    // n runs from 0 to 8, within raw. A read of 0 bytes succeeds whenever the
                    // model's pos has not passed end.
                    const int n = static_cast<int>(rng() % 9);
                    const bool ok = data.Read(raw, n);
                    ASSERT_EQ(ok, model.Take(n, want));
                    if (ok) {
                        ASSERT_EQ(Bytes(raw, raw + n), want);
                    }
                    break;
                }
                case 8: {
                    // Looking ahead moves nothing and never reads past the data.
                    const TProtoOpcode next = data.GetNextOpcode();
                    const int nextLen = data.GetNextLen();
                    const int size = static_cast<int>(input.size());
                    // The next opcode is the byte at the current field end, or 16 (EOT) when the
                    // input ends there.
                    ASSERT_EQ(static_cast<int>(next), model.end < size ? input[model.end] : 16);
                    // The next length is the stated length clamped to the bytes after its header,
                    // or 0 when no whole header remains. A stated 255 with 2 bytes behind the
                    // header gives 2.
                    ASSERT_EQ(nextLen, size - model.end >= 3
                                           ? std::min(input[model.end + 1] | (input[model.end + 2] << 8), size - model.end - 3)
                                           : 0);
                    (void)data.GetFirstOpcode();
                    (void)data.GetFirstLen();
                    break;
                }
            }
        }
    }
}

// A message built from random values reads back value for value.
TEST(BXPFuzz, WrittenMessagesReadBack) {
    // Each iteration writes 1 to 4 fields with up to 4 values each. It records the kind and value
    // of each write in order, with -1 after each field, then reads a copy back in the same order.
    std::mt19937 rng(77);
    for (int iter = 0; iter < 20000; ++iter) {
        TBXPData w;
        std::vector<std::pair<int, uint32_t>> values;  // kind, value
        std::vector<std::string> texts;
        const int fields = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < fields; ++f) {
            // Opcodes cover the full 0 to 255 range, including 16 and those of 128 and up.
            w.Write(static_cast<TProtoOpcode>(rng() % 256));
            const int count = static_cast<int>(rng() % 5);
            for (int k = 0; k < count; ++k) {
                const int kind = static_cast<int>(rng() % 4);
                const uint32_t v = rng();
                values.push_back({kind, v});
                if (kind == 0) w.Write(static_cast<unsigned char>(v));
                if (kind == 1) w.Write(static_cast<unsigned short>(v));
                if (kind == 2) w.Write(static_cast<DWORD>(v));
                if (kind == 3) {
                    // Strings are 0 to 11 characters of codes 1 to 255. None holds a zero that
                    // would end it early, and each fits s[16] with its terminator.
                    std::string s(v % 12, 'a');
                    for (auto& c : s) c = static_cast<char>(1 + rng() % 255);
                    texts.push_back(s);
                    w.Write(s.c_str());
                }
            }
            // This marker makes the read loop open the next field with a header read.
            values.push_back({-1, 0});  // end of field
        }
        TBXPData r;
        // The reader works on a byte copy in a marker-padded Buffer, so reads past the written
        // bytes would meet slack, not further message data.
        r.Set(Buffer(Bytes(reinterpret_cast<const unsigned char*>(w.Get()()),
                           reinterpret_cast<const unsigned char*>(w.Get()()) + w.Get().GetLength())));
        size_t t = 0;
        TProtoOpcode op;
        int len;
        ASSERT_TRUE(r.Read(op, len));
        for (size_t i = 0; i < values.size(); ++i) {
            const auto [kind, v] = values[i];
            if (kind == -1) {
                // No header read follows the last field. The final header read below must then
                // fail, since no bytes remain.
                if (i + 1 < values.size()) {
                    ASSERT_TRUE(r.Read(op, len));
                }
                continue;
            }
            if (kind == 0) {
                unsigned char c;
                ASSERT_TRUE(r.Read(c));
                ASSERT_EQ(c, static_cast<unsigned char>(v));
            } else if (kind == 1) {
                unsigned short s;
                ASSERT_TRUE(r.Read(s));
                ASSERT_EQ(s, static_cast<unsigned short>(v));
            } else if (kind == 2) {
                DWORD u;
                ASSERT_TRUE(r.Read(u));
                ASSERT_EQ(u, v);
            } else {
                char s[16];
                ASSERT_TRUE(r.Read(s));
                ASSERT_EQ(std::string(s), texts[t++]);
            }
        }
        ASSERT_FALSE(r.Read(op, len));
    }
}

// The CRC covers everything from index 2 up to the last two bytes, and is stored there low byte
// first. Frames under 4 bytes are left as they are.
void FixCrc(Bytes& f) {
    if (f.size() < 4) return;
    const unsigned short crc = DoCRC16(f.data() + 2, static_cast<int>(f.size()) - 4);
    f[f.size() - 2] = static_cast<unsigned char>(crc);
    f[f.size() - 1] = static_cast<unsigned char>(crc >> 8);
}

// Half the frames are random bytes with a correct CRC. The other half are built frames with a few
// bytes replaced, some truncated and some with the CRC set right again. Read must succeed exactly
// when IsValid does, and what it returns must lie within the frame.
TEST(BXPFuzz, PacketParsingStaysInTheFrame) {
    std::mt19937 rng(4242);
    for (int iter = 0; iter < 100000; ++iter) {
        Bytes frame;
        if (iter % 2) {
            // A frame of random bytes whose CRC is right, so parsing goes all the way.
            frame = RandomBytes(rng, 40);
            FixCrc(frame);
        } else {
            // A well-formed frame with a few bytes changed and its CRC made right again.
            TBXPData data;
            const Bytes body = RandomBytes(rng, 30);
            data.Write(body.data(), static_cast<int>(body.size()));
            TBXPPacket p;
            // The destination holds '_' and ':' so that the repeat helpers below have a unit, port
            // and path to parse.
            p.Write(L"DEST_1:X", L"SRC", rng(), data);
            const TData raw = p.Get();
            frame.assign(reinterpret_cast<const unsigned char*>(raw()),
                         reinterpret_cast<const unsigned char*>(raw()) + raw.GetLength());
            const int changes = static_cast<int>(rng() % 4);
            for (int c = 0; c < changes; ++c) frame[rng() % frame.size()] = Byte(rng);
            // One frame in four is cut to a random length, possibly empty.
            if (rng() % 4 == 0) frame.resize(rng() % (frame.size() + 1));
            // Fixing the CRC after the damage lets the changed bytes reach the parsing past the
            // CRC check.
            if (rng() % 2) FixCrc(frame);
        }
        const TData raw = Buffer(frame);
        TBXPPacket p;
        p.Set(raw);
        CString dest, src;
        unsigned int seq = 0;
        TBXPData data;
        const bool ok = p.Read(dest, src, seq, data);
        ASSERT_EQ(ok, TBXPPacket::IsValid(raw));
        if (!ok) continue;
        ASSERT_GE(frame.size(), static_cast<size_t>(TBXPPacket::MinFrameSize));
        // Only 24 bits of the sequence travel.
        ASSERT_LE(seq, 0xFFFFFFu);
        // Names and data come out of the frame's body, never from behind it.
        const std::string d = dest.ToAnsi(), s = src.ToAnsi();
        // Subtracting 4 removes the two leading bytes and the two CRC bytes. The names and the
        // data must fit in what is left.
        ASSERT_LE(d.size() + s.size() + static_cast<size_t>(data.Get().GetLength()), frame.size() - 4);
        // The destination's bytes begin right after the two leading bytes.
        ASSERT_EQ(0, std::memcmp(d.data(), frame.data() + 2, d.size()));
        (void)TBXPPacket::IsMine(raw, L"DEST");
        (void)TBXPPacket::RepeatMessage(dest, L"DEST");
        (void)TBXPPacket::GetRepeatFromPath(dest, src, L"1:");
        (void)TBXPPacket::GetRepeatToPath(src);
        // The port keeps at most two digits; in the addressing test 123 gives 23.
        const int port = TBXPPacket::GetRepeatToPort(dest);
        ASSERT_TRUE(port >= 0 && port <= 99);
    }
}

// Well-formed frames of random names, flag sequences and data read back exactly.
TEST(BXPFuzz, PacketsRoundTrip) {
    std::mt19937 rng(99);
    for (int iter = 0; iter < 20000; ++iter) {
        auto name = [&rng] {
            std::wstring n(rng() % 10, L'A');
            for (auto& c : n) {
                // Printable characters of the code page; a name holds no '/'.
                c = static_cast<wchar_t>(0x20 + rng() % 0xE0);
                if (c == L'/' || (c >= 0x7F && c < 0xA0)) c = L'_';
            }
            return CString(n);
        };
        const CString dest = name(), src = name();
        const Bytes body = RandomBytes(rng, 60);
        // The full 32-bit value is written; only its low 24 bits come back, as checked below.
        const unsigned int seq = rng();
        TBXPData data;
        data.Write(body.data(), static_cast<int>(body.size()));
        TBXPPacket p;
        ASSERT_TRUE(p.Write(dest, src, seq, data));
        TBXPPacket q;
        // The frame is read from a marker-padded copy, so any read past its end shows as wrong
        // names or data.
        q.Set(Buffer(Bytes(reinterpret_cast<const unsigned char*>(p.Get()()),
                           reinterpret_cast<const unsigned char*>(p.Get()()) + p.Get().GetLength())));
        CString d, s;
        unsigned int got;
        TBXPData back;
        ASSERT_TRUE(q.Read(d, s, got, back));
        ASSERT_EQ(d, dest);
        ASSERT_EQ(s, src);
        ASSERT_EQ(got, seq & 0xFFFFFF);
        const TData b = back.Get();
        ASSERT_EQ(Bytes(reinterpret_cast<const unsigned char*>(b()), reinterpret_cast<const unsigned char*>(b()) + b.GetLength()), body);
    }
}

}  // namespace
