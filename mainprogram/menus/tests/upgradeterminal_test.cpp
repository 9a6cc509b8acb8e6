// The upgrade archive sent from a terminal by lrzsz's sz: a whole archive made by zip is unpacked
// into the flash disk's upgrade folder and the upgrade's questions follow; an archive of another
// name, with a file outside its top folder, with a climbing entry, with a damaged entry, or cut
// off by its sender leaves nothing behind. An old upgrade can be applied again without a
// transfer, and without a terminal there is nothing to receive.
#include <cstdlib>
#include <cstring>

#include "frontpanel/tests/terminal_client.h"
#include "mainprogram/menus/tests/lrzszpeer.h"
#include "mainprogram/menus/tests/upgradetest.h"
#include "testsupport/vclockrun.h"

namespace {

const char* const kPromptEnd = "Send it now using YModem (press ESC to abort)\r\n";

class TerminalUpgrade : public upgradetest::UpgradeStation {
protected:
    // The terminal's session, ended with the test, settles its screen on the platform clock, and
    // the front panel's server waits for it as the process exits.
    void TearDown() override {
        UpgradeStation::TearDown();
        testsupport::KeepTimeMovingAtExit();
    }
    // A shell command in the peer's folder; its exit status.
    static int Sh(const TLrzszPeer& peer, const std::string& command) {
        const int status = std::system(("cd '" + peer.Dir() + "' && (" + command + ") >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // "Upgrade Firmware" with the terminal's session lent; the station has prompted and asks for
    // the first header.
    void StartUpgrade(TTerminalOperationsMenu& menu, TTerminalClient& term) {
        term.Send("x");
        DrainEvents();
        panel.Start([&menu] { return menu.UpgradeFromTerminal(); });
        ASSERT_TRUE(ReadThrough(term.Fd(), kPromptEnd));
    }
    // sz sends the file; the station's waits for a quiet line run on 10 virtual ms a real one.
    int Send(TLrzszPeer& sz, TTerminalClient& term, const std::string& file) {
        EXPECT_TRUE(sz.Start(term.Fd(), "sz --ymodem -vv " + file));
        return sz.Wait(120, [] { VirtualClock::Advance(10); });
    }
    // The upgrade folder holds no file, and no staging folder is left.
    static std::vector<std::string> Unpacked() {
        std::vector<std::string> names;
        std::string host;
        if (MapBoardPath(L"\\Flash Disk\\Zavo", host)) {
            const std::string cmd = "cd '" + host + "' 2>/dev/null && find . -type f";
            if (FILE* p = ::popen(cmd.c_str(), "r")) {
                char line[512];
                while (std::fgets(line, sizeof line, p)) names.emplace_back(line, std::strcspn(line, "\n"));
                ::pclose(p);
            }
        }
        if (Path::DirExists(L"\\Flash Disk\\Zavo.staging")) names.push_back("<staging folder>");
        return names;
    }
    // The station's message after a failed transfer: the archive's name over the failure.
    void ExpectFailure(const std::string& name, const wchar_t* failure) {
        EXPECT_TRUE(Until([&] { return panel.Screen() == CString(name.c_str()) + L"|" + failure; }))
            << panel.Screen().ToAnsi();
        panel.Press(CANCEL);
        EXPECT_EQ(0u, panel.Finish());
        EXPECT_EQ(std::vector<std::string>{}, Unpacked());
        EXPECT_TRUE(Calls().empty());
    }
};

TEST_F(TerminalUpgrade, AnArchiveFromSzIsUnpackedAndTheQuestionsFollow) {
    // Files of an old upgrade go before the transfer.
    ASSERT_TRUE(CreateDirectory(FLASH_UPGRADE_FOLDER, nullptr));
    upgradetest::WriteBoard(L"\\Flash Disk\\Zavo\\old.txt", "kept");
    TTerminalClient term(panel);
    TTerminalOperationsMenu menu;
    TLrzszPeer sz;
    const std::string package = upgradetest::Pattern(300000);
    sz.Write("package.bin", package);
    ASSERT_EQ(0, Sh(sz, "mkdir -p Zavo_v3.0.7/Upgrade && mv package.bin Zavo_v3.0.7/abc_CE6.upg && "
                        "echo kernel >Zavo_v3.0.7/abc.ker && echo notes >Zavo_v3.0.7/readme.txt && "
                        "echo lib >Zavo_v3.0.7/Upgrade/lib.dll && zip -qr Zavo_v3.0.7.zip Zavo_v3.0.7"));
    StartUpgrade(menu, term);
    EXPECT_EQ(0, Send(sz, term, "Zavo_v3.0.7.zip"));
    // The question scrolls by on the clock the transfer moved: its end is read.
    const std::wstring question = L"Press SET to upgrade the kernel with \\Flash Disk\\Zavo\\abc.ker and the "
                                  L"application with \\Flash Disk\\Zavo\\abc_CE6.upg?";
    const std::wstring seen = ScrolledLine();
    EXPECT_GE(seen.size(), 20u);
    EXPECT_TRUE(question.ends_with(seen)) << CString(seen).ToAnsi();
    EXPECT_EQ(package, upgradetest::ReadBoard(L"\\Flash Disk\\Zavo\\abc_CE6.upg"));
    EXPECT_EQ("lib\n", upgradetest::ReadBoard(L"\\Flash Disk\\Zavo\\Upgrade\\lib.dll"));
    EXPECT_EQ("kept", upgradetest::ReadBoard(L"\\Flash Disk\\Zavo\\old.txt"));
    EXPECT_FALSE(Path::DirExists(L"\\Flash Disk\\Zavo.staging"));
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\Zavo\\Zavo_v3.0.7.zip")) << "the archive itself is not kept";
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"User transferred upgrade file: \"\\Flash Disk\\Zavo\\Zavo_v3.0.7.zip\""));
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_TRUE(Calls().empty());
}

TEST_F(TerminalUpgrade, RefusedArchivesLeaveNothing) {
    TTerminalClient term(panel);
    TTerminalOperationsMenu menu;
    struct Case {
        const char* what;
        const char* make;  // shell command making the file
        const char* file;
        const wchar_t* failure;
        const wchar_t* warning;  // a report line the station gives ("" for none)
    } cases[] = {
        {"not a zip name", "echo data >upgrade.tar", "upgrade.tar", L"expected .Zip format",
         L"Firmware upgrade file should be in .zip format: \"\\Flash Disk\\Zavo\\upgrade.tar\""},
        {"a file outside the top folder",
         "mkdir -p Zavo_v1 && echo p >Zavo_v1/a.upg && echo r >readme.txt && zip -q top.zip Zavo_v1/a.upg readme.txt",
         "top.zip", L"Upgrade failed!", L"Unexpected file in .zip upgrade file: \"\\readme.txt\""},
        {"a folder outside the top folder",
         "mkdir -p Zavo_v1 other && echo p >Zavo_v1/a.upg && echo o >other/b.upg && zip -qr folder.zip Zavo_v1 other",
         "folder.zip", L"Upgrade failed!", L"Unexpected folder in .zip upgrade file: \"\\other\""},
        {"a climbing entry",
         "python3 -c \"import zipfile; z = zipfile.ZipFile('evil.zip', 'w'); z.writestr('Zavo_v1/a.upg', 'p'); "
         "z.writestr('Zavo_v1/../../evil.txt', 'evil'); z.close()\"",
         "evil.zip", L"Upgrade failed!", L"Unable to transfer upgrade file: \"\\Flash Disk\\Zavo\\evil.zip\""},
        {"an entry of the top folder's own name",
         "python3 -c \"import zipfile; z = zipfile.ZipFile('self.zip', 'w'); z.writestr('Zavo_v1/a.upg', 'p'); "
         "z.writestr('Zavo_v2', 'x'); z.close()\"",
         "self.zip", L"Upgrade failed!", L"Unexpected file in .zip upgrade file: \"\\Zavo_v2\""},
        {"a damaged entry",
         "head -c 200000 /dev/urandom >big.upg && mkdir -p Zavo_v1 && mv big.upg Zavo_v1/ && zip -q0 dmg.zip Zavo_v1/big.upg && "
         "printf 'XXXX' | dd of=dmg.zip bs=1 seek=100000 conv=notrunc status=none",
         "dmg.zip", L"Upgrade failed!", L"Unable to transfer upgrade file: \"\\Flash Disk\\Zavo\\dmg.zip\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TLrzszPeer sz;
        ASSERT_EQ(0, Sh(sz, c.make));
        StartUpgrade(menu, term);
        Send(sz, term, c.file);
        ExpectFailure(c.file, c.failure);
        if (*c.warning) {
            EXPECT_TRUE(lines.Has(c.warning)) << lines.All();
        }
        std::string root = StationRoot();
        EXPECT_EQ(0, Sh(sz, "test -z \"$(find '" + root + "' -name evil.txt)\""));
        term.Take();
    }
}

TEST_F(TerminalUpgrade, AnArchiveCutOffBySzLeavesNothing) {
    TTerminalClient term(panel);
    TTerminalOperationsMenu menu;
    TLrzszPeer sz;
    ASSERT_EQ(0, Sh(sz, "mkdir -p Zavo_v9 && head -c 3000000 /dev/urandom >Zavo_v9/a.upg && "
                        "echo k >Zavo_v9/b.ker && zip -q0r cut.zip Zavo_v9"));
    StartUpgrade(menu, term);
    ASSERT_TRUE(sz.Start(term.Fd(), "sz --ymodem -vv cut.zip"));
    // Killed once the first entry is being staged.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Path::FileExists(L"\\Flash Disk\\Zavo.staging\\a.upg") && std::chrono::steady_clock::now() < until) {
        VirtualClock::Advance(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(Path::FileExists(L"\\Flash Disk\\Zavo.staging\\a.upg"));
    sz.Interrupt();
    EXPECT_NE(0, sz.Wait());
    // The station waits for a quiet line after the cancel.
    for (int i = 0; i < 600 && panel.Line(1) != L"Upgrade failed!"; ++i) panel.Advance(100);
    ExpectFailure("cut.zip", L"Upgrade failed!");
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Unable to transfer upgrade file: \"\\Flash Disk\\Zavo\\cut.zip\""));
}

TEST_F(TerminalUpgrade, AnOldUpgradeIsAppliedAgainWithoutATransfer) {
    ASSERT_TRUE(CreateDirectory(FLASH_UPGRADE_FOLDER, nullptr));
    upgradetest::WriteBoard(L"\\Flash Disk\\Zavo\\a.upg", "old");
    TTerminalOperationsMenu menu;
    panel.Start([&menu] { return menu.UpgradeFromTerminal(); });
    EXPECT_EQ(Shown(L"Files from a previous upgrade are present on the system, would you like to re-apply the old "
                    L"upgrade?"),
              ScrolledLine());
    panel.Press(SET);
    EXPECT_EQ(Shown(L"Press SET to upgrade the application with \\Flash Disk\\Zavo\\a.upg?"), ScrolledLine());
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ("old", upgradetest::ReadBoard(L"\\Flash Disk\\Zavo\\a.upg"));
}

TEST_F(TerminalUpgrade, WithoutATerminalTheAnnouncedNameAndAnEmptyLine) {
    TTerminalOperationsMenu menu;
    panel.Start([&menu] { return menu.UpgradeFromTerminal(); });
    EXPECT_EQ(CString(L"A terminal must|start the transfer"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(CString(L"Zavo_vx.x.x.zip|"), panel.Screen());
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_FALSE(Path::DirExists(L"\\Flash Disk\\Zavo.staging"));
}

}  // namespace
