// "Logged Data" keys, find and export: the jumps by time, the ends, the help page without a
// terminal, the action list with and without a terminal, Find past the last entry, two card
// exports of one day, a remote-operations client that gets nothing from the keypad, and the
// export by YMODEM to rz.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/users/remoteops.h"
#include "base/values/bxpdata.h"
#include "frontpanel/tests/terminal_client.h"
#include "mainprogram/menus/loggeddata.h"
#include "mainprogram/menus/logdownload.h"
#include "mainprogram/menus/tests/downloadtest.h"
#include "mainprogram/menus/tests/lrzszpeer.h"
#include "testsupport/threads.h"

using downloadtest::ReadBoardFile;

namespace {

// Fixture on the download menus: it supplies the log, the rows, the base name of a download and
// the text of a whole export.
class LoggedDataKeys : public downloadtest::DownloadMenus {
protected:
    // SET takes the log the choice proposes; the viewer opens on the newest entry.
    void View() {
        panel().Start([this] { return list.Run(); });
        EXPECT_EQ(L"Select Log", Row(0));
        panel().Press(SET);
    }
    void Close() {
        panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }
    // Each note is on a whole hour, with minutes and seconds at zero.
    void Note(int year, int month, int day, int hour, const wchar_t* text) {
        ASSERT_TRUE(Log().AppendNote(TTime(year, month, day, hour, 0, 0, 0).GetTicks(), text));
    }
    // SET, then the action of that place in the list.
    void Action(int index) {
        panel().Press(SET);
        EXPECT_EQ(L"Select action:", Row(0));
        for (int i = 0; i < index; ++i) panel().Press(DOWN);
        panel().Press(SET);
    }
    // The viewer's exports go straight into "\SD Card" under the log's base name, and later
    // exports of the same day add "_01", "_02" and so on; for example, n = 2 gives the base name
    // with "_02.csv".
    CString ViewerCardFile(int n = 0) {
        CString name = L"\\SD Card\\" + DownloadBaseName(Log());
        if (n > 0) {
            CString suffix;
            suffix.Format(L"_%02d", n);
            name += suffix;
        }
        return name + L".csv";
    }

    TLoggedDataList list;
};

TEST_F(LoggedDataKeys, JumpsByTimeAndToTheEnds) {
    Note(2025, 11, 30, 12, L"A");
    Note(2025, 12, 1, 0, L"B");
    Note(2025, 12, 15, 10, L"C");
    Note(2026, 1, 10, 9, L"D");
    Note(2026, 1, 19, 6, L"E");
    Note(2026, 1, 20, 8, L"F");
    Note(2026, 1, 20, 12, L"G");
    Note(2026, 12, 5, 10, L"H");
    Note(2027, 1, 1, 5, L"I");
    View();
    EXPECT_EQ(L"I", Row(0));
    panel().Press(UP);
    EXPECT_EQ(L"H", Row(0));
    panel().Type(L'm');  // December: 1 January of the next year
    EXPECT_EQ(L"I", Row(0));
    panel().Press({UP, UP});
    EXPECT_EQ(L"G", Row(0));
    panel().Type(L'D');  // the start of the day
    EXPECT_EQ(L"F", Row(0));
    panel().Type(L'D');  // already there: the day before
    EXPECT_EQ(L"E", Row(0));
    panel().Type(L'M');  // January: 1 December of the year before
    // From E on 19 January, M goes to B at midnight of 1 December, not to D earlier in January.
    EXPECT_EQ(L"B", Row(0));
    EXPECT_EQ(L"12/01/2025 00:00:00", Row(1));
    // From B, d lands on C, the first entry after 1 December.
    panel().Type(L'd');
    EXPECT_EQ(L"C", Row(0));
    // From C in December 2025, y lands on D, the first entry of 2026; Y from D then goes back to
    // A, the first of 2025.
    panel().Type(L'y');
    EXPECT_EQ(L"D", Row(0));
    panel().Type(L'Y');
    EXPECT_EQ(L"A", Row(0));
    panel().Type(L'x');  // no key of the table
    EXPECT_EQ(L"A", Row(0));

    // e and b jump past the newest and oldest entries to the end and beginning marks; UP and DOWN
    // step back onto those entries.
    panel().Type(L'e');
    EXPECT_EQ(L"End of log", Row(0));
    panel().Press(UP);
    EXPECT_EQ(L"I", Row(0));
    panel().Type(L'b');
    EXPECT_EQ(L"Beginning of log", Row(0));
    panel().Press(DOWN);
    EXPECT_EQ(L"A", Row(0));
    Close();
}

TEST_F(LoggedDataKeys, HelpAndActionsWithoutATerminal) {
    logviewwalk::Fill(Log(), 5);
    View();
    logviewwalk::Expect(panel(), 4, "the newest");
    // The help page waits for the next key, which does nothing else.
    panel().Type(L'?');
    // The help page is still open, waiting for its key, so Run has not returned.
    EXPECT_FALSE(panel().Done());
    panel().Press(UP);
    logviewwalk::Expect(panel(), 4, "after the help");
    // Three actions; the third returns to the view.
    panel().Press(SET);
    EXPECT_EQ(L"Select action:", Row(0));
    EXPECT_EQ(L"Find", Row(1));
    panel().Press(DOWN);
    EXPECT_EQ(L"Export SD Card", Row(1));
    panel().Press(DOWN);
    EXPECT_EQ(L"Return to View", Row(1));
    panel().Press(SET);
    logviewwalk::Expect(panel(), 4, "returned");
    // CANCEL on the list returns as well.
    panel().Press({SET, CANCEL});
    logviewwalk::Expect(panel(), 4, "cancelled");
    Close();
}

TEST_F(LoggedDataKeys, Find) {
    logviewwalk::Fill(Log(), 60);
    View();
    Action(0);
    // The editor proposes the current time, which is after every filled entry.
    EXPECT_EQ(L"Enter date-time", Row(0));
    EXPECT_EQ(L"03/02/2026 10:00:00", Row(1));
    panel().Press(SET);  // now: after the last entry
    EXPECT_EQ(L"End of log", Row(0));
    panel().Press(UP);
    logviewwalk::Expect(panel(), 59, "the newest before the end");
    Action(0);
    for (int i = 0; i < 5; ++i) panel().Press(LEFT);
    panel().Press(DOWN);
    // The edited time is midnight of the same day, before entry 0.
    EXPECT_EQ(L"03/02/2026 00:00:00", Row(1));
    panel().Press(SET);
    logviewwalk::Expect(panel(), 0, "the first at or after midnight");
    panel().Press(DOWN);
    logviewwalk::Expect(panel(), 1, "and on from there");
    Close();
}

TEST_F(LoggedDataKeys, CardExportsOfOneDay) {
    logviewwalk::Fill(Log(), 5);
    View();
    for (int n = 0; n < 2; ++n) {
        Action(1);
        EXPECT_EQ(L"Select download type", Row(0));
        // Three UPs from "Since last download" reach "Whole log".
        panel().Press({UP, UP, UP, SET});  // "Whole log"
        // In the viewer the message puts the file on the first row and the outcome on the second;
        // the second export of the day gets "_01".
        EXPECT_EQ(std::wstring(ViewerCardFile(n).GetString()), Row(0));
        EXPECT_EQ(L"Download complete", Row(1));
        panel().Press(CANCEL);
        logviewwalk::Expect(panel(), 4, "back in the view");
    }
    EXPECT_EQ(WholeExport(), ReadBoardFile(ViewerCardFile(0)));
    EXPECT_EQ(WholeExport(), ReadBoardFile(ViewerCardFile(1)));
    Close();
}

TEST_F(LoggedDataKeys, NoCard) {
    // Without the card folder the export asks for a card; SET checks again and asks again while
    // the folder is still missing.
    ASSERT_TRUE(Path::RemoveFolder(L"\\SD Card"));
    logviewwalk::Fill(Log(), 5);
    View();
    Action(1);
    EXPECT_EQ(L"Insert SD card", Row(0));
    EXPECT_EQ(L"SET to continue", Row(1));
    panel().Press(SET);  // still none
    EXPECT_EQ(L"Insert SD card", Row(0));
    panel().Press(CANCEL);
    logviewwalk::Expect(panel(), 4, "nothing exported");
    Close();
}

// The server's view: how many clients it serves.
struct RemoteOpsProbe : TRemoteOps {
    // Server threads are added and ended by other threads, so they are counted under m_ListLock; a
    // thread that is done is not counted.
    size_t Connections() {
        EnterCriticalSection(&m_ListLock);
        size_t n = 0;
        for (TServerThread* t : m_ServerList) n += !t->IsDone();
        LeaveCriticalSection(&m_ListLock);
        return n;
    }
};

TEST_F(LoggedDataKeys, ARemoteOperationsClientGetsNothingFromTheKeypad) {
    RemoteOpsProbe server;
    ASSERT_FALSE(server.IsDone());
    // The export looks for a client through RemoteOps, so the probe is installed here and removed
    // before it leaves scope at the end.
    RemoteOps = &server;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(StationPort(GUI_PORT)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // The export starts only after the server has taken the connection, so the client exists while
    // the export runs.
    ASSERT_TRUE(RunUntil([&] { return server.Connections() == 1; }));

    logviewwalk::Fill(Log(), 5);
    View();
    Action(1);
    panel().Press({UP, UP, UP, SET});
    EXPECT_EQ(std::wstring(ViewerCardFile().GetString()), Row(0));
    EXPECT_EQ(L"Download complete", Row(1));
    panel().Press(CANCEL);
    Close();
    EXPECT_EQ(WholeExport(), ReadBoardFile(ViewerCardFile()));
    pollfd p{fd, POLLIN, 0};
    // poll returning 0 means it timed out after 200 ms with nothing to read on the socket.
    EXPECT_EQ(0, ::poll(&p, 1, 200)) << "nothing was announced or sent to the client";
    ::close(fd);
    RemoteOps = nullptr;
}

// A remote-operations client that answers Ack to everything and keeps what it was sent.
class AckingClient {
public:
    AckingClient() {
        EXPECT_EQ(0, socket.Connect(L"127.0.0.1", GUI_PORT, TCPSocket));
        // The thread reads each request, keeps a copy and answers Ack followed by the request's
        // first byte, its opcode.
        m_thread = testsupport::Spawn([this] {
            for (;;) {
                TBXPData request;
                // A failed read, such as the one after Abort in the destructor, ends the thread.
                if (!socket.Read(request, 0)) return;
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    fields.emplace_back(request.Get()(), static_cast<size_t>(request.Get().GetLength()));
                }
                TBXPData answer;
                answer.Write(TProtoOpcode::Ack);
                answer.Write(static_cast<unsigned char>(request.Get()()[0]));
                answer.StopEncapsulate();
                socket.Write(answer, 5000);
            }
        });
    }
    ~AckingClient() {
        // Abort comes first, so a thread waiting in Read can leave and the wait can end.
        socket.Abort();
        WaitForSingleObject(m_thread, 30000);
        CloseHandle(m_thread);
    }
    // The thread appends while the test reads, so a copy is taken under the lock.
    std::vector<std::string> Fields() {
        std::lock_guard<std::mutex> g(m_lock);
        return fields;
    }
    TSocketClient socket;

private:
    std::mutex m_lock;
    std::vector<std::string> fields;
    HANDLE m_thread = nullptr;
};

TEST_F(LoggedDataKeys, AtATerminalTheCardExportGoesToTheRemoteOperationsClient) {
    TTerminalClient term(panel());
    RemoteOpsProbe server;
    ASSERT_FALSE(server.IsDone());
    RemoteOps = &server;
    {
        AckingClient client;
        ASSERT_TRUE(RunUntil([&] { return server.Connections() == 1; }));
        logviewwalk::Fill(Log(), 5);
        View();
        Action(1);
        panel().Press({UP, UP, UP, SET});
        ASSERT_TRUE(RunUntil([&] { return Row(1) == L"Download complete"; }));
        EXPECT_EQ(std::wstring(ViewerCardFile().GetString()), Row(0));
        panel().Press(CANCEL);
        Close();
        // With a terminal, the export goes to the client instead of the card.
        EXPECT_FALSE(Path::FileExists(ViewerCardFile())) << "the client got the file";
        const std::vector<std::string> fields = client.Fields();
        ASSERT_GE(fields.size(), 3u);
        // Each field: its opcode, its 16-bit length, its data. The announcement: opcode 70 and
        // the bare file name.
        EXPECT_EQ(70, static_cast<unsigned char>(fields[0][0]));
        // Offset 3 skips the opcode byte and the two length bytes; the name ends in a NUL.
        EXPECT_EQ(3u, fields[0].find(Path::GetFileName(ViewerCardFile()).ToAnsi() + '\0'));
        std::string csv;
        // Every field between the announcement and the last field carries a piece of the CSV after
        // its three header bytes.
        for (size_t i = 1; i + 1 < fields.size(); ++i) {
            EXPECT_EQ(71, static_cast<unsigned char>(fields[i][0]));
            csv += fields[i].substr(3);
        }
        EXPECT_EQ(72, static_cast<unsigned char>(fields.back()[0]));
        EXPECT_EQ(WholeExport(), csv);
    }
    // Cleared only after the client has gone at the end of the block above.
    RemoteOps = nullptr;
}

TEST_F(LoggedDataKeys, ExportYmodemToRz) {
    logviewwalk::Fill(Log(), 100);
    TTerminalClient term(panel());
    View();
    panel().Press(SET);
    EXPECT_EQ(L"Select action:", Row(0));
    panel().Press({DOWN, DOWN});
    EXPECT_EQ(L"Export Ymodem", Row(1));
    panel().Press(SET);
    EXPECT_EQ(L"Select download type", Row(0));
    panel().Press({UP, UP, UP});
    term.Send("\r");  // the terminal's key: its session is the one lent
    // The banner shows that the export now runs over the terminal's session.
    EXPECT_NE(std::string::npos, term.Take().find("\r\n\r\nReady to send YModem file(s) (press ESC to abort)\r\n"));
    TLrzszPeer rz;
    // rz runs on the terminal's socket and receives the file there.
    ASSERT_TRUE(rz.Start(term.Fd(), "rz --ymodem -vv"));
    EXPECT_EQ(0, rz.Wait());
    // Lets the menu finish after the transfer, so the outcome message is on the panel.
    panel().Settle();
    const std::string name = (DownloadBaseName(Log()) + L".csv").ToAnsi();
    // YMODEM sends whole blocks, so the file is read without its padding.
    EXPECT_EQ(WholeExport(), rz.ReadUnpadded(name));
    // The message names the bare file, without the card folder.
    EXPECT_EQ(CString(name.c_str()).GetString(), Row(0));
    EXPECT_EQ(L"Download complete", Row(1));
    panel().Press(CANCEL);
    logviewwalk::Expect(panel(), 99, "back in the view");
    // The session runs again.
    term.Take();
    term.Send("z");
    Close();
}

}  // namespace
