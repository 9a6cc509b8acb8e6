// Editing settings by option list and meta type, and the file choosers, through the
// scripted-key harness.
#include <gtest/gtest.h>

#include "frontpanel/dorsel.h"
#include "frontpanel_harness.h"
#include "logs/logmanager/pentar.h"
#include <filesystem>
#include <fstream>

#include "platform/files/boardpath.h"
#include "setup/property.h"
#include "setup/selection.h"

namespace {

// Init takes the value before the name; the meta type defaults to metaDefault, so the property is
// edited as text.
TProperty Text(const wchar_t* name, const wchar_t* value, TProperty::EMetaType meta = TProperty::metaDefault) {
    TProperty p;
    p.Init(value, name, meta);
    return p;
}

TEST(EditProperty, ANonEditableListWithoutTheTextStartsOnItsFirstEntry) {
    TFrontPanelHarness panel;
    const wchar_t* units[] = {L"Celsius", L"Fahrenheit"};
    // With both flags false the list is not editable, so Kelvin is neither added nor shown, and
    // the editor opens on the first entry.
    TSelectionInfo list(units, 2, L"", false, false);
    TProperty p = Text(L"Units", L"Kelvin");
    p.SetSelectionInfo(&list);
    panel.Start([&] { return dorsel.EditProperty(p); });
    EXPECT_EQ(CString(L"Units|Celsius"), panel.Screen());
    panel.Press(RIGHT);  // not editable: ignored
    // UP steps forward through the entries, from Celsius to Fahrenheit.
    panel.Press(UP);
    EXPECT_EQ(CString(L"Units|Fahrenheit"), panel.Screen());
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    // CANCEL writes nothing back, so the value outside the list survives and the list keeps its
    // two entries.
    EXPECT_EQ(CString(L"Kelvin"), p.AsCString());
    EXPECT_EQ(2, list.GetCount());

    // SET stores the entry's own spelling, not the lower-case text that found it.
    p = L"fahrenheit";  // found without regard to case
    panel.Start([&] { return dorsel.EditProperty(p); });
    EXPECT_EQ(CString(L"Units|Fahrenheit"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"Fahrenheit"), p.AsCString());
}

TEST(EditProperty, AnEditableListTakesTheTextAndNewEntries) {
    TFrontPanelHarness panel;
    const wchar_t* names[] = {L"AirTemp", L"Stage"};
    // With both flags true the list is editable and takes the property's own text as an entry.
    TSelectionInfo list(names, 2, L"", true, true);
    TProperty p = Text(L"Name", L"Level");
    p.SetSelectionInfo(&list);
    panel.Start([&] { return dorsel.EditProperty(p); });
    // Level was not among AirTemp and Stage, so it was added between them, giving three entries.
    EXPECT_EQ(CString(L"Name|Level"), panel.Screen());  // added, sorted in
    EXPECT_EQ(3, list.GetCount());
    // RIGHT opens a text editor seeded with the shown entry; only the first 16 screen characters
    // are checked.
    panel.Press(RIGHT);  // a new entry, from the one shown
    EXPECT_EQ(CString(L"Edit Name:|Level"), panel.Screen().Left(16));
    // Five RIGHTs pass the five letters of Level, so the typed 2 is appended. SET stores Level2
    // and adds it as a fourth entry.
    panel.Press({RIGHT, RIGHT, RIGHT, RIGHT, RIGHT});
    panel.Type(L"2");
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"Level2"), p.AsCString());
    EXPECT_GE(list.FindIndex(L"Level2"), 0);
    EXPECT_EQ(4, list.GetCount());

    // RIGHT and then CANCEL: the entry shown was taken, nothing added.
    panel.Start([&] { return dorsel.EditProperty(p); });
    // The list now runs AirTemp, Level, Level2, Stage and opens on Level2. DOWN steps back to
    // Level, RIGHT takes it and is what Finish returns, and the CANCEL in the text editor adds
    // nothing.
    panel.Press({DOWN, RIGHT, CANCEL});
    EXPECT_EQ(unsigned(RIGHT), panel.Finish());
    EXPECT_EQ(CString(L"Level"), p.AsCString());
    EXPECT_EQ(4, list.GetCount());
}

TEST(EditProperty, ByIndexAndTypedLists) {
    TFrontPanelHarness panel;
    const wchar_t* modes[] = {L"Off", L"Slow", L"Fast"};
    // The byIndex list pairs an integer value with the entry at that 0-based position: 1 shows
    // Slow, and UP then SET stores 2 as an integer.
    TSelectionInfo byIndex(modes, 3, L"", false, false, false, true);
    TProperty mode;
    mode.Init(1, L"Mode");
    mode.SetSelectionInfo(&byIndex);
    panel.Start([&] { return dorsel.EditProperty(mode); });
    EXPECT_EQ(CString(L"Mode|Slow"), panel.Screen());
    panel.Press({UP, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_TRUE(mode.IsInteger());
    EXPECT_EQ(2, mode.AsInteger());

    const wchar_t* rates[] = {L"1200", L"9600"};
    // An integer property matches the text entry 1200 and stays an integer when 9600 is stored.
    TSelectionInfo numbers(rates, 2, L"", false, false);
    TProperty baud;
    baud.Init(1200, L"Baud");
    baud.SetSelectionInfo(&numbers);
    panel.Start([&] { return dorsel.EditProperty(baud); });
    panel.Press({UP, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_TRUE(baud.IsInteger());
    EXPECT_EQ(9600, baud.AsInteger());
    TProperty gain;
    gain.Init(5.5, L"Gain");
    // 5.5 is not in the list, so the editor opens on 1200, and SET stores it as the double 1200.0.
    gain.SetSelectionInfo(&numbers);
    panel.Start([&] { return dorsel.EditProperty(gain); });
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_TRUE(gain.IsDouble());
    EXPECT_EQ(1200.0, gain.AsDouble());
}

TEST(EditProperty, ATimeSpanOf24HoursStays24Hours) {
    TFrontPanelHarness panel;
    // 24:00:00 is shown and stored as written, not wrapped to 00:00:00.
    TProperty p = Text(L"Interval", L"24:00:00", TProperty::metaTimeSpan);
    p.ClearModified();
    // With the flag cleared, SET on an unchanged value leaves the property unmodified.
    panel.Start([&] { return dorsel.EditProperty(p); });
    EXPECT_EQ(CString(L"Interval|24:00:00"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"24:00:00"), p.AsCString());
    EXPECT_FALSE(p.IsModified());

    // Edited to 02:30:00; milliseconds are edited but not kept; CANCEL keeps the text.
    panel.Start([&] { return dorsel.EditProperty(p); });
    panel.Press({LEFT, LEFT, LEFT, LEFT, LEFT});
    // After five LEFTs the cursor is on the first hour digit. Typing 0, 2, 3 overwrites 24 and the
    // first minute digit, passing the colon, which gives 02:30:00.
    panel.Type(L"023");
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"02:30:00"), p.AsCString());
    p = L"00:00:01:500";
    panel.Start([&] { return dorsel.EditProperty(p); });
    EXPECT_EQ(CString(L"00:00:01:500"), panel.Line(1));
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"00:00:01"), p.AsCString());
    panel.Start([&] { return dorsel.EditProperty(p); });
    panel.Press({UP, CANCEL});
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_EQ(CString(L"00:00:01"), p.AsCString());
}

TEST(EditProperty, ByMetaType) {
    TFrontPanelHarness panel;
    // Default: by the value's own form, written back through its proxy.
    TProperty count;
    count.Init(42, L"Count");
    count.ClearModified();
    panel.Start([&] { return dorsel.EditProperty(count); });
    // An integer is edited as a sign and ten digits, and CANCEL leaves the modified flag clear.
    EXPECT_EQ(CString(L"Count|+0000000042"), panel.Screen());
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_FALSE(count.IsModified());
    panel.Start([&] { return dorsel.EditProperty(count); });
    // The cursor starts on the last digit, so UP turns 42 into 43.
    panel.Press({UP, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(43, count.AsInteger());

    TProperty slope;
    slope.Init(0.5, L"Slope");
    panel.Start([&] { return dorsel.EditProperty(slope); });
    // A double is edited in exponent form with twelve decimals; UP on the leading digit turns 0.5
    // into 0.6.
    EXPECT_EQ(CString(L"Slope|+5.000000000000e-001"), panel.Screen());
    panel.Press({UP, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_DOUBLE_EQ(0.6, slope.AsDouble());

    TProperty label = Text(L"Label", L"ab");
    panel.Start([&] { return dorsel.EditProperty(label); });
    // Text is overwritten from its first character, so x over ab gives xb.
    panel.Type(L"x");
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"xb"), label.AsCString());

    TProperty date = Text(L"Start", L"02/28/2001", TProperty::metaDate);
    panel.Start([&] { return dorsel.EditProperty(date); });
    EXPECT_EQ(CString(L"Start|02/28/2001"), panel.Screen());
    // UP changes the year's last digit, 2001 to 2002, and the day stays 28.
    panel.Press({UP, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"02/28/2002"), date.AsCString());

    TProperty clock = Text(L"Clock", L"12/31/2004 23:59:58", TProperty::metaDateTime);
    panel.Start([&] { return dorsel.EditProperty(clock); });
    // In a date and time, UP changes the last seconds digit, 58 to 59.
    panel.Press({UP, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"12/31/2004 23:59:59"), clock.AsCString());

    TProperty on;
    on.Init(0, L"On");
    on.SetMetaType(TProperty::metaYesNo);
    // A yes/no value is toggled without an editor: EditProperty returns SET at once, so no harness
    // is started, and 0 becomes 1.
    EXPECT_EQ(SET, dorsel.EditProperty(on));  // toggle mode
    EXPECT_EQ(1, on.AsInteger());

    TProperty mask = Text(L"Mask", L"0F", TProperty::metaHex);
    panel.Start([&] { return dorsel.EditProperty(mask); });
    // DOWN lowers the last hex digit, F to E.
    panel.Press({DOWN, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"0E"), mask.AsCString());

    TProperty address = Text(L"Server", L"10.0.0.1", TProperty::metaIPAddress);
    panel.Start([&] { return dorsel.EditProperty(address); });
    // Each octet is shown as three digits, and SET stores the address back without the leading
    // zeros.
    EXPECT_EQ(CString(L"Server|010.000.000.001"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"10.0.0.1"), address.AsCString());

    // No editor for meta type 4, nor for a null value.
    TProperty other = Text(L"Other", L"x");
    other.SetMetaType(static_cast<TProperty::EMetaType>(4));
    // Called directly with no harness started, both return CANCEL without any key.
    EXPECT_EQ(CANCEL, dorsel.EditProperty(other));
    TProperty null;
    EXPECT_EQ(CANCEL, dorsel.EditProperty(null));
}

TEST(EditProperty, ALogNameLeftEmptyStaysEmpty) {
    TFrontPanelHarness panel;
    // One log on the board gives the chooser an entry besides <None>.
    ASSERT_TRUE(Pentar.CreateLog(new CLogDesc(CString(L"\\Flash Disk\\river.log"), 8192, true, false)));
    TProperty log = Text(L"Log", L"", TProperty::metaLogName);
    // An empty name converts to <None> for display, while AsCString stays empty.
    EXPECT_EQ(CString(L"<None>"), CString(log.operator CString()));
    panel.Start([&] { return dorsel.EditProperty(log); });
    EXPECT_EQ(CString(L"Select Log|<None>"), panel.Screen());
    panel.Press(CANCEL);
    // CANCEL here finishes with 0 rather than CANCEL, and the name stays empty.
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(CString(), log.AsCString());
    panel.Start([&] { return dorsel.EditProperty(log); });
    // UP moves from <None> to the created log, and SET stores its full path.
    panel.Press({UP, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"\\Flash Disk\\river.log"), log.AsCString());
    Pentar.Empty();
}

// ---- file choosers ----

// Folders and small files on the board, made beside the station (host paths under the root).
void Make(const char* relative, bool folder) {
    // MapBoardPath turns the board root into a host directory, and the relative path is joined
    // with a slash. A folder is made with all its parents; a file gets the single byte x.
    std::string root;
    ASSERT_TRUE(MapBoardPath(L"\\", root));
    const std::string host = root + "/" + relative;
    if (folder)
        std::filesystem::create_directories(host);
    else
        std::ofstream(host).put('x');
}

void MakeFiles() {
    // Flash Disk gets the folder sub with deeper folder inside it, plus a.txt, b.log and c.log.
    Make("Flash Disk/sub/deeper folder", true);
    for (const char* f : {"Flash Disk/a.txt", "Flash Disk/b.log", "Flash Disk/c.log"}) Make(f, false);
}

TEST(FileChooser, OpeningWalksTheFolders) {
    TFrontPanelHarness panel;
    MakeFiles();
    CString path = L"\\Missing\\x.txt";
    // A path in a missing folder opens in Flash Disk. The first line shows the folder, the second
    // the current entry, with folders in brackets.
    panel.Start([&] { return dorsel.GetOpenFileNameW(path, L"*.txt"); });
    EXPECT_EQ(CString(L"\\Flash Disk\\..|[sub]"), panel.Screen());
    // DOWN from [sub] reaches [..], and SET climbs to the root, which shows [Flash Disk].
    panel.Press({DOWN, SET});  // "[..]"
    EXPECT_EQ(CString(L"\\..|[Flash Disk]"), panel.Screen());
    panel.Press(SET);
    panel.Press(SET);  // into "[sub]"
    EXPECT_EQ(CString(L"\\Flash Disk\\sub\\..|[deeper folder]"), panel.Screen());
    // deeper folder was made empty, so [..] is the entry shown.
    panel.Press(SET);
    EXPECT_EQ(CString(L"sub\\deeper folder\\..|[..]"), panel.Screen());  // the folder's last 18 characters
    // SET on [..] climbs to sub; there DOWN reaches [..], and SET climbs again to Flash Disk.
    panel.Press({SET, DOWN, SET});  // "[..]" twice
    EXPECT_EQ(CString(L"\\Flash Disk\\..|[sub]"), panel.Screen());
    // UP from [sub] reaches a.txt, the file matching *.txt, and SET returns its full path.
    panel.Press({UP, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"\\Flash Disk\\a.txt"), path);

    // The current file is the current entry; CANCEL keeps the path.
    panel.Start([&] { return dorsel.GetOpenFileNameW(path, L"*.txt"); });
    // Reopened, the chooser starts in the path's folder with its file as the entry.
    EXPECT_EQ(CString(L"\\Flash Disk\\..|a.txt"), panel.Screen());
    panel.Press({DOWN, CANCEL});
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_EQ(CString(L"\\Flash Disk\\a.txt"), path);
}

TEST(FileChooser, SavingWithoutExtensionsAndToANewName) {
    TFrontPanelHarness panel;
    MakeFiles();
    CString path = L"\\Flash Disk\\c.log";
    // The true argument hides the extension, so c.log is listed as c and DOWN reaches b. SET puts
    // .log back.
    panel.Start([&] { return dorsel.GetSaveFileNameW(path, L"*.log", true); });
    EXPECT_EQ(CString(L"\\Flash Disk\\..|c"), panel.Screen());
    panel.Press(DOWN);
    EXPECT_EQ(CString(L"\\Flash Disk\\..|b"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"\\Flash Disk\\b.log"), path);

    path = L"\\Flash Disk\\new.log";
    panel.Start([&] { return dorsel.GetSaveFileNameW(path, L"*.log", false); });
    // With false the extension shows. A name not on the board is listed with (new), so UP from
    // [..] returns to it and SET keeps it unchanged.
    EXPECT_EQ(CString(L"\\Flash Disk\\..|new.log (new)"), panel.Screen());
    panel.Press(DOWN);
    EXPECT_EQ(CString(L"\\Flash Disk\\..|[..]"), panel.Screen());
    panel.Press({UP, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"\\Flash Disk\\new.log"), path);

    // RIGHT types a name; the hidden extension is put back.
    path = L"\\Flash Disk\\c.log";
    panel.Start([&] { return dorsel.GetSaveFileNameW(path, L"*.log", true); });
    panel.Press(RIGHT);
    // RIGHT opens the name editor on the name without its extension; TrimRight drops the line
    // padding.
    EXPECT_EQ(CString(L"Edit file name|c"), panel.Screen().TrimRight());
    // This RIGHT moves past c, so the typed 2 makes c2.
    panel.Press(RIGHT);
    panel.Type(L"2");
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"\\Flash Disk\\c2.log"), path);
}

}  // namespace
