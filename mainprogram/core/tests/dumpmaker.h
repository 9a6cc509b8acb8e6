// Makes crash dumps of the layout the report reads: header, stream directory, system
// information, bucket parameters and exception streams.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/fileapi.h"
#include "platform/files/files.h"

namespace dumps {

// Byte image of a dump that the Put helpers grow on demand; every number is stored little-endian.
struct Dump {
    std::vector<unsigned char> bytes;

    // Writes v low byte first at offset at, extending the buffer with zeros when it is too short.
    void Put32(size_t at, uint32_t v) {
        if (bytes.size() < at + 4) bytes.resize(at + 4);
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
    }
    void Put16(size_t at, uint16_t v) {
        if (bytes.size() < at + 2) bytes.resize(at + 2);
        bytes[at] = static_cast<unsigned char>(v);
        bytes[at + 1] = static_cast<unsigned char>(v >> 8);
    }
    // Appends a 32-bit count and then each character as a 16-bit unit, and returns the offset of
    // the count. Any count other than 0xFFFFFFFF is written in place of the length while every
    // character is still written, which is how tests fake a damaged length.
    size_t PutString(const std::wstring& s, uint32_t count = 0xFFFFFFFF) {
        const size_t at = bytes.size();
        Put32(at, count == 0xFFFFFFFF ? static_cast<uint32_t>(s.size()) : count);
        for (size_t i = 0; i < s.size(); ++i) Put16(at + 4 + 2 * i, static_cast<uint16_t>(s[i]));
        return at;
    }
};

// Chooses which streams Make includes and which counts it falsifies; the defaults give a
// well-formed dump with all three streams.
struct Options {
    bool system = true;
    bool bucket = true;
    bool exception = true;
    uint32_t code = 0xC0000005;
    uint32_t streamCount = 0;      // 0: the real count
    uint32_t stringCount = 0xFFFFFFFF;  // the count written for the event type; default its length
    uint32_t fieldCount = 1;
};

// Lays out a 32-byte header, with the stream count at 8 and the directory offset 32 at 12, then
// 12-byte directory entries holding the type at +0 and the stream offset at +8. The chosen streams
// follow in order, and the bucket stream's strings are appended right after it.
inline Dump Make(const Options& o = Options()) {
    Dump d;
    d.bytes.assign(32, 0);
    std::vector<std::pair<uint32_t, size_t>> streams;
    const int n = (o.system ? 1 : 0) + (o.bucket ? 1 : 0) + (o.exception ? 1 : 0);
    // A nonzero streamCount is written as it is, but only n entries are reserved, so a larger
    // count runs past the directory into the stream data.
    d.Put32(8, o.streamCount ? o.streamCount : static_cast<uint32_t>(n));
    d.Put32(12, 32);
    // The directory is reserved before any stream so that every stream offset lands after it.
    d.bytes.resize(32 + 12 * n, 0);
    size_t entry = 32;
    auto addEntry = [&](uint32_t type, size_t at) {
        d.Put32(entry, type);
        d.Put32(entry + 8, static_cast<uint32_t>(at));
        entry += 12;
    };
    if (o.system) {
        const size_t at = d.bytes.size();
        d.bytes.resize(at + 64, 0);
        d.Put32(at + 28, 1234);
        addEntry(0x8001, at);
    }
    if (o.bucket) {
        const size_t at = d.bytes.size();
        d.bytes.resize(at + 64, 0);
        d.Put32(at + 20, 0x00060001);
        d.Put32(at + 24, 0x00020003);
        d.Put32(at + 36, 0x00010000);
        d.Put32(at + 40, 0x00000009);
        d.Put32(at + 44, 0x1F0);
        addEntry(0x800A, at);
        const size_t app = d.PutString(L"Zavo.exe");
        const size_t mod = d.PutString(L"Engine.dll");
        // The strings sit after the bucket's 64 bytes, and their offsets are patched into it at
        // +4, +12 and +28.
        const size_t ev = d.PutString(L"crash", o.stringCount);
        d.Put32(at + 4, static_cast<uint32_t>(ev));
        d.Put32(at + 12, static_cast<uint32_t>(app));
        d.Put32(at + 28, static_cast<uint32_t>(mod));
    }
    if (o.exception) {
        const size_t at = d.bytes.size();
        // The exception stream: a 32-byte header, an 80-byte record, a 16-byte list header, 8 more
        // bytes, then 68 bytes holding 17 register words; its first two 16-bit values hold 32 and
        // 80.
        d.bytes.resize(at + 32 + 80 + 16 + 8 + 68, 0);
        d.Put16(at, 32);
        d.Put16(at + 2, 80);
        d.Put32(at + 12, 0x22);
        d.Put32(at + 16, 0x11);
        d.Put32(at + 32, o.code);
        d.Put32(at + 32 + 12, 0xDEAD0);
        const size_t list = at + 32 + 80;
        d.Put16(list, 16);
        d.Put16(list + 2, 8);
        // The field count alone is falsified; the data offset and the register words are still
        // written.
        d.Put32(list + 4, o.fieldCount);
        const size_t data = list + 16 + 8;
        d.Put32(list + 12, static_cast<uint32_t>(data));
        d.Put32(list + 16, 2);
        d.Put32(list + 20, 68);
        for (uint32_t w = 0; w < 17; ++w) d.Put32(data + 4 * w, 0x100 + w);
        addEntry(0x8002, at);
    }
    return d;
}

// Writes the dump as "\Windows\DumpFiles\<folder>\<file>".
inline void Write(const std::wstring& folder, const Dump& d, const std::wstring& file = L"Zavo.kdmp") {
    CreateDirectory(L"\\Windows", nullptr);
    CreateDirectory(L"\\Windows\\DumpFiles", nullptr);
    const std::wstring dir = L"\\Windows\\DumpFiles\\" + folder;
    // CreateDirectory fails harmlessly on folders that already exist, so Write can be called again
    // for the same folder.
    CreateDirectory(dir.c_str(), nullptr);
    CFile f;
    // If the open fails nothing is written, and the test then sees no dump in that folder.
    if (f.Open((dir + L"\\" + file).c_str(), CFile::modeCreate | CFile::modeWrite))
        f.Write(d.bytes.data(), static_cast<UINT>(d.bytes.size()));
    f.Close();
}

}  // namespace dumps
