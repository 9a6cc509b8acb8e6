// The scripted-key harness for front-panel tests: a modal call (a menu's Run, an item's Show,
// a dialog) runs on a platform thread under the virtual clock while the test queues events,
// moves time and looks at what each display shows.
//
//     TFrontPanelHarness panel;                 // virtual clock, test main window, OnAppInit
//     panel.Start([&] { return menu.Run(); });  // runs until it waits for a key
//     EXPECT_EQ(L"Alpha", panel.Line(0));
//     panel.Press(DOWN);                        // queued; the call runs until it waits again
//     panel.Type(L'm');                         // a typed character (0xFF00 + code)
//     panel.Advance(4000);                      // virtual milliseconds
//     EXPECT_EQ(EDisplayEvents(0), panel.Finish());
//
// Line (row) is the window display's copy of a row; ModuleLine (row) the simulated display
// module's screen once StartDisplayModule has put one on the bus; Messages () the messages the
// window display posted to the test main window since the last call. Each test runs in its own
// process, so the harness is made once per test, before anything else waits or sleeps.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "buses/i2c/iomodlist.h"
#include "buses/i2c/tests/i2c_bus_helpers.h"
#include "frontpanel/dorsel.h"
#include "platform/kernel/appwindow.h"
#include "platform/board/i2c/i2cdisplay.h"
#include "platform/kernel/vclock.h"
#include "platform/kernel/window.h"
#include "testsupport/ports.h"

class TFrontPanelHarness {
public:
    // A result that no call answers: the call has not ended.
    static constexpr unsigned kRunning = 0x10000;

    TFrontPanelHarness() {
        EXPECT_TRUE(VirtualClock::Select()) << "the harness must come before the first wait";
        // The terminal server listens from OnAppInit on: a port of the test's own.
        testsupport::ChoosePortOffset(FPI_PORT);
        m_hWindow = CreateMessageWindow(nullptr, nullptr);
        SetApplicationMainWindow(m_hWindow);
        EXPECT_TRUE(dorsel.OnAppInit());
        Messages();  // the start-up's own messages
    }

    ~TFrontPanelHarness() {
        if (m_pWorker && !m_pWorker->Done()) {
            // A call still waiting for keys unwinds with the shutdown.
            dorsel.OnAppExit();
            RunUntil([&] { return m_pWorker->Done(); });
        }
        m_pWorker.reset();
        if (m_bModule) {
            dorsel.UnloadDisplayIO();
            Worker exit([] { IOModList.OnAppExit(); });
            RunUntil([&] { return exit.Done(); });
            StopBus();
        }
        SetApplicationMainWindow(nullptr);
        DestroyWindow(m_hWindow);
    }

    TFrontPanelHarness(const TFrontPanelHarness&) = delete;
    TFrontPanelHarness& operator=(const TFrontPanelHarness&) = delete;

    // Puts a display module on the simulated bus, finds it and starts the key thread.
    bool StartDisplayModule() {
        if (!StartBus(0, 0, 1)) return false;
        m_bModule = true;
        Worker init([] { IOModList.OnAppInit(); });
        if (!RunUntil([&] { return init.Done(); })) return false;
        if (!dorsel.LoadDisplayIO()) return false;
        // The key thread has found the module once it waits for keys.
        return RunUntil([] { return IOModList.GetDisplayIO(1) != nullptr; }) && Settle();
    }

    // Runs the call on a platform thread until it waits.
    void Start(std::function<EDisplayEvents()> call) {
        m_nResult = kRunning;
        m_pWorker = std::make_unique<Worker>([this, call] { m_nResult = call(); });
        Settle();
    }

    bool Done() const { return !m_pWorker || m_pWorker->Done(); }

    // Lets time run until the call has ended (at most ms); its result, or kRunning.
    unsigned Finish(uint64_t ms = 3600000) {
        for (uint64_t t = 0; t < ms && !Done(); t += 1000) VirtualClock::RunFor(1000);
        if (!Done()) return kRunning;
        m_pWorker.reset();
        return m_nResult;
    }

    // Queues an event (as a key from the owner given) and lets the call take it.
    void Press(EDisplayEvents event) {
        dorsel.Write(event);
        Settle();
    }
    void Press(std::initializer_list<EDisplayEvents> events) {
        for (EDisplayEvents e : events) Press(e);
    }
    void Type(wchar_t c) { Press(KeyEvent(c)); }
    void Type(const wchar_t* text) {
        while (*text) Type(*text++);
    }

    // Moves virtual time on; the call runs through every deadline on the way.
    void Advance(uint64_t ms) { EXPECT_TRUE(VirtualClock::RunFor(ms)); }
    bool Settle() { return VirtualClock::RunFor(0); }

    // What the displays show now.
    CString Line(int row) {
        CString line1, line2;
        dorsel.GetDisplayText(line1, line2);
        return row == 0 ? line1 : line2;
    }
    // Both rows of the window display as "row 0|row 1".
    CString Screen() { return Line(0) + L"|" + Line(1); }
    std::wstring ModuleLine(int row) {
        i2csim::DisplayModule* module = i2csim::FindDisplay(1);
        return module ? module->Text(row) : std::wstring();
    }

    // The messages posted to the main window since the last call, oldest first.
    std::vector<MSG> Messages() {
        std::vector<MSG> out;
        MSG msg;
        while (PeekMessage(&msg, m_hWindow, 0, 0, PM_REMOVE)) out.push_back(msg);
        return out;
    }
    HWND Window() const { return m_hWindow; }

private:
    HWND m_hWindow = nullptr;
    std::unique_ptr<Worker> m_pWorker;
    std::atomic<unsigned> m_nResult{kRunning};
    bool m_bModule = false;
};
