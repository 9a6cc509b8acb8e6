// Test support for Basic programs: a fresh run-time context with modules compiled into it, run
// the way the station runs them, and the corpus of Basic programs (basic/tests/corpus/) with
// what a person would check of each.
//
// A corpus program is NAME.bas (one module, TEST.BAS) or a folder NAME/ of modules (*.BAS, run
// in name order), with NAME.expect beside it, written by hand. Its sections:
//   [compile]   OK, or the exact "Error in Basic program found ..." line of the first failure
//   [result]    the text PUBLIC FUNCTION Test returns (its bytes; lines joined by LF)
//   [error]     the error code of the call of Test (0 unless given)
//   [report]    Basic's report lines while the programs run, one a line (none unless given)
//   [clock]     the station's local time while they run: YYYY-MM-DD HH:MM:SS.mmm (still time)
//   [stopall]   Test runs on a thread of its own and StopAll ends it (the section is empty)
//   [file NAME] a file the program wrote: its board path, then its text (CR LF read as LF)
//   [logs]      data logs made empty in the log manager before the programs load, one board path
//               a line (the manager's list is emptied after the run)
//   [log NAME]  the entries of a data log after the run, oldest first, one a line: N|time|text,
//               R|time|name|text or D|time|name|value|units|quality (time YYYY-MM-DD
//               HH:MM:SS.mmm, or 0 for no time)
// Lines before the first section starting with # are notes.
//
// Header only; include it as "basic/tests/basicrunner.h". The clock is the virtual one
// (testsupport/vclockrun.h): time stands still unless a test moves it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/services/report.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "basic/backend/errors.h"
#include "basic/backend/runtime.h"
#include "basic/contract/program.h"
#include "basic/frontend/compiler.h"
#include "basic/frontend/lexer.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "testsupport/buildtree.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace basictest {

struct ModuleSource {
    std::string name;  // "TEST.BAS"
    std::string text;
};

// The bytes of a value as a program would print them.
inline std::string BytesOf(const TBasicValue& v) {
    const TData b = v.ToBytes();
    return std::string(b(), static_cast<size_t>(b.GetLength()));
}

// Basic source from lines separated by '|', each ended by CR LF.
inline std::string Lines(const std::string& body) {
    std::string text;
    for (char c : body) text += c == '|' ? std::string("\r\n") : std::string(1, c);
    return text + "\r\n";
}

// One run-time context on the test's station root, on the virtual clock unless told otherwise.
class BasicStation {
public:
    explicit BasicStation(bool virtualClock = true) {
        if (virtualClock && !VirtualClock::IsSelected()) {
            EXPECT_TRUE(VirtualClock::Select()) << "the virtual clock came too late";
        }
    }
    BasicStation(const BasicStation&) = delete;
    BasicStation& operator=(const BasicStation&) = delete;

    // Sets the station's local time (milliseconds since 1601).
    static void SetClock(int64_t localMs) { SetStationLocalMs(localMs); }

    // Compiles the modules in order into the runtime; false at the first that fails (its
    // error text is the compile result then; "OK" otherwise). The run's report lines are
    // captured from here on.
    bool Load(const std::vector<ModuleSource>& modules) {
        for (const ModuleSource& m : modules) {
            auto lexer = std::make_unique<TBasicLexer>();
            const CString path = CString(L"\\Flash Disk\\") + CString(m.name.c_str());
            lexer->LoadText(m.text.data(), m.text.size(), path);
            auto program = std::make_unique<TBasicProgram>(CString(m.name.c_str()), &m_Runtime);
            TBasicCompiler compiler(&m_Runtime, lexer.get(), program.get());
            if (!compiler.CompileModule()) {
                m_strCompile = compiler.GetErrorText().ToAnsi();
                // Its public symbols may still point at it: it lives as long as the runtime.
                m_Failed.push_back(std::move(program));
                return false;
            }
            m_Runtime.AddModule(program.release());
        }
        m_strCompile = "OK";
        m_Lines.Clear();
        return true;
    }
    const std::string& CompileResult() const { return m_strCompile; }

    // Runs the module code of every module and the Start_Program subs.
    bool Run() {
        m_Runtime.PrepareRun();
        return m_Runtime.RunAll();
    }

    bool HasFunction(const wchar_t* name) { return m_Runtime.m_Functions.Lookup(name) != nullptr; }

    // Calls a public FUNCTION by name with the arguments; its error, the result in result.
    int Call(const wchar_t* name, const std::vector<TBasicValue>& args = {}, TBasicValue* result = nullptr) {
        TBasicValue locals;
        locals.SetArray();
        for (size_t i = 0; i < args.size(); ++i) locals.Element(static_cast<int>(i) + 1)->Assign(args[i]);
        int error = -1;
        m_Runtime.CallFunction(error, name, locals, TTime::GetCurrentTime());
        if (result) result->Assign(locals.ElementRef(0).Deref());
        return error;
    }
    int CallSub(const wchar_t* name, const std::vector<TBasicValue>& args = {}) {
        TBasicValue locals;
        locals.SetArray();
        for (size_t i = 0; i < args.size(); ++i) locals.Element(static_cast<int>(i))->Assign(args[i]);
        int error = -1;
        m_Runtime.CallSub(error, name, locals, TTime::GetCurrentTime());
        return error;
    }

    // Calls Test on a thread of its own while StopAll runs on another (the virtual clock moves
    // through its waits); the call's error.
    int CallUntilStopped(const wchar_t* name, bool& stopped) {
        int error = -1;
        std::atomic<bool> done{false};
        // Not a platform thread: the virtual clock runs on while it computes.
        std::thread call([&] {
            error = Call(name);
            done = true;
        });
        const testsupport::Stopwatch watch;
        while (m_Runtime.GetActiveCalls() == 0 && !done && watch.Seconds() < 30) std::this_thread::yield();
        HANDLE stopper = testsupport::Spawn([&] { return m_Runtime.StopAll() ? 1 : 0; });
        // Virtual time runs to the abort; the call gets the real time it needs to see it before
        // the rest of StopAll's wait runs.
        testsupport::RunUntil([&] { return m_Runtime.IsStopping() || testsupport::Ended(stopper); });
        call.join();
        testsupport::RunUntil([&] { return testsupport::Ended(stopper); }, 120000, 1000);
        DWORD code = 0;
        GetExitCodeThread(stopper, &code);
        CloseHandle(stopper);
        stopped = code == 1;
        return error;
    }

    // Basic's report lines since Load.
    std::vector<std::wstring> ReportLines() const {
        return m_Lines.Texts(REPORT_STATUS | REPORT_WARNING | REPORT_ERROR | REPORT_FATAL);
    }

    TBasicRuntime& Runtime() { return m_Runtime; }

private:
    testsupport::ReportLines m_Lines{REPORT_DEBUG | REPORT_STATUS | REPORT_WARNING | REPORT_ERROR | REPORT_FATAL};
    std::vector<std::unique_ptr<TBasicProgram>> m_Failed;  // destroyed after the runtime
    TBasicRuntime m_Runtime;
    std::string m_strCompile;
};

// ---- the corpus ----

inline std::filesystem::path CorpusDir() { return testsupport::SourceDir() / "basic" / "tests" / "corpus"; }

// The corpus programs by name (NAME of NAME.expect), sorted.
inline std::vector<std::string> CorpusPrograms() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(CorpusDir(), ec))
        if (e.path().extension() == ".expect") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The sections of an expectation file: name to text (lines joined by LF, no final LF).
inline std::map<std::string, std::string> ReadExpectations(const std::filesystem::path& path) {
    std::map<std::string, std::string> sections;
    std::istringstream in(ReadFile(path));
    std::string section;
    std::vector<std::string> lines;
    auto flush = [&] {
        if (section.empty()) return;
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
        sections[section] = text;
    };
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            flush();
            section = line.substr(1, line.size() - 2);
            lines.clear();
            continue;
        }
        if (section.empty()) continue;  // notes
        lines.push_back(line);
    }
    flush();
    // Empty lines at the end of a section are only the file's layout.
    for (auto& [name, text] : sections)
        while (!text.empty() && text.back() == '\n') text.pop_back();
    return sections;
}

inline std::vector<ModuleSource> CorpusModules(const std::string& name) {
    std::vector<ModuleSource> modules;
    const std::filesystem::path single = CorpusDir() / (name + ".bas");
    if (std::filesystem::exists(single)) {
        modules.push_back({"TEST.BAS", ReadFile(single)});
        return modules;
    }
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(CorpusDir() / name, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) modules.push_back({f.filename().string(), ReadFile(f)});
    return modules;
}

// "YYYY-MM-DD HH:MM:SS.mmm" to local milliseconds since 1601.
inline int64_t ParseClock(const std::string& text) {
    SYSTEMTIME st{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms);
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    st.wMilliseconds = static_cast<WORD>(ms);
    int64_t out = 0;
    SystemTimeToMs(st, &out);
    return out;
}

inline std::string Narrow(const std::wstring& w) { return CString(w.c_str()).ToAnsi(); }

// Local milliseconds since 1601 as "YYYY-MM-DD HH:MM:SS.mmm" ("0" for no time).
inline std::string ClockText(int64_t ms) {
    SYSTEMTIME st{};
    if (ms == 0 || !MsToSystemTime(ms, &st)) return "0";
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    return text;
}

// The entries of a data log as the [log NAME] section writes them.
inline std::string LogEntriesText(CLogDesc& log) {
    std::string out;
    std::unique_ptr<LOGCURSOR> cursor(log.CreateCursor());
    if (!cursor || log.GetLineCount() == 0 || !cursor->GotoTop()) return out;
    do {
        LOGENTRY e;
        std::string line;
        if (!cursor->ReadEntry(e)) {
            line = "?";
        } else {
            const std::string t = ClockText(e.time);
            const auto n = [](const wchar_t* w) { return CString(w).ToAnsi(); };
            switch (e.kind) {
            case LOGENTRY::NOTE: line = "N|" + t + "|" + n(e.text); break;
            case LOGENTRY::RECORD: line = "R|" + t + "|" + n(e.name) + "|" + n(e.text); break;
            case LOGENTRY::SENSOR:
                line = "D|" + t + "|" + n(e.name) + "|" + n(e.text) + "|" + n(e.units) + "|" + std::to_string(e.quality);
                break;
            }
        }
        out += (out.empty() ? "" : "\n") + line;
    } while (cursor->MoveNext());
    return out;
}

// The data logs of a [logs] section, listed in the log manager for the time of one run.
class CorpusLogs {
public:
    explicit CorpusLogs(const std::string& paths) {
        std::istringstream in(paths);
        for (std::string path; std::getline(in, path);) {
            if (path.empty()) continue;
            const CString board(path.c_str());
            DeleteFile(board);
            EXPECT_TRUE(Pentar.CreateLog(new CLogDesc(board, 262144, true, false))) << path;
        }
    }
    ~CorpusLogs() { Pentar.Empty(); }
    CorpusLogs(const CorpusLogs&) = delete;
    CorpusLogs& operator=(const CorpusLogs&) = delete;
};

// Runs the corpus program and checks every section of its expectations.
inline void RunCorpusProgram(const std::string& name) {
    const auto expect = ReadExpectations(CorpusDir() / (name + ".expect"));
    ASSERT_TRUE(expect.count("compile")) << name << ".expect has no [compile] section";
    std::unique_ptr<CorpusLogs> logs;  // outlives the station, whose numbers hold cursors on them
    if (!VirtualClock::IsSelected()) VirtualClock::Select();
    if (expect.count("logs")) logs = std::make_unique<CorpusLogs>(expect.at("logs"));
    BasicStation station;
    if (expect.count("clock")) BasicStation::SetClock(ParseClock(expect.at("clock")));

    const bool loaded = station.Load(CorpusModules(name));
    EXPECT_EQ(station.CompileResult(), expect.at("compile"));
    if (!loaded) return;

    station.Run();
    int error = 0;
    std::string result;
    if (station.HasFunction(L"Test")) {
        if (expect.count("stopall")) {
            bool stopped = false;
            error = station.CallUntilStopped(L"Test", stopped);
            EXPECT_TRUE(stopped) << "StopAll did not end the call";
        } else {
            TBasicValue value;
            error = station.Call(L"Test", {}, &value);
            result = BytesOf(value);
        }
    }
    EXPECT_EQ(error, expect.count("error") ? std::stoi(expect.at("error")) : 0) << "the error of Test";
    if (expect.count("result")) {
        EXPECT_EQ(result, expect.at("result"));
    }

    // The files the program wrote, CR LF read as LF.
    for (const auto& [section, text] : expect) {
        if (section.rfind("file ", 0) != 0) continue;
        const std::string board = section.substr(5);
        std::string host;
        ASSERT_TRUE(MapBoardPath(CString(board.c_str()), host)) << board;
        std::string got = ReadFile(host);
        for (size_t at; (at = got.find("\r\n")) != std::string::npos;) got.erase(at, 1);
        while (!got.empty() && got.back() == '\n') got.pop_back();
        EXPECT_TRUE(std::filesystem::exists(host)) << board << " was not written";
        EXPECT_EQ(got, text) << board;
    }

    // The data logs the program wrote.
    for (const auto& [section, text] : expect) {
        if (section.rfind("log ", 0) != 0) continue;
        const std::string board = section.substr(4);
        CLogDesc* log = Pentar.GetByName(CString(board.c_str()));
        ASSERT_NE(log, nullptr) << board << " is no log of the [logs] section";
        EXPECT_EQ(LogEntriesText(*log), text) << board;
    }

    std::string report;
    for (const std::wstring& line : station.ReportLines()) report += (report.empty() ? "" : "\n") + Narrow(line);
    EXPECT_EQ(report, expect.count("report") ? expect.at("report") : std::string()) << "the report lines";
}

}  // namespace basictest
