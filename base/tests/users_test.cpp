// User accounts: the users file (substitution, loading, one-way passwords, safe saving), the
// rules of Add and UpdateUser, logins on ports, and the custom groups.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "base/services/customgroups.h"
#include "base/services/report.h"
#include "base/values/tokenizer.h"
#include "base/users/users.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/files/volume.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"

namespace {

// Report lines as a hooked handler receives them (Status, Warning, Error), off the network.
struct Lines : testsupport::ReportLines {
    Lines() : testsupport::ReportLines(REPORT_STATUS | REPORT_WARNING | REPORT_ERROR, testsupport::Network::Bypass) {}
    // Searches every captured line for the word, ignoring case. Tests use it to show that neither
    // a password nor part of its stored form reached a report.
    bool Mentions(const std::wstring& word) const {
        for (const auto& t : Texts())
            if (CString(t.c_str()).MakeUpper().Find(CString(word.c_str()).MakeUpper()) >= 0) return true;
        return false;
    }
};

// Creates or truncates the board file and writes the bytes unchanged, so a test can place
// hand-made contents where TUsers reads them.
void WriteBoardFile(const wchar_t* path, const std::string& bytes) {
    CFile f(path, CFile::modeCreate | CFile::modeWrite);
    f.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    f.Close();
}

// Returns "<missing>" when the file cannot be opened, so a deleted file compares unequal to any
// real contents, while an empty file reads as "".
std::string ReadBoardFile(const wchar_t* path) {
    CFile f;
    if (!f.Open(path, CFile::modeRead)) return "<missing>";
    std::string s(static_cast<size_t>(f.GetLength()), '\0');
    if (!s.empty()) f.Read(s.data(), static_cast<UINT>(s.size()));
    return s;
}

// Lines in the users file's own form.
std::string Encoded(const std::vector<std::wstring>& lines) {
    std::string out;
    for (const auto& l : lines) {
        CString c(l.c_str());
        // Each line is encoded on its own and then given the \r\n ending the loader splits on.
        // This works because encoding leaves \r, \n and | unchanged.
        UsersFileEncode(c);
        out += c.ToAnsi() + "\r\n";
    }
    return out;
}

// The file's lines, decoded, split into fields.
std::vector<std::vector<std::wstring>> SavedFields() {
    std::vector<std::vector<std::wstring>> out;
    const std::wstring text = AnsiToWide(ReadBoardFile(TUsers::FileName));
    // Empty pieces are dropped, so the final \r\n adds no row. Each line is decoded before it is
    // split on |, which the substitution never changes.
    CTokenizer lines(text.c_str(), L"\r\n");
    for (int i = 0; i < lines.NumberOfTokens(); ++i) {
        CString line(lines[i]);
        UsersFileDecode(line);
        CTokenizer f(line, L"|");
        std::vector<std::wstring> fields;
        for (int k = 0; k < f.NumberOfTokens(); ++k) fields.emplace_back(f[k]);
        out.push_back(fields);
    }
    return out;
}

// Every character from # to z must map to a different character in the same range and decode back.
// 88 distinct images for the 88 characters of the range show the mapping is one-to-one. Characters
// outside the range, the separator and line endings included, pass through unchanged.
TEST(UsersFile, SubstitutionIsAPermutationOfItsRangeWithoutFixedPoints) {
    std::set<wchar_t> images;
    for (wchar_t c = L'#'; c <= L'z'; ++c) {
        const wchar_t e = UsersFileEncode(c);
        EXPECT_TRUE(e >= L'#' && e <= L'z');
        EXPECT_NE(e, c);
        EXPECT_EQ(UsersFileDecode(e), c);
        images.insert(e);
    }
    EXPECT_EQ(images.size(), 88u);
    for (wchar_t c : {L'|', L'\r', L'\n', L' ', L'!', L'"', L'{', L'~', L'\x00E9'}) EXPECT_EQ(UsersFileEncode(c), c);
}

// The loader takes lines of 4 fields (name, password, group, timeout) or 5 (adding access rights)
// and names skipped lines by their number counted from 1. A stored # stands for the empty
// password, group 12 reports effective group 1, and a 4-field line gets rights 0. GetUser by index
// 1 returns the second loaded account.
TEST(UsersFile, LoadsFourAndFiveFieldLinesAndSkipsOthersByLineNumber) {
    Lines lines;
    WriteBoardFile(TUsers::FileName, Encoded({L"alice|#|12|5", L"bad|x|1", L"bob|pw|0|10|3"}));
    TUsers users;
    users.OnAppInit();
    EXPECT_TRUE(lines.Has(L"On line 1 of user data file, expected 5 fields, found 3. Skipping line."));
    ASSERT_EQ(users.GetUserCount(), 2);
    TUser a;
    ASSERT_TRUE(users.GetUser(a, L"alice"));
    EXPECT_EQ(a.GetPassword(), L"");
    EXPECT_EQ(a.GetUserGroup(), 12);
    EXPECT_EQ(a.GetEffectiveUserGroup(), 1);
    EXPECT_EQ(a.GetTimeoutInterval(), 5u);
    EXPECT_EQ(a.GetAccessRights(), 0u);
    TUser b;
    ASSERT_TRUE(users.GetUser(b, 1));
    EXPECT_EQ(b.GetName(), L"bob");
    EXPECT_EQ(b.GetAccessRights(), 3u);
    EXPECT_TRUE(users.CheckPassword(L"alice", L""));
    EXPECT_FALSE(users.CheckPassword(L"alice", L"x"));
}

// Each refused case would break a line of the file. Causes are a | or line break in a field, an
// empty name, the password x#, or group 22 or -1. Neither Add nor UpdateUser may change the list
// for them, so the existing account keeps its group and password.
TEST(UsersFile, AddAndUpdateUserRefuseWhatWouldNotLoadBack) {
    TUsers users;
    struct Case {
        const wchar_t* name;
        const wchar_t* password;
        int group;
    } refused[] = {
        {L"a|b", L"pw", 1}, {L"x", L"x#", 1}, {L"x", L"pw", 22}, {L"x", L"pw", -1},
        {L"", L"pw", 1},    {L"x\r\ny", L"pw", 1}, {L"x", L"p\nw", 1}, {L"x", L"p|w", 1},
    };
    ASSERT_TRUE(users.Add(L"carl", L"pw", 1, 5, 0));
    for (const auto& c : refused) {
        EXPECT_FALSE(users.Add(c.name, c.password, c.group, 5, 0)) << c.name << "/" << c.password << "/" << c.group;
        EXPECT_FALSE(users.UpdateUser(L"carl", c.name, c.password, c.group, 5, 0)) << c.name << "/" << c.password;
    }
    TUser carl;
    ASSERT_TRUE(users.GetUser(carl, L"carl"));
    EXPECT_EQ(carl.GetUserGroup(), 1);
    EXPECT_TRUE(users.CheckPassword(L"carl", L"pw"));
    EXPECT_EQ(users.GetUserCount(), 1);
    // Spaces, commas, slashes and backslashes are accepted. After renaming, name and password
    // still match when typed in other case.
    EXPECT_TRUE(users.Add(L"John Smith", L"", 0, 5, 0));
    EXPECT_TRUE(users.UpdateUser(L"carl", L"Carl, Jr.", L"new/pw\\-", 21, 7, 9));
    EXPECT_TRUE(users.CheckPassword(L"carl, jr.", L"NEW/PW\\-"));
    EXPECT_FALSE(users.UpdateUser(L"nobody", L"x", L"pw", 1, 5, 0));
}

// Remove needs the exact case of the name, while GetUser matches any case and returns the stored
// spelling.
TEST(UsersFile, RemoveMatchesExactlyWhileGetUserIgnoresCase) {
    TUsers users;
    ASSERT_TRUE(users.Add(L"alice", L"", 0, 5, 0));
    EXPECT_FALSE(users.Remove(L"ALICE"));
    TUser u;
    EXPECT_TRUE(users.GetUser(u, L"ALICE"));
    EXPECT_EQ(u.GetName(), L"alice");
    EXPECT_TRUE(users.Remove(L"alice"));
    EXPECT_FALSE(users.HasUsers());
}

// Saves three accounts and inspects the file from outside. No password text appears in any case,
// two accounts with one password get different stored forms, the empty password is saved as #, and
// the mode is owner read/write only (0600). Loaded again, typed passwords match in any case, but
// typing the stored form itself fails.
TEST(UsersFile, SavedFileHoldsOnlyOneWayPasswordsOwnerOnly) {
    Lines lines;
    {
        TUsers users;
        ASSERT_TRUE(users.Add(L"alice", L"Secret1", 12, 5, 0));
        ASSERT_TRUE(users.Add(L"bob", L"Secret1", 0, 5, 0));
        ASSERT_TRUE(users.Add(L"carol", L"", 1, 5, 0));
        ASSERT_TRUE(users.Commit());
    }
    const std::string raw = ReadBoardFile(TUsers::FileName);
    EXPECT_EQ(CString(raw.c_str()).MakeUpper().Find(L"SECRET"), -1);
    auto fields = SavedFields();
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_TRUE(IsStoredUserPassword(fields[0][1].c_str()));
    EXPECT_TRUE(IsStoredUserPassword(fields[1][1].c_str()));
    EXPECT_NE(fields[0][1], fields[1][1]);  // salted
    EXPECT_EQ(fields[2][1], L"#");
    for (const auto& f : fields) EXPECT_TRUE(TUsers::IsValidPassword(f[1] == L"#" ? L"" : f[1].c_str()));
    EXPECT_FALSE(lines.Mentions(L"Secret1"));
    // A tail of the stored form must not appear in any report line either.
    EXPECT_FALSE(lines.Mentions(fields[0][1].substr(10)));

    std::string host;
    ASSERT_TRUE(MapBoardPath(TUsers::FileName, host));
    struct stat st {};
    ASSERT_EQ(::stat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TUsers back;
    back.OnAppInit();
    ASSERT_EQ(back.GetUserCount(), 3);
    EXPECT_TRUE(back.CheckPassword(L"ALICE", L"sECRET1"));
    EXPECT_TRUE(back.CheckPassword(L"bob", L"secret1"));
    EXPECT_FALSE(back.CheckPassword(L"alice", L"Secret2"));
    EXPECT_FALSE(back.CheckPassword(L"alice", fields[0][1].c_str()));  // the stored text is no password
    EXPECT_FALSE(back.CheckPassword(L"nobody", L"Secret1"));
    TUser carol;
    ASSERT_TRUE(back.GetUser(carol, L"carol"));
    EXPECT_EQ(carol.GetPassword(), L"");
    EXPECT_TRUE(back.CheckPassword(L"carol", L""));
    EXPECT_FALSE(back.CheckPassword(L"carol", L"x"));
}

// These entries hold the password as readable text. They still log in, and the next Commit
// rewrites them in stored form, while # stays as the empty password.
TEST(UsersFile, OldReversibleEntriesLogInAndAreRewrittenOneWay) {
    WriteBoardFile(TUsers::FileName, Encoded({L"dave|Plain1|1|5", L"eve|#|0|5"}));
    TUsers users;
    users.OnAppInit();
    EXPECT_TRUE(users.CheckPassword(L"dave", L"PLAIN1"));
    EXPECT_FALSE(users.CheckPassword(L"dave", L"Plain2"));
    ASSERT_TRUE(users.Commit());
    auto fields = SavedFields();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_TRUE(IsStoredUserPassword(fields[0][1].c_str()));
    EXPECT_EQ(fields[1][1], L"#");
    EXPECT_EQ(ReadBoardFile(TUsers::FileName).find("Plain1"), std::string::npos);
    TUsers back;
    back.OnAppInit();
    EXPECT_TRUE(back.CheckPassword(L"dave", L"plain1"));
}

// Add and UpdateUser keep a password as given only when IsStoredUserPassword accepts it as a
// complete stored form. Otherwise the text counts as a typed password and is stored anew.
TEST(UsersFile, StoredFormIsKeptOnlyWhenComplete) {
    TUsers users;
    ASSERT_TRUE(users.Add(L"alice", L"Secret1", 1, 5, 0));
    TUser a;
    ASSERT_TRUE(users.GetUser(a, L"alice"));
    const CString stored = a.GetPassword();
    ASSERT_TRUE(IsStoredUserPassword(stored));
    // A menu adding the account again with its stored password.
    ASSERT_TRUE(users.Remove(L"alice"));
    ASSERT_TRUE(users.Add(a));
    TUser again;
    ASSERT_TRUE(users.GetUser(again, L"alice"));
    EXPECT_EQ(again.GetPassword(), stored);
    EXPECT_TRUE(users.CheckPassword(L"alice", L"secret1"));
    ASSERT_TRUE(users.UpdateUser(L"alice", L"alice", stored, 1, 5, 0));
    EXPECT_TRUE(users.CheckPassword(L"alice", L"Secret1"));

    // Texts that merely begin like the stored form are passwords like any other.
    const CString lookalikes[] = {L"--", L"--abc", L"--\\y\\j9T\\short", stored.Left(stored.GetLength() - 1),
                                  stored + L"A", L"--\\x\\abc\\def"};
    // Each look-alike is short, truncated, extended or differently shaped, so it is rejected as a
    // stored form. Add therefore stores it anew, and typing the look-alike as it stands logs in.
    for (const CString& p : lookalikes) {
        EXPECT_FALSE(IsStoredUserPassword(p)) << p.ToAnsi();
        ASSERT_TRUE(users.Add(L"mallory", p, 0, 5, 0));
        TUser m;
        ASSERT_TRUE(users.GetUser(m, L"mallory"));
        EXPECT_NE(m.GetPassword(), p);
        EXPECT_TRUE(IsStoredUserPassword(m.GetPassword()));
        EXPECT_TRUE(users.CheckPassword(L"mallory", p));
        ASSERT_TRUE(users.Remove(L"mallory"));
    }
}

// The older file holds plain, unencoded lines. Loading converts it into the current file, keeping
// the fifth field, and deletes the older file.
TEST(UsersFile, OlderPlainFileIsConvertedAndRemoved) {
    WriteBoardFile(TUsers::OldFileName, "frank|Pw1|12|5|2\r\n");
    TUsers users;
    users.OnAppInit();
    EXPECT_EQ(GetFileAttributes(TUsers::OldFileName), INVALID_FILE_ATTRIBUTES);
    auto fields = SavedFields();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0][0], L"frank");
    EXPECT_EQ(fields[0][4], L"2");
    EXPECT_TRUE(users.CheckPassword(L"frank", L"pw1"));
}

// With no accounts left, Commit deletes the file instead of writing an empty one, and neither
// Commit produces a report line.
TEST(UsersFile, CommitWithoutAccountsDeletesTheFile) {
    Lines lines;
    TUsers users;
    ASSERT_TRUE(users.Add(L"alice", L"", 0, 5, 0));
    ASSERT_TRUE(users.Commit());
    ASSERT_NE(GetFileAttributes(TUsers::FileName), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(users.Remove(L"alice"));
    ASSERT_TRUE(users.Commit());
    EXPECT_EQ(GetFileAttributes(TUsers::FileName), INVALID_FILE_ATTRIBUTES);
    TUsers back;
    back.OnAppInit();
    EXPECT_FALSE(back.HasUsers());
    EXPECT_TRUE(lines.Texts().empty());
}

// Under each of the three volume limits, Commit fails and the saved file stays byte for byte as it
// was, while the list keeps its unsaved account. Only the write failure is reported.
TEST(UsersFile, AWriteFaultKeepsTheOldFileWholeAndTheListChanged) {
    Lines lines;
    TUsers users;
    ASSERT_TRUE(users.Add(L"alice", L"pw", 0, 5, 0));
    ASSERT_TRUE(users.Commit());
    const std::string before = ReadBoardFile(TUsers::FileName);
    ASSERT_TRUE(users.Add(L"bob", L"pw", 1, 5, 0));
    for (int64_t after : {int64_t(0), int64_t(40), int64_t(100)}) {
        TestSetVolumeLimits(L"Windows", -1, -1, after);
        EXPECT_FALSE(users.Commit());
        EXPECT_EQ(ReadBoardFile(TUsers::FileName), before);
    }
    EXPECT_TRUE(lines.Has(L"Failed writing user data file, errcode: 13"));
    TestClearVolumeLimits();
    // Still marked changed: the next Commit writes.
    ASSERT_TRUE(users.Commit());
    EXPECT_EQ(SavedFields().size(), 2u);
    // OnAppExit empties the list in memory.
    users.OnAppExit();
    EXPECT_FALSE(users.HasUsers());
}

// SetFilter keeps only accounts of the given effective group: here groups 1 and 15 both count as 1
// and group 5 does not, while 22 is refused. Indexes and GetUserList then walk the filtered list,
// and GetUserList appends to what the array already holds. GetUserFiltered returns false for an
// account outside the filter even though it fills the TUser.
TEST(UsersFile, FilterSeesOneEffectiveGroup) {
    TUsers users;
    ASSERT_TRUE(users.Add(L"r", L"", 0, 5, 0));
    ASSERT_TRUE(users.Add(L"s", L"", 1, 5, 0));
    ASSERT_TRUE(users.Add(L"c5", L"", 5, 5, 0));
    ASSERT_TRUE(users.Add(L"c15", L"", 15, 5, 0));
    EXPECT_FALSE(users.SetFilter(22));
    ASSERT_TRUE(users.SetFilter(1));
    EXPECT_EQ(users.GetUserCount(), 2);
    TUser u;
    ASSERT_TRUE(users.GetUser(u, 1));
    EXPECT_EQ(u.GetName(), L"c15");
    EXPECT_FALSE(users.GetUser(u, 2));
    EXPECT_FALSE(users.GetUserFiltered(u, L"C5"));
    EXPECT_EQ(u.GetName(), L"c5");
    TStringArray names{L"x"};
    users.GetUserList(names);
    EXPECT_EQ(names, (TStringArray{L"x", L"s", L"c15"}));
    users.RemoveFilter();
    EXPECT_EQ(users.GetUserCount(), 4);
    EXPECT_TRUE(users.HasSetupUsers());
    EXPECT_TRUE(users.HasDataUsers());
}

// Port logins are counted per user whatever the case of the name, but each user and port share one
// record. LogoutPort returns a span of zero or more for a login it ends, and exactly zero once
// none is left.
TEST(UserLogins, TwoLoginsOnAPortAndOneLogoutLeaveCountOne) {
    TUsers users;
    ASSERT_TRUE(users.Add(L"bob", L"", 0, 5, 0));
    users.LoginPort(L"bob", L"COM2:");
    users.LoginPort(L"BOB", L"COM2:");
    TUser b;
    ASSERT_TRUE(users.GetUser(b, L"bob"));
    EXPECT_TRUE(b.IsLoggedIn());
    EXPECT_EQ(b.GetLoginCount(), 2);
    int records = 0;
    users.ForEachLogin([&](const TLoginPort& l) {
        ++records;
        EXPECT_EQ(l.m_User, L"bob");
        EXPECT_EQ(l.m_Port, L"COM2:");
    });
    EXPECT_EQ(records, 1);  // one record per user and port, whatever the case
    EXPECT_GE(users.LogoutPort(L"bob", L"COM2:").GetTicks(), 0);
    ASSERT_TRUE(users.GetUser(b, L"bob"));
    EXPECT_FALSE(b.IsLoggedIn());
    EXPECT_EQ(b.GetLoginCount(), 1);
    EXPECT_EQ(users.LogoutPort(L"bob", L"COM2:").GetTicks(), 0);
}

// Logout with nobody logged in still reports an anonymous logout. A front-panel Login sets the
// current user and adds a UI record without changing the port login count. After Logout, the
// current user reads as group -1.
TEST(UserLogins, FrontPanelLoginAndAnonymousLogout) {
    Lines lines;
    TUsers users;
    users.Logout();
    EXPECT_TRUE(lines.Has(L"Anonymous logout. Active for 0 sec."));
    ASSERT_TRUE(users.Add(L"alice", L"Secret1", 1, 5, 0));
    TUser a;
    ASSERT_TRUE(users.GetUser(a, L"alice"));
    users.Login(a);
    EXPECT_TRUE(lines.Has(L"alice login"));
    EXPECT_TRUE(users.LoggedIn());
    EXPECT_EQ(users.GetCurrentUser().GetName(), L"alice");
    ASSERT_TRUE(users.GetUser(a, L"alice"));
    EXPECT_EQ(a.GetLoginCount(), 0);  // the front panel is not a port login
    int records = 0;
    users.ForEachLogin([&](const TLoginPort& l) { records += l.m_Port == L"UI"; });
    EXPECT_EQ(records, 1);
    users.Logout();
    EXPECT_TRUE(lines.Has(L"alice logout. Active for 0 sec."));
    EXPECT_FALSE(users.LoggedIn());
    EXPECT_EQ(users.GetCurrentUser().GetUserGroup(), -1);
    EXPECT_FALSE(lines.Mentions(L"Secret1"));
    EXPECT_FALSE(lines.Mentions(a.GetPassword().str().substr(8)));
}

// Eight threads alternate between the two accounts, each on its own port COM1..COM8. Each repeats
// a login and logout 300 times and then stays logged in. So bob, on the four odd-numbered threads,
// ends with 4 logins, and there are 8 records. Every thread sees at least its own record while
// iterating.
TEST(UserLogins, EightThreadsLogInAndOutAtOnce) {
    TUsers users;
    ASSERT_TRUE(users.Add(L"bob", L"", 0, 5, 0));
    ASSERT_TRUE(users.Add(L"ann", L"", 0, 5, 0));
    std::vector<HANDLE> threads;
    for (int t = 0; t < 8; ++t) {
        threads.push_back(testsupport::Spawn([&users, t] {
            CString port;
            port.Format(L"COM%d:", t + 1);
            const wchar_t* user = t % 2 ? L"bob" : L"ann";
            for (int i = 0; i < 300; ++i) {
                users.LoginPort(user, port);
                int seen = 0;
                users.ForEachLogin([&](const TLoginPort&) { ++seen; });
                EXPECT_GE(seen, 1);
                users.LogoutPort(user, port);
            }
            users.LoginPort(user, port);
        }));
    }
    for (HANDLE h : threads) {
        ASSERT_EQ(WaitForSingleObject(h, 120000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    TUser b;
    ASSERT_TRUE(users.GetUser(b, L"bob"));
    EXPECT_EQ(b.GetLoginCount(), 4);
    int records = 0;
    users.ForEachLogin([&](const TLoginPort&) { ++records; });
    EXPECT_EQ(records, 8);
}

// ---- custom groups (on the global Users) ----

int g_calls = 0;
// These record the last call to GroupA, so a test can see which group and command reached the
// handler.
TUserGroup g_lastGroup = -1;
std::wstring g_lastCommand;

bool GroupA(TUserGroup g, const wchar_t* command, const wchar_t*) {
    ++g_calls;
    g_lastGroup = g;
    g_lastCommand = command;
    return true;
}
bool GroupB(TUserGroup, const wchar_t*, const wchar_t*) { return true; }
// Succeeds only for the password text "given", letting a test see which password reaches a parser
// of the first form.
bool Parser1(TUserGroup, const wchar_t* password, const wchar_t*, const wchar_t*) {
    return std::wstring(password) == L"given";
}
// A parser of the second form answers through reply by echoing the command.
bool Parser2(TUserGroup, const wchar_t*, const wchar_t*, const wchar_t* command, CString& reply) {
    reply = CString(L"echo ") + command;
    return true;
}

// Slots 1 and 22 are refused, while 5 and 21 are taken. Names are cut to 31 characters. A taken
// slot refuses another handler until a null handler clears it. Each group has one parser of either
// form: adding one while another is set fails, except that the second form may replace itself.
TEST(CustomGroups, RegistrationRules) {
    EXPECT_FALSE(AddCustomGroup(1, L"Mine", GroupA));
    EXPECT_FALSE(AddCustomGroup(22, L"Mine", GroupA));
    ASSERT_TRUE(AddCustomGroup(21, L"Weather observers of the northern coast", GroupA));
    EXPECT_STREQ(szUserGroups[21], L"Weather observers of the northe");
    EXPECT_STREQ(szUserGroups[0], L"Retrieval");
    EXPECT_STREQ(szUserGroups[1], L"Setup");
    EXPECT_FALSE(AddCustomGroup(21, L"Other", GroupB));
    EXPECT_STREQ(szUserGroups[21], L"Weather observers of the northe");
    EXPECT_TRUE(AddCustomGroup(21, L"Cleared", nullptr));
    EXPECT_STREQ(szUserGroups[21], L"Cleared");
    EXPECT_TRUE(AddCustomGroup(21, L"Other", GroupB));

    EXPECT_FALSE(AddCustomCommandParser(1, Parser1));
    ASSERT_TRUE(AddCustomCommandParser(5, Parser1));
    EXPECT_FALSE(AddCustomCommandParser(5, Parser1));
    EXPECT_FALSE(AddCustomCommandParserV2(5, Parser2));
    EXPECT_TRUE(AddCustomCommandParser(5, nullptr));
    EXPECT_TRUE(AddCustomCommandParserV2(5, Parser2));
    EXPECT_TRUE(AddCustomCommandParserV2(5, Parser2));  // the second form replaces
    EXPECT_TRUE(AddCustomCommandParserV2(5, nullptr));
}

// CallCustomGroup finds the name ignoring case and checks the password. It calls the handler only
// when the account's group has one. A wrong password, an unknown name or a group-1 account return
// false without a call.
TEST(CustomGroups, CallsCheckThePasswordAndTheGroup) {
    ASSERT_TRUE(Users.Add(L"obs", L"Secret1", 7, 5, 0));
    ASSERT_TRUE(Users.Add(L"admin", L"Secret1", 1, 5, 0));
    ASSERT_TRUE(AddCustomGroup(7, L"Observers", GroupA));
    EXPECT_TRUE(CallCustomGroup(L"OBS", L"sEcReT1", L"open"));
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_lastGroup, 7);
    EXPECT_EQ(g_lastCommand, L"open");
    EXPECT_FALSE(CallCustomGroup(L"obs", L"Secret2", L"open"));
    EXPECT_FALSE(CallCustomGroup(L"nobody", L"Secret1", L"open"));
    EXPECT_FALSE(CallCustomGroup(L"admin", L"Secret1", L"open"));
    EXPECT_EQ(g_calls, 1);

    CString reply;
    EXPECT_FALSE(CallCustomCommandParser(L"admin", L"given", L"x", reply));
    EXPECT_FALSE(CallCustomCommandParser(L"obs", L"given", L"x", reply));  // no parser yet
    ASSERT_TRUE(AddCustomCommandParser(7, Parser1));
    ASSERT_FALSE(AddCustomCommandParserV2(7, Parser2));
    EXPECT_TRUE(CallCustomCommandParser(L"obs", L"given", L"x", reply));  // handed on unchecked
    EXPECT_FALSE(CallCustomCommandParser(L"obs", L"other", L"x", reply));
    ASSERT_TRUE(AddCustomCommandParser(7, nullptr));
    ASSERT_TRUE(AddCustomCommandParserV2(7, Parser2));
    // With the second form, an empty password still reaches the parser even though the account has
    // a password, and the parser's reply is passed back.
    EXPECT_TRUE(CallCustomCommandParser(L"obs", L"", L"status", reply));
    EXPECT_EQ(reply, L"echo status");
}

// ---- the list on several threads ----

std::atomic<int> g_rounds{0};
// Several reader threads call this at once, so the count is atomic.
bool Rounds(TUserGroup, const wchar_t*, const wchar_t*) {
    ++g_rounds;
    return true;
}

// A users menu adds, changes, saves and removes accounts while the station protocol's
// connections call the custom group, check passwords, look accounts up and log in on ports, and
// the front panel's login prompt filters the list. The account nobody changes is found every
// time.
TEST(UsersConcurrency, MenusChangeTheListWhileConnectionsReadIt) {
    constexpr int kRounds = 150;
    ASSERT_TRUE(AddCustomGroup(9, L"Rounds", Rounds));
    ASSERT_TRUE(AddCustomCommandParserV2(9, Parser2));
    ASSERT_TRUE(Users.Add(L"keeper", L"Watch1", 9, 5, 0));
    std::vector<HANDLE> threads;
    // The writer cycles through three names. Each round adds one in group 9, renames it with an x
    // suffix into group 12, commits every 30th round and removes it, so no temporary account is
    // left at the end.
    threads.push_back(testsupport::Spawn([] {
        for (int i = 0; i < kRounds; ++i) {
            CString name, renamed;
            name.Format(L"temp%d", i % 3);
            renamed = name + L"x";
            EXPECT_TRUE(Users.Add(name, L"", 9, 5, 0));
            EXPECT_TRUE(Users.UpdateUser(name, renamed, L"", 12, 10, 1));
            if (i % 30 == 0) {
                EXPECT_TRUE(Users.Commit());
            }
            EXPECT_TRUE(Users.Remove(renamed));
        }
    }));
    for (int t = 0; t < 3; ++t) {
        // Each reader has its own port and uses the same three names in upper case, and with an X
        // or x suffix. Lookups therefore meet accounts at every stage of the writer's cycle. Only
        // thread 0 sets and clears the filter.
        threads.push_back(testsupport::Spawn([t] {
            CString port;
            port.Format(L"COM%d:", t + 2);
            for (int i = 0; i < kRounds; ++i) {
                CString name, reply;
                name.Format(L"TEMP%d", (i + t) % 3);
                CallCustomGroup(name, L"", L"go");
                CallCustomCommandParser(name + L"X", L"", L"go", reply);
                Users.CheckPassword(name + L"x", L"");
                TUser user;
                Users.GetUser(user, name);
                Users.GetUser(user, i % 3);
                TStringArray names;
                Users.GetUserList(names);
                Users.GetUserCount();
                Users.HasSetupUsers();
                Users.HasDataUsers();
                Users.LoginPort(name, port);
                Users.LogoutPort(name, port);
                if (t == 0) {
                    Users.SetFilter(1);
                    Users.GetUserFiltered(user, name);
                    Users.RemoveFilter();
                }
                EXPECT_TRUE(Users.GetUser(user, L"Keeper"));
                EXPECT_EQ(user.GetName(), L"keeper");
                // Rounds 0, 50 and 100 on each of three readers make at least 9 calls to the group
                // handler.
                if (i % 50 == 0) {
                    EXPECT_TRUE(CallCustomGroup(L"keeper", L"watch1", L"round"));
                }
            }
        }));
    }
    for (HANDLE h : threads) {
        ASSERT_EQ(WaitForSingleObject(h, 300000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    EXPECT_GE(g_rounds.load(), 9);
    TStringArray left;
    Users.GetUserList(left);
    // Once every thread has finished, only the stable account remains and every port login has
    // been logged out.
    EXPECT_EQ(left, (TStringArray{L"keeper"}));
    int records = 0;
    Users.ForEachLogin([&](const TLoginPort&) { ++records; });
    EXPECT_EQ(records, 0);
    // What was saved last loads back whole.
    EXPECT_TRUE(Users.Commit());
    TUsers back;
    back.OnAppInit();
    TStringArray saved;
    back.GetUserList(saved);
    EXPECT_EQ(saved, (TStringArray{L"keeper"}));
}

}  // namespace

namespace {

// The remote login's reader: one table of file, typed name and password, and the outcome.
TEST(UsersFileLogin, TheScan) {
    // The table covers ScanUsersFile's outcomes: Matched with the entry's name, group and rights,
    // NoMatch, and NoEntry when the text yields no entry. A short line stops the scan, and a zero
    // byte ends the text. In these rows ConsoleAccountOff is set exactly when the scan passed the
    // HAL line without matching it.
    const std::wstring hashed = HashUserPassword(L"Secret").str();
    const std::wstring file[] = {
        L"Bob|" + hashed + L"|0|10|2",
        L"HAL|" + hashed + L"|1|5",
        L"Ann Lee|#|12|3|8",
        L"old|plain|1|0|0",
        L"bob|" + hashed + L"|1|0|0",  // a second Bob: the first wins
    };
    // The lines encoded as the current file stores them, read with plain false. The plain rows
    // pass raw bytes with plain true.
    const std::string bytes = Encoded(std::vector<std::wstring>(std::begin(file), std::end(file)));
    const struct {
        const char* name;
        std::string bytes;
        bool plain;
        const wchar_t* user;
        const wchar_t* password;
        EUsersFileLogin result;
        const wchar_t* entry;
        int group;
        DWORD rights;
        bool halOff;
    } rows[] = {
        {"the first match", bytes, false, L"BOB", L"secret", EUsersFileLogin::Matched, L"Bob", 0, 2, false},
        {"a wrong password", bytes, false, L"Bob", L"wrong", EUsersFileLogin::NoMatch, L"", 0, 0, true},
        {"the stored text typed is no password", bytes, false, L"Bob", hashed.c_str(), EUsersFileLogin::NoMatch, L"", 0, 0, true},
        {"a stored # is the empty password", bytes, false, L"ann lee", L"", EUsersFileLogin::Matched, L"Ann Lee", 12, 8, true},
        {"a typed # is not the empty password", bytes, false, L"Ann Lee", L"#", EUsersFileLogin::NoMatch, L"", 0, 0, true},
        {"an older plain entry", bytes, false, L"OLD", L"PLAIN", EUsersFileLogin::Matched, L"old", 1, 0, true},
        {"four fields: no rights", bytes, false, L"hal", L"Secret", EUsersFileLogin::Matched, L"HAL", 1, 0, false},
        {"an unknown name", bytes, false, L"nobody", L"x", EUsersFileLogin::NoMatch, L"", 0, 0, true},
        {"an empty file", "", false, L"Bob", L"x", EUsersFileLogin::NoEntry, L"", 0, 0, false},
        {"a damaged first line", "\x01\x02garbage\r\n" + bytes, false, L"Bob", L"secret", EUsersFileLogin::NoEntry, L"", 0, 0, false},
        {"a short line ends the scan", Encoded({L"a|b|1|2", L"x|y", L"c|d|1|2"}), false, L"c", L"d", EUsersFileLogin::NoMatch, L"", 0, 0, false},
        {"a plain file", "zed|pw|1|0|4\r\n", true, L"zed", L"pw", EUsersFileLogin::Matched, L"zed", 1, 4, false},
        {"a zero byte ends the text", std::string("zed|pw|1|0\0more", 15), true, L"zed", L"pw", EUsersFileLogin::Matched, L"zed", 1, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const TUsersFileLogin login = ScanUsersFile(r.bytes, r.plain, r.user, r.password);
        EXPECT_EQ(r.result, login.Result);
        if (r.result == EUsersFileLogin::Matched) {
            EXPECT_EQ(CString(r.entry), login.Entry.Name);
            EXPECT_EQ(r.group, login.Entry.Group);
            EXPECT_EQ(r.rights, login.Entry.Rights);
        }
        EXPECT_EQ(r.halOff, login.ConsoleAccountOff);
    }
}

// The file is found as the users library finds it, and is never changed by a login.
TEST(UsersFileLogin, TheFileLookup) {
    // With neither file present the lookup reports NoFile. The older file is read only while the
    // current one is absent. An empty current file gives NoEntry instead of falling back. Neither
    // file's bytes change.
    EXPECT_EQ(EUsersFileLogin::NoFile, FindUsersFileLogin(L"a", L"b").Result);
    WriteBoardFile(TUsers::OldFileName, "old|pw|1|0|0\r\n");
    EXPECT_EQ(EUsersFileLogin::Matched, FindUsersFileLogin(L"old", L"pw").Result);
    EXPECT_EQ(EUsersFileLogin::NoMatch, FindUsersFileLogin(L"old", L"no").Result);
    const std::string current = Encoded({L"new|" + HashUserPassword(L"pw").str() + L"|1|0|0"});
    WriteBoardFile(TUsers::FileName, current);
    EXPECT_EQ(EUsersFileLogin::NoMatch, FindUsersFileLogin(L"old", L"pw").Result);
    EXPECT_EQ(EUsersFileLogin::Matched, FindUsersFileLogin(L"new", L"pw").Result);
    EXPECT_EQ(current, ReadBoardFile(TUsers::FileName));
    EXPECT_EQ("old|pw|1|0|0\r\n", ReadBoardFile(TUsers::OldFileName));
    WriteBoardFile(TUsers::FileName, "");
    EXPECT_EQ(EUsersFileLogin::NoEntry, FindUsersFileLogin(L"new", L"pw").Result);
}

}  // namespace
