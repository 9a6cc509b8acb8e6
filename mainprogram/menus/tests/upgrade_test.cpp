// The firmware upgrade: where the upgrade files are found, the questions, the registry backup and
// the kernel writer, the package handed over whole or not at all, the reboot request, and the
// removal of old upgrade files.
#include "mainprogram/menus/tests/upgradetest.h"

#include "base/services/boardapi.h"

namespace {

using upgradetest::ReadBoard;
using upgradetest::WriteBoard;

// Adds to UpgradeStation what the upgrade tests share: the two upgrade folders, a helper that
// starts the upgrade and returns its first question, and checks that the reboot path was taken
// (the shutdown event and the shutdown watchdog).
class Upgrade : public upgradetest::UpgradeStation {
protected:
    // The base SetUp must run first so the board's volumes exist before the folders are made. The
    // ASSERTs stop a test whose folders could not be created, because every test writes its
    // upgrade files into them.
    void SetUp() override {
        UpgradeStation::SetUp();
        ASSERT_TRUE(CreateDirectory(FLASH_UPGRADE_FOLDER, nullptr));
        ASSERT_TRUE(CreateDirectory(CARD_UPGRADE_FOLDER, nullptr));
    }
    // Starts the upgrade and reads the first question whole.
    std::wstring StartAndAsk() {
        // PerformUpgrade runs under the panel while the test presses keys. The returned text is
        // what the tests compare with Shown(...) of the expected question.
        panel.Start([] { return PerformUpgrade(); });
        return ScrolledLine();
    }
    // A zero timeout polls the event without waiting: the result is true only if m_hShutdown is
    // already signalled. Tests that run more than one case reset it with ResetEvent first, so each
    // check sees only that run's signal.
    bool ShutdownSignalled() { return WaitForSingleObject(m_hShutdown, 0) == WAIT_OBJECT_0; }
    // The first watchdog named "Shutdown" decides the result: it counts only if it was started
    // with a 60000 ms period. No such watchdog gives false.
    static bool ShutdownWatchdogStarted() {
        for (const auto& w : boardtest::Watchdogs())
            if (w.name == L"Shutdown") return w.started && w.periodMs == 60000;
        return false;
    }
};

// Locations are counted only among volumes that hold upgrade files: a card-only case puts the card
// at index 0. The hand-over file is named after the source volume. With b.upg and a.upg both
// present, a.upg is the one reported.
TEST_F(Upgrade, TheLocationsFlashDiskFirstThenTheCard) {
    struct Case {
        std::vector<const wchar_t*> files;
        // Location 0 and 1 as "kernel|package|hand-over" ("" when there is none).
        std::wstring first, second;
    } cases[] = {
        {{L"\\Flash Disk\\Zavo\\b.upg", L"\\Flash Disk\\Zavo\\a.upg", L"\\Flash Disk\\Zavo\\k.ker"},
         L"\\Flash Disk\\Zavo\\k.ker|\\Flash Disk\\Zavo\\a.upg|\\Flash Disk\\Flash Disk.apg", L""},
        {{L"\\SD Card\\Zavo\\p.upg"}, L"|\\SD Card\\Zavo\\p.upg|\\Flash Disk\\SD Card.apg", L""},
        {{L"\\Flash Disk\\Zavo\\f.ker", L"\\SD Card\\Zavo\\c.upg"},
         L"\\Flash Disk\\Zavo\\f.ker||\\Flash Disk\\Flash Disk.apg", L"|\\SD Card\\Zavo\\c.upg|\\Flash Disk\\SD Card.apg"},
        // Files of other kinds are no upgrade.
        {{L"\\Flash Disk\\Zavo\\readme.txt", L"\\SD Card\\Zavo\\a.fil"}, L"", L""},
    };
    // Each case writes its files, checks both locations, and deletes the files at the end, so the
    // next case starts with empty folders.
    for (const Case& c : cases) {
        for (const wchar_t* f : c.files) WriteBoard(f, "x");
        // Returns "" when FindUpgradeFiles finds no location at index skip. Otherwise it joins
        // kernel, package and hand-over with '|', so a missing part shows as adjacent bars, e.g.
        // "|\SD Card\Zavo\p.upg|..." for a card with no kernel.
        auto location = [](int skip) {
            CString kernel, package, handOver;
            if (!FindUpgradeFiles(skip, kernel, package, handOver)) return std::wstring();
            return std::wstring((kernel + L"|" + package + L"|" + handOver).GetString());
        };
        EXPECT_EQ(c.first, location(0));
        EXPECT_EQ(c.second, location(1));
        // Index 2 is past both volumes, so it is empty in every case.
        EXPECT_EQ(location(2), L"");
        // The expected answers of FlashDiskHasUpgrade and SDCardHasUpgrade come from the case's
        // own file list. A file counts unless it ends in .txt or .fil, and it belongs to the flash
        // disk when its path starts with "\Flash Disk", otherwise to the card.
        bool flash = false, card = false;
        for (const wchar_t* f : c.files) {
            const bool upgrade = CString(f).Right(4) != L".txt" && CString(f).Right(4) != L".fil";
            (CString(f).Find(L"\\Flash Disk") == 0 ? flash : card) |= upgrade;
        }
        EXPECT_EQ(flash, FlashDiskHasUpgrade());
        EXPECT_EQ(card, SDCardHasUpgrade());
        for (const wchar_t* f : c.files) DeleteFile(f);
    }
    // A pattern that matches nothing: the result followed by the folder must give just the card
    // folder's path.
    EXPECT_EQ(CString(L"\\SD Card\\Zavo\\"), FindFirstMatch(CARD_UPGRADE_FOLDER, L"*.nothing") + CARD_UPGRADE_FOLDER);
}

// With OSMajor at 6, a plain .upg is still taken as the package, but a plain .ker is not taken as
// the kernel. Files whose names end in _CE6 are preferred for both once present.
TEST_F(Upgrade, FromVersionSixThePackageFallsBackButTheKernelDoesNot) {
    // OSMajor is set before any lookup, and API_CE6 must then report true, or the rest of the test
    // would check the wrong rules.
    BoardConfig::SetInt(L"Board", L"OSMajor", 6);
    ASSERT_TRUE(API_CE6());
    WriteBoard(L"\\Flash Disk\\Zavo\\abc.upg", "p");
    WriteBoard(L"\\Flash Disk\\Zavo\\abc.ker", "k");
    CString kernel, package, handOver;
    ASSERT_TRUE(FindUpgradeFiles(0, kernel, package, handOver));
    // FindUpgradeFiles still succeeds on the package alone; abc.ker is ignored and the kernel
    // comes back empty.
    EXPECT_EQ(CString(), kernel);
    EXPECT_EQ(CString(L"\\Flash Disk\\Zavo\\abc.upg"), package);
    WriteBoard(L"\\Flash Disk\\Zavo\\new_CE6.upg", "p");
    WriteBoard(L"\\Flash Disk\\Zavo\\new_CE6.ker", "k");
    ASSERT_TRUE(FindUpgradeFiles(0, kernel, package, handOver));
    EXPECT_EQ(CString(L"\\Flash Disk\\Zavo\\new_CE6.ker"), kernel);
    EXPECT_EQ(CString(L"\\Flash Disk\\Zavo\\new_CE6.upg"), package);
    // A card whose only kernel image is not one for version 6 has no upgrade.
    WriteBoard(L"\\SD Card\\Zavo\\abc.ker", "k");
    EXPECT_FALSE(SDCardHasUpgrade());
    // The flash disk keeps index 0, so index 1 is the card, which has no usable kernel and so no
    // location.
    EXPECT_FALSE(FindUpgradeFiles(1, kernel, package, handOver));
}

// The flash disk holds only a package and the card only a kernel: one question per location, flash
// disk first, each naming just its own file. CANCEL at both leaves no program launched and no
// shutdown signalled.
TEST_F(Upgrade, BothLocationsAskedInTurnAndDecliningBothEndsSilently) {
    WriteBoard(L"\\Flash Disk\\Zavo\\f.upg", "flash");
    WriteBoard(L"\\SD Card\\Zavo\\c.ker", "card");
    EXPECT_EQ(Shown(L"Press SET to upgrade the application with \\Flash Disk\\Zavo\\f.upg?"), StartAndAsk());
    panel.Press(CANCEL);
    EXPECT_EQ(Shown(L"Press SET to upgrade the kernel with \\SD Card\\Zavo\\c.ker?"), ScrolledLine());
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
    // Calls() lists the programs the upgrade launched; empty means neither the backup nor the
    // kernel writer started.
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(ShutdownSignalled());

    // Nothing anywhere: the message that says where upgrades go.
    DeleteFile(L"\\Flash Disk\\Zavo\\f.upg");
    DeleteFile(L"\\SD Card\\Zavo\\c.ker");
    // The check is find()==0 on a fragment, so only the start of the long message is pinned.
    const std::wstring none = StartAndAsk();
    EXPECT_EQ(0u, none.find(L"ould not locate a kernel or application upgrade file. Please download a .KER"));
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

// The shutdown (512) at a question ends the upgrade there: the card's location is not offered
// after the flash disk's, and at the backup question nothing is backed up, written or handed over.
TEST_F(Upgrade, TheShutdownAtAQuestionEndsTheUpgradeWithNothingWritten) {
    // The card holds a kernel and a package, so its question names both and, because there is a
    // kernel, is followed by the backup question.
    WriteBoard(L"\\Flash Disk\\Zavo\\f.upg", "flash");
    WriteBoard(L"\\SD Card\\Zavo\\k.ker", "kernel");
    WriteBoard(L"\\SD Card\\Zavo\\a.upg", "package");
    // The files are not rewritten between the two runs, so the second run also shows that the
    // first consumed nothing.
    for (const bool atBackup : {false, true}) {
        SCOPED_TRACE(atBackup ? "the backup question" : "the first location's question");
        EXPECT_EQ(Shown(L"Press SET to upgrade the application with \\Flash Disk\\Zavo\\f.upg?"), StartAndAsk());
        if (atBackup) {
            panel.Press(CANCEL);
            EXPECT_EQ(Shown(L"Press SET to upgrade the kernel with \\SD Card\\Zavo\\k.ker and the application with "
                            L"\\SD Card\\Zavo\\a.upg?"),
                      ScrolledLine());
            panel.Press(SET);
            EXPECT_EQ(Shown(L"Press SET to backup and restore registry settings (normally yes)?"), ScrolledLine());
        }
        // APPSHUTDOWN ends PerformUpgrade at once and is returned as its result. The screen is
        // printed if the upgrade is still running.
        panel.Press(APPSHUTDOWN);
        EXPECT_TRUE(panel.Done()) << panel.Screen().ToAnsi();
        EXPECT_EQ(unsigned(APPSHUTDOWN), panel.Finish());
        EXPECT_TRUE(Calls().empty());
        // Neither hand-over file exists, so no package was copied, and m_hShutdown stays clear:
        // the shutdown key alone does not take the reboot path.
        EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\SD Card.apg"));
        EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\Flash Disk.apg"));
        EXPECT_FALSE(ShutdownSignalled());
    }
}

// The same 100000-byte card package is accepted three times. SET, any other key, or 60 s without a
// key at the final message each end in APPSHUTDOWN with the shutdown event and the shutdown
// watchdog set.
TEST_F(Upgrade, APackageIsHandedOverAndEveryEndingOfTheFinalMessageReboots) {
    const std::string package = upgradetest::Pattern(100000);
    WriteBoard(L"\\SD Card\\Zavo\\app.upg", package);
    struct Case {
        const char* what;
        EDisplayEvents key;  // 0: the 60 seconds run out
    } cases[] = {{"SET", SET}, {"another key", DOWN}, {"60 seconds", EDisplayEvents(0)}};
    // The count of reboot lines before the key must equal the previous total, so the line is
    // logged only once the final message ends. After the key, the count must be one higher.
    int reboots = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so ShutdownSignalled reflects this run only.
        ResetEvent(m_hShutdown);
        EXPECT_EQ(Shown(L"Press SET to upgrade the application with \\SD Card\\Zavo\\app.upg?"), StartAndAsk());
        panel.Press(SET);
        // No kernel: no backup question, straight to the copy and the final message.
        EXPECT_EQ(Shown(L"Upgrade will be completed during reboot. If you are using a storage card, be sure to leave it "
                  L"inserted until the reboot is complete. Press SET to reboot now, or else the unit will reboot in "
                  L"60 seconds. If the registry needs restoring, the system will automatically reboot a second time."), ScrolledLine());
        // The package is already copied to the card's hand-over file, byte for byte, while the
        // final message is still waiting for its key.
        EXPECT_EQ(package, ReadBoard(L"\\Flash Disk\\SD Card.apg"));
        EXPECT_EQ(reboots, lines.Count(L"Shutting down system and rebooting to complete upgrade"));
        // A zero key means 60000 virtual ms pass with no key, so the countdown runs out.
        if (c.key) panel.Press(c.key);
        else panel.Advance(60000);
        EXPECT_EQ(unsigned(APPSHUTDOWN), panel.Finish());
        EXPECT_TRUE(lines.Has(REPORT_STATUS, L"User initiated an application upgrade using \\SD Card\\Zavo\\app.upg"));
        EXPECT_EQ(++reboots, lines.Count(REPORT_STATUS, L"Shutting down system and rebooting to complete upgrade"));
        EXPECT_TRUE(ShutdownSignalled());
        EXPECT_TRUE(ShutdownWatchdogStarted());
        EXPECT_TRUE(Calls().empty());
    }
    // Only the card's hand-over file is written; the flash disk's never appears.
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\Flash Disk.apg"));
}

// A flash-disk kernel with its .fil filter and a package. The kernel writer is held running so the
// countdown can be watched, and the package is copied only after the writer ends.
TEST_F(Upgrade, KernelBackupCountdownAndPackage) {
    WriteBoard(L"\\Flash Disk\\Zavo\\k.ker", "kernel");
    WriteBoard(L"\\Flash Disk\\Zavo\\k.fil", "; kept keys\r\nHKEY_LOCAL_MACHINE\\Comm\r\n");
    WriteBoard(L"\\Flash Disk\\Zavo\\a.upg", "package");
    Configure(L"OSUpdateApp.exe", 600000, 0);
    EXPECT_EQ(Shown(L"Press SET to upgrade the kernel with \\Flash Disk\\Zavo\\k.ker and the application with "
              L"\\Flash Disk\\Zavo\\a.upg?"), StartAndAsk());
    panel.Press(SET);
    EXPECT_EQ(Shown(L"Press SET to backup and restore registry settings (normally yes)?"), ScrolledLine());
    panel.Press(SET);
    // The backup ends at once; the kernel writer runs until released.
    ASSERT_TRUE(Until([this] { return panel.Line(0) == L"Performing upgrade"; }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Calls().size() < 2 && std::chrono::steady_clock::now() < until) panel.Settle();
    // The backup command carries /FILTER with the .fil file beside the kernel; without one (the
    // next test) /FILTER is absent.
    EXPECT_EQ((std::vector<std::string>{
                  "Launch.exe /BACKUP \\Flash Disk\\AutoReg.dat /QUIET /FILTER \\Flash Disk\\Zavo\\k.fil",
                  "OSUpdateApp.exe \\Flash Disk\\Zavo\\k.ker /s"}),
              Calls());
    EXPECT_EQ(CString(L"60 sec remain"), panel.Line(1));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"User initiated a kernel upgrade using \\Flash Disk\\Zavo\\k.ker"));
    // The backup: the Comm keys alone, readable by the station's user alone.
    const std::string backup = ReadBoard(REGISTRY_BACKUP_FILE);
    // The filter names only HKEY_LOCAL_MACHINE\Comm, so that key is in the backup and Services is
    // not.
    EXPECT_NE(std::string::npos, backup.find("[HKEY_LOCAL_MACHINE\\Comm]"));
    EXPECT_EQ(std::string::npos, backup.find("[HKEY_LOCAL_MACHINE\\Services"));
    std::string host;
    ASSERT_TRUE(MapBoardPath(REGISTRY_BACKUP_FILE, host));
    struct stat st{};
    ASSERT_EQ(0, ::stat(host.c_str(), &st));
    // The permission bits must be exactly 0600: read and write for the owner, nothing for others.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // 70 seconds: 59 down to 0, then 10 down to 1.
    std::vector<std::wstring> shown, expected;
    // 70 one-second steps: the display, at "60 sec remain" before the first step, counts 59 down
    // to 0, then starts again at 10 and counts down to 1 while the writer is still running.
    for (int i = 59; i >= 0; --i) expected.push_back(std::to_wstring(i) + L" sec remain");
    for (int i = 10; i >= 1; --i) expected.push_back(std::to_wstring(i) + L" sec remain");
    for (int second = 0; second < 70; ++second) {
        panel.Advance(1000);
        shown.emplace_back(panel.Line(1).GetString());
    }
    EXPECT_EQ(expected, shown);
    // While the kernel writer runs, the package has not yet been copied.
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\Flash Disk.apg")) << "the package follows the kernel";
    // Setting m_hOSUpdate lets the kernel writer finish; the test then waits for the upgrade to
    // pass the countdown, after which the package is in place.
    SetEvent(m_hOSUpdate);
    ASSERT_TRUE(UntilCleared());
    EXPECT_EQ("package", ReadBoard(L"\\Flash Disk\\Flash Disk.apg"));
    panel.Press(SET);
    EXPECT_EQ(unsigned(APPSHUTDOWN), panel.Finish());
    EXPECT_TRUE(ShutdownSignalled());
    // The backup is a registry store that restores as it was saved.
    EXPECT_TRUE(RegistryImportText(backup));
    EXPECT_EQ(backup, RegistryExportText());
}

// A card kernel with no .fil file. A writer exit code of 1 gives the failure message and no
// reboot. The second run exits 0 with the backup declined: only the writer is launched and the
// completion message follows.
TEST_F(Upgrade, AKernelAloneWithoutFilterAndAFailedWrite) {
    WriteBoard(L"\\SD Card\\Zavo\\k.ker", "kernel");
    Configure(L"OSUpdateApp.exe", 0, 1);
    EXPECT_EQ(Shown(L"Press SET to upgrade the kernel with \\SD Card\\Zavo\\k.ker?"), StartAndAsk());
    panel.Press(SET);
    EXPECT_EQ(Shown(L"Press SET to backup and restore registry settings (normally yes)?"), ScrolledLine());
    panel.Press(SET);
    ASSERT_TRUE(UntilCleared());
    EXPECT_EQ(Shown(L"Upgrade failed. Please check and make sure you selected the correct upgrade file. The upgrade may "
              L"be corrupt and need to be recopied. Please correct and try again. If the upgrade was partially "
              L"written before the problem occured rebooting may result in the kernel not being able to launch."), ScrolledLine());
    EXPECT_EQ((std::vector<std::string>{"Launch.exe /BACKUP \\Flash Disk\\AutoReg.dat /QUIET",
                                        "OSUpdateApp.exe \\SD Card\\Zavo\\k.ker /s"}),
              Calls());
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_FALSE(ShutdownSignalled());

    // Declining the backup goes on without one.
    ::unlink(StatePath("upgrade-programs.log").c_str());
    // The program log was removed just before this, so Calls() below lists only this run's
    // launches.
    Configure(L"OSUpdateApp.exe", 0, 0);
    // The first SET accepts the kernel, and the CANCEL after it declines the backup.
    StartAndAsk();
    panel.Press(SET);
    panel.Press(CANCEL);
    ASSERT_TRUE(UntilCleared());
    EXPECT_EQ(Shown(L"Upgrade is complete. You may remove the storage card if used. Press SET to reboot now and start the "
              L"new kernel, or else the unit will reboot in 60 seconds. If the registry needs restoring, the system "
              L"will automatically reboot a second time."), ScrolledLine());
    EXPECT_EQ((std::vector<std::string>{"OSUpdateApp.exe \\SD Card\\Zavo\\k.ker /s"}), Calls());
    panel.Press(SET);
    EXPECT_EQ(unsigned(APPSHUTDOWN), panel.Finish());
}

// Three ways the backup fails: exit code 1, still running at 120 s, or Launch.exe missing. Each
// ends at a message with no backup file left and no kernel written.
TEST_F(Upgrade, AFailedBackupDeletesItsFileAndStops) {
    WriteBoard(L"\\Flash Disk\\Zavo\\k.ker", "kernel");
    const std::wstring unable =
        L"Unable to backup the registry. There must be over 200KB free in the \\Flash Disk folder to use the "
        L"registry backup option.";
    // waitMs and exitCode configure Launch.exe. installed false deletes LAUNCH_PROGRAM, so it
    // cannot start and is never recorded.
    struct Case {
        const char* what;
        int64_t waitMs;
        int exitCode;
        bool installed;
        std::wstring message;
    } cases[] = {
        {"exit code 1", 0, 1, true, unable},
        {"still running after 120 s", 600000, 0, true, unable},
        {"no Launch.exe", 0, 0, false,
         L"Could not start or could not find the program Launch.exe which is necessary to backup and restore the "
         L"registry."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(StatePath("upgrade-programs.log").c_str());
        ResetEvent(m_hLaunch);
        Configure(L"Launch.exe", c.waitMs, c.exitCode);
        if (!c.installed) {
            ASSERT_TRUE(DeleteFile(LAUNCH_PROGRAM));
        }
        StartAndAsk();
        panel.Press(SET);
        panel.Press(SET);
        if (c.installed) {
            // The stand-in records its call once its backup is written.
            ASSERT_TRUE(Until([] { return Calls().size() == 1; }));
            if (c.waitMs) {
                // At 119 virtual seconds the backup file still exists. One more second reaches 120
                // s, after which the station gives up and removes the file.
                panel.Advance(119000);
                EXPECT_TRUE(Path::FileExists(REGISTRY_BACKUP_FILE)) << "still waiting";
                panel.Advance(1000);
            }
            EXPECT_TRUE(Until([] { return !Path::FileExists(REGISTRY_BACKUP_FILE); }));
        }
        EXPECT_EQ(Shown(c.message), ScrolledLine());
        EXPECT_FALSE(Path::FileExists(REGISTRY_BACKUP_FILE));
        // One recorded call when Launch.exe ran, none when it was missing.
        EXPECT_EQ(c.installed ? 1u : 0u, Calls().size());
        panel.Press(CANCEL);
        EXPECT_EQ(0u, panel.Finish());
        SetEvent(m_hLaunch);
    }
}

// The old hand-over file must survive both a copy that fails partway and a failed rename, with no
// .part file left behind.
TEST_F(Upgrade, AFaultWhileCopyingThePackageLeavesNoHalfPackage) {
    const std::string package = upgradetest::Pattern(200000);
    WriteBoard(L"\\SD Card\\Zavo\\app.upg", package);
    WriteBoard(L"\\Flash Disk\\SD Card.apg", "the previous package, whole");
    const std::wstring unable = L"Unable to copy the application upgrade file \\SD Card\\Zavo\\app.upg to the Flash "
                                L"Disk. Make sure there is space free and try again.";
    // The flash disk fails in the middle of the copy, then the rename over the hand-over file.
    for (int fault = 0; fault < 2; ++fault) {
        SCOPED_TRACE(fault);
        // The 50000 limit on the flash disk cuts the 200000-byte copy off partway. The second pass
        // instead fails the rename step of the replace.
        if (fault == 0) TestSetVolumeLimits(L"Flash Disk", -1, -1, 50000);
        else TestFailNextReplaceAt(ReplaceStep::rename);
        StartAndAsk();
        panel.Press(SET);
        EXPECT_EQ(Shown(unable), ScrolledLine());
        panel.Press(CANCEL);
        EXPECT_EQ(0u, panel.Finish());
        EXPECT_EQ("the previous package, whole", ReadBoard(L"\\Flash Disk\\SD Card.apg"));
        EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\SD Card.apg.part"));
        // All limits back to -1, so the next pass and the final copy run unrestricted.
        TestSetVolumeLimits(L"Flash Disk", -1, -1, -1);
    }
    // A copy cut off by a power cut leaves its partial file under another name, which the next
    // copy replaces.
    WriteBoard(L"\\Flash Disk\\SD Card.apg.part", "half");
    // A leftover .part file does not block the copy: afterwards the whole package is in place and
    // the .part is gone.
    StartAndAsk();
    panel.Press(SET);
    EXPECT_EQ(package, ReadBoard(L"\\Flash Disk\\SD Card.apg"));
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\SD Card.apg.part"));
}

// Six files in the flash upgrade folder, a subfolder holding one file, and a package on the card.
// Only flash-disk items are removed, and keep.txt stays.
TEST_F(Upgrade, RemovingOldUpgradeFiles) {
    for (const wchar_t* f : {L"a.ker", L"a.fil", L"b.upg", L"c_CE6.upg", L"readme.txt", L"keep.txt"})
        WriteBoard(CString(FLASH_UPGRADE_FOLDER) + f, "x");
    ASSERT_TRUE(CreateDirectory(L"\\Flash Disk\\Zavo\\Upgrade", nullptr));
    WriteBoard(L"\\Flash Disk\\Zavo\\Upgrade\\one.dll", "x");
    WriteBoard(L"\\SD Card\\Zavo\\card.upg", "x");

    TTerminalOperationsMenu menu;
    menu.BuildMenu();
    // remove stays -1 if no item has that name, and the ASSERT then stops the test.
    int remove = -1;
    for (int i = 0; i < menu.GetItemCount(); ++i)
        if (menu.GetItem(i)->m_strName == L"Remove Upgrade Files") remove = i;
    ASSERT_GE(remove, 0);
    // UpdateItem recomputes visibility: the item is shown while the flash disk has upgrade files
    // and hidden once they are gone.
    menu.UpdateItem(remove);
    EXPECT_TRUE(menu.GetItem(remove)->m_bVisible);

    panel.Start([] { return PromptRemoveUpgradeFiles(); });
    EXPECT_EQ(Shown(L"Would you like to free up space by removing old upgrade files on the flash disk?"), ScrolledLine());
    panel.Press(SET);
    // Five files, the folder's file and the folder.
    EXPECT_EQ(CString(L"7 file(s)|were deleted."), panel.Screen());
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
    // The status report carries the same count as the display.
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"User removed 7 upgrade files"));
    EXPECT_TRUE(Path::FileExists(L"\\Flash Disk\\Zavo\\keep.txt"));
    EXPECT_TRUE(Path::FileExists(L"\\SD Card\\Zavo\\card.upg"));
    EXPECT_FALSE(Path::DirExists(L"\\Flash Disk\\Zavo\\Upgrade"));
    EXPECT_FALSE(FlashDiskHasUpgrade());
    menu.UpdateItem(remove);
    EXPECT_FALSE(menu.GetItem(remove)->m_bVisible);

    // A second run finds nothing and shows its own message instead of a count.
    panel.Start([] { return PromptRemoveUpgradeFiles(); });
    panel.Press(SET);
    EXPECT_EQ(CString(L"No upgrade files|were present."), panel.Screen());
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

}  // namespace
