// The log access through registers 2001-2011: entries read one by one after a baseline, the
// relative index, acknowledgements that move the baseline and save it in the server's state
// file, the checks of the baseline against a log that changed, and the state files themselves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mb_helpers.h"
#include "mb_logs.h"
#include "modbus/mbparser.h"
#include "modbus/mbserver.h"
#include "platform/files/atomicfile.h"

namespace {

using namespace mbtest;

const TMBPDU kRead = Words(3, {2000, 11});

// The ten entry words of a reading of 10:00:00 on 15 December 2026.
std::vector<int> Entry(int index, int second, int name, unsigned bits, int quality = 0) {
    return {index, 10, 0, second, 2026, 12, 15, name, static_cast<int>(bits >> 16), static_cast<int>(bits & 0xFFFF),
            quality};
}

std::vector<int> Zeros(int index) {
    std::vector<int> w(11, 0);
    w[0] = index;
    return w;
}

TMBPDU Ack(int hour, int minute, int second, int name) {
    return WriteWords(2001, {hour, minute, second, 2026, 12, 15, name});
}

class MBLogAccess : public ::testing::Test {
protected:
    MBLogAccess() {
        log.Sensor(At(10, 0, 0), L"101", 21.5);
        log.Sensor(At(10, 0, 0), L"102", 3.25);
        parser.SetLogStateID(L"COM2:");
    }
    TMBPDU Ask(const TMBPDU& request) {
        TMBPDU reply;
        parser.Parse(request, reply);
        return reply;
    }
    std::vector<int> Read() { return ReplyWords(Ask(kRead)); }

    ReportLines lines{REPORT_DEBUG | REPORT_WARNING | REPORT_ERROR};
    TestLog log;
    TMBParser parser;
};

constexpr unsigned k21_5 = 0x41AC0000, k3_25 = 0x40500000, k7 = 0x40E00000;

TEST_F(MBLogAccess, ReadsAcknowledgesAndRereads) {
    EXPECT_EQ(Read(), Entry(0, 0, 101, k21_5));
    EXPECT_EQ(Read(), Entry(1, 0, 102, k3_25));
    const TMBPDU past = Ask(kRead);
    EXPECT_EQ(past.GetUINT8(1), 22);
    EXPECT_EQ(ReplyWords(past), Zeros(2));

    // Writing 0 to 2001 reads from the baseline again.
    const TMBPDU index = Words(6, {2000, 0});
    EXPECT_EQ(Hex(Ask(index)), Hex(index));
    EXPECT_EQ(Read(), Entry(0, 0, 101, k21_5));
    EXPECT_EQ(Read(), Entry(1, 0, 102, k3_25));

    // Acknowledging 102 moves the baseline past both; the next entry is line 2.
    const TMBPDU ack = Ask(Ack(10, 0, 0, 102));
    EXPECT_EQ(Hex(ack), "10 07 D1 00 07");
    EXPECT_TRUE(lines.Has(L"Pentar: Acknowledging 2 points."));
    EXPECT_EQ(parser.GetLogAccess().GetStateData().line, 1);
    EXPECT_EQ(ReplyWords(Ask(kRead)), Zeros(0));
    log.Sensor(At(10, 0, 1), L"103", 7.0);
    EXPECT_EQ(Read(), Entry(0, 1, 103, k7));

    // The baseline is in COM2's own 32-byte file and survives a restart; the index does not.
    const std::string file = ReadHostFile(L"\\Flash Disk\\MBPentarCOM2:.dat");
    ASSERT_EQ(file.size(), 32u);
    TStateData saved;
    unsigned char bytes[32];
    std::copy(file.begin(), file.end(), bytes);
    saved.FromBytes(bytes);
    EXPECT_EQ(saved.line, 1);
    EXPECT_EQ(saved.time, At(10, 0, 0).GetTicks());
    EXPECT_TRUE(saved.NameMatches(L"102"));
    TMBParser restarted;
    restarted.SetLogStateID(L"COM2:");
    TMBPDU reply;
    restarted.Parse(kRead, reply);
    EXPECT_EQ(ReplyWords(reply), Entry(0, 1, 103, k7));
}

TEST_F(MBLogAccess, NamesThatAreNoNumbersAndRequestsThatAreNoLogAccess) {
    log.Sensor(At(10, 0, 2), L"ABC", 1.0);
    log.Sensor(At(10, 0, 3), L"  -7x", 1.0);
    Read();
    Read();
    EXPECT_EQ(Read()[7], 0);                // letters: name word 0
    EXPECT_EQ(Read()[7], 0xFFF9);           // leading blanks and a sign, cut to 16 bits
    EXPECT_EQ(Hex(Ask(Ack(10, 0, 2, 0))), "90 07");
    EXPECT_TRUE(lines.Has(L"Pentar: Failed to find specified entry during acknowledgement."));

    // Another quantity or function is the register map's: nothing is mapped there.
    lines.Clear();
    EXPECT_EQ(Hex(Ask(Words(3, {2000, 10}))), "83 02");
    EXPECT_TRUE(lines.Has(L"Modbus: Illegal data address 2001 (Holding Register) in received packet."));
    EXPECT_EQ(Ask(Words(4, {2000, 11})).GetUINT8(0), 0x84);
    EXPECT_EQ(Ask(WriteWords(2001, {10, 0, 0, 2026, 12, 15})).GetUINT8(0), 0x90);
    EXPECT_EQ(parser.GetLogAccess().GetRelativeIndex(), 4);
}

TEST_F(MBLogAccess, AcknowledgementsBetweenTheBaselineAndTheLastEntryRead) {
    log.Sensor(At(10, 0, 5, 500), L"103", 7.0);  // logged within a second
    for (int i = 0; i < 3; ++i) Read();
    // Not read yet: 103 lies after the last entry read.
    log.Sensor(At(10, 0, 6), L"104", 7.0);
    EXPECT_EQ(Ask(Ack(10, 0, 6, 104)).GetUINT8(1), 7);
    // The master sends whole seconds: 103 is found by its second.
    EXPECT_EQ(Ask(Ack(10, 0, 5, 103)).GetFunction(), 16);
    EXPECT_EQ(parser.GetLogAccess().GetStateData().line, 2);
    // An entry before the baseline was acknowledged already; the baseline itself again is fine.
    EXPECT_EQ(Ask(Ack(10, 0, 0, 101)).GetUINT8(1), 7);
    EXPECT_EQ(parser.GetLogAccess().GetStateData().line, 2);
    EXPECT_EQ(Ask(Ack(10, 0, 5, 103)).GetFunction(), 16);
    EXPECT_EQ(Read(), Entry(0, 6, 104, k7));
}

TEST_F(MBLogAccess, NotesRecordsAndAMissingLog) {
    log.Note(At(10, 0, 1), L"a note");
    log.Record(At(10, 0, 2), L"R1", L"1,2");
    Read();
    Read();
    // Not a sensor: exception 4, and the index stays until the master moves it.
    EXPECT_EQ(Hex(Ask(kRead)), "83 04");
    EXPECT_EQ(Ask(kRead).GetUINT8(1), 4);
    Ask(Words(6, {2000, 4}));
    EXPECT_EQ(ReplyWords(Ask(kRead)), Zeros(4));

    Pentar.Empty();
    TMBParser other;
    lines.Clear();
    TMBPDU reply;
    other.Parse(kRead, reply);
    EXPECT_EQ(Hex(reply), "83 04");
    other.Parse(Ack(10, 0, 0, 101), reply);
    EXPECT_EQ(Hex(reply), "90 07");
    EXPECT_TRUE(lines.Has(L"Pentar: BXP.LOG not found."));
}

TEST_F(MBLogAccess, ARecreatedLogResetsTheBaseline) {
    Read();
    Read();
    Ask(Ack(10, 0, 0, 102));
    log.log->EraseData();
    log.Sensor(At(11, 0, 0), L"201", 7.0);
    lines.Clear();
    EXPECT_EQ(Read(), (std::vector<int>{0, 11, 0, 0, 2026, 12, 15, 201, 0x40E0, 0, 0}));
    EXPECT_TRUE(lines.Has(L"Pentar: Failed finding baseline pointer entry in log. Resetting to start of log."));
    EXPECT_EQ(parser.GetLogAccess().GetStateData().line, -1);
}

TEST_F(MBLogAccess, ABaselineWhoseLineMovedIsFoundByItsTimeAndName) {
    Read();
    Ask(Ack(10, 0, 0, 101));
    // The state file of another station's log: same entry, another line.
    TStateData moved = parser.GetLogAccess().GetStateData();
    moved.line = 5;
    unsigned char bytes[32];
    moved.ToBytes(bytes);
    WriteHostFile(L"\\Flash Disk\\MBPentarCOM3:.dat", std::string(bytes, bytes + 32));
    TMBParser other;
    other.SetLogStateID(L"COM3:");
    lines.Clear();
    TMBPDU reply;
    other.Parse(kRead, reply);
    EXPECT_EQ(ReplyWords(reply), Entry(0, 0, 102, k3_25));
    EXPECT_TRUE(lines.Has(L"Pentar: Line pointer mismatch. Searching for data."));
    EXPECT_EQ(other.GetLogAccess().GetStateData().line, 0);
}

TEST_F(MBLogAccess, StateFilesOfTheWrongSizeGiveTheStartOfTheLog) {
    for (size_t size : {31u, 33u}) {
        WriteHostFile(L"\\Flash Disk\\MBPentarCOM4:.dat", std::string(size, '\x01'));
        lines.Clear();
        TMBParser other;
        other.SetLogStateID(L"COM4:");
        EXPECT_TRUE(lines.Has(L"Pentar: state data file wrong size.")) << size;
        EXPECT_EQ(other.GetLogAccess().GetStateData().line, -1);
        TMBPDU reply;
        other.Parse(kRead, reply);
        EXPECT_EQ(ReplyWords(reply), Entry(0, 0, 101, k21_5)) << size;
    }
}

TEST_F(MBLogAccess, AStateSaveCutShortKeepsTheSavedBaseline) {
    Read();
    Ask(Ack(10, 0, 0, 101));
    const std::string before = ReadHostFile(L"\\Flash Disk\\MBPentarCOM2:.dat");
    Read();
    lines.Clear();
    TestFailNextReplaceAt(ReplaceStep::sync);
    // Answered: the baseline lives on in memory, the file keeps the last one saved whole.
    EXPECT_EQ(Ask(Ack(10, 0, 0, 102)).GetFunction(), 16);
    EXPECT_TRUE(lines.HasPrefix(L"Pentar: Failed writing in WriteState(), errcode: "));
    EXPECT_EQ(parser.GetLogAccess().GetStateData().line, 1);
    EXPECT_EQ(ReadHostFile(L"\\Flash Disk\\MBPentarCOM2:.dat"), before);
    TMBParser restarted;
    restarted.SetLogStateID(L"COM2:");
    EXPECT_EQ(restarted.GetLogAccess().GetStateData().line, 0);
}

// Each server names its own state file; the TCP server's name carries the port of its previous
// start, so its first start after loading uses the file of port 0.
TEST(MBLogAccessFiles, EachServerHasItsOwnStateFile) {
    TMBSerialServer serial(2);
    serial.GetParser().SetLogStateID(serial.GetName());
    EXPECT_EQ(serial.GetParser().GetLogStatePath(), L"\\Flash Disk\\MBPentarCOM2:.dat");

    TMBTcpServer tcp;
    tcp.m_Enable = true;
    tcp.m_EnableLAN = false;
    tcp.m_Port = 0;
    ASSERT_TRUE(tcp.Start());
    EXPECT_EQ(tcp.GetParser().GetLogStatePath(), L"\\Flash Disk\\MBPentarIPPort:0.dat");
    const int port = tcp.GetPort();
    ASSERT_TRUE(tcp.Stop());
    ASSERT_TRUE(tcp.Start());
    EXPECT_EQ(tcp.GetParser().GetLogStatePath(), L"\\Flash Disk\\MBPentarIPPort:" + std::to_wstring(port) + L".dat");
    EXPECT_TRUE(tcp.Stop());
}

}  // namespace
