/*
 * Passes the output, the device and the value count on to the telemetry tag base.
 */
#include "lan/lantag.h"

#include "lan/lan.h"

TLANTag::TLANTag(TOutput& output, TLAN& device, int numValues) : TTelemetryTag(output, device, numValues) {}

TLANTag::~TLANTag() = default;
