// The bodies of the remote-station built-ins (remotebuiltins.cpp), for the executor's dispatch
// table.
#pragma once
#include "basic/backend/builtins.h"

namespace basicremote {

void GetTag(TBasicBuiltinFrame& f);
void SendTag(TBasicBuiltinFrame& f);
void SendMessage(TBasicBuiltinFrame& f);
void RequestMessage(TBasicBuiltinFrame& f);
void GetMessage(TBasicBuiltinFrame& f);
void SendReport(TBasicBuiltinFrame& f);

}  // namespace basicremote
