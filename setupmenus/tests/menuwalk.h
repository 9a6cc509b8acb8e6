// Menu walks for the setup menus' tests: a table of steps, each the keys to press (front-panel
// keys, typed text, virtual time) and the screen expected after them, run against a call that the
// scripted-key harness runs on its platform thread.
//
//     TFrontPanelHarness panel;
//     panel.Start([&] { return menu.Run(); });
//     menuwalk::Walk(panel, {
//         {{}, L"M1: MeasName", L"Stage"},
//         {{DOWN, DOWN}, L"M1: MeasType", L"*"},           // '*' matches any text
//         {{SET, menuwalk::Text(L"ab"), SET}, L"M1: MeasName", nullptr},  // null: not looked at
//         {{menuwalk::Wait(4000)}, nullptr, L"Press SET to change"},     // the hint's turn
//     });
//
// An expected line is compared with the window display's row as it stands once the keys have
// been taken (the value line shows the value or the hint, whichever is on show then). A pattern
// may hold '*' (any run of characters) and '?' (any one character); null does not look.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frontpanel/tests/frontpanel_harness.h"
#include "setup/selection.h"

namespace menuwalk {

// One key of a step: a front-panel event, a typed text, or virtual time passing.
struct Key {
    Key(EDisplayEvents e) : event(e) {}  // NOLINT: a plain key reads as itself in the tables
    Key(unsigned short e) : event(EDisplayEvents(e)) {}  // NOLINT
    EDisplayEvents event = EVENT_REFRESH;
    std::wstring text;
    uint64_t waitMs = 0;
    enum Kind { kEvent, kText, kWait } kind = kEvent;
};

inline Key Text(const wchar_t* text) {
    Key k(EVENT_REFRESH);
    k.kind = Key::kText;
    k.text = text;
    return k;
}

inline Key Wait(uint64_t ms) {
    Key k(EVENT_REFRESH);
    k.kind = Key::kWait;
    k.waitMs = ms;
    return k;
}

// The keys that choose a value in an open selection editor: to the top, then up to its entry.
inline std::vector<Key> Pick(const TSelectionInfo& list, const wchar_t* value) {
    std::vector<Key> keys{LEFT};
    const int index = list.FindIndex(value);
    EXPECT_GE(index, 0) << testing::PrintToString(std::wstring(value));
    for (int i = 0; i < index; ++i) keys.push_back(UP);
    keys.push_back(SET);
    return keys;
}

// Keys one after the other.
inline std::vector<Key> Keys(std::initializer_list<std::vector<Key>> parts) {
    std::vector<Key> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct Step {
    std::vector<Key> keys;
    const wchar_t* line1 = nullptr;  // row 0, with the line-1 prefix
    const wchar_t* line2 = nullptr;  // row 1: the value or the hint on show
};

// Glob match: '*' any run, '?' any one character.
inline bool Matches(const wchar_t* pattern, const std::wstring& text) {
    const wchar_t* p = pattern;
    size_t t = 0;
    const wchar_t* star = nullptr;
    size_t starText = 0;
    while (t < text.size()) {
        if (*p == L'?' || (*p && *p != L'*' && *p == text[t])) {
            ++p;
            ++t;
        } else if (*p == L'*') {
            star = p++;
            starText = t;
        } else if (star) {
            p = star + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (*p == L'*') ++p;
    return *p == 0;
}

// Rows compare without the spaces a display pads them with.
inline std::wstring Row(TFrontPanelHarness& panel, int row) {
    std::wstring text(panel.Line(row).GetString());
    while (!text.empty() && text.back() == L' ') text.pop_back();
    return text;
}

inline void Press(TFrontPanelHarness& panel, const Key& key) {
    switch (key.kind) {
        case Key::kEvent: panel.Press(key.event); break;
        case Key::kText: panel.Type(key.text.c_str()); break;
        case Key::kWait: panel.Advance(key.waitMs); break;
    }
}

// Runs the steps in order; a failure names the step (from 0) and shows both rows.
inline void Walk(TFrontPanelHarness& panel, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        for (const Key& key : step.keys) Press(panel, key);
        const std::wstring row0 = Row(panel, 0), row1 = Row(panel, 1);
        if (step.line1) {
            EXPECT_TRUE(Matches(step.line1, row0))
                << "step " << i << ": line 1 " << testing::PrintToString(row0) << ", expected "
                << testing::PrintToString(std::wstring(step.line1));
        }
        if (step.line2) {
            EXPECT_TRUE(Matches(step.line2, row1))
                << "step " << i << ": line 2 " << testing::PrintToString(row1) << ", expected "
                << testing::PrintToString(std::wstring(step.line2));
        }
    }
}

// Moves down from the current entry until line 1 matches (at most limit keys); false when it
// never does.
inline bool DownTo(TFrontPanelHarness& panel, const wchar_t* line1, int limit = 80) {
    for (int i = 0; i <= limit; ++i) {
        if (Matches(line1, Row(panel, 0))) return true;
        panel.Press(DOWN);
    }
    return false;
}

// The line 1 of every entry a menu shows, from the current one down to its end line ("End ...")
// included, by pressing DOWN; the walk stops at the end line.
inline std::vector<std::wstring> Entries(TFrontPanelHarness& panel, int limit = 80) {
    std::vector<std::wstring> out;
    for (int i = 0; i < limit; ++i) {
        const std::wstring line = Row(panel, 0);
        out.push_back(line);
        if (line.rfind(L"End ", 0) == 0) break;
        panel.Press(DOWN);
    }
    return out;
}

}  // namespace menuwalk
