// Captures the report lines of the levels Debug to Error while it lives.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "base/report.h"

namespace reportlines {

struct Line {
    int level;
    std::wstring text;
};

class Capture {
public:
    // Hooks the handler with this object as its context, then filters it so only the levels in
    // mask reach it; the default mask takes the four levels Debug, Status, Warning and Error.
    explicit Capture(int mask = REPORT_DEBUG | REPORT_STATUS | REPORT_WARNING | REPORT_ERROR) {
        Report.Hook(&Capture::Handler, this);
        Report.SetFilter(&Capture::Handler, mask);
    }
    // Unhooking here stops the report from calling Handler with a pointer to a destroyed Capture;
    // copying is deleted because a copy would not be the hooked address.
    ~Capture() { Report.UnHook(&Capture::Handler); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Returns a copy taken under the lock, so callers walk it unlocked while Handler may still
    // append from a reporting thread.
    std::vector<Line> Lines() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    int Count(int level) {
        int n = 0;
        // The comparison adds 1 for each line of that level and 0 otherwise.
        for (const Line& l : Lines()) n += l.level == level;
        return n;
    }
    bool Has(const std::wstring& part) {
        for (const Line& l : Lines())
            if (l.text.find(part) != std::wstring::npos) return true;
        return false;
    }
    std::wstring All() {
        std::wstring s;
        for (const Line& l : Lines()) s += l.text + L"\n";
        return s;
    }

private:
    // A null text is stored as an empty string, so every captured line has a valid text.
    static void Handler(void* context, int level, LPCTSTR text) {
        auto* self = static_cast<Capture*>(context);
        std::lock_guard<std::mutex> g(self->m_lock);
        self->m_lines.push_back({level, text ? text : L""});
    }
    std::mutex m_lock;
    std::vector<Line> m_lines;
};

}  // namespace reportlines
