// The bodies of the I/O-module, SDI-12 and power-switching built-ins (iobuiltins.cpp), for the
// executor's dispatch table, and the digital read that the interpreter's DIGITAL function calls.
#pragma once
#include "basic/backend/builtins.h"

namespace basicio {

void Ad(TBasicBuiltinFrame& f);
void AdGain(TBasicBuiltinFrame& f);
void Ad420(TBasicBuiltinFrame& f);
void AdDc(TBasicBuiltinFrame& f);
void Adac(TBasicBuiltinFrame& f);
void AdTherm(TBasicBuiltinFrame& f);
void AdRatio(TBasicBuiltinFrame& f);
void ConfigAd(TBasicBuiltinFrame& f);
void Counter(TBasicBuiltinFrame& f);
void SetCounter(TBasicBuiltinFrame& f);
void SetDigital(TBasicBuiltinFrame& f);
void Frequency(TBasicBuiltinFrame& f);
void Sdi(TBasicBuiltinFrame& f);
void SdiCollect(TBasicBuiltinFrame& f);

void Turn(TBasicBuiltinFrame& f);
void Power(TBasicBuiltinFrame& f);
void PowerAd(TBasicBuiltinFrame& f);

// DIGITAL (module, line): true when the line's filtered input bit is 0. error: 0, 27 for a
// missing module, 28 when the module failed (the result is false then).
bool ReadDigital(int module, int line, int& error);

}  // namespace basicio
