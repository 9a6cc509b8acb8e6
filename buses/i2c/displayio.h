// The display and keypad module driver: two lines of NUM_CHARS characters with a cursor, and a
// keypad whose key presses the module sends as messages of its own (opcode 110, the key's
// character code in the first data byte).
//
// Key messages land in m_KeyQueue: the front panel waits on m_KeyQueue.hEvent and pops the
// messages itself (the caller deletes each one it pops). Rows and columns are 0-based here.
// Every command waits 10 ms before it goes out.
//
// In tests, a key is pressed on the simulated module (platform/board/i2c/i2cdisplay.h):
//     i2csim::FindDisplay(1)->PressKey('A');
//     WaitForSingleObject(display->m_KeyQueue.hEvent, ...);
//     std::unique_ptr<I2CMSG> key(display->m_KeyQueue.Pop());   // key->data[0] == 'A'
#pragma once
#include "i2c_api.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iodevice.h"

enum EDisplayOpcodes : unsigned char {
    DSP_OP_KEYSTATUS = 45,
    DSP_OP_SHOWCURSOR = 52,
    DSP_OP_HIDECURSOR = 53,
    DSP_OP_BLINKCURSOR = 54,
    DSP_OP_STOPBLINKCURSOR = 55,
    DSP_OP_WRITE = 56,
    DSP_OP_CLEAR = 58,
    DSP_OP_KEY = 110,
};

class I2C_API DisplayIO : public IODevice {
public:
    static const int NUM_CHARS;
    static constexpr unsigned long KEY_STATUS_TIMEOUT = 400;

    // Registers the key listener for the module's address.
    DisplayIO(unsigned char moduleAddress, unsigned char sourceAddress);
    ~DisplayIO() override;
    DisplayIO(const DisplayIO&) = delete;
    DisplayIO& operator=(const DisplayIO&) = delete;

    LPCTSTR GetCmdStr(unsigned char opcode) override;

    // RUN, then a cleared screen; after a RUN that succeeded, a key-status request (its answer
    // is not used). The result is RUN's.
    I2CCODE DisplayOn();
    I2CCODE DisplayOff();
    I2CCODE ClearDisplay();
    I2CCODE ShowCursor(unsigned char row, unsigned char column);
    I2CCODE StartBlinkingCursor(unsigned char row, unsigned char column);
    I2CCODE HideCursor();
    I2CCODE StopBlinkingCursor();
    // One character (flag byte 0).
    I2CCODE Write(wchar_t character, unsigned char row, unsigned char column);
    // Up to NUM_CHARS characters; centre puts them in the middle of the line, whatever column.
    I2CCODE Write(const wchar_t* text, unsigned char row, unsigned char column, bool centre, bool flag);

    // Copies of the key messages from the module, oldest first. The queue is built before the
    // listener that fills it.
    class TKeyListener : public I2CDEVICE {
    public:
        explicit TKeyListener(I2CMSGQUEUE& queue) : m_Queue(queue) {}
        void Notify(const I2CMSG& msg) override;

    private:
        I2CMSGQUEUE& m_Queue;
    };
    I2CMSGQUEUE m_KeyQueue;  // made before the listener that fills it
    TKeyListener m_KeyListener;

protected:
    // IODevice::Tx after the module's 10 ms pause.
    I2CCODE Tx(unsigned char opcode, void* data, int len, unsigned long timeout);

private:
    I2CCODE WriteBytes(const unsigned char* text, int count, unsigned char row, unsigned char column, bool flag);
    I2CCODE Cursor(unsigned char opcode, unsigned char row, unsigned char column);
    unsigned char m_ListenAddress;
};
