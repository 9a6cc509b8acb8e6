// Small helpers shared by the setup tests: raw file access by board path and a recorder of
// report lines.
#pragma once
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "platform/files/boardpath.h"
#include "platform/text/strings.h"
#include "testsupport/reportlines.h"

inline void PrintTo(const CString& s, std::ostream* os) { *os << '"' << s.ToAnsi() << '"'; }

inline std::string HostPath(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    return host;
}

inline bool FileExists(const wchar_t* board) {
    struct stat st{};
    return ::stat(HostPath(board).c_str(), &st) == 0;
}

inline std::string ReadBytes(const wchar_t* board) {
    std::ifstream in(HostPath(board), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const wchar_t* board, const std::string& bytes) {
    std::ofstream out(HostPath(board), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned FileMode(const wchar_t* board) {
    struct stat st{};
    if (::stat(HostPath(board).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Every report line (all levels) while it lives; lines stay off the network.
// In a namespace of its own: one test program links the areas' captures side by side.
namespace setuptest {
class ReportLines : public testsupport::ReportLines {
public:
    ReportLines() : testsupport::ReportLines(testsupport::kAllLevels, testsupport::Network::Bypass) {}
};
}  // namespace setuptest
using setuptest::ReportLines;
