/*
 * Drives a two-line display and keypad module through the IODevice base, with a 10 ms pause before
 * every send. Text is converted to the module's bytes by ToModule, clipped to NUM_CHARS and packed
 * by WriteBytes into one fixed 24-byte write command. The cursor commands pack a 1-based row and a
 * column. Key presses travel the other way: the constructor registers TKeyListener with the bus
 * manager at the module's address, and it copies each key message into m_KeyQueue until the
 * destructor unregisters it.
 */
#include "buses/i2c/displayio.h"

#include <algorithm>
#include <cwchar>
#include <string>

#include "platform/text/strings.h"
#include "platform/kernel/sync.h"

namespace {

constexpr DWORD kCommandPauseMs = 10;
constexpr int kWriteBytes = 24;
// The module's own codes for the backslash and the degree sign.
constexpr unsigned char kModuleBackslash = 0xCD;
constexpr unsigned char kModuleDegree = 0xDF;

// The text in the module's characters.
std::string ToModule(std::wstring_view text) {
    // Bytes 0x5C and 0xB0 from the conversion are swapped for the module's own codes; every other
    // byte passes through unchanged.
    std::string bytes = WideToAnsi(text);
    for (char& c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b == 0x5C) c = static_cast<char>(kModuleBackslash);
        else if (b == 0xB0) c = static_cast<char>(kModuleDegree);
    }
    return bytes;
}

}  // namespace

const int DisplayIO::NUM_CHARS = 20;

void DisplayIO::TKeyListener::Notify(const I2CMSG& msg) {
    // Other opcodes from the module's address are dropped; Push stores its own heap copy, so msg
    // need not outlive the call.
    if (msg.OpCode == DSP_OP_KEY) m_Queue.Push(msg);
}

DisplayIO::DisplayIO(unsigned char moduleAddress, unsigned char sourceAddress)
    : IODevice(moduleAddress, sourceAddress), m_KeyListener(m_KeyQueue), m_ListenAddress(moduleAddress) {
    // m_ListenAddress keeps the address so the destructor unregisters from the same list.
    i2cMgr.Listen(m_KeyListener, m_ListenAddress);
}

DisplayIO::~DisplayIO() {
    // Unlisten takes the manager's state lock, under which every Notify runs, so once it returns
    // no key can be pushed after the Clear below.
    i2cMgr.Unlisten(m_KeyListener, m_ListenAddress);
    m_KeyQueue.Clear();
}

LPCTSTR DisplayIO::GetCmdStr(unsigned char opcode) {
    // Bit 0x40 is masked off, so an opcode with it set names the same command: 56 and 120 both
    // give "Write string to display".
    switch (opcode & 0xBF) {
    case 45: return L"Get key status";
    case 52: return L"Show cursor";
    case 53: return L"Hide cursor";
    case 54: return L"Blink Cursor";
    case 55: return L"Stop blink cursor";
    case 56: return L"Write string to display";
    case 58: return L"Clear display";
    default: return IODevice::GetCmdStr(opcode);
    }
}

I2CCODE DisplayIO::Tx(unsigned char opcode, void* data, int len, unsigned long timeout) {
    Sleep(kCommandPauseMs);
    return IODevice::Tx(opcode, data, len, timeout);
}

I2CCODE DisplayIO::DisplayOn() {
    const I2CCODE run = Tx(IO_OP_RUN, nullptr, 0, COMMAND_TIMEOUT);
    // The screen is cleared whether or not RUN succeeded; only RUN's code is returned, so the
    // clear's own result is not passed on.
    ClearDisplay();
    if (run == I2C_OK) {
        // An extra pause comes before the key-status request, whose reply is read into a local and
        // dropped.
        Sleep(kCommandPauseMs);
        I2CMSG reply;
        TxRx(reply, DSP_OP_KEYSTATUS, nullptr, 0, KEY_STATUS_TIMEOUT);
    }
    return run;
}

I2CCODE DisplayIO::DisplayOff() { return Tx(IO_OP_STOP, nullptr, 0, COMMAND_TIMEOUT); }

I2CCODE DisplayIO::ClearDisplay() { return Tx(DSP_OP_CLEAR, nullptr, 0, COMMAND_TIMEOUT); }

I2CCODE DisplayIO::Cursor(unsigned char opcode, unsigned char row, unsigned char column) {
    // Rows go out 1-based: row 0 is sent as 1, row 1 as 2.
    unsigned char data[2] = {static_cast<unsigned char>(row + 1), column};
    return Tx(opcode, data, sizeof data, COMMAND_TIMEOUT);
}

I2CCODE DisplayIO::ShowCursor(unsigned char row, unsigned char column) { return Cursor(DSP_OP_SHOWCURSOR, row, column); }

I2CCODE DisplayIO::StartBlinkingCursor(unsigned char row, unsigned char column) {
    return Cursor(DSP_OP_BLINKCURSOR, row, column);
}

I2CCODE DisplayIO::HideCursor() { return Tx(DSP_OP_HIDECURSOR, nullptr, 0, COMMAND_TIMEOUT); }

I2CCODE DisplayIO::StopBlinkingCursor() { return Tx(DSP_OP_STOPBLINKCURSOR, nullptr, 0, COMMAND_TIMEOUT); }

// Flag, row + 1, column, the characters and a zero byte; the rest of the 24 bytes is zero.
I2CCODE DisplayIO::WriteBytes(const unsigned char* text, int count, unsigned char row, unsigned char column, bool flag) {
    unsigned char data[kWriteBytes] = {};
    data[0] = flag ? 1 : 0;
    data[1] = static_cast<unsigned char>(row + 1);
    data[2] = column;
    // Clamping to 0..20 keeps the copy inside bytes 3 to 22, so byte 23 always stays zero to end
    // the text; a negative count sends no characters.
    count = std::clamp(count, 0, NUM_CHARS);
    std::copy(text, text + count, data + 3);
    return Tx(DSP_OP_WRITE, data, sizeof data, COMMAND_TIMEOUT);
}

I2CCODE DisplayIO::Write(wchar_t character, unsigned char row, unsigned char column) {
    const std::string c = ToModule(std::wstring_view(&character, 1));
    return WriteBytes(reinterpret_cast<const unsigned char*>(c.data()), static_cast<int>(c.size()), row, column, false);
}

I2CCODE DisplayIO::Write(const wchar_t* text, unsigned char row, unsigned char column, bool centre, bool flag) {
    // A null pointer is written as empty text.
    std::string bytes = ToModule(text ? std::wstring_view(text) : std::wstring_view());
    // A zero byte ends the text on the module.
    bytes = bytes.substr(0, std::min(bytes.find('\0'), size_t(NUM_CHARS)));
    if (centre) column = static_cast<unsigned char>((NUM_CHARS - static_cast<int>(bytes.size())) / 2);
    return WriteBytes(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), row, column,
                      flag);
}
