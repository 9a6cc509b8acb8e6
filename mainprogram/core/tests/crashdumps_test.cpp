/*
 * Runs the crash-dump report against dumps that dumpmaker writes under \Windows\DumpFiles. A
 * folder whose dump file is present and whose name has no " Reported NNN" suffix is reported
 * through the report lines, then renamed with the lowest free number. ReportNewCrashDumps returns
 * true when it reported a dump it could read. It returns false when it finds none or the file will
 * not open, and an unreadable dump's folder is renamed all the same. ExceptionCodeText and
 * ReportDumpFrom are also called directly on a dump held in memory.
 */
#include <gtest/gtest.h>

#include "dumpmaker.h"
#include "mainprogram/core/crashdumps.h"
#include "platform/files/fileapi.h"
#include "testsupport/reportlines.h"

namespace {

// GetFileAttributes fails for any missing path, so this works for files and folders alike.
bool Exists(const wchar_t* path) { return GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

TEST(CrashDumps, DumpIsReportedOnceAndItsFolderRenamed) {
    dumps::Write(L"Dump 7", dumps::Make());
    testsupport::ReportLines lines;
    EXPECT_TRUE(ReportNewCrashDumps());
    // The path named is the dump file inside its folder as it was before the rename.
    EXPECT_TRUE(lines.Contains(L"Found minidump in \\Windows\\DumpFiles\\Dump 7\\Zavo.kdmp")) << lines.All();
    EXPECT_TRUE(lines.Contains(L"OS build=1234"));
    EXPECT_TRUE(lines.Contains(L"Event type=crash, app=Zavo.exe, app ver=6.1.2.3, module=Engine.dll, mod ver=1.0.0.9, exc offset=0x1f0"))
        << lines.All();
    EXPECT_TRUE(lines.Contains(L"ProcessID=0x11, ThreadID=0x22, exc code=0xc0000005 (Access violation), exc address=0xdead0"))
        << lines.All();
    // dumpmaker fills 17 words with 0x100 plus their index, so PSR is word 0, SP word 14, LR word
    // 15 and PC word 16.
    EXPECT_TRUE(lines.Contains(L"Int reg dump: PC=0x110, PSR=0x100, SP=0x10e, LR=0x10f, R1=0x101, R2=0x102")) << lines.All();
    EXPECT_FALSE(Exists(L"\\Windows\\DumpFiles\\Dump 7"));
    // The renamed folder keeps the dump file, and the first rename takes number 001.
    EXPECT_TRUE(Exists(L"\\Windows\\DumpFiles\\Dump 7 Reported 001\\Zavo.kdmp"));

    // Reported folders are never opened again; the next free number is taken.
    dumps::Write(L"Dump 7", dumps::Make());
    testsupport::ReportLines again;
    EXPECT_TRUE(ReportNewCrashDumps());
    // One dump's report is the five warning lines checked above, so the folder numbered 001 was
    // not read again.
    EXPECT_EQ(5, again.Count(REPORT_WARNING)) << again.All();  // the one new dump
    EXPECT_TRUE(Exists(L"\\Windows\\DumpFiles\\Dump 7 Reported 002\\Zavo.kdmp"));
    EXPECT_TRUE(Exists(L"\\Windows\\DumpFiles\\Dump 7 Reported 001"));
}

TEST(CrashDumps, FoldersWithoutDumpOrAlreadyReportedKeepTheirNames) {
    dumps::Write(L"Old Reported 001", dumps::Make());
    CreateDirectory(L"\\Windows\\DumpFiles\\Empty", nullptr);
    dumps::Write(L"Other", dumps::Make(), L"notes.txt");
    testsupport::ReportLines lines;
    // No folder here qualifies: one already carries the suffix, one is empty and one holds only
    // notes.txt, so the call returns false and renames nothing.
    EXPECT_FALSE(ReportNewCrashDumps());
    EXPECT_FALSE(lines.Contains(L"Found minidump")) << lines.All();
    EXPECT_TRUE(Exists(L"\\Windows\\DumpFiles\\Old Reported 001"));
    EXPECT_TRUE(Exists(L"\\Windows\\DumpFiles\\Empty"));
    EXPECT_TRUE(Exists(L"\\Windows\\DumpFiles\\Other"));
    EXPECT_FALSE(Exists(L"\\Windows\\DumpFiles\\Empty Reported 001"));
}

TEST(CrashDumps, ExceptionTextsAndMissingStreams) {
    EXPECT_STREQ(L"Access violation", ExceptionCodeText(0xC0000005));
    EXPECT_STREQ(L"Integer divide by zero", ExceptionCodeText(0xC0000094));
    EXPECT_STREQ(L"Unknown exception", ExceptionCodeText(0x12345678));

    dumps::Options o;
    // Without the bucket stream no Event type line is written, but the report still goes on to the
    // exception stream.
    o.bucket = false;
    o.code = 0x12345678;
    const dumps::Dump d = dumps::Make(o);
    TMemoryDumpSource src(d.bytes.data(), d.bytes.size());
    testsupport::ReportLines lines;
    // The name is used only in the Found line, so any text serves here.
    ReportDumpFrom(src, L"x.kdmp");
    EXPECT_TRUE(lines.Contains(L"Found minidump in x.kdmp"));
    EXPECT_FALSE(lines.Contains(L"Event type=")) << lines.All();
    EXPECT_TRUE(lines.Contains(L"(Unknown exception)")) << lines.All();
}

// Damaged counts and lengths give a short report and the folder its new name, at once.
TEST(CrashDumps, DamagedCountsAndLengthsAreReportedQuickly) {
    struct Case {
        const char* what;
        dumps::Options options;
        int maxWarnings;
    };
    dumps::Options streams;
    streams.streamCount = 0xFFFFFFFF;
    dumps::Options text;
    text.stringCount = 0x80000000;
    dumps::Options fields;
    fields.fieldCount = 0xFFFFFFFF;
    // Each case damages one count: the directory claims 0xFFFFFFFF streams for its three entries,
    // the event-type string claims 0x80000000 characters though five are written, and the
    // exception field list claims 0xFFFFFFFF fields.
    const Case cases[] = {{"stream count", streams, 10}, {"string length", text, 10}, {"field count", fields, 13}};
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder; the folders of earlier cases already carry the suffix, so
        // each call reports only the new dump.
        const std::wstring folder = L"Bad " + std::to_wstring(i++);
        dumps::Write(folder, dumps::Make(c.options));
        testsupport::ReportLines lines(REPORT_WARNING);
        EXPECT_TRUE(ReportNewCrashDumps());
        EXPECT_TRUE(lines.Contains(L"Found minidump in"));
        // The bound on warnings shows that the damaged count was not followed item by item.
        EXPECT_LE(lines.Count(REPORT_WARNING), c.maxWarnings) << lines.All();
        EXPECT_TRUE(Exists((L"\\Windows\\DumpFiles\\" + folder + L" Reported 001").c_str()));
    }
}

TEST(CrashDumps, UnreadableDumpIsReportedAndRenamed) {
    dumps::Write(L"Locked", dumps::Make());
    SetFileAttributes(L"\\Windows\\DumpFiles\\Locked\\Zavo.kdmp", 0);
    ASSERT_TRUE(DeleteFile(L"\\Windows\\DumpFiles\\Locked\\Zavo.kdmp"));
    // With a folder at the dump file's path the open fails; the call returns false, yet the folder
    // is still renamed so it is not tried again.
    CreateDirectory(L"\\Windows\\DumpFiles\\Locked\\Zavo.kdmp", nullptr);  // a folder, not a file
    testsupport::ReportLines lines;
    EXPECT_FALSE(ReportNewCrashDumps());
    EXPECT_TRUE(lines.Contains(L"Failed to open minidump file.")) << lines.All();
    EXPECT_TRUE(Exists(L"\\Windows\\DumpFiles\\Locked Reported 001"));
}
