/*
 * Builds the status-page preview of a device's next self-timed message. Update formats the message
 * through FormatSelfTimed at the current time and turns its bytes into text. It derives the size
 * and a day's total from TxInterval. The caller's stamp limits the work to once a second.
 */
#include "telemetry/nextmessage.h"

#include "base/values/data.h"
#include "base/values/timetext.h"
#include "telemetry/telemetrydevice.h"

bool TNextMessageEstimate::Update(TTelemetryDevice& device, const TTime& nextSelfTimed, TTime& stamp) {
    const TTime now = TTime::GetCurrentTime();
    if (stamp.GetTicks() > 0 && stamp >= now - 1000) return false;
    if (nextSelfTimed.GetTicks() > 0) {
        TData formatted;
        device.FormatSelfTimed(formatted, now, 1);
        const int length = formatted.GetLength();
        CString text;
        // Each byte is read as unsigned, so bytes 0x80 to 0xFF become the characters U+0080 to
        // U+00FF rather than negative values.
        for (int i = 0; i < length; ++i) text += static_cast<wchar_t>(static_cast<unsigned char>(formatted[i]));
        message = text;
        size.Format(L"%d bytes", length);
        const int64_t interval = StrToTimeSpan(CString(device.TxInterval.AsCString())).GetTicks();
        // No interval (or none that parses): no day's estimate.
        if (interval <= 0)
            perDay = L"N/A";
        else
            perDay.Format(L"%d bytes", static_cast<int>((86400000 / interval) * length));
    } else {
        message = L"None";
        size = L"0 bytes";
        perDay = L"0 bytes";
    }
    stamp = now;
    return true;
}
