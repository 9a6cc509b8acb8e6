// TDisplayMod: the LCD and keypad of the display module on the I2C bus. Its key thread finds
// display module 1 in the module list and turns the module's keys into front-panel events:
// ESC CANCEL, '*' SET, '<' LEFT, '>' RIGHT, 'D' DOWN, 'U' UP (owner 0); any other key only
// wakes the display. A key on the dark display first queues 2048 (while the front panel is
// logged in) and 4096, which lights the display again.
//
// Until the thread has found the module every operation does nothing; while the display is off
// only DisplayOn and DisplayOff act. Driver errors are reported at level Debug.
#pragma once
#include <atomic>

#include "frontpanel/display.h"

class DisplayIO;

class DORSEL_API TDisplayMod : public TDisplay {
public:
    TDisplayMod();
    ~TDisplayMod() override;

    // Starts the key thread; false when it runs already or cannot be started.
    bool Initialize() override;
    // Stops the key thread, waiting for it up to ms; false when it did not end in time.
    bool Shutdown(unsigned long ms) override;
    // The key thread runs.
    bool IsRunning();
    void ClearDisplay() override;
    void DisplayOff() override;
    // Lights the module only when on is true and it is dark.
    void DisplayOn(bool on) override;
    void ShowCursor(int row, int column, bool blink) override;
    void HideCursor(bool blink) override;
    void Write(const wchar_t* text, int row, int column, bool centre) override;
    void Write(wchar_t character, int row, int column) override;

    // The front-panel event of a module key; 0 for a key that is none of the six.
    static unsigned short MapKey(unsigned char key);

private:
    static DWORD ThreadMain(LPVOID self);
    void ManageDisplay();
    // The driver while the display may be written: found and (unless always) lit.
    DisplayIO* Driver(bool always = false);

    std::atomic<DisplayIO*> m_pDisplayIO{nullptr};
    HANDLE m_hThread = nullptr;
    HANDLE m_hStopEvent;
};
