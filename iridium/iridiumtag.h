// TIridiumTag: a measurement output's tag on an Iridium device. It is a plain telemetry tag of
// one value per transmission by default; its element in the output's setup is "Iridium" and the
// device's port number (Iridium2).
#pragma once
#include "iridium_api.h"
#include "telemetry/telemetrytag.h"

class TIridium;

class IRIDIUM_API TIridiumTag : public TTelemetryTag {
public:
    // The int is not used: the tag sends 1 value per transmission unless set otherwise.
    TIridiumTag(TOutput& output, TIridium& device, int numValues);
    ~TIridiumTag() override;

    CString GetSetupTag() override;
};
