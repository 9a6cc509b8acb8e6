// Setup transfer through the test suite's client: fetching the whole setup or one file,
// receiving a whole setup or one file with the delayed reload, and refusing what is not sound.
#include <gtest/gtest.h>

#include "bxptest.h"
#include "mainprogram/core/setuptransfer.h"
#include "platform/files/atomicfile.h"
#include "setup/setup.h"
#include "setup/tests/setup_sections.h"
#include "testsupport/vclockrun.h"

using namespace bxptest;

namespace {

class SetupTransfer : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        AddEngine(::Setup);
    }
    // A setup file that loads, with the engine section's value.
    std::string SetupFileWith(const wchar_t* value) {
        // The value is set only long enough to export it, then reset to defaults, so a later load
        // shows "received" or "single" instead of "default".
        g_Engine.m_Value = value;
        EXPECT_TRUE(::Setup.Export(L"\\Flash Disk\\made.ett"));
        g_Engine.Defaults();
        return ReadBytes(L"\\Flash Disk\\made.ett");
    }
    // Python bytes literal.
    static std::string Py(const std::string& bytes) {
        std::string out = "bytes([";
        // Each byte is written as a decimal number, so NULs, CR/LF and high bytes pass into the
        // Python script unchanged; Python accepts the trailing comma.
        for (unsigned char ch : bytes) out += std::to_string(ch) + ",";
        return out + "])";
    }
};

}  // namespace

TEST_F(SetupTransfer, SendsTheWholeSetupAndSingleFiles) {
    WriteBytes(TSetup::GetFilePath().GetString(), std::string(1500, 'S'));
    WriteBytes(L"\\Flash Disk\\Names.txt", "Stage\r\nAir\r\n");
    // The whole setup comes back as 1500 setup bytes, a NUL ending the setup and a NUL ending the
    // empty program list, which is 1502 bytes; the announced size is 1503, one more than the
    // payload. For a single file the size 22 is 'Names.txt' with its terminating NUL (10) plus the
    // 12 content bytes. An unknown file gets a Nak and then the end of the session.
    Client(R"(
tag, size, name, payload, blocks = c.setup_req()
assert (tag, size, name, blocks) == ('ZavoV2', 1503, '', 2), (tag, size, name, blocks)
assert payload == b'S' * 1500 + b'\0\0', len(payload)
assert c.setup_req('Names.txt') == ('ZavoFILE', 10 + 12, 'Names.txt', b'Stage\r\nAir\r\n', 1)
assert c.setup_req('\\Flash Disk\\Names.txt')[3] == b'Stage\r\nAir\r\n'
r = c.request([(SetupReq, text('Nonesuch.txt'))])
assert r == [(Nak, bytes([SetupReq]))], r
assert c.recv() == [(EOT, b'')]
)");
    // Programs follow the setup; a packet size too small still moves at least a byte a block.
    WriteBytes(L"\\Flash Disk\\a.bas", "PRINT 1");
    // With a program present, each name and text follow the setup NUL-terminated, and a final NUL
    // closes the list. A packet size of 10 or of 0xFFFFFFFF must give the same payload; the larger
    // one fits it in one block.
    Client(R"(
tag, size, name, payload, blocks = c.setup_req()
assert payload.startswith(b'S' * 1500 + b'\0') and payload.endswith(b'a.bas\0PRINT 1\0\0'), payload[-20:]
assert size == len(payload) + 1
c.set_packet_size(10)
assert c.setup_req()[3] == payload
c.set_packet_size(0xFFFFFFFF)
assert c.setup_req()[4] == 1
)");
    lines.Clear();
}

TEST_F(SetupTransfer, ReceivesAWholeSetupAndReloadsItTenSecondsLater) {
    const std::string file = SetupFileWith(L"received");
    WriteBytes(L"\\Flash Disk\\old.bas", "OLD");
    WriteBytes(L"\\Flash Disk\\keep.bas", "KEEP 1");
    // The layout is the setup file, NUL, then name NUL text NUL pairs, then one more NUL for the
    // empty name that ends the list. old.bas is not listed, so it is expected to disappear.
    const std::string payload = file + std::string(1, '\0') + "keep.bas" + std::string(1, '\0') + "KEEP 2" +
                                std::string(1, '\0') + "new.bas" + std::string(1, '\0') + "NEW" +
                                std::string(2, '\0');
    Client("r = c.send_setup('ZavoV2', '', " + Py(payload) + R"()
assert all(x == [(Ack, bytes([TagInfo]))] for x in r), r
assert c.request([(SetupEnd, b'')]) == [(Ack, bytes([SetupEnd]))]
assert c.recv() == [(EOT, b'')]
)");
    const CString import = TSetup::GetFilePath() + L".import";
    // Only the setup part of the payload lands in the import file; the programs are written to
    // their own files right away.
    EXPECT_EQ(file, ReadBytes(import.GetString()));
    EXPECT_FALSE(FileExists(L"\\Flash Disk\\old.bas"));
    EXPECT_EQ("KEEP 2", ReadBytes(L"\\Flash Disk\\keep.bas"));
    EXPECT_EQ("NEW", ReadBytes(L"\\Flash Disk\\new.bas"));
    // The reload thread says so once it runs, which may be after the client's last answer.
    EXPECT_TRUE(lines.WaitFor(L"Setup download complete. Reloading setup in 10 seconds."));

    // 9900 ms is still short of the 10 second delay, so neither the message nor the new value may
    // appear yet.
    VirtualClock::RunFor(9900);
    EXPECT_FALSE(lines.Has(L"New setup has been loaded."));
    EXPECT_EQ(CString(L"default"), g_Engine.m_Value.AsCString());
    // Up to 1000 more ms crosses the 10 second mark, so the reload must have run by then.
    testsupport::RunUntil([&] { return lines.Has(REPORT_STATUS, L"New setup has been loaded."); }, 1000);
    EXPECT_TRUE(lines.Has(L"Turning recording OFF and loading new setup."));
    EXPECT_EQ(CString(L"received"), g_Engine.m_Value.AsCString());
    // The import file is gone once it has been loaded.
    EXPECT_FALSE(FileExists(import.GetString()));
}

TEST_F(SetupTransfer, ReceivesSingleFiles) {
    // A full path: written, nothing loaded.
    Client(R"(
r = c.send_setup('ZavoFILE', '\\Flash Disk\\Names.txt', b'Stage\r\n', block=3)
assert all(x == [(Ack, bytes([TagInfo]))] for x in r), r
)");
    EXPECT_EQ("Stage\r\n", ReadBytes(L"\\Flash Disk\\Names.txt"));
    // Even past 10 seconds, a file sent with a full path starts no reload.
    VirtualClock::RunFor(11000);
    EXPECT_FALSE(lines.Contains(L"Reloading setup"));

    // A name without a folder is the setup itself.
    const std::string file = SetupFileWith(L"single");
    // The bare name 'Station.ett' is stored as the setup import file and starts the same delayed
    // reload as a whole setup.
    Client("r = c.send_setup('ZavoFILE', 'Station.ett', " + Py(file) + R"()
assert r[-1] == [(Ack, bytes([TagInfo]))], r
)");
    EXPECT_EQ(file, ReadBytes((TSetup::GetFilePath() + L".import").GetString()));
    VirtualClock::RunFor(10100);
    testsupport::RunUntil([&] { return lines.Has(L"New setup has been loaded."); }, 1000);
    EXPECT_EQ(CString(L"single"), g_Engine.m_Value.AsCString());
}

TEST_F(SetupTransfer, RefusesWhatIsNotSound) {
    WriteBytes(L"\\Flash Disk\\old.bas", "OLD");
    // Each refusal answers TagInfo with a Nak and is followed by EOT, so the session is over and
    // the next case starts afresh. header() pads the tag to 10 bytes and packs five little-endian
    // 16-bit fields, with the size in the first.
    Client(R"(
import struct
def header(tag, size):
    return tag.ljust(10, b'\0') + struct.pack('<5H', size, 0, 0, 0, 0)
# An unknown kind.
assert c.request([(TagInfo, header(b'ZavoV1', 10))]) == [(Nak, bytes([TagInfo]))]
assert c.request([(TagInfo, b'short')]) == [(Nak, bytes([TagInfo]))]
# Block 3 after block 1.
assert c.request([(TagInfo, header(b'ZavoFILE', 20))]) == [(Ack, bytes([TagInfo]))]
assert c.request([(TagData, bytes([1]) + text('x.txt') + b'abc')]) == [(Ack, bytes([TagInfo]))]
assert c.request([(TagData, bytes([3]) + b'def')]) == [(Nak, bytes([TagInfo]))]
assert c.recv() == [(EOT, b'')]
# A size smaller than the name field, and more data than announced.
assert c.request([(TagInfo, header(b'ZavoFILE', 3))]) == [(Ack, bytes([TagInfo]))]
assert c.request([(TagData, bytes([1]) + text('x.txt'))]) == [(Nak, bytes([TagInfo]))]
assert c.recv() == [(EOT, b'')]
r = c.send_setup('ZavoFILE', '\\Flash Disk\\x.txt', b'a' * 50, block=10, size=30)
assert r[-1] == [(Nak, bytes([TagInfo]))] and len(r) == 3, r
assert c.recv() == [(EOT, b'')]
# TagEnd before everything came.
r = c.send_setup('ZavoFILE', '\\Flash Disk\\x.txt', b'a' * 10, size=40)
assert r[-1] == [(Nak, bytes([TagInfo]))], r
assert c.recv() == [(EOT, b'')]
# A whole setup whose pairs are cut: the old programs stay.
r = c.send_setup('ZavoV2', '', b'<setup/>\0new.bas\0PRINT')
assert r[-1] == [(Nak, bytes([TagInfo]))], r
assert c.recv() == [(EOT, b'')]
r = c.send_setup('ZavoV2', '', b'<setup/>\0new.bas\0PRINT\0')
assert r[-1] == [(Nak, bytes([TagInfo]))], r
assert c.recv() == [(EOT, b'')]
# A program name that is no file.
r = c.send_setup('ZavoV2', '', b'<setup/>\0new.bas\0PRINT\0..\0X\0\0')
assert r[-1] == [(Nak, bytes([TagInfo]))], r
assert c.recv() == [(EOT, b'')]
)");
    // A program that cannot be written: the old programs stay, nothing half-written is left.
    WriteBytes(L"\\Flash Disk\\keep.bas", "KEEP");
    // The next atomic replace fails at its write step, after keep.bas has been received but before
    // the swap.
    TestFailNextReplaceAt(ReplaceStep::write);
    Client(R"(
r = c.send_setup('ZavoV2', '', b'<setup/>\0keep.bas\0NEW\0new.bas\0X\0\0')
assert r[-1] == [(Nak, bytes([TagInfo]))], r
assert c.recv() == [(EOT, b'')]
)");
    EXPECT_EQ("OLD", ReadBytes(L"\\Flash Disk\\old.bas"));
    EXPECT_EQ("KEEP", ReadBytes(L"\\Flash Disk\\keep.bas"));
    EXPECT_FALSE(FileExists(L"\\Flash Disk\\new.bas"));
    // A failed write leaves no temporary keep.bas.receiving file behind.
    EXPECT_FALSE(FileExists(L"\\Flash Disk\\keep.bas.receiving"));
    // Every x.txt transfer above was refused, so the file must not exist.
    EXPECT_FALSE(FileExists(L"\\Flash Disk\\x.txt"));
    EXPECT_FALSE(FileExists((TSetup::GetFilePath() + L".import").GetString()));
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Illegal Setup received, version ZavoV1"));
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Setup receive failed, bad block number."));
}

TEST(SetupPayload, SplitsOnlyWholePayloads) {
    using namespace std::string_literals;
    std::string setup;
    std::vector<TSetupProgram> programs;
    // b.bas has an empty text: its name NUL, an empty text NUL, then the list-ending NUL.
    ASSERT_TRUE(ParseSetupPayload("S\0a.bas\0A\0b.bas\0\0\0"s, setup, programs));
    EXPECT_EQ("S", setup);
    ASSERT_EQ(2u, programs.size());
    EXPECT_EQ("b.bas", programs[1].name);
    EXPECT_EQ("", programs[1].text);
    // These are refused: no setup terminator (empty, "S"), no list end ("S\0"), an unterminated
    // text, a last pair without the closing NUL, and bytes after the end of the list.
    for (const std::string& bad : {""s, "S"s, "S\0"s, "S\0a.bas\0A"s, "S\0a.bas\0A\0"s, "S\0\0extra"s})
        EXPECT_FALSE(ParseSetupPayload(bad, setup, programs)) << bad.size();
    std::string tag;
    int size = 0;
    const std::string header = BuildSetupHeader(SETUP_TAG_ALL, 70000);
    ASSERT_TRUE(ParseSetupHeader(header.data(), static_cast<int>(header.size()), tag, size));
    EXPECT_EQ("ZavoV2", tag);
    EXPECT_EQ(70000, size);
    // 70000 does not fit one 16-bit field: the field at offset 10 holds 65535 (low byte 0xFF), and
    // the field at 18 holds the remaining 4465.
    EXPECT_EQ(char(0xFF), header[10]);  // part 1 full, part 2 (at 18) the rest
    EXPECT_EQ(70000 - 65535, static_cast<unsigned char>(header[18]) | (static_cast<unsigned char>(header[19]) << 8));
}
