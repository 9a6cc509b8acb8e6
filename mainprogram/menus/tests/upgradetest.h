// Shared by the firmware upgrade's tests: a station with the platform's upgrade programs (their
// stand-ins, held by the test while the virtual clock runs), the board's files, and the
// display's long lines read whole.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/services/paths.h"
#include "base/tests/zip_helpers.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "mainprogram/menus/terminalops.h"
#include "mainprogram/menus/upgrade.h"
#include "platform/board/boardconfig.h"
#include "platform/board/boardtest.h"
#include "platform/files/atomicfile.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/files/registry.h"
#include "platform/files/root.h"
#include "platform/files/volume.h"
#include "platform/kernel/sync.h"
#include "testsupport/reportlines.h"
#include "testsupport/station.h"

namespace upgradetest {

inline std::string ReadBoard(const CString& path) {
    std::string host;
    if (!MapBoardPath(path.GetString(), host)) return "<unmapped>";
    std::ifstream f(host, std::ios::binary);
    if (!f) return "<missing>";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void WriteBoard(const CString& path, const std::string& data) {
    CFile f(path, CFile::modeCreate | CFile::modeWrite);
    f.Write(data.data(), UINT(data.size()));
    f.Close();
}

// Package contents.
inline std::string Pattern(size_t n) { return ziptest::Pattern(n, 63); }

// A station with the upgrade's stand-ins in \Windows, both held until the test releases them, and
// a board reset that only records its reason.
class UpgradeStation : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testsupport::InstallUpgradeStandIns(StationRoot(), error)) << error;
        ASSERT_TRUE(CreateDirectory(L"\\SD Card", nullptr) || Path::DirExists(L"\\SD Card"));
        boardtest::SetResetHook([](const std::wstring&) {});
        m_hLaunch = CreateEvent(nullptr, TRUE, FALSE, L"LaunchRelease");
        m_hOSUpdate = CreateEvent(nullptr, TRUE, FALSE, L"OSUpdateAppRelease");
        // Held, as the main program's shut-down watcher holds it.
        m_hShutdown = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    }
    void TearDown() override {
        // The stand-ins end, whatever the test left them doing.
        SetEvent(m_hLaunch);
        SetEvent(m_hOSUpdate);
        if (!panel.Done()) {
            dorsel.Write(APPSHUTDOWN);
            panel.Finish();
        }
        CloseHandle(m_hLaunch);
        CloseHandle(m_hOSUpdate);
        CloseHandle(m_hShutdown);
        boardtest::ClearResetHook();
    }

    // The program's wait (real ms) and exit code.
    static void Configure(const wchar_t* program, int64_t waitMs, int exitCode) {
        BoardConfig::SetInt(program, L"WaitMs", waitMs);
        BoardConfig::SetInt(program, L"ExitCode", exitCode);
    }
    // The stand-ins' calls, one a line.
    static std::vector<std::string> Calls() {
        std::vector<std::string> calls;
        std::ifstream f(StatePath("upgrade-programs.log"));
        for (std::string line; std::getline(f, line);) calls.push_back(line);
        return calls;
    }
    // Waits (real time, 30 s at most, the virtual clock standing) until the condition holds: a
    // platform program's end arrives from outside the clock.
    template <class F>
    bool Until(F done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            panel.Settle();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // The kernel writer has ended: the upgrade clears the display.
    bool UntilCleared() {
        return Until([this] { return panel.Line(0).IsEmpty() && panel.Line(1).IsEmpty(); });
    }
    // A long first line as it scrolls by, one character more a step to its end. The display
    // shows it from its second character on: Shown gives what is to be seen of a text.
    std::wstring ScrolledLine() {
        std::wstring last(panel.Line(0).GetString()), text;
        for (int waited = 0; text.empty() && waited < 2000; waited += 50) {
            panel.Advance(50);
            const std::wstring now(panel.Line(0).GetString());
            if (now != last) text = last = now;
        }
        for (int quiet = 0; quiet < 1500;) {
            panel.Advance(50);
            const std::wstring now(panel.Line(0).GetString());
            if (now == last) {
                quiet += 50;
                continue;
            }
            quiet = 0;
            if (now.size() != last.size() || now.compare(0, now.size() - 1, last, 1, std::wstring::npos) != 0)
                return L"<not a scroll: " + last + L" -> " + now + L">";
            text += now.back();
            last = now;
        }
        while (!text.empty() && text.back() == L' ') text.pop_back();
        return text;
    }
    static std::wstring Shown(const std::wstring& text) { return text.size() > 20 ? text.substr(1) : text; }

    TFrontPanelHarness panel;
    testsupport::ReportLines lines{testsupport::kAllLevels};
    HANDLE m_hLaunch = nullptr;
    HANDLE m_hOSUpdate = nullptr;
    HANDLE m_hShutdown = nullptr;
};

}  // namespace upgradetest
