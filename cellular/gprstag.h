// TGPRSTag: a measurement output's tag on a cellular device. It is a plain telemetry tag of one
// value per transmission by default; its element in the output's setup is "GPRS" and the
// device's port number (GPRS2).
#pragma once
#include "gprs_api.h"
#include "telemetry/telemetrytag.h"

class TGPRS;

class GPRS_API TGPRSTag : public TTelemetryTag {
public:
    // The int is not used: the tag sends 1 value per transmission unless set otherwise.
    TGPRSTag(TOutput& output, TGPRS& device, int numValues);
    ~TGPRSTag() override;

    CString GetSetupTag() override;
};
