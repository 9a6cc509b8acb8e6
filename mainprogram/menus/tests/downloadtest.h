// Shared by the tests of the log downloads (card, viewer exports, terminal): the menu station
// with data.log and an SD card, the rows of the display, and the files on the board.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/services/paths.h"
#include "logs/logmanager/pentar.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "setup/station.h"
#include "setupmenus/tests/logviewwalk.h"
#include "setupmenus/tests/outputmenutest.h"

namespace downloadtest {

// The file's bytes ("" when it is not there).
inline std::string ReadBoardFile(const CString& path) {
    std::string host;
    if (!MapBoardPath(path.GetString(), host)) return std::string();
    std::ifstream f(host, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class DownloadMenus : public outputmenutest::OutputMenus {
protected:
    void SetUp() override {
        OutputMenus::SetUp();
        ASSERT_TRUE(CreateDirectory(L"\\SD Card", nullptr) || Path::DirExists(L"\\SD Card"));
    }
    CLogDesc& Log() { return *Pentar.GetByName(outputmenutest::kData); }
    std::wstring Row(int r) { return menuwalk::Row(panel(), r); }
    // The CSV export's station header.
    std::string Header() { return "Station Name\r\n" + Station.GetStationName().ToAnsi() + "\r\n"; }
    // The whole log as the card export writes it.
    std::string WholeExport() {
        const CString file = L"\\Flash Disk\\whole.csv";
        EXPECT_TRUE(Log().ExportLog(file, 0, CLogDesc::NO_CONNECTION, TTime(0), TTime(0), nullptr, nullptr));
        return ReadBoardFile(file);
    }
};

}  // namespace downloadtest
