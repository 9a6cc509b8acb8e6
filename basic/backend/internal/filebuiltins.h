// The bodies of the file-number built-ins and of the print formatting (filebuiltins.cpp), for
// the executor's dispatch table.
#pragma once
#include "basic/backend/builtins.h"

namespace basicfiles {

// Every body has the same shape: it takes only the executor's frame and returns nothing. That lets
// one dispatch table hold them all as a single pointer type, and anything a body reads or gives
// back has to pass through that frame.
void Chdir(TBasicBuiltinFrame& f);
void FileCopy(TBasicBuiltinFrame& f);
void Input(TBasicBuiltinFrame& f);
void Kill(TBasicBuiltinFrame& f);
void LineInput(TBasicBuiltinFrame& f);
void MakeDir(TBasicBuiltinFrame& f);
void Name(TBasicBuiltinFrame& f);
void Open(TBasicBuiltinFrame& f);
void Print(TBasicBuiltinFrame& f);
void Pcomma(TBasicBuiltinFrame& f);
void Psemicolon(TBasicBuiltinFrame& f);
void Pcrlf(TBasicBuiltinFrame& f);
void Pspc(TBasicBuiltinFrame& f);
void Ptab(TBasicBuiltinFrame& f);
void Rmdir(TBasicBuiltinFrame& f);
void Flush(TBasicBuiltinFrame& f);
void FlushInput(TBasicBuiltinFrame& f);
void SetPort(TBasicBuiltinFrame& f);
void SetDtr(TBasicBuiltinFrame& f);
void SetRts(TBasicBuiltinFrame& f);
void SetTimeout(TBasicBuiltinFrame& f);
void WaitFor(TBasicBuiltinFrame& f);
void ReadB(TBasicBuiltinFrame& f);
void Ri(TBasicBuiltinFrame& f);
void Timeout(TBasicBuiltinFrame& f);
void WriteB(TBasicBuiltinFrame& f);

}  // namespace basicfiles
