/*
 * Keeps the station's accounts as a list of TUser objects guarded by m_ListLock, loaded from and
 * saved to a file of '|'-separated lines passed through a reversible character substitution.
 * Passwords are kept one-way as crypt hashes, with a "--" marker in front and each '$' written as
 * '\'; passwords still in the older reversible form are hashed at the next Commit. Changes only
 * mark the list as changed. Commit copies the list, replaces the whole file in one step, and
 * clears the mark only if nothing changed in the meantime. Logins per user and port live in a
 * separate map under m_LoginLock, and ScanUsersFile lets a remote login check a name and password
 * straight against the file.
 */
#include "base/users/users.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/services/report.h"
#include "base/values/tokenizer.h"
#include "platform/files/atomicfile.h"
#include "platform/files/boardpath.h"
#include "platform/text/errors.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"

wchar_t szUserGroups[USER_GROUP_COUNT][USER_GROUP_NAME_SIZE] = {L"Retrieval", L"Setup"};
// Built after the report log and the Winsock reference, destroyed before them.
CString RemoteUserName __attribute__((init_priority(1500)));
CString RemotePassword __attribute__((init_priority(1501)));
DWORD RemoteLoginTime = 0;
TCriticalSection RemoteLoginLock;

TUsers Users __attribute__((init_priority(1502)));

// OnAppInit moves accounts from OldFileName, which is read as plain text, into FileName, which is
// encoded.
const wchar_t* const TUsers::FileName = L"\\Windows\\naudf.dat";
const wchar_t* const TUsers::OldFileName = L"/flash disk/users.dat";

// ---- the users file's substitution ----

namespace {

constexpr int kFirst = '#';
constexpr int kRange = 'z' - '#' + 1;  // 88
// Characters '#' to 'z' map among themselves by offset' = (27·offset + 41) mod 88. 75 undoes the
// multiply, since 27·75 = 2025 = 23·88 + 1. '|' lies just past 'z' and line ends lie below '#', so
// the separators survive.
constexpr int kMul = 27, kAdd = 41, kInverse = 75;
static_assert(kMul * kInverse % kRange == 1);

bool InRange(wchar_t c) { return c >= kFirst && c < kFirst + kRange; }

}  // namespace

wchar_t UsersFileEncode(wchar_t c) {
    if (!InRange(c)) return c;
    // For example, '#' (offset 0) goes to offset 41, which is 'L'.
    return static_cast<wchar_t>(kFirst + (kMul * (c - kFirst) + kAdd) % kRange);
}

wchar_t UsersFileDecode(wchar_t c) {
    if (!InRange(c)) return c;
    // Adding kRange keeps the difference non-negative; 'L' gives (41 − 41 + 88)·75 mod 88 = 0,
    // which is '#' again.
    return static_cast<wchar_t>(kFirst + kInverse * ((c - kFirst) - kAdd + kRange) % kRange);
}

void UsersFileEncode(CString& line) {
    for (wchar_t& c : line.str()) c = UsersFileEncode(c);
}

void UsersFileDecode(CString& line) {
    for (wchar_t& c : line.str()) c = UsersFileDecode(c);
}

// ---- passwords ----

namespace {

// A stored password is this marker followed by crypt's output, with each '$' written as '\'.
const wchar_t kMarker[] = L"--";
constexpr int kMarkerLength = 2;

// What the hash is taken over: the password in upper case by the station's folding rule, as
// 8-bit text.
std::string Folded(const CString& password) {
    std::wstring w = password.str();
    // Both hashing and checking fold the password, so a password matches whatever its case.
    for (wchar_t& c : w) c = FoldUpper(c);
    return WideToAnsi(w);
}

// crypt_r's result for the phrase and setting, "" when it refuses.
std::string Crypt(const std::string& phrase, const std::string& setting) {
    // crypt_r works in its own crypt_data rather than shared static storage, so hashes can run on
    // several threads at once.
    auto data = std::make_unique<crypt_data>();
    const char* r = crypt_r(phrase.c_str(), setting.c_str(), data.get());
    // A result that does not begin with '$' counts as a refusal.
    if (!r || r[0] != '$') return std::string();
    return r;
}

std::string StoredToSetting(const CString& stored) {
    // Drops the marker and turns each '\' back into '$', which gives crypt's full setting with the
    // hash, for example "--\y\..." becoming "$y$...".
    std::string s = WideToAnsi(stored.str().substr(kMarkerLength));
    for (char& c : s) if (c == '\\') c = '$';
    return s;
}

bool HashChar(char c) {
    return c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Equal texts, in a time that does not depend on where they first differ.
bool SameText(const std::string& a, const std::string& b) {
    // The early return on length tells nothing about the content; hashes made from one setting
    // have equal lengths.
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

}  // namespace

CString HashUserPassword(const CString& password) {
    // Empty stays empty, which means no password; an empty result from a non-empty password means
    // hashing failed.
    if (password.IsEmpty()) return CString();
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // yescrypt, with the library's own random salt and default cost.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return CString();
    const std::string hash = Crypt(Folded(password), salt);
    if (hash.empty()) return CString();
    CString stored(kMarker);
    stored += CString(hash.c_str());
    stored.Replace(L'$', L'\\');
    return stored;
}

bool IsStoredUserPassword(const CString& text) {
    if (text.GetLength() <= kMarkerLength + 1 || text.Left(kMarkerLength) != kMarker || text[kMarkerLength] != L'\\')
        return false;
    // crypt output is printable ASCII, so any wider character rules the text out.
    for (wchar_t c : text.str()) if (c > 0x7E) return false;
    const std::string setting = StoredToSetting(text);
    const size_t lastSep = setting.rfind('$');
    // A text with nothing after its last '$' has no hash part; "--\y\" fails here.
    if (lastSep == std::string::npos || lastSep + 1 >= setting.size()) return false;
    for (size_t i = lastSep + 1; i < setting.size(); ++i) if (!HashChar(setting[i])) return false;
    // The library recomputes the hash with the same method and salt: the stored text has the
    // complete form when the result has its shape and length exactly.
    const std::string again = Crypt(std::string(), setting);
    return again.size() == setting.size() && again.compare(0, lastSep + 1, setting, 0, lastSep + 1) == 0;
}

namespace {

// The stored form of a password given by a caller: kept when it has the stored form already.
CString StoreForm(const CString& password) {
    // Already-hashed text is kept, so an account read with GetUser and passed back to Add is not
    // hashed twice.
    if (password.IsEmpty() || IsStoredUserPassword(password)) return password;
    return HashUserPassword(password);
}

bool GivenMatchesStored(const CString& given, const CString& stored) {
    // An empty stored password matches only an empty given one.
    if (stored.IsEmpty()) return given.IsEmpty();
    if (stored.Left(kMarkerLength) == kMarker && stored[kMarkerLength] == L'\\') {
        const std::string setting = StoredToSetting(stored);
        const std::string hash = Crypt(Folded(given), setting);
        // crypt_r returns the setting with the hash appended, so the whole result equals the
        // stored setting exactly when the password is right.
        if (!hash.empty()) return SameText(hash, setting);
    }
    // An entry still in the old reversible form, read from an existing file.
    return given.CompareNoCase(stored) == 0;
}

// ---- the file ----

// Replaces the file with the bytes, owner-only, in one step (the old file stays whole when it
// fails). False with the file error's cause code, and whether the new file was begun.
bool ReplaceFile(const wchar_t* boardPath, const std::string& bytes, int& cause, bool& opened) {
    ReplaceStep failed = ReplaceStep::none;
    if (ReplaceBoardFile(boardPath, bytes.data(), bytes.size(), true, &failed)) return true;
    // opened is false only when the failure came while creating the new file, and cause holds the
    // CFileException code for the system error.
    opened = failed != ReplaceStep::create;
    cause = CFileException::OsErrorToException(static_cast<LONG>(GetLastError()));
    return false;
}

bool FileExists(const wchar_t* path) { return GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES; }

// The key for m_Logins: user "op" on port "UI" gives "~op~UI~".
CString LoginKey(const CString& user, const CString& port) { return L"~" + user + L"~" + port + L"~"; }

}  // namespace

// ---- TUsers ----

TUsers::TUsers() : m_Logins(10) { m_Logins.InitHashTable(17); }

TUsers::~TUsers() {
    for (TUser* u : m_Users) delete u;
    ClearLogins();
}

void TUsers::ClearLogins() {
    POSITION pos = m_Logins.GetStartPosition();
    while (pos) {
        CString key;
        void* value = nullptr;
        m_Logins.GetNextAssoc(pos, key, value);
        // The map holds TLoginPort pointers as void*, so each one is cast back before it is
        // deleted.
        delete static_cast<TLoginPort*>(value);
    }
    m_Logins.RemoveAll();
}

void TUsers::OnAppInit() {
    // Migration runs only when the new file is missing and the old one exists. Marking the list
    // changed makes the Commit below write the new file even when every password is already
    // hashed.
    const bool old = !FileExists(FileName) && FileExists(OldFileName);
    if (old) {
        std::lock_guard<std::mutex> lock(m_ListLock);
        MarkChanged();
    }
    if (!Load(old ? OldFileName : FileName, old)) return;
    // The older file goes only once its accounts are safe in the new one.
    if (old && Commit()) DeleteFile(OldFileName);
}

bool TUsers::Load(const wchar_t* path, bool plain) {
    CFile file;
    if (!file.Open(path, CFile::modeRead | CFile::typeBinary)) return false;
    std::string bytes;
    ReadToEnd(file, bytes);  // what was read loads
    file.Abort();
    // The text ends at the first NUL byte.
    const size_t zero = bytes.find('\0');
    if (zero != std::string::npos) bytes.resize(zero);
    const std::wstring text = AnsiToWide(bytes);
    // Read without the list lock (the skipped lines are reported), then added in one step.
    std::vector<TUser*> loaded;
    bool reversible = false;
    CTokenizer lines(text.c_str(), L"\r\n");
    for (int i = 0; i < lines.NumberOfTokens(); ++i) {
        CString line(lines[i]);
        if (!plain) UsersFileDecode(line);
        CTokenizer fields(line, L"|");
        const int n = fields.NumberOfTokens();
        // Four fields is the older layout without rights, which load as 0; other counts are
        // reported with the 0-based line index.
        if (n != 4 && n != 5) {
            Report.Error(L"On line %d of user data file, expected %d fields, found %d. Skipping line.", i, 5, n);
            continue;
        }
        CString password(fields[1]);
        // '#' in the file stands for no password, matching what Commit writes.
        if (password == L"#") password.Empty();
        // _wtoi and _wtol read a field that is not a number as 0.
        auto* u = new TUser(CString(fields[0]), password, _wtoi(fields[2]), static_cast<DWORD>(_wtol(fields[3])),
                            n == 5 ? static_cast<DWORD>(_wtol(fields[4])) : 0);
        // A password still in the old reversible form is stored one-way at the next save.
        if (!password.IsEmpty() && !IsStoredUserPassword(password)) reversible = true;
        loaded.push_back(u);
    }
    std::lock_guard<std::mutex> lock(m_ListLock);
    // Loaded accounts are appended to any already in the list; nothing is replaced or removed.
    m_Users.insert(m_Users.end(), loaded.begin(), loaded.end());
    if (reversible) MarkChanged();
    return true;
}

void TUsers::OnAppExit() {
    // Saves first and empties the list even if the save failed.
    Commit();
    std::vector<TUser*> gone;
    {
        std::lock_guard<std::mutex> lock(m_ListLock);
        gone.swap(m_Users);
    }
    for (TUser* u : gone) delete u;
}

void TUsers::MarkChanged() {
    // Callers hold m_ListLock. m_nChanges lets Commit see whether the list changed while it was
    // writing.
    m_bChanged = true;
    ++m_nChanges;
}

bool TUsers::Commit() {
    // m_SaveLock keeps two Commits from writing the file at once; m_ListLock is held only for the
    // copy and the final updates.
    std::lock_guard<std::mutex> save(m_SaveLock);
    // The file is written from a copy: the list stays free while passwords are protected and the
    // file is replaced.
    std::vector<TUser> accounts;
    uint64_t changes = 0;
    {
        std::lock_guard<std::mutex> lock(m_ListLock);
        // With nothing changed, the answer is true without touching the file.
        if (!m_bChanged) return true;
        accounts.reserve(m_Users.size());
        for (const TUser* u : m_Users) accounts.push_back(*u);
        changes = m_nChanges;
    }
    // The list is saved when nothing changed it meanwhile; otherwise the next save writes it.
    auto saved = [&] {
        std::lock_guard<std::mutex> lock(m_ListLock);
        if (m_nChanges == changes) m_bChanged = false;
    };
    // With no accounts the file is deleted rather than written empty, and a missing file counts as
    // success.
    if (accounts.empty()) {
        if (FileExists(FileName) && !DeleteFile(FileName)) {
            Report.Error(L"Failed deleting user data file, errcode: %d", static_cast<int>(GetLastError()));
            return false;
        }
        saved();
        return true;
    }
    // Entries read in the old reversible form go one-way now.
    struct TProtected {
        CString name, old, hashed;
    };
    std::vector<TProtected> protectedNow;
    for (TUser& u : accounts) {
        if (!u.m_Password.IsEmpty() && !IsStoredUserPassword(u.m_Password)) {
            const CString hashed = HashUserPassword(u.m_Password);
            // A hashing failure stops the whole save and leaves the file as it was.
            if (hashed.IsEmpty()) {
                Report.Error(L"Could not protect a password. Save to user data file failed.");
                return false;
            }
            protectedNow.push_back({u.m_Name, u.m_Password, hashed});
            u.m_Password = hashed;
        }
    }
    std::string bytes;
    for (const TUser& u : accounts) {
        CString line;
        // Every line has five fields, name|password|group|timeout|rights, with an empty password
        // written as '#'.
        line.Format(L"%s%s%s%s%d%s%d%s%d\r\n", u.m_Name, L"|", u.m_Password.IsEmpty() ? CString(L"#") : u.m_Password,
                    L"|", u.m_Group, L"|", u.m_Timeout, L"|", u.m_Rights);
        // Each line is encoded before it becomes 8-bit text; CR and LF are outside the
        // substitution and stay as they are.
        UsersFileEncode(line);
        bytes += line.ToAnsi();
    }
    int cause = 0;
    bool opened = false;
    if (!ReplaceFile(FileName, bytes, cause, opened)) {
        if (!opened)
            Report.Error(L"Could not open nor create user data file. Save to user data file failed.");
        else
            Report.Error(L"Failed writing user data file, errcode: %d", cause);
        return false;
    }
    {
        // The accounts keep the one-way form the file now holds (unless changed meanwhile).
        std::lock_guard<std::mutex> lock(m_ListLock);
        // Accounts are matched by name and old password, so one renamed or given a new password
        // since the copy keeps its newer value.
        for (const TProtected& p : protectedNow)
            for (TUser* u : m_Users)
                if (u->m_Name == p.name && u->m_Password == p.old) u->m_Password = p.hashed;
    }
    saved();
    return true;
}

bool TUsers::Add(const TUser& user) {
    // The stored password goes back through the full Add, where StoreForm keeps it unchanged.
    return Add(user.m_Name, user.m_Password, user.m_Group, user.m_Timeout, user.m_Rights);
}

bool TUsers::Add(const CString& name, const CString& password, TUserGroup group, DWORD timeout, DWORD rights) {
    // Names and passwords are held to a set without '|', '#' or line ends, so they cannot break
    // the file's fields or the "#" marker.
    if (!IsValidUserName(name) || !IsValidPassword(password) || !IsValidUserGroup(group)) return false;
    const CString stored = StoreForm(password);
    // A non-empty password that could not be hashed is refused rather than kept in plain form.
    if (!password.IsEmpty() && stored.IsEmpty()) return false;
    auto* u = new TUser(name, stored, group, timeout, rights);
    std::lock_guard<std::mutex> lock(m_ListLock);
    m_Users.push_back(u);
    MarkChanged();
    return true;
}

TUser* TUsers::FindExact(const CString& name) {
    // Matches name case-sensitively, unlike GetUserPtr; callers hold m_ListLock.
    for (TUser* u : m_Users)
        if (u->m_Name == name) return u;
    return nullptr;
}

bool TUsers::Remove(const CString& name) {
    // gone is declared before the lock guard, so the removed TUser is deleted after the lock is
    // released.
    std::unique_ptr<TUser> gone;
    std::lock_guard<std::mutex> lock(m_ListLock);
    for (auto it = m_Users.begin(); it != m_Users.end(); ++it) {
        if ((*it)->m_Name == name) {
            gone.reset(*it);
            m_Users.erase(it);
            MarkChanged();
            return true;
        }
    }
    return false;
}

bool TUsers::UpdateUser(const CString& oldName, const CString& newName, const CString& password, TUserGroup group,
                        DWORD timeout, DWORD rights) {
    // A '|' or a line end in a name or password would split the account at the next load.
    if (!IsValidUserName(newName) || !IsValidPassword(password) || !IsValidUserGroup(group)) return false;
    const CString stored = StoreForm(password);
    if (!password.IsEmpty() && stored.IsEmpty()) return false;
    std::lock_guard<std::mutex> lock(m_ListLock);
    // The lookup is by exact name, while logins and password checks find the account ignoring
    // case.
    TUser* u = FindExact(oldName);
    if (!u) return false;
    u->m_Name = newName;
    u->m_Password = stored;
    u->m_Group = group;
    u->m_Timeout = timeout;
    u->m_Rights = rights;
    MarkChanged();
    return true;
}

bool TUsers::GetUserPtr(TUser*& user, const CString& name) const {
    // The first match in list order wins, ignoring case; the returned pointer points into the
    // list, so callers hold m_ListLock while they use it.
    for (TUser* u : m_Users) {
        if (u->m_Name.CompareNoCase(name) == 0) {
            user = u;
            return true;
        }
    }
    return false;
}

bool TUsers::GetUser(TUser& user, const CString& name) const {
    std::lock_guard<std::mutex> lock(m_ListLock);
    TUser* u = nullptr;
    if (!GetUserPtr(u, name)) return false;
    user = *u;
    return true;
}

bool TUsers::GetUserFiltered(TUser& user, const CString& name) const {
    std::lock_guard<std::mutex> lock(m_ListLock);
    TUser* u = nullptr;
    if (!GetUserPtr(u, name)) return false;
    user = *u;
    // user is filled even when the filter rejects the account; only the result tells the caller
    // which happened.
    return Matches(user);
}

// The filter compares effective groups; SetFilter converts its group with TUser::EffectiveGroup.
bool TUsers::Matches(const TUser& u) const { return !m_bFilter || u.GetEffectiveUserGroup() == m_nFilterGroup; }

bool TUsers::GetUser(TUser& user, int index) const {
    if (index < 0) return false;
    std::lock_guard<std::mutex> lock(m_ListLock);
    for (const TUser* u : m_Users) {
        if (!Matches(*u)) continue;
        // index counts only accounts that pass the filter: with A passing, B not and C passing,
        // index 1 gives C.
        if (index-- == 0) {
            user = *u;
            return true;
        }
    }
    return false;
}

int TUsers::GetUserCount() const {
    std::lock_guard<std::mutex> lock(m_ListLock);
    int n = 0;
    for (const TUser* u : m_Users) n += Matches(*u);
    return n;
}

void TUsers::GetUserList(TStringArray& names) const {
    std::lock_guard<std::mutex> lock(m_ListLock);
    // Appends to names without clearing it first.
    for (const TUser* u : m_Users)
        if (Matches(*u)) names.push_back(u->m_Name);
}

bool TUsers::CheckPassword(const CString& name, const CString& password) const {
    CString stored;
    {
        std::lock_guard<std::mutex> lock(m_ListLock);
        TUser* u = nullptr;
        if (!GetUserPtr(u, name)) return false;
        stored = u->m_Password;
    }
    // The comparison (a hash of the given password) runs without the lock.
    return GivenMatchesStored(password, stored);
}

bool TUsers::SetFilter(int group) {
    if (!IsValidUserGroup(group)) return false;
    std::lock_guard<std::mutex> lock(m_ListLock);
    m_bFilter = true;
    m_nFilterGroup = TUser::EffectiveGroup(group);
    return true;
}

void TUsers::RemoveFilter() {
    std::lock_guard<std::mutex> lock(m_ListLock);
    m_bFilter = false;
}

bool TUsers::HasUsers() const {
    std::lock_guard<std::mutex> lock(m_ListLock);
    return !m_Users.empty();
}

bool TUsers::HasSetupUsers() const {
    std::lock_guard<std::mutex> lock(m_ListLock);
    for (const TUser* u : m_Users)
        if (u->m_Group == 1 || u->m_Group >= 12) return true;
    return false;
}

bool TUsers::HasDataUsers() const {
    std::lock_guard<std::mutex> lock(m_ListLock);
    for (const TUser* u : m_Users)
        if (u->m_Group == 0 || (u->m_Group >= 2 && u->m_Group <= 11)) return true;
    return false;
}

// A name must use the password character set and must not be empty.
bool TUsers::IsValidUserName(const CString& name) { return !name.IsEmpty() && IsValidPassword(name); }

bool TUsers::IsValidPassword(const CString& password) {
    for (wchar_t c : password.str()) {
        const bool ok = c == L' ' || (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
                        c == L',' || c == L'.' || c == L'\\' || c == L'/' || c == L'-';
        if (!ok) return false;
    }
    return true;
}

void TUsers::Login(const TUser& user) {
    // A UI login sets m_CurrentUser and adds a "UI" entry to m_Logins; LoginPort leaves the
    // account's flag and count alone for "UI".
    Report.Status(L"%s login", user.m_Name);
    {
        std::lock_guard<std::mutex> lock(m_ListLock);
        m_CurrentUser = user;
    }
    LoginPort(user.m_Name, L"UI");
}

void TUsers::Logout() {
    CString name;
    {
        std::lock_guard<std::mutex> lock(m_ListLock);
        // With no current user, the logout is reported and looked up as Anonymous.
        name = m_CurrentUser.m_Name.IsEmpty() ? CString(L"Anonymous") : m_CurrentUser.m_Name;
    }
    const int64_t seconds = LogoutPort(name, L"UI").GetTotalSeconds();
    // Without a login entry the span stays 0, and the report reads "Active for 0 sec".
    if (seconds < 0) Report.Status(L"%s logout.", name);
    else Report.Status(L"%s logout. Active for %d sec.", name, static_cast<int>(seconds));
    std::lock_guard<std::mutex> lock(m_ListLock);
    m_CurrentUser.m_Name.Empty();
    m_CurrentUser.m_Group = -1;
}

bool TUsers::LoggedIn() const {
    std::lock_guard<std::mutex> lock(m_ListLock);
    return !m_CurrentUser.m_Name.IsEmpty();
}

TUser TUsers::GetCurrentUser() const {
    std::lock_guard<std::mutex> lock(m_ListLock);
    return m_CurrentUser;
}

void TUsers::LoginPort(const CString& user, const CString& port) {
    // In LoginPort and LogoutPort, m_ListLock is taken only inside m_LoginLock, so these two
    // always take the locks in the same order.
    m_LoginLock.LockWrite(INFINITE);
    const CString key = LoginKey(user, port);
    void* found = nullptr;
    // A repeated login for the same user and port keeps the first entry and its login time, yet
    // still adds one to the account's count.
    if (!m_Logins.Lookup(key, found)) m_Logins.SetAt(key, new TLoginPort(user, port));
    // The account's flag and count change under the same lock, so that logins on several
    // threads count right.
    if (port != L"UI") {
        std::lock_guard<std::mutex> lock(m_ListLock);
        TUser* u = nullptr;
        if (GetUserPtr(u, user)) {
            u->m_bLoggedIn = true;
            ++u->m_nLoginCount;
        }
    }
    m_LoginLock.UnlockWrite();
}

TTimeSpan TUsers::LogoutPort(const CString& user, const CString& port) {
    TTimeSpan span(0);
    m_LoginLock.LockWrite(INFINITE);
    const CString key = LoginKey(user, port);
    void* found = nullptr;
    if (m_Logins.Lookup(key, found)) {
        auto* login = static_cast<TLoginPort*>(found);
        // The span runs from the stored login time to now.
        span = TTimeSpan(TTime::GetCurrentTime().GetTicks() - login->m_LoginTime.GetTicks());
        m_Logins.RemoveKey(key);
        delete login;
    }
    if (port != L"UI") {
        std::lock_guard<std::mutex> lock(m_ListLock);
        TUser* u = nullptr;
        if (GetUserPtr(u, user)) {
            u->m_bLoggedIn = false;
            // The flag is cleared on each logout, and the count stops at 0.
            if (u->m_nLoginCount > 0) --u->m_nLoginCount;
        }
    }
    m_LoginLock.UnlockWrite();
    return span;
}

void TUsers::ForEachLogin(const std::function<void(const TLoginPort&)>& f) {
    // f runs while the read lock is held.
    m_LoginLock.LockRead(INFINITE);
    POSITION pos = m_Logins.GetStartPosition();
    while (pos) {
        CString key;
        void* value = nullptr;
        m_Logins.GetNextAssoc(pos, key, value);
        f(*static_cast<const TLoginPort*>(value));
    }
    m_LoginLock.UnlockRead();
}

// ---- the users file as a remote login reads it ----

namespace {

bool InNameSet(wchar_t c, bool password) {
    // This is the set IsValidPassword allows, plus '#' in a password field, where it stands for no
    // password.
    return c == L' ' || (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
           c == L',' || c == L'.' || c == L'\\' || c == L'/' || c == L'-' || (password && c == L'#');
}

// A run of the set (at least one character).
bool ScanSet(const std::wstring& line, size_t& at, bool password, std::wstring& out) {
    const size_t start = at;
    while (at < line.size() && InNameSet(line[at], password)) ++at;
    out = line.substr(start, at - start);
    return at > start;
}

// A decimal number as %d reads it: blanks first, a sign, one digit or more.
bool ScanInt(const std::wstring& line, size_t& at, long long& out) {
    while (at < line.size() && (line[at] == L' ' || line[at] == L'\t')) ++at;
    bool negative = false;
    size_t p = at;
    if (p < line.size() && (line[p] == L'+' || line[p] == L'-')) negative = line[p++] == L'-';
    const size_t digits = p;
    long long v = 0;
    while (p < line.size() && line[p] >= L'0' && line[p] <= L'9') {
        // Digits past the cap are skipped over but not added, so a number keeps its first 12
        // significant digits instead of overflowing.
        if (v < 100000000000LL) v = v * 10 + (line[p] - L'0');
        ++p;
    }
    // A sign or blanks with no digit after them fails.
    if (p == digits) return false;
    at = p;
    out = negative ? -v : v;
    return true;
}

bool ScanBar(const std::wstring& line, size_t& at) {
    if (at >= line.size() || line[at] != L'|') return false;
    ++at;
    return true;
}

// The fields a line yields (0 to 5).
int ScanUsersLine(const std::wstring& line, std::wstring& name, std::wstring& password, long long numbers[3]) {
    size_t at = 0;
    // The count also shows how far the line parsed: "op|#|1|30" gives 4, the older layout, and
    // "op|x|1" gives 3. Text after the fifth field is ignored.
    if (!ScanSet(line, at, false, name)) return 0;
    if (!ScanBar(line, at) || !ScanSet(line, at, true, password)) return 1;
    for (int i = 0; i < 3; ++i)
        if (!ScanBar(line, at) || !ScanInt(line, at, numbers[i])) return 2 + i;
    return 5;
}

}  // namespace

TUsersFileLogin ScanUsersFile(const std::string& bytes, bool plain, const CString& name, const CString& password) {
    TUsersFileLogin login;
    login.Result = EUsersFileLogin::NoEntry;
    // The text ends at the first NUL; when there is none, find gives npos and substr keeps
    // everything.
    std::string text = bytes.substr(0, bytes.find('\0'));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string raw = text.substr(start, end - start);
        start = end + 1;
        // Lines split at LF with any trailing CR dropped, so CRLF and LF files read alike.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        CString line(AnsiToWide(raw).c_str());
        if (!plain) UsersFileDecode(line);
        std::wstring entryName, entryPassword;
        long long numbers[3] = {0, 0, 0};
        const int fields = ScanUsersLine(line.str(), entryName, entryPassword, numbers);
        // The first line with fewer than four fields ends the scan, so entries after it are never
        // checked.
        if (fields < 4) break;
        // The result becomes NoMatch once one well-formed line has been seen and stays NoEntry for
        // an empty or unreadable file.
        if (login.Result == EUsersFileLogin::NoEntry) login.Result = EUsersFileLogin::NoMatch;
        CString stored(entryPassword.c_str());
        if (stored == L"#") stored.Empty();
        // The first line whose name matches, ignoring case, and whose password checks out wins; a
        // matching name with a wrong password goes on to later lines.
        if (name.CompareNoCase(entryName.c_str()) == 0 && GivenMatchesStored(password, stored)) {
            login.Result = EUsersFileLogin::Matched;
            login.Entry.Name = CString(entryName.c_str());
            login.Entry.Group = static_cast<int>(numbers[0]);
            login.Entry.Timeout = static_cast<DWORD>(numbers[1]);
            // A four-field line gives rights 0, as in Load.
            login.Entry.Rights = fields == 5 ? static_cast<DWORD>(numbers[2]) : 0;
            break;
        }
        // A HAL line (in any case) read before the match, or anywhere when nothing matches, sets
        // ConsoleAccountOff; lines after a match are not read.
        if (CString(L"HAL").CompareNoCase(entryName.c_str()) == 0) login.ConsoleAccountOff = true;
    }
    return login;
}

TUsersFileLogin FindUsersFileLogin(const CString& name, const CString& password) {
    const bool current = FileExists(TUsers::FileName);
    // The current file is preferred; the old one is read, as plain text, only when the current one
    // is missing.
    const wchar_t* path = current ? TUsers::FileName : TUsers::OldFileName;
    // With neither file present, the answer is a default TUsersFileLogin.
    if (!current && !FileExists(path)) return TUsersFileLogin();
    CFile file;
    std::string bytes;
    // A file that exists and cannot be read yields no account: no login passes.
    if (file.Open(path, CFile::modeRead | CFile::shareDenyNone | CFile::typeBinary)) {
        ReadToEnd(file, bytes);  // what was read counts
        file.Abort();
    }
    return ScanUsersFile(bytes, !current, name, password);
}
