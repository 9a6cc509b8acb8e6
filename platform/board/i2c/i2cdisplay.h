// The simulated display and keypad module: a screen of two lines of 20 characters with a
// cursor, and a keypad. Kind "Display" on the simulated bus (platform/board/i2c/i2csim.h).
//
// The module takes RUN (display on) and STOP (display off), CLEARDISPLAY (58: every cell a
// blank), WRSTRINGTOLCD (56: flag, row 1 or 2, column, characters up to a zero byte, cut at the
// end of the line; with flag 1 the cells after the text are blanked), SHOWCURSOR (52) and STARTBLINKINGCURSOR (54) with row 1 or 2 and a column,
// HIDECURSOR (53), STOPBLINKINGCURSOR (55), and answers the key-status request (45) with one
// byte: the keys pressed since the last request. The screen holds the module's own character
// codes: 0xDF is the degree sign and 0xCD the backslash, as the logger's driver sends them.
//
// Keys. A key pressed on the keypad is a message of the module's own, opcode 110, whose first
// data byte is the key's character code. A test presses one with
//     i2csim::FindDisplay(1)->PressKey(code);
// after the logger has given the module its address; the message reaches the logger's display
// driver (its key queue) like any other message from the module. Keys are sent whether the
// display is on or off (a key wakes the front panel); PressKey answers false only while the module
// has no power or no address yet.
#pragma once
#include <string>
#include <vector>

#include "platform_api.h"
#include "platform/board/i2c/i2csim.h"

namespace i2csim {

class PLATFORM_API DisplayModule : public Module {
public:
    static constexpr int kRows = 2;
    static constexpr int kColumns = 20;
    static constexpr BYTE kKeyOpcode = 110;

    explicit DisplayModule(int index);

    // Sends one key message (opcode 110, the code as its data) now.
    bool PressKey(BYTE code);
    // The same with the message's whole data, for keypads that send more than the code.
    bool SendKeyMessage(const std::vector<BYTE>& data);

    // The screen as the module holds it: rows 0 and 1, 20 character codes each.
    std::string Row(int row) const;
    // The same as text: the module's codes 0xDF and 0xCD read as the degree sign and backslash,
    // the rest through the system's code page.
    std::wstring Text(int row) const;
    bool On() const;
    // The cursor's cell (0-based row and column) and whether it shows and blinks.
    int CursorRow() const;
    int CursorColumn() const;
    bool CursorShown() const;
    bool CursorBlinking() const;
    // The flag byte of the last string write.
    BYTE LastWriteFlag() const;
    // Key-status requests answered.
    unsigned KeyStatusRequests() const;

protected:
    std::string DefaultType() const override;
    std::wstring SerialPrefix() const override { return L"DS"; }  // "DI" is the digital module's
    void Command(const Message& m) override;
    void Restart() override;

private:
    bool SetCursor(const std::vector<BYTE>& d);

    std::string rows_[kRows];
    bool on_ = false;
    int cursorRow_ = 0;
    int cursorColumn_ = 0;
    bool cursorShown_ = false;
    bool cursorBlinking_ = false;
    BYTE lastFlag_ = 0;
    unsigned keysSinceStatus_ = 0;
    unsigned keyStatusRequests_ = 0;
};

// The display module of that index (1-based) in the configuration, or null.
PLATFORM_API DisplayModule* FindDisplay(int index);

}  // namespace i2csim
