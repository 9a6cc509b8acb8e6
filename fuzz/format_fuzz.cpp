// The formatter and the scanner with formats from outside (setups, Basic programs, commands):
// any format with any arguments prints something and stays within its buffers; any format
// scans any text into targets of every kind without writing past them.
// fuzz-links: Platform
#include <memory>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "platform/text/format.h"

namespace {

// Argument and target counts are drawn from 0 to kArgs, so the arrays of kArgs + 1 always keep at
// least one slot past the used ones at its default.
constexpr size_t kArgs = 6;

// Builds up to kArgs arguments of kinds chosen by the input, then formats them with the bytes left
// over; the result is discarded, so only a crash or a sanitizer report counts as a finding.
void Format(FuzzedDataProvider& in, bool wide) {
    std::vector<std::wstring> wtexts;
    std::vector<std::string> ntexts;
    // The arguments keep c_str() pointers into these strings, and at most kArgs are pushed, so
    // reserving kArgs keeps the vectors from reallocating and moving strings those pointers refer
    // to.
    wtexts.reserve(kArgs);
    ntexts.reserve(kArgs);
    zfmt::Arg args[kArgs + 1];
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, kArgs);
    for (size_t i = 0; i < count; ++i) {
        zfmt::Arg& a = args[i];
        // Nine kinds, 0 to 8; the default branch is kind 8, a char.
        switch (in.ConsumeIntegralInRange<int>(0, 8)) {
            case 0: a = zfmt::MakeArg(in.ConsumeIntegral<int>()); break;
            case 1: a = zfmt::MakeArg(in.ConsumeIntegral<int64_t>()); break;
            case 2: a = zfmt::MakeArg(in.ConsumeIntegral<unsigned short>()); break;
            case 3: a = zfmt::MakeArg(in.ConsumeIntegral<DWORD>()); break;
            case 4: a = zfmt::MakeArg(in.ConsumeFloatingPoint<double>()); break;
            case 5:
                wtexts.push_back(fuzz::Text(in.ConsumeRandomLengthString(16)));
                // Half the time the argument is a null wide string pointer instead of the text, so
                // the formatter meets null string arguments too.
                a = zfmt::MakeArg(in.ConsumeBool() ? wtexts.back().c_str() : static_cast<const wchar_t*>(nullptr));
                break;
            case 6:
                ntexts.push_back(in.ConsumeRandomLengthString(16));
                a = zfmt::MakeArg(in.ConsumeBool() ? ntexts.back().c_str() : static_cast<const char*>(nullptr));
                break;
            case 7: a = zfmt::MakeArg(static_cast<wchar_t>(in.ConsumeIntegral<unsigned short>())); break;
            default: a = zfmt::MakeArg(in.ConsumeIntegral<char>()); break;
        }
    }
    // The format is taken last, from every byte the argument choices left.
    const std::string fmt = in.ConsumeRemainingBytesAsString();
    if (wide) {
        // Text stops at the first zero byte, as the narrow format's c_str() does.
        const std::wstring wfmt = fuzz::Text(fmt);
        (void)zfmt::FormatW(wfmt.c_str(), args, count);
    } else {
        (void)zfmt::FormatA(fmt.c_str(), args, count);
    }
}

// Targets of every kind; the text buffers are sized by the input and allocated exactly, so that
// a write past one is seen.
template <class C>
void Scan(FuzzedDataProvider& in) {
    int i32 = 0;
    short i16 = 0;
    int64_t i64 = 0;
    unsigned u32 = 0;
    unsigned char u8 = 0;
    double d = 0;
    float f = 0;
    CString cs;
    std::wstring ws;
    std::string ns;
    wchar_t wc = 0;
    char nc = 0;
    // The buffers are owned here and sized exactly to cap, 1 to 8 characters, so a write past one
    // lands outside its allocation where a sanitizer sees it.
    std::vector<std::unique_ptr<wchar_t[]>> wbufs;
    std::vector<std::unique_ptr<char[]>> nbufs;
    zfmt::Out outs[kArgs + 1];
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, kArgs);
    for (size_t k = 0; k < count; ++k) {
        zfmt::Out& o = outs[k];
        switch (in.ConsumeIntegralInRange<int>(0, 13)) {
            case 0: o = zfmt::MakeOut(&i32); break;
            case 1: o = zfmt::MakeOut(&i16); break;
            case 2: o = zfmt::MakeOut(&i64); break;
            case 3: o = zfmt::MakeOut(&u32); break;
            case 4: o = zfmt::MakeOut(&u8); break;
            case 5: o = zfmt::MakeOut(&d); break;
            case 6: o = zfmt::MakeOut(&f); break;
            case 7: o = zfmt::MakeOut(&cs); break;
            case 8: o = zfmt::MakeOut(&ws); break;
            case 9: o = zfmt::MakeOut(&ns); break;
            case 10: o = zfmt::MakeOut(&wc); break;
            case 11: o = zfmt::MakeOut(&nc); break;
            case 12: {
                const size_t cap = in.ConsumeIntegralInRange<size_t>(1, 8);
                wbufs.emplace_back(new wchar_t[cap]);
                zfmt::WBuffer b{wbufs.back().get(), cap};
                o = zfmt::MakeOut(&b);
                break;
            }
            // Kind 13 fills the target's kind, pointer and capacity fields directly for a narrow
            // buffer.
            default: {
                const size_t cap = in.ConsumeIntegralInRange<size_t>(1, 8);
                nbufs.emplace_back(new char[cap]);
                o.kind = zfmt::Out::Kind::NBuf;
                o.p = nbufs.back().get();
                o.cap = cap;
                break;
            }
        }
    }
    // The format is capped at 48 bytes and the text to scan is every byte that remains.
    const std::string fmt = in.ConsumeRandomLengthString(48);
    const std::string input = in.ConsumeRemainingBytesAsString();
    int n;
    // The character type picks the scanner: one-byte characters go to ScanA as they are, wider
    // ones through Text to ScanW.
    if constexpr (sizeof(C) == 1) {
        n = zfmt::ScanA(input.c_str(), fmt.c_str(), outs, count);
    } else {
        const std::wstring wfmt = fuzz::Text(fmt), winput = fuzz::Text(input);
        n = zfmt::ScanW(winput.c_str(), wfmt.c_str(), outs, count);
    }
    // The scanner's result must be -1 or a count of targets no larger than the number it was
    // given.
    FUZZ_CHECK(n >= -1 && n <= static_cast<int>(count));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // 0 and 1 format wide and narrow; 2 and 3 scan wide and narrow.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: Format(in, true); break;
        case 1: Format(in, false); break;
        case 2: Scan<wchar_t>(in); break;
        default: Scan<char>(in); break;
    }
    return 0;
}
