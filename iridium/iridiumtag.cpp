/*
 * Names an Iridium output tag in the setup after the device's port, e.g. port 2 gives Iridium2.
 */
#include "iridium/iridiumtag.h"

#include "iridium/iridium.h"

TIridiumTag::TIridiumTag(TOutput& output, TIridium& device, int) : TTelemetryTag(output, device, 1) {}

TIridiumTag::~TIridiumTag() = default;

CString TIridiumTag::GetSetupTag() {
    CString tag;
    tag.Format(L"Iridium%s", CString(GetDevice().Port.AsCString()));
    return tag;
}
