// Small helpers shared by the setup tests: raw file access by board path and a recorder of
// report lines.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/report.h"
#include "platform/files/boardpath.h"
#include "platform/text/strings.h"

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

// Collects every report line (all levels) while it lives; lines stay off the network.
class ReportLines {
public:
    ReportLines() {
        Report.SetBypass(true);
        Report.Hook(&ReportLines::Handler, this);
        Report.SetFilter(&ReportLines::Handler, -1);
    }
    ~ReportLines() { Report.UnHook(&ReportLines::Handler); }
    ReportLines(const ReportLines&) = delete;
    ReportLines& operator=(const ReportLines&) = delete;

    bool Has(const wchar_t* text) const {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& l : m_lines)
            if (l.second == text) return true;
        return false;
    }
    bool Has(int level, const wchar_t* text) const {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& l : m_lines)
            if (l.first == level && l.second == text) return true;
        return false;
    }
    bool Contains(const wchar_t* part) const {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& l : m_lines)
            if (l.second.find(part) != std::wstring::npos) return true;
        return false;
    }
    // Waits (real time, 30 s at most) until a line containing part has come: another thread may
    // log it after the reply the test has already read.
    bool WaitFor(const wchar_t* part) const {
        std::unique_lock<std::mutex> g(m_lock);
        return m_arrived.wait_for(g, std::chrono::seconds(30), [&] {
            for (const auto& l : m_lines)
                if (l.second.find(part) != std::wstring::npos) return true;
            return false;
        });
    }
    std::vector<std::pair<int, std::wstring>> Lines() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.clear();
    }

private:
    static void Handler(void* context, int level, LPCTSTR text) {
        auto* self = static_cast<ReportLines*>(context);
        std::lock_guard<std::mutex> g(self->m_lock);
        self->m_lines.emplace_back(level, text ? text : L"");
        self->m_arrived.notify_all();
    }
    mutable std::mutex m_lock;
    mutable std::condition_variable m_arrived;
    std::vector<std::pair<int, std::wstring>> m_lines;
};
