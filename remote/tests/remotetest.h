// Helpers of Remote's tests: board files written and read byte for byte, and the debug output.
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files/boardpath.h"
#include "platform/files/debug.h"

namespace remotetest {

inline std::string HostPath(const wchar_t* boardPath) {
    std::string host;
    MapBoardPath(boardPath, host);
    return host;
}

inline void WriteBoardFile(const wchar_t* boardPath, const std::string& bytes) {
    // Binary and truncating, so the file holds exactly the given bytes, with no line-end
    // translation and nothing left over from before.
    std::ofstream(HostPath(boardPath), std::ios::binary | std::ios::trunc) << bytes;
}

// Reads the whole file through its buffer; a file that cannot be opened reads as an empty string.
inline std::string ReadBoardFile(const wchar_t* boardPath) {
    std::ifstream in(HostPath(boardPath), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline bool BoardFileExists(const wchar_t* boardPath) { return std::filesystem::exists(HostPath(boardPath)); }

// Read whole in the same way as a board file, so tests can search everything the log file holds.
inline std::string DebugLog() {
    std::ifstream in(DebugLogPath(), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The search resumes one past each hit, so overlapping matches count: "aa" occurs twice in "aaa".
inline size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace remotetest
