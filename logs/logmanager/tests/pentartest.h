// Helpers of the log manager's tests: host paths, the notes of a log, and the board's free space.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logs/logfile/logcursor.h"
#include "logs/logmanager/logdesc.h"
#include "platform/board/boardconfig.h"
#include "platform/files/boardpath.h"

inline std::string HostPath(const wchar_t* board) {
    std::string host;
    EXPECT_TRUE(MapBoardPath(board, host));
    return host;
}

inline uint64_t HostFileSize(const wchar_t* board) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(HostPath(board), ec);
    return ec ? 0 : n;
}

inline void MakeCard() { std::filesystem::create_directories(HostPath(L"\\") + "/SD Card"); }
inline void RemoveCard() { std::filesystem::remove_all(HostPath(L"\\") + "/SD Card"); }

// Every note of the log, oldest first.
inline std::vector<std::wstring> Notes(CLogDesc& log) {
    std::vector<std::wstring> out;
    LOGCURSOR c(log.GetLog());
    if (!c.GotoTop()) return out;
    do {
        wchar_t text[LOG_TEXT_CHARS];
        LONGLONG t = 0;
        if (c.IsNote() && c.ReadNote(t, text)) out.push_back(text);
    } while (c.MoveNext());
    return out;
}

inline bool HasNote(CLogDesc& log, const std::wstring& text) {
    for (const auto& n : Notes(log))
        if (n == text) return true;
    return false;
}

// The flash disk's free bytes as the board configuration gives them.
inline void SetFlashFree(int64_t bytes) { BoardConfig::SetInt(L"Volume Flash Disk", L"Free", bytes); }
