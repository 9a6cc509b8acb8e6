// Log download to the SD card: the file names of one day, the download types, the abort key, a
// card folder that goes away, and the countdown of the automatic download.
#include <gtest/gtest.h>

#include <string>

#include "base/services/boardapi.h"
#include "mainprogram/menus/logdownload.h"
#include "mainprogram/menus/mainmenu.h"
#include "mainprogram/menus/tests/downloadtest.h"

using downloadtest::ReadBoardFile;

namespace {

class LogDownload : public downloadtest::DownloadMenus {
protected:
    // The card file of today's downloads, with "_01" ... for n > 0.
    CString CardFile(int n = 0) {
        CString name = CardModelFolder() + L"\\" + DownloadBaseName(Log());
        if (n > 0) {
            CString suffix;
            suffix.Format(L"_%02d", n);
            name += suffix;
        }
        return name + L".csv";
    }

    // "Download log to card" with data.log and the download type (UP steps from "Since last
    // download"), then the keys of the type's editors; ends on the outcome message.
    void Download(int typeSteps, std::initializer_list<EDisplayEvents> editors = {}) {
        panel().Start([] { return DownloadLogToCard(); });
        EXPECT_EQ(L"Select Log", Row(0));
        panel().Press(SET);
        EXPECT_EQ(L"Select download type", Row(0));
        for (int i = 0; i < typeSteps; ++i) panel().Press(UP);
        panel().Press(SET);
        for (EDisplayEvents e : editors) panel().Press(e);
    }
    // The outcome message: line 1 the outcome, line 2 the file; CANCEL ends it.
    // (DownloadToCard answers the message's CANCEL itself; the actions answer 0.)
    void ExpectOutcome(const wchar_t* outcome, const CString& file, unsigned result = 0) {
        EXPECT_EQ(std::wstring(outcome), Row(0));
        EXPECT_EQ(std::wstring(file.GetString()), Row(1));
        panel().Press(CANCEL);
        EXPECT_EQ(result, panel().Finish());
    }
};

TEST_F(LogDownload, DownloadsOfOneDayCountUpAndKeepTheEarlierFiles) {
    logviewwalk::Fill(Log(), 5);
    Download(3);  // "Whole log"
    ExpectOutcome(L"Download complete", CardFile());
    const std::string first = ReadBoardFile(CardFile());
    EXPECT_EQ(0u, first.find(Header()));
    EXPECT_NE(std::string::npos, first.find("03/02/2026,08:04:00,Stage,4.25,ft,G"));
    logviewwalk::Fill(Log(), 6, 5);
    Download(3);
    ExpectOutcome(L"Download complete", CardFile(1));
    Download(3);
    ExpectOutcome(L"Download complete", CardFile(2));
    EXPECT_EQ(first, ReadBoardFile(CardFile()));
    EXPECT_NE(std::string::npos, ReadBoardFile(CardFile(2)).find("08:05:00"));
    EXPECT_FALSE(Path::FileExists(CardFile(3)));
}

TEST_F(LogDownload, SinceLastDownloadTakesWhatCameAfterTheLastExportedEntry) {
    logviewwalk::Fill(Log(), 3);
    Download(3);
    ExpectOutcome(L"Download complete", CardFile());
    EXPECT_EQ(logviewwalk::EntryTime(2).GetTicks(), Log().LastExportEnd().GetTicks());
    // Less than a second after the last exported entry.
    ASSERT_TRUE(Log().AppendNote(logviewwalk::EntryTime(2).GetTicks() + 400, L"just after"));
    Download(0);
    ExpectOutcome(L"Download complete", CardFile(1));
    EXPECT_EQ(Header() + "03/02/2026,08:02:00,just after,,,\r\n", ReadBoardFile(CardFile(1)));
    // Nothing new: the header alone, and still complete.
    Download(0);
    ExpectOutcome(L"Download complete", CardFile(2));
    EXPECT_EQ(Header(), ReadBoardFile(CardFile(2)));
}

TEST_F(LogDownload, DatesAndDays) {
    logviewwalk::Fill(Log(), 3);
    // The end a year before the start: nothing, and complete.
    Download(1, {SET});
    EXPECT_EQ(L"Enter end time:", Row(0));
    EXPECT_EQ(L"03/02/2026 10:00:00", Row(1));
    for (int i = 0; i < 6; ++i) panel().Press(LEFT);
    panel().Press(DOWN);
    EXPECT_EQ(L"03/02/2025 10:00:00", Row(1));
    panel().Press(SET);
    ExpectOutcome(L"Download complete", CardFile());
    EXPECT_EQ(Header(), ReadBoardFile(CardFile()));
    EXPECT_EQ(0, Log().LastExportEnd().GetTicks());
    // 0 days: from now on; an entry of the future is in, today's earlier ones are not.
    ASSERT_TRUE(Log().AppendNote(TTime::GetCurrentTime().GetTicks() + 5000, L"later"));
    Download(2);
    EXPECT_EQ(L"Number of Days", Row(0));
    panel().Press(KeyEvent(L'0'));
    EXPECT_EQ(L"0000", Row(1).substr(Row(1).size() - 4));
    panel().Press(SET);
    ExpectOutcome(L"Download complete", CardFile(1));
    EXPECT_EQ(Header() + "03/02/2026,10:00:05,later,,,\r\n", ReadBoardFile(CardFile(1)));
    // 7 days, as proposed: everything.
    Download(2, {SET});
    ExpectOutcome(L"Download complete", CardFile(2));
    EXPECT_NE(std::string::npos, ReadBoardFile(CardFile(2)).find("08:00:00"));
    // CANCEL anywhere in the dialog: nothing.
    panel().Start([] { return DownloadLogToCard(); });
    panel().Press({SET, CANCEL});
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_FALSE(Path::FileExists(CardFile(3)));
}

TEST_F(LogDownload, AKeyDuringTheExportAbortsAndLeavesNoFile) {
    logviewwalk::Fill(Log(), 2000);
    panel().Advance(1000);
    dorsel.Write(DOWN);  // waiting when the first progress display polls the keys
    panel().Start([this] { return DownloadToCard(Log(), TTime(0), TTime(0), false); });
    ExpectOutcome(L"Download aborted", CardFile(), CANCEL);
    EXPECT_TRUE(CardDownloadAborted());
    EXPECT_FALSE(Path::FileExists(CardFile()));
    EXPECT_FALSE(Path::FileExists(CardFile() + L"~"));
    EXPECT_EQ(0, Log().LastExportEnd().GetTicks()) << "an aborted download is no download";
}

bool RemoveCardFolder(const TTime& time) {
    static bool removed = false;
    if (!removed) removed = Path::RemoveFolder(CardModelFolder());
    return CardDownloadProgress(time);
}

TEST_F(LogDownload, ACardFolderRemovedDuringTheExportFails) {
    logviewwalk::Fill(Log(), 200);
    panel().Start([this] { return DownloadToCard(Log(), TTime(0), TTime(0), false, &RemoveCardFolder); });
    ExpectOutcome(L"Download failed!", CardFile(), CANCEL);
    EXPECT_FALSE(Path::DirExists(CardModelFolder()));
    EXPECT_FALSE(Path::FileExists(CardFile()));
    EXPECT_EQ(0, Log().LastExportEnd().GetTicks());
}

TEST_F(LogDownload, TheCountdownAndItsKeys) {
    EXPECT_EQ(&AutoDownloadLog, MainMenuAutoDownloadLog) << "the main menu runs it on event 1024";
    logviewwalk::Fill(Log(), 3);
    panel().Start([] { return AutoDownloadLog(); });
    const wchar_t* frames[] = {L"since last in 10 sec", L"since last in 9 sec", L"CANCEL to abort",
                               L"since last in 7 sec",  L"since last in 6 sec", L"since last in 5 sec",
                               L"CANCEL to abort",      L"since last in 4 sec", L"since last in 3 sec",
                               L"since last in 2 sec",  L"CANCEL to abort",     L"since last in 0 sec"};
    for (const wchar_t* frame : frames) {
        EXPECT_EQ(L"Auto download", Row(0));
        EXPECT_EQ(std::wstring(frame), Row(1));
        panel().Advance(std::wstring(frame) == L"CANCEL to abort" ? 800 : 850);
    }
    // Run out: data.log since its last download, the message naming the file alone.
    ExpectOutcome(L"Download complete", Path::GetFileName(CardFile()));
    EXPECT_NE(std::string::npos, ReadBoardFile(CardFile()).find("08:02:00"));

    // SET starts at once; nothing new since the download before.
    panel().Start([] { return AutoDownloadLog(); });
    panel().Advance(850);
    panel().Press(SET);
    ExpectOutcome(L"Download complete", Path::GetFileName(CardFile(1)));
    EXPECT_EQ(Header(), ReadBoardFile(CardFile(1)));

    // CANCEL: 32, and no download.
    panel().Start([] { return AutoDownloadLog(); });
    panel().Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel().Finish());
    EXPECT_FALSE(Path::FileExists(CardFile(2)));
}

}  // namespace
