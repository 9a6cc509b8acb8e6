// Zip archives in memory for the tests: a writer that collects the archive, a reader that records
// what it is asked to make, and a reading of an archive's central directory that owes nothing to
// the station's own reader.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/transfer/unzip.h"
#include "base/transfer/zip.h"

namespace ziptest {

class MemZip : public TZip {
public:
    std::string out;
    std::string stream;  // what User_ReadFile hands out, in pieces of up to 7 bytes
    bool failWrites = false;

protected:
    unsigned long User_WriteFile(const void* data, DWORD length) override {
        if (failWrites) return 0;
        out.append(static_cast<const char*>(data), length);
        return 1;
    }
    int User_ReadFile(void* buffer, DWORD capacity, DWORD& count) override {
        count = DWORD(std::min<size_t>({capacity, stream.size() - pos, 7}));
        std::memcpy(buffer, stream.data() + pos, count);
        pos += count;
        return count > 0;
    }

private:
    size_t pos = 0;
};

class MemUnzip : public TUnzip {
public:
    std::vector<std::string> events;  // "dir <path>", "file <path>", in order
    std::map<std::string, std::string> files;
    std::map<std::string, FILETIME> mtimes;
    int closes = 0;
    bool failCreate = false;

protected:
    bool User_CreateDirectory(const CString& path, SECURITY_ATTRIBUTES*) override {
        events.push_back("dir " + path.ToAnsi());
        return true;
    }
    bool User_CreateFile(const CString& path, DWORD) override {
        if (failCreate) return false;
        current = path.ToAnsi();
        events.push_back("file " + current);
        files[current].clear();
        return true;
    }
    bool User_WriteFile(const void* data, DWORD length) override {
        files[current].append(static_cast<const char*>(data), length);
        return true;
    }
    bool User_SetFileTime(const FILETIME&, const FILETIME&, const FILETIME& m) override {
        mtimes[current] = m;
        return true;
    }
    bool User_CloseFile() override {
        ++closes;
        return true;
    }

private:
    std::string current;
};

inline uint32_t Le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}
inline uint16_t Le16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }

struct CentralEntry {
    std::string name;
    uint16_t flags = 0, method = 0;
    uint32_t dosTime = 0, crc = 0, compressed = 0, uncompressed = 0, attributes = 0, offset = 0;
    std::string extra;
};

// The entries of the central directory, from the end record; empty when there is none.
inline std::vector<CentralEntry> Central(const std::string& zip) {
    std::vector<CentralEntry> list;
    if (zip.size() < 22 || Le32(zip, zip.size() - 22) != 0x06054B50) return list;
    const size_t end = zip.size() - 22;
    size_t at = Le32(zip, end + 16);
    for (int i = 0; i < Le16(zip, end + 10) && at + 46 <= zip.size(); ++i) {
        CentralEntry e;
        e.flags = Le16(zip, at + 8);
        e.method = Le16(zip, at + 10);
        e.dosTime = Le32(zip, at + 12);
        e.crc = Le32(zip, at + 16);
        e.compressed = Le32(zip, at + 20);
        e.uncompressed = Le32(zip, at + 24);
        const size_t n = Le16(zip, at + 28), x = Le16(zip, at + 30), c = Le16(zip, at + 32);
        e.attributes = Le32(zip, at + 38);
        e.offset = Le32(zip, at + 42);
        e.name = zip.substr(at + 46, n);
        e.extra = zip.substr(at + 46 + n, x);
        list.push_back(e);
        at += 46 + n + x + c;
    }
    return list;
}

// Feeds the archive in pieces of the given size (0: whole), draining while asked to.
inline unsigned long Feed(TUnzip& u, const std::string& zip, size_t piece, bool& done) {
    bool more = false;
    done = false;
    if (piece == 0) piece = zip.size() ? zip.size() : 1;
    for (size_t at = 0; at < zip.size(); at += piece) {
        const DWORD n = DWORD(std::min(piece, zip.size() - at));
        unsigned long r = u.UnzipBytes(zip.data() + at, n, more, done);
        while (r == 0 && more) r = u.UnzipBytes(nullptr, 0, more, done);
        if (r != 0) return r;
    }
    return 0;
}

inline std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u + seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Text-like: compressible, but not trivially.
        s[i] = char("abcdefghij ,.\n0123456789"[x % 24]);
    }
    return s;
}

}  // namespace ziptest
