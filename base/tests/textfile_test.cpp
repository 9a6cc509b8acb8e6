// The formatted text file: columns, label/value pairs, 8-bit text and its failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/services/formattedfile.h"
#include "base/services/report.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/files/volume.h"
#include "testsupport/reportlines.h"

namespace {

// Every case and test rewrites this one file and then reads it back through Contents.
const wchar_t kFile[] = L"\\Flash Disk\\setup.txt";

// Reads the whole file as bytes; "<missing>" when it cannot be opened, which shows that a failed
// open created no file.
std::string Contents(const wchar_t* path = kFile) {
    CFile f;
    if (!f.Open(path, CFile::modeRead)) return "<missing>";
    std::string s(static_cast<size_t>(f.GetLength()), '\0');
    f.Read(s.data(), static_cast<UINT>(s.size()));
    return s;
}

std::string Spaces(size_t n) { return std::string(n, ' '); }

}  // namespace

// The expected strings show the default widths: a column of 16, with text padded on the right for
// WriteLeft and on the left for WriteRight. A pair fills 30 characters, the value ending the
// field, e.g. "Interval" (8) + 20 blanks + "60" (2) = 30. Text longer than its field is written
// whole, with no padding and no cut.
TEST(FormattedFile, ColumnsAndPairs) {
    struct Case {
        const char* what;
        std::function<void(TFormattedFile&)> write;
        std::string expected;
    };
    const std::string twenty = "Twenty characters...";
    const Case cases[] = {
        {"pair", [](TFormattedFile& f) { f.WritePair(L"Name", L"X"); }, "Name" + Spaces(25) + "X"},
        {"pair too long for its width", [](TFormattedFile& f) {
             f.WritePair(L"A label of exactly 30 characte", L"V");
         }, "A label of exactly 30 characteV"},
        {"line pair", [](TFormattedFile& f) { f.WriteLinePair(L"Interval", L"60"); },
         "Interval" + Spaces(20) + "60\r\n"},
        {"left", [](TFormattedFile& f) { f.WriteLeft(L"ab"); }, "ab" + Spaces(14)},
        {"right", [](TFormattedFile& f) { f.WriteRight(L"ab"); }, Spaces(14) + "ab"},
        {"right, longer than the column", [&](TFormattedFile& f) { f.WriteRight(CString(twenty.c_str())); }, twenty},
        {"left, longer than the column", [&](TFormattedFile& f) { f.WriteLeft(CString(twenty.c_str())); }, twenty},
        {"empty line", [](TFormattedFile& f) { f.WriteLine(L""); }, "\r\n"},
        {"empty text", [](TFormattedFile& f) { f.Write(L""); }, ""},
        {"own widths", [](TFormattedFile& f) {
             // With a pair width of 8, "k" + 6 blanks + "v" fills the 8.
             f.SetColumnWidth(4);
             f.SetPairWidth(8);
             f.WriteLeft(L"a");
             f.WriteRight(L"b");
             f.WriteLinePair(L"k", L"v");
         }, "a   " "   b" "k      v\r\n"},
        {"8-bit text", [](TFormattedFile& f) { f.WriteLine(L"20 \u00B0C \u20AC"); }, "20 \xB0" "C \x80\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFormattedFile f;
        ASSERT_TRUE(f.OpenWrite(kFile));
        c.write(f);
        f.Close();
        EXPECT_EQ(c.expected, Contents());
    }
}

// The first file is longer than the second, so a leftover tail would show if OpenWrite did not
// empty it.
TEST(FormattedFile, OpenWriteEmptiesAnExistingFile) {
    {
        TFormattedFile f;
        ASSERT_TRUE(f.OpenWrite(kFile));
        f.WriteLine(L"a long first listing");
    }  // closed by the destructor
    EXPECT_EQ("a long first listing\r\n", Contents());
    TFormattedFile f;
    ASSERT_TRUE(f.OpenWrite(kFile));
    f.WriteLine(L"short");
    f.Close();
    EXPECT_EQ("short\r\n", Contents());
}

// After a failed open, every write makes an error report instead of stopping: the pair gives two,
// label and padded value, and WriteLine one for the line end.
TEST(FormattedFile, WritingAfterAFailedOpenIsReportedAndGoesOn) {
    testsupport::ReportLines errors(REPORT_ERROR, testsupport::Network::Bypass);
    TFormattedFile f;
    EXPECT_FALSE(f.OpenWrite(L"\\Flash Disk\\no such folder\\setup.txt"));
    f.WritePair(L"Name", L"X");
    f.WriteLine(L"");
    f.Close();
    const auto lines = errors.Texts();
    ASSERT_EQ(3u, lines.size());  // label, padded value, line end
    for (const auto& line : lines) EXPECT_EQ(0u, line.find(L"Failed formatted write, errcode: ")) << CString(line).ToAnsi();
    EXPECT_EQ("<missing>", Contents(L"\\Flash Disk\\no such folder\\setup.txt"));
}

// With the volume limited as here, only the ten digits land; the line end and the second line fail
// and show up as error reports. The limits are cleared before Contents reads the file.
TEST(FormattedFile, DiskFullIsReportedNotThrown) {
    testsupport::ReportLines errors(REPORT_ERROR, testsupport::Network::Bypass);
    TestSetVolumeLimits(L"Flash Disk", -1, -1, 10);
    TFormattedFile f;
    ASSERT_TRUE(f.OpenWrite(kFile));
    f.WriteLine(L"0123456789");
    f.WriteLine(L"more");
    f.Close();
    TestClearVolumeLimits();
    EXPECT_FALSE(errors.Texts().empty());
    EXPECT_EQ("0123456789", Contents());
}

// A subclass sends the output elsewhere; the layout still comes through Write and WriteLine.
class CapturedFile : public TFormattedFile {
public:
    // WriteLeft, WriteRight and WriteLinePair build their padding and hand it to these overrides,
    // so the blanks arrive in out and the "|" marks each place where WriteLine would end a line.
    void Write(LPCTSTR text) override { out += text; }
    void WriteLine(LPCTSTR text) override {
        out += text;
        out += L"|";
    }
    std::wstring out;
};

TEST(FormattedFile, SubclassTakesTheOutput) {
    CapturedFile f;
    f.WriteLeft(L"Id");
    f.WriteRight(L"Value");
    f.WriteLinePair(L"Name", L"X");
    EXPECT_EQ(L"Id" + std::wstring(14, L' ') + std::wstring(11, L' ') + L"Value" + L"Name" + std::wstring(25, L' ') +
                  L"X|",
              f.out);
}
