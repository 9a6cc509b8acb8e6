// BXP fields: a message from a peer read back with every typed read, in an order the input
// chooses, checked against a plain walk of the bytes; the inspecting calls; and the message
// encapsulated in a field 81 and read out again. Then typed writes chosen by the input, read back.
// fuzz-links: Utils
#include <cstring>
#include <vector>

#include "base/values/bxpdata.h"
#include "base/tests/bxpmodel.h"
#include "fuzzsupport.h"

namespace {

using bxpmodel::Buffer;
using bxpmodel::Bytes;
using bxpmodel::Model;

// What the data pointer and length of a field may cover: the buffer's bytes, nothing beyond.
void CheckWithin(const TData& buf, const char* p, int len) {
    FUZZ_CHECK(len >= 0);
    // A zero length still requires the pointer to lie inside the buffer or exactly at its end,
    // which is how case 10 checks GetCharPtr.
    FUZZ_CHECK(p >= buf() && p + len <= buf() + buf.GetLength());
}

// Runs up to steps operations chosen by the input, each against the same TBXPData and against
// Model, which tracks the read position (pos) and the current field's end (end); the loop stops
// early once the provider has no bytes left.
void ReadMessage(const Bytes& message, FuzzedDataProvider& in, int steps) {
    const TData buf = Buffer(message);
    TBXPData data;
    data.Set(buf);
    Model model{message};
    // Set by the first header read and cleared by a rewind; case 7 expects ReadString to fail
    // while it is false.
    bool started = false;
    for (int step = 0; step < steps && in.remaining_bytes() > 0; ++step) {
        Bytes want;
        // Values 0 to 11 pick a read or an inspecting call; 12 falls to the default and rewinds.
        switch (in.ConsumeIntegralInRange<int>(0, 12)) {
            case 0: {
                TProtoOpcode op;
                int len, mop, mlen;
                const bool ok = data.Read(op, len);
                FUZZ_CHECK(ok == model.Next(mop, mlen));
                FUZZ_CHECK(static_cast<int>(op) == mop);
                FUZZ_CHECK(len == mlen);  // the stated length; reads stop at the buffer's end
                started = true;
                break;
            }
            case 1: {
                unsigned char v = 0;
                const bool ok = data.Read(v);
                FUZZ_CHECK(ok == model.Take(1, want));
                if (ok) FUZZ_CHECK(v == want[0]);
                break;
            }
            case 2: {
                unsigned short v = 0;
                const bool ok = data.Read(v);
                FUZZ_CHECK(ok == model.Take(2, want));
                // Little-endian: the bytes 0x34 0x12 must give 0x1234.
                if (ok) FUZZ_CHECK(v == (want[0] | (want[1] << 8)));
                break;
            }
            case 3: {
                DWORD v = 0;
                const bool ok = data.Read(v);
                FUZZ_CHECK(ok == model.Take(4, want));
                if (ok) FUZZ_CHECK(v == (DWORD(want[0]) | DWORD(want[1]) << 8 | DWORD(want[2]) << 16 | DWORD(want[3]) << 24));
                break;
            }
            case 4: {
                int v = 0;
                const bool ok = data.Read(v);
                FUZZ_CHECK(ok == model.Take(4, want));
                // Only the four bytes consumed are compared; the value itself is not checked.
                break;
            }
            case 5: {
                double v = 0;
                const bool ok = data.Read(v);
                // In the model a double takes four bytes of the field, the same as the 32-bit
                // reads.
                FUZZ_CHECK(ok == model.Take(4, want));
                break;
            }
            case 6: {
                // The range includes -1 to try a negative count; out always has at least one byte,
                // so its data pointer is usable even when n is 0 or less.
                const int n = in.ConsumeIntegralInRange<int>(-1, 300);
                std::vector<unsigned char> out(static_cast<size_t>(std::max(n, 0)) + 1);
                const bool ok = data.Read(out.data(), n);
                FUZZ_CHECK(ok == model.Take(n, want));
                if (ok && n > 0) FUZZ_CHECK(std::memcmp(out.data(), want.data(), size_t(n)) == 0);
                break;
            }
            case 7: {
                // A string into a target of the input's size.
                const int size = in.ConsumeIntegralInRange<int>(1, 64);
                std::vector<char> out(static_cast<size_t>(size));
                const int at = model.pos;
                const bool ok = data.ReadString(out.data(), size);
                int n = -1;
                // The terminator is searched only up to the current field's end; n counts it, so a
                // zero three bytes after at gives n = 4, and a target size of 3 must then fail.
                for (int i = at; i < model.end; ++i)
                    if (message[size_t(i)] == 0) {
                        n = i - at + 1;
                        break;
                    }
                FUZZ_CHECK(ok == (started && at < model.end && n > 0 && n <= size));
                if (ok) {
                    FUZZ_CHECK(std::memcmp(out.data(), message.data() + at, size_t(n)) == 0);
                    // A successful string read moves past the string and its terminator.
                    model.pos += n;
                }
                break;
            }
            case 8: {
                // The CString read is bounded by the buffer, not by the field.
                CString s;
                const int at = model.pos;
                const bool ok = data.Read(s);
                int n = -1;
                // Unlike case 7, the search runs to the end of the message, and n excludes the
                // terminator.
                for (size_t i = size_t(at); i < message.size(); ++i)
                    if (message[i] == 0) {
                        n = int(i) - at;
                        break;
                    }
                // With no zero byte anywhere after pos the read must fail.
                FUZZ_CHECK(ok == (n >= 0));
                if (ok) {
                    FUZZ_CHECK(s.GetLength() == n);
                    // The position moves past the terminator, hence n + 1.
                    model.pos += n + 1;
                }
                break;
            }
            case 9: {
                // The peek walk: opcode, length and data of the next and the first field.
                const TProtoOpcode next = data.GetNextOpcode();
                const int nextLen = data.GetNextLen();
                const char* nextData = data.GetNextData();
                // Only when three header bytes of a next field start at model.end are its opcode
                // and data checked; otherwise its length must be 0.
                if (model.end + 3 <= int(message.size())) {
                    FUZZ_CHECK(static_cast<int>(next) == message[size_t(model.end)]);
                    CheckWithin(buf, nextData, nextLen);
                } else {
                    FUZZ_CHECK(nextLen == 0);
                }
                const int firstLen = data.GetFirstLen();
                if (message.size() >= 3) CheckWithin(buf, data.GetFirstData(), firstLen);
                else FUZZ_CHECK(firstLen == 0);
                // The first opcode is the message's first byte, or 16 when the message is empty.
                FUZZ_CHECK(static_cast<int>(data.GetFirstOpcode()) == (message.empty() ? 16 : message[0]));
                break;
            }
            case 10: {
                // Whatever it is asked for, the pointer stays within the buffer.
                const int n = in.ConsumeIntegralInRange<int>(-4, 70000);
                const char* p = data.GetCharPtr(n);
                CheckWithin(buf, p, 0);
                // The model follows the returned pointer plus any positive count, clamped to the
                // message's size, so later reads are checked from where GetCharPtr is taken to
                // leave the position.
                model.pos = static_cast<int>(p - buf()) + (n > 0 ? n : 0);
                if (model.pos > int(message.size())) model.pos = int(message.size());
                break;
            }
            case 11: {
                // The header is read from a copy only and the model is not advanced, so later
                // steps confirm that the original's position did not move with the copy.
                TBXPData copy(data);
                TProtoOpcode op;
                int len;
                copy.Read(op, len);
                break;
            }
            default:
                data.Rewind();
                // After Rewind no field is current, so both the position and the field end return
                // to 0.
                model.pos = model.end = 0;
                started = false;
                break;
        }
    }
}

// The message wrapped in one field 81 both ways, and read out again.
void Encapsulate(const Bytes& message) {
    // The message plus the field's three header bytes must fit within 0xFFFF.
    if (message.size() > 0xFFFF - 3) return;
    TBXPData inner;
    inner.Write(message.data(), static_cast<int>(message.size()));
    TBXPData wrapped;
    // Two routes to the same result: writing a whole TBXPData into another, and raw bytes between
    // StartEncapsulate and StopEncapsulate.
    wrapped.Write(inner);
    TBXPData built;
    built.StartEncapsulate();
    built.Write(message.data(), static_cast<int>(message.size()));
    built.StopEncapsulate();
    for (TBXPData* d : {&wrapped, &built}) {
        TProtoOpcode op;
        int len;
        FUZZ_CHECK(d->Read(op, len));
        FUZZ_CHECK(op == TProtoOpcode::Data && len == static_cast<int>(message.size()));
        // One spare byte keeps the buffer non-empty for an empty message.
        Bytes out(message.size() + 1);
        FUZZ_CHECK(d->Read(out.data(), len));
        FUZZ_CHECK(message.empty() || std::memcmp(out.data(), message.data(), message.size()) == 0);
        // Exactly one field: nothing may follow the wrapped message.
        FUZZ_CHECK(!d->Read(op, len));
    }
}

// Typed writes the input chooses, then read back in the same order.
void WriteAndReadBack(FuzzedDataProvider& in) {
    struct Item {
        int kind;
        uint64_t value;
        std::string text;
    };
    std::vector<Item> items;
    TBXPData data;
    // The opcode byte taken from the input opens the field whose header back.Read consumes before
    // the items are read.
    data.Write(static_cast<TProtoOpcode>(in.ConsumeIntegral<unsigned char>()));
    while (in.remaining_bytes() > 0 && items.size() < 64) {
        Item it{in.ConsumeIntegralInRange<int>(0, 5), 0, {}};
        switch (it.kind) {
            case 0: it.value = in.ConsumeIntegral<unsigned char>(); data.Write(static_cast<unsigned char>(it.value)); break;
            case 1: it.value = in.ConsumeIntegral<unsigned short>(); data.Write(static_cast<unsigned short>(it.value)); break;
            case 2: it.value = in.ConsumeIntegral<DWORD>(); data.Write(static_cast<DWORD>(it.value)); break;
            // The int is kept as its 32-bit pattern and compared the same way, so negative values
            // round-trip.
            case 3: it.value = static_cast<uint32_t>(in.ConsumeIntegral<int>()); data.Write(static_cast<int>(it.value)); break;
            case 4: {
                it.text = in.ConsumeRandomLengthString(40);
                // Write of a C string stops at the first NUL, so the expected text is cut there
                // too.
                it.text = it.text.substr(0, it.text.find('\0'));
                data.Write(it.text.c_str());
                break;
            }
            default: {
                const double v = in.ConsumeFloatingPoint<double>();
                // Only the ShortR form of the double is expected to survive, and the read-back
                // value is compared through ShortR as well.
                it.value = TBXPData::ShortR(v);
                data.Write(v);
                break;
            }
        }
        items.push_back(it);
    }
    TBXPData back;
    // A fresh reader over the written bytes, starting at the header.
    back.Set(data.Get());
    TProtoOpcode op;
    int len;
    FUZZ_CHECK(back.Read(op, len));
    for (const Item& it : items) {
        switch (it.kind) {
            case 0: { unsigned char v; FUZZ_CHECK(back.Read(v) && v == it.value); break; }
            case 1: { unsigned short v; FUZZ_CHECK(back.Read(v) && v == it.value); break; }
            case 2: { DWORD v; FUZZ_CHECK(back.Read(v) && v == it.value); break; }
            case 3: { int v; FUZZ_CHECK(back.Read(v) && static_cast<uint32_t>(v) == it.value); break; }
            case 4: {
                std::vector<char> s(it.text.size() + 1);
                // The target is exactly the text plus its terminator, so a string that came back
                // longer would fail here.
                FUZZ_CHECK(back.ReadString(s.data(), static_cast<int>(s.size())));
                FUZZ_CHECK(it.text == s.data());
                break;
            }
            default: { double v; FUZZ_CHECK(back.Read(v) && TBXPData::ShortR(v) == it.value); break; }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The message takes between 0 and all of the input's bytes; the three calls then share the
    // provider in this order, so WriteAndReadBack gets only what ReadMessage left.
    const Bytes message = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<size_t>(0, size));
    const int steps = in.ConsumeIntegralInRange<int>(0, 64);
    Encapsulate(message);
    ReadMessage(message, in, steps);
    WriteAndReadBack(in);
    return 0;
}
