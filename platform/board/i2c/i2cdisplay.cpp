/*
 * Holds the screen as two 20-byte rows of the module's character codes plus the cursor state,
 * which Command changes as the logger's messages arrive. Key presses from a test go out as the
 * module's own messages and are counted until the next key-status request, which reports the count
 * and zeroes it. Restart blanks the screen and resets state, but keyStatusRequests_ survives it.
 * The accessors read under the bus lock so a test sees a consistent state.
 */
#include "platform/board/i2c/i2cdisplay.h"

#include <algorithm>

#include "platform/text/strings.h"

namespace i2csim {

namespace {

enum DisplayOpcode : BYTE {
    OP_KEYSTATUS = 45,
    OP_SHOWCURSOR = 52,
    OP_HIDECURSOR = 53,
    OP_BLINKCURSOR = 54,
    OP_STOPBLINK = 55,
    OP_WRITE = 56,
    OP_CLEAR = 58,
};

// The module's own codes for the degree sign and backslash, which Text maps back.
constexpr BYTE kDegree = 0xDF;
constexpr BYTE kBackslash = 0xCD;

const bool g_registered = [] {
    RegisterKind(L"Display", 2, [](int index) { return std::make_unique<DisplayModule>(index); });
    return true;
}();

}  // namespace

DisplayModule::DisplayModule(int index) : Module(L"Display", index) {
    // Rows start as 20 blanks, so Row always has 20 characters.
    for (auto& r : rows_) r.assign(kColumns, ' ');
}

std::string DisplayModule::DefaultType() const { return "LDSPLAY IO  5906 00V1.02"; }

void DisplayModule::Restart() {
    for (auto& r : rows_) r.assign(kColumns, ' ');
    on_ = false;
    cursorRow_ = cursorColumn_ = 0;
    cursorShown_ = cursorBlinking_ = false;
    lastFlag_ = 0;
    keysSinceStatus_ = 0;
}

// Row 1 or 2 on the wire, then the column.
bool DisplayModule::SetCursor(const std::vector<BYTE>& d) {
    // Short data, a row outside 1-2 or a column past 19 is rejected and the cursor stays; the
    // caller then leaves the shown or blinking flag as it was.
    if (d.size() < 2 || d[0] < 1 || d[0] > kRows || d[1] >= kColumns) return false;
    cursorRow_ = d[0] - 1;
    cursorColumn_ = d[1];
    return true;
}

void DisplayModule::Command(const Message& m) {
    const auto& d = m.data;
    switch (m.opcode) {
    case OP_RUN: on_ = true; break;
    case OP_STOP: on_ = false; break;
    case OP_CLEAR:
        for (auto& r : rows_) r.assign(kColumns, ' ');
        cursorRow_ = cursorColumn_ = 0;
        break;
    case OP_WRITE: {
        // A rejected write changes nothing, not even the last flag.
        if (d.size() < 3 || d[1] < 1 || d[1] > kRows || d[2] >= kColumns) break;
        lastFlag_ = d[0];
        std::string& row = rows_[d[1] - 1];
        size_t col = d[2];
        // Copying stops at a zero byte, the end of the data or column 20: "ABCD" at column 18
        // writes only "AB".
        for (size_t i = 3; i < d.size() && d[i] != 0 && col < size_t(kColumns); ++i) row[col++] = static_cast<char>(d[i]);
        // Flag 1 (the front panel's lines) writes to the end of the row: nothing of a longer text
        // before it stays after the text, as the terminal shows the line. Flag 0 (a character)
        // changes its cells alone.
        if (d[0] == 1) row.replace(col, kColumns - col, kColumns - col, ' ');
        break;
    }
    case OP_SHOWCURSOR:
        if (SetCursor(d)) cursorShown_ = true;
        break;
    case OP_HIDECURSOR: cursorShown_ = false; break;
    case OP_BLINKCURSOR:
        if (SetCursor(d)) cursorBlinking_ = true;
        break;
    case OP_STOPBLINK: cursorBlinking_ = false; break;
    case OP_KEYSTATUS:
        ++keyStatusRequests_;
        // The answer is one byte, so 300 presses report 255; the count goes back to 0 either way.
        Reply(OP_KEYSTATUS, {static_cast<BYTE>(std::min(keysSinceStatus_, 255u))});
        keysSinceStatus_ = 0;
        break;
    default: break;
    }
}

bool DisplayModule::PressKey(BYTE code) { return SendKeyMessage({code}); }

bool DisplayModule::SendKeyMessage(const std::vector<BYTE>& data) {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    // Without power or an address no message goes out and the key is not counted.
    if (!Powered() || Address() == kUnaddressed) return false;
    ++keysSinceStatus_;
    return SendOwn(kKeyOpcode, data);
}

std::string DisplayModule::Row(int row) const {
    // A row other than 0 or 1 gives an empty string.
    if (row < 0 || row >= kRows) return {};
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return rows_[row];
}

std::wstring DisplayModule::Text(int row) const {
    std::wstring out;
    for (char c : Row(row)) {
        const BYTE b = static_cast<BYTE>(c);
        if (b == kDegree) out += L'\u00B0';
        else if (b == kBackslash) out += L'\\';
        else out += AnsiToWide(std::string_view(&c, 1));
    }
    return out;
}

bool DisplayModule::On() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return on_;
}
int DisplayModule::CursorRow() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return cursorRow_;
}
int DisplayModule::CursorColumn() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return cursorColumn_;
}
bool DisplayModule::CursorShown() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return cursorShown_;
}
bool DisplayModule::CursorBlinking() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return cursorBlinking_;
}
BYTE DisplayModule::LastWriteFlag() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return lastFlag_;
}
unsigned DisplayModule::KeyStatusRequests() const {
    std::lock_guard<std::recursive_mutex> g(BusLock());
    return keyStatusRequests_;
}

DisplayModule* FindDisplay(int index) { return dynamic_cast<DisplayModule*>(FindModule(L"Display", index)); }

}  // namespace i2csim
