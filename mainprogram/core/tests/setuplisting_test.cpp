// The setup listing: the header, the order of the sections, the column tables, masked values,
// the file and the socket forms (LIST over the local BXP server, with the test client), and the
// failures.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "engine/outputs/output.h"
#include "mainprogram/core/setuplisting.h"
#include "mainprogram/core/sntp.h"
#include "mainprogram/core/tests/bxptest.h"
#include "mainprogram/core/textcommands.h"
#include "platform/files/boardpath.h"
#include "setup/station.h"

namespace {

// Padding helper for the expected listings, which right-align values in fixed widths.
std::string Sp(int n) { return std::string(static_cast<size_t>(n), ' '); }

// Reads the whole file in binary mode, so the CR LF pairs can be compared exactly; a file that
// cannot be opened gives an empty string.
std::string ReadFile(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sections that name themselves, a password set and one unset, and a table of five columns for
// the measurement "Table".
class TestListing : public TSetupListing {
public:
    // Each section writes one line naming itself and its number, so the expected text shows which
    // sections the listing wrote and in what order.
    bool WriteMeasurement(TFormattedFile& out, int m) override { return Line(out, L"MEASUREMENT ", m); }
    bool WriteInputs(TFormattedFile& out, int m) override { return Line(out, L"INPUTS ", m); }
    bool WriteOutputs(TFormattedFile& out, int m) override { return Line(out, L"OUTPUTS ", m); }
    bool WriteLogs(TFormattedFile& out) override { return Line(out, L"LOGS", -1); }
    bool WriteBasic(TFormattedFile& out) override { return Line(out, L"BASIC", -1); }
    bool WriteComPort(TFormattedFile& out, int port) override { return Line(out, L"COM", port); }
    bool WriteModbusTcp(TFormattedFile& out) override { return Line(out, L"MODBUS TCP", -1); }
    bool WriteLAN(TFormattedFile& out) override {
        out.WriteLine(L"LAN");
        // The six-character password is listed as eight asterisks, so the mask does not show its
        // length; an empty password stays empty.
        out.WriteLinePair(L" Password: ", Masked(L"s3cret"));
        out.WriteLinePair(L" OldPassword: ", Masked(L""));
        return true;
    }

private:
    // A negative number means the name is written without one.
    static bool Line(TFormattedFile& out, const wchar_t* name, int n) {
        CString line = name;
        if (n >= 0) line.AppendFormat(L"%d", n);
        out.WriteLine(line);
        return true;
    }
};

class SetupListing : public bxptest::ServerTest {
protected:
    void SetUp() override {
        bxptest::ServerTest::SetUp();
        // The station name appears in the listing's header and as the message name on the socket.
        Station.SetStationName(L"Riverside");
        theSNTPSettings.Enable = false;
    }
    void TearDown() override {
        bxptest::ServerTest::TearDown();
        for (TMeasurement* m : Measurements) delete m;
        Measurements.clear();
        theSNTPSettings.Enable = false;
    }
    // A measurement of the type; without inputs and outputs when bare.
    TMeasurement& Add(const wchar_t* type, bool bare) {
        // m_nIndex is the measurement's position in Measurements; a bare measurement has the
        // inputs and outputs made by its constructor deleted.
        auto* m = new TMeasurement(type);
        m->m_nIndex = static_cast<int>(Measurements.size());
        if (bare) {
            for (TInput* i : m->m_Inputs) delete i;
            m->m_Inputs.clear();
            for (TOutput* o : m->m_Outputs) delete o;
            m->m_Outputs.clear();
        }
        Measurements.push_back(m);
        return *m;
    }
};

TEST_F(SetupListing, HeaderSectionsInOrderAndMaskedPasswordsInAFile) {
    Add(L"Average", true);
    TMeasurement& mbout = Add(L"MBOut", false);
    ASSERT_GT(mbout.GetInputCount(), 0);
    // With ExtendedWrite, this MBOut measurement lists neither inputs nor outputs, even though it
    // has inputs.
    mbout.m_ExtendedWrite = true;
    TMeasurement& average = Add(L"Average", false);
    ASSERT_GT(average.GetInputCount(), 0);
    ASSERT_GT(average.GetOutputCount(), 0);
    theSNTPSettings.Enable = true;
    theSNTPSettings.TurnLANOn = true;
    theSNTPSettings.RefreshIntervalMinutes = 20160;
    theSNTPSettings.Server1 = L"a.example";
    theSNTPSettings.Server2 = L"b.example";
    theSNTPSettings.Server3 = L"";

    TestListing listing;
    TFormattedFile out;
    ASSERT_TRUE(out.OpenWrite(L"\\Flash Disk\\listing.txt"));
    ASSERT_TRUE(listing.Write(out));
    // The file is closed before it is read back, so every line written is in it.
    out.Close();
    // Values are right-aligned so that label plus value fills 30 characters: " Enable: " has 9,
    // "Yes" has 3, which leaves 18 spaces; an empty Server3 gets 20 spaces.
    const std::string expected =
        "Setup File Listing for station \"Riverside\"\r\n\r\n"
        "NUM MEASUREMENT SCHEDULES: 3\r\n\r\n"
        // A measurement without inputs and outputs: its section and one empty line.
        "MEASUREMENT 0\r\n\r\n"
        // An MBOut measurement with ExtendedWrite lists no inputs.
        "MEASUREMENT 1\r\n\r\n"
        "MEASUREMENT 2\r\nINPUTS 2\r\nOUTPUTS 2\r\n\r\n"
        "LOGS\r\nBASIC\r\nCOM2\r\nCOM3\r\nCOM4\r\nMODBUS TCP\r\n"
        "SNTP (time-sync)\r\n"
        " Enable: " + Sp(30 - 9 - 3) + "Yes\r\n"
        " TurnLANOn: " + Sp(30 - 12 - 3) + "Yes\r\n"
        " RefreshIntervalMinutes: " + Sp(30 - 25 - 5) + "20160\r\n"
        " Server1: " + Sp(30 - 10 - 9) + "a.example\r\n"
        " Server2: " + Sp(30 - 10 - 9) + "b.example\r\n"
        " Server3: " + Sp(30 - 10) + "\r\n\r\n\r\n"
        "LAN\r\n"
        " Password: " + Sp(30 - 11 - 8) + "********\r\n"
        " OldPassword: " + Sp(30 - 14) + "\r\n";
    EXPECT_EQ(expected, ReadFile(L"\\Flash Disk\\listing.txt"));

    // With SNTP off its section is left out.
    theSNTPSettings.Enable = false;
    // The real listing with the same measurements, used to check its header and that SNTP is left
    // out when disabled.
    ASSERT_TRUE(WriteSetupListingFile(L"\\Flash Disk\\plain.txt"));
    const std::string plain = ReadFile(L"\\Flash Disk\\plain.txt");
    EXPECT_EQ(0u, plain.find("Setup File Listing for station \"Riverside\"\r\n\r\nNUM MEASUREMENT SCHEDULES: 3\r\n\r\n"));
    EXPECT_EQ(std::string::npos, plain.find("SNTP"));
}

TEST_F(SetupListing, TablesPrintInBlocksOfFourAndOnlyTheRowsSetInABlock) {
    // Five columns and four row labels; the "Never" row has no cell set, so it is never printed.
    TListingTable table(5, {L"Name", L"Units", L"Rate", L"Never"});
    const wchar_t* names[] = {L"A", L"B", L"C", L"D", L"E"};
    for (int c = 0; c < 5; ++c) table.Set(0, c, names[c]);
    table.Set(1, 1, L"mV");
    table.Set(2, 4, L"5");
    table.SetHeading(1, L"SCALING");
    table.Set(9, 0, L"ignored");  // no such row
    TFormattedFile out;
    ASSERT_TRUE(out.OpenWrite(L"\\Flash Disk\\table.txt"));
    table.Print(out, L"\r\nMEASUREMENT #1 INPUT SETUP (CONTINUED)");
    out.Close();
    // Each row is a 30-character label column holding the first cell right-aligned (4 + 25 + 1),
    // then cells of 16 right-aligned; in a printed row, empty cells are still padded.
    const std::string expected =
        // Block 1: columns 1 to 4; "Rate" has no cell set there.
        "Name" + Sp(25) + "A" + Sp(15) + "B" + Sp(15) + "C" + Sp(15) + "D\r\n"
        "SCALING\r\n"
        "Units" + Sp(25) + Sp(14) + "mV" + Sp(16) + Sp(16) + "\r\n"
        "\r\nMEASUREMENT #1 INPUT SETUP (CONTINUED)\r\n"
        // Block 2: column 5; the heading comes before the group's first printed row.
        "Name" + Sp(25) + "E\r\n"
        "SCALING\r\n"
        "Rate" + Sp(25) + "5\r\n";
    EXPECT_EQ(expected, ReadFile(L"\\Flash Disk\\table.txt"));
    // The row width of a full block: 30 for the label and first cell, then three of 16.
    EXPECT_EQ(78u, expected.find("\r\n"));
}

TEST_F(SetupListing, AFileInAMissingFolderAndALockedSetupFail) {
    // A file that cannot be created fails the listing and is reported.
    EXPECT_FALSE(WriteSetupListingFile(L"\\Flash Disk\\no such folder\\listing.txt"));
    EXPECT_TRUE(lines.Has(L"Failed opening formatted setup output file"));

    // The setup held write-locked by another thread for more than a second.
    std::atomic<bool> locked{false}, release{false};
    // Holds the setup's write lock until the test releases it, so the listing cannot get its read
    // lock.
    std::thread holder([&] {
        ::Setup.LockWrite(INFINITE);
        locked = true;
        while (!release) std::this_thread::yield();
        ::Setup.UnlockWrite();
    });
    while (!locked) std::this_thread::yield();
    std::atomic<bool> done{false};
    bool result = true;
    std::thread writer([&] {
        TFormattedFile out;
        out.OpenWrite(L"\\Flash Disk\\locked.txt");
        result = theSetupListing.Write(out);
        out.Close();
        done = true;
    });
    while (!done) VirtualClock::RunFor(100);
    writer.join();
    release = true;
    holder.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(lines.Has(L"Failed locking setup for read to write formatted setup"));
    // The file was opened, but nothing was written to it.
    EXPECT_EQ("", ReadFile(L"\\Flash Disk\\locked.txt"));
    // The lock was given back: a listing runs again.
    ASSERT_TRUE(WriteSetupListingFile(L"\\Flash Disk\\again.txt"));
    EXPECT_EQ(0u, ReadFile(L"\\Flash Disk\\again.txt").find("Setup File Listing"));
}

// Python: the messages of LIST, each as [name, text or None, final].
const char* const kPyList = R"(
def listing(answer=None):
    return [list(m) for m in c.special_messages(10, '', 'ann', answer)]
)";

TEST_F(SetupListing, ListStreamsTheListingOneAcknowledgedMessagePerPiece) {
    // SNTP is enabled so that its section shows up among the streamed messages.
    theSNTPSettings.Enable = true;
    Client(std::string(kPyList) + R"(
m = listing()
texts = [t for n, t, f in m]
assert all(n == 'Riverside.txt' for n, t, f in m), m
assert texts[:6] == ['Setup File Listing for station "Riverside"', '\r\n', '\r\n',
                     'NUM MEASUREMENT SCHEDULES: 0', '\r\n', '\r\n'], texts
# No empty text is sent: an empty line is one message of CR LF.
assert '' not in texts[:-1], texts
assert 'SNTP (time-sync)' in texts, texts
# The end: the name and the empty end field, no text.
assert m[-1] == ['Riverside.txt', None, True], m[-1]
assert not any(f for n, t, f in m[:-1])
)");
}

TEST_F(SetupListing, APeerAnsweringNakGetsNothingMoreAndTheConnectionCloses) {
    // The peer rejects the first message; the station sends nothing more, logs the ESC message
    // rather than a socket error, and closes.
    ClientWhileTimeRuns(std::string(kPyList) + R"(
m = listing(lambda n: [(Nak, b'')])
assert m == [['Riverside.txt', 'Setup File Listing for station "Riverside"', False]], m
c.sock.settimeout(20)
assert c.sock.recv(100) == b''
# Our side closes too, so that the station's graceful close ends without waiting out its time.
c.close()
)");
    EXPECT_TRUE(lines.Has(L"Failed WriteSpecial(). User press of ESC?"));
    EXPECT_FALSE(lines.Contains(L"Socket write error sending formatted setup"));
    // The setup's read lock was given back.
    ASSERT_TRUE(::Setup.LockWrite(0));
    ::Setup.UnlockWrite();
}

// A server whose LIST writes the test's listing.
class ListingConnection : public TLocalBXPConnection {
public:
    ListingConnection(TSocketServer& server, SOCKET socket, TSetupListing& listing)
        : TLocalBXPConnection(server, socket), m_Listing(listing) {}
    // LIST writes the listing given at construction; every other command goes to the base
    // connection.
    void RunCommand(TSocket& socket, int command, const CString& argument, const CString& user) override {
        if (command == eCmdList)
            WriteSetupListingSocket(*this, socket, m_Listing);
        else
            TLocalBXPConnection::RunCommand(socket, command, argument, user);
    }

private:
    TSetupListing& m_Listing;
};

class ListingServer : public TLocalBXPServer {
public:
    // The fixture's client connects to the port the server reports through GetPort.
    explicit ListingServer(TSetupListing& listing) : TLocalBXPServer(0), m_Listing(listing) {}

protected:
    TServerThread* CreateServerThread(SOCKET socket) override {
        auto* connection = new ListingConnection(*this, socket, m_Listing);
        // The connection is prepared before it runs and then handed back to the server.
        PrepareToRun(connection);
        connection->Run();
        return connection;
    }

private:
    TSetupListing& m_Listing;
};

TEST_F(SetupListing, PasswordsAreMaskedOnTheSocketToo) {
    TestListing listing;
    // The fixture's server is replaced and the port refreshed, so the client's LIST reaches
    // ListingServer.
    server.reset();
    server = std::make_unique<ListingServer>(listing);
    port = server->GetPort();
    // On the socket, the label and the padded value are separate messages: 11 spaces before the
    // mask make 30 with " Password: ", and 16 spaces alone make 30 with " OldPassword: ".
    Client(std::string(kPyList) + R"(
texts = [t for n, t, f in listing()]
at = texts.index('LAN')
assert texts[at:at + 8] == ['LAN', '\r\n', ' Password: ', ' ' * 11 + '********', '\r\n',
                           ' OldPassword: ', ' ' * 16, '\r\n'], texts[at:]
)");
}

}  // namespace
