/*
 * Makes the cellular device's output tag: one value per transmission, and a setup element "GPRS"
 * plus the device port.
 */
#include "cellular/gprstag.h"

#include "cellular/gprs.h"

TGPRSTag::TGPRSTag(TOutput& output, TGPRS& device, int) : TTelemetryTag(output, device, 1) {}

TGPRSTag::~TGPRSTag() = default;

CString TGPRSTag::GetSetupTag() {
    CString tag;
    tag.Format(L"GPRS%s", CString(GetDevice().Port.AsCString()));
    return tag;
}
