/*
 * Exercises the setup manager through TTestSetup, whose sections come from handlers added with
 * AddHandler or by the AddEngine helper, which ties the global g_Engine to an Engine section and
 * logs its reads in g_Log. Each test drives a whole path: Export, Save, Import or OnAppInit writes
 * or reads the files under the flash disk folder, and the test then checks the bytes, file modes,
 * loaded values and the report lines that ReportLines captures. A save writes the new text to
 * .new, keeps the current file as .bak and then puts .new in its place. TSetup::SetTestStepHook
 * lets a test act at a named step of a save or a start. Background saves are timed on the virtual
 * clock, and the power-loss test forks its children before any thread starts.
 */
#include "setup/setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "helpers.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/vclock.h"
#include "platform/files/volume.h"
#include "setup/station.h"
#include "setup_sections.h"

namespace {

// Gives a std::wstring so gtest can compare values and print them in failure messages.
std::wstring W(const CString& s) { return s.str(); }

// A setup file holding the engine section with this value.
std::string FileWith(const char* value) {
    // Puts the #36 code after the value, as the writer does for a text property, and ends every
    // line with CR LF so the result passes ValidateFile; the value goes in unescaped, so callers
    // pass plain letters.
    return std::string("<SetupFile>\r\n\t<Setup\r\n\t\tVersion = \"1.0.0\"\r\n\t/>\r\n\t<Engine\r\n\t\tValue = \"") +
           value + "#36\"\r\n\t/>\r\n</SetupFile>\r\n";
}

// The .new and .bak paths are the full file path with a suffix added, and the station's own setup
// name is its station name plus .ett, so North Fork 2 gives North Fork 2.ett.
TEST(SetupManager, FileNames) {
    const CString name = TSetup::GetFileName();
    EXPECT_EQ(name.Right(4), L".ett");
    EXPECT_GT(name.GetLength(), 4);
    EXPECT_EQ(TSetup::GetFileExt(), L"ett");
    EXPECT_EQ(TSetup::GetFileWildExt(), L"*.ett");
    EXPECT_EQ(TSetup::GetFileDir(), L"\\flash disk\\");
    EXPECT_EQ(TSetup::GetFilePath(), L"\\flash disk\\" + name);
    EXPECT_EQ(TSetup::GetFilePathNew(), TSetup::GetFilePath() + L".new");
    EXPECT_EQ(TSetup::GetFilePathBak(), TSetup::GetFilePath() + L".bak");
    ASSERT_TRUE(Station.SetStationName(L"North Fork 2"));
    EXPECT_EQ(::Setup.GetStationSetupName(), L"North Fork 2.ett");
}

// Export writes the Setup header with the station version first, then each section with one tab
// per level and CR LF line ends, and the file ends in the closing root tag and CR LF.
TEST(SetupManager, WholeFileLayoutAndOwnerOnlyFiles) {
    TTestSetup setup;
    AddEngine(setup);
    // The < checks that values are escaped in the written line, where it must appear as &lt;.
    g_Engine.m_Value = L"a<b";
    ASSERT_TRUE(setup.Export(L"\\Flash Disk\\export.ett"));
    const std::string text = ReadBytes(L"\\Flash Disk\\export.ett");
    const std::string version = WideToAnsi(GetStationVersion().str());
    EXPECT_EQ(text.find("<SetupFile>\r\n\t<Setup\r\n\t\tVersion = \"" + version + "\"\r\n\t/>\r\n\t<Engine\r\n"), 0u)
        << text;
    EXPECT_NE(text.find("\t\tValue = \"a&lt;b#36\"\r\n"), std::string::npos);
    // Count is written although it holds 0, the value the import test shows is its default, while
    // Interval at its default is left out.
    EXPECT_NE(text.find("\t\tCount = \"0#9\"\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Interval"), std::string::npos);  // still its default
    const std::string end = "\r\n\t/>\r\n</SetupFile>\r\n";
    ASSERT_GT(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    // Exported and saved files are readable and writable by their owner only.
    EXPECT_EQ(FileMode(L"\\Flash Disk\\export.ett"), 0600u);
    EXPECT_TRUE(setup.ValidateFile(L"\\Flash Disk\\export.ett"));
    // An export into a folder that does not exist fails.
    EXPECT_FALSE(setup.Export(L"\\No Such Folder\\export.ett"));

    // The first save creates the file; the second keeps it as .bak, which is why the mode of .bak
    // is checked only after the second.
    ASSERT_TRUE(setup.Save());
    EXPECT_EQ(FileMode(TSetup::GetFilePath()), 0600u);
    ASSERT_TRUE(setup.Save());
    EXPECT_EQ(FileMode(TSetup::GetFilePathBak()), 0600u);
    // .new is only the step before the file is put in place and is gone after a save that
    // succeeds.
    EXPECT_FALSE(FileExists(TSetup::GetFilePathNew()));
    EXPECT_NE(ReadBytes(TSetup::GetFilePath()).find("\t\tValue = \"a&lt;b#36\"\r\n"), std::string::npos);
}

// Records whether the second engine handler is ever asked to read; if it were, it would skip the
// section without reading it.
bool g_bSecondRead = false;
bool SecondRead(CXMLSetup& xml) {
    g_bSecondRead = true;
    xml.SkipToNextStart();
    return true;
}
// Writes an empty engine element so its output can be told apart from the Engine element of the
// first handler.
bool SecondWrite(CXMLSetup& xml) {
    xml.WriteStartTag(L"<engine");
    xml.WriteEndTag(L"/>");
    return true;
}

TEST(SetupManager, ReadingSections) {
    ReportLines lines;
    TTestSetup setup;
    AddEngine(setup);
    // A second handler under the lower-case name; section names match without regard to case, so
    // the handler added first takes both ENGINE and engine.
    setup.AddHandler(nullptr, SecondRead, SecondWrite, L"engine");
    // Besides the two engine sections, the text holds a Setup header with an unknown Model token
    // and an Unknown section with nested and empty elements that must be skipped whole.
    const CString text =
        L"<SetupFile>\r\n\t<Setup\r\n\t\tVersion = \"9\"\r\n\t\tModel = \"X\"\r\n\t/>\r\n"
        L"\t<Unknown>\r\n\t\t<Deep\r\n\t\t\tA = \"1\"\r\n\t\t/>\r\n\t\t<Empty/>\r\n\t</Unknown>\r\n"
        L"\t<ENGINE\r\n\t\tValue = \"first#36\"\r\n\t/>\r\n"
        L"\t<engine\r\n\t\tValue = \"second#36\"\r\n\t/>\r\n</SetupFile>\r\n";
    CXMLSetup xml;
    xml.OpenText(text);
    // Cleared so only this read's calls count: the engine handler logs read for each section it
    // reads and after once when the whole file is done.
    g_Log.calls.clear();
    EXPECT_TRUE(setup.ReadSetup(xml));
    // The first handler reads both sections; the second never reads.
    EXPECT_EQ(W(g_Engine.m_Value.AsCString()), L"second");
    EXPECT_FALSE(g_bSecondRead);
    EXPECT_EQ(g_Log.calls, (std::vector<std::wstring>{L"read", L"read", L"after"}));
    // Version is a known header token and is read quietly; Model is not and is reported at debug
    // level.
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Discarding Setup token: Model."));
    EXPECT_FALSE(lines.Contains(L"Discarding Setup token: Version"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Skipping section Unknown"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Reading Engine setup"));

    // Both write their own.
    CXMLSetup out;
    // Writing calls every registered writer, so both elements appear although only one handler
    // reads.
    setup.WriteSetup(out);
    EXPECT_NE(out.GetOutput().Find(L"\t<Engine\r\n"), -1);
    EXPECT_NE(out.GetOutput().Find(L"\t<engine\r\n"), -1);

    // A wrong root reads nothing and calls no after-read.
    g_Log.calls.clear();
    CXMLSetup bad;
    // Setupfile differs from SetupFile only in case; unlike section names, the root must match
    // exactly.
    bad.OpenText(L"<Setupfile>\r\n\t<Engine\r\n\t\tValue = \"x#36\"\r\n\t/>\r\n</Setupfile>\r\n");
    EXPECT_FALSE(setup.ReadSetup(bad));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Invalid setup file. Missing root node."));
    EXPECT_TRUE(g_Log.calls.empty());
}

// ValidateFile checks the frame of the file: it must start with <SetupFile>, end with </SetupFile>
// and CR LF, and be longer than 25 bytes, the size of head and tail together (11 + 12 + 2); one
// blank between them already passes.
TEST(SetupManager, ValidateFile) {
    TTestSetup setup;
    const wchar_t* path = L"\\Flash Disk\\v.ett";
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"a whole file", FileWith("x"), true},
        {"head and tail only (25 bytes)", "<SetupFile></SetupFile>\r\n", false},
        {"one more byte", "<SetupFile> </SetupFile>\r\n", true},
        {"begins with a blank", " " + FileWith("x"), false},
        {"no CR LF at the end", FileWith("x").substr(0, FileWith("x").size() - 2), false},
        {"a blank line after the end", FileWith("x") + "\r\n", false},
        {"lower-case root", "<setupfile> </setupfile>\r\n", false},
        {"empty", "", false},
    };
    // Every case overwrites the same file before it is checked.
    for (const auto& c : cases) {
        WriteBytes(path, c.bytes);
        EXPECT_EQ(setup.ValidateFile(path), c.valid) << c.what;
    }
    EXPECT_FALSE(setup.ValidateFile(L"\\Flash Disk\\none.ett"));
}

// OnAppInit loads a valid file and leaves any .new untouched; without one it prefers a valid .new,
// which then replaces the file, over .bak. An invalid .new stays on disk and the start falls back
// to .bak, or to the defaults with a warning when there is no backup.
TEST(SetupManager, RestoreAtStart) {
    enum State { Missing, Old, New, Bad };
    struct Case {
        const char* what;
        State file, newFile, bak;
        const wchar_t* loaded;
        const wchar_t* message;  // reported, or null for no restore message
        bool newStays;
    } cases[] = {
        {"no file, valid new", Missing, New, Missing, L"new", L"Setup restored from .new", false},
        {"no file, invalid new", Missing, Bad, Missing, L"default", L"Setup restore failed due to invalid .new", true},
        {"no file, invalid new, valid backup", Missing, Bad, Old, L"old", L"Setup restored from .bak", true},
        {"no file, no new, valid backup", Missing, Missing, Old, L"old", L"Setup restored from .bak", false},
        {"damaged file, valid backup", Bad, Missing, Old, L"old", L"Setup restored from .bak", false},
        {"damaged file, valid new", Bad, New, Old, L"new", L"Setup restored from .new", false},
        {"valid file stays", Old, New, Old, L"old", nullptr, true},
        {"nothing at all", Missing, Missing, Missing, L"default", nullptr, false},
    };
    // Deletes the file first so Missing leaves none; Bad writes a file that stops inside the
    // Engine element with no closing tags.
    const auto put = [](const CString& path, State s) {
        ::unlink(HostPath(path).c_str());
        if (s == Old) WriteBytes(path, FileWith("old"));
        if (s == New) WriteBytes(path, FileWith("new"));
        if (s == Bad) WriteBytes(path, "<SetupFile>\r\n\t<Engine\r\n\t\tValue = \"bad#36\"\r\n");
    };
    for (const auto& c : cases) {
        put(TSetup::GetFilePath(), c.file);
        put(TSetup::GetFilePathNew(), c.newFile);
        put(TSetup::GetFilePathBak(), c.bak);
        ReportLines lines;
        TTestSetup setup;
        AddEngine(setup);
        // A value that is neither loaded nor a default, so a start that resets to defaults shows
        // as default and one that leaves memory alone shows as junk.
        g_Engine.m_Value = L"junk";
        ASSERT_TRUE(setup.OnAppInit()) << c.what;
        setup.OnAppExit();
        EXPECT_EQ(W(g_Engine.m_Value.AsCString()), c.loaded) << c.what;
        if (c.message) {
            EXPECT_TRUE(lines.Has(REPORT_WARNING, c.message)) << c.what;
        } else {
            // estore matches both restore and Restore, so no restore message of any kind may
            // appear.
            EXPECT_FALSE(lines.Contains(L"estore")) << c.what;
        }
        // A .new that was restored from is gone; any other .new stays.
        EXPECT_EQ(FileExists(TSetup::GetFilePathNew()), c.newStays) << c.what;
    }
}

TEST(SetupManager, FailedWriteKeepsTheFileInPlace) {
    ReportLines lines;
    TTestSetup setup;
    AddEngine(setup);
    g_Engine.m_Value = L"old";
    ASSERT_TRUE(setup.Save());
    const std::string before = ReadBytes(TSetup::GetFilePath());
    g_Engine.m_Value = L"new";
    TestSetVolumeLimits(L"Flash Disk", -1, -1, 10);
    EXPECT_FALSE(setup.Save());
    TestClearVolumeLimits();
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Failed saving setup"));
    // The write error surfaces when the XML file is closed, with the error code in the report.
    EXPECT_TRUE(lines.Contains(L"Failed writing xml file in XMLSetup::Close(), errcode: "));
    EXPECT_EQ(ReadBytes(TSetup::GetFilePath()), before);
    EXPECT_FALSE(FileExists(TSetup::GetFilePathNew()));
    EXPECT_FALSE(FileExists(TSetup::GetFilePathBak()));
    // The next save tries again.
    EXPECT_TRUE(setup.Save());
    EXPECT_NE(ReadBytes(TSetup::GetFilePath()).find("Value = \"new#36\""), std::string::npos);
    // With the limit gone the save completes and the earlier file becomes .bak.
    EXPECT_EQ(ReadBytes(TSetup::GetFilePathBak()), before);
}

// Import reads and checks the whole file before anything changes: for each bad case the running
// values and the saved station file must stay as they were.
TEST(SetupManager, ImportChecksTheFileFirst) {
    TTestSetup setup;
    AddEngine(setup);
    g_Engine.m_Value = L"running";
    g_Engine.m_Count = 3;
    ASSERT_TRUE(setup.Save());
    const std::string saved = ReadBytes(TSetup::GetFilePath());
    const wchar_t* path = L"\\Flash Disk\\import.ett";

    struct Case {
        const char* what;
        std::string bytes;
        bool failRead;
    } bad[] = {
        {"missing file", "", false},
        {"cut in a section", FileWith("x").substr(0, 60) + "</SetupFile>\r\n", false},
        {"wrong root", "<Other>\r\n" + FileWith("x").substr(11), false},
        {"no CR LF at the end", FileWith("x").substr(0, FileWith("x").size() - 2), false},
        {"a section refuses it", FileWith("refused"), true},
    };
    for (const auto& c : bad) {
        if (c.bytes.empty())
            ::unlink(HostPath(path).c_str());
        else
            WriteBytes(path, c.bytes);
        // Makes the engine's read handler refuse the section; it is reset at once so it cannot
        // leak into the next case or test.
        g_bFailRead = c.failRead;
        EXPECT_FALSE(setup.Import(path)) << c.what;
        g_bFailRead = false;
        EXPECT_EQ(W(g_Engine.m_Value.AsCString()), L"running") << c.what;
        EXPECT_EQ(g_Engine.m_Count.AsInteger(), 3) << c.what;
        EXPECT_EQ(ReadBytes(TSetup::GetFilePath()), saved) << c.what;
    }

    WriteBytes(path, FileWith("imported"));
    // A good import replaces the values, resets those the file lacks to their defaults and becomes
    // the saved station file.
    EXPECT_TRUE(setup.Import(path));
    EXPECT_EQ(W(g_Engine.m_Value.AsCString()), L"imported");
    EXPECT_EQ(g_Engine.m_Count.AsInteger(), 0);  // back to its default: the file lacks it
    EXPECT_NE(ReadBytes(TSetup::GetFilePath()).find("Value = \"imported#36\""), std::string::npos);
}

// Thousands of properties of every kind, in one container.
class TBigSection : public TPropertyContainer {
public:
    CString GetSetupTag() override { return L"Big"; }
};
// The handlers are plain functions without context, so this pointer picks the container they read
// into or write from; each setup below sets it before adding them.
TBigSection* g_pBig = nullptr;
bool BigRead(CXMLSetup& xml) { return g_pBig->ReadSetup(xml); }
bool BigWrite(CXMLSetup& xml) { return g_pBig->WriteSetup(xml); }

TEST(SetupManager, RandomRoundTrip) {
    // A fixed seed makes every run draw the same properties.
    std::mt19937 rng(20261214);
    // The alphabet holds quotes, ampersands, angle brackets, #, =, tab, CR, LF and letters outside
    // ASCII, all of which the line format has to carry through escaping and the type code.
    const std::wstring alphabet =
        L"abcXYZ019 \t\"\"&&<<>>#=/;,.'!\u00e9\u00fc\u20ac\u0160\u00ff\r\n";
    auto randomText = [&] {
        std::wstring s;
        // Texts are 0 to 23 characters long, so empty values occur too.
        const int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
        return CString(s);
    };
    const int count = 3000;
    std::vector<std::unique_ptr<TProperty>> props, copies;
    TBigSection big, other;
    for (int i = 0; i < count; ++i) {
        CString name;
        name.Format(L"P%d", i);
        auto p = std::make_unique<TProperty>(name);
        switch (rng() % 4) {
            case 0: *p = static_cast<int>(rng()); break;
            // A whole int scaled by a power of two from 2^-20 to 2^19, so both fractions and large
            // values occur.
            case 1: *p = std::ldexp(static_cast<double>(static_cast<int>(rng())), static_cast<int>(rng() % 40) - 20); break;
            case 2: *p = randomText(); break;
            default: {
                *p = static_cast<int>(rng() % 100);
                (void)p->AsCString();  // an integer whose text form was made (code 41)
            }
        }
        big.AddProperty(*p);
        auto q = std::make_unique<TProperty>(name);
        // Each copy starts as an empty text, so its value and type after the import come from the
        // file alone.
        q->Init(L"", name.c_str());
        other.AddProperty(*q);
        props.push_back(std::move(p));
        copies.push_back(std::move(q));
    }

    {
        // Export and import run in separate setups, each with its own registration of the handler.
        TTestSetup setup;
        g_pBig = &big;
        setup.AddHandler(nullptr, BigRead, BigWrite, L"Big");
        ASSERT_TRUE(setup.Export(L"\\Flash Disk\\big.ett"));
    }
    {
        TTestSetup setup;
        g_pBig = &other;
        setup.AddHandler(nullptr, BigRead, BigWrite, L"Big");
        ASSERT_TRUE(setup.Import(L"\\Flash Disk\\big.ett"));
    }
    for (int i = 0; i < count; ++i) {
        const TProperty& a = *props[static_cast<size_t>(i)];
        const TProperty& b = *copies[static_cast<size_t>(i)];
        ASSERT_EQ(W(a.AsCString()), W(b.AsCString())) << i;
        // Next to the text, only the low three bits of the type are compared.
        ASSERT_EQ(a.GetType() & 7u, b.GetType() & 7u) << i;
    }
    // The import became the station's file.
    EXPECT_TRUE(FileExists(TSetup::GetFilePath()));
}

// The virtual clock moves only when RunFor runs it, so save times are exact: requests at 0, 2000
// and 4000 ms give one save at 9000, 5 s after the last.
TEST(SetupManager, BackgroundSaveDelays) {
    ASSERT_TRUE(VirtualClock::Select());
    ReportLines lines;
    TTestSetup setup;
    AddEngine(setup);
    ASSERT_TRUE(setup.OnAppInit());
    g_Log.saves.clear();
    const ULONGLONG t0 = GetTickCount64();
    const auto savedAt = [&] {
        // Saves are logged from the setup thread, so the list is read under the log's lock; times
        // are offsets from t0.
        std::lock_guard<std::mutex> g(g_Log.lock);
        std::vector<ULONGLONG> out;
        for (ULONGLONG t : g_Log.saves) out.push_back(t - t0);
        return out;
    };

    // Three requests 2 s apart: one save 5 s after the last.
    for (int i = 0; i < 3; ++i) {
        setup.SaveAsync();
        ASSERT_TRUE(VirtualClock::RunFor(2000));
    }
    ASSERT_TRUE(VirtualClock::RunFor(20000));
    EXPECT_EQ(savedAt(), (std::vector<ULONGLONG>{9000}));

    // A request every 2 s: a save at the first one more than 30 s after the first, then again.
    g_Log.saves.clear();
    // The second run starts at t1, where the first run's clock stopped.
    const ULONGLONG t1 = GetTickCount64() - t0;
    for (int i = 0; i < 40; ++i) {
        setup.SaveAsync();
        ASSERT_TRUE(VirtualClock::RunFor(2000));
    }
    // Requests come at t1, t1+2000 and so on: the first more than 30 s after t1 is at t1+32000;
    // the next run starts at t1+34000, so the second save comes at t1+66000, and the later
    // requests are still waiting when the loop ends.
    EXPECT_EQ(savedAt(), (std::vector<ULONGLONG>{t1 + 32000, t1 + 66000}));

    // Leaving makes the pending save before the thread ends.
    g_Log.saves.clear();
    setup.SaveAsync();
    // 100 ms is far short of the 5 s delay, so only the exit can have made the one save.
    ASSERT_TRUE(VirtualClock::RunFor(100));
    setup.OnAppExit();
    EXPECT_EQ(savedAt().size(), 1u);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Starting setup thread."));
}

// A write lock held by this thread blocks a read lock from another thread, whose LockRead gives up
// after its 200 ms wait and returns false.
TEST(SetupManager, LockTimesOut) {
    TTestSetup setup;
    ASSERT_TRUE(setup.LockWrite(INFINITE));
    bool got = true;
    std::thread other([&] { got = setup.LockRead(200); });
    other.join();
    EXPECT_FALSE(got);
    EXPECT_TRUE(setup.LockRead(0));  // the writer may read
    setup.UnlockRead();
    // The read lock is given back before the write lock it was taken under.
    setup.UnlockWrite();
}

// Between the reset of every section and the read of the file the setup lock stays held: a
// reader of the settings (a manager's background restart that its init started) waits for the
// loaded setup and never acts on the defaults in between.
TTestSetup* g_pStartingSetup = nullptr;
// Stays -1 if the hook never reaches the defaults step, which the expected 0 would catch.
int g_nReadableAtDefaults = -1;
void DefaultsStep(int step) {
    if (step != TSetup::stepDefaultsSet) return;
    // The try runs on another thread because the starting thread holds the lock and might be let
    // through itself; a zero wait reports the state at this moment.
    std::thread reader([] {
        g_nReadableAtDefaults = g_pStartingSetup->LockRead(0) ? 1 : 0;
        // A read lock that was got is given back so the start is not held up by it.
        if (g_nReadableAtDefaults == 1) g_pStartingSetup->UnlockRead();
    });
    // Joined before the hook returns, so the result is set before the start goes on.
    reader.join();
}

TEST(SetupManager, TheDefaultsAreNotReadableBeforeTheFileIsLoaded) {
    WriteBytes(TSetup::GetFilePath(), FileWith("loaded"));
    TTestSetup setup;
    AddEngine(setup);
    g_pStartingSetup = &setup;
    // The hook is shared by every setup, so it is removed right after the start.
    TSetup::SetTestStepHook(DefaultsStep);
    ASSERT_TRUE(setup.OnAppInit());
    TSetup::SetTestStepHook(nullptr);
    setup.OnAppExit();
    EXPECT_EQ(g_nReadableAtDefaults, 0);
    EXPECT_EQ(W(g_Engine.m_Value.AsCString()), L"loaded");
}

// ---- power loss ----

int g_nKillAt = 0;
// SIGKILL ends the process at once, with no destructors or cleanup, like a loss of power at that
// step.
void KillAt(int step) {
    if (step == g_nKillAt) ::kill(::getpid(), SIGKILL);
}

// The step range runs one past stepNewMoved: that value matches no step, so the child's save
// completes and it exits normally, as the killed check expects.
TEST(SetupManager, PowerLossAtEveryStepOfASave) {
    // The children are forked before this process starts any thread.
    for (int step = TSetup::stepExportOpened; step <= TSetup::stepNewMoved + 1; ++step) {
        {
            // The station's old setup.
            TTestSetup setup;
            AddEngine(setup);
            g_Engine.m_Value = L"old";
            // Two saves leave both the file and .bak holding old before the child starts.
            ASSERT_TRUE(setup.Save());
            ASSERT_TRUE(setup.Save());  // with a backup too
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TTestSetup setup;
            AddEngine(setup);
            // Quotes in the new value check that escaping survives the interrupted save too.
            g_Engine.m_Value = L"new \"one\"";
            g_nKillAt = step;
            TSetup::SetTestStepHook(KillAt);
            // The child saves until the hook kills it; if it gets through, _exit ends it without
            // running the test framework's exit work in this copied process.
            setup.Save();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        EXPECT_EQ(killed, step <= TSetup::stepNewMoved) << step;

        // The restart.
        ReportLines lines;
        TTestSetup setup;
        AddEngine(setup);
        g_Engine.m_Value = L"junk";
        ASSERT_TRUE(setup.OnAppInit());
        const std::wstring loaded = W(g_Engine.m_Value.AsCString());
        const bool restored = lines.Has(REPORT_WARNING, L"Setup restored from .new");
        // Killed before the file is backed up, the old file is still in place; killed at that
        // step, the file is away and the complete .new is restored; killed later, the new file is
        // already in place.
        if (step < TSetup::stepFileBackedUp) {
            EXPECT_EQ(loaded, L"old") << step;
            EXPECT_FALSE(restored) << step;
        } else {
            EXPECT_EQ(loaded, L"new \"one\"") << step;
            EXPECT_EQ(restored, step == TSetup::stepFileBackedUp) << step;
        }
        // Files left by the killed save cause no failure report on restart.
        EXPECT_FALSE(lines.Contains(L"Failed")) << step;
        // And the station saves on as before.
        g_Engine.m_Value = L"later";
        // A save after the restart works as usual, removing any leftover .new and keeping a .bak.
        EXPECT_TRUE(setup.Save()) << step;
        setup.OnAppExit();
        EXPECT_FALSE(FileExists(TSetup::GetFilePathNew())) << step;
        EXPECT_TRUE(FileExists(TSetup::GetFilePathBak())) << step;
    }
}

}  // namespace
