/*
 * Checks how ParseBootList turns raw boot-list bytes into numbered lines: which lines are skipped,
 * how the program path is split from its command line, and that any byte passes through unchanged.
 */
#include <gtest/gtest.h>

#include "platform/boot/bootlist.h"

namespace {

TEST(BootList, LinesPathsAndCommandLines) {
    // Lines count from 1, skipped ones included; "REM" and "rem" alone are skipped, while
    // "REMOTE.exe" is a program.
    const auto lines = ParseBootList(
        "REM the station's programs\r\n"
        "rem\r\n"
        "REMOTE.exe /X\r\n"
        "  \\Windows\\Zavo.exe /SDI 'COM5:'  /DEBUG \r\n"
        "\r\n"
        "\t\r\n"
        "\"\\Flash Disk\\Zavo.exe\"\t  a  b\n"
        "\\Windows\\Remote.exe\n"
        "\"\\Flash Disk\\unclosed.exe a\n"
        "\"\" x\n"
        "last-without-line-end");
    ASSERT_EQ(7u, lines.size());
    EXPECT_EQ(3, lines[0].number);
    EXPECT_EQ("REMOTE.exe", lines[0].program);
    EXPECT_EQ("/X", lines[0].commandLine);
    EXPECT_EQ(4, lines[1].number);
    EXPECT_EQ("\\Windows\\Zavo.exe", lines[1].program);
    // Blanks at both ends are trimmed; the inner runs of blanks stay.
    EXPECT_EQ("/SDI 'COM5:'  /DEBUG", lines[1].commandLine);
    EXPECT_EQ(7, lines[2].number);
    EXPECT_EQ("\\Flash Disk\\Zavo.exe", lines[2].program);
    // The quotes are removed, and the tab and blanks after the closing quote are not part of the
    // command line.
    EXPECT_EQ("a  b", lines[2].commandLine);
    EXPECT_EQ("\\Windows\\Remote.exe", lines[3].program);
    EXPECT_EQ("", lines[3].commandLine);
    // A bad path stays as an empty program for the report.
    EXPECT_EQ(9, lines[4].number);
    // An unclosed quote and empty quotes both give an empty program, yet they stay listed so Start
    // can report them.
    EXPECT_EQ("", lines[4].program);
    EXPECT_EQ(10, lines[5].number);
    EXPECT_EQ("", lines[5].program);
    EXPECT_EQ("last-without-line-end", lines[6].program);
}

TEST(BootList, BoardFoldersWithBlanksNeedNoQuotes) {
    const auto lines = ParseBootList(
        "\\Flash Disk\\Zavo.exe /DEBUG\r\n"
        "\\FLASH DISK\\Remote.exe COM1: COM2:9600\r\n"
        "/sd card/prog.exe\r\n"
        "\\Flash Diskette\\x.exe a\r\n"
        "\\Flash Disk\\\r\n");
    ASSERT_EQ(5u, lines.size());
    // The "\Flash Disk\" folder keeps its blank, in any case and with either slash style.
    EXPECT_EQ("\\Flash Disk\\Zavo.exe", lines[0].program);
    EXPECT_EQ("/DEBUG", lines[0].commandLine);
    EXPECT_EQ("\\FLASH DISK\\Remote.exe", lines[1].program);
    EXPECT_EQ("COM1: COM2:9600", lines[1].commandLine);
    EXPECT_EQ("/sd card/prog.exe", lines[2].program);
    EXPECT_EQ("", lines[2].commandLine);
    // Another folder's blank still ends the path.
    EXPECT_EQ("\\Flash", lines[3].program);
    EXPECT_EQ("Diskette\\x.exe a", lines[3].commandLine);
    EXPECT_EQ("\\Flash Disk\\", lines[4].program);
}

TEST(BootList, EightBitTextAndNulBytesPassUnchanged) {
    const char raw[] = "\\Windows\\\xE9t\xE9.exe /A \x00\xFF\n";
    // sizeof raw - 1 keeps the embedded NUL and drops only the final terminator.
    const std::string text(raw, sizeof raw - 1);
    const auto lines = ParseBootList(text);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("\\Windows\\\xE9t\xE9.exe", lines[0].program);
    // A five-byte string, so the NUL and 0xFF are compared too.
    EXPECT_EQ(std::string("/A \x00\xFF", 5), lines[0].commandLine);
}

}  // namespace
