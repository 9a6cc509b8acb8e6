// The bodies of the built-ins that act on the station as a whole (sysbuiltins.cpp), for the
// executor's dispatch table.
#pragma once
#include "basic/backend/builtins.h"

namespace basicsys {

void SetDate(TBasicBuiltinFrame& f);
void SetTime(TBasicBuiltinFrame& f);
void ErrorMsg(TBasicBuiltinFrame& f);
void WarningMsg(TBasicBuiltinFrame& f);
void StatusMsg(TBasicBuiltinFrame& f);
void Shell(TBasicBuiltinFrame& f);
void Reboot(TBasicBuiltinFrame& f);
void Out(TBasicBuiltinFrame& f);
void Inp(TBasicBuiltinFrame& f);
void Poke(TBasicBuiltinFrame& f);
void Peek(TBasicBuiltinFrame& f);
void ComputeCRC(TBasicBuiltinFrame& f);
void Format(TBasicBuiltinFrame& f);
void Rnd(TBasicBuiltinFrame& f);
void Msgbox(TBasicBuiltinFrame& f);
void IsNorvo(TBasicBuiltinFrame& f);

}  // namespace basicsys
