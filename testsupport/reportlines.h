// Test support: the report log's lines, kept while a ReportLines lives. Header only; include it
// as "testsupport/reportlines.h" in tests that link Utils (the report log's library).
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/services/report.h"
#include "platform/text/strings.h"

namespace testsupport {

constexpr int kAllLevels = -1;
constexpr int kDebugToError = REPORT_DEBUG | REPORT_STATUS | REPORT_WARNING | REPORT_ERROR;

// Keep: lines go where the report log sends them (the remote communications program). Bypass:
// they go to the debug output instead, as with the main program's /BYPASS, from then on.
enum class Network { Keep, Bypass };

struct ReportLine {
    int level;
    std::wstring text;
};

// A text to look for: a literal, a std::wstring or a CString.
class LineText {
public:
    LineText(const wchar_t* text) : m_text(text ? text : L"") {}
    LineText(const std::wstring& text) : m_text(text) {}
    LineText(const CString& text) : m_text(text.GetString()) {}
    std::wstring_view View() const { return m_text; }

private:
    std::wstring_view m_text;
};

// The lines of the levels in mask, with their level, in the order logged. The capture hooks one
// handler for all captures: captures alive at once end newest first.
class ReportLines {
public:
    explicit ReportLines(int mask = kDebugToError, Network network = Network::Keep) {
        if (network == Network::Bypass) Report.SetBypass(true);
        Report.Hook(&ReportLines::Handler, this);
        Report.SetFilter(&ReportLines::Handler, mask);
    }
    ~ReportLines() { Report.UnHook(&ReportLines::Handler); }
    ReportLines(const ReportLines&) = delete;
    ReportLines& operator=(const ReportLines&) = delete;

    std::vector<ReportLine> Lines() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    // The texts of the lines whose level is in levels.
    std::vector<std::wstring> Texts(int levels = kAllLevels) const {
        std::vector<std::wstring> out;
        for (const ReportLine& l : Lines())
            if (l.level & levels) out.push_back(l.text);
        return out;
    }
    // Every text, one a line, for a failure's message.
    std::wstring All() const {
        std::wstring s;
        for (const ReportLine& l : Lines()) s += l.text + L"\n";
        return s;
    }

    // Lines that are the text exactly.
    int Count(LineText text) const { return CountIf([&](const ReportLine& l) { return l.text == text.View(); }); }
    int Count(int level, LineText text) const {
        return CountIf([&](const ReportLine& l) { return l.level == level && l.text == text.View(); });
    }
    // Lines of the levels (a mask).
    int Count(int levels) const { return CountIf([&](const ReportLine& l) { return (l.level & levels) != 0; }); }
    bool Has(LineText text) const { return Count(text) > 0; }
    bool Has(int level, LineText text) const { return Count(level, text) > 0; }
    // A line that holds part / starts with prefix.
    bool Contains(LineText part) const {
        return CountIf([&](const ReportLine& l) { return Holds(l, part); }) > 0;
    }
    bool HasPrefix(LineText prefix) const {
        return CountIf([&](const ReportLine& l) { return l.text.rfind(prefix.View(), 0) == 0; }) > 0;
    }

    // Waits (real time, 30 s at most) until a line that holds part has come: a line another
    // thread logs after something the test waits for may come after the test goes on.
    bool WaitFor(LineText part) const {
        std::unique_lock<std::mutex> g(m_lock);
        return m_arrived.wait_for(g, std::chrono::seconds(30), [&] {
            for (const ReportLine& l : m_lines)
                if (Holds(l, part)) return true;
            return false;
        });
    }

    // Waits as WaitFor until a line that holds then has come after one that holds first.
    bool WaitForAfter(LineText first, LineText then) const {
        std::unique_lock<std::mutex> g(m_lock);
        return m_arrived.wait_for(g, std::chrono::seconds(30), [&] {
            bool seen = false;
            for (const ReportLine& l : m_lines) {
                if (seen && Holds(l, then)) return true;
                if (Holds(l, first)) seen = true;
            }
            return false;
        });
    }

    void Clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.clear();
    }

private:
    static bool Holds(const ReportLine& l, LineText part) { return l.text.find(part.View()) != std::wstring::npos; }
    template <class P>
    int CountIf(P pred) const {
        std::lock_guard<std::mutex> g(m_lock);
        int n = 0;
        for (const ReportLine& l : m_lines) n += pred(l) ? 1 : 0;
        return n;
    }
    // Runs on the logging thread with the report log's lock held.
    static void Handler(void* context, int level, LPCTSTR text) {
        auto* self = static_cast<ReportLines*>(context);
        {
            std::lock_guard<std::mutex> g(self->m_lock);
            self->m_lines.push_back({level, text ? text : L""});
        }
        self->m_arrived.notify_all();
    }

    mutable std::mutex m_lock;
    mutable std::condition_variable m_arrived;
    std::vector<ReportLine> m_lines;
};

}  // namespace testsupport
