// The log descriptor: sizes against the free space, sensor appends with the bad-value text, the
// setup element, and the registry record of the last download.
#include <gtest/gtest.h>

#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "pentartest.h"
#include "platform/text/errors.h"
#include "platform/files/registry.h"
#include "setup/sensordata.h"
#include "setup/xmlsetup.h"

namespace {

// Shared file for the sizing and bad-value cases.
const wchar_t* const kLog = L"\\Flash Disk\\desc.log";

TEST(LogDesc, SizesFollowTheBoundsAndTheFreeSpace) {
    {
        // A 1000-byte request ends as a 2,048-byte file and size, the same figure the edge case
        // below gets.
        CLogDesc small(CString(kLog), 1000, false, false);
        ASSERT_TRUE(small.Create());
        EXPECT_EQ(HostFileSize(kLog), 2048u);
        EXPECT_EQ(small.GetSize(), 2048);
    }
    // 2,100,000,000 is cut to 2,000,000,000 before the free space is looked at.
    SetFlashFree(3'000'000'000LL);
    CLogDesc huge(CString(L"\\Flash Disk\\huge.log"), 2'100'000'000, false, false);
    EXPECT_EQ(huge.ValidateSize(-1), 2'000'000'000);
    EXPECT_EQ(huge.GetSize(), 2'000'000'000);

    // 300,000 free bytes leave 103,392 after the flash disk's reserve: 807 blocks.
    SetFlashFree(300000);
    CLogDesc log(CString(kLog), 1048576, true, false);
    ASSERT_TRUE(log.Create());
    EXPECT_EQ(HostFileSize(kLog), 103424u);
    EXPECT_EQ(log.GetSize(), 103424);

    // The reserve implied above is 300,000 − 103,392 = 196,608 bytes; 198,655 free leaves 2,047
    // after it and the create fails, while 198,656 leaves 2,048 and a 2,048-byte file is made.
    struct {
        int64_t free;
        bool created;
    } cases[] = {{198655, false}, {198656, true}};
    for (const auto& c : cases) {
        SetFlashFree(c.free);
        CLogDesc d(CString(L"\\Flash Disk\\edge.log"), 1048576, true, false);
        EXPECT_EQ(d.Create(), c.created) << c.free;
        if (c.created) {
            EXPECT_EQ(HostFileSize(L"\\Flash Disk\\edge.log"), 2048u);
        }
    }

    // With no room left a shrink still goes through, and a grow keeps the size it has.
    SetFlashFree(0);
    // Asked to grow to 2,000,000 with nothing free, ValidateSize answers the current 103,424.
    EXPECT_EQ(log.ValidateSize(2'000'000), 103424);
    // Resizing to 50,000 lands on 50,048 bytes, both on disk and as the reported size.
    ASSERT_TRUE(log.Resize(50000));
    EXPECT_EQ(HostFileSize(kLog), 50048u);
    EXPECT_EQ(log.GetSize(), 50048);
    log.Close();
}

TEST(LogDesc, BadReadingsKeepTheirValueUnlessReplaced) {
    CLogDesc log(CString(kLog), 65536, false, false);
    ASSERT_TRUE(log.Create());
    CSensorData r;
    r.m_TimeStamp = 5000;
    r.m_Value = CString(L"12.5");
    r.m_Units = L"ft";
    r.m_Quality = qualityBad;
    ASSERT_TRUE(log.AppendSensor(L"Stage", r));
    // Until this switch a bad reading keeps its value; from here bad and undefined readings are
    // written with the bad-value text, first the default "-99999", then "M".
    log.ReplaceBadVaOnExport(true);
    ASSERT_TRUE(log.AppendSensor(L"Stage", r));
    log.BadValOnExport(L"M");
    r.m_Quality = qualityUndefined;
    ASSERT_TRUE(log.AppendSensor(L"Stage", r));
    r.m_Quality = qualityGood;
    ASSERT_TRUE(log.AppendSensor(L"Stage", r));
    // This form takes time, name, units, quality and value directly; its quality 1 is replaced
    // like qualityBad, as the expected "M" shows.
    ASSERT_TRUE(log.AppendSensor(6000, L"Temp", L"C", 1, L"3.0"));

    // One row per append in order: the good reading keeps 12.5 even with replacement on, and each
    // row keeps the quality it was given.
    const wchar_t* expect[] = {L"12.5", L"-99999", L"M", L"12.5", L"M"};
    const int quality[] = {1, 1, 2, 0, 1};
    // Read back from the top; only the four Stage rows have their time checked, since Temp was
    // written at 6000.
    LOGCURSOR c(log.GetLog());
    ASSERT_TRUE(c.GotoTop());
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(c.IsNote());
        ASSERT_FALSE(c.IsRecord());
        LONGLONG t = 0;
        wchar_t name[LOG_NAME_CHARS], units[LOG_NAME_CHARS], value[LOG_TEXT_CHARS];
        BYTE q = 0;
        ASSERT_TRUE(c.ReadSensor(t, name, units, q, value));
        EXPECT_STREQ(value, expect[i]) << i;
        EXPECT_EQ(q, quality[i]) << i;
        EXPECT_STREQ(name, i < 4 ? L"Stage" : L"Temp");
        if (i < 4) {
            EXPECT_EQ(t, 5000);
        }
        c.MoveNext();
    }
    log.Close();
}

// Writes one element into a fresh CXMLSetup and returns the text produced.
CString ElementOf(CLogDesc& log) {
    CXMLSetup xml;
    log.WriteSetup(xml);
    return xml.GetOutput();
}

// Requires the first token to be the Log start tag and ReadSetup to report 1.
void ReadElement(CLogDesc& log, const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    ASSERT_EQ(token.m_strText, L"Log");
    EXPECT_EQ(log.ReadSetup(xml, token), 1);
}

TEST(LogDesc, SetupElementRoundTrips) {
    CLogDesc log(CString(L"\\SD Card\\a&b.log"), 123456, true, true);
    log.AddHeaderOnExport(false);
    log.ReplaceBadVaOnExport(true);
    log.BadValOnExport(L"say \"bad\" <here>");
    const CString text = ElementOf(log);
    // Each attribute sits on its own tab-indented line; &, quotes, < and > in values are written
    // as entities and decoded on the way back.
    EXPECT_EQ(text,
              L"<Log\r\n\tName = \"\\SD Card\\a&amp;b.log\"\r\n\tSize = \"123456\"\r\n\tWrap = \"true\"\r\n"
              L"\tIgnoreQuality = \"true\"\r\n\tAddHeaderOnExport = \"false\"\r\n\tReplaceBadValOnExport = \"true\"\r\n"
              L"\tBadValOnExport = \"say &quot;bad&quot; &lt;here&gt;\"\r\n/>\r\n");
    CLogDesc back;
    ReadElement(back, text);
    EXPECT_STREQ(back.GetName(), L"\\SD Card\\a&b.log");
    EXPECT_EQ(back.GetSize(), 123456);
    EXPECT_TRUE(back.IsWrap());
    EXPECT_TRUE(back.IsIgnoreBadData());
    EXPECT_FALSE(back.AddHeaderOnExport());
    EXPECT_TRUE(back.ReplaceBadVaOnExport());
    EXPECT_EQ(back.BadValOnExport(), L"say \"bad\" <here>");

    // The flags compare exactly; unknown attributes are passed over.
    CLogDesc other;
    // Wrap set beforehand ends false: "True" with a capital is not read as true, and the read
    // overwrites the flag instead of leaving it.
    other.SetWrap(true);
    ReadElement(other, L"<Log\r\nName = \"\\Flash Disk\\x.log\"\r\nColour = \"blue\"\r\nWrap = \"True\"\r\n/>\r\n");
    EXPECT_FALSE(other.IsWrap());
    EXPECT_STREQ(other.GetName(), L"\\Flash Disk\\x.log");
    // Attributes left out take the defaults: export header on and bad-value text "-99999".
    EXPECT_TRUE(other.AddHeaderOnExport());
    EXPECT_EQ(other.BadValOnExport(), L"-99999");
}

bool KeyExists(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

TEST(LogDesc, TimeOfLastDownloadSurvivesAndOldRecordsGo) {
    {
        // CreateLog hands the descriptor to Pentar, and Empty saves and frees it, so the pointer
        // is not used after the block.
        auto* log = new CLogDesc(CString(L"\\Flash Disk\\data.log"), 65536, true, false);
        ASSERT_TRUE(Pentar.CreateLog(log));
        log->LastExportEnd(TTime(13'000'000'123'456LL));
        ASSERT_TRUE(log->SaveTimeOfLastDownload());
        Pentar.Empty();
    }
    // A restart: the log is opened again and its time comes back from the registry.
    CLogDesc again;
    again.SetName(L"\\Flash Disk\\data.log");
    ASSERT_TRUE(again.Open());
    EXPECT_EQ(again.LastExportEnd().GetTicks(), 13'000'000'123'456LL);

    // Records of logs the manager does not list are deleted; folders are visited.
    auto* listed = new CLogDesc(CString(L"\\Flash Disk\\keep.log"), 65536, true, false);
    ASSERT_TRUE(Pentar.CreateLog(listed));
    for (const wchar_t* k : {L"System\\Brenik\\Logs\\Flash Disk\\keep.log", L"System\\Brenik\\Logs\\Flash Disk\\old.log",
                             L"System\\Brenik\\Logs\\SD Card\\sub\\gone.log", L"System\\Brenik\\Logs\\Flash Disk\\notes.LOG"}) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, k, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Pentar now lists only keep.log, so every other record ending exactly in .log goes, at any
    // depth under the Logs key.
    CLogDesc::DeleteOldTimesOfLastDownload(L"");
    EXPECT_TRUE(KeyExists(L"System\\Brenik\\Logs\\Flash Disk\\keep.log"));
    EXPECT_FALSE(KeyExists(L"System\\Brenik\\Logs\\Flash Disk\\old.log"));
    EXPECT_FALSE(KeyExists(L"System\\Brenik\\Logs\\Flash Disk\\data.log"));  // no longer listed
    EXPECT_FALSE(KeyExists(L"System\\Brenik\\Logs\\SD Card\\sub\\gone.log"));
    // The folder that held gone.log stays after its record is deleted.
    EXPECT_TRUE(KeyExists(L"System\\Brenik\\Logs\\SD Card\\sub"));
    // Not ending in ".log" exactly: a folder, kept.
    EXPECT_TRUE(KeyExists(L"System\\Brenik\\Logs\\Flash Disk\\notes.LOG"));
    // Leaves the file closed and Pentar with no listed logs for the tests that follow.
    again.Close();
    Pentar.Empty();
}

}  // namespace
