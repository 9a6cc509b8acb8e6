// Basic's station-command bridge against the main program's own local BXP server, on the
// loopback address under the process's port offset (real clock).
#include <gtest/gtest.h>

#include "basic/backend/errors.h"
#include "basic/backend/stationcommand.h"
#include "mainprogram/core/localbxpserver.h"
#include "mainprogram/core/textcommands.h"
#include "setup/station.h"
#include "testsupport/ports.h"

TEST(BasicStationCommandBridge, AboutComesBackFromTheLocalServer) {
    ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
    TStringArray paths{L"\\Flash Disk\\Zavo.exe", L"\\Windows\\Basic.dll"}, versions{L"3.1.0", L"3.1.0"};
    Station.SetModuleInfo(paths, versions);
    TLocalBXPServer server;
    ASSERT_EQ(server.GetStartResult(), 0);

    CString reply;
    int error = -1;
    ASSERT_TRUE(RunStationCommand(L"About", reply, error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(reply, FormatPair(L"File", L"Version", 30) + FormatPair(L"===================", L"==============", 30) +
                         FormatPair(paths[0], versions[0], 30) + FormatPair(paths[1], versions[1], 30));

    // A word that is no command never reaches the server.
    EXPECT_FALSE(RunStationCommand(L"dir", reply, error));
}
