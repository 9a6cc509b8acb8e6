// Terminal Operations: the log download over the terminal's own connection to lrzsz's rz, an
// empty range, a cancel from the terminal, a front-panel key during the download, no terminal to
// borrow, and the session's batches both ways against rz and sb. After every transfer the
// terminal's session runs again and the display can be taken by another terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "frontpanel/tests/terminal_client.h"
#include "mainprogram/menus/logdownload.h"
#include "mainprogram/menus/mainmenu.h"
#include "mainprogram/menus/terminalops.h"
#include "mainprogram/menus/tests/downloadtest.h"
#include "mainprogram/menus/tests/lrzszpeer.h"

namespace {

class TerminalOps : public downloadtest::DownloadMenus {
protected:
    // The file name of today's download of data.log over the terminal.
    std::string DownloadName() { return (DownloadBaseName(Log()) + L".csv").ToAnsi(); }

    // "Download log" with data.log and the download type (UP steps from "Since last download"),
    // the last SET typed at the terminal (its session is the one lent); the station then waits
    // for the terminal's YMODEM, its prompt read.
    void StartDownload(TTerminalOperationsMenu& menu, TTerminalClient& term, int typeSteps) {
        panel().Start([&menu] { return menu.TerminalDownloadLog(); });
        panel().Press(SET);
        EXPECT_EQ(L"Select download type", Row(0));
        for (int i = 0; i < typeSteps; ++i) panel().Press(UP);
        term.Send("\r");
        EXPECT_NE(std::string::npos, term.Take().find("Ready to send YModem file(s) (press ESC to abort)\r\n"));
        EXPECT_EQ(L"Sending...", Row(0));
    }
    // The message: the file name over the outcome; CANCEL ends it.
    void ExpectOutcome(const wchar_t* outcome) {
        EXPECT_EQ(CString(DownloadName().c_str()).GetString(), Row(0));
        EXPECT_EQ(std::wstring(outcome), Row(1));
        panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }
    // The session runs again and the display lock is free: a key of the terminal arrives, and
    // another terminal logs in.
    void ExpectGivenBack(TTerminalClient& term) {
        term.Take();
        term.Send("z");
        EXPECT_EQ(std::vector<unsigned>{0xFF7A}, DrainEvents());
        TTerminalClient other(panel());
        EXPECT_TRUE(other.Connected());
    }
};

TEST_F(TerminalOps, ShownOnlyWithATerminal) {
    {
        TTerminalOperationsMenu menu;
        EXPECT_FALSE(menu.m_bVisible);
        TMainMenu main;
        main.BuildMenu();
        ASSERT_GE(main.IndexOf(posTerminalOps), 0);
        EXPECT_FALSE(main.GetItem(main.IndexOf(posTerminalOps))->m_bVisible);
    }
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    EXPECT_TRUE(menu.m_bVisible);
    EXPECT_EQ(CString(L"Terminal Operations"), menu.m_strName);
    TMainMenu main;
    main.BuildMenu();
    // Between SD Card Operations and Diagnostics.
    EXPECT_EQ(main.IndexOf(posSDCard) + 1, main.IndexOf(posTerminalOps));
    EXPECT_EQ(main.IndexOf(posTerminalOps) + 1, main.IndexOf(posDiagnostics));
    EXPECT_TRUE(main.GetItem(main.IndexOf(posTerminalOps))->m_bVisible);
}

TEST_F(TerminalOps, TheLogReceivedByRzEqualsTheCardExport) {
    logviewwalk::Fill(Log(), 300);
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    StartDownload(menu, term, 3);  // "Whole log"
    TLrzszPeer rz;
    ASSERT_TRUE(rz.Start(term.Fd(), "rz --ymodem -vv"));
    EXPECT_EQ(0, rz.Wait());
    panel().Settle();
    const std::string received = rz.ReadUnpadded(DownloadName());
    ExpectOutcome(L"Download complete");
    EXPECT_EQ(WholeExport(), received);
    EXPECT_EQ(logviewwalk::EntryTime(299).GetTicks(), Log().LastExportEnd().GetTicks());
    ExpectGivenBack(term);
}

TEST_F(TerminalOps, AnEmptyRangeSendsTheHeaderAlone) {
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    StartDownload(menu, term, 0);
    TLrzszPeer rz;
    ASSERT_TRUE(rz.Start(term.Fd(), "rz --ymodem -vv"));
    EXPECT_EQ(0, rz.Wait());
    panel().Settle();
    EXPECT_EQ(Header(), rz.ReadUnpadded(DownloadName()));
    ExpectOutcome(L"Download complete");
    ExpectGivenBack(term);
}

// The terminal program's receiver up to the first data block, then its cancel.
void ReceiveAndCancel(int fd) {
    auto readBlock = [fd] {
        std::string block;
        size_t want = 0;
        while (want == 0 || block.size() < want) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1) return block;
            char buf[2048];
            const ssize_t n = ::recv(fd, buf, want == 0 ? 1 : want - block.size(), 0);
            if (n <= 0) return block;
            block.append(buf, static_cast<size_t>(n));
            // Bytes before the block's start are the prompt's.
            if (want == 0 && block[0] != 1 && block[0] != 2) block.clear();
            if (want == 0 && !block.empty()) want = block[0] == 1 ? 133 : 1029;
        }
        return block;
    };
    ::send(fd, "C", 1, MSG_NOSIGNAL);
    EXPECT_EQ(133u, readBlock().size()) << "the header";
    ::send(fd, "\x06" "C", 2, MSG_NOSIGNAL);
    EXPECT_EQ(1029u, readBlock().size()) << "the first data block";
    ::send(fd, "\x18\x18\x18\x18\x18\x18\x18\x18", 8, MSG_NOSIGNAL);
}

TEST_F(TerminalOps, ACancelFromTheTerminalFails) {
    logviewwalk::Fill(Log(), 300);
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    StartDownload(menu, term, 3);
    ReceiveAndCancel(term.Fd());
    panel().Settle();
    ExpectOutcome(L"Download failed!");
    EXPECT_EQ(0, Log().LastExportEnd().GetTicks());
    ExpectGivenBack(term);
}

TEST_F(TerminalOps, RzInterruptedByItsUserFails) {
    logviewwalk::Fill(Log(), 50000);
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    StartDownload(menu, term, 3);
    TLrzszPeer rz;
    // rz is started through a shell that execs it: the pid is rz's own.
    ASSERT_TRUE(rz.Start(term.Fd(), "rz --ymodem -vv"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!rz.Has(DownloadName()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rz.Interrupt();
    EXPECT_NE(0, rz.Wait());
    // The station waits for a quiet line after the cancel.
    for (int i = 0; i < 600 && Row(1) != L"Download failed!"; ++i) panel().Advance(100);
    ExpectOutcome(L"Download failed!");
    EXPECT_EQ(0, Log().LastExportEnd().GetTicks());
    ExpectGivenBack(term);
}

TEST_F(TerminalOps, AFrontPanelKeyAbortsTheDownload) {
    logviewwalk::Fill(Log(), 300);
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    StartDownload(menu, term, 3);
    // Waiting when the first progress display polls the keys.
    dorsel.Write(DOWN);
    panel().Advance(1000);
    TLrzszPeer rz;
    ASSERT_TRUE(rz.Start(term.Fd(), "rz --ymodem -vv"));
    rz.Wait();
    panel().Settle();
    ExpectOutcome(L"Download aborted");
    EXPECT_EQ(0, Log().LastExportEnd().GetTicks());
    ExpectGivenBack(term);
}

TEST_F(TerminalOps, WithoutATerminalToBorrow) {
    TTerminalOperationsMenu menu;
    panel().Start([&menu] { return menu.TerminalDownloadLog(); });
    panel().Press({SET, SET});
    EXPECT_EQ(L"A terminal must", Row(0));
    EXPECT_EQ(L"start the transfer", Row(1));
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_EQ(nullptr, menu.GetTransfer());

    // A terminal that went away: its session is not there to lend.
    {
        TTerminalClient term(panel());
        term.Send("x");
        DrainEvents();
    }
    DrainEvents();
    panel().Start([&menu] { return menu.TerminalDownloadLog(); });
    panel().Press({SET, SET});
    EXPECT_EQ(L"A terminal must", Row(0));
    EXPECT_EQ(0u, panel().Finish());
    // The display lock was given back: a terminal logs in.
    TTerminalClient again(panel());
}

TEST_F(TerminalOps, BatchesBothWaysWithLrzsz) {
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    const std::string a(3000, 'a');
    const std::string b = "second file\r\n";
    // Two files to rz, with their sizes.
    term.Send("x");
    DrainEvents();
    bool sent = false;
    panel().Start([&] {
        if (menu.BeginTerminalSend() && menu.OpenTerminalSendFile(L"a.txt", 3000)) {
            menu.GetTransfer()->WriteXmodem(a.data(), 3000);
            if (menu.NextTerminalSendFile(L"b.txt", static_cast<DWORD>(b.size())))
                menu.GetTransfer()->WriteXmodem(b.data(), static_cast<DWORD>(b.size()));
        }
        sent = menu.EndTerminalSend();
        return EDisplayEvents(0);
    });
    {
        TLrzszPeer rz;
        term.Take();
        ASSERT_TRUE(rz.Start(term.Fd(), "rz --ymodem -vv"));
        EXPECT_EQ(0, rz.Wait());
        EXPECT_EQ(0u, panel().Finish());
        EXPECT_TRUE(sent);
        EXPECT_EQ(a, rz.Read("a.txt"));
        EXPECT_EQ(b, rz.Read("b.txt"));
    }
    EXPECT_EQ(nullptr, menu.GetTransfer());

    // Two files from sb.
    term.Send("x");
    DrainEvents();
    std::vector<std::pair<std::string, std::string>> files;
    bool received = false;
    panel().Start([&] {
        CString name;
        DWORD size = 0;
        if (menu.BeginTerminalReceive(L"Ready to receive YModem file(s)\r\n")) {
            for (bool more = menu.OpenTerminalReceiveFile(name, size); more;
                 more = menu.NextTerminalReceiveFile(name, size)) {
                std::string data;
                char buf[1024];
                DWORD count = 0;
                while (menu.GetTransfer()->ReadXmodem(buf, sizeof buf, count)) data.append(buf, count);
                data.append(buf, count);
                files.emplace_back(name.ToAnsi(), data.substr(0, size));
            }
        }
        received = menu.EndTerminalReceive();
        return EDisplayEvents(0);
    });
    TLrzszPeer sb;
    sb.Write("one.bin", a);
    sb.Write("two.txt", b);
    // The station asks for the first file right after its prompt.
    EXPECT_TRUE(ReadThrough(term.Fd(), "Ready to receive YModem file(s)\r\n"));
    ASSERT_TRUE(sb.Start(term.Fd(), "sb --ymodem -vv one.bin two.txt"));
    // The station waits for a quiet line before it answers a header: 10 virtual ms a real one.
    EXPECT_EQ(0, sb.Wait(120, [] { VirtualClock::Advance(10); }));
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_TRUE(received);
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ("one.bin", files[0].first);
    EXPECT_EQ(a, files[0].second);
    EXPECT_EQ("two.txt", files[1].first);
    EXPECT_EQ(b, files[1].second);
    ExpectGivenBack(term);
}

}  // namespace
