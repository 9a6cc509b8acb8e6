#include "mainprogram/core/loglisting.h"

#include "mainprogram/core/localbxpserver.h"

void RunGetCommand(TLocalBXPConnection& connection, TSocket& socket, const CString&, const CString&) {
    connection.SendSpecialEnd(socket, L"Unsupported command\r\n");
}
