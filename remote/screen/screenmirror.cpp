/*
 * Builds the screen answers for one PC. AddScreen codes the whole capture, while AddScreenDelta
 * and the delta branch of AddPush code its exclusive-or with the PC's copy; each then makes the
 * capture the new copy. All coding holds the screen-encoding lock, because the capture and the
 * coded bytes live in the watcher's shared buffers. Last makes the PC's copy and the snapshot
 * buffer together on first use, so the copy starts as zeros and the first delta equals the whole
 * screen. Detect and CountPeriodicPush only move the public push fields, which the caller reads to
 * decide when to call AddPush.
 */
#include "remote/screen/screenmirror.h"

#include <cstring>

#include "remote/screen/screenwatch.h"
#include "remote/startup/identity.h"

namespace {

// The snapshot XOR the copy, into the copy; the number of 32-bit words that differ.
int XorInto(BYTE* copy, const BYTE* snapshot) {
    // Words are moved with memcpy rather than through a cast, so neither buffer needs 4-byte
    // alignment. A word counts as changed when its XOR is nonzero.
    int changed = 0;
    for (int i = 0; i < kScreenWords; ++i) {
        uint32_t a, b;
        std::memcpy(&a, copy + 4 * i, 4);
        std::memcpy(&b, snapshot + 4 * i, 4);
        a ^= b;
        changed += a != 0;
        std::memcpy(copy + 4 * i, &a, 4);
    }
    return changed;
}

int CountChanged(const BYTE* a, const BYTE* b) {
    int changed = 0;
    // Counts differing words without touching either buffer. AddPush uses it to choose between a
    // whole frame and a difference before any XOR is done.
    for (int i = 0; i < kScreenWords; ++i) changed += std::memcmp(a + 4 * i, b + 4 * i, 4) != 0;
    return changed;
}

// The coded bytes as the rest of the open field; false when they could not be coded whole.
bool AppendCoded(TBXPData& out, int length) {
    // A negative length is the coders' "not coded whole" result. Zero appends nothing but still
    // counts as coded.
    if (length < 0) return false;
    // The bytes come from the shared codes buffer, so the caller must still hold the
    // screen-encoding lock here.
    if (length > 0) out.Write(ScreenCodesBuffer(), length);
    return true;
}

}  // namespace

// Stopping here keeps the watcher's user count balanced when a mirror is destroyed while still
// watching.
TScreenMirror::~TScreenMirror() { StopWatch(); }

void TScreenMirror::StartWatch() {
    // The flag makes repeated starts and stops harmless, so each mirror counts as at most one
    // watcher user.
    if (m_bWatching) return;
    StartScreenWatch();
    m_bWatching = true;
}

void TScreenMirror::StopWatch() {
    if (!m_bWatching) return;
    m_bWatching = false;
    StopScreenWatch();
}

BYTE* TScreenMirror::Last() {
    // Both buffers are made here, so callers can take m_Image.get() right after Last without a
    // null check.
    if (!m_Last) m_Last = std::make_unique<BYTE[]>(kScreenBytes);  // zero-filled
    if (!m_Image) m_Image = std::make_unique<BYTE[]>(kScreenBytes);
    return m_Last.get();
}

void TScreenMirror::AddScreen(TBXPData& reply) {
    BYTE* last = Last();
    // The lock covers the capture copy, the codes buffer that CodeRuns fills, and AppendCoded's
    // read of it.
    TCriticalLock hold(ScreenCodeLock());
    std::memcpy(last, ScreenCapture(), kScreenBytes);
    const int n = CodeRuns(last);
    if (n < 0) {  // never a cut image
        // The Nak carries the request opcode so the PC can tell which request failed.
        reply.Write(TProtoOpcode::Nak);
        reply.Write(static_cast<unsigned char>(TProtoOpcode::ScreenReq));
        return;
    }
    reply.Write(TProtoOpcode::Screen);
    AppendCoded(reply, n);
}

void TScreenMirror::AddScreenDelta(TBXPData& reply) {
    BYTE* last = Last();
    BYTE* image = m_Image.get();
    TCriticalLock hold(ScreenCodeLock());
    std::memcpy(image, ScreenCapture(), kScreenBytes);
    // last becomes the difference that is coded. The snapshot is copied back only after coding,
    // because last is the coder's input until then.
    XorInto(last, image);
    const int n = CodeRuns(last);
    std::memcpy(last, image, kScreenBytes);
    if (n < 0) {
        reply.Write(TProtoOpcode::Nak);
        reply.Write(static_cast<unsigned char>(TProtoOpcode::ScreenDeltaReq));
        return;
    }
    reply.Write(TProtoOpcode::ScreenDelta);
    AppendCoded(reply, n);
}

// Example: a 5-byte field with frame 12 and byte 3 sets PcFrame 12 and PeriodMs 300 and arms a
// push. With byte 0 it only disarms. With 4 bytes it arms with no period.
bool TScreenMirror::Detect(TBXPData& request, int length) {
    DWORD frame = 0;
    if (length < 4 || !request.Read(frame)) return false;
    PcFrame = frame;
    PeriodMs = 0;
    unsigned char tenths = 0;
    const bool hasByte = length >= 5 && request.Read(tenths);
    if (hasByte && tenths == 0) {  // pushes stop; nothing armed
        Armed = false;
        return true;
    }
    if (hasByte) PeriodMs = tenths * 100u;
    Armed = true;
    PeriodicCount = 0;
    return true;
}

void TScreenMirror::CountPeriodicPush() {
    // With PERIODIC_PUSHES at 6, the first five calls raise the count from 0 to 5. The sixth call
    // finds 5 and sets the period to 0, which ends timed pushes.
    if (PeriodicCount >= PERIODIC_PUSHES - 1)
        PeriodMs = 0;
    else
        ++PeriodicCount;
}

void TScreenMirror::AddPush(TBXPData& message) {
    // The push is disarmed first, so it is used up even when coding fails and nothing is written.
    Armed = false;
    BYTE* last = Last();
    BYTE* image = m_Image.get();
    TCriticalLock hold(ScreenCodeLock());
    std::memcpy(image, ScreenCapture(), kScreenBytes);
    const bool pcInStep = PcFrame == FrameNumber;
    // When the PC's frame is not the last one pushed, its copy is unknown. changed is then forced
    // above kScreenWords, which takes the whole-frame branch.
    const int changed = pcInStep ? CountChanged(last, image) : kScreenWords + 1;
    // Example: 641 changed words give a whole frame; 640 give a difference.
    const bool full = changed > kScreenFullFrameWords;
    int n = 0;
    if (full) {
        n = CodeRowRunsAndCodes(image, false);
    } else {
        XorInto(last, image);
        n = CodeRowRunsAndCodes(last, true);
    }
    // last is overwritten even when coding fails. The PcFrame mismatch set below keeps the next
    // push from relying on it.
    std::memcpy(last, image, kScreenBytes);
    if (n < 0) {
        // Nothing goes rather than a cut image; the next push is whole.
        PcFrame = FrameNumber + 1;
        return;
    }
    // The number is raised before it is written, so the PC receives the number it later reports
    // back through Detect.
    ++FrameNumber;
    message.Write(full ? TProtoOpcode::Screen2 : TProtoOpcode::ScreenDelta2);
    message.Write(static_cast<DWORD>(FrameNumber));
    AppendCoded(message, n);
    if (full) {
        message.Write(TProtoOpcode::VersionInfo);
        message.Write(g_remoteVersion.GetString());
        message.Write(g_modelTitle.GetString());
    }
}
