// The library's entry: when Halvet loads, the engine's GetTag inputs and SendTime measurements
// reach other stations through it and the ports' BXP tags are made; at unload both go.
#include "base/services/report.h"
#include "engine/core/engine.h"
#include "serialprotocol/bxptelemetry.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/tagops.h"

namespace {

struct TLibraryEntry {
    TLibraryEntry() {
        SetBXPTagFactory(&MakeBXPTelemetry);
        g_lpfnGetTag = &TTagOps::GetTag;
        g_lpfnSendTime = &TTagOps::SendTime;
    }
    ~TLibraryEntry() {
        if (g_lpfnGetTag == &TTagOps::GetTag) g_lpfnGetTag = nullptr;
        if (g_lpfnSendTime == &TTagOps::SendTime) g_lpfnSendTime = nullptr;
        if (GetBXPTagFactory() == &MakeBXPTelemetry) SetBXPTagFactory(nullptr);
    }
} g_LibraryEntry;

}  // namespace
