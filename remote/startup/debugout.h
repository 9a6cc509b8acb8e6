// Remote's own diagnostics: text lines (the caller ends them with "\r\n") on the platform's
// debug output.
#pragma once
#include "platform/files/debug.h"
#include "platform/text/format.h"

template <class... A>
void RemoteDebug(const wchar_t* fmt, const A&... a) {
    const std::wstring text = WFormat(fmt, a...);
    OutputDebugString(text.c_str());
}
