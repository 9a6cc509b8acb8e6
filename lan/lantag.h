// TLANTag: a measurement output's tag on the LAN device, one value per transmission by default;
// its element in the output's setup is "LAN".
#pragma once
#include "lan_api.h"
#include "telemetry/telemetrytag.h"

class TLAN;

class LAN_API TLANTag : public TTelemetryTag {
public:
    TLANTag(TOutput& output, TLAN& device, int numValues);
    ~TLANTag() override;

    CString GetSetupTag() override { return L"LAN"; }
};
