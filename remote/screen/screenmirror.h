// One PC's copy of the screen, as a session loop or a service connection keeps it: its last
// image, the frames pushed to it and the one it says it holds, and its wish for pushes. The
// answers are built here; the caller sends them and does the waiting.
#pragma once
#include <memory>

#include "base/values/bxpdata.h"
#include "platform/kernel/types.h"

class TScreenMirror {
public:
    static constexpr DWORD NO_PERIOD_MS = 25500;  // a refresh byte of 255: no periodic push
    static constexpr int PERIODIC_PUSHES = 6;

    TScreenMirror() = default;
    ~TScreenMirror();
    TScreenMirror(const TScreenMirror&) = delete;
    TScreenMirror& operator=(const TScreenMirror&) = delete;

    // The watcher runs for this PC from its first screen request to StopWatch.
    void StartWatch();
    void StopWatch();
    bool Watching() const { return m_bWatching; }

    // Screen (57): the screen now, run-length coded; kept as the PC's copy.
    void AddScreen(TBXPData& reply);
    // ScreenDelta (59): the exclusive-or of the screen now with the PC's copy, run-length coded;
    // the screen kept as the PC's copy.
    void AddScreenDelta(TBXPData& reply);
    // ScreenDetect: the PC's last frame, and the refresh byte when the field has one. False
    // (nothing changed) for a field too short for the frame number.
    bool Detect(TBXPData& request, int length);
    // A push: Screen2 with VersionInfo when the PC lacks the last frame or more than 640 words
    // changed, else ScreenDelta2; the frame number raised first.
    void AddPush(TBXPData& message);
    // After a timed wait ran out: counted; with the sixth the period ends (0).
    void CountPeriodicPush();

    bool Armed = false;               // a push waits for the next screen change
    DWORD PeriodMs = 0;               // 0: no periodic push
    int PeriodicCount = 0;
    DWORD FrameNumber = 0;            // of the last frame pushed
    DWORD PcFrame = 0xFFFFFFFF;       // the frame the PC says it holds
    // A period that times pushes: 1 to 25,499 ms.
    bool Periodic() const { return PeriodMs >= 1 && PeriodMs < NO_PERIOD_MS; }

private:
    BYTE* Last();  // the PC's copy, zero-filled at first; the snapshot buffer made with it

    std::unique_ptr<BYTE[]> m_Last;   // the PC's copy (allocated at the first use)
    std::unique_ptr<BYTE[]> m_Image;  // the snapshot being coded
    bool m_bWatching = false;
};
