// A damaged log file for the log fuzz targets: the input's bytes with the magic and version put
// right, so that inputs reach the engine behind them, written to the board path.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "logs/logfile/logformat.h"
#include "platform/files/boardpath.h"

namespace fuzz {

inline void WriteLogImage(const wchar_t* path, const uint8_t* data, size_t size) {
    std::vector<BYTE> file(data, data + size);
    std::memcpy(file.data() + LOGH_MAGIC, LOG_MAGIC, LOG_MAGIC_LEN);
    file[LOGH_VERSION] = LOG_VERSION;
    std::string host;
    MapBoardPath(path, host);
    std::FILE* f = std::fopen(host.c_str(), "wb");
    FUZZ_CHECK(f);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
}

}  // namespace fuzz
