/*
 * Tests TSelectionInfo, a list of text entries that comes from built-in strings and can be kept in
 * an option file on the flash volume. When the list has an option file, the constructor loads it
 * if it exists and otherwise writes the built-in entries to it. LoadFile and SaveFile repeat those
 * two steps later. The tests check how file bytes become entries, text and numeric sorting,
 * lookups and edits on the library's global lists, and how a failed save is handled. The test of
 * AddSelection changes g_siNames and Names.txt, so any later check of that list sees its edits.
 */
#include "setup/selection.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/files/volume.h"

namespace {

// Option file shared by these tests; each case in the first test rewrites it before building a
// list.
const wchar_t* const kFile = L"\\Flash Disk\\Test.txt";
// Deliberately out of order, so a sorted list and an unsorted one give different results.
const LPCTSTR kBuiltIn[] = {L"Zulu", L"Alpha"};

// Copies the list into a vector so that a whole list is compared in one expectation and gtest
// prints both sides on failure.
std::vector<std::wstring> Entries(const TSelectionInfo& list) {
    std::vector<std::wstring> out;
    for (int i = 0; i < list.GetCount(); ++i) out.push_back(list.GetAt(i).str());
    return out;
}

TEST(Selection, OptionFileLinesReplaceTheBuiltInEntries) {
    struct Case {
        const char* what;
        std::string bytes;
        bool sorted;
        std::vector<std::wstring> expected;
    } cases[] = {
        {"two lines, sorted as text", "b\r\nA\r\n", true, {L"A", L"b"}},
        {"two lines, unsorted", "b\r\nA\r\n", false, {L"b", L"A"}},
        {"last line without CR is lost", "A\r\nlast", false, {L"A"}},
        {"line feeds only give nothing", "A\nB\n", false, {}},
        {"tabs and high bytes are dropped", "a\tb\x80" "c\xff\r\n", false, {L"abc"}},
        {"empty lines are empty entries", "\r\n\r\n", false, {L"", L""}},
        {"the byte after CR is skipped whatever it is", "x\rYz\r\n", false, {L"x", L"z"}},
        {"empty file", "", true, {}},
    };
    // The constructor has already loaded the file, and LoadFile must give the same list again, so
    // loading replaces entries rather than appending. Trace of "x\rYz\r\n": the CR ends "x" and
    // the byte after it ("Y") is skipped; the second CR ends "z" and the LF after it is skipped.
    for (const auto& c : cases) {
        WriteBytes(kFile, c.bytes);
        TSelectionInfo list(kBuiltIn, 2, kFile, true, c.sorted, false, false);
        EXPECT_EQ(Entries(list), c.expected) << c.what;
        EXPECT_TRUE(list.LoadFile()) << c.what;
        EXPECT_EQ(Entries(list), c.expected) << c.what;
    }
}

TEST(Selection, MissingOptionFileIsCreatedFromTheBuiltInEntries) {
    ASSERT_FALSE(FileExists(kFile));
    // The file is absent, so the sorted built-ins are written, each followed by CR LF, including
    // the last.
    TSelectionInfo list(kBuiltIn, 2, kFile, true, true, false, false);
    EXPECT_EQ(Entries(list), (std::vector<std::wstring>{L"Alpha", L"Zulu"}));
    EXPECT_EQ(ReadBytes(kFile), "Alpha\r\nZulu\r\n");

    // A list without an option file loads nothing and saves without writing.
    TSelectionInfo plain(kBuiltIn, 2, L"", false, false, false, false);
    // With no option file, LoadFile fails, while SaveFile reports success and leaves the two
    // entries unchanged.
    EXPECT_EQ(Entries(plain), (std::vector<std::wstring>{L"Zulu", L"Alpha"}));
    EXPECT_FALSE(plain.LoadFile());
    EXPECT_TRUE(plain.SaveFile());
    EXPECT_EQ(Entries(plain).size(), 2u);
}

TEST(Selection, BuiltInForms) {
    // A multi-string ends at the double null, so L"one\0two\0" gives two entries.
    TSelectionInfo multi(L"one\0two\0", L"", false, false);
    EXPECT_EQ(Entries(multi), (std::vector<std::wstring>{L"one", L"two"}));
    // A leading empty string still counts as one entry.
    TSelectionInfo emptyFirst(L"\0", L"", false, false);
    EXPECT_EQ(Entries(emptyFirst), (std::vector<std::wstring>{L""}));

    TSelectionInfo none(L"", false, false);
    EXPECT_EQ(none.GetCount(), 0);
    // A count of zero makes SetSelection fail, and the list stays empty.
    EXPECT_FALSE(none.SetSelection(kBuiltIn, 0));
    EXPECT_EQ(none.GetCount(), 0);

    const TStringArray arr = {L"b", L"a"};
    TSelectionInfo fromArray(arr, L"", false, true);
    EXPECT_EQ(Entries(fromArray), (std::vector<std::wstring>{L"a", L"b"}));
    // Setting a list from itself must keep its entries.
    fromArray.SetSelection(fromArray);  // from itself
    EXPECT_EQ(Entries(fromArray), (std::vector<std::wstring>{L"a", L"b"}));
}

TEST(Selection, LibraryListsAndLookups) {
    EXPECT_EQ(g_siAlarmTypes.FindIndex(L"HILIMIT"), 0);
    EXPECT_EQ(g_siAlarmTypes.FindIndex(L"nothing"), -1);
    // Indexes outside the list, above or below it, give an empty string.
    EXPECT_EQ(g_siAlarmTypes.GetAt(5), L"");
    EXPECT_EQ(g_siAlarmTypes.GetAt(-1), L"");
    EXPECT_EQ(g_siNames.GetCount(), 19);
    // Sorted as text: "24:00:00" stays last.
    EXPECT_EQ(g_siIntervals.GetAt(g_siIntervals.GetCount() - 1), L"24:00:00");
    EXPECT_EQ(g_siDurations.GetCount(), 13);
    EXPECT_EQ(g_siSDICmds.GetAt(0), L"0M!");  // unsorted
    EXPECT_EQ(Entries(g_siDevicePort), (std::vector<std::wstring>{L"None", L"TCP/IP"}));
    EXPECT_EQ(g_siTxProtocols.GetAt(0), L"Ombrivex Cloud");
    // The lists with option files wrote them when the library loaded.
    EXPECT_EQ(ReadBytes(L"\\Flash Disk\\SDICmds.txt"), "0M!\r\n0D0!\r\n0V!\r\n0C!\r\n0I!\r\n");
    EXPECT_TRUE(FileExists(L"\\Flash Disk\\Names.txt"));
    EXPECT_TRUE(FileExists(L"\\Flash Disk\\FieldFormats.txt"));
}

TEST(Selection, AddSelectionCorrectsCaseOrAppendsAndSaves) {
    const std::string before = ReadBytes(L"\\Flash Disk\\Names.txt");
    ASSERT_NE(before.find("AirTemp\r\n"), std::string::npos);

    // Equal already: nothing changes and nothing is saved.
    ASSERT_TRUE(::unlink(HostPath(L"\\Flash Disk\\Names.txt").c_str()) == 0);
    // The option file is deleted first, so its absence afterwards proves that adding an equal
    // entry saves nothing.
    EXPECT_TRUE(g_siNames.AddSelection(L"AirTemp"));
    EXPECT_FALSE(FileExists(L"\\Flash Disk\\Names.txt"));

    // An entry that differs only in case is replaced in place: the count stays 19 and the file is
    // saved.
    EXPECT_TRUE(g_siNames.AddSelection(L"airtemp"));
    EXPECT_EQ(g_siNames.GetAt(0), L"airtemp");
    EXPECT_EQ(g_siNames.GetCount(), 19);
    EXPECT_EQ(ReadBytes(L"\\Flash Disk\\Names.txt").find("airtemp\r\nBaroPress\r\n"), 0u);

    // A new entry is inserted at its sorted position and the file is saved.
    EXPECT_TRUE(g_siNames.AddSelection(L"Pressure"));  // sorted into place
    EXPECT_EQ(g_siNames.FindIndex(L"Pressure"), g_siNames.FindIndex(L"Period") + 1);
    EXPECT_NE(ReadBytes(L"\\Flash Disk\\Names.txt").find("Period\r\nPressure\r\nRain\r\n"), std::string::npos);

    // Removal ignores case and fails when the entry is absent.
    EXPECT_TRUE(g_siNames.RemoveSelection(L"PRESSURE"));
    EXPECT_EQ(g_siNames.FindIndex(L"Pressure"), -1);
    EXPECT_FALSE(g_siNames.RemoveSelection(L"Pressure"));
}

TEST(Selection, SortRules) {
    struct Case {
        const char* what;
        bool numeric;
        std::vector<const wchar_t*> in;
        std::vector<std::wstring> out;
    } cases[] = {
        {"numbers before texts", true, {L"10", L"9", L"abc", L"2.5"}, {L"2.5", L"9", L"10", L"abc"}},
        {"empty counts as 0", true, {L"1", L"", L"-1"}, {L"-1", L"", L"1"}},
        {"a number with a trailing blank is text", true, {L"12", L"3 "}, {L"12", L"3 "}},
        {"both numbers", true, {L"12", L"3"}, {L"3", L"12"}},
        {"text sort ignores case", false, {L"b", L"A", L"a", L"B"}, {L"A", L"a", L"b", L"B"}},
        {"text sort of numbers", false, {L"10", L"9", L"2.5"}, {L"10", L"2.5", L"9"}},
    };
    for (const auto& c : cases) {
        // The last constructor argument switches numeric sorting on. Example: "2.5" < "9" < "10"
        // by value, texts follow all numbers, and the empty entry sorts as 0, so it falls between
        // "-1" and "1". Text sorting ignores case and keeps entries that are equal apart from case
        // in their input order.
        TSelectionInfo list(L"", false, false, c.numeric);
        for (const wchar_t* e : c.in) list.push_back(e);
        list.Sort();
        EXPECT_EQ(Entries(list), c.out) << c.what;
    }
}

TEST(Selection, RemoveAtLeavesTheFileUntilTheNextSave) {
    TSelectionInfo list(kBuiltIn, 2, kFile, true, false, false, false);
    ASSERT_EQ(ReadBytes(kFile), "Zulu\r\nAlpha\r\n");
    // RemoveAt changes only the list in memory: after one removal, index 1 is out of range, and
    // the file keeps both lines until SaveFile. RemoveAll does save, which leaves the file empty.
    EXPECT_TRUE(list.RemoveAt(0));
    EXPECT_FALSE(list.RemoveAt(1));
    EXPECT_FALSE(list.RemoveAt(-1));
    EXPECT_EQ(ReadBytes(kFile), "Zulu\r\nAlpha\r\n");
    EXPECT_TRUE(list.SaveFile());
    EXPECT_EQ(ReadBytes(kFile), "Alpha\r\n");
    EXPECT_TRUE(list.RemoveAll());
    EXPECT_EQ(ReadBytes(kFile), "");
}

TEST(Selection, WriteErrorKeepsTheOldFile) {
    ReportLines lines;
    TSelectionInfo list(kBuiltIn, 2, kFile, true, false, false, false);
    ASSERT_EQ(ReadBytes(kFile), "Zulu\r\nAlpha\r\n");
    // These volume limits make the save fail. AddSelection then returns false and reports an
    // error, the old file stays as it was, and no .tmp file remains.
    TestSetVolumeLimits(L"Flash Disk", -1, -1, 3);
    EXPECT_FALSE(list.AddSelection(L"Bravo"));
    TestClearVolumeLimits();
    EXPECT_TRUE(lines.Has(REPORT_ERROR, (L"Failed saving property list to " + std::wstring(kFile)).c_str()));
    EXPECT_EQ(ReadBytes(kFile), "Zulu\r\nAlpha\r\n");
    EXPECT_FALSE(FileExists(L"\\Flash Disk\\Test.txt.tmp"));

    // A file that cannot be created gives false without a message.
    lines.Clear();
    // The folder does not exist, so SaveFile fails without reporting "Failed saving".
    TSelectionInfo nowhere(kBuiltIn, 2, L"\\No Such Folder\\x.txt", true, false, false, false);
    EXPECT_FALSE(nowhere.SaveFile());
    EXPECT_FALSE(lines.Contains(L"Failed saving"));
}

}  // namespace
